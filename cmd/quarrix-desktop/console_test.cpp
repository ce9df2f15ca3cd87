// The wired console window on the real WebKit view, under the private X
// server: the real App and Access, with a scripted owner instead of the
// system prompt.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "cmd/quarrix-desktop/window.h"
#include "internal/base/json.h"
#include "internal/desktop/events.h"
#include "internal/localunlock/localunlock.h"
#include "internal/platform/localauth/double.h"
#include "internal/platform/windowshell/testseam.h"
#include "testing/eventually.h"

// GTK, fontconfig and WebKit keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\nleak:libcairo.so\n"
         "leak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libharfbuzz.so\nleak:libX11.so\n"
         "leak:libgio-2.0.so\n";
}

namespace quarrix::desktop_entry {
namespace {

using platform::localauth::ScriptedOwner;
namespace shell = platform::windowshell;

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarrix-console-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ConsoleOptions o;
    o.app.configPath = dir_ + "/config.json";
    if (trial_) {
      std::filesystem::create_directories(Job());
      o.app.updateTrial = Job();
    }
    o.app.listDevices = [](desktop::App&) -> base::Result<std::vector<admincore::DeviceView>> {
      admincore::DeviceView d;
      d.Subject = "web";
      d.Instance = "p1";
      d.Status = "paired";
      return std::vector{d};
    };
    o.app.hooks.closeReusableConnections = [this](desktop::App&) { shutdowns_++; };
    o.authenticate = [this] {
      localunlock::Options lo;
      lo.new_context = owner_.Factory();
      return localunlock::Authenticate(lo);
    };
    auto made = NewConsole(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    console_ = std::move(*made);
    opts_ = ConsoleWindow(*console_.app, *console_.access);
    opts_.on_startup = [this, start = opts_.on_startup](const base::Context& ctx) {
      shell_ctx_ = ctx;
      start(ctx);
    };
    opts_.seam = seam_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the window on this thread and drive() beside it; the window closes
  // when drive() returns.
  void Run(std::function<void()> drive) {
    std::thread driver([&] {
      if (seam_->WaitReady(1)) drive();
      seam_->Close();
    });
    base::Status st = shell::Run(opts_);
    driver.join();
    EXPECT_TRUE(st.has_value());
  }

  std::string Eval(const std::string& body) {
    auto r = seam_->Eval(body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : std::string();
  }

  // The same for a body that returns JSON.stringify(...): the page's own
  // text, member order included.
  std::string EvalJSON(const std::string& body) {
    std::string quoted = Eval(body);
    auto text = base::ParseJSON(quoted);
    EXPECT_TRUE(text.has_value()) << quoted;
    return text ? text->Text() : std::string();
  }

  std::string Job() const { return dir_ + "/job"; }

  bool trial_ = false;  // started on trial, in the job Job()
  std::string dir_;
  ScriptedOwner owner_;
  std::atomic<int> shutdowns_{0};
  Console console_;
  shell::Options opts_;
  base::Context shell_ctx_;
  std::shared_ptr<shell::TestSeam> seam_ = std::make_shared<shell::TestSeam>();
};

const std::string kFailed =
    "\"local-authentication-failed: authentication was cancelled, unavailable or timed out; "
    "Desktop remains locked\"";

// Locked, a cancelled prompt, the unlock, and then the App's own methods.
TEST_F(ConsoleTest, LockedUntilTheOwnerUnlocks) {
  owner_.Script({ScriptedOwner::Outcome::Cancel, ScriptedOwner::Outcome::Succeed});
  Run([&] {
    const std::string probe = R"JS(
      const A = window.go.desktop.Access;
      const settle = (p) => p.then((v) => ["ok", v], (e) => ["error", e]);
    )JS";
    EXPECT_EQ(Eval(probe + R"JS(
      return [await settle(A.GetConfig()), await settle(A.UpdateDeviceLabel("p1", "edge", "")),
              await A.IsUnlocked()];
    )JS"),
              "[[\"error\",\"desktop-locked: unlock with this computer's local identity "
              "first\"],[\"error\",\"desktop-locked: unlock with this computer's local identity "
              "first\"],false]");
    EXPECT_EQ(Eval(probe + "return [await settle(A.Unlock()), await A.IsUnlocked()];"),
              "[[\"error\"," + kFailed + "],false]");
    EXPECT_EQ(EvalJSON(probe + R"JS(
      const out = [await settle(A.Unlock()), await settle(A.Unlock()), await A.IsUnlocked()];
      out.push(await settle(A.UpdateDeviceLabel("p1", " edge ", "rack 4")));
      out.push((await A.GetConfig()).device_labels);
      out.push(await settle(A.UpdateDeviceLabel("p2", "x", "")));
      return JSON.stringify(out);
    )JS"),
              "[[\"ok\",null],[\"ok\",null],true,[\"ok\",null],"
              "{\"p1\":{\"name\":\"edge\",\"remark\":\"rack 4\"}},"
              "[\"error\",\"device is not in the local trust store\"]]");
  });
  // The second Unlock did not ask again.
  EXPECT_EQ(owner_.Prompts(), 2);
  EXPECT_EQ(shutdowns_.load(), 1);
}

class TrialConsoleTest : public ConsoleTest {
 protected:
  void SetUp() override {
    trial_ = true;
    ConsoleTest::SetUp();
  }
};

// A console on trial: the loaded page acknowledges its start, the owner
// cannot unlock and gated calls are refused until the helper commits; the
// helper's abort quits the window.
TEST_F(TrialConsoleTest, AcknowledgesWaitsForTheCommitAndQuitsOnAbort) {
  owner_.Script({ScriptedOwner::Outcome::Succeed});
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  };
  write(Job() + "/transaction.json", R"({"state":"activated"})");
  Run([&] {
    const std::string healthy = Job() + "/healthy";
    ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(healthy); }));
    std::string digest;
    ASSERT_TRUE(testing::Eventually([&] {
      std::ifstream in(healthy);
      std::getline(in, digest);
      return digest.size() == 64;
    }));
    const std::string probe = R"JS(
      const A = window.go.desktop.Access;
      const settle = (p) => p.then((v) => ["ok", v], (e) => ["error", e]);
    )JS";
    EXPECT_EQ(EvalJSON(probe + "return JSON.stringify(await settle(A.Unlock()));"),
              R"(["error","update startup validation is finishing; try again shortly"])");
    EXPECT_TRUE(console_.app->core().sealed());
    write(Job() + "/transaction.json", R"({"state":"committed"})");
    ASSERT_TRUE(testing::Eventually([&] { return !console_.app->core().sealed(); }));
    EXPECT_EQ(EvalJSON(probe + R"JS(
      return JSON.stringify([await settle(A.Unlock()), await A.IsUnlocked()]);
    )JS"),
              R"([["ok",null],true])");
    write(Job() + "/trial-abort", "abort");
    EXPECT_TRUE(testing::Eventually([&] { return shutdowns_.load() == 1; }));
  });
  EXPECT_EQ(owner_.Prompts(), 1);
  EXPECT_EQ(shutdowns_.load(), 1);
}

