#include "internal/ownerssh/forward.h"

#include <algorithm>

#include "internal/base/ipaddr.h"

namespace quarrix::ownerssh {

constinit const base::Error ErrOwnerForwardNotBuilt{
    base::Sentinel{}, "not-built: owner forwards are not part of this build yet (StartTunnel)"};

namespace {

constexpr std::string_view kOwnerSSHTarget = "127.0.0.1:22";

}  // namespace

base::Status forwardAddresses(std::string_view listen, std::string_view target) {
  auto l = base::ParseIPPort(listen);
  if (!l || !l->ip.IsLoopback() || l->String() != listen) {
    return base::Error("listen address must be a canonical loopback IP:port");
  }
  auto t = base::ParseIPPort(target);
  if (!t || t->port == 0 || t->String() != target || t->ip.IsUnspecified() ||
      t->ip.IsMulticast()) {
    return base::Error("target must be a canonical reachable IP:port");
  }
  return base::Ok();
}

base::Result<std::string> ForwardMode(const admincore::Client& client, std::string_view listen,
                                      std::string_view target, const ForwardOptions& opts) {
  TRY(forwardAddresses(listen, target));
  const std::vector<admincore::DeviceView> devices = TRY(client.Devices());
  const admincore::Config cfg = client.Config();
  auto device = std::find_if(devices.begin(), devices.end(), [&](const admincore::DeviceView& d) {
    return d.Subject == cfg.AgentSubject && d.Instance == cfg.AgentInstance;
  });
  if (device == devices.end()) {
    return base::Error("device_not_paired: exact Agent identity is missing");
  }
  const auto& targets = device->ExactTargets;
  if (!opts.Enabled || std::find(targets.begin(), targets.end(), target) != targets.end()) {
    return std::string("agent");
  }
  if (device->OwnerAccount.empty()) {
    if (std::find(targets.begin(), targets.end(), kOwnerSSHTarget) == targets.end()) {
      return base::Error("owner-unavailable: Agent-approved Owner SSH target 127.0.0.1:22 is required");
    }
    return std::string("owner-ssh");
  }
  if (device->Status != "paired" || device->AuthorizationKind == "delegation") {
    return base::Error("native-owner-forward-unavailable: an active direct Owner pairing is required");
  }
  return std::string("owner-native");
}

base::Result<std::unique_ptr<admincore::ManagedTunnel>> StartTunnel(
    const base::Context& ctx, const admincore::Client& client, std::string_view listen,
    std::string_view target, base::Duration duration, const ForwardOptions& opts) {
  const std::string mode = TRY(ForwardMode(client, listen, target, opts));
  if (mode != "agent") return ErrOwnerForwardNotBuilt;
  std::unique_ptr<admincore::TunnelService> t =
      TRY(client.StartTunnel(ctx, listen, target, duration));
  return std::unique_ptr<admincore::ManagedTunnel>(std::move(t));
}

}  // namespace quarrix::ownerssh
