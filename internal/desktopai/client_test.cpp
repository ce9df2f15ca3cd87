// The model client against the scripted server, on loopback: plain HTTP,
// HTTPS with the server's test CA, and HTTPS through Debian's tinyproxy.
#include "internal/desktopai/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "internal/base/json.h"
#include "internal/desktopai/redact.h"
#include "internal/desktopai/steps.h"
#include "testing/services/modelserver.h"
#include "testing/services/proxyenv.h"
#include "testing/services/tinyproxy.h"

namespace quarrix::desktopai {
namespace {

using testing::ModelReply;
using testing::ModelServer;
using testing::ScopedProxyEnv;
using testing::ScriptedCall;

const std::string kMarker(kRedactionMarker);

// A dialer that reaches only what routes maps, recording what was asked.
struct RecordingDialer {
  std::map<std::string, std::string> routes;  // asked -> dialled
  std::mutex mu;
  std::vector<std::string> asked;

  base::DialFunc Func() {
    return [this](const base::Context& ctx, std::string_view,
                  std::string_view address) -> base::Result<std::unique_ptr<base::Conn>> {
      std::lock_guard lk(mu);
      asked.emplace_back(address);
      auto it = routes.find(std::string(address));
      if (it == routes.end()) return base::Errorf("test dialer refuses %s", address);
      return base::DialTCP(ctx, it->second);
    };
  }
};

std::vector<Message> Ask(std::string text) {
  return {{.Role = "system", .Content = "be brief"}, {.Role = "user", .Content = std::move(text)}};
}

base::Context Bounded() {
  static auto* pair =
      new auto(base::WithTimeout(base::Context::Background(), std::chrono::minutes(2)));
  return pair->first;
}

class ModelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ModelServer::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  Config Local() const { return Config{"local", server_->URL(), "m1"}; }
  base::Result<Completion> Call(std::string_view key = "", const Client& client = Client()) {
    return client.Complete(Bounded(), key, Ask("hi"), Local());
  }