// What the App emits reaches the page's listeners, in order and exact.
TEST_F(ConsoleTest, AppEventsReachThePage) {
  Run([&] {
    Eval(R"JS(
      window.__got = [];
      window.__all = new Promise((resolve) => {
        window.runtime.EventsOn("tunnel:closed", (p) => {
          window.__got.push(p);
          if (window.__got.length === 3) resolve();
        });
      });
    )JS");
    for (const char* id : {"t1", "t2", "t3"}) {
      console_.app->core().emit(desktop::kEventTunnelClosed,
                         desktop::TunnelClosed{.ID = id, .Instance = "p1", .Error = ""});
    }
    EXPECT_EQ(EvalJSON("await window.__all; return JSON.stringify(window.__got);"),
              "[{\"id\":\"t1\",\"instance\":\"p1\",\"error\":\"\"},"
              "{\"id\":\"t2\",\"instance\":\"p1\",\"error\":\"\"},"
              "{\"id\":\"t3\",\"instance\":\"p1\",\"error\":\"\"}]");
  });
  // After the window has gone the App's events go nowhere, quietly.
  console_.app->core().emit(desktop::kEventTunnelClosed, desktop::TunnelClosed{.ID = "late"});
}

// The page's dialog methods open the shell's dialogs with the page's title;
// the owner's cancel answers "".
TEST_F(ConsoleTest, DialogsAnswerThePage) {
  Run([&] {
    Eval("await window.go.desktop.Access.Unlock();");
    struct Case {
      std::string call, title, answer, want;
    };
    const std::string chosen = dir_ + "/backup.sorvane-backup";
    const Case cases[] = {
        {"ChooseOpenFile(\"Open key\")", "Open key", "", "\"\""},
        {"ChooseSaveFile(\"Save backup\", \"Sorvane-control.sorvane-backup\")", "Save backup", "",
         "\"\""},
        {"ChooseSaveFile(\"Save backup\", \"x\")", "Save backup", chosen, "\"" + chosen + "\""},
        {"ChooseRecoveryParent()", "选择恢复目录的父文件夹", "", "\"\""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.call);
      Eval("window.__d = window.go.desktop.Access." + c.call + ";");
      auto title = seam_->AnswerDialog(c.answer);
      ASSERT_TRUE(title.has_value());
      EXPECT_EQ(*title, c.title);
      EXPECT_EQ(Eval("return await window.__d;"), c.want);
    }
    // A dialog still open when the console quits goes with the window; the
    // call ends, so the quit does not wait for the owner.
    Eval("window.go.desktop.Access.ChooseOpenFile(\"left open\");");
    auto open = seam_->WaitDialog();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(*open, "left open");
    shell::Quit(shell_ctx_);
  });
  EXPECT_EQ(shutdowns_.load(), 1);
}

