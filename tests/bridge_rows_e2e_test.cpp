// The page's Chromium tests answer from frontend/test/bridge.json instead of
// the console. Each row the console has built is called here against the
// test device over the loopback relay (and the scripted model server), and
// the shape of its answer is held against the bridge's row: the same member
// names at every level, the same JSON type per member. A renamed or missing
// key would otherwise pass the page tests and break the real window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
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
#include "testing/services/modelserver.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {
namespace {

using base::JsonValue;
using Kind = JsonValue::Kind;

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

// The page's declarations of the records it reads: which members each has,
// which of them the console may leave out, and each member's type.
struct DeclaredMember {
  bool optional = false;
  std::string type;
};
using Declarations = std::map<std::string, std::map<std::string, DeclaredMember>>;

Declarations ParseDeclarations(std::string_view text) {
  Declarations out;
  std::map<std::string, DeclaredMember>* current = nullptr;
  const std::regex open(R"(^export interface (\w+) \{$)");
  const std::regex member(R"(^  (\w+)(\?)?: (.*);$)");
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, open)) {
      current = &out[m[1]];
    } else if (line == "}") {
      current = nullptr;
    } else if (current && std::regex_match(line, m, member)) {
      (*current)[m[1]] = {m[2].matched, m[3]};
    }
  }
  return out;
}

// The type without its "| null"; "" where the type says nothing of shape.
std::string Bare(std::string type) {
  if (type.ends_with(" | null")) type.resize(type.size() - 7);
  return type;
}

// Paths name members as a.b[].c{}.d, without values or indices.
std::string Join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

void CompareShape(const JsonValue& console, const JsonValue& bridge, const std::string& path,
                  const std::string& declared, const Declarations& decls,
                  std::vector<std::string>& diffs) {
  const std::string where = path.empty() ? "(answer)" : path;
  const std::string type = Bare(declared);
  // Null stands for an empty or absent value on either side.
  if (console.IsNull() || bridge.IsNull()) return;
  if (console.kind() != bridge.kind()) {
    diffs.push_back(where + ": console gives " + KindName(console.kind()) + ", bridge has " +
                    KindName(bridge.kind()));
    return;
  }
  if (console.kind() == Kind::kArray) {
    const std::string item = type.ends_with("[]") ? type.substr(0, type.size() - 2) : "";
    if (!console.Items().empty() && !bridge.Items().empty()) {
      CompareShape(console.Items().front(), bridge.Items().front(), path + "[]", item, decls,
                   diffs);
    }
    return;
  }
  if (console.kind() != Kind::kObject) return;
  // Objects keyed by data (instances, names): the first value of each side.
  static const std::string kRecord = "Record<string, ";
  if (type.starts_with(kRecord) && type.ends_with(">")) {
    const std::string value = type.substr(kRecord.size(), type.size() - kRecord.size() - 1);
    if (!console.Members().empty() && !bridge.Members().empty()) {
      CompareShape(console.Members().front().value, bridge.Members().front().value, path + "{}",
                   value, decls, diffs);
    }
    return;
  }
  auto record = decls.find(type);
  auto declared_member = [&](std::string_view name) -> const DeclaredMember* {
    if (record == decls.end()) return nullptr;
    auto m = record->second.find(std::string(name));
    return m == record->second.end() ? nullptr : &m->second;
  };
  for (const auto& m : console.Members()) {
    const std::string at = Join(path, m.name);
    const JsonValue* other = bridge.Find(m.name);
    const DeclaredMember* d = declared_member(m.name);
    // A failure's text shows only where something failed on the machine that
    // runs the test (a probe, an observer); the bridge keeps its own examples.
    if (other == nullptr && m.name == "error" && d != nullptr && d->optional) continue;
    if (other == nullptr) {
      diffs.push_back(at + ": missing in the bridge (console gives " + KindName(m.value.kind()) +
                      ")");
      continue;
    }
    CompareShape(m.value, *other, at, d ? d->type : "", decls, diffs);
  }
  for (const auto& m : bridge.Members()) {
    if (console.Find(m.name) != nullptr) continue;
    const DeclaredMember* d = declared_member(m.name);
    if (d == nullptr || !d->optional) {
      diffs.push_back(Join(path, m.name) + ": in the bridge, not in the console's answer");
    }
  }
}

std::vector<std::string> ShapeDiffs(const JsonValue& console, const JsonValue& bridge,
                                    const std::string& type, const Declarations& decls) {
  std::vector<std::string> diffs;
  CompareShape(console, bridge, "", type, decls, diffs);
  return diffs;
}

