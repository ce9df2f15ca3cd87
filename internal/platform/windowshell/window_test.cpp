// The shell on the real WebKit view, under the private X server.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "frontend/assets.h"
#include "internal/localunlock/localunlock.h"
#include "internal/platform/windowshell/testseam.h"
#include "internal/platform/windowshell/windowshell.h"

// GTK, fontconfig and libpam keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\nleak:libpam.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\nleak:libcairo.so\nleak:libpango-1.0."
         "so\n"
         "leak:libpangoft2-1.0.so\nleak:libharfbuzz.so\nleak:libX11.so\nleak:libgio-2.0.so\n";
}

namespace quarrix::platform::windowshell {
namespace {

using namespace std::chrono_literals;

// A page of our own for tests that need no front end.
constexpr std::string_view kTestPage =
    "<!doctype html><html><head><meta charset=utf-8><title>t</title></head>"
    "<body style=\"background:#fff\"><p>test</p></body></html>";

Method Bind(std::string name, Handler h) { return Method{std::move(name), std::move(h)}; }

// Runs the window on this thread and drive() beside it; the window closes
// when drive() returns.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    opts.title = "Sorvane test";
    opts.width = 800;
    opts.height = 600;
    opts.assets = {Asset{"/index.html", "text/html; charset=utf-8", kTestPage}};
    opts.disable_context_menu = true;
    opts.seam = seam;
  }

  void Run(std::function<void()> drive) {
    std::thread driver([&] {
      if (seam->WaitReady(1)) drive();
      seam->Close();
    });
    base::Status st = windowshell::Run(opts);
    driver.join();
    EXPECT_TRUE(st.has_value());
  }

  std::string Eval(const std::string& body) {
    auto r = seam->Eval(body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : std::string();
  }

  // Keeps every event of the named kinds in window.__got as [name, payload];
  // window.__all resolves once count of them have arrived.
  void Collect(int count, std::initializer_list<std::string_view> names) {
    std::string js = "window.__got = []; window.__all = new Promise((resolve) => {"
                     "const take = (name) => (p) => { window.__got.push([name, p]);"
                     "if (window.__got.length === " +
                     std::to_string(count) + ") resolve(); };";
    for (std::string_view name : names) {
      js += base::Sprintf("window.runtime.EventsOn(\"%s\", take(\"%s\"));", name, name);
    }
    Eval(js + "});");
  }

  Options opts;
  std::shared_ptr<TestSeam> seam = std::make_shared<TestSeam>();
};

TEST_F(WindowTest, CallsAnswerAndRefuse) {
  std::vector<std::string> opened;
  opts.open_url = [&](const std::string& url) {
    opened.push_back(url);
    return base::Ok();
  };
  opts.bind = {BoundObject{
      "Access",
      {Bind("Echo",
            [](std::string_view args) { return base::Result<std::string>(std::string(args)); }),
       Bind("Locked",
            [](std::string_view) -> base::Result<std::string> {
              return base::Error(
                  "desktop-locked: unlock with this computer's local identity first");
            }),
       Bind("Nothing",
            [](std::string_view) { return base::Result<std::string>(std::string()); })}}};
  Run([&] {
    EXPECT_EQ(Eval(R"JS(
      const A = window.go.desktop.Access;
      const post = (m) => window.webkit.messageHandlers.quarrix.postMessage(m);
      const out = {};
      out.echo = await A.Echo("é<\u2028>", 2, {k: [true, null]});
      try { await A.Locked(); } catch (e) { out.locked = e; }
      out.nothing = await A.Nothing();
      out.unknown = JSON.parse(await post(["call", "Access", "Nope", "[]"])).error;
      out.badArgs = JSON.parse(await post(["call", "Access", "Echo", 5])).error;
      out.methods = Object.keys(A).sort();
      for (const u of ["https://example.org/notes", "http://example.org", "javascript:alert(1)",
                       "file:///etc/passwd", "quarrix://app/", "data:text/html,x", "HTTPS://a.b/"]) {
        window.runtime.BrowserOpenURL(u);
      }
      await A.Nothing();  // opens are handled in order, before this answer
      return [out.echo, out.locked, out.nothing, out.unknown, out.badArgs, out.methods];
    )JS"),
              "[[\"é<\u2028>\",2,{\"k\":[true,null]}],"
              "\"desktop-locked: unlock with this computer's local identity first\","
              "null,\"unknown method Access.Nope\",\"arguments must be a JSON array\","
              "[\"Echo\",\"Locked\",\"Nothing\"]]");
  });
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/notes", "http://example.org",
                                              "HTTPS://a.b/"}));
  // The recorded traffic names each call and its answer.
  auto lines = seam->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "{\"answer\":\"Access.Locked\",\"error\":\"desktop-locked: unlock with this "
                      "computer's local identity first\"}"),
            lines.end());
}

