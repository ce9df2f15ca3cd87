// The fleet checks' cost over the work they wrap, against test devices over
// the loopback relay and the scripted model server: one check run with two
// sections next to its bare operations with the same device client (the
// three Execs, one AnalyzeJSON of the same messages, the two audit
// records); a review of 20 devices next to ten such runs (two workers);
// a fleet task's checkpoint of about 5 MiB next to AES-256-GCM
// over the same JSON plus write, fsync and rename; and a scheduler tick over
// 32 policies, none due, next to one copy of the configuration. The
// checkpoint of an unchanged view is noted on its own. Each row
// reports its median over bounded repetitions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/encoding.h"
#include "internal/desktop/app.h"
#include "internal/desktop/checks/internal.h"
#include "internal/desktop/checks/task_internal.h"
#include "internal/desktop/host/host_metrics.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/test_support.h"
#include "internal/desktopai/client.h"
#include "internal/tls/cryptoutil/aesgcm.h"
#include "testing/services/modelserver.h"
#include "bench/support.h"
#include "tests/rig/metrics_rig.h"

namespace quarrix {
namespace {

using namespace std::chrono_literals;
using desktop::Quote;
using tls::cryptoutil::AES256GCM;

constexpr auto kWait = std::chrono::minutes(2);
constexpr int kPolicies = 32;
constexpr size_t kViewRows = 20;
constexpr int kFleet = 20;

base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

// Service logs of about n bytes, plain ASCII so the JSON grows only by the
// escaped line ends.
std::string Log(size_t n, int row) {
  std::string out;
  for (int i = 0; out.size() < n; i++) {
    out += "Dec 17 08:00:" + std::to_string(10 + i % 50) + " edge-" + std::to_string(row) +
           " app[4242]: request " + std::to_string(i) + " served in " + std::to_string(i % 97) +
           " ms\n";
  }
  out.resize(n);
  return out;
}

struct Env {
  desktop::TempDir dir;
  std::optional<desktop::TMPDIRScope> tmpdir;
  std::string savedPath;
  std::unique_ptr<testing::ModelServer> model;
  std::unique_ptr<desktop::MetricsRig> rig;
  desktop::App* app = nullptr;
  base::Context shell = base::Context::Background();
  std::string inst;

  // The check run and its bare operations.
  desktop::CheckPolicy policy;
  std::vector<std::vector<std::string>> argvs;  // inventory, then each section
  std::vector<desktopai::Message> messages;
  desktop::aiProvider provider;
  std::string resource;

  // The checkpoint and its bare write.
  std::shared_ptr<desktop::FleetTask> job;
  std::string json;  // what saveFleetTask seals
  std::optional<AES256GCM> aead;

  std::string Path(std::string_view n) const { return dir.path() + "/" + std::string(n); }
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return rig->Call(method, args);
  }
  base::Status Shim(const std::string& name, const std::string& body) {
    return base::WriteFileAtomic(Path("shims/" + name), base::AsBytes("#!/bin/sh\n" + body + "\n"),
                                 {.mode = 0700});
  }

  base::Status Setup() {
    TRY(base::MkdirAllPrivate(Path("tmp")));
    tmpdir.emplace(Path("tmp"));
    // The device is this process and runs the sections by name from its
    // path: shims there first, while no thread runs.
    TRY(base::MkdirAllPrivate(Path("shims")));
    const char* path = ::getenv("PATH");
    savedPath = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (Path("shims") + ":" + savedPath).c_str(), 1);
    TRY(Shim("systemctl", "printf 'sshd.service loaded active running OpenSSH server\\n'"));
    TRY(Shim("journalctl", "printf 'Failed password for root from 203.0.113.9\\n'"));

