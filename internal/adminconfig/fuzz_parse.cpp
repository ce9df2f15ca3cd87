// Whatever the reader accepts must be valid, survive its own JSON form
// unchanged, and take the name changes without crashing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/adminconfig/adminconfig.h"
#include "internal/adminconfig/internal.h"
#include "internal/base/json.h"

namespace {

using namespace quarrix::adminconfig;

void Check(std::string_view text) {
  auto cfg = Parse(text);
  if (!cfg) return;
  if (!Validate(*cfg)) abort();
  auto again = Parse(quarrix::base::ToJSON(*cfg));
  if (!again || !(*again == *cfg)) abort();
  for (const DeviceConnection& c : cfg->Connections) {
    quarrix::base::IgnoreError(cfg->Resolve(c.Subject + "@" + c.Instance));
    auto renamed = cfg->RenameSSH(c.Instance, "fuzz-name");
    if (renamed && !Validate(*renamed)) abort();
    for (const std::string& old : cfg->SSHNamesFor(c).History) {
      auto retired = cfg->RemoveHistoricalSSH(c.Instance, old);
      if (retired && !Validate(*retired)) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFileSize) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input);
  // The same bytes as the members of a file that already has its required
  // ones, so that the connection and name checks are reached quickly.
  Check(R"({"state_path":"/s","key_dir":"/k","key_store":"file",)" + std::string(input) + "}");
  return 0;
}
