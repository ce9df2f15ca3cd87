// The metrics record a host collector prints, and its checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/desktop/config.h"  // HostAddress, shared with the network view

namespace quarrix::desktop {

struct HostDisk {
  std::string Device;
  std::string Mount;
  int64_t TotalBytes = 0;
  int64_t UsedBytes = 0;
  static constexpr auto Fields() {
    using base::J;
    using D = HostDisk;
    return base::FieldList(J("device", &D::Device), J("mount", &D::Mount),
                           J("total_bytes", &D::TotalBytes), J("used_bytes", &D::UsedBytes));
  }
  bool operator==(const HostDisk&) const = default;
};

struct DeviceMetrics {
  static constexpr bool kJSONAllowUnknown = true;
  bool Cached = false;
  std::string Hostname;
  std::string OSName;
  std::string Kernel;
  std::string Architecture;
  std::string Timezone;
  int64_t UptimeSeconds = 0;
  std::string CPUModel;
  std::vector<HostAddress> Addresses;
  std::vector<HostDisk> Disks;
  std::string PublicIP;
  std::string PublicIPSource;
  std::string PublicIPError;
  std::string Instance;
  std::string Platform;
  int64_t CPUCores = 0;
  double CPULoad1 = 0;
  bool CPUUsageUnavailable = false;
  double CPUUsagePercent = 0;
  int64_t MemoryTotalBytes = 0;
  int64_t MemoryUsedBytes = 0;
  int64_t DiskTotalBytes = 0;
  int64_t DiskUsedBytes = 0;
  std::string CheckedAt;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using M = DeviceMetrics;
    return base::FieldList(
        J("cached", &M::Cached, kJSONOmitEmpty), J("hostname", &M::Hostname, kJSONOmitEmpty),
        J("os_name", &M::OSName, kJSONOmitEmpty), J("kernel", &M::Kernel, kJSONOmitEmpty),
        J("architecture", &M::Architecture, kJSONOmitEmpty),
        J("timezone", &M::Timezone, kJSONOmitEmpty),
        J("uptime_seconds", &M::UptimeSeconds, kJSONOmitEmpty),
        J("cpu_model", &M::CPUModel, kJSONOmitEmpty), J("addresses", &M::Addresses),
        J("disks", &M::Disks), J("public_ip", &M::PublicIP, kJSONOmitEmpty),
        J("public_ip_source", &M::PublicIPSource, kJSONOmitEmpty),
        J("public_ip_error", &M::PublicIPError, kJSONOmitEmpty), J("instance", &M::Instance),
        J("platform", &M::Platform, kJSONOmitEmpty),
        J("cpu_cores", &M::CPUCores, kJSONOmitEmpty),
        J("cpu_load_1m", &M::CPULoad1, kJSONOmitEmpty),
        J("cpu_usage_unavailable", &M::CPUUsageUnavailable, kJSONOmitEmpty),
        J("cpu_usage_percent", &M::CPUUsagePercent, kJSONOmitEmpty),
        J("memory_total_bytes", &M::MemoryTotalBytes, kJSONOmitEmpty),
        J("memory_used_bytes", &M::MemoryUsedBytes, kJSONOmitEmpty),
        J("disk_total_bytes", &M::DiskTotalBytes, kJSONOmitEmpty),
        J("disk_used_bytes", &M::DiskUsedBytes, kJSONOmitEmpty),
        J("checked_at", &M::CheckedAt, kJSONOmitEmpty), J("error", &M::Error, kJSONOmitEmpty));
  }
  bool operator==(const DeviceMetrics&) const = default;
};

// The argument list that runs the platform's host collector.
std::vector<std::string> hostInventoryCommand(std::string_view platform,
                                              std::string_view observer_url);
// The relay's address observer for a "wss" relay URL with a host and no
// user information: https, the same host and port, the observer's path.
// Empty for anything else.
std::string relayAddressURL(std::string_view relay_url);
// Decodes and checks any collector's output; on error the record is empty.
base::Result<DeviceMetrics> parseWindowsMetrics(std::string_view instance,
                                                std::string_view output);

}  // namespace quarrix::desktop