// 10,000 events of two kinds arrive in emit order with their payloads exact.
TEST_F(WindowTest, EventsArriveInOrder) {
  base::Context shell_ctx;
  opts.on_startup = [&](const base::Context& ctx) { shell_ctx = ctx; };
  constexpr int kEvents = 10000;
  Run([&] {
    Collect(10000, {"shell:data", "tunnel:closed"});
    ASSERT_TRUE(CarriesEvents(shell_ctx));
    // Two emitters, each in its own order; the page must see each stream in
    // order and every event once.
    std::thread shell_out([&] {
      for (int i = 0; i < kEvents / 2; i++) {
        ASSERT_TRUE(
            EventsEmit(shell_ctx, "shell:data",
                       "{\"id\":\"s\",\"i\":" + std::to_string(i) + ",\"data\":\"<\\u2028\\\"é\"}")
                .has_value());
      }
    });
    for (int i = 0; i < kEvents / 2; i++) {
      ASSERT_TRUE(EventsEmit(shell_ctx, "tunnel:closed",
                             "{\"id\":\"t\",\"i\":" + std::to_string(i) + ",\"error\":\"\"}")
                      .has_value());
    }
    shell_out.join();
    EXPECT_EQ(Eval(R"JS(
      await window.__all;
      const next = {"shell:data": 0, "tunnel:closed": 0};
      let bad = 0;
      for (const [name, p] of window.__got) {
        if (p.i !== next[name]++) bad++;
        if (name === "shell:data" && (p.id !== "s" || p.data !== "<\u2028\"é")) bad++;
        if (name === "tunnel:closed" && (p.id !== "t" || p.error !== "")) bad++;
      }
      return [window.__got.length, bad];
    )JS"),
              "[10000,0]");
    EXPECT_FALSE(EventsEmit(shell_ctx, "x", "{").has_value());  // not JSON
  });
  // After the window has gone, events fail instead of piling up.
  EXPECT_FALSE(EventsEmit(shell_ctx, "shell:data", "{}").has_value());
  EXPECT_TRUE(shell_ctx.Done());
}

