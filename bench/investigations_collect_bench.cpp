// One evidence round of a fleet investigation against 20 test devices over
// the loopback relay: 4 snapshot probes per device through the collector
// (each probe a one-probe conversation with its grant, two signed audit
// records and its events, two device workers) next to the same 80 snapshot
// reads made bare, two at a time. A third row adds the two audit records
// per read to the bare reads, so the audit's share of the difference shows.
// The devices' service manager and clock service are answering shims on
// their PATH (the rig has neither); the rest of each probe runs for real.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/investigations/investigations.h"
#include "internal/desktop/test_support.h"
#include "testing/services/modelserver.h"
#include "tests/rig/metrics_rig.h"

namespace quarrix {
namespace {

using namespace std::chrono_literals;
using desktop::Quote;

constexpr int kFleet = 20;
constexpr auto kWait = std::chrono::minutes(2);
constexpr const char* kSections[] = {"host-resources", "host-services", "host-network",
                                     "host-settings"};
constexpr size_t kProbes = kFleet * std::size(kSections);

base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

struct Env {
  desktop::TempDir dir;
  std::optional<desktop::TMPDIRScope> tmpdir;
  std::unique_ptr<testing::ModelServer> model;
  std::unique_ptr<desktop::MetricsRig> rig;
  desktop::App* app = nullptr;

  // The round the run handed its collector, held there while the rows run.
  std::mutex mu;
  std::condition_variable cv;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<desktop::FleetTask> job;
  std::vector<desktop::fleetInvestigationCheck> batch;
  bool held = false, released = false;
  std::string taskID;

  std::string Path(std::string_view n) const { return dir.path() + "/" + std::string(n); }
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return rig->Call(method, args);
  }
  // A device command that notes its call in shims/calls, then answers.
  base::Status Shim(const std::string& name, const std::string& body) {
    return base::WriteFileAtomic(Path("shims/" + name),
                                 base::AsBytes("#!/bin/sh\necho \"" + name + " $*\" >> " +
                                               Path("shims/calls") + "\n" + body + "\n"),
                                 {.mode = 0700});
  }

