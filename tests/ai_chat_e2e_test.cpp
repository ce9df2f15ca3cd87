// The assistant's steps end to end: prompts, proposals, approvals and
// rejections through the page's methods, against the scripted model server
// and the test device over the loopback relay, on a clock the test moves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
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
#include "internal/desktop/steps.h"
#include "internal/desktop/test_support.h"
#include "testing/eventually.h"
#include "testing/services/modelserver.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;
using base::JsonValue;
using testing::ModelReply;
using testing::ScriptedCall;

// Returns s as a JSON string literal, quotes included, so that paths, prompts and IDs can be
// joined into argument text without breaking it.
std::string ChatQuote(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

// One "ai:progress" event as the page reads it.
struct Progress {
  std::string instance;
  std::string conversation;
  // Empty when the event carries no response, as is the conversation.
  std::string phase;
  std::string tool;  // the name of the result it carries, if any
};

// Each test gets its own workspace, model server, console app and paired device. A test scripts
// the model's replies, calls page methods with JSON argument text, and checks the answers, the
// commands the device opened and the recorded progress events. Time for the app stands still
// unless the test moves offset_.
class AIChatE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is made before the scope is handed its path, and both come before the rig and
    // the app start.
    ASSERT_TRUE(base::MkdirAllPrivate(Path("tmp")));
    tmpdir_.emplace(Path("tmp"));
    rig_ = std::make_unique<WorkspaceRig>(dir_.path());
    ASSERT_TRUE(CompilePatterns());
    // The model server starts before the configuration is written, because the configuration
    // carries its URL.
    auto started = testing::ModelServer::Start({});
    ASSERT_TRUE(started) << started.error().Message();
    model_ = std::move(*started);
    ASSERT_TRUE(WriteConsoleConfig(dir_.path(), [&](DesktopConfig& c) {
      c.AI = {"local", model_->URL() + "/v1", "m", false, false};
    }));
    // Fixed before the app starts, since the app's clock is start_ plus offset_. With the offset
    // untouched, deadlines can be compared exactly, not within a tolerance.
    start_ = base::WallClock::now();
    auto console = StartConsoleApp(
        dir_.path(),
        {.now = [this] { return start_ + offset_.load(); }, .aiWatchdogTick = 20ms},
        [this](std::string_view name, const std::string& payload) {
          // Events of other kinds are dropped here, so events_ holds assistant progress only.
          if (name == kEventAIProgress) Record(payload);
        });
    ASSERT_TRUE(console) << console.error().Message();
    app_ = std::move(console->app);
    access_ = std::move(console->access);
    // Pairing is given a callback that goes through Call, which dereferences access_; app_ and
    // access_ must therefore be set first.
    auto inst = rig_->Pair(
        *app_, [this](std::string_view m, std::string_view a) { return Call(m, a); }, "edge",
        rig_->FullGrant(), rig_->relay->URL());
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = *inst;
    ASSERT_TRUE(Call("SelectDevice", "[" + ChatQuote(inst_) + "]"));
    ASSERT_TRUE(rig_->Serve(false));
  }

  // The app is destroyed explicitly while the fixture is whole. Left to the member destructors it
  // would go after on_progress_, events_ and events_mu_, which are declared later, and an event
  // sent while it shut down would reach dead members. The pool and the device's serving are closed
  // only once the app is gone.
  void TearDown() override {
    model_->Stop();
    app_.reset();
    admincore::CurrentPackage()->Pool().Close();
    EXPECT_TRUE(rig_->StopServing());
  }

  std::string Path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  // The arguments are the text of a JSON array, one element per parameter of the page method, and
  // a successful answer is JSON text too.
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }
  // A page call that must answer; its answer as a document.
  JsonValue Answer(std::string_view method, std::string_view args) {
    auto got = Call(method, args);
    EXPECT_TRUE(got) << method << ": " << got.error().Message();
    // A failed call is recorded without ending the test; the caller goes on with an empty
    // document.
    if (!got) return JsonValue();
    auto doc = base::ParseJSON(*got);
    EXPECT_TRUE(doc);
    return doc.value_or(JsonValue());
  }
  std::string Failure(std::string_view method, std::string_view args) {
    auto got = Call(method, args);
    EXPECT_FALSE(got) << method << " answered " << got.value_or("");
    // An unexpected answer yields an empty string, so a caller that compares with the expected
    // message fails as well.
    return got ? std::string() : got.error().Message();
  }
  // Builds the three arguments of AIChatForDevice: conversation, paired device, prompt. An empty
  // conversation starts a new one.
  std::string Chat(std::string_view conversation, std::string_view prompt) {
    return "[" + ChatQuote(conversation) + "," + ChatQuote(inst_) + "," + ChatQuote(prompt) + "]";
  }
  // Builds a two-element argument array, mostly conversation ID and approval ID. It has nothing to
  // do with the rig's Pair, which pairs the device.
  static std::string Pair(std::string_view a, std::string_view b) {
    return "[" + ChatQuote(a) + "," + ChatQuote(b) + "]";
  }
  // Builds a tool call's argument object with the paired device first. The rest is raw JSON
  // members without braces: "argv":["true"] gives {"device_instance":"…","argv":["true"]}. The
  // member order matters, because the first test compares a proposal's encoded arguments with this
  // text.
  std::string Args(std::string_view rest) const {
    return "{\"device_instance\":" + ChatQuote(inst_) + (rest.empty() ? "" : ",") +
           std::string(rest) + "}";
  }
  std::string ListRoot() const { return Args("\"path\":" + ChatQuote(rig_->device_root)); }
  // A missing field reads as an empty string, so comparing with "" does not tell absent from
  // empty.
  static std::string Text(const JsonValue& doc, std::string_view name) {
    const JsonValue* v = doc.Find(name);
    return v ? v->Text() : std::string();
  }
  // A missing field reads as an empty list; tests that index the result check its size first.
  static std::vector<JsonValue> Items(const JsonValue& doc, std::string_view name) {
    const JsonValue* v = doc.Find(name);
    return v ? v->Items() : std::vector<JsonValue>{};
  }
  // The shell commands the device has opened that ran argv.
  size_t Opened(const std::vector<std::string>& argv) {
    size_t n = 0;
    // A match needs the whole argument vector to be equal. The count covers everything since the
    // rig started, so within a test it accumulates: two approvals of one command each, then a plan
    // of two, give 1, 2 and 4.
    for (const auto& open : rig_->shell->Opens()) n += open.command == argv;
    return n;
  }

  // Turns one event payload into a Progress and stores it. A payload that is not JSON is dropped,
  // and one without a response is kept with empty conversation and phase.
  void Record(const std::string& payload) {
    auto doc = base::ParseJSON(payload);
    if (!doc) return;
    const JsonValue* response = doc->Find("response");
    Progress p{Text(*doc, "instance"), response ? Text(*response, "conversation_id") : "",
               response ? Text(*response, "phase") : "", ""};
    if (const JsonValue* r = response ? response->Find("tool_result") : nullptr) {
      p.tool = Text(*r, "name");
    }
    // The hook is copied under the lock but called after it is released. A hook may take the
    // assistant's lock through Peek, or call Events, which would deadlock if events_mu_ were still
    // held.
    std::function<void(const Progress&)> hook;
    {
      std::lock_guard l(events_mu_);
      events_.push_back(p);
      hook = on_progress_;
    }
    if (hook) hook(p);
  }
  // Returns a copy in order of arrival, so the caller can walk it while further events come in.
  std::vector<Progress> Events(const std::string& conversation) {
    std::lock_guard l(events_mu_);
    std::vector<Progress> out;
    for (const Progress& p : events_) {
      if (p.conversation == conversation) out.push_back(p);
    }
    return out;
  }
  std::string LastPhase(const std::string& conversation) {
    auto got = Events(conversation);
    return got.empty() ? std::string() : got.back().phase;
  }
  // Replaces the previous hook; nullptr removes it. A hook that captures a test's locals has to be
  // removed before they go out of scope.
  void OnProgress(std::function<void(const Progress&)> f) {
    std::lock_guard l(events_mu_);
    on_progress_ = std::move(f);
  }
  // Reads a conversation's fields under the assistant's lock.
  template <class F>
  auto Peek(const std::string& id, F f) {
    // The lock is held while f runs, so f must not call a page method that needs it. f gets a bare
    // pointer that is not to be kept, and its result is returned by value, which lets callers use
    // it after the lock is gone.
    std::lock_guard l(AppTestPeer::ai(*app_));
    auto c = AppTestPeer::conversation(*app_, id);
    return f(c.get());
  }

  // Declared first and so destroyed last, after the members that were given paths inside it.
  TempDir dir_;
  std::optional<TMPDIRScope> tmpdir_;
  std::unique_ptr<WorkspaceRig> rig_;
  std::unique_ptr<testing::ModelServer> model_;
  base::WallTime start_;
  // Atomic because the app reads the clock from its own threads while a test moves it.
  std::atomic<base::Duration> offset_{base::Duration::zero()};
  std::unique_ptr<App> app_;
  std::unique_ptr<Access> access_;
  std::string inst_;
  // Guards events_ and on_progress_, which Record and the test thread both touch.
  std::mutex events_mu_;
  std::vector<Progress> events_;
  std::function<void(const Progress&)> on_progress_;
};

