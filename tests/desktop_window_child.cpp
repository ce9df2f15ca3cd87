// One cold start of the page in the real window, for the window test's
// budgets: "bare" shows the page's files in the window shell alone,
// "console" the wired console with its App. Runs on the display the test
// gives it, until the unlock screen is drawn and memory has settled, then
// prints one line of figures and closes.
//
// Usage: quarrix_desktop_window_child bare|console DIR; QUARRIX_T0_NS holds
// the steady clock's reading taken just before the program was started.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cmd/quarrix-desktop/window.h"
#include "frontend/assets.h"
#include "internal/admincore/startup.h"
#include "internal/platform/windowshell/testseam.h"

// GTK, fontconfig and WebKit keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\nleak:libcairo.so\n"
         "leak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libharfbuzz.so\nleak:libX11.so\n"
         "leak:libgio-2.0.so\n";
}

namespace shell = quarrix::platform::windowshell;
using quarrix::desktop_entry::Console;

int main(int argc, char** argv) {
  if (argc != 3 || !getenv("QUARRIX_T0_NS")) return 2;
  const std::string mode = argv[1];
  const std::chrono::steady_clock::time_point t0{
      std::chrono::nanoseconds(std::strtoll(getenv("QUARRIX_T0_NS"), nullptr, 10))};
  auto seam = std::make_shared<shell::TestSeam>();
  // Outlives the console, which uses it.
  std::unique_ptr<quarrix::admincore::Package> package;
  Console console;
  shell::Options opts;
  // The console's own steps before the window and in its start hook; the
  // rest of a start is the window shell's, which the bare mode pays too.
  std::chrono::steady_clock::duration own{};
  if (mode == "console") {
    const auto begin = std::chrono::steady_clock::now();
    // As the program starts it, before the App.
    auto started = quarrix::admincore::Start();
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().Message().c_str());
      return 1;
    }
    package = std::move(*started);
    quarrix::desktop_entry::ConsoleOptions o;
    o.app.configPath = std::string(argv[2]) + "/config.json";
    o.app.home = std::string(argv[2]) + "/home";
    o.authenticate = [] { return quarrix::base::Status(quarrix::base::Error("not asked")); };
    auto made = quarrix::desktop_entry::NewConsole(std::move(o));
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().Message().c_str());
      return 1;
    }
    console = std::move(*made);
    opts = quarrix::desktop_entry::ConsoleWindow(*console.app, *console.access);
    own = std::chrono::steady_clock::now() - begin;
    opts.on_startup = [&own, hook = std::move(opts.on_startup)](const quarrix::base::Context& ctx) {
      const auto called = std::chrono::steady_clock::now();
      hook(ctx);
      own += std::chrono::steady_clock::now() - called;
    };
  } else if (mode == "bare") {
    // The console window's own size and page, nothing bound.
    opts.title = "Sorvane";
    opts.width = 1440;
    opts.height = 920;
    opts.background = {24, 25, 28, 255};
    opts.assets = quarrix::frontend::Assets();
    opts.disable_context_menu = true;
  } else {
    return 2;
  }
  opts.seam = seam;
  int rc = 1;
  std::thread driver([&] {
    if (!seam->WaitReady(1)) return;
    // The unlock screen is in the document and a frame has shown it.
    auto drawn = seam->Eval(R"JS(
      const end = performance.now() + 60000;
      while (!document.getElementById("unlock")) {
        if (performance.now() > end) throw new Error("no unlock screen");
        await new Promise((r) => setTimeout(r, 5));
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    )JS");
    const double unlock_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!drawn) {
      std::fprintf(stderr, "%s\n", drawn.error().Message().c_str());
      seam->Close();
      return;
    }
    // Idle memory: sampled until three readings in a row lie within 1 %
    // of each other, or for at most 10 s.
    shell::TreeMemory m = shell::ProcessTreeMemory();
    int steady = 0;
    for (int i = 0; i < 100 && steady < 3; i++) {
      auto waited = seam->Eval("await new Promise((r) => setTimeout(r, 100));");
      if (!waited) break;
      shell::TreeMemory next = shell::ProcessTreeMemory();
      double change = double(next.pss) - double(m.pss);
      steady = (change < 0 ? -change : change) <= 0.01 * double(m.pss) ? steady + 1 : 0;
      m = next;
    }
    std::printf("unlock_ms %.1f pss %zu rss %zu own_ms %.1f\n", unlock_ms, m.pss, m.rss,
                std::chrono::duration<double, std::milli>(own).count());
    std::fflush(stdout);
    rc = 0;
    seam->Close();
  });
  quarrix::base::Status st = shell::Run(opts);
  driver.join();
  return st.has_value() ? rc : 1;
}
