/*
 * Serves canned chat-completion replies over HTTP or TLS on loopback, with one accept thread and a
 * thread per connection. Each connection loops: read a request, record it, take a reply from the
 * script or the default, and write it as its kind asks. One mutex covers the script, recorded
 * requests, held replies and open connections; one condition variable signals new requests, given
 * answers and Stop. A held request sleeps in AwaitAnswer until another thread passes a reply to
 * Answer under the same index. Stop joins the connection threads, so it must run outside them.
 */
#include "testing/services/modelserver.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/tlsconn/tlsconn.h"
#include "testing/services/requesthead.h"

namespace quarrix::testing {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// The peer's own copy of JSON string escaping: shared code would hide the console's mistakes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
          out += kHex[static_cast<unsigned char>(c) & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Message is pasted in as ready-made JSON, so callers must quote their strings first; finish is
// plain text and is quoted here.
std::string Choice(std::string message, std::string finish = "stop") {
  return "{\"id\":\"chatcmpl-scripted\",\"object\":\"chat.completion\",\"choices\":[{\"index\":0,"
         "\"message\":" +
         message + ",\"finish_reason\":" + Quote(finish) + "}]}";
}

std::string CallJSON(const ScriptedCall& c) {
  // Arguments is itself JSON text but travels as a string, so {"a":1} goes out as "{\"a\":1}".
  return "{\"id\":" + Quote(c.id) + ",\"type\":" + Quote(c.type) +
         ",\"function\":{\"name\":" + Quote(c.name) + ",\"arguments\":" + Quote(c.arguments) + "}}";
}

ModelReply JSONReply(int status, std::string body) {
  return ModelReply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 504:
      return "Gateway Timeout";
    default:
      // Any other code still gets a valid status line, such as "HTTP/1.1 418 Status".
      return "Status";
  }
}

// Reads one request from conn; leftover carries bytes read past it.
base::Result<ModelRequest> ReadRequest(base::Conn& conn, std::string& pending) {
  // Pending belongs to the connection and outlives this call, so bytes that arrived along with the
  // head count towards the body below.
  RequestHead head = TRY(ReadRequestHead(conn, pending, kMaxHead));
  ModelRequest req;
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  req.headers = std::move(head.headers);
  size_t length = 0;
  for (const auto& [n, v] : req.headers) {
    if (LowerASCII(n) == "content-length") {
      length = std::stoul(v);
      // Checked before any of the body is read; exactly kMaxBody still passes. Without a
      // Content-Length header the length stays 0 and the body is empty.
      if (length > kMaxBody) return base::Error("request body too large");
    }
  }
  uint8_t chunk[16384];
  while (pending.size() < length) {
    size_t n = TRY(conn.Read(chunk));
    pending.append(reinterpret_cast<const char*>(chunk), n);
  }
  // Takes just this request's bytes and leaves the rest for the next call: with length 5 and
  // pending "helloGET /", the body is "hello" and "GET /" stays.
  req.body = pending.substr(0, length);
  pending.erase(0, length);
  return req;
}

std::string Head(const ModelReply& r, size_t length) {
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", r.status, Reason(r.status));
  for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
  // Length is passed in by the caller rather than taken from what is sent, which lets a cut reply
  // announce more than it delivers.
  out += base::Sprintf("Content-Length: %d\r\n\r\n", length);
  return out;
}

}  // namespace

std::optional<std::string> ModelRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Both sides are lowered, so the caller may write the name in any case; the result is a copy.
    if (LowerASCII(n) == LowerASCII(name)) return v;
  }
  return std::nullopt;
}

ModelReply TextAnswer(std::string content, std::string reasoning) {
  std::string msg = "{\"role\":\"assistant\",\"content\":" + Quote(content);
  // The member is left out altogether when there is no reasoning, rather than sent as an empty
  // string.
  if (!reasoning.empty()) msg += ",\"reasoning_content\":" + Quote(reasoning);
  return JSONReply(200, Choice(msg + "}"));
}

ModelReply ToolCallAnswer(std::vector<ScriptedCall> calls, std::string content) {
  std::string list;
  for (const ScriptedCall& c : calls) list += (list.empty() ? "" : ",") + CallJSON(c);
  std::string msg = "{\"role\":\"assistant\",\"content\":" +
                    (content.empty() ? std::string("null") : Quote(content)) + ",\"tool_calls\":[" +
                    list + "]}";
  return JSONReply(200, Choice(msg, "tool_calls"));
}

ModelReply LengthAnswer(std::string content) {
  return JSONReply(200,
                   Choice("{\"role\":\"assistant\",\"content\":" + Quote(content) + "}", "length"));
}

ModelReply TwoChoices() {
  std::string one =
      "{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"a\"},"
      "\"finish_reason\":\"stop\"}";
  // The same choice twice, so both entries carry index 0.
  return JSONReply(200, "{\"choices\":[" + one + "," + one + "]}");
}

