// Outside AI tools end to end: the console's local service reached through
// its real socket by the test client, grants made and approvals decided
// through the page's methods, operations run on the test device over the
// loopback relay, and their records read back from the signed audit log.
// One device and one console serve every case of this binary.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/aiauth/policy.h"
#include "internal/aiauth/server.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "testing/eventually.h"
#include "testing/network/broker.h"
#include "testing/services/aicli/aicli.h"
#include "tests/rig/console_rig.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
namespace aicli = quarrix::testing::aicli;
using namespace std::chrono_literals;

// The policy file lies under the account database's home: before any
// thread starts, this binary enters a mount namespace of its own with a
// fresh folder over that home, so nothing real is written.
const std::string kAccountHome = testing::EnterPrivateHome();

// $HOME and the temporary folder are this binary's own, set before any
// thread starts; $HOME differs from the account database's home.
struct Environment {
  // Runs during static initialization, before main and gtest start, so code that later reads HOME
  // or TMPDIR sees the private folders. mkdtemp replaces the XXXXXX in place, which is why the
  // template is a writable array rather than a string literal.
  Environment() {
    char tmpl[] = "/tmp/qxai-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root + "/home";
    tmp = root + "/tmp";
    fs::create_directories(home);
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~Environment() {
    // The error_code overload keeps remove_all from reporting a failure by exception, which in a
    // destructor at process exit would end the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root, home, tmp;
};
// Defined after kAccountHome on purpose: globals of one translation unit are initialized in order
// of definition, so the private account home is entered before HOME is changed and any folder is
// made.
const Environment kEnv;

// Lowers the console's download limit so that its edge can be tested with tiny files: 1024 bytes
// must pass and 1025 must be refused.
constexpr int64_t kDownloadLimit = 1024;

class ExternalAIE2E : public ::testing::Test {
 protected:
  // Builds the shared console and device once, in dependent steps: config, console, pairing,
  // device selection, serving, then startup. A failed ASSERT leaves this function at that point,
  // so later members of Shared stay empty; SetUp and TearDownTestSuite have to cope with a
  // half-filled s_.
  static void SetUpTestSuite() {
    // Without a private home s_ stays null: SetUp then skips each case and the teardown has
    // nothing to release.
    if (kAccountHome.empty()) return;
    s_ = new Shared;
    Shared& s = *s_;
    fs::create_directories(kEnv.root + "/rig");
    s.rig = std::make_unique<WorkspaceRig>(kEnv.root + "/rig");
    ASSERT_TRUE(CompilePatterns());
    auto def = aiauth::DefaultConfigPath();
    ASSERT_TRUE(def) << def.error().Message();
    s.config = *def;
    // The config must be on disk before StartConsoleApp, which is given the same path.
    ASSERT_TRUE(WriteConsoleConfig(kEnv.root, {}, s.config));
    fs::create_directories(kEnv.home + "/.local/bin");
    // Puts the client program where the generated instructions are expected to find it;
    // InstructionsNameTheProgramByItsQuotedPath looks for exactly this path.
    fs::copy_file(QUARRIX_TEST_AICLI, kEnv.home + "/.local/bin/quarrix");
    Hooks hooks;
    // Has to run before hooks is moved into the options below.
    UseExternalAI(hooks);
    auto console = StartConsoleApp(kEnv.root, {.configPath = s.config,
                                               .home = kEnv.home,
                                               .externalAIDownloadLimit = kDownloadLimit,
                                               .hooks = std::move(hooks)});
    ASSERT_TRUE(console) << console.error().Message();
    // app and access must be stored before pairing, since the callback passed to Pair goes through
    // Page, which dereferences s_->access.
    s.app = std::move(console->app);
    s.access = std::move(console->access);
    auto inst = s.rig->Pair(
        *s.app, [](std::string_view m, std::string_view a) { return Page(m, a); }, "edge",
        s.rig->FullGrant(), s.rig->relay->URL());
    ASSERT_TRUE(inst) << inst.error().Message();
    s.inst = *inst;
    ASSERT_TRUE(Page("SelectDevice", "[" + Quote(s.inst) + "]"));
    ASSERT_TRUE(s.rig->Serve(false));
    // The service's endpoint file and socket are looked up only after Startup. ReadEndpoint turns
    // the endpoint file into the socket path that Call connects to.
    s.app->Startup(base::Context::Background());
    auto endpoint = aiauth::EndpointPath();
    ASSERT_TRUE(endpoint) << endpoint.error().Message();
    s.endpoint = *endpoint;
    auto sock = aicli::ReadEndpoint(s.endpoint);
    ASSERT_TRUE(sock) << sock.error().Message();
    s.socket = *sock;
  }
  // Releases in a fixed order: the console first, then the connection pool, then the device's
  // serving side, so the device is still there while its clients go away. The rig may be null if
  // the suite setup stopped early.
  static void TearDownTestSuite() {
    if (!s_) return;
    s_->app.reset();
    admincore::CurrentPackage()->Pool().Close();
    if (s_->rig) {
      EXPECT_TRUE(s_->rig->StopServing());
    }
    delete s_;
    s_ = nullptr;
  }
  // Separates two situations: a host without mount namespaces skips the case, while a suite setup
  // that stopped before the console was stored fails it.
  void SetUp() override {
    if (kAccountHome.empty()) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_NE(s_, nullptr);
    ASSERT_NE(s_->app, nullptr);
  }

  // args is the JSON text of an array of positional arguments, for example ["<id>",true] to
  // approve an operation.
  static base::Result<std::string> Page(std::string_view method, std::string_view args) {
    return CallMethod(*s_->access, method, args);
  }
  static App& app() { return *s_->app; }
  static const std::string& inst() { return s_->inst; }

  // Enables authorization through the page.
  static void Enable(bool on) {
    // Sends default_hours as 0, which the console stores as 3, as the policy file check in the
    // first case shows. The ASSERT below returns from this helper alone; the calling case goes on
    // unless it checks for failure itself.
    auto saved =
        Page("SaveExternalAISettings",
             std::string("[{\"enabled\":") + (on ? "true" : "false") + ",\"default_hours\":0}]");
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  // A new grant through the page: its code and ID.
  static std::pair<std::string, std::string> Grant(const std::string& permission) {
    // The arguments are the list of devices, the permission, the lifetime in hours and a text. The
    // lifetime of 1 hour outlasts a case; 0 would mean until revoked.
    auto made = Page("CreateExternalAIAuthorization",
                     "[[" + Quote(inst()) + "]," + Quote(permission) + ",1,\"tests\"]");
    EXPECT_TRUE(made) << made.error().Message();
    // If the page call failed, the fallback {} has neither member, so the caller gets two empty
    // strings. EXPECT is used above because gtest's ASSERT macros need a function that returns
    // void.
    auto doc = base::ParseJSON(made.value_or("{}"));
    const base::JsonValue* code = doc->Find("code");
    const base::JsonValue* grant = doc->Find("grant");
    if (!code || !grant) return {};
    return {code->Text(), grant->Find("id")->Text()};
  }
  // One call through the socket; the parsed reply.
  static base::JsonValue Call(const std::string& code, const std::string& request) {
    // The deadline bounds a stuck service at 60 seconds. Call also runs on std::async threads, so
    // it keeps its context local and uses only the shared socket path.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto reply = aicli::Call(ctx, s_->socket, code, request);
    cancel();
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return {};
    // Refusals also arrive with status 200 and are told apart by the error member of the body,
    // which ErrorCode reads. A different status is therefore a failure in its own right.
    EXPECT_EQ(reply->status, 200) << reply->body;
    auto doc = base::ParseJSON(reply->body);
    EXPECT_TRUE(doc) << reply->body;
    return doc.value_or(base::JsonValue());
  }
  // Gives an empty string when the reply has no error member, so a comparison with a code also
  // fails cleanly for a successful reply.
  static std::string ErrorCode(const base::JsonValue& resp) {
    const base::JsonValue* e = resp.Find("error");
    return e ? e->Find("code")->Text() : "";
  }
  // rest holds further members without braces or a leading comma: Req("exec",
  // "\"argv\":[\"true\"]") gives {"operation":"exec","instance":"<inst>","argv":["true"]}. The
  // closing brace must remain the last character, because callers cut it off to append
  // approval_id.
  static std::string Req(std::string_view op, std::string_view rest = "") {
    return "{\"operation\":" + Quote(op) + ",\"instance\":" + Quote(inst()) +
           (rest.empty() ? "" : ",") + std::string(rest) + "}";
  }
  // The outside-AI records of a grant, oldest first.
  static std::vector<audit::Record> Records(const std::string& grant_id) {
    auto all = app().core().currentClient()->Audit(1000);
    EXPECT_TRUE(all) << all.error().Message();
    std::vector<audit::Record> out;
    for (const audit::Record& r : all.value_or(std::vector<audit::Record>{})) {
      // All cases share one device and its log, so filtering by grant keeps the counts of one case
      // free of the others' records.
      if (r.Type == "ai-tool" && r.AuthorizationID == grant_id) out.push_back(r);
    }
    // Callers index into the result, such as records[0] for started and records[1] for the
    // outcome, so the order by Sequence matters.
    std::sort(out.begin(), out.end(), [](const audit::Record& a, const audit::Record& b) {
      return a.Sequence < b.Sequence;
    });
    return out;
  }
  // Lists TMPDIR, which belongs to this binary alone; whatever is found there after a transfer was
  // left by this process.
  static std::vector<std::string> TransferLeftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(kEnv.tmp)) out.push_back(e.path().filename());
    return out;
  }

  // State of the whole suite, since gtest makes a new fixture object for each case. Members are
  // destroyed in reverse order, so rig, declared first, goes last.
  struct Shared {
    std::unique_ptr<WorkspaceRig> rig;
    std::unique_ptr<App> app;
    std::unique_ptr<Access> access;
    std::string config, inst, endpoint, socket;
  };
  // Null before the suite setup, after the teardown, and throughout when there is no private home.
  static Shared* s_;
};
ExternalAIE2E::Shared* ExternalAIE2E::s_ = nullptr;

TEST_F(ExternalAIE2E, SettingsWritePolicyUnderTheAccountHome) {
  // Starts from off, so that Enable(true) below is a real change of the flag and not a repeated
  // save.
  Enable(false);
  // Switching authorization on stops the outside brokers of this user;
  // saving it on again stops nothing.
  const std::string brokers = kEnv.home + "/.quarrix-core";
  fs::create_directories(brokers);
  ::chmod(brokers.c_str(), 0700);
  // The broker has to listen before authorization is switched on, or it would miss the stop
  // message that is counted below.
  auto broker = testing::TestBroker::Start(brokers + "/aaaaaaaaaaaa", {});
  ASSERT_TRUE(broker) << broker.error().Message();
  Enable(true);
  ASSERT_EQ((*broker)->Seen().size(), 1u);
  EXPECT_EQ((*broker)->Seen()[0].control, "stop");
  Enable(true);
  EXPECT_EQ((*broker)->Seen().size(), 1u);

  const std::string policy = kAccountHome + "/.config/quarrix/desktop/ai-policy.json";
  // Compares the whole file, so an added or reordered member fails here. The 3 is what the 0 sent
  // by Enable was stored as.
  EXPECT_EQ(ReadAll(policy), R"({"ai_authorization":{"enabled":true,"default_hours":3}})");
  // HOME differs from the account's home, so this proves that the policy path is not taken from
  // the environment variable.
  EXPECT_FALSE(fs::exists(kEnv.home + "/.config/quarrix/desktop/ai-policy.json"));
  auto view = Page("GetExternalAIAuthorizations", "[]");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->starts_with(R"({"settings":{"enabled":true,"default_hours":3},"grants":)"))
      << *view;
  // An error member would mean the service is not running; the second-console case shows the
  // matching error field filled.
  EXPECT_EQ(view->find("\"error\""), std::string::npos) << *view;
}

