#include "internal/transport/icequic/agent.h"

#include <algorithm>

#include "internal/base/encoding.h"

namespace quarrix::transport::icequic {
namespace {

constexpr size_t kMaxDatagram = 1500;
constexpr size_t kEarlyLimit = 64;  // datagrams waiting for a receiver; more are dropped

stun::TransactionID NewTransaction() {
  stun::TransactionID id;
  // The kernel's random source does not fail on Linux; a zero id would only
  // cost this transaction its answer.
  if (auto r = base::RandomBytes(id.size())) std::copy(r->begin(), r->end(), id.begin());
  return id;
}

uint64_t PairPriority(uint32_t controlling, uint32_t controlled) {
  const uint64_t g = controlling, d = controlled;
  return (uint64_t{1} << 32) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

}  // namespace

// ---- udpMux

udpMux::udpMux(std::unique_ptr<UDPSocket> socket)
    : socket_(std::move(socket)), local_(socket_->LocalAddr()) {
  reader_ = std::thread([this] { ReadLoop(); });
}

udpMux::~udpMux() { Close(); }

void udpMux::Close() {
  std::call_once(closed_, [this] {
    (void)socket_->Close();
    if (reader_.joinable()) reader_.join();
  });
}

base::Status udpMux::Send(base::ByteView data, const base::IPPort& to) {
  return socket_->WriteTo(data, to);
}

base::Status udpMux::SendBatch(base::ByteView data, size_t segment, const base::IPPort& to) {
  return socket_->WriteBatch(data, segment, to);
}

void udpMux::RegisterUfrag(const std::string& ufrag, STUNHandler h) {
  std::lock_guard lock(mu_);
  ufrags_[ufrag] = std::move(h);
}
void udpMux::UnregisterUfrag(const std::string& ufrag) {
  std::lock_guard running(dispatch_);
  std::lock_guard lock(mu_);
  ufrags_.erase(ufrag);
}
void udpMux::ExpectResponse(const stun::TransactionID& id, STUNHandler h) {
  std::lock_guard lock(mu_);
  pending_[id] = std::move(h);
}
void udpMux::ForgetResponse(const stun::TransactionID& id) {
  std::lock_guard running(dispatch_);
  std::lock_guard lock(mu_);
  pending_.erase(id);
}
void udpMux::SetPacketSink(const base::IPPort& remote, PacketSink sink) {
  std::lock_guard lock(mu_);
  for (auto& [r, s] : sinks_) {
    if (r == remote) {
      s = std::move(sink);
      return;
    }
  }
  sinks_.emplace_back(remote, std::move(sink));
}
void udpMux::ClearPacketSink(const base::IPPort& remote) {
  std::lock_guard running(dispatch_);
  std::lock_guard lock(mu_);
  std::erase_if(sinks_, [&](const auto& e) { return e.first == remote; });
}

void udpMux::ReadLoop() {
  // With coalescing, one message may carry a sender's burst of datagrams.
  const bool big = socket_->Coalesces();
  const size_t slots = big ? 8 : 32, slot = big ? 65536 : kMaxDatagram;
  std::vector<uint8_t> storage(slots * slot);
  std::vector<UDPSocket::Message> msgs(slots);
  for (size_t i = 0; i < slots; ++i) msgs[i].buf = {storage.data() + i * slot, slot};
  // A sender's datagrams go to its sink together, across the messages of
  // one read, so that QUIC answers a whole burst with one acknowledgement.
  std::vector<base::ByteView> run;
  base::IPPort run_from;
  auto flush = [&] {
    if (run.empty()) return;
    PacketSink sink;
    {
      std::lock_guard lock(mu_);
      for (const auto& [r, s] : sinks_) {
        if (r == run_from) sink = s;
      }
    }
    if (sink) sink(run);
    run.clear();
  };
  for (;;) {
    auto n = socket_->ReadBatch(msgs);
    if (!n) break;
    // Handlers run under dispatch_, so whoever unregisters one knows it is
    // not running any more once that call returns.
    std::lock_guard running(dispatch_);
    for (size_t i = 0; i < *n; ++i) {
      const UDPSocket::Message& m = msgs[i];
      if (!(m.from == run_from)) {
        flush();
        run_from = m.from;
      }
      const size_t seg = m.segment ? m.segment : std::max<size_t>(m.size, 1);
      for (size_t off = 0; off < m.size; off += seg) {
        const base::ByteView d(m.buf.data() + off, std::min(seg, m.size - off));
        if (stun::LooksLikeSTUN(d)) {
          flush();
          OnSTUN(d, m.from);
        } else {
          run.push_back(d);
        }
      }
    }
    flush();
  }
  // The socket has closed: every sink hears it once.
  std::lock_guard running(dispatch_);
  std::vector<PacketSink> sinks;
  {
    std::lock_guard lock(mu_);
    for (const auto& [r, s] : sinks_) sinks.push_back(s);
  }
  for (const auto& s : sinks) s({});
}

void udpMux::OnSTUN(base::ByteView data, const base::IPPort& from) {
  auto m = stun::Parse(data);
  if (!m) return;
  STUNHandler h;
  {
    std::lock_guard lock(mu_);
    const uint16_t cls = m->type & 0x0110;
    if (cls == 0x0100 || cls == 0x0110) {  // success or error response
      auto it = pending_.find(m->id);
      if (it != pending_.end()) {
        h = std::move(it->second);
        pending_.erase(it);
      }
    } else if (m->type == stun::kBindingRequest) {
      const stun::Attribute* u = m->Find(stun::kUsername);
      if (u) {
        const std::string_view name = base::AsString(u->value);
        const auto colon = name.find(':');
        auto it = ufrags_.find(std::string(name.substr(0, colon)));
        if (colon != std::string_view::npos && it != ufrags_.end()) h = it->second;
      }
    }
  }
  if (h) h(*m, data, from, *this);
}

// ---- iceConn

iceConn::iceConn(udpMux& mux, base::IPPort local, base::IPPort remote, base::Duration keep_alive)
    : mux_(mux), local_(std::move(local)), remote_(std::move(remote)) {
  mux_.SetPacketSink(remote_, [this](std::span<const base::ByteView> d) { Deliver(d); });
  // Binding indications keep NAT bindings of the pair open while idle.
  keepalive_ = std::jthread([this, keep_alive](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, st, keep_alive, [] { return false; })) {
      if (st.stop_requested()) return;
      stun::Message ind;
      ind.type = stun::kBindingIndication;
      ind.id = NewTransaction();
      (void)mux_.Send(stun::Encode(ind, {}, true), remote_);
    }
  });
}

