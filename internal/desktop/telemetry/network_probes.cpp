// The network view's probes: this computer asking a relay's address observer
// over HTTPS, and a device doing the same through a short script.
#include <mutex>

#include "internal/admincore/client.h"
#include "internal/base/conn.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/netif.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/desktop/telemetry/telemetry.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/host/host_metrics.h"
#include "internal/desktop/telemetry/network.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/httpclient/httpclient.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::desktop {
namespace {

// Bounds on what a device's script may add to the node: only the first 128 reported entries are
// looked at, counting those later skipped, and each interface name is cut to 80 bytes.
constexpr size_t kMaxProbeAddresses = 128;
constexpr size_t kMaxInterfaceText = 80;
// Exclusive upper bound for a device's reported duration: 59999.5 is accepted, 60000 is not.
constexpr double kMaxObservationMS = 60000;

bool benchmarkRange(const base::IP& ip) {
  static const base::IPPrefix kRange{base::IP::V4({198, 18, 0, 0}), 15};
  return kRange.Contains(ip);
}

bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string networkTime(base::WallTime t) { return base::FormatRFC3339Nano(t); }

std::string networkScope(const base::IP& ip) {
  return ip.IsPrivate() || ip.IsLinkLocalUnicast() ? "private" : "public";
}

// The zero bytes mark where each field ends, so "ab" followed by "c" hashes differently from "a"
// followed by "bc". Both probes derive the relay's ID here, so links from this computer and from
// devices meet at the same node; changing the input or its order changes every relay ID.
std::string networkRelayID(const DeviceConnection& profile) {
  tls::cryptoutil::Sha256Hasher h;
  h.Update(profile.RelayURL)
      .UpdateByte(0)
      .Update(profile.RelayCA)
      .UpdateByte(0)
      .Update(profile.RelayServerName);
  const tls::cryptoutil::Digest256 d = h.Final();
  return "relay-" + base::HexEncode(base::ByteView(d.data(), 8));
}

std::vector<HostAddress> localNetworkAddresses() {
  std::vector<HostAddress> out;
  auto interfaces = base::NetInterfaces();
  if (!interfaces) return out;
  for (const base::NetInterface& i : *interfaces) {
    if (!i.up || i.loopback) continue;
    for (const base::IPPrefix& p : i.addrs) {
      // The interface flag alone is not enough: a loopback address can also be assigned to an
      // interface that is not marked loopback.
      if (!p.ip.Valid() || p.ip.IsLoopback()) continue;
      out.push_back({.Interface = i.name, .Address = p.ip.String(), .Scope = networkScope(p.ip)});
    }
  }
  return out;
}

std::pair<NetworkNode, NetworkLink> probeRelayHTTPS(const base::Context& ctx,
                                                    const DeviceConnection& profile,
                                                    const base::NowFunc& now,
                                                    base::Duration timeout) {
  // Node and link are filled with what the profile already tells, so each early return below still
  // hands back a usable pair. The link stays "unknown" until an outcome is established.
  NetworkNode node{.ID = networkRelayID(profile),
                   .Kind = "relay",
                   .Name = "Relay",
                   .Relay = profile.RelayURL,
                   .AddressSource = "tls-peer-address"};
  NetworkLink link{.Source = "local",
                   .Target = node.ID,
                   .State = "unknown",
                   .CheckedAt = networkTime(now()),
                   .Measurement = "local-to-relay-https"};

  const std::string observer = relayAddressURL(profile.RelayURL);
  if (observer.empty()) {
    link.Error = "unsupported-relay-url";
    return {node, link};
  }
  auto tls = admincore::RelayTLSConfig(profile.RelayCA, profile.RelayServerName);
  if (!tls) {
    link.Error = "relay-trust-config: " + tls.error().Message();
    return {node, link};
  }
  auto url = transport::httpproxy::ParseURL(observer);
  if (!url || url->hostname.empty()) {
    link.Error = "invalid-observer";
    return {node, link};
  }
  // A server name from the profile wins; without one, the host name of the observer URL is used.
  if (tls->server_name.empty()) tls->server_name = url->hostname;
  // A URL without a port gets 443, so host relay.example becomes relay.example:443.
  const std::string address =
      base::JoinHostPort(url->hostname, url->port.empty() ? "443" : url->port);
  transport::httpclient::Request req{.Method = "GET",
                                     .Target = url->path,
                                     .Host = url->host,
                                     .Headers = {{"Connection", "close"}}};

  // One short connection, no proxy; written before the answer is read.
  std::string peer;
  // One deadline covers connecting, sending the request and reading the body, because rctx is
  // passed to all three.
  auto [rctx, cancel] = base::WithTimeout(ctx, timeout);
  base::ScopeExit end_request([&] { cancel(); });
  const base::MonoTime start = base::MonoClock::now();
  auto conn = transport::httpclient::Connect(
      rctx, "https", address,
      {.Direct = true, .TLS = *tls, .OnConnected = [&peer](const base::Addr& a) {
         // The peer is kept without its port; text that does not split is kept whole and left to
         // ParseIP below to accept or refuse.
         auto hp = base::SplitHostPort(a.address);
         peer = hp ? hp->first : a.address;
       }});
  std::optional<transport::httpclient::Exchange> exchange;
  base::Status sent = base::Ok();
  if (!conn) {
    sent = conn.error();
  } else {
    exchange.emplace(**conn);
    sent = exchange->Start(rctx, req);
  }
  // The exchange is built on the connection, so it must be destroyed before the connection is
  // closed. Scope exits run in reverse order, so this happens before cancel(), on every return
  // from here on.
  base::ScopeExit close_conn([&] {
    exchange.reset();
    if (conn) base::IgnoreError((*conn)->Close());
  });
  link.CheckedAt = networkTime(now());
  // Testing sent first matters: exchange is empty when the connection failed. A redirect that
  // carries a Location counts as unreachable and is not followed; one without a Location falls
  // through and is reported by its status, such as observer-http-302.
  if (!sent || (redirectStatus(exchange->Status()) && !exchange->Header("Location").empty())) {
    link.State = "unreachable";
    link.Error = "https-probe-failed";
    return {node, link};
  }

  if (auto ip = base::ParseIP(peer)) {
    node.TransportPeerIP = ip->String();
    if (!ip->IsPrivate() && !ip->IsLoopback() && !ip->IsLinkLocalUnicast() &&
        !benchmarkRange(*ip)) {
      node.PublicIP = node.TransportPeerIP;
    }
    node.Addresses->push_back(
        {.Interface = "transport-peer", .Address = node.TransportPeerIP, .Scope = "transport"});
  }
  node.CheckedAt = link.CheckedAt;

  const int status = exchange->Status();
  // From here on the relay has answered, so a bad status or body sets an error but leaves the
  // state "unknown" instead of "unreachable".
  if (status != 200) {
    link.Error = "observer-http-" + std::to_string(status);
    return {node, link};
  }
  auto body = exchange->ReadBody(rctx, kMaxObserverBody);
  if (!body || body->TooLarge || body->Data.size() > kMaxObserverBody) {
    link.Error = "invalid-observer-response";
    return {node, link};
  }
  auto observed = base::ParseIP(base::TrimSpace(body->Data));
  if (!observed) {
    link.Error = "invalid-observer-address";
    return {node, link};
  }
  // The clock started before Connect, so the figure includes connection setup, request and body,
  // not just one round trip. 12345 microseconds become 12.345 ms.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(base::MonoClock::now() - start);
  link.DurationMS = static_cast<double>(micros.count()) / 1000.0;
  link.State = "connected";
  link.ObservedIP = observed->String();
  return {node, link};
}

base::Result<std::vector<std::string>> networkProbeCommand(bool windows,
                                                           std::string_view observer_url) {
  auto url = transport::httpproxy::ParseURL(observer_url);
  // Only a plain https URL with a host passes: no user part, query or fragment. An empty observer
  // URL is refused here too.
  if (!url || url->scheme != "https" || url->hostname.empty() || url->has_user ||
      observer_url.find_first_of("?#") != std::string_view::npos) {
    return base::Error("invalid network observer");
  }
  if (windows) {
    // The Windows script finds the URL in $observer, assigned on a line put ahead of it, whereas
    // the Python script receives it as its first argument after -c.
    std::string script = "$observer = " + ownerssh::PowerShellQuote(observer_url) + "\n";
    script += TRY(collectorFile("network_probe_windows.ps1"));
    return hostCommand("windows", script);
  }
  return std::vector<std::string>{"python3", "-c",
                                  std::string(TRY(collectorFile("network_probe.py"))),
                                  std::string(observer_url)};
}

void decodeEndpointNetworkProbe(std::string_view output, NetworkNode& node, NetworkLink& link) {
  endpointNetworkProbe probe;
  // On unreadable output the link keeps the state the caller gave it, and no addresses are added.
  if (!base::FromJSON(output, probe)) {
    node.Error = "invalid-collector-output";
    link.Error = node.Error;
    return;
  }
  const size_t n = std::min(probe.Addresses.size(), kMaxProbeAddresses);
  for (size_t i = 0; i < n; i++) {
    const endpointNetworkAddress& a = probe.Addresses[i];
    auto ip = base::ParseIP(a.Address);
    if (!ip || ip->IsLoopback()) continue;
    node.Addresses->push_back({.Interface = a.Interface.substr(0, kMaxInterfaceText),
                               .Address = ip->String(),
                               .Scope = networkScope(*ip)});
  }
  // The addresses above are already stored, so the node keeps them even when the measurement below
  // is refused.
  auto observed = base::ParseIP(probe.PublicIP);
  // The script's claim of "connected" counts only with a parsable public address and a duration
  // from 0 up to the limit; a missing duration is refused like one out of range.
  if (probe.State == "connected" && probe.DurationMS && *probe.DurationMS >= 0 &&
      *probe.DurationMS < kMaxObservationMS && observed) {
    node.PublicIP = observed->String();
    node.AddressSource = "relay-egress-observation";
    link.ObservedIP = node.PublicIP;
    link.DurationMS = probe.DurationMS;
    link.State = "connected";
    return;
  }
  // Only "unreachable" is taken over from a failed probe. Any other state, including "connected"
  // with unusable values, leaves the link's state unchanged.
  if (probe.State == "unreachable") link.State = "unreachable";
  link.Error = "remote-https-probe-failed";
}

// Refuses what can be decided locally first, then runs the script on the device and passes its
// output to decodeEndpointNetworkProbe. Failures are returned inside the pair, never as a separate
// error.
std::pair<NetworkNode, NetworkLink> Telemetry::probeEndpointNetwork(const base::Context& cycle,
                                                              const admincore::DeviceView& device,
                                                              const DeviceConnection& profile) {
  NetworkNode node{
      .ID = device.Instance, .Kind = "agent", .Name = device.Subject, .Instance = device.Instance};
  NetworkLink link{.Source = device.Instance,
                   .Target = networkRelayID(profile),
                   .State = "unknown",
                   .CheckedAt = networkTime(core.now()),
                   .Measurement = "agent-to-relay-https"};
  // Copies node and link as they stand, so details set before the failure are kept and the link's
  // state remains "unknown".
  auto fail = [&](std::string node_error, std::string link_error) {
    node.Error = std::move(node_error);
    link.Error = std::move(link_error);
    return std::pair{node, link};
  };
  if (device.Status != "paired" || !device.Shell) {
    return fail("paired-exec-not-authorized", "paired-exec-not-authorized");
  }
  // The probe command carries only the observer URL, so a relay that needs its own CA or server
  // name cannot be described to the device.
  if (!profile.RelayCA.empty() || !profile.RelayServerName.empty()) {
    return fail("remote-custom-tls-trust-not-configured", "remote-custom-tls-trust-not-configured");
  }
  bool windows = false;
  // The platform is inferred from the file roots: C:\data marks Windows, /srv does not, and a
  // device without roots is treated as not Windows.
  for (const std::string& root : device.FileRoots) {
    windows = windows || (root.size() > 2 && root.find(':') != std::string::npos);
  }
  auto argv = networkProbeCommand(windows, relayAddressURL(profile.RelayURL));
  if (!argv) return fail(argv.error().Message(), argv.error().Message());
  auto device_client = core.clientForDevice(device.Instance);
  if (!device_client) return fail(device_client.error().Message(), "endpoint-config");

  // Derived from the cycle's context, so the probe ends at its own limit or with the cycle,
  // whichever comes first.
  auto [pctx, cancel] = base::WithTimeout(cycle, networkLimits.deviceProbe);
  base::ScopeExit end_probe([&] { cancel(); });
  hostOutput out, err;
  base::BufferReader none(base::Bytes{});
  admincore::ShellOutcome s = (*device_client)->Exec(pctx, *argv, &none, &out, &err);
  link.CheckedAt = networkTime(core.now());
  node.CheckedAt = link.CheckedAt;
  if (!s.Err) {
    // The context is asked as well, since Exec may report some other error once time has run out.
    // It must be read before end_probe cancels it. A cycle cancelled without a deadline is
    // reported as unavailable.
    const std::optional<base::Error> ended = pctx.Err();
    const bool deadline = base::Is(s.Err.error(), base::ErrContextDeadline) ||
                          base::Is(s.Err.error(), base::ErrDeadlineExceeded) ||
                          (ended && base::Is(*ended, base::ErrContextDeadline));
    const char* code = deadline ? "endpoint-probe-deadline" : "endpoint-probe-unavailable";
    return fail(code, code);
  }
  // Exec succeeding is what verifies the device, so these fields are set before the exit code is
  // examined; a script that fails still leaves a verified node with its session.
  node.Verified = true;
  node.Transport = s.Info.Transport;
  node.SessionID = s.Info.SessionID;
  node.Profile = s.Info.Profile;
  // decodeEndpointNetworkProbe relies on these checks and does not repeat them.
  if (s.Exit.Code != 0 || out.truncated() || out.text().size() > kMaxProbeOutput) {
    return fail("remote-collector-failed", "remote-collector-failed");
  }
  decodeEndpointNetworkProbe(out.text(), node, link);
  return {node, link};
}

}  // namespace quarrix::desktop
