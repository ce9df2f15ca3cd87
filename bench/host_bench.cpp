// Host commands and snapshots through the page's methods against the test
// device over the loopback relay: `RunHostCommand` of `true` and the
// host-resources section, on the agent route next to a bare Exec of the same
// argument vector with the same device client, and next to `ssh` running it
// on a private loopback sshd (a fresh connection each, no configuration
// file, no shell start-up file); the owner SSH route next to that `ssh`. The
// collector alone, run here, shows its own share. Each row reports its
// median over three repetitions, interleaved.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/ownerssh/ownerssh.h"
#include "testing/services/sshd.h"
#include "bench/support.h"
#include "tests/rig/console_rig.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::minutes(2);
constexpr std::string_view kPin = "bench-pin";

using desktop::Quote;

base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

// The console's ssh finds the server's client key and host key through a
// wrapper first on PATH; set before any thread starts.
const testing::SSHWrapper wrapper;

struct Env {
  desktop::TempDir dir;
  std::unique_ptr<testing::Sshd> sshd;
  std::unique_ptr<desktop::WorkspaceRig> rig;
  std::unique_ptr<desktop::App> app;
  std::unique_ptr<desktop::Access> access;
  std::string inst;
  // The argument vectors the page's two calls run.
  std::vector<std::string> trueArgv, resourcesArgv;

  std::string Path(std::string_view n) const { return dir.path() + "/" + std::string(n); }
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return desktop::CallMethod(*access, method, args);
  }

  base::Status Setup() {
    sshd = TRY(testing::Sshd::Start());
    // Sessions start in an empty home: the account's own start-up files
    // (which may run anything) stay out of every ssh row alike.
    TRY(base::MkdirAllPrivate(Path("sshd-home")));
    TRY(sshd->SetEnv({"HOME=" + Path("sshd-home")}));
    TRY(wrapper.Trust(*sshd, Path("home/.ssh/known_hosts"), kPin));
    TRY(base::MkdirAllPrivate(Path("rig")));
    rig = std::make_unique<desktop::WorkspaceRig>(Path("rig"));
    TRY(desktop::CompilePatterns());
    TRY(desktop::WriteConsoleConfig(dir.path()));
    desktop::ConsoleApp console = TRY(desktop::StartConsoleApp(dir.path()));
    app = std::move(console.app);
    access = std::move(console.access);
    rig->ForwardSSH(*sshd, false);
    state::Permission grant = rig->FullGrant();
    grant.TCPTargets = {"127.0.0.1:22"};
    inst = TRY(rig->Pair(
        *app, [this](std::string_view m, std::string_view a) { return Call(m, a); }, "edge", grant,
        rig->relay->URL()));
    TRY(desktop::SetOwnerSSH(
        *app, [this](std::string_view m, std::string_view a) { return Call(m, a); }, false, kPin,
        sshd->User()));
    TRY(rig->Serve(false));

    trueArgv = TRY(desktop::hostCommand("linux", "true"));
    const std::string_view collector = TRY(desktop::collectorFile("host_linux.py"));
    resourcesArgv = TRY(desktop::hostCommand(
        "linux", "LC_ALL=C python3 -c " + ownerssh::ShellQuote(collector) + " ''"));
    return base::Ok();
  }

  void Owner(bool on) {
    desktop::AppTestPeer::change(*app,
                                 [on](desktop::DesktopConfig& c) { c.Connections[0].OwnerEnabled = on; });
  }

  void Teardown() {
    app.reset();
    admincore::CurrentPackage()->Pool().Close();
    if (rig) base::IgnoreError(rig->StopServing());
    sshd.reset();
  }
};
Env* env = nullptr;

// The page's call, its answer checked for the route and a clean exit.
void Page(benchmark::State& state, bool owner, std::string_view method, std::string_view text) {
  env->Owner(owner);
  const std::string args = "[" + Quote(env->inst) + ",\"linux\"," + Quote(text) + "]";
  const std::string mode = owner ? "owner-ssh" : "agent";
  for (auto _ : state) {
    auto answer = env->Call(method, args);
    if (!answer) return state.SkipWithError(answer.error().Message().c_str());
    desktop::HostCommandResult r;
    if (!base::FromJSON(*answer, r) || r.ExitCode != 0 || r.ExecutionMode != mode) {
      return state.SkipWithError(("unexpected answer: " + *answer).substr(0, 400).c_str());
    }
    benchmark::DoNotOptimize(r);
  }
}