iceConn::~iceConn() { Close(); }

void iceConn::Deliver(std::span<const base::ByteView> datagrams) {
  std::lock_guard lock(deliver_);
  if (told_closed_) return;
  if (datagrams.empty()) told_closed_ = true;
  if (receiver_) {
    receiver_(datagrams);
    return;
  }
  for (const auto& d : datagrams) {
    if (early_.size() < kEarlyLimit) early_.emplace_back(d.begin(), d.end());
  }
}

void iceConn::SetReceiver(Receiver r) {
  std::lock_guard lock(deliver_);
  receiver_ = std::move(r);
  if (!receiver_) return;
  std::vector<base::ByteView> waiting(early_.begin(), early_.end());
  if (!waiting.empty()) receiver_(waiting);
  early_.clear();
  if (told_closed_) receiver_({});
}

void iceConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  mux_.ClearPacketSink(remote_);
  Deliver({});
  keepalive_.request_stop();
  if (keepalive_.joinable() && keepalive_.get_id() != std::this_thread::get_id()) keepalive_.join();
}

base::Status iceConn::Write(base::ByteView datagram) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed;
  }
  return mux_.Send(datagram, remote_);
}

base::Status iceConn::WriteBatch(base::ByteView data, size_t segment) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed;
  }
  return mux_.SendBatch(data, segment, remote_);
}

// ---- iceAgent

iceAgent::iceAgent(Config config) : cfg_(std::move(config)) {
  // RFC 8445: a ufrag of at least 24 bits and a password of at least 128 bits.
  auto ufrag = base::RandomHex(8);
  auto password = base::RandomHex(16);
  auto t = base::RandomBytes(8);
  if (!ufrag || !password || !t) {
    // Never run with guessable credentials: gathering reports this.
    init_err_ = !ufrag ? ufrag.error() : !password ? password.error() : t.error();
  } else {
    ufrag_ = std::move(*ufrag);
    password_ = std::move(*password);
    for (uint8_t b : *t) tiebreaker_ = tiebreaker_ << 8 | b;
  }
  for (udpMux* m : cfg_.host) {
    m->RegisterUfrag(ufrag_,
                     [this](const stun::Message& msg, base::ByteView raw, const base::IPPort& from,
                            udpMux& mux) { OnRequest(msg, raw, from, mux); });
  }
}

