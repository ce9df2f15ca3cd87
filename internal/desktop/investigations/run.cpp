// The investigation run: the plan and its validation, the software
// completion and automatic advisories, up to three rounds of collection
// and assessment within their budgets, and the finish.
#include <cstdio>
#include <map>

#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/investigations/findings.h"
#include "internal/desktop/investigations/internal.h"
#include "internal/desktop/investigations/investigations.h"

namespace quarrix::desktop {
namespace {

using investigation::lower;
using investigation::upper;

// Text limits are compared with size(), so they count bytes, not characters: in UTF-8, 2000 bytes
// hold about 666 Chinese characters.
constexpr size_t kGoalLimit = 2000;
constexpr size_t kQuestionsLimit = 8;
constexpr size_t kQuestionLimit = 600;
constexpr size_t kPlanChecksLimit = 84;
constexpr int kRounds = 3;
// Counted per Instance value within one round. Advisories carry no instance, so together they fill
// one such counter of their own.
constexpr int kRoundProbesPerDevice = 4;
// Three rounds of four probes make twelve, so a device can use its full round budget in every
// round.
constexpr int kRunProbesPerDevice = 12;
constexpr int kRunAdvisories = 4;
constexpr size_t kAutoAdvisoryQueries = 4;
constexpr size_t kFindingsLimit = 160;
constexpr size_t kUnknownsLimit = 80;
constexpr size_t kFollowupsLimit = 84;
constexpr size_t kSummaryLimit = 24576;
constexpr size_t kGapUnknownsLimit = 160;
constexpr size_t kGapLimit = 1000;
constexpr size_t kCauseLimit = 300;

constexpr std::string_view kRejectedGap = "补查被拒绝：超出已批准设备或固定探针范围。";
constexpr std::string_view kBudgetGap = "部分补查因重复或预算限制未执行；相应结论仍需核对。";
constexpr std::string_view kRoundsGap =
    "已达到三轮调查预算；剩余补查未执行，不能据此判定安全或未安装。";
constexpr std::string_view kNoEvidence = "：未取得成功的主机证据，不能判断安装或漏洞状态。";
constexpr std::string_view kFailedSummary = "调查未完整完成，已取得证据保留；没有重放或变更主机。";
constexpr std::string_view kCausePrefix = "协调器未完成：";

// The sections a snapshot check may name; the match is exact, so host-docker passes and docker
// does not.
constexpr std::string_view kSections[] = {"host-resources", "host-services", "host-startup",
                                          "host-docker",    "host-network",  "host-firewall",
                                          "host-settings"};

struct planDevice {
  std::string Instance;
  std::string Name;
  std::string Platform;
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("instance", &planDevice::Instance), J("name", &planDevice::Name),
                           J("platform", &planDevice::Platform));
  }
};

struct planInput {
  std::string Instruction;
  std::vector<planDevice> Devices;
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("instruction", &planInput::Instruction),
                           J("devices", &planInput::Devices));
  }
};

// What the model gets after each collection. The optional lists are given a value before encoding,
// an empty one where nothing has been gathered yet.
struct assessmentInput {
  std::string Instruction;
  std::string Goal;
  std::vector<std::string> Questions;
  std::vector<planDevice> Devices;
  int64_t Round = 0;
  // Used as a set: each key of an attempted check maps to true, those of earlier rounds included.
  std::map<std::string, bool> AttemptedChecks;
  std::optional<std::vector<FleetEvidence>> Evidence;
  std::optional<std::vector<FleetFinding>> PriorFindings;
  std::optional<std::vector<FleetCoverage>> Coverage;
  // Everything collected so far, against what the next field counts as handed to the model; a
  // difference tells the model that its list is a selection.
  int64_t TotalEvidence = 0;
  int64_t IncludedEvidence = 0;
  static constexpr auto Fields() {
    using base::J;
    using A = assessmentInput;
    return base::FieldList(J("instruction", &A::Instruction), J("goal", &A::Goal),
                           J("questions", &A::Questions), J("devices", &A::Devices),
                           J("round", &A::Round), J("attempted_checks", &A::AttemptedChecks),
                           J("evidence", &A::Evidence), J("prior_findings", &A::PriorFindings),
                           J("coverage", &A::Coverage), J("total_evidence", &A::TotalEvidence),
                           J("included_evidence", &A::IncludedEvidence));
  }
};

