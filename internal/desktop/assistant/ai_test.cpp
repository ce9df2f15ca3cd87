// The AI task scope, tool results and the conversation table.
#include <gtest/gtest.h>

#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {

namespace {

admincore::DeviceView Row(std::string instance, std::vector<std::string> roots,
                          std::string owner = "") {
  admincore::DeviceView d = Device(std::move(instance));
  d.FileRoots = std::move(roots);
  d.OwnerAccount = std::move(owner);
  return d;
}

AITaskScope Defaults(std::string instance) {
  return {.Device = std::move(instance), .Mode = "agent", .Account = "quarrix-session",
          .Platform = "linux"};
}

TEST(AIScope, PlatformAndOwnerRules) {
  const std::string kMac = "/Library/Application Support/Quarrix/files";
  struct Case {
    const char* name;
    std::vector<admincore::DeviceView> rows;
    bool owner;
    std::string platform, mode, account, error;
  };
  const Case cases[] = {
      {"plain root", {Row("d", {"/home"})}, false, "linux", "agent", "quarrix-session", ""},
      {"drive root wins over the macOS folder",
       {Row("d", {kMac, "/home", "/D:/data"})}, false, "windows", "agent",
       "NT SERVICE\\QuarrixSession", ""},
      {"macOS folder", {Row("d", {"/srv", kMac})}, false, "darwin", "agent", "quarrix-session", ""},
      {"the bare support folder is too short", {Row("d", {"/Library/Application Support/Quarrix"})},
       false, "linux", "agent", "quarrix-session", ""},
      {"digit after the slash is no drive", {Row("d", {"/1:/x"})}, false, "linux", "agent",
       "quarrix-session", ""},
      {"three bytes are no drive", {Row("d", {"/C:"})}, false, "linux", "agent", "quarrix-session",
       ""},
      {"owner account replaces the service account", {Row("d", {"/C:/"}, "Administrator")}, true,
       "windows", "owner-native", "Administrator", ""},
      {"owner on, no account",
       {Row("d", {"/home"})},
       true,
       "linux",
       "agent",
       "quarrix-session",
       "native-owner-upgrade-required: update this device to use AI without SSH credentials"},
      {"owner off ignores the account", {Row("d", {"/home"}, "root")}, false, "linux", "agent",
       "quarrix-session", ""},
      {"the last matching row stands",
       {Row("d", {"/C:/"}), Row("other", {kMac}), Row("d", {kMac})}, false, "darwin", "agent",
       "NT SERVICE\\QuarrixSession", ""},
      {"not paired", {Row("other", {"/home"})}, false, "linux", "agent", "quarrix-session",
       "device-not-paired"},
  };
  for (const Case& c : cases) {
    DesktopConfig cfg = ValidConfig();
    cfg.Capabilities.OwnerDefault = c.owner;
    AITaskScope scope = Defaults("d");
    base::Status s = aiScopeFromDevices("d", c.rows, cfg, scope);
    EXPECT_EQ(s ? "" : s.error().Message(), c.error) << c.name;
    EXPECT_EQ(scope.Platform, c.platform) << c.name;
    EXPECT_EQ(scope.Mode, c.mode) << c.name;
    EXPECT_EQ(scope.Account, c.account) << c.name;
  }
}

TEST(AIScope, EntryFlagsFallBackToTheCapabilities) {
  DesktopConfig cfg = ValidConfig();
  cfg.Connections = {Profile("flags"), Profile("bare")};
  cfg.Connections[0].OwnerEnabled = false;
  cfg.Connections[0].TunnelEnabled = true;
  cfg.Capabilities.OwnerDefault = true;
  cfg.Capabilities.TunnelDisabled = true;
  EXPECT_FALSE(deviceOwnerMode(cfg, "flags"));
  EXPECT_TRUE(deviceTunnelPermission(cfg, "flags"));
  EXPECT_TRUE(deviceOwnerMode(cfg, "bare"));
  EXPECT_FALSE(deviceTunnelPermission(cfg, "bare"));
  EXPECT_FALSE(deviceTunnelPermission(cfg, "no entry"));
}

TEST(AIScope, BindingCoversCoreModeAccountPlatformAndTunnelOnly) {
  AITaskScope base = Defaults("d");
  const std::string digest = aiBindingDigest("core", base, true);
  EXPECT_EQ(digest.size(), 64u);
  AITaskScope ids = base;
  ids.TaskID = "t";
  ids.ConversationID = "c";
  EXPECT_EQ(aiBindingDigest("core", ids, true), digest);
  std::vector<std::string> seen = {digest};
  auto differs = [&](std::string d) {
    for (const std::string& s : seen) EXPECT_NE(d, s);
    seen.push_back(d);
  };
  differs(aiBindingDigest("core2", base, true));
  differs(aiBindingDigest("core", base, false));
  AITaskScope changed = base;
  changed.Mode = "owner-native";
  differs(aiBindingDigest("core", changed, true));
  changed = base;
  changed.Account = "root";
  differs(aiBindingDigest("core", changed, true));
  changed = base;
  changed.Platform = "darwin";
  differs(aiBindingDigest("core", changed, true));
}

TEST(AIScope, CallDigest) {
  const std::string a = callDigest("c1", "exec", R"({"b":1,"a":[2]})");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(callDigest("c2", "exec", "{ \"a\" : [ 2 ] ,\n \"b\" : 1 }"), a);
  EXPECT_NE(callDigest("c1", "exec", R"({"b":1.0,"a":[2]})"), a);
  EXPECT_NE(callDigest("c1", "file_list", R"({"b":1,"a":[2]})"), a);
  EXPECT_EQ(callDigest("c1", "exec", R"({"b":1,"a":[2]} trailing)"), a);
  const std::string null_args = callDigest("", "exec", "null");
  EXPECT_EQ(callDigest("", "exec", "{not json"), null_args);
  EXPECT_EQ(callDigest("", "exec", ""), null_args);
  // Nested objects are sorted too.
  EXPECT_EQ(callDigest("", "x", R"({"o":{"z":1,"y":2}})"), callDigest("", "x", R"({"o":{"y":2,"z":1}})"));
}

TEST(AIResults, CaptureKeepsWhatFitsAndMarksTheRest) {
  boundedCapture c;
  std::string bulk(262000, 'a');
  ASSERT_TRUE(c.Write(base::AsBytes(bulk)));
  std::string over(145, 'b');
  auto refused = c.Write(base::AsBytes(over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "AI command output exceeds 256 KiB per stream");
  EXPECT_TRUE(c.truncated());
  EXPECT_EQ(c.bytes().size(), 262000u);
  std::string fits(144, 'c');
  EXPECT_EQ(c.Write(base::AsBytes(fits)).value(), 144u);
  EXPECT_EQ(c.bytes().size(), kAICaptureLimit);
}

TEST(AIResults, OutcomeErrorAndCappedEncoding) {
  const base::Error cause("remote command exited 2");
  base::Error err = base::Wrap(outcomeError("command_failed", cause), "exec");
  EXPECT_EQ(outcomeError("command_failed", cause).Message(), cause.Message());
  EXPECT_TRUE(base::Is(err, cause));
  auto found = base::As<aiOutcomeError>(err);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Outcome, "command_failed");
  EXPECT_FALSE(base::As<aiOutcomeError>(cause));

  base::JsonValue small = base::JsonValue::String(std::string(1000, 'x'));
  EXPECT_TRUE(marshalAIToolResult(small));
  // 524,288 bytes with the quotes pass; one more is refused.
  EXPECT_TRUE(marshalAIToolResult(base::JsonValue::String(std::string(kAIToolResultLimit - 2, 'x'))));
  auto big = marshalAIToolResult(base::JsonValue::String(std::string(kAIToolResultLimit - 1, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "AI tool result exceeds 512 KiB");
}

class AIConversationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CompilePatterns());
    DesktopConfig cfg = ValidConfig();
    cfg.Connections = {Profile("d1")};
    cfg.SelectedInstance = "d1";
    auto written = writeConfig(dir / "desktop/config.json", cfg);
    ASSERT_TRUE(written) << written.error().Message();
    Hooks hooks;
    hooks.invalidateChecks = [this](App&, const std::string& instance) {
      invalidated.push_back(instance);
    };
    auto made = App::NewAppWith({.configPath = dir / "desktop/config.json", .hooks = std::move(hooks)});
    ASSERT_TRUE(made) << made.error().Message();
    app = std::move(*made);
  }
  // A conversation in the table with its own context.
  std::shared_ptr<aiConversation> Add(std::string id, std::string device) {
    auto c = std::make_shared<aiConversation>();
    c->id = std::move(id);
    c->device = std::move(device);
    std::tie(c->ctx, c->cancel) = base::WithCancel(base::Context::Background());
    AppTestPeer::addConversation(*app, c);
    return c;
  }
  TempDir dir;
  std::unique_ptr<App> app;
  std::vector<std::string> invalidated;
};