iceAgent::~iceAgent() { Close(); }

void iceAgent::OnCandidate(CandidateHandler h) {
  std::lock_guard lock(mu_);
  on_candidate_ = std::move(h);
}

void iceAgent::OnSelectedPair(SelectedPairHandler h) {
  std::lock_guard lock(mu_);
  on_selected_ = std::move(h);
}

Candidate iceAgent::HostCandidate(size_t i) const {
  Candidate c;
  const base::IPPort a = cfg_.host[i]->LocalAddr();
  c.foundation = std::to_string(i + 1);
  c.component = 1;
  c.transport = "udp";
  c.priority = CandidatePriority(CandidateType::kHost, static_cast<uint16_t>(65535 - i), 1);
  c.address = a.ip.String();
  c.port = a.port;
  c.type = CandidateType::kHost;
  return c;
}

base::Status iceAgent::GatherCandidates() {
  std::lock_guard lock(mu_);
  if (init_err_) return *init_err_;
  if (closed_) return base::Error("ICE agent closed");
  if (gatherer_.joinable()) return base::Error("ICE gathering already started");
  gatherer_ = std::thread([this] { Gather(); });
  return base::Ok();
}

void iceAgent::Gather() {
  auto emit = [this](const std::optional<Candidate>& c) {
    CandidateHandler h;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      h = on_candidate_;
    }
    if (h) h(c);
  };
  for (size_t i = 0; i < cfg_.host.size(); ++i) {
    const base::IPPort a = cfg_.host[i]->LocalAddr();
    if (!usableIP(a.ip, cfg_.opts)) continue;
    emit(HostCandidate(i));
  }
  udpMux* mux = cfg_.reflexive;
  if (mux && mux->LocalAddr().ip.Is4()) {
    for (size_t s = 0; s < cfg_.stun.size(); ++s) {
      stun::Message req;
      req.type = stun::kBindingRequest;
      req.id = NewTransaction();
      std::mutex m;
      std::condition_variable cv;
      std::optional<base::IPPort> mapped;
      bool done = false;
      mux->ExpectResponse(req.id, [&](const stun::Message& resp, base::ByteView,
                                      const base::IPPort& from, udpMux&) {
        std::lock_guard l(m);
        if (resp.type == stun::kBindingSuccess && from == cfg_.stun[s].address) {
          if (auto a = resp.MappedAddress(); a) mapped = *a;
        }
        done = true;
        cv.notify_all();
      });
      const base::Bytes wire = stun::Encode(req, {}, true);
      const auto until = base::MonoClock::now() + cfg_.timings.stun_gather_timeout;
      // Retransmit within the gathering time-out: UDP may drop the first.
      std::unique_lock l(m);
      while (!done && base::MonoClock::now() < until) {
        l.unlock();
        (void)mux->Send(wire, cfg_.stun[s].address);
        l.lock();
        cv.wait_until(l, std::min(until, base::MonoClock::now() + std::chrono::milliseconds(250)),
                      [&] { return done; });
        std::lock_guard g(mu_);
        if (closed_) break;
      }
      l.unlock();
      mux->ForgetResponse(req.id);
      if (!mapped) continue;
      const base::IP ip = Unmap(mapped->ip);
      if (!usableIP(ip, cfg_.opts) ||
          (ip == mux->LocalAddr().ip && mapped->port == mux->LocalAddr().port)) {
        continue;
      }
      Candidate c;
      c.foundation = "s" + std::to_string(s + 1);
      c.component = 1;
      c.transport = "udp";
      c.priority = CandidatePriority(CandidateType::kServerReflexive, 65535, 1);
      c.address = ip.String();
      c.port = mapped->port;
      c.type = CandidateType::kServerReflexive;
      c.related = mux->LocalAddr();
      emit(c);
      break;  // one mapping per gathering is enough
    }
  }
  emit(std::nullopt);
}

base::Status iceAgent::AddRemoteCandidate(const Candidate& c) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Error("ICE agent closed");
  const base::IP ip = c.IP();
  if (!ip.Valid() || c.transport != "udp" || c.component != 1) {
    return base::Error("ICE remote candidate is not a UDP IP candidate of component 1");
  }
  remote_.push_back(c);
  FormPairsLocked();
  return base::Ok();
}

