/*
 * Runs the test operations service: an HTTPS server with its own certificate authority, whose
 * accounts, sessions, routes and request log live in memory under one mutex. A connection stays in
 * Serve, which reads a request, logs it, has Dispatch find the handler and then writes the answer,
 * or stalls, cuts or drops it as the answer's fields say. Login stores a token for a username, and
 * SessionOf turns it back into the user, for handlers here and for routes added with Route.
 * Handlers are called without the lock and take it themselves.
 */
#include "testing/opsservice/opsservice.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "testing/services/requesthead.h"

namespace quarrix::testing {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1 << 20;

// Takes a count of bytes, so the text is twice as long: Login's 32 give a token of 64 digits. A
// failing random source aborts rather than hand out a guessable token.
std::string Hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Statuses without a case, such as the 403, 413 and 416 of the installation routes, go out as
// "Status"; HTTP clients go by the number.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The members of an object body, which must be exactly names in this
// order, each a string. nullopt when it is not.
std::optional<std::vector<std::string>> StringMembers(std::string_view body,
                                                      const std::vector<std::string>& names) {
  auto v = base::ParseJSON(body);
  if (!v || v->kind() != base::JsonValue::Kind::kObject || v->Members().size() != names.size()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); i++) {
    const base::JsonMember& m = v->Members()[i];
    if (m.name != names[i] || m.value.kind() != base::JsonValue::Kind::kString) {
      return std::nullopt;
    }
    out.push_back(m.value.Text());
  }
  return out;
}

// The caller must pass the same pending for the whole connection: it carries bytes read past one
// request into the next.
base::Result<OpsRequest> ReadRequest(base::Conn& conn, std::string& pending) {
  RequestHead head = TRY(ReadRequestHead(conn, pending, kMaxHead));
  if (head.version != "HTTP/1.1") return base::Error("not HTTP/1.1");
  OpsRequest req;
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  req.headers = std::move(head.headers);
  if (req.Header("Transfer-Encoding")) return base::Error("chunked request bodies not served");
  size_t length = 0;
  if (auto cl = req.Header("Content-Length")) {
    // The whole value must be digits: 12x stops early and fails, as do a sign and an overflowing
    // number. Without the header the length stays 0 and the body is empty.
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
    if (ec != std::errc() || p != cl->data() + cl->size() || length > kMaxBody) {
      return base::Error("bad Content-Length");
    }
  }
  uint8_t chunk[16384];
  // A read may bring more than the body; only length bytes are taken, and the rest stays for the
  // next request.
  while (pending.size() < length) {
    size_t n = TRY(conn.Read(chunk));
    if (n == 0) return base::ErrEOF;
    pending.append(reinterpret_cast<const char*>(chunk), n);
  }
  req.body = pending.substr(0, length);
  pending.erase(0, length);
  return req;
}

}  // namespace

std::string OpsQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

OpsAnswer OpsJSON(int status, std::string body) {
  return OpsAnswer{.status = status, .body = std::move(body)};
}

OpsAnswer OpsError(int status, std::string_view message) {
  return OpsJSON(status, "{\"error\":" + OpsQuote(message) + "}");
}

std::optional<std::string> OpsRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (LowerASCII(n) == LowerASCII(name)) return v;
  }
  return std::nullopt;
}

std::string OpsRequest::Bearer() const {
  auto h = Header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return "";
  return h->substr(7);
}

// Built-in routes and channels are set before the loop starts, since a connection may come at
// once. The handlers keep a plain pointer to the service, which stays valid because the object
// lives on the heap and is never moved.
base::Result<std::unique_ptr<OpsService>> OpsService::Start(OpsServiceOptions opts) {
  std::unique_ptr<OpsService> s(new OpsService());
  s->prefix_ = opts.prefix;
  // Never left empty, because Register gives a new account the front channel.
  s->channels_ = opts.channels.empty()
                     ? std::vector<OpsChannel>{{.id = "ch-1",
                                                .name = "node-1",
                                                .relay_url = "wss://relay.example.test/relay"}}
                     : opts.channels;
  OpsService* p = s.get();
  s->routes_.push_back({"GET", "/api/v1/me", [p](const OpsRequest& r) { return p->Me(r); }});
  s->routes_.push_back(
      {"POST", "/api/v1/register", [p](const OpsRequest& r) { return p->Register(r); }});
  s->routes_.push_back({"POST", "/api/v1/login", [p](const OpsRequest& r) { return p->Login(r); }});
  s->routes_.push_back(
      {"POST", "/api/v1/logout", [p](const OpsRequest& r) { return p->Logout(r); }});

  TestCA ca = TRY(TestCA::Generate("Quarrix Test Ops CA"));
  std::vector<std::string> names = opts.dns_names;
  names.push_back("localhost");
  TestCertificate cert = TRY(ca.Issue(names, {"127.0.0.1"}));
  ServerCtx ctx = TRY(MakeServerCtx(cert, opts.max_tls_version));
  s->ca_pem_ = ca.CertPEM();
  auto serve = [p](base::Conn& conn, base::Conn&) { p->Serve(conn); };
  // Port 0 lets the system pick a free port, which is read back for Endpoint.
  s->loop_ = TRY(LoopServer::Start(std::move(ctx), 0, std::move(serve)));
  s->port_ = s->loop_->Port();
  return s;
}

