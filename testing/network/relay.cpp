/*
 * Runs a TLS relay on loopback that joins an admin and an agent on the same route. The accept
 * thread gives each connection its own thread in Serve, which handles one HTTP request: a
 * WebSocket connect, a presence query or an address query. A connect registers the session, pairs
 * it with a waiting partner, then forwards frames until the connection ends and Unregister takes
 * it out. mu_ guards the shared state and cv_ signals the changes tests wait for. Knobs are copied
 * per request, so a change affects later requests.
 */
#include "testing/network/relay.h"

#include <algorithm>
#include <cctype>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/tlsconn/tlsconn.h"
#include "testing/network/relay_internal.h"

namespace quarrix::testing {
namespace {

using relaydetail::Frame;

constexpr std::string_view kSubprotocol = "quarrix-relay-v1";
constexpr std::string_view kPaired = "Quarrix-Paired-v1\n";
constexpr std::string_view kRotate = "Quarrix-Rotate-v1\n";
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr size_t kForwardChunk = 16 * 1024;

// The presence record as the relay writes it.
struct PresenceBody {
  int version = 1;
  std::string state;
  std::string last_seen_at;
  static constexpr auto Fields() {
    return base::FieldList(
        base::J("version", &PresenceBody::version), base::J("state", &PresenceBody::state),
        base::J("last_seen_at", &PresenceBody::last_seen_at, base::kJSONOmitEmpty));
  }
};

}  // namespace

// One client connection. live_ holds a bare pointer to conn, which Serve removes before it lets go
// of the session.
struct Relay::Session {
  std::unique_ptr<base::Conn> conn;
  std::string route;
  std::string role;
  std::mutex write_mu;  // whole frames at a time
  // Guarded by the relay's mu_.
  bool ready = false;  // upgraded, waiting for its partner
  // Null until paired. The two sides then own each other, a cycle that Unregister has to break.
  std::shared_ptr<Session> partner;

  base::Status Send(std::string_view bytes) {
    std::lock_guard lk(write_mu);
    return base::WriteAll(*conn, base::AsBytes(bytes));
  }
  // Closing the connection also makes the session's own reader in Forward fail, which ends its
  // thread. Failures are ignored because the client may be gone already.
  void CloseWith(uint16_t code) {
    base::IgnoreError(Send(relaydetail::CloseFrame(code, "")));
    base::IgnoreError(conn->Close());
  }
};

base::Result<std::unique_ptr<Relay>> Relay::Start(RelayOptions opts) {
  std::unique_ptr<Relay> r(new Relay());
  TestCA ca = TRY(TestCA::Generate("Quarrix Test Relay CA"));
  std::vector<std::string> names = {"localhost"};
  names.insert(names.end(), opts.dns_names.begin(), opts.dns_names.end());
  TestCertificate cert = TRY(ca.Issue(names, {"127.0.0.1"}));
  r->ca_pem_ = ca.CertPEM();
  r->tls_ = TRY(MakeServerCtx(cert, opts.max_tls_version));
  r->opts_ = std::move(opts);
  r->listener_ = TRY(base::ListenTCP("127.0.0.1:" + std::to_string(r->opts_.port)));
  auto hp = TRY(base::SplitHostPort(r->listener_->LocalAddr().address));
  // Read back from the listener, so that a requested port of 0 gives the port the system chose.
  r->port_ = static_cast<uint16_t>(std::stoi(hp.second));
  std::tie(r->stop_ctx_, r->stop_) = base::WithCancel(base::Context::Background());
  // Started last, since AcceptLoop uses the listener and the stop context at once.
  r->accept_thread_ = std::jthread([p = r.get()] { p->AcceptLoop(); });
  return r;
}

Relay::~Relay() { Stop(); }

// Runs once; a later call, such as the destructor's after an explicit Stop, returns at the flag.
void Relay::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Done under mu_, because Serve removes its pointer under the same lock before the connection
    // can be destroyed. The closes end blocked reads.
    for (base::Conn* c : live_) base::IgnoreError(c->Close());
  }
  // Wakes held requests and stalled sessions, whose conditions also test stopped_; otherwise the
  // joins below would hang.
  cv_.notify_all();
  stop_();
  if (listener_) base::IgnoreError(listener_->Close());
  if (accept_thread_.joinable()) accept_thread_.join();
  // Only the accept thread adds to threads_, and it has ended.
  for (std::jthread& t : threads_) t.join();
  threads_.clear();
}

