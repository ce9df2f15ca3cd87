/*
 * Plays the agent end of the protocol for tests: it takes connections from a caller, a dial loop
 * or a listener, completes TLS where needed, authenticates the session and passes it to a handler
 * chosen by stream type. Diagnostic sessions are answered here and may turn into a multiplexed
 * parent, whose streams then authenticate one by one. All threads start in Spawn, and mu_ guards
 * the threads, live connections, faults and results they share. Stop first bars new threads, then
 * cancels and closes what the running ones wait on, and finally joins them.
 */
#include "testing/device/agent.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/time.h"
#include "internal/protocol/frame.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/yamux/session.h"
#include "testing/device/agent_internal.h"

namespace quarrix::testing {

namespace {

constexpr auto kTLSTimeout = std::chrono::seconds(15);

// The framing settings of the agent's side of a multiplexed parent.
// The peer's own multiplexer settings: shared code would hide the console's mistakes.
yamux::Config AgentMultiplexConfig() {
  yamux::Config cfg;
  cfg.accept_backlog = 8;
  cfg.enable_keep_alive = true;
  cfg.keep_alive_interval = std::chrono::seconds(15);
  cfg.connection_write_timeout = std::chrono::seconds(10);
  cfg.stream_open_timeout = std::chrono::seconds(5);
  cfg.stream_close_timeout = std::chrono::seconds(1);
  cfg.max_stream_window_size = 256 * 1024;
  return cfg;
}

bool StartsWith(base::ByteView b, std::string_view prefix) {
  return b.size() >= prefix.size() && base::AsString(b.first(prefix.size())) == prefix;
}

}  // namespace

base::Result<std::pair<identity::Bundle, identity::Secrets>> NewAgentIdentity(
    std::string_view subject, std::string_view ns) {
  return identity::Generate(subject, identity::kRoleAgent, ns, base::Duration::zero(),
                            identity::kZeroTime);
}

Agent::Agent(AgentOptions opts) : opts_(std::move(opts)), faults_(opts_.faults) {
  // Handshakes, dialing and accepting all run under this context, so one cancel in Stop reaches
  // them all.
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
}

Agent::~Agent() { Stop(); }

// Must not run on a thread that Spawn started, since that thread would then join itself. After the
// first call no listener or thread is left, so the destructor's call has nothing more to wait for.
void Agent::Stop() {
  // Kept until the function returns, after the joins, because the accept loop still uses the
  // listener through a raw pointer.
  std::unique_ptr<base::Listener> listener;
  std::map<uint64_t, std::shared_ptr<base::Conn>> live;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    listener = std::move(listener_);
    // A copy of the shared pointers: sessions erase themselves from live_ while these are being
    // closed, and they need mu_ to do it.
    live = live_;
  }
  stop_();
  if (listener) base::IgnoreError(listener->Close());
  for (auto& [id, c] : live) base::IgnoreError(c->Close());
  // Threads may still be starting others; join until none is left.
  for (;;) {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    // Joined without the lock, since a thread's last step takes mu_ to report itself finished.
    for (auto& t : threads) t.join();
  }
}

// Also clears away threads that have ended, so a long-lived agent does not collect them. Once
// stopped, it drops fn without running it, along with the connection fn may hold.
void Agent::Spawn(std::function<void()> fn) {
  std::vector<std::jthread> done;
  std::lock_guard lk(mu_);
  if (stopped_) return;
  for (std::thread::id id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::jthread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    done.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    // Spawn holds mu_ until the thread is in threads_, so even a very short fn cannot report its
    // id before the thread can be found there.
    std::lock_guard finished_lk(mu_);
    finished_.push_back(std::this_thread::get_id());
  });
  // done's threads have left fn; they join at the end of this scope, after
  // the lock (their last step takes it) is released.
}

// Sessions take a copy of the faults when they start, so a change affects later sessions and later
// logical streams, not those under way.
void Agent::SetFaults(const AgentFaults& faults) {
  std::lock_guard lk(mu_);
  faults_ = faults;
}

AgentFaults Agent::Faults() const {
  std::lock_guard lk(mu_);
  return faults_;
}

std::vector<AgentSession> Agent::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_;
}

std::vector<std::string> Agent::Refusals() const {
  std::lock_guard lk(mu_);
  return refusals_;
}

// Counts all sessions recorded since the agent was created, logical streams included: a diagnostic
// parent with one stream makes two. A refusal wakes the wait but does not count.
bool Agent::WaitSessions(size_t n, base::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sessions_.size() >= n; });
}

void Agent::Refuse(const base::Error& err) {
  std::lock_guard lk(mu_);
  refusals_.push_back(err.Message());
  cv_.notify_all();
}

