// Direct TCP on the local link: the offer an agent makes inside its
// diagnostic answer, the console's check of it, and which addresses qualify.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ipaddr.h"
#include "internal/base/netif.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace quarrix::transport::directtcp {

// Callers test for it to start a fresh discovery instead of failing.
extern const base::Error ErrDirectOfferExpired;

// How far ahead of the console's clock an offer may expire.
inline constexpr std::chrono::seconds kMaxOfferLifetime{120};

struct Offer {
  std::string Address;        // literal IP and port, IPv6 in brackets
  std::string AgentInstance;  // the offering agent's device instance
  std::string AdminInstance;  // the admin the offer is meant for
  int64_t ExpiresUnix = 0;
  std::string Generation;  // 32 hex digits naming the listener generation

  static constexpr auto Fields() {
    return std::make_tuple(base::F(1, "address", &Offer::Address),
                           base::F(2, "agent_instance", &Offer::AgentInstance),
                           base::F(3, "admin_instance", &Offer::AdminInstance),
                           base::F(4, "expires_unix", &Offer::ExpiresUnix),
                           base::F(5, "generation", &Offer::Generation));
  }
  bool operator==(const Offer&) const = default;

  // Checks the address, then the generation and both instances, then the
  // expiry against now in whole seconds.
  base::Status Validate(std::string_view expected_agent_instance,
                        std::string_view expected_admin_instance, base::WallTime now) const;
};

// A literal private or loopback IP (no zone, not IPv4 in IPv6 form) with a
// nonzero port. Host names never qualify.
base::Result<base::IPPort> Address(std::string_view text);

// True when text is an admissible address inside the prefix of one of this
// machine's interfaces that is up. Every failure is false.
bool OnLink(std::string_view text);
// The same against a given interface table.
bool OnLinkIn(std::string_view text, const std::vector<base::NetInterface>& table);

}  // namespace quarrix::transport::directtcp
