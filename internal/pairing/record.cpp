// The pairing record the console stores after Confirm and after Complete.
#include <algorithm>

#include "internal/pairing/steps.h"

namespace quarrix::pairing {

// Sorting has to come first, because std::unique drops only adjacent repeats: {b, a, b} sorts to
// a, b, b and ends as a, b.
std::vector<std::string> sortedUnique(const std::vector<std::string>& list) {
  std::vector<std::string> out = list;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Starts from a copy, so fields not named here pass through as granted. Grants that differ only in
// the order or repetition of these lists come out the same.
state::Permission normalizePermissions(const state::Permission& granted) {
  state::Permission p = granted;
  // A direct pairing always records diagnostic access, whatever the
  // response says.
  p.Diagnostic = true;
  p.FileRoots = sortedUnique(granted.FileRoots);
  p.TCPTargets = sortedUnique(granted.TCPTargets);
  p.PrivilegedActions = sortedUnique(granted.PrivilegedActions);
  return p;
}

base::Result<state::PairingRecord> recordFor(std::string_view pairing_id, std::string_view status,
                                             base::WallTime at, const identity::Bundle& agent,
                                             const state::Permission& granted) {
  // Replaced before any use, so UpdatedAtUnix below gets the current time.
  if (identity::IsZeroTime(at)) at = base::WallClock::now();
  // Taken from the same bundle that goes into Peer, so the two agree; if it fails, no record is
  // returned.
  const identity::Digest digest = TRY(agent.Digest());
  state::PairingRecord r;
  r.Peer = agent;
  r.PeerBundleDigest.assign(digest.begin(), digest.end());
  r.Status = std::string(status);
  r.Permissions = normalizePermissions(granted);
  r.MinimumProfile = std::string(kProfile);
  r.PairingID = std::string(pairing_id);
  r.UpdatedAtUnix = base::UnixSeconds(at);
  return r;
}

}  // namespace quarrix::pairing
