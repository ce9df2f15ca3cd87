// The console's side of the peer-to-peer path to a device: signalling
// records and their checks, path versions and options, and the address
// classes that decide which candidates are admitted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/error.h"
#include "internal/base/ipaddr.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/securechannel/tls.h"
#include "internal/session/connection.h"
#include "internal/transport/icequic/candidate.h"

namespace quarrix::transport::icequic {

// Every outcome meaning that no usable UDP path exists is this or wraps it.
extern const base::Error ErrUDPUnavailable;  // "ICE UDP path unavailable"

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleAgent = "agent";
inline constexpr std::string_view kReasonPathUnavailable = "path-unavailable";
inline constexpr std::string_view kReasonUDPUnreachable = "udp-unreachable";
inline constexpr std::string_view kPhaseProbe = "probe";
inline constexpr std::string_view kPhaseResult = "result";

inline constexpr uint16_t kMinLocalPort = 8501;
inline constexpr uint16_t kMaxLocalPort = 8599;
inline constexpr size_t kMaxCandidates = 8;

struct Binding {
  std::string Admin;    // the console's device instance, 32 hex digits
  std::string Agent;    // the device's instance, 32 hex digits
  std::string Session;  // the signalling session's identifier, 32 hex digits

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "admin", &Binding::Admin),
                           base::F(2, "agent", &Binding::Agent),
                           base::F(3, "session", &Binding::Session));
  }
  bool operator==(const Binding&) const = default;

  bool valid() const;
};

struct Options;

struct Offer {
  uint16_t Version = 0;
  icequic::Binding Binding;
  std::string Role;
  int64_t Expires = 0;
  std::string Generation;
  std::string Ufrag;
  std::string Password;
  std::vector<std::string> Candidates;
  uint8_t Round = 0;

  static constexpr auto Fields() {
    return base::FieldList(
        base::F(1, "version", &Offer::Version), base::F(2, "binding", &Offer::Binding),
        base::F(3, "role", &Offer::Role), base::F(4, "expires", &Offer::Expires),
        base::F(5, "generation", &Offer::Generation), base::F(6, "ufrag", &Offer::Ufrag),
        base::F(7, "password", &Offer::Password), base::F(8, "candidates", &Offer::Candidates),
        base::F(9, "round", &Offer::Round, base::kOmitEmpty));
  }
  bool operator==(const Offer&) const = default;

  // The offer's candidates in order, or the first failed check's error.
  base::Result<std::vector<Candidate>> Validate(const icequic::Binding& expected,
                                                std::string_view role, const Options& opts,
                                                base::WallTime now) const;
};

struct offerReply {
  uint16_t Version = 0;
  std::optional<icequic::Offer> Offer;
  std::string Reason;
  uint8_t Round = 0;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "version", &offerReply::Version),
                           base::F(2, "offer", &offerReply::Offer, base::kOmitEmpty),
                           base::F(3, "reason", &offerReply::Reason, base::kOmitEmpty),
                           base::F(4, "round", &offerReply::Round, base::kOmitEmpty));
  }
  bool operator==(const offerReply&) const = default;
};

struct status {
  uint16_t Version = 0;
  bool Ready = false;
  std::string Reason;
  uint8_t Round = 0;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "version", &status::Version),
                           base::F(2, "ready", &status::Ready),
                           base::F(3, "reason", &status::Reason, base::kOmitEmpty),
                           base::F(4, "round", &status::Round, base::kOmitEmpty));
  }
  bool operator==(const status&) const = default;
};

struct discoveryAck {
  uint16_t Version = 0;
  uint8_t Round = 0;
  std::string Phase;
  bool Connected = false;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "version", &discoveryAck::Version),
                           base::F(2, "round", &discoveryAck::Round),
                           base::F(3, "phase", &discoveryAck::Phase),
                           base::F(4, "connected", &discoveryAck::Connected));
  }
  bool operator==(const discoveryAck&) const = default;
};

// The exporter context of the negotiation scope.
struct NegotiationRecord {
  icequic::Offer Admin;
  icequic::Offer Agent;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "admin", &NegotiationRecord::Admin),
                           base::F(2, "agent", &NegotiationRecord::Agent));
  }
};

struct Options {
  uint16_t Version = 0;  // 0 counts as 1
  std::vector<std::string> STUN;
  uint16_t LocalPort = 0;
  bool IncludeLoopback = false;
  bool PortPrediction = false;
  std::vector<base::IPPort> PeerHints;
  std::function<std::vector<base::IPPort>(const base::IP&)> PeerHintsForIP;
  uint8_t round = 0;  // set by the coordinated dial

  uint16_t EffectiveVersion() const { return Version == 0 ? 1 : Version; }
};

// One explicit STUN server: its address and the URI it was given as.
struct STUNServer {
  base::IPPort address;
  std::string uri;
  bool operator==(const STUNServer&) const = default;
};

// 3, 2, 1 or 0 (no path) from the agent's capability labels.
uint16_t VersionForCapabilities(const std::vector<std::string>& labels);

// Checks the options; the parsed STUN servers in the order given.
base::Result<std::vector<STUNServer>> ValidateOptions(const Options& opts);

// The signalling connection: an authenticated session's connection without
// its handshake step.
class Signaling : public base::Conn {
 public:
  virtual session::TLSState ConnectionState() const = 0;
};

// Signalling over an authenticated session's connection, which must outlive it.
std::unique_ptr<Signaling> SignalingOver(session::Connection& conn);

// Address classes. Callers pass addresses from the network layer unmapped
// (Unmap); a candidate's IPv4-mapped IPv6 address stays as written and fails.
bool allowedIP(const base::IP& ip, bool include_loopback);
bool usableCandidateIP(const base::IP& ip, bool include_loopback);
bool allowedCandidateIP(const base::IP& ip, const Options& opts);
bool usableIP(const base::IP& ip, const Options& opts);
// An IPv4 address in IPv6 form as the IPv4 address; others unchanged.
base::IP Unmap(const base::IP& ip);
// A public IPv4 address with a port of 1024 or more: worth predicting
// ports near, and worth remembering as a device's endpoint.
bool IsPublicPredictionEndpoint(const base::IP& ip, uint16_t port);

class peer;
class quicConnection;
struct candidateSockets;

// The path connection: the one bidirectional QUIC stream over the selected
// candidate pair. Closing it ends the path, its peer and its sockets.
class Conn final : public session::Connection {
 public:
  struct Parts;
  explicit Conn(std::unique_ptr<Parts> parts);
  ~Conn() override;

  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Result<size_t> Write(base::ByteView buf) override;
  // Always succeeds; only the first call acts.
  base::Status Close() override;
  base::Addr LocalAddr() const override;
  base::Addr RemoteAddr() const override;
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override;
  base::Status SetWriteDeadline(std::optional<base::MonoTime> t) override;

  session::TLSState ConnectionState() const override;
  base::Status HandshakeContext(const base::Context& ctx) override;
  std::optional<std::string> SessionScope() const override;
  // The negotiation scope, shown as the path generation of its sessions.
  const std::string& Generation() const;

 private:
  friend struct connAccess;
  std::unique_ptr<Parts> p_;
};

// Negotiates the path over the signalling session and opens QUIC on it:
// versions 1 and 2 within 8 seconds, version 3 in up to three rounds.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, Signaling& sig,
                                         const securechannel::Config& tls, const Options& opts,
                                         const Binding& binding);

// 64 lowercase hex digits bound to the signalling session's TLS keys and
// both offers.
base::Result<std::string> negotiationScope(const Signaling& sig, const Offer& admin,
                                           const Offer& agent);

}  // namespace quarrix::transport::icequic