const std::string kID1(32, '1'), kID2(32, '2'), kID3(32, '3');

TEST_F(AIConversationsTest, CancelResetAndInvalidate) {
  auto a = Add(kID1, "d1"), b = Add(kID2, "d2"), c = Add(kID3, "d1");
  EXPECT_EQ(app->assistant().CancelAIForDevice("").error().Message(), "AI cancellation requires an exact device");
  EXPECT_TRUE(app->assistant().CancelAIForDevice("none"));  // no conversations: no error
  ASSERT_TRUE(app->assistant().CancelAIForDevice("d1"));
  EXPECT_TRUE(a->ctx.Done());
  EXPECT_TRUE(c->ctx.Done());
  EXPECT_FALSE(b->ctx.Done());
  EXPECT_EQ(AppTestPeer::conversationIDs(*app), std::vector<std::string>{kID2});

  app->assistant().ResetAIConversation("not-an-id");
  app->assistant().ResetAIConversation(std::string(32, 'G'));
  app->assistant().ResetAIConversation(kID1);  // gone already
  EXPECT_FALSE(b->ctx.Done());
  app->assistant().ResetAIConversation(std::string(32, 'A'));  // a valid ID of no conversation
  EXPECT_FALSE(b->ctx.Done());
  app->assistant().ResetAIConversation(kID2);
  EXPECT_TRUE(b->ctx.Done());
  EXPECT_TRUE(AppTestPeer::conversationIDs(*app).empty());

  auto d = Add(kID1, "d1"), e = Add(kID2, "");
  int probes = 0;
  AppTestPeer::setProbeCancel(*app, [&] { probes++; });
  app->assistant().invalidateAIRequests();
  EXPECT_EQ(invalidated, std::vector<std::string>{""});
  EXPECT_TRUE(d->ctx.Done());
  EXPECT_TRUE(e->ctx.Done());
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(AppTestPeer::conversationIDs(*app).empty());
  app->assistant().invalidateAIRequests();  // the probe's cancel was cleared
  EXPECT_EQ(probes, 1);
}

