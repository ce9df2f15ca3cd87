// The kit's download into a new job directory, its extraction and the
// products' check, and the cancellation of running update work.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/desktop/update/internal.h"
#include "internal/desktop/update/update.h"
#include "internal/desktopupdate/download.h"
#include "internal/desktopupdate/extract.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/desktopupdate/products.h"
#include "internal/desktopupdate/version.h"

namespace quarrix::desktop {
namespace {

namespace du = desktopupdate;

// Counted from the request, not from the task's first step, because the context is made before the
// task is spawned.
constexpr auto kDownloadLimit = std::chrono::seconds(900);

// A new private job directory ("job-" and a random suffix) in the update
// root's jobs folder, holding the feed document as fetched.
base::Result<std::string> newJob(const std::string& document) {
  const std::string jobs = base::JoinPath(TRY(du::RootDir()), du::kJobsDir);
  TRY(base::MkdirAllPrivate(jobs));
  std::string dir = base::JoinPath(jobs, std::string(du::kJobPrefix) + "XXXXXX");
  // mkdtemp replaces the X's in place and creates the directory with mode 0700, so no two
  // downloads share a job.
  if (::mkdtemp(dir.data()) == nullptr) return base::PathError("mkdir", dir, errno);
  TRY(base::WriteFileAtomic(base::JoinPath(dir, du::kChannelFile), base::AsBytes(document),
                            {.mode = 0600, .sync_dir = true}));
  return dir;
}

}  // namespace

base::Status Update::DownloadDesktopUpdate() {
  std::lock_guard lock(core.updateMu);
  if (updateCancel) return base::Error("an update operation is already running");
  if (updateState.State != kUpdateAvailable) {
    return base::Error("check for a newer signed release first");
  }
  // Verified afresh against the record as it is now, since the minimum may have risen after the
  // check that filled updateChannel. A failure up to newJob leaves the state at available, so the
  // page can ask again.
  const updateRecord rec = readUpdateRecord(sequence);
  du::Channel ch = TRY(du::VerifyChannel(updateChannel, rec.Minimum));
  auto eligible = du::UpdateAvailable(version, sequence, rec.Minimum, ch);
  if (!eligible || !*eligible) {
    return base::Error("no newer eligible desktop release to download");
  }
  std::string job = TRY(newJob(updateChannel));

  auto [ctx, cancel] = base::WithTimeout(core.context(), kDownloadLimit);
  // From here updateCancel marks the operation as running; checks, downloads and installs are
  // refused until download() resets it.
  updateCancel = cancel;
  updateJob = job;
  updateState.State = kUpdateDownloading;
  updateState.Done = 0;
  updateState.Total = ch.KitSize;
  core.spawn([this, ctx = ctx, cancel = cancel, job = std::move(job), ch = std::move(ch)] {
    download(ctx, cancel, job, ch);
  });
  return base::Ok();
}

void Update::download(base::Context ctx, base::CancelFunc cancel, std::string job,
                      desktopupdate::Channel channel) {
  const std::string payload = base::JoinPath(job, du::kPayloadDir);
  // TRY inside the lambda returns from the lambda alone, so a failure still reaches the block
  // below that ends the operation. The progress callback locks updateMu, so this part has to run
  // without it.
  const base::Status done = [&]() -> base::Status {
    TRY(du::Download(
        ctx, job,
        [this](int64_t got, int64_t total) {
          std::lock_guard lock(core.updateMu);
          updateState.Done = got;
          updateState.Total = total;
        },
        channel, http));
    if (::mkdir(payload.c_str(), 0700) != 0) return base::PathError("mkdir", payload, errno);
    TRY(du::Extract(base::JoinPath(job, du::kKitFile), payload));
    TRY(du::VerifyProducts(payload, du::CandidateOf(channel)));
    return base::Ok();
  }();
  {
    std::lock_guard lock(core.updateMu);
    updateCancel.reset();
    if (!done) {
      updateState.State = kUpdateError;
      updateState.Error = done.error().Message();
    } else {
      updateState.State = kUpdateReady;
      // No older signed release is accepted from here on, also after a
      // restart.
      const updateRecord rec = readUpdateRecord(sequence);
      // With a record at 7 and a release at 9, 9 is written. Job is carried over because it still
      // names the job a rollback would use.
      updateRecord next{.Minimum = std::max(rec.Minimum, channel.Sequence), .Job = rec.Job};
      base::Status written = [&]() -> base::Status {
        return du::WriteJSON(TRY(updateRecordPath()), next);
      }();
      // Without the raised minimum on disk the download does not count as ready, and an install is
      // refused.
      if (!written) {
        updateState.State = kUpdateError;
        updateState.Error = written.error().Message();
      }
    }
  }
  cancel();
}

base::Status Update::CancelDesktopUpdate() {
  std::lock_guard lock(core.updateMu);
  if (updateState.State == kUpdateInstalling) {
    return base::Error("update replacement already started");
  }
  // The state is left alone here, because the running task records its own end state.
  if (updateCancel) {
    (*updateCancel)();
    return base::Ok();
  }
  if (updateState.State == kUpdateWaiting) {
    // The waiting scheduler is not woken; the new epoch makes it drop out at its next look, even
    // if another request has set waiting again. A rollback can wait without a downloaded job,
    // hence the empty test.
    updateEpoch++;
    updateState.State = updateJob.empty() ? kUpdateCurrent : kUpdateReady;
  }
  return base::Ok();
}

}  // namespace quarrix::desktop