TEST_F(ExternalAIE2E, ApprovalRoundTripThroughThePage) {
  Enable(true);
  auto [code, grant] = Grant("write");
  ASSERT_FALSE(code.empty());
  // The instructions name the program by its quoted path.
  const std::string exec =
      Req("exec", R"("argv":["/bin/sh","-c","cat; echo done >&2"],"stdin":)" +
                      Quote(base::Base64Encode(base::AsBytes(std::string_view("hello")))));
  // The first call runs nothing and returns an approval to decide. Once approved, cat copies the
  // decoded stdin to stdout and echo writes to stderr, so both streams can be checked apart.
  base::JsonValue asked = Call(code, exec);
  ASSERT_EQ(ErrorCode(asked), "approval_required") << base::EncodeJSON(asked);
  const base::JsonValue* approval = asked.Find("approval");
  ASSERT_NE(approval, nullptr);
  const std::string id = approval->Find("id")->Text();
  EXPECT_EQ(approval->Find("content_preview")->Text(), "hello");
  // Asked again before the decision: the same approval.
  EXPECT_EQ(Call(code, exec).Find("approval")->Find("id")->Text(), id);

  ASSERT_TRUE(Page("DecideExternalAIOperation", "[" + Quote(id) + ",true]"));
  // Repeats the request unchanged apart from the approval: the last brace is dropped and the
  // member appended, so a request ending in "aGVsbG8="} now ends in
  // "aGVsbG8=","approval_id":"<id>"}.
  const std::string approved =
      exec.substr(0, exec.size() - 1) + ",\"approval_id\":" + Quote(id) + "}";
  base::JsonValue ran = Call(code, approved);
  ASSERT_TRUE(ran.Find("ok")->AsBool()) << base::EncodeJSON(ran);
  const base::JsonValue* result = ran.Find("result");
  EXPECT_EQ(result->Find("stdout")->Text(), "hello");
  EXPECT_EQ(result->Find("stderr")->Text(), "done\n");
  EXPECT_EQ(result->Find("exit_code")->Text(), "0");
  EXPECT_EQ(ErrorCode(Call(code, approved)), "approval_invalid") << "used once";

  std::vector<audit::Record> records = Records(grant);
  // Five steps led here: two requests for approval, the decision, one run and one refused reuse.
  // Two records show that only the run was logged, once at its start and once at its end.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Result, "started");
  EXPECT_EQ(records[1].Result, "completed");
  EXPECT_EQ(records[0].Action, "exec");
  EXPECT_EQ(records[0].RequestID.size(), 22u);
  EXPECT_EQ(records[0].RequestID, records[1].RequestID);
  EXPECT_EQ(grant.size(), 22u);

  // A command that exits 3: the whole document and a failed record.
  const std::string three = Req("exec", R"("argv":["/bin/sh","-c","exit 3"])");
  std::string three_id = Call(code, three).Find("approval")->Find("id")->Text();
  ASSERT_TRUE(Page("DecideExternalAIOperation", "[" + Quote(three_id) + ",true]"));
  // A nonzero exit gives both an error and a result, so the caller still gets the exit code and
  // output.
  base::JsonValue exited =
      Call(code, three.substr(0, three.size() - 1) + ",\"approval_id\":" + Quote(three_id) + "}");
  EXPECT_EQ(exited.Find("error")->Find("message")->Text(), "remote command exited 3");
  EXPECT_EQ(exited.Find("result")->Find("exit_code")->Text(), "3");
  records = Records(grant);
  // Two records from the first command plus two from this one; index 3 is the outcome of the
  // second.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].Result, "failed");
}

