// Steps of the scheduled checks shared by their files and tests: the fixed
// statuses, the evidence bound, the model exchange and its validation, and
// the resource verdict.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktop/checks/records.h"
#include "internal/desktop/config.h"
#include "internal/desktop/host/host_metrics.h"
#include "internal/desktopai/client.h"

namespace quarrix::desktop {

// What a run keeps of one output before it goes to the model.
inline constexpr size_t kCheckEvidenceLimit = 24000;
inline constexpr std::string_view kCheckEvidenceMarker = "\n[bounded evidence excerpt]";

// A saved policy's status, and the one invalidation leaves.
CheckStatus initialCheckStatus(const CheckPolicy& policy);
CheckStatus invalidatedCheckStatus(const CheckPolicy& policy);

// Both policies encode to the same bytes, bindings included.
bool sameCheckPolicy(const CheckPolicy& a, const CheckPolicy& b);

// The first kCheckEvidenceLimit bytes and the marker when text is longer.
std::string boundCheckEvidence(std::string text);

// The model's messages for one analysis: the fixed instruction, the owner's
// policy and the evidence as one JSON object with sorted members.
std::vector<desktopai::Message> checkAnalysisMessages(std::string_view instruction,
                                                      const std::map<std::string, std::string>& evidence);
// The correction sent with the second call, naming why the first answer
// was refused.
desktopai::Message checkAnalysisCorrection(std::string_view code);

// An accepted answer: its summary, its findings as given, and the security
// verdict they make.
struct checkAnalysis {
  std::string summary;
  std::vector<CheckFinding> findings;
  std::string security;
};
// Refusals are one of the analysis codes.
base::Result<checkAnalysis> parseCheckAnalysis(std::string_view answer,
                                               const std::map<std::string, std::string>& evidence);

// The model's review of the evidence, at most two calls; code is empty on
// success, else summary and findings are empty and security "unknown".
struct checkAnalysisOutcome {
  checkAnalysis analysis;
  std::string code;
};
checkAnalysisOutcome analyzeCheckEvidence(const base::Context& ctx, std::string_view api_key,
                                          std::string_view instruction,
                                          const std::map<std::string, std::string>& evidence,
                                          const std::function<base::Status()>& recheck,
                                          const desktopai::Config& settings,
                                          const desktopai::Client& client = {});

// "unknown", "ok", "warning" or "critical" from the metrics and the
// policy's thresholds.
std::string checkResourceRisk(const DeviceMetrics& metrics, const CheckPolicy& policy);

}  // namespace quarrix::desktop
