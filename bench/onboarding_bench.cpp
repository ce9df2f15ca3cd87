// Local onboarding's own costs.
// - One installer core call: "identity export" sent as a request line on
//   the script's descriptor and its answer read back, the core's serving
//   thread doing the work, next to ExportIdentity called directly plus one
//   JSON line echoed by a thread over two pipes. The script's side is
//   played by the benchmark's own thread, so the interpreter's cost, the
//   same on both sides, stays out of the figures.
// - A second local prepare (the package already cached on the relay host)
//   through the console, next to the same ssh and scp commands run bare in
//   sequence plus one python3 start. The relay host is a loopback sshd in a
//   mount namespace of this program's own: root only, the rows are skipped
//   elsewhere.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/onboarding/internal.h"
#include "internal/node/node.h"
#include "internal/base/process.h"
#include "internal/node/store.h"
#include "internal/opsbootstrap/scripts.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_rig.h"
#include "bench/support.h"

namespace quarrix {
namespace {

constexpr char kID[] = "0123456789abcdef0123456789abcdef";

// Before any thread starts: the relay host's rows need a mount namespace.
const std::string kPrivateHome = ::geteuid() == 0 ? testing::EnterPrivateHome() : "";

const std::vector<std::string> kSSHOptions = {
    "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",       "-o", "ConnectTimeout=10",
    "-o", "ServerAliveInterval=15",    "-o", "ServerAliveCountMax=2"};

base::Status Run(const std::string& path, std::vector<std::string> args) {
  auto proc = TRY(base::Process::Start(base::Context::Background(),
                                       {.Path = path, .Args = std::move(args)}));
  return proc.Wait();
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to and including the next line feed.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char buf[4096];
  while (line.empty() || line.back() != '\n') {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buf, static_cast<size_t>(n));
  }
  return true;
}

struct Env {
  std::string dir;
  desktop::DesktopConfig cfg;
  std::unique_ptr<desktop::App> app;
  std::optional<admincore::Client> client;
  std::unique_ptr<desktop::onboardingCoreRun> run;
  std::string request;  // the script's line
  std::string out;      // the artifact both rows write
  // The bare row's echo: a thread copying lines from one pipe to another.
  int toEcho[2] = {-1, -1}, fromEcho[2] = {-1, -1};
  std::thread echo;
  // The relay host's rows.
  std::unique_ptr<testing::Sshd> sshd;
  std::unique_ptr<desktop::App> prepareApp;
  std::string box;            // a box as the first prepare made it
  std::string remotePackage;  // the package cached on the relay host
  std::string packageDigest;
  std::string prepareSkipped;
  int serial = 0;

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  base::Status Setup() {
    char tmpl[] = "/tmp/onboarding-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::Error("mkdtemp");
    dir = tmpl;
    cfg.Language = "system";
    cfg.StatePath = Path("admin/state.json");
    cfg.KeyDir = Path("admin/keys");
    cfg.KeyStore = "file";
    TRY(node::Init(cfg.StatePath, TRY(node::KeyStore("file", cfg.KeyDir)), "console", "admin",
                   "fleet", {}, {}));
    TRY(desktop::writeConfig(Path("desktop/config.json"), cfg));
    TRY(base::MkdirAllPrivate(Path("desktop/invitations/") + kID));
    app = TRY(desktop::App::NewAppWith({.configPath = Path("desktop/config.json")}));
    client.emplace(TRY(admincore::New(cfg.adminConfig())));
    out = Path("desktop/invitations/") + kID + "/admin-bundle.cbor";
    request = base::ToJSON(std::vector<std::string>{
                  "identity", "export", "--state", cfg.StatePath, "--key-dir", cfg.KeyDir,
                  "--key-store", "file", "--out", out}) +
              "\n";
    run = TRY(desktop::attachOnboardingCore(base::Context::Background(), app->core(),
                                            {"prepare"}, "/usr/bin/quarrix"));
    if (::pipe2(toEcho, O_CLOEXEC) != 0 || ::pipe2(fromEcho, O_CLOEXEC) != 0) {
      return base::Error("pipe");
    }
    echo = std::thread([this] {
      std::string line;
      while (ReadLine(toEcho[0], line) && WriteAll(fromEcho[1], line)) {
      }
    });
    if (kPrivateHome.empty()) {
      prepareSkipped = "needs root and a mount namespace";
      return base::Ok();
    }
    return SetupRelayHost();
  }

