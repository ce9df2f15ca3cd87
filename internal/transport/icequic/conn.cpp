// The ICE peer: sockets, gathering, the console's offer and the checks.
#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/transport/directtcp/direct.h"
#include "internal/transport/icequic/peer.h"
#include "internal/transport/icequic/trace.h"

namespace quarrix::transport::icequic {
namespace {

int64_t ElapsedMillis(base::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() - start)
      .count();
}

}  // namespace

// The set keeps ownership; the returned pointers last as long as its host vector does.
std::vector<udpMux*> candidateSockets::Host() const {
  std::vector<udpMux*> out;
  for (const auto& m : host) out.push_back(m.get());
  return out;
}

// Closes the muxes without destroying them, so the raw pointers in ipv4 and primary stay valid
// until the set itself goes.
void candidateSockets::Close() {
  for (auto& m : host) m->Close();
}

// Opens one socket per admitted local address. The set fails as a whole only when no socket
// opened, the context ended, or a step before or beside the opening returned an error.
base::Result<std::unique_ptr<candidateSockets>> newCandidateSockets(
    const base::Context& ctx, const std::vector<STUNServer>& stun, const Options& opts,
    const socketSeams& seams) {
  auto net = TRY(seams.network());
  auto addrs = TRY(candidateAddresses(*net, stun, opts));
  auto set = std::make_unique<candidateSockets>();
  set->network = net;
  for (const auto& ip : addrs) {
    // Leaves the loop rather than returning, so that the sockets already opened are closed at the
    // context check below.
    if (ctx.Done()) break;
    uint16_t start = 0;
    if (seams.random_start) {
      start = seams.random_start();
    } else {
      const base::Bytes r = TRY(base::RandomBytes(2));
      // Two random bytes form a 16-bit start, high byte first: 0x12 and 0x34 give 0x1234, which is
      // 4660.
      start = static_cast<uint16_t>(r[0] << 8 | r[1]);
    }
    auto sock = listenCandidateUDPWithPort(*net, ip, opts.LocalPort, start);
    if (!sock) continue;  // one address that cannot be opened does not stop the others
    auto mux = std::make_unique<udpMux>(traceSocket(std::move(*sock)));
    udpMux* m = mux.get();
    const bool v4 = ip.Is4();
    if (v4) set->ipv4.push_back(m);
    // The first socket becomes primary, and the first IPv4 one replaces it if that was IPv6. For
    // addresses v6, v4, v4 the second ends up primary, and the third changes nothing.
    if (!set->primary || (v4 && !set->primaryIPv4)) {
      set->primary = m;
      set->primaryIPv4 = v4;
    }
    set->host.push_back(std::move(mux));
  }
  if (set->host.empty()) return base::Error("no bounded local ICE socket available");
  if (auto err = ctx.Err()) {
    set->Close();
    return *err;
  }
  return set;
}

peer::~peer() { Close(); }

