// The assistant's cost over the work it wraps: one model step (`Complete`
// over HTTPS to the scripted server) next to a bare POST of the same bytes
// over a connection made the way the client makes it; the model-bound
// redaction of a 512 KiB exec result next to the five credential patterns
// run bare with RE2 over the same bytes; and `exec true` through the tool
// runner (binding check, both audit records, watchdog) next to a bare Exec
// with the same device client, against the test device over the loopback
// relay. Each row reports its median over bounded repetitions.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/patterns.h"
#include "internal/desktop/test_support.h"
#include "internal/desktopai/client.h"
#include "internal/desktopai/redact.h"
#include "internal/transport/httpclient/httpclient.h"
#include "internal/transport/httpproxy/url.h"
#include "testing/services/modelserver.h"
#include "bench/support.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix {
namespace {

using namespace std::chrono_literals;
namespace ai = desktopai;

// Bounds a single operation, not a whole row: Bounded() starts a new two minutes each time it is
// called.
constexpr auto kWait = std::chrono::minutes(2);
constexpr size_t kExecResultSize = 512 * 1024;
// Serves both as the key sent to the model server and as the key handed to modelText. ExecResult
// never contains it, so it adds no match of its own to the redaction row.
const std::string kAPIKey = "sk-bench-" + std::string(32, 'k');

using desktop::Quote;

base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

// A mid-task conversation: the system prompt, the ask, one exec call and
// its few KiB of output.
std::vector<ai::Message> Conversation() {
  // Forty lines of 76 bytes plus the digits of the rule number (70 in all) make a prompt of 3110
  // bytes.
  std::string prompt;
  for (int i = 0; i < 40; i++) {
    prompt += "Rule " + std::to_string(i) +
              ": inspect before changing anything and explain each step to the owner.\n";
  }
  std::string output;
  // The size is tested before a line is added, so the output ends on a whole line at or just past
  // 4096 bytes.
  for (int i = 0; output.size() < 4096; i++) {
    output += "Dec 17 08:00:" + std::to_string(10 + i % 50) + " edge nginx[812]: GET /api/items/" +
              std::to_string(i) + " 200 " + std::to_string(100 + i) + "\n";
  }
  // The ID has to equal the ToolCallID of the tool message below, which is how a chat transcript
  // ties an output to the call that asked for it.
  ai::MessageToolCall call{.ID = "call_1",
                           .Type = "function",
                           .Function = {.Name = "exec",
                                        .Arguments = R"({"argv":["journalctl","-n","60"]})"}};
  return {
      {.Role = "system", .Content = prompt},
      {.Role = "user", .Content = "Why does the web service answer slowly since this morning?"},
      {.Role = "assistant", .Content = "", .ToolCalls = {call}},
      {.Role = "tool", .Content = output, .ToolCallID = "call_1"},
  };
}

// An exec result as the tool runner encodes it: members sorted, stdout of
// service logs with a few credentials among them.
std::string ExecResult() {
  std::string out;
  // Stops at the first line that reaches 523,776 bytes, about 8,600 lines. Each line feed takes
  // two characters once quoted as JSON, so the encoded result ends somewhat above 512 KiB.
  for (int i = 0; out.size() < kExecResultSize - 512; i++) {
    if (i % 997 == 0) {
      out += "curl -H 'Authorization: Bearer abcdefghijklmnop" + std::to_string(i) + "'\n";
    } else if (i % 1499 == 0) {
      out += "export DB_PASSWORD=hunter" + std::to_string(i) + "\n";
    } else if (i % 1999 == 0) {
      out += "fetching https://deploy:pw" + std::to_string(i) + "@git.internal/repo.git\n";
    } else {
      out += "Dec 17 08:00:" + std::to_string(10 + i % 50) + " edge app[4242]: request " +
             std::to_string(i) + " served in " + std::to_string(i % 97) + " ms\n";
    }
  }
  // Quote adds the quotation marks around stdout itself, while those around session_id are part of
  // the raw literals on either side.
  return R"({"curve":"x25519","exit_code":0,"profile":"agent","session_id":")" +
         std::string(32, 'e') + R"(","signal":0,"stderr":"","stdout":)" + Quote(out) +
         R"(,"truncated":false})";
}

