// Delegation: a directly paired console lends part of its access to another
// admin identity for at most 30 days, and may later revoke the grant. The
// delegate installs a verified grant as a delegated pairing record.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/types.h"
#include "internal/state/types.h"

namespace quarrix::authorization {

inline constexpr uint16_t kVersion = 1;
inline constexpr std::string_view kProfile = identity::kProfile;
inline constexpr int64_t kMaxDelegationSeconds = 30 * 24 * 3600;
// How far the start of a new grant may lie from the signing time.
inline constexpr base::Duration kStartSkew = std::chrono::minutes(2);
// How far a received grant may start before its issue time.
inline constexpr int64_t kIssueSkewSeconds = 120;
inline constexpr size_t kMaxReasonLength = 128;

// Signs a grant for the delegate over the agent of the issuer's direct
// pairing. A zero start means now; end is exclusive.
base::Result<state::SignedDelegation> SignDelegation(
    base::WallTime start, base::WallTime end, base::WallTime now, const identity::Bundle& issuer,
    const identity::Secrets& issuer_secrets, const state::PairingRecord& pairing,
    const identity::Bundle& delegate, const state::Permission& requested);

// Checks a grant's form, identities, window at time now and signature.
// Whether its permissions lie within the issuer's own pairing cannot be
// seen here.
base::Status VerifyDelegation(base::WallTime now, const state::SignedDelegation& signed_grant);

// The delegated pairing record for this console, after verifying the grant.
// The caller stores it with PutPairing.
base::Result<state::PairingRecord> InstallForDelegate(base::WallTime now, const state::Data& local,
                                                      const state::SignedDelegation& signed_grant);

// Signs the revocation of a grant this console issued. The grant itself is
// not verified again, so an expired grant can still be revoked.
base::Result<state::SignedDelegationRevocation> SignRevocation(
    std::string_view reason, base::WallTime now, const identity::Bundle& issuer,
    const identity::Secrets& issuer_secrets, const state::SignedDelegation& signed_grant);

// SHA-256 of the canonical CBOR of the whole signed grant, proof included.
base::Result<identity::Digest> GrantDigest(const state::SignedDelegation& signed_grant);

}  // namespace quarrix::authorization
