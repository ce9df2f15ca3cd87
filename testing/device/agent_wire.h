// The session records as the device agent sees them, written from their
// wire tables: the agent shares no record code with the console's side.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/identity/proof.h"

namespace quarrix::testing::agentwire {

// The keying-material exporter of the TLS session a stream runs in.
using Exporter = std::function<base::Result<base::Bytes>(std::string_view label,
                                                         base::ByteView context, size_t length)>;

// Both the hello and the admin's proof frame must carry this exact string, and it is also part of
// the signed ProofBinding.
inline constexpr std::string_view kProfile =
    "quarrix-v2-x25519mlkem768-ed25519-mldsa65-session-proof";
inline constexpr std::string_view kStreamTypes[] = {
    "file",         "shell",          "diagnostic",       "tcp-forward",
    "owner-native", "path-selection", "privileged-action"};

// The lengths are given explicitly because the NUL bytes belong to the value. Built from the bare
// literal, this view would stop at 18 bytes, and kScopePrefix, which starts with a NUL, would be
// empty. A changed text needs its count changed too.
inline constexpr std::string_view kSessionPrefix{"Quarrix session v1\0", 19};
inline constexpr std::string_view kScopePrefix{"\0quarrix logical stream v1\0", 27};
// The two exporter labels differ so that the identifier and the proof value are independent
// outputs of one TLS session.
inline constexpr std::string_view kSessionIDLabel = "quarrix session id v1";
inline constexpr std::string_view kProofLabel = "quarrix session dual identity proof v1";
// Both sides sign the same message, so these labels are what stops one side's proof from being
// returned as the other's.
inline constexpr std::string_view kAdminContext = "quarrix/session/admin-dual-identity/v1";
inline constexpr std::string_view kAgentContext = "quarrix/session/agent-dual-identity/v1";

// Counted like the prefixes above: 14 visible characters plus the closing NUL make 15.
inline constexpr std::string_view kMuxMarker{"Quarrix mux v1\0", 15};
inline constexpr std::string_view kPathMarker{"Quarrix path v1\0", 16};
inline constexpr std::string_view kMultiplexCapability = "quarrix-authenticated-multiplex/v1";

// The opening record, sent by the admin. It names both parties by subject, instance and bundle
// digest, and the agent compares all six with its own pairing before it answers. The whole record
// is later hashed into the session identifier, so both sides must encode it identically.
struct Hello {
  uint16_t version = 0;
  std::string profile;
  std::string stream_type;
  std::string admin_subject;
  std::string agent_subject;
  std::string admin_instance;
  std::string agent_instance;
  base::Bytes admin_digest;
  base::Bytes agent_digest;
  base::Bytes nonce;

  // The numbers are the record's keys on the wire and, through Binding, part of what is hashed.
  // Renumbering a field changes the session identifier as well as the format.
  static constexpr auto Fields() {
    return base::FieldList(
        base::F(1, "", &Hello::version), base::F(2, "", &Hello::profile),
        base::F(3, "", &Hello::stream_type), base::F(4, "", &Hello::admin_subject),
        base::F(5, "", &Hello::agent_subject), base::F(6, "", &Hello::admin_instance),
        base::F(7, "", &Hello::agent_instance), base::F(8, "", &Hello::admin_digest),
        base::F(9, "", &Hello::agent_digest), base::F(10, "", &Hello::nonce));
  }
};

// Carries the agent's nonce, its contribution to the session identifier beside the hello's.
struct HelloAck {
  uint16_t version = 0;
  base::Bytes nonce;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &HelloAck::version), base::F(2, "", &HelloAck::nonce));
  }
};

// An acknowledgement with a key the console does not know.
struct HelloAckExtra {
  // Keys 1 and 2 match HelloAck, so the two records differ only by key 3.
  uint16_t version = 0;
  base::Bytes nonce;
  std::string extra;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &HelloAckExtra::version),
                           base::F(2, "", &HelloAckExtra::nonce),
                           base::F(3, "", &HelloAckExtra::extra));
  }
};

// Never sent by the handshake: it is marshalled only to be hashed. The acknowledgement goes in as
// it was issued, so a version or nonce bent by a fault is bound too.
struct Binding {
  Hello hello;
  HelloAck ack;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Binding::hello), base::F(2, "", &Binding::ack));
  }
};

// Keys 1 to 6 are hashed into the exporter's context; keys 1 to 7 are signed.
struct ProofBinding {
  uint16_t version = 0;
  std::string profile;
  std::string stream_type;
  base::Bytes session_id;
  base::Bytes admin_digest;
  base::Bytes agent_digest;
  std::optional<base::Bytes> exporter;  // absent in the hashed context

  static constexpr auto Fields() {
    // Omitting key 7 when unset lets one type serve both encodings: the hashed context has six
    // keys and the signed message seven. Without it the context would hold an entry for the
    // missing exporter, and the peer's hash would differ.
    return base::FieldList(
        base::F(1, "", &ProofBinding::version), base::F(2, "", &ProofBinding::profile),
        base::F(3, "", &ProofBinding::stream_type), base::F(4, "", &ProofBinding::session_id),
        base::F(5, "", &ProofBinding::admin_digest), base::F(6, "", &ProofBinding::agent_digest),
        base::F(7, "", &ProofBinding::exporter, base::kCBOROmitEmpty));
  }
};

// The same shape travels both ways, admin first. The role tells the directions apart, but it is
// not part of the signed message; the context label does that job for the signature.
struct ProofFrame {
  uint16_t version = 0;
  std::string profile;
  std::string role;
  identity::ProofSet proof;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &ProofFrame::version),
                           base::F(2, "", &ProofFrame::profile), base::F(3, "", &ProofFrame::role),
                           base::F(4, "", &ProofFrame::proof));
  }
};

// The challenge comes back in DiagnosticResponse, which lets the asker match an answer to its
// request.
struct DiagnosticRequest {
  base::Bytes challenge;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &DiagnosticRequest::challenge));
  }
};

// Names both instances, so an offer is tied to one pairing and not just to an address. The expiry
// is an absolute time in Unix seconds, not a lifetime.
struct Offer {
  std::string address;
  std::string agent_instance;
  std::string admin_instance;
  int64_t expires_unix = 0;
  std::string generation;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Offer::address), base::F(2, "", &Offer::agent_instance),
                           base::F(3, "", &Offer::admin_instance),
                           base::F(4, "", &Offer::expires_unix),
                           base::F(5, "", &Offer::generation));
  }
};

// Capabilities and the offer are left out when empty, so a plain answer holds just the challenge
// and the agent's time.
struct DiagnosticResponse {
  base::Bytes challenge;
  int64_t agent_time = 0;
  std::vector<std::string> capabilities;
  std::optional<Offer> direct;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &DiagnosticResponse::challenge),
                           base::F(2, "", &DiagnosticResponse::agent_time),
                           base::F(3, "", &DiagnosticResponse::capabilities, base::kOmitEmpty),
                           base::F(4, "", &DiagnosticResponse::direct, base::kOmitEmpty));
  }
};

}  // namespace quarrix::testing::agentwire
