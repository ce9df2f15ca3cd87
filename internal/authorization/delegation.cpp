// Signing a delegation grant and the permission rules behind it.
#include <algorithm>

#include "internal/authorization/authorization.h"
#include "internal/authorization/steps.h"
#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/identity/proof.h"
#include "internal/state/state.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::authorization {

namespace {

// Sorting puts equal strings side by side, the only repeats std::unique removes: {"b", "a", "b"}
// becomes {"a", "b"}. The list is taken by value, so the caller's stays as it was.
std::vector<std::string> sortedUnique(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Each requested entry needs one parent entry that covers it. An empty request passes even against
// an empty parent; a non-empty one against an empty parent fails.
bool within(const std::vector<std::string>& requested, const std::vector<std::string>& parent,
            bool (*covers)(const std::string& parent, const std::string& wanted)) {
  return std::all_of(requested.begin(), requested.end(), [&](const std::string& wanted) {
    return std::any_of(parent.begin(), parent.end(),
                       [&](const std::string& p) { return covers(p, wanted); });
  });
}

// The match must end at a path separator: "/srv" covers "/srv" and "/srv/a" but not "/srv2", where
// the character after the prefix is '2'. The size test keeps the index within wanted.
bool rootCovers(const std::string& parent, const std::string& wanted) {
  return wanted == parent || (wanted.size() > parent.size() && wanted.starts_with(parent) &&
                              wanted[parent.size()] == '/');
}

bool targetCovers(const std::string& parent, const std::string& wanted) { return wanted == parent; }

// 16 bytes give 32 hex digits, the GrantID length VerifyDelegation demands.
base::Result<std::string> randomID() { return base::HexEncode(TRY(base::RandomBytes(16))); }

// Nanoseconds since the epoch, wide enough that no bound overflows.
__int128 nanos(base::WallTime t) { return t.time_since_epoch().count(); }

bool validWindow(base::WallTime start, base::WallTime end, base::WallTime now) {
  const __int128 skew = std::chrono::nanoseconds(kStartSkew).count();
  const __int128 longest = __int128{kMaxDelegationSeconds} * 1'000'000'000;
  const __int128 s = nanos(start), e = nanos(end), n = nanos(now);
  // The start may differ from now by the skew in either direction, and a window of exactly the
  // longest length still passes.
  if (s < n - skew || s > n + skew || e <= s || e - s > longest) return false;
  // The grant carries whole seconds; a window that rounds to nothing could
  // be signed but never verified.
  return base::UnixSeconds(end) > base::UnixSeconds(start);
}

}  // namespace

bool sameBundle(const identity::Bundle& a, const identity::Bundle& b) {
  auto da = a.Digest();
  auto db = b.Digest();
  return da && db && *da == *db;
}

// SignDelegation signs this form, so the order of a request and its repeats leave no trace in the
// grant.
state::Permission normalizePermissions(const state::Permission& p) {
  state::Permission out = p;
  out.FileRoots = sortedUnique(p.FileRoots);
  out.TCPTargets = sortedUnique(p.TCPTargets);
  out.PrivilegedActions = sortedUnique(p.PrivilegedActions);
  return out;
}

bool permissionSubset(const state::Permission& requested, const state::Permission& parent) {
  // Refused whatever the parent holds: an issuer that has a privileged action itself still cannot
  // pass it on.
  if (!requested.OwnerAccount.empty() || !requested.PrivilegedActions.empty()) return false;
  // A flag may be dropped on the way down but not gained.
  if ((requested.Diagnostic && !parent.Diagnostic) || (requested.Shell && !parent.Shell)) {
    return false;
  }
  return within(requested.FileRoots, parent.FileRoots, rootCovers) &&
         within(requested.TCPTargets, parent.TCPTargets, targetCovers);
}

// All checks on roles, pairing, identities, permissions and window come before the grant is filled
// in, so a refused request never reaches the signing key.
base::Result<state::SignedDelegation> SignDelegation(
    base::WallTime start, base::WallTime end, base::WallTime now, const identity::Bundle& issuer,
    const identity::Secrets& issuer_secrets, const state::PairingRecord& pairing,
    const identity::Bundle& delegate, const state::Permission& requested) {
  const identity::Bundle& agent = pairing.Peer;
  if (issuer.Role != identity::kRoleAdmin || agent.Role != identity::kRoleAgent ||
      delegate.Role != identity::kRoleAdmin) {
    return base::Error("delegation requires an Admin issuer, Admin delegate, and paired Agent");
  }
  // InstallForDelegate gives its records the delegated prefix, so this test stops a delegate from
  // delegating further: chains are one step long.
  if (pairing.Status != state::kPairingPaired ||
      pairing.PairingID.starts_with(state::kDelegatedPairingPrefix)) {
    return base::Error("only a directly paired Admin may delegate");
  }
  if (issuer.Namespace != agent.Namespace || delegate.Namespace != issuer.Namespace) {
    return base::Error("delegation identities must share a namespace");
  }
  if (auto st = issuer.Validate(now); !st) return base::Errorf("issuer identity: %w", st.error());
  if (auto st = delegate.Validate(now); !st) {
    return base::Errorf("delegate identity: %w", st.error());
  }
  if (auto st = agent.Validate(now); !st) return base::Errorf("Agent identity: %w", st.error());

  // The same normalized copy is validated, compared with the pairing and signed, so what was
  // checked is what the grant says.
  const state::Permission permissions = normalizePermissions(requested);
  TRY(state::ValidatePermissions(permissions));
  if (!permissionSubset(permissions, pairing.Permissions)) {
    return base::Error("delegated permissions exceed the issuer's direct Agent pairing");
  }
  // A zero start stands for now. It has to be replaced before the window check, which compares
  // start with now, and before it is written to the grant.
  if (identity::IsZeroTime(start)) start = now;
  if (!validWindow(start, end, now)) {
    return base::Error("delegation validity must start now and be no longer than 30 days");
  }

  state::SignedDelegation out;
  state::DelegationGrant& g = out.Grant;
  g.GrantID = TRY(randomID());
  g.Version = kVersion;
  g.Issuer = issuer;
  g.Delegate = delegate;
  g.Agent = agent;
  g.Permissions = permissions;
  g.MinimumProfile = std::string(kProfile);
  g.ParentPairingID = pairing.PairingID;
  // The start may lie slightly before now, so NotBeforeUnix can be smaller than this;
  // validInterval allows for that with kIssueSkewSeconds.
  g.IssuedAtUnix = base::UnixSeconds(now);
  g.NotBeforeUnix = base::UnixSeconds(start);
  g.NotAfterUnix = base::UnixSeconds(end);
  // The proof covers the encoded grant, so every field must be set by here: a later change would
  // make VerifyDelegation encode a different message. The delegation context differs from the one
  // SignRevocation uses, which keeps the two kinds of proof apart.
  const base::Bytes message = TRY(codec::Marshal(g));
  out.Proof =
      TRY(identity::SignProof(issuer, issuer_secrets, identity::kContextDelegation, message));
  return out;
}

}  // namespace quarrix::authorization