  std::unique_ptr<ModelServer> server_;
};

std::string Big(size_t n) { return std::string(n, 'x'); }

TEST_F(ModelClientTest, AnswersMapToResultsOrProviderErrors) {
  struct Case {
    const char* name;
    ModelReply reply;
    std::string code;  // empty: success
    int status = 0;
    size_t calls = 0;  // on success
  };
  auto call = [](std::string id, std::string args = "{}") {
    return ScriptedCall{std::move(id), "exec", std::move(args)};
  };
  std::vector<ScriptedCall> twelve, thirteen;
  for (int i = 0; i < 13; i++) {
    (i < 12 ? twelve : thirteen).push_back(call("c" + std::to_string(i)));
    if (i < 12) thirteen.push_back(call("c" + std::to_string(i)));
  }
  ModelReply trickled = testing::TextAnswer("slowly");
  trickled.kind = ModelReply::Kind::kTrickle;
  trickled.pause = std::chrono::milliseconds(1);
  ModelReply slow = testing::TextAnswer("later");
  slow.kind = ModelReply::Kind::kSlowHeaders;
  slow.pause = std::chrono::milliseconds(50);
  ModelReply cut = testing::TextAnswer("cut short");
  cut.kind = ModelReply::Kind::kCut;
  ModelReply wrong_type = testing::ToolCallAnswer({call("a")});
  wrong_type.body =
      std::string(wrong_type.body).replace(wrong_type.body.find("\"function\""), 10, "\"other\"");
  Case cases[] = {
      {"text", testing::TextAnswer("hello"), "", 200, 0},
      {"tool call", testing::ToolCallAnswer({call("a", R"({"argv":["ls"]})")}), "", 200, 1},
      {"three calls and text", testing::ToolCallAnswer({call("a"), call("b"), call("c")}, "plan"),
       "", 200, 3},
      {"twelve calls", testing::ToolCallAnswer(twelve), "", 200, 12},
      {"thirteen calls", testing::ToolCallAnswer(thirteen), "too_many_tools", 200},
      {"duplicate ids", testing::ToolCallAnswer({call("a"), call("a")}), "invalid_tool_call", 200},
      {"array arguments", testing::ToolCallAnswer({call("a", "[1]")}), "invalid_tool_call", 200},
      {"string arguments", testing::ToolCallAnswer({call("a", "\"x\"")}), "invalid_tool_call", 200},
      {"arguments 64 KiB + 1",
       testing::ToolCallAnswer({call("a", R"({"a":")" + Big(65537 - 8) + R"("})")}),
       "invalid_tool_call", 200},
      {"empty id", testing::ToolCallAnswer({call("")}), "invalid_tool_call", 200},
      {"type other than function", wrong_type, "invalid_tool_call", 200},
      {"finish length", testing::LengthAnswer("partial"), "output_truncated", 200},
      {"two choices", testing::TwoChoices(), "invalid_response", 200},
      {"128 members", testing::ManyMembers(128), "", 200, 0},
      {"129 members", testing::ManyMembers(129), "invalid_response", 200},
      {"reasoning alone", testing::TextAnswer("", "thinking"), "invalid_response", 200},
      {"answer over 512 KiB", testing::TextAnswer(Big(300000), Big(300000)), "response_too_large",
       200},
      {"not json", testing::StatusAnswer(200, "hello"), "invalid_response", 200},
      {"body 2 MiB + 1 under 200", testing::BigAnswer(200, 2 * 1024 * 1024 + 1),
       "response_too_large", 200},
      {"body 3 MiB under 500", testing::BigAnswer(500, 3 * 1024 * 1024), "response_too_large", 500},
      {"400", testing::StatusAnswer(400), "unsupported_request", 400},
      {"401", testing::StatusAnswer(401), "invalid_key", 401},
      {"403", testing::StatusAnswer(403), "invalid_key", 403},
      {"404", testing::StatusAnswer(404), "unsupported_request", 404},
      {"408", testing::StatusAnswer(408), "timeout", 408},
      {"422", testing::StatusAnswer(422), "unsupported_request", 422},
      {"429", testing::StatusAnswer(429), "rate_limited", 429},
      {"500", testing::StatusAnswer(500), "provider_error", 500},
      {"504", testing::StatusAnswer(504), "timeout", 504},
      {"302 with location", testing::Redirect("http://127.0.0.1:1/v1/chat/completions"),
       "connection_failed", 0},
      {"302 without location", testing::Redirect(std::nullopt), "provider_error", 302},
      {"body trickled", trickled, "", 200, 0},
      {"slow headers", slow, "", 200, 0},
      {"body cut", cut, "connection_failed", 0},
  };
  for (Case& c : cases) {
    server_->Push(c.reply);
    auto got = Call();
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->ToolCalls.size(), c.calls) << c.name;
      EXPECT_EQ(got->First.has_value(), c.calls > 0) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    auto pe = base::As<ProviderError>(got.error());
    ASSERT_TRUE(pe.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(pe->Code, c.code) << c.name;
    EXPECT_EQ(pe->HTTPStatus, c.status) << c.name;
    EXPECT_EQ(got.error().Message(), "AI provider " + c.code + " (HTTP " +
                                         std::to_string(c.status) +
                                         "); check endpoint, credentials and tool-compatible model")
        << c.name;
  }
}

TEST_F(ModelClientTest, ResultCarriesTheAnswerAsSent) {
  server_->Push(testing::ToolCallAnswer(
      {{"call_1", "file_read", R"({"path":"/etc/hosts","device_instance":"d"})"},
       {"call_2", "exec", R"( {"argv":["uptime"]})"}},
      "reading"));
  auto got = Call();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Content, "reading");
  ASSERT_EQ(got->ToolCalls.size(), 2u);
  EXPECT_EQ(got->ToolCalls[1], (ToolCall{"call_2", "exec", R"( {"argv":["uptime"]})"}));
  EXPECT_EQ(got->First, got->ToolCalls[0]);
}