std::string Relay::Address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Relay::URL() const { return "wss://" + Address() + "/v1/connect"; }

void Relay::SetKnobs(RelayKnobs knobs) {
  std::lock_guard lk(mu_);
  knobs_ = std::move(knobs);
}

// Nothing here clears the flag again, so once released, later held requests pass straight through.
void Relay::ReleasePresence() {
  std::lock_guard lk(mu_);
  presence_released_ = true;
  cv_.notify_all();
}

int Relay::PresenceInFlight() const {
  std::lock_guard lk(mu_);
  return presence_in_flight_;
}

int Relay::PresencePeak() const {
  std::lock_guard lk(mu_);
  return presence_peak_;
}

bool Relay::WaitPresenceInFlight(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return presence_in_flight_ >= n; });
}

std::vector<RelayUpgrade> Relay::Upgrades() const {
  std::lock_guard lk(mu_);
  return upgrades_;
}

std::vector<RelayClose> Relay::Closes() const {
  std::lock_guard lk(mu_);
  return closes_;
}

size_t Relay::Pongs() const {
  std::lock_guard lk(mu_);
  return pongs_;
}

bool Relay::WaitForCloses(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return closes_.size() >= n; });
}

bool Relay::WaitForPongs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pongs_ >= n; });
}

// Offline means that no agent is registered, so a route that never had one returns true at once.
bool Relay::WaitRouteOffline(const std::string& route, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return !agents_.contains(route); });
}

// Also reaps: each accepted connection first collects the threads that have finished since the
// last one. An idle relay keeps finished threads until the next connection or Stop.
void Relay::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept(stop_ctx_);
    if (!conn) return;
    std::vector<std::jthread> done;
    bool stopped = false;
    {
      std::lock_guard lk(mu_);
      stopped = stopped_;
      for (std::thread::id id : finished_) {
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [id](const std::jthread& t) { return t.get_id() == id; });
        if (it == threads_.end()) continue;
        done.push_back(std::move(*it));
        threads_.erase(it);
      }
      finished_.clear();
      if (!stopped) {
        // Created under mu_, which the thread needs to report its id, so an id in finished_ cannot
        // precede its entry in threads_.
        threads_.emplace_back([this, c = std::move(*conn)]() mutable {
          Serve(std::move(c));
          std::lock_guard done_lk(mu_);
          finished_.push_back(std::this_thread::get_id());
        });
      }
    }
    // Their last step takes mu_, so they are joined outside it.
    for (std::jthread& t : done) t.join();
    // Checked after the joins, because the threads in done have already left threads_ and Stop
    // would not find them.
    if (stopped) return;
  }
}

// Serves one request and then closes the connection. Bytes read past the request head travel on as
// leftover, so that frames a client sends early are not lost.
void Relay::Serve(std::unique_ptr<base::Conn> tcp) {
  tls::cryptoutil::SSLPtr ssl(SSL_new(tls_.get()));
  SSL_set_accept_state(ssl.get());
  auto session = std::make_shared<Session>();
  // The session owns the connection through its base type; this pointer stays for Handshake.
  auto* tls = new tls::tlsconn::TLSConn(std::move(ssl), std::move(tcp));
  session->conn.reset(tls);
  {
    std::lock_guard lk(mu_);
    // The flag and live_ share one lock, so a connection is either seen and closed by Stop or
    // never served.
    if (stopped_) return;
    live_.push_back(session->conn.get());
  }
  // Derived from the stop context, so Stop also cuts a handshake short.
  auto [hctx, cancel] = base::WithTimeout(stop_ctx_, kHandshakeLimit);
  base::Status hs = tls->Handshake(hctx);
  cancel();
  if (hs) {
    std::string leftover;
    if (auto req = relaydetail::ReadRequest(*session->conn, leftover)) {
      // Without a query, find gives npos and substr keeps the whole target.
      std::string path = req->target.substr(0, req->target.find('?'));
      if (path == "/v1/connect") {
        ServeConnect(session, *req, std::move(leftover));
      } else if (path == "/v1/presence") {
        ServePresence(*session->conn, *req);
      } else if (path == "/quarrix-net/v1/address") {
        ServeAddress(*session->conn, *req);
      } else {
        base::IgnoreError(session->Send(relaydetail::ErrorResponse(404, "not found\n")));
      }
    }
  }
  base::IgnoreError(session->conn->Close());
  std::lock_guard lk(mu_);
  std::erase(live_, session->conn.get());
}

