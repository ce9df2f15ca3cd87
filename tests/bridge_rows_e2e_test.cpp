// The page's Chromium tests answer from frontend/test/bridge.json instead of
// the console. Each row the console has built is called here against the
// test device over the loopback relay (and the scripted model server), and
// the shape of its answer is held against the bridge's row: the same member
// names at every level, the same JSON type per member. A renamed or missing
// key would otherwise pass the page tests and break the real window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "testing/modelserver.h"
#include "tests/workspace_rig.h"

namespace quarrix::desktop {
namespace {

using base::JsonValue;
using Kind = JsonValue::Kind;

std::string Quote(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "?";
}

// How one row's answer may differ from the bridge and still be the same shape.
struct ShapeRules {
  // Objects keyed by data (instances, names): their values are compared, the
  // first of each side, not their keys. "" is the answer itself.
  std::set<std::string> maps;
  // Members the console leaves out when empty; the bridge may hold them.
  std::set<std::string> optional;
};

// Paths name members as a.b[].c, without values or indices, so a rule names
// every element of an array at once.
std::string Join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

const JsonValue* FirstMember(const JsonValue& v) {
  return v.Members().empty() ? nullptr : &v.Members().front().value;
}

void CompareShape(const JsonValue& console, const JsonValue& bridge, const std::string& path,
                  const ShapeRules& rules, std::vector<std::string>& diffs) {
  const std::string where = path.empty() ? "(answer)" : path;
  // Null stands for an empty or absent value on either side.
  if (console.IsNull() || bridge.IsNull()) return;
  if (console.kind() != bridge.kind()) {
    diffs.push_back(where + ": console gives " + KindName(console.kind()) + ", bridge has " +
                    KindName(bridge.kind()));
    return;
  }
  if (console.kind() == Kind::kArray) {
    if (!console.Items().empty() && !bridge.Items().empty()) {
      CompareShape(console.Items().front(), bridge.Items().front(), path + "[]", rules, diffs);
    }
    return;
  }
  if (console.kind() != Kind::kObject) return;
  if (rules.maps.contains(path)) {
    const JsonValue* c = FirstMember(console);
    const JsonValue* b = FirstMember(bridge);
    if (c && b) CompareShape(*c, *b, path + "{}", rules, diffs);
    return;
  }
  for (const auto& m : console.Members()) {
    const std::string at = Join(path, m.name);
    const JsonValue* other = bridge.Find(m.name);
    if (other == nullptr) {
      diffs.push_back(at + ": missing in the bridge (console gives " + KindName(m.value.kind()) +
                      ")");
    } else {
      CompareShape(m.value, *other, at, rules, diffs);
    }
  }
  for (const auto& m : bridge.Members()) {
    const std::string at = Join(path, m.name);
    if (console.Find(m.name) == nullptr && !rules.optional.contains(at)) {
      diffs.push_back(at + ": in the bridge, not in the console's answer");
    }
  }
}

std::vector<std::string> ShapeDiffs(const JsonValue& console, const JsonValue& bridge,
                                    const ShapeRules& rules) {
  std::vector<std::string> diffs;
  CompareShape(console, bridge, "", rules, diffs);
  return diffs;
}

// The checker itself, on small documents: each case names the differing
// paths it must report.
TEST(BridgeShapeTest, ReportsEachDifferingMember) {
  struct Case {
    const char* console;
    const char* bridge;
    ShapeRules rules;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":"x"})", R"({"a":2,"b":"y"})", {}, {}},
      {R"({"a":1,"b":"x"})", R"({"a":1})", {}, {"b: missing in the bridge (console gives string)"}},
      {R"({"a":1})", R"({"a":1,"c":true})", {}, {"c: in the bridge, not in the console's answer"}},
      {R"({"a":1})", R"({"a":1,"c":true})", {.optional = {"c"}}, {}},
      {R"({"a":"1"})", R"({"a":1})", {}, {"a: console gives string, bridge has number"}},
      {R"({"a":null,"b":[1]})", R"({"a":{"x":1},"b":null})", {}, {}},
      {R"({"l":[{"n":1,"m":2}]})", R"({"l":[{"n":1}]})", {}, {"l[].m: missing in the bridge (console gives number)"}},
      {R"({"l":[]})", R"({"l":[{"n":1}]})", {}, {}},
      {R"({"d":{"k1":{"x":1}}})", R"({"d":{"other":{"y":1}}})", {.maps = {"d"}},
       {"d{}.x: missing in the bridge (console gives number)",
        "d{}.y: in the bridge, not in the console's answer"}},
      {R"({"d":{"k1":{"x":1}}})", R"({"d":{}})", {.maps = {"d"}}, {}},
      {R"([{"a":{"b":[{"c":1}]}}])", R"([{"a":{"b":[{"c":"1"}]}}])", {},
       {"[].a.b[].c: console gives number, bridge has string"}},
      {R"("text")", R"({"a":1})", {}, {"(answer): console gives string, bridge has object"}},
  };
  for (const Case& c : cases) {
    auto console = base::ParseJSON(c.console);
    auto bridge = base::ParseJSON(c.bridge);
    ASSERT_TRUE(console && bridge) << c.console << " / " << c.bridge;
    EXPECT_EQ(ShapeDiffs(*console, *bridge, c.rules), c.want) << c.console << " / " << c.bridge;
  }
}

base::Result<JsonValue> ReadBridge() {
  std::ifstream in(QUARRIX_BRIDGE_JSON);
  if (!in) return base::Errorf("cannot read %s", QUARRIX_BRIDGE_JSON);
  std::stringstream text;
  text << in.rdbuf();
  return base::ParseJSON(text.str());
}

class BridgeRowsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAllPrivate(Path("tmp")));
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", Path("tmp").c_str(), 1);
    rig_ = std::make_unique<WorkspaceRig>(dir_.path());
    ASSERT_TRUE(CompilePatterns());
    auto started = testing::ModelServer::Start({});
    ASSERT_TRUE(started) << started.error().Message();
    model_ = std::move(*started);
    DesktopConfig c;
    c.Language = "system";
    c.StatePath = Path("admin/state.json");
    c.KeyDir = Path("admin/keys");
    c.KeyStore = "file";
    c.AI = {"local", model_->URL() + "/v1", "m", false, false};
    ASSERT_TRUE(writeConfig(Path("desktop/config.json"), c));
    auto app = App::NewAppWith({.configPath = Path("desktop/config.json"), .home = Path("home")});
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    access_ = std::make_unique<Access>(app_.get(), [] { return base::Ok(); });
    ASSERT_TRUE(Call("Unlock", "[]"));
    ASSERT_TRUE(Call("InitIdentity", R"(["console","fleet"])"));
    auto inst = rig_->Pair(
        *app_, [this](std::string_view m, std::string_view a) { return Call(m, a); }, "edge",
        rig_->FullGrant(), rig_->relay->URL());
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = *inst;
    ASSERT_TRUE(Call("SelectDevice", "[" + Quote(inst_) + "]"));
    ASSERT_TRUE(rig_->Serve(false));
    // The network view's probe reaches the relay through the system roots.
    rig_->shell->SetExecEnvironment(
        {.path_first = "", .extra = {"SSL_CERT_FILE=" + rig_->Path("relay-ca.pem")}});
    AppTestPeer::change(*app_, [](DesktopConfig& cfg) { cfg.Connections[0].RelayCA.clear(); });
    auto roots = tls::tlsclient::RootPool::FromPEM(rig_->relay->CAPEM());
    ASSERT_TRUE(roots);
    tls::tlsclient::SetSystemRootsForTesting(*roots);
  }

  void TearDown() override {
    tls::tlsclient::SetSystemRootsForTesting(nullptr);
    if (model_) model_->Stop();
    access_.reset();
    app_.reset();
    admincore::CurrentPackage()->Pool().Close();
    if (rig_) EXPECT_TRUE(rig_->StopServing());
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::string Path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }

  TempDir dir_;
  std::optional<std::string> saved_tmpdir_;
  std::unique_ptr<WorkspaceRig> rig_;
  std::unique_ptr<testing::ModelServer> model_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Access> access_;
  std::string inst_;
};

