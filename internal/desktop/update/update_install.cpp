// Installing a downloaded update and rolling back the last one: the
// request waits until the console can be sealed, then a copy of the
// executable takes over as the update helper and the console quits. Also
// the console's side of a trial start: sealed until the helper commits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/desktop/update/internal.h"
#include "internal/desktop/update/update.h"
#include "internal/desktopupdate/helper.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/desktopupdate/products.h"
#include "internal/desktopupdate/version.h"
#include "internal/platform/ditto/ditto.h"

extern char** environ;

namespace quarrix::desktop {
namespace {

namespace du = desktopupdate;

// The first test comes without a pause, so the longest wait is 99 times helperReadyPoll.
constexpr int kHelperReadyTests = 100;
// A pause follows each failed test, so the poll lasts up to 300 times trialPoll. After that it
// ends without unsealing.
constexpr int kCommitTests = 300;
constexpr size_t kTransactionLimit = 1 << 20;

std::string jobFile(const std::string& job, std::string_view name) {
  return base::JoinPath(job, name);
}

base::Result<std::string> procSelfExe() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts a long target without an error, so a result that fills
  // all 4096 bytes may be cut and is refused.
  if (n <= 0 || static_cast<size_t>(n) == buf.size() || buf[0] != '/') {
    return base::Error("cannot find executable path");
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Digest of the command-line program, or "" when there is none.
base::Result<std::string> cliDigest() {
  const std::string cli(du::kCLITarget);
  struct stat st {};
  if (::stat(cli.c_str(), &st) != 0) {
    // Absence alone reads as no program. Other failures stop the launch, so the plan never holds
    // an empty digest for a program that could not be looked at.
    if (errno == ENOENT) return std::string();
    return base::PathError("stat", cli, errno);
  }
  return du::Digest(cli);
}

// Starts program as the helper in a session of its own, so that it outlives
// the console and whatever ends the console's process group; its two
// output streams go to log. A detached thread reaps it.
base::Status startHelper(const std::string& program, const std::string& job, int log) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawnattr_init(&attr);
  base::ScopeExit freed([&] {
    ::posix_spawn_file_actions_destroy(&files);
    ::posix_spawnattr_destroy(&attr);
  });
  ::posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&files, log, 1);
  ::posix_spawn_file_actions_adddup2(&files, log, 2);
  // The child would otherwise inherit the calling thread's signal mask and its ignored signals. It
  // starts with nothing blocked and the default action for the signals listed here.
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&reset, sig);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &reset);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string flag(du::kHelperFlag);
  std::string dir = job;
  std::string name = program;
  char* argv[] = {name.data(), flag.data(), dir.data(), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &files, &attr, argv, environ); rc != 0) {
    return base::PathError("start", program, rc);
  }
  // The thread outlives this call, so it captures pid by value. Without the wait, a helper that
  // ends first would stay a zombie while the console runs.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return base::Ok();
}