void iceAgent::FormPairsLocked() {
  for (const auto& r : remote_) {
    const base::IP rip = r.IP();
    if (!usableIP(rip, cfg_.opts)) continue;
    const base::IPPort raddr{rip, r.port};
    for (size_t i = 0; i < cfg_.host.size(); ++i) {
      udpMux* mux = cfg_.host[i];
      const base::IPPort laddr = mux->LocalAddr();
      if (laddr.ip.Is4() != rip.Is4()) continue;
      const bool exists = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
        return p.mux == mux && p.remote_addr == raddr;
      });
      if (exists) continue;
      Candidate local = HostCandidate(i);
      const uint32_t lp = local.priority, rp = r.priority;
      const uint64_t prio = cfg_.controlling ? PairPriority(lp, rp) : PairPriority(rp, lp);
      pairs_.push_back(Pair{next_pair_id_++, mux, local, r, raddr, prio});
    }
  }
  std::stable_sort(pairs_.begin(), pairs_.end(),
                   [](const Pair& a, const Pair& b) { return a.priority > b.priority; });
}

void iceAgent::SendCheck(size_t i, bool nominate) {
  Pair& p = pairs_[i];
  ++(nominate ? p.nominations : p.requests);
  stun::Message req;
  req.type = stun::kBindingRequest;
  req.id = NewTransaction();
  req.Add(stun::kUsername, base::AsBytes(remote_ufrag_ + ":" + ufrag_));
  req.AddUint32(stun::kPriority, CandidatePriority(CandidateType::kPeerReflexive, 65535, 1));
  if (cfg_.controlling) {
    req.AddUint64(stun::kIceControlling, tiebreaker_);
    if (nominate) req.Add(stun::kUseCandidate, {});
  } else {
    req.AddUint64(stun::kIceControlled, tiebreaker_);
  }
  const base::Bytes wire = stun::Encode(req, base::AsBytes(remote_password_), true);
  udpMux* mux = p.mux;
  const base::IPPort to = p.remote_addr;
  const uint64_t id = p.id;
  mux->ExpectResponse(
      req.id, [this, id, nominate](const stun::Message& m, base::ByteView raw, const base::IPPort&,
                                   udpMux&) { OnResponse(id, nominate, m, raw); });
  transactions_.emplace_back(mux, req.id);
  (void)mux->Send(wire, to);
}

bool iceAgent::NominateLocked() {
  size_t best = pairs_.size();
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const Pair& p = pairs_[i];
    if (!p.succeeded || p.nomination_failed) continue;
    if (best == pairs_.size() || p.priority > pairs_[best].priority) best = i;
  }
  if (best == pairs_.size()) return false;
  nominated_ = pairs_[best].id;
  SendCheck(best, true);
  return true;
}

void iceAgent::OnResponse(uint64_t id, bool nominating, const stun::Message& m,
                          base::ByteView raw) {
  std::lock_guard lock(mu_);
  if (closed_ || m.type != stun::kBindingSuccess) return;
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.id == id; });
  if (it == pairs_.end()) return;
  const size_t i = static_cast<size_t>(it - pairs_.begin());
  if (!stun::CheckIntegrity(raw, m, base::AsBytes(remote_password_)) ||
      !stun::CheckFingerprint(raw, m)) {
    return;
  }
  pairs_[i].succeeded = true;
  if (cfg_.controlling && !selected_) {
    // Both ends agree on the nominated pair once its USE-CANDIDATE check is
    // answered; a late answer to an ordinary check changes nothing.
    if (nominating && nominated_ == id) {
      Select(i);
    } else if (!nominated_) {
      NominateLocked();
    }
  }
  cv_.notify_all();
}