// Payloads reach listeners as data: repeated and "__proto__" members are
// plain members and cost neither their own event nor the ones beside them;
// text that is not UTF-8 is refused when emitted.
TEST_F(WindowTest, PayloadsArriveAsData) {
  base::Context shell_ctx;
  opts.on_startup = [&](const base::Context& ctx) { shell_ctx = ctx; };
  Run([&] {
    Collect(4, {"ai:progress", "tunnel:closed"});
    const std::vector<std::pair<std::string, std::string>> events = {
        {"tunnel:closed", R"({"id":"a"})"},
        {"ai:progress", R"({"__proto__":{"x":1},"__proto__":{"y":2}})"},
        {"ai:progress", R"({"__proto__":{"polluted":true},"text":"t"})"},
        {"tunnel:closed", R"({"id":"b"})"},
    };
    for (const auto& [name, payload] : events) {
      ASSERT_TRUE(EventsEmit(shell_ctx, name, payload).has_value()) << payload;
    }
    for (const std::string& bad : {std::string("\"\xff\""), std::string("{\"t\":\"\xc3\"}")}) {
      auto refused = EventsEmit(shell_ctx, "ai:progress", bad);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().Message(), "event \"ai:progress\": not valid UTF-8");
    }
    // Bounded: a lost event must fail the test, not hang it.
    EXPECT_EQ(Eval(R"JS(
      await Promise.race([window.__all, new Promise((r) => setTimeout(r, 20000))]);
      const names = window.__got.map(([n]) => n);
      if (window.__got.length !== 4) return names;
      const [a, dup, one, b] = window.__got.map(([, p]) => p);
      const own = (o) => Object.getOwnPropertyDescriptor(o, "__proto__");
      return [names, a.id, Object.getPrototypeOf(dup) === Object.prototype, own(dup).value.y,
              Object.getPrototypeOf(one) === Object.prototype, own(one).value.polluted,
              one.polluted === undefined, b.id];
    )JS"),
              "[[\"tunnel:closed\",\"ai:progress\",\"ai:progress\",\"tunnel:closed\"],\"a\",true,2,"
              "true,true,true,\"b\"]");
  });
}

// Calls blocked inside the program hold their own workers: 500 of them and a
// quick call still answers.
TEST_F(WindowTest, BlockedCallsDoNotStarveOthers) {
  std::latch release(1);
  std::atomic<int> waiting{0};
  opts.bind = {BoundObject{"Access",
                           {Bind("Block",
                                 [&](std::string_view) {
                                   waiting++;
                                   release.wait();
                                   return base::Result<std::string>(std::string("1"));
                                 }),
                            Bind("Quick", [](std::string_view) {
                              return base::Result<std::string>(std::string("2"));
                            })}}};
  Run([&] {
    Eval(R"JS(
      const A = window.go.desktop.Access;
      window.__blocked = Promise.all(Array.from({length: 500}, () => A.Block()));
    )JS");
    EXPECT_EQ(Eval("return await window.go.desktop.Access.Quick();"), "2");
    release.count_down();
    EXPECT_EQ(Eval("return (await window.__blocked).length;"), "500");
  });
}

TEST_F(WindowTest, InlineScriptIsBlocked) {
  Run([&] {
    EXPECT_EQ(Eval(R"JS(
      const violated = new Promise((resolve) =>
        document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective)));
      const s = document.createElement("script");
      s.textContent = "window.__inline = 1;";
      document.body.appendChild(s);
      return [await violated, typeof window.__inline, window.open("quarrix://app/") === null];
    )JS"),
              "[\"script-src-elem\",\"undefined\",true]");
  });
}

TEST_F(WindowTest, CrashedPageIsReloaded) {
  opts.bind = {BoundObject{"Access", {Bind("Quick", [](std::string_view) {
                             return base::Result<std::string>(std::string("2"));
                           })}}};
  Run([&] {
    seam->KillWebProcess();
    ASSERT_TRUE(seam->WaitReady(2));
    EXPECT_EQ(Eval("return await window.go.desktop.Access.Quick();"), "2");
  });
}