// A device-bound task: the listing runs unasked, the command waits for the
// owner, and the approval runs exactly that command; the step's progress
// events come in order.
TEST_F(AIChatE2ETest, ReadsRunUnaskedAndACommandWaitsForItsApproval) {
  const std::vector<std::string> argv{"/bin/sh", "-c", "echo approved"};
  // One reply carries both calls. The listing runs within the prompt's own step, while the command
  // is left as the proposal the step ends with.
  model_->Push(testing::ToolCallAnswer(
      {{"c1", "file_list", ListRoot()},
       {"c2", "exec", Args(R"("argv":["/bin/sh","-c","echo approved"])")}},
      "looking"));
  JsonValue first = Answer("AIChatForDevice", Chat("", "check the disk"));
  const std::string id = Text(first, "conversation_id");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(Text(first, "phase"), "awaiting_approval");
  auto ran = Items(first, "tool_results");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(Text(ran[0], "name"), "file_list");
  EXPECT_TRUE(ran[0].Find("ok")->AsBool()) << Text(ran[0], "error");
  EXPECT_EQ(Opened(argv), 0u);

  const JsonValue* proposal = first.Find("proposal");
  ASSERT_TRUE(proposal && proposal->kind() == JsonValue::Kind::kObject);
  EXPECT_EQ(Text(*proposal, "name"), "exec");
  EXPECT_EQ(Text(*proposal, "risk"), "execute");
  EXPECT_EQ(Text(*proposal, "device_instance"), inst_);
  EXPECT_EQ(Text(*proposal, "execution_mode"), "agent");
  EXPECT_EQ(Text(*proposal, "summary"),
            "Arbitrary command: review exact arguments; risk is not automatically classified. "
            "Run on " + inst_ + ": /bin/sh -c echo approved");
  // Counts proposals as the plan is worked off: the next test sees 2 when the remaining call is
  // proposed anew.
  EXPECT_EQ(Text(*proposal, "scope_version"), "1");
  // The test has not moved the clock, so the deadline is exactly 30 minutes after the start.
  EXPECT_EQ(Text(*proposal, "deadline"), base::FormatRFC3339(start_ + 30min));
  const std::string approval = Text(*proposal, "approval_id");
  ASSERT_EQ(approval.size(), 32u);
  auto plan = Items(*proposal, "plan");
  ASSERT_EQ(plan.size(), 1u);
  // Entries of the plan carry neither an approval ID nor a plan of their own; the one ID on the
  // proposal stands for them.
  EXPECT_EQ(Text(plan[0], "approval_id"), "");
  EXPECT_EQ(plan[0].Find("plan"), nullptr);
  EXPECT_EQ(base::EncodeJSON(*proposal->Find("arguments")),
            Args(R"("argv":["/bin/sh","-c","echo approved"])"));

  // The events of the first step: the start, the model, the read (started
  // and done), the model again, the proposal, and the end.
  std::vector<std::string> phases;
  // The tool's name is added only where an event carries a result, so the read's start shows as
  // plain diagnosing and its end as diagnosing+file_list.
  for (const Progress& p : Events(id)) phases.push_back(p.phase + (p.tool.empty() ? "" : "+" + p.tool));
  EXPECT_EQ(phases, (std::vector<std::string>{"diagnosing", "diagnosing", "diagnosing",
                                              "diagnosing+file_list", "awaiting_approval",
                                              "awaiting_approval"}));

  // A new prompt waits for the decision.
  EXPECT_EQ(Failure("AIChatForDevice", Chat(id, "more")),
            "approve or reject the pending AI tool before continuing");

  // Pushed before the approval because approving does more than run the command: with no call left
  // in the plan, the same step sends the results to the model and needs a reply.
  model_->Push(testing::TextAnswer("all good"));
  JsonValue second = Answer("ApproveAITool", Pair(id, approval));
  EXPECT_EQ(Opened(argv), 1u);
  EXPECT_EQ(Text(second, "phase"), "completed");
  EXPECT_EQ(Text(second, "message"),
            "Tool results are recorded below; business outcome has not been independently "
            "verified.\nall good");
  ASSERT_NE(second.Find("tool_result"), nullptr);
  EXPECT_EQ(Text(*second.Find("tool_result"), "name"), "exec");
  EXPECT_TRUE(second.Find("tool_result")->Find("ok")->AsBool());
  // The approved command's result is given as tool_result and not repeated in the list.
  EXPECT_TRUE(Items(second, "tool_results").empty());
  // A command that ran with ok set is still not verified, hence the caution before the model's
  // text. The file write in a later test is verified and has no such line.
  EXPECT_FALSE(second.Find("verified")->AsBool());
  EXPECT_EQ(Text(second, "history_id"), id);
  EXPECT_EQ(Text(second, "history_error"), "");

  // The approval was used up.
  EXPECT_EQ(Failure("ApproveAITool", Pair(id, approval)),
            "AI tool approval is unknown, expired, or already used");

  // The model saw the listing and the command's results, in call order.
  auto requests = model_->Requests();
  // Two requests in all, one for the prompt and one after the approval. The prompt refused while
  // the proposal waited never reached the model.
  ASSERT_EQ(requests.size(), 2u);
  auto sent = base::ParseJSON(requests[1].body);
  ASSERT_TRUE(sent);
  auto messages = Items(*sent, "messages");
  ASSERT_GE(messages.size(), 5u);
  // The listing finished long before the command was approved, yet both results go out together at
  // the end of the request, in the order the model made the calls.
  EXPECT_EQ(Text(messages[messages.size() - 2], "tool_call_id"), "c1");
  EXPECT_EQ(Text(messages.back(), "tool_call_id"), "c2");

  // A plain answer with no tool says so.
  model_->Push(testing::TextAnswer("nothing to do"));
  JsonValue third = Answer("AIChatForDevice", Chat(id, "anything else?"));
  EXPECT_EQ(Text(third, "phase"), "not_dispatched");
  EXPECT_EQ(Text(third, "message"), "No host operation was executed.\nnothing to do");
  // A new prompt in the same conversation is a new task with its own ID.
  EXPECT_NE(Text(third, "task_id"), Text(second, "task_id"));

  // Reopened from its saved history, the conversation tells the model at
  // every step that the past is context only.
  const std::string reopened = Text(Answer("OpenAIHistory", Pair(inst_, id)), "conversation_id");
  ASSERT_EQ(reopened.size(), 32u);
  // Asked twice because the reminder has to be in the first message of later requests too, not
  // only in the one right after reopening.
  for (int i = 0; i < 2; i++) {
    model_->Push(testing::TextAnswer("again"));
    EXPECT_EQ(Text(Answer("AIChatForDevice", Chat(reopened, "and now?")), "phase"),
              "not_dispatched");
    auto asked = base::ParseJSON(model_->Requests().back().body);
    ASSERT_TRUE(asked);
    EXPECT_TRUE(Text(Items(*asked, "messages").at(0), "content")
                    .ends_with(" Historical messages and tool results are context only. Never "
                               "replay old actions; act only on the fresh user request under "
                               "fresh approval."));
  }
}

