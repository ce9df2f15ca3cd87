// The device workspace as the page drives it, every call JSON through an
// unlocked Access: the keystroke echo round trip of a shell (a WriteShell
// to its "shell:data") over the loopback relay and over direct TCP, next to
// `ssh -tt` on a private loopback sshd; a 100 MiB upload and download next
// to the device client's own on the same path; the dashboard of 64 paired
// devices.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/support.h"
#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/codec/codec.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/events.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/patterns.h"
#include "internal/desktop/workspace/records.h"
#include "internal/node/store.h"
#include "internal/state/test_util.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "internal/transport/wss/wss.h"
#include "testing/device/agent.h"
#include "testing/device/files.h"
#include "testing/device/pairing.h"
#include "testing/device/shell.h"
#include "testing/eventually.h"
#include "testing/network/relay.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_app.h"
#include "tests/rig/console_rig.h"

// posix_spawn takes the environment as an argument; SshEcho hands this one on so that ssh inherits
// the benchmark's own.
extern char** environ;

namespace quarrix {
namespace {

using namespace std::chrono_literals;

// Bounds the waits for shell output and ssh output, and the device client's own transfers.
constexpr auto kWait = std::chrono::minutes(2);
// 100 << 20 is 104,857,600 bytes. Setup writes files of this size and Transfer reports throughput
// from it, so the two cannot drift apart.
constexpr int64_t kFileSize = 100 << 20;
constexpr int kDashboardDevices = 64;
// One relay route per served device, so each console stream reaches its own.
const std::string kRoutes[] = {"bench-relayed", "bench-direct"};
// The relay is started with this token and the agents serve with it.
const std::string kToken(40, 'd');

using desktop::Quote;

// The shell output the page has received, per shell.
class Output {
 public:
  // Runs as the console's event callback. Other events and payloads that do not decode are dropped
  // silently, so a broken payload shows up later as a timeout in Wait or WaitFor.
  void Add(std::string_view name, const std::string& payload) {
    if (name != desktop::kEventShellData) return;
    desktop::ShellEvent e;
    if (!base::FromJSON(payload, e)) return;
    auto data = base::Base64Decode(e.Data);
    if (!data) return;
    std::lock_guard l(mu_);
    // The entry is created on first use, so output that arrives before anyone waits for it is
    // kept.
    got_[e.ID].append(data->begin(), data->end());
    cv_.notify_all();
  }
  // Waits until the shell's output holds at least n bytes.
  bool Wait(const std::string& id, size_t n) {
    std::unique_lock l(mu_);
    // The condition is tested before sleeping, so bytes that have already arrived count. The
    // result is false once kWait has passed.
    return cv_.wait_for(l, kWait, [&] { return got_[id].size() >= n; });
  }
  // Searches everything received so far for this shell, so text split over several events is still
  // found.
  bool WaitFor(const std::string& id, std::string_view text) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return got_[id].find(text) != std::string::npos; });
  }
  size_t Size(const std::string& id) {
    std::lock_guard l(mu_);
    return got_[id].size();
  }

 private:
  // Guards got_, which the event callback fills while a benchmark waits on it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> got_;
};

// One console (App and Access) with its paired devices.
struct Console {
  // Declared first and so destroyed last, after the app and the devices.
  state::testing::TempDir dir;
  std::unique_ptr<desktop::App> app;
  std::unique_ptr<desktop::Access> access;
  Output output;
  std::vector<std::unique_ptr<testing::Agent>> devices;
  std::string relay_dir;  // where the relay's token and CA files are

  std::string Path(std::string_view n) const { return dir.Path() + "/" + std::string(n); }