std::string Member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = v.Find(name);
  return m ? m->Text() : std::string();
}

// Every row in the order the page would call it, so a row's arguments can
// name what an earlier row answered (a shell, a tunnel, a conversation).
TEST_F(BridgeRowsE2ETest, BuiltRowsAnswerInTheBridgesShape) {
  auto bridge_doc = ReadBridge();
  ASSERT_TRUE(bridge_doc) << bridge_doc.error().Message();
  const JsonValue* answers = bridge_doc->Find("answers");
  ASSERT_NE(answers, nullptr);

  std::map<std::string, JsonValue> got;  // each row's answer, for later rows
  auto inst = [this] { return Quote(inst_); };
  auto from = [&got](const std::string& row, std::string_view member) {
    return Quote(Member(got[row], member));
  };
  // A device-bound step that lists a folder unasked and proposes a command;
  // a device-less one that answers in text.
  model_->Push(testing::ToolCallAnswer(
      {{"c1", "file_list",
        "{\"device_instance\":" + Quote(inst_) + ",\"path\":" + Quote(rig_->device_root) + "}"},
       {"c2", "exec",
        "{\"device_instance\":" + Quote(inst_) + ",\"argv\":[\"/bin/sh\",\"-c\",\"echo hi\"]}"}},
      "looking"));
  model_->Push(testing::TextAnswer("all quiet"));
  // A listing with an entry, so the entries' shape is compared too.
  std::ofstream(rig_->Remote("report.txt")) << "ok\n";

  struct Row {
    std::string method;
    std::function<std::string()> args;
    ShapeRules rules;
  };
  const std::vector<Row> rows = {
      {"AcknowledgeUpdateStartup", [] { return "[]"; }, {}},
      {"GetConfig", [] { return "[]"; },
       {.maps = {"device_labels"},
        .optional = {"connections[].tunnel_enabled", "connections[].owner_enabled",
                     "device_labels", "device_labels{}.use_count"}}},
      {"SaveConfig", [&] { return "[" + base::EncodeJSON(got["GetConfig"]) + "]"; }, {}},
      {"GetNativeSSHAccess", [] { return "[]"; }, {}},
      {"GetRelayInterfaces", [] { return "[]"; }, {}},
      {"GetAIProviders", [] { return "[]"; }, {.maps = {"selections"}}},
      {"GetDashboard", [] { return "[]"; },
       {.optional = {"devices[].last_error", "cached_metrics"}}},
      {"GetFleetPresence", [] { return "[]"; }, {.optional = {"[].reason_code"}}},
      {"GetExternalAIAuthorizations", [] { return "[]"; }, {}},
      {"SwitchWorkspace", [&] { return "[" + inst() + "]"; }, {}},
      {"SetWorkspaceConnectionInterest", [&] { return "[" + inst() + ",true]"; }, {}},
      {"RecordDeviceUse", [&] { return "[" + inst() + "]"; }, {}},
      {"GetDeviceMetrics", [&] { return "[" + inst() + "]"; }, {}},
      {"GetFleetMetrics", [] { return "[]"; }, {}},
      {"GetDeviceTraffic", [&] { return "[" + inst() + "]"; }, {}},
      {"ListRemoteDirectoryForDevice",
       [&] { return "[" + inst() + "," + Quote(rig_->device_root) + "]"; }, {}},
      {"StartShellForDevice", [&] { return "[" + inst() + ",24,80]"; }, {}},
      {"WriteShell", [&] { return "[" + from("StartShellForDevice", "id") + ",\"eA==\"]"; }, {}},
      {"ResizeShell", [&] { return "[" + from("StartShellForDevice", "id") + ",30,100]"; }, {}},
      {"StopShell", [&] { return "[" + from("StartShellForDevice", "id") + "]"; }, {}},
      {"StartTunnelForDevice",
       [&] {
         return "[" + inst() + ",\"127.0.0.1:0\"," + Quote(rig_->echo.Address()) + ",5]";
       },
       {}},
      {"StopTunnel", [&] { return "[" + from("StartTunnelForDevice", "id") + "]"; }, {}},
      {"VerifyAllDevices", [] { return "[]"; }, {.optional = {"[].result.error"}}},
      // After a verification, so each map holds an entry to compare.
      {"GetConnectionEvidence", [] { return "[]"; }, {.maps = {""}}},
      {"GetConnectionStates", [] { return "[]"; }, {.maps = {""}}},
      {"RefreshNetworkTopology", [] { return "[]"; }, {}},
      {"CancelNetworkTopology", [] { return "[]"; }, {}},
      {"AIChatForDevice", [&] { return "[\"\"," + inst() + ",\"check the disk\"]"; }, {}},
      {"AIChat", [] { return R"(["","anything new?"])"; }, {}},
      {"RejectAITool",
       [&] {
         const JsonValue* proposal = got["AIChatForDevice"].Find("proposal");
         return "[" + from("AIChatForDevice", "conversation_id") + "," +
                Quote(proposal ? Member(*proposal, "approval_id") : "") + "]";
       },
       {}},
      {"ListAIHistory", [&] { return "[" + inst() + "]"; }, {}},
      {"OpenAIHistory",
       [&] { return "[" + inst() + "," + from("AIChatForDevice", "conversation_id") + "]"; },
       {}},
      {"RetireDevice", [&] { return "[" + inst() + "]"; }, {}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    const JsonValue* recorded = answers->Find(row.method);
    if (recorded == nullptr) {
      ADD_FAILURE() << row.method << ": the bridge holds no row";
      continue;
    }
    const JsonValue* result = recorded->Find("result");
    if (result == nullptr) {
      ADD_FAILURE() << row.method << ": the bridge's row holds no result";
      continue;
    }
    auto answer = Call(row.method, row.args());
    if (!answer) {
      ADD_FAILURE() << row.method << " failed: " << answer.error().Message();
      continue;
    }
    auto doc = base::ParseJSON(*answer);
    ASSERT_TRUE(doc) << row.method << " answered " << *answer;
    got[row.method] = *doc;
    auto diffs = ShapeDiffs(*doc, *result, row.rules);
    for (const std::string& d : diffs) ADD_FAILURE() << row.method << ": " << d;
    // The whole answer once, to write the row from.
    if (!diffs.empty()) std::cout << "console answer " << row.method << " " << *answer << "\n";
  }
  EXPECT_EQ(Member(got["AIChatForDevice"], "phase"), "awaiting_approval");
  EXPECT_NE(got["AIChatForDevice"].Find("proposal"), nullptr);
}

}  // namespace
}  // namespace quarrix::desktop
