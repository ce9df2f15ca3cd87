// The console's self-update: the update state the page reads, checks of the
// signed feed (on request and every six hours once unlocked), and the kit's
// download, extraction and verification into a new job directory.
//
// Page rows: GetDesktopUpdate, CheckDesktopUpdate, DownloadDesktopUpdate,
// CancelDesktopUpdate, InstallDesktopUpdate, RollbackDesktopUpdate. They need the console unlocked but pass no activity
// gate. The state is guarded by core.updateMu, which comes before every other
// lock of the console; network and verification work runs without it, a
// set updateCancel standing in for it meanwhile.
//
// An install or a rollback waits until the console can be sealed, hands the
// job to a copy of the executable (the update helper) and quits once the
// helper is ready. A console started on trial stays sealed until the
// helper has committed its install.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/desktop/core.h"
#include "internal/desktopupdate/feed.h"
#include "internal/desktopupdate/fetch.h"

namespace quarrix::desktop {

// What the page shows of the update state.
struct UpdateView {
  std::string Current;
  std::string Version;
  std::string State;
  std::string CheckedAt;
  std::string Error;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string NotesURL;
  bool RollbackAvailable = false;

  static constexpr auto Fields() {
    return base::FieldList(
        base::J("current", &UpdateView::Current),
        base::J("version", &UpdateView::Version, base::kJSONOmitEmpty),
        base::J("state", &UpdateView::State),
        base::J("checked_at", &UpdateView::CheckedAt, base::kJSONOmitEmpty),
        base::J("error", &UpdateView::Error, base::kJSONOmitEmpty),
        base::J("done", &UpdateView::Done), base::J("total", &UpdateView::Total),
        base::J("notes_url", &UpdateView::NotesURL, base::kJSONOmitEmpty),
        base::J("rollback_available", &UpdateView::RollbackAvailable));
  }
  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

class Update {
 public:
  Update(Core& c, const AppOptions& opts);
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;
  ~Update();

  UpdateView GetDesktopUpdate();
  base::Result<UpdateView> CheckDesktopUpdate();
  // Starts the download task and returns at once.
  base::Status DownloadDesktopUpdate();
  base::Status CancelDesktopUpdate();
  // Schedule the downloaded update's install, or the rollback of the last
  // one: no error means the request waits for the console to fall idle.
  base::Status InstallDesktopUpdate() { return scheduleDesktopUpdate(false); }
  base::Status RollbackDesktopUpdate() { return scheduleDesktopUpdate(true); }

  // A console on trial: seals it and unseals it once the helper has
  // committed the install. The start hook's first step.
  void BeginUpdateTrial();
  // A console on trial: asks the window shell to quit once the helper
  // leaves "trial-abort" in the job; ends with the shell's context.
  void watchTrialAbort();

  // The periodic check, once per process; Unlock starts it.
  void startDesktopUpdateChecks();
  // Cancels a running check or download and ends the periodic check,
  // waiting for it; the download task is the core's to wait for.
  void close();

 private:
  friend struct UpdateTestPeer;

  // The view as the page reads it; updateMu held.
  UpdateView viewLocked();
  void download(base::Context ctx, base::CancelFunc cancel, std::string job,
                desktopupdate::Channel channel);
  void periodic(std::stop_token stop, base::WallTime due);
  base::Status scheduleDesktopUpdate(bool rollback);
  void scheduler(uint64_t epoch, std::string job, std::string action);
  base::Status launchUpdateHelper(const std::string& job, const std::string& action);
  base::Result<std::string> executablePath() const;
  // Waits one interval on wake; false once close has begun.
  bool pause(base::Duration d);

  Core& core;
  const std::string version;   // the build's
  const uint64_t sequence;     // the build's installed sequence
  const desktopupdate::HTTPClient http;
  const base::Duration tick;
  const base::Duration scheduleTick;
  const base::Duration helperReadyPoll;
  const base::Duration trialPoll;
  const std::function<base::Result<std::string>()> executable;

  // Guarded by core.updateMu.
  UpdateView updateState;
  std::string updateChannel;
  std::string updateJob;
  std::optional<base::CancelFunc> updateCancel;
  bool updateStarted = false;
  uint64_t updateEpoch = 0;
  uint64_t sealTries = 0;  // the waiting tasks' tries to seal so far
  bool closed = false;

  // The periodic check's wake-ups.
  std::mutex wakeMu;
  std::condition_variable_any wake;
  uint64_t periodicPasses = 0;  // wakeMu; looks at the clock so far
  bool periodicStopped = false;  // wakeMu
  std::jthread periodicTask;     // wakeMu
  // A trial's commit poll and abort watcher.
  std::jthread commitTask;  // wakeMu
  std::jthread abortTask;   // wakeMu
};

}  // namespace quarrix::desktop
