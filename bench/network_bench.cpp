// The network view: one cycle over 32 test devices on one loopback relay
// next to a device probe's bare Exec of the same script with the same
// client; the relay probe next to curl asking the same observer, one fresh
// TLS 1.3 connection each; and the progress events' bytes of one cycle
// over 128 devices whose probes answer at once. Beside the cycle, what
// explains its time: each probe timed inside it, and the probe script run
// here alone and eight at once, with no device around it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench/support.h"
#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/desktop/host/host_metrics.h"
#include "internal/desktop/telemetry/network.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "tests/rig/metrics_rig.h"

namespace quarrix::desktop {

// Reaches the App's probes and profiles as the network tests do.
struct NetworkTestPeer {
  // The devices' profiles name no CA of their own, so the device probe runs
  // and the console reaches the relay through its system roots.
  static void dropProfileCAs(App& a) {
    std::lock_guard l(a.core().mu);
    for (DeviceConnection& c : a.core().config.Connections) c.RelayCA.clear();
  }
  static void probes(
      App& a,
      std::function<std::pair<NetworkNode, NetworkLink>(const base::Context&,
                                                        const DeviceConnection&)>
          relay,
      std::function<std::pair<NetworkNode, NetworkLink>(
          const base::Context&, const admincore::DeviceView&, const DeviceConnection&)>
          device) {
    a.telemetry().relayProbe = std::move(relay);
    a.telemetry().deviceProbe = std::move(device);
  }
  static void limits(App& a, NetworkLimits l) { a.telemetry().networkLimits = l; }
};

}  // namespace quarrix::desktop

namespace quarrix {
namespace {

constexpr int kFleet = 32;
constexpr int kStubbed = 128;

// Collects a writer's bytes.
class sink : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView p) override {
    text.append(base::AsString(p));
    return p.size();
  }
  std::string text;
};

// CPU seconds so far of the waited-for child processes, or of this one.
double childrenCPU(int who = RUSAGE_CHILDREN) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The first device link that did not end connected, or "".
std::string firstFailure(const desktop::NetworkTopology& view) {
  for (const desktop::NetworkLink& k : *view.Links) {
    if (k.State != "connected") return k.Source + ": " + k.State + " " + k.Error;
  }
  return "";
}

struct Env {
  std::string dir;
  std::unique_ptr<desktop::MetricsRig> rig;
  std::string observer;
  std::string caPath;

  // A console whose 128 devices come from a list and whose probes answer
  // at once with a real probe's records.
  std::unique_ptr<desktop::App> stubbed;
  std::pair<desktop::NetworkNode, desktop::NetworkLink> realRelay;
  std::pair<desktop::NetworkNode, desktop::NetworkLink> realDevice;
  std::atomic<int64_t> eventBytes{0};
  std::atomic<int64_t> events{0};