// The five credential patterns as the redaction states them, bare.
#define BENCH_SECRET_NAMES                                                     \
  "api[_-]?key|password|passwd|secret|token|access[_-]token|refresh[_-]token|" \
  "client[_-]secret|private[_-]key|relay[_-]token|authorization|client[_-]key[_-]data"
// The expressions are compiled once, when Env is built, so the row that uses them times matching
// and replacing only.
struct BarePatterns {
  // Group 1 holds the quoted name and colon, which the replacement keeps; group 2 is the value. An
  // escaped character is consumed as a pair, so in "token":"a\"b" the value runs to the last quote
  // instead of ending at the escaped one.
  RE2 jsonMember{R"re((?i)("(?:)re" BENCH_SECRET_NAMES R"re()"\s*:\s*)("(?:\\.|[^"\\])*"))re"};
  // The lazy body ends at the first END line; a key cut off before its END line matches through to
  // the end of the text.
  RE2 privateKey{
      R"re((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?(?:-----END [A-Z ]*PRIVATE KEY-----|\z))re"};
  // Needs at least eight token characters, so "Bearer abc" is left alone.
  RE2 bearer{R"re((?i)\bBearer[ \t]+[A-Za-z0-9._~+/-]{8,}={0,2})re"};
  // Keeps everything up to and including the equals sign and its blanks as group 1; the rest of
  // the line counts as the value, spaces included.
  RE2 assignment{
      R"re((?im)^([ \t]*(?:export[ \t]+)?[A-Z0-9_]*(?:PASSWORD|PASSWD|SECRET|TOKEN|API_KEY|APIKEY|PRIVATE_KEY)[A-Z0-9_]*[ \t]*=[ \t]*)([^\r\n]+))re"};
  // The match consumes the @, so the replacement has to write it back.
  RE2 urlCredentials{R"re((?i)([a-z][a-z0-9+.-]*://)[^\s/@:]+:[^\s/@]+@)re"};
};
#undef BENCH_SECRET_NAMES

// Built once and shared by all rows. The rows only read it, except for the tool row, which resets
// fields of the conversation before each call.
struct Env {
  // Model step.
  std::unique_ptr<testing::ModelServer> server;
  std::shared_ptr<const tls::tlsclient::RootPool> roots;
  ai::Config cloud;
  std::vector<ai::Message> messages;
  transport::httpclient::Request bare;  // the bytes Complete sent
  std::string hostname, address;

  // Redaction.
  std::string execResult;
  BarePatterns patterns;

  // Tool runner.
  desktop::TempDir dir;
  std::unique_ptr<desktop::WorkspaceRig> rig;
  std::unique_ptr<desktop::App> app;
  std::unique_ptr<desktop::Access> access;
  std::string inst;
  std::shared_ptr<desktop::aiConversation> conversation;
  std::string execArgs;

  std::string Path(std::string_view n) const { return dir.path() + "/" + std::string(n); }
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return desktop::CallMethod(*access, method, args);
  }

  base::Status Setup() {
    TRY(SetupModel());
    execResult = ExecResult();
    // RE2 does not throw on a bad expression; it only reports it through ok(), so a typo would
    // otherwise surface later, inside a timed row.
    for (const RE2* re : {&patterns.jsonMember, &patterns.privateKey, &patterns.bearer,
                          &patterns.assignment, &patterns.urlCredentials}) {
      if (!re->ok()) return base::Errorf("pattern: %s", re->error());
    }
    return SetupDevice();
  }

  // Makes one real Complete call and copies the request the server recorded into bare, so the two
  // model rows send the same body and headers. Changing the conversation or the config therefore
  // changes both rows together.
  base::Status SetupModel() {
    server = TRY(testing::ModelServer::Start({.tls = true}));
    roots = TRY(tls::tlsclient::RootPool::FromPEM(server->CAPEM()));
    server->SetDefault(testing::ToolCallAnswer(
        {{.id = "call_2", .name = "exec", .arguments = R"({"argv":["uptime"]})"}}));
    cloud = ai::Config{"cloud", server->URL() + "/v1/", "m1", true};
    messages = Conversation();
    auto got = ai::Client(ai::HTTPClient{.Roots = roots}).Complete(Bounded(), kAPIKey, messages, cloud);
    if (!got) return got.error();
    if (!got->First || got->First->Name != "exec") return base::Error("no exec call answered");
    // The request exactly as it arrived, to be sent again bare.
    const testing::ModelRequest sent = server->Requests().back();
    bare.Method = sent.method;
    bare.Target = sent.target;
    bare.Host = sent.Header("Host").value_or("");
    for (const auto& [name, value] : sent.headers) {
      // Host already travels in its own field, and the body is set separately below. Names are
      // compared without case because HTTP header names are case-insensitive.
      if (base::EqualFoldASCII(name, "Host") || base::EqualFoldASCII(name, "Content-Length")) {
        continue;
      }
      bare.Headers.emplace_back(name, value);
    }
    bare.Body = sent.body;
    auto url = TRY(transport::httpproxy::ParseURL(TRY(cloud.Validate())));
    // The name without the port is what TLS checks against the certificate; the connection itself
    // needs host and port joined.
    hostname = url.hostname;
    address = base::JoinHostPort(url.hostname, url.port);
    return base::Ok();
  }