TEST_F(ExternalAIE2E, InstructionsNameTheProgramByItsQuotedPath) {
  Enable(true);
  // Calls the page directly instead of using Grant, because this case needs a lifetime of 0 and
  // the full reply with its instructions.
  auto made = Page("CreateExternalAIAuthorization", "[[" + Quote(inst()) + "],\"read\",0,\"\"]");
  ASSERT_TRUE(made) << made.error().Message();
  aiauth::Created created;
  ASSERT_TRUE(base::FromJSON(*made, created)) << *made;
  EXPECT_TRUE(created.Grant.ExpiresAt.empty()) << "0 hours: until revoked";
  const std::string program =
      "'" + kEnv.home + "/.local/bin/quarrix' ai --grant '" + created.Code + "'";
  size_t uses = 0;
  // Counts the occurrences by searching again one character past each hit until find returns npos.
  for (size_t at = created.Instructions.find(program); at != std::string::npos;
       at = created.Instructions.find(program, at + 1)) {
    uses++;
  }
  EXPECT_EQ(uses, 4u) << created.Instructions;
  // Complements the count: no example may fall back to the bare program name, which would depend
  // on the reader's PATH.
  EXPECT_EQ(created.Instructions.find(" quarrix ai"), std::string::npos) << created.Instructions;
}

