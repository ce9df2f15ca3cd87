// The reuse pool's costs in one run, against test devices on the test
// relay: a pooled logical-stream Open next to a fresh Open through the
// client and next to the bare logical handshake it wraps; 8 concurrent
// logical streams over one parent; 64 entries built in parallel against 64
// devices (throughput and p99 open latency).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "internal/admincore/client.h"
#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/admincore/steps.h"
#include "internal/base/files.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/session/dual_identity.h"
#include "internal/state/test_util.h"
#include "internal/transport/wss/wss.h"
#include "internal/yamux/session.h"
#include "testing/device/agent.h"
#include "testing/device/pairing.h"
#include "testing/network/relay.h"
#include "tests/rig/console_rig.h"

namespace quarrix {
namespace {

// Builds one relay with 64 paired devices and times several ways of opening a "diagnostic" stream
// to them. Setup gives each device a client that reuses connections and one that does not, then
// serves its agent on a route of its own. Device 0 supplies the parent for the bare handshake,
// devices 1 to 3 serve one benchmark each, and the parallel run uses all 64. The benchmarks read
// this state through one global pointer, which main hands to the shared runner.
constexpr auto kWait = std::chrono::seconds(30);
constexpr int kDevices = 64;
const std::string kToken(40, 't');

// The 30 seconds start at the call, so each open asks for a new context; a stored one would run
// out in the middle of a long run.
base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

std::string Route(int i) { return "bench-pool-" + std::to_string(i); }

struct Device {
  std::unique_ptr<testing::Agent> agent;
  std::optional<admincore::Client> pooled;
  std::optional<admincore::Client> fresh;
};

// Keep the member order: destruction runs from the last member up, so the multiplexer goes before
// its parent, the agents before the relay, and the temporary directory last.
struct Env {
  state::testing::TempDir dir;
  std::unique_ptr<testing::Relay> relay;
  std::vector<Device> devices;
  // The bare logical handshake: a parent of our own and the identities in
  // memory.
  node::Local local;
  state::PairingRecord record;
  admincore::SecureSession parent;
  std::shared_ptr<yamux::Session> mux;

  std::string Path(std::string_view n) const { return dir.Path() + "/" + std::string(n); }

  void Teardown() {
    admincore::CurrentPackage()->Pool().Close();
    // mux is still null when Setup stopped early.
    if (mux) base::IgnoreError(mux->Close());
  }