// Returns 0 for access or the HTTP status to refuse with: 401 when the bearer token is missing or
// empty ("Bearer " is 7 characters), 403 when it does not match. A route in opts_.tokens has one
// token for both roles; other routes go to CheckRegistered.
int Relay::CheckAuth(const RelayHTTPRequest& req) const {
  std::string auth = req.Header("Authorization");
  if (!auth.starts_with("Bearer ") || auth.size() == 7) return 401;
  const std::string route = req.Header("X-Quarrix-Route");
  auto it = opts_.tokens.find(route);
  if (it == opts_.tokens.end()) return CheckRegistered(route, req.Header("X-Quarrix-Role"),
                                                       auth.substr(7));
  if (!base::ConstantTimeEqual(base::AsBytes(it->second), base::AsBytes(auth.substr(7)))) {
    return 403;
  }
  return 0;
}

// Reads the route's file on each request, so a route registered while the relay runs is found.
// Every failure gives the same 403.
int Relay::CheckRegistered(const std::string& route, const std::string& role,
                           const std::string& token) const {
  // The route becomes part of a file name, so slashes and dots must not get through.
  const bool plain = !route.empty() && route.size() <= 128 &&
                     std::all_of(route.begin(), route.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                     });
  if (opts_.routes_dir.empty() || !plain) return 403;
  auto raw = base::ReadFileLimited(opts_.routes_dir + "/" + route + ".json",
                                   {.limit = 4096, .require_private = false});
  if (!raw) return 403;
  auto doc = base::ParseJSON(base::AsString(*raw));
  if (!doc) return 403;
  // Any role but "agent" is checked against the admin digest; ServeConnect refuses unknown roles
  // afterwards.
  const base::JsonValue* want =
      doc->Find(role == "agent" ? "agent_token_sha256" : "admin_token_sha256");
  const auto digest = tls::cryptoutil::Sha256(base::AsBytes(token));
  const std::string have = base::HexEncode(base::ByteView(digest.data(), digest.size()));
  // The file stores the token's SHA-256 as hex text, compared as text, so it must use the letter
  // case HexEncode produces.
  if (want == nullptr || !base::ConstantTimeEqual(base::AsBytes(want->Text()),
                                                  base::AsBytes(have))) {
    return 403;
  }
  return 0;
}

// Denied requests never enter the in-flight count or its peak.
void Relay::ServePresence(base::Conn& conn, const RelayHTTPRequest& req) {
  RelayKnobs knobs;
  {
    std::lock_guard lk(mu_);
    knobs = knobs_;
  }
  if (int status = CheckAuth(req); status != 0) {
    base::IgnoreError(
        base::WriteAll(conn, base::AsBytes(relaydetail::ErrorResponse(status, "denied\n"))));
    return;
  }
  {
    std::unique_lock lk(mu_);
    presence_in_flight_++;
    presence_peak_ = std::max(presence_peak_, presence_in_flight_);
    cv_.notify_all();
    // The wait releases mu_, so other requests can arrive and raise the peak meanwhile.
    if (knobs.presence_hold) cv_.wait(lk, [&] { return presence_released_ || stopped_; });
  }
  // Counts the request out when the function returns, after the answer has been written.
  struct Leave {
    Relay& r;
    ~Leave() {
      std::lock_guard lk(r.mu_);
      r.presence_in_flight_--;
      r.cv_.notify_all();
    }
  } leave{*this};
  int status = knobs.presence_status.value_or(200);
  std::string body;
  if (knobs.presence_body) {
    body = *knobs.presence_body;
  } else {
    PresenceBody p;
    // Looked up after any hold, so the answer shows the state at release, not at arrival.
    std::lock_guard lk(mu_);
    std::string route = req.Header("X-Quarrix-Route");
    p.state = agents_.contains(route) ? "online" : "offline";
    // The time is that of the agent's latest registration, not of its departure.
    if (auto it = agent_seen_.find(route); it != agent_seen_.end()) {
      p.last_seen_at = base::FormatRFC3339(it->second);
    }
    body = base::ToJSON(p);
  }
  base::IgnoreError(base::WriteAll(conn, base::AsBytes(relaydetail::JSONResponse(status, body))));
}

