/*
 * Builds and checks the requests for privileged actions. NewRequest fills in a random identifier
 * and nonce, works out the expiry and passes the result through ValidateRequest, so new and
 * received requests can be held to the same rules. The checks run in a fixed order, metadata,
 * target, expiry, then limit, and the first that fails decides the error.
 */
#include "internal/privileged/protocol.h"

#include <algorithm>
#include <array>

#include "internal/base/encoding.h"

namespace quarrix::privileged {

namespace {

// The complete list of accepted actions; one missing here is refused whatever its other fields
// hold.
constexpr std::array<std::string_view, 3> kActions = {kActionStatus, kActionRestart,
                                                      kActionJournalTail};
constexpr std::string_view kUnitSuffix = ".service";

// Plain range comparisons keep the result independent of the locale, and upper-case digits are
// refused.
bool LowerHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ^[A-Za-z0-9_.@:-]{1,128}\.service$
bool ValidUnit(std::string_view unit) {
  if (!unit.ends_with(kUnitSuffix)) return false;
  // For "nginx.service" the name is "nginx"; for ".service" it is empty and refused below.
  const std::string_view name = unit.substr(0, unit.size() - kUnitSuffix.size());
  return !name.empty() && name.size() <= kMaxUnitPrefix &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '@' || c == ':' || c == '-';
         });
}

}  // namespace

bool IsSupportedAction(std::string_view action) {
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

base::Result<Request> NewRequest(std::string_view action, std::string_view resource,
                                 uint16_t limit, base::Duration lifetime) {
  if (lifetime <= base::Duration::zero() || lifetime > kMaxLifetime) {
    return base::Error("privileged action lifetime must be between zero and two minutes");
  }
  Request req;
  // 16 random bytes give the 32 hexadecimal digits that LowerHex32 asks for.
  req.RequestID = TRY(base::RandomHex(16));
  req.Nonce = TRY(base::RandomBytes(kNonceSize));
  req.Version = kVersion;
  req.Action = std::string(action);
  req.Resource = std::string(resource);
  req.Limit = limit;
  const base::WallTime now = base::WallClock::now();
  req.ExpiresAtUnix =
      base::UnixSeconds(now + std::chrono::duration_cast<base::WallClock::duration>(lifetime));
  // Passing the same now measures the expiry and its bounds from one instant.
  TRY(ValidateRequest(now, req));
  return req;
}

base::Status ValidateRequest(base::WallTime now, const Request& req) {
  if (now == base::WallTime{}) now = base::WallClock::now();
  if (req.Version != kVersion || !LowerHex32(req.RequestID) || req.Nonce.size() != kNonceSize) {
    return base::Error("invalid privileged action request metadata");
  }
  if (!IsSupportedAction(req.Action) || !ValidUnit(req.Resource)) {
    return base::Error("invalid privileged action or resource");
  }
  const int64_t current = base::UnixSeconds(now);
  const int64_t latest = base::UnixSeconds(
      now + std::chrono::duration_cast<base::WallClock::duration>(kMaxLifetime));
  // With current at 1000, latest is 1120: expiries from 1001 to 1120 pass, while 1000 and 1121
  // fail.
  if (req.ExpiresAtUnix <= current || req.ExpiresAtUnix > latest) {
    return base::Error("privileged action request is expired or exceeds lifetime");
  }
  if (req.Action == kActionJournalTail) {
    if (req.Limit < 1 || req.Limit > kMaxJournalLines) {
      return base::Error("journal tail limit must be between 1 and 500");
    }
  } else if (req.Limit != 0) {
    // A stray limit is refused instead of being ignored.
    return base::Error("limit is only valid for journal.tail");
  }
  return base::Ok();
}

}  // namespace quarrix::privileged
