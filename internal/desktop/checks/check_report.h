// The outcome of one check run as the fleet views and the checks page read
// it: the status members, the model's summary and findings, the evidence
// and the metrics of the run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/desktop/host/host_metrics.h"

namespace quarrix::desktop {

// One evidence-backed finding of the model.
struct CheckFinding {
  std::string Source;
  std::string Evidence;
  std::string Severity;
  std::string Message;

  static constexpr auto Fields() {
    using base::J;
    using F = CheckFinding;
    return std::make_tuple(J("source", &F::Source), J("evidence", &F::Evidence),
                           J("severity", &F::Severity), J("message", &F::Message));
  }
  bool operator==(const CheckFinding&) const = default;
};

// The full result of one run; kept in memory only.
struct CheckReport {
  std::string PolicyID;
  std::string Instance;
  std::string CheckedAt;
  std::string State;
  std::string Resource;
  std::string Security;
  std::string Code;
  std::string Summary;
  std::vector<CheckFinding> Findings;
  std::map<std::string, std::string> Evidence;
  std::optional<DeviceMetrics> Metrics;

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = CheckReport;
    return std::make_tuple(J("policy_id", &R::PolicyID), J("instance", &R::Instance),
                           J("checked_at", &R::CheckedAt, kJSONOmitEmpty), J("state", &R::State),
                           J("resource", &R::Resource), J("security", &R::Security),
                           J("code", &R::Code, kJSONOmitEmpty),
                           J("summary", &R::Summary, kJSONOmitEmpty),
                           J("findings", &R::Findings, kJSONOmitEmpty),
                           J("evidence", &R::Evidence, kJSONOmitEmpty),
                           J("metrics", &R::Metrics, kJSONOmitEmpty));
  }
};

}  // namespace quarrix::desktop
