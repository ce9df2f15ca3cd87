// What the investigation exchanges with the model and uses to tell probes
// apart: the probe and its check key, the plan and the assessment, and the
// byte-bounded text cut every investigation step uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/desktop/checks/investigation_records.h"

namespace quarrix::desktop {

// One probe. The model writes these, so names match ignoring case.
struct fleetInvestigationCheck {
  static constexpr bool kJSONFoldCase = true;
  std::string Instance;
  std::string Kind;
  std::string Query;
  std::string Layer;
  std::string Section;

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using C = fleetInvestigationCheck;
    return base::FieldList(J("instance", &C::Instance), J("kind", &C::Kind),
                           J("query", &C::Query, kJSONOmitEmpty),
                           J("layer", &C::Layer, kJSONOmitEmpty),
                           J("section", &C::Section, kJSONOmitEmpty));
  }
  friend bool operator==(const fleetInvestigationCheck&, const fleetInvestigationCheck&) = default;
};

// The probe's identity: its compact JSON with empty optional members left
// out. Two probes are the same probe exactly when their keys are equal.
std::string investigationCheckKey(const fleetInvestigationCheck& check);

struct fleetInvestigationPlan {
  static constexpr bool kJSONFoldCase = true;
  std::string Goal;
  std::vector<std::string> Questions;
  std::vector<fleetInvestigationCheck> Checks;

  static constexpr auto Fields() {
    using base::J;
    using P = fleetInvestigationPlan;
    return base::FieldList(J("goal", &P::Goal), J("questions", &P::Questions),
                           J("checks", &P::Checks));
  }
};

struct fleetInvestigationAssessment {
  static constexpr bool kJSONFoldCase = true;
  std::vector<FleetFinding> Findings;
  std::vector<std::string> Unknowns;
  std::vector<fleetInvestigationCheck> Followups;
  std::string Summary;

  static constexpr auto Fields() {
    using base::J;
    using A = fleetInvestigationAssessment;
    return base::FieldList(J("findings", &A::Findings), J("unknowns", &A::Unknowns),
                           J("followups", &A::Followups), J("summary", &A::Summary));
  }
};

// text cut to its longest prefix of at most n bytes that is valid UTF-8 as
// a whole (possibly empty); a text of at most n bytes comes back unchanged.
std::string investigationText(std::string_view text, size_t n);

}  // namespace quarrix::desktop
