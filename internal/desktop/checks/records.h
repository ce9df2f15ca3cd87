// The records of the scheduled checks: one evidence-backed finding, the
// full report of a run and the page's view of the checks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/desktop/config.h"
#include "internal/desktop/host/host_metrics.h"

namespace quarrix::desktop {

// One model finding; its evidence is a literal excerpt of the run's
// evidence under source.
struct CheckFinding {
  // The model's answer is matched as tool arguments are: names ignoring case.
  static constexpr bool kJSONFoldCase = true;
  std::string Source;
  std::string Evidence;
  std::string Severity;  // "warning" or "critical"
  std::string Message;
  static constexpr auto Fields() {
    using base::J;
    using F = CheckFinding;
    return base::FieldList(J("source", &F::Source), J("evidence", &F::Evidence),
                           J("severity", &F::Severity), J("message", &F::Message));
  }
  bool operator==(const CheckFinding&) const = default;
};

// The full result of one run, kept in memory only: the status members,
// then what the run found.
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

  CheckStatus Status() const {
    return {PolicyID, Instance, CheckedAt, State, Resource, Security, Code};
  }
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = CheckReport;
    return base::FieldList(J("policy_id", &R::PolicyID), J("instance", &R::Instance),
                           J("checked_at", &R::CheckedAt, kJSONOmitEmpty), J("state", &R::State),
                           J("resource", &R::Resource), J("security", &R::Security),
                           J("code", &R::Code, kJSONOmitEmpty),
                           J("summary", &R::Summary, kJSONOmitEmpty),
                           J("findings", &R::Findings, kJSONOmitEmpty),
                           J("evidence", &R::Evidence, kJSONOmitEmpty),
                           J("metrics", &R::Metrics, kJSONOmitEmpty));
  }
  bool operator==(const CheckReport&) const = default;
};

// The page's view: policies in configuration order, one status each, and
// the reports held; each list [] when empty, never null.
struct ChecksView {
  std::optional<std::vector<CheckPolicy>> Policies{std::in_place};
  std::optional<std::vector<CheckStatus>> Statuses{std::in_place};
  std::optional<std::vector<CheckReport>> Reports{std::in_place};
  static constexpr auto Fields() {
    using base::J;
    using V = ChecksView;
    return base::FieldList(J("policies", &V::Policies), J("statuses", &V::Statuses),
                           J("reports", &V::Reports));
  }
  bool operator==(const ChecksView&) const = default;
};

}  // namespace quarrix::desktop