TEST_F(ExternalAIE2E, ASecondConsoleShowsWhyItServesNoOne) {
  Enable(true);
  auto [code, grant] = Grant("read");
  Hooks hooks;
  UseExternalAI(hooks);
  // Uses the same config and home as the running console, so both compete for one service. No page
  // access is created for it; its view is read straight from externalAI().
  auto second = App::NewAppWith({.configPath = s_->config, .home = kEnv.home, .hooks = hooks});
  ASSERT_TRUE(second) << second.error().Message();
  (*second)->Startup(base::Context::Background());
  ExternalAIView view = (*second)->externalAI().GetExternalAIAuthorizations();
  EXPECT_EQ(view.Error, "another Sorvenet AI authorization service is running");
  // Its grants are still listed; the first console still serves.
  ASSERT_TRUE(view.Grants);
  EXPECT_TRUE(std::any_of(view.Grants->begin(), view.Grants->end(),
                          [&](const aiauth::Grant& g) { return g.ID == grant; }));
  (*second)->Shutdown(base::Context::Background());
  second->reset();
  EXPECT_TRUE(Call(code, R"({"operation":"devices"})").Find("ok")->AsBool());
}

TEST_F(ExternalAIE2E, ReadOnlyGrantsAndSensitiveReads) {
  Enable(true);
  auto [code, grant] = Grant("read");
  WriteMode(s_->rig->Remote("notes.txt"), "remote text");
  WriteMode(s_->rig->Remote(".env"), "SECRET=1");
  // A read grant is refused outright with read_only; no approval is offered that could widen it.
  EXPECT_EQ(ErrorCode(Call(code, Req("exec", R"("argv":["true"])"))), "read_only");
  base::JsonValue read =
      Call(code, Req("file.read", "\"path\":" + Quote(s_->rig->Remote("notes.txt"))));
  ASSERT_TRUE(read.Find("ok")->AsBool()) << base::EncodeJSON(read);
  EXPECT_EQ(read.Find("result")->Find("content")->Text(), "remote text");
  // The permission covers reading, yet .env still needs a decision, unlike notes.txt in the same
  // folder.
  base::JsonValue sensitive =
      Call(code, Req("file.read", "\"path\":" + Quote(s_->rig->Remote(".env"))));
  ASSERT_EQ(ErrorCode(sensitive), "approval_required");
  // The approval for a sensitive read must carry neither a preview nor a hash, since either would
  // disclose something about the content before the decision.
  EXPECT_EQ(sensitive.Find("approval")->Find("content_preview"), nullptr);
  EXPECT_EQ(sensitive.Find("approval")->Find("content_sha256"), nullptr);
  base::JsonValue devices = Call(code, R"({"operation":"devices"})");
  ASSERT_TRUE(devices.Find("ok")->AsBool()) << base::EncodeJSON(devices);
  EXPECT_EQ(devices.Find("result")->Find("permission")->Text(), "read");
}