  base::Status Setup() {
    TRY(base::MkdirAllPrivate(Path("tmp")));
    tmpdir.emplace(Path("tmp"));
    TRY(base::MkdirAllPrivate(Path("shims")));
    TRY(Shim(
        "systemctl",
        "case \"$1\" in\n"
        "  list-unit-files) printf 'UNIT FILE STATE PRESET\\nssh.service enabled enabled\\n"
        "cron.service enabled enabled\\n\\n2 unit files listed.\\n' ;;\n"
        "  *) printf 'ssh.service loaded active running OpenBSD Secure Shell server\\n"
        "cron.service loaded active running Regular background program processing daemon\\n' ;;\n"
        "esac"));
    TRY(Shim("timedatectl",
             "printf '               Local time: Fri 2026-12-18 07:00:00 UTC\\n"
             "           Time zone: Etc/UTC (UTC, +0000)\\n"
             "System clock synchronized: yes\\n              NTP service: active\\n'"));

    TRY(desktop::CompilePatterns());
    model = TRY(testing::ModelServer::Start({}));
    desktop::AppOptions opts;
    opts.hooks.invalidateChecks = [](desktop::App& a, const std::string& instance) {
      a.checks().invalidateFleetReview(instance);
    };
    rig = TRY(desktop::MetricsRig::Start(dir.path(), kFleet, std::move(opts)));
    app = rig->app.get();
    rig->shell->SetExecEnvironment(
        {.path_first = Path("shims"), .extra = {"SSL_CERT_FILE=" + rig->Path("relay-ca.pem")}});
    TRY(Call("SaveAISettings", "[{\"mode\":\"local\",\"endpoint\":" + Quote(model->URL() + "/v1") +
                                   ",\"model\":\"m\"}]"));

    // The run's collector hands its round over and waits until the rows end.
    app->checks().fleetInvestigate = [this](const base::Context& c,
                                            const std::shared_ptr<desktop::FleetTask>& j) {
      app->investigations().runFleetInvestigationWithCollector(
          c, j,
          [this](const base::Context& rc, const std::shared_ptr<desktop::FleetTask>& rj,
                 const std::vector<desktop::fleetInvestigationCheck>& b) {
            std::unique_lock l(mu);
            if (held) return;
            ctx = rc;
            job = rj;
            batch = b;
            held = true;
            cv.notify_all();
            cv.wait_for(l, 30min, [&] { return released; });
          });
    };

    // A plan of the four sections on every device, as the round's only probes.
    std::string checks;
    for (const std::string& inst : rig->instances) {
      for (const char* s : kSections) {
        if (!checks.empty()) checks += ',';
        checks += base::ToJSON(desktop::fleetInvestigationCheck{inst, "snapshot", "", "", s});
      }
    }
    model->Push(testing::TextAnswer(
        "{\"goal\":\"各设备的资源、服务、网络与设置\",\"questions\":[\"各设备状态如何？\"],"
        "\"checks\":[" +
        checks + "]}"));
    std::string devices;
    for (const std::string& i : rig->instances) devices += (devices.empty() ? "" : ",") + Quote(i);
    desktop::FleetReview prepared;
    TRY(base::FromJSON(
        TRY(Call("PrepareFleetReview", "[{\"mode\":\"investigate\",\"instances\":[" + devices +
                                           "],\"sections\":[],\"instruction\":" +
                                           Quote("查看各设备的资源、服务、网络与设置") + "}]")),
        prepared));
    taskID = prepared.ID;
    TRY(Call("StartFleetReview", "[" + Quote(taskID) + "]"));
    {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, kWait, [&] { return held; })) {
        return base::Errorf("the run reached no collection: %s",
                            base::ToJSON(app->checks().GetFleetReview()));
      }
    }
    if (batch.size() != kProbes) {
      return base::Errorf("the round holds %d probes", static_cast<int>(batch.size()));
    }
    // One round to check it reads real answers and that the shims answered.
    TRY(Collect());
    const std::string calls(base::AsString(TRY(
        base::ReadFileLimited(Path("shims/calls"), {.limit = 1 << 20, .require_private = false}))));
    if (calls.find("systemctl list-units") == std::string::npos ||
        calls.find("timedatectl status") == std::string::npos) {
      return base::Error("the shims were not called");
    }
    return Bare(false);
  }

  // The evidence of the last round cleared, as before the round.
  void Clear() {
    std::lock_guard l(desktop::AppTestPeer::main(*app));
    desktop::FleetInvestigation& inv = *job->view.Investigation;
    inv.Evidence->clear();
    inv.Unknowns->clear();
    for (desktop::FleetReviewDevice& row : job->view.rows()) row.Task.reset();
    job->investigationBlocked.clear();
    job->investigationGaps.clear();
  }

  base::Status Collect() {
    Clear();
    app->investigations().collectInvestigationBatch(ctx, job, batch);
    std::lock_guard l(desktop::AppTestPeer::main(*app));
    const std::vector<desktop::FleetEvidence>& got = *job->view.Investigation->Evidence;
    if (got.size() != kProbes)
      return base::Errorf("%d evidence items", static_cast<int>(got.size()));
    for (const desktop::FleetEvidence& e : got) {
      if (!e.OK) return base::Errorf("probe %s on %s failed: %s", e.Kind, e.Instance, e.Text);
    }
    return base::Ok();
  }

  // The same reads bare, two devices at a time; with audited, each between the two
  // audit records a probe writes.
  base::Status Bare(bool audited) {
    std::atomic<size_t> next{0};
    std::mutex failed_mu;
    std::optional<std::string> failed;
    auto fail = [&](std::string why) {
      std::lock_guard l(failed_mu);
      if (!failed) failed = std::move(why);
    };
    // As the collector takes them: a device at a time per worker, its
    // probes in order (a device runs one host command at a time).
    auto worker = [&] {
      for (size_t d; (d = next++) < rig->instances.size();) {
        for (const desktop::fleetInvestigationCheck& c : batch) {
          if (c.Instance != rig->instances[d]) continue;
          base::Context run = Bounded();
          std::string id(32, 'f');
          auto client = app->core().clientForDevice(c.Instance);
          if (!client) return fail(client.error().Message());
          if (audited &&
              !(*client)->RecordOperatorTask(id, "host_snapshot", "started", "", "bench", "")) {
            return fail("audit record failed");
          }
          auto r = app->host().readHostSnapshot(run, c.Instance, "linux", c.Section);
          if (!r) return fail(r.error().Message());
          if (r->ExitCode != 0) return fail(c.Section + ": " + r->Stderr);
          if (audited &&
              !(*client)->RecordOperatorTask(id, "host_snapshot", "completed", "", "bench", "")) {
            return fail("audit record failed");
          }
        }
      }
    };
    { std::jthread a(worker), b(worker); }
    if (failed) return base::Error(*failed);
    return base::Ok();
  }

  void Teardown() {
    if (!taskID.empty()) base::IgnoreError(Call("CancelFleetReview", "[" + Quote(taskID) + "]"));
    {
      std::lock_guard l(mu);
      released = true;
      cv.notify_all();
    }
    rig.reset();
    if (model) model->Stop();
  }
};
Env* env = nullptr;

void BM_CollectRound(benchmark::State& state) {
  for (auto _ : state) {
    if (base::Status s = env->Collect(); !s)
      return state.SkipWithError(s.error().Message().c_str());
  }
}

void BM_BareSnapshots(benchmark::State& state) {
  for (auto _ : state) {
    if (base::Status s = env->Bare(false); !s)
      return state.SkipWithError(s.error().Message().c_str());
  }
}

void BM_BareSnapshotsAudited(benchmark::State& state) {
  for (auto _ : state) {
    if (base::Status s = env->Bare(true); !s)
      return state.SkipWithError(s.error().Message().c_str());
  }
}

#define ROW(fn, n)                    \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(n)                 \
      ->Repetitions(5)                \
      ->DisplayAggregatesOnly(true)
ROW(BM_CollectRound, 2);
ROW(BM_BareSnapshots, 2);
ROW(BM_BareSnapshotsAudited, 2);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  quarrix::bench::Reporter reporter;
  return quarrix::bench::Main(argc, argv, quarrix::env,
                              {.interleave = true, .reporter = &reporter, .after = [&] {
                                 reporter.Ratios({{"BM_CollectRound", "BM_BareSnapshots", 1.25}});
                                 const double round = reporter.Median("BM_CollectRound");
                                 const double bare = reporter.Median("BM_BareSnapshots");
                                 const double audited = reporter.Median("BM_BareSnapshotsAudited");
                                 if (round > bare && audited > 0) {
                                   std::printf("audit records' share of the difference: %.0f%%\n",
                                               100 * (audited - bare) / (round - bare));
                                 }
                               }});
}
