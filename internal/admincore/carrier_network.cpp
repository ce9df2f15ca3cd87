// The fingerprint of the local network under a carrier: a parent whose
// network changed is replaced rather than used.
#include <algorithm>
#include <array>

#include "internal/admincore/pool.h"
#include "internal/base/encoding.h"
#include "internal/base/ipaddr.h"
#include "internal/base/netif.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::admincore {

// Tells a carrier whose address has left the machine from one whose fingerprint merely differs.
constinit const base::Error ErrLocalInterface{
    base::Sentinel{}, "authenticated carrier local interface is unavailable"};

namespace {

// The order is fixed and "up" comes first, which carrierNetworkFingerprint relies on when it tests
// the start of the text. An interface may give "up|broadcast|multicast|running"; renaming or
// reordering flags changes the fingerprints.
std::string FlagText(const base::NetInterface& nif) {
  std::string out;
  auto add = [&](bool set, std::string_view name) {
    if (!set) return;
    if (!out.empty()) out += '|';
    out += name;
  };
  add(nif.up, "up");
  add(nif.broadcast, "broadcast");
  add(nif.loopback, "loopback");
  add(nif.pointtopoint, "pointtopoint");
  add(nif.multicast, "multicast");
  add(nif.running, "running");
  return out;
}

base::IP Unmapped(const base::IP& ip) {
  if (!ip.Is4In6()) return ip;
  std::array<uint8_t, 4> b;
  std::copy(ip.Bytes().begin() + 12, ip.Bytes().end(), b.begin());
  return base::IP::V4(b);
}

// The host of "ip:port" or "[ip%zone]:port", IPv4-mapped counted as IPv4.
std::optional<base::IP> LocalIP(std::string_view address) {
  std::string_view host = address;
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // "[fe80::1%eth0]:443" gives "fe80::1%eth0" here, and the zone is cut off below.
    host = host.substr(1, end - 1);
  } else {
    const size_t colon = host.rfind(':');
    // Cuts at the last colon, so an IPv6 address with a port must come in brackets.
    if (colon != std::string_view::npos) host = host.substr(0, colon);
  }
  host = host.substr(0, host.find('%'));
  auto ip = base::ParseIP(host);
  if (!ip) return std::nullopt;
  return Unmapped(*ip);
}

}  // namespace

base::Result<std::vector<carrierInterface>> carrierInterfaces() {
  auto list = TRY(base::NetInterfaces());
  std::vector<carrierInterface> out;
  for (const base::NetInterface& nif : list) {
    if (!nif.up) continue;
    carrierInterface ci{nif.name, FlagText(nif), {}};
    for (const base::IPPrefix& p : nif.addrs) {
      ci.addresses.push_back(p.ip.String() + "/" + std::to_string(p.bits));
    }
    out.push_back(std::move(ci));
  }
  return out;
}

// With a usable local address only the entries carrying that address count, so changes on other
// interfaces do not matter. With none, or one that cannot be parsed, every interface that is up
// counts.
base::Result<std::string> carrierNetworkFingerprint(std::optional<std::string_view> local_address,
                                                    const std::vector<carrierInterface>& ifs) {
  std::optional<base::IP> local;
  if (local_address) local = LocalIP(*local_address);
  if (local && local->IsUnspecified()) local.reset();
  const std::string prefix = local ? "local:" : "all:";
  std::vector<std::string> entries;
  for (const carrierInterface& ci : ifs) {
    if (!ci.flags.starts_with("up")) continue;
    for (const std::string& addr : ci.addresses) {
      if (local) {
        const size_t slash = addr.find('/');
        if (slash == std::string::npos) continue;
        auto ip = base::ParseIP(std::string_view(addr).substr(0, slash));
        if (!ip || Unmapped(*ip) != *local) continue;
      }
      entries.push_back(ci.name + ":" + ci.flags + ":" + addr);
    }
  }
  // Without a local address an empty list is no error; the digest then covers "all:" alone.
  if (local && entries.empty()) return ErrLocalInterface;
  // The order in which the system lists interfaces must not change the fingerprint.
  std::sort(entries.begin(), entries.end());
  std::string text = prefix;
  for (size_t i = 0; i < entries.size(); i++) {
    if (i > 0) text += '|';
    text += entries[i];
  }
  const auto digest = tls::cryptoutil::Sha256(
      base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return prefix + base::HexEncode(digest);
}

base::Result<std::string> carrierNetworkBinding(const base::Conn& conn) {
  const auto ifs = TRY(carrierInterfaces());
  const base::Addr local = conn.LocalAddr();
  if (local.address.empty()) return carrierNetworkFingerprint(std::nullopt, ifs);
  return carrierNetworkFingerprint(local.address, ifs);
}

}  // namespace quarrix::admincore