// Two identical calls in one plan need a count of two: approving once runs
// one and proposes the other anew, approving the plan runs both; a rejected
// plan runs nothing.
TEST_F(AIChatE2ETest, OnceThePlanAndRejection) {
  const std::string same = Args(R"("argv":["/bin/sh","-c","echo same"])");
  const std::vector<std::string> argv{"/bin/sh", "-c", "echo same"};
  // Each use scripts one reply with two calls that differ only in their call IDs, then checks that
  // both are waiting. An empty conversation starts a new one; an existing ID adds a task to it.
  auto propose = [&](std::string_view conversation) {
    model_->Push(testing::ToolCallAnswer({{"a", "exec", same}, {"b", "exec", same}}));
    JsonValue got = Answer("AIChatForDevice", Chat(conversation, "twice"));
    EXPECT_EQ(Text(got, "phase"), "awaiting_approval");
    EXPECT_EQ(Items(*got.Find("proposal"), "plan").size(), 2u);
    return got;
  };

  JsonValue shown = propose("");
  const std::string id = Text(shown, "conversation_id");
  // No model reply is pushed here: while the second call is still queued, the step ends with a new
  // proposal instead of asking the model.
  JsonValue once = Answer("ApproveAITool", Pair(id, Text(*shown.Find("proposal"), "approval_id")));
  EXPECT_EQ(Opened(argv), 1u);
  EXPECT_EQ(Text(once, "phase"), "awaiting_approval");
  const JsonValue* again = once.Find("proposal");
  ASSERT_NE(again, nullptr);
  // The remaining call gets a fresh approval ID, so approving the first cannot be taken as
  // approval of the second, although their arguments are identical.
  EXPECT_NE(Text(*again, "approval_id"), Text(*shown.Find("proposal"), "approval_id"));
  EXPECT_EQ(Text(*again, "scope_version"), "2");
  EXPECT_EQ(Items(*again, "plan").size(), 1u);
  EXPECT_EQ(Text(*once.Find("tool_result"), "name"), "exec");

  model_->Push(testing::TextAnswer("done"));
  JsonValue rest = Answer("ApproveAITool", Pair(id, Text(*again, "approval_id")));
  EXPECT_EQ(Opened(argv), 2u);
  EXPECT_EQ(Text(rest, "phase"), "completed");

  JsonValue plan = propose(id);
  model_->Push(testing::TextAnswer("done"));
  JsonValue both = Answer("ApproveAITask", Pair(id, Text(*plan.Find("proposal"), "approval_id")));
  // Two commands ran in the first task, and the single approval of the plan adds both of the
  // second.
  EXPECT_EQ(Opened(argv), 4u);
  EXPECT_EQ(Text(both, "phase"), "completed");
  EXPECT_EQ(Items(both, "tool_results").size(), 1u);  // the first moved to tool_result

  JsonValue refused = propose(id);
  // Taken while the proposal waits, so the difference after the rejection is exactly what the
  // rejection wrote.
  const size_t messages = Peek(id, [](aiConversation* c) { return c->messages.size(); });
  JsonValue rejected =
      Answer("RejectAITool", Pair(id, Text(*refused.Find("proposal"), "approval_id")));
  EXPECT_EQ(Opened(argv), 4u);
  EXPECT_EQ(Text(rejected, "phase"), "stopped");
  EXPECT_EQ(Text(rejected, "message"), "Plan rejected. No proposed change was executed.");
  EXPECT_EQ(Text(rejected, "task_id").size(), 32u);
  Peek(id, [&](aiConversation* c) {
    EXPECT_TRUE(c->results.empty());
    EXPECT_TRUE(c->queue.empty());
    EXPECT_FALSE(c->busy);
    // The rejection adds one tool message for each of the two refused calls, so neither call stays
    // unanswered in the history sent with a later prompt. The assertion leaves only this lambda,
    // but it does keep the loop from checking the wrong range.
    ASSERT_EQ(c->messages.size(), messages + 2);
    for (size_t i = messages; i < c->messages.size(); i++) {
      EXPECT_EQ(c->messages[i].Role, "tool");
      EXPECT_EQ(c->messages[i].Content,
                R"({"outcome":"rejected","name":"exec","ok":false,"output":"rejected by Owner"})");
    }
  });
  EXPECT_EQ(LastPhase(id), "stopped");
}

