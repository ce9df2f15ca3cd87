// The fleet task's life cycle: the request check, preparation under the
// owner's approval, reading, the start with its first checkpoint,
// cancellation and revocation; and the background tasks it owns.
#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/json_utf8.h"
#include "internal/base/record.h"
#include "internal/desktop/checks/checks.h"
#include "internal/desktop/checks/task_internal.h"

namespace quarrix::desktop {
namespace {

// Counted from the start of the preparation. StartFleetReview refuses once the clock is past the
// deadline, so an approval at the exact deadline still counts.
constexpr auto kApprovalWindow = std::chrono::minutes(10);

// An empty string is blank too, as the search then finds nothing.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The transient check policy of one device of a task.
CheckPolicy fleetPolicy(std::string id, std::string instance, const FleetReviewRequest& request) {
  return CheckPolicy{.ID = std::move(id),
                     .Instance = std::move(instance),
                     .Name = "Fleet review",
                     .Enabled = false,
                     .IntervalMinutes = 15,
                     .Instruction = request.Instruction,
                     .Sections = request.Sections,
                     .CPUThreshold = 90,
                     .MemoryThreshold = 90,
                     .DiskThreshold = 85};
}

}  // namespace

// True for each state that can still be cancelled or revoked, including a prepared task nobody has
// approved. GetFleetReview waits for the last checkpoint only when this is false.
bool fleetActive(const std::string& state) {
  return state == "running" || state == "validating" || state == "awaiting_approval" ||
         state == "summarizing";
}

// Narrower than fleetActive: a prepared task that was not started does not count, so a new
// preparation may replace it. One that waits for approval in the middle of its run does count.
bool fleetBusy(const FleetTask& job) {
  const std::string& s = job.view.State;
  return s == "running" || s == "validating" || s == "summarizing" ||
         (s == "awaiting_approval" && job.started);
}

bool fleetSealing(const std::string& state) {
  return state == "running" || state == "validating" || state == "summarizing";
}

// Waits for a free slot or the end of ctx. A free slot wins, so the result can be true although
// ctx has ended. Each true result must be paired with one release.
bool fleetSlots::acquire(const base::Context& ctx) {
  auto wake = ctx.AfterFunc([this] {
    // The callback takes the mutex so that its wake-up cannot fall between a waiter's test of ctx
    // and its going to sleep, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return free_ > 0 || ctx.Done(); });
  if (free_ == 0) return false;
  free_--;
  return true;
}

void fleetSlots::release() {
  std::lock_guard l(mu_);
  free_++;
  cv_.notify_all();
}

base::Status validateFleetRequest(const FleetReviewRequest& request) {
  const std::string& mode = request.Mode;
  // An empty mode is accepted and runs as a review, the last branch of runFleetReview.
  if (!mode.empty() && mode != "review" && mode != "operator" && mode != "investigate") {
    return base::Error("unknown fleet task mode");
  }
  if ((mode == "operator" || mode == "investigate") && blank(request.Instruction)) {
    return base::Error("请输入要分发到各设备的任务");
  }
  // The limit counts bytes, not characters: at three bytes each, 666 Chinese characters make 1998
  // bytes and fit, and 667 do not.
  if (request.Instances.empty() || request.Instances.size() > 20 ||
      request.Instruction.size() > 2000 ||
      request.Instruction.find('\0') != std::string::npos) {
    return base::Error("select 1–20 paired devices and an instruction up to 2000 bytes");
  }
  for (size_t i = 0; i < request.Instances.size(); i++) {
    const std::string& inst = request.Instances[i];
    // The search covers the entries before i and reports a repeat when it stops early. For x, y, x
    // it stops at 0 when i is 2. With at most 20 entries the repeated scan costs little.
    if (!validDesktopID(inst) ||
        std::find(request.Instances.begin(), request.Instances.begin() + static_cast<ptrdiff_t>(i),
                  inst) != request.Instances.begin() + static_cast<ptrdiff_t>(i)) {
      return base::Error("invalid or duplicate exact device identity");
    }
  }
  // One policy is enough, because the devices share the instruction, sections and thresholds and
  // differ only in identities checked above. The instance also serves as the policy's ID, as no ID
  // has been drawn yet.
  return validateCheckPolicies(
      {fleetPolicy(request.Instances[0], request.Instances[0], request)});
}

namespace {

// Each byte not part of valid UTF-8 becomes U+FFFD, one for one, as the
// encoder writes it.
void repairText(std::string& s) {
  if (base::ValidUTF8(s)) return;
  std::string out;
  // A replacement character takes three bytes in place of one, so the extra 16 bytes cover eight
  // bad bytes before the string has to grow.
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (d.valid) {
      out.append(s, i, d.size);
      i += d.size;
    } else {
      base::AppendRune(out, base::kReplacementChar);
      // Moving on by a single byte keeps a good character that follows a broken sequence, and
      // turns a cut-off sequence of two bytes into two replacements.
      i++;
    }
  }
  s = std::move(out);
}

// Every text of a record, its lists, optionals and maps (keys included).
// JSON values hold what the reader made, which is valid already.
template <class T>
void repairUTF8(T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    repairText(v);
  } else if constexpr (base::IsVector<T>::value) {
    for (auto& e : v) repairUTF8(e);
  } else if constexpr (base::IsOptional<T>::value) {
    if (v) repairUTF8(*v);
  } else if constexpr (base::IsStringMap<T>::value) {
    // Map keys cannot be changed in place. The values are repaired here in any case, and the map
    // is rebuilt only if some key is invalid.
    bool keys = true;
    for (auto& [k, e] : v) {
      keys = keys && base::ValidUTF8(k);
      repairUTF8(e);
    }
    if (keys) return;
    T fixed;
    for (auto& [k, e] : v) {
      std::string key = k;
      repairText(key);
      // Two keys can become equal once repaired, as "a\x80" and "a\x81" do; the one that comes
      // later in the map then keeps its value.
      fixed.insert_or_assign(std::move(key), std::move(e));
    }
    v = std::move(fixed);
  } else if constexpr (base::Record<T>) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            constexpr auto f = base::FieldAt<I>(base::kFieldsOf<T>);
            // Fields that are not encoded are left alone, since their bytes do not reach the JSON.
            if constexpr (f.InJSON()) repairUTF8(v.*(f.member));
          }(),
          ...);
    }(base::jsondetail::FieldIndexes<T>{});
  }
}

}  // namespace

