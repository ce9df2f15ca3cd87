// strictToolArgs into an argument record: whatever it accepts passed the
// argument check and decodes again, unchanged, from its own JSON form.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/desktopai/redact.h"

namespace {

// A nested record, so that an object inside the arguments goes through the decoder and encoder as
// well.
struct innerArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string Unit;
  int Lines = 0;
  static constexpr auto Fields() {
    return quarrix::base::FieldList(quarrix::base::J("unit", &innerArgs::Unit),
                           quarrix::base::J("lines", &innerArgs::Lines));
  }
  bool operator==(const innerArgs&) const = default;
};

struct fuzzArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::vector<std::string> Argv;
  int TimeoutSeconds = 0;
  bool Force = false;
  // An absent inner differs from one whose members are empty, and the comparison after the round
  // trip keeps them apart.
  std::optional<innerArgs> Inner;
  static constexpr auto Fields() {
    using quarrix::base::J;
    return quarrix::base::FieldList(J("device_instance", &fuzzArgs::DeviceInstance),
                           J("argv", &fuzzArgs::Argv),
                           J("timeout_seconds", &fuzzArgs::TimeoutSeconds),
                           J("force", &fuzzArgs::Force), J("inner", &fuzzArgs::Inner));
  }
  // Compares member by member, Inner through its own operator==. A member not listed in Fields()
  // would keep its default on both sides and go unchecked.
  bool operator==(const fuzzArgs&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzArgs args;
  // Refusal is a normal outcome for arbitrary bytes; the checks that follow concern accepted text
  // only.
  if (!desktopai::strictToolArgs(text, args)) return 0;
  if (!desktopai::ValidateToolArguments(text)) abort();
  const std::string again = base::ToJSON(args);
  fuzzArgs round;
  // A form over 65536 bytes skips the round trip. Otherwise decoding comes first in the condition,
  // so round is compared only after it was filled.
  if (again.size() <= 65536 && (!desktopai::strictToolArgs(again, round) || !(round == args))) {
    abort();
  }
  return 0;
}