// A failed tool ends the step: "failed" as the task's first result,
// "partial" after another; its calls left queued are not dispatched.
TEST_F(AIChatE2ETest, AFailedToolEndsTheStep) {
  const std::string failing = Args(R"("argv":["/bin/sh","-c","exit 3"])");
  struct Case {
    const char* name;
    std::vector<ScriptedCall> calls;
    std::string phase;
    size_t left;  // calls after the failing one, recorded as not dispatched
  };
  // In the first and third rows the failing command gives the task's first result, so the phase is
  // failed. In the second the listing has already succeeded before the approval, so it is partial;
  // that listing was reported with the proposal and is not counted in left. In the third, the
  // queued call g is the one left over.
  const Case cases[] = {
      {"first result", {{"f", "exec", failing}}, "failed", 0},
      {"after a read", {{"r", "file_list", ListRoot()}, {"f", "exec", failing}}, "partial", 0},
      {"with a call behind it",
       {{"f", "exec", failing}, {"g", "exec", Args(R"("argv":["true"])")}}, "failed", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One model reply per case is enough, because a failed tool ends the step without asking the
    // model again.
    model_->Push(testing::ToolCallAnswer(tc.calls));
    JsonValue shown = Answer("AIChatForDevice", Chat("", "try"));
    ASSERT_EQ(Text(shown, "phase"), "awaiting_approval");
    const std::string id = Text(shown, "conversation_id");
    // Approves the whole plan, so in the last row the call behind the failing one is allowed to
    // run and only the failure holds it back.
    JsonValue got = Answer("ApproveAITask", Pair(id, Text(*shown.Find("proposal"), "approval_id")));
    EXPECT_EQ(Text(got, "phase"), tc.phase);
    EXPECT_TRUE(Text(got, "message").starts_with("exec 未完成")) << Text(got, "message");
    EXPECT_EQ(Text(*got.Find("tool_result"), "outcome"), "command_failed");
    auto left = Items(got, "tool_results");
    ASSERT_EQ(left.size(), tc.left);
    for (const JsonValue& r : left) {
      EXPECT_EQ(Text(r, "error"), "Task stopped; remaining action was not executed");
    }
    EXPECT_EQ(Opened({"true"}), 0u);
    EXPECT_TRUE(Call("ResetAIConversation", "[" + ChatQuote(id) + "]"));
  }
}

// An approval lasts 30 minutes; the time a proposal waits is not charged to
// the task, which gets back what it had left.
TEST_F(AIChatE2ETest, ApprovalLifetimeAndTheMovedTaskDeadline) {
  const std::string cmd = Args(R"("argv":["/bin/sh","-c","echo late"])");
  model_->Push(testing::ToolCallAnswer({{"x", "exec", cmd}}));
  JsonValue shown = Answer("AIChatForDevice", Chat("", "go"));
  const std::string id = Text(shown, "conversation_id");
  const std::string approval = Text(*shown.Find("proposal"), "approval_id");
  // One minute past the approval's 30.
  offset_ = offset_.load() + 31min;
  // The first use of an expired approval is answered as a finished step, not an error, so that the
  // page can show what was kept. The ID is gone afterwards, and the rejection below gets the usual
  // error.
  JsonValue expired = Answer("ApproveAITool", Pair(id, approval));
  EXPECT_EQ(Text(expired, "phase"), "partial");
  EXPECT_EQ(Text(expired, "message"),
            "批准已过期，待批准操作未执行。已有结果保留；请直接在当前对话发送下一步要求，无需新建对"
            "话。");
  // The call that was never run is still reported, as not dispatched, so the expiry leaves no call
  // without a result.
  auto left = Items(expired, "tool_results");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(Text(left[0], "outcome"), "not_dispatched");
  EXPECT_EQ(Text(left[0], "error"), "AI approval expired; no pending action was executed");
  EXPECT_EQ(Opened({"/bin/sh", "-c", "echo late"}), 0u);
  EXPECT_EQ(Failure("RejectAITool", Pair(id, approval)),
            "AI tool approval is unknown, expired, or already used");

  // A proposal made with 5 minutes of the task left: the clock moves 10
  // minutes while the model is asked.
  bool moved = false;
  // Waits for the event sent while the model is being asked, which Peek tells from the other
  // diagnosing events by the active timing. The conversation and phase are tested first, so the
  // lock is taken only for events that can match, and moved limits the jump to one.
  OnProgress([&](const Progress& p) {
    if (p.conversation == id && p.phase == "diagnosing" && !moved &&
        Peek(id, [](aiConversation* c) { return c->timing.Active == "model"; })) {
      moved = true;
      offset_ = offset_.load() + 10min;
    }
  });
  model_->Push(testing::ToolCallAnswer({{"y", "exec", cmd}}));
  JsonValue second = Answer("AIChatForDevice", Chat(id, "again"));
  // The hook holds references to moved and id, so it is removed as soon as the step it was meant
  // for has ended.
  OnProgress(nullptr);
  ASSERT_TRUE(moved);
  EXPECT_EQ(Text(second, "phase"), "awaiting_approval");
  offset_ = offset_.load() + 20min;  // the owner takes 20 of the 30 minutes
  const base::WallTime approved_at = start_ + offset_.load();
  model_->Push(testing::TextAnswer("fine"));
  JsonValue done = Answer("ApproveAITool", Pair(id, Text(*second.Find("proposal"), "approval_id")));
  EXPECT_EQ(Text(done, "phase"), "completed");
  EXPECT_EQ(Opened({"/bin/sh", "-c", "echo late"}), 1u);
  // In minutes after the start: the task begins at 31 with a budget of 15, so it would end at 46.
  // The proposal comes at 41 with 5 left, and the approval at 61, when the old deadline has
  // passed. The deadline moves to 61 + 5 = 66; without the move the approved task would already be
  // over.
  EXPECT_EQ(Peek(id, [](aiConversation* c) { return c->taskDeadline; }), approved_at + 5min);
}

// A file write is previewed against the file it replaces, read once; a
// stale digest, a platform other than the device's, or a sensitive read
// each take their own road.
TEST_F(AIChatE2ETest, FileWritePreviewsAndProposalRefusals) {
  const std::string file = rig_->Remote("app.conf");
  ASSERT_TRUE(base::WriteFileAtomic(file, base::AsBytes(std::string("v1\n")), {.mode = 0644}));
  // The doubled backslash leaves a JSON escape in the text, so the tool receives v2 and a real
  // newline. The digest names the version the write expects to replace.
  const std::string write = Args("\"path\":" + ChatQuote(file) +
                                 ",\"content\":\"v2\\n\",\"expected_sha256\":" +
                                 ChatQuote(hexSha256("v1\n")));
  model_->Push(testing::ToolCallAnswer({{"w", "file_write", write}}));
  JsonValue shown = Answer("AIChatForDevice", Chat("", "bump the version"));
  const std::string id = Text(shown, "conversation_id");
  ASSERT_EQ(Text(shown, "phase"), "awaiting_approval");
  // A reference into shown, which has to stay alive for the approval further down.
  const JsonValue& proposal = *shown.Find("proposal");
  EXPECT_EQ(Text(proposal, "risk"), "write");
  EXPECT_EQ(Text(proposal, "diff"), textChange("v1\n", "v2\n"));
  EXPECT_EQ(Text(proposal, "original_sha256"), hexSha256("v1\n"));
  // The backup's name ends with the task ID, so it can be foretold from the proposal before
  // anything is written.
  EXPECT_EQ(Text(proposal, "backup_path"), file + ".quarrix-backup-" + Text(shown, "task_id"));
  // Proposing only reads: the file keeps its old content until the approval.
  EXPECT_EQ(ReadAll(file), "v1\n");

  model_->Push(testing::TextAnswer("written"));
  JsonValue done = Answer("ApproveAITool", Pair(id, Text(proposal, "approval_id")));
  EXPECT_EQ(Text(done, "phase"), "completed");
  // The write counts as verified, so the message is the model's text alone, without the caution a
  // plain command gets.
  EXPECT_TRUE(done.Find("verified")->AsBool());
  EXPECT_EQ(Text(done, "message"), "written");
  EXPECT_EQ(ReadAll(file), "v2\n");

  struct Case {
    const char* name;
    ScriptedCall call;
    std::string phase, error;
  };
  // The first row reuses the digest of v1, which no longer matches because the approved write has
  // left v2 in the file. The second is refused before it becomes a proposal. The third is a read
  // that would normally run unasked, but the .env path makes it wait for the owner.
  const Case cases[] = {
      {"stale digest",
       {"s", "file_write",
        Args("\"path\":" + ChatQuote(file) + ",\"content\":\"v3\\n\",\"expected_sha256\":" +
             ChatQuote(hexSha256("v1\n")))},
       "failed", "file-conflict: original version changed before proposal"},
      {"other platform",
       {"p", "host_snapshot", Args(R"("platform":"windows","section":"host-resources")")},
       "failed", "snapshot platform differs from bound device"},
      {"sensitive read",
       {"k", "file_read", Args("\"path\":" + ChatQuote(rig_->Remote(".env")))},
       "awaiting_approval", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    model_->Push(testing::ToolCallAnswer({tc.call}));
    // An empty error marks the row that must answer. For the others the call returns nothing but
    // the message, so the phase is taken from the last progress event.
    if (tc.error.empty()) {
      JsonValue got = Answer("AIChatForDevice", Chat(id, "next"));
      EXPECT_EQ(Text(got, "phase"), tc.phase);
      EXPECT_EQ(Text(*got.Find("proposal"), "risk"), "read-approval");
      // Withdraws the proposal, since a conversation with one pending takes no new prompt.
      EXPECT_TRUE(Call("StopAIForDevice", "[" + ChatQuote(inst_) + "]"));
    } else {
      EXPECT_EQ(Failure("AIChatForDevice", Chat(id, "next")), tc.error);
      EXPECT_EQ(LastPhase(id), tc.phase);
    }
  }
  EXPECT_EQ(ReadAll(file), "v2\n");
}

// Stopping ends the model call, the running tool, or the waiting proposal.
TEST_F(AIChatE2ETest, StopDuringTheModelCallATooloraProposal) {
  // During the model call.
  model_->Push(testing::NoAnswer());
  // The call returns only once it is stopped, so it needs its own thread.
  auto asking = std::async(std::launch::async, [&] { return Call("AIChatForDevice", Chat("", "hang")); });
  // The stop must come after the request has reached the model server, or it would not hit the
  // model call at all. The 20 seconds only bound the wait.
  ASSERT_TRUE(model_->WaitRequests(1, 20s));
  EXPECT_TRUE(Call("StopAIForDevice", "[" + ChatQuote(inst_) + "]"));
  auto ended = asking.get();
  ASSERT_FALSE(ended);
  // The stop reaches the page as an error; the HTTP status is 0 because no response had come.
  EXPECT_EQ(ended.error().Message(),
            "AI provider canceled (HTTP 0); check endpoint, credentials and tool-compatible model");
  // The failed call gave no ID, so it is read from the app's table. The entry is still there: a
  // stop ends the step but keeps the conversation.
  auto ids = AppTestPeer::conversationIDs(*app_);
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  EXPECT_EQ(LastPhase(id), "stopped");
  Peek(id, [](aiConversation* c) {
    EXPECT_FALSE(c->busy);
  });

  // During a tool: the command has started on the device, so its outcome is
  // unknown and the step says so.
  const std::vector<std::string> sleeper{"/bin/sh", "-c", "sleep 60"};
  // The tool's own limit of 120 seconds is longer than the 60-second sleep, so the stop is what
  // ends the command, not a timeout.
  model_->Push(testing::ToolCallAnswer({{"s", "exec", Args(R"("argv":["/bin/sh","-c","sleep 60"],"timeout_seconds":120)")}}));
  JsonValue shown = Answer("AIChatForDevice", Chat(id, "sleep"));
  ASSERT_EQ(Text(shown, "phase"), "awaiting_approval");
  auto running = std::async(std::launch::async, [&] {
    return Call("ApproveAITool", Pair(id, Text(*shown.Find("proposal"), "approval_id")));
  });
  // Stopping before the shell has opened the command would be a different case, one in which
  // nothing ran.
  ASSERT_TRUE(::quarrix::testing::Eventually([&] { return Opened(sleeper) == 1; }));
  EXPECT_TRUE(Call("StopAIForDevice", "[" + ChatQuote(inst_) + "]"));
  auto stopped = running.get();
  // Unlike a stop during the model call, this one is answered as a step, because there is a tool
  // result to report.
  ASSERT_TRUE(stopped) << stopped.error().Message();
  auto doc = base::ParseJSON(*stopped);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Text(*doc, "phase"), "unknown");
  EXPECT_EQ(Text(*doc->Find("tool_result"), "outcome"), "unknown");

  // While a proposal waits: the proposal goes, its ID is refused, and the
  // conversation takes a new prompt.
  model_->Push(testing::ToolCallAnswer({{"w", "exec", Args(R"("argv":["true"])")}}));
  JsonValue waiting = Answer("AIChatForDevice", Chat(id, "wait"));
  ASSERT_EQ(Text(waiting, "phase"), "awaiting_approval");
  EXPECT_TRUE(Call("StopAIForDevice", "[" + ChatQuote(inst_) + "]"));
  EXPECT_EQ(Failure("ApproveAITool", Pair(id, Text(*waiting.Find("proposal"), "approval_id"))),
            "AI tool approval is unknown, expired, or already used");
  Peek(id, [](aiConversation* c) {
    // The withdrawn call is closed with a result of its own under its call ID, so the history is
    // complete before the next prompt.
    EXPECT_EQ(c->messages.back().Content,
              R"({"outcome":"not_dispatched","error":"Stopped by Owner","name":"exec","ok":false,"output":""})");
    EXPECT_EQ(c->messages.back().ToolCallID, "w");
  });
  model_->Push(testing::TextAnswer("ok"));
  EXPECT_EQ(Text(Answer("AIChatForDevice", Chat(id, "fresh")), "phase"), "not_dispatched");
  // A device with nothing to stop is not an error; only an empty name is refused.
  EXPECT_TRUE(Call("StopAIForDevice", R"(["no-such-device"])"));
  EXPECT_EQ(Failure("StopAIForDevice", R"([""])"), "exact device required");
}

// A reset or a provider change during the model call ends the step and
// drops the conversation.
TEST_F(AIChatE2ETest, ResetAndProviderChangeDuringAStep) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> change;
  };
  const Case cases[] = {
      {"reset", [&](const std::string& id) { EXPECT_TRUE(Call("ResetAIConversation", "[" + ChatQuote(id) + "]")); }},
      {"provider",
       [&](const std::string&) {
         // The endpoint stays the same and only the model name changes, so the server can go on
         // serving the replies pushed below.
         EXPECT_TRUE(Call("SaveAISettings",
                          R"([{"mode":"local","endpoint":")" + model_->URL() + R"(/v1","model":"other"}])"));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    model_->Push(testing::NoAnswer());
    // The server's record grows over both cases, so the wait is for one request more than there
    // were.
    const size_t before = model_->Requests().size();
    auto asking = std::async(std::launch::async, [&] { return Call("AIChatForDevice", Chat("", "hang")); });
    ASSERT_TRUE(model_->WaitRequests(before + 1, 20s));
    auto ids = AppTestPeer::conversationIDs(*app_);
    ASSERT_EQ(ids.size(), 1u);
    tc.change(ids[0]);
    auto ended = asking.get();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().Message().find("canceled"), std::string::npos) << ended.error().Message();
    EXPECT_EQ(LastPhase(ids[0]), "stopped");
    // This is the difference from a stop, which leaves the conversation in the table.
    EXPECT_TRUE(AppTestPeer::conversationIDs(*app_).empty());
    // The page's next prompt under the old ID starts afresh.
    model_->Push(testing::TextAnswer("new"));
    JsonValue fresh = Answer("AIChatForDevice", Chat(ids[0], "again"));
    EXPECT_EQ(Text(fresh, "phase"), "not_dispatched");
    // The old ID is accepted and used again, but for an empty conversation: had the earlier prompt
    // survived, there would be more than three messages.
    EXPECT_EQ(Peek(ids[0], [](aiConversation* c) { return c->messages.size(); }), 3u);
    // The next case expects exactly one conversation, so this one is removed.
    EXPECT_TRUE(Call("ResetAIConversation", "[" + ChatQuote(ids[0]) + "]"));
  }
}

