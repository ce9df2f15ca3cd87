/*
 * Sends a request to the account service over HTTPS and turns the outcome into the body or an
 * error, beside small functions that decode and encode settings, build the page's view and check
 * login answers. A request passes argument checks, gets a deadline, opens a connection, waits for
 * the head, refuses redirects and then reads the body up to a bound. The stage decides the
 * message: before the head it speaks of the connection, afterwards it also tells how many bytes
 * came. An answer outside 2xx is decoded for its error text, which is translated where known and
 * attached with the status as a typed detail.
 */
#include "internal/opsaccount/account.h"

#include <chrono>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/keystore/store.h"
#include "internal/opsaccount/opsaccount.h"
#include "internal/transport/httpclient/httpclient.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::opsaccount {
namespace {

namespace httpclient = transport::httpclient;

constexpr auto kDefaultDeadline = std::chrono::seconds(100);
constexpr std::string_view kUserAgent = "Sorvenet-Updater/1";

constexpr std::string_view kCanceled = "账户服务操作已取消";
constexpr std::string_view kTimedOut = "账户服务请求超时，请检查网络后继续";
constexpr std::string_view kUnreachable = "账户服务连接失败，请检查网络和服务地址";

// The whole text must match, byte for byte; a message that merely contains a listed one is passed
// on as it came.
struct Translation {
  std::string_view service;
  std::string_view shown;
};
constexpr Translation kTranslations[] = {
    {"account or password unavailable", "账号或密码不正确，或账户已停用"},
    {"sign in required", "登录已失效，请重新登录"},
    {"administrator approval and assigned channel required", "请等待管理员启用账户并分配通道"},
    {"signed endpoint packages are not configured", "此节点尚未准备签名安装包，请联系管理员"},
    {"signed installation package preparation failed; contact administrator",
     "此系统的签名安装包准备失败，请联系管理员"},
    {"try again later", "尝试次数较多，请稍后再试"},
    {"too many outstanding invitations", "待确认的安装较多，请先完成已有设备的确认"},
};

// A refusal's body; anything else in it is ignored.
struct Refusal {
  std::string Error;
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() { return base::FieldList(base::J("error", &Refusal::Error)); }
};

// The context is asked first, because an operation cut off by its deadline may report some other
// error. The error itself is then checked for a timeout the context does not show.
bool timedOut(const base::Context& ctx, const base::Error& err) {
  if (auto e = ctx.Err(); e && base::Is(*e, base::ErrContextDeadline)) return true;
  return base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrContextDeadline);
}

bool canceled(const base::Context& ctx) {
  auto e = ctx.Err();
  return e && base::Is(*e, base::ErrCanceled);
}

// A failure before the answer's head arrived. The cause stays attached for
// logs; the message is the owner's.
base::Error sendFailure(const base::Context& ctx, const base::Error& err) {
  // Cancellation is tested first, so an operation the caller stopped is not reported as a timeout
  // or a network fault. readFailure keeps the same order.
  if (canceled(ctx)) return base::Error(std::string(kCanceled));
  if (timedOut(ctx, err)) return base::Error(std::string(kTimedOut));
  return base::Error(std::string(kUnreachable));
}

base::Error readFailure(const base::Context& ctx, const base::Error& err, size_t received) {
  if (canceled(ctx)) return base::Error(std::string(kCanceled));
  if (timedOut(ctx, err)) {
    return base::Errorf("account-response-timeout: 读取账户响应超时（已收到 %d 字节）", received);
  }
  return base::Errorf("account-response-interrupted: 账户响应传输中断（已收到 %d 字节）", received);
}