// The callers in this file take a copy under core.mu and repair it after letting the lock go, so
// the walk does not hold up other threads and the task's own view keeps its original bytes.
void repairFleetReview(FleetReview& view) { repairUTF8(view); }

// Joins and removes the threads that have finished before adding a new one, so the list does not
// grow with every task started.
void Checks::spawnFleet(std::function<void()> fn) {
  std::lock_guard l(fleetThreadsMu);
  for (auto it = fleetThreads.begin(); it != fleetThreads.end();) {
    // The flag is set as the thread's last step, so this join waits only for the thread to exit.
    if (it->done->load()) {
      it->thread.join();
      it = fleetThreads.erase(it);
    } else {
      ++it;
    }
  }
  // Shared by the thread and its list entry, so the flag lives as long as either still uses it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  fleetThreads.push_back({std::jthread([fn = std::move(fn), done] {
                       fn();
                       done->store(true);
                     }),
                     done});
}

// Waits for all background work, including work started while it waits: the loop ends only when
// the list is found empty. It must not be called from one of these threads, which would then join
// itself.
void Checks::joinFleet() {
  for (;;) {
    std::list<fleetThread> taken;
    {
      std::lock_guard l(fleetThreadsMu);
      // The list is taken out under the lock and joined without it, because a running task that
      // calls spawnFleet needs the same lock to get to its end.
      taken.swap(fleetThreads);
    }
    if (taken.empty()) return;
    for (fleetThread& t : taken) t.thread.join();
  }
}

// The caller must hold core.mu. False means the job was replaced or its context has ended, so its
// results should no longer be applied.
bool Checks::currentLocked(const std::shared_ptr<FleetTask>& job) const {
  return fleetReview == job && !job->ctx.Done();
}