// The same argument vector through the same device client, bare.
void BareExec(benchmark::State& state, const std::vector<std::string>& argv) {
  env->Owner(false);
  auto client = env->app->core().clientForDevice(env->inst);
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  for (auto _ : state) {
    desktop::hostOutput out, err;
    base::BufferReader none(base::Bytes{});
    admincore::ShellOutcome o = (*client)->Exec(Bounded(), argv, &none, &out, &err);
    if (!o.Err || o.Exit.Code != 0) return state.SkipWithError("bare exec failed");
    benchmark::DoNotOptimize(o);
  }
}

// ssh running the argument vector on the loopback sshd: a new connection
// each time, no configuration file, the remote shell replaced at once.
void Ssh(benchmark::State& state, const std::vector<std::string>& argv) {
  std::string remote = "exec";
  for (const std::string& a : argv) remote += " " + ownerssh::ShellQuote(a);
  std::vector<std::string> args = env->sshd->ClientOptions();  // starts with -F /dev/null
  args.insert(args.end(), {"-T", env->sshd->Target(), remote});
  for (auto _ : state) {
    desktop::hostOutput out, err;
    auto proc = base::Process::Start(
        Bounded(), base::Command{.Path = "/usr/bin/ssh", .Args = args, .Stdout = &out, .Stderr = &err});
    if (!proc) return state.SkipWithError(proc.error().Message().c_str());
    if (auto st = proc->Wait(); !st) {
      return state.SkipWithError((st.error().Message() + ": " + err.text()).c_str());
    }
    benchmark::DoNotOptimize(out);
  }
}

// The collector alone on this machine, as the device's shell starts it.
void Local(benchmark::State& state, const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  for (auto _ : state) {
    desktop::hostOutput out;
    auto proc = base::Process::Start(Bounded(),
                                     base::Command{.Path = argv[0], .Args = args, .Stdout = &out});
    if (!proc) return state.SkipWithError(proc.error().Message().c_str());
    if (auto st = proc->Wait(); !st) return state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
}

void BM_AgentTrue(benchmark::State& s) { Page(s, false, "RunHostCommand", "true"); }
void BM_BareExecTrue(benchmark::State& s) { BareExec(s, env->trueArgv); }
void BM_SshTrue(benchmark::State& s) { Ssh(s, env->trueArgv); }
void BM_OwnerSSHTrue(benchmark::State& s) { Page(s, true, "RunHostCommand", "true"); }
void BM_AgentResources(benchmark::State& s) {
  Page(s, false, "ReadHostSnapshot", "host-resources");
}
void BM_BareExecResources(benchmark::State& s) { BareExec(s, env->resourcesArgv); }
void BM_SshResources(benchmark::State& s) { Ssh(s, env->resourcesArgv); }
void BM_OwnerSSHResources(benchmark::State& s) {
  Page(s, true, "ReadHostSnapshot", "host-resources");
}
void BM_CollectorHere(benchmark::State& s) { Local(s, env->resourcesArgv); }

#define ROW(fn, n)                    \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(n)                 \
      ->Repetitions(3)                \
      ->DisplayAggregatesOnly(true)
ROW(BM_AgentTrue, 100);
ROW(BM_BareExecTrue, 100);
ROW(BM_SshTrue, 20);
ROW(BM_OwnerSSHTrue, 20);
ROW(BM_AgentResources, 4);
ROW(BM_BareExecResources, 4);
ROW(BM_SshResources, 4);
ROW(BM_OwnerSSHResources, 4);
ROW(BM_CollectorHere, 4);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  return quarrix::bench::Main(argc, argv, quarrix::env,
                              {.ratios = {{"BM_AgentTrue", "BM_BareExecTrue", 1.1},
                                          {"BM_AgentTrue", "BM_SshTrue", 1.0},
                                          {"BM_OwnerSSHTrue", "BM_SshTrue", 1.3},
                                          {"BM_AgentResources", "BM_BareExecResources", 1.1},
                                          {"BM_AgentResources", "BM_SshResources", 1.0},
                                          {"BM_OwnerSSHResources", "BM_SshResources", 1.3}}});
}