// Closing the window mid-call: the stop hook runs off the GTK thread while
// the window still serves, the call it ends finishes, and the shell's
// context ends only after the hook.
TEST_F(WindowTest, StopHookRunsWhileTheWindowServes) {
  std::latch in_call(1), release(1);
  base::Context shell_ctx;
  bool hook_saw_done = true;
  std::string hook_eval;
  std::thread::id hook_thread, main_thread = std::this_thread::get_id();
  int hooks = 0;
  opts.on_startup = [&](const base::Context& ctx) { shell_ctx = ctx; };
  opts.on_shutdown = [&](const base::Context& ctx) {
    hooks++;
    hook_thread = std::this_thread::get_id();
    hook_saw_done = ctx.Done();
    auto r = seam->Eval("return 7;");
    hook_eval = r ? *r : r.error().Message();
    release.count_down();
  };
  opts.bind = {BoundObject{"Access", {Bind("Hang", [&](std::string_view) {
                             in_call.count_down();
                             release.wait();
                             return base::Result<std::string>(std::string("1"));
                           })}}};
  Run([&] {
    Eval("window.go.desktop.Access.Hang();");
    in_call.wait();
  });
  EXPECT_EQ(hooks, 1);
  EXPECT_NE(hook_thread, main_thread);
  EXPECT_FALSE(hook_saw_done);
  EXPECT_EQ(hook_eval, "7");
  EXPECT_TRUE(shell_ctx.Done());
  auto dialog = OpenFileDialog(shell_ctx, "late");
  EXPECT_FALSE(dialog.has_value());
}

bool NotBlank(const std::string& png) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (pb == nullptr) return false;
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  std::set<uint32_t> colours;
  for (int y = 0; y < h; y += 4) {
    for (int x = 0; x < w; x += 4) {
      const guchar* p = px + y * stride + x * n;
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  }
  g_object_unref(pb);
  return colours.size() > 2;
}

