// Tunnel throughput on loopback: bytes pushed through a tunnel to a target
// (upload) and pulled from it (download), over the test relay and over
// direct TCP to the test device, next to `ssh -L` to the same target through
// a loopback sshd, and the plain TCP floor.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "internal/admincore/client.h"
#include "internal/admincore/startup.h"
#include "internal/admincore/steps.h"
#include "internal/base/files.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/state/test_util.h"
#include "internal/transport/wss/wss.h"
#include "internal/tunnel/tunnel.h"
#include "testing/device/agent.h"
#include "testing/device/pairing.h"
#include "testing/device/tunnel.h"
#include "testing/network/relay.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_rig.h"

extern char** environ;

namespace quarrix {
namespace {

constexpr auto kWait = std::chrono::seconds(60);
// A multiple of kChunk, 1024 chunks in all. The senders step by whole chunks, so a size that is no
// multiple would send more than kTransfer, and the download's byte count would no longer match.
constexpr size_t kTransfer = 256 << 20;
constexpr size_t kChunk = 256 << 10;
const std::string kRoute = "bench-tunnel";
const std::string kToken(40, 't');

base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

// The target: swallows an upload, or sends kTransfer bytes for a download,
// chosen by the first byte the client sends.
class Target {
 public:
  // One thread accepts and hands each connection to a thread of its own. The loop has no other
  // exit than a failed Accept, which the destructor brings about by closing the listener.
  base::Status Start() {
    listener_ = TRY(base::ListenTCP("127.0.0.1:0"));
    thread_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        if (!c) return;
        std::shared_ptr<base::Conn> conn = std::move(*c);
        // One absolute limit for the whole connection, so a client that goes quiet cannot hold up
        // the destructor's join indefinitely.
        base::IgnoreError(conn->SetDeadline(base::MonoClock::now() + kWait));
        std::lock_guard lk(mu_);
        served_.emplace_back([conn] { Serve(*conn); });
      }
    });
    return base::Ok();
  }
  std::string Address() const { return listener_->LocalAddr().address; }
  // The order avoids both a hang and a race: closing the listener ends the accept loop, joining it
  // means that nothing is added to served_ any more, and clearing served_ joins the connection
  // threads.
  ~Target() {
    base::IgnoreError(listener_->Close());
    thread_.join();
    std::lock_guard lk(mu_);
    served_.clear();
  }

 private:
  static void Serve(base::Conn& c) {
    base::Bytes buf(kChunk);
    uint8_t mode = 0;
    if (!c.Read(base::MutableByteView(&mode, 1))) return;
    if (mode == 'd') {
      for (size_t sent = 0; sent < kTransfer; sent += kChunk) {
        if (!base::WriteAll(c, buf)) return;
      }
      base::IgnoreError(dynamic_cast<base::HalfCloser&>(c).CloseWrite());
    }
    // For an upload this swallows the data, and the Close after it is what Transfer waits for; for
    // a download it waits for the client to hang up.
    while (c.Read(buf)) {
    }
    base::IgnoreError(c.Close());
  }
  std::unique_ptr<base::Listener> listener_;
  std::mutex mu_;
  std::vector<std::jthread> served_;
  std::jthread thread_;
};

