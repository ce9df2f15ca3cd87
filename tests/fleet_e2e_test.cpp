// Fleet tasks end to end: reviews and operator runs through the page's
// methods against test devices over the loopback relay and the scripted
// model server; their stops, approvals and summaries; and the encrypted
// checkpoints they leave.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/checks/task_internal.h"
#include "internal/desktop/test_support.h"
#include "internal/tls/cryptoutil/aesgcm.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/eventually.h"
#include "testing/services/modelserver.h"
#include "tests/rig/metrics_rig.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Turns text into a quoted, escaped JSON string. The tests build argument arrays by joining
// strings, so instances, IDs and instructions go through here, or a quote in one of them would
// break the array.
std::string Q(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

// A file that cannot be opened reads as an empty string, not as an error, so callers check the
// size or the decoded content.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates in place: an existing file keeps its mode, while a new one gets the umask's. Tests
// that need a readable checkpoint therefore set mode 0600 after writing. The open also follows a
// link already at the path.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Holds one console with its paired devices and a scripted model server. Tests queue the model's
// replies, set check_ and the limits, start a task with Run, then poll the live view until it
// reaches the state they want.
class FleetE2ETest : public ::testing::Test {
 public:
  // The order matters: the model server comes first because the saved settings need its URL, and
  // the rig comes before the limits and the check stub because both are set on its app.
  void SetUp() override {
    ASSERT_TRUE(CompilePatterns());
    auto started = testing::ModelServer::Start({});
    ASSERT_TRUE(started) << started.error().Message();
    model_ = std::move(*started);
    start_ = base::WallClock::now();
    AppOptions opts;
    // The console's time is frozen at start_ and moves only when a test changes offset_. That
    // makes expiry times exact and lets a test step past an approval's ten minutes without
    // waiting.
    opts.now = [this] { return start_ + offset_.load(); };
    // Connects the app's invalidation hook to the fleet task. The tests that save new AI settings
    // and then expect a revoked task depend on this forwarding.
    opts.hooks.invalidateChecks = [](App& a, const std::string& instance) {
      a.checks().invalidateFleetReview(instance);
    };
    auto rig = MetricsRig::Start(dir_.path(), devices_, std::move(opts));
    ASSERT_TRUE(rig) << rig.error().Message();
    rig_ = std::move(*rig);
    auto saved = rig_->Call(
        "SaveAISettings",
        "[{\"mode\":\"local\",\"endpoint\":" + Q(model_->URL() + "/v1") + ",\"model\":\"m\"}]");
    ASSERT_TRUE(saved) << saved.error().Message();
    // A short tick makes checkpoints happen many times within even a brief task, so saving
    // overlaps with the state changes under test.
    checks().taskLimits.checkpointTick = 5ms;
    // Reads check_ at the moment of the call, so a test can replace it after SetUp. The function
    // object has no lock of its own: replace it only while no check is running.
    checks().fleetCheck = [this](const base::Context& ctx, const CheckPolicy& p) {
      return check_(ctx, p);
    };
  }

  // The rig is destroyed here and not left to the member destructors. start_, offset_ and check_
  // are declared after rig_ and would be destroyed before it, while the console's clock and check
  // lambdas still refer to them.
  void TearDown() override {
    model_->Stop();
    rig_.reset();
  }

  Checks& checks() { return rig_->app->checks(); }
  // The index is the device's place in the rig. Request takes the first devices in this order, so
  // Inst(i) is also row i of the task.
  const std::string& Inst(size_t i) const { return rig_->instances[i]; }

  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return rig_->Call(method, args);
  }
  // Failures here do not end the test: a refused call or an undecodable answer is reported and an
  // empty view comes back, so later comparisons may fail as well.
  FleetReview View(std::string_view method, std::string_view args) {
    auto got = Call(method, args);
    EXPECT_TRUE(got) << method << ": " << got.error().Message();
    FleetReview view;
    if (got) {
      EXPECT_TRUE(base::FromJSON(*got, view)) << *got;
    }
    return view;
  }
  // The counterpart of View for calls that must be refused. An unexpected success is reported and
  // gives an empty string, which then also fails the comparison with the wanted message.
  std::string Failure(std::string_view method, std::string_view args) {
    auto got = Call(method, args);
    EXPECT_FALSE(got) << method << " answered " << got.value_or("");
    return got ? std::string() : got.error().Message();
  }
  // Builds the argument array for the first `devices` devices. An empty mode leaves the field out
  // altogether, so those requests also cover the default; for two devices the result is
  // [{"instances":["…","…"],"sections":[],"instruction":""}].
  std::string Request(std::string_view mode, size_t devices, std::string_view instruction) {
    std::string list;
    for (size_t i = 0; i < devices; i++) list += (i ? "," : "") + Q(Inst(i));
    std::string req = "{";
    if (!mode.empty()) req += "\"mode\":" + Q(mode) + ",";
    return "[" + req + "\"instances\":[" + list + "],\"sections\":[],\"instruction\":" +
           Q(instruction) + "}]";
  }
  // Prepares and starts a task; its ID.
  std::string Run(std::string_view mode, size_t devices, std::string_view instruction = "") {
    // Queued model replies, check_ and the task limits must be in place before this point, because
    // the work begins as soon as the start is accepted.
    FleetReview prepared = View("PrepareFleetReview", Request(mode, devices, instruction));
    EXPECT_EQ(prepared.State, "awaiting_approval");
    FleetReview started = View("StartFleetReview", "[" + Q(prepared.ID) + "]");
    EXPECT_EQ(started.State, "running");
    return prepared.ID;
  }
  FleetReview Current() { return View("GetFleetReview", "[]"); }
  bool StateIs(std::string_view want) { return Current().State == want; }
  // The returned view is fetched again after the match, so for a state the task can still leave it
  // may already be newer than the one waited for. On a timeout the message shows the state
  // actually reached.
  FleetReview WaitFor(std::string_view state) {
    EXPECT_TRUE(Eventually([&] { return StateIs(state); })) << Current().State;
    return Current();
  }
  // Reads the file back through the page's method, so the result has passed decryption and the
  // changes made on reading, such as an active state becoming interrupted. Refusals are returned
  // for the caller to compare.
  base::Result<SavedFleetTask> Saved(const std::string& id) {
    auto got = Call("GetSavedFleetTask", "[" + Q(id) + "]");
    if (!got) return got.error();
    SavedFleetTask saved;
    TRY(base::FromJSON(*got, saved));
    return saved;
  }
  std::string TaskFile(const std::string& id) {
    auto path = checks().taskRecordPath(id);
    EXPECT_TRUE(path);
    return path.value_or("");
  }
  // An exec proposal for device i.
  testing::ModelReply Proposal(size_t i, std::string_view call_id) {
    // Tool arguments are a JSON text inside the model's reply, so the instance is quoted for that
    // inner text. It names device i, which must be the device whose turn receives the reply.
    return testing::ToolCallAnswer(
        {{std::string(call_id), "exec",
          "{\"device_instance\":" + Q(Inst(i)) + ",\"argv\":[\"/bin/sh\",\"-c\",\"echo ok\"]}"}},
        "plan");
  }

  // SetUp reads this when it starts the rig, so a derived fixture has to change it in its
  // constructor.
  int devices_ = 3;
  TempDir dir_;
  std::unique_ptr<testing::ModelServer> model_;
  std::unique_ptr<MetricsRig> rig_;
  base::WallTime start_;
  // Atomic because the console may read its clock on a worker thread while the test moves it.
  std::atomic<base::Duration> offset_{base::Duration::zero()};
  // Unless a test replaces it, each device's check completes at once and without a finding.
  std::function<CheckReport(const base::Context&, const CheckPolicy&)> check_ =
      [](const base::Context&, const CheckPolicy& p) {
        return CheckReport{.PolicyID = p.ID, .Instance = p.Instance, .State = "completed",
                           .Resource = "ok", .Security = "no_flag"};
      };
};

