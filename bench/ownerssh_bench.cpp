// `ssh <name>` through the managed configuration next to a fresh direct ssh
// to the same private sshd, in one run: the first command through a name
// (a new master over the quarrix proxy, the relay and the test device) and
// a second one over the master it left. Each runs `-s sftp` with empty
// input, so no remote shell start-up is timed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support.h"
#include "internal/adminconfig/adminconfig.h"
#include "internal/admincore/client.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/unix_conn.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/state/test_util.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "internal/transport/wss/wss.h"
#include "testing/device/agent.h"
#include "testing/device/tunnel.h"
#include "testing/eventually.h"
#include "testing/network/relay.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_rig.h"

namespace quarrix {
namespace {

// Times one-shot ssh commands against a loopback sshd in three rows: direct, through a name with
// no master running, and through a name whose master is already up. The rows share one Env, built
// on first use and kept until the program ends. Start brings up sshd, ssh-agent, relay and paired
// device, then installs the managed ssh configuration that Managed uses, while Direct goes
// straight to sshd. A failed set-up leaves its reason in the error field, and each row checks it
// before timing.
const std::string kRoute = "bench-ownerssh";
const std::string kToken(40, 'b');

// False covers a failed start as well as a failed exit, and the one-minute deadline spans both, so
// a hung ssh fails its row instead of blocking the run.
bool Run(const std::string& path, std::vector<std::string> args) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  // Standard input is the null device: sftp ends at once.
  auto proc = base::Process::Start(ctx, base::Command{.Path = path, .Args = std::move(args)});
  return proc && proc->Wait();
}

struct Env {
  // Declared first and so destroyed last: the agent's socket, the relay's files and the managed
  // home lie under it.
  state::testing::TempDir dir;
  std::string home, known_hosts, agent_sock;
  std::unique_ptr<testing::Sshd> sshd;
  base::Context agent_ctx;
  base::CancelFunc agent_cancel;
  std::optional<base::Process> ssh_agent;
  std::unique_ptr<testing::Relay> relay;
  std::unique_ptr<testing::DeviceTunnel> tunnel;
  std::unique_ptr<testing::Agent> device;
  // Empty means the set-up succeeded.
  std::string error;

  std::string Path(std::string_view n) const { return dir.Path() + "/" + std::string(n); }

  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }

  // The order matters: sshd's key, port and user feed later steps, and the device must be paired
  // before the configuration can name it. Stopping half-way is allowed, as the destructor copes
  // with the parts that were not reached.
  bool Start() {
    // ssh-add and the later ssh commands find the agent through SSH_AUTH_SOCK, so it is set before
    // they start.
    agent_sock = Path("agent.sock");
    ::setenv("SSH_AUTH_SOCK", agent_sock.c_str(), 1);
    auto s = testing::Sshd::Start();
    if (!s) return Fail(s.error().Message());
    sshd = std::move(*s);
    std::tie(agent_ctx, agent_cancel) = base::WithCancel(base::Context::Background());
    // -D keeps the agent in the foreground, so this process handle is the agent itself and
    // cancelling its context ends it.
    auto agent = base::Process::Start(
        agent_ctx, base::Command{.Path = "/usr/bin/ssh-agent", .Args = {"-D", "-a", agent_sock}});
    if (!agent) return Fail(agent.error().Message());
    ssh_agent.emplace(std::move(*agent));
    // The agent binds its socket before it listens: wait until it answers.
    if (!testing::Eventually([&] {
          return base::DialUnix(base::Context::Background(), agent_sock).has_value();
        })) {
      return Fail("no ssh-agent");
    }
    if (!Run("/usr/bin/ssh-add", {sshd->ClientKeyPath()})) return Fail("ssh-add");

    auto r = testing::StartRelay(dir.Path(), {kRoute}, kToken);
    if (!r) return Fail(r.error().Message());
    relay = std::move(*r);
    admincore::Config cc = testing::ConsoleConfig(dir.Path(), *relay, kRoute);
    cc.ConnectTimeout = {};  // the default, as the quarrix command has it
    auto client = admincore::New(cc);
    if (!client) return Fail(client.error().Message());
    if (auto id = client->InitIdentity("console", "fleet"); !id) return Fail(id.error().Message());

    state::Permission grant;
    grant.Shell = true;
    grant.TCPTargets = {"127.0.0.1:22"};
    auto paired = testing::PairDevice(*client, Path("x"), "edge", grant);
    if (!paired) return Fail("pairing: " + paired.error().Message());
    testing::AgentOptions opts = paired->Options();
    tunnel = std::make_unique<testing::DeviceTunnel>(grant.TCPTargets);
    tunnel->Remap("127.0.0.1:22", "127.0.0.1:" + std::to_string(sshd->Port()));
    // Must be set before opts is moved into the agent below.
    opts.handlers["tcp-forward"] = tunnel->Handler();
    device = std::make_unique<testing::Agent>(std::move(opts));
    if (auto st = testing::ServeOnRelay(*device, *relay, kRoute, kToken); !st) {
      return Fail(st.error().Message());
    }

    adminconfig::Config config;
    // The same state and keys as the client above, so the managed connection acts as the identity
    // the device was paired with.
    config.StatePath = cc.StatePath;
    config.KeyDir = cc.KeyDir;
    config.KeyStore = "file";
    // This ID ties together the connection, its alias "web" and the known_hosts line; all three
    // must use the same value.
    const std::string instance = paired->identity.DeviceInstanceID;
    config.Connections.push_back(
        adminconfig::DeviceConnection{.Subject = paired->identity.SubjectID,
                                      .Instance = instance,
                                      .RelayURL = relay->URL(),
                                      .Route = kRoute,
                                      .TokenFile = cc.TokenFile,
                                      .RelayCA = cc.RelayCA,
                                      .OwnerEnabled = true,
                                      .OwnerSSHUser = sshd->User()});
    config.NativeSSHAliases[instance] = {.Current = "web"};
    if (!base::WriteFileAtomic(Path("config.json"), base::AsBytes(base::ToJSON(config)))) {
      return Fail("config.json");
    }
    home = Path("home");
    ::mkdir(home.c_str(), 0700);
    // Install is given the path of config.json, so that file has to be written first.
    auto installed = ownerssh::Install(Path("config.json"), QUARRIX_CLI_BINARY, home);
    if (!installed) return Fail(installed.error().Message());
    known_hosts = home + "/.ssh/known_hosts";
    if (!base::WriteFileAtomic(known_hosts, base::AsBytes(sshd->KnownHostsLine(instance)))) {
      return Fail("known_hosts");
    }
    return true;
  }

