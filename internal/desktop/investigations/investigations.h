// Fleet investigations: the investigate mode of a fleet task. The model
// plans and assesses; only fixed read-only probes (host snapshot sections
// and software probes, through the assistant's audited tool calls) and
// public advisory lookups ever run, only on the task's approved devices and
// within fixed budgets, and every finding is checked against the evidence
// before the page sees it. The fleet task's runner reaches this feature
// through the hook the composition sets (Checks::fleetInvestigate).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/desktop/assistant/assistant.h"
#include "internal/desktop/checks/checks.h"
#include "internal/desktop/core.h"
#include "internal/desktop/investigations/advisories.h"
#include "internal/desktop/investigations/records.h"
#include "internal/desktopai/redact.h"

namespace quarrix::desktop {

// Bounds of the model exchange and of one probe; tests shorten the times.
struct investigationLimits {
  base::Duration modelCall = std::chrono::seconds(90);
  base::Duration probe = std::chrono::seconds(120);
};

inline constexpr size_t kInvestigationInputLimit = 491520;
inline constexpr size_t kInvestigationReplyLimit = 98304;
inline constexpr size_t kInvestigationEvidenceBudget = 153600;
inline constexpr size_t kInvestigationEvidenceItemLimit = 6000;
inline constexpr size_t kInvestigationEvidenceTextLimit = 24576;

// The fixed instructions of the two model requests.
extern const std::string_view kInvestigationPlanInstructions;
extern const std::string_view kInvestigationAssessmentInstructions;

// A model reply decoded with the strict tool-argument rules under the
// exchange's own bound.
template <class T>
base::Status decodeInvestigationReply(std::string_view reply, T& out) {
  return desktopai::strictToolArgsWithin(reply, kInvestigationReplyLimit, out);
}

// The evidence copies sent to the model: every item, each text cut to an
// even share of the budget.
std::vector<FleetEvidence> investigationModelEvidence(const std::vector<FleetEvidence>& evidence);
// A tool output as evidence text: the collector's stdout when it has one.
std::string investigationEvidenceText(std::string_view output);
// True when a failure speaks of the connection, identity or authorization.
bool investigationTransportFailure(std::string_view error);
// A probe's check against the task's devices.
base::Status checkInvestigationCheck(const std::vector<FleetReviewDevice>& devices,
                                     const fleetInvestigationCheck& check);
// True when an advisory query may leave for the task: a CVE identifier or
// a word of the instruction, and never a device's name or instance.
bool advisoryInScope(std::string_view query, std::string_view instruction,
                     const std::vector<FleetReviewDevice>& devices);

class Investigations {
 public:
  using Collector = std::function<void(const base::Context&, const std::shared_ptr<FleetTask>&,
                                       const std::vector<fleetInvestigationCheck>&)>;

  Investigations(Core& core, Checks& checks, Assistant& assistant, const AppOptions& opts);
  Investigations(const Investigations&) = delete;
  Investigations& operator=(const Investigations&) = delete;

  // The runner's entry: the run with collectInvestigationBatch.
  void run(const base::Context& ctx, const std::shared_ptr<FleetTask>& job);
  void runFleetInvestigationWithCollector(const base::Context& ctx,
                                          const std::shared_ptr<FleetTask>& job,
                                          const Collector& collector);

  // One round's probes; returns when each has ended or been skipped.
  void collectInvestigationBatch(const base::Context& ctx, const std::shared_ptr<FleetTask>& job,
                                 const std::vector<fleetInvestigationCheck>& batch);
  void collectInvestigationCheck(const base::Context& ctx, const std::shared_ptr<FleetTask>& job,
                                 size_t device, const fleetInvestigationCheck& check);

  // One model exchange: the approvals re-checked around it, the first
  // device's provider, the bounds both ways and the strict decoding.
  template <class T>
  base::Status investigationModel(const base::Context& ctx, const std::shared_ptr<FleetTask>& job,
                                  std::string_view instructions, const std::string& input,
                                  T& target) {
    std::string reply = TRY(investigationReply(ctx, job, instructions, input));
    T decoded{};
    if (!decodeInvestigationReply(reply, decoded)) {
      return base::Error("invalid structured investigation response");
    }
    TRY(investigationBindings(job));
    if (auto err = ctx.Err()) return *err;
    target = std::move(decoded);
    return base::Ok();
  }

  void addInvestigationGap(const std::shared_ptr<FleetTask>& job, std::string_view text);
  void finishInvestigationError(const std::shared_ptr<FleetTask>& job, std::string_view code,
                                std::string_view error);

  investigationLimits limits;  // set before any task runs
  advisoryClient advisories;   // set before any task runs

 private:
  base::Result<std::string> investigationReply(const base::Context& ctx,
                                               const std::shared_ptr<FleetTask>& job,
                                               std::string_view instructions,
                                               const std::string& input);
  base::Status investigationBindings(const std::shared_ptr<FleetTask>& job);
  void finishInvestigation(const std::shared_ptr<FleetTask>& job);
  // With core.mu held: the task was stopped (cancelled, revoked, or its
  // context ended, which then reads "cancelled").
  bool stoppedLocked(FleetTask& job);

  Core& core;
  Checks& checks;
  Assistant& assistant;
};

}  // namespace quarrix::desktop