    TRY(desktop::CompilePatterns());
    model = TRY(testing::ModelServer::Start({}));
    model->SetDefault(
        testing::TextAnswer(R"({"summary":"no evidenced security flags","findings":[]})"));
    rig = TRY(desktop::MetricsRig::Start(dir.path(), kFleet));
    app = rig->app.get();
    TRY(Call("SaveAISettings",
             "[{\"mode\":\"local\",\"endpoint\":" + Quote(model->URL() + "/v1") +
                 ",\"model\":\"m\"}]"));
    inst = rig->instances.front();
    TRY(Call("SelectDevice", "[" + Quote(inst) + "]"));
    rig->shell->SetExecEnvironment(
        {.path_first = Path("shims"), .extra = {"SSL_CERT_FILE=" + rig->Path("relay-ca.pem")}});
    TRY(SetupPolicies());
    TRY(SetupRun());
    return SetupCheckpoint();
  }

  // kPolicies approved policies of the device and the scheduler started on
  // a tick that never comes during the rows, so none is due.
  base::Status SetupPolicies() {
    for (int i = 0; i < kPolicies; i++) {
      desktop::CheckPolicy p{.Instance = inst,
                             .Name = "nightly " + std::to_string(i),
                             .Enabled = true,
                             .IntervalMinutes = 15,
                             .Instruction = "flag failed logins",
                             .Sections = std::vector<std::string>{"host-services", "host-logs"},
                             .CPUThreshold = 99,
                             .MemoryThreshold = 99,
                             .DiskThreshold = 99,
                             .Binding = std::string(64, '0'),
                             .ProviderBinding = std::string(64, '0')};
      TRY(Call("SaveCheckPolicy", "[" + base::ToJSON(p) + ",true]"));
    }
    desktop::ChecksView v = app->checks().GetChecks();
    if (!v.Policies || v.Policies->size() != kPolicies) return base::Error("policies not saved");
    policy = v.Policies->front();
    app->checks().limits.tick = 24h;
    app->Startup(shell);
    app->checks().startChecks();
    return base::Ok();
  }

  // One run for its evidence, and the bare operations' arguments.
  base::Status SetupRun() {
    desktop::CheckReport r = app->checks().runCheck(Bounded(), policy);
    if (r.State != "completed") return base::Errorf("check run: %s %s", r.State, r.Code);
    const desktop::AITaskScope scope = TRY(app->checks().checkPolicyBinding(policy));
    argvs.push_back(desktop::hostInventoryCommand(scope.Platform, ""));
    std::map<std::string, desktop::hostOperation> catalogue;
    TRY(base::FromJSON(TRY(desktop::collectorFile("operations.json")), catalogue));
    for (const std::string& section : policy.Sections) {
      auto it = catalogue.find(section);
      if (it == catalogue.end()) return base::Errorf("no section %s", section);
      argvs.push_back(TRY(desktop::hostCommand(scope.Platform, it->second.Linux)));
    }
    if (scope.Platform != "linux") return base::Errorf("platform %s", scope.Platform);
    messages = desktop::checkAnalysisMessages(policy.Instruction, r.Evidence);
    provider = TRY(app->assistant().aiProviderSnapshot(inst));
    resource = "check/" + policy.ID + "/v1";
    return base::Ok();
  }

  // A finished task of kViewRows devices whose saved JSON is just under the
  // checkpoint limit.
  base::Status SetupCheckpoint() {
    job = std::make_shared<desktop::FleetTask>();
    desktop::FleetReview& v = job->view;
    v.ID = std::string(32, 'd');
    v.Mode = "check";
    v.State = "completed";
    v.ExpiresAt = base::FormatRFC3339(base::WallClock::now() + 24h);
    v.Instruction = policy.Instruction;
    v.Sections = policy.Sections;
    v.Devices.emplace();
    const size_t each = (desktop::kTaskCheckpointLimit - 64 * 1024) / kViewRows / 3;
    for (size_t i = 0; i < kViewRows; i++) {
      desktop::FleetReviewDevice row;
      row.Instance = std::string(32, 'a' + static_cast<char>(i % 6));
      row.Name = "edge-" + std::to_string(i);
      row.Report.PolicyID = policy.ID;
      row.Report.Instance = row.Instance;
      row.Report.State = "completed";
      row.Report.Summary = "no evidenced security flags";
      // Each line end escapes to two bytes.
      for (const char* s : {"resources", "host-services", "host-logs"}) {
        row.Report.Evidence[s] = Log(each * 9 / 10, static_cast<int>(i));
      }
      v.Devices->push_back(std::move(row));
    }
    desktop::SavedFleetTask saved{
        .Version = 1, .UpdatedAt = base::FormatRFC3339Nano(base::WallClock::now()), .Review = v};
    json = base::ToJSON(saved);
    if (json.size() > desktop::kTaskCheckpointLimit || json.size() < 4 * 1024 * 1024) {
      return base::Errorf("view of %d bytes", static_cast<int>(json.size()));
    }
    TRY(app->checks().saveFleetTask(job));
    aead.emplace(TRY(AES256GCM::New(TRY(base::RandomBytes(AES256GCM::kKeySize)))));
    return base::Ok();
  }