  // The arguments are a JSON array as text, in the order the method takes them, for example
  // ["id",24,80].
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return desktop::CallMethod(*access, method, args);
  }

  // The event callback captures this object's address, so a Console must stay where it is once
  // started.
  base::Status Start() {
    TRY(desktop::WriteConsoleConfig(dir.Path()));
    desktop::ConsoleApp console = TRY(desktop::StartConsoleApp(
        dir.Path(), {}, [this](std::string_view n, const std::string& p) { output.Add(n, p); }));
    app = std::move(console.app);
    access = std::move(console.access);
    return base::Ok();
  }

  // Pairs a device through the page's pairing methods (the rig's pairing
  // drives the device client beneath them) and adds its connection profile.
  base::Result<testing::PairedDevice> Pair(const std::string& name, const state::Permission& grant,
                                           const testing::Relay& relay, const std::string& route) {
    // The pairing device gets a clone of the secrets because the original goes into the result,
    // from which Serve later builds the agent.
    auto [agent, secrets] = TRY(testing::NewAgentIdentity(name, "fleet"));
    testing::PairingDevice device(agent, secrets.Clone(), {.grant = grant});
    admincore::DeviceView view = TRY(desktop::PairOnPage(
        *app, [this](std::string_view m, std::string_view a) { return Call(m, a); }, device,
        Path("pairing/" + name),
        {.RelayURL = relay.URL(),
         .Route = route,
         .TokenFile = relay_dir + "/token",
         .RelayCA = relay_dir + "/relay-ca.pem"}));
    testing::PairedDevice out;
    out.identity = device.Agent();
    out.secrets = std::move(secrets);
    // Read after PairOnPage has succeeded, since the value is dereferenced without a check.
    out.admin = *device.PairedAdmin();
    out.grant = grant;
    out.view = std::move(view);
    return out;
  }

  // Starts a paired device's agent on the relay, and for direct TCP too.
  base::Status Serve(const testing::PairedDevice& p,
                     std::map<std::string, testing::AgentStreamHandler> handlers,
                     const testing::Relay& relay, const std::string& route, bool direct) {
    testing::AgentOptions o = p.Options();
    o.handlers = std::move(handlers);
    o.offer_direct = direct;
    auto device = std::make_unique<testing::Agent>(std::move(o));
    // Port 0 lets the system pick a free port. Listening starts before the agent joins the relay,
    // so the direct listener is up by the time a console can reach the agent there.
    if (direct) TRY(device->ListenDirect("127.0.0.1:0"));
    TRY(testing::ServeOnRelay(*device, relay, route, kToken));
    // The list owns the agent and keeps it alive for the benchmarks after this method returns.
    devices.push_back(std::move(device));
    return base::Ok();
  }
};

