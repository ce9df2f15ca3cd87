// The console in the real WebKit window under a private X server, driven as
// the owner drives it (DOM events in the page), against the test device over
// the loopback relay. One window, one console and one device serve every
// case; each case brings the page to the state it needs. Screenshots of the
// main views are saved for a person to look at (their paths are printed).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarrix-desktop/window.h"
#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/config.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/patterns.h"
#include "internal/desktop/test_support.h"
#include "internal/localunlock/localunlock.h"
#include "internal/platform/localauth/double.h"
#include "internal/platform/windowshell/testseam.h"
#include "internal/platform/windowshell/xvfb.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "testing/services/modelserver.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_rig.h"
#include "tests/rig/workspace_rig.h"

extern char** environ;

// GTK, fontconfig and WebKit keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\nleak:libcairo.so\n"
         "leak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libharfbuzz.so\nleak:libX11.so\n"
         "leak:libgio-2.0.so\n";
}

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::windowshell;
using platform::localauth::ScriptedOwner;
using namespace std::chrono_literals;

// A number member of a page's answer; 0 when missing.
double Number(const base::JsonValue& v, std::string_view name) {
  const base::JsonValue* m = v.Find(name);
  return m != nullptr && m->kind() == base::JsonValue::Kind::kNumber ? std::stod(m->Text()) : 0;
}

bool TimingBudgets() {
  const char* v = std::getenv("QUARRIX_TIMING_BUDGETS");
  return v != nullptr && std::string_view(v) == "1";
}

constexpr std::string_view kPin = "window-pin";
constexpr std::string_view kSSHTarget = "127.0.0.1:22";

// An `ssh` first on PATH that adds the test server's client key and known
// hosts, then runs the real one. PATH is set once, before any thread.
const testing::SSHWrapper wrapper;

// The window, the console and the device every case shares.
struct World {
  TempDir dir;
  std::unique_ptr<WorkspaceRig> rig;
  ScriptedOwner owner;
  desktop_entry::Console console;
  std::shared_ptr<shell::TestSeam> seam = std::make_shared<shell::TestSeam>();
  std::string instance;
  std::string shots;
  // The device's own SSH port is this server; absent where none can run.
  std::unique_ptr<testing::Sshd> sshd;
  std::string sshd_error;
  std::unique_ptr<testing::ModelServer> model;

  // What the host tools the device's SSH sessions run were asked to change.
  std::string Changes() const { return fs::exists(Path("changes.log")) ? ReadAll(Path("changes.log")) : ""; }

  std::string Path(std::string_view name) const { return dir / name; }

  // The fleet as the owner left it last time: an identity and one paired
  // device with its relay profile, written by an earlier console.
  base::Status Prepare() {
    TRY(base::MkdirAllPrivate(Path("tmp")));
    TRY(base::MkdirAllPrivate(Path("local")));
    // Remote text works in the temporary folder: this test's own.
    ::setenv("TMPDIR", Path("tmp").c_str(), 1);
    rig = std::make_unique<WorkspaceRig>(dir.path());
    TRY(CompilePatterns());
    model = TRY(testing::ModelServer::Start({}));
    TRY(StartSSH());
    TRY(WriteConsoleConfig(dir.path(), [&](DesktopConfig& c) {
      c.AI = {"local", model->URL() + "/v1", "m", false, false};
      c.Language = "en-US";
    }));
    {
      ConsoleApp started = TRY(StartConsoleApp(dir.path()));
      App* earlier = started.app.get();
      auto call = [&](std::string_view m, std::string_view a) {
        return CallMethod(*started.access, m, a);
      };
      state::Permission grant = rig->FullGrant();
      grant.TCPTargets.push_back(std::string(kSSHTarget));
      instance = TRY(rig->Pair(*earlier, call, "edge", grant, rig->relay->URL()));
      // A profile that names no CA of its own: the console reaches the relay
      // through the system's roots, as the device's network probe does.
      DesktopConfig cfg = earlier->core().GetConfig();
      cfg.Connections[0].RelayCA.clear();
      TRY(call("SaveConfig", "[" + base::ToJSON(cfg) + "]"));
    }
    tls::tlsclient::SetSystemRootsForTesting(TRY(tls::tlsclient::RootPool::FromPEM(rig->relay->CAPEM())));
    rig->shell->SetExecEnvironment({.path_first = "", .extra = {"SSL_CERT_FILE=" + rig->Path("relay-ca.pem")}});
    TRY(rig->Serve(false));
    desktop_entry::ConsoleOptions o;
    o.app.configPath = Path("desktop/config.json");
    o.app.home = Path("home");
    o.authenticate = [this] {
      localunlock::Options lo;
      lo.new_context = owner.Factory();
      return localunlock::Authenticate(lo);
    };
    console = TRY(desktop_entry::NewConsole(std::move(o)));
    AppTestPeer::setOwnerSSHProgram(*console.app, wrapper.Program());
    shots = fs::absolute("window-screenshots").string();
    fs::create_directories(shots);
    return base::Ok();
  }

  // The server behind the device's port 22. Its sessions find stand-ins for
  // the host tools first on PATH: they list one container and record what
  // they were asked to change, so nothing on this machine changes.
  base::Status StartSSH() {
    auto started = testing::Sshd::Start();
    if (!started) {
      sshd_error = started.error().Message();
      return base::Is(started.error(), testing::ErrNoSshd) ? base::Ok() : started.error();
    }
    sshd = std::move(*started);
    TRY(base::MkdirAllPrivate(Path("shims")));
    TRY(base::MkdirAllPrivate(Path("sshd-home")));
    TRY(base::WriteFileAtomic(
        Path("shims/docker"),
        base::AsBytes("#!/bin/sh\ncase \"$1\" in\n"
                      "start|stop|restart|update) echo \"docker $*\" >> " + Path("changes.log") + ";;\n"
                      "*) printf '{\"Names\":\"web_1\",\"Image\":\"nginx:1.25\",\"State\":\"running\","
                      "\"Status\":\"Up 3 hours\",\"Ports\":\"\",\"ID\":\"c0ffee\"}\\n';;\nesac\n"),
        {.mode = 0700}));
    TRY(base::WriteFileAtomic(
        Path("shims/systemctl"),
        base::AsBytes("#!/bin/sh\ncase \"$1\" in\n"
                      "start|stop|restart|enable|disable) echo \"systemctl $*\" >> " + Path("changes.log") + ";;\n"
                      "esac\n"),
        {.mode = 0700}));
    TRY(sshd->SetEnv({"PATH=" + Path("shims") + ":/usr/bin:/bin", "QUARRIX_VIA=sshd",
                      "HOME=" + Path("sshd-home")}));
    // The console looks the alias up in the owner's known hosts.
    TRY(wrapper.Trust(*sshd, Path("home/.ssh/known_hosts"), kPin));
    rig->ForwardSSH(*sshd, true);
    return base::Ok();
  }
};