TEST_F(ExternalAIE2E, UploadsAndDownloadsLeaveNoTemporaryFile) {
  Enable(true);
  auto [code, grant] = Grant("write");
  // Runs a request to its final reply. When the first reply is anything but approval_required it
  // is returned as is, so a refusal reaches the caller's checks.
  auto approveAndRun = [&](const std::string& req) {
    base::JsonValue asked = Call(code, req);
    if (ErrorCode(asked) != "approval_required") return asked;
    const std::string id = asked.Find("approval")->Find("id")->Text();
    EXPECT_TRUE(Page("DecideExternalAIOperation", "[" + Quote(id) + ",true]"));
    return Call(code, req.substr(0, req.size() - 1) + ",\"approval_id\":" + Quote(id) + "}");
  };
  // The edges of the accepted range: empty, a single byte, and exactly the download limit. An
  // empty file must come back as 0 bytes, not as an error.
  for (size_t n : {size_t(0), size_t(1), size_t(kDownloadLimit)}) {
    const std::string data(n, 'u');
    const std::string remote = s_->rig->Remote("up-" + std::to_string(n));
    base::JsonValue up = approveAndRun(
        Req("file.upload", "\"path\":" + Quote(remote) + ",\"data\":" +
                               Quote(base::Base64Encode(base::AsBytes(std::string_view(data))))));
    ASSERT_TRUE(up.Find("ok")->AsBool()) << n << base::EncodeJSON(up);
    // The test device shares this machine's file system, so the uploaded file can be read directly
    // and compared without another remote call.
    EXPECT_EQ(ReadAll(remote), data);
    base::JsonValue down = Call(code, Req("file.download", "\"path\":" + Quote(remote)));
    ASSERT_TRUE(down.Find("ok")->AsBool()) << n << base::EncodeJSON(down);
    // bytes counts the file's own size, not the encoded text: for 1024 bytes it is 1024, while the
    // Base64 data has 1368 characters.
    EXPECT_EQ(down.Find("result")->Find("bytes")->Text(), std::to_string(n));
    EXPECT_EQ(base::Base64Decode(down.Find("result")->Find("data")->Text()).value(),
              base::Bytes(data.begin(), data.end()));
  }
  // One byte past the lowered limit, so 1025 bytes. Together with the folder it covers both
  // reasons for refusal, which share one message.
  WriteMode(s_->rig->Remote("big"), std::string(kDownloadLimit + 1, 'b'));
  fs::create_directories(s_->rig->Remote("folder"));
  for (const char* name : {"big", "folder"}) {
    base::JsonValue refused =
        Call(code, Req("file.download", "\"path\":" + Quote(s_->rig->Remote(name))));
    EXPECT_EQ(refused.Find("error")->Find("message")->Text(),
              "download requires a regular file up to 32 MiB")
        << name;
  }
  std::vector<audit::Record> records = Records(grant);
  ASSERT_FALSE(records.empty());
  // A refused download is still logged, with failed as its outcome.
  EXPECT_EQ(records.back().Result, "failed");
  // The upload limit belongs to the request format: one byte past it is
  // refused before anything runs.
  const std::string over(32 * 1024 * 1024 + 1, 'o');
  // Sent with Call and not approveAndRun, because the refusal has to come before an approval is
  // even offered. The size is 33554433 bytes; the lowered download limit plays no part, as uploads
  // have their own.
  base::JsonValue too_big = Call(
      code,
      Req("file.upload", "\"path\":" + Quote(s_->rig->Remote("over")) + ",\"data\":" +
                             Quote(base::Base64Encode(base::AsBytes(std::string_view(over))))));
  EXPECT_EQ(ErrorCode(too_big), "invalid_request");
  EXPECT_FALSE(fs::exists(s_->rig->Remote("over")));
  // Checked last, so it covers the successful, the refused and the oversized transfers together.
  EXPECT_EQ(TransferLeftovers(), std::vector<std::string>{});
}