TEST(FleetRecords, RequestValidation) {
  const std::string a(32, 'a'), b(32, 'b');
  // Makes n different 32-digit hex identities by zero-padding 1 to n. They must differ, or the 20
  // and 21 device cases would meet the duplicate refusal and not the count limit.
  auto many = [](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
      char buf[33];
      std::snprintf(buf, sizeof buf, "%032zx", i + 1);
      out.push_back(buf);
    }
    return out;
  };
  const std::string range = "select 1–20 paired devices and an instruction up to 2000 bytes";
  struct Case {
    const char* name;
    FleetReviewRequest req;
    std::string want;
  };
  // Limits are tested on both sides: 20 and 21 devices, 2000 and 2001 bytes. The NUL case gives
  // its length, 3, since a plain literal would end at the NUL. The "not hex" identity is 31 digits
  // and a "g", so its length is right and only the digit is refused. An empty `want` means the
  // request is accepted.
  const std::vector<Case> cases = {
      {"empty mode is a review", {"", {a}, {}, ""}, ""},
      {"unknown mode", {"audit", {a}, {}, "x"}, "unknown fleet task mode"},
      {"operator needs an instruction", {"operator", {a}, {}, " \t\n"}, "请输入要分发到各设备的任务"},
      {"investigate needs one too", {"investigate", {a}, {}, ""}, "请输入要分发到各设备的任务"},
      {"no device", {"", {}, {}, ""}, range},
      {"21 devices", {"", many(21), {}, ""}, range},
      {"20 devices", {"", many(20), {}, std::string(2000, 'x')}, ""},
      {"2001 bytes", {"", {a}, {}, std::string(2001, 'x')}, range},
      {"NUL", {"", {a}, {}, std::string("a\0b", 3)}, range},
      {"repeated device", {"", {a, b, a}, {}, ""}, "invalid or duplicate exact device identity"},
      {"31 digits", {"", {std::string(31, 'a')}, {}, ""}, "invalid or duplicate exact device identity"},
      {"not hex", {"", {std::string(31, 'a') + "g"}, {}, ""}, "invalid or duplicate exact device identity"},
      {"capitals pass", {"", {std::string(32, 'A')}, {}, ""}, ""},
      {"unknown section", {"", {a}, {"resources"}, ""}, "only fixed read-only sections can be scheduled"},
      {"five sections", {"", {a}, {"host-logs", "host-network", "host-firewall", "host-services", "host-logs"}, ""}, "invalid check sections"},
  };
  for (const Case& c : cases) {
    base::Status got = validateFleetRequest(c.req);
    EXPECT_EQ(got ? std::string() : got.error().Message(), c.want) << c.name;
  }
}

