/*
 * Guards the desktop behind one local authentication and reports a healthy start while an update
 * is on trial. Unlock first requires the trial's transaction to be committed, then authenticates,
 * then starts the background checks once. AcknowledgeUpdateStartup needs no unlock: it writes the
 * digest of the running executable into the trial's job directory.
 */
#include "internal/desktop/access.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {
namespace {

constexpr size_t kMaxTransaction = 1 << 20;

// A missing, oversized, malformed or uncommitted transaction file gives the same retry message, so
// the caller can't tell these apart.
base::Status TrialCommitted(const std::string& job_dir) {
  const base::Error pending("update startup validation is finishing; try again shortly");
  auto raw = base::ReadFileLimited(base::JoinPath(job_dir, "transaction.json"),
                                   {.limit = kMaxTransaction, .require_private = false});
  if (!raw) return pending;
  auto doc = base::ParseJSON(base::AsString(*raw));
  if (!doc || doc->kind() != base::JsonValue::Kind::kObject) return pending;
  const base::JsonValue* state = doc->Find("state");
  if (!state || state->kind() != base::JsonValue::Kind::kString || state->Text() != "committed") {
    return pending;
  }
  return base::Ok();
}

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::ErrnoError(errno);
  // readlink cuts a long path without an error, so a completely filled buffer may hold only part
  // of it.
  if (static_cast<size_t>(n) == buf.size()) return base::Error("executable path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Lowercase hexadecimal SHA-256 of the file.
base::Result<std::string> FileDigest(const std::string& path) {
  const tls::cryptoutil::Digest256 d = TRY(tls::cryptoutil::HashFile(path, true));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

}  // namespace

constinit const base::Error ErrDesktopLocked{
    base::Sentinel{}, "desktop-locked: unlock with this computer's local identity first"};

// mu_ stays held through the prompt, so a concurrent IsUnlocked waits for the outcome and a second
// Unlock does not prompt at the same time. The trial is checked before unlocked_, so it applies to
// repeated calls as well.
base::Status Access::Unlock() {
  std::lock_guard lock(mu_);
  if (!app_->core().UpdateTrial().empty()) TRY(TrialCommitted(app_->core().UpdateTrial()));
  if (unlocked_) return base::Ok();
  if (!authenticate_) {
    return base::Error(
        "local-authentication-failed: authentication was cancelled, unavailable or timed out; "
        "Desktop remains locked");
  }
  TRY(authenticate_());
  unlocked_ = true;
  // The hooks run with mu_ still held.
  if (!started_) {
    started_ = true;
    if (app_->core().hooks().startChecks) app_->core().hooks().startChecks(*app_);
    if (app_->core().hooks().startDesktopUpdateChecks) app_->core().hooks().startDesktopUpdateChecks(*app_);
  }
  return base::Ok();
}

bool Access::IsUnlocked() {
  std::lock_guard lock(mu_);
  return unlocked_;
}

base::Status Access::requireUnlocked() {
  if (!IsUnlocked()) return ErrDesktopLocked;
  return base::Ok();
}

base::Status Access::AcknowledgeUpdateStartup() {
  if (app_ == nullptr || app_->core().UpdateTrial().empty()) return base::Ok();
  std::string exe = TRY(ExecutablePath());
  std::string digest = TRY(FileDigest(exe));
  return base::WriteFileAtomic(base::JoinPath(app_->core().UpdateTrial(), "healthy"),
                               base::AsBytes(digest), {.mode = 0600});
}

}  // namespace quarrix::desktop
