// The installer core's cost on one call: "identity export" sent as a request
// line on the script's descriptor and its answer read back, the core's
// serving thread doing the work, next to ExportIdentity called directly
// plus one JSON line echoed by a thread over two pipes. The script's side
// is played by the benchmark's own thread, so the interpreter's cost, the
// same on both sides, stays out of the figures.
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
#include "internal/node/store.h"
#include "bench/support.h"

namespace quarrix {
namespace {

constexpr char kID[] = "0123456789abcdef0123456789abcdef";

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

#define ROW(fn)                       \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(200)               \
      ->Repetitions(5)                \
      ->DisplayAggregatesOnly(true)
ROW(BM_CoreCall);
ROW(BM_DirectExportAndEcho);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  return quarrix::bench::Main(argc, argv, quarrix::env,
                              {.ratios = {{"BM_CoreCall", "BM_DirectExportAndEcho", 1.2}}});
}