TEST(FleetRecords, OperatorTexts) {
  const std::string cut = "…（完整结果见设备报告）";
  // The limit counts characters, not bytes: these 600 characters take 1800 bytes in UTF-8 and pass
  // whole. One more makes 601, and the row keeps the first 600 followed by the mark.
  std::string six_hundred;
  for (int i = 0; i < 600; i++) six_hundred += "界";
  EXPECT_EQ(fleetRowSummary(six_hundred), six_hundred);
  EXPECT_EQ(fleetRowSummary(six_hundred + "a"), six_hundred + cut);

  FleetTask job;
  job.view.Mode = "operator";
  job.view.State = "running";
  job.view.Devices.emplace();
  for (const char* s : {"completed", "completed", "failed"}) {
    FleetReviewDevice row;
    row.Name = std::string("d-") + s;
    row.Report.State = s;
    row.Report.Summary = "ok";
    job.view.Devices->push_back(row);
  }
  // Gives the failed row 601 characters, so the task's summary must show the shortened form of the
  // row and not its full text.
  job.view.rows()[2].Report.Summary = six_hundred + "a";
  // True tells the caller to start the model's summary. The same call writes the count line and
  // one line per row, and moves the task to summarizing with its summary running.
  EXPECT_TRUE(summarizeFleetOperatorsLocked(job));
  EXPECT_EQ(job.view.Summary, "共 3 台：完成 2，等待批准 0，执行或排队 0，未完成 1。\nd-completed [已完成]：ok\n"
                              "d-completed [已完成]：ok\nd-failed [失败]：" + six_hundred + cut);
  EXPECT_EQ(job.view.State, "summarizing");
  EXPECT_EQ(job.view.SummaryState, "running");
  EXPECT_FALSE(summarizeFleetOperatorsLocked(job));  // the summary starts once
  // Once the summary has ended, the same function settles the task from its rows: two of three
  // completed, so the state is partial.
  job.view.SummaryState = "completed";
  summarizeFleetOperatorsLocked(job);
  EXPECT_EQ(job.view.State, "partial");

  EXPECT_EQ(fleetStateLabel("stopped"), "已停止");
  EXPECT_EQ(fleetStateLabel("not_run"), "排队中");
  // A state without a label comes back unchanged.
  EXPECT_EQ(fleetStateLabel("diagnosing"), "diagnosing");

  // Results with an ID already held are not repeated; results without one
  // always go in.
  AIChatResponse earlier;
  earlier.ToolResults = {{.ID = "a", .Name = "x"}, {.Name = "y"}};
  AIChatResponse next;
  // The single result and the list are both merged. "a" is already held and is dropped, "b" goes
  // in once although it is listed twice, and "y" has no ID and so appears again: ax, y, bz, y.
  next.ToolResult = AIToolResult{.ID = "a", .Name = "x"};
  next.ToolResults = {{.ID = "b", .Name = "z"}, {.ID = "b", .Name = "z"}, {.Name = "y"}};
  std::vector<std::string> names;
  for (const AIToolResult& r : mergeFleetToolResults(earlier, next)) names.push_back(r.ID + r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ax", "y", "bz", "y"}));

  // The summary's input: a row without a task has null outcomes.
  job.view.rows()[0].Task = AIChatResponse{};
  // Only the first row gets a task. Its two results become "name:outcome" entries in the order
  // they are held, while the other rows keep the null checked below.
  job.view.rows()[0].Task->ToolResults = {{.Outcome = "success", .Name = "exec"},
                                          {.Outcome = "command_failed", .Name = "exec"}};
  job.view.Instruction = "查";
  const std::string input = fleetSummaryInput(job.view);
  EXPECT_TRUE(input.starts_with("原始任务：查\n执行状态与各设备报告：[{")) << input;
  EXPECT_NE(input.find("\"tool_outcomes\":[\"exec:success\",\"exec:command_failed\"]"), std::string::npos);
  EXPECT_NE(input.find("\"tool_outcomes\":null"), std::string::npos);
}

TEST(FleetRecords, SavedTasksSortByTimeThenID) {
  std::vector<SavedFleetTask> tasks(4);
  tasks[0].UpdatedAt = "2026-01-01T00:00:00Z";
  tasks[0].Review.ID = "b";
  tasks[1].UpdatedAt = "2026-01-01T00:00:00.5Z";  // sorts before ":00Z" as text
  tasks[1].Review.ID = "c";
  tasks[2].UpdatedAt = "2026-01-01T00:00:00Z";
  tasks[2].Review.ID = "a";
  tasks[3].UpdatedAt = "2025-12-31T23:59:59.999999999Z";
  tasks[3].Review.ID = "d";
  // Newest first, compared as times: c is half a second after a and b, although '.' sorts before
  // 'Z' as text. a and b have equal times and fall back to ascending ID, and d is the oldest,
  // giving c, a, b, d.
  sortSavedFleetTasks(tasks);
  std::string order;
  for (const SavedFleetTask& t : tasks) order += t.Review.ID;
  EXPECT_EQ(order, "cabd");
}

// The digest that spares an unchanged view its rewrite is the review's own
// encoding, whatever the time of the save.
TEST(FleetRecords, TheSavedDigestCoversTheReviewOnly) {
  SavedFleetTask saved{.Version = 1, .UpdatedAt = "2026-01-01T00:00:00.5Z"};
  saved.Review.ID = std::string(32, 'a');
  saved.Review.State = "completed";
  // The quote, braces, tag and invalid byte are there to mislead code that looks for the review's
  // end in the encoded text. The digest must still cover exactly the review's encoding.
  saved.Review.Summary = "quote \" brace } <tag> \xff";
  saved.Review.Devices.emplace(1);
  saved.Review.rows()[0].Report.Evidence["host-logs"] = "}\n";
  const tls::cryptoutil::Digest256 digest = savedReviewDigest(base::ToJSON(saved), saved);
  EXPECT_EQ(digest, tls::cryptoutil::Sha256(base::AsBytes(base::ToJSON(saved.Review))));
  // The new time is also two characters shorter, so the review begins at another offset in the
  // encoded text and the digest must not depend on that.
  saved.UpdatedAt = "2026-01-02T00:00:00Z";
  EXPECT_EQ(savedReviewDigest(base::ToJSON(saved), saved), digest);
  saved.Review.Summary += ".";
  EXPECT_NE(savedReviewDigest(base::ToJSON(saved), saved), digest);
}

// Reviews of one and two devices end by their checks' outcomes; the
// finished view is shown only once its final checkpoint is on disk.
TEST_F(FleetE2ETest, ReviewsEndByTheirRows) {
  // `outcomes` holds the state each device's check reports, in row order, and its size is also the
  // number of devices in the task.
  struct Case {
    const char* name;
    std::vector<std::string> outcomes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one device completes", {"completed"}, "completed"},
      {"one of two fails", {"completed", "failed"}, "partial"},
      {"both fail", {"failed", "failed"}, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the current case by reference. That holds because the loop waits for the task's
    // final state, and so for its checks, before it moves on to the next case.
    check_ = [&](const base::Context&, const CheckPolicy& p) {
      const size_t i = p.Instance == Inst(0) ? 0 : 1;
      return CheckReport{.PolicyID = p.ID, .Instance = p.Instance, .State = c.outcomes[i],
                         .Resource = "ok", .Security = "no_flag", .Summary = "row " + std::to_string(i)};
    };
    const std::string id = Run("", c.outcomes.size());
    FleetReview done = WaitFor(c.want);
    ASSERT_EQ(done.rows().size(), c.outcomes.size());
    for (size_t i = 0; i < c.outcomes.size(); i++) {
      EXPECT_EQ(done.rows()[i].Report.State, c.outcomes[i]);
      EXPECT_EQ(done.rows()[i].Report.Summary, "row " + std::to_string(i));
      // The live view names the device in the row's scope, while the saved record below must have
      // an empty scope.
      EXPECT_EQ(done.rows()[i].Scope.Device, Inst(i));
    }
    EXPECT_EQ(done.Summary, "");
    EXPECT_EQ(done.Analysis, "");
    // Read straight after the final state appears, without polling: it would fail now and then if
    // the view were shown before its last checkpoint was written.
    auto saved = Saved(id);
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(saved->Version, 1);
    EXPECT_EQ(saved->Review.State, c.want);
    EXPECT_EQ(saved->Review.rows()[0].Scope, AITaskScope{});
  }
}

// Stops of a running review: the rows whose checks run and the rows never
// taken end by the kind of stop.
TEST_F(FleetE2ETest, ReviewStops) {
  // `state` and `code` are the task's own; the row that was never taken ends with that same
  // `code`. The `running_` pair is what the two rows with a check under way must end with.
  struct Case {
    const char* name;
    std::function<void(FleetE2ETest&, const std::string&)> stop;
    std::string state, code, running_state, running_code;
  };
  const std::vector<Case> cases = {
      {"cancel", [](FleetE2ETest& t, const std::string& id) {
         EXPECT_TRUE(t.Call("CancelFleetReview", "[" + Q(id) + "]"));
       }, "cancelled", "cancelled", "cancelled", "cancelled"},
      {"revoke", [](FleetE2ETest& t, const std::string&) { t.checks().invalidateFleetReview(""); },
       "revoked", "scope_changed", "cancelled", "cancelled"},
      {"task limit", nullptr, "failed", "timeout", "failed", "timeout"},
  };
  std::atomic<int> running{0};
  // Each check stays until its context ends and then claims to have completed. The claim must
  // lose: the rows are expected to end by the kind of stop, not by this late report.
  check_ = [&](const base::Context& ctx, const CheckPolicy& p) {
    running++;
    ctx.Wait();
    running--;
    return CheckReport{.PolicyID = p.ID, .Instance = p.Instance, .State = "completed"};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a stop function lets the task's own limit end it after 1.5 seconds. The
    // others get 2100 seconds, so the limit cannot be what stops them.
    checks().taskLimits.task = c.stop ? std::chrono::seconds(2100) : std::chrono::milliseconds(1500);
    const std::string id = Run("review", 3);
    // Two checks run at a time, so of three devices exactly two get here and the third is still
    // waiting when the stop comes.
    ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
    if (c.stop) c.stop(*this, id);
    FleetReview done = WaitFor(c.state);
    // No check may still be running when the next case starts, or the counter would be wrong for
    // it.
    ASSERT_TRUE(Eventually([&] { return running.load() == 0; }));
    // The task can show its final state before its rows have settled, so the rows are waited for
    // separately and the view is read again afterwards.
    ASSERT_TRUE(Eventually([&] {
      FleetReview v = Current();
      return v.rows()[2].Report.State == "not_dispatched" && v.rows()[0].Report.State != "running";
    }));
    done = Current();
    EXPECT_EQ(done.Code, c.code);
    for (size_t i = 0; i < 2; i++) {
      EXPECT_EQ(done.rows()[i].Report.State, c.running_state) << i;
      EXPECT_EQ(done.rows()[i].Report.Code, c.running_code) << i;
    }
    // The waiting row takes the task's code and not that of its neighbours. After a revocation it
    // reads scope_changed, while the two interrupted checks read cancelled.
    EXPECT_EQ(done.rows()[2].Report.Code, c.code);
    // A finished task cannot be cancelled into anything else.
    EXPECT_TRUE(Call("CancelFleetReview", "[" + Q(id) + "]"));
    EXPECT_EQ(Current().State, c.state);
  }
}

// The life cycle's refusals: a replaced task, an expired approval, a start
// twice, a busy console.
TEST_F(FleetE2ETest, PreparationAndStartRefusals) {
  FleetReview idle = Current();
  EXPECT_EQ(idle.State, "idle");
  // Pins the exact encoding of the view without a task: mode and code are left out when empty,
  // sections is null, and devices is an empty list and not null.
  EXPECT_EQ(base::ToJSON(idle), R"({"id":"","state":"idle","expires_at":"","instruction":"","sections":null,"devices":[]})");

  FleetReview old = View("PrepareFleetReview", Request("", 1, ""));
  // Exact equality works because the console's clock stands still at start_.
  EXPECT_EQ(old.ExpiresAt, base::FormatRFC3339(start_ + 10min));
  EXPECT_EQ(old.Mode, "");
  EXPECT_EQ(old.rows()[0].Provider, "Default");
  EXPECT_EQ(old.rows()[0].Report.State, "not_run");
  // Preparing again replaces a task that still awaits approval. The old ID then fits nothing:
  // starting it reads as a used-up approval and cancelling it as not found.
  FleetReview next = View("PrepareFleetReview", Request("", 1, ""));
  EXPECT_EQ(Failure("StartFleetReview", "[" + Q(old.ID) + "]"),
            "review approval expired, consumed or unavailable; prepare again");
  EXPECT_EQ(Failure("CancelFleetReview", "[" + Q(old.ID) + "]"), "review not found");

  // One second past the ten minutes. The start is refused with the same message as for a replaced
  // task, and the view then gives the reason, approval_expired.
  offset_.store(10min + 1s);
  EXPECT_EQ(Failure("StartFleetReview", "[" + Q(next.ID) + "]"),
            "review approval expired, consumed or unavailable; prepare again");
  EXPECT_EQ(Current().State, "expired");
  EXPECT_EQ(Current().Code, "approval_expired");
  offset_.store(base::Duration::zero());

  // The check holds its device until the task is cancelled, which keeps the task running while the
  // second start, the new preparation and the deletion are each refused.
  check_ = [](const base::Context& ctx, const CheckPolicy& p) {
    ctx.Wait();
    return CheckReport{.PolicyID = p.ID, .Instance = p.Instance, .State = "completed"};
  };
  const std::string id = Run("", 1);
  EXPECT_EQ(Failure("StartFleetReview", "[" + Q(id) + "]"),
            "review approval expired, consumed or unavailable; prepare again");
  EXPECT_EQ(Failure("PrepareFleetReview", Request("", 1, "")),
            "fleet review busy or application closed");
  EXPECT_EQ(Failure("DeleteSavedFleetTask", "[" + Q(id) + "]"), "task is still running");
  ASSERT_TRUE(Call("CancelFleetReview", "[" + Q(id) + "]"));
  WaitFor("cancelled");

  // A provider change revokes a waiting task, whose start is then refused.
  FleetReview waiting = View("PrepareFleetReview", Request("", 2, ""));
  // The waiting task covers devices 0 and 1, so invalidating device 2 must leave it waiting.
  checks().invalidateFleetReview(Inst(2));  // outside the task
  EXPECT_EQ(Current().State, "awaiting_approval");
  // The model's name changes from m to m2. The approval was given for the former provider, so the
  // waiting task is revoked through the hook set in SetUp.
  ASSERT_TRUE(Call("SaveAISettings", "[{\"mode\":\"local\",\"endpoint\":" +
                                         Q(model_->URL() + "/v1") + ",\"model\":\"m2\"}]"));
  EXPECT_EQ(Current().State, "revoked");
  EXPECT_EQ(Failure("StartFleetReview", "[" + Q(waiting.ID) + "]"),
            "review approval expired, consumed or unavailable; prepare again");
}

// Operator mode: a proposal waits for the owner; approving it runs the next
// turn; a second approval is refused; the summary ends the task.
TEST_F(FleetE2ETest, OperatorApproveAndReject) {
  struct Case {
    const char* name;
    bool approve;
    std::string row_state, task_state;
  };
  for (const Case& c : {Case{"approve", true, "completed", "completed"},
                        Case{"reject", false, "stopped", "failed"}}) {
    SCOPED_TRACE(c.name);
    // Replies are taken in the order they are pushed, so the proposal has to be queued before the
    // task starts and asks for it.
    model_->Push(Proposal(0, "c1"));
    const std::string id = Run("operator", 1, "检查磁盘");
    // The task itself shows awaiting_approval because its only row is waiting.
    FleetReview waiting = WaitFor("awaiting_approval");
    const FleetReviewDevice& row = waiting.rows()[0];
    ASSERT_TRUE(row.Task && row.Task->Proposal);
    EXPECT_EQ(row.Report.State, "awaiting_approval");
    const std::string approval = row.Task->Proposal->ApprovalID;
    ASSERT_TRUE(waiting.SummaryModel);
    EXPECT_EQ(waiting.SummaryModel->Model, "m");
    // Device 1 is paired but is not part of this one-device task, so the request is refused by
    // scope. Neither this refusal nor the next one uses up the real approval, which is accepted
    // further down.
    EXPECT_EQ(Failure("ResolveFleetApproval", "[" + Q(id) + "," + Q(Inst(1)) + "," + Q(approval) +
                                                  ",true,false]"),
              "device outside approved fleet scope");
    EXPECT_EQ(Failure("ResolveFleetApproval",
                      "[" + Q(id) + "," + Q(Inst(0)) + "," + Q(std::string(32, 'f')) + ",true,false]"),
              "approval expired, consumed or outside this device");

    // An approved command leads to another turn of the device before the summary, so two replies
    // are needed. A rejection asks the model nothing more for the device: a text queued for it
    // would be taken as the summary.
    if (c.approve) model_->Push(testing::TextAnswer("磁盘正常"));
    model_->Push(testing::TextAnswer("总结：一台设备"));
    const std::string args = "[" + Q(id) + "," + Q(Inst(0)) + "," + Q(approval) +
                             (c.approve ? ",true" : ",false") + ",false]";
    // The call returns before the device has finished, so the row and the task read as running,
    // after a rejection too.
    FleetReview resolved = View("ResolveFleetApproval", args);
    EXPECT_EQ(resolved.rows()[0].Report.State, "running");
    EXPECT_EQ(resolved.State, "running");
    // The second try races with the rest of the task. Either the approval is gone or the whole
    // task has ended already, so both messages are accepted.
    std::string again = Failure("ResolveFleetApproval", args);
    EXPECT_TRUE(again == "approval expired, consumed or outside this device" ||
                again == "全局任务已停止或失效，请重新下达任务")
        << again;

    FleetReview done = WaitFor(c.task_state);
    EXPECT_EQ(done.rows()[0].Report.State, c.row_state);
    EXPECT_EQ(done.SummaryState, "completed");
    EXPECT_EQ(done.Analysis, "总结：一台设备");
    // A rejected row ends stopped and is counted as not completed. With no completed row the task
    // fails, even though its summary succeeded.
    EXPECT_TRUE(done.Summary.starts_with(c.approve ? "共 1 台：完成 1，等待批准 0，执行或排队 0，未完成 0。"
                                                   : "共 1 台：完成 0，等待批准 0，执行或排队 0，未完成 1。"))
        << done.Summary;
    // Exactly one result shows that the approved command was run once and not again by the refused
    // second approval.
    if (c.approve) {
      ASSERT_TRUE(done.rows()[0].Task);
      ASSERT_EQ(done.rows()[0].Task->ToolResults.size(), 1u);
      EXPECT_EQ(done.rows()[0].Task->ToolResults[0].Name, "exec");
    }
    // The summary's request carries the instruction and the row.
    auto requests = model_->Requests();
    ASSERT_FALSE(requests.empty());
    // The summary is the last request of the task, after the device's own turns.
    EXPECT_NE(requests.back().body.find("原始任务：检查磁盘"), std::string::npos);
    EXPECT_EQ(Failure("ResolveFleetApproval", args), "全局任务已停止或失效，请重新下达任务");
  }
}

// The model summary's failures leave the rows' state and no analysis.
TEST_F(FleetE2ETest, SummaryOutcomes) {
  // `analysis` is the expected length in bytes of the text kept from the model's summary; 0 means
  // nothing was kept.
  struct Case {
    const char* name;
    testing::ModelReply reply;
    std::string summary_state;
    size_t analysis;
  };
  // A summary of 32768 bytes is kept whole. One byte more is refused outright and not shortened,
  // and a reply of white space alone counts as a failure.
  const std::vector<Case> cases = {
      {"blank", testing::TextAnswer(" \n\t "), "failed", 0},
      {"32768 bytes", testing::TextAnswer(std::string(32768, 'x')), "completed", 32768},
      {"32769 bytes", testing::TextAnswer(std::string(32769, 'x')), "failed", 0},
      {"server error", testing::StatusAnswer(500), "failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first reply answers the device's only turn and the second is the summary. In the other
    // order the case's reply would reach the wrong request.
    model_->Push(testing::TextAnswer("done"));
    model_->Push(c.reply);
    Run("operator", 1, "do it");
    // A turn that ran no tool is "not_dispatched": the task fails whatever
    // the summary says.
    FleetReview done = WaitFor("failed");
    EXPECT_EQ(done.rows()[0].Report.State, "not_dispatched");
    EXPECT_EQ(done.SummaryState, c.summary_state);
    EXPECT_EQ(done.Analysis.size(), c.analysis);
  }

  // Cancelled while the summary waits for the model: no analysis.
  size_t asked = model_->Requests().size();
  model_->Push(testing::TextAnswer("done"));
  // The summary's request is left without an answer, so the task stays in summarizing until the
  // test stops it.
  model_->Push(testing::NoAnswer());
  const std::string id = Run("operator", 1, "do it");
  WaitFor("summarizing");
  // Two new requests, the device's turn and the summary, prove that the summary is waiting at the
  // server. The summarizing state alone could show before its request had been sent.
  ASSERT_TRUE(Eventually([&] { return model_->Requests().size() == asked + 2; }));
  ASSERT_TRUE(Call("CancelFleetReview", "[" + Q(id) + "]"));
  FleetReview cancelled = WaitFor("cancelled");
  // The stop leaves the summary's state as it was, so a stopped task still reads running there.
  // Only the task's own state tells that it has ended.
  EXPECT_EQ(cancelled.SummaryState, "running");
  EXPECT_EQ(cancelled.Analysis, "");

  // A provider change while the summary runs revokes the task; the outcome
  // is dropped.
  asked = model_->Requests().size();
  model_->Push(testing::TextAnswer("done"));
  model_->Push(testing::NoAnswer());
  Run("operator", 1, "do it");
  WaitFor("summarizing");
  ASSERT_TRUE(Eventually([&] { return model_->Requests().size() == asked + 2; }));
  ASSERT_TRUE(Call("SaveAISettings", "[{\"mode\":\"local\",\"endpoint\":" +
                                         Q(model_->URL() + "/v1") + ",\"model\":\"m2\"}]"));
  FleetReview revoked = WaitFor("revoked");
  EXPECT_EQ(revoked.SummaryState, "running");
  EXPECT_EQ(revoked.Analysis, "");
}

// Operator stops: a row waiting for approval ends cancelled with the stop
// text; a task whose time ran out while it waited reads as cancelled.
TEST_F(FleetE2ETest, OperatorStops) {
  const std::string stop = std::string(kFleetStopText);
  struct Case {
    const char* name;
    std::function<void(FleetE2ETest&, const std::string&)> stop;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"cancel", [](FleetE2ETest& t, const std::string& id) {
         EXPECT_TRUE(t.Call("CancelFleetReview", "[" + Q(id) + "]"));
       }, "cancelled"},
      {"revoke", [](FleetE2ETest& t, const std::string&) { t.checks().invalidateFleetReview(t.Inst(0)); },
       "revoked"},
      {"task limit", nullptr, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four seconds leave time for the proposal to arrive and for the row to start waiting, and
    // then run out during the wait. The other cases get a limit they do not reach.
    checks().taskLimits.task = c.stop ? std::chrono::seconds(2100) : std::chrono::seconds(4);
    model_->Push(Proposal(0, "c1"));
    const std::string id = Run("operator", 1, "重启服务");
    WaitFor("awaiting_approval");
    if (c.stop) c.stop(*this, id);
    // Here a time limit reads as cancelled, unlike the review above, where it ends as failed with
    // the code timeout.
    FleetReview done = WaitFor(c.state);
    const FleetReviewDevice& row = done.rows()[0];
    EXPECT_EQ(row.Report.State, "cancelled");
    EXPECT_EQ(row.Report.Summary, stop);
    ASSERT_TRUE(row.Task);
    // The proposal is removed while the rest of the row's task stays, so a stopped row has nothing
    // left to approve.
    EXPECT_FALSE(row.Task->Proposal);
    EXPECT_EQ(done.Summary, "共 1 台：完成 0，等待批准 0，执行或排队 0，未完成 1。\n" + row.Name + " [已停止]：" + stop);
    // An empty summary state shows that the model was not asked for a summary. The text above is
    // built from the rows alone.
    EXPECT_EQ(done.SummaryState, "");
  }
}

// The checkpoint's refusals, each on a good file damaged one way.
TEST_F(FleetE2ETest, CheckpointDamage) {
  // This task object belongs to the test, not to the console. It takes a real view as its content,
  // and saveFleetTask is called on it directly.
  auto job = std::make_shared<FleetTask>();
  job->view = View("PrepareFleetReview", Request("", 1, ""));
  job->view.State = "completed";
  ASSERT_TRUE(checks().saveFleetTask(job));
  const std::string id = job->view.ID;
  const std::string path = TaskFile(id);
  const std::string good = ReadAll(path);
  // A checkpoint needs 28 bytes before any content: the 12-byte nonce and the 16-byte tag of
  // AES-GCM. This is also why 27 bytes are refused as invalid without a decryption attempt.
  ASSERT_GT(good.size(), 28u);
  const std::string other(32, 'e');
  const std::string other_path = TaskFile(other);
  // Changes the lowest bit of one byte of the good file. Offset 3 lies in the nonce, 40 in the
  // ciphertext, and two bytes from the end in the tag; any one of them must fail the integrity
  // check.
  auto flip = [&](size_t at) {
    std::string bad = good;
    bad[at] ^= 1;
    WriteAll(path, bad);
  };
  // `read_id` is the task asked for after the damage. It differs from the saved task only where
  // the identity itself is under test.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string read_id;
    std::string want;
  };
  // The file copied under another task's name is intact, so its refusal shows that the encryption
  // is tied to the task ID. It is set to 0600 so that its mode is not what gets refused. The link
  // leads to a good file and is refused all the same, and the FIFO must be refused without waiting
  // for a writer.
  const std::vector<Case> cases = {
      {"nonce", [&] { flip(3); }, id, "task checkpoint integrity check failed"},
      {"ciphertext", [&] { flip(40); }, id, "task checkpoint integrity check failed"},
      {"tag", [&] { flip(good.size() - 2); }, id, "task checkpoint integrity check failed"},
      {"27 bytes", [&] { WriteAll(path, good.substr(0, 27)); }, id, "invalid task checkpoint"},
      {"another task's name", [&] { WriteAll(other_path, good); ::chmod(other_path.c_str(), 0600); },
       other, "task checkpoint integrity check failed"},
      {"mode 0644", [&] { ::chmod(path.c_str(), 0644); }, id, "unsafe installation invitation file"},
      {"link", [&] {
         ::rename(path.c_str(), (path + ".real").c_str());
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
       }, id, "unsafe installation invitation file"},
      {"FIFO", [&] { ::unlink(path.c_str()); ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, id,
       "unsafe installation invitation file"},
      {"5 MiB and one byte", [&] { WriteAll(path, std::string(kTaskFileLimit + 1, 'x')); }, id,
       "unsafe installation invitation file"},
      {"31 digits", [] {}, std::string(31, 'a'), "invalid task identity"},
      {"missing", [&] { ::unlink(path.c_str()); }, id,
       "installation invitation is unavailable; generate a new command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::unlink((path + ".real").c_str());
    ::unlink(other_path.c_str());
    // What the previous case left is unlinked first; otherwise this write would follow its link or
    // wait on its FIFO. Reading the restored file successfully then proves that the coming refusal
    // is due to this case's damage alone.
    WriteAll(path, good);
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(Saved(id)) << "the good file reads";
    c.damage();
    auto got = Saved(c.read_id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(Failure("DeleteSavedFleetTask", "[" + Q(std::string(31, 'a')) + "]"), "invalid task identity");

  // A stray name fails the whole listing; without the folder the list is
  // empty.
  ::unlink(path.c_str());
  ::unlink(other_path.c_str());
  WriteAll(path, good);
  ::chmod(path.c_str(), 0600);
  ASSERT_EQ(Call("ListSavedFleetTasks", "[]").value_or("").substr(0, 2), "[{");
  const std::string stray = base::DirName(path) + "/notes.enc";
  WriteAll(stray, "x");
  EXPECT_EQ(Failure("ListSavedFleetTasks", "[]"), "saved task unreadable: invalid task identity");
  std::filesystem::remove_all(base::DirName(path));
  EXPECT_EQ(Call("ListSavedFleetTasks", "[]").value_or(""), "[]");

  // A folder open to the group fails every write, shown in the live view.
  ASSERT_TRUE(base::MkdirAllPrivate(base::DirName(path)));
  ::chmod(base::DirName(path).c_str(), 0750);
  // The view is changed so that the save really tries to write; an unchanged view may be spared
  // its write and would not meet the folder check.
  job->view.Summary = "changed";
  base::Status unsafe = checks().saveFleetTask(job);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().Message(), "unsafe task history directory");
  // Saves again and records the failure in the view for the owner to see. Once the folder's mode
  // is restored, the next successful call clears the text.
  checks().noteFleetCheckpoint(job);
  {
    // The view is shared with the app's threads under its main mutex, so the test takes that mutex
    // before looking at it.
    std::lock_guard l(AppTestPeer::main(*rig_->app));
    EXPECT_EQ(job->view.CheckpointError, "任务进度保存失败：unsafe task history directory");
  }
  ::chmod(base::DirName(path).c_str(), 0700);
  checks().noteFleetCheckpoint(job);
  {
    std::lock_guard l(AppTestPeer::main(*rig_->app));
    EXPECT_EQ(job->view.CheckpointError, "");
  }
}

// Writes: an unchanged view is written once; active states read back as
// interrupted; the file count and size limits; the deleted file of the
// current task stays deleted; text that is not UTF-8 still saves.
TEST_F(FleetE2ETest, CheckpointWrites) {
  auto job = std::make_shared<FleetTask>();
  job->view = View("PrepareFleetReview", Request("", 1, ""));
  const std::string id = job->view.ID;
  const std::string path = TaskFile(id);
  ASSERT_TRUE(checks().saveFleetTask(job));
  const std::string first = ReadAll(path);
  // The clock moves so that a second write would carry a new time. Equal bytes therefore mean that
  // no write took place, not that the same content was written twice.
  offset_.store(1s);
  ASSERT_TRUE(checks().saveFleetTask(job));
  EXPECT_EQ(ReadAll(path), first) << "an unchanged view is not written again";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Four active states and two final ones. An active state reads back as interrupted and asks for
  // a fresh approval, since its work cannot go on from a file. The code "x" set here survives in
  // neither group.
  for (const char* state : {"running", "validating", "awaiting_approval", "summarizing", "completed", "partial"}) {
    {
      std::lock_guard l(AppTestPeer::main(*rig_->app));
      job->view.State = state;
      job->view.Code = "x";
      // The state is part of the text so that each round changes the row. The invalid byte comes
      // back as U+FFFD, the three bytes EF BF BD.
      job->view.rows()[0].Report.Summary = std::string("bad \xff utf-8 ") + state;
    }
    ASSERT_TRUE(checks().saveFleetTask(job));
    auto saved = Saved(id);
    ASSERT_TRUE(saved) << saved.error().Message();
    const bool active = std::string(state) != "completed" && std::string(state) != "partial";
    EXPECT_EQ(saved->Review.State, active ? "interrupted" : state);
    EXPECT_EQ(saved->Review.Code, active ? "fresh_approval_required" : "");
    EXPECT_EQ(saved->Review.rows()[0].Report.Summary, std::string("bad \xEF\xBF\xBD utf-8 ") + state);
  }
  // Writes go through temporaries whose names begin with .task-, and none may remain after a
  // successful save.
  for (const auto& e : std::filesystem::directory_iterator(base::DirName(path))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".task-")) << e.path();
  }

  // 127 other files leave room for this one to be rewritten, not for a
  // new one; neither may the sum pass 64 MiB.
  const std::string dir = base::DirName(path);
  // With this task's own file the folder holds 128. Rewriting that file keeps the number and is
  // allowed, while the task with a new ID would be the 129th and is refused.
  for (int i = 0; i < 127; i++) {
    char name[40];
    std::snprintf(name, sizeof name, "/%032x.enc", i + 1);
    WriteAll(dir + name, "x");
  }
  // A change is needed, or the save could succeed by writing nothing and prove nothing about the
  // limit.
  job->view.Summary = "more";
  EXPECT_TRUE(checks().saveFleetTask(job));
  auto fresh = std::make_shared<FleetTask>();
  fresh->view = job->view;
  fresh->view.ID = std::string(32, 'c');
  base::Status full = checks().saveFleetTask(fresh);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "task history full; delete old saved tasks");
  // The one-byte files cannot be decoded. Only the first 22 characters are compared, so the test
  // does not depend on the reason given after them.
  EXPECT_EQ(Failure("ListSavedFleetTasks", "[]").substr(0, 22), "saved task unreadable:");
  // Clears the count limit, so that the next refusal can come only from the total size.
  for (int i = 0; i < 127; i++) {
    char name[40];
    std::snprintf(name, sizeof name, "/%032x.enc", i + 1);
    ::unlink((dir + name).c_str());
  }
  WriteAll(dir + "/big.enc", "");
  // Grows an empty file to 64 MiB less 64 bytes without writing its data. The records already
  // exceed the 64 bytes left, so the sum passes the limit. The file counts even though its name is
  // no task identity.
  ASSERT_EQ(::truncate((dir + "/big.enc").c_str(), 67108864 - 64), 0);
  full = checks().saveFleetTask(fresh);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "task history full; delete old saved tasks");
  ::unlink((dir + "/big.enc").c_str());

  // The current task's file, deleted while it awaits approval, is not
  // written back by a later checkpoint.
  FleetReview current = View("PrepareFleetReview", Request("", 1, ""));
  // The console's own task this time, not one made by the test, because the deletion has to be
  // remembered for the task that is current.
  std::shared_ptr<FleetTask> live = checks().fleetTask();
  ASSERT_TRUE(live);
  ASSERT_TRUE(checks().saveFleetTask(live));
  ASSERT_TRUE(Call("DeleteSavedFleetTask", "[" + Q(current.ID) + "]"));
  {
    std::lock_guard l(AppTestPeer::main(*rig_->app));
    // The view now differs from what was last saved, so the later checkpoint has a reason to write
    // and must hold back because of the deletion.
    live->view.Summary = "changed after the deletion";
  }
  checks().noteFleetCheckpoint(live);
  EXPECT_NE(::access(TaskFile(current.ID).c_str(), F_OK), 0);
  // Deleting once more passes the checks on the ID and fails at the removal itself, whose message
  // begins with "remove ".
  EXPECT_EQ(Failure("DeleteSavedFleetTask", "[" + Q(current.ID) + "]").find("remove "), 0u);
}

// The shutdown saves the running task, cancels it and waits for its work.
TEST_F(FleetE2ETest, ShutdownMidTask) {
  std::atomic<int> running{0};
  // Both checks hold until the shutdown ends their contexts, so the task is certainly in the
  // middle of its work when it is told to stop.
  check_ = [&](const base::Context& ctx, const CheckPolicy& p) {
    running++;
    ctx.Wait();
    return CheckReport{.PolicyID = p.ID, .Instance = p.Instance, .State = "completed"};
  };
  const std::string id = Run("", 2);
  ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
  rig_->app->Shutdown(base::Context::Background());
  // Every background task has ended: the final checkpoint is on disk.
  auto saved = checks().readSavedFleetTask(id);
  ASSERT_TRUE(saved) << saved.error().Message();
  // A checkpoint of a task still running would read back as interrupted. Reading failed shows that
  // the file was written after the rows had ended.
  EXPECT_EQ(saved->Review.State, "failed");
  EXPECT_EQ(saved->Review.rows()[0].Report.State, "cancelled");
}

// Operator turns reach the model two at a time: the first turns of three
// devices, then the approval turns beside the third device's first one.
TEST_F(FleetE2ETest, OperatorTurnsTakeTwoSlotsAtTheModel) {
  // Each request is parked at the server until the test answers it by its index, which makes the
  // number of turns under way visible.
  model_->SetDefault(testing::HeldAnswer());
  const std::string id = Run("operator", 3, "检查磁盘");
  // The device a request speaks for, by the instance its messages name.
  auto device_of = [&](size_t request) {
    const std::string body = model_->Requests().at(request).body;
    for (size_t i = 0; i < 3; i++) {
      if (body.find(Inst(i)) != std::string::npos) return i;
    }
    return size_t{3};
  };
  // Sorted because which devices get the two slots first is not fixed; the test compares how many
  // rows are in each state and not which.
  auto states = [&] {
    std::vector<std::string> out;
    const FleetReview view = Current();
    for (const FleetReviewDevice& row : view.rows()) out.push_back(row.Report.State);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return model_->Held().size() == 2; }));
  EXPECT_EQ(model_->Requests().size(), 2u);
  EXPECT_EQ(states(), (std::vector<std::string>{"not_run", "running", "running"}));

  // Both first turns propose a command; the third device's turn follows.
  std::vector<size_t> proposing;
  // Answers each turn with a proposal for its own device, found from the request's text, and
  // remembers which two devices went first.
  for (size_t held : model_->Held()) {
    const size_t device = device_of(held);
    ASSERT_LT(device, 3u) << model_->Requests()[held].body;
    proposing.push_back(device);
    model_->Answer(held, Proposal(device, "c" + std::to_string(device)));
  }
  // A row that waits for approval gives up its slot. That is why the third device's request
  // arrives although neither proposal has been decided.
  ASSERT_TRUE(Eventually([&] {
    return model_->Requests().size() == 3 && model_->Held().size() == 1 &&
           states() == std::vector<std::string>{"awaiting_approval", "awaiting_approval", "running"};
  }));
  const size_t third = device_of(model_->Held()[0]);
  // The indexes 0, 1 and 2 add up to 3, so taking away the two that proposed leaves the third;
  // with 0 and 2 proposing, 3 - 0 - 2 = 1.
  ASSERT_EQ(3 - proposing[0] - proposing[1], third);

  // Two approvals while the third turn holds a slot: one turn waits.
  FleetReview waiting = Current();
  for (size_t device : proposing) {
    const FleetReviewDevice& row = waiting.rows()[device];
    ASSERT_TRUE(row.Task && row.Task->Proposal);
    ASSERT_TRUE(Call("ResolveFleetApproval", "[" + Q(id) + "," + Q(Inst(device)) + "," +
                                                 Q(row.Task->Proposal->ApprovalID) + ",true,false]"));
  }
  ASSERT_TRUE(Eventually([&] { return model_->Held().size() == 2; }));
  // Three first turns and one approval turn have reached the model. The other approved row has to
  // wait, because the third device's turn still occupies a slot.
  EXPECT_EQ(model_->Requests().size(), 4u);

  // Every turn then ends in prose, the summary last.
  ASSERT_TRUE(Eventually(
      [&] {
        // Each poll answers whatever is parked, which frees slots for the waiting turn and at last
        // for the summary. The summary is told apart by the heading its request begins with.
        for (size_t held : model_->Held()) {
          const bool summary =
              model_->Requests()[held].body.find("原始任务：") != std::string::npos;
          model_->Answer(held, testing::TextAnswer(summary ? "总结" : "完成"));
        }
        return StateIs("partial");
      },
      60s));
  FleetReview done = Current();
  EXPECT_EQ(done.Analysis, "总结");
  // Three first turns, two turns after approval and one summary make six. The third device ran no
  // command and ends not_dispatched, so the task is partial and not completed.
  EXPECT_EQ(model_->Requests().size(), 6u);
  EXPECT_EQ(model_->MostHeld(), 2u);
  for (size_t device : proposing) EXPECT_EQ(done.rows()[device].Report.State, "completed");
  EXPECT_EQ(done.rows()[third].Report.State, "not_dispatched");
}