TEST_F(ExternalAIE2E, ABindingChangeFailsEveryCallOfTheGrant) {
  Enable(true);
  auto [code, grant] = Grant("read");
  ASSERT_TRUE(Call(code, R"({"operation":"devices"})").Find("ok")->AsBool());
  // The tunnel permission is part of the device's binding.
  const bool tunnel = app().core().GetConfig().Connections[0].TunnelEnabled.value_or(true);
  AppTestPeer::change(app(), [&](DesktopConfig& c) { c.Connections[0].TunnelEnabled = !tunnel; });
  EXPECT_EQ(ErrorCode(Call(code, R"({"operation":"devices"})")), "authorization_changed");
  EXPECT_EQ(ErrorCode(Call(code, Req("inspect"))), "authorization_changed");
  // Restoring the old value is needed for the later cases that share this device. It also shows
  // that the grant is compared with the current binding on use and is not destroyed by a mismatch.
  AppTestPeer::change(app(), [&](DesktopConfig& c) { c.Connections[0].TunnelEnabled = tunnel; });
  EXPECT_TRUE(Call(code, R"({"operation":"devices"})").Find("ok")->AsBool());
}

TEST_F(ExternalAIE2E, RevokeEndsARunningCommand) {
  Enable(true);
  auto [code, grant] = Grant("write");
  // The command creates this file before it sleeps, so its presence proves that the command is
  // running on the device.
  const std::string marker = s_->rig->Remote("running");
  const std::string req =
      Req("exec", "\"argv\":[\"/bin/sh\",\"-c\",\"touch " + marker + "; exec sleep 60\"]");
  const std::string id = Call(code, req).Find("approval")->Find("id")->Text();
  ASSERT_TRUE(Page("DecideExternalAIOperation", "[" + Quote(id) + ",true]"));
  auto running = std::async(std::launch::async, [&] {
    return Call(code, req.substr(0, req.size() - 1) + ",\"approval_id\":" + Quote(id) + "}");
  });
  // Revoking before the command has started would test a refused start instead of the ending of a
  // running command.
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(marker); }, 30s));
  ASSERT_TRUE(Page("RevokeExternalAIAuthorization", "[" + Quote(grant) + "]"));
  // The wait of 30 seconds is shorter than the sleep of 60, so a ready future means the command
  // was cut short, not that it finished.
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  base::JsonValue ended = running.get();
  EXPECT_FALSE(ended.Find("ok")->AsBool());
  std::vector<audit::Record> records = Records(grant);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Result, "failed");
  EXPECT_EQ(ErrorCode(Call(code, R"({"operation":"devices"})")), "authorization_revoked");
}

