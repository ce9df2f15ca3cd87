/*
 * Sends GET requests over HTTPS and follows redirects by hand, so that a target is checked by
 * AllowedURL before anything is sent to it. Get opens a new connection for each hop and returns
 * the Response with its body unread; Fetch then reads that body up to a limit. One deadline, set
 * at the start of Get and kept in the Response, covers the hops and the later reads.
 */
#include "internal/desktopupdate/fetch.h"

#include <charconv>

#include "internal/desktopupdate/feed.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::desktopupdate {
namespace {

namespace httpclient = transport::httpclient;

// Other 3xx codes, such as 304, are handed back as final answers.
bool followed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Needs a letter first and a colon before any character a scheme cannot hold, so "/a:b" and
// "other.json" are both relative.
bool hasScheme(std::string_view s) {
  if (s.empty() || !letter(s[0])) return false;
  for (char c : s.substr(1)) {
    if (c == ':') return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '.' && c != '-') return false;
  }
  return false;
}

// A Location against the URL it answered: absolute, scheme-relative,
// absolute path or relative path.
std::string resolve(const transport::httpproxy::URL& from, std::string_view location) {
  if (hasScheme(location)) return std::string(location);
  // Tested before the single slash, which would match it too and take the host for a path.
  if (location.starts_with("//")) return from.scheme + ":" + std::string(location);
  const std::string origin = from.scheme + "://" + from.host;
  if (location.starts_with("/")) return origin + std::string(location);
  // Keeps the path through its last slash: "/updates/macos-beta.json" with "other.json" gives
  // "/updates/other.json".
  std::string dir = from.path.empty() ? "/" : from.path.substr(0, from.path.rfind('/') + 1);
  return origin + dir + std::string(location);
}

}  // namespace

// The exchange refers to the connection, so it goes first.
Response::~Response() {
  exchange_.reset();
  if (conn_) base::IgnoreError(conn_->Close());
  cancel_();
}

int Response::Status() const { return exchange_->Status(); }

// The whole value must be a number that fits; "12x" gives nullopt.
std::optional<int64_t> Response::ContentLength() const {
  const std::string v = exchange_->Header("Content-Length");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

base::Result<size_t> Response::Read(base::MutableByteView buf) {
  return exchange_->ReadBodySome(ctx_, buf);
}

base::Result<std::unique_ptr<Response>> Get(const base::Context& ctx, const HTTPClient& client,
                                            std::string_view url, const Headers& headers) {
  TRY(AllowedURL(url));
  std::unique_ptr<Response> r(new Response());
  std::tie(r->ctx_, r->cancel_) = base::WithTimeout(ctx, client.Timeout);
  std::string current(url);
  for (int redirects = 0;;) {
    const transport::httpproxy::URL u = TRY(transport::httpproxy::ParseURL(current));
    httpclient::ConnectOptions opts{
        .Dial = client.Dial,
        .TLS = tls::tlsclient::Options{.server_name = u.hostname, .roots = client.Roots}};
    const std::string address = base::JoinHostPort(u.hostname, u.port.empty() ? "443" : u.port);
    // Lets go of the previous hop in the destructor's order.
    r->exchange_.reset();
    if (r->conn_) base::IgnoreError(r->conn_->Close());
    r->conn_ = TRY(httpclient::Connect(r->ctx_, "https", address, opts));
    r->exchange_ = std::make_unique<httpclient::Exchange>(*r->conn_);
    httpclient::Request req{.Method = "GET",
                            .Target = u.path.empty() ? "/" : u.path,
                            .Host = u.host,
                            .Headers = headers};
    TRY(r->exchange_->Start(r->ctx_, req));
    const std::string location = r->exchange_->Header("Location");
    // A redirect status without a Location is returned as the answer.
    if (!followed(r->exchange_->Status()) || location.empty()) return r;
    // The fifth redirect gives 5 > 5 and passes; the sixth is refused.
    if (++redirects > kMaxRedirects) return base::Error("too many update redirects");
    std::string next = resolve(u, location);
    TRY(AllowedURL(next));
    current = std::move(next);
  }
}

base::Result<std::string> Fetch(const base::Context& ctx, std::string_view url, size_t limit,
                                const HTTPClient& client) {
  std::unique_ptr<Response> resp =
      TRY(Get(ctx, client, url, {{"User-Agent", std::string(kUserAgent)}}));
  if (resp->Status() != 200) return base::Errorf("update server HTTP %d", resp->Status());
  std::string body;
  std::string chunk(16384, '\0');
  for (;;) {
    // Asks for at most one byte past the limit: with limit 64, a 65th byte proves the body too
    // long, and the request is never for zero bytes.
    const size_t n = TRY(resp->Read(base::MutableByteView(
        reinterpret_cast<uint8_t*>(chunk.data()), std::min(chunk.size(), limit + 1 - body.size()))));
    if (n == 0) break;
    body.append(chunk.data(), n);
    if (body.size() > limit) return base::Error("update response too large");
  }
  return body;
}

}  // namespace quarrix::desktopupdate
