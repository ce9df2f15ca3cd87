// Whatever a device prints, the decoded node and link keep the view's rules:
// at most 128 address rows, each a parsed non-loopback address with a scope
// of the console's own and a short interface text; a connected link always
// has an address and a duration within its bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/ipaddr.h"
#include "internal/base/json.h"
#include "internal/desktop/telemetry/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  using namespace quarrix::desktop;
  if (size > kMaxProbeOutput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  NetworkNode node;
  NetworkLink link{.State = "unknown"};
  decodeEndpointNetworkProbe(input, node, link);
  if (!node.Addresses || node.Addresses->size() > 128) abort();
  for (const HostAddress& a : *node.Addresses) {
    auto ip = base::ParseIP(a.Address);
    if (!ip || ip->IsLoopback() || ip->String() != a.Address) abort();
    if (a.Scope != "private" && a.Scope != "public") abort();
    if (a.Interface.size() > 80) abort();
  }
  if (link.State == "connected") {
    if (!link.DurationMS || *link.DurationMS < 0 || *link.DurationMS >= 60000) abort();
    if (!base::ParseIP(link.ObservedIP) || link.ObservedIP != node.PublicIP) abort();
    if (!link.Error.empty()) abort();
  } else if (link.Error.empty() || !node.PublicIP.empty()) {
    abort();
  }
  // The record always encodes.
  (void)base::ToJSON(node);
  return 0;
}