TEST_F(ModelClientTest, RequestShapeOfEachOperation) {
  const Client client;
  server_->Push(testing::TextAnswer("a"));
  ASSERT_TRUE(client.Complete(Bounded(), "", Ask("q"), Local()).has_value());
  server_->Push(testing::TextAnswer("b"));
  ASSERT_TRUE(client.Analyze(Bounded(), "", Ask("q"), Local()).has_value());
  server_->Push(testing::TextAnswer("{}"));
  ASSERT_TRUE(client.AnalyzeJSON(Bounded(), "", Ask("q"), Local()).has_value());
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string messages =
      R"("model":"m1","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"q"}])";
  const std::string& complete = reqs[0].body;
  EXPECT_TRUE(complete.starts_with(
      "{" + messages + R"(,"tools":[{"type":"function","function":{"name":"host_probe",)"))
      << complete.substr(0, 300);
  EXPECT_TRUE(complete.ends_with(
      R"(],"tool_choice":"auto","parallel_tool_calls":false,"max_tokens":4096})"));
  auto tools = base::ParseJSON(complete);
  ASSERT_TRUE(tools.has_value());
  EXPECT_EQ(tools->Find("tools")->Items().size(), 10u);
  EXPECT_EQ(
      reqs[1].body,
      "{" + messages + R"(,"tool_choice":"none","parallel_tool_calls":false,"max_tokens":4096})");
  EXPECT_EQ(reqs[2].body,
            R"({"response_format":{"type":"json_object"},)" + messages +
                R"(,"tool_choice":"none","parallel_tool_calls":false,"max_tokens":8192})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

TEST_F(ModelClientTest, AnalyzeRefusesToolCalls) {
  server_->Push(testing::ToolCallAnswer({{"a", "exec", "{}"}}, "and text"));
  auto got = Client().Analyze(Bounded(), "", Ask("q"), Local());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "analysis-only provider returned tool calls");
  EXPECT_FALSE(base::As<ProviderError>(got.error()).has_value());
  server_->Push(testing::ToolCallAnswer({{"a", "exec", "{}"}}));
  got = Client().AnalyzeJSON(Bounded(), "", Ask("q"), Local());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "analysis-only provider returned tool calls");
}

TEST_F(ModelClientTest, ConversationBoundsAreCheckedBeforeAnythingIsSent) {
  const Client client;
  auto many = [](size_t n) {
    return std::vector<Message>(n, Message{.Role = "user", .Content = "x"});
  };
  auto calls = [](size_t n) {
    Message m{.Role = "assistant"};
    for (size_t i = 0; i < n; i++)
      m.ToolCalls.push_back({"c" + std::to_string(i), "function", {"exec", "{}"}});
    return std::vector<Message>{m};
  };
  const size_t k512 = 512 * 1024;
  std::vector<Message> four_mib;
  for (int i = 0; i < 8; i++) four_mib.push_back({.Role = "user", .Content = Big(k512)});
  std::vector<Message> over_four_mib = four_mib;
  over_four_mib.push_back({.Role = "user", .ToolCallID = "1"});
  struct Case {
    const char* name;
    std::vector<Message> messages;
    Config cfg;
    std::string err;  // empty: sent
  };
  const Config ok = Local();
  Config bad_mode = ok;
  bad_mode.Mode = "remote";
  Case cases[] = {
      {"100 messages", many(100), ok, ""},
      {"no message", {}, ok, "AI conversation must contain 1 to 100 messages"},
      {"101 messages", many(101), ok, "AI conversation must contain 1 to 100 messages"},
      {"12 tool calls", calls(12), ok, ""},
      {"13 tool calls", calls(13), ok, "AI conversation exceeds bounded message limits"},
      {"512 KiB of text",
       {{.ReasoningContent = Big(k512 - 10), .Role = "user", .Content = Big(10)}},
       ok,
       ""},
      {"512 KiB + 1",
       {{.ReasoningContent = Big(k512 - 10), .Role = "user", .Content = Big(11)}},
       ok,
       "AI conversation exceeds bounded message limits"},
      {"4 MiB in all", four_mib, ok, ""},
      {"4 MiB + 1 in all", over_four_mib, ok, "AI conversation exceeds 4 MiB"},
      {"settings refused first", many(101), bad_mode,
       "AI provider mode must be local, private, or cloud"},
  };
  for (Case& c : cases) {
    const size_t before = server_->Requests().size();
    auto got = client.Complete(Bounded(), "", c.messages, c.cfg);
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(server_->Requests().size(), before + 1) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      EXPECT_FALSE(base::As<ProviderError>(got.error()).has_value()) << c.name;
      EXPECT_EQ(server_->Requests().size(), before) << c.name;
    }
  }
}

TEST_F(ModelClientTest, HangsEndAsTimeoutOrCanceled) {
  server_->SetDefault(testing::NoAnswer());
  auto code = [](const base::Result<Completion>& r) {
    auto pe = r ? std::nullopt : base::As<ProviderError>(r.error());
    return pe ? pe->Code + "/" + std::to_string(pe->HTTPStatus) : std::string("no provider error");
  };
  {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    EXPECT_EQ(code(Client().Complete(ctx, "", Ask("q"), Local())), "timeout/0");
    cancel();
  }
  EXPECT_EQ(code(Client(HTTPClient{.Timeout = std::chrono::milliseconds(300)})
                     .Complete(Bounded(), "", Ask("q"), Local())),
            "timeout/0");
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    const size_t before = server_->Requests().size();
    auto call = std::async(std::launch::async,
                           [&, c = ctx] { return Client().Complete(c, "", Ask("q"), Local()); });
    ASSERT_TRUE(server_->WaitRequests(before + 1, std::chrono::seconds(30)));
    cancel();
    EXPECT_EQ(code(call.get()), "canceled/0");
  }
  server_->Stop();
  EXPECT_EQ(code(Call()), "connection_failed/0");  // nothing listens any more
}

