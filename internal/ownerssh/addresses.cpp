// The address checks both forward routes make before they start.
#include "internal/base/ipaddr.h"
#include "internal/ownerssh/internal.h"

namespace quarrix::ownerssh {

base::Status forwardAddresses(std::string_view listen, std::string_view target) {
  auto l = base::ParseIPPort(listen);
  // Printing the parsed value must give back the same text, so other spellings of an address are
  // refused. Port 0 passes here.
  if (!l || !l->ip.IsLoopback() || l->String() != listen) {
    return base::Error("listen address must be a canonical loopback IP:port");
  }
  auto t = base::ParseIPPort(target);
  // Unlike listen, a target needs a real port; loopback targets are accepted.
  if (!t || t->port == 0 || t->String() != target || t->ip.IsUnspecified() || t->ip.IsMulticast()) {
    return base::Error("target must be a canonical reachable IP:port");
  }
  return base::Ok();
}

}  // namespace quarrix::ownerssh
