/*
 * Decides whether an offered direct TCP endpoint is acceptable, without opening a connection or
 * keeping state. Address parses and restricts the text, and both ValidateOffer and the on-link
 * checks build on it, so they refuse the same addresses. ValidateOffer does not look at network
 * interfaces; reachability on a local subnet is a separate question for OnLink.
 */
#include "internal/transport/directtcp/direct.h"

#include <algorithm>

namespace quarrix::transport::directtcp {

constinit const base::Error ErrDirectOfferExpired{
    base::Sentinel{}, "direct TCP offer expired; fresh discovery required"};

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 32 hex digits are exactly 16 bytes.
bool ValidGeneration(std::string_view g) {
  return g.size() == 32 && std::all_of(g.begin(), g.end(), IsHexDigit);
}

}  // namespace

base::Result<base::IPPort> Address(std::string_view text) {
  auto ap = base::ParseIPPort(text);
  if (!ap || ap->port == 0 || !ap->ip.Zone().empty() || ap->ip.Is4In6() ||
      !(ap->ip.IsPrivate() || ap->ip.IsLoopback())) {
    return base::Error("direct TCP requires a literal private or loopback IP and a nonzero port");
  }
  return std::move(*ap);
}

base::Status ValidateOffer(const Offer& offer, std::string_view expected_agent_instance,
                           std::string_view expected_admin_instance, base::WallTime now) {
  TRY(Address(offer.Address));
  if (!ValidGeneration(offer.Generation) || offer.AgentInstance != expected_agent_instance ||
      offer.AdminInstance != expected_admin_instance) {
    return base::Error("direct TCP offer has invalid identity binding or generation");
  }
  const int64_t now_unix = base::UnixSeconds(now);
  // Expiry is exclusive: at now_unix 1000, an offer expiring at 1000 is dead and 1001 still
  // passes.
  if (offer.ExpiresUnix <= now_unix) return ErrDirectOfferExpired;
  if (offer.ExpiresUnix > now_unix + kMaxOfferLifetime.count()) {
    return base::Error("direct TCP offer expiry exceeds allowed lifetime; check device clocks");
  }
  return base::Ok();
}

bool OnLinkIn(std::string_view text, const std::vector<base::NetInterface>& table) {
  auto ap = Address(text);
  if (!ap) return false;
  return std::any_of(table.begin(), table.end(), [&](const base::NetInterface& nif) {
    return nif.up && std::any_of(nif.addrs.begin(), nif.addrs.end(),
                                 [&](const base::IPPrefix& p) { return p.Contains(ap->ip); });
  });
}

bool OnLink(std::string_view text) {
  // Bad text returns before the interfaces are queried; a failed query also reads as not on-link.
  if (!Address(text)) return false;
  auto table = base::NetInterfaces();
  return table && OnLinkIn(text, *table);
}

}  // namespace quarrix::transport::directtcp
