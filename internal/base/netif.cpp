/*
 * Lists network interfaces by folding the entries of getifaddrs, which come one per address, into
 * one record per interface index. PrefixOf turns an entry's address and mask into a prefix.
 * NetInterfaceByName takes a fresh listing on each call and searches it.
 */
#include "internal/base/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

namespace quarrix::base {

constinit const Error ErrNoSuchInterface{Sentinel{}, "no such network interface"};

namespace {

int MaskBits(const sockaddr* mask, int family) {
  if (mask == nullptr) return family == AF_INET ? 32 : 128;
  const uint8_t* b;
  size_t n;
  if (family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += __builtin_popcount(b[i]);
  return bits;
}

// Gives nothing for a missing address or another family, such as the link-layer entries on Linux;
// the caller still lists the interface.
std::optional<IPPrefix> PrefixOf(const ifaddrs& ifa) {
  const sockaddr* sa = ifa.ifa_addr;
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IPPrefix{IP::V4(b), MaskBits(ifa.ifa_netmask, AF_INET)};
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return IPPrefix{IP::V6(b), MaskBits(ifa.ifa_netmask, AF_INET6)};
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<NetInterface>> NetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Errorf("list network interfaces: %w", ErrnoError(errno));
  // Keyed by index, the map both merges an interface's entries and yields them in ascending order.
  std::map<unsigned, NetInterface> by_index;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    std::string name = ifa->ifa_name;
    // Linux names an IPv4 address after its label ("eth0:1"); the interface
    // is what precedes the colon, which no interface name contains.
    name = name.substr(0, name.find(':'));
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) continue;  // gone since the list was taken
    NetInterface& nif = by_index[index];
    // Real indexes start at 1, so 0 marks a record just created by the lookup. Name and flags come
    // from its first entry; later entries only add addresses.
    if (nif.index == 0) {
      nif.name = name;
      nif.index = index;
      nif.up = ifa->ifa_flags & IFF_UP;
      nif.loopback = ifa->ifa_flags & IFF_LOOPBACK;
      nif.broadcast = ifa->ifa_flags & IFF_BROADCAST;
      nif.pointtopoint = ifa->ifa_flags & IFF_POINTOPOINT;
      nif.multicast = ifa->ifa_flags & IFF_MULTICAST;
      nif.running = ifa->ifa_flags & IFF_RUNNING;
    }
    if (auto p = PrefixOf(*ifa)) nif.addrs.push_back(std::move(*p));
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  out.reserve(by_index.size());
  for (auto& [index, nif] : by_index) out.push_back(std::move(nif));
  return out;
}

Result<NetInterface> NetInterfaceByName(std::string_view name) {
  auto all = TRY(NetInterfaces());
  // Compares with the name cut at the colon, so asking for a label such as "eth0:1" finds nothing.
  auto it =
      std::find_if(all.begin(), all.end(), [&](const NetInterface& n) { return n.name == name; });
  if (it == all.end()) return ErrNoSuchInterface;
  return std::move(*it);
}

}  // namespace quarrix::base
