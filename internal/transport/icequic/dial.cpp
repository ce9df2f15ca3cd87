// Dial: the signalling exchange of every path version, the QUIC connection
// over the selected pair and the path connection.
#include <openssl/ssl.h>

#include <atomic>

#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/protocol/frame.h"
#include "internal/transport/icequic/peer.h"
#include "internal/transport/icequic/quic.h"
#include "internal/transport/icequic/trace.h"

namespace quarrix::transport::icequic {
namespace {

// Bounds all rounds together. Three rounds with up to 8 seconds for gathering and 8 for checks
// could take 48 seconds, so this limit can end the dial before the third round is done.
constexpr auto kCoordinatedBudget = std::chrono::seconds(32);
constexpr auto kRoundBudget = std::chrono::seconds(8);
constexpr int kRounds = 3;

// The selected pair as QUIC's packet connection: it sends only to that pair.
class packetConn final : public packetPath {
 public:
  // Takes over the ICE connection, which then lives as long as QUIC's packet path.
  explicit packetConn(iceConnection c) : c_(std::move(c)) {}
  void SetReceiver(Receiver r) override { c_->SetReceiver(std::move(r)); }
  base::Status WriteBatch(base::ByteView data, size_t segment, const base::IPPort& to) override {
    // Without a valid remote address there is no pair to send to, which is reported as closed
    // rather than as a wrong destination.
    if (!c_->RemoteAddr().ip.Valid()) return base::ErrClosed;
    if (!(to == c_->RemoteAddr())) return base::Error("QUIC write outside selected ICE peer");
    return c_->WriteBatch(data, segment);
  }
  base::IPPort LocalAddr() const override { return c_->LocalAddr(); }
  base::IPPort RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  iceConnection c_;
};

base::Addr UDPAddr(const base::IPPort& a) { return base::Addr{"udp", a.String()}; }

}  // namespace

// Lets dialQUIC, a free function, reach the private parts to install the path-end handler after
// the Conn exists.
struct connAccess {
  static Conn::Parts& parts(Conn& c) { return *c.p_; }
};

// Members are destroyed in reverse order: the path-end handle first, then the deadlines and QUIC,
// then the peer, and the socket set last. Moving a member changes that order.
struct Conn::Parts {
  // Declared so that QUIC (which reads a socket of the set) goes first.
  std::shared_ptr<candidateSockets> sockets;
  std::unique_ptr<peer> owner;  // the ICE peer of the path
  std::unique_ptr<quicConnection> quic;
  std::shared_ptr<const void> tls_state;  // keeps the TLS configuration alive
  std::string scope;
  uint16_t version = 1;
  std::atomic<bool> closed{false};  // not a once-flag: closing re-enters through the path's end
  std::mutex mu;
  // Guarded by mu. WithDeadline copies them for each slice, so a setter may run while a read or
  // write is blocked.
  std::optional<base::MonoTime> read_deadline, write_deadline;
  base::Context::AfterFuncHandle on_path_end;
};

Conn::Conn(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}

Conn::~Conn() { (void)Close(); }

namespace {

// Waits in short slices so that a deadline moved meanwhile is seen.
template <class Op>
auto WithDeadline(std::mutex& mu, const std::optional<base::MonoTime>& deadline, Op op)
    -> decltype(op(std::nullopt)) {
  for (;;) {
    std::optional<base::MonoTime> d;
    {
      std::lock_guard lock(mu);
      d = deadline;
    }
    const auto slice = base::MonoClock::now() + std::chrono::milliseconds(200);
    const auto r = op(d ? std::min(*d, slice) : slice);
    if (r || !base::Is(r.error(), base::ErrDeadlineExceeded)) return r;
    std::lock_guard lock(mu);
    if (deadline && base::MonoClock::now() >= *deadline) return r;
  }
}

}  // namespace

base::Result<size_t> Conn::Read(base::MutableByteView buf) {
  return WithDeadline(p_->mu, p_->read_deadline,
                      [&](std::optional<base::MonoTime> d) { return p_->quic->Read(buf, d); });
}

base::Result<size_t> Conn::Write(base::ByteView buf) {
  return WithDeadline(p_->mu, p_->write_deadline,
                      [&](std::optional<base::MonoTime> d) { return p_->quic->Write(buf, d); });
}

// QUIC closes first, while the peer and the sockets beneath it are still open to carry its close.
// Closing the peer ends the path, whose handler calls this method again; the flag is already set,
// so that call returns at once. The destructor may likewise follow an explicit Close.
base::Status Conn::Close() {
  if (p_->closed.exchange(true)) return base::Ok();
  p_->quic->Close(0, "closed");
  if (p_->owner) p_->owner->Close();
  // Set only for a coordinated dial; otherwise the peer owns the sockets and has just closed them.
  if (p_->sockets) p_->sockets->Close();
  return base::Ok();
}

base::Addr Conn::LocalAddr() const { return UDPAddr(p_->quic->LocalAddr()); }
base::Addr Conn::RemoteAddr() const { return UDPAddr(p_->quic->RemoteAddr()); }

base::Status Conn::SetReadDeadline(std::optional<base::MonoTime> t) {
  {
    std::lock_guard lock(p_->mu);
    p_->read_deadline = t;
  }
  // Called after mu is released, so a woken reader can take the lock and see the new value. The
  // same order holds in SetWriteDeadline.
  p_->quic->WakeStream();
  return base::Ok();
}

base::Status Conn::SetWriteDeadline(std::optional<base::MonoTime> t) {
  {
    std::lock_guard lock(p_->mu);
    p_->write_deadline = t;
  }
  p_->quic->WakeStream();
  return base::Ok();
}

session::TLSState Conn::ConnectionState() const { return p_->quic->ConnectionState(); }

// Runs no handshake, as dialQUIC has completed it by then; it only checks that the resulting TLS
// state is a fresh hybrid one.
base::Status Conn::HandshakeContext(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  if (session::IsFreshHybrid(ConnectionState())) return base::Ok();
  return base::Error("QUIC does not meet original fresh hybrid endpoint profile");
}

// Joins the path version and the negotiated scope, so a version 3 path with scope abc gives
// "quarrix ICE QUIC v3/abc".
std::optional<std::string> Conn::SessionScope() const {
  return base::Sprintf("quarrix ICE QUIC v%d/%s", p_->version, p_->scope);
}

// This is the scope from negotiationScope, not the Generation field of either offer.
const std::string& Conn::Generation() const { return p_->scope; }

// Opens QUIC over the selected pair; owns the peer from here on.
base::Result<std::unique_ptr<Conn>> dialQUIC(const base::Context& ctx, std::unique_ptr<peer> p,
                                             iceConnection ice, const securechannel::Config& tls,
                                             const std::string& scope,
                                             std::shared_ptr<candidateSockets> shared_sockets) {
  quarrix::tls::cryptoutil::SSLPtr ssl(SSL_new(tls.SSLContext()));
  if (!ssl) {
    p->Close();
    return base::Error("QUIC endpoint handshake failed closed: new TLS session");
  }
  // The server name must be set before the handshake, which starts in quicConnection::Dial below.
  if (!tls.ServerName().empty()) SSL_set_tlsext_host_name(ssl.get(), tls.ServerName().c_str());
  auto quic =
      quicConnection::Dial(ctx, std::make_unique<packetConn>(std::move(ice)), std::move(ssl));
  if (!quic) {
    p->Close();
    // Timeouts become ErrUDPUnavailable, which tells the caller that the path did not carry QUIC.
    // Other handshake failures keep their own error and must not look like a missing path.
    const bool deadline = base::Is(quic.error(), base::ErrContextDeadline);
    if (base::Is(quic.error(), ErrQUICHandshakeTimeout) || deadline) {
      return base::Errorf("%w: QUIC handshake unreachable", ErrUDPUnavailable);
    }
    return base::Errorf("QUIC endpoint handshake failed closed: %w", quic.error());
  }
  if (auto st = (*quic)->OpenStream(ctx); !st) {
    (*quic)->Close(1, "stream unavailable");
    p->Close();
    return st.error();
  }
  auto parts = std::make_unique<Conn::Parts>();
  parts->quic = std::move(*quic);
  // The offer's version and the path context are both read before p moves into the parts.
  parts->version = p->offer().Version;
  parts->scope = scope;
  parts->tls_state = tls.Shared();
  parts->sockets = std::move(shared_sockets);
  const base::Context path = p->path();
  parts->owner = std::move(p);
  auto conn = std::make_unique<Conn>(std::move(parts));
  // A plain pointer suffices, since the handle that holds the handler is itself part of this Conn.
  Conn* raw = conn.get();
  // The end of the path (peer closed, selected pair changed) closes the connection.
  connAccess::parts(*conn).on_path_end = path.AfterFunc([raw] { (void)raw->Close(); });
  // The last gate before the connection is handed out: a TLS state that is not fresh and hybrid
  // closes it.
  if (auto st = conn->HandshakeContext(ctx); !st) {
    (void)conn->Close();
    return st.error();
  }
  return conn;
}

namespace {

// Sets the signalling deadline now and clears it on return.
class signalingDeadline {
 public:
  // The deadline covers each signalling read and write of the dial. Clearing it on return matters
  // because the signalling channel belongs to the caller and outlives the dial.
  signalingDeadline(Signaling& sig, base::MonoTime t) : sig_(sig) { (void)sig_.SetDeadline(t); }
  ~signalingDeadline() { (void)sig_.SetDeadline(std::nullopt); }