  // Masters are stopped first, while the relay and device they run through are still up. An empty
  // home means Start failed before Install, so there are none. The agent never exits by itself,
  // hence the cancel before Wait.
  ~Env() {
    if (!home.empty()) ownerssh::StopManagedMastersIn(base::Context::Background(), home);
    device.reset();
    if (ssh_agent) {
      agent_cancel();
      base::IgnoreError(ssh_agent->Wait());
    }
  }

  bool Direct() {
    std::vector<std::string> args = sshd->ClientOptions();
    args.insert(args.end(), {"-s", sshd->User() + "@127.0.0.1", "sftp"});
    return Run("/usr/bin/ssh", args);
  }
  // ssh takes the home directory from the account, not from this Env, so the configuration is
  // passed with -F, which also leaves out the system-wide one. Options on the command line win
  // over the file, so host keys come from the benchmark's known_hosts alone.
  bool Managed() {
    return Run("/usr/bin/ssh", {"-F", home + "/.ssh/config", "-o",
                                "UserKnownHostsFile=" + known_hosts, "-o",
                                "GlobalKnownHostsFile=/dev/null", "-s", "web", "sftp"});
  }
  void StopMasters() { ownerssh::StopManagedMastersIn(base::Context::Background(), home); }
};

// Start runs once, even when it fails: later rows get the same Env and skip with the same error.
Env* env() {
  static Env* e = [] {
    auto* made = new Env;
    if (!made->Start()) std::fprintf(stderr, "set-up: %s\n", made->error.c_str());
    return made;
  }();
  return e;
}

void BM_FreshDirectSSH(benchmark::State& state) {
  Env& e = *env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    if (!e.Direct()) return state.SkipWithError("direct ssh failed");
  }
}

void BM_FirstThroughName(benchmark::State& state) {
  Env& e = *env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    // Removes the master left by the previous iteration or row, outside the timed part, so each
    // timed command has to build its own.
    e.StopMasters();
    state.ResumeTiming();
    if (!e.Managed()) return state.SkipWithError("ssh through the name failed");
  }
}

void BM_SecondThroughName(benchmark::State& state) {
  Env& e = *env();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  // Untimed, as the clock starts with the loop: it makes sure a master exists even when this row
  // runs alone.
  if (!e.Managed()) return state.SkipWithError("ssh through the name failed");
  for (auto _ : state) {
    if (!e.Managed()) return state.SkipWithError("ssh over the master failed");
  }
}

// The work happens in child processes, which this process's CPU time would miss, so the rows use
// wall time.
BENCHMARK(BM_FreshDirectSSH)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FirstThroughName)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_SecondThroughName)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace quarrix

// Env sits behind a plain static pointer, so only the explicit delete runs the destructor that
// ends the masters and the ssh-agent.
int main(int argc, char** argv) {
  // The environment starts with the first row that needs it.
  return quarrix::bench::Main(
      argc, argv, {}, [] { return quarrix::base::Ok(); }, [] { delete quarrix::env(); });
}
