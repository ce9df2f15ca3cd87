/*
 * Runs account requests against local TLS services and compares the resulting error texts word for
 * word. The fixture's two services live for the whole suite: one answers as its knobs say, the
 * other is a redirect target that must stay uncontacted. Knobs are reset after each test, but
 * recorded requests remain, so tests on the shared service compare counts with a value taken at
 * their start. The TLS version and proxy tests start services of their own because they need other
 * options. Settings and login tests pass JSON straight to the decoders.
 */
#include "internal/opsaccount/account.h"

#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/opsaccount/opsaccount.h"
#include "testing/opsservice/opsservice.h"
#include "testing/services/proxyenv.h"
#include "testing/services/tinyproxy.h"

namespace quarrix::opsaccount {
namespace {

using testing::OpsAnswer;
using testing::OpsError;
using testing::OpsService;

// Builds the trust pool from the service's own CA, without which the client would refuse its
// certificate. EXPECT is used because ASSERT cannot return from a function with a result.
std::shared_ptr<const tls::tlsclient::RootPool> Roots(const OpsService& s) {
  auto roots = tls::tlsclient::RootPool::FromPEM(s.CAPEM());
  EXPECT_TRUE(roots) << roots.error().Message();
  return roots ? *roots : nullptr;
}

class AccountRequestTest : public ::testing::Test {
 protected:
  // Runs once for the suite. release() hands the services to static raw pointers, which
  // TearDownTestSuite deletes; if a start fails, the remaining pointer is null and deleting it
  // does nothing.
  static void SetUpTestSuite() {
    auto s = OpsService::Start({});
    ASSERT_TRUE(s) << s.error().Message();
    ops_ = s->release();
    auto t = OpsService::Start({});
    ASSERT_TRUE(t) << t.error().Message();
    elsewhere_ = t->release();
  }
  static void TearDownTestSuite() {
    delete ops_;
    delete elsewhere_;
  }
  // The service outlives the test, so an answer left in place would carry over into the next one.
  void TearDown() override { ops_->SetKnobs({}); }

  // Each call is the same GET without a body, so the outcome depends on the knobs, the context and
  // the limit.
  base::Result<std::string> Ask(const base::Context& ctx, size_t limit = kAnswerLimit,
                                std::string_view token = "") {
    return accountRequestMax(ctx, HTTPOptions{.Roots = Roots(*ops_)}, ops_->Endpoint(), token,
                             "GET", "/api/v1/probe", std::nullopt, limit);
  }