 private:
  Signaling& sig_;
};

// The single-round exchange, numbered round 0: send the offer, read the agent's, run the checks,
// read the agent's readiness, then open QUIC. The whole sequence shares one budget. Null sockets
// make the peer open and own its set, which is why dialQUIC gets no shared set either.
base::Result<std::unique_ptr<Conn>> dialOnce(const base::Context& ctx, Signaling& sig,
                                             const securechannel::Config& tls, const Options& opts,
                                             const Binding& binding, const dialSeams& seams) {
  auto [dctx, cancel] = base::WithTimeout(ctx, seams.budget);
  base::ScopeExit cancel_on_return([&] { cancel(); });
  signalingDeadline deadline(sig, base::MonoClock::now() + seams.budget);

  auto p = TRY(peer::newPeerWithSockets(dctx, binding, nullptr, opts, kRoleAdmin, seams.sockets,
                                        seams.timings));
  peer* raw = p.get();
  // An expired or cancelled dial stops gathering and checks at once.
  auto closer = dctx.AfterFunc([raw] { raw->Close(); });

  TRY(protocol::Write(sig, p->offer()));
  offerReply reply;
  TRY(protocol::Read(sig, reply));
  const Offer& mine = p->offer();
  if (reply.Version != mine.Version || reply.Round != 0)
    return base::Error("invalid ICE offer response");
  // A missing offer is acceptable only with the path-unavailable reason, and an offer only without
  // a reason. Other combinations are protocol errors, which callers can tell from
  // ErrUDPUnavailable.
  if (!reply.Offer) {
    if (reply.Reason == kReasonPathUnavailable) return ErrUDPUnavailable;
    return base::Error("invalid ICE offer response");
  }
  if (!reply.Reason.empty()) return base::Error("invalid ICE offer response");
  TRY(reply.Offer->Validate(binding, kRoleAgent, opts, seams.now()));
  const std::string scope = TRY(negotiationScope(sig, mine, *reply.Offer));
  auto ice = TRY(p->connect(dctx, *reply.Offer));
  status st;
  // QUIC starts only after the agent too reports that it is ready, even though the checks on this
  // side have already succeeded.
  TRY(protocol::Read(sig, st));
  if (st.Version != mine.Version || st.Round != 0)
    return base::Error("invalid QUIC readiness response");
  if (!(st.Ready && st.Reason.empty())) {
    if (!st.Ready && st.Reason == kReasonUDPUnreachable) return ErrUDPUnavailable;
    return base::Error("invalid QUIC readiness response");
  }
  auto conn = TRY(dialQUIC(dctx, std::move(p), std::move(ice), tls, scope, nullptr));
  // The arrangement goes first; if it already fired, the path it closed is
  // no success: the context's error is.
  if (!closer.Stop()) {
    (void)conn->Close();
    // The cancel error is the fallback if the context itself reports none.
    return dctx.Err().value_or(base::ErrCanceled);
  }
  return conn;
}

// Ties the signalling deadline to the context: when it ends, pending
// signalling reads and writes fail at once.
class discoveryDeadline {
 public:
  discoveryDeadline(const base::Context& ctx, Signaling& sig) : sig_(sig) {
    (void)sig_.SetDeadline(ctx.Deadline());
    // A deadline of now expires whatever signalling call is blocked; a cancelled context would
    // otherwise go unnoticed until its deadline.
    wake_ = ctx.AfterFunc([this] { (void)sig_.SetDeadline(base::MonoClock::now()); });
  }
  ~discoveryDeadline() {
    // Stopping must come before clearing, or a late handler could put an expired deadline back on
    // the caller's channel.
    wake_.Stop();  // waits for a running arrangement
    (void)sig_.SetDeadline(std::nullopt);
  }

