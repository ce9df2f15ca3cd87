// Outbound relay TCP: an optional pin to one network interface, fixed IP
// addresses for relay host names, and the interface list the page offers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netif.h"
#include "internal/base/record.h"

namespace quarrix::transport::egress {

// Host name to IP literal ("relay_address_overrides" of the configuration).
using Overrides = std::map<std::string, std::string>;

inline constexpr size_t kMaxOverrides = 32;
inline constexpr std::chrono::seconds kKeepAlive{30};

// Empty (no binding) or 1 to 63 of A-Z a-z 0-9 _ . : -.
base::Status Validate(std::string_view interface_name);

// At most 32 entries, each a lowercase host name mapped to an IP literal
// without zone.
base::Status ValidateOverrides(const Overrides& overrides);

// A TCP dialer with 30-second keep-alive, optionally bound to one interface
// by the index it had when the dialer was made. Immutable, so one dialer
// serves many threads.
class TCPDialer {
 public:
  TCPDialer() = default;  // unbound

  // network is "tcp", "tcp4" or "tcp6"; address is host:port.
  base::Result<std::unique_ptr<base::Conn>> DialContext(const base::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) const;
  // 0 when unbound.
  unsigned InterfaceIndex() const { return index_; }

 private:
  friend base::Result<TCPDialer> Dialer(std::string_view interface_name);
  explicit TCPDialer(unsigned index) : index_(index) {}
  unsigned index_ = 0;
};

// An unbound dialer for an empty name, else one bound to that interface,
// which must exist and be up.
base::Result<TCPDialer> Dialer(std::string_view interface_name);

// A dial function that sends connections to overridden host names to their
// fixed IP and everything through Dialer(interface_name). Only the TCP
// target changes; the caller keeps using its own address for server names.
base::Result<base::DialFunc> DialContext(std::string_view interface_name,
                                         const Overrides& overrides);

// The TCP target for address: the override's IP (bracketed when IPv6) with
// the address's port when the host, lowercased, has one; else address.
base::Result<std::string> OverrideTarget(const Overrides& overrides, std::string_view address);

// One row of the interface list the page shows.
struct Interface {
  std::string Name;
  std::vector<std::string> Addresses;  // global unicast, in the system's order

  static constexpr auto Fields() {
    return base::FieldList(base::J("name", &Interface::Name),
                           base::J("addresses", &Interface::Addresses));
  }
  bool operator==(const Interface&) const = default;
};

// Interfaces that are up, not loopback and have a global unicast address.
base::Result<std::vector<Interface>> Interfaces();
// The same rows taken from a given interface table.
std::vector<Interface> InterfaceRows(const std::vector<base::NetInterface>& table);

}  // namespace quarrix::transport::egress