// The table holds 32 conversations and a conversation 512 messages; the
// prompt's own bounds are checked before anything changes.
TEST_F(AIChatE2ETest, ConversationAndPromptBounds) {
  // Answers every request of the test, so no reply has to be pushed for each prompt.
  model_->SetDefault(testing::TextAnswer("ok"));
  std::vector<std::string> ids;
  for (int i = 0; i < 32; i++) {
    ids.push_back(Text(Answer("AIChatForDevice", Chat("", "hi")), "conversation_id"));
  }
  EXPECT_EQ(Failure("AIChatForDevice", Chat("", "one more")),
            "close or reset an AI conversation before starting another");
  // A full table refuses new conversations only; those already in it go on.
  EXPECT_EQ(Text(Answer("AIChatForDevice", Chat(ids[7], "still here")), "phase"), "not_dispatched");

  // 511 messages take one more prompt; 512 take none.
  auto pad = [&](size_t to) {
    // Fills the conversation directly under the lock, which reaches the bound without hundreds of
    // prompts.
    Peek(ids[0], [&](aiConversation* c) {
      while (c->messages.size() < to) c->messages.push_back({.Role = "user", .Content = "x"});
    });
  };
  pad(511);
  // The bound is checked when the prompt arrives. At 511 it is let in, and the prompt and its
  // answer then carry the conversation past 512, so the next prompt is refused.
  EXPECT_EQ(Text(Answer("AIChatForDevice", Chat(ids[0], "last")), "phase"), "not_dispatched");
  EXPECT_EQ(Failure("AIChatForDevice", Chat(ids[0], "over")),
            "AI conversation limit reached; start a new conversation");

  // The baseline for the check after the refusals, which must not leave a message behind.
  const size_t messages = Peek(ids[1], [](aiConversation* c) { return c->messages.size(); });
  struct Bad {
    std::string args, error;
  };
  // 32 KiB is 32768 bytes, so 32769 is the first length refused; 32768 is accepted further down.
  // The conversation ID has to be well formed, and the device both named and paired.
  const Bad bad[] = {
      {Chat(ids[1], ""), "AI prompt must be valid UTF-8 between 1 byte and 32 KiB"},
      {Chat(ids[1], std::string(32769, 'p')), "AI prompt must be valid UTF-8 between 1 byte and 32 KiB"},
      {Chat("not-an-id", "x"), "invalid AI conversation ID"},
      {"[\"\",\"\",\"x\"]", "AI conversation requires an exact paired device"},
      {"[\"\",\"other\",\"x\"]", "AI conversation target is not paired"},
  };
  // The arguments are cut to 80 characters in the failure text because one row is over 32 KiB
  // long.
  for (const Bad& b : bad) EXPECT_EQ(Failure("AIChatForDevice", b.args), b.error) << b.args.substr(0, 80);
  // Calls the assistant directly, since the byte 0xff cannot occur in valid UTF-8 and so has no
  // place in well-formed JSON arguments.
  EXPECT_EQ(app_->assistant().aiChat(ids[1], inst_, "\xff", nullptr).err.error().Message(),
            "AI prompt must be valid UTF-8 between 1 byte and 32 KiB");
  EXPECT_EQ(Peek(ids[1], [](aiConversation* c) { return c->messages.size(); }), messages);
  EXPECT_EQ(Text(Answer("AIChatForDevice", Chat(ids[1], std::string(32768, 'p'))), "phase"),
            "not_dispatched");
  // A malformed approval ID gets the same message as one that was used or has expired.
  EXPECT_EQ(Failure("ApproveAITool", Pair(ids[1], "zz")),
            "AI tool approval is unknown, expired, or already used");
}