 private:
  Signaling& sig_;
  base::Context::AfterFuncHandle wake_;
};

// A null conn means that the round failed in a way that allows another; agent is kept so that
// later rounds can detect reused credentials.
struct roundResult {
  std::unique_ptr<Conn> conn;
  Offer agent;
};

// Runs one round in lockstep with the agent: offers, probe barrier, checks, readiness, result. The
// peer is taken by reference and moved away only when QUIC starts, so after a retry the caller
// still holds it and closes it.
base::Result<roundResult> dialDiscoveryRound(const base::Context& ctx, Signaling& sig,
                                             const securechannel::Config& tls,
                                             std::unique_ptr<peer>& p,
                                             const std::vector<Offer>& earlier,
                                             const std::shared_ptr<candidateSockets>& sockets,
                                             const Options& opts, const Binding& binding,
                                             const dialSeams& seams) {
  const uint8_t r = opts.round;
  const Offer mine = p->offer();
  traceICE(kRoleAdmin, r, "offer-write", "remaining_ms", remainingMillis(ctx));
  TRY(protocol::Write(sig, mine));
  offerReply reply;
  TRY(protocol::Read(sig, reply));
  traceICE(kRoleAdmin, r, "offer-reply", "remaining_ms", remainingMillis(ctx));
  // The reply must repeat this round's number, so an answer belonging to another round is refused.
  if (reply.Version != mine.Version || reply.Round != r)
    return base::Error("invalid coordinated ICE offer response");
  if (!reply.Offer) {
    if (reply.Reason == kReasonPathUnavailable) return ErrUDPUnavailable;
    return base::Error("invalid coordinated ICE offer response");
  }
  if (!reply.Reason.empty()) return base::Error("invalid coordinated ICE offer response");
  const Offer& agent = *reply.Offer;
  TRY(agent.Validate(binding, kRoleAgent, opts, seams.now()));
  // Each round needs a new generation, ufrag and password. A match in any one of the three with an
  // earlier agent offer ends the whole dial, not just the round.
  for (const auto& e : earlier) {
    if (e.Generation == agent.Generation || e.Ufrag == agent.Ufrag ||
        e.Password == agent.Password) {
      return base::Error("replayed ICE discovery credentials or generation");
    }
  }
  const std::string scope = TRY(negotiationScope(sig, mine, agent));
  // Goes out before this side's checks begin, and only once the agent's offer has passed
  // validation.
  TRY(protocol::Write(sig, discoveryAck{mine.Version, r, std::string(kPhaseProbe), true}));
  traceICE(kRoleAdmin, r, "probe-barrier-sent", "remaining_ms", remainingMillis(ctx));
  auto [cctx, ccancel] = base::WithTimeout(ctx, kRoundBudget);
  auto ice = p->connect(cctx, agent);
  ccancel();
  // Failed checks do not return yet: the agent's status must still be read and the result sent, or
  // the two sides would fall out of step for the next round. Other errors end the dial.
  if (!ice && !base::Is(ice.error(), ErrUDPUnavailable)) return ice.error();
  status st;
  TRY(protocol::Read(sig, st));
  const bool valid =
      st.Version == mine.Version && st.Round == r &&
      ((st.Ready && st.Reason.empty()) || (!st.Ready && st.Reason == kReasonUDPUnreachable));
  if (!valid) return base::Error("invalid coordinated QUIC readiness");
  // Both sides must have connected. If just one has, the result sent is false and both move on to
  // the next round.
  const bool connected = st.Ready && ice.has_value();
  TRY(protocol::Write(sig, discoveryAck{mine.Version, r, std::string(kPhaseResult), connected}));
  if (connected) {
    traceICE(kRoleAdmin, r, "quic-start", "remaining_ms", remainingMillis(ctx));
    // Uses the context of the whole dial, as the 8 second limit covered only the checks. A QUIC
    // failure is returned as an error and starts no further round.
    auto conn = dialQUIC(ctx, std::move(p), std::move(*ice), tls, scope, sockets);
    traceICE(kRoleAdmin, r, "quic-finished", "ok", conn.has_value());
    if (!conn) return conn.error();
    return roundResult{std::move(*conn), agent};
  }
  traceICE(kRoleAdmin, r, "round-retry", "local_connected", ice.has_value(), "peer_connected",
           st.Ready);
  return roundResult{nullptr, agent};
}

// Takes opts by value because each round writes its own number into it. All rounds share one
// socket set, so they keep the same local ports and the set's list of recent candidates.
base::Result<std::unique_ptr<Conn>> dialCoordinated(const base::Context& ctx, Signaling& sig,
                                                    const securechannel::Config& tls, Options opts,
                                                    const Binding& binding,
                                                    const dialSeams& seams) {
  if (!binding.valid()) return base::Error("invalid ICE discovery binding");
  auto [dctx, cancel] = base::WithTimeout(ctx, kCoordinatedBudget);
  base::ScopeExit cancel_on_return([&] { cancel(); });
  discoveryDeadline deadline(dctx, sig);

  const auto servers = TRY(ValidateOptions(opts));
  auto set = newCandidateSockets(dctx, servers, opts, seams.sockets);
  if (!set)
    return base::Errorf("%w: initialize discovery sockets: %s", ErrUDPUnavailable,
                        set.error().Message());
  std::shared_ptr<candidateSockets> sockets = std::move(*set);
  // Holds a pointer to the shared_ptr, not a copy, so it sees the reset made on success. Declared
  // after sockets, it runs while that variable still exists.
  struct CloseUnlessOwned {
    std::shared_ptr<candidateSockets>* s;
    ~CloseUnlessOwned() {
      if (*s) (*s)->Close();
    }
  } close_sockets{&sockets};

  std::vector<Offer> earlier;
  for (int r = 1; r <= kRounds; ++r) {
    opts.round = static_cast<uint8_t>(r);
    std::unique_ptr<peer> p;
    {
      auto [gctx, gcancel] = base::WithTimeout(dctx, kRoundBudget);
      auto made = peer::newPeerWithSockets(gctx, binding, sockets, opts, kRoleAdmin, seams.sockets,
                                           seams.timings);
      // Ending the gathering context does not harm the finished peer, whose path context derives
      // from the background one.
      gcancel();
      // A failure to gather ends the dial; only a completed round that did not connect leads to
      // another.
      if (!made) return made.error();
      p = std::move(*made);
    }
    auto result =
        TRY(dialDiscoveryRound(dctx, sig, tls, p, earlier, sockets, opts, binding, seams));
    if (result.conn) {
      // Drops this reference without closing the set, and leaves the guard above with nothing to
      // close.
      sockets.reset();  // the path connection owns the set now
      return std::move(result.conn);
    }
    // The peer does not own the shared set, so closing it stops its agent and leaves the sockets
    // open for the next round.
    if (p) p->Close();
    earlier.push_back(std::move(result.agent));
  }
  return base::Errorf("%w: bounded coordinated rounds exhausted", ErrUDPUnavailable);
}

}  // namespace

base::Result<std::unique_ptr<Conn>> dialWith(const base::Context& ctx, Signaling& sig,
                                             const securechannel::Config& tls, const Options& opts,
                                             const Binding& binding, const dialSeams& seams) {
  // Exactly version 3 takes the coordinated rounds; the other values use the single exchange.
  if (opts.Version == 3) return dialCoordinated(ctx, sig, tls, opts, binding, seams);
  return dialOnce(ctx, sig, tls, opts, binding, seams);
}

base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, Signaling& sig,
                                         const securechannel::Config& tls, const Options& opts,
                                         const Binding& binding) {
  return dialWith(ctx, sig, tls, opts, binding, dialSeams{});
}

}  // namespace quarrix::transport::icequic