// What the scripted server received, for each way a credential can reach a
// model: the secret's bytes never, and the count exact.
TEST_F(ModelClientTest, RedactionOnTheWire) {
  const std::string key = "sk-live-0123456789abcdef";
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<std::string> secrets;  // must not reach the server
    int redactions;
    std::vector<std::string> kept;  // must reach it unchanged
  };
  auto user = [](std::string s) { return Message{.Role = "user", .Content = std::move(s)}; };
  auto tool = [](std::string s) {
    return Message{.Role = "tool", .Content = std::move(s), .ToolCallID = "call_1"};
  };
  Case cases[] = {
      {"key in the prompt", {user("my key is " + key)}, {key}, 1, {}},
      {"key in a tool output", {tool("env: OPENKEY=" + key)}, {key}, 1, {}},
      {"key in arguments, ids and reasoning",
       {{.ReasoningContent = "use " + key,
         .Role = "assistant",
         .ToolCalls =
             {{"id_" + key, "function", {"exec", R"({"argv":["echo",")" + key + R"("]})"}}}},
        {.Role = "tool", .Content = "done", .ToolCallID = "id_" + key}},
       {key},
       4,
       {}},
      {"bearer in command output",
       {tool("curl said: Bearer eyJhbGciOiJIUzI1.payload.sig")},
       {"eyJhbGciOiJIUzI1"},
       1,
       {}},
      {"bearer of 7 stays", {tool("Bearer abcdefg")}, {}, 0, {"Bearer abcdefg"}},
      {"env file lines",
       {tool("export DB_PASSWORD=pg-pass-1\naws_secret_access_key = AWSSECRET9\n")},
       {"pg-pass-1", "AWSSECRET9"},
       2,
       {"export DB_PASSWORD="}},
      {"url user and password",
       {tool("remote: https://deploy:gitpass77@git.example/r.git")},
       {"gitpass77", "deploy:"},
       1,
       {"git.example/r.git"}},
      {"json in a json string in a tool result",
       {tool(R"({"stdout":"{\"client_secret\":\"cs-998877\",\"secret_hint\":\"h1\"}"})")},
       {"cs-998877"},
       1,
       {"secret_hint", "h1"}},
      {"pem with end line",
       {tool("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n-----END OPENSSH PRIVATE "
             "KEY-----\nok")},
       {"b3BlbnNzaC1rZXk"},
       1,
       {"\\nok"}},
      {"pem without end line",
       {tool("x\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\nmore lines")},
       {"MIIEvQIBADANBg", "more lines"},
       1,
       {}},
      {"kubeconfig lines",
       {tool("users:\n- name: admin\n  user:\n    client-key-data: LS0tS0tEY\n    token: "
             "kube-tok-42\n")},
       {"LS0tS0tEY", "kube-tok-42"},
       2,
       {"client-key-data: "}},
  };
  for (Case& c : cases) {
    server_->Push(testing::TextAnswer("ok"));
    Config cloud{"private", server_->URL(), "m1", false, true};
    auto got = Client().Complete(Bounded(), key, c.messages, cloud);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Redactions, c.redactions) << c.name;
    const auto sent = server_->Requests().back();
    for (const std::string& s : c.secrets) {
      EXPECT_EQ(sent.body.find(s), std::string::npos) << c.name << ": " << s;
    }
    for (const std::string& s : c.kept) {
      EXPECT_NE(sent.body.find(s), std::string::npos) << c.name << ": " << s;
    }
    if (c.redactions > 0) {
      EXPECT_NE(sent.body.find(kMarker), std::string::npos) << c.name;
    }
    EXPECT_EQ(sent.Header("Authorization"), "Bearer " + key) << c.name;
  }
  // Local mode: no credentials at all, yet the key is hidden in the text.
  server_->Push(testing::TextAnswer("ok"));
  auto got = Client().Complete(Bounded(), key, {user("key " + key)}, Local());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Redactions, 1);
  const auto sent = server_->Requests().back();
  EXPECT_EQ(sent.Header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.body.find(key), std::string::npos);
}

