// Relay presence: whether the device's agent is registered with the relay,
// asked over HTTPS with the relay's own settings and token. Every outcome
// is an observation; nothing here opens a session with the device.
#include "internal/admincore/presence.h"

#include <cctype>

#include "internal/admincore/steps.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/node/store.h"
#include "internal/transport/egress/egress.h"
#include "internal/transport/httpclient/httpclient.h"
#include "internal/transport/httpproxy/url.h"
#include "internal/transport/wss/wss.h"

namespace quarrix::admincore {

namespace {

// The request limit covers the wait for a connection slot, the dial and the exchange together.
// Handshake and header limits can add up to 10 seconds, but the 8-second limit still ends the
// request first.
constexpr base::Duration kTLSHandshakeTimeout = std::chrono::seconds(5);
constexpr base::Duration kHeaderTimeout = std::chrono::seconds(5);
constexpr base::Duration kRequestTimeout = std::chrono::seconds(8);
constexpr base::Duration kIdleConnTimeout = std::chrono::seconds(90);
constexpr size_t kMaxPresenceConns = 4;
constexpr size_t kMaxPresenceBody = 4096;

// Takes the observation by value, so a caller's copy keeps its own state while fields already set,
// such as CheckedAt, carry over into the failure result.
PresenceObservation Unknown(PresenceObservation o, std::string reason, std::string error) {
  o.State = "unknown";
  o.ReasonCode = std::move(reason);
  o.Error = std::move(error);
  return o;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Encodes the relay settings that shape a connection into one string, so an observer built under
// other settings can be told apart by plain comparison. JSON quoting keeps neighbouring values
// from running together. The token file and route are left out because they are taken from the
// config on each request.
std::string Client::PresenceTransportKey() const {
  using base::JsonValue;
  std::vector<JsonValue> a = {
      JsonValue::String(config_.RelayURL), JsonValue::String(config_.RelayCA),
      JsonValue::String(config_.RelayServerName), JsonValue::String(config_.RelayInterface)};
  if (config_.RelayAddressOverrides.empty()) {
    // A default value holds the fifth place when there are no overrides.
    a.emplace_back();
  } else {
    std::vector<base::JsonMember> members;  // the map keeps its keys sorted
    for (const auto& [k, v] : config_.RelayAddressOverrides) {
      members.push_back({k, JsonValue::String(v)});
    }
    a.push_back(JsonValue::Object(std::move(members)));
  }
  return base::EncodeJSON(JsonValue::Array(std::move(a)));
}

struct PresenceObserver::Impl {
  std::string key;
  std::string hostname;
  std::string address;  // host:port
  std::string host_header;
  std::string target;
  tls::tlsclient::Options tls;
  std::optional<base::DialFunc> bound;  // interface or override dialer

  // Guards open and idle. Idle connections still count in open, so open is at least idle.size()
  // and at most kMaxPresenceConns.
  std::mutex mu;
  std::condition_variable cv;
  size_t open = 0;  // connections in use or idle
  struct Idle {
    std::unique_ptr<base::Conn> conn;
    base::MonoTime since;
  };
  std::vector<Idle> idle;
  bool closed = false;

  base::Result<std::unique_ptr<base::Conn>> Dial(const base::Context& ctx);
};

base::Result<std::unique_ptr<base::Conn>> PresenceObserver::Impl::Dial(const base::Context& ctx) {
  // A bound or overriding dialer reaches the relay itself, never a proxy.
  transport::httpclient::ConnectOptions opts{.TLS = tls,
                                             .TLSHandshakeTimeout = kTLSHandshakeTimeout};
  if (bound) {
    opts.Dial = *bound;
    opts.Direct = true;
  }
  return transport::httpclient::Connect(ctx, "https", address, opts);
}

PresenceObserver::PresenceObserver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PresenceObserver::~PresenceObserver() { Close(); }

// Takes the idle list under the lock and closes the connections after releasing it, so waiters are
// not held up by the closing. Connections in use are not in the list and stay counted in open.
void PresenceObserver::Close() {
  std::vector<Impl::Idle> idle;
  {
    std::lock_guard lk(impl_->mu);
    idle.swap(impl_->idle);
    impl_->open -= idle.size();
    impl_->cv.notify_all();
  }
  for (auto& i : idle) base::IgnoreError(i.conn->Close());
}

const std::string& PresenceObserver::TransportKey() const { return impl_->key; }

base::Result<std::shared_ptr<PresenceObserver>> Client::NewPresenceObserver() const {
  auto url = transport::httpproxy::ParseURL(config_.RelayURL);
  // The path must match exactly and user info is refused. Query and fragment marks are looked for
  // in the raw string, so even a bare trailing "?" fails.
  if (!url || url->scheme != "wss" || url->hostname.empty() || url->path != "/v1/connect" ||
      url->has_user || config_.RelayURL.find_first_of("?#") != std::string::npos) {
    return base::Error("invalid relay presence URL");
  }
  auto impl = std::make_unique<PresenceObserver::Impl>();
  impl->key = PresenceTransportKey();
  impl->hostname = url->hostname;
  impl->address = base::JoinHostPort(url->hostname, url->port.empty() ? "443" : url->port);
  impl->host_header = url->host;
  impl->target = "/v1/presence";
  impl->tls = TRY(outerTLS(config_.RelayCA, config_.RelayServerName));
  // Without a configured server name, the URL's host name is used for TLS, even when an override
  // changes the address dialled.
  if (impl->tls.server_name.empty()) impl->tls.server_name = url->hostname;
  // The host is lowercased before the lookup, so an override key written with capitals would not
  // match here. An empty override value counts as none.
  auto overridden = config_.RelayAddressOverrides.find(Lower(url->hostname));
  if (!config_.RelayInterface.empty() ||
      (overridden != config_.RelayAddressOverrides.end() && !overridden->second.empty())) {
    impl->bound = TRY(transport::egress::DialContext(config_.RelayInterface,
                                                     config_.RelayAddressOverrides));
  }
  return std::shared_ptr<PresenceObserver>(new PresenceObserver(std::move(impl)));
}

PresenceObservation Client::ObservePresence(const base::Context& parent,
                                            const PresenceObserver* observer) const {
  PresenceObservation o;
  o.State = "unknown";
  o.CheckedAt = base::FormatRFC3339(now_());
  // The key is recomputed from the current config, so an observer made before a settings change is
  // refused instead of asking the wrong relay.
  if (observer == nullptr || observer->TransportKey() != PresenceTransportKey()) {
    return Unknown(o, "presence-config-error", "relay presence transport binding mismatch");
  }
  // Read on each call, so a replaced token takes effect without a new observer.
  auto token = node::ReadSecretFile(config_.TokenFile);
  if (!token) return Unknown(o, "presence-config-error", "relay admission credential unavailable");
  PresenceObserver::Impl& p = *observer->impl_;

  transport::httpclient::Request req{.Method = "GET", .Target = p.target, .Host = p.host_header};
  std::string bearer = "Bearer ";
  bearer += base::AsString(token->View());
  req.Headers = {{"Authorization", bearer},
                 {"X-Quarrix-Route", config_.Route},
                 {"X-Quarrix-Role", "admin"}};
  // The headers hold their own copy by now, so this one can be wiped before the request is sent.
  base::Cleanse(bearer.data(), bearer.size());
  // Runs on every return from here on. It wipes the first header, so Authorization must stay first
  // in the list.
  base::ScopeExit wipe_header([&] {
    std::string& h = req.Headers.front().second;
    base::Cleanse(h.data(), h.size());
  });

  auto [ctx, cancel] = base::WithTimeout(parent, kRequestTimeout);
  base::ScopeExit cancel_on_return([&] { cancel(); });
  const PresenceObservation unreachable =
      Unknown(o, "relay-unreachable", "relay presence request unavailable");

  // A connection: an idle one still fresh, or a new one within the limit.
  std::unique_ptr<base::Conn> conn;
  {
    std::unique_lock lk(p.mu);
    for (;;) {
      // Returning here is harmless to the count, since no slot has been taken yet.
      if (ctx.Done()) return unreachable;
      while (!p.idle.empty()) {
        // The newest connection is tried first. Entries are added in time order, so if the newest
        // has expired the older ones have too, and the loop drains them all.
        auto idle = std::move(p.idle.back());
        p.idle.pop_back();
        if (base::MonoClock::now() - idle.since < kIdleConnTimeout) {
          conn = std::move(idle.conn);
          break;
        }
        // With four idle connections all expired, open falls from 4 to 0 and the check below then
        // reserves one slot for a new dial.
        p.open--;
        base::IgnoreError(idle.conn->Close());
      }
      if (conn) break;
      if (p.open < kMaxPresenceConns) {
        // The slot is reserved before dialling, because the dial happens outside the lock and
        // other callers must already see it as taken.
        p.open++;
        break;
      }
      // The end of ctx does not signal this condition variable, so the short wait makes the loop
      // check it again at least about every 20 ms.
      p.cv.wait_for(lk, std::chrono::milliseconds(20));
    }
  }
  bool reusable = false;
  // Gives the slot back on every return below. It holds references, so it sees the connection and
  // the reuse flag as they are at the end. It must be declared after conn and before exchange, so
  // that exchange is destroyed first and conn last.
  struct Return {
    PresenceObserver::Impl& p;
    std::unique_ptr<base::Conn>& conn;
    bool& reusable;
    ~Return() {
      std::lock_guard lk(p.mu);
      if (conn && reusable) {
        // The connection keeps its place in open, and its idle time starts now.
        p.idle.push_back({std::move(conn), base::MonoClock::now()});
      } else {
        if (conn) base::IgnoreError(conn->Close());
        // Also reached when the dial failed and conn is null, since the slot was reserved
        // beforehand.
        p.open--;
      }
      p.cv.notify_one();
    }
  } give_back{p, conn, reusable};
  if (!conn) {
    auto dialled = p.Dial(ctx);
    if (!dialled) return unreachable;
    conn = std::move(*dialled);
  }

  // The request and answer are cut off when ctx ends.
  transport::httpclient::Exchange exchange(*conn);
  if (!exchange.Start(ctx, req, base::MonoClock::now() + kHeaderTimeout)) return unreachable;
  const int status = exchange.Status();
  // The body is read before the status is judged, so a connection that answered 404 or 401 can be
  // reused as well.
  auto body = exchange.ReadBody(ctx, kMaxPresenceBody);
  const bool body_ok = body && !body->TooLarge;
  // An ended context outweighs any status already received, even a 200.
  if (ctx.Done()) return unreachable;
  reusable = body_ok && exchange.KeepAlive();

  // Status is judged before body_ok, so a 404 with an oversized body still reports
  // presence-unsupported.
  if (status == 404) return Unknown(o, "presence-unsupported", "relay has no presence service");
  if (status == 401 || status == 403) {
    return Unknown(o, "relay-authentication-failed", "relay admission credential rejected");
  }
  if (status != 200) return Unknown(o, "relay-unreachable", "relay presence request failed");
  const PresenceObservation invalid =
      Unknown(o, "presence-protocol-error", "invalid relay presence response");
  if (!body_ok) return invalid;
  using Kind = base::JsonValue::Kind;
  auto answer = base::ParseJSON(body->Data);
  if (!answer || answer->kind() != Kind::kObject) return invalid;
  const base::JsonValue* version = answer->Find("version");
  const base::JsonValue* state = answer->Find("state");
  // The kind is checked as well as the text, so a version sent as the string "1" is refused.
  if (version == nullptr || version->kind() != Kind::kNumber || version->Text() != "1" ||
      state == nullptr || state->kind() != Kind::kString) {
    return invalid;
  }
  const std::string s = state->Text();
  if (s != "online" && s != "offline" && s != "unknown") return invalid;
  // The timestamp may be absent, but a malformed one rejects the whole answer, even if the state
  // was valid.
  if (const base::JsonValue* seen = answer->Find("last_seen_at")) {
    if (seen->kind() != Kind::kString || !base::ParseRFC3339(seen->Text())) {
      return Unknown(o, "presence-protocol-error", "invalid relay presence timestamp");
    }
    o.LastSeenAt = seen->Text();
  }
  o.State = s;
  // An "unknown" reported by the relay carries a reason code but sets no Error here, unlike the
  // failures built by Unknown().
  if (s == "offline") o.ReasonCode = "agent-not-registered";
  if (s == "unknown") o.ReasonCode = "agent-liveness-stale";
  return o;
}

}  // namespace quarrix::admincore
