// The host collectors' record: the command that runs one, and the parser that
// checks whatever a device printed before anything shows or keeps it.
#include "internal/desktop/host/host_metrics.h"
#include "internal/desktop/host/host.h"

#include "internal/base/ipaddr.h"
#include "internal/base/json.h"
#include "internal/desktop/host/records.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::desktop {
namespace {

// The first match wins, so the order matters. Global unicast is the broad test and must stay after
// the private one, as private addresses commonly satisfy it too and would be labelled public.
std::string scopeOf(const base::IP& ip) {
  if (ip.IsLoopback()) return "loopback";
  if (ip.IsLinkLocalUnicast()) return "link-local";
  if (ip.IsPrivate()) return "private";
  if (ip.IsGlobalUnicast()) return "public";
  return "other";
}

}  // namespace

// Derives the address-observation URL from the relay's. Anything but a wss URL with a host and no
// user part gives an empty string, which hostInventoryCommand takes as no observer. The host is
// kept with any port, while the path is replaced.
std::string relayAddressURL(std::string_view relay_url) {
  auto url = transport::httpproxy::ParseURL(relay_url);
  if (!url || url->scheme != "wss" || url->hostname.empty() || url->has_user) return "";
  return "https://" + url->host + "/quarrix-net/v1/address";
}

std::vector<std::string> hostInventoryCommand(std::string_view platform,
                                              std::string_view observer_url) {
  if (platform == "windows") {
    std::string script(collectorFile("host_windows.ps1").value_or(""));
    if (!observer_url.empty()) {
      // Has to precede the ConvertTo-Json line, because it adds fields to $r. The try/catch turns
      // a failed request into public_ip_error, so the rest of the inventory is still printed, and
      // the 3-second timeout bounds the wait.
      script += "\ntry { $w = Invoke-WebRequest -UseBasicParsing -Uri " +
                ownerssh::PowerShellQuote(observer_url) +
                " -TimeoutSec 3 -MaximumRedirection 0; $r['public_ip'] = ([string]$w.Content).Trim(); "
                "$r['public_ip_source'] = 'relay-egress-observation' } catch { $r['public_ip_error'] "
                "= 'Relay HTTPS address observation unavailable' }";
    }
    script += "\n$r | ConvertTo-Json -Compress -Depth 5";
    return hostCommand("windows", script).value_or(std::vector<std::string>{});
  }
  const char* name = platform == "darwin" ? "host_darwin.py" : "host_linux.py";
  // These are direct process arguments with no shell in between, so neither the script nor the URL
  // is quoted.
  return {"python3", "-c", std::string(collectorFile(name).value_or("")),
          std::string(observer_url)};
}

// Decodes exactly one JSON value and checks it before returning it. Bad numbers or interface
// addresses reject the whole record, whereas a bad public IP is only dropped.
base::Result<DeviceMetrics> parseWindowsMetrics(std::string_view instance,
                                                std::string_view output) {
  DeviceMetrics m;
  {
    base::jsondetail::Decoder d(output);
    auto first = d.tok.Next();
    if (!first) return base::Errorf("decode Windows host metrics: %w", first.error());
    if (auto s = base::jsondetail::Decode(d, *first, m); !s) {
      return base::Errorf("decode Windows host metrics: %w", s.error());
    }
    if (!d.tok.ExpectEnd()) return base::Error("invalid trailing Windows host metrics");
  }
  // Totals must be at least 1 and usage may equal the total but not exceed it: 8 used of 8 passes,
  // 9 of 8 fails.
  if (m.CPUCores < 1 || m.CPUUsagePercent < 0 || m.CPUUsagePercent > 100 || m.CPULoad1 < 0 ||
      m.UptimeSeconds < 0 || m.MemoryTotalBytes < 1 || m.MemoryUsedBytes < 0 ||
      m.MemoryUsedBytes > m.MemoryTotalBytes || m.DiskTotalBytes < 1 || m.DiskUsedBytes < 0 ||
      m.DiskUsedBytes > m.DiskTotalBytes) {
    return base::Error("invalid Windows host metric response");
  }
  if (m.Addresses.size() > 128 || m.Disks.size() > 256) {
    return base::Error("host inventory exceeds bounded limits");
  }
  for (HostAddress& a : m.Addresses) {
    auto ip = base::ParseIP(a.Address);
    if (!ip) return base::Error("invalid host IP address");
    // Recomputed from the parsed address, so a scope sent by the device has no influence.
    a.Scope = scopeOf(*ip);
  }
  if (!m.PublicIP.empty()) {
    auto ip = base::ParseIP(m.PublicIP);
    if (!ip || scopeOf(*ip) != "public") {
      m.PublicIP.clear();
      m.PublicIPSource.clear();
      m.PublicIPError = "Observer did not return a public IP";
    }
  }
  // Falls back to the first public interface address in list order. PublicIPError from a rejected
  // observation stays set, so a record can hold both a fallback address and the reason it was
  // needed.
  if (m.PublicIP.empty()) {
    for (const HostAddress& a : m.Addresses) {
      if (a.Scope == "public") {
        m.PublicIP = a.Address;
        m.PublicIPSource = "host-interface";
        break;
      }
    }
  }
  for (const HostDisk& d : m.Disks) {
    // Unlike the main disk total above, a listed disk may report 0 bytes in total, provided its
    // usage is 0 as well.
    if (d.TotalBytes < 0 || d.UsedBytes < 0 || d.UsedBytes > d.TotalBytes) {
      return base::Error("invalid disk inventory capacity");
    }
  }
  // Set last, overwriting whatever the device's JSON put there, so the record belongs to the
  // instance that was asked.
  m.Instance = std::string(instance);
  m.Platform = "windows";
  return m;
}

}  // namespace quarrix::desktop
