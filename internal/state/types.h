// The records of the admin state file: the console's own identity, its
// pairings with peers and the delegation grants it accepted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/record.h"
#include "internal/identity/proof.h"
#include "internal/identity/types.h"

namespace quarrix::state {

// Declares the persisted state as plain value types, each naming its members for encoding in a
// Fields() table. Data is the root: it holds the local identity and two maps, one of pairings and
// one of delegations, and a delegation record wraps a signed grant plus, once revoked, its signed
// revocation. The types enforce nothing themselves; validate checks map keys, limits and whether a
// status fits the rest of its record. A new member therefore needs its entry in Fields() and, if
// it has rules, a check in validate.
inline constexpr int kSchemaVersion = 2;
// Revoked and pending records count too, since validate looks at the map's size: 256 entries pass,
// 257 make the whole state invalid.
inline constexpr size_t kMaxPairings = 256;
inline constexpr size_t kMaxDelegations = 256;

// "pending" (confirmed here, receipt not yet verified), "paired" or "revoked".
using PairingStatus = std::string;
inline constexpr std::string_view kPairingPending = "pending";
inline constexpr std::string_view kPairingPaired = "paired";
inline constexpr std::string_view kPairingRevoked = "revoked";

// "active" or "revoked".
using DelegationStatus = std::string;
inline constexpr std::string_view kDelegationActive = "active";
inline constexpr std::string_view kDelegationRevoked = "revoked";

// The one non-empty AuthorizationKind that validate accepts; it makes the issuer, authorization id
// and validity window mandatory.
inline constexpr std::string_view kAuthorizationDelegation = "delegation";
// Joined with the AuthorizationID to form a delegated pairing's PairingID, so id "g1" gives
// "delegation:g1".
inline constexpr std::string_view kDelegatedPairingPrefix = "delegation:";
inline constexpr std::string_view kDirectMinimumProfile = "quarrix-v1-x25519mlkem768-ed25519";

// What a device grants to an admin. Inside signed CBOR its keys are texts.
struct Permission {
  std::string OwnerAccount;
  bool Diagnostic = false;
  bool Shell = false;
  std::vector<std::string> FileRoots;
  std::vector<std::string> TCPTargets;
  std::vector<std::string> PrivilegedActions;

  static constexpr bool kTextKeys = true;
  static constexpr auto Fields() {
    using base::kOmitEmpty;
    using base::TF;
    // The two flags lack kOmitEmpty, so a false is written out, while an empty account or list
    // leaves no entry.
    return base::FieldList(
        TF("OwnerAccount", "owner_account", &Permission::OwnerAccount, kOmitEmpty),
        TF("diagnostic", "diagnostic", &Permission::Diagnostic),
        TF("shell", "shell", &Permission::Shell),
        TF("file_roots", "file_roots", &Permission::FileRoots, kOmitEmpty),
        TF("tcp_targets", "tcp_targets", &Permission::TCPTargets, kOmitEmpty),
        TF("privileged_actions", "privileged_actions", &Permission::PrivilegedActions, kOmitEmpty));
  }
  // Compares lists element by element, so the same file roots in another order count as different
  // permissions.
  bool operator==(const Permission&) const = default;
};

// One trusted peer, keyed in Data::Pairings by PeerKey(Peer).
struct PairingRecord {
  identity::Bundle Peer;
  // Must equal the digest recomputed from Peer, so code that changes Peer has to refresh this
  // field before the state is validated.
  base::Bytes PeerBundleDigest;
  PairingStatus Status;
  Permission Permissions;
  std::string MinimumProfile;
  std::string PairingID;
  // Has to be above zero; a record left at the default is rejected.
  int64_t UpdatedAtUnix = 0;
  // Empty or "delegation". When empty, validation ignores the five fields after it.
  std::string AuthorizationKind;
  std::string AuthorizationID;
  std::string IssuerSubject;
  std::string IssuerInstance;
  // For a delegated pairing the window must satisfy 0 < NotBeforeUnix < NotAfterUnix, so equal
  // bounds are refused.
  int64_t NotBeforeUnix = 0;
  int64_t NotAfterUnix = 0;

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = PairingRecord;
    // The authorization fields are left out when empty or zero, so a pairing without a delegation
    // is stored without them.
    return base::FieldList(J("peer", &R::Peer), J("peer_bundle_digest", &R::PeerBundleDigest),
                           J("status", &R::Status), J("permissions", &R::Permissions),
                           J("minimum_profile", &R::MinimumProfile), J("pairing_id", &R::PairingID),
                           J("updated_at_unix", &R::UpdatedAtUnix),
                           J("authorization_kind", &R::AuthorizationKind, kJSONOmitEmpty),
                           J("authorization_id", &R::AuthorizationID, kJSONOmitEmpty),
                           J("issuer_subject", &R::IssuerSubject, kJSONOmitEmpty),
                           J("issuer_instance", &R::IssuerInstance, kJSONOmitEmpty),
                           J("not_before_unix", &R::NotBeforeUnix, kJSONOmitEmpty),
                           J("not_after_unix", &R::NotAfterUnix, kJSONOmitEmpty));
  }
  bool operator==(const PairingRecord&) const = default;
};