void Agent::Record(const AgentSession& s) {
  std::lock_guard lk(mu_);
  sessions_.push_back(s);
  // An exporter made in ServeCarrier holds the TLS connection, so keeping it in the record would
  // keep the connection alive after its session. Callers set it on their own copy afterwards.
  sessions_.back().exporter = nullptr;
  cv_.notify_all();
}

void Agent::Serve(std::unique_ptr<base::Conn> carrier) {
  // A holder, since a thread's function must be copyable.
  auto holder = std::make_shared<std::unique_ptr<base::Conn>>(std::move(carrier));
  Spawn([this, holder] { ServeCarrier(std::move(*holder)); });
}

// After a success it dials again at once, without waiting for that carrier to end, so dial itself
// sets the pace. The delay follows failures only.
void Agent::ServeDialed(AgentDialFunc dial, base::Duration retry_delay) {
  Spawn([this, dial = std::move(dial), retry_delay] {
    while (!stop_ctx_.Done()) {
      if (auto carrier = dial(stop_ctx_)) {
        Serve(std::move(*carrier));
      } else {
        stop_ctx_.WaitFor(retry_delay);
      }
    }
  });
}

base::Result<std::string> Agent::ListenDirect(std::string_view address) {
  std::unique_ptr<base::Listener> l = TRY(base::ListenTCP(address));
  base::Listener* raw = l.get();
  std::string addr = l->LocalAddr().address;
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock that stores the listener. Otherwise one stored after Stop had
    // run would never be closed by it.
    if (stopped_) return base::ErrClosed;
    listener_ = std::move(l);
    direct_address_ = addr;
    direct_generation_ = TRY(base::RandomHex(16));
  }
  Spawn([this, raw] {
    for (;;) {
      auto c = raw->Accept(stop_ctx_);
      if (!c) return;
      Serve(std::move(*c));
    }
  });
  return addr;
}

// An override wins even if no listener exists. The expiry is absolute: at Unix time 1000 with a
// lifetime of 60 seconds the offer says 1060.
std::optional<agentwire::Offer> Agent::MakeOffer() const {
  if (opts_.offer_override) return opts_.offer_override;
  std::lock_guard lk(mu_);
  if (!opts_.offer_direct || direct_address_.empty()) return std::nullopt;
  return agentwire::Offer{
      direct_address_, opts_.identity.DeviceInstanceID, opts_.admin.DeviceInstanceID,
      base::UnixSeconds(base::WallClock::now()) + opts_.offer_lifetime.count(), direct_generation_};
}

void Agent::ServeCarrier(std::unique_ptr<base::Conn> carrier) {
  if (stop_ctx_.Done()) return;
  // The TLS connection owns the carrier; a failed handshake closes it.
  auto [ctx, cancel] = base::WithTimeout(stop_ctx_, kTLSTimeout);
  auto tls_result = agentdetail::AcceptTLS(ctx, std::move(carrier), opts_);
  if (!tls_result) {
    Refuse(tls_result.error());
    return;
  }
  std::shared_ptr<tls::tlsconn::TLSConn> tls = std::move(*tls_result);
  agentwire::Exporter exporter = [tls](std::string_view label, base::ByteView context,
                                       size_t length) {
    return tls->ExportKeyingMaterial(label, context, length);
  };
  // Read before the call below, because arguments are evaluated in no fixed order and tls might
  // already have been moved from.
  const std::string group = tls->NegotiatedGroup();
  ServeAuthenticated(std::move(tls), exporter, std::nullopt, group);
}

// For a connection that is already secured: it skips AcceptTLS, so the caller supplies the
// exporter, scope and group that the handshake would have given.
void Agent::ServeSecured(std::unique_ptr<base::Conn> conn, agentwire::Exporter exporter,
                         std::string scope, std::string group) {
  auto holder = std::make_shared<std::shared_ptr<base::Conn>>(std::move(conn));
  Spawn([this, holder, exporter = std::move(exporter), scope = std::move(scope),
         group = std::move(group)] {
    ServeAuthenticated(std::move(*holder), exporter, scope, group);
  });
}

void Agent::ServeAuthenticated(std::shared_ptr<base::Conn> tls, const agentwire::Exporter& exporter,
                               const std::optional<std::string>& scope, const std::string& group) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    // Testing stopped_ and adding to live_ under one lock leaves no gap: either Stop sees this
    // connection and closes it, or it is closed here.
    if (stopped_) {
      base::IgnoreError(tls->Close());
      return;
    }
    id = next_live_++;
    live_[id] = tls;
  }
  auto done = [&] {
    base::IgnoreError(tls->Close());
    std::lock_guard lk(mu_);
    live_.erase(id);
  };

  const AgentFaults faults = Faults();
  // With logical_only the parent behaves soundly, so the faults show up first in ServeLogical,
  // which reads the full set.
  const AgentFaults parent_faults = faults.logical_only ? AgentFaults{} : faults;
  auto session = agentdetail::Authenticate(*tls, exporter, scope, group, opts_, parent_faults);
  if (!session) {
    Refuse(session.error());
    base::IgnoreError(tls->Close());
    return done();
  }
  Record(*session);
  session->exporter = exporter;
  if (session->stream_type == "diagnostic") {
    if (AnswerDiagnostics(*tls, true, parent_faults)) RunParent(tls, exporter, *session);
  } else {
    Handle(*session, *tls);
  }
  base::IgnoreError(tls->Close());
  done();
}

