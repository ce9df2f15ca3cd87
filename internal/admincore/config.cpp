/*
 * Fills in and checks a client configuration. ValidateConfig runs the checks in a fixed order and
 * returns the first failure, taking empty paths, key store and timeout from the defaults on the
 * way. The relay URL and route rules are separate functions so that other readers can apply them
 * alone.
 */
#include "internal/admincore/config.h"

#include <algorithm>

#include "internal/base/context.h"
#include "internal/node/store.h"
#include "internal/transport/egress/egress.h"
#include "internal/transport/httpproxy/url.h"
#include "internal/transport/icequic/icequic.h"

namespace quarrix::admincore {

// The query and fragment marks are sought in the raw text, so a bare trailing "?" or "#" is
// refused as well.
bool StrictRelayURL(std::string_view text) {
  auto u = transport::httpproxy::ParseURL(text);
  return u && u->scheme == "wss" && !u->hostname.empty() && !u->has_user &&
         text.find_first_of("?#") == std::string_view::npos;
}

bool RelayRouteHasControl(std::string_view route) {
  return std::any_of(route.begin(), route.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up would be negative and pass as below 0x20; the cast
    // keeps UTF-8 routes acceptable.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

constinit const base::Error ErrRelayRouteControl{base::Sentinel{},
                                                 "relay route must not contain control characters"};

base::Result<Config> DefaultConfig() {
  auto paths = node::DefaultPaths("admin");
  if (!paths) return paths.error();
  Config c;
  c.StatePath = paths->StatePath;
  c.KeyDir = paths->KeyDir;
  c.KeyStore = "platform";
  c.ConnectTimeout = kDefaultConnectTimeout;
  return c;
}

// Works on its own copy and returns it, so the caller must use the result to see the filled
// values.
base::Result<Config> ValidateConfig(Config c) {
  TRY(transport::icequic::ValidateOptions({.STUN = c.P2PSTUN}));
  TRY(transport::egress::ValidateOverrides(c.RelayAddressOverrides));
  TRY(transport::egress::Validate(c.RelayInterface));
  if (!c.TransportMode.empty() && c.TransportMode != "auto" && c.TransportMode != "relay-only") {
    return base::Error("transport mode must be auto or relay-only");
  }
  if (c.ConnectionIdleMinutes < 0 || c.ConnectionIdleMinutes > 120) {
    return base::Error("connection idle retention must be 1\u2013120 minutes (zero selects 5)");
  }
  // Asked for even when all paths are given, so a failure here refuses any configuration.
  const Config defaults = TRY(DefaultConfig());
  if (c.StatePath.empty()) c.StatePath = defaults.StatePath;
  if (c.KeyDir.empty()) c.KeyDir = defaults.KeyDir;
  if (c.KeyStore.empty()) c.KeyStore = defaults.KeyStore;
  // Zero means unset and is replaced before the range check, which then refuses only negative
  // values and those above five minutes.
  if (c.ConnectTimeout == base::Duration::zero()) c.ConnectTimeout = kDefaultConnectTimeout;
  if (c.ConnectTimeout <= base::Duration::zero() || c.ConnectTimeout > kMaxConnectTimeout) {
    return base::Error("connect timeout must be between zero and five minutes");
  }
  const bool any_relay = !c.RelayURL.empty() || !c.Route.empty() || !c.TokenFile.empty();
  const bool all_relay = !c.RelayURL.empty() && !c.Route.empty() && !c.TokenFile.empty();
  if (any_relay && !all_relay) {
    return base::Error("relay URL, route, and token file must be configured together");
  }
  if (!c.RelayURL.empty() && !StrictRelayURL(c.RelayURL)) {
    return base::Error("relay URL must be a wss:// endpoint without user info, query, or fragment");
  }
  if (c.Route.size() > 256 || c.TokenFile.size() > 4096 || c.RelayCA.size() > 4096 ||
      c.RelayServerName.size() > 253) {
    return base::Error("admin configuration value exceeds limit");
  }
  if (RelayRouteHasControl(c.Route)) return ErrRelayRouteControl;
  // True when exactly one of the two is empty.
  if (c.AgentSubject.empty() != c.AgentInstance.empty()) {
    return base::Error("Agent subject and instance must be selected together");
  }
  if (c.AgentSubject.size() > 256 || c.AgentInstance.size() > 256) {
    return base::Error("selected Agent identity exceeds limit");
  }
  if (c.SessionIdleMinutes < 0 || c.SessionIdleMinutes > 120) {
    return base::Error("session idle timeout must be 1\u2013120 minutes (zero selects 60)");
  }
  return c;
}

}  // namespace quarrix::admincore