class FleetOfTwentyTest : public FleetE2ETest {
 public:
  FleetOfTwentyTest() { devices_ = 20; }
};

// A review of twenty devices runs every device's own check, two at a time,
// and ends completed with each row's evidence and its checkpoint.
TEST_F(FleetOfTwentyTest, AReviewOfTwentyDevices) {
  // Removes the fixture's stub, so the devices are examined by the console's own check over their
  // connections.
  checks().fleetCheck = nullptr;
  // The console's own tick: the last checkpoint, written at the stop, is
  // the one read back, and a faster tick only re-encodes the view while
  // the devices work.
  checks().taskLimits.checkpointTick = 2s;
  model_->SetDefault(testing::TextAnswer(R"({"summary":"no evidenced security flags","findings":[]})"));
  const std::string id = Run("review", 20, "flag failed logins");
  // Waits for the task to leave running and not for completed, so a failed task is reported at
  // once and not after the five minutes.
  ASSERT_TRUE(Eventually([&] { return !StateIs("running"); }, 300s));
  FleetReview done = Current();
  EXPECT_EQ(done.State, "completed");
  ASSERT_EQ(done.rows().size(), 20u);
  for (size_t i = 0; i < 20; i++) {
    const CheckReport& r = done.rows()[i].Report;
    EXPECT_EQ(r.State, "completed") << i << " " << r.Code;
    EXPECT_EQ(r.Instance, Inst(i));
    EXPECT_TRUE(r.Metrics) << i;
    EXPECT_TRUE(r.Evidence.contains("resources")) << i;
    EXPECT_EQ(r.Summary, "no evidenced security flags") << i;
  }
  // One request for each device and none for a summary, which reviews do not have.
  EXPECT_EQ(model_->Requests().size(), 20u);
  // Counts the commands that ran at the same moment across all the devices, the measure of the
  // limit of two.
  EXPECT_LE(rig_->shell->PeakExecs(), 2u);
  auto saved = Saved(id);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Review.State, "completed");
  EXPECT_EQ(saved->Review.rows().size(), 20u);
}