OpsService::~OpsService() { Stop(); }

std::string OpsService::Endpoint() const {
  return "https://127.0.0.1:" + std::to_string(port_) + prefix_;
}

void OpsService::Route(std::string method, std::string path_prefix, Handler handler) {
  std::lock_guard lk(mu_);
  routes_.push_back({std::move(method), std::move(path_prefix), std::move(handler)});
}

// Users are keyed by username, so adding one again replaces it. Empty fields get defaults: the
// next u- number as id, the username as display name, and every channel of the service.
std::string OpsService::AddUser(OpsUser user) {
  std::lock_guard lk(mu_);
  if (user.id.empty()) user.id = "u-" + std::to_string(next_id_++);
  if (user.display_name.empty()) user.display_name = user.username;
  if (user.channels.empty()) {
    for (const OpsChannel& c : channels_) user.channels.push_back(c.id);
  }
  const std::string id = user.id;
  users_[user.username] = std::move(user);
  return id;
}

void OpsService::SetUserStatus(std::string_view username, std::string status) {
  std::lock_guard lk(mu_);
  auto it = users_.find(std::string(username));
  if (it != users_.end()) it->second.status = std::move(status);
}

std::vector<OpsChannel> OpsService::Channels() const {
  std::lock_guard lk(mu_);
  return channels_;
}

// Sessions store the username, so the user is looked up anew and shows changes made since the
// login. It takes mu_ itself, so callers must not hold it.
std::optional<OpsSession> OpsService::SessionOf(const OpsRequest& req) const {
  const std::string token = req.Bearer();
  std::lock_guard lk(mu_);
  auto s = sessions_.find(token);
  if (token.empty() || s == sessions_.end()) return std::nullopt;
  auto u = users_.find(s->second);
  if (u == users_.end()) return std::nullopt;
  return OpsSession{.token = token, .user = u->second};
}

std::vector<std::string> OpsService::Sessions() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [token, user] : sessions_) out.push_back(token);
  return out;
}

void OpsService::SetKnobs(OpsKnobs knobs) {
  std::lock_guard lk(mu_);
  knobs_ = std::move(knobs);
}

std::vector<OpsRequest> OpsService::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t OpsService::Count(std::string_view method, std::string_view path_prefix) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
    return r.method == method && r.path.starts_with(path_prefix);
  }));
}

size_t OpsService::Held() const { return loop_->Held(); }
size_t OpsService::Abandoned() const { return loop_->Abandoned(); }
void OpsService::Release() { loop_->Release(); }

// Also run by the destructor, where loop_ is still null if Start failed before creating it.
void OpsService::Stop() {
  if (loop_) loop_->Stop();
}

// Takes no lock, so Login can call it while holding mu_. The id has to stay the first member,
// because Login's knob cuts it off from the front.
std::string OpsService::UserJSON(const OpsUser& u, std::string_view id_override) const {
  std::string channels;
  for (const std::string& c : u.channels) channels += (channels.empty() ? "" : ",") + OpsQuote(c);
  // The password hash is part of the service's record; a console must
  // never pass it on.
  return "{\"id\":" + OpsQuote(id_override.empty() ? u.id : id_override) +
         ",\"username\":" + OpsQuote(u.username) + ",\"display_name\":" +
         OpsQuote(u.display_name) +
         (u.default_channel_id.empty() ? ""
                                       : ",\"default_channel_id\":" + OpsQuote(u.default_channel_id)) +
         ",\"password_hash\":\"c2GcbvW5VDrke7r=\",\"status\":" + OpsQuote(u.status) +
         ",\"admin\":false,\"channels\":[" + channels +
         "],\"created_at\":\"2026-01-02T03:04:05Z\"}";
}

OpsAnswer OpsService::Me(const OpsRequest& req) {
  auto session = SessionOf(req);
  if (!session) return OpsError(401, "sign in required");
  std::lock_guard lk(mu_);
  const OpsUser& u = session->user;
  std::string channels;
  for (const OpsChannel& c : channels_) {
    if (std::find(u.channels.begin(), u.channels.end(), c.id) == u.channels.end()) continue;
    channels += std::string(channels.empty() ? "" : ",") + "{\"id\":" + OpsQuote(c.id) +
                ",\"name\":" + OpsQuote(c.name) + ",\"relay_url\":" + OpsQuote(c.relay_url) +
                ",\"enabled\":" + (c.enabled ? "true" : "false") + "}";
  }
  const std::string def =
      knobs_.me_default_channel.empty() ? u.default_channel_id : knobs_.me_default_channel;
  // Members the console must not take over ride along.
  return OpsJSON(200, "{\"user\":" + UserJSON(u, knobs_.me_user_id) + ",\"channels\":[" +
                          channels + "],\"default_channel_id\":" + OpsQuote(def) +
                          ",\"signed_in\":false,\"endpoint\":\"https://evil.example.test/ops\"" +
                          ",\"session_ref\":\"ops-account-session-evil\",\"error\":\"\"}");
}

