/*
 * Runs a scripted HTTPS server on loopback for update tests. Tests store answers by host and path;
 * for each connection a handler reads one request, looks up its answer, records the request and
 * sends the answer with whatever distortion it asks for. Start makes the certificate, root pool
 * and listener, and Dialer then leads clients there under the real host names. Answers and the
 * request log are shared with the handlers under mu_, but sending happens outside that lock, so a
 * stalled answer does not block the test.
 */
#include "testing/updatefeed/updatefeed.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/io.h"

namespace quarrix::testing {
namespace {

// Tested before each read, so a head may pass this by up to one buffer before it is refused.
constexpr size_t kMaxHead = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Statuses outside the list get a filler phrase, so a test can script any number.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// One request head; the stand-in serves GET only, so no body follows.
base::Result<FeedRequest> ReadRequest(base::Conn& conn) {
  std::string head;
  uint8_t buf[1024];
  // The blank line may be split across reads, so the search runs over all the bytes gathered so
  // far.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) return base::Error("request head too large");
    const size_t n = TRY(conn.Read(buf));
    if (n == 0) return base::ErrEOF;
    head.append(reinterpret_cast<const char*>(buf), n);
  }
  head.resize(head.find("\r\n\r\n"));
  FeedRequest req;
  size_t at = head.find("\r\n");
  const std::string line = head.substr(0, at);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // "GET /a HTTP/1.1" has its outer spaces at 3 and 6, which gives the target "/a". A line with
  // one space or none is refused.
  if (sp1 == std::string::npos || sp2 == sp1) return base::Error("bad request line");
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // at rests on the line break before the next field. The last field has no break after it, so
  // next becomes npos and ends the loop; a head without fields never enters it.
  while (at != std::string::npos) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string field = head.substr(at + 2, next == std::string::npos ? std::string::npos
                                                                           : next - at - 2);
    at = next;
    const size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(field.substr(0, colon),
                             std::string(Trim(std::string_view(field).substr(colon + 1))));
  }
  std::string host = req.Header("Host").value_or("");
  // Drops the port so that the host matches the names given to Set and Count.
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  req.host = host;
  return req;
}

// The slash that starts a path keeps host and path apart. A query string is part of the target, so
// it has to match as well.
std::string Key(std::string_view host, std::string_view path) {
  return std::string(host) + std::string(path);
}

}  // namespace

std::optional<std::string> FeedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (Lower(n) == Lower(name)) return v;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<UpdateFeed>> UpdateFeed::Start() {
  std::unique_ptr<UpdateFeed> s(new UpdateFeed());
  TestCA ca = TRY(TestCA::Generate("Quarrix Test Update CA"));
  std::vector<std::string> names(kUpdateHosts.begin(), kUpdateHosts.end());
  TestCertificate cert = TRY(ca.Issue(names, {}));
  ServerCtx ctx = TRY(MakeServerCtx(cert));
  s->ca_pem_ = ca.CertPEM();
  s->roots_ = TRY(tls::tlsclient::RootPool::FromPEM(s->ca_pem_));
  // The listener starts last because a handler may run at once. The raw pointer stays valid when s
  // is returned, since only the unique_ptr moves, not the object.
  s->loop_ = TRY(LoopServer::Start(
      std::move(ctx), 0,
      [p = s.get()](base::Conn& conn, base::Conn& carrier) { p->Serve(conn, carrier); }));
  s->port_ = s->loop_->Port();
  return s;
}

UpdateFeed::~UpdateFeed() { Stop(); }

base::DialFunc UpdateFeed::Dialer() const {
  // The dialer holds a copy of the address and no reference to the feed.
  const std::string target = "127.0.0.1:" + std::to_string(port_);
  return [target](const base::Context& ctx, std::string_view,
                  std::string_view address) -> base::Result<std::unique_ptr<base::Conn>> {
    auto hp = TRY(base::SplitHostPort(address));
    if (hp.second != "443" ||
        std::find(kUpdateHosts.begin(), kUpdateHosts.end(), hp.first) == kUpdateHosts.end()) {
      return base::Errorf("update feed stand-in: no route to %s", address);
    }
    return base::DialTCP(ctx, target);
  };
}

std::string UpdateFeed::URL(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

void UpdateFeed::Set(std::string_view host, std::string_view path, FeedAnswer answer) {
  std::lock_guard lk(mu_);
  // Replacing an entry leaves an answer already being sent intact, because its handler holds its
  // own shared pointer.
  answers_[Key(host, path)] = std::make_shared<const FeedAnswer>(std::move(answer));
}

// With hops 2 and path "/a", the start redirects to "/hop/a/1" on the second update host, and that
// redirects to the given end. Zero hops sets nothing.
void UpdateFeed::Chain(std::string_view host, std::string_view path, int hops,
                       std::string_view to) {
  std::string from_host(host), from_path(path);
  for (int i = 1; i <= hops; i++) {
    std::string next;
    std::string next_host, next_path;
    if (i == hops) {
      next = std::string(to);
    } else {
      next_host = std::string(kUpdateHosts[static_cast<size_t>(i) % kUpdateHosts.size()]);
      next_path = "/hop" + std::string(path) + "/" + std::to_string(i);
      next = URL(next_host, next_path);
    }
    Set(from_host, from_path, FeedAnswer{.status = 302, .location = next});
    from_host = next_host;
    from_path = next_path;
  }
}

std::vector<FeedRequest> UpdateFeed::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t UpdateFeed::Count(std::string_view host, std::string_view path) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
    return r.host == host && r.target == path;
  }));
}

