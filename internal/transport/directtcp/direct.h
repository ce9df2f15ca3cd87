// Direct TCP on the local link: the offer an agent makes inside its
// diagnostic answer, the console's check of it, and which addresses qualify.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ipaddr.h"
#include "internal/base/netif.h"
#include "internal/base/time.h"
#include "internal/session/direct_offer.h"

namespace quarrix::transport::directtcp {

// Callers test for it to start a fresh discovery instead of failing.
extern const base::Error ErrDirectOfferExpired;

// How far ahead of the console's clock an offer may expire.
inline constexpr std::chrono::seconds kMaxOfferLifetime{120};

using Offer = session::DirectOffer;

// Checks the address, then the generation and both instances, then the
// expiry against now in whole seconds.
base::Status ValidateOffer(const Offer& offer, std::string_view expected_agent_instance,
                           std::string_view expected_admin_instance, base::WallTime now);

// A literal private or loopback IP (no zone, not IPv4 in IPv6 form) with a
// nonzero port. Host names never qualify.
base::Result<base::IPPort> Address(std::string_view text);

// True when text is an admissible address inside the prefix of one of this
// machine's interfaces that is up. Every failure is false.
bool OnLink(std::string_view text);
// The same against a given interface table.
bool OnLinkIn(std::string_view text, const std::vector<base::NetInterface>& table);

}  // namespace quarrix::transport::directtcp