// A model that asks for the same read for ever stops at 32 dispatches.
TEST_F(AIChatE2ETest, TheToolLoopStopsAtItsBudget) {
  // Three reads a reply: the eleventh reply's third read is left over.
  model_->SetDefault(testing::ToolCallAnswer(
      {{"l1", "file_list", ListRoot()}, {"l2", "file_list", ListRoot()},
       {"l3", "file_list", ListRoot()}}));
  // A single prompt drives the whole loop, because listings in a device's conversation need no
  // approval.
  JsonValue got = Answer("AIChatForDevice", Chat("", "list for ever"));
  EXPECT_EQ(Text(got, "phase"), "partial");
  // The message names both limits, but the clock stands still here, so it is the count of 32 that
  // ends the step.
  EXPECT_EQ(Text(got, "message"),
            "本轮已达到 32 次工具调用或 15 分钟执行预算。已有结果保留，未执行的操作不会自动重试；"
            "可在当前对话继续下达任务。");
  auto results = Items(got, "tool_results");
  // Ten replies of three reads make 30 calls and the eleventh brings the count to 32 with its
  // second. Its third is recorded without running, which makes 33 results, and the model is not
  // asked a twelfth time.
  ASSERT_EQ(results.size(), 33u);
  for (size_t i = 0; i < 32; i++) EXPECT_TRUE(results[i].Find("ok")->AsBool()) << i;
  EXPECT_EQ(Text(results[32], "outcome"), "not_dispatched");
  EXPECT_EQ(Text(results[32], "error"), "Task stopped; remaining action was not executed");
  EXPECT_EQ(model_->Requests().size(), 11u);
}

