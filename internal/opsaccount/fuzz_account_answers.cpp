// The account answers the console decodes from the service and from its own
// settings file: the login answer and ops-account.json.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/opsaccount/account.h"
#include "internal/opsaccount/opsaccount.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  if (size > 1 << 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto login = opsaccount::DecodeLoginAnswer(text);
  if (login && (!login->UserRecord || login->UserRecord->ID.empty() ||
                login->Token.size() != opsaccount::kSessionTokenSize)) {
    __builtin_trap();
  }
  opsaccount::OpsAccountSettings settings;
  if (opsaccount::DecodeAccountSettings(text, settings) &&
      !opsaccount::ValidEndpoint(settings.Endpoint, "https")) {
    __builtin_trap();
  }
  return 0;
}