// The deep copy the model and the pure steps work on.
base::Result<FleetReview> copyView(const FleetReview& view) {
  // The round trip through JSON gives a copy that shares nothing with the view, so it can be read
  // after core.mu is released. It carries what the JSON form carries, and a decoding failure goes
  // back to the caller.
  FleetReview out;
  TRY(base::FromJSON(base::ToJSON(view), out));
  return out;
}

std::vector<FleetReviewDevice> devicesOf(const FleetReview& view) {
  return view.Devices ? *view.Devices : std::vector<FleetReviewDevice>{};
}

// The first bad part refuses the whole plan. An unusable check is fatal here, while in the rounds
// it is only recorded as a gap.
base::Status validatePlan(const fleetInvestigationPlan& plan,
                          const std::vector<FleetReviewDevice>& devices) {
  if (plan.Goal.empty() || plan.Goal.size() > kGoalLimit || plan.Questions.empty() ||
      plan.Questions.size() > kQuestionsLimit || plan.Checks.empty() ||
      plan.Checks.size() > kPlanChecksLimit) {
    return base::Error("invalid bounded plan");
  }
  for (const std::string& q : plan.Questions) {
    if (q.empty() || q.size() > kQuestionLimit) return base::Error("invalid plan question");
  }
  for (const fleetInvestigationCheck& c : plan.Checks) TRY(checkInvestigationCheck(devices, c));
  return base::Ok();
}

// The Chinese word is matched as written; the other two are matched without regard to case, so
// both VULNERABLE and cve- count.
bool vulnerabilityQuestion(std::string_view instruction) {
  return instruction.find("漏洞") != std::string_view::npos ||
         lower(instruction).find("vulnerab") != std::string::npos ||
         upper(instruction).find("CVE-") != std::string::npos;
}

}  // namespace

// Decides what may run, both for the plan and for each candidate of a round. A field that the kind
// does not use must be empty, so nothing unexamined travels along in it.
base::Status checkInvestigationCheck(const std::vector<FleetReviewDevice>& devices,
                                     const fleetInvestigationCheck& c) {
  // Handled before the device lookup because an advisory query belongs to no device and must not
  // name one.
  if (c.Kind == "advisory") {
    if (!c.Instance.empty() || !publicAdvisoryQuery(c.Query) || !c.Layer.empty() ||
        !c.Section.empty()) {
      return base::Error("invalid public advisory query");
    }
    return base::Ok();
  }
  // Points into the caller's list and is used only within this call; no match means the target was
  // not approved.
  const FleetReviewDevice* device = nullptr;
  for (const FleetReviewDevice& d : devices) {
    if (d.Instance == c.Instance) {
      device = &d;
      break;
    }
  }
  if (!device) return base::Error("investigation target outside approved fleet");
  if (c.Kind == "snapshot") {
    bool fixed = false;
    for (std::string_view s : kSections) fixed = fixed || c.Section == s;
    if (!c.Query.empty() || !c.Layer.empty() || !fixed) {
      return base::Error("unsupported fixed investigation section");
    }
    return base::Ok();
  }
  if (c.Kind == "software") {
    if (!c.Section.empty()) return base::Error("invalid software check");
    // The platform comes from the approved device, not from the check, so a plan cannot choose it.
    return validateSoftwareProbe(c.Instance, device->Scope.Platform, c.Query, c.Layer);
  }
  return base::Error("unsupported investigation check; commands are not accepted");
}

Investigations::Investigations(Core& c, Checks& ch, Assistant& a, const AppOptions& opts)
    : core(c), checks(ch), assistant(a) {
  advisories.host = opts.advisoryHost;
  advisories.roots = opts.advisoryRoots;
  advisories.now = core.now;
}