TEST_F(AIConversationsTest, StopForDevice) {
  EXPECT_EQ(app->assistant().StopAIForDevice("").error().Message(), "exact device required");
  EXPECT_TRUE(app->assistant().StopAIForDevice("none"));
  auto idle = Add(kID1, "d1"), busy = Add(kID2, "d1"), other = Add(kID3, "d2");
  const std::vector<desktopai::ToolCall> queued = {{"c1", "exec", "{}"}, {"c2", "file_write", "{}"}};
  {
    std::lock_guard l(AppTestPeer::ai(*app));
    for (auto& c : {idle, busy}) {
      c->queue = queued;
      c->approved = {{"digest", 1}};
    }
    busy->busy = true;
  }
  std::vector<std::string> phases;
  app->core().setEventSink([&](std::string_view, const std::string& payload) {
    auto doc = base::ParseJSON(payload);
    phases.push_back(doc->Find("response")->Find("phase")->Text());
  });
  ASSERT_TRUE(app->assistant().StopAIForDevice("d1"));
  EXPECT_TRUE(idle->ctx.Done());
  EXPECT_TRUE(busy->ctx.Done());
  EXPECT_FALSE(other->ctx.Done());
  EXPECT_EQ(phases, (std::vector<std::string>{"stopped", "stopped"}));
  EXPECT_EQ(AppTestPeer::conversationIDs(*app).size(), 3u);  // they can be continued
  std::lock_guard l(AppTestPeer::ai(*app));
  ASSERT_EQ(idle->messages.size(), 2u);
  EXPECT_EQ(idle->messages[1].ToolCallID, "c2");
  EXPECT_EQ(idle->messages[1].Content,
            R"({"outcome":"not_dispatched","error":"Stopped by Owner","name":"file_write","ok":false,"output":""})");
  EXPECT_TRUE(idle->queue.empty());
  EXPECT_TRUE(idle->approved.empty());
  // The running step owns its queue and approvals until it ends.
  EXPECT_EQ(busy->queue.size(), 2u);
  EXPECT_TRUE(busy->messages.empty());
}