  static OpsService* ops_;
  static OpsService* elsewhere_;
};
OpsService* AccountRequestTest::ops_ = nullptr;
OpsService* AccountRequestTest::elsewhere_ = nullptr;

// What the service answers, and what the console makes of it.
TEST_F(AccountRequestTest, AnswersTable) {
  // The two sides of kMaxServiceMessage: 240 bytes pass unchanged, 241 become "request rejected".
  const std::string e240(240, 'e'), e241(241, 'e');
  // Spaces are no JSON document, yet the body must come back as it is: a 2xx answer is bounded but
  // not decoded.
  OpsAnswer exact = testing::OpsJSON(200, std::string(kAnswerLimit, ' '));
  OpsAnswer over = testing::OpsJSON(200, std::string(kAnswerLimit + 1, ' '));
  OpsAnswer redirect = testing::OpsJSON(302, "");
  redirect.headers = {{"Location", elsewhere_->Endpoint() + "/api/v1/probe"}};
  OpsAnswer cut = testing::OpsJSON(200, std::string(100, ' '));
  // The answer breaks off after 10 of its 100 bytes, and the expected message gives that 10.
  cut.cut_at = 10;
  OpsAnswer drop;
  // No head arrives, so the text is the one for a failed connection, without a byte count.
  drop.drop = true;
  OpsAnswer bare_3xx = testing::OpsJSON(304, "");
  struct Case {
    std::string name;
    OpsAnswer answer;
    std::string want_error;  // empty: the body comes back
    int want_status = 0;     // the typed status of an account-http error
  } cases[] = {
      {"ok", testing::OpsJSON(200, "{\"a\":1}"), "", 0},
      {"exactly the limit", exact, "", 0},
      {"one byte over", over, "account-response-too-large: 账户响应超过大小上限（163840 字节）", 0},
      {"translated", OpsError(401, "sign in required"), "account-http-401: 登录已失效，请重新登录",
       401},
      {"each translation", OpsError(429, "too many outstanding invitations"),
       "account-http-429: 待确认的安装较多，请先完成已有设备的确认", 429},
      {"other text kept", OpsError(409, "quota"), "account-http-409: quota", 409},
      {"240 bytes kept", OpsError(400, e240), "account-http-400: " + e240, 400},
      {"241 bytes cut", OpsError(400, e241), "account-http-400: request rejected", 400},
      {"not JSON", OpsAnswer{.status = 502, .body = "<html>bad gateway</html>"}, "account-http-502: ",
       502},
      {"error of wrong type", testing::OpsJSON(500, "{\"error\":5}"), "account-http-500: ", 500},
      {"a redirect refused", redirect, "账户服务连接失败，请检查网络和服务地址", 0},
      {"a 3xx without Location is a status", bare_3xx, "account-http-304: ", 304},
      {"cut short", cut, "account-response-interrupted: 账户响应传输中断（已收到 10 字节）", 0},
      {"dropped", drop, "账户服务连接失败，请检查网络和服务地址", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops_->SetKnobs({.answer = c.answer});
    // The background context has no deadline, so these requests run under the default of 100
    // seconds.
    auto got = Ask(base::Context::Background());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.answer.body);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want_error);
    const auto detail = base::As<AccountHTTPError>(got.error());
    // An error without the typed detail counts as 0, so want_status 0 also checks that size,
    // redirect and transport failures do not pose as a service status.
    EXPECT_EQ(detail ? detail->Status : 0, c.want_status);
  }
  // An absolute count works here because no other test sends anything to this service.
  EXPECT_EQ(elsewhere_->Requests().size(), 0u) << "a redirect's target was contacted";
}

// Covers the three ways a context ends a request: a deadline before the head, a deadline within
// the body, and a cancellation. Each has its own text.
TEST_F(AccountRequestTest, DeadlineAndCancel) {
  OpsAnswer stall = testing::OpsJSON(200, "{}");
  stall.stall = true;
  ops_->SetKnobs({.answer = stall});
  {
    // The service stalls before its head, so the message has no byte count.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    auto got = Ask(ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "账户服务请求超时，请检查网络后继续");
    cancel();
  }
  // The head arrived, the body stalls: the bytes read so far are told. On a
  // loaded machine the deadline can pass before the head arrives (the case
  // above): each such try doubles it, until the head comes first.
  OpsAnswer slow_body = testing::OpsJSON(200, std::string(100, ' '));
  slow_body.hold_at = 10;
  ops_->SetKnobs({.answer = slow_body});
  std::string message;
  // The tries run with 200, 400, 800, 1,600, 3,200, 6,400 and 12,800 ms; the next doubling would
  // pass 13 seconds and ends the loop.
  for (auto limit = std::chrono::milliseconds(200); limit <= std::chrono::seconds(13); limit *= 2) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto got = Ask(ctx);
    // Called before the assertion, which may leave the test at once.
    cancel();
    ASSERT_FALSE(got);
    message = got.error().Message();
    // Any other message ends the loop, a wrong one too; the comparison after the loop judges it.
    if (message != "账户服务请求超时，请检查网络后继续") break;
  }
  EXPECT_EQ(message, "account-response-timeout: 读取账户响应超时（已收到 10 字节）");
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Canceled before the request starts. The connection attempt fails as well, but the
    // cancellation must win over the text for an unreachable service.
    cancel();
    auto got = Ask(ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "账户服务操作已取消");
  }
}