// Answers requests until the peer leaves, an error or fault ends it, or multiplexing is agreed.
// Only the last returns true, and the caller then owns a connection ready for multiplexer frames.
bool Agent::AnswerDiagnostics(base::Conn& conn, bool may_multiplex, const AgentFaults& faults) {
  for (;;) {
    agentwire::DiagnosticRequest req;
    if (auto st = protocol::Read(conn, req); !st) {
      if (!base::Is(st.error(), base::ErrEOF)) Refuse(st.error());
      return false;
    }
    if (faults.close_at == AgentStep::kDiagnostic) return false;
    if (faults.stall_at == AgentStep::kDiagnostic) {
      agentdetail::Stall(conn);
      return false;
    }
    const bool mux = StartsWith(req.challenge, agentwire::kMuxMarker);
    const bool path = StartsWith(req.challenge, agentwire::kPathMarker);
    agentwire::DiagnosticResponse resp;
    resp.challenge = req.challenge;
    // Flips the lowest bit of the last byte, 0x41 to 0x40 for instance, so the length stays right
    // and just the content differs.
    if (faults.challenge_mismatch && !resp.challenge.empty()) resp.challenge.back() ^= 0x01;
    resp.agent_time = base::UnixSeconds(base::WallClock::now());
    if (mux || path) resp.capabilities = opts_.capabilities;
    if (path) resp.direct = MakeOffer();
    if (!protocol::Write(conn, resp)) return false;

    const bool multiplex = std::find(opts_.capabilities.begin(), opts_.capabilities.end(),
                                     agentwire::kMultiplexCapability) != opts_.capabilities.end();
    // Tested after the response is written, since the peer must get that answer before the same
    // connection changes to multiplexer framing.
    if ((mux || path) && multiplex && may_multiplex) return true;
  }
}

void Agent::RunParent(std::shared_ptr<base::Conn> tls, const agentwire::Exporter& exporter,
                      const AgentSession& parent) {
  auto mux = yamux::Session::ServerSharing(tls, AgentMultiplexConfig());
  if (!mux) {
    Refuse(mux.error());
    return;
  }
  for (;;) {
    auto stream = (*mux)->Accept(stop_ctx_);
    if (!stream) break;
    const uint32_t id = (*stream)->ID();
    auto holder = std::make_shared<std::unique_ptr<base::Conn>>(std::move(*stream));
    // Exporter and parent are captured by value because RunParent does not wait for these threads
    // and may return before they end.
    Spawn([this, holder, id, exporter, parent] {
      ServeLogical(std::move(*holder), id, exporter, parent);
    });
  }
  base::IgnoreError((*mux)->Close());
}

void Agent::ServeLogical(std::unique_ptr<base::Conn> stream, uint32_t id,
                         const agentwire::Exporter& exporter, const AgentSession& parent) {
  // Read afresh, so a test can bend one logical stream of a sound parent.
  const AgentFaults faults = Faults();
  // Stream 3 of session "abc" gets the scope "abc/3". Streams share the parent's exporter, so the
  // scope is what tells their authentications apart.
  const std::string scope = parent.session_id + "/" + std::to_string(id);
  auto session = agentdetail::Authenticate(*stream, exporter, scope, parent.group, opts_, faults);
  if (!session) {
    Refuse(session.error());
    base::IgnoreError(stream->Close());
    return;
  }
  Record(*session);
  session->exporter = exporter;
  if (session->stream_type == "diagnostic") {
    // Passing false keeps a logical stream from becoming a parent itself; it goes on answering
    // requests instead.
    AnswerDiagnostics(*stream, false, faults);
  } else {
    Handle(*session, *stream);
  }
  base::IgnoreError(stream->Close());
}

// The handler runs on the session's own thread, and the caller closes the connection once it
// returns, so a handler must not keep the reference.
void Agent::Handle(const AgentSession& s, base::Conn& conn) {
  if (auto it = opts_.handlers.find(s.stream_type); it != opts_.handlers.end()) {
    it->second(s, conn);
    return;
  }
  agentdetail::Stall(conn);
}

}  // namespace quarrix::testing