void iceAgent::OnRequest(const stun::Message& m, base::ByteView raw, const base::IPPort& from,
                         udpMux& mux) {
  if (!stun::CheckIntegrity(raw, m, base::AsBytes(password_)) || !stun::CheckFingerprint(raw, m))
    return;
  const base::IP from_ip = Unmap(from.ip);
  if (!usableIP(from_ip, cfg_.opts)) return;
  stun::Message resp;
  resp.type = stun::kBindingSuccess;
  resp.id = m.id;
  resp.AddXorAddress({from_ip, from.port});
  (void)mux.Send(stun::Encode(resp, base::AsBytes(password_), true), from);

  std::lock_guard lock(mu_);
  if (closed_) return;
  const base::IPPort raddr{from_ip, from.port};
  auto it = std::find_if(pairs_.begin(), pairs_.end(),
                         [&](const Pair& p) { return p.mux == &mux && p.remote_addr == raddr; });
  if (it == pairs_.end()) {
    // A peer-reflexive remote: the request came from an address not offered.
    Candidate prflx;
    prflx.foundation = "p";
    prflx.priority = m.Uint32(stun::kPriority).value_or(0);
    prflx.address = from_ip.String();
    prflx.port = from.port;
    prflx.type = CandidateType::kPeerReflexive;
    size_t index = 0;
    while (index < cfg_.host.size() && cfg_.host[index] != &mux) ++index;
    if (index == cfg_.host.size()) return;
    Candidate local = HostCandidate(index);
    const uint64_t prio = cfg_.controlling ? PairPriority(local.priority, prflx.priority)
                                           : PairPriority(prflx.priority, local.priority);
    pairs_.push_back(Pair{next_pair_id_++, &mux, local, prflx, raddr, prio});
    it = pairs_.end() - 1;
  }
  const size_t i = static_cast<size_t>(it - pairs_.begin());
  // A later nomination of another pair moves the selection, which ends a
  // path built on the earlier one.
  if (!cfg_.controlling && m.Find(stun::kUseCandidate) &&
      (!selected_ || selected_->id != pairs_[i].id)) {
    Select(i);
  }
  cv_.notify_all();
}

void iceAgent::Select(size_t i) {
  selected_ = pairs_[i];
  if (on_selected_) on_selected_(selected_->local, selected_->remote);
}

base::Result<std::unique_ptr<iceConn>> iceAgent::Dial(const base::Context& ctx,
                                                      const std::string& ufrag,
                                                      const std::string& password) {
  if (!cfg_.controlling) return base::Error("ICE agent is not controlling");
  return Run(ctx, ufrag, password);
}

base::Result<std::unique_ptr<iceConn>> iceAgent::Accept(const base::Context& ctx,
                                                        const std::string& ufrag,
                                                        const std::string& password) {
  if (cfg_.controlling) return base::Error("ICE agent is not controlled");
  return Run(ctx, ufrag, password);
}

base::Result<std::unique_ptr<iceConn>> iceAgent::Run(const base::Context& ctx,
                                                     const std::string& ufrag,
                                                     const std::string& password) {
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  remote_ufrag_ = ufrag;
  remote_password_ = password;
  size_t next = 0;
  auto due = base::MonoClock::now();  // checks are paced, whatever wakes the loop
  for (;;) {
    if (closed_) return base::Error("ICE agent closed");
    if (selected_) {
      const Pair& p = *selected_;
      return std::make_unique<iceConn>(*p.mux, p.mux->LocalAddr(), p.remote_addr,
                                       cfg_.timings.keep_alive);
    }
    if (auto err = ctx.Err()) return *err;
    if (base::MonoClock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    due = base::MonoClock::now() + cfg_.timings.check_interval;
    if (nominated_) {
      // Only the nomination is repeated while it waits for its answer.
      auto n = std::find_if(pairs_.begin(), pairs_.end(),
                            [&](const Pair& p) { return p.id == *nominated_; });
      if (n->nominations < cfg_.timings.max_binding_requests) {
        SendCheck(static_cast<size_t>(n - pairs_.begin()), true);
        continue;
      }
      n->nomination_failed = true;
      nominated_.reset();
      if (NominateLocked()) continue;
    }
    // One check per interval, round-robin over the pairs not yet valid.
    bool pending = false;
    for (size_t k = 0; k < pairs_.size(); ++k) {
      const size_t i = (next + k) % pairs_.size();
      if (pairs_[i].succeeded || pairs_[i].requests >= cfg_.timings.max_binding_requests) continue;
      pending = true;
      SendCheck(i, false);
      next = i + 1;
      break;
    }
    // The controlled side waits for its peer's nomination as long as it has
    // a valid pair to nominate.
    const bool awaiting =
        !cfg_.controlling &&
        std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.succeeded; });
    if (!pending && !pairs_.empty() && !awaiting) return base::Error("all candidate pairs failed");
  }
}

void iceAgent::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  for (udpMux* m : cfg_.host) m->UnregisterUfrag(ufrag_);
  std::vector<std::pair<udpMux*, stun::TransactionID>> txs;
  {
    std::lock_guard lock(mu_);
    txs.swap(transactions_);
  }
  for (auto& [mux, id] : txs) mux->ForgetResponse(id);
  if (gatherer_.joinable()) gatherer_.join();
}

}  // namespace quarrix::transport::icequic