  base::Status Setup() {
    std::vector<std::string> routes;
    for (int i = 0; i < kDevices; i++) routes.push_back(Route(i));
    relay = TRY(testing::StartRelay(dir.Path(), routes, kToken));
    const admincore::Config c = testing::ConsoleConfig(dir.Path(), *relay, Route(0));
    admincore::Client setup = TRY(admincore::New(c));
    TRY(setup.InitIdentity("console", "fleet"));
    devices.resize(kDevices);
    for (int i = 0; i < kDevices; i++) {
      testing::PairedDevice paired = TRY(
          testing::PairDevice(setup, Path("x" + std::to_string(i)), "device-" + std::to_string(i),
                              testing::PairingDeviceOptions{}.grant));
      admincore::Config dc = c;
      dc.Route = Route(i);
      dc.AgentSubject = paired.identity.SubjectID;
      dc.AgentInstance = paired.identity.DeviceInstanceID;
      devices[i].fresh.emplace(TRY(admincore::New(dc)));
      // Set only after the fresh client is built from the same config. Earlier, both clients would
      // reuse connections and BM_FreshOpen would measure the pool.
      dc.Reuse = true;
      devices[i].pooled.emplace(TRY(admincore::New(dc)));
      devices[i].agent = std::make_unique<testing::Agent>(paired.Options());
      TRY(testing::ServeOnRelay(*devices[i].agent, *relay, Route(i), kToken));
    }
    // A parent of our own for the bare handshake.
    const admincore::Client& first = *devices[0].fresh;
    // The local state and the peer's record are read once here, so the timed handshake does no
    // loading.
    local = TRY(admincore::load(first));
    record = TRY(local.PairedPeerIdentity("agent", first.Config().AgentSubject,
                                          first.Config().AgentInstance));
    auto built = TRY(admincore::reusableRelay(first, Bounded()));
    parent = std::move(built.session);
    mux = TRY(
        yamux::Session::ClientSharing(parent.Secure, session::MultiplexAdminConfig()));
    return base::Ok();
  }
};
Env* env = nullptr;

void BM_FreshOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto s = env->devices[1].fresh->Open(Bounded(), "diagnostic");
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    // Leaves the close out of the time; the figure is the open alone.
    state.PauseTiming();
    (void)s->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FreshOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PooledOpen(benchmark::State& state) {
  const admincore::Client& c = *env->devices[2].pooled;
  // The first open has to build the parent, so it is done before the loop. Its failure is not
  // reported here; one that persists shows up in the first timed open.
  if (auto warm = c.Open(Bounded(), "diagnostic"); warm) (void)warm->Close();
  for (auto _ : state) {
    auto s = c.Open(Bounded(), "diagnostic");
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    (void)s->Close();
  }
}
BENCHMARK(BM_PooledOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a pooled open cannot avoid: a multiplexer stream and the complete
// authenticated handshake with its two proofs, identities in memory.
void BM_BareLogicalHandshake(benchmark::State& state) {
  for (auto _ : state) {
    auto stream = env->mux->Open(Bounded());
    if (!stream) {
      state.SkipWithError(stream.error().Message().c_str());
      break;
    }
    // The stream is moved into the connection, so each iteration needs a new one, while the
    // parent's channel and info serve them all.
    std::shared_ptr<session::Connection> logical =
        session::LogicalConnection(std::move(*stream), env->parent.Secure, env->parent.Info);
    auto info = session::OpenAuthenticatedClient(Bounded(), *logical, "diagnostic",
                                                 env->local.Data.Local, env->local.Secrets,
                                                 env->record.Peer);
    if (!info) {
      state.SkipWithError(info.error().Message().c_str());
      break;
    }
    (void)logical->Close();
  }
}
BENCHMARK(BM_BareLogicalHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight threads open and close logical streams over one parent: the limit.
void BM_EightConcurrentStreams(benchmark::State& state) {
  const admincore::Client& c = *env->devices[3].pooled;
  // One thread warms the pool for all eight. The library holds the threads at a barrier on
  // entering the loop, so none opens a stream before this attempt is over.
  if (state.thread_index() == 0) {
    if (auto warm = c.Open(Bounded(), "diagnostic"); warm) (void)warm->Close();
  }
  for (auto _ : state) {
    auto s = c.Open(Bounded(), "diagnostic");
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    (void)s->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EightConcurrentStreams)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 devices at once, each entry built from nothing: relay rendezvous,
// parent handshake, capability query, first logical stream.
void BM_SixtyFourEntriesInParallel(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    state.PauseTiming();
    // Drops the parents of the previous round and of earlier benchmarks; paused, as this is not
    // part of the build.
    admincore::CurrentPackage()->Pool().Close();
    // One slot per thread, sized up front: the threads write different elements and need no lock.
    std::vector<double> round(kDevices);
    std::atomic<int> failures{0};
    std::mutex first_mu;
    std::string first_error;
    state.ResumeTiming();
    {
      // The inner scope ends by joining the threads. This keeps the slowest open and close within
      // the timed part and makes round and first_error complete before they are read.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kDevices; i++) {
        threads.emplace_back([&, i] {
          const auto began = std::chrono::steady_clock::now();
          auto s = env->devices[i].pooled->Open(Bounded(), "diagnostic");
          round[i] = std::chrono::duration<double, std::milli>(
                         std::chrono::steady_clock::now() - began)
                         .count();
          if (!s) {
            failures++;
            std::lock_guard lk(first_mu);
            if (first_error.empty()) first_error = s.error().Message();
            return;
          }
          (void)s->Close();
        });
      }
    }
    if (failures > 0) {
      state.SkipWithError(("an entry failed to open: " + first_error).c_str());
      break;
    }
    latencies.insert(latencies.end(), round.begin(), round.end());
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // Index of the 99th percentile in the sorted list: five rounds give 320 values, 320 * 99 / 100
    // is 316, and three slower opens lie above it. A single round of 64 would give 63, the
    // slowest.
    const size_t at = std::min(latencies.size() - 1, latencies.size() * 99 / 100);
    state.counters["p99_open_ms"] = latencies[at];
    state.counters["opens_per_s"] = benchmark::Counter(
        static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
  }
}
// Without a fixed count the library would choose the number of rounds, and with it the sample size
// behind the p99.
BENCHMARK(BM_SixtyFourEntriesInParallel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) { return quarrix::bench::Main(argc, argv, quarrix::env); }
