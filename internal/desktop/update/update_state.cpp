// The update state, its view, the record on disk and the feed checks.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/desktop/update/internal.h"
#include "internal/desktop/update/update.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/desktopupdate/products.h"
#include "internal/desktopupdate/sequence.h"
#include "internal/desktopupdate/version.h"

namespace quarrix::desktop {
namespace {

namespace du = desktopupdate;

constexpr size_t kRecordLimit = 1 << 20;
constexpr auto kCheckLimit = std::chrono::seconds(25);
constexpr auto kFirstCheck = std::chrono::seconds(15);
constexpr auto kCheckInterval = std::chrono::hours(6);

// A file's members by name; nothing when it does not read or parse.
std::optional<base::JsonValue> readObject(const std::string& path) {
  auto raw = base::ReadFileLimited(path, {.limit = kRecordLimit, .require_private = false});
  if (!raw) return std::nullopt;
  auto doc = base::ParseJSON(base::AsString(*raw));
  if (!doc || doc->kind() != base::JsonValue::Kind::kObject) return std::nullopt;
  return std::move(*doc);
}

std::string stringMember(const base::JsonValue& obj, std::string_view name) {
  const base::JsonValue* v = obj.Find(name);
  if (v == nullptr || v->kind() != base::JsonValue::Kind::kString) return "";
  return v->Text();
}

// Whether the last committed update can be rolled back: every step that
// fails reads as no.
bool rollbackAvailable(const std::string& job) {
  if (job.empty() || !du::ValidateJob(job)) return false;
  auto doc = readObject(base::JoinPath(job, du::kTransactionFile));
  if (!doc) return false;
  du::Transaction tx;
  base::ForEachField<du::Transaction>([&](const auto& f) {
    // A member that is absent or not a string becomes an empty string, which leaves the judgement
    // to ValidateTransaction.
    tx.*(f.member) = stringMember(*doc, f.json);
  });
  if (!du::ValidateTransaction(tx) || tx.State != du::kStateCommitted) return false;
  struct stat st {};
  return !tx.AppBackup.empty() && ::lstat(tx.AppBackup.c_str(), &st) == 0;
}

}  // namespace

base::Result<std::string> updateRecordPath() {
  return base::JoinPath(TRY(du::RootDir()), kUpdateRecordFile);
}

updateRecord readUpdateRecord(uint64_t installed_sequence) {
  updateRecord rec;
  if (auto path = updateRecordPath()) {
    if (auto doc = readObject(*path)) {
      if (const base::JsonValue* m = doc->Find("minimum");
          m != nullptr && m->kind() == base::JsonValue::Kind::kNumber) {
        const std::string& t = m->Text();
        uint64_t n = 0;
        // The whole text has to be a plain unsigned integer that fits 64 bits. Text such as 1.5
        // stops the parser at the point and is not taken, so Minimum stays 0.
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc() && p == t.data() + t.size()) rec.Minimum = n;
      }
      rec.Job = stringMember(*doc, "job");
    }
  }
  // A record of 5 under a build with sequence 7 gives 7, so callers never see a minimum below the
  // installed build.
  rec.Minimum = std::max(rec.Minimum, installed_sequence);
  return rec;
}

