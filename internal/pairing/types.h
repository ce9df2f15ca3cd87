// The four pairing messages. Each travels as a file holding exactly its
// canonical CBOR; each after the first is bound to the earlier ones through
// digests and a transcript hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/bytes.h"
#include "internal/base/record.h"
#include "internal/identity/proof.h"
#include "internal/identity/types.h"
#include "internal/state/types.h"

namespace quarrix::pairing {

inline constexpr uint16_t kVersion = 1;
// The connection profile both sides agree on; a direct pairing requires it.
inline constexpr std::string_view kProfile = identity::kProfile;
inline constexpr int64_t kRequestLifetimeSeconds = 900;
// Tolerance for a device clock that lags the console's.
inline constexpr int64_t kClockSkewSeconds = 60;
inline constexpr size_t kNonceSize = 32;
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kPairingIDBytes = 16;

// Made and signed by the console.
struct Request {
  uint16_t Version = 0;
  std::string PairingID;
  int64_t CreatedAtUnix = 0;
  int64_t ExpiresAtUnix = 0;
  identity::Bundle Admin;
  base::Bytes ExpectedAgentDigest;
  base::Bytes Nonce;
  identity::ProofSet Proof;

  static constexpr auto Fields() {
    using base::F;
    using base::kNoJSON;
    using R = Request;
    return base::FieldList(F(1, "", &R::Version, kNoJSON), F(2, "", &R::PairingID, kNoJSON),
                           F(3, "", &R::CreatedAtUnix, kNoJSON),
                           F(4, "", &R::ExpiresAtUnix, kNoJSON), F(5, "", &R::Admin, kNoJSON),
                           F(6, "", &R::ExpectedAgentDigest, kNoJSON), F(7, "", &R::Nonce, kNoJSON),
                           F(8, "", &R::Proof, kNoJSON));
  }
  bool operator==(const Request&) const = default;
};

// Made and signed by the agent.
struct Response {
  uint16_t Version = 0;
  base::Bytes RequestDigest;
  identity::Bundle Agent;
  state::Permission Permissions;
  std::string Profile;
  base::Bytes AgentNonce;
  identity::ProofSet Proof;

  static constexpr auto Fields() {
    using base::F;
    using base::kNoJSON;
    using R = Response;
    return base::FieldList(F(1, "", &R::Version, kNoJSON), F(2, "", &R::RequestDigest, kNoJSON),
                           F(3, "", &R::Agent, kNoJSON), F(4, "", &R::Permissions, kNoJSON),
                           F(5, "", &R::Profile, kNoJSON), F(6, "", &R::AgentNonce, kNoJSON),
                           F(7, "", &R::Proof, kNoJSON));
  }
  bool operator==(const Response&) const = default;
};

// Made and signed by the console.
struct Confirmation {
  uint16_t Version = 0;
  base::Bytes ResponseDigest;
  identity::ProofSet Proof;

  static constexpr auto Fields() {
    using base::F;
    using base::kNoJSON;
    using R = Confirmation;
    return base::FieldList(F(1, "", &R::Version, kNoJSON), F(2, "", &R::ResponseDigest, kNoJSON),
                           F(3, "", &R::Proof, kNoJSON));
  }
  bool operator==(const Confirmation&) const = default;
};

// Made and signed by the agent.
struct Receipt {
  uint16_t Version = 0;
  base::Bytes ConfirmationDigest;
  identity::ProofSet Proof;

  static constexpr auto Fields() {
    using base::F;
    using base::kNoJSON;
    using R = Receipt;
    return base::FieldList(F(1, "", &R::Version, kNoJSON),
                           F(2, "", &R::ConfirmationDigest, kNoJSON), F(3, "", &R::Proof, kNoJSON));
  }
  bool operator==(const Receipt&) const = default;
};

}  // namespace quarrix::pairing
