// The peer-to-peer signalling records as the device sees them, written from
// their wire tables: the test device shares no record code with the
// console's side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/record.h"

namespace quarrix::testing::icewire {

// Both formats take the version as %d, the second then a string: version 3 gives "quarrix ICE QUIC
// path binding v3" and "quarrix ICE QUIC v3/" plus that string.
inline constexpr std::string_view kScopeLabelFormat = "quarrix ICE QUIC path binding v%d";
inline constexpr std::string_view kSessionScopeFormat = "quarrix ICE QUIC v%d/%s";

struct Binding {
  std::string admin;
  std::string agent;
  std::string session;

  // The numbers identify the fields on the wire, so changing one breaks the exchange with a peer
  // that keeps the old number, although this code still compiles.
  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Binding::admin), base::F(2, "", &Binding::agent),
                           base::F(3, "", &Binding::session));
  }
  bool operator==(const Binding&) const = default;
};

struct Offer {
  uint16_t version = 0;
  Binding binding;
  std::string role;
  int64_t expires = 0;
  std::string generation;
  std::string ufrag;
  std::string password;
  std::vector<std::string> candidates;
  // Left out of the encoding when 0, so an offer without a round carries fields 1 to 8.
  uint8_t round = 0;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Offer::version), base::F(2, "", &Offer::binding),
                           base::F(3, "", &Offer::role), base::F(4, "", &Offer::expires),
                           base::F(5, "", &Offer::generation), base::F(6, "", &Offer::ufrag),
                           base::F(7, "", &Offer::password), base::F(8, "", &Offer::candidates),
                           base::F(9, "", &Offer::round, base::kOmitEmpty));
  }
};

// A reply normally holds an offer or a reason. The type does not enforce this, which lets a device
// fault send both.
struct OfferReply {
  uint16_t version = 0;
  std::optional<Offer> offer;
  std::string reason;
  uint8_t round = 0;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &OfferReply::version),
                           base::F(2, "", &OfferReply::offer, base::kOmitEmpty),
                           base::F(3, "", &OfferReply::reason, base::kOmitEmpty),
                           base::F(4, "", &OfferReply::round, base::kOmitEmpty));
  }
};

struct Status {
  uint16_t version = 0;
  // Written even when false, as it lacks kOmitEmpty; an empty reason and a zero round are dropped.
  bool ready = false;
  std::string reason;
  uint8_t round = 0;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Status::version), base::F(2, "", &Status::ready),
                           base::F(3, "", &Status::reason, base::kOmitEmpty),
                           base::F(4, "", &Status::round, base::kOmitEmpty));
  }
};

struct DiscoveryAck {
  uint16_t version = 0;
  uint8_t round = 0;
  std::string phase;
  bool connected = false;

  // Nothing here is omitted when empty, so round 0 and a false connected still appear in the
  // record.
  static constexpr auto Fields() {
    return base::FieldList(
        base::F(1, "", &DiscoveryAck::version), base::F(2, "", &DiscoveryAck::round),
        base::F(3, "", &DiscoveryAck::phase), base::F(4, "", &DiscoveryAck::connected));
  }
};

// The exporter context of the path binding: the console's offer, then ours.
struct Negotiation {
  // Both sides must hold the same two offers. Swapping them, or changing one candidate or the
  // expiry, changes the encoded context and so the value a TLS exporter derives from it.
  Offer admin;
  Offer agent;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Negotiation::admin),
                           base::F(2, "", &Negotiation::agent));
  }
};

}  // namespace quarrix::testing::icewire