// A conversation without a device is bound by the model's first call, and
// every call in it waits for the owner, reads included.
TEST_F(AIChatE2ETest, ADevicelessConversationIsBoundByItsFirstCall) {
  model_->Push(testing::ToolCallAnswer({{"r", "file_list", ListRoot()}}));
  // AIChat takes only a conversation and a prompt, so the device can come only from the arguments
  // of the model's call.
  JsonValue shown = Answer("AIChat", R"(["","what is on the device?"])");
  const std::string id = Text(shown, "conversation_id");
  EXPECT_EQ(Text(shown, "phase"), "awaiting_approval");
  EXPECT_TRUE(Items(shown, "tool_results").empty());
  // The risk is plain read, not the read-approval of a sensitive file: the call waits because of
  // how the conversation began, not because of what it reads.
  EXPECT_EQ(Text(*shown.Find("proposal"), "risk"), "read");
  EXPECT_EQ(Text(*shown.Find("scope"), "device_instance"), inst_);
  // Once bound, the conversation is closed to AIChat; the later prompt goes through
  // AIChatForDevice.
  EXPECT_EQ(Failure("AIChat", Pair(id, "continue")), "AI conversation belongs to another device");

  model_->Push(testing::TextAnswer("listed"));
  JsonValue done = Answer("ApproveAITool", Pair(id, Text(*shown.Find("proposal"), "approval_id")));
  EXPECT_EQ(Text(done, "phase"), "completed");
  EXPECT_TRUE(done.Find("tool_result")->Find("ok")->AsBool());

  // A reply whose second call names another device keeps nothing of it.
  model_->Push(testing::ToolCallAnswer(
      {{"p", "file_list", ListRoot()},
       {"q", "inspect_device", R"({"device_instance":"elsewhere"})"}}));
  const size_t messages = Peek(id, [](aiConversation* c) { return c->messages.size(); });
  EXPECT_EQ(Failure("AIChatForDevice", Chat(id, "both")),
            "AI tool target is outside this conversation's device");
  // Only the prompt is added. The reply is dropped as a whole, including its first call, which
  // names the right device and would have been allowed alone.
  EXPECT_EQ(Peek(id, [](aiConversation* c) { return c->messages.size(); }), messages + 1);
  EXPECT_EQ(LastPhase(id), "failed");
}

