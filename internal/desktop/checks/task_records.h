// The fleet task's records: the request the page sends, the view it reads,
// the device rows, the saved checkpoint, and the live task record that the
// life cycle, the runner, operator mode and the checkpoints share.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/oneshot.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/desktop/assistant/records.h"
#include "internal/desktop/checks/investigation_records.h"
#include "internal/desktop/checks/records.h"
#include "internal/desktop/config.h"

namespace quarrix::desktop {

struct FleetReviewRequest {
  std::string Mode;
  std::vector<std::string> Instances;
  std::vector<std::string> Sections;
  std::string Instruction;

  static constexpr auto Fields() {
    using base::J;
    using R = FleetReviewRequest;
    return base::FieldList(J("mode", &R::Mode, base::kJSONOmitEmpty),
                           J("instances", &R::Instances), J("sections", &R::Sections),
                           J("instruction", &R::Instruction));
  }
};

// The model a task's summary goes to, as the owner approved it.
struct FleetSummaryModel {
  std::string Provider;
  std::string Model;
  std::string Endpoint;
  std::string Mode;

  static constexpr auto Fields() {
    using base::J;
    using M = FleetSummaryModel;
    return base::FieldList(J("provider", &M::Provider), J("model", &M::Model),
                           J("endpoint", &M::Endpoint), J("mode", &M::Mode));
  }
};

// One device of a fleet task.
struct FleetReviewDevice {
  std::vector<AIToolResult> HistoryResults;  // checkpoints only
  std::string Instance;
  std::string Name;
  AITaskScope Scope;
  std::string Provider;
  std::string Model;
  std::string Endpoint;
  std::string ProviderMode;
  std::optional<AIChatResponse> Task;
  CheckReport Report;

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using D = FleetReviewDevice;
    return base::FieldList(J("history_results", &D::HistoryResults, kJSONOmitEmpty),
                           J("instance", &D::Instance), J("name", &D::Name),
                           J("scope", &D::Scope), J("provider", &D::Provider),
                           J("model", &D::Model), J("endpoint", &D::Endpoint),
                           J("provider_mode", &D::ProviderMode),
                           J("task", &D::Task, kJSONOmitEmpty), J("report", &D::Report));
  }
};

// The page's view of the fleet task.
struct FleetReview {
  std::string CheckpointError;
  std::optional<FleetInvestigation> Investigation;
  std::string ID;
  std::string Mode;
  std::string Analysis;
  std::string SummaryState;
  std::optional<FleetSummaryModel> SummaryModel;
  std::string Summary;
  std::string State;
  std::string Code;
  std::string ExpiresAt;
  std::string Instruction;
  // Engaged whenever a task exists: the page reads [] rather than null.
  std::optional<std::vector<std::string>> Sections;
  std::optional<std::vector<FleetReviewDevice>> Devices;

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using V = FleetReview;
    return base::FieldList(
        J("checkpoint_error", &V::CheckpointError, kJSONOmitEmpty),
        J("investigation", &V::Investigation, kJSONOmitEmpty), J("id", &V::ID),
        J("mode", &V::Mode, kJSONOmitEmpty), J("analysis", &V::Analysis, kJSONOmitEmpty),
        J("summary_state", &V::SummaryState, kJSONOmitEmpty),
        J("summary_model", &V::SummaryModel, kJSONOmitEmpty),
        J("summary", &V::Summary, kJSONOmitEmpty), J("state", &V::State),
        J("code", &V::Code, kJSONOmitEmpty), J("expires_at", &V::ExpiresAt),
        J("instruction", &V::Instruction), J("sections", &V::Sections),
        J("devices", &V::Devices));
  }
  std::vector<FleetReviewDevice>& rows() { return *Devices; }
  const std::vector<FleetReviewDevice>& rows() const { return *Devices; }
};

// The encrypted checkpoint of a fleet task.
struct SavedFleetTask {
  int64_t Version = 0;
  std::string UpdatedAt;
  FleetReview Review;

  static constexpr auto Fields() {
    using base::J;
    using S = SavedFleetTask;
    return base::FieldList(J("version", &S::Version), J("updated_at", &S::UpdatedAt),
                           J("review", &S::Review));
  }
};

// A signal closed once; waiters see it closed forever after.
class fleetSignal {
 public:
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  void wait() const {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_; });
  }
  // True when closed within d.
  bool waitFor(base::Duration d) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// The model turns of an operator task, two at a time.
class fleetSlots {
 public:
  explicit fleetSlots(int n) : free_(n) {}
  // False when ctx ended first.
  bool acquire(const base::Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The live fleet task; every field but the fixed ones is guarded by the
// main lock, except the checkpoint state, which the checkpoint writer keeps
// under taskHistoryMu.
struct FleetTask {
  std::shared_ptr<fleetSignal> checkpointDone;      // set at start
  std::array<uint8_t, 32> checkpointDigest{};       // taskHistoryMu
  bool checkpointed = false;                        // taskHistoryMu
  // Its saved file was deleted while it was current: no write recreates it.
  bool checkpointDeleted = false;                   // taskHistoryMu
  // The last checkpoint's JSON size: the next one's buffer is made at once.
  std::atomic<size_t> checkpointSizeHint{0};
  // The saved form and the file buffer of the last checkpoint, reused by
  // the next.
  SavedFleetTask checkpointRecord;                  // taskHistoryMu
  std::string checkpointFile;                       // taskHistoryMu
  FleetReview view;
  std::vector<CheckPolicy> policies;                // fixed before publication
  base::WallTime deadline{};                        // fixed
  base::CancelFunc cancel;                          // set at start
  base::Context ctx;                                // set at start
  bool started = false;
  std::vector<std::string> conversations;
  std::shared_ptr<fleetSlots> slots;                // set at start
  bool summaryStarted = false;
  // An investigation's own gap texts, and the devices it stopped probing.
  std::vector<std::string> investigationGaps;
  std::set<std::string> investigationBlocked;
};

// State groups of a task.
bool fleetActive(const std::string& state);
bool fleetBusy(const FleetTask& job);
bool fleetSealing(const std::string& state);

}  // namespace quarrix::desktop