// Builds a peer, gathers its candidates and blocks until its offer is complete. With null sockets
// the peer opens a set of its own and closes it later; a set passed in remains the caller's to
// close. From the point where p exists, an error return destroys it, and its destructor closes the
// agent.
base::Result<std::unique_ptr<peer>> peer::newPeerWithSockets(
    const base::Context& ctx, const Binding& binding, std::shared_ptr<candidateSockets> sockets,
    const Options& opts, std::string_view role, const socketSeams& seams, AgentTimings timings,
    base::NowFunc now) {
  const auto start = base::MonoClock::now();
  traceICE(role, opts.round, "gather-start", "remaining_ms", remainingMillis(ctx));
  auto servers = ValidateOptions(opts);
  if (!servers || !binding.valid() || (role != kRoleAdmin && role != kRoleAgent)) {
    return base::Error("invalid local ICE configuration or binding");
  }
  bool owns = false;
  if (!sockets) {
    auto set = newCandidateSockets(ctx, *servers, opts, seams);
    if (!set)
      return base::Errorf("%w: initialize interface sockets: %s", ErrUDPUnavailable,
                          set.error().Message());
    sockets = std::move(*set);
    owns = true;
  }
  // Version 3 and later rotates the reflexive socket by round. With two IPv4 sockets, rounds 1, 2
  // and 3 use index 0, 1 and 0; otherwise the primary serves.
  udpMux* reflexive = sockets->primary;
  if (opts.EffectiveVersion() >= 3 && !sockets->ipv4.empty() && opts.round >= 1 &&
      opts.round <= 3) {
    reflexive = sockets->ipv4[(opts.round - 1) % sockets->ipv4.size()];
  }
  std::unique_ptr<peer> p(new peer());
  // The admin side is the controlling one, matching connect, where it dials and the agent accepts.
  // STUN servers are passed only if the primary socket is IPv4.
  p->agent_ = std::make_unique<iceAgent>(iceAgent::Config{
      .controlling = role == kRoleAdmin,
      .host = sockets->Host(),
      .reflexive = reflexive,
      .stun = sockets->primaryIPv4 ? *servers : std::vector<STUNServer>{},
      .opts = opts,
      .timings = timings,
  });
  p->opts_ = opts;
  p->role_ = std::string(role);
  p->binding_ = binding;
  p->sockets_ = std::move(sockets);
  p->ownsSockets_ = owns;
  p->now_ = std::move(now);
  // The path outlives the dial that made it: it derives from no caller's context.
  std::tie(p->path_, p->cancel_) = base::WithCancel(base::Context::Background());

  // Both handlers are set before gathering starts, so no early candidate is missed. They hold a
  // plain pointer to the peer, which owns the agent that calls them.
  peer* self = p.get();
  p->agent_->OnSelectedPair(
      [self](const Candidate& l, const Candidate& r) { self->onSelectedPair(l, r); });
  p->agent_->OnCandidate([self](const std::optional<Candidate>& c) {
    std::lock_guard lock(self->mu_);
    // An empty candidate marks the end of gathering. Candidates beyond kMaxCandidates are dropped,
    // but the end is still noted.
    if (!c) {
      self->gathered_ = true;
      self->gathered_cv_.notify_all();
    } else if (self->candidates_.size() < kMaxCandidates) {
      self->candidates_.push_back(c->Marshal());
    }
  });
  if (auto st = p->agent_->GatherCandidates(); !st) {
    return base::Errorf("%w: gather ICE candidates: %s", ErrUDPUnavailable, st.error().Message());
  }
  {
    // Taking mu_ before notifying keeps the wake-up from falling between the waiter's test of
    // ctx.Done() and its sleep, where it would be lost.
    auto wake = ctx.AfterFunc([self] {
      std::lock_guard lock(self->mu_);
      self->gathered_cv_.notify_all();
    });
    std::unique_lock lock(p->mu_);
    p->gathered_cv_.wait(lock, [&] { return p->gathered_ || ctx.Done(); });
    // If gathering finished just as the context ended, the finished result counts.
    if (!p->gathered_) return base::Errorf("%w: candidate gathering timeout", ErrUDPUnavailable);
  }
  Offer o;
  o.Version = opts.EffectiveVersion();
  o.Round = opts.round;
  o.Binding = binding;
  o.Role = std::string(role);
  o.Expires = base::UnixSeconds(p->now_()) + 45;
  o.Generation = TRY(base::RandomHex(16));
  o.Ufrag = p->agent_->LocalUfrag();
  o.Password = p->agent_->LocalPassword();
  {
    std::lock_guard lock(p->mu_);
    o.Candidates = p->candidates_;
  }
  // The fresh candidates are validated before they reach the recent list, so an offer that fails
  // here leaves nothing behind in it.
  if (auto v = o.Validate(binding, role, opts, p->now_()); !v) {
    return base::Errorf("%w: local ICE candidates unavailable: %s", ErrUDPUnavailable,
                        v.error().Message());
  }
  // The list belongs to the socket set, so rounds sharing a set also share what earlier rounds
  // observed. Merging alters the offer, hence the second validation.
  if (o.Version >= 3) {
    o.Candidates = p->sockets_->recent.observeAndMerge(o.Candidates, p->now_());
    if (auto v = o.Validate(binding, role, opts, p->now_()); !v) {
      return base::Errorf("%w: recent ICE candidates invalid: %s", ErrUDPUnavailable,
                          v.error().Message());
    }
  }
  p->offer_ = std::move(o);
  traceICE(role, opts.round, "gather-complete", "elapsed_ms", ElapsedMillis(start), "remaining_ms",
           remainingMillis(ctx), "candidates", candidateTrace(p->offer_.Candidates));
  return p;
}