// Asks for no token, and counts the request before looking at its method. A redirect knob takes
// precedence over the body and status knobs.
void Relay::ServeAddress(base::Conn& conn, const RelayHTTPRequest& req) {
  RelayKnobs knobs;
  {
    std::unique_lock lk(mu_);
    knobs = knobs_;
    address_requests_++;
    cv_.notify_all();
    if (knobs.address_hold) cv_.wait(lk, [&] { return address_released_ || stopped_; });
    if (stopped_) return;
  }
  std::string reply;
  if (req.method != "GET") {
    reply = relaydetail::ErrorResponse(405, "method not allowed\n");
  } else if (knobs.address_redirect) {
    reply = base::Sprintf(
        "HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        *knobs.address_redirect);
  } else {
    std::string body;
    if (knobs.address_body) {
      body = *knobs.address_body;
    } else if (auto hp = base::SplitHostPort(conn.RemoteAddr().address)) {
      body = hp->first;
    }
    reply = relaydetail::ErrorResponse(knobs.address_status.value_or(200), body);
  }
  base::IgnoreError(base::WriteAll(conn, base::AsBytes(reply)));
}

void Relay::ReleaseAddress() {
  std::lock_guard lk(mu_);
  address_released_ = true;
  cv_.notify_all();
}

int Relay::AddressRequests() const {
  std::lock_guard lk(mu_);
  return address_requests_;
}

// Checks run in a fixed order that decides the status a client sees: the connect_status knob, the
// upgrade headers (400), the token (401 or 403), role and subprotocol (400), then a busy route
// (409).
void Relay::ServeConnect(const std::shared_ptr<Session>& s, const RelayHTTPRequest& req,
                         std::string leftover) {
  RelayKnobs knobs;
  {
    std::lock_guard lk(mu_);
    knobs = knobs_;
    // Recorded before any check, so refused attempts appear too.
    upgrades_.push_back(RelayUpgrade{
        req.target, req.Header("Host"), req.Header("Authorization"), req.Header("X-Quarrix-Route"),
        req.Header("X-Quarrix-Role"), req.Header("X-Quarrix-Standby"),
        req.AllHeaders("Sec-WebSocket-Protocol"), req.AllHeaders("Sec-WebSocket-Extensions"),
        req.Header("User-Agent"), s->conn->RemoteAddr().address});
  }
  auto refuse = [&](int status) {
    base::IgnoreError(
        s->Send(relaydetail::ErrorResponse(status, relaydetail::StatusText(status) + "\n")));
  };
  if (knobs.connect_status) return refuse(*knobs.connect_status);
  std::string key = req.Header("Sec-WebSocket-Key");
  if (req.method != "GET" || !relaydetail::HasToken(req.Header("Upgrade"), "websocket") ||
      !relaydetail::HasToken(req.AllHeaders("Connection"), "upgrade") ||
      req.Header("Sec-WebSocket-Version") != "13" || key.empty()) {
    return refuse(400);
  }
  if (int status = CheckAuth(req); status != 0) return refuse(status);
  s->route = req.Header("X-Quarrix-Route");
  s->role = req.Header("X-Quarrix-Role");
  if (s->role != "admin" && s->role != "agent") return refuse(400);
  if (!relaydetail::HasToken(req.AllHeaders("Sec-WebSocket-Protocol"), kSubprotocol)) {
    return refuse(400);
  }
  // A rotated standby agent is upgraded, told to rotate and closed. It is never registered, so it
  // neither blocks the route nor counts as online.
  bool rotate =
      knobs.rotate_standby && s->role == "agent" && req.Header("X-Quarrix-Standby") == "lease-v1";
  if (!rotate) {
    std::lock_guard lk(mu_);
    auto& mine = s->role == "admin" ? admins_ : agents_;
    // One waiting client per side; a paired one no longer blocks the route,
    // so an agent can wait for the next console while a session runs.
    if (auto it = mine.find(s->route); it != mine.end() && !it->second->partner) {
      // Sends while holding mu_; s is not registered yet, so no other thread can be holding its
      // write lock.
      refuse(409);
      return;
    }
    // May replace a session that is already paired, which is why Unregister compares pointers
    // before erasing.
    mine[s->route] = s;
    if (s->role == "agent") agent_seen_[s->route] = std::chrono::system_clock::now();
  }

  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      relaydetail::WebSocketAccept(key) + "\r\n";
  // An empty knob leaves the header out altogether.
  std::string proto = knobs.subprotocol.value_or(std::string(kSubprotocol));
  if (!proto.empty()) response += "Sec-WebSocket-Protocol: " + proto + "\r\n";
  response += "\r\n";
  // Part of the same write as the upgrade response, so a client may find the ping in the read that
  // ends the headers.
  if (knobs.ping_after_upgrade) response += Frame(relaydetail::kPing, "are you there");
  if (!s->Send(response)) return Unregister(s);

  if (rotate) {
    base::IgnoreError(s->Send(Frame(relaydetail::kBinary, kRotate)));
    s->CloseWith(1000);
    return;
  }
  std::shared_ptr<Session> partner;
  {
    // Looking for a partner and setting ready happen under one lock, so of two clients arriving
    // together the first waits and the second pairs. ready is set after the 101 was sent, so no
    // marker can come ahead of it.
    std::lock_guard lk(mu_);
    auto& theirs = s->role == "admin" ? agents_ : admins_;
    auto it = theirs.find(s->route);
    if (it != theirs.end() && it->second->ready && !it->second->partner) {
      partner = it->second;
    } else {
      s->ready = true;
    }
  }
  if (partner) {
    if (s->role == "admin") {
      Pair(s, partner, knobs);
    } else {
      Pair(partner, s, knobs);
    }
  }
  Forward(s, std::move(leftover), knobs);
  Unregister(s);
}

// Runs on the thread of whichever side came second, with that side's knobs.
void Relay::Pair(const std::shared_ptr<Session>& admin, const std::shared_ptr<Session>& agent,
                 const RelayKnobs& knobs) {
  // Holding both write locks until the markers are out keeps forwarded
  // bytes from overtaking a marker.
  std::scoped_lock writes(admin->write_mu, agent->write_mu);
  {
    // mu_ is taken inside the write locks here, so code that holds mu_ must not wait for the write
    // lock of a registered session.
    std::lock_guard lk(mu_);
    admin->partner = agent;
    agent->partner = admin;
  }
  // Written directly, because Send would lock write_mu a second time.
  base::IgnoreError(
      base::WriteAll(*agent->conn, base::AsBytes(Frame(relaydetail::kBinary, kPaired))));

  std::string marker = knobs.admin_marker.value_or(std::string(kPaired));
  std::string frames;
  size_t pos = 0;
  // Cuts the marker into separate frames. The default marker has 18 bytes: a split of {5} gives
  // frames of 5 and 13 bytes, and {5, 40} gives the same, as 40 is capped at the 13 left. The
  // remainder shares its frame with admin_after_marker.
  for (size_t n : knobs.admin_marker_split) {
    if (pos >= marker.size()) break;
    n = std::min(n, marker.size() - pos);
    frames += Frame(relaydetail::kBinary, std::string_view(marker).substr(pos, n));
    pos += n;
  }
  std::string last = marker.substr(pos) + knobs.admin_after_marker;
  if (!last.empty()) frames += Frame(relaydetail::kBinary, last);
  // Appended as it is, without a frame header.
  frames += knobs.admin_raw_after_marker;
  base::IgnoreError(base::WriteAll(*admin->conn, base::AsBytes(frames)));
}

// Reads one client's frames until the connection fails or closes. Message boundaries are not kept:
// each piece read goes out as a complete binary frame, whatever the original opcode, so 40000
// bytes in one frame become at least three (16384 + 16384 + 7232).
void Relay::Forward(const std::shared_ptr<Session>& s, std::string leftover,
                    const RelayKnobs& knobs) {
  relaydetail::FrameReader reader(*s->conn, std::move(leftover));
  std::string chunk(kForwardChunk, '\0');
  auto bytes = base::MutableByteView(reinterpret_cast<uint8_t*>(chunk.data()), chunk.size());
  for (;;) {
    auto h = reader.Next();
    if (!h) return;
    // Client frames must be masked, and no extension is negotiated that would use the reserved
    // bits.
    if (!h->masked || h->rsv != 0) return s->CloseWith(1002);
    bool control = h->opcode >= relaydetail::kClose;
    if (control && (h->length > 125 || !h->fin)) return s->CloseWith(1002);
    switch (h->opcode) {
      case relaydetail::kPing: {
        auto payload = reader.PayloadAll(125);
        if (!payload) return;
        base::IgnoreError(s->Send(Frame(relaydetail::kPong, *payload)));
        break;
      }
      case relaydetail::kPong: {
        if (!reader.PayloadAll(125)) return;
        {
          std::lock_guard lk(mu_);
          pongs_++;
        }
        cv_.notify_all();
        break;
      }
      case relaydetail::kClose: {
        auto payload = reader.PayloadAll(125);
        if (!payload) return;
        // -1 stands for a close without a code. Otherwise the first two bytes are the code, high
        // byte first: 0x03 0xE8 is 1000.
        RelayClose c{s->role, -1, ""};
        if (payload->size() >= 2) {
          c.code = (static_cast<uint8_t>((*payload)[0]) << 8) | static_cast<uint8_t>((*payload)[1]);
          c.reason = payload->substr(2);
        }
        {
          std::lock_guard lk(mu_);
          closes_.push_back(c);
        }
        cv_.notify_all();
        return s->CloseWith(1000);
      }
      case relaydetail::kContinuation:
      case relaydetail::kText:
      case relaydetail::kBinary:
        // The admin's first data frame stops its reading for good: the payload stays unread and
        // the thread sleeps until Stop.
        if (knobs.stall_admin && s->role == "admin") {
          (void)s->Send(Frame(relaydetail::kPing, "stalled") +
                        Frame(relaydetail::kBinary, *knobs.stall_admin));
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return stopped_; });
          return;
        }
        for (;;) {
          auto n = reader.Payload(bytes);
          if (!n) return;
          // Zero marks the end of this frame's payload.
          if (*n == 0) break;
          std::shared_ptr<Session> partner;
          {
            std::lock_guard lk(mu_);
            // Looked up for each piece, since pairing can begin or end between two reads. The copy
            // keeps the partner alive while sending without mu_.
            partner = s->partner;
          }
          // Bytes sent before the pairing have nobody to go to.
          if (partner)
            base::IgnoreError(partner->Send(Frame(relaydetail::kBinary, chunk.substr(0, *n))));
        }
        break;
      default:
        return s->CloseWith(1002);
    }
  }
}

// Also called for sessions that never registered, where the pointer comparison leaves other
// entries alone.
void Relay::Unregister(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> partner;
  {
    std::lock_guard lk(mu_);
    partner = std::move(s->partner);
    // The partner is closed below: it must not stay registered as a
    // client waiting on the route, or the next one is refused with 409.
    for (auto* m : {&admins_, &agents_}) {
      auto it = m->find(s->route);
      if (it != m->end() && (it->second == s || (partner && it->second == partner))) m->erase(it);
    }
    // Breaks the cycle and leaves the partner's own Unregister with nobody to close.
    if (partner) partner->partner.reset();
    cv_.notify_all();
  }
  // Outside mu_, because CloseWith waits for the write lock and Pair takes mu_ while holding it.
  if (partner) partner->CloseWith(1000);
}

}  // namespace quarrix::testing