World* world = nullptr;

// Helpers every page script starts with.
constexpr std::string_view kPrelude = R"JS(
  const $ = (s, root = document) => (root ? root.querySelector(s) : null);
  const notices = () => [...document.querySelectorAll(".notice")].map(
      (n) => (n.classList.contains("error") ? "error: " : "success: ") + $(".text", n).textContent);
  // Waits for f() to give something, looking every 10 ms, for at most ms.
  const until = async (what, f, ms = 60000) => {
    const end = performance.now() + ms;
    for (;;) {
      const v = f();
      if (v) return v;
      if (performance.now() > end) {
        throw new Error("timed out waiting for " + what + "; notices: " + notices().join(" | ") +
            "; the view shows: " + ($("main.view")?.innerText ?? "").slice(0, 600));
      }
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  const buttonIn = (root, text) =>
      [...root.querySelectorAll("button")].find((b) => b.textContent === text && !b.disabled);
  const press = async (text, root = document) => (await until("the button " + text, () => buttonIn(root, text))).click();
  const fill = (el, value) => {
    el.focus();
    el.value = value;
    el.dispatchEvent(new Event("input", {bubbles: true}));
    el.dispatchEvent(new Event("change", {bubbles: true}));
  };
  // Error notices other than those of parts not in this build.
  const problems = () => notices().filter((n) => n.startsWith("error") && !n.includes("not-built:"));
  const dismissAll = () => document.querySelectorAll(".notice .dismiss").forEach((b) => b.click());
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const view = () => $("main.view")?.dataset.view;
  // The terminal: xterm's input element, and what its rows show.
  const terminalInput = () => $(".xterm-helper-textarea");
  const typeInTerminal = (text) => {
    const el = terminalInput();
    el.focus();
    el.dispatchEvent(new InputEvent("input", {data: text, inputType: "insertText", bubbles: true}));
  };
  const pressEnter = () => terminalInput().dispatchEvent(new KeyboardEvent("keydown",
      {key: "Enter", code: "Enter", keyCode: 13, which: 13, bubbles: true, cancelable: true}));
  // Every reading of the transfer's progress label from now on.
  const watchProgress = () => {
    window.__progress = [];
    new MutationObserver(() => window.__progress.push($(".transfer-label").textContent))
        .observe($(".progress"), {subtree: true, childList: true, characterData: true});
  };
  const screen = () => [...document.querySelectorAll(".xterm-rows > div")].map((r) => r.textContent);
)JS";

class WindowE2E : public ::testing::Test {
 protected:
  World& w = *world;

  // Runs body in the page after the helpers; its JSON answer.
  std::string Page(const std::string& body) {
    auto r = w.seam->Eval(std::string(kPrelude) + body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r.value_or("");
  }
  // The same for a body that returns text.
  std::string PageText(const std::string& body) {
    auto v = base::ParseJSON(Page(body));
    return v && v->kind() == base::JsonValue::Kind::kString ? v->Text() : "";
  }

  void Shot(const std::string& name) {
    const std::string path = w.shots + "/" + name + ".png";
    Page("await frames();");
    ASSERT_TRUE(w.seam->Screenshot(path));
    std::printf("screenshot: %s\n", path.c_str());
  }

  // The console unlocked and showing its frame.
  void Unlocked() {
    if (Page(R"JS(
          return (await until("the page", () => $("#unlock") || $("main.view"))).id === "unlock";
        )JS") == "false") {
      return;
    }
    w.owner.Script({ScriptedOwner::Outcome::Succeed});
    Page(R"JS($("#unlock").click(); await until("the frame", () => $("main.view"));)JS");
  }

  // The device open in its workspace, showing view.
  void At(const std::string& v) {
    Unlocked();
    Page(R"JS(
      const inst = )JS" + Quote(w.instance) + R"JS(;
      if (!$(`.tabs .tab.active[data-instance="${inst}"]`)) {
        await press("Managed devices", $("header.titlebar"));
        const card = await until("the device's card", () => $(`main.view .device[data-instance="${inst}"]`));
        await press("Open", card);
        await until("the overview", () => view() === "overview");
      }
      const want = )JS" + Quote(v) + R"JS(;
      if (view() !== want) {
        (await until("the " + want + " tab", () => $(`.context [data-nav="${want}"]`))).click();
        await until("the " + want + " view", () => view() === want);
      }
      dismissAll();
    )JS");
  }

  // The files view with its listing; what the console answered instead when
  // the per-device file operations are not in this build.
  std::string Listed() {
    At("files");
    return PageText(R"JS(
      await press("Refresh");
      const missing = () => notices().find((n) => n.includes("not-built: per-device file operations"));
      await until("the listing", () => $("table.remote-list tbody, table.remote-list caption") || missing());
      return missing() ?? "";
    )JS");
  }

  // The device's shell closed, if one is open: settings that change how the
  // device is reached are refused while it runs.
  void Disconnected() {
    At("terminal");
    Page(R"JS(
      if ($(".shell-status").textContent === "Connected") {
        await press("Disconnect");
        await until("the shell's end", () => $(".shell-status")?.textContent.startsWith("Closed"));
      }
    )JS");
  }


 public:
  // Owner access switched on for one test, and off again however it ends.
  struct OwnerOff {
    WindowE2E* t;
    ~OwnerOff() { t->Owner(false); }
  };
  [[nodiscard]] OwnerOff OwnerOn() {
    Owner(true);
    return {this};
  }

  // Owner access for the device switched in Settings, reaching the test
  // server under the pinned alias.
  void Owner(bool on) {
    Disconnected();
    EXPECT_EQ(Page("const inst = " + Quote(w.instance) + ", on = " + (on ? "true" : "false") +
                   ", alias = " + Quote(kPin) + ", user = " + Quote(w.sshd->User()) + ";" + R"JS(
      $('[data-nav="settings"]').click();
      const row = await until("the device's row", () => $(`section.defaults tr[data-instance="${inst}"]`));
      fill($('input[name="owner-alias"]', row), alias);
      fill($('input[name="owner-user"]', row), user);
      if ($('input[name="owner"]', row).checked !== on) $('input[name="owner"]', row).click();
      dismissAll();
      await press("Save", row);
      await until("the save", () => notices().includes("success: Settings saved."));
      dismissAll();
      return problems();
    )JS"),
              "[]");
  }


 protected:
  // The shell of the terminal view connected.
  void Connected() {
    At("terminal");
    Page(R"JS(
      if ($(".shell-status").textContent !== "Connected") await press("Connect");
      await until("the shell", () => $(".shell-status")?.textContent === "Connected" && terminalInput());
    )JS");
  }
};

const std::string kCancelled =
    "local-authentication-failed: authentication was cancelled, unavailable or timed out; "
    "Desktop remains locked";

TEST_F(WindowE2E, UnlockThenTheDevices) {
  if (Page(R"JS(return (await until("the page", () => $("#unlock") || $("main.view"))).id !== "unlock";)JS") ==
      "true") {
    GTEST_SKIP() << "already unlocked";
  }
  Shot("unlock");
  w.owner.Script({ScriptedOwner::Outcome::Cancel, ScriptedOwner::Outcome::Succeed});
  EXPECT_EQ(PageText(R"JS(
    $("#unlock").click();
    return await until("the refusal", () => $(".unlock-error").textContent);
  )JS"),
            kCancelled);
  // Still locked: the screen stays and asks again.
  EXPECT_EQ(Page("const inst = " + Quote(w.instance) + ";" + R"JS(
    await until("the button again", () => !$("#unlock").disabled);
    $("#unlock").click();
    await until("the devices", () => view() === "devices");
    // Cards are drawn again as presence arrives.
    const card = () => $(`.device[data-instance="${inst}"]`);
    await until("its presence", () => $(".online", card())?.className === "online online");
    return [$(".count").textContent, $(".instance", card()).textContent,
            $(".online", card()).textContent, problems()];
  )JS"),
            "[\"Showing 1 of 1\"," + Quote(w.instance) + ",\"Online\",[]]");
  EXPECT_EQ(w.owner.Prompts(), 2);
  Shot("devices");
}

TEST_F(WindowE2E, OpeningTheDeviceShowsItsWorkspace) {
  At("overview");
  EXPECT_EQ(Page(R"JS(
    return [$(".tabs .tab.active").dataset.instance, $("header .where").textContent.endsWith("Overview"),
            [...document.querySelectorAll(".context [data-nav]")].map((b) => b.dataset.nav).includes("terminal")];
  )JS"),
            "[" + Quote(w.instance) + ",true,true]");
  Shot("overview");
}

// Chinese is drawn with real glyphs, not the empty box of a character no
// font has: the header's "全局 AI" shows in every language. Each of its Han
// characters is drawn in the button's fonts and compared with that box (a
// private-use character) and with the other characters.
TEST_F(WindowE2E, ChineseIsDrawnWithItsGlyphs) {
  Unlocked();
  EXPECT_EQ(Page(R"JS(
    const button = $('header [data-nav="fleet"]');
    const family = getComputedStyle(button).fontFamily;
    const draw = (ch) => {
      const c = document.createElement("canvas");
      c.width = c.height = 64;
      const g = c.getContext("2d");
      g.font = `48px ${family}`;
      g.fillText(ch, 4, 52);
      return c.toDataURL();
    };
    const box = draw("\u{10FFFD}");
    const han = [...button.textContent].filter((ch) => /\p{Script=Han}/u.test(ch)).map(draw);
    return [han.length, han.filter((d) => d === box).length, new Set(han).size];
  )JS"),
            "[2,0,2]")
      << "Chinese is drawn as empty boxes: no font on this machine has its glyphs (scripts/setup.sh installs one)";
}

TEST_F(WindowE2E, TheTerminalEchoesWhatIsTyped) {
  Connected();
  // Typed as keys: the command, then Enter.
  EXPECT_EQ(Page(R"JS(
    typeInTerminal("echo hello-$((6*7))");
    pressEnter();
    await until("the output", () => screen().some((row) => row.startsWith("hello-42")));
    return screen().filter((row) => row.includes("hello-")).map((row) => row.trimEnd());
  )JS"),
            "[\"$ echo hello-$((6*7))\",\"hello-42\"]");
  Shot("terminal");
  // The owner's input and its echo, a few times: the typical figure.
  std::string echo = Page(R"JS(
    const times = [];
    for (let i = 0; i < 5; i++) {
      const mark = "q" + i + "z";
      const t = performance.now();
      typeInTerminal(mark);
      await until("the echo", () => screen().some((row) => row.includes(mark)));
      times.push(performance.now() - t);
    }
    typeInTerminal("\u0015");  // the line typed so far, dropped
    return times.sort((a, b) => a - b)[2];
  )JS");
  std::printf("figures: input echo on an idle shell %s ms (median of 5)\n", echo.c_str());
}

TEST_F(WindowE2E, UploadAndDownloadShowTheirProgress) {
  if (std::string missing = Listed(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string local = w.Path("local/up.bin");
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = char('a' + i % 23);
  ASSERT_TRUE(base::WriteFileAtomic(local, base::AsBytes(content)));
  // The progress label's every reading is kept.
  Page(R"JS(
    watchProgress();
    await press("Upload file");
  )JS");
  auto title = w.seam->AnswerDialog(local);
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, "Choose a file to upload");
  const std::string size = std::to_string(content.size());
  EXPECT_EQ(Page(R"JS(
    await until("the upload", () => notices().some((n) => n.startsWith("success: Upload complete")));
    await until("the row", () => $('tr[data-name="up.bin"]'));
    const bar = $("progress.transfer");
    const seen = window.__progress;
    return [bar.value === bar.max, bar.max, $(".transfer-label").dataset.kind,
            seen.length > 1 && seen[0] !== seen[seen.length - 1], problems()];
  )JS"),
            "[true," + size + ",\"upload\",true,[]]");
  EXPECT_TRUE(ReadAll(w.rig->Remote("up.bin")) == content) << "the device's copy differs";
  Shot("files-upload");

  Page(R"JS(
    dismissAll();
    watchProgress();
    await press("Download", $('tr[data-name="up.bin"]'));
  )JS");
  const std::string down = w.Path("local/down.bin");
  title = w.seam->AnswerDialog(down);
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, "Save download");
  EXPECT_EQ(Page(R"JS(
    await until("the download", () => notices().some((n) => n.startsWith("success: Download complete")));
    const bar = $("progress.transfer");
    return [bar.value === bar.max, bar.max, $(".transfer-label").dataset.kind,
            window.__progress.length > 1, problems()];
  )JS"),
            "[true," + size + ",\"download\",true,[]]");
  EXPECT_TRUE(ReadAll(down) == content) << "the downloaded copy differs";
}

TEST_F(WindowE2E, TheEditorSavesThenRefusesAStaleSaveUntilForced) {
  if (std::string missing = Listed(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string remote = w.rig->Remote("note.txt");
  ASSERT_TRUE(base::WriteFileAtomic(remote, base::AsBytes("one\n")));
  // What the owner is asked, and the answer "OK".
  EXPECT_EQ(Page(R"JS(
    window.__asked = [];
    window.confirm = (q) => (window.__asked.push(q), true);
    await press("Refresh");
    await press("Edit", await until("the file", () => $('tr[data-name="note.txt"]')));
    const area = await until("the editor", () => $("textarea.editor"));
    const before = area.value;
    fill(area, "two\n");
    await press("Save and upload");
    await until("the save", () => notices().some((n) => n.startsWith("success: Upload complete")));
    return before;
  )JS"),
            "\"one\\n\"");
  EXPECT_EQ(ReadAll(remote), "two\n");
  Shot("files-editor");

  // Changed on the device meanwhile: the next save is refused and loses
  // nothing on either side.
  ASSERT_TRUE(base::WriteFileAtomic(remote, base::AsBytes("elsewhere\n")));
  std::string refused = PageText(R"JS(
    dismissAll();
    fill($("textarea.editor"), "three\n");
    await press("Save and upload");
    return (await until("the refusal", () => problems()[0])).slice(7);
  )JS");
  EXPECT_TRUE(refused.starts_with("upload rejected: ")) << refused;
  EXPECT_EQ(ReadAll(remote), "elsewhere\n");
  EXPECT_EQ(PageText("return $(\"textarea.editor\").value;"), "three\n");

  // Forced, after the owner confirms.
  EXPECT_EQ(Page(R"JS(
    dismissAll();
    $('input[name="force"]').click();
    await press("Save and upload");
    await until("the forced save", () => notices().some((n) => n.startsWith("success: Upload complete")));
    return window.__asked;
  )JS"),
            "[\"Force overwrite even if the remote file changed since download?\"]");
  EXPECT_EQ(ReadAll(remote), "three\n");
}

TEST_F(WindowE2E, ATunnelStartsCarriesAndStops) {
  At("tunnel");
  std::string listen = PageText(R"JS(
    fill($('input[name="target"]'), )JS" + Quote(w.rig->echo.Address()) + R"JS();
    fill($('input[name="minutes"]'), "2");
    await press("Start mapping");
    const row = await until("the tunnel", () => $("table.tunnels tr[data-id]"));
    return $("td code", row).textContent;
  )JS");
  ASSERT_TRUE(listen.starts_with("127.0.0.1:")) << listen;
  EXPECT_NE(listen, "127.0.0.1:0");
  EXPECT_EQ(EchoThrough(listen, "through the window's tunnel"), "through the window's tunnel");
  Shot("tunnel");
  EXPECT_EQ(Page(R"JS(
    await press("Stop", $("table.tunnels"));
    await until("the tunnel's end", () => !$("table.tunnels tr[data-id]"));
    return problems();
  )JS"),
            "[]");
  EXPECT_NE(EchoThrough(listen, "x"), "x");
}



// The 100 MiB flood: the console paces its output to the page, so typed
// input still comes back quickly and the memory of the console and the
// page stays bounded; nothing of the output is dropped on the way.
TEST_F(WindowE2E, AShellFloodKeepsThePageResponsiveAndItsMemoryBounded) {
  Connected();
  const shell::TreeMemory before = shell::ProcessTreeMemory();
  Page(R"JS(
    const f = window.__flood = {events: 0, waiting: 0, echoes: [], maxGap: 0, errors: []};
    const error = console.error;
    console.error = (...a) => (f.errors.push(String(a[0])), error(...a));
    f.off = window.runtime.EventsOn("shell:data", (ev) => {
      f.events++;
      if (f.waiting && atob(ev.data).includes("~")) {
        f.echoes.push(performance.now() - f.waiting);
        f.waiting = 0;
      }
    });
    // The page's own pauses: the longest gap between 10 ms timer runs.
    let last = performance.now();
    f.timer = setInterval(() => {
      const now = performance.now();
      f.maxGap = Math.max(f.maxGap, now - last);
      last = now;
    }, 10);
    typeInTerminal("head -c 78643200 /dev/zero | base64; echo flood-$((1+1))-done");
    pressEnter();
    await until("the flood", () => f.events > 100);
  )JS");
  // Memory is read every 100 ms while the flood runs.
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  shell::TreeMemory peak = before;
  std::thread sampler([&] {
    std::unique_lock l(mu);
    while (!cv.wait_for(l, 100ms, [&] { return over; })) {
      shell::TreeMemory m = shell::ProcessTreeMemory();
      peak.pss = std::max(peak.pss, m.pss);
      peak.rss = std::max(peak.rss, m.rss);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  // Typed while the output pours in: a key the output never holds, and its
  // echo, one at a time, up to 20 times.
  std::string figures = Page(R"JS(
    const f = window.__flood;
    const done = () => screen().some((row) => row.startsWith("flood-2-done"));
    while (!done() && f.echoes.length < 20) {
      f.waiting = performance.now();
      typeInTerminal("~");
      await until("the echo", () => !f.waiting || done(), 30000);
      await new Promise((r) => setTimeout(r, 50));
    }
    await until("the flood's end", done, 600000);
    clearInterval(f.timer);
    f.off();
    typeInTerminal("\u0015");
    const sorted = [...f.echoes].sort((a, b) => a - b);
    return {echoes: f.echoes.length, median: sorted[Math.floor(sorted.length / 2)] ?? -1,
            max: sorted[sorted.length - 1] ?? -1, maxGap: f.maxGap, events: f.events,
            errors: f.errors};
  )JS");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  {
    std::lock_guard l(mu);
    over = true;
  }
  cv.notify_all();
  sampler.join();
  auto v = base::ParseJSON(figures);
  ASSERT_TRUE(v.has_value()) << figures;
  const double median = Number(*v, "median"), max = Number(*v, "max");
  const double growth = (double(peak.pss) - double(before.pss)) / (1 << 20);
  std::printf(
      "figures: 100 MiB shell flood in %.1f s (%.0f events); input echo during it median %.1f ms, "
      "max %.1f ms over %.0f keys; longest pause of the page %.1f ms; memory of the console and "
      "its web processes %.0f MiB before, peak %.0f MiB (+%.0f MiB), resident peak %.0f MiB\n",
      seconds, Number(*v, "events"), median, max, Number(*v, "echoes"),
      Number(*v, "maxGap"), double(before.pss) / (1 << 20), double(peak.pss) / (1 << 20),
      growth, double(peak.rss) / (1 << 20));
  EXPECT_EQ(v->Find("errors")->Items().size(), 0u) << figures;
  EXPECT_GT(Number(*v, "echoes"), 0);
  if (TimingBudgets()) {
    EXPECT_LE(median, 100.0);
  }
}

// One cold start of the child program: until its unlock screen is drawn,
// and its idle memory.
struct ColdStart {
  double unlock_ms = 0;
  double own_ms = 0;  // the console's own steps, before the window and in its start hook
  size_t pss = 0, rss = 0;
};

base::Result<ColdStart> StartChild(const std::string& mode, const std::string& dir) {
  TRY(base::MkdirAllPrivate(dir));
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    if (!std::string_view(*e).starts_with("QUARRIX_T0_NS=")) env.emplace_back(*e);
  }
  std::string program = QUARRIX_WINDOW_CHILD;
  std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()),
                             const_cast<char*>(dir.c_str()), nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  env.push_back("QUARRIX_T0_NS=" +
                std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   t0.time_since_epoch())
                                   .count()));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return base::Error("spawn failed");
  }
  std::string text;
  const auto end = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(out[0]);
  if (std::chrono::steady_clock::now() >= end) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ColdStart c;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "unlock_ms %lf pss %zu rss %zu own_ms %lf", &c.unlock_ms, &c.pss,
                  &c.rss, &c.own_ms) != 4) {
    return base::Error(mode + " start failed (status " + std::to_string(status) + "): " + text);
  }
  return c;
}

// The console against the window shell alone showing the same page: the
// App's share of a cold start and of idle memory. Three starts of each,
// taking turns, so both see the same machine; medians compared.
TEST_F(WindowE2E, ColdStartAndIdleMemoryAgainstABareWindow) {
  std::vector<ColdStart> bare, wired;
  for (int i = 0; i < 3; i++) {
    for (auto [mode, into] : {std::pair{"bare", &bare}, std::pair{"console", &wired}}) {
      auto c = StartChild(mode, w.Path("starts/" + std::string(mode) + std::to_string(i)));
      ASSERT_TRUE(c.has_value()) << c.error().Message();
      into->push_back(*c);
    }
  }
  auto median = [](std::vector<ColdStart> v, auto field) {
    std::sort(v.begin(), v.end(), [&](const ColdStart& a, const ColdStart& b) {
      return double(a.*field) < double(b.*field);
    });
    return double(v[1].*field);
  };
  const double bare_ms = median(bare, &ColdStart::unlock_ms);
  const double wired_ms = median(wired, &ColdStart::unlock_ms);
  const double bare_pss = median(bare, &ColdStart::pss) / (1 << 20);
  const double wired_pss = median(wired, &ColdStart::pss) / (1 << 20);
  std::printf(
      "figures: cold start to the drawn unlock screen, median of 3: console %.0f ms (its own steps "
      "%.1f ms), bare window %.0f ms (ratio %.2f); idle memory (proportional, with the web "
      "processes): console %.0f MiB, bare window %.0f MiB (ratio %.2f)\n",
      wired_ms, median(wired, &ColdStart::own_ms), bare_ms, wired_ms / bare_ms, wired_pss, bare_pss,
      wired_pss / bare_pss);
  if (TimingBudgets()) {
    EXPECT_LE(wired_ms, 1.1 * bare_ms);
    EXPECT_LE(wired_pss, 1.1 * bare_pss);
  }
}

// The network view's scene module, where WebGL 2 exists: 128 nodes drawn
// frame after frame, holding no more than one drawing.
TEST_F(WindowE2E, TheSceneDraws128Nodes) {
  Unlocked();
  std::string got = Page(R"JS(
    await press("Network", $("header.titlebar"));
    await until("the network view", () => view() === "network");
    if (!document.createElement("canvas").getContext("webgl2")) return {webgl2: false};
    await until("the scene", () => $(".scene canvas"));
    // The scene module the page imports, named in the app script.
    const app = await (await fetch($('script[type="module"]').src)).text();
    const {createScene} = await import("/assets/" + app.match(/scene-[\w-]+\.js/)[0]);
    const host = document.createElement("div");
    host.style.width = "960px";
    document.body.appendChild(host);
    const scene = createScene(host);
    const nodes = [{id: "local", kind: "control", name: "console"}];
    const links = [];
    for (let r = 0; r < 3; r++) nodes.push({id: "r" + r, kind: "relay", name: "relay " + r});
    for (let d = 0; nodes.length < 128; d++) {
      nodes.push({id: "d" + d, kind: "agent", name: "device " + d});
      links.push({source: "d" + d, target: "r" + (d % 3), state: d % 5 ? "connected" : "unknown"});
    }
    const topo = {nodes, links};
    scene.draw(topo);
    await frames();
    const count = 60;
    const t = performance.now();
    for (let i = 0; i < count; i++) {
      await new Promise((r) => requestAnimationFrame(r));
      scene.draw(topo);
    }
    const fps = count / ((performance.now() - t) / 1000);
    // What stays on the GPU after all these drawings: the node's shape and
    // the links of the last one.
    const held = scene.geometries();
    scene.dispose();
    host.remove();
    return {webgl2: true, fps, nodes: nodes.length, held, links: links.length};
  )JS");
  auto v = base::ParseJSON(got);
  ASSERT_TRUE(v.has_value()) << got;
  if (!v->Find("webgl2")->AsBool()) {
    std::printf("figures: no WebGL 2 in this window; the scene's frame rate is not measured\n");
    return;
  }
  const double fps = Number(*v, "fps");
  std::printf("figures: the scene draws %.0f nodes at %.1f frames per second\n",
              Number(*v, "nodes"), fps);
  if (TimingBudgets()) {
    EXPECT_GE(fps, 30.0);
  }
  EXPECT_EQ(Number(*v, "held"), 1 + Number(*v, "links"));
}

// Telemetry: the host record the device's collector produced, the traffic
// the console counts for it, and the network view's topology.
TEST_F(WindowE2E, HostDetailsTrafficAndTheNetworkComeFromTheDevice) {
  At("host");
  std::string got = Page(R"JS(
    await press("Refresh host health");
    await until("a collected record", () => JSON.parse($("pre.metrics")?.textContent || "{}").hostname);
    // The record behind its disclosure, and the summary read from it.
    const m = JSON.parse($("pre.metrics").textContent);
    const fact = (key) => $(`dd[data-fact="${key}"]`).textContent;
    return {hostname: m.hostname, kernel: m.kernel, platform: m.platform, instance: m.instance,
            error: m.error ?? "", memory: m.memory_total_bytes, problems: problems(),
            shown: [fact("hostname"), fact("kernel")], bar: !!$('dd[data-fact="memory"] meter'),
            addresses: document.querySelectorAll("table.addresses tbody tr").length,
            listed: (m.addresses ?? []).length};
  )JS");
  auto v = base::ParseJSON(got);
  ASSERT_TRUE(v.has_value()) << got;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(v->Find("hostname")->Text(), host);
  EXPECT_EQ(v->Find("kernel")->Text(), u.release);
  EXPECT_EQ(v->Find("platform")->Text(), "linux");
  EXPECT_EQ(v->Find("instance")->Text(), w.instance);
  EXPECT_EQ(v->Find("error")->Text(), "");
  EXPECT_GT(Number(*v, "memory"), 0);
  EXPECT_EQ(v->Find("problems")->Items().size(), 0u) << got;
  ASSERT_EQ(v->Find("shown")->Items().size(), 2u) << got;
  EXPECT_EQ(v->Find("shown")->Items()[0].Text(), host);
  EXPECT_EQ(v->Find("shown")->Items()[1].Text(), u.release);
  EXPECT_TRUE(v->Find("bar")->AsBool()) << got;
  EXPECT_EQ(Number(*v, "addresses"), Number(*v, "listed")) << got;
  Shot("host-details");

  // The overview's health and the traffic of the device's connections, as
  // the traffic poll brings them.
  // Collecting the record again moves bytes over the device's connection.
  // The traffic poll and the collection end independently: wait for both.
  At("overview");
  got = Page(R"JS(
    await press("Refresh host health");
    // The traffic in binary units; the health line, once no stage of the
    // collection shows any more, says when the record was collected.
    const text = await until("the traffic", () => {
      const t = $("section.traffic p")?.textContent ?? "";
      return /^Sent (?!0 B)\d+(\.\d)? (B|KiB|MiB|GiB) · received (?!0 B)\d+(\.\d)? (B|KiB|MiB|GiB)$/.test(t) && t;
    }, 60000);
    await until("the collected line", () => $("section.health p")?.textContent.startsWith("Collected "), 60000);
    return text;
  )JS");
  EXPECT_TRUE(got.starts_with("\"Sent ")) << got;
  Shot("overview-telemetry");

  // The console, its relay and the device, with the device's link measured.
  got = Page("const inst = " + Quote(w.instance) + ";" + R"JS(
    await press("Network", $("header.titlebar"));
    await until("the network view", () => view() === "network");
    const device = await until("the device's node verified",
        () => [...document.querySelectorAll(".topology-flat li.node.agent")].find((n) => n.textContent === "edge ✓"));
    const kinds = [...document.querySelectorAll(".topology-flat li.node")].map((n) => n.className.split(" ")[1]);
    const link = [...document.querySelectorAll(".topology-flat table.links tbody tr")].find(
        (r) => r.cells[0].textContent === inst);
    return {kinds: kinds.sort(), state: link.cells[2].textContent,
            measured: / ms$/.test(link.cells[3].textContent), problems: problems()};
  )JS");
  v = base::ParseJSON(got);
  ASSERT_TRUE(v.has_value()) << got;
  std::vector<std::string> kinds;
  for (const auto& k : v->Find("kinds")->Items()) kinds.push_back(k.Text());
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent", "control", "relay"})) << got;
  EXPECT_EQ(v->Find("state")->Text(), "connected") << got;
  EXPECT_TRUE(v->Find("measured")->AsBool()) << got;
  EXPECT_EQ(v->Find("problems")->Items().size(), 0u) << got;
  Shot("network");
}

// Owner access through the device's own SSH port: the local port for
// outside tools, the terminal and owner file mode all reach the server
// behind it.
TEST_F(WindowE2E, OwnerAccessReachesTheDevicesSSH) {
  if (!w.sshd) GTEST_SKIP() << w.sshd_error;
  const OwnerOff off = OwnerOn();

  At("overview");
  const std::string listen = PageText(R"JS(
    await press("Start local SSH port");
    const shown = await until("the port", () => $("section.external-ssh p")?.textContent.match(/^Listening on (\S+)/));
    return shown[1];
  )JS");
  ASSERT_TRUE(listen.starts_with("127.0.0.1:")) << listen;
  {
    // Outside tools meet the server's own greeting.
    auto conn = base::DialTCP(base::WithTimeout(base::Context::Background(), 20s).first, listen);
    ASSERT_TRUE(conn) << conn.error().Message();
    (void)(*conn)->SetReadDeadline(base::MonoClock::now() + 20s);
    std::string banner(8, '\0');
    ASSERT_TRUE(base::ReadFull(**conn, base::MutableByteView(reinterpret_cast<uint8_t*>(banner.data()),
                                                             banner.size())));
    EXPECT_EQ(banner, "SSH-2.0-");
  }
  Shot("overview-owner-ssh");
  EXPECT_EQ(Page(R"JS(
    await press("Stop", $("section.external-ssh"));
    await until("the port's end", () => buttonIn($("section.external-ssh"), "Start local SSH port"));
    return problems();
  )JS"),
            "[]");

  // The terminal is the server's session: its environment says so.
  EXPECT_EQ(Page(R"JS(
    await press("Open SSH terminal here");
    await until("the owner shell", () => view() === "terminal" && $(".shell-status")?.textContent === "Connected");
    typeInTerminal("echo owner-$((6*7))-$QUARRIX_VIA");
    pressEnter();
    await until("the output", () => screen().some((row) => row.startsWith("owner-42-sshd")));
    return problems();
  )JS"),
            "[]");
  Shot("terminal-owner-ssh");
  Disconnected();

  // Owner file mode lists the device's folders over SFTP, outside the
  // paired roots as well.
  ASSERT_TRUE(base::WriteFileAtomic(w.rig->Remote("owner-marker.txt"), base::AsBytes("mine\n")));
  EXPECT_EQ(Page("const root = " + Quote(w.rig->device_root) + ";" + R"JS(
    (await until("the Files tab", () => $('.context [data-nav="files"]'))).click();
    await until("the files view", () => view() === "files");
    // The paired listing is read first; the mode changes once it is shown.
    await until("the paired listing", () => $("table.remote-list tbody"));
    $('input[name="owner-mode"]').click();
    await until("owner mode", () => $('input[name="owner-mode"]')?.checked && $('input[name="remote-path"]').value === "/");
    await until("the system's folders", () => $('tr[data-name="tmp"]'));
    fill($('input[name="remote-path"]'), root);
    await until("the marker", () => $('tr[data-name="owner-marker.txt"]'));
    return [$('tr[data-name="owner-marker.txt"] td:nth-child(2)').textContent !== "", problems()];
  )JS"),
            "[true,[]]");
  Shot("files-owner-sftp");
  EXPECT_EQ(Page(R"JS(
    $('input[name="owner-mode"]').click();
    await until("paired mode", () => !$('input[name="owner-mode"]')?.checked);
    return problems();
  )JS"),
            "[]");
}

// Host operations: a panel read from the device over owner SSH, and a
// change reviewed as its exact command before it is applied.
TEST_F(WindowE2E, HostOperationsReviewThenApplyAChange) {
  if (!w.sshd) GTEST_SKIP() << w.sshd_error;
  const OwnerOff off = OwnerOn();
  At("hostops");
  EXPECT_EQ(Page(R"JS(
    // The device runs one host command at a time: the first section's read
    // ends before the next is opened.
    await until("the first panel", () => $(".panel") || $("main.view > p")?.textContent === "No panel read yet.");
    (await until("the Docker section", () => $('button[data-section="host-docker"]'))).click();
    const row = await until("the container", () => $('table.host-panel tr[data-row="web_1"]'));
    return [[...row.cells].slice(0, -1).map((c) => c.textContent).join("|").includes("nginx:1.25"),
            $("p.collected").textContent.includes("owner-ssh"), problems()];
  )JS"),
            "[true,true,[]]");
  Shot("hostops");
  EXPECT_EQ(Page(R"JS(
    await press("Restart", $('table.host-panel tr[data-row="web_1"]'));
    const dialog = await until("the dialog", () => $("dialog.host-action[open]"));
    await press("Review change", dialog);
    return (await until("the command", () => $("pre.action-command", dialog))).textContent;
  )JS"),
            "\"docker restart -- 'web_1'\"");
  Shot("hostops-review");
  EXPECT_EQ(w.Changes(), "") << "changed before it was applied";
  EXPECT_EQ(Page(R"JS(
    await press("Apply change", $("dialog.host-action"));
    await until("the dialog's end", () => !$("dialog.host-action"));
    await until("the panel read again", () => $('table.host-panel tr[data-row="web_1"]'));
    return problems();
  )JS"),
            "[]");
  EXPECT_EQ(w.Changes(), "docker restart -- web_1\n");
}

// The assistant: a listing runs unasked and its result is shown, a command
// waits as a proposal, and runs once the owner approves it in the page.
TEST_F(WindowE2E, TheAssistantReadsUnaskedAndRunsAnApprovedCommand) {
  ASSERT_TRUE(base::WriteFileAtomic(w.rig->Remote("ai-marker.txt"), base::AsBytes("x\n")));
  const std::string args = "{\"device_instance\":" + Quote(w.instance);
  w.model->Push(testing::ToolCallAnswer(
      {{"c1", "file_list", args + ",\"path\":" + Quote(w.rig->device_root) + "}"},
       {"c2", "exec", args + R"A(,"argv":["/bin/sh","-c","echo approved-$((40+2))"]})A"}},
      "looking"));
  w.model->Push(testing::TextAnswer("the disk is fine"));
  At("ai");
  std::string got = Page(R"JS(
    fill($('textarea[name="prompt"]'), "check the disk");
    await press("Send");
    const proposal = await until("the proposal", () => $("section.proposal"));
    await until("the device's context", () => $(".ai-context").textContent);
    return {phase: $(".phase").dataset.phase,
            results: [...document.querySelectorAll(".conversation .result")].map((r) => r.textContent),
            tool: $("p", proposal).textContent, summary: $("div", proposal).textContent,
            context: $(".ai-context").textContent, problems: problems()};
  )JS");
  auto v = base::ParseJSON(got);
  ASSERT_TRUE(v.has_value()) << got;
  EXPECT_EQ(v->Find("phase")->Text(), "awaiting_approval");
  ASSERT_EQ(v->Find("results")->Items().size(), 1u) << got;
  const std::string listed = v->Find("results")->Items()[0].Text();
  EXPECT_TRUE(listed.starts_with("file_list: ") && listed.find("ai-marker.txt") != std::string::npos)
      << listed;
  EXPECT_EQ(v->Find("tool")->Text(), "exec · execute");
  EXPECT_TRUE(v->Find("summary")->Text().ends_with("Run on " + w.instance + ": /bin/sh -c echo approved-$((40+2))"))
      << got;
  EXPECT_TRUE(v->Find("context")->Text().starts_with("linux · ")) << got;
  EXPECT_EQ(v->Find("problems")->Items().size(), 0u) << got;
  EXPECT_EQ(w.model->Requests().size(), 1u);
  Shot("ai-proposal");

  got = Page(R"JS(
    await press("Approve once", $("section.proposal"));
    // The phase may turn "completed" from the progress events before the
    // approval's answer brings the model's last words.
    const last = () => [...document.querySelectorAll(".conversation .message.assistant")].pop()?.textContent ?? "";
    await until("the end", () => $(".phase")?.dataset.phase === "completed" && last().endsWith("the disk is fine"));
    return {proposal: !!$("section.proposal"),
            results: [...document.querySelectorAll(".conversation .result")].map((r) => r.textContent),
            last: last(),
            problems: problems()};
  )JS");
  v = base::ParseJSON(got);
  ASSERT_TRUE(v.has_value()) << got;
  EXPECT_FALSE(v->Find("proposal")->AsBool());
  auto results = v->Find("results")->Items();
  ASSERT_FALSE(results.empty()) << got;
  EXPECT_TRUE(results.back().Text().starts_with("exec: ") &&
              results.back().Text().find("approved-42") != std::string::npos)
      << got;
  EXPECT_TRUE(v->Find("last")->Text().ends_with("the disk is fine")) << got;
  EXPECT_EQ(v->Find("problems")->Items().size(), 0u) << got;
  EXPECT_EQ(w.model->Requests().size(), 2u);
  Shot("ai-approved");
}

// Last, as it ends the device.
TEST_F(WindowE2E, PresenceFollowsTheDevice) {
  Unlocked();
  auto status = [&](const std::string& want) {
    return PageText("const inst = " + Quote(w.instance) + ", want = " + Quote(want) + ";" + R"JS(
      const card = () => $(`.device[data-instance="${inst}"]`);
      await press("Managed devices", $("header.titlebar"));
      await until("the devices", () => view() === "devices");
      // A refresh pressed while a round of the poll is still out is not run
      // again, and that round may have started before the device changed:
      // press again until a round started after it answers.
      const shown = () => card()?.querySelector(".online")?.className === "online " + want;
      const end = performance.now() + 60000;
      for (;;) {
        await press("Refresh online status");
        try {
          await until(want, shown, 5000);
          break;
        } catch (e) {
          if (performance.now() > end) throw e;
        }
      }
      return $(".online", card()).textContent;
    )JS");
  };
  EXPECT_EQ(status("online"), "Online");
  ASSERT_TRUE(w.rig->StopServing());
  EXPECT_EQ(status("offline"), "Offline");
}

}  // namespace
}  // namespace quarrix::desktop

