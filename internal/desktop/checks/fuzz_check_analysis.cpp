// A model's answer, whatever it holds: the parser refuses with one of its
// codes or accepts findings that quote the evidence literally.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "internal/desktop/checks/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix::desktop;
  // The view carries its own length and has no terminator, so the parser must stay within size; an
  // empty input is passed on too.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The texts hold quotes, angle brackets, a newline and an ampersand, which JSON may write as
  // escapes, so a quote has to match after decoding.
  static const std::map<std::string, std::string> evidence = {
      {"resources", "{\"cpu_usage_percent\": 97.5, \"memory\": \"<high>\"}"},
      {"host-logs", "Failed password for root from 203.0.113.9 port 22 ssh2\nsudo: a & b"},
      {"host-services", "sshd.service loaded active running"}};
  auto parsed = parseCheckAnalysis(input, evidence);
  if (!parsed) {
    const std::string code = parsed.error().Message();
    if (code != "analysis_exceeds_limits" && code != "analysis_invalid_json" &&
        code != "analysis_invalid_schema" && code != "analysis_unverified_evidence") {
      std::abort();
    }
    return 0;
  }
  if (parsed->findings.size() > 8 || parsed->summary.size() > 4000) std::abort();
  bool flagged = false;
  for (const CheckFinding& f : parsed->findings) {
    auto source = evidence.find(f.Source);
    // Empty evidence needs its own test, because find on an empty string succeeds at position 0.
    if (source == evidence.end() || f.Evidence.empty() ||
        source->second.find(f.Evidence) == std::string::npos) {
      std::abort();
    }
    flagged |= f.Source != "resources";
  }
  // One finding on host-logs forbids "no_flag"; findings on resources alone, or none, require it.
  if ((parsed->security == "no_flag") == flagged) std::abort();
  return 0;
}
