#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/time.h"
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
    if (errno == ENOENT) return names;
    return base::Errorf("%s: %w", dir, base::ErrnoError(errno));
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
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
  for (const std::string& name : names) {
    if (!RE2::FullMatch(name, patterns().LowerHex32)) continue;
    if (rows.size() >= kMaxSavedRows) return base::Error("too many installation records");
    // A half-written or damaged invitation is skipped.
    base::Result<InstallationInvitation> inv = readInvitation(root, name);
    if (!inv) continue;
    SavedInstallation row{.ID = inv->ID,
                          .Subject = inv->Subject,
                          .Platform = inv->Platform + "-" + inv->Architecture,
                          .ExpiresAt = inv->ExpiresAt,
                          .State = "awaiting_verification"};
    if (now >= inv->ExpiresAt) row.State = "expired";
    if (readPrivateInvitationFile(base::JoinPath(base::JoinPath(root, name), "completed.json"),
                                  kCompletedLimit)) {
      row.State = "completed";
    }
    rows.push_back(std::move(row));
  }
  // Hosted preparation checkpoints join this list with the hosted service.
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
  std::unique_lock step(core.onboardingMu, std::try_to_lock);
  if (!step.owns_lock()) return base::Error("an installation step is already running");
  base::Result<InstallationInvitation> inv = readInvitation(onboardingRoot(), id);
  if (!inv) {
    // Only a hosted preparation could continue it; none is listed here.
    TRY(ListSavedInstallations());
    return base::Error("installation is expired or unavailable; no new request was created");
  }
  if (UnixNow(core.now) >= inv->ExpiresAt) {
    return base::Error("installation invitation expired; prepare a new invitation explicitly");
  }
  struct stat st {};
  const std::string hosted = base::JoinPath(base::JoinPath(onboardingRoot(), id), "hosted.json");
  if (::lstat(hosted.c_str(), &st) != 0 && errno == ENOENT) return inv;
  return base::Error("not-built: hosted installations are not part of this build yet");
}

base::Status Onboarding::ApproveInstallation(std::string id, std::string fingerprint) {
  TRY(approveInstallation(id, fingerprint));
  const std::string completed_at = base::FormatRFC3339Nano(core.now());
  const std::string body = "{\"completed_at\":\"" + completed_at + "\",\"version\":1}";
  return opsaccount::SecretWrite(
      base::JoinPath(base::JoinPath(onboardingRoot(), id), "completed.json"), base::AsBytes(body));
}

}  // namespace quarrix::desktop