// GCC announces the sanitizer with a macro and Clang through __has_feature. The second test is
// nested because a compiler without __has_feature could not parse it in the same condition.
bool ThreadSanitized() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// A finished task of about 256 KiB whose summary tells the writes apart.
std::shared_ptr<FleetTask> CrashJob(const std::string& id, std::string summary) {
  // The large evidence makes encoding, encrypting and writing take long enough for a kill to land
  // inside a write. Sections is set to an empty list, and the row to a single device.
  auto job = std::make_shared<FleetTask>();
  job->view.ID = id;
  job->view.State = "completed";
  job->view.Summary = std::move(summary);
  job->view.Sections.emplace();
  job->view.Devices.emplace(1);
  job->view.rows()[0].Report.Evidence["host-logs"] = std::string(256 * 1024, 'l');
  return job;
}

// Writes are named by trial and number, such as "7/3" for the third write of trial 7, so a file
// left by an earlier trial cannot pass for one of this trial.
std::string Version(int trial, uint32_t n) {
  return std::to_string(trial) + "/" + std::to_string(n);
}

// The console of dir started again, its identity already made.
base::Result<ConsoleApp> ReopenConsole(const std::string& dir) {
  AppOptions opts;
  opts.configPath = dir + "/desktop/config.json";
  opts.home = dir + "/home";
  ConsoleApp c;
  // Uses the configuration and home already in the folder. Any failed step returns its error, so a
  // caller gets either an unlocked console or the reason there is none.
  c.app = TRY(App::NewAppWith(std::move(opts)));
  c.access = std::make_unique<Access>(c.app.get(), [] { return base::Ok(); });
  TRY(CallMethod(*c.access, "Unlock", "[]"));
  return c;
}

