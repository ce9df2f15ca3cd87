// The update helper process.
#include "internal/desktopupdate/helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/desktopupdate/feed.h"
#include "internal/desktopupdate/internal.h"
#include "internal/desktopupdate/sequence.h"

namespace quarrix::desktopupdate {

namespace {

constexpr size_t kPlanLimit = 16384;
constexpr size_t kTransactionLimit = 16384;
constexpr size_t kMarkerLimit = 4096;

std::string JobFile(const std::string& job, std::string_view name) {
  return job + "/" + std::string(name);
}

void Reach(const HelperEnv& env, std::string_view step) {
#if QUARRIX_UPDATE_FAILPOINTS
  if (env.tools.failpoint) env.tools.failpoint(step);
#else
  (void)env;
  (void)step;
#endif
}

void Pause(const HelperEnv& env, base::Duration d) {
  if (env.sleep) {
    env.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// When the file at path was last written, or nothing when it cannot be told.
std::optional<std::chrono::system_clock::time_point> WrittenAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// The console that wrote the plan: alive, and not a later process that
// took its id.
bool ConsoleAlive(const Plan& plan, std::optional<std::chrono::system_clock::time_point> written,
                  const HelperEnv& env) {
  const auto pid = static_cast<pid_t>(plan.PID);
  if (!written) return processAlive(pid);
  return processAliveSince(pid, *written, env.starts);
}

void StoreResult(const std::string& job, std::string_view state, std::string_view message) {
  base::IgnoreError(
      WriteJSON(JobFile(job, kResultFile), UpdateResult{std::string(message), std::string(state)}));
}

base::Result<Transaction> ReadTransaction(const std::string& job) {
  const std::string text = TRY(readJobFile(JobFile(job, kTransactionFile), kTransactionLimit));
  Transaction tx;
  TRY(strictJSON(text, tx));
  return tx;
}

// Whether healthy holds the digest of the console that was installed.
bool Acknowledged(const std::string& job, std::string_view want) {
  auto text = readJobFile(JobFile(job, kHealthyFile), kMarkerLimit);
  return text && base::TrimSpace(*text) == want;
}

bool TrialExited(const std::string& job) {
  auto text = readJobFile(JobFile(job, kTrialExitedFile), kMarkerLimit);
  return text && *text == "exited";
}

base::Status Reopen(const HelperEnv& env, const std::string& bundle) {
  return env.open(bundle, {});
}

// Steps after the console has quit: the install with its trial, or the
// rollback of a committed install.
base::Status Replace(const std::string& job, const Plan& plan, const std::string& bundle,
                     const Channel& channel, const HelperEnv& env) {
  Transaction tx;
  base::Status done = [&]() -> base::Status {
    if (plan.Action == "rollback") {
      tx = TRY(ReadTransaction(job));
      TRY(ValidateTransaction(tx));
      if (tx.App != bundle) return base::Error("rollback belongs to a different installation");
      return Rollback(job, tx, env.tools);
    }
    auto verify = [&](const std::string& payload, const Candidate& c) {
      return VerifyProducts(payload, c, env.tools);
    };
    const std::string cli = plan.PreviousCLI.empty() ? "" : std::string(kCLITarget);
    return Install(job, JobFile(job, kPayloadDir), bundle, cli, verify, CandidateOf(channel), tx,
                   env.tools);
  }();
  if (!done) {
    StoreResult(job, kResultFailed, done.error().Message());
    base::IgnoreError(Reopen(env, bundle));
    return done;
  }
  if (plan.Action == "rollback") return Reopen(env, bundle);
  Reach(env, "helper:installed");

  // The trial: the new console must write the digest of what it runs.
  const std::string healthy = JobFile(job, kHealthyFile);
  // An acknowledgement that cannot be removed could commit a console that
  // never started: then no trial starts, and the install is undone.
  const bool stale = ::unlink(healthy.c_str()) != 0 && errno != ENOENT;
  if (!stale && env.open(bundle, {std::string(kTrialFlag), job})) {
    Reach(env, "helper:trial-started");
    const base::MonoTime start = env.now();
    while (true) {
      if (Acknowledged(job, channel.AppSHA256)) {
        tx.State = kStateCommitted;
        TRY(WriteJSON(JobFile(job, kTransactionFile), tx));
        Reach(env, "helper:committed");
        return base::Ok();
      }
      if (env.now() - start >= kHealthyLimit) break;
      Pause(env, kHealthyPoll);
    }
  }

  base::IgnoreError(writeMarker(JobFile(job, kTrialAbortFile), "abort"));
  Reach(env, "helper:aborted");
  // The console on trial writes "trial-exited" just before it ends; its
  // process is waited for within the same polls, or a console that is still
  // tearing down would count as one that refused to quit.
  const std::string trial_pid = JobFile(job, kTrialPIDFile);
  for (int i = 0; i < kTrialExitPolls; i++) {
    if (TrialExited(job) && !pidFileProcessAlive(trial_pid, env.starts)) break;
    if (i + 1 < kTrialExitPolls) Pause(env, kTrialExitPoll);
  }
  struct stat st {};
  if (!stale && ::lstat(healthy.c_str(), &st) == 0) {
    return base::Error("startup acknowledgement arrived late; rollback refused");
  }
  if (pidFileProcessAlive(trial_pid, env.starts)) {
    return base::Error(
        "candidate is still running; close it before recovery; no task was canceled");
  }
  TRY(Rollback(job, tx, env.tools));
  StoreResult(job, kResultRolledBack, "new console did not acknowledge startup");
  return Reopen(env, bundle);
}

}  // namespace

base::Status Helper(const std::string& job, const HelperEnv& env) {
  TRY(ValidateJob(job));
  const std::string plan_file = JobFile(job, kPlanFile);
  Plan plan;
  {
    const std::string text = TRY(readJobFile(plan_file, kPlanLimit));
    TRY(strictJSON(text, plan));
  }
  const auto plan_written = WrittenAt(plan_file);
  if (plan.PID <= 1 || plan.PID > std::numeric_limits<pid_t>::max() ||
      (plan.Action != "install" && plan.Action != "rollback")) {
    return base::Error("invalid update plan");
  }
  const std::string bundle = plan.App.empty() ? std::string(kDefaultAppTarget) : plan.App;
  if (!supportedAppTarget(bundle)) return base::Error("invalid update application destination");
  TRY(WriteJSON(JobFile(job, kHelperPIDFile), static_cast<int64_t>(::getpid())));

  // An install whose helper was killed after it had moved products, and
  // whose console is gone: that install is undone, not repeated.
  if (plan.Action == "install" && !ConsoleAlive(plan, plan_written, env)) {
    if (auto tx = ReadTransaction(job);
        tx && (tx->State == kStatePrepared || tx->State == kStateActivated)) {
      TRY(ValidateTransaction(*tx));
      if (tx->App != bundle) return base::Error("recovery belongs to a different installation");
      TRY(Rollback(job, *tx, env.tools));
      return Reopen(env, bundle);
    }
  }

  TRY(sameDigest(appBinary(bundle), plan.PreviousApp));
  if (!plan.PreviousCLI.empty()) TRY(sameDigest(std::string(kCLITarget), plan.PreviousCLI));
  Channel channel;
  if (plan.Action == "install") {
    const std::string doc = TRY(readJobFile(JobFile(job, kChannelFile), kFeedLimit + 1));
    channel = TRY(VerifyChannel(doc, kMinimumSequence));
    TRY(sameDigest(JobFile(job, kKitFile), channel.KitSHA256));
    TRY(VerifyProducts(JobFile(job, kPayloadDir), CandidateOf(channel), env.tools));
  }
  TRY(writeMarker(JobFile(job, kHelperReadyFile), "ready"));
  Reach(env, "helper:ready");

  const base::MonoTime start = env.now();
  while (ConsoleAlive(plan, plan_written, env)) {
    if (env.now() - start >= kConsoleExitLimit) {
      return base::Error("console still running; update canceled without replacement");
    }
    Pause(env, kConsoleExitPoll);
  }
  return Replace(job, plan, bundle, channel, env);
}

}  // namespace quarrix::desktopupdate
