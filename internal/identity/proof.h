// Dual-signature proofs: every statement an endpoint makes in its own name
// carries an Ed25519 and an ML-DSA-65 signature, and both must verify.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/identity/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::identity {

inline constexpr std::string_view kProofPolicy = "classical+pqc-required";

// Context labels of the protocol steps that sign.
inline constexpr std::string_view kContextPairingRequest = "quarrix/pairing/request/v1";
inline constexpr std::string_view kContextPairingResponse = "quarrix/pairing/response/v1";
inline constexpr std::string_view kContextPairingConfirmation = "quarrix/pairing/confirmation/v1";
inline constexpr std::string_view kContextPairingReceipt = "quarrix/pairing/receipt/v1";
inline constexpr std::string_view kContextDelegation = "quarrix/authorization/delegation/v1";
inline constexpr std::string_view kContextRevocation = "quarrix/authorization/revocation/v1";
inline constexpr std::string_view kContextSessionAdmin = "quarrix/session/admin-dual-identity/v1";
inline constexpr std::string_view kContextSessionAgent = "quarrix/session/agent-dual-identity/v1";

inline constexpr size_t kMaxProofContext = 128;
inline constexpr size_t kMaxProofMessage = 32768;

struct Signature {
  std::string Algorithm;
  std::string KeyID;
  base::Bytes Bytes;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "algorithm", &Signature::Algorithm),
                           base::F(2, "key_id", &Signature::KeyID),
                           base::F(3, "bytes", &Signature::Bytes));
  }
  bool operator==(const Signature&) const = default;
};

struct ProofSet {
  std::string Policy;
  std::string Context;
  std::vector<Signature> Signatures;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "policy", &ProofSet::Policy),
                           base::F(2, "context", &ProofSet::Context),
                           base::F(3, "signatures", &ProofSet::Signatures));
  }
  bool operator==(const ProofSet&) const = default;
};

// Signs message under the context label with both keys of the identity.
base::Result<ProofSet> SignProof(const Bundle& signer, const Secrets& secrets,
                                 std::string_view context, base::ByteView message);

// Accepts only a proof holding one valid signature of each kind by the
// claimed signer, made under exactly the expected context. Does not look at
// the bundle's validity window.
base::Status VerifyProof(const Bundle& signer, std::string_view context, base::ByteView message,
                         const ProofSet& proof);

// The secrets are sound and belong to the bundle (validity window ignored).
base::Status ValidateSecretsForBundle(const Bundle& bundle, const Secrets& secrets);

}  // namespace quarrix::identity