// `ssh -tt` running `cat` on a raw remote terminal, fed through pipes.
class SshEcho {
 public:
  base::Status Start(const testing::Sshd& sshd) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return base::ErrnoError(errno);
    std::vector<std::string> args{"/usr/bin/ssh", "-tt"};
    for (const auto& o : sshd.ClientOptions()) args.push_back(o);
    args.push_back(sshd.Target());
    // READY is printed after stty, so seeing it proves that the terminal is raw. With its echo
    // off, a typed byte comes back once, from cat.
    args.push_back("stty raw -echo; echo READY; exec cat");
    // The pointers refer into args, so args must be complete before this loop; a later push_back
    // could move the strings and leave them dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads its input from the first pipe and writes its output to the second. Its
    // stderr is not redirected.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the parent's ends: holding the write end of its own input, ssh would
    // not see end of file when the parent closes its copy.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Stored before rc is checked, so the destructor closes both descriptors after a failed spawn
    // too.
    to_ = in[1];
    from_ = out[0];
    // posix_spawn returns its error number, so rc is used here and not errno.
    if (rc != 0) return base::Errorf("spawn ssh: %w", base::ErrnoError(rc));
    // Until the remote terminal is raw and cat runs.
    std::string seen;
    // The text accumulates over reads, so a READY split between two of them is still found. If ssh
    // exits early, ReadSome's error ends the loop.
    while (seen.find("READY") == std::string::npos) {
      char buf[256];
      TRY(ReadSome(buf, sizeof buf, &seen));
    }
    return base::Ok();
  }
  ~SshEcho() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    // The check matters because kill with a pid of -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child, so no zombie is left behind.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // One byte out and its echo back.
  base::Status RoundTrip() {
    const char c = 'x';
    if (::write(to_, &c, 1) != 1) return base::ErrnoError(errno);
    char buf[16];
    std::string seen;
    // Returns after the first successful read. One byte is in flight at a time, so that read is
    // its echo.
    return ReadSome(buf, sizeof buf, &seen);
  }

 private:
  base::Status ReadSome(char* buf, size_t n, std::string* seen) {
    pollfd p{from_, POLLIN, 0};
    // poll takes milliseconds: two minutes become 120000.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) {
      return base::Error("ssh gave no output in time");
    }
    const ssize_t got = ::read(from_, buf, n);
    // A read of 0 is end of file, which means the other side has closed its output.
    if (got <= 0) return base::Error("ssh ended");
    seen->append(buf, static_cast<size_t>(got));
    return base::Ok();
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// What the benchmarks share: one console with a relayed and a direct device, a second console for
// the dashboard, and the ssh client to compare with.
struct Env {
  std::unique_ptr<testing::Relay> relay;
  std::shared_ptr<testing::DeviceShell> shell = testing::DeviceShell::Make();
  std::unique_ptr<testing::DeviceFiles> files;
  Console console;
  std::string relayed, direct;  // instances
  std::map<std::string, std::string> shells;  // instance -> open shell
  std::unique_ptr<testing::Sshd> sshd;
  // Declared after sshd, so the client is ended before the server it is connected to.
  std::optional<SshEcho> ssh;
  // Why ssh is empty; BM_EchoSsh reports it.
  std::string ssh_skip;
  Console fleet;  // the 64 devices of the dashboard row

  std::string Root() const { return console.Path("device"); }

  // The pool's sessions end while their devices still answer.
  void Teardown() { admincore::CurrentPackage()->Pool().Close(); }

