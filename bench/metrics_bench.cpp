// Device and fleet metrics: a fleet of 32 test devices on one loopback relay
// three at a time; one device's run next to the bare Exec of the same
// collector with the same client and next to ssh running it on a loopback
// sshd; and the snapshot cache's hit path over 128 devices next to one
// strict decode of the same file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "bench/support.h"
#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/telemetry/metrics.h"
#include "internal/ownerssh/ownerssh.h"
#include "testing/services/sshd.h"
#include "tests/rig/metrics_rig.h"

namespace quarrix {
namespace {

constexpr int kFleet = 32;
constexpr int kCached = 128;

// Collects a writer's bytes.
class sink : public base::Writer {
 public:
  // Takes the whole view every time and reports its full size, so a caller never has to handle a
  // short write or an error from here.
  base::Result<size_t> Write(base::ByteView p) override {
    text.append(base::AsString(p));
    return p.size();
  }
  std::string text;
};

// State shared by the rows. Everything on disk lives under dir, and cachePath, identity and
// cachedRows together describe one cache file that the two cache rows only read.
struct Env {
  std::string dir;
  std::unique_ptr<desktop::MetricsRig> rig;
  std::unique_ptr<testing::Sshd> sshd;
  std::string sshSkip;
  std::string cachePath;
  // Written into the store and passed again on each serve, so both sides hold the same 64
  // characters.
  std::string identity = std::string(64, 'c');
  std::vector<admincore::DeviceView> cachedRows;

  base::Status Setup() {
    // A writable array, because mkdtemp replaces the six X's in place.
    char tmpl[] = "/tmp/metrics-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    rig = TRY(desktop::MetricsRig::Start(dir, kFleet));
    auto s = testing::Sshd::Start();
    if (s) {
      sshd = std::move(*s);
    } else {
      // A missing sshd does not fail Setup: the reason is kept, and only the ssh row is skipped
      // with it.
      sshSkip = s.error().Message();
    }
    // A cache of 128 devices, as a fleet's runs leave it.
    auto m = rig->Metrics(rig->instances[0]);
    // One real run supplies the metrics that all 128 entries copy, so a failed one would leave
    // nothing realistic to store.
    if (!m || !m->Error.empty()) return base::Error("first run failed");
    cachePath = dir + "/cache/host-snapshots.json";
    desktop::hostSnapshotStore store;
    store.Version = 1;
    store.Identity = identity;
    for (int i = 0; i < kCached; i++) {
      admincore::DeviceView row;
      row.Subject = "dev" + std::to_string(i);
      row.Instance = TRY(base::RandomHex(16));
      row.Status = "paired";
      row.PairingID = "pair-" + std::to_string(i);
      row.Profile = "quarrix-v1";
      desktop::DeviceMetrics copy = *m;
      // The copy still names the first device; it must carry the instance its entry is keyed by.
      copy.Instance = row.Instance;
      // Subject, pairing and profile are the same values as in the row pushed below, so each
      // listed device agrees with its entry.
      store.Entries[row.Instance] = {row.Subject, row.PairingID, row.Profile, copy};
      cachedRows.push_back(row);
    }
    TRY(base::MkdirAllPrivate(dir + "/cache"));
    TRY(base::WriteFileAtomic(cachePath, base::AsBytes(base::ToJSON(store))));
    return base::Ok();
  }
  ~Env() {
    // The rig and sshd stop before their directory is removed. Left to member destruction, they
    // would go only after this body, with their files already gone.
    rig.reset();
    sshd.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
Env* env = nullptr;

void BM_FleetMetrics32(benchmark::State& state) {
  for (auto _ : state) {
    auto fleet = env->rig->app->telemetry().GetFleetMetrics();
    for (const desktop::DeviceMetrics& m : *fleet) {
      if (!m.Error.empty()) return state.SkipWithError(m.Error.c_str());
    }
  }
}

void BM_DeviceMetrics(benchmark::State& state) {
  for (auto _ : state) {
    // Same device as the bare Exec row, so the two differ in the work around the collector and not
    // in the target.
    auto m = env->rig->Metrics(env->rig->instances[1]);
    if (!m || !m->Error.empty()) return state.SkipWithError("run failed");
  }
}

// The same collector, observer included, through the same client.
void BM_BareExec(benchmark::State& state) {
  const std::string inst = env->rig->instances[1];
  // Looked up once before the loop, which keeps building the client out of the timing.
  auto client = env->rig->app->core().clientForDevice(inst);
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  const std::vector<std::string> argv =
      desktop::hostInventoryCommand("linux", desktop::relayAddressURL(env->rig->relay->URL()));
  for (auto _ : state) {
    base::BufferReader none(base::Bytes{});
    // New sinks each time, so output does not pile up across iterations.
    sink out, err;
    admincore::ShellOutcome o =
        (*client)->Exec(base::Context::Background(), argv, &none, &out, &err);
    if (!o.Err || o.Exit.Code != 0) return state.SkipWithError("exec failed");
  }
}

// ssh to the loopback sshd running the collector with the same observer.
void BM_SshCollector(benchmark::State& state) {
  if (!env->sshd) return state.SkipWithError(("no sshd: " + env->sshSkip).c_str());
  const std::vector<std::string> argv =
      desktop::hostInventoryCommand("linux", desktop::relayAddressURL(env->rig->relay->URL()));
  // ssh hands the remote shell a single string, so the script and its argument (argv[2] and
  // argv[3]) are quoted to survive it as one word each. The exec replaces that shell with python3.
  std::string remote = "SSL_CERT_FILE=" + ownerssh::ShellQuote(env->rig->Path("relay-ca.pem")) +
                       " LC_ALL=C exec python3 -c " + ownerssh::ShellQuote(argv[2]) + " " +
                       ownerssh::ShellQuote(argv[3]);
  std::vector<std::string> args = env->sshd->ClientOptions();
  args.push_back(env->sshd->Target());
  args.push_back(remote);
  for (auto _ : state) {
    sink out, err;
    auto p = base::Process::Start(
        base::Context::Background(),
        {.Path = "/usr/bin/ssh", .Args = args, .Stdout = &out, .Stderr = &err});
    if (!p) return state.SkipWithError(p.error().Message().c_str());
    if (auto st = p->Wait(); !st)
      return state.SkipWithError((st.error().Message() + err.text).c_str());
  }
}

void BM_CacheServe128(benchmark::State& state) {
  for (auto _ : state) {
    auto served = desktop::serveHostSnapshots(env->cachePath, env->identity, env->cachedRows,
                                              base::WallClock::now());
    // A device left out would make the row look faster than a full hit, so anything but 128 ends
    // it.
    if (served.size() != kCached) return state.SkipWithError("not all served");
  }
}

void BM_CacheDecode128(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = base::ReadFileLimited(env->cachePath, {.limit = desktop::kSnapshotFileLimit});
    // Declared inside the loop so each decode fills an empty store. The file read is timed along
    // with it.
    desktop::hostSnapshotStore store;
    if (!bytes || !base::FromJSON(base::AsString(*bytes), store)) {
      return state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(store);
  }
}

// Wall time, since much of the work runs on other threads or in child processes, which the calling
// thread's CPU time would miss. Three iterations here already mean 96 device runs.
BENCHMARK(BM_FleetMetrics32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DeviceMetrics)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_BareExec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_SshCollector)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_CacheServe128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_CacheDecode128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
}  // namespace quarrix

// env is still null at this point and the rows dereference it unchecked, so it has to be set up
// before the first of them runs.
int main(int argc, char** argv) { return quarrix::bench::Main(argc, argv, quarrix::env); }