TEST_F(AccountRequestTest, RequestShape) {
  ops_->SetKnobs({.answer = testing::OpsJSON(200, "{}")});
  const HTTPOptions http{.Roots = Roots(*ops_)};
  // Earlier tests have left requests in the shared log, so the two sent here are found by their
  // offset from this count.
  const size_t before = ops_->Requests().size();
  // The endpoint ends in two extra slashes, and the target must still come out as
  // "/ops/api/v1/logout".
  ASSERT_TRUE(accountRequest(base::Context::Background(), http, ops_->Endpoint() + "//", "tok",
                             "POST", "/api/v1/logout", "{}"));
  ASSERT_TRUE(accountRequest(base::Context::Background(), http, ops_->Endpoint(), "", "GET",
                             "/api/v1/me", std::nullopt));
  const auto reqs = ops_->Requests();
  // ASSERT, because the indexing below would run past the end if a request were missing.
  ASSERT_EQ(reqs.size(), before + 2);
  const auto& post = reqs[before];
  EXPECT_EQ(post.target, "/ops/api/v1/logout");
  EXPECT_EQ(post.body, "{}");
  EXPECT_EQ(post.Header("Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(post.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(post.Header("User-Agent").value_or(""), "Sorvenet-Updater/1");
  const auto& get = reqs[before + 1];
  EXPECT_EQ(get.target, "/ops/api/v1/me");
  // An empty token must leave the header out altogether, not send a bare "Bearer". Content-Type is
  // sent even though this GET has no body.
  EXPECT_FALSE(get.Header("Authorization"));
  EXPECT_EQ(get.Header("Content-Type").value_or(""), "application/json");
}

// The endpoint cases are plain HTTP, a query and a user name; then come a path without its slash
// and limits of 0 and 67,108,865, one past the maximum.
TEST_F(AccountRequestTest, RefusedBeforeSending) {
  const HTTPOptions http{.Roots = Roots(*ops_)};
  const size_t before = ops_->Requests().size();
  struct Case {
    std::string endpoint, path;
    size_t limit;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:1/ops", "/x", 10, "valid HTTPS account service required"},
      {ops_->Endpoint() + "?a=1", "/x", 10, "valid HTTPS account service required"},
      {"https://u@127.0.0.1/ops", "/x", 10, "valid HTTPS account service required"},
      {ops_->Endpoint(), "x", 10, "valid HTTPS account service required"},
      {ops_->Endpoint(), "/x", 0, "invalid account response bound"},
      {ops_->Endpoint(), "/x", kMaxAnswerLimit + 1, "invalid account response bound"},
  };
  for (const Case& c : cases) {
    auto got = accountRequestMax(base::Context::Background(), http, c.endpoint, "", "GET", c.path,
                                 std::nullopt, c.limit);
    ASSERT_FALSE(got) << c.endpoint << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // An unchanged count shows that the refusals came before any request reached the service.
  EXPECT_EQ(ops_->Requests().size(), before);
}

// The client demands at least TLS 1.3, so the handshake fails. The owner sees this as a failed
// connection, and the service records no request.
TEST(AccountRequest, TLS12OnlyServiceRefused) {
  auto old = OpsService::Start({.max_tls_version = TLS1_2_VERSION});
  ASSERT_TRUE(old) << old.error().Message();
  auto got = accountRequest(base::Context::Background(), HTTPOptions{.Roots = Roots(**old)},
                            (*old)->Endpoint(), "", "GET", "/api/v1/me", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "账户服务连接失败，请检查网络和服务地址");
  EXPECT_EQ((*old)->Requests().size(), 0u);
}

// The product's own host, reached through the environment's proxy, which
// alone resolves that name (to the stand-in on loopback).
TEST(AccountRequest, ThroughTheEnvironmentsProxy) {
  const std::string host = "ops.sorvenet.app";
  // The client checks the certificate against the host name in the URL, so the service's
  // certificate has to carry this name.
  auto ops = OpsService::Start({.dns_names = {host}});
  ASSERT_TRUE(ops) << ops.error().Message();
  auto proxy = testing::TinyProxy::Start({.connect_ports = {(*ops)->Port()}, .loopback_names = {host}});
  // A missing mount namespace is a limit of the machine, so the test is skipped; any other proxy
  // failure still fails at the assertion below.
  if (!proxy && base::Is(proxy.error(), testing::ErrNoMountNamespace)) {
    GTEST_SKIP() << "needs a private mount namespace";
  }
  ASSERT_TRUE(proxy) << proxy.error().Message();
  testing::ScopedProxyEnv env((*proxy)->URL());
  const std::string endpoint = "https://" + host + ":" + std::to_string((*ops)->Port()) + "/ops";
  auto got = accountRequest(base::Context::Background(), HTTPOptions{.Roots = Roots(**ops)},
                            endpoint, "", "GET", "/api/v1/me", std::nullopt);
  // The request carries no token, so a 401 is the expected success here: that translated refusal
  // can only come from the service, which proves the path through the proxy works.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "account-http-401: 登录已失效，请重新登录");
  const auto reqs = (*ops)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Host must name the service and its port, not the proxy.
  EXPECT_EQ(reqs[0].Header("Host").value_or(""), host + ":" + std::to_string((*ops)->Port()));
}

TEST(AccountSettings, DecodeTable) {
  // 8 + 505 + 4 = 517 bytes, an endpoint refused for its length although its form is right.
  const std::string long_endpoint = "https://" + std::string(505, 'a') + "/ops";
  struct Case {
    std::string json;
    std::string want;  // empty: accepted
  } cases[] = {
      {"{}", ""},
      {"{\"endpoint\":\"https://ops.example/ops\",\"username\":\"a\",\"extra\":1}", ""},
      {"{\"session_ref\":\"ops-account-session-0123\"}", ""},
      {"{\"session_ref\":\"other-0123\"}", "invalid account session reference"},
      {"{\"session_ref\":\"ops-account-session-a/b\"}", "invalid account session reference"},
      {"{\"session_ref\":\"ops-account-session-" + std::string(110, 'a') + "\"}",
       "invalid account session reference"},
      {"{\"endpoint\":\"http://ops.example/ops\"}", "invalid account service endpoint"},
      {"{\"endpoint\":\"https://ops.example/ops?x=1\"}", "invalid account service endpoint"},
      {"{\"endpoint\":\"https://me@ops.example/ops\"}", "invalid account service endpoint"},
      {"{\"endpoint\":\"" + long_endpoint + "\"}", "invalid account service endpoint"},
  };
  for (const Case& c : cases) {
    // Fresh settings for each case, because decoding writes onto what is there and fields of an
    // earlier case would remain. The case with 110 letters has the right prefix, so its refusal
    // comes from the general reference check.
    OpsAccountSettings s;
    auto got = DecodeAccountSettings(c.json, s);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.json;
  }
  OpsAccountSettings s;
  // Wrong JSON types fail in the decoder, before the reference and endpoint checks; only the
  // failure is asserted, not its text.
  EXPECT_FALSE(DecodeAccountSettings("{\"username\":5}", s));
  EXPECT_FALSE(DecodeAccountSettings("[]", s));
}

TEST(AccountSettings, DefaultsAndSessionRef) {
  OpsAccountSettings s;
  // The file names no endpoint, so the default must survive decoding.
  ASSERT_TRUE(DecodeAccountSettings("{\"user_id\":\"u\"}", s));
  EXPECT_EQ(s.Endpoint, kDefaultEndpoint);
  // A file without a reference: the one derived from its endpoint.
  EXPECT_EQ(s.sessionRef(), "ops-account-session-" + TokenHash(kDefaultEndpoint).substr(0, 24));
  // Once stored, a reference takes precedence over the one derived from the endpoint.
  s.SessionRef = newSessionRef();
  EXPECT_EQ(s.sessionRef(), s.SessionRef);
  // 20 characters of prefix and 32 from ID().
  EXPECT_EQ(s.SessionRef.size(), 20u + 32u);
  // Empty fields are written as empty strings, except the session reference, which is left out.
  EXPECT_EQ(EncodeAccountSettings(OpsAccountSettings{}),
            "{\"endpoint\":\"https://ops.sorvenet.app/ops\",\"username\":\"\",\"user_id\":\"\","
            "\"channel_id\":\"\"}");
}

TEST(LoginAnswer, Table) {
  // Exactly kSessionTokenSize characters; the cases cut it to 63 and extend it to 65 to test both
  // sides.
  const std::string t64(64, 'a');
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"{\"user\":{\"id\":\"u1\",\"username\":\"a\"},\"token\":\"" + t64 + "\",\"x\":1}", true},
      {"{\"user\":{\"id\":\"u1\"},\"token\":\"" + t64.substr(1) + "\"}", false},
      {"{\"user\":{\"id\":\"u1\"},\"token\":\"" + t64 + "a\"}", false},
      {"{\"user\":{\"username\":\"a\"},\"token\":\"" + t64 + "\"}", false},
      {"{\"token\":\"" + t64 + "\"}", false},
  };
  for (const Case& c : cases) {
    auto got = DecodeLoginAnswer(c.body);
    EXPECT_EQ(bool(got), c.ok) << c.body;
    if (!got) {
      EXPECT_EQ(got.error().Message(), "invalid account login response");
    }
  }
  // A numeric id is a decoding error, so the text comes from the decoder and is not compared.
  EXPECT_FALSE(DecodeLoginAnswer("{\"user\":{\"id\":1},\"token\":\"" + t64 + "\"}"));
}

}  // namespace
}  // namespace quarrix::opsaccount