  base::Status Setup() {
    char tmpl[] = "/tmp/network-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    rig = TRY(desktop::MetricsRig::Start(dir, kFleet));
    observer = desktop::relayAddressURL(rig->relay->URL());
    caPath = rig->Path("relay-ca.pem");
    desktop::NetworkTestPeer::dropProfileCAs(*rig->app);
    // A cycle's bounds are sized for a machine that runs its eight probe
    // scripts at once in a few seconds; on a loaded one the later probes of
    // 32 would meet the cycle's end and the figures would time a cut-off
    // cycle. What is timed is the work, so the bounds here are wide.
    desktop::NetworkTestPeer::limits(*rig->app, {.cycle = std::chrono::minutes(10),
                                                 .deviceProbe = std::chrono::minutes(5),
                                                 .relayProbe = std::chrono::minutes(1)});
    tls::tlsclient::SetSystemRootsForTesting(
        TRY(tls::tlsclient::RootPool::FromPEM(rig->relay->CAPEM())));

    // One cycle first: every device's carrier is up before anything is
    // timed, and its records are the stand-ins' answers.
    desktop::NetworkTopology view;
    if (!base::FromJSON(TRY(rig->Call("RefreshNetworkTopology", "[]")), view)) {
      return base::Error("cycle answer does not decode");
    }
    if (std::string f = firstFailure(view); !f.empty()) return base::Error("first cycle: " + f);
    if (view.Nodes.size() != kFleet + 2) return base::Error("not one relay and every device");
    realRelay = {view.Nodes[1], (*view.Links)[0]};
    realDevice = {view.Nodes[2], (*view.Links)[1]};

    TRY(base::MkdirAllPrivate(dir + "/stubbed"));
    desktop::DesktopConfig c;
    c.Language = "system";
    c.StatePath = dir + "/stubbed/state.json";
    c.KeyDir = dir + "/stubbed/keys";
    c.KeyStore = "file";
    c.RelayURL = rig->relay->URL();
    c.Route = "route-0";
    c.TokenFile = rig->Path("token");
    TRY(desktop::writeConfig(dir + "/stubbed/config.json", c));
    std::vector<admincore::DeviceView> rows;
    for (int i = 0; i < kStubbed; i++) {
      admincore::DeviceView d;
      d.Subject = "dev" + std::to_string(100 + i);
      d.Instance = TRY(base::RandomHex(16));
      d.Status = "paired";
      d.Shell = true;
      rows.push_back(std::move(d));
    }
    stubbed = TRY(desktop::App::NewAppWith(
        {.configPath = dir + "/stubbed/config.json",
         .home = dir + "/stubbed/home",
         .listDevices = [rows](desktop::App&) -> base::Result<std::vector<admincore::DeviceView>> {
           return rows;
         }}));
    stubbed->core().setEventSink([this](std::string_view, const std::string& payload) {
      eventBytes += static_cast<int64_t>(payload.size());
      events++;
    });
    desktop::NetworkTestPeer::probes(
        *stubbed,
        [this](const base::Context&, const desktop::DeviceConnection& p) {
          auto r = realRelay;
          r.first.ID = desktop::networkRelayID(p);
          r.second.Target = r.first.ID;
          return r;
        },
        [this](const base::Context&, const admincore::DeviceView& d,
               const desktop::DeviceConnection& p) {
          auto r = realDevice;
          r.first.ID = d.Instance;
          r.first.Instance = d.Instance;
          r.first.Name = d.Subject;
          r.first.Traffic.reset();  // the merge samples it
          r.second.Source = d.Instance;
          r.second.Target = desktop::networkRelayID(p);
          return r;
        });
    return base::Ok();
  }
  ~Env() {
    stubbed.reset();
    rig.reset();
    tls::tlsclient::SetSystemRootsForTesting(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
Env* env = nullptr;

// The page's call: the relay probe and 32 device probes, eight at a time.
void BM_NetworkCycle32(benchmark::State& state) {
  size_t seen = env->rig->Events().size();
  int64_t bytes = 0;
  // The test devices start their commands from this process, whose own CPU
  // holds the console's, the relay's and the devices' work.
  const double cpu0 = childrenCPU(), self0 = childrenCPU(RUSAGE_SELF);
  for (auto _ : state) {
    auto answer = env->rig->Call("RefreshNetworkTopology", "[]");
    if (!answer) return state.SkipWithError(answer.error().Message().c_str());
    state.PauseTiming();
    desktop::NetworkTopology view;
    if (!base::FromJSON(*answer, view)) return state.SkipWithError("answer does not decode");
    if (std::string f = firstFailure(view); !f.empty()) return state.SkipWithError(f.c_str());
    const std::vector<std::string> events = env->rig->Events();
    for (size_t i = seen; i < events.size(); i++) {
      constexpr std::string_view kName = "network:progress ";
      if (events[i].starts_with(kName)) {
        bytes += static_cast<int64_t>(events[i].size() - kName.size());
      }
    }
    seen = events.size();
    state.ResumeTiming();
  }
  state.counters["progress_bytes"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kAvgIterations, benchmark::Counter::kIs1024);
  state.counters["script_cpu_ms"] =
      1000 * (childrenCPU() - cpu0) / double(state.iterations() * kFleet);
  state.counters["cores_used"] =
      benchmark::Counter(childrenCPU() - cpu0, benchmark::Counter::kIsRate);
  state.counters["process_cpu_ms"] =
      1000 * (childrenCPU(RUSAGE_SELF) - self0) / double(state.iterations());
}

// One device probe's script through the same client, nothing around it.
void BM_DeviceProbeBareExec(benchmark::State& state) {
  const std::string inst = env->rig->instances[1];
  auto client = env->rig->app->core().clientForDevice(inst);
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  auto argv = desktop::networkProbeCommand(false, env->observer);
  if (!argv) return state.SkipWithError(argv.error().Message().c_str());
  const double cpu0 = childrenCPU();
  for (auto _ : state) {
    base::BufferReader none(base::Bytes{});
    sink out, err;
    admincore::ShellOutcome o =
        (*client)->Exec(base::Context::Background(), *argv, &none, &out, &err);
    if (!o.Err || o.Exit.Code != 0)
      return state.SkipWithError(("exec failed: " + err.text).c_str());
    state.PauseTiming();
    desktop::NetworkNode node;
    desktop::NetworkLink link;
    desktop::decodeEndpointNetworkProbe(out.text, node, link);
    if (link.State != "connected") return state.SkipWithError(("probe: " + link.Error).c_str());
    state.ResumeTiming();
  }
  state.counters["script_cpu_ms"] = 1000 * (childrenCPU() - cpu0) / double(state.iterations());
}

// The same cycle with each device probe timed inside it: how long a probe
// takes with seven others beside it, and how full the eight slots stay.
void BM_NetworkCycle32Slots(benchmark::State& state) {
  desktop::App& app = *env->rig->app;
  std::mutex mu;
  double probeMS = 0, scriptMS = 0;
  int probes = 0;
  desktop::NetworkTestPeer::probes(
      app, nullptr,
      [&](const base::Context& c, const admincore::DeviceView& d,
          const desktop::DeviceConnection& p) {
        const base::MonoTime t0 = base::MonoClock::now();
        auto r = app.telemetry().probeEndpointNetwork(c, d, p);
        const double ms =
            std::chrono::duration<double, std::milli>(base::MonoClock::now() - t0).count();
        std::lock_guard l(mu);
        probeMS += ms;
        scriptMS += r.second.DurationMS.value_or(0);
        probes++;
        return r;
      });
  double wallMS = 0;
  for (auto _ : state) {
    const base::MonoTime t0 = base::MonoClock::now();
    auto view = app.telemetry().RefreshNetworkTopology();
    wallMS += std::chrono::duration<double, std::milli>(base::MonoClock::now() - t0).count();
    if (!view) return state.SkipWithError(view.error().Message().c_str());
    if (std::string f = firstFailure(*view); !f.empty()) return state.SkipWithError(f.c_str());
  }
  desktop::NetworkTestPeer::probes(app, nullptr, nullptr);
  state.counters["probe_ms"] = probeMS / probes;
  state.counters["script_https_ms"] = scriptMS / probes;
  state.counters["slots_busy"] = probeMS / (desktop::kNetworkProbeSlots * wallMS);
}

// The probe script on this computer with no device around it.
void BM_ProbeScriptLocal(benchmark::State& state) {
  auto argv = desktop::networkProbeCommand(false, env->observer);
  if (!argv) return state.SkipWithError(argv.error().Message().c_str());
  std::vector<std::string> args = {"SSL_CERT_FILE=" + env->caPath};
  args.insert(args.end(), argv->begin(), argv->end());
  const double cpu0 = childrenCPU();
  for (auto _ : state) {
    sink out, err;
    auto p = base::Process::Start(
        base::Context::Background(),
        {.Path = "/usr/bin/env", .Args = args, .Stdout = &out, .Stderr = &err});
    if (!p) return state.SkipWithError(p.error().Message().c_str());
    if (auto st = p->Wait(); !st) return state.SkipWithError(err.text.c_str());
  }
  state.counters["script_cpu_ms"] =
      1000 * (childrenCPU() - cpu0) / double(state.iterations());
}

// Eight of them at once, as a cycle's slots run them: what the machine
// gives eight such scripts together.
void BM_ProbeScriptLocal8(benchmark::State& state) {
  auto argv = desktop::networkProbeCommand(false, env->observer);
  if (!argv) return state.SkipWithError(argv.error().Message().c_str());
  std::vector<std::string> args = {"SSL_CERT_FILE=" + env->caPath};
  args.insert(args.end(), argv->begin(), argv->end());
  const double cpu0 = childrenCPU();
  for (auto _ : state) {
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> running;
      for (int i = 0; i < desktop::kNetworkProbeSlots; i++) {
        running.emplace_back([&] {
          auto p = base::Process::Start(base::Context::Background(),
                                        {.Path = "/usr/bin/env", .Args = args});
          if (!p || !p->Wait()) failed++;
        });
      }
    }
    if (failed > 0) return state.SkipWithError("a script failed");
  }
  // Against the wall time: how many cores the eight scripts had between them.
  state.counters["script_cpu_ms"] =
      1000 * (childrenCPU() - cpu0) / double(state.iterations() * desktop::kNetworkProbeSlots);
  state.counters["cores_used"] = benchmark::Counter(
      (childrenCPU() - cpu0), benchmark::Counter::kIsRate);
}

// What a device probe does before its Exec: build the device's client.
void BM_ClientForDevice(benchmark::State& state) {
  for (auto _ : state) {
    auto client = env->rig->app->core().clientForDevice(env->rig->instances[1]);
    if (!client) return state.SkipWithError(client.error().Message().c_str());
  }
}

// The console asking the relay's observer: a fresh connection each time.
void BM_RelayProbe(benchmark::State& state) {
  const desktop::DeviceConnection profile{.RelayURL = env->rig->relay->URL(),
                                          .RelayCA = env->caPath};
  for (auto _ : state) {
    auto [node, link] =
        desktop::probeRelayHTTPS(base::Context::Background(), profile, base::SystemNow());
    if (link.State != "connected") return state.SkipWithError(link.Error.c_str());
  }
}

// curl asking the same observer with the same CA; its own measure of the
// request (after its start-up) is reported beside.
void BM_CurlObserver(benchmark::State& state) {
  const std::vector<std::string> args = {"--noproxy",  "*",         "--cacert",     env->caPath,
                                         "--tlsv1.3",  "--silent",  "--show-error", "--fail",
                                         "--output",   "/dev/null", "--write-out",  "%{time_total}",
                                         env->observer};
  double curlSeconds = 0;
  for (auto _ : state) {
    sink out, err;
    auto p = base::Process::Start(
        base::Context::Background(),
        {.Path = "/usr/bin/curl", .Args = args, .Stdout = &out, .Stderr = &err});
    if (!p) return state.SkipWithError(p.error().Message().c_str());
    if (auto st = p->Wait(); !st) {
      return state.SkipWithError((st.error().Message() + ": " + err.text).c_str());
    }
    curlSeconds += std::strtod(out.text.c_str(), nullptr);
  }
  state.counters["curl_own_ms"] =
      benchmark::Counter(curlSeconds * 1000, benchmark::Counter::kAvgIterations);
}

// The progress events of one cycle over 128 devices, probes answering at
// once; counted, not timed.
void BM_ProgressBytes128(benchmark::State& state) {
  int64_t bytes = 0, sent = 0;
  for (auto _ : state) {
    const int64_t b0 = env->eventBytes, e0 = env->events;
    auto view = env->stubbed->telemetry().RefreshNetworkTopology();
    if (!view) return state.SkipWithError(view.error().Message().c_str());
    if (view->Nodes.size() != kStubbed + 2) return state.SkipWithError("nodes missing");
    bytes += env->eventBytes - b0;
    sent += env->events - e0;
  }
  state.counters["bytes_per_cycle"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kAvgIterations, benchmark::Counter::kIs1024);
  state.counters["events_per_cycle"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kAvgIterations);
  // A real device's node also carries its traffic, which these stand-ins'
  // made-up devices have none of.
  state.counters["traffic_member_bytes"] =
      static_cast<double>(base::ToJSON(env->realDevice.first.Traffic).size());
}

BENCHMARK(BM_NetworkCycle32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DeviceProbeBareExec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_NetworkCycle32Slots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ProbeScriptLocal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ProbeScriptLocal8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ClientForDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_RelayProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_CurlObserver)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ProgressBytes128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) { return quarrix::bench::Main(argc, argv, quarrix::env); }