ModelReply ManyMembers(size_t members) {
  std::string extra;
  // The choices member counts as one, so members must be at least 1. For 3, the loop adds "m0":0
  // and "m1":1.
  for (size_t i = 0; i < members - 1; i++) extra += base::Sprintf(",\"m%d\":%d", i, i);
  return JSONReply(200,
                   "{\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\","
                   "\"content\":\"a\"},\"finish_reason\":\"stop\"}]" +
                       extra + "}");
}

ModelReply StatusAnswer(int status, std::string body) { return JSONReply(status, std::move(body)); }

ModelReply BigAnswer(int status, size_t size) {
  // Sent without a Content-Type; the body is plain filler, not JSON.
  return ModelReply{.status = status, .body = std::string(size, 'x')};
}

ModelReply Redirect(std::optional<std::string> location) {
  ModelReply r{.status = 302};
  // With nullopt the 302 goes out with no Location header at all, which differs from an empty one.
  if (location) r.headers.emplace_back("Location", *location);
  return r;
}

ModelReply NoAnswer() { return ModelReply{.kind = ModelReply::Kind::kNoAnswer}; }

ModelReply HeldAnswer() { return ModelReply{.kind = ModelReply::Kind::kHeld}; }

ModelReply MarkerAnswer(std::string tool, std::string marker, MarkerForm form) {
  // The right form is the starting point and each other form changes one thing: a second member, a
  // number in place of the marker text, or a second call with the same arguments under another id.
  std::string args = "{\"marker\":" + Quote(marker) + "}";
  if (form == MarkerForm::kExtraMember) args = "{\"marker\":" + Quote(marker) + ",\"x\":1}";
  if (form == MarkerForm::kNumber) args = "{\"marker\":7}";
  std::vector<ScriptedCall> calls = {{"call_marker", tool, args}};
  if (form == MarkerForm::kTwoCalls) calls.push_back({"call_marker_2", tool, args});
  return ToolCallAnswer(std::move(calls));
}

base::Result<std::unique_ptr<ModelServer>> ModelServer::Start(const ModelServerOptions& opts) {
  std::unique_ptr<ModelServer> s(new ModelServer());
  s->tls_ = opts.tls;
  s->default_ = TextAnswer("ok");
  if (opts.tls) {
    TestCA ca = TRY(TestCA::Generate("Quarrix Test Model CA"));
    std::vector<std::string> names = opts.dns_names;
    names.push_back("localhost");
    TestCertificate cert = TRY(ca.Issue(names, {"127.0.0.1"}));
    s->server_ctx_ = TRY(MakeServerCtx(cert));
    s->ca_pem_ = ca.CertPEM();
  }
  s->listener_ = TRY(base::ListenTCP("127.0.0.1:" + std::to_string(opts.port)));
  auto hp = TRY(base::SplitHostPort(s->listener_->LocalAddr().address));
  // Read back from the listener, because with port 0 the real number is known only after
  // listening.
  s->port_ = static_cast<uint16_t>(std::stoi(hp.second));
  // Started last: connection threads read tls_ and server_ctx_ without the lock, so these must not
  // change from here on.
  s->acceptor_ = std::jthread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

ModelServer::~ModelServer() { Stop(); }

std::string ModelServer::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ModelServer::Push(ModelReply reply) {
  std::lock_guard lk(mu_);
  script_.push_back(std::move(reply));
}

void ModelServer::SetDefault(ModelReply reply) {
  std::lock_guard lk(mu_);
  default_ = std::move(reply);
}

std::vector<ModelRequest> ModelServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool ModelServer::WaitRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // Returns as soon as the count is reached; at the limit it reports whether the count is met by
  // then.
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

std::vector<size_t> ModelServer::Held() const {
  std::lock_guard lk(mu_);
  std::vector<size_t> out;
  for (const auto& [index, reply] : held_) {
    // An entry that already has its reply is only waiting for its thread to collect it, so it no
    // longer counts as held. The map's key order gives the oldest first.
    if (!reply) out.push_back(index);
  }
  return out;
}

size_t ModelServer::MostHeld() const {
  std::lock_guard lk(mu_);
  return most_held_;
}

void ModelServer::Answer(size_t index, ModelReply reply) {
  std::lock_guard lk(mu_);
  auto it = held_.find(index);
  // A reply is dropped without notice if the index is not held now or already has one. Serve
  // records a request before it is held, so WaitRequests can return too early for this; wait until
  // Held() lists the index.
  if (it == held_.end() || it->second || reply.kind == ModelReply::Kind::kHeld) return;
  it->second = std::move(reply);
  // Wakes every waiter, since all kinds of wait share cv_ and each checks its own condition.
  cv_.notify_all();
}

std::optional<ModelReply> ModelServer::AwaitAnswer(size_t index) {
  std::unique_lock lk(mu_);
  // Creates the empty entry that marks this request as held and that Answer looks for.
  held_[index];
  size_t now = 0;
  // Counts unanswered entries including this one: with two others still waiting, now is 3 and the
  // peak rises to at least 3.
  for (const auto& [i, reply] : held_) now += !reply.has_value();
  most_held_ = std::max(most_held_, now);
  cv_.wait(lk, [&] { return stopped_ || held_[index].has_value(); });
  std::optional<ModelReply> out = std::move(held_[index]);
  held_.erase(index);
  // Stop wins even if a reply was given just before.
  if (stopped_) return std::nullopt;
  return out;
}

void ModelServer::Stop() {
  std::vector<std::jthread> handlers;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Closing ends threads blocked on a connection; the notify below ends those sleeping in Pause
    // or AwaitAnswer. Both are needed before the joins.
    for (base::Conn* c : live_) base::IgnoreError(c->Close());
    cv_.notify_all();
  }
  base::IgnoreError(listener_->Close());
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // The acceptor is joined, so the list is final. Joining waits until mu_ is free, because Serve
    // takes it on its way out.
    handlers.swap(handlers_);
  }
  handlers.clear();  // joins
}