  void Teardown() {
    if (app) app->Shutdown(shell);
    rig.reset();
    if (model) model->Stop();
    if (!savedPath.empty()) ::setenv("PATH", savedPath.c_str(), 1);
  }
};
Env* env = nullptr;

void BM_RunCheck(benchmark::State& state) {
  for (auto _ : state) {
    desktop::CheckReport r = env->app->checks().runCheck(Bounded(), env->policy);
    if (r.State != "completed") return state.SkipWithError(("check: " + r.Code).c_str());
    benchmark::DoNotOptimize(r);
  }
}

// What the run does with the device client and the model, bare.
void BM_BareCheckOps(benchmark::State& state) {
  auto client = env->app->core().clientForDevice(env->inst);
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  const desktopai::Client model;
  const desktopai::Config settings = env->provider.settings.ToConfig();
  const std::string key(base::AsString(env->provider.apiKey));
  for (auto _ : state) {
    base::Context ctx = Bounded();
    const std::string id(32, 'f');
    if (!(*client)->RecordOperatorTask(id, "host_snapshot", "started", "", env->resource, "")) {
      return state.SkipWithError("audit record failed");
    }
    for (const std::vector<std::string>& argv : env->argvs) {
      desktop::boundedCapture out, err;
      admincore::ShellOutcome o = (*client)->Exec(ctx, argv, nullptr, &out, &err);
      if (!o.Err || o.Exit.Code != 0) return state.SkipWithError("bare exec failed");
    }
    auto answer = model.AnalyzeJSON(ctx, key, env->messages, settings);
    if (!answer) return state.SkipWithError(answer.error().Message().c_str());
    if (!(*client)->RecordOperatorTask(id, "host_snapshot", "completed", "", env->resource, "")) {
      return state.SkipWithError("audit record failed");
    }
    benchmark::DoNotOptimize(answer);
  }
}

void BM_SaveFleetTask(benchmark::State& state) {
  for (auto _ : state) {
    {
      // The same view again, written as if changed.
      std::lock_guard l(desktop::AppTestPeer::main(*env->app));
      env->job->checkpointed = false;
    }
    base::Status s = env->app->checks().saveFleetTask(env->job);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(env->json.size()));
}

// The tick of a view that has not changed since its last write: the copy,
// the encoding and the digest, no file. Noted, held to nothing.
void BM_SaveFleetTaskUnchanged(benchmark::State& state) {
  base::Status first = env->app->checks().saveFleetTask(env->job);
  if (!first) return state.SkipWithError(first.error().Message().c_str());
  for (auto _ : state) {
    base::Status s = env->app->checks().saveFleetTask(env->job);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(env->json.size()));
}