TEST_F(ExternalAIE2E, TurningAuthorizationOffCancelsRunningOperations) {
  Enable(true);
  auto [code, grant] = Grant("write");
  const std::string started = s_->rig->Remote("toggle-started");
  const std::string release = s_->rig->Remote("toggle-release");
  // The command reports its start through one file and then polls for the other, so the test
  // decides when, or whether, it ends.
  const std::string req =
      Req("exec", "\"argv\":[\"/bin/sh\",\"-c\",\"touch " + started + "; while [ ! -e " + release +
                      " ]; do sleep 0.01; done\"]");
  auto run = [&] {
    // The helper runs twice with the same paths; a marker left from the first run would end the
    // wait below before the second command had started.
    fs::remove(started);
    const std::string id = Call(code, req).Find("approval")->Find("id")->Text();
    EXPECT_TRUE(Page("DecideExternalAIOperation", "[" + Quote(id) + ",true]"));
    // id is copied because it is local to this helper, while the call goes on after the return.
    // code and req belong to the enclosing case and outlive the future.
    auto running = std::async(std::launch::async, [&, id] {
      return Call(code, req.substr(0, req.size() - 1) + ",\"approval_id\":" + Quote(id) + "}");
    });
    EXPECT_TRUE(testing::Eventually([&] { return fs::exists(started); }, 30s));
    return running;
  };
  // Saving the same flag again cancels nothing: the call runs to its end.
  auto kept = run();
  ASSERT_TRUE(Page("SaveExternalAISettings", R"([{"enabled":true,"default_hours":5}])"));
  WriteMode(release, "");
  base::JsonValue finished = kept.get();
  EXPECT_TRUE(finished.Find("ok")->AsBool()) << base::EncodeJSON(finished);
  // Without this the second command would find the file at once and finish by itself, leaving
  // nothing to cancel.
  fs::remove(release);

  auto cut = run();
  Enable(false);
  // The release file is not created this time, so the call can end here only by being cancelled.
  ASSERT_EQ(cut.wait_for(30s), std::future_status::ready);
  base::JsonValue ended = cut.get();
  EXPECT_FALSE(ended.Find("ok")->AsBool());
  EXPECT_EQ(ErrorCode(Call(code, R"({"operation":"devices"})")), "authorization_disabled");
  // Turning authorization back on makes the same code work again: the switch suspends grants but
  // does not revoke them.
  Enable(true);
  EXPECT_TRUE(Call(code, R"({"operation":"devices"})").Find("ok")->AsBool());
}