  // A console whose onboarding runs the embedded script against the relay
  // host, with one prepare made so the package is cached there.
  base::Status SetupRelayHost() {
    sshd = TRY(testing::Sshd::Start());
    TRY(testing::EnterRelayHost(kPrivateHome, dir, *sshd, "relay"));
    TRY(base::MkdirAllPrivate(Path("tools")));
    for (const char* name : {"linux.py", "prepare-linux.sh", "macos.py", "bootstrap-linux.sh"}) {
      TRY(base::WriteFileAtomic(Path("tools/") + name,
                                base::AsBytes(TRY(opsbootstrap::EmbeddedScript(name)))));
    }
    const std::string package = Path("package");
    TRY(base::MkdirAllPrivate(package));
    TRY(Run(QUARRIX_RELEASE_TOOL, {"keygen", "--private", Path("release.key"), "--public",
                                   package + "/release-public.pem"}));
    for (const char* name : {"quarrix-agent", "quarrix-sessiond", "quarrix-release",
                             "install-linux-foundation.sh", "quarrix-agent-portable.service",
                             "quarrix-sessiond.service", "quarrix-sessiond.socket",
                             "quarrix-ownerd.service", "quarrix-ownerd.socket"}) {
      // Programs of a realistic size: the copies are part of the work.
      TRY(base::WriteFileAtomic(package + "/" + name,
                                base::AsBytes(std::string(name).size() > 16
                                                  ? std::string(4096, 'u')
                                                  : std::string(8 << 20, 'p'))));
    }
    for (const std::string name : {"quarrix-agent", "quarrix-sessiond"}) {
      TRY(Run(QUARRIX_RELEASE_TOOL,
              {"sign", "--artifact", package + "/" + name, "--component", name, "--version",
               "0.12.4", "--sequence", "70", "--goos", "linux", "--goarch", "amd64", "--key",
               Path("release.key"), "--manifest", package + "/" + name + ".manifest.json",
               "--signature", package + "/" + name + ".manifest.sig"}));
    }
    desktop::DesktopConfig c = cfg;
    TRY(desktop::writeConfig(Path("prepare/config.json"), c));
    base::JsonValue tools = base::JsonValue::Object();
    auto set = [&](const char* key, const std::string& value) {
      tools.Members().push_back({key, base::JsonValue::String(value)});
    };
    set("python", "/usr/bin/python3");
    set("script", Path("tools/linux.py"));
    set("package", package);
    set("verifier", QUARRIX_RELEASE_TOOL);
    set("cli", "/usr/bin/quarrix");
    set("relay_ssh", "relay");
    set("base_url", "https://relay.example/enroll");
    set("relay_url", "wss://relay.example/v1/connect");
    set("sequence", "61");
    TRY(base::WriteFileAtomic(Path("prepare/onboarding.json"),
                              base::AsBytes(base::EncodeJSON(tools))));
    prepareApp = TRY(desktop::App::NewAppWith({.configPath = Path("prepare/config.json")}));
    const desktop::InstallationInvitation first =
        TRY(prepareApp->onboarding().CreateInstallationInvitation("web-first"));
    box = Path("prepare/invitations/") + first.ID + "/" + first.ID;
    auto invite = base::ParseJSON(std::string(base::AsString(TRY(base::ReadFileLimited(
        Path("prepare/invitations/") + first.ID + "/stage/invite.json", {.limit = 1 << 20})))));
    if (!invite || invite->Find("package_sha256") == nullptr) {
      return base::Error("the first prepare left no invitation");
    }
    packageDigest = invite->Find("package_sha256")->Text();
    remotePackage = std::string(testing::kEnrollmentRoot) + "/_package-cache/" + packageDigest +
                    ".tar.gz";
    return base::Ok();
  }

