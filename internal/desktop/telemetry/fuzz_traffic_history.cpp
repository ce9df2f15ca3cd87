// Whatever the traffic history loader accepts must write back as a file it
// reads again unchanged, and must take a merge without breaking its bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/desktop/telemetry/traffic.h"

namespace {

using namespace quarrix;
using namespace quarrix::desktop;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kTrafficFileLimit) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto history = decodeTrafficHistory(input);
  if (!history) return 0;
  if (history->Version != 1 || !history->Records ||
      history->Records->size() > kTrafficMaxDevices) {
    abort();
  }
  auto again = decodeTrafficHistory(base::ToJSON(*history));
  if (!again || again->Records != history->Records) abort();

  // A merge into the first record (or a new one) keeps the totals growing.
  const std::string instance =
      history->Records->empty() ? std::string("device-a") : history->Records->begin()->first;
  const uint64_t before =
      history->Records->contains(instance) ? history->Records->at(instance).View.SentBytes : 0;
  admincore::TrafficSample s;
  s.Source = "1-1";
  s.SentBytes = 7;
  s.Since = "2026-12-17T10:00:00.5Z";
  auto view = history->merge(instance, {s}, base::FromUnix(1797500000));
  if (view && view->SentBytes < before) abort();
  if (history->Records->size() > kTrafficMaxDevices) abort();
  return 0;
}