// Closing the window while calls are in flight: Shutdown runs once, the
// calls end, and the configuration they wrote still loads.
TEST_F(ConsoleTest, ShutdownDuringCalls) {
  Run([&] {
    Eval(R"JS(
      const A = window.go.desktop.Access;
      await A.Unlock();
      window.__calls = [];
      for (let i = 0; i < 300; i++) {
        window.__calls.push(i % 2 ? A.GetConfig() : A.UpdateDeviceLabel("p1", "n" + i, ""));
      }
      await window.__calls[0];
    )JS");
  });
  EXPECT_EQ(shutdowns_.load(), 1);
  auto reread = desktop::App::NewAppWith({.configPath = dir_ + "/config.json"});
  ASSERT_TRUE(reread.has_value()) << reread.error().Message();
  EXPECT_TRUE((*reread)->core().GetConfig().DeviceLabels.at("p1").Name.starts_with("n"));
}

// Figures of the wired console, printed rather than asserted: they depend on
// the machine and the build (the sanitizers slow everything down). First
// paint counts from before the App is built, so a test run alone measures a
// cold start.
class FiguresTest : public ConsoleTest {
 protected:
  void SetUp() override {
    start_ = std::chrono::steady_clock::now();
    ConsoleTest::SetUp();
    built_ = std::chrono::steady_clock::now();
  }
  double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t - start_).count();
  }
  std::chrono::steady_clock::time_point start_, built_;
};

TEST_F(FiguresTest, Figures) {
  std::chrono::steady_clock::time_point ready;
  Run([&] {
    ready = std::chrono::steady_clock::now();
    Eval(R"JS(
      if (document.readyState !== "complete") {
        await new Promise((r) => window.addEventListener("load", r));
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    )JS");
    double paint = Since(std::chrono::steady_clock::now());
    std::string rtt = Eval(R"JS(
      const A = window.go.desktop.Access;
      const post = (m) => window.webkit.messageHandlers.quarrix.postMessage(m);
      const n = 1000;
      for (let i = 0; i < 100; i++) { await A.IsUnlocked(); await post(["open", ""]); }
      let t = performance.now();
      for (let i = 0; i < n; i++) await post(["open", ""]);
      const bare = (performance.now() - t) / n;
      t = performance.now();
      for (let i = 0; i < n; i++) await A.IsUnlocked();
      const bound = (performance.now() - t) / n;
      return [bare, bound, bound / bare];
    )JS");
    // App events against bare evaluation of the same bytes.
    constexpr int kEvents = 20000;
    std::string data(200, 'x');
    std::string payload = base::ToJSON(desktop::ShellEvent{.ID = "s", .Data = data});
    Eval(R"JS(
      window.__n = 0;
      window.__all = new Promise((resolve) => {
        window.runtime.EventsOn("shell:data", () => { if (++window.__n === 20000) resolve(); });
      });
    )JS");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; i++) {
      console_.app->core().emit(desktop::kEventShellData, desktop::ShellEvent{.ID = "s", .Data = data});
    }
    double emitted = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Eval("await window.__all;");
    double events = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string batch = "window.__m = (window.__m || 0);";
    for (int i = 0; i < 1000; i++) batch += "window.__m += " + payload + ".id.length;";
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents / 1000; i++) Eval(batch);
    double bare = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Idle: the page has had a second with nothing to do.
    Eval("await new Promise((r) => setTimeout(r, 1000));");
    auto [pss, rss] = shell::ProcessTreeMemory();
    std::printf(
        "figures: first paint %.3f s (App built %.3f s, page script started %.3f s); round trips "
        "in ms [bare message, bound call, ratio] %s; "
        "%d events of %zu bytes in %.3f s (emitted in %.3f s), the same bytes evaluated bare in "
        "%.3f s "
        "(throughput ratio %.2f); idle memory of the console and its web processes: "
        "%.0f MiB proportional (shared pages counted once), %.0f MiB resident\n",
        paint, Since(built_), Since(ready), rtt.c_str(), kEvents, payload.size(), events, emitted,
        bare, events > 0 ? bare / events : 0.0, double(pss) / (1 << 20), double(rss) / (1 << 20));
  });
}

}  // namespace
}  // namespace quarrix::desktop_entry