// The checker itself, on small documents: each case names the differing
// paths it must report.
TEST(BridgeShapeTest, ReportsEachDifferingMember) {
  const Declarations decls = ParseDeclarations(R"(export interface Row {
  a: number;
  b?: string;
  c?: boolean | null;
  l: Item[] | null;
  d?: Record<string, Item>;
}
export interface Item {
  n: number;
  m?: number;
  error?: string;
}
)");
  struct Case {
    const char* console;
    const char* bridge;
    const char* type;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":"x"})", R"({"a":2,"b":"y"})", "Row", {}},
      {R"({"a":1,"b":"x"})",
       R"({"a":1})",
       "Row",
       {"b: missing in the bridge (console gives string)"}},
      {R"({"a":1})", R"({"a":1,"c":true})", "Row", {}},
      {R"({"b":"x"})",
       R"({"a":1,"b":"x"})",
       "Row",
       {"a: in the bridge, not in the console's answer"}},
      {R"({"a":1})",
       R"({"a":1,"zz":true})",
       "Row",
       {"zz: in the bridge, not in the console's answer"}},
      {R"({"a":1})", R"({"a":1,"c":true})", "", {"c: in the bridge, not in the console's answer"}},
      {R"({"a":"1"})", R"({"a":1})", "Row", {"a: console gives string, bridge has number"}},
      {R"({"a":null,"l":[1]})", R"({"a":{"x":1},"l":null})", "Row", {}},
      {R"({"l":[{"n":1,"m":2}]})",
       R"({"l":[{"n":1}]})",
       "Row",
       {"l[].m: missing in the bridge (console gives number)"}},
      {R"({"l":[{"n":1}]})", R"({"l":[{"n":1,"m":2}]})", "Row", {}},
      {R"({"l":[{"n":1,"error":"x"}]})", R"({"l":[{"n":1}]})", "Row", {}},
      {R"({"a":1,"error":"x"})",
       R"({"a":1})",
       "Row",
       {"error: missing in the bridge (console gives string)"}},
      {R"({"l":[]})", R"({"l":[{"n":1}]})", "Row", {}},
      {R"({"d":{"k1":{"n":1,"x":1}}})",
       R"({"d":{"other":{"n":2,"y":1}}})",
       "Row",
       {"d{}.x: missing in the bridge (console gives number)",
        "d{}.y: in the bridge, not in the console's answer"}},
      {R"({"d":{"k1":{"n":1}}})", R"({"d":{}})", "Row", {}},
      {R"({"k1":{"n":1}})",
       R"({"k2":{"n":"1"}})",
       "Record<string, Item>",
       {"{}.n: console gives number, bridge has string"}},
      {R"([{"a":1,"l":[{"n":1}]}])",
       R"([{"a":1,"l":[{"n":"1"}]}])",
       "Row[]",
       {"[].l[].n: console gives number, bridge has string"}},
      {R"("text")", R"({"a":1})", "string", {"(answer): console gives string, bridge has object"}},
  };
  for (const Case& c : cases) {
    auto console = base::ParseJSON(c.console);
    auto bridge = base::ParseJSON(c.bridge);
    ASSERT_TRUE(console && bridge) << c.console << " / " << c.bridge;
    EXPECT_EQ(ShapeDiffs(*console, *bridge, c.type, decls), c.want)
        << c.console << " / " << c.bridge;
  }
}

