// The records the device client hands back: views of the local state, and
// the results of its operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/session/info.h"
#include "internal/terminal/client.h"

namespace quarrix::admincore {

// One key of an IdentityView. Here and in the other records, Fields pairs each JSON key with its
// member by hand: a member added without a row there takes part in comparison but is missing from
// the field list.
struct KeyView {
  std::string Family;
  std::string Algorithm;
  std::string KeyID;
  int Bytes = 0;
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("family", &KeyView::Family), J("algorithm", &KeyView::Algorithm),
                           J("key_id", &KeyView::KeyID), J("bytes", &KeyView::Bytes));
  }
  // Members are compared exactly, so a KeyID that differs only in letter case makes two views
  // unequal.
  bool operator==(const KeyView&) const = default;
};

// An identity with its keys. The record checks nothing itself: ValidAfter and ValidBefore are
// plain text, and their order is not enforced here.
struct IdentityView {
  std::string Subject;
  std::string Role;
  std::string Namespace;
  std::string Instance;
  std::string KeysetID;
  uint64_t KeysetEpoch = 0;
  std::string BundleSHA256;
  std::string ValidAfter;
  std::string ValidBefore;
  std::vector<KeyView> Keys;
  static constexpr auto Fields() {
    using base::J;
    using V = IdentityView;
    return base::FieldList(J("subject", &V::Subject), J("role", &V::Role),
                           J("namespace", &V::Namespace), J("instance", &V::Instance),
                           J("keyset_id", &V::KeysetID), J("keyset_epoch", &V::KeysetEpoch),
                           J("bundle_sha256", &V::BundleSHA256), J("valid_after", &V::ValidAfter),
                           J("valid_before", &V::ValidBefore), J("keys", &V::Keys));
  }
  // Keys are compared in order, so the same two keys the other way round make the views unequal.
  bool operator==(const IdentityView&) const = default;
};

// One paired device; the evidence fields are the desktop's to fill.
struct DeviceView {
  // The path fields, the session, the online and verified flags and the check time use the same
  // JSON keys as in Verification, whose error appears here as last_error. A key renamed in one
  // record needs the same change in the other.
  std::string OwnerAccount;
  std::string PathState;
  std::string Transport;
  std::string PathReason;
  // Zero is also the starting value, so a zero here cannot be told from a time that was never set.
  double EndpointRTTMillis = 0;
  std::string ParentSessionID;
  std::string Subject;
  std::string Instance;
  std::string Status;
  std::string Profile;
  std::string PairingID;
  bool Diagnostic = false;
  bool Shell = false;
  std::vector<std::string> FileRoots;  // null when empty
  std::vector<std::string> ExactTargets;
  std::vector<std::string> PrivilegedActions;
  std::string UpdatedAt;
  bool Online = false;
  bool Verified = false;
  std::string SessionID;
  std::string Curve;
  std::string LastError;
  std::string AuthorizationKind;
  std::string AuthorizationID;
  std::string IssuerSubject;
  std::string IssuerInstance;
  std::string ExpiresAt;
  std::string CheckedAt;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using V = DeviceView;
    // The path and session evidence carries kJSONOmitEmpty, while the pairing facts and the online
    // and verified flags do not, so a false flag is not marked for omission.
    return base::FieldList(
        J("owner_account", &V::OwnerAccount, kJSONOmitEmpty),
        J("path_state", &V::PathState, kJSONOmitEmpty),
        J("transport", &V::Transport, kJSONOmitEmpty),
        J("path_reason", &V::PathReason, kJSONOmitEmpty),
        J("endpoint_rtt_ms", &V::EndpointRTTMillis, kJSONOmitEmpty),
        J("parent_session_id", &V::ParentSessionID, kJSONOmitEmpty), J("subject", &V::Subject),
        J("instance", &V::Instance), J("status", &V::Status), J("profile", &V::Profile),
        J("pairing_id", &V::PairingID), J("diagnostic", &V::Diagnostic), J("shell", &V::Shell),
        J("file_roots", &V::FileRoots), J("exact_tcp_targets", &V::ExactTargets),
        J("privileged_actions", &V::PrivilegedActions), J("updated_at", &V::UpdatedAt),
        J("online", &V::Online), J("verified", &V::Verified),
        J("session_id", &V::SessionID, kJSONOmitEmpty), J("curve", &V::Curve, kJSONOmitEmpty),
        J("last_error", &V::LastError, kJSONOmitEmpty),
        J("authorization_kind", &V::AuthorizationKind, kJSONOmitEmpty),
        J("authorization_id", &V::AuthorizationID, kJSONOmitEmpty),
        J("issuer_subject", &V::IssuerSubject, kJSONOmitEmpty),
        J("issuer_instance", &V::IssuerInstance, kJSONOmitEmpty),
        J("expires_at", &V::ExpiresAt, kJSONOmitEmpty),
        J("checked_at", &V::CheckedAt, kJSONOmitEmpty));
  }
  // The round-trip time takes part too and is compared exactly: 12.5 and 12.6 make two otherwise
  // equal views differ.
  bool operator==(const DeviceView&) const = default;
};

