/*
 * Lists, resumes and completes installations from what is on disk. The listing merges two sources,
 * invitation folders first and hosted checkpoints second, and derives each row's state from the
 * clock and the files present. Resuming prefers the invitation and falls back to the listing to
 * find a checkpoint that can continue. Approval leaves a completed.json in the invitation folder,
 * which later listings read as the completed state.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/desktop/onboarding/hosted.h"
#include "internal/desktop/onboarding/internal.h"
#include "internal/desktop/onboarding/onboarding.h"
#include "internal/desktop/patterns.h"
#include "internal/desktop/private_file.h"
#include "internal/opsaccount/opsaccount.h"

namespace quarrix::desktop {
namespace {

constexpr size_t kMaxSavedRows = 256;

// The names in dir in name order; a missing folder has none.
base::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing folder gives an empty list, so a first run lists nothing instead of failing; other
    // open errors are returned.
    if (errno == ENOENT) return names;
    return base::Errorf("%s: %w", dir, base::ErrnoError(errno));
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps the listing the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

int64_t UnixNow(const base::NowFunc& now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

}  // namespace

base::Result<std::vector<SavedInstallation>> Onboarding::ListSavedInstallations() {
  const std::string root = onboardingRoot();
  const std::vector<std::string> names = TRY(SortedNames(root));
  const int64_t now = UnixNow(core.now);
  std::vector<SavedInstallation> rows;
  std::set<std::string> listed;
  for (const std::string& name : names) {
    if (!RE2::FullMatch(name, patterns().LowerHex32)) continue;
    // The check comes before the read, so 256 rows fit and one more matching name fails the whole
    // listing, even if its invitation is damaged.
    if (rows.size() >= kMaxSavedRows) return base::Error("too many installation records");
    // A half-written or damaged invitation is skipped.
    base::Result<InstallationInvitation> inv = readInvitation(root, name);
    if (!inv) continue;
    SavedInstallation row{.ID = inv->ID,
                          .Subject = inv->Subject,
                          .Platform = inv->Platform + "-" + inv->Architecture,
                          .ExpiresAt = inv->ExpiresAt,
                          .State = "awaiting_verification"};
    // The expiry second itself counts as expired: with ExpiresAt 1000, a clock at 1000 gives
    // "expired" and 999 does not.
    if (now >= inv->ExpiresAt) row.State = "expired";
    // Only a successful read matters here, not the content. It runs after the expiry test so that
    // a completed installation stays "completed" once its invitation has run out.
    if (readPrivateInvitationFile(base::JoinPath(base::JoinPath(root, name), "completed.json"),
                                  kCompletedLimit)) {
      row.State = "completed";
    }
    listed.insert(row.ID);
    rows.push_back(std::move(row));
  }
  // Hosted requests the service accepted whose invitation folder is not
  // written yet (or was cut short): they continue from their checkpoints.
  const std::string checkpoints =
      base::JoinPath(base::DirName(core.ConfigPath()), "onboarding-preparations");
  const std::vector<std::string> saved_names = TRY(SortedNames(checkpoints));
  for (const std::string& name : saved_names) {
    if (!name.ends_with(".json")) continue;
    if (rows.size() >= kMaxSavedRows) return base::Error("too many installation records");
    // Unlike a damaged invitation, a checkpoint that can't be read, parsed or validated fails the
    // whole listing.
    const base::Bytes raw =
        TRY(readPrivateInvitationFile(base::JoinPath(checkpoints, name), kHostedCheckpointLimit));
    hostedPreparation saved;
    if (!base::FromJSON(base::AsString(raw), saved) || saved.Version != 1)
      return base::Error("invalid installation checkpoint");
    const hostedInstallationResult& r = saved.Result;
    // The invitation folder wins over a checkpoint with the same ID, so an installation with both
    // gets one row.
    if (listed.contains(r.ID)) continue;
    if (!validHostedResultMetadata(r.Subject, r.Platform, r))
      return base::Error("invalid saved installation");
    rows.push_back({.ID = r.ID,
                    .Subject = r.Subject,
                    .Platform = r.Platform,
                    .ExpiresAt = r.ExpiresAt,
                    .State = now >= r.ExpiresAt ? "expired" : "preparing"});
  }
  // Latest expiry first. The stable sort leaves ties in insertion order: invitation rows before
  // checkpoint rows, each group by file name.
  std::stable_sort(rows.begin(), rows.end(), [](const SavedInstallation& a,
                                                const SavedInstallation& b) {
    return a.ExpiresAt > b.ExpiresAt;
  });
  return rows;
}

base::Result<InstallationInvitation> Onboarding::ResumeInstallation(std::string id) {
  if (!RE2::FullMatch(id, patterns().LowerHex32)) {
    return base::Error("invalid installation identity");
  }
  // A second step fails at once instead of waiting. The lock is held until return, so createHosted
  // below runs with onboardingMu already taken.
  std::unique_lock step(core.onboardingMu, std::try_to_lock);
  if (!step.owns_lock()) return base::Error("an installation step is already running");
  base::Result<InstallationInvitation> inv = readInvitation(onboardingRoot(), id);
  if (!inv) {
    // An accepted hosted request continues without asking the service again.
    const std::vector<SavedInstallation> rows = TRY(ListSavedInstallations());
    for (const SavedInstallation& row : rows) {
      // An expired checkpoint is listed as "expired", so it doesn't match here and ends in the
      // error below.
      if (row.ID == id && row.State == "preparing") return createHosted(row.Subject, row.Platform, id);
    }
    return base::Error("installation is expired or unavailable; no new request was created");
  }
  if (UnixNow(core.now) >= inv->ExpiresAt) {
    return base::Error("installation invitation expired; prepare a new invitation explicitly");
  }
  struct stat st {};
  const std::string hosted = base::JoinPath(base::JoinPath(onboardingRoot(), id), "hosted.json");
  // Only a definite absence of hosted.json skips the hosted check. Any other lstat error goes on
  // to the check, as does a dangling symlink, since lstat doesn't follow links.
  if (::lstat(hosted.c_str(), &st) != 0 && errno == ENOENT) return inv;
  const auto& check = core.hooks().checkHostedResume;
  if (!check) return base::Error("not-built: hosted installations are not part of this build yet");
  TRY(check(core.app(), id));
  return inv;
}

base::Status Onboarding::ApproveInstallation(std::string id, std::string fingerprint) {
  // Approval must succeed first: TRY returns on failure, before completed.json is written.
  TRY(approveInstallation(id, fingerprint));
  const std::string completed_at = base::FormatRFC3339Nano(core.now());
  const std::string body = "{\"completed_at\":\"" + completed_at + "\",\"version\":1}";
  return opsaccount::SecretWrite(
      base::JoinPath(base::JoinPath(onboardingRoot(), id), "completed.json"), base::AsBytes(body));
}

}  // namespace quarrix::desktop