size_t UpdateFeed::Held() const { return loop_->Held(); }

void UpdateFeed::Release() { loop_->Release(); }

void UpdateFeed::Stop() {
  // loop_ is still null when Start fails early and the destructor runs.
  if (loop_) loop_->Stop();
}

// The body is altered before its length is announced, so the length modes count from the altered
// body: kByteLong with kExact is consistent framing around a wrong body.
base::Status UpdateFeed::Answer(base::Conn& conn, base::Conn& tcp, const FeedAnswer& a) {
  // Only a changed body is copied.
  std::string changed;
  std::string_view body = a.body;
  if (a.change != FeedAnswer::Body::kExact) changed = a.body;
  switch (a.change) {
    case FeedAnswer::Body::kExact:
      break;
    case FeedAnswer::Body::kByteLong:
      changed.push_back('+');
      break;
    case FeedAnswer::Body::kByteShort:
      if (!changed.empty()) changed.pop_back();
      break;
    case FeedAnswer::Body::kByteChanged:
      if (!changed.empty()) {
        // Flipping the lowest bit always yields a different byte: "abc" becomes "acc".
        changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
      }
      break;
  }
  if (a.change != FeedAnswer::Body::kExact) body = changed;
  std::string head = base::Sprintf("HTTP/1.1 %d %s\r\nConnection: close\r\n", a.status,
                                   Reason(a.status));
  if (!a.location.empty()) head += "Location: " + a.location + "\r\n";
  head += "Content-Type: application/octet-stream\r\n";
  const bool chunked = a.length == FeedAnswer::Length::kChunked;
  switch (a.length) {
    case FeedAnswer::Length::kExact:
      head += base::Sprintf("Content-Length: %d\r\n", body.size());
      break;
    case FeedAnswer::Length::kOneMore:
      head += base::Sprintf("Content-Length: %d\r\n", body.size() + 1);
      break;
    case FeedAnswer::Length::kOneLess:
      // The sizes are unsigned, so an empty body announces 0 instead of wrapping round.
      head += base::Sprintf("Content-Length: %d\r\n", body.empty() ? 0 : body.size() - 1);
      break;
    case FeedAnswer::Length::kChunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case FeedAnswer::Length::kAbsent:
      break;
  }
  TRY(base::WriteAll(conn, base::AsBytes(head + "\r\n")));
  // Sends one piece, framed when chunked: "hello" goes out as "5", a line break, "hello", a line
  // break. Empty pieces are skipped because a chunk of size zero would end the body.
  auto send = [&](std::string_view part) -> base::Status {
    if (part.empty()) return base::Ok();
    if (!chunked) return base::WriteAll(conn, base::AsBytes(part));
    return base::WriteAll(conn, base::AsBytes(base::Sprintf("%x\r\n", part.size()) +
                                              std::string(part) + "\r\n"));
  };
  std::string_view rest(body);
  // Checked before the stall, so a cut wins when both are set. The limit is clamped to the body's
  // size.
  if (a.cutAfter) {
    TRY(send(rest.substr(0, std::min(*a.cutAfter, rest.size()))));
    // The carrier goes without a TLS close: the client sees a cut.
    return tcp.Close();
  }
  if (a.stallAfter) {
    const size_t first = std::min(*a.stallAfter, rest.size());
    TRY(send(rest.substr(0, first)));
    rest.remove_prefix(first);
    // Blocks here with the first part already sent; a false result means nobody is left to send
    // the rest to.
    if (!loop_->Hold(conn)) return base::Error("the client went away while held");
  }
  TRY(send(rest));
  if (chunked) TRY(base::WriteAll(conn, base::AsBytes(std::string_view("0\r\n\r\n"))));
  return base::Ok();
}

void UpdateFeed::Serve(base::Conn& conn, base::Conn& carrier) {
  auto req = ReadRequest(conn);
  // A request that cannot be read is neither answered nor recorded.
  if (!req) return;
  static const auto* const kNotFound = new FeedAnswer{.status = 404, .body = "not found\n"};
  std::shared_ptr<const FeedAnswer> answer;
  {
    std::lock_guard lk(mu_);
    if (auto it = answers_.find(Key(req->host, req->target)); it != answers_.end()) {
      answer = it->second;
    }
    // Recorded before the answer goes out, so a client that has its response can rely on Count
    // including it. The move comes after the lookup, which still needs the host and target.
    requests_.push_back(std::move(*req));
  }
  // Write errors are expected here, since clients may hang up on a distorted answer.
  base::IgnoreError(Answer(conn, carrier, answer ? *answer : *kNotFound));
}

}  // namespace quarrix::testing