TEST_F(AIConversationsTest, ShutdownCancelsEveryConversation) {
  auto a = Add(kID1, "d1"), b = Add(kID2, "");
  app->Shutdown(base::Context::Background());
  EXPECT_TRUE(a->ctx.Done());
  EXPECT_TRUE(b->ctx.Done());
}

TEST_F(AIConversationsTest, PhaseIsRecordedAndSentOnlyToSomeone) {
  auto c = Add(kID1, "d1");
  AIToolResult r{.ID = "r", .Outcome = "success", .Name = "exec", .OK = true, .Output = "{}"};
  app->assistant().emitAIState(c, "executing", &r);  // nobody listens: still recorded
  {
    std::lock_guard l(AppTestPeer::ai(*app));
    EXPECT_EQ(c->phase, "executing");
    ASSERT_EQ(c->results.size(), 1u);
  }
  std::vector<std::pair<std::string, std::string>> got;
  app->core().setEventSink([&](std::string_view name, const std::string& payload) {
    got.emplace_back(std::string(name), payload);
  });
  app->assistant().emitAIState(c, "diagnosing", nullptr);
  {
    std::lock_guard l(AppTestPeer::ai(*app));
    c->scope = std::make_shared<const AITaskScope>(AITaskScope{
        .TaskID = "t1", .Device = "d1", .Mode = "agent", .Account = "a", .Platform = "linux",
        .Binding = "secret-digest"});
    c->timing.Active = "host";
  }
  app->assistant().emitAIState(c, "completed", &r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "ai:progress");
  EXPECT_EQ(got[0].second,
            R"({"instance":"d1","response":{"timing":{"model_ms":0,"tool_ms":0,"model_calls":0,)"
            R"("context_bytes":0,"context_omitted_bytes":0},"phase":"diagnosing","verified":false,)"
            R"("conversation_id":")" + kID1 + R"("}})");
  EXPECT_EQ(got[1].second,
            R"({"instance":"d1","response":{"timing":{"model_ms":0,"tool_ms":0,"model_calls":0,)"
            R"("context_bytes":0,"context_omitted_bytes":0,"active":"host"},"scope":{"task_id":"t1",)"
            R"("conversation_id":"","device_instance":"d1","execution_mode":"agent","account":"a",)"
            R"("platform":"linux"},"task_id":"t1","phase":"completed","verified":false,)"
            R"("conversation_id":")" + kID1 +
                R"(","tool_result":{"id":"r","outcome":"success","name":"exec","ok":true,"output":"{}"}}})");
  std::lock_guard l(AppTestPeer::ai(*app));
  EXPECT_EQ(c->results.size(), 2u);
}

TEST(AIConversations, CallScope) {
  aiConversation unbound;
  EXPECT_TRUE(aiCallScope(unbound, "c", "exec", R"({"device_instance":"other"})"));
  EXPECT_TRUE(aiCallScope(unbound, "c", "exec", "not json"));
  aiConversation bound;
  bound.device = "d1";
  const std::string refused = "AI tool target is outside this conversation's device";
  struct Case {
    const char* args;
    bool ok;
  };
  const Case cases[] = {
      {R"({"device_instance":"d1","argv":["true"]})", true},
      {R"({"Device_Instance":"d1"})", true},
      {R"({"device_instance":"d2"})", false},
      {R"({"argv":["true"]})", false},
      {R"({"device_instance":1})", false},
      {R"(["d1"])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    base::Status s = aiCallScope(bound, "c", "exec", c.args);
    EXPECT_EQ(s.has_value(), c.ok) << c.args;
    if (!s) {
      EXPECT_EQ(s.error().Message(), refused);
    }
  }
}

TEST_F(AIConversationsTest, OperatorContextReportsAFailedBindingInsideTheView) {
  // No entry for the device in a configuration that lists entries: no client.
  AIOperatorContext view = app->assistant().GetAIOperatorContext("elsewhere");
  EXPECT_FALSE(view.Paired);
  EXPECT_FALSE(view.Available);
  EXPECT_FALSE(view.LiveVerified);
  EXPECT_EQ(view.Device, "");
  EXPECT_EQ(view.Error,
            "Device identity, authorization or Owner setup is unavailable. Use device settings "
            "and inspect before operation.");
}

}  // namespace
}  // namespace quarrix::desktop

