/*
 * Checks interface names and host overrides, then builds a dial function that rewrites the TCP
 * target and connects, pinned to an interface if one is named. The name is resolved to an index
 * once, when the dialer is made; each dial only hands that index to BindToInterface through the
 * control hook. Override hosts must be lowercase, which is why a lookup lowers the dialed host
 * first. The interface rows are a separate path that filters the system's table.
 */
#include "internal/transport/egress/egress.h"

#include <algorithm>

#include "internal/base/ipaddr.h"
#include "internal/transport/egress/bind.h"

namespace quarrix::transport::egress {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[A-Za-z0-9_.:-]{1,63}$
bool ValidInterfaceName(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == ':' ||
           c == '-';
  });
}

// ^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])?$ without "..".
bool ValidHostName(std::string_view s) {
  // 253 is the pattern's 1 + 251 + 1. A single character passes too, being both front and back
  // below.
  if (s.empty() || s.size() > 253) return false;
  if (!IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  if (s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsLowerAlnum(c) || c == '.' || c == '-'; });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

base::Result<base::NetInterface> selected(std::string_view name) {
  // Validate also accepts the empty name, so the caller must deal with that first, as Dialer does.
  TRY(Validate(name));
  auto nif = base::NetInterfaceByName(name);
  // %w keeps the cause inside the new error, so base::Is still finds it.
  if (!nif) return base::Errorf("relay interface %q is unavailable: %w", name, nif.error());
  if (!nif->up) return base::Errorf("relay interface %q is down", name);
  return std::move(*nif);
}

}  // namespace

base::Status Validate(std::string_view interface_name) {
  if (interface_name.empty() || ValidInterfaceName(interface_name)) return base::Ok();
  return base::Error("invalid relay network interface name");
}

base::Status ValidateOverrides(const Overrides& overrides) {
  if (overrides.size() > kMaxOverrides) return base::Error("too many relay DNS overrides");
  for (const auto& [host, ip] : overrides) {
    auto parsed = base::ParseIP(ip);
    // The parse result is tested before Zone() because a failed parse holds no IP to ask.
    if (!ValidHostName(host) || !parsed || !parsed->Zone().empty()) {
      return base::Error("relay DNS overrides require lowercase hostname=IP entries");
    }
  }
  return base::Ok();
}

base::Result<std::unique_ptr<base::Conn>> TCPDialer::DialContext(const base::Context& ctx,
                                                                 std::string_view network,
                                                                 std::string_view address) const {
  base::DialOptions opts;
  opts.network = std::string(network);
  opts.keep_alive = kKeepAlive;
  if (index_ != 0) {
    // Copies the index instead of capturing this, so the hook does not depend on the dialer's
    // lifetime. net is the socket's own family, while the caller's network may be plain "tcp".
    opts.control = [index = index_](std::string_view net, std::string_view, int fd) {
      return BindToInterface(fd, net, index);
    };
  }
  return base::DialTCP(ctx, address, opts);
}

base::Result<TCPDialer> Dialer(std::string_view interface_name) {
  if (interface_name.empty()) return TCPDialer();
  base::NetInterface nif = TRY(selected(interface_name));
  return TCPDialer(nif.index);
}

base::Result<std::string> OverrideTarget(const Overrides& overrides, std::string_view address) {
  auto [host, port] = TRY(base::SplitHostPort(address));
  auto it = overrides.find(Lower(host));
  // Without an override the address goes on as given, capitals included.
  if (it == overrides.end()) return std::string(address);
  return base::JoinHostPort(it->second, port);
}

base::Result<base::DialFunc> DialContext(std::string_view interface_name,
                                         const Overrides& overrides) {
  TRY(ValidateOverrides(overrides));
  TCPDialer dialer = TRY(Dialer(interface_name));
  // Dialer and overrides are captured by value, so the function outlives the caller's map and
  // ignores later changes to it.
  return base::DialFunc(
      [dialer, overrides](const base::Context& ctx, std::string_view network,
                          std::string_view address) -> base::Result<std::unique_ptr<base::Conn>> {
        std::string target = TRY(OverrideTarget(overrides, address));
        return dialer.DialContext(ctx, network, target);
      });
}

std::vector<Interface> InterfaceRows(const std::vector<base::NetInterface>& table) {
  std::vector<Interface> rows;
  for (const base::NetInterface& nif : table) {
    if (!nif.up || nif.loopback) continue;
    Interface row;
    row.Name = nif.name;
    for (const base::IPPrefix& p : nif.addrs) {
      if (p.ip.IsGlobalUnicast()) row.Addresses.push_back(p.ip.String());
    }
    // An interface left with no address, such as one with link-local addresses only, gets no row.
    if (!row.Addresses.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<std::vector<Interface>> Interfaces() {
  return InterfaceRows(TRY(base::NetInterfaces()));
}

}  // namespace quarrix::transport::egress