// Last: the console's shutdown. Sealed for an update it drains the service
// (a running call is answered first); otherwise it closes it at once.
TEST_F(ExternalAIE2E, ShutdownDrainsWhenSealedAndClosesOtherwise) {
  Enable(true);
  auto [code, grant] = Grant("write");
  const std::string started = s_->rig->Remote("drain-started");
  const std::string release = s_->rig->Remote("drain-release");
  const std::string req =
      Req("exec", "\"argv\":[\"/bin/sh\",\"-c\",\"touch " + started + "; while [ ! -e " + release +
                      " ]; do sleep 0.01; done; echo answered\"]");
  const std::string id = Call(code, req).Find("approval")->Find("id")->Text();
  ASSERT_TRUE(Page("DecideExternalAIOperation", "[" + Quote(id) + ",true]"));
  auto running = std::async(std::launch::async, [&] {
    return Call(code, req.substr(0, req.size() - 1) + ",\"approval_id\":" + Quote(id) + "}");
  });
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(started); }, 30s));
  // Must be set before Shutdown begins, since it selects draining over closing at once.
  app().core().setSealed(true);
  // Runs on its own thread because a draining shutdown blocks until the command below is released
  // and answered.
  auto shutdown =
      std::async(std::launch::async, [] { app().Shutdown(base::Context::Background()); });
  // Draining: no new connection is taken, yet the running call goes on.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        // Uses the client directly, since the fixture's Call would count the expected connection
        // failure as a test failure. The short deadline lets a probe that hangs be repeated within
        // the 30 seconds.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
        auto r = aicli::Call(ctx, s_->socket, code, R"({"operation":"devices"})");
        cancel();
        return !r;
      },
      30s));
  // A wait of zero only polls the future: shutdown must still be waiting for the running call at
  // this point.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  WriteMode(release, "");
  base::JsonValue answered = running.get();
  EXPECT_TRUE(answered.Find("ok")->AsBool()) << base::EncodeJSON(answered);
  // The word is printed after the loop, so receiving it proves that the command ran to its end
  // during the drain.
  EXPECT_EQ(answered.Find("result")->Find("stdout")->Text(), "answered\n");
  ASSERT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  // Both files must be gone once shutdown returns, so that a client does not find an endpoint
  // nobody serves.
  EXPECT_FALSE(fs::exists(s_->endpoint));
  EXPECT_FALSE(fs::exists(s_->socket));

  // Started again and not sealed: closed at once, its files gone.
  app().core().setSealed(false);
  // Starts just the service again rather than the whole console. ReadEndpoint below confirms that
  // the files are back, without which the final checks would prove nothing.
  app().externalAI().startExternalAI(base::Context::Background());
  ASSERT_TRUE(aicli::ReadEndpoint(s_->endpoint));
  app().Shutdown(base::Context::Background());
  EXPECT_FALSE(fs::exists(s_->endpoint));
  EXPECT_FALSE(fs::exists(s_->socket));
}

}  // namespace
}  // namespace quarrix::desktop