  void Teardown() {
    if (toEcho[1] >= 0) ::close(toEcho[1]);
    if (echo.joinable()) echo.join();
    for (int fd : {toEcho[0], fromEcho[0], fromEcho[1]}) {
      if (fd >= 0) ::close(fd);
    }
    run.reset();
    app.reset();
    prepareApp.reset();
    sshd.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};
Env* env = nullptr;

void BM_CoreCall(benchmark::State& state) {
  const int w = env->run->childFds()[0], r = env->run->childFds()[1];
  std::string answer;
  for (auto _ : state) {
    if (!WriteAll(w, env->request) || !ReadLine(r, answer)) {
      return state.SkipWithError("the core's pipes ended");
    }
    if (answer != "{\"stdout\":\"\"}\n") return state.SkipWithError(answer.c_str());
  }
}

void BM_DirectExportAndEcho(benchmark::State& state) {
  std::string answer;
  for (auto _ : state) {
    if (auto st = env->client->ExportIdentity(env->out); !st) {
      return state.SkipWithError(st.error().Message().c_str());
    }
    if (!WriteAll(env->toEcho[1], env->request) || !ReadLine(env->fromEcho[0], answer)) {
      return state.SkipWithError("the echo's pipes ended");
    }
  }
}

void BM_SecondPrepare(benchmark::State& state) {
  if (!env->prepareSkipped.empty()) return state.SkipWithError(env->prepareSkipped.c_str());
  for (auto _ : state) {
    auto inv = env->prepareApp->onboarding().CreateInstallationInvitation(
        "web-" + std::to_string(env->serial++));
    if (!inv) return state.SkipWithError(inv.error().Message().c_str());
  }
}

// What a second prepare runs remotely: the cached package's check, the
// invitation's box copied over, the package put beside it and the box
// given to the enrollment account; and the interpreter's start.
void BM_BareCommands(benchmark::State& state) {
  if (!env->prepareSkipped.empty()) return state.SkipWithError(env->prepareSkipped.c_str());
  auto ssh = [](const std::string& command) {
    std::vector<std::string> args = kSSHOptions;
    args.insert(args.end(), {"--", "relay", command});
    return Run("ssh", std::move(args));
  };
  for (auto _ : state) {
    state.PauseTiming();
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0x100000 + env->serial++);
    const std::string local = env->Path("bare/") + id;
    std::error_code ec;
    std::filesystem::create_directories(env->Path("bare"), ec);
    std::filesystem::copy(env->box, local, ec);
    if (ec) return state.SkipWithError(ec.message().c_str());
    const std::string remote = std::string(testing::kEnrollmentRoot) + "/" + id;
    state.ResumeTiming();
    std::vector<std::string> scp = {"-r"};
    scp.insert(scp.end(), kSSHOptions.begin(), kSSHOptions.end());
    scp.insert(scp.end(), {"--", local, std::string("relay:") + testing::kEnrollmentRoot + "/"});
    base::Status st = ssh("printf '%s  %s\\n' " + Quote(env->packageDigest) + " " +
                          Quote(env->remotePackage) + " | sha256sum -c - >/dev/null");
    if (st) st = Run("scp", std::move(scp));
    if (st) {
      st = ssh("cp --reflink=auto " + Quote(env->remotePackage) + " " +
               Quote(remote + "/package.tar.gz") + " && chown -R quarrix-enrollment " +
               Quote(remote));
    }
    if (st) st = Run("/usr/bin/python3", {"-c", "pass"});
    if (!st) return state.SkipWithError(st.error().Message().c_str());
  }
}

#define ROW(fn)                       \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(200)               \
      ->Repetitions(5)                \
      ->DisplayAggregatesOnly(true)
ROW(BM_CoreCall);
ROW(BM_DirectExportAndEcho);
BENCHMARK(BM_SecondPrepare)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_BareCommands)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  return quarrix::bench::Main(argc, argv, quarrix::env,
                              {.ratios = {{"BM_CoreCall", "BM_DirectExportAndEcho", 1.2},
                                          {"BM_SecondPrepare", "BM_BareCommands", 1.3}}});
}