// The statuses an HTTP client would follow; each is refused here before
// its target is contacted.
bool isRedirect(int status, const std::string& location) {
  // A 3xx without a Location, such as a bare 304, is not a redirect here and ends as
  // "account-http-304: ".
  return !location.empty() &&
         (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

// Drops all trailing slashes, so that a path with its own leading slash joins cleanly: "/ops//"
// and "/api/v1/me" give "/ops/api/v1/me".
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string accountSessionRef(std::string_view endpoint) {
  // The same endpoint gives the same reference each time, so settings without a stored one keep
  // finding their session token. The result is 20 prefix characters and 24 from the hash.
  return std::string(kSessionRefPrefix) + TokenHash(endpoint).substr(0, 24);
}

std::string newSessionRef() { return std::string(kSessionRefPrefix) + ID(); }

std::string OpsAccountSettings::sessionRef() const {
  return SessionRef.empty() ? accountSessionRef(Endpoint) : SessionRef;
}

base::Status DecodeAccountSettings(std::string_view bytes, OpsAccountSettings& settings) {
  TRY(base::FromJSON(bytes, settings));
  // An empty reference is fine, as sessionRef() then derives one. The prefix rule keeps a settings
  // file from naming a secret store entry that belongs to something else.
  if (!settings.SessionRef.empty() && (!settings.SessionRef.starts_with(kSessionRefPrefix) ||
                                       !keystore::ValidateRef(settings.SessionRef))) {
    return base::Error("invalid account session reference");
  }
  // Also covers a file without an endpoint, where the value already in settings is the one
  // checked.
  if (!ValidEndpoint(settings.Endpoint, "https")) {
    return base::Error("invalid account service endpoint");
  }
  return base::Ok();
}

std::string EncodeAccountSettings(const OpsAccountSettings& settings) {
  return base::ToJSON(settings);
}

// SessionRef is left out on purpose, so the reference does not reach the page. SignedIn stays
// false and Channels an empty list until a caller fills them in.
OpsAccountView ViewOf(const OpsAccountSettings& s) {
  OpsAccountView v;
  v.Endpoint = s.Endpoint;
  v.Username = s.Username;
  v.UserID = s.UserID;
  v.ChannelID = s.ChannelID;
  return v;
}

// Compares ids alone, so a disabled or deleted channel can be returned. The pointer leads into the
// view and is valid only while its channel list lives unchanged.
const Channel* SelectedChannel(const OpsAccountView& view) {
  if (!view.Channels) return nullptr;
  for (const Channel& c : *view.Channels) {
    if (c.ID == view.ChannelID) return &c;
  }
  return nullptr;
}

base::Result<LoginAnswer> DecodeLoginAnswer(std::string_view body) {
  LoginAnswer a;
  TRY(base::FromJSON(body, a));
  // The user record must be tested first, since the id check dereferences it. A body that fails to
  // decode has already returned the decoder's own error.
  if (!a.UserRecord || a.UserRecord->ID.empty() || a.Token.size() != kSessionTokenSize) {
    return base::Error("invalid account login response");
  }
  return a;
}

std::string ServiceMessage(std::string_view text) {
  // Counts bytes, not characters: 80 Chinese characters of three UTF-8 bytes each just fit into
  // 240.
  if (text.size() > kMaxServiceMessage) return "request rejected";
  for (const Translation& t : kTranslations) {
    if (t.service == text) return std::string(t.shown);
  }
  return std::string(text);
}

base::Result<std::string> accountRequestMax(const base::Context& parent, const HTTPOptions& http,
                                            std::string_view endpoint, std::string_view token,
                                            std::string_view method, std::string_view path,
                                            std::optional<std::string_view> body, size_t limit) {
  // The path is appended directly to the endpoint, so without its leading slash "x" would turn
  // "/ops" into "/opsx".
  if (!ValidEndpoint(endpoint, "https") || !path.starts_with("/")) {
    return base::Error("valid HTTPS account service required");
  }
  // The upper bound caps the memory an answer can take and keeps limit + 1 below from overflowing.
  if (limit < 1 || limit > kMaxAnswerLimit) return base::Error("invalid account response bound");
  base::Context ctx = parent;
  base::CancelFunc cancel;
  // A caller's own deadline stands, whether shorter or longer. Without the default, a stalled
  // service could hold a caller with a background context forever.
  if (!parent.Deadline()) std::tie(ctx, cancel) = base::WithTimeout(parent, kDefaultDeadline);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  const std::string url = trimSlashes(endpoint) + std::string(path);
  const transport::httpproxy::URL u = TRY(transport::httpproxy::ParseURL(url));
  httpclient::Request req{.Method = std::string(method),
                          .Target = u.raw_query.empty() ? u.path : u.path + "?" + u.raw_query,
                          .Host = u.host};
  if (!token.empty()) req.Headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.Headers.emplace_back("Content-Type", "application/json");
  req.Headers.emplace_back("User-Agent", std::string(kUserAgent));
  // Runs before connecting, so a token that cannot be a header value ends here with nothing sent.
  // The error names the header and not its value, which keeps the token out of messages.
  for (const auto& [name, value] : req.Headers) {
    if (!httpclient::ValidHeaderValue(value)) return base::Errorf("invalid header %s", name);
  }
  if (body) req.Body = std::string(*body);

  // A fresh connection for every request: nothing is shared between them.
  const httpclient::ConnectOptions opts{
      .Dial = http.Dial,
      .TLS = tls::tlsclient::Options{.server_name = u.hostname,
                                     .min_version = tls::tlsclient::Version::kTLS13,
                                     .roots = http.Roots}};
  const std::string address = base::JoinHostPort(u.hostname, u.port.empty() ? "443" : u.port);
  auto conn = httpclient::Connect(ctx, "https", address, opts);
  if (!conn) return sendFailure(ctx, conn.error());
  // Declared after conn and before exchange: locals are destroyed in reverse, so the exchange goes
  // first, then the connection is closed, then freed.
  struct CloseOnExit {
    base::Conn& c;
    ~CloseOnExit() { base::IgnoreError(c.Close()); }
  } close_on_exit{**conn};
  httpclient::Exchange exchange(**conn);
  if (auto started = exchange.Start(ctx, req); !started) return sendFailure(ctx, started.error());
  const int status = exchange.Status();
  if (isRedirect(status, exchange.Header("Location"))) {
    // "account service redirects are not allowed" reaches the owner as a
    // failed connection.
    return base::Error(std::string(kUnreachable));
  }

  std::string answer;
  std::string chunk(16384, '\0');
  for (;;) {
    // Room for one byte past the limit tells a full answer from one that is too long. With 163,840
    // bytes read and that limit, room is 1: a read of 0 ends the body, one more byte refuses it.
    // Room cannot reach 0, as a longer answer has already returned.
    const size_t room = std::min(chunk.size(), limit + 1 - answer.size());
    auto n = exchange.ReadBodySome(
        ctx, base::MutableByteView(reinterpret_cast<uint8_t*>(chunk.data()), room));
    if (!n) return readFailure(ctx, n.error(), answer.size());
    if (*n == 0) break;
    answer.append(chunk.data(), *n);
    if (answer.size() > limit) {
      return base::Errorf("account-response-too-large: 账户响应超过大小上限（%d 字节）", limit);
    }
  }
  if (status >= 200 && status <= 299) return answer;
  Refusal refusal;
  // A body that is not JSON, or whose error is no string, still reports its status, with empty
  // text. Clearing removes whatever a failed decode left behind.
  if (!base::FromJSON(answer, refusal)) refusal.Error.clear();
  const std::string text = ServiceMessage(refusal.Error);
  // The detail lets callers act on the status without parsing the message.
  return base::Errorf("account-http-%d: %s", status, text)
      .WithDetail(AccountHTTPError{.Status = status, .Text = text});
}

base::Result<std::string> accountRequest(const base::Context& ctx, const HTTPOptions& http,
                                         std::string_view endpoint, std::string_view token,
                                         std::string_view method, std::string_view path,
                                         std::optional<std::string_view> body) {
  return accountRequestMax(ctx, http, endpoint, token, method, path, body, kAnswerLimit);
}

}  // namespace quarrix::opsaccount