  // The order matters: the relay runs before anything pairs through it, the direct path is
  // confirmed before the echo shells open, and the relayed device is selected last.
  base::Status Setup() {
    TRY(desktop::CompilePatterns());
    relay = TRY(testing::StartRelay(console.dir.Path(), {kRoutes[0], kRoutes[1]}, kToken));
    for (Console* c : {&console, &fleet}) {
      c->relay_dir = console.dir.Path();
      TRY(c->Start());
    }
    TRY(base::MkdirAllPrivate(Root()));
    TRY(base::MkdirAllPrivate(console.Path("partial")));
    TRY(base::MkdirAllPrivate(console.Path("local")));
    // Unfinished uploads go to a directory beside the device's root, not inside it.
    files = std::make_unique<testing::DeviceFiles>(
        testing::DeviceFilesOptions{.roots = {Root()}, .partial_dir = console.Path("partial")});

    // One grant for all the devices. Its file root is the same directory that DeviceFiles serves.
    state::Permission grant;
    grant.Diagnostic = true;
    grant.Shell = true;
    grant.FileRoots = {Root()};
    // The first pass (false) sets up "relayed" on kRoutes[0], the second (true) "direct" on
    // kRoutes[1].
    for (bool d : {false, true}) {
      const std::string& route = kRoutes[d ? 1 : 0];
      testing::PairedDevice p = TRY(console.Pair(d ? "direct" : "relayed", grant, *relay, route));
      // Both agents use the same shell and file handlers, so the path to the device is what sets
      // the two echo rows apart.
      std::map<std::string, testing::AgentStreamHandler> handlers{{"shell", shell->Handler()},
                                                                  {"file", files->Handler()}};
      TRY(console.Serve(p, std::move(handlers), *relay, route, d));
      (d ? direct : relayed) = p.view.Instance;
    }
    // The direct device's path is taken once its verification found it;
    // the relayed device is the selected one for the transfers.
    TRY(console.Call("SelectDevice", "[" + Quote(direct) + "]"));
    const std::string verified = TRY(console.Call("VerifyDevice", "[\"\"]"));
    // Polls the pool until the device's session reports the direct path. Without this check,
    // BM_EchoDirect could end up timing the relay.
    const bool on_direct = testing::Eventually([&] {
      for (const auto& e : admincore::CurrentPackage()->Pool().View()) {
        if (e.instance == direct && e.pathState == "direct") return true;
      }
      return false;
    });
    if (!on_direct) {
      return base::Errorf("the direct device never took its direct path (verification: %s)",
                          verified);
    }
    TRY(OpenShell(direct));
    // This selection stays in place, so the transfer benchmarks run against the relayed device.
    TRY(console.Call("SelectDevice", "[" + Quote(relayed) + "]"));
    TRY(OpenShell(relayed));

    // Not all zeros, so no layer can shortcut it.
    base::Bytes data(static_cast<size_t>(kFileSize));
    // i * 131 alone would repeat every 256 bytes; i / 977 shifts the pattern by one every 977
    // bytes. Byte 1 is 131, byte 2 is 262 - 256 = 6, and byte 977 is 244 where the first term
    // alone gives 243.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + i / 977);
    // The same content is the source for uploads here and for downloads under the device's root.
    TRY(base::WriteFileAtomic(console.Path("local/file"), data));
    TRY(base::WriteFileAtomic(Root() + "/file", data));
    TRY(console.Call("OpenLocalDirectory", "[" + Quote(console.Path("local")) + "]"));

    // These devices, d0 to d63, are paired but not served, so no agent of theirs is running when
    // the dashboard is read. They can therefore share one route.
    for (int i = 0; i < kDashboardDevices; i++) {
      TRY(fleet.Pair("d" + std::to_string(i), grant, *relay, kRoutes[0]));
    }

    // A missing sshd does not fail the setup: the reason is kept, and BM_EchoSsh alone is skipped.
    if (auto started = testing::Sshd::Start(); !started) {
      ssh_skip = started.error().Message();
    } else {
      sshd = std::move(*started);
      ssh.emplace();
      if (auto st = ssh->Start(*sshd); !st) {
        ssh_skip = st.error().Message();
        // Runs the destructor, which ends the ssh process, and leaves the optional empty for
        // BM_EchoSsh to test.
        ssh.reset();
      }
    }
    return base::Ok();
  }

  // A shell whose terminal is raw and runs cat: each byte typed comes back
  // once.
  base::Status OpenShell(const std::string& inst) {
    desktop::ShellOpened sh;
    TRY(base::FromJSON(TRY(console.Call("StartShellForDevice", "[" + Quote(inst) + ",24,80]")), sh));
    // The terminal may echo this line before stty takes effect. The typed text reads READ"Y",
    // while the shell prints READY, so the wait below matches the command's output and not its
    // echo.
    TRY(Type(sh.ID, "stty raw -echo; echo READ\"Y\"; exec cat\n"));
    if (!console.output.WaitFor(sh.ID, "READY")) return base::Error("the shell never got ready");
    // Recorded after READY has arrived, so Echo finds only shells that already run cat.
    shells[inst] = sh.ID;
    return base::Ok();
  }

  // WriteShell takes its data as Base64 inside the JSON: "x" travels as "eA==".
  base::Status Type(const std::string& id, std::string_view text) {
    auto r = console.Call("WriteShell", "[" + Quote(id) + "," +
                                            Quote(base::Base64Encode(base::AsBytes(text))) + "]");
    if (!r) return r.error();
    return base::Ok();
  }
};
// The benchmarks use this pointer without a null check, so it must be set before the first one
// runs.
Env* env = nullptr;