// Builds the whole task without the lock, since no other thread can see it until it is stored in
// fleetReview at the end. An error for one device returns before that and leaves the previous task
// in place.
base::Result<FleetReview> Checks::PrepareFleetReview(FleetReviewRequest request) {
  TRY(validateFleetRequest(request));
  auto job = std::make_shared<FleetTask>();
  FleetReview& view = job->view;
  view.ID = TRY(secureDesktopID());
  job->deadline = core.now() + kApprovalWindow;
  view.ExpiresAt = base::FormatRFC3339(job->deadline);
  view.State = "awaiting_approval";
  view.Mode = request.Mode;
  view.Instruction = request.Instruction;
  view.Sections = request.Sections;
  view.Devices.emplace();

  for (const std::string& instance : request.Instances) {
    AITaskScope scope = TRY(assistant.aiTaskBinding(instance));
    quarrix::desktop::aiProvider first = TRY(assistant.aiProviderSnapshot(instance));
    const DesktopConfig cfg = core.GetConfig();
    const auto [settings, entry] = TRY(aiSettingsForDevice(cfg, instance));
    // The provider is read three times: a snapshot, the binding worked out from the configuration,
    // and a second snapshot. All must agree, so the model and endpoint shown for approval are the
    // ones the stored binding stands for.
    if (aiCredentialProviderBinding(settings, entry, first.apiKey.View()) != first.binding) {
      return base::Error("provider changed during preparation");
    }
    auto second = assistant.aiProviderSnapshot(instance);
    // A failed second snapshot is compared as "unavailable", so it ends the preparation like a
    // changed binding.
    if ((second ? second->binding : std::string("unavailable")) != first.binding) {
      return base::Error("provider changed during preparation");
    }

    FleetReviewDevice row;
    row.Instance = instance;
    // The name comes from the device's label, else from its first connection with a subject, else
    // it is the instance itself, so the row has a name to show.
    auto label = cfg.DeviceLabels.find(instance);
    if (label != cfg.DeviceLabels.end()) row.Name = label->second.Name;
    if (row.Name.empty()) {
      for (const DeviceConnection& c : cfg.Connections) {
        if (c.Instance == instance && !c.Subject.empty()) {
          row.Name = c.Subject;
          break;
        }
      }
    }
    if (row.Name.empty()) row.Name = instance;
    row.Provider = "Default";
    if (auto selected = cfg.AISelections.find(instance); selected != cfg.AISelections.end()) {
      for (const AIProviderProfile& p : cfg.AIProviders) {
        if (p.ID == selected->second) row.Provider = p.Name;
      }
    }
    row.Model = settings.Model;
    row.Endpoint = settings.Endpoint;
    row.ProviderMode = settings.Mode;
    row.Report = CheckReport{
        .Instance = instance, .State = "not_run", .Resource = "unknown", .Security = "unknown"};

    CheckPolicy policy = fleetPolicy(TRY(secureDesktopID()), instance, request);
    // The binding is copied before the scope is moved into the row, which would leave nothing to
    // copy.
    policy.Binding = scope.Binding;
    policy.ProviderBinding = first.binding;
    row.Scope = std::move(scope);
    // The policy and the row are added together, so index i means the same device in both lists;
    // runFleetWorkers relies on this.
    job->policies.push_back(std::move(policy));
    view.Devices->push_back(std::move(row));
  }
  if (request.Mode == "operator" || request.Mode == "investigate") {
    // The summary uses the first device's model, so the order of the request decides which one. A
    // plain review has no summary model.
    const FleetReviewDevice& first = view.rows().front();
    view.SummaryModel =
        FleetSummaryModel{first.Provider, first.Model, first.Endpoint, first.ProviderMode};
  }

  FleetReview copy;
  {
    std::lock_guard lock(core.mu);
    // Tested under the same lock that stores the new task, so two preparations cannot both pass
    // and then overwrite a running one. A finished or unapproved task is replaced.
    if (host.closedLocked() || (fleetReview && fleetBusy(*fleetReview))) {
      return base::Error("fleet review busy or application closed");
    }
    fleetReview = job;
    // Copied under the lock, because from here on other threads may change the view.
    copy = view;
  }
  repairFleetReview(copy);
  return copy;
}

FleetReview Checks::GetFleetReview() {
  std::shared_ptr<fleetSignal> done;
  FleetReview view;
  {
    std::lock_guard lock(core.mu);
    if (!fleetReview) {
      FleetReview idle;
      idle.State = "idle";
      idle.Devices.emplace();
      return idle;
    }
    FleetTask& job = *fleetReview;
    // An operator or investigation task whose context has ended is marked cancelled when it is
    // read. A review needs no such step, as runFleetWorkers sets its final state itself.
    if ((job.view.Mode == "operator" || job.view.Mode == "investigate") && job.started &&
        job.ctx.Done() &&
        (job.view.State == "running" || job.view.State == "awaiting_approval" ||
         job.view.State == "summarizing")) {
      job.view.State = "cancelled";
      job.view.Code = "cancelled";
      cancelFleetOperatorViewLocked(job);
    }
    view = job.view;
    // The signal is taken along so that the wait below happens without core.mu, which the task's
    // own threads need in order to finish.
    done = job.checkpointDone;
  }
  repairFleetReview(view);
  // A finished task is shown once its last checkpoint exists.
  if (done && !fleetActive(view.State)) done->wait();
  for (FleetReviewDevice& row : view.rows()) {
    // A running row takes its phase, timing and tool results from the live conversation. If the
    // conversation cannot be read, the stored values stay.
    if (row.Report.State != "running" || !row.Task) continue;
    std::string phase;
    AITiming timing;
    std::vector<AIToolResult> results;
    if (assistant.aiConversationState(row.Task->ConversationID, phase, timing, results)) {
      row.Task->Phase = std::move(phase);
      row.Task->Timing = timing;
      row.Task->ToolResults = std::move(results);
    }
  }
  return view;
}

