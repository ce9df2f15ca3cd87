/*
 * Decides whether a received Start request may run, checking its version, account, session, stream
 * and expiry first and its idle policy second.
 */
#include "internal/ownerexec/protocol.h"

#include <algorithm>

#include "internal/protocol/stream_types.h"
#include "internal/state/state.h"

namespace quarrix::ownerexec {

namespace {

// Exactly 32 lowercase hexadecimal digits; uppercase is refused, so an identifier has one
// spelling.
bool SessionIdentifier(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

base::Status Start::Validate(std::string_view expected_account, base::WallTime now) const {
  const int64_t t = base::UnixSeconds(now);
  const int64_t latest = base::UnixSeconds(now + kMaxStartLifetime);
  // The expiry must lie in (now, now + 30 minutes]: at 1800000000 that is 1800000001 to
  // 1800001800. All these failures share one message, which does not tell which check failed.
  if ((Version != kVersion && Version != kVersionIdle) ||
      !state::ValidOwnerAccount(expected_account) || Account != expected_account ||
      !SessionIdentifier(SessionID) ||
      (Stream != protocol::kStreamShell && Stream != protocol::kStreamFile) || ExpiresAt <= t ||
      ExpiresAt > latest) {
    return base::Error("invalid native Owner execution request");
  }
  // Version 2 exists only for shells with an idle limit of 1 to 7200 seconds, and version 1 must
  // leave the field at 0.
  if (Version == kVersionIdle) {
    if (Stream != protocol::kStreamShell || IdleSeconds < 1 || IdleSeconds > kMaxIdleSeconds) {
      return base::Error("invalid Owner idle policy");
    }
  } else if (IdleSeconds != 0) {
    return base::Error("idle policy requires Owner protocol v2");
  }
  return base::Ok();
}

}  // namespace quarrix::ownerexec