  // The order matters: Call goes through access, so the console must be started before pairing;
  // pairing yields inst, which selecting the device, the task binding and the exec arguments all
  // use.
  base::Status SetupDevice() {
    rig = std::make_unique<desktop::WorkspaceRig>(dir.path());
    TRY(desktop::CompilePatterns());
    TRY(desktop::WriteConsoleConfig(dir.path()));
    desktop::ConsoleApp console = TRY(desktop::StartConsoleApp(dir.path()));
    app = std::move(console.app);
    access = std::move(console.access);
    inst = TRY(rig->Pair(
        *app, [this](std::string_view m, std::string_view a) { return Call(m, a); }, "edge",
        rig->FullGrant(), rig->relay->URL()));
    TRY(Call("SelectDevice", "[" + Quote(inst) + "]"));
    TRY(rig->Serve(false));

    desktop::AITaskScope scope = TRY(app->assistant().aiTaskBinding(inst));
    conversation = std::make_shared<desktop::aiConversation>();
    conversation->id = std::string(32, 'a');
    conversation->device = inst;
    scope.TaskID = std::string(32, 'b');
    scope.ConversationID = conversation->id;
    // The conversation gets its own const copy, so both IDs must be filled in before this line;
    // later changes to the local scope would not reach it.
    conversation->scope = std::make_shared<const desktop::AITaskScope>(scope);
    conversation->approvalID = std::string(32, 'c');
    // Far enough ahead that the task cannot expire while the repetitions run.
    conversation->taskDeadline = base::WallClock::now() + 24h;
    std::tie(conversation->ctx, conversation->cancel) =
        base::WithCancel(base::Context::Background());
    desktop::AppTestPeer::addConversation(*app, conversation);
    execArgs = "{\"device_instance\":" + Quote(inst) + ",\"argv\":[\"true\"]}";
    return base::Ok();
  }

  // Drops the app before closing the pool, then stops the device and the model server. The null
  // checks cover a Setup that ended before either was made.
  void Teardown() {
    app.reset();
    admincore::CurrentPackage()->Pool().Close();
    if (rig) base::IgnoreError(rig->StopServing());
    if (server) server->Stop();
  }
};
// The rows use this pointer without a null check, so it must be set before the first one runs.
Env* env = nullptr;