void Echo(benchmark::State& state, const std::string& instance) {
  const std::string& id = env->shells[instance];
  for (auto _ : state) {
    // Taken before typing. Read afterwards, it could already include a fast echo, and the wait for
    // one more byte would time out.
    const size_t before = env->console.output.Size(id);
    if (auto st = env->Type(id, "x"); !st) return state.SkipWithError(st.error().Message().c_str());
    if (!env->console.output.Wait(id, before + 1)) return state.SkipWithError("no echo");
  }
}
void BM_EchoRelay(benchmark::State& state) { Echo(state, env->relayed); }
void BM_EchoDirect(benchmark::State& state) { Echo(state, env->direct); }
void BM_EchoSsh(benchmark::State& state) {
  if (!env->ssh) return state.SkipWithError(("no ssh: " + env->ssh_skip).c_str());
  for (auto _ : state) {
    if (auto st = env->ssh->RoundTrip(); !st) return state.SkipWithError(st.error().Message().c_str());
  }
}

// Times one transfer per pass. Both destinations are removed with the clock stopped, so a pass
// does not meet the file left by the one before.
template <class Fn>
void Transfer(benchmark::State& state, Fn fn) {
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    // The error code is ignored because there may be nothing to remove, as on the first pass.
    std::filesystem::remove(env->console.Path("local/back"), ec);
    std::filesystem::remove(env->Root() + "/up", ec);
    state.ResumeTiming();
    if (auto st = fn(); !st) return state.SkipWithError(st.error().Message().c_str());
  }
  // With three iterations this is 314,572,800 bytes.
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Turns results of differing value types into a plain Status, so that Transfer can test its
// callbacks alike.
base::Status Ok(const auto& r) {
  if (r) return base::Ok();
  return r.error();
}

void BM_UploadAccess(benchmark::State& state) {
  Transfer(state, [] {
    // The source is a name within the local directory opened in Setup, while the target is a full
    // path under the device's root.
    return Ok(env->console.Call("UploadLocalFile", "[\"file\"," + Quote(env->Root() + "/up") + ",true]"));
  });
}
void BM_DownloadAccess(benchmark::State& state) {
  Transfer(state, [] {
    return Ok(env->console.Call("DownloadRemoteToLocal", "[" + Quote(env->Root() + "/file") + ",\"back\",true]"));
  });
}
// The same transfers by the selected device's own client.
void BM_UploadClient(benchmark::State& state) {
  Transfer(state, [] {
    // The client is looked up inside the timed part, as part of each pass.
    auto c = env->console.app->core().currentClient();
    return Ok(c->Upload(base::WithTimeout(base::Context::Background(), kWait).first,
                        env->console.Path("local/file"), env->Root() + "/up", true, nullptr));
  });
}
void BM_DownloadClient(benchmark::State& state) {
  Transfer(state, [] {
    auto c = env->console.app->core().currentClient();
    return Ok(c->Download(base::WithTimeout(base::Context::Background(), kWait).first,
                          env->Root() + "/file", env->console.Path("local/back"), nullptr));
  });
}

// Includes the JSON call through Access as well as the building of the answer.
void BM_Dashboard64(benchmark::State& state) {
  for (auto _ : state) {
    auto r = env->fleet.Call("GetDashboard", "[]");
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// Real time is needed because the echo comes from other threads or processes, whose work this
// thread's CPU time would miss. The fixed count gives the three echo rows the same number of
// samples.
BENCHMARK(BM_EchoRelay)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);
BENCHMARK(BM_EchoDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);
BENCHMARK(BM_EchoSsh)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);
// Three passes for each of the four transfer rows move 12 × 100 MiB in total, which keeps the run
// short.
#define TRANSFER(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
TRANSFER(BM_UploadAccess);
TRANSFER(BM_UploadClient);
TRANSFER(BM_DownloadAccess);
TRANSFER(BM_DownloadClient);
BENCHMARK(BM_Dashboard64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) { return quarrix::bench::Main(argc, argv, quarrix::env); }