// Carries three complete identities, not references to pairings, so a stored grant can be read
// without looking up other records.
struct DelegationGrant {
  uint16_t Version = 0;
  std::string GrantID;
  identity::Bundle Issuer;
  identity::Bundle Delegate;
  identity::Bundle Agent;
  Permission Permissions;
  std::string MinimumProfile;
  std::string ParentPairingID;
  int64_t IssuedAtUnix = 0;
  int64_t NotBeforeUnix = 0;
  int64_t NotAfterUnix = 0;

  static constexpr auto Fields() {
    using base::F;
    using R = DelegationGrant;
    // Each number identifies its field alongside the name, so a new field should take an unused
    // number and existing ones should stay as they are.
    return base::FieldList(
        F(1, "version", &R::Version), F(2, "grant_id", &R::GrantID), F(3, "issuer", &R::Issuer),
        F(4, "delegate", &R::Delegate), F(5, "agent", &R::Agent),
        F(6, "permissions", &R::Permissions), F(7, "minimum_profile", &R::MinimumProfile),
        F(8, "parent_pairing_id", &R::ParentPairingID), F(9, "issued_at_unix", &R::IssuedAtUnix),
        F(10, "not_before_unix", &R::NotBeforeUnix), F(11, "not_after_unix", &R::NotAfterUnix));
  }
  bool operator==(const DelegationGrant&) const = default;
};

// Keeps the proof next to the grant it belongs to, so the stored record still holds what a later
// signature check needs.
struct SignedDelegation {
  DelegationGrant Grant;
  identity::ProofSet Proof;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "grant", &SignedDelegation::Grant),
                           base::F(2, "proof", &SignedDelegation::Proof));
  }
  bool operator==(const SignedDelegation&) const = default;
};

// Refers to its grant by id and digest instead of embedding it; the id must match the record that
// holds the revocation.
struct DelegationRevocation {
  uint16_t Version = 0;
  std::string GrantID;
  base::Bytes GrantDigest;
  int64_t RevokedAtUnix = 0;
  std::string Reason;

  static constexpr auto Fields() {
    using base::F;
    using R = DelegationRevocation;
    return base::FieldList(F(1, "version", &R::Version), F(2, "grant_id", &R::GrantID),
                           F(3, "grant_digest", &R::GrantDigest),
                           F(4, "revoked_at_unix", &R::RevokedAtUnix), F(5, "reason", &R::Reason));
  }
  bool operator==(const DelegationRevocation&) const = default;
};

struct SignedDelegationRevocation {
  DelegationRevocation Revocation;
  identity::ProofSet Proof;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "revocation", &SignedDelegationRevocation::Revocation),
                           base::F(2, "proof", &SignedDelegationRevocation::Proof));
  }
  bool operator==(const SignedDelegationRevocation&) const = default;
};

// One accepted delegation grant, keyed in Data::Delegations by its grant id.
struct DelegationRecord {
  SignedDelegation Delegation;
  DelegationStatus Status;
  // Must be positive and no later than UpdatedAtUnix: accepted at 100 and updated at 100 passes,
  // updated at 99 does not.
  int64_t AcceptedAtUnix = 0;
  int64_t UpdatedAtUnix = 0;
  // Empty while the status is "active" and required once it is "revoked", so a revocation has to
  // change both before the state is saved.
  std::optional<SignedDelegationRevocation> Revocation;

  static constexpr auto Fields() {
    using base::J;
    using R = DelegationRecord;
    return base::FieldList(J("delegation", &R::Delegation), J("status", &R::Status),
                           J("accepted_at_unix", &R::AcceptedAtUnix),
                           J("updated_at_unix", &R::UpdatedAtUnix),
                           J("revocation", &R::Revocation, base::kJSONOmitEmpty));
  }
  bool operator==(const DelegationRecord&) const = default;
};

// The whole state file.
struct Data {
  // The default of zero is not a valid version; a newly built Data must be given kSchemaVersion.
  int64_t SchemaVersion = 0;
  identity::Bundle Local;
  std::string SecretRef;
  // Since the key derives from the peer's identity, a change to its role, subject or device
  // instance means moving the record to a new key.
  std::map<std::string, PairingRecord> Pairings;
  std::map<std::string, DelegationRecord> Delegations;

  static constexpr auto Fields() {
    using base::J;
    // An empty delegation map is omitted from the file, whereas pairings has no such option.
    return base::FieldList(J("schema_version", &Data::SchemaVersion), J("local", &Data::Local),
                           J("secret_ref", &Data::SecretRef), J("pairings", &Data::Pairings),
                           J("delegations", &Data::Delegations, base::kJSONOmitEmpty));
  }
  bool operator==(const Data&) const = default;
};

// The peer's role, subject and device instance joined by colons.
std::string PeerKey(const identity::Bundle& peer);

}  // namespace quarrix::state