// Whether the job's transaction reads, decoded leniently, as committed.
bool transactionCommitted(const std::string& job) {
  // A file that is absent or does not parse reads as not committed, and the caller's poll tests
  // again later.
  auto raw = du::readJobFile(jobFile(job, du::kTransactionFile), kTransactionLimit);
  if (!raw) return false;
  auto doc = base::ParseJSON(*raw);
  if (!doc || doc->kind() != base::JsonValue::Kind::kObject) return false;
  const base::JsonValue* state = doc->Find("state");
  return state != nullptr && state->kind() == base::JsonValue::Kind::kString &&
         state->Text() == du::kStateCommitted;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<std::string> Update::executablePath() const {
  return executable ? executable() : procSelfExe();
}

bool Update::pause(base::Duration d) {
  std::unique_lock lock(wakeMu);
  // The predicate sends stray wake-ups back to waiting, so a true result means that the whole of d
  // has passed. close sets the flag under wakeMu, so its notice cannot slip in between the test
  // and the wait.
  wake.wait_for(lock, d, [this] { return periodicStopped; });
  return !periodicStopped;
}

base::Status Update::scheduleDesktopUpdate(bool rollback) {
  const std::string exe = TRY(executablePath());
  // The target is not used here. The call is made for its error, so that the request fails at once
  // and not later in the task.
  TRY(du::AppTargetForExecutable(exe));

  std::lock_guard lock(core.updateMu);
  if (updateCancel || updateState.State == kUpdateWaiting ||
      updateState.State == kUpdateInstalling) {
    return base::Error("an update operation is already running");
  }
  if (closed) return base::Error("update checks have stopped");
  const updateRecord rec = readUpdateRecord(sequence);
  std::string job;
  // A rollback takes the job that the last successful launch left in the record, and needs neither
  // a ready download nor the feed document.
  if (rollback) {
    job = rec.Job;
  } else {
    if (updateState.State != kUpdateReady) {
      return base::Error("download and verify the update first");
    }
    job = updateJob;
    du::Channel ch = TRY(du::VerifyChannel(updateChannel, rec.Minimum));
    auto eligible = du::UpdateAvailable(version, sequence, rec.Minimum, ch);
    if (!eligible || !*eligible) {
      return base::Error("no newer eligible desktop release to install");
    }
  }
  TRY(du::ValidateJob(job));

  updateState.State = kUpdateWaiting;
  updateState.Error.clear();
  // If a request gets epoch 1, a cancel makes it 2 and a new request 3. The first task may wake to
  // find the state waiting again, but it sees 3 and leaves, so the two tasks cannot both launch a
  // helper.
  const uint64_t epoch = ++updateEpoch;
  std::string action = rollback ? "rollback" : "install";
  core.spawn([this, epoch, job = std::move(job), action = std::move(action)] {
    scheduler(epoch, job, action);
  });
  return base::Ok();
}

void Update::scheduler(uint64_t epoch, std::string job, std::string action) {
  const base::Context shell = core.context();
  for (;;) {
    if (!pause(scheduleTick) || shell.Done()) return;
    {
      std::lock_guard lock(core.updateMu);
      if (updateState.State != kUpdateWaiting || updateEpoch != epoch) return;
      sealTries++;
      // A refused seal is tried again after the next pause. The seal and the change to installing
      // share one hold of updateMu, so a cancel either comes before both and stops the task, or
      // comes after both and is refused.
      if (!core.sealForUpdate()) continue;
      updateState.State = kUpdateInstalling;
    }
    const base::Status launched = launchUpdateHelper(job, action);
    if (!launched) {
      // The console is not going to quit, so the seal has to come off before the error is shown.
      core.unsealUpdate();
      std::lock_guard lock(core.updateMu);
      updateState.State = kUpdateError;
      updateState.Error = launched.error().Message();
      return;
    }
    // Sealed until the process ends; the stop hook runs as on any quit.
    if (core.hooks().quitWindow) core.hooks().quitWindow(core.app());
    return;
  }
}

base::Status Update::launchUpdateHelper(const std::string& job, const std::string& action) {
  const std::string app = TRY(du::AppTargetForExecutable(TRY(executablePath())));
  // Both digests are taken before the helper starts, so they describe the programs as they were
  // before any replacement. If either fails, no plan is written.
  const du::Plan plan{.App = app,
                      .PID = static_cast<int64_t>(::getpid()),
                      .Action = action,
                      .PreviousApp = TRY(du::Digest(du::appBinary(app))),
                      .PreviousCLI = TRY(cliDigest())};
  TRY(du::WriteJSON(jobFile(job, du::kPlanFile), plan));
  // A marker left by an earlier attempt on the same job would otherwise pass for this helper's and
  // let the console quit too soon.
  const std::string ready = jobFile(job, du::kHelperReadyFile);
  ::unlink(ready.c_str());

  const std::string exe = TRY(executablePath());
  // A fresh name for the copy: reserved exclusively, then freed for the
  // copier, which wants a path that does not exist.
  std::string staged = jobFile(job, "helper-XXXXXX");
  const int reserved = ::mkstemp(staged.data());
  if (reserved < 0) return base::PathError("create", staged, errno);
  ::close(reserved);
  if (::unlink(staged.c_str()) != 0) return base::PathError("remove", staged, errno);
  if (auto copied = platform::ditto::Copy(exe, staged); !copied) {
    return base::Error("cannot stage update helper: " + copied.error().Message());
  }

  const std::string log_path = jobFile(job, du::kHelperLogFile);
  // O_CLOEXEC keeps this descriptor out of the helper, which gets the log as its streams 1 and 2
  // through the dup2 actions. O_NOFOLLOW refuses a symbolic link in the log's place, and O_APPEND
  // keeps what an earlier attempt wrote.
  const int log =
      ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log < 0) return base::PathError("open", log_path, errno);
  base::ScopeExit closeLog([log] { ::close(log); });
  TRY(startHelper(staged, job, log));

  for (int test = 0; test < kHelperReadyTests; test++) {
    if (test > 0 && !pause(helperReadyPoll)) break;
    if (exists(ready)) {
      // From here on recovery and a later rollback use this job.
      const updateRecord rec = readUpdateRecord(sequence);
      // The minimum is carried over, since a record built from the job alone would store 0. A
      // failed write counts as a failed launch, and the scheduler then unseals the console.
      return du::WriteJSON(TRY(updateRecordPath()), updateRecord{.Minimum = rec.Minimum, .Job = job});
    }
  }
  return base::Error("update helper did not validate the package; console was not closed");
}

void Update::BeginUpdateTrial() {
  const std::string job = core.UpdateTrial();
  if (job.empty()) return;
  // Sealing comes before the task starts. In the other order, a commit found at once could unseal
  // first and the console would then be sealed for good.
  core.setSealed(true);
  std::lock_guard lock(wakeMu);
  // close moves the task handles out under this same lock, so a task started after that would not
  // be stopped by it.
  if (periodicStopped) return;
  commitTask = std::jthread([this, job](std::stop_token stop) {
    for (int test = 0; test < kCommitTests && !stop.stop_requested(); test++) {
      if (transactionCommitted(job)) {
        core.unsealUpdate();
        return;
      }
      if (!pause(trialPoll)) return;
    }
  });
}

void Update::watchTrialAbort() {
  const std::string job = core.UpdateTrial();
  if (job.empty()) return;
  const base::Context shell = core.context();
  std::lock_guard lock(wakeMu);
  if (periodicStopped) return;
  abortTask = std::jthread([this, job, shell](std::stop_token stop) {
    const std::string abort = jobFile(job, du::kTrialAbortFile);
    // Unlike the commit poll, this loop has no limit on its tests.
    while (!stop.stop_requested() && !shell.Done()) {
      if (exists(abort)) {
        if (core.hooks().quitWindow) core.hooks().quitWindow(core.app());
        return;
      }
      if (!pause(trialPoll)) return;
    }
  });
}

}  // namespace quarrix::desktop