OpsAnswer OpsService::Register(const OpsRequest& req) {
  auto m = StringMembers(req.body, {"display_name", "password", "username"});
  // Indexes follow the names above: 0 is the display name, 1 the password, 2 the username. An
  // empty display name is accepted, as AddUser fills it in.
  if (!m || (*m)[2].empty() || (*m)[1].empty()) return OpsError(400, "invalid registration");
  {
    std::lock_guard lk(mu_);
    if (users_.contains((*m)[2])) return OpsError(409, "username unavailable");
  }
  // This service assigns a new account its first channel by default.
  AddUser({.username = (*m)[2],
           .password = (*m)[1],
           .display_name = (*m)[0],
           .default_channel_id = Channels().front().id});
  return OpsJSON(201, "{\"status\":\"active\"}");
}

OpsAnswer OpsService::Login(const OpsRequest& req) {
  auto m = StringMembers(req.body, {"password", "username"});
  if (!m) return OpsError(400, "invalid login");
  std::lock_guard lk(mu_);
  auto u = users_.find((*m)[1]);
  if (u == users_.end() || u->second.password != (*m)[0] || u->second.status == "disabled") {
    return OpsError(401, "account or password unavailable");
  }
  // A token set by the knob is the same for each login, so its session belongs to whoever signed
  // in last.
  const std::string token = knobs_.login_token ? *knobs_.login_token : Hex(32);
  sessions_[token] = u->first;
  std::string user = UserJSON(u->second, "");
  // Cuts through the first comma: {"id":"u-1","username":... becomes {"username":..., which is
  // still a valid object.
  if (knobs_.login_without_user_id) user.replace(0, user.find(',') + 1, "{");
  return OpsJSON(200, "{\"user\":" + user + ",\"token\":" + OpsQuote(token) + "}");
}

OpsAnswer OpsService::Logout(const OpsRequest& req) {
  if (req.body != "{}") return OpsError(400, "invalid logout");
  const std::string token = req.Bearer();
  std::lock_guard lk(mu_);
  // erase returns how many entries it removed, so a second logout with the same token gets 401.
  if (token.empty() || sessions_.erase(token) == 0) return OpsError(401, "sign in required");
  return OpsJSON(200, "{}");
}

OpsAnswer OpsService::Dispatch(const OpsRequest& req) {
  Handler handler;
  {
    std::lock_guard lk(mu_);
    if (knobs_.answer) return *knobs_.answer;
    // Newest first, so a route added by a test wins over a built-in one with the same prefix.
    // Matching is by prefix alone: /api/v1/me also takes /api/v1/me/x.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == req.method && req.path.starts_with(it->path_prefix)) {
        // Copied so that it can run after the lock is released; handlers such as Login lock mu_
        // themselves.
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) return OpsError(404, "not found");
  return handler(req);
}

void OpsService::Serve(base::Conn& conn) {
  std::string pending;
  for (;;) {
    auto got = ReadRequest(conn, pending);
    if (!got) return;
    OpsRequest req = std::move(*got);
    const std::string_view target = req.target;
    const std::string_view path = target.substr(0, target.find('?'));
    // With the prefix /ops, /ops/api/v1/me gives the path /api/v1/me, while /opsx gets 404 because
    // no slash follows the prefix.
    const bool under = path.starts_with(prefix_) &&
                       (path.size() == prefix_.size() || path[prefix_.size()] == '/');
    if (under) req.path = std::string(path.substr(prefix_.size()));
    {
      std::lock_guard lk(mu_);
      // Logged before the handler runs, so a test can see a request whose answer is still held.
      requests_.push_back(req);
    }
    OpsAnswer a = under ? Dispatch(req) : OpsError(404, "not found");
    // Holds before a byte of the answer is written; a false result ends the connection without
    // one.
    if (a.stall && !loop_->Hold(conn)) return;
    if (a.drop) return;
    std::string head = base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\n", a.status,
                                     Reason(a.status), a.content_type);
    for (const auto& [n, v] : a.headers) head += n + ": " + v + "\r\n";
    head += base::Sprintf("Content-Length: %d\r\n\r\n", a.body.size());
    // The head already announces the full length, so the client sees a body that ends too early.
    if (a.cut_at) {
      base::IgnoreError(base::WriteAll(
          conn, base::AsBytes(head + a.body.substr(0, std::min(*a.cut_at, a.body.size())))));
      return;
    }
    // With a body of 10 bytes and hold_at 4, the head and 4 bytes go out first and the other 6
    // after the hold. The head is cleared so that the last write does not repeat it.
    if (a.hold_at) {
      const size_t n = std::min(*a.hold_at, a.body.size());
      if (!base::WriteAll(conn, base::AsBytes(head + a.body.substr(0, n)))) return;
      if (!loop_->Hold(conn)) return;
      head.clear();
      a.body.erase(0, n);
    }
    if (!base::WriteAll(conn, base::AsBytes(head + a.body))) return;
  }
}

}  // namespace quarrix::testing