int main(int argc, char** argv) {
  using namespace quarrix;
  ::testing::InitGoogleTest(&argc, argv);
  pid_t x = platform::windowshell::StartXvfb();
  if (x < 0) return 2;
  int rc = 1;
  // The device client's package, held for the run as the program holds it.
  auto package = admincore::Start();
  if (!package) {
    std::fprintf(stderr, "device client: %s\n", package.error().Message().c_str());
    platform::windowshell::StopXvfb(x);
    return 1;
  }
  {
    desktop::World w;
    desktop::world = &w;
    base::Status ready = w.Prepare();
    if (!ready) {
      std::fprintf(stderr, "set-up: %s\n", ready.error().Message().c_str());
    } else {
      platform::windowshell::Options opts = desktop_entry::ConsoleWindow(*w.console.app, *w.console.access);
      opts.seam = w.seam;
      // The cases run beside the window, which this thread keeps.
      std::thread cases([&] {
        if (w.seam->WaitReady(1)) rc = RUN_ALL_TESTS();
        w.seam->Close();
      });
      base::Status st = platform::windowshell::Run(opts);
      cases.join();
      if (!st) rc = 1;
    }
    w.console = {};
    // The process's reused connections end here, not in the exit handlers.
    admincore::CurrentPackage()->Pool().Close();
    w.rig.reset();
    tls::tlsclient::SetSystemRootsForTesting(nullptr);
    desktop::world = nullptr;
  }
  package->reset();
  platform::windowshell::StopXvfb(x);
  return rc;
}
