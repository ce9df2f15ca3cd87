// The records an investigate task keeps inside its view: the evidence it
// collected, the findings that survived checking, the software coverage
// rows, and the investigation itself. The run that fills them lives in
// internal/desktop/investigations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/record.h"

namespace quarrix::desktop {

// One evidence item: a probe's or a public lookup's outcome.
struct FleetEvidence {
  std::string ID;
  std::string Instance;  // empty for an advisory
  std::string Kind;
  std::string Query;
  std::string Layer;
  std::string CheckedAt;
  bool OK = false;
  std::string Text;
  bool Truncated = false;

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using E = FleetEvidence;
    return base::FieldList(J("id", &E::ID), J("instance", &E::Instance), J("kind", &E::Kind),
                           J("query", &E::Query, kJSONOmitEmpty),
                           J("layer", &E::Layer, kJSONOmitEmpty), J("checked_at", &E::CheckedAt),
                           J("ok", &E::OK), J("text", &E::Text), J("truncated", &E::Truncated));
  }
  friend bool operator==(const FleetEvidence&, const FleetEvidence&) = default;
};

// One finding; the model writes them in this shape too, so member names
// match ignoring case as tool arguments do.
struct FleetFinding {
  static constexpr bool kJSONFoldCase = true;
  std::string Instance;
  std::string Question;
  std::string Answer;
  std::string Status;
  std::vector<std::string> EvidenceIDs;
  std::string Quote;

  static constexpr auto Fields() {
    using base::J;
    using F = FleetFinding;
    return base::FieldList(J("instance", &F::Instance), J("question", &F::Question),
                           J("answer", &F::Answer), J("status", &F::Status),
                           J("evidence_ids", &F::EvidenceIDs), J("evidence_quote", &F::Quote));
  }
  friend bool operator==(const FleetFinding&, const FleetFinding&) = default;
};

// One software coverage row, derived from one software evidence item.
struct FleetCoverage {
  std::string Instance;
  std::string Query;
  std::string Layer;
  std::string Status;
  std::string Detail;
  std::string EvidenceID;
  std::string CheckedAt;

  static constexpr auto Fields() {
    using base::J;
    using C = FleetCoverage;
    return base::FieldList(J("instance", &C::Instance), J("query", &C::Query),
                           J("layer", &C::Layer), J("status", &C::Status),
                           J("detail", &C::Detail), J("evidence_id", &C::EvidenceID),
                           J("checked_at", &C::CheckedAt));
  }
  friend bool operator==(const FleetCoverage&, const FleetCoverage&) = default;
};

// The state of an investigate task. The run makes it with [] findings,
// unknowns and evidence and a null coverage; a failure before any plan
// makes it with a phase and unknowns only, the other lists null.
struct FleetInvestigation {
  std::string Explanation;
  std::string Goal;
  std::vector<std::string> Questions;
  std::string Phase;
  int64_t Round = 0;
  std::optional<std::vector<FleetFinding>> Findings;
  std::optional<std::vector<std::string>> Unknowns;
  std::optional<std::vector<FleetEvidence>> Evidence;
  std::optional<std::vector<FleetCoverage>> Coverage;

  static constexpr auto Fields() {
    using base::J;
    using I = FleetInvestigation;
    return base::FieldList(J("explanation", &I::Explanation, base::kJSONOmitEmpty),
                           J("goal", &I::Goal), J("questions", &I::Questions),
                           J("phase", &I::Phase), J("round", &I::Round),
                           J("findings", &I::Findings), J("unknowns", &I::Unknowns),
                           J("evidence", &I::Evidence), J("coverage", &I::Coverage));
  }
};

}  // namespace quarrix::desktop