// `ssh -N -L` from a loopback port to the target through the sshd; the
// process goes with the object.
class SshForward {
 public:
  base::Status Start(const testing::Sshd& sshd, const std::string& target) {
    // A port the kernel just handed out, for ssh to listen on.
    {
      auto probe = TRY(base::ListenTCP("127.0.0.1:0"));
      listen_ = probe->LocalAddr().address;
      TRY(probe->Close());
    }
    // -N runs no remote command, and ExitOnForwardFailure makes ssh exit when it cannot listen,
    // instead of staying up without the forward.
    std::vector<std::string> args{"/usr/bin/ssh", "-N", "-o", "ExitOnForwardFailure=yes"};
    for (const auto& o : sshd.ClientOptions()) args.push_back(o);
    args.push_back("-L");
    args.push_back(listen_ + ":" + target);
    args.push_back(sshd.Target());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (int rc = posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
      pid_ = -1;
      return base::Errorf("spawn ssh: %w", base::ErrnoError(rc));
    }
    // Bounded wait for ssh to listen.
    const base::MonoTime until = base::MonoClock::now() + kWait;
    while (base::MonoClock::now() < until) {
      auto probe = base::DialTCP(Bounded(), listen_);
      if (probe) {
        // A first connection through proves the forward, not just the port.
        base::IgnoreError((*probe)->Close());
        return base::Ok();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return base::Errorf("ssh -L did not listen on %s: %s", listen_, sshd.Log());
  }
  // The check matters: kill with -1 would signal every process the user may signal. Waiting after
  // the signal reaps the child, so no zombie is left.
  ~SshForward() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& Address() const { return listen_; }

 private:
  pid_t pid_ = -1;
  std::string listen_;
};

// State shared by the rows. Members go in reverse order, so direct_thread is joined before the
// listener and client it uses are destroyed, and the target outlives the tunnels that lead to it.
struct Env {
  state::testing::TempDir dir;
  std::unique_ptr<testing::Relay> relay;
  std::unique_ptr<testing::DeviceTunnel> device_tunnel;
  std::unique_ptr<testing::Agent> device;
  std::optional<admincore::Client> client;
  Target target;
  std::string direct;  // the device's direct TCP listener
  std::unique_ptr<admincore::TunnelService> relay_tunnel;
  // Direct TCP: a listener of the bench's own whose connections go through
  // the tunnel protocol over a direct session.
  std::unique_ptr<base::Listener> direct_listener;
  std::jthread direct_thread;
  std::unique_ptr<testing::Sshd> sshd;
  SshForward ssh;
  std::string ssh_skip;  // why there is no ssh -L figure

  std::string Path(std::string_view n) const { return dir.Path() + "/" + std::string(n); }

  // The target comes first because its address, known only once it listens, goes into the grant
  // and the device's handler.
  base::Status Setup() {
    TRY(target.Start());
    relay = TRY(testing::StartRelay(dir.Path(), {kRoute}, kToken));
    client.emplace(TRY(admincore::New(testing::ConsoleConfig(dir.Path(), *relay, kRoute))));
    TRY(client->InitIdentity("console", "fleet"));

    state::Permission grant;
    grant.TCPTargets = {target.Address()};
    testing::PairedDevice paired = TRY(testing::PairDevice(*client, Path("x"), "device", grant));

    device_tunnel = std::make_unique<testing::DeviceTunnel>(grant.TCPTargets);
    testing::AgentOptions o = paired.Options();
    o.handlers["tcp-forward"] = device_tunnel->Handler();
    device = std::make_unique<testing::Agent>(std::move(o));
    direct = TRY(device->ListenDirect("127.0.0.1:0"));
    TRY(testing::ServeOnRelay(*device, *relay, kRoute, kToken));

    relay_tunnel = TRY(client->StartTunnel(base::Context::Background(), "127.0.0.1:0",
                                           target.Address(), admincore::kMaxTunnelDuration));
    // A missing sshd or a failed forward is noted in ssh_skip and costs only the ssh row, while
    // the other steps end the set-up when they fail.
    if (auto started = testing::Sshd::Start(); !started) {
      ssh_skip = started.error().Message();
    } else {
      sshd = std::move(*started);
      if (auto st = ssh.Start(*sshd, target.Address()); !st) ssh_skip = st.error().Message();
    }
    direct_listener = TRY(base::ListenTCP("127.0.0.1:0"));
    // Serves one connection at a time: tunnel::Client runs on this thread until its tunnel ends.
    // Each connection gets a fresh session, so the direct row's time includes opening it.
    direct_thread = std::jthread([this] {
      for (;;) {
        auto accepted = direct_listener->Accept(base::Context::Background());
        if (!accepted) return;
        auto s = admincore::openFreshOn(*client, Bounded(), tunnel::kStreamType, direct, "");
        if (s) {
          base::IgnoreError(tunnel::Client(base::Context::Background(), **accepted, *s->Secure,
                                           "bench", target.Address())
                                .Status);
          base::IgnoreError(s->Close());
        }
        base::IgnoreError((*accepted)->Close());
      }
    });
    return base::Ok();
  }

  ~Env() {
    // Closing the listener makes Accept fail, which lets direct_thread leave its loop. Without it
    // the join that follows in the member's destructor would wait for ever.
    if (direct_listener) base::IgnoreError(direct_listener->Close());
    if (relay_tunnel) base::IgnoreError(relay_tunnel->Close());
  }
};
Env* env = nullptr;

// One transfer of kTransfer bytes through whatever listens on address.
base::Status Transfer(const std::string& address, bool upload) {
  std::unique_ptr<base::Conn> c = TRY(base::DialTCP(Bounded(), address));
  TRY(c->SetDeadline(base::MonoClock::now() + kWait));
  const uint8_t mode = upload ? 'u' : 'd';
  TRY(base::WriteAll(*c, base::ByteView(&mode, 1)));
  base::Bytes buf(kChunk, 'x');
  if (upload) {
    for (size_t sent = 0; sent < kTransfer; sent += kChunk) TRY(base::WriteAll(*c, buf));
    // The half close tells the target that the upload is over while this side can still read. The
    // loop below then waits for the target to close, so the time covers delivery to it and not
    // just filling buffers.
    TRY(dynamic_cast<base::HalfCloser&>(*c).CloseWrite());
    while (c->Read(buf)) {
    }
    return base::Ok();
  }
  size_t got = 0;
  for (;;) {
    auto n = c->Read(buf);
    if (!n) break;
    got += *n;
  }
  // An end of stream and a read error both leave the loop, so only the byte count tells a full
  // download from a broken one.
  if (got != kTransfer) return base::Errorf("download got %d bytes", got);
  return base::Ok();
}

void Run(benchmark::State& state, const std::string& address) {
  // 1 means upload and 0 download, as the Arg calls below pass it; the label puts that in words.
  const bool upload = state.range(0) == 1;
  for (auto _ : state) {
    if (auto st = Transfer(address, upload); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  state.SetLabel(upload ? "upload" : "download");
}

void BM_PlainTCP(benchmark::State& state) { Run(state, env->target.Address()); }
void BM_TunnelOverRelay(benchmark::State& state) { Run(state, env->relay_tunnel->Info().Listen); }
void BM_TunnelOverDirectTCP(benchmark::State& state) {
  Run(state, env->direct_listener->LocalAddr().address);
}

void BM_SshLocalForward(benchmark::State& state) {
  if (!env->ssh_skip.empty()) {
    state.SkipWithError(env->ssh_skip.c_str());
    return;
  }
  Run(state, env->ssh.Address());
}

// No iteration count is fixed, so the library repeats the 256 MiB transfer until it has timed long
// enough.
BENCHMARK(BM_PlainTCP)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TunnelOverRelay)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TunnelOverDirectTCP)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SshLocalForward)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarrix

// With default options the package is started first, repetitions are not interleaved and the
// console table is used. Env has no Teardown, so deleting it does all the cleaning up.
int main(int argc, char** argv) { return quarrix::bench::Main(argc, argv, quarrix::env); }