// A console of its own in a child process that saves the task's
// checkpoint `limit` times, each with a new summary, and reports the
// number of each write that returned. It never returns.
[[noreturn]] void CheckpointWriter(const std::string& dir, const std::string& id, int trial,
                                   int fd, uint32_t limit) {
  // Runs in a forked child, so problems are told by exit code: 2 for the console, 3 for a save, 4
  // for the report. _exit skips the destructors and exit handlers copied from the test process.
  auto console = ReopenConsole(dir);
  if (!console) {
    std::fprintf(stderr, "writer: %s\n", console.error().Message().c_str());
    ::_exit(2);
  }
  auto job = CrashJob(id, "");
  for (uint32_t n = 1; n <= limit; n++) {
    // A new summary each time makes each save a real write and lets the parent tell which one the
    // file holds.
    job->view.Summary = Version(trial, n);
    if (!console->app->checks().saveFleetTask(job)) ::_exit(3);
    // Reported only after the save has returned, so a number the parent has read stands for a
    // write that was complete.
    if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(4);
  }
  ::_exit(0);
}

// The next write number from the child, waiting at most a minute; false
// when the child ended first.
bool ReadAck(int fd, uint32_t& n) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // When the child has died the poll wakes on the closed pipe and the read returns 0 bytes, which
  // gives false. This needs the parent to have closed its own copy of the writing end.
  return ::poll(&p, 1, 60000) == 1 && ::read(fd, &n, sizeof n) == sizeof n;
}