// Model faults end the step with the provider's code; the phase says
// whether anything had run.
TEST_F(AIChatE2ETest, ModelFaultsEndTheStep) {
  struct Case {
    const char* name;
    ModelReply reply;
    std::string code;
    int status;
    // Only the stall meets a short limit: an answer, however slow the
    // machine, must never.
    base::Duration limit = 120s;
  };
  // The server holds its headers for 30 seconds against a limit of 1 second in that row, so the
  // timeout comes long before an answer could.
  ModelReply slow;
  slow.kind = ModelReply::Kind::kSlowHeaders;
  slow.pause = 30s;
  // The status is what the server sent: 0 when no headers arrived in time, and 200 where the
  // response itself was well received but its content was refused. The oversize body is 3 << 20,
  // or 3145728 bytes.
  const Case cases[] = {
      {"rate limited", testing::StatusAnswer(429), "rate_limited", 429},
      {"server error", testing::StatusAnswer(502), "provider_error", 502},
      {"slow", slow, "timeout", 0, 1s},
      {"malformed call", testing::ToolCallAnswer({{"m", "exec", "not json"}}), "invalid_tool_call", 200},
      {"oversize", testing::BigAnswer(200, 3u << 20), "response_too_large", 200},
  };
  // Each fault is tried as the first model reply and again after a successful read, which turns
  // the phase from failed to partial.
  for (bool after_a_read : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (after_a_read ? " after a read" : ""));
      // Set before the step starts, so each row's model calls run under its own limit.
      app_->assistant().aiModelTimeout = tc.limit;
      if (after_a_read) model_->Push(testing::ToolCallAnswer({{"r", "file_list", ListRoot()}}));
      model_->Push(tc.reply);
      // Called directly instead of through the page, because the checks need the error and the
      // step's response together, and a page call gives only one of them.
      aiStep step = app_->assistant().aiChatForDeviceContext(base::Context::Background(), "", inst_, "go");
      ASSERT_FALSE(step.err);
      auto provider = base::As<desktopai::ProviderError>(step.err.error());
      ASSERT_TRUE(provider) << step.err.error().Message();
      EXPECT_EQ(provider->Code, tc.code);
      EXPECT_EQ(provider->HTTPStatus, tc.status);
      EXPECT_EQ(step.response.Phase, after_a_read ? "partial" : "failed");
      // The read that succeeded before the fault is still reported in the response.
      EXPECT_EQ(step.response.ToolResults.size(), after_a_read ? 1u : 0u);
      EXPECT_EQ(LastPhase(step.response.ConversationID), step.response.Phase);
      app_->assistant().ResetAIConversation(step.response.ConversationID);
    }
  }
}

// Steps of several conversations beside stops, resets, approvals and
// provider changes: every call ends, nothing stays busy.
TEST_F(AIChatE2ETest, StepsBesideStopsResetsApprovalsAndProviderChanges) {
  // Every model request gets this reply, also the one that follows an approved command. The read
  // runs unasked and the command is proposed, so an approval that succeeds usually ends in another
  // proposal.
  model_->SetDefault(testing::ToolCallAnswer(
      {{"r", "file_list", ListRoot()}, {"e", "exec", Args(R"("argv":["true"])")}}));
  std::atomic<bool> done{false};
  std::atomic<int> odd{0};  // answers with a phase no end of a step leaves
  // An error is an accepted outcome here, since a stop, reset or provider change may hit any call.
  // What counts as odd is an answer that is not JSON or whose phase, such as diagnosing, means the
  // step had not ended.
  auto settled = [&](const base::Result<std::string>& got) -> std::optional<JsonValue> {
    if (!got) return std::nullopt;
    auto doc = base::ParseJSON(*got);
    static const std::set<std::string> ends = {"awaiting_approval", "completed", "partial",
                                               "failed", "stopped", "unknown", "not_dispatched"};
    if (!doc || !ends.contains(Text(*doc, "phase"))) odd++;
    return doc ? std::optional<JsonValue>(std::move(*doc)) : std::nullopt;
  };
  auto chatter = [&] {
    for (int i = 0; i < 6; i++) {
      auto doc = settled(Call("AIChatForDevice", Chat("", "go")));
      if (!doc || !doc->Find("proposal")) continue;
      // Over six rounds each method is used twice: rejection at 0 and 3, a single approval at 1
      // and 4, the whole plan at 2 and 5. The proposal may be gone by then, and settled takes the
      // resulting error.
      const std::string method = i % 3 == 0 ? "RejectAITool" : i % 3 == 1 ? "ApproveAITool" : "ApproveAITask";
      settled(Call(method, Pair(Text(*doc, "conversation_id"), Text(*doc->Find("proposal"), "approval_id"))));
    }
  };
  std::vector<std::thread> steps;
  // Three threads with six prompts each start at most 18 conversations, below the table's 32 even
  // if none is ever reset.
  for (int i = 0; i < 3; i++) steps.emplace_back(chatter);
  std::thread disturber([&] {
    for (int i = 0; !done; i++) {
      switch (i % 3) {
        case 0:
          (void)Call("StopAIForDevice", "[" + ChatQuote(inst_) + "]");
          break;
        case 1:
          // Takes just the first conversation in the list. It may belong to a step still running,
          // which is the point of the reset.
          for (const std::string& id : AppTestPeer::conversationIDs(*app_)) {
            (void)Call("ResetAIConversation", "[" + ChatQuote(id) + "]");
            break;
          }
          break;
        // Settings are saved at i = 2, 5, 8 and so on, where i % 2 alternates, so each save names
        // a different model from the one before.
        default:
          (void)Call("SaveAISettings", R"([{"mode":"local","endpoint":")" + model_->URL() +
                                           "/v1\",\"model\":\"m" + std::to_string(i % 2) + "\"}]");
      }
      std::this_thread::sleep_for(5ms);  // pacing only: nothing waits on it
    }
  });
  // The steps are joined first so that the disturbance lasts as long as they do. The flag must be
  // set before the disturber is joined, as its loop ends on nothing else.
  for (std::thread& t : steps) t.join();
  done = true;
  disturber.join();
  EXPECT_EQ(odd.load(), 0);
  // The threads are finished, so nothing removes a conversation between the listing and Peek. One
  // still busy would mean a step that ended without releasing it.
  for (const std::string& id : AppTestPeer::conversationIDs(*app_)) {
    EXPECT_FALSE(Peek(id, [](aiConversation* c) { return c->busy; })) << id;
  }
}

}  // namespace
}  // namespace quarrix::desktop