ModelReply ModelServer::Next() {
  std::lock_guard lk(mu_);
  if (script_.empty()) return default_;
  ModelReply r = std::move(script_.front());
  script_.pop_front();
  return r;
}

bool ModelServer::Pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The wait yields true only when stopped_ is set, so the result is turned round: true means the
  // full time passed.
  return !cv_.wait_for(lk, d, [&] { return stopped_; });
}

void ModelServer::AcceptLoop() {
  for (;;) {
    auto c = listener_->Accept(base::Context::Background());
    if (!c) return;
    std::lock_guard lk(mu_);
    if (stopped_) return;
    std::unique_ptr<base::Conn> conn = std::move(*c);
    handlers_.emplace_back(
        [this, raw = conn.release()] { Serve(std::unique_ptr<base::Conn>(raw)); });
  }
}

void ModelServer::Serve(std::unique_ptr<base::Conn> tcp) {
  std::unique_ptr<base::Conn> conn = std::move(tcp);
  tls::tlsconn::TLSConn* secured = nullptr;
  if (tls_) {
    tls::cryptoutil::SSLPtr ssl(SSL_new(server_ctx_.get()));
    SSL_set_accept_state(ssl.get());
    secured = new tls::tlsconn::TLSConn(std::move(ssl), std::move(conn));
    // The TLS connection now owns the TCP one, and conn owns the TLS one; secured is only a
    // borrowed pointer for the handshake.
    conn.reset(secured);
  }
  base::Conn* raw = conn.get();
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    live_.push_back(raw);
  }
  bool ready = true;
  if (secured) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHandshakeLimit);
    ready = bool(secured->Handshake(ctx));
    cancel();
  }
  std::string pending;
  while (ready) {
    auto req = ReadRequest(*conn, pending);
    if (!req) break;
    size_t index = 0;
    {
      std::lock_guard lk(mu_);
      // Index and entry are taken under one lock, so the index matches the place in Requests()
      // even when several connections record at once.
      index = requests_.size();
      requests_.push_back(std::move(*req));
      cv_.notify_all();
    }
    ModelReply r = Next();
    if (r.kind == ModelReply::Kind::kHeld) {
      std::optional<ModelReply> given = AwaitAnswer(index);
      if (!given) break;
      r = std::move(*given);
    }
    bool keep = true;
    switch (r.kind) {
      case ModelReply::Kind::kHeld:  // never given as an answer
      case ModelReply::Kind::kNoAnswer:
        // Keeps the connection open and silent until Stop, or for an hour at most, and then closes
        // it.
        Pause(std::chrono::hours(1));
        keep = false;
        break;
      case ModelReply::Kind::kSlowHeaders:
        // When stopped during the wait, keep is false and the shared answer case below writes
        // nothing.
        if (!Pause(r.pause)) keep = false;
        [[fallthrough]];
      case ModelReply::Kind::kAnswer:
        if (keep)
          keep = bool(base::WriteAll(*conn, base::AsBytes(Head(r, r.body.size()) + r.body)));
        break;
      case ModelReply::Kind::kTrickle:
        keep = bool(base::WriteAll(*conn, base::AsBytes(Head(r, r.body.size()))));
        for (size_t i = 0; keep && i < r.body.size(); i++) {
          // The head goes out at once and the pause comes before each byte, so 3 bytes at 100 ms
          // take about 300 ms. Stop or a failed write ends the loop.
          keep = Pause(r.pause) && base::WriteAll(*conn, base::AsBytes(r.body.substr(i, 1)));
        }
        break;
      case ModelReply::Kind::kCut:
        // The head announces the full size: for a 9-byte body it says 9, and 4 bytes follow before
        // the close.
        base::IgnoreError(base::WriteAll(
            *conn, base::AsBytes(Head(r, r.body.size()) + r.body.substr(0, r.body.size() / 2))));
        keep = false;
        break;
    }
    if (!keep) break;
  }
  {
    std::lock_guard lk(mu_);
    // Must come before conn is destroyed, as Stop closes whatever live_ points to.
    live_.erase(std::remove(live_.begin(), live_.end(), raw), live_.end());
  }
  base::IgnoreError(conn->Close());
}

}  // namespace quarrix::testing