void BM_Complete(benchmark::State& state) {
  const ai::Client client(ai::HTTPClient{.Roots = env->roots});
  for (auto _ : state) {
    auto got = client.Complete(Bounded(), kAPIKey, env->messages, env->cloud);
    if (!got) return state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
}

// What Complete does on the wire: TLS to the origin with the same roots,
// one POST, the answer read through the same limit.
void BM_BarePost(benchmark::State& state) {
  // Connecting and closing sit inside the loop, so each iteration pays for a new TCP connection
  // and TLS handshake as well as the POST.
  for (auto _ : state) {
    base::Context ctx = Bounded();
    transport::httpclient::ConnectOptions opts{
        .TLS = tls::tlsclient::Options{.server_name = env->hostname, .roots = env->roots}};
    auto conn = transport::httpclient::Connect(ctx, "https", env->address, opts);
    if (!conn) return state.SkipWithError(conn.error().Message().c_str());
    transport::httpclient::Exchange exchange(**conn);
    if (auto s = exchange.Start(ctx, env->bare); !s) {
      return state.SkipWithError(s.error().Message().c_str());
    }
    auto body = exchange.ReadBody(ctx, 2 * 1024 * 1024);
    if (!body || exchange.Status() != 200) return state.SkipWithError("bare POST failed");
    benchmark::DoNotOptimize(body);
    base::IgnoreError((*conn)->Close());
  }
}

void BM_ModelText(benchmark::State& state) {
  for (auto _ : state) {
    auto [text, n] = ai::modelText(env->execResult, kAPIKey);
    // A run that redacts nothing would time only the scan, so it is reported as an error instead
    // of a fast result.
    if (n == 0) return state.SkipWithError("nothing redacted");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(env->execResult.size()));
}

void BM_BarePatterns(benchmark::State& state) {
  const BarePatterns& p = env->patterns;
  const std::string marker(ai::kRedactionMarker);
  for (auto _ : state) {
    // GlobalReplace edits in place, so each iteration needs its own copy; a second pass over the
    // same string would meet text that is already redacted. The copy is part of the measured time.
    std::string s = env->execResult;
    // The patterns run in sequence, each over the output of the one before. Here \1 puts back the
    // name and colon, and the quotes around the marker keep the value a JSON string.
    int n = RE2::GlobalReplace(&s, p.jsonMember, "\\1\"" + marker + "\"");
    n += RE2::GlobalReplace(&s, p.privateKey, marker);
    n += RE2::GlobalReplace(&s, p.bearer, marker);
    n += RE2::GlobalReplace(&s, p.assignment, "\\1" + marker);
    n += RE2::GlobalReplace(&s, p.urlCredentials, "\\1" + marker + "@");
    if (n == 0) return state.SkipWithError("nothing matched");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(env->execResult.size()));
}

void BM_RunAIToolExecTrue(benchmark::State& state) {
  auto& c = env->conversation;
  for (auto _ : state) {
    {
      std::lock_guard l(desktop::AppTestPeer::ai(*env->app));
      // Clears the step count so that it does not build up over the iterations.
      c->taskSteps = 0;
      // The digest covers the same call ID, tool name and arguments as the runAITool call below;
      // change them in both places together. The enclosing braces release the lock before that
      // call.
      c->permittedAction = desktop::callDigest("call", "exec", env->execArgs);
    }
    auto [json, r] = env->app->assistant().runAITool(c, "call", "exec", env->execArgs);
    if (!r.OK || r.Outcome != "success") return state.SkipWithError(r.Error.c_str());
    benchmark::DoNotOptimize(json);
  }
}

void BM_BareExecTrue(benchmark::State& state) {
  // Obtained once outside the loop, so the row times Exec and not the lookup of the client.
  auto client = env->app->core().clientForDevice(env->inst);
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  for (auto _ : state) {
    desktop::boundedCapture out, err;
    admincore::ShellOutcome o = (*client)->Exec(Bounded(), {"true"}, nullptr, &out, &err);
    // Err converts to true on success, like the other statuses here, so !o.Err means the exec
    // itself failed; the exit code is checked separately.
    if (!o.Err || o.Exit.Code != 0) return state.SkipWithError("bare exec failed");
    benchmark::DoNotOptimize(o);
  }
}

// Real time is used because these rows mostly wait on sockets, which CPU time would miss. The
// iteration count is fixed per repetition: 100 iterations with 9 repetitions is 900 timed calls.
#define ROW(fn, n)                   \
  BENCHMARK(fn)                      \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                \
      ->Iterations(n)                \
      ->Repetitions(9)               \
      ->DisplayAggregatesOnly(true)
ROW(BM_Complete, 100);
ROW(BM_BarePost, 100);
ROW(BM_ModelText, 20);
ROW(BM_BarePatterns, 20);
ROW(BM_RunAIToolExecTrue, 20);
ROW(BM_BareExecTrue, 20);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  // Each entry pairs a row with its bare counterpart and a ratio: at 1.2, a 10 ms bare POST
  // corresponds to 12 ms for Complete. The names are plain strings, so renaming a benchmark
  // function means changing them here too.
  return quarrix::bench::Main(argc, argv, quarrix::env,
                              {.ratios = {{"BM_Complete", "BM_BarePost", 1.2},
                                          {"BM_ModelText", "BM_BarePatterns", 1.5},
                                          {"BM_RunAIToolExecTrue", "BM_BareExecTrue", 1.5}}});
}