// A device's connection as the pool sees it: "idle", "checking" or
// "connected".
struct ConnectionState {
  std::string Instance;
  std::string State;
  std::string ObservedAt;
  std::string SessionID;
  std::string Transport;
  std::string Profile;
  std::string Curve;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using S = ConnectionState;
    // Instance, state and observation time carry no omit flag; the session details do, so a state
    // without a session can leave them empty.
    return base::FieldList(
        J("instance", &S::Instance), J("state", &S::State), J("observed_at", &S::ObservedAt),
        J("session_id", &S::SessionID, kJSONOmitEmpty),
        J("transport", &S::Transport, kJSONOmitEmpty), J("profile", &S::Profile, kJSONOmitEmpty),
        J("curve", &S::Curve, kJSONOmitEmpty));
  }
  bool operator==(const ConnectionState&) const = default;
};

// Names three parties: the issuer by subject alone, the delegate and the agent by subject and
// instance. Whoever compares parties must use both parts where both are given.
struct DelegationResult {
  std::string GrantID;
  std::string IssuerSubject;
  std::string DelegateSubject;
  std::string DelegateInstance;
  std::string AgentSubject;
  std::string AgentInstance;
  std::string ExpiresAt;
  static constexpr auto Fields() {
    using base::J;
    using R = DelegationResult;
    return base::FieldList(J("grant_id", &R::GrantID), J("issuer_subject", &R::IssuerSubject),
                           J("delegate_subject", &R::DelegateSubject),
                           J("delegate_instance", &R::DelegateInstance),
                           J("agent_subject", &R::AgentSubject),
                           J("agent_instance", &R::AgentInstance), J("expires_at", &R::ExpiresAt));
  }
  bool operator==(const DelegationResult&) const = default;
};

// Tunnels (tunnels.cpp).
inline constexpr base::Duration kMaxTunnelDuration = std::chrono::minutes(30);
// Counted for each running tunnel, since serveTunnel keeps its own count: two tunnels may carry
// eight connections between them.
inline constexpr int kTunnelSlots = 4;

// StartTunnel fills this once the listener is open and the service keeps it const, so Info can
// read it without a lock. When the requested port is 0, Listen holds the port the system chose,
// which a caller needs in order to connect.
struct TunnelInfo {
  std::string Mode;    // "agent" for the device's own tunnels
  std::string Listen;  // the address actually listened on
  std::string Target;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    return base::FieldList(J("mode", &TunnelInfo::Mode, kJSONOmitEmpty),
                           J("listen", &TunnelInfo::Listen), J("target", &TunnelInfo::Target));
  }
  bool operator==(const TunnelInfo&) const = default;
};

// File transfers and remote file operations (files.cpp).
struct TransferResult {
  std::string SessionID;
  std::string RequestID;
  int64_t Bytes = 0;
  std::string Hash;
  static constexpr auto Fields() {
    using base::J;
    using R = TransferResult;
    // Hash is listed under sha256 and is the only row with the omit flag, so a transfer of 0 bytes
    // still has its bytes row.
    return base::FieldList(J("session_id", &R::SessionID), J("request_id", &R::RequestID),
                           J("bytes", &R::Bytes), J("sha256", &R::Hash, base::kJSONOmitEmpty));
  }
  bool operator==(const TransferResult&) const = default;
};