base::Result<std::string> ReadText(const char* path) {
  std::ifstream in(path);
  if (!in) return base::Errorf("cannot read %s", path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A hand-written row against the page's declarations alone: every member
// declared, every required member present, each of the declared JSON type.
void CheckDeclared(const JsonValue& v, const std::string& declared, const std::string& path,
                   const Declarations& decls, std::vector<std::string>& diffs) {
  const std::string where = path.empty() ? "(answer)" : path;
  const std::string type = Bare(declared);
  if (v.IsNull() || type.empty() || type == "unknown") return;
  auto want = [&](Kind k) {
    if (v.kind() != k) {
      diffs.push_back(where + ": declared " + type + ", bridge has " + KindName(v.kind()));
    }
  };
  static const std::string kRecord = "Record<string, ";
  if (type == "string") return want(Kind::kString);
  if (type == "number") return want(Kind::kNumber);
  if (type == "boolean") return want(Kind::kBool);
  if (type == "void") return want(Kind::kNull);
  if (type.ends_with("[]")) {
    want(Kind::kArray);
    for (const JsonValue& item : v.Items()) {
      CheckDeclared(item, type.substr(0, type.size() - 2), path + "[]", decls, diffs);
    }
    return;
  }
  if (type.starts_with(kRecord) && type.ends_with(">")) {
    want(Kind::kObject);
    for (const auto& m : v.Members()) {
      CheckDeclared(m.value, type.substr(kRecord.size(), type.size() - kRecord.size() - 1),
                    path + "{}", decls, diffs);
    }
    return;
  }
  auto record = decls.find(type);
  if (record == decls.end()) return;
  want(Kind::kObject);
  for (const auto& m : v.Members()) {
    auto d = record->second.find(m.name);
    if (d == record->second.end()) {
      diffs.push_back(Join(path, m.name) + ": not a member of " + type);
    } else {
      CheckDeclared(m.value, d->second.type, Join(path, m.name), decls, diffs);
    }
  }
  for (const auto& [name, d] : record->second) {
    if (!d.optional && v.Find(name) == nullptr) {
      diffs.push_back(Join(path, name) + ": required by " + type + ", not in the bridge");
    }
  }
}

class BridgeRowsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAllPrivate(Path("tmp")));
    tmpdir_.emplace(Path("tmp"));
    rig_ = std::make_unique<WorkspaceRig>(dir_.path());
    ASSERT_TRUE(CompilePatterns());
    auto started = testing::ModelServer::Start({});
    ASSERT_TRUE(started) << started.error().Message();
    model_ = std::move(*started);
    ASSERT_TRUE(WriteConsoleConfig(dir_.path(), [&](DesktopConfig& c) {
      c.AI = {"local", model_->URL() + "/v1", "m", false, false};
    }));
    auto console = StartConsoleApp(dir_.path());
    ASSERT_TRUE(console) << console.error().Message();
    app_ = std::move(console->app);
    access_ = std::move(console->access);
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
    if (rig_) {
      EXPECT_TRUE(rig_->StopServing());
    }
  }

  std::string Path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }

  TempDir dir_;
  std::optional<TMPDIRScope> tmpdir_;
  std::unique_ptr<WorkspaceRig> rig_;
  std::unique_ptr<testing::ModelServer> model_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Access> access_;
  std::string inst_;
};