// The embedded page draws the lock screen.
TEST_F(WindowTest, UnlockScreenIsDrawn) {
  opts.assets = frontend::Assets();
  opts.background = Colour{24, 25, 28, 255};
  std::string png = ::testing::TempDir() + "/quarrix-unlock.png";
  Run([&] {
    Eval(R"JS(
      if (document.readyState !== "complete") {
        await new Promise((r) => window.addEventListener("load", r));
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    )JS");
    EXPECT_EQ(Eval("return document.getElementById('unlock').textContent;"), "\"Unlock with this Mac\"");
    // The stylesheet applies: its first theme's background.
    EXPECT_EQ(Eval("return getComputedStyle(document.body).backgroundColor;"), "\"rgb(18, 19, 22)\"");
    ASSERT_TRUE(seam->Screenshot(png).has_value());
  });
  EXPECT_TRUE(NotBlank(png));
}

// xdotool drives the real prompt: a permitted and a denied password, then
// the window closes with the prompt open.
int Xdotool(std::vector<std::string> args, std::string* out = nullptr) {
  std::string cmd = "xdotool";
  for (auto& a : args) cmd += " '" + a + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[256];
  std::string text;
  while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
  int rc = pclose(f);
  if (out != nullptr) *out = text;
  return rc;
}

class PromptTest : public WindowTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarrix-pam-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (auto [name, module] : {std::pair{"permit", "pam_permit.so"}, {"deny", "pam_deny.so"}}) {
      std::ofstream(dir_ + "/" + name)
          << "auth required " << module << "\naccount required " << module << "\n";
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Waits for the prompt and answers it.
  void Answer(const std::string& password) {
    std::string id;
    ASSERT_EQ(Xdotool({"search", "--sync", "--onlyvisible", "--name", "^Sorvane$"}, &id), 0);
    id = id.substr(0, id.find('\n'));
    ASSERT_EQ(Xdotool({"windowfocus", "--sync", id}), 0);
    ASSERT_EQ(Xdotool({"type", "--delay", "1", password}), 0);
    ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  }
  std::string dir_;
};

TEST_F(PromptTest, RealPromptOverPam) {
  base::Context shell_ctx;
  opts.on_startup = [&](const base::Context& ctx) { shell_ctx = ctx; };
  std::vector<std::string> services{"permit", "deny", "permit"};
  std::atomic<size_t> next{0};
  opts.bind = {BoundObject{
      "Access", {Bind("Unlock", [&](std::string_view) -> base::Result<std::string> {
        localunlock::Options o;
        std::string service = services.at(next++);
        o.new_context = [&, service] { return localauth::NewSystemContext({service, dir_, ""}); };
        auto st = localunlock::Authenticate(o);
        if (!st) return st.error();
        return std::string("null");
      })}}};
  Run([&] {
    for (const char* want : {"\"ok\"",
                             "\"local-authentication-failed: authentication was cancelled, "
                             "unavailable or timed out; Desktop remains locked\""}) {
      Eval("window.__u = window.go.desktop.Access.Unlock().then(() => 'ok', (e) => e);");
      Answer("owner-password");
      EXPECT_EQ(Eval("return await window.__u;"), want);
    }
    // Quitting with the prompt open ends the prompt as a failure, so the
    // call returns and the window can go.
    Eval("window.go.desktop.Access.Unlock();");
    std::string id;
    ASSERT_EQ(Xdotool({"search", "--sync", "--onlyvisible", "--name", "^Sorvane$"}, &id), 0);
    Quit(shell_ctx);
  });
  EXPECT_EQ(next.load(), 3u);
}


// Thousands of calls through the seam, every worker blocked and the rest
// waiting: all answer once released, and the page's script engine, which
// has worked hard by then, goes cleanly with the window.
TEST_F(WindowTest, ThousandsOfCallsWaitBehindBlockedOnes) {
  constexpr int kWorkers = 4096, kCalls = 4500;
  std::latch all_busy(kWorkers), release(1);
  std::atomic<int> entered{0};
  opts.bind = {BoundObject{"Access", {Bind("Wait", [&](std::string_view) {
                             if (entered++ < kWorkers) all_busy.count_down();
                             release.wait();
                             return base::Result<std::string>(std::string("1"));
                           })}}};
  Run([&] {
    // One script makes every call, as a busy page would.
    Eval("window.__p = []; for (let i = 0; i < " + std::to_string(kCalls) +
         "; i++) window.__p.push(window.go.desktop.Access.Wait());");
    all_busy.wait();
    release.count_down();
    EXPECT_EQ(Eval("return (await Promise.all(window.__p)).length;"), std::to_string(kCalls));
  });
  EXPECT_EQ(entered.load(), kCalls);
}

// A PAM stack that takes its time: quitting while it checks ends the
// prompt as a failure at once, and neither the call nor the window waits
// for the check.
TEST_F(PromptTest, QuittingDuringASlowCheckWaitsForNothing) {
  const std::string started = dir_ + "/started";
  ASSERT_EQ(mkfifo(started.c_str(), 0600), 0);
  std::ofstream(dir_ + "/slow.sh") << "echo started > '" << started << "'\nexec sleep 60\n";
  std::ofstream(dir_ + "/slow") << "auth required pam_exec.so /bin/sh " << dir_
                                << "/slow.sh\naccount required pam_permit.so\n";
  base::Context shell_ctx;
  opts.on_startup = [&](const base::Context& ctx) { shell_ctx = ctx; };
  std::string answer;
  opts.bind = {BoundObject{
      "Access", {Bind("Unlock", [&](std::string_view) -> base::Result<std::string> {
        localunlock::Options o;
        o.new_context = [&] { return localauth::NewSystemContext({"slow", dir_, ""}); };
        auto st = localunlock::Authenticate(o);
        answer = st ? "ok" : st.error().Message();
        return std::string("null");
      })}}};
  base::MonoTime quit_at{};
  Run([&] {
    Eval("window.go.desktop.Access.Unlock();");
    // Opened before the check writes, so the check never waits for us.
    int fifo = open(started.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    Answer("owner-password");
    pollfd p{fifo, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "the check did not start";
    close(fifo);
    quit_at = base::MonoClock::now();
    Quit(shell_ctx);
  });
  EXPECT_LT(base::MonoClock::now() - quit_at, 10s);
  EXPECT_EQ(answer,
            "local-authentication-failed: authentication was cancelled, unavailable or timed out; "
            "Desktop remains locked");
}

}  // namespace
}  // namespace quarrix::platform::windowshell