std::string localRFC3339(base::WallTime t) {
  // floor also rounds down before 1970: half a second before the epoch gives -1, where a plain
  // cast would give 0.
  const time_t whole = static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm local {};
  ::localtime_r(&whole, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(date) + "Z";
  // Offsets stay within a day.
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(date) + zone;
}

Update::Update(Core& c, const AppOptions& opts)
    : core(c),
      version(opts.update.version.empty() ? std::string(buildinfo::Version())
                                          : opts.update.version),
      sequence(opts.update.sequence == 0 ? du::InstalledSequence() : opts.update.sequence),
      http{.Dial = opts.update.dial, .Roots = opts.update.roots},
      tick(opts.update.tick),
      scheduleTick(opts.update.scheduleTick),
      helperReadyPoll(opts.update.helperReadyPoll),
      trialPoll(opts.update.trialPoll),
      executable(opts.update.executable) {}

Update::~Update() { close(); }

void Update::close() {
  {
    // Setting closed and cancelling in one hold of updateMu leaves no gap for a check: either it
    // has stored its updateCancel, which is called here, or it will see closed and refuse.
    std::lock_guard lock(core.updateMu);
    closed = true;
    if (updateCancel) (*updateCancel)();
  }
  // The handles are moved out so that the joins happen without wakeMu, which the tasks themselves
  // take. A second call, as from the destructor, finds empty handles. close must not run on one of
  // these tasks, as a thread cannot join itself.
  std::jthread task, commit, abort;
  {
    std::lock_guard lock(wakeMu);
    periodicStopped = true;
    task = std::move(periodicTask);
    commit = std::move(commitTask);
    abort = std::move(abortTask);
  }
  // This ends the waits in pause(). The wait in periodic() does not look at the flag and is ended
  // by request_stop.
  wake.notify_all();
  for (std::jthread* t : {&task, &commit, &abort}) {
    t->request_stop();
    if (t->joinable()) t->join();
  }
}

UpdateView Update::viewLocked() {
  UpdateView v = updateState;
  v.Current = version;
  if (v.State.empty()) v.State = kUpdateIdle;
  // Worked out from the disk for each view and not kept in updateState, so it follows a job
  // recorded since the last read.
  v.RollbackAvailable = rollbackAvailable(readUpdateRecord(sequence).Job);
  return v;
}

UpdateView Update::GetDesktopUpdate() {
  std::lock_guard lock(core.updateMu);
  return viewLocked();
}

base::Result<UpdateView> Update::CheckDesktopUpdate() {
  base::Context ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(core.updateMu);
    if (updateCancel) return base::Error("an update operation is already running");
    if (closed) return base::Error("update checks have stopped");
    std::tie(ctx, cancel) = base::WithTimeout(core.context(), kCheckLimit);
    updateCancel = cancel;
    updateState.State = kUpdateChecking;
    updateState.Error.clear();
    updateState.Version.clear();
    updateState.NotesURL.clear();
    // The old document goes before the fetch, so a check that fails leaves nothing for a download
    // to use.
    updateChannel.clear();
  }
  // Locals are destroyed in reverse order, so the lock taken further down is released before this
  // runs and locks updateMu again. Declared after that lock, it would deadlock.
  base::ScopeExit done([&] {
    cancel();
    std::lock_guard lock(core.updateMu);
    updateCancel.reset();
  });

  std::string document;
  // The fetch can take up to the limit, so it runs without updateMu and its results stay in
  // locals. document lives outside the lambda because its exact text is kept for the download and
  // the install to verify again.
  auto checked = [&]() -> base::Result<std::optional<du::Channel>> {
    document = TRY(du::Fetch(ctx, du::kFeedURL, du::kFeedLimit, http));
    du::Channel ch = TRY(du::VerifyChannel(document, du::kMinimumSequence));
    const updateRecord rec = readUpdateRecord(sequence);
    // An error ends in the error state, while a plain no returns an empty optional and ends in
    // current.
    if (!TRY(du::UpdateAvailable(version, sequence, rec.Minimum, ch))) {
      return std::optional<du::Channel>();
    }
    return std::optional<du::Channel>(std::move(ch));
  }();

  std::lock_guard lock(core.updateMu);
  updateState.CheckedAt = localRFC3339(core.now());
  if (!checked) {
    updateState.State = kUpdateError;
    updateState.Error = checked.error().Message();
    return checked.error();
  }
  if (*checked) {
    updateChannel = std::move(document);
    updateState.Version = (*checked)->Version;
    updateState.NotesURL = (*checked)->NotesURL;
    updateState.State = kUpdateAvailable;
  } else {
    updateState.State = kUpdateCurrent;
  }
  return viewLocked();
}

void Update::startDesktopUpdateChecks() {
#ifdef QUARRIX_RELEASE_TEST_KEY
  // A build that trusts a release key of its own build tree can never
  // accept the real feed, so it never asks the real update host on its own
  // (its tests must not reach outside the machine); with a test dialer it
  // checks as the product does.
  if (!http.Dial) return;
#endif
  {
    // The flag is set before the task exists, so a second Unlock cannot start another. updateMu is
    // released before wakeMu is taken.
    std::lock_guard lock(core.updateMu);
    if (updateStarted) return;
    updateStarted = true;
  }
  std::lock_guard lock(wakeMu);
  if (periodicStopped) return;
  // Counted from the start, not from whenever the task gets going.
  const base::WallTime first = core.now() + kFirstCheck;
  periodicTask = std::jthread([this, first](std::stop_token stop) { periodic(stop, first); });
}

// Waits on the core's clock, looking at it at least every tick, so a test
// that moves the clock sees the check it is due.
void Update::periodic(std::stop_token stop, base::WallTime due) {
  const base::Context shell = core.context();
  for (;;) {
    {
      std::unique_lock lock(wakeMu);
      periodicPasses++;
      const base::Duration left = due - core.now();
      // The predicate is always false, so the wait lasts until its time is up or a stop is
      // requested. With 15 seconds left and a tick of 1 second, it wakes after 1 second and reads
      // the clock again.
      if (left > base::Duration::zero()) {
        wake.wait_for(lock, stop, std::min(left, tick), [] { return false; });
      }
      if (stop.stop_requested()) return;
    }
    if (shell.Done()) return;
    if (core.now() < due) continue;
    const std::string state = GetDesktopUpdate().State;
    // In the other states work is running, or a kit is ready or waiting to be installed. A check
    // would clear the document that the install verifies again.
    if (state == kUpdateIdle || state == kUpdateCurrent || state == kUpdateError ||
        state == kUpdateAvailable) {
      base::IgnoreError(CheckDesktopUpdate());
    }
    // Set even when the check was skipped. Counting from now, not from the old due time, keeps
    // missed checks from piling up, for example after a long sleep.
    due = core.now() + kCheckInterval;
  }
}

}  // namespace quarrix::desktop
