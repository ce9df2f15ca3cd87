// A device's collector output, whatever it holds: the panel decoder and the
// metrics parser never fail as calls, keep their bounds, and what they give
// the page encodes as valid JSON.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/host/host_metrics.h"

namespace {

using namespace quarrix;
using namespace quarrix::desktop;

constexpr std::string_view kSections[] = {"host-services", "host-startup",  "host-docker",
                                          "host-network",  "host-firewall", "host-logs",
                                          "host-settings"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kHostOutputLimit + 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const HostCommandResult result{.Instance = "dev", .Stdout = std::string(input),
                                 .ExitCode = 0, .ExecutionMode = "agent"};
  const std::string_view section = kSections[size % std::size(kSections)];
  const HostPanel panel = decodeHostPanel(section, result);
  if (panel.Section != section || panel.Columns.size() > 12 || panel.Rows.size() > 5000) abort();
  if (!(panel.Result == result)) abort();
  if (!base::ParseJSON(base::ToJSON(panel))) abort();

  auto metrics = parseWindowsMetrics("dev", input);
  if (metrics) {
    if (metrics->Instance != "dev") abort();
    if (metrics->Addresses.size() > 128 || metrics->Disks.size() > 256) abort();
    if (metrics->CPUUsagePercent < 0 || metrics->CPUUsagePercent > 100) abort();
    if (!base::ParseJSON(base::ToJSON(*metrics))) abort();
  }
  return 0;
}