struct RemoteFileEntry {
  std::string Name;
  std::string Kind;
  int64_t Size = 0;
  uint32_t Mode = 0;
  // Must be kept as a 64-bit integer by readers: present-day values near 1.7e18 lie far above
  // 2^53, about 9.0e15, beyond which a double cannot hold every integer.
  int64_t ModifiedUnixNano = 0;
  std::string SHA256;
  static constexpr auto Fields() {
    using base::J;
    using E = RemoteFileEntry;
    // Size and mode carry no omit flag, so an empty file is listed with a size of 0 and not with
    // the size left out.
    return base::FieldList(J("name", &E::Name), J("kind", &E::Kind), J("size", &E::Size),
                           J("mode", &E::Mode), J("modified_unix_nano", &E::ModifiedUnixNano),
                           J("sha256", &E::SHA256, base::kJSONOmitEmpty));
  }
  bool operator==(const RemoteFileEntry&) const = default;
};

// May hold a list, a single entry, both or neither; the type enforces no choice. Entry is optional
// so that having no entry differs from having one whose members are all at their starting values.
struct RemoteFileResult {
  std::string SessionID;
  std::string RequestID;
  std::vector<RemoteFileEntry> Entries;
  std::optional<RemoteFileEntry> Entry;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = RemoteFileResult;
    return base::FieldList(J("session_id", &R::SessionID), J("request_id", &R::RequestID),
                           J("entries", &R::Entries, kJSONOmitEmpty),
                           J("entry", &R::Entry, kJSONOmitEmpty));
  }
  // Two absent entries are equal, but an absent entry and a default one are not.
  bool operator==(const RemoteFileResult&) const = default;
};

// Commands, shells, diagnostics and privileged actions (commands.cpp).
// The result of Diagnose; the error of the check is inside it.
struct Verification {
  std::string PathState;
  std::string Transport;
  std::string PathReason;
  double EndpointRTTMillis = 0;
  std::string ParentSessionID;
  bool Online = false;
  bool Verified = false;
  std::string SessionID;
  std::string Curve;
  std::string Profile;
  // ErrorOrNil goes by this text alone, so code that fills the record must set it on failure:
  // Online and Verified left false do not amount to an error by themselves.
  std::string Error;
  std::string CheckedAt;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using V = Verification;
    // Profile carries the omit flag here but not in DeviceView, so a reader of both records has to
    // accept its absence in this one.
    return base::FieldList(
        J("path_state", &V::PathState, kJSONOmitEmpty),
        J("transport", &V::Transport, kJSONOmitEmpty),
        J("path_reason", &V::PathReason, kJSONOmitEmpty),
        J("endpoint_rtt_ms", &V::EndpointRTTMillis, kJSONOmitEmpty),
        J("parent_session_id", &V::ParentSessionID, kJSONOmitEmpty), J("online", &V::Online),
        J("verified", &V::Verified), J("session_id", &V::SessionID, kJSONOmitEmpty),
        J("curve", &V::Curve, kJSONOmitEmpty), J("profile", &V::Profile, kJSONOmitEmpty),
        J("error", &V::Error, kJSONOmitEmpty), J("checked_at", &V::CheckedAt, kJSONOmitEmpty));
  }
  bool operator==(const Verification&) const = default;
  // "verification failed: <Error>", or Ok when Error is empty.
  base::Status ErrorOrNil() const;
};

// ExitCode starts at 0, so a result that was never filled reads the same as a successful action.
// PrivilegedOutcome carries the error beside it for that reason, and the two must be read
// together.
struct PrivilegedActionResult {
  std::string SessionID;
  std::string RequestID;
  std::string Action;
  std::string Resource;
  int32_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool Truncated = false;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = PrivilegedActionResult;
    // The exit code has no omit flag because zero is a real answer; the output texts and the
    // truncated flag have it, so their absence stands for empty or false.
    return base::FieldList(J("session_id", &R::SessionID), J("request_id", &R::RequestID),
                           J("action", &R::Action), J("resource", &R::Resource),
                           J("exit_code", &R::ExitCode), J("stdout", &R::Stdout, kJSONOmitEmpty),
                           J("stderr", &R::Stderr, kJSONOmitEmpty),
                           J("truncated", &R::Truncated, kJSONOmitEmpty));
  }
  bool operator==(const PrivilegedActionResult&) const = default;
};

// What Shell and Exec return: the exit status (zero on most errors), the
// stream's session (empty when none was opened) and the error.
struct ShellOutcome {
  terminal::ExitStatus Exit;
  session::Info Info;
  base::Status Err;
};

// Both members can be set at once, which a plain value-or-error result could not express: a
// failure that comes after a partial answer keeps that answer. Look at Err before taking Result as
// complete.
struct PrivilegedOutcome {
  PrivilegedActionResult Result;  // as far as the device answered
  base::Status Err;
};

}  // namespace quarrix::admincore