// Writers killed at moments spread over a write leave the task's file
// whole, as the last write that returned left it or as the one under way
// made it; a temporary the kill left is swept by the next write.
TEST(FleetCheckpointCrash, AKilledWriteLeavesTheOldOrTheNewFile) {
  if (ThreadSanitized()) GTEST_SKIP() << "the writers are forked children";
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  ASSERT_TRUE(WriteConsoleConfig(dir.path()));
  const std::string id(32, 'd');
  std::string path;
  // The key is taken from the first console and kept here, so the parent can decode files between
  // trials without opening a console.
  std::optional<tls::cryptoutil::AES256GCM> aead;
  {
    auto console = StartConsoleApp(dir.path());
    ASSERT_TRUE(console) << console.error().Message();
    auto made = console->app->assistant().historyAEAD(true);
    ASSERT_TRUE(made) << made.error().Message();
    aead.emplace(std::move(*made));
    path = console->app->checks().taskRecordPath(id).value_or("");
    // Puts a good file in place before the first writer, so there is an old version for a killed
    // write to leave behind.
    ASSERT_TRUE(console->app->checks().saveFleetTask(CrashJob(id, "first")));
    console->app->Shutdown(base::Context::Background());
  }
  // The console's threads are joined: what a child inherits is the idle
  // device client package, whose locks no writer takes.
  const std::string folder = base::DirName(path);
  auto temporaries = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      n += e.path().filename().string().starts_with(".task-");
    }
    return n;
  };
  // A file that does not decode gives a text that matches no version, so a torn file fails the
  // comparison and shows its reason.
  auto summary = [&]() -> std::string {
    const std::string file = ReadAll(path);
    auto saved = decodeTaskCheckpoint(base::AsBytes(file), id, *aead);
    return saved ? saved->Review.Summary : "unreadable: " + saved.error().Message();
  };

  // One write's time, from a child that writes twice.
  int64_t window_us = 0;
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    // Trial -1 keeps these summaries apart from those of the real trials, which count from 0.
    if (pid == 0) CheckpointWriter(dir.path(), id, -1, fds[1], 2);
    ::close(fds[1]);
    uint32_t n = 0;
    if (!ReadAck(fds[0], n)) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      FAIL() << "the writer ended with status " << status;
    }
    // The first report comes after the child has opened its console, so the clock starts only
    // here. The time up to the second report is then that of one write.
    const auto first = Clock::now();
    ASSERT_TRUE(ReadAck(fds[0], n));
    // At least 1, because the delay below is taken modulo window_us * 3 / 2, which would be a
    // division by zero for 0.
    window_us = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - first).count());
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The fixed seed repeats the same draws from run to run, although the delays still scale with
  // the measured time of a write.
  std::mt19937 rng(4242);
  // The deadline only stops a machine too loaded for 200 trials; every
  // trial that ran was checked in full.
  const auto deadline = Clock::now() + 45s;
  int trials = 0, renamed = 0, left_temporary = 0;
  for (; trials < 200 && Clock::now() < deadline; trials++) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has practically endless work, so it ends by the kill and not by finishing.
    if (pid == 0) CheckpointWriter(dir.path(), id, trials, fds[1], UINT32_MAX);
    ::close(fds[1]);
    uint32_t last = 0;
    ASSERT_TRUE(ReadAck(fds[0], last)) << "trial " << trials;
    // Sleeps up to one and a half write times after the first report. With a window of 2000 µs the
    // delay is 0 to 2999 µs, so kills fall throughout the second write and into the one after it.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (window_us * 3 / 2)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Collects the reports sent before the kill. The loop ends because the child's end of the pipe
    // closed with it and the parent's copy is closed already.
    for (uint32_t n; ::read(fds[0], &n, sizeof n) == sizeof n;) last = n;
    ::close(fds[0]);
    // An exit of the child's own would mean that a save or a report had failed, which is an error
    // and not a trial.
    ASSERT_TRUE(WIFSIGNALED(status)) << "trial " << trials << " status " << status;

    const std::string got = summary();
    // If the last report was 3 in trial 7, the file must hold "7/3", or "7/4" when the kill fell
    // between the file's replacement and its report. Anything else is a lost or torn write.
    ASSERT_TRUE(got == Version(trials, last) || got == Version(trials, last + 1))
        << "trial " << trials << " after write " << last << ": " << got;
    renamed += got == Version(trials, last + 1);
    const size_t left = temporaries();
    // One kill can leave one temporary. More than one would mean that leftovers of earlier trials
    // were not swept by the writes after them.
    ASSERT_LE(left, 1u) << "trial " << trials;
    left_temporary += left == 1;
  }
  EXPECT_GT(trials, 0);
  // How often each outcome occurred depends on the machine's timing, so the counts are recorded
  // with the result and not asserted.
  RecordProperty("trials", trials);
  RecordProperty("renamed_before_report", renamed);
  RecordProperty("left_temporary", left_temporary);

  // The next console's first write leaves no temporary behind.
  auto console = ReopenConsole(dir.path());
  ASSERT_TRUE(console) << console.error().Message();
  ASSERT_TRUE(console->app->checks().saveFleetTask(CrashJob(id, "after")));
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ(summary(), "after");
}

}  // namespace
}  // namespace quarrix::desktop