const MethodRow* FindMethod(std::string_view name) {
  for (const MethodRow& r : methodTable()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

std::string Member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = v.Find(name);
  return m ? m->Text() : std::string();
}

// Every row in the order the page would call it, so a row's arguments can
// name what an earlier row answered (a shell, a tunnel, a conversation).
TEST_F(BridgeRowsE2ETest, BuiltRowsAnswerInTheBridgesShape) {
  auto bridge_text = ReadText(QUARRIX_BRIDGE_JSON);
  ASSERT_TRUE(bridge_text) << bridge_text.error().Message();
  auto bridge_doc = base::ParseJSON(*bridge_text);
  ASSERT_TRUE(bridge_doc) << bridge_doc.error().Message();
  auto declarations_text = ReadText(QUARRIX_PAGE_DECLARATIONS);
  ASSERT_TRUE(declarations_text) << declarations_text.error().Message();
  const Declarations decls = ParseDeclarations(*declarations_text);
  ASSERT_TRUE(decls.contains("DesktopConfig"));
  const JsonValue* answers = bridge_doc->Find("answers");
  ASSERT_NE(answers, nullptr);

  std::map<std::string, JsonValue> got;  // each row's answer, for later rows
  auto inst = [this] { return Quote(inst_); };
  auto from = [&got](const std::string& row, std::string_view member) {
    return Quote(Member(got[row], member));
  };
  // The conversation and the approval of the proposal an earlier row showed.
  auto decide = [&](const std::string& row) {
    const JsonValue* proposal = got[row].Find("proposal");
    return "[" + from(row, "conversation_id") + "," +
           Quote(proposal ? Member(*proposal, "approval_id") : "") + "]";
  };
  const std::string local =
      R"({"mode":"local","endpoint":)" + Quote(model_->URL() + "/v1") + R"(,"model":"m"})";
  const std::string kProfileID(32, 'a');
  const std::string profile = R"({"id":)" + Quote(kProfileID) +
                              R"(,"name":"lab","mode":"local","endpoint":)" +
                              Quote(model_->URL() + "/v1") + R"(,"model":"m"})";
  // A device-bound step that lists a folder unasked and proposes the same
  // command twice: approved once, then as a plan, whose next step proposes it
  // again for the rejection; a device-less step answers in text.
  const std::string echo =
      "{\"device_instance\":" + Quote(inst_) + ",\"argv\":[\"/bin/sh\",\"-c\",\"echo hi\"]}";
  model_->Push(testing::ToolCallAnswer(
      {{"c1", "file_list",
        "{\"device_instance\":" + Quote(inst_) + ",\"path\":" + Quote(rig_->device_root) + "}"},
       {"c2", "exec", echo},
       {"c3", "exec", echo}},
      "looking"));
  model_->Push(testing::ToolCallAnswer({{"c4", "exec", echo}}, "once more"));
  model_->Push(testing::TextAnswer("all quiet"));
  // A listing with an entry, so the entries' shape is compared too.
  std::ofstream(rig_->Remote("report.txt")) << "ok\n";

  struct Row {
    std::string method;
    std::function<std::string()> args;
  };
  const std::vector<Row> rows = {
      {"Unlock", [] { return "[]"; }},
      {"AcknowledgeUpdateStartup", [] { return "[]"; }},
      {"GetConfig", [] { return "[]"; }},
      {"SaveConfig", [&] { return "[" + base::EncodeJSON(got["GetConfig"]) + "]"; }},
      {"GetNativeSSHAccess", [] { return "[]"; }},
      {"GetRelayInterfaces", [] { return "[]"; }},
      {"GetAIProviders", [] { return "[]"; }},
      {"GetDashboard", [] { return "[]"; }},
      {"GetFleetPresence", [] { return "[]"; }},
      {"GetExternalAIAuthorizations", [] { return "[]"; }},
      {"GetChecks", [] { return "[]"; }},
      {"SwitchWorkspace", [&] { return "[" + inst() + "]"; }},
      {"SetWorkspaceConnectionInterest", [&] { return "[" + inst() + ",true]"; }},
      {"RecordDeviceUse", [&] { return "[" + inst() + "]"; }},
      {"GetDeviceMetrics", [&] { return "[" + inst() + "]"; }},
      {"GetFleetMetrics", [] { return "[]"; }},
      {"GetDeviceTraffic", [&] { return "[" + inst() + "]"; }},
      {"ListRemoteDirectoryForDevice",
       [&] { return "[" + inst() + "," + Quote(rig_->device_root) + "]"; }},
      {"StartShellForDevice", [&] { return "[" + inst() + ",24,80]"; }},
      {"WriteShell", [&] { return "[" + from("StartShellForDevice", "id") + ",\"eA==\"]"; }},
      {"ResizeShell", [&] { return "[" + from("StartShellForDevice", "id") + ",30,100]"; }},
      {"StopShell", [&] { return "[" + from("StartShellForDevice", "id") + "]"; }},
      {"StartTunnelForDevice",
       [&] { return "[" + inst() + ",\"127.0.0.1:0\"," + Quote(rig_->echo.Address()) + ",5]"; }},
      {"StopTunnel", [&] { return "[" + from("StartTunnelForDevice", "id") + "]"; }},
      {"VerifyAllDevices", [] { return "[]"; }},
      // After a verification, so each map holds an entry to compare.
      {"GetConnectionEvidence", [] { return "[]"; }},
      {"GetConnectionStates", [] { return "[]"; }},
      {"RefreshNetworkTopology", [] { return "[]"; }},
      {"CancelNetworkTopology", [] { return "[]"; }},
      {"GetAIOperatorContext", [&] { return "[" + inst() + "]"; }},
      {"AIChatForDevice", [&] { return "[\"\"," + inst() + ",\"check the disk\"]"; }},
      {"ApproveAITool", [&] { return decide("AIChatForDevice"); }},
      {"ApproveAITask", [&] { return decide("ApproveAITool"); }},
      {"AIChat", [] { return R"(["","anything new?"])"; }},
      {"RejectAITool", [&] { return decide("ApproveAITask"); }},
      {"ListAIHistory", [&] { return "[" + inst() + "]"; }},
      {"OpenAIHistory",
       [&] { return "[" + inst() + "," + from("AIChatForDevice", "history_id") + "]"; }},
      {"RenameAIHistory",
       [&] { return "[" + inst() + "," + from("AIChatForDevice", "history_id") + ",\"disk\"]"; }},
      {"DeleteAIHistory",
       [&] { return "[" + inst() + "," + from("AIChatForDevice", "history_id") + "]"; }},
      // The settings view's rows; a change ends the conversations above.
      {"GetAISettings", [] { return "[]"; }},
      {"SaveAISettings", [&] { return "[" + local + "]"; }},
      {"SaveAISettingsWithKey", [&] { return "[" + local + ",\"sk-1\"]"; }},
      {"SetAIAPIKey", [] { return R"(["sk-2"])"; }},
      {"DeleteAIAPIKey", [] { return "[]"; }},
      {"SaveAIProvider", [&] { return "[" + profile + ",\"sk-3\"]"; }},
      {"SelectAIProviderForDevice", [&] { return "[" + inst() + "," + Quote(kProfileID) + "]"; }},
      {"DeleteAIProviderKey", [&] { return "[" + Quote(kProfileID) + "]"; }},
      {"DeleteAIProvider", [&] { return "[" + Quote(kProfileID) + "]"; }},
      {"RetireDevice", [&] { return "[" + inst() + "]"; }},
      // The update view of a console that has not checked yet.
      {"GetDesktopUpdate", [] { return "[]"; }},
      // The account of a console that never signed in: nothing is asked.
      {"GetOpsAccount", [] { return "[]"; }},
      {"GetInstallationServiceLabel", [] { return "[]"; }},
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
    const MethodRow* method = FindMethod(row.method);
    ASSERT_NE(method, nullptr);
    // A call that answers nothing must not answer something on the page.
    if (method->result == "void" && !result->IsNull()) {
      ADD_FAILURE() << row.method << ": answers nothing, the bridge has "
                    << base::EncodeJSON(*result);
    }
    auto diffs = ShapeDiffs(*doc, *result, method->result, decls);
    for (const std::string& d : diffs) ADD_FAILURE() << row.method << ": " << d;
    // The whole answer once, to write the row from.
    if (!diffs.empty()) std::cout << "console answer " << row.method << " " << *answer << "\n";
  }
  // A row the console has built is checked here as soon as the bridge holds
  // it; only rows of subsystems not built yet stay written by hand.
  std::set<std::string> checked;
  for (const Row& row : rows) checked.insert(row.method);
  for (const auto& m : answers->Members()) {
    const MethodRow* built = FindMethod(m.name);
    if (built == nullptr) {
      ADD_FAILURE() << m.name << ": the bridge answers a method the console does not have";
    } else if (built->missing.empty() && !checked.contains(m.name)) {
      ADD_FAILURE() << m.name << ": built, but its bridge row is not checked here";
    }
  }
  EXPECT_EQ(Member(got["AIChatForDevice"], "phase"), "awaiting_approval");
  EXPECT_NE(got["AIChatForDevice"].Find("proposal"), nullptr);
  EXPECT_EQ(Member(got["ApproveAITool"], "phase"), "awaiting_approval");
  EXPECT_EQ(Member(got["ApproveAITask"], "phase"), "awaiting_approval");
  EXPECT_EQ(Member(got["RejectAITool"], "phase"), "stopped");
}

// Rows of subsystems not built yet cannot be asked of the console; they are
// held against the page's declarations of their records instead. Every row
// answers today, so this holds whatever row a later change leaves unbuilt.
TEST(BridgeShapeTest, HandWrittenRowsMatchTheirDeclarations) {
  auto bridge_text = ReadText(QUARRIX_BRIDGE_JSON);
  ASSERT_TRUE(bridge_text) << bridge_text.error().Message();
  auto bridge_doc = base::ParseJSON(*bridge_text);
  ASSERT_TRUE(bridge_doc) << bridge_doc.error().Message();
  auto declarations_text = ReadText(QUARRIX_PAGE_DECLARATIONS);
  ASSERT_TRUE(declarations_text) << declarations_text.error().Message();
  const Declarations decls = ParseDeclarations(*declarations_text);
  const JsonValue* answers = bridge_doc->Find("answers");
  ASSERT_NE(answers, nullptr);
  size_t unbuilt = 0;
  for (const auto& m : answers->Members()) {
    const MethodRow* method = FindMethod(m.name);
    if (method == nullptr || method->missing.empty()) continue;
    unbuilt++;
    const JsonValue* result = m.value.Find("result");
    if (result == nullptr) continue;  // a scripted failure
    std::vector<std::string> diffs;
    CheckDeclared(*result, method->result, "", decls, diffs);
    for (const std::string& d : diffs) ADD_FAILURE() << m.name << ": " << d;
  }
  std::printf("%zu recorded rows of subsystems not built\n", unbuilt);
}

}  // namespace
}  // namespace quarrix::desktop