// The same JSON sealed under a fresh nonce, then written, synced and
// renamed into place.
void BM_BareSealWrite(benchmark::State& state) {
  const std::string path = env->Path("bare.enc"), temp = env->Path(".bare-tmp");
  const std::string aad = "task " + env->job->view.ID;
  for (auto _ : state) {
    auto nonce = base::RandomBytes(AES256GCM::kNonceSize);
    if (!nonce) return state.SkipWithError("nonce");
    std::string file(AES256GCM::kNonceSize, '\0');
    file += env->json;
    file.resize(file.size() + AES256GCM::kTagSize);
    base::MutableByteView all(reinterpret_cast<uint8_t*>(file.data()), file.size());
    std::copy(nonce->begin(), nonce->end(), all.begin());
    if (!env->aead->SealInPlace(*nonce, all.subspan(AES256GCM::kNonceSize, env->json.size()),
                                base::AsBytes(aad), all.last(AES256GCM::kTagSize))) {
      return state.SkipWithError("seal");
    }
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("open");
    size_t done = 0;
    while (done < file.size()) {
      const ssize_t n = ::write(fd, file.data() + done, file.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const bool ok = done == file.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) return state.SkipWithError("write");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(env->json.size()));
}

// A review of every test device with the policy's sections and
// instruction, from its preparation until its finished view is shown.
void BM_FleetReview20(benchmark::State& state) {
  std::string devices;
  for (const std::string& i : env->rig->instances) devices += (devices.empty() ? "" : ",") + Quote(i);
  const std::string sections = base::ToJSON(env->policy.Sections);
  const std::string request = "[{\"mode\":\"review\",\"instances\":[" + devices +
                              "],\"sections\":" + sections +
                              ",\"instruction\":" + Quote(env->policy.Instruction) + "}]";
  for (auto _ : state) {
    desktop::FleetReview prepared;
    auto got = env->Call("PrepareFleetReview", request);
    if (!got || !base::FromJSON(*got, prepared)) return state.SkipWithError("prepare failed");
    if (!env->Call("StartFleetReview", "[" + Quote(prepared.ID) + "]")) {
      return state.SkipWithError("start failed");
    }
    desktop::FleetReview view;
    const base::MonoTime until = base::MonoClock::now() + kWait;
    while ((view = env->app->checks().GetFleetReview()).State == "running" &&
           base::MonoClock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (view.State != "completed") return state.SkipWithError(("review: " + view.State).c_str());
  }
}

void BM_SchedulerTick32(benchmark::State& state) {
  for (auto _ : state) env->app->checks().dispatchDueChecks(base::WallClock::now());
}

void BM_GetConfigCopy(benchmark::State& state) {
  for (auto _ : state) {
    desktop::DesktopConfig cfg = env->app->core().GetConfig();
    benchmark::DoNotOptimize(cfg);
  }
}

#define ROW(fn, n)                    \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(n)                 \
      ->Repetitions(3)                \
      ->DisplayAggregatesOnly(true)
ROW(BM_RunCheck, 10);
ROW(BM_FleetReview20, 1);
ROW(BM_BareCheckOps, 10);
ROW(BM_SaveFleetTask, 10);
ROW(BM_BareSealWrite, 10);
ROW(BM_SaveFleetTaskUnchanged, 10);
ROW(BM_SchedulerTick32, 2000);
ROW(BM_GetConfigCopy, 2000);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  quarrix::bench::Reporter reporter;
  return quarrix::bench::Main(
      argc, argv, quarrix::env,
      {.interleave = true, .reporter = &reporter, .after = [&] {
         reporter.Ratios({{"BM_RunCheck", "BM_BareCheckOps", 1.15},
                          {"BM_SaveFleetTask", "BM_BareSealWrite", 1.5},
                          {"BM_SchedulerTick32", "BM_GetConfigCopy", 2.0}});
         // Twenty checks on two workers: ten runs' time, and a fifth more.
         const double review = reporter.Median("BM_FleetReview20");
         const double run = reporter.Median("BM_RunCheck");
         if (review > 0 && run > 0) {
           std::printf("%-22s %9.3f ms  10 x %-17s %9.3f ms  ratio %.2fx (goal <= 1.2x)\n",
                       "BM_FleetReview20", review, "BM_RunCheck", 10 * run, review / (10 * run));
         }
       }});
}
