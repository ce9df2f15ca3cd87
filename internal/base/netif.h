// The machine's network interfaces as the system lists them now.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ipaddr.h"

namespace quarrix::base {

struct NetInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;  // administratively up
  bool loopback = false;
  // IPv4 and IPv6 addresses with their mask lengths, in the system's order.
  std::vector<IPPrefix> addrs;
  // The other flags, after the members above so existing initialisers
  // keep their meaning.
  bool broadcast = false;
  bool pointtopoint = false;
  bool multicast = false;
  bool running = false;
};

// Every interface, in index order.
Result<std::vector<NetInterface>> NetInterfaces();

// The interface of that name; ErrNoSuchInterface when there is none.
Result<NetInterface> NetInterfaceByName(std::string_view name);

extern const Error ErrNoSuchInterface;  // "no such network interface"

}  // namespace quarrix::base
