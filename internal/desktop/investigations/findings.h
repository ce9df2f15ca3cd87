// The pure steps between the model and the page: findings checked against
// the evidence, the software coverage rows, the next round's candidates
// and the overview text. None takes a lock or does I/O.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/desktop/checks/task_records.h"
#include "internal/desktop/investigations/records.h"

namespace quarrix::desktop {

// Bounds of a finding's texts.
inline constexpr size_t kFindingQuestionLimit = 600;
inline constexpr size_t kFindingAnswerLimit = 2000;
inline constexpr size_t kFindingQuoteLimit = 1000;

// The model's findings as the page may see them: only the task's devices,
// only citations of successful evidence of the same device (or an
// advisory), a status only with own evidence and a verbatim quote, and a
// placeholder for every device the model left out.
std::vector<FleetFinding> validateFleetFindings(const std::vector<FleetFinding>& findings,
                                                const std::vector<FleetEvidence>& evidence,
                                                const std::vector<FleetReviewDevice>& devices);

// One row per software evidence item, in evidence order.
std::vector<FleetCoverage> investigationCoverage(const std::vector<FleetEvidence>& evidence);

// Every plan software check widened to the four layers, then the model's
// follow-ups; none attempted or repeated.
std::vector<fleetInvestigationCheck> investigationSupplement(
    const std::vector<fleetInvestigationCheck>& followups,
    const std::vector<fleetInvestigationCheck>& plan, const std::set<std::string>& attempted);

// The Chinese overview shown as the task's analysis.
std::string investigationOverview(const FleetReview& view);

}  // namespace quarrix::desktop