// Supplies the real collection step; the run itself is written against any Collector and reads the
// results from the job's view.
void Investigations::run(const base::Context& ctx, const std::shared_ptr<FleetTask>& job) {
  runFleetInvestigationWithCollector(
      ctx, job,
      [this](const base::Context& c, const std::shared_ptr<FleetTask>& j,
             const std::vector<fleetInvestigationCheck>& batch) {
        collectInvestigationBatch(c, j, batch);
      });
}

// Takes core.mu itself, so the caller must not hold it. A job that is no longer current, or has no
// investigation yet, is left untouched.
void Investigations::addInvestigationGap(const std::shared_ptr<FleetTask>& job,
                                         std::string_view text) {
  std::lock_guard lock(core.mu);
  if (!checks.fleetCurrentLocked(job) || !job->view.Investigation) return;
  FleetInvestigation& inv = *job->view.Investigation;
  if (!inv.Unknowns) inv.Unknowns.emplace();
  // At 160 unknowns a further gap is dropped from both lists, not just from the visible one.
  if (inv.Unknowns->size() >= kGapUnknownsLimit) return;
  std::string cut = investigationText(text, kGapLimit);
  // Kept apart from the view because each assessment replaces Unknowns; the run rebuilds that list
  // from these gaps first.
  job->investigationGaps.push_back(cut);
  inv.Unknowns->push_back(std::move(cut));
}

// The caller holds core.mu. This is more than a question: an ended context is written into the
// view as a cancellation.
bool Investigations::stoppedLocked(FleetTask& job) {
  FleetReview& view = job.view;
  if (view.State == "cancelled" || view.State == "revoked") return true;
  // A job that was not started does not count as stopped here, even if its context is done.
  if (!job.started || !job.ctx.Done()) return false;
  // Ended without a stop recorded (its deadline, the shutdown): the page
  // would show it cancelled at its next look, so the result is the same
  // whether or not it looked first.
  view.State = "cancelled";
  view.Code = "cancelled";
  return true;
}

// Ends the run on a failure but keeps the evidence and findings gathered so far. Takes core.mu, so
// it is called outside the locked blocks.
void Investigations::finishInvestigationError(const std::shared_ptr<FleetTask>& job,
                                              std::string_view code, std::string_view error) {
  std::lock_guard lock(core.mu);
  if (!checks.fleetCurrentLocked(job)) return;
  FleetReview& view = job->view;
  // A stopped task keeps what the stop wrote: its state, code, rows and
  // status summary.
  const bool stopped = stoppedLocked(*job);
  if (!stopped) {
    view.Code = std::string(code);
    view.State = "partial";
  }
  view.SummaryState = "failed";
  // A failure in the planning stage comes before any investigation is stored, so one is made to
  // hold the cause.
  if (!view.Investigation) view.Investigation.emplace();
  FleetInvestigation& inv = *view.Investigation;
  inv.Phase = "incomplete";
  if (!inv.Unknowns) inv.Unknowns.emplace();
  // Added without the limit that gaps have, so the cause is recorded even when the list is full.
  inv.Unknowns->push_back(std::string(kCausePrefix) + investigationText(error, kCauseLimit));
  if (stopped) return checks.markFleetStoppedLocked(*job);
  view.Summary = std::string(kFailedSummary);
  // No row may stay running once the run is over. Rows in other states, such as failed, keep them.
  for (FleetReviewDevice& row : view.rows()) {
    if (row.Report.State == "running" || row.Report.State == "not_run") {
      row.Report.State = "partial";
    }
  }
}