void peer::onSelectedPair(const Candidate& local, const Candidate& remote) {
  std::lock_guard lock(mu_);
  const std::string key = local.Endpoint() + "/" + remote.Endpoint();
  // The first selection finds an empty key and is no change; selecting the same two endpoints
  // again is none either.
  const bool changed = !selectedKey_.empty() && selectedKey_ != key;
  traceICE(role_, opts_.round, "selected-pair", "local", local.Endpoint(), "remote",
           remote.Endpoint(), "changed", changed);
  // The path never moves to another pair: a change ends it.
  if (changed) cancel_();
  selectedKey_ = key;
}

// Validates the other side's offer, admits its usable candidates and runs the checks until a pair
// connects or ctx ends.
base::Result<iceConnection> peer::connect(const base::Context& ctx, const Offer& remote) {
  const auto start = base::MonoClock::now();
  const std::string_view expected = role_ == kRoleAdmin ? kRoleAgent : kRoleAdmin;
  auto cands = TRY(remote.Validate(binding_, expected, opts_, now_()));
  int admitted = 0;
  for (const auto& c : cands) {
    const base::IP ip = c.IP();
    if (!usableIP(ip, opts_)) continue;
    // A private address may also exist in some unrelated network, so it is tried only when it is
    // on-link.
    if (ip.IsPrivate() && !directtcp::OnLink(c.Endpoint())) continue;
    TRY(agent_->AddRemoteCandidate(c));
    ++admitted;
  }
  // With nothing to check, this fails at once instead of waiting for ctx to run out.
  if (admitted == 0) {
    traceICE(role_, opts_.round, "checks-no-candidates");
    return base::Errorf("%w: no admissible on-link/private or public candidate", ErrUDPUnavailable);
  }
  int predicted = 0;
  // Only the admin side adds predicted candidates. They come on top of the admitted ones and never
  // stand in for them, as an empty admission has already returned.
  if (opts_.PortPrediction && role_ == kRoleAdmin) {
    std::vector<base::IPPort> hints = opts_.PeerHints;
    if (auto target = predictionTarget(cands); target && opts_.PeerHintsForIP) {
      auto more = opts_.PeerHintsForIP(*target);
      hints.insert(hints.end(), more.begin(), more.end());
    }
    for (const auto& c : predictedRemoteCandidatesWithHints(cands, hints)) {
      TRY(agent_->AddRemoteCandidate(c));
      ++predicted;
    }
  }
  traceICE(role_, opts_.round, "checks-start", "remaining_ms", remainingMillis(ctx), "admitted",
           admitted, "predicted", predicted, "remote_candidates",
           candidateTrace(remote.Candidates));
  auto conn = role_ == kRoleAdmin ? agent_->Dial(ctx, remote.Ufrag, remote.Password)
                                  : agent_->Accept(ctx, remote.Ufrag, remote.Password);
  if (!conn) {
    traceICE(role_, opts_.round, "checks-failed", "elapsed_ms", ElapsedMillis(start),
             "remaining_ms", remainingMillis(ctx));
    return base::Errorf("%w: connectivity checks: %s", ErrUDPUnavailable, conn.error().Message());
  }
  traceICE(role_, opts_.round, "checks-connected", "elapsed_ms", ElapsedMillis(start), "local",
           (*conn)->LocalAddr().String(), "remote", (*conn)->RemoteAddr().String());
  return conn;
}

void peer::Close() {
  // Cancelling the path may close the connection on it, which closes this
  // peer again: the second call must return, not wait.
  if (closed_.exchange(true)) return;
  // The path ends first, then the agent stops, and the sockets close last. A shared set stays open
  // here so that a later round can use it.
  cancel_();
  if (agent_) agent_->Close();
  if (ownsSockets_ && sockets_) sockets_->Close();
}

}  // namespace quarrix::transport::icequic
