// The network view between this computer, the relays and the devices: its
// records, the probes that fill it, and the owner's notes on relay addresses.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/admincore/traffic.h"
#include "internal/admincore/views.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/ipaddr.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/desktop/config.h"

namespace quarrix::desktop {

inline constexpr std::string_view kNetworkTopologySchema = "quarrix.network-topology/v1";
inline constexpr size_t kMaxNetworkDevices = 128;
inline constexpr int kNetworkProbeSlots = 8;
inline constexpr size_t kMaxObserverBody = 256;
inline constexpr size_t kMaxProbeOutput = 65536;
inline constexpr size_t kMaxRelayNoteAddresses = 16;

struct NetworkNode {
  std::string Transport;
  std::optional<admincore::TrafficSample> Traffic;
  std::string ID;
  std::string Kind;
  std::string Name;
  std::string Instance;
  std::string Relay;
  // Always engaged: [] when none, never null.
  std::optional<std::vector<HostAddress>> Addresses{std::in_place};
  std::string TransportPeerIP;
  std::string PublicIP;
  std::string AddressSource;
  std::string AddressCheckedAt;
  bool Pending = false;
  bool Verified = false;
  std::string SessionID;
  std::string Profile;
  std::string CheckedAt;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using N = NetworkNode;
    return base::FieldList(
        J("transport", &N::Transport, kJSONOmitEmpty), J("traffic", &N::Traffic, kJSONOmitEmpty),
        J("id", &N::ID), J("kind", &N::Kind), J("name", &N::Name),
        J("instance", &N::Instance, kJSONOmitEmpty), J("relay", &N::Relay, kJSONOmitEmpty),
        J("addresses", &N::Addresses), J("transport_peer_ip", &N::TransportPeerIP, kJSONOmitEmpty),
        J("public_ip", &N::PublicIP, kJSONOmitEmpty),
        J("address_source", &N::AddressSource, kJSONOmitEmpty),
        J("address_checked_at", &N::AddressCheckedAt, kJSONOmitEmpty),
        J("pending", &N::Pending, kJSONOmitEmpty), J("verified", &N::Verified),
        J("session_id", &N::SessionID, kJSONOmitEmpty), J("profile", &N::Profile, kJSONOmitEmpty),
        J("checked_at", &N::CheckedAt, kJSONOmitEmpty), J("error", &N::Error, kJSONOmitEmpty));
  }
  bool operator==(const NetworkNode&) const = default;
};

struct NetworkLink {
  std::string Source;
  std::string Target;
  std::string State;
  std::optional<double> DurationMS;
  std::string ObservedIP;
  std::string CheckedAt;
  std::string Measurement;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using L = NetworkLink;
    return base::FieldList(J("source", &L::Source), J("target", &L::Target), J("state", &L::State),
                           J("duration_ms", &L::DurationMS, kJSONOmitEmpty),
                           J("observed_ip", &L::ObservedIP, kJSONOmitEmpty),
                           J("checked_at", &L::CheckedAt), J("measurement", &L::Measurement),
                           J("error", &L::Error, kJSONOmitEmpty));
  }
  bool operator==(const NetworkLink&) const = default;
};

struct NetworkTopology {
  std::string Schema;
  std::string StartedAt;
  std::string CompletedAt;
  std::vector<NetworkNode> Nodes;
  // The returned view writes [] when empty; a progress event's copy null.
  std::optional<std::vector<NetworkLink>> Links{std::in_place};
  static constexpr auto Fields() {
    using base::J;
    using T = NetworkTopology;
    return base::FieldList(J("schema", &T::Schema), J("started_at", &T::StartedAt),
                           J("completed_at", &T::CompletedAt), J("nodes", &T::Nodes),
                           J("links", &T::Links));
  }
  bool operator==(const NetworkTopology&) const = default;
};

// What the device's probe script prints; other keys are ignored.
struct endpointNetworkAddress {
  static constexpr bool kJSONAllowUnknown = true;
  std::string Interface;
  std::string Address;
  std::string Scope;
  static constexpr auto Fields() {
    using base::J;
    using A = endpointNetworkAddress;
    return base::FieldList(J("interface", &A::Interface), J("address", &A::Address),
                           J("scope", &A::Scope));
  }
};
struct endpointNetworkProbe {
  static constexpr bool kJSONAllowUnknown = true;
  std::vector<endpointNetworkAddress> Addresses;
  std::string PublicIP;
  std::optional<double> DurationMS;
  std::string State;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using P = endpointNetworkProbe;
    return base::FieldList(J("addresses", &P::Addresses), J("public_ip", &P::PublicIP),
                           J("duration_ms", &P::DurationMS), J("state", &P::State),
                           J("error", &P::Error));
  }
};

// Bounds of a network cycle and its probes; tests shorten them.
struct NetworkLimits {
  base::Duration cycle = std::chrono::seconds(30);
  base::Duration deviceProbe = std::chrono::seconds(25);
  base::Duration relayProbe = std::chrono::seconds(5);
};

// Times in the view: UTC, up to nine fractional digits, trailing zeros
// dropped.
std::string networkTime(base::WallTime t);

// "private" for RFC 1918, RFC 4193 and link-local unicast, else "public".
std::string networkScope(const base::IP& ip);

// "relay-" and the first 8 bytes of SHA-256(relay_url 0 relay_ca 0
// relay_server_name) in lowercase hexadecimal.
std::string networkRelayID(const DeviceConnection& profile);

// This computer's addresses on interfaces that are up, loopback left out;
// empty when the system cannot list them.
std::vector<HostAddress> localNetworkAddresses();

// Asks the relay's address observer over HTTPS from this computer. Never
// fails: failures are written into the link.
std::pair<NetworkNode, NetworkLink> probeRelayHTTPS(
    const base::Context& ctx, const DeviceConnection& profile, const base::NowFunc& now,
    base::Duration timeout = std::chrono::seconds(5));

// The argument vector of the device's probe script.
base::Result<std::vector<std::string>> networkProbeCommand(bool windows,
                                                           std::string_view observer_url);

// Fills node and link from the script's output (exit code 0 and not
// truncated already checked by the caller).
void decodeEndpointNetworkProbe(std::string_view output, NetworkNode& node, NetworkLink& link);

// The note of a relay from the owner's address text, recorded at now.
base::Result<RelayNetworkNote> parseRelayNetworkNote(std::string_view address_text,
                                                     base::WallTime now);

}  // namespace quarrix::desktop
