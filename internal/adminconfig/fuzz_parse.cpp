// Whatever the reader accepts must be valid, survive its own JSON form
// unchanged, and take the name changes without crashing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/adminconfig/adminconfig.h"
#include "internal/adminconfig/internal.h"
#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix::adminconfig;
  if (size > kMaxFileSize) return 0;
  auto cfg = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) return 0;
  if (!Validate(*cfg)) abort();
  auto again = Parse(quarrix::base::ToJSON(*cfg));
  if (!again || !(*again == *cfg)) abort();
  for (const DeviceConnection& c : cfg->Connections) {
    (void)cfg->Resolve(c.Subject + "@" + c.Instance);
    auto renamed = cfg->RenameSSH(c.Instance, "fuzz-name");
    if (renamed && !Validate(*renamed)) abort();
    for (const std::string& old : cfg->SSHNamesFor(c).History) {
      auto retired = cfg->RemoveHistoricalSSH(c.Instance, old);
      if (retired && !Validate(*retired)) abort();
    }
  }
  return 0;
}