// Claims the task under the lock, checks the bindings without it, then locks again to start. An
// approval works once: the claim changes the state, so a second call with the same ID is refused.
base::Result<FleetReview> Checks::StartFleetReview(std::string task_id) {
  std::shared_ptr<FleetTask> job;
  {
    std::lock_guard lock(core.mu);
    if (fleetReview && fleetReview->view.ID == task_id && !fleetReview->started &&
        fleetReview->view.State == "awaiting_approval" && core.now() > fleetReview->deadline) {
      // Marking it expired also makes the next test refuse it, so the caller gets the error and
      // later readers see the reason.
      fleetReview->view.State = "expired";
      fleetReview->view.Code = "approval_expired";
    }
    if (!fleetReview || fleetReview->view.ID != task_id || fleetReview->started ||
        fleetReview->view.State != "awaiting_approval" || host.closedLocked()) {
      return base::Error("review approval expired, consumed or unavailable; prepare again");
    }
    job = fleetReview;
    job->view.State = "validating";
  }
  for (const CheckPolicy& policy : job->policies) {
    // What the owner approved must still hold at the start. One device whose binding no longer
    // checks out revokes the whole task.
    auto bound = checkPolicyBinding(policy);
    if (!bound) {
      std::lock_guard lock(core.mu);
      job->view.State = "revoked";
      job->view.Code = "scope_changed";
      return bound.error();
    }
  }
  FleetReview copy;
  base::Context ctx;
  {
    std::lock_guard lock(core.mu);
    // A cancel, a revocation or a closing application may have come while the bindings were
    // checked without the lock, so the state is tested again before anything runs.
    if (fleetReview != job || job->view.State != "validating" || host.closedLocked()) {
      return base::Error("review revoked during validation");
    }
    auto [task_ctx, cancel] = base::WithTimeout(core.context(), taskLimits.task);
    job->ctx = task_ctx;
    job->cancel = cancel;
    job->started = true;
    job->slots = std::make_shared<fleetSlots>(2);
    job->view.State = "running";
    job->checkpointDone = std::make_shared<fleetSignal>();
    copy = job->view;
    ctx = task_ctx;
  }
  repairFleetReview(copy);
  // The first checkpoint must exist before any device is contacted. If it cannot be saved, the
  // task fails here and no background thread starts.
  if (base::Status saved = saveFleetTask(job); !saved) {
    job->cancel();
    std::lock_guard lock(core.mu);
    job->view.State = "failed";
    job->view.Code = "checkpoint_unavailable";
    // No runner will close this signal now, and GetFleetReview would wait on it without end for
    // the failed task.
    job->checkpointDone->close();
    return saved.error();
  }
  // The context and the task are captured by value, so they outlive this call and the task's
  // replacement in fleetReview.
  spawnFleet([this, ctx, job] { runFleetReview(ctx, job); });
  return copy;
}

base::Status Checks::CancelFleetReview(std::string task_id) {
  std::vector<std::string> conversations;
  {
    std::lock_guard lock(core.mu);
    if (!fleetReview || fleetReview->view.ID != task_id) return base::Error("review not found");
    FleetTask& job = *fleetReview;
    // Cancelling a finished task succeeds and leaves its result as it is; an unknown ID is an
    // error.
    if (!fleetActive(job.view.State)) return base::Ok();
    job.view.State = "cancelled";
    job.view.Code = "cancelled";
    // The cancel function is set when the task starts, so a prepared task has none to call.
    if (job.started) job.cancel();
    conversations = job.conversations;
    cancelFleetOperatorViewLocked(job);
  }
  // Works on the copied list after core.mu is released, so the assistant is not called with the
  // lock held.
  for (const std::string& id : conversations) assistant.ResetAIConversation(id);
  return base::Ok();
}

// An empty instance stands for all devices. One covered device revokes the whole task, and a task
// still being validated is caught by the second state test in StartFleetReview.
void Checks::invalidateFleetReview(const std::string& instance) {
  std::lock_guard lock(core.mu);
  if (!fleetReview || !fleetActive(fleetReview->view.State)) return;
  FleetTask& job = *fleetReview;
  const bool covers =
      instance.empty() || std::any_of(job.policies.begin(), job.policies.end(),
                                      [&](const CheckPolicy& p) { return p.Instance == instance; });
  if (!covers) return;
  job.view.State = "revoked";
  job.view.Code = "scope_changed";
  cancelFleetOperatorViewLocked(job);
  if (job.started) job.cancel();
}

// Accepts a null or unstarted job and then still waits for all fleet threads, not just this job's.
// The caller must not hold core.mu, which those threads take to record their results.
void Checks::cancelFleetTask(const std::shared_ptr<FleetTask>& job) {
  {
    std::lock_guard lock(core.mu);
    if (job && job->started) job->cancel();
  }
  joinFleet();
}

}  // namespace quarrix::desktop