// Closes a run whose rounds ended normally: fills in absent lists, recomputes coverage and sets
// the rows and summaries under one hold of core.mu.
void Investigations::finishInvestigation(const std::shared_ptr<FleetTask>& job) {
  std::lock_guard lock(core.mu);
  if (!checks.fleetCurrentLocked(job) || !job->view.Investigation) return;
  FleetReview& view = job->view;
  FleetInvestigation& inv = *view.Investigation;
  if (!inv.Evidence) inv.Evidence.emplace();
  if (!inv.Unknowns) inv.Unknowns.emplace();
  if (!inv.Findings) inv.Findings.emplace();
  inv.Phase = "finished";
  inv.Coverage = investigationCoverage(*inv.Evidence);
  std::vector<std::string> unknowns;
  // Drops adjacent repeats only: A A B A becomes A B A. The budget gap is added once for each
  // skipped check, which produces such runs of equal lines.
  for (std::string& u : *inv.Unknowns) {
    if (unknowns.empty() || unknowns.back() != u) unknowns.push_back(std::move(u));
  }
  *inv.Unknowns = std::move(unknowns);

  // A stopped task keeps what the stop wrote: its state, code, rows and
  // status summary; the investigation's own results are still written.
  const bool stopped = stoppedLocked(*job);
  const std::string now = base::FormatRFC3339(core.now());
  size_t with_support = 0;
  for (FleetReviewDevice& row : view.rows()) {
    size_t ok = 0;
    // The condition adds 0 or 1. With five items, three from this device and two of those
    // successful, ok ends at 2.
    for (const FleetEvidence& e : *inv.Evidence) ok += e.Instance == row.Instance && e.OK;
    bool supported = false;
    for (const FleetFinding& f : *inv.Findings) {
      supported = supported || (f.Instance == row.Instance && f.Status == "supported");
    }
    if (!stopped) {
      // The fixed text takes 71 bytes in UTF-8 and a 64-bit count at most 20 digits, so 128 bytes
      // are enough.
      char summary[128];
      std::snprintf(summary, sizeof summary, "已收到 %zu 项成功证据；调查结论与未覆盖项见事实表。",
                    ok);
      // Successful evidence still gives partial, because having collected something does not
      // settle every question.
      row.Report.State = ok == 0 ? "failed" : "partial";
      row.Report.CheckedAt = now;
      row.Report.Summary = summary;
    }
    // Added after the repeats were removed, and for a stopped task as well; the device name keeps
    // the lines apart.
    if (ok == 0) inv.Unknowns->push_back(row.Name + std::string(kNoEvidence));
    // Needs both a successful item and a supported finding for the same device. Of three devices,
    // one with both, one with evidence alone and one with nothing, the count is 1.
    with_support += ok >= 1 && supported;
  }
  view.SummaryState = "completed";
  // Built after the loop so that the view it reads already holds the lines about devices without
  // evidence.
  view.Analysis = investigationOverview(view);
  if (stopped) return checks.markFleetStoppedLocked(*job);
  view.State = "partial";
  char summary[256];
  std::snprintf(summary, sizeof summary,
                "调查 %zu 台；%zu 台取得有据推断。已采集不等于问题全部查清；请对照事实、来源和未知项。",
                view.rows().size(), with_support);
  view.Summary = summary;
}

