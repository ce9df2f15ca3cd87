// Any model reply: the plan and assessment decoders refuse it or give a
// record that encodes again; and the text cut, at any bound, gives a
// prefix of at most that many bytes that splits no character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/json_utf8.h"
#include "internal/desktop/investigations/investigations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  desktop::fleetInvestigationPlan plan;
  if (desktop::decodeInvestigationReply(input, plan)) {
    if (!base::FromJSON(base::ToJSON(plan), plan)) std::abort();
  }
  desktop::fleetInvestigationAssessment assessment;
  if (desktop::decodeInvestigationReply(input, assessment)) {
    if (input.size() > desktop::kInvestigationReplyLimit) std::abort();
    if (!base::FromJSON(base::ToJSON(assessment), assessment)) std::abort();
  }

  const size_t n = size ? data[0] % 64 : 0;
  const std::string cut = desktop::investigationText(input, n);
  if (input.size() <= n) {
    if (cut != input) std::abort();
  } else if (cut.size() > n || !input.starts_with(cut) || !base::ValidUTF8(cut)) {
    std::abort();
  }
  return 0;
}