TEST(ModelClientHTTPS, TrustsOnlyGivenRootsAndNeverProxiesPlainHTTP) {
  auto s = ModelServer::Start({.tls = true});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto& server = *s;
  auto roots = tls::tlsclient::RootPool::FromPEM(server->CAPEM());
  ASSERT_TRUE(roots.has_value());
  const Config cloud{"cloud", server->URL() + "/v1/", "m1", true};
  auto ok = Client(HTTPClient{.Roots = *roots}).Complete(Bounded(), "k", Ask("q"), cloud);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(server->Requests().back().target, "/v1/chat/completions");
  auto refused = Client().Complete(Bounded(), "k", Ask("q"), cloud);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::As<ProviderError>(refused.error())->Code, "connection_failed");

  // Plain HTTP to a consented private address goes straight there even
  // with every proxy variable set (the dialer maps that address to the
  // loopback server and refuses everything else).
  auto plain = ModelServer::Start({});
  ASSERT_TRUE(plain.has_value());
  ScopedProxyEnv env(std::map<std::string, std::string>{{"HTTP_PROXY", "http://127.0.0.1:9"},
                                                        {"HTTPS_PROXY", "http://127.0.0.1:9"}});
  RecordingDialer dialer;
  const std::string lan = "10.77.0.5:" + std::to_string((*plain)->Port());
  dialer.routes[lan] = "127.0.0.1:" + std::to_string((*plain)->Port());
  const Config private_http{"private", "http://" + lan, "m1", false, true};
  auto direct = Client(HTTPClient{.Dial = dialer.Func()})
                    .Complete(Bounded(), "key-1", Ask("q"), private_http);
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  EXPECT_EQ(dialer.asked, std::vector<std::string>{lan});
  EXPECT_EQ((*plain)->Requests().back().Header("Host"), lan);
}

// The one provider host that gets reasoning_effort: the scripted server
// answers under that name, which only tinyproxy resolves (to loopback, in
// its own mount namespace); this process dials nothing but the proxy.
TEST(ModelClientProxy, JSONModeAddsReasoningEffortOnlyForTheNamedHost) {
  const std::string host(kReasoningEffortHost);
  const std::string other = "other.model.test";
  auto s = ModelServer::Start({.tls = true, .dns_names = {host, other}});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto& server = *s;
  auto proxy = testing::TinyProxy::Start(
      {.connect_ports = {server->Port()}, .loopback_names = {host, other}});
  if (!proxy && base::Is(proxy.error(), testing::ErrNoMountNamespace)) {
    GTEST_SKIP() << "needs a private mount namespace";
  }
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
  ScopedProxyEnv env((*proxy)->URL());
  RecordingDialer dialer;
  dialer.routes[(*proxy)->Address()] = (*proxy)->Address();
  auto roots = tls::tlsclient::RootPool::FromPEM(server->CAPEM());
  ASSERT_TRUE(roots.has_value());
  const Client client(HTTPClient{.Roots = *roots, .Dial = dialer.Func()});
  const std::string port = std::to_string(server->Port());

  struct Case {
    const char* name;
    std::string endpoint;
    bool json;
    bool effort;
  };
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"json mode", "https://" + host + ":" + port, true, true},
      {"json mode, host in capitals", "https://" + upper + ":" + port + "/v1", true, true},
      {"text mode", "https://" + host + ":" + port, false, false},
      {"other host", "https://" + other + ":" + port, true, false},
  };
  for (const Case& c : cases) {
    server->Push(testing::TextAnswer("{}"));
    const Config cfg{"cloud", c.endpoint, "m1", true};
    auto got = c.json ? client.AnalyzeJSON(Bounded(), "k", Ask("q"), cfg)
                      : client.Analyze(Bounded(), "k", Ask("q"), cfg);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    const std::string body = server->Requests().back().body;
    EXPECT_EQ(body.find(R"("reasoning_effort":"none")") != std::string::npos, c.effort) << c.name;
    if (c.effort) {
      EXPECT_TRUE(body.starts_with(
          R"({"response_format":{"type":"json_object"},"reasoning_effort":"none","model":"m1")"))
          << c.name;
    }
  }
  for (const std::string& a : dialer.asked) EXPECT_EQ(a, (*proxy)->Address());
}

}  // namespace
}  // namespace quarrix::desktopai