// Holds core.mu only for short reads and writes, never across a model call or the collection. The
// job may stop being current in between, so each locked block asks again and, if so, leaves
// without writing.
void Investigations::runFleetInvestigationWithCollector(const base::Context& ctx,
                                                        const std::shared_ptr<FleetTask>& job,
                                                        const Collector& collector) {
  // Ends the job's context on every way out. It runs after the finishing methods have returned, so
  // they do not take this cancel for a stop. The function is copied under the lock and called
  // outside it, and must have been set before the run starts.
  base::ScopeExit end([&] {
    base::CancelFunc cancel;
    {
      std::lock_guard lock(core.mu);
      cancel = job->cancel;
    }
    cancel();
  });

  // A Result needs some value from the start; this one is replaced under the lock before it is
  // read.
  base::Result<FleetReview> copied = base::Error("");
  {
    std::lock_guard lock(core.mu);
    if (!checks.fleetCurrentLocked(job)) return;
    copied = copyView(job->view);
  }
  if (!copied) return finishInvestigationError(job, "plan_unavailable", copied.error().Message());
  // The approved devices and the instruction are fixed here, and later rounds check their
  // candidates against this list.
  const std::vector<FleetReviewDevice> devices = devicesOf(*copied);
  const std::string instruction = copied->Instruction;
  std::vector<planDevice> plan_devices;
  for (const FleetReviewDevice& d : devices) {
    plan_devices.push_back({d.Instance, d.Name, d.Scope.Platform});
  }

  fleetInvestigationPlan plan;
  // An unanswered request and an unacceptable plan end the run with different codes,
  // plan_unavailable and invalid_plan.
  if (base::Status s = investigationModel(ctx, job, kInvestigationPlanInstructions,
                                          base::ToJSON(planInput{instruction, plan_devices}), plan);
      !s) {
    return finishInvestigationError(job, "plan_unavailable", s.error().Message());
  }
  if (base::Status s = validatePlan(plan, devices); !s) {
    return finishInvestigationError(job, "invalid_plan", s.error().Message());
  }
  {
    std::lock_guard lock(core.mu);
    if (!checks.fleetCurrentLocked(job)) return;
    // Stored only once the plan has passed. From here on the rounds use the job's investigation
    // without testing that it exists.
    FleetInvestigation inv;
    inv.Goal = plan.Goal;
    inv.Questions = plan.Questions;
    inv.Phase = "collecting";
    inv.Findings.emplace();
    inv.Unknowns.emplace();
    inv.Evidence.emplace();
    job->view.Investigation = std::move(inv);
  }

  // Every device gets a package lookup for every software identifier of
  // the plan; the identifiers are walked in sorted order.
  std::set<std::string> queries;
  for (const fleetInvestigationCheck& c : plan.Checks) {
    if (c.Kind == "software") queries.insert(c.Query);
  }
  std::vector<fleetInvestigationCheck> plan_checks = plan.Checks;
  for (const FleetReviewDevice& d : devices) {
    for (const std::string& q : queries) {
      bool have = false;
      for (const fleetInvestigationCheck& c : plan.Checks) {
        // Any software check of this device for the identifier counts, whatever its layer. If the
        // plan looks up q on A alone and the fleet is A and B, only B gets an added package
        // lookup.
        have = have || (c.Kind == "software" && c.Instance == d.Instance && c.Query == q);
      }
      if (!have) plan_checks.push_back({d.Instance, "software", q, "packages", ""});
    }
  }
  std::vector<fleetInvestigationCheck> candidates = plan_checks;
  // The added advisories go into the first round's candidates but not into plan_checks, which is
  // what later rounds are given.
  if (vulnerabilityQuestion(instruction)) {
    std::set<std::string> listed;
    for (const fleetInvestigationCheck& c : candidates) {
      if (c.Kind == "advisory") listed.insert(c.Query);
    }
    for (const fleetInvestigationCheck& c : plan.Checks) {
      if (c.Kind != "software" || listed.contains(c.Query)) continue;
      // The plan's own advisories count towards the four: with three listed and two more
      // identifiers, only the first of them in plan order is added.
      if (listed.size() >= kAutoAdvisoryQueries) break;
      candidates.push_back({"", "advisory", c.Query, "", ""});
      listed.insert(c.Query);
    }
  }

  // These two last for the whole run, while round_count starts empty each round. A check is marked
  // when it is chosen, so one that fails is not repeated.
  std::set<std::string> attempted;
  std::map<std::string, int> run_total;
  for (int m = 1; m <= kRounds; m++) {
    std::map<std::string, int> round_count;
    std::vector<fleetInvestigationCheck> batch;
    for (const fleetInvestigationCheck& c : candidates) {
      // Still needed after the plan's validation, because the added lookups, the added advisories
      // and the follow-ups did not pass through it.
      if (!checkInvestigationCheck(devices, c)) {
        addInvestigationGap(job, kRejectedGap);
        continue;
      }
      std::string key = investigationCheckKey(c);
      // A repeat costs no budget and leaves no gap.
      if (attempted.contains(key)) continue;
      const int limit = c.Kind == "advisory" ? kRunAdvisories : kRunProbesPerDevice;
      // If a device has six new checks in round one, four are taken and two leave a gap each.
      // Those two are not marked as attempted, so a later round may still take them.
      if (run_total[c.Instance] >= limit || round_count[c.Instance] >= kRoundProbesPerDevice) {
        addInvestigationGap(job, kBudgetGap);
        continue;
      }
      attempted.insert(std::move(key));
      run_total[c.Instance]++;
      round_count[c.Instance]++;
      batch.push_back(c);
    }
    if (auto err = ctx.Err()) return finishInvestigationError(job, "cancelled", err->Message());
    {
      std::lock_guard lock(core.mu);
      if (!checks.fleetCurrentLocked(job)) return;
      job->view.Investigation->Round = m;
      job->view.Investigation->Phase = "collecting";
    }
    // Runs without the lock and returns nothing; its evidence is read from the job's view
    // afterwards. The batch may be empty.
    collector(ctx, job, batch);

    {
      std::lock_guard lock(core.mu);
      if (!checks.fleetCurrentLocked(job)) return;
      FleetInvestigation& inv = *job->view.Investigation;
      inv.Phase = "assessing";
      // Computed before the copy is made, so the model sees coverage that matches the evidence in
      // the same copy.
      inv.Coverage = investigationCoverage(inv.Evidence.value_or(std::vector<FleetEvidence>{}));
      copied = copyView(job->view);
    }
    if (!copied) {
      return finishInvestigationError(job, "assessment_unavailable", copied.error().Message());
    }
    // Refers into copied, which the next round overwrites, so it must not outlive this round.
    const FleetInvestigation& seen = *copied->Investigation;
    assessmentInput input{.Instruction = instruction,
                          .Goal = plan.Goal,
                          .Questions = plan.Questions,
                          .Devices = plan_devices,
                          .Round = m};
    for (const std::string& key : attempted) input.AttemptedChecks[key] = true;
    const std::vector<FleetEvidence> evidence = seen.Evidence.value_or(std::vector<FleetEvidence>{});
    // The model may get a shorter list, but its findings are validated below against the full
    // evidence of this copy.
    input.Evidence = investigationModelEvidence(evidence);
    input.PriorFindings = seen.Findings.value_or(std::vector<FleetFinding>{});
    input.Coverage = seen.Coverage.value_or(std::vector<FleetCoverage>{});
    input.TotalEvidence = static_cast<int64_t>(evidence.size());
    input.IncludedEvidence = static_cast<int64_t>(input.Evidence->size());

    fleetInvestigationAssessment assessment;
    if (base::Status s = investigationModel(ctx, job, kInvestigationAssessmentInstructions,
                                            base::ToJSON(input), assessment);
        !s) {
      return finishInvestigationError(job, "assessment_unavailable", s.error().Message());
    }
    // One exceeded bound refuses the whole assessment; the results of earlier rounds stay in the
    // view.
    if (assessment.Findings.size() > kFindingsLimit ||
        assessment.Unknowns.size() > kUnknownsLimit ||
        assessment.Followups.size() > kFollowupsLimit || assessment.Summary.size() > kSummaryLimit) {
      return finishInvestigationError(job, "invalid_assessment", "assessment bounds exceeded");
    }
    std::vector<FleetFinding> findings =
        validateFleetFindings(assessment.Findings, evidence, devicesOf(*copied));
    {
      std::lock_guard lock(core.mu);
      if (!checks.fleetCurrentLocked(job)) return;
      FleetInvestigation& inv = *job->view.Investigation;
      // Replaces the earlier findings instead of adding to them; the model was given those as
      // prior findings.
      inv.Findings = std::move(findings);
      // Starting from the recorded gaps keeps them through the replacement: two gaps and three
      // unknowns from the model give five lines, gaps first.
      std::vector<std::string> unknowns = job->investigationGaps;
      unknowns.insert(unknowns.end(), assessment.Unknowns.begin(), assessment.Unknowns.end());
      inv.Unknowns = std::move(unknowns);
      inv.Explanation = assessment.Summary;
      job->view.Analysis = investigationOverview(job->view);
      job->view.SummaryState = "running";
    }
    candidates = investigationSupplement(assessment.Followups, plan_checks, attempted);
    // Tested before the round count, so a third round that leaves nothing open adds no gap about
    // the budget.
    if (candidates.empty()) break;
    if (m == kRounds) {
      addInvestigationGap(job, kRoundsGap);
      break;
    }
  }
  finishInvestigation(job);
}

}  // namespace quarrix::desktop