namespace quarrix::desktop {
namespace {

TEST_F(AIConversationsTest, DispatchRefusalsSpendTheGrantAndOnlySometimesAStep) {
  const std::string args = R"({"device_instance":"d1","argv":["true"]})";
  struct Case {
    const char* name;
    std::function<void(aiConversation&)> arrange;
    std::string error;
    int64_t steps;  // after the call, from 0 (or 32)
  };
  const Case cases[] = {
      {"another device", [](aiConversation& c) { c.device = "d2"; },
       "AI tool target is outside this conversation's device", 0},
      {"cancelled", [](aiConversation& c) { c.cancel(); }, "context canceled", 0},
      {"steps used", [](aiConversation& c) { c.taskSteps = 32; },
       "AI execution budget exhausted; pending action was not dispatched", 32},
      {"deadline passed", [](aiConversation& c) { c.taskDeadline = base::WallClock::now() - std::chrono::seconds(1); },
       "AI execution budget exhausted; pending action was not dispatched", 0},
      {"no grant", [](aiConversation& c) { c.permittedAction.clear(); },
       "AI action has no exact dispatch grant", 0},
      {"grant of other arguments",
       [](aiConversation& c) { c.permittedAction = callDigest("", "exec", R"({"device_instance":"d1","argv":["false"]})"); },
       "AI action has no exact dispatch grant", 0},
      {"provider changed", [](aiConversation& c) { c.providerBinding = "provider-1"; },
       "AI provider changed; new conversation required", 1},
      {"no scope", [](aiConversation&) {}, "AI task has no execution binding", 1},
  };
  std::vector<std::string> events;
  app->core().setEventSink([&](std::string_view name, const std::string&) { events.emplace_back(name); });
  for (const Case& tc : cases) {
    auto c = Add(kID1, "d1");
    {
      std::lock_guard l(AppTestPeer::ai(*app));
      c->taskDeadline = base::WallClock::now() + std::chrono::minutes(10);
      c->permittedAction = callDigest("call-1", "exec", args);
      tc.arrange(*c);
    }
    auto [json, r] = app->assistant().runAITool(c, "call-1", "exec", args);
    EXPECT_FALSE(r.OK) << tc.name;
    EXPECT_EQ(r.Outcome, "not_dispatched") << tc.name;
    EXPECT_EQ(r.Error, tc.error) << tc.name;
    EXPECT_EQ(r.Output, tc.error) << tc.name;
    EXPECT_EQ(r.ID, "") << tc.name;
    EXPECT_EQ(r.DurationMS, 0) << tc.name;
    EXPECT_FALSE(r.CheckedAt.empty()) << tc.name;
    EXPECT_EQ(json, base::ToJSON(r)) << tc.name;
    std::lock_guard l(AppTestPeer::ai(*app));
    EXPECT_EQ(c->permittedAction, "") << tc.name;
    EXPECT_EQ(c->taskSteps, tc.steps) << tc.name;
    EXPECT_TRUE(c->results.empty()) << tc.name;
    EXPECT_EQ(c->phase, "") << tc.name;
  }
  EXPECT_TRUE(events.empty());
}

TEST(AITools, FailureMessagesForTheOwner) {
  desktopai::ToolCall snapshot{"c", "host_snapshot", R"({"device_instance":"d","section":"host-network"})"};
  desktopai::ToolCall exec{"c", "exec", R"({"device_instance":"d","argv":["x"]})"};
  EXPECT_EQ(aiToolFailureMessage(snapshot, {.Outcome = "command_failed", .Name = "host_snapshot"}),
            "host_snapshot / host-network 只读采集未完成，已保留已有结果并停止后续操作；"
            "未自动执行其他命令或修改。原因：command_failed");
  EXPECT_EQ(aiToolFailureMessage(exec, {.Outcome = "unknown", .Error = "  lost \n"}),
            "exec 的执行结果未知，已停止后续操作，未自动重试。请先核对活动记录与远端实际状态。原因：lost");
  EXPECT_EQ(aiToolFailureMessage(exec, {.Outcome = "command_failed", .Error = "remote command exited 1"}),
            "exec 未完成，已保留已有结果，未自动重试或执行后续操作。原因：remote command exited 1");
  // 600 code points, then the ellipsis.
  std::string long_reason;
  for (int i = 0; i < 700; i++) long_reason += "错";
  std::string msg = aiToolFailureMessage(exec, {.Outcome = "command_failed", .Error = long_reason});
  std::string want_reason;
  for (int i = 0; i < 600; i++) want_reason += "错";
  EXPECT_TRUE(msg.ends_with("原因：" + want_reason + "…")) << msg.size();
}

TEST(AITools, RecoverableSnapshotFailure) {
  const desktopai::ToolCall call{"c", "host_snapshot", R"({"device_instance":"d","section":"host-logs"})"};
  HostCommandResult shown{.Instance = "d", .ExitCode = 2, .CheckedAt = "2026-01-01T00:00:00Z"};
  AIToolResult r{.Outcome = "command_failed", .Error = "snapshot exited 2", .Name = "host_snapshot",
                 .Output = base::ToJSON(shown)};
  EXPECT_TRUE(aiRecoverableSnapshotFailure(call, r));
  struct Case {
    const char* name;
    std::function<void(desktopai::ToolCall&, AIToolResult&)> change;
  };
  const Case cases[] = {
      {"ok", [](auto&, AIToolResult& x) { x.OK = true; }},
      {"other outcome", [](auto&, AIToolResult& x) { x.Outcome = "unknown"; }},
      {"other error", [](auto&, AIToolResult& x) { x.Error = "snapshot exited 3"; }},
      {"other tool", [](desktopai::ToolCall& c, auto&) { c.Name = "exec"; }},
      {"no device", [](desktopai::ToolCall& c, auto&) { c.Arguments = "{}"; }},
      {"another device's output",
       [&](auto&, AIToolResult& x) {
         HostCommandResult o = shown;
         o.Instance = "e";
         x.Output = base::ToJSON(o);
       }},
      {"no time",
       [&](auto&, AIToolResult& x) {
         HostCommandResult o = shown;
         o.CheckedAt.clear();
         x.Output = base::ToJSON(o);
       }},
      {"output not a result", [](auto&, AIToolResult& x) { x.Output = "snapshot exited 2"; }},
  };
  for (const Case& tc : cases) {
    desktopai::ToolCall c = call;
    AIToolResult x = r;
    tc.change(c, x);
    EXPECT_FALSE(aiRecoverableSnapshotFailure(c, x)) << tc.name;
  }
}

TEST(AIFiles, PathGuard) {
  const std::string identity = "AI file tools cannot access private identity or password files";
  const std::string ssh = "AI file tools cannot access SSH private keys";
  const std::string invalid = "invalid AI file path";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/etc/shadow", identity},
      {"/ETC/SHADOW", identity},
      {"/etc//shadow", identity},
      {"/etc/./shadow", identity},
      {"/tmp/../etc/shadow", identity},
      {"/../etc/shadow", identity},
      {"/private/etc/master.passwd", identity},
      {"/etc/gshadow", identity},
      {"etc/shadow", ""},
      {"/etc/shadow.bak", ""},
      {"/srv/keys/Admin.PRIVATE.CBOR", identity},
      {"C:\\Users\\me\\.ssh\\id_ed25519", ssh},
      {"C:\\Users\\me\\.ssh\\id_ed25519.pub", ""},
      {".ssh/id_rsa", ssh},
      {"/home/me/id_rsa", ""},
      {"/home/me/.ssh/known_hosts", ""},
      {"", invalid},
      {std::string(4097, 'a'), invalid},
      {std::string(4096, 'a'), ""},
      {std::string("/tmp/a\0b", 8), invalid},
      {"/tmp/\xff", invalid},
  };
  for (const Case& c : cases) {
    base::Status s = validateAIFilePath(c.path);
    EXPECT_EQ(s ? "" : s.error().Message(), c.error) << c.path.substr(0, 60);
  }
}

TEST(AIFiles, SensitiveReads) {
  for (const char* p : {"/srv/app/.env.production", "/srv/app/.env", "/home/u/.kube/config",
                        "/opt/relay-token.txt", "/home/u/.AWS/credentials", "/etc/tls/server.KEY",
                        "/etc/tls/chain.pem", "/x/application_default_credentials.json"}) {
    EXPECT_TRUE(aiSensitiveRead(p)) << p;
  }
  for (const char* p : {"/srv/app/env", "/srv/app/.envrc", "/home/u/.kube/config.d/x", "/etc/hosts"}) {
    EXPECT_FALSE(aiSensitiveRead(p)) << p;
  }
}

// Other spellings of the guarded files: links of /proc that lead back to
// them, backups and host keys, what Windows drops from a name, and the
// credential files whose reads need approval.
TEST(AIFiles, OtherSpellingsOfGuardedFiles) {
  const std::string identity = "AI file tools cannot access private identity or password files";
  const std::string ssh = "AI file tools cannot access SSH private keys";
  const std::string proc =
      "AI file tools cannot access paths through a process's root or working directory";
  struct Case {
    std::string path;
    std::string error;  // empty: allowed
    bool sensitive;     // allowed, and the read needs approval
  };
  const Case cases[] = {
      {"/proc/self/root/etc/shadow", proc, false},
      {"/proc/1234/root/home/u/.ssh/id_ed25519", proc, false},
      {"/proc/1234/cwd/.env", proc, false},
      {"/proc/thread-self/root", proc, false},
      {"/PROC/self/./root/", proc, false},
      {"/proc/self/task/77/root/etc/gshadow", proc, false},
      {"/proc/self/task/77/cwd", proc, false},
      {"/tmp/../proc/1/cwd/x", proc, false},
      {"/proc/self/status", "", false},
      {"/proc/self/rootfs/x", "", false},
      {"/proc/root/etc/shadow", "", false},
      {"/proc/self/task/77/status", "", false},
      {"/srv/proc/self/root/etc/shadow", "", false},
      {"/etc/shadow-", identity, false},
      {"/etc/gshadow-", identity, false},
      {"/etc/shadow.", identity, false},
      {"/etc/shadow--", "", false},
      {"/etc/ssh/ssh_host_ed25519_key", ssh, false},
      {"/etc/ssh/ssh_host_rsa_key", ssh, false},
      {"C:\\ProgramData\\ssh\\ssh_host_ecdsa_key", ssh, false},
      {"/etc/ssh/ssh_host_ed25519_key.pub", "", false},
      {"/etc/ssh/sshd_config", "", false},
      {"C:\\Users\\me\\.ssh.\\id_ed25519", ssh, false},
      {"C:\\Users\\me\\.ssh \\id_ed25519", ssh, false},
      {"C:\\Users\\me\\.ssh\\id_ed25519::$DATA", ssh, false},
      {"C:\\Users\\me\\.ssh\\id_ed25519.pub::$DATA", "", false},
      {"C:\\q\\identity.private.cbor.", identity, false},
      {"C:\\q\\identity.private.cbor . .", identity, false},
      {"C:\\q\\identity.private.cbor::$DATA", identity, false},
      {"C:\\q\\identity.private.cbor:extra:$DATA", identity, false},
      {"c:identity.private.cbor:$data", identity, false},
      // Names of dots only are real names on a POSIX device: ".." after
      // them goes back to where they are.
      {"/etc/.../../shadow", identity, false},
      {"/etc/x/.. /../shadow", "", false},
      {"/srv/app/.env.", "", true},
      {"/srv/app/.env::$DATA", "", true},
      {"/home/u/.netrc", "", true},
      {"/home/u/.pgpass", "", true},
      {"/home/u/.docker/config.json", "", true},
      {"C:\\Users\\me\\.docker\\config.json.", "", true},
      {"/home/u/.netrc.sample", "", false},
      {"/home/u/docker/config.json", "", false},
  };
  for (const Case& c : cases) {
    base::Status s = validateAIFilePath(c.path);
    EXPECT_EQ(s ? "" : s.error().Message(), c.error) << c.path;
    EXPECT_EQ(c.error.empty() && aiSensitiveRead(c.path), c.sensitive) << c.path;
  }
}

TEST(AIFiles, TextChange) {
  EXPECT_EQ(textChange("a\nb\nc", "a\nx\nc"), "@@ -2,1 +2,1 @@\n-b\n+x\n");
  EXPECT_EQ(textChange("", "x"), "@@ -1,1 +1,1 @@\n-\n+x\n");
  EXPECT_EQ(textChange("a\n", "a\nb\n"), "@@ -2,0 +2,1 @@\n+b\n");
  EXPECT_EQ(textChange("same", "same"), "@@ -2,0 +2,0 @@\n");
  const std::string big(300000, 'x');
  EXPECT_EQ(textChange("", big), "Diff exceeds preview budget; split this edit into smaller changes.");
}

}  // namespace
}  // namespace quarrix::desktop
