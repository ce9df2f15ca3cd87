/*
 * Plays the device's side of an ICE negotiation on a signalling stream, then serves an agent
 * session over QUIC on the pair the console nominated. Negotiate exchanges offers and waits;
 * meanwhile one reader thread per socket sorts arriving datagrams into STUN, which updates round_,
 * and QUIC, which goes to the Queue registered in sinks_ for that socket and sender. mu_ guards
 * the state shared by these threads, and cv_ announces its changes. Attach must come before a
 * negotiation reaches QUIC. Stop closes the queues and joins the threads before the sockets go.
 */
#include "testing/device/ice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/sockaddr.h"
#include "internal/base/time.h"
#include "internal/codec/codec.h"
#include "internal/base/sys/datagram.h"
#include "internal/protocol/frame.h"
#include "internal/transport/icequic/quic.h"
#include "testing/device/agent_internal.h"

namespace quarrix::testing {

namespace quic = transport::icequic;

namespace {

constexpr auto kChecksBudget = std::chrono::seconds(8);
constexpr auto kCheckInterval = std::chrono::milliseconds(200);
constexpr auto kGatherBudget = std::chrono::seconds(1);
constexpr auto kQUICBudget = std::chrono::seconds(10);
// Host and mapped candidates share this limit.
constexpr size_t kMaxCandidates = 8;
constexpr size_t kEarlyLimit = 64;  // datagrams waiting for QUIC to start

using base::FromSockaddr;
using base::ToSockaddr;

// The standard ICE priority for component 1, whose last term is 256 - 1 = 255. Priority(126,
// 65535) gives 2,130,706,431. local_preference must fit in 16 bits, or it would spill into the
// type's bits.
uint32_t Priority(uint32_t type_preference, uint32_t local_preference) {
  return type_preference << 24 | local_preference << 8 | 255;
}

// The socket index is part of the key because one remote address may be reached over several
// sockets, and each such pair is routed separately.
std::string SinkKey(size_t index, const base::IPPort& remote) {
  return std::to_string(index) + "/" + remote.String();
}

}  // namespace

// A negotiation's path: the pair QUIC sends on (the selected one, which a
// later nomination may move), and delivery of the valid pairs' datagrams to
// QUIC on the socket readers' threads, with what came before QUIC started.
struct IceDevice::Queue {
  // Kept apart from deliver so that a sender asking for the selected pair does not wait for a
  // running receiver. FollowNomination takes it while holding the device's mu_, so code holding it
  // must not lock mu_.
  std::mutex mu;  // selected
  Pair selected;
  std::mutex deliver;  // held while the receiver runs; guards the rest
  quic::packetPath::Receiver receiver;
  std::deque<base::Bytes> early;
  bool closed = false;

  // An empty span means the path has ended: it is passed on to the receiver once, and all later
  // datagrams are dropped. Before QUIC starts, the bytes are copied, because the views point into
  // the reader's buffer. Beyond 64 waiting datagrams the rest are lost, as on a network.
  void Deliver(std::span<const base::ByteView> datagrams) {
    std::lock_guard lock(deliver);
    if (closed) return;
    if (datagrams.empty()) closed = true;
    if (receiver) {
      receiver(datagrams);
      return;
    }
    for (const auto& d : datagrams) {
      if (early.size() < kEarlyLimit) early.emplace_back(d.begin(), d.end());
    }
  }
  // Hands over the waiting datagrams before releasing deliver, so a newer one cannot overtake
  // them. An empty receiver detaches QUIC, and no call into the old one is still running when this
  // returns. A receiver must not call this itself, as the lock is not recursive.
  void SetReceiver(quic::packetPath::Receiver r) {
    std::lock_guard lock(deliver);
    receiver = std::move(r);
    if (!receiver) return;
    const std::deque<base::Bytes> held = std::exchange(early, {});
    const std::vector<base::ByteView> waiting(held.begin(), held.end());
    if (!waiting.empty()) receiver(waiting);
    // A close that came before QUIC started is repeated here, or the new receiver would never
    // learn of it.
    if (closed) receiver({});
  }
  void Close() { Deliver({}); }
};

namespace {

// The selected pair as QUIC's packet path.
class DevicePath final : public quic::packetPath {
 public:
  // The descriptor is borrowed; IceDevice closes it.
  struct Socket {
    int fd;
    base::IPPort local;
  };
  DevicePath(std::shared_ptr<IceDevice::Queue> q, std::vector<Socket> sockets)
      : q_(std::move(q)), sockets_(std::move(sockets)) {}

  void SetReceiver(Receiver r) override { q_->SetReceiver(std::move(r)); }
  // The address QUIC passes is ignored in favour of the selected pair, read anew for each batch,
  // so a moved nomination takes effect from the next batch on.
  base::Status WriteBatch(base::ByteView data, size_t segment, const base::IPPort&) override {
    const auto [index, remote] = Selected();
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(remote, ss);
    // SendDatagrams works on a local copy of the flag and may clear it. The refusal is then kept
    // for later batches, and nothing sets the flag again. Relaxed order is enough, since no other
    // data depends on it.
    bool offload = offload_.load(std::memory_order_relaxed);
    const int rc =
        base::sys::SendDatagrams(sockets_[index].fd, data.data(), data.size(), segment,
                                     reinterpret_cast<sockaddr*>(&ss), len, &offload);
    if (!offload) offload_.store(false, std::memory_order_relaxed);
    if (rc != 0) return base::ErrnoError(errno);
    return base::Ok();
  }
  base::IPPort LocalAddr() const override { return sockets_[Selected().first].local; }
  base::IPPort RemoteAddr() const override { return Selected().second; }

 private:
  // Returns a copy taken under the lock, as a nomination may move the pair at any time.
  IceDevice::Pair Selected() const {
    std::lock_guard lock(q_->mu);
    return q_->selected;
  }
  std::shared_ptr<IceDevice::Queue> q_;
  const std::vector<Socket> sockets_;
  std::atomic<bool> offload_{true};  // segmentation offload, until the system refuses it
};

// The one QUIC stream as a connection with deadlines.
class QuicStream final : public base::Conn {
 public:
  // Shares the connection, which lives on while its stream or an exporter still refers to it.
  explicit QuicStream(std::shared_ptr<quic::quicConnection> q) : q_(std::move(q)) {}
  ~QuicStream() override { base::IgnoreError(Close()); }

  base::Result<size_t> Read(base::MutableByteView buf) override {
    return Sliced(read_deadline_, [&](auto d) { return q_->Read(buf, d); });
  }
  base::Result<size_t> Write(base::ByteView buf) override {
    return Sliced(write_deadline_, [&](auto d) { return q_->Write(buf, d); });
  }
  base::Status Close() override {
    // The exchange lets only the first call close the connection. The wake is for a Read or Write
    // still waiting, which then finds closed_ set.
    if (!closed_.exchange(true)) q_->Close(0, "closed");
    q_->WakeStream();
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return {"udp", q_->LocalAddr().String()}; }
  base::Addr RemoteAddr() const override { return {"udp", q_->RemoteAddr().String()}; }
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override {
    Set(read_deadline_, t);
    return base::Ok();
  }
  base::Status SetWriteDeadline(std::optional<base::MonoTime> t) override {
    Set(write_deadline_, t);
    return base::Ok();
  }

 private:
  void Set(std::optional<base::MonoTime>& field, std::optional<base::MonoTime> t) {
    {
      std::lock_guard lock(mu_);
      field = t;
    }
    // Woken after the new value is stored, so a waiting operation picks it up at once instead of
    // at the end of its slice.
    q_->WakeStream();
  }
  // Waits in slices so that a moved deadline or a close is seen.
  template <class Op>
  auto Sliced(const std::optional<base::MonoTime>& field, Op op) -> decltype(op(std::nullopt)) {
    // With a deadline 250 ms away, op waits about 100, 100 and 50 ms before the timeout is
    // returned. Without one it goes on in slices of 100 ms. The field is read again on each turn,
    // under mu_.
    for (;;) {
      if (closed_) return base::ErrClosed;
      std::optional<base::MonoTime> d;
      {
        std::lock_guard lock(mu_);
        d = field;
      }
      const auto slice = base::MonoClock::now() + std::chrono::milliseconds(100);
      auto r = op(d ? std::min(*d, slice) : slice);
      // Only a timeout leads to another turn; data and other errors go straight to the caller.
      if (r || !base::Is(r.error(), base::ErrDeadlineExceeded)) return r;
      // Tells a real deadline from the end of a slice. Only the first is reported.
      if (d && base::MonoClock::now() >= *d) return r;
    }
  }

  std::shared_ptr<quic::quicConnection> q_;
  std::mutex mu_;
  std::optional<base::MonoTime> read_deadline_, write_deadline_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Creates and binds all sockets, then starts the readers. On an early return the destructor closes
// the sockets already stored; one that is not stored yet must be closed by hand.
base::Result<std::unique_ptr<IceDevice>> IceDevice::Open(IceDeviceOptions opts) {
  std::unique_ptr<IceDevice> d(new IceDevice(std::move(opts)));
  d->faults_ = d->opts_.faults;
  d->ssl_ = TRY(MakeDeviceSSLContext(d->opts_.tls));
  for (const base::IP& ip : d->opts_.addresses) {
    auto s = std::make_unique<Socket>();
    s->fd = socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->fd < 0) return base::ErrnoError(errno);
    const int buf = 4 << 20;
    // Asks for 4,194,304 bytes each way. The results are ignored because the system may grant less
    // and the device works regardless.
    setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    s->coalesces = base::sys::EnableReceiveCoalescing(s->fd) == 0;
    sockaddr_storage ss;
    // Port 0 lets the system choose. getsockname below learns the port, which the candidates must
    // name.
    const socklen_t len = ToSockaddr({ip, 0}, ss);
    if (bind(s->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      close(s->fd);
      return base::Errorf("device: bind %s: %w", ip.String(), base::ErrnoError(e));
    }
    socklen_t got = sizeof ss;
    getsockname(s->fd, reinterpret_cast<sockaddr*>(&ss), &got);
    s->local = FromSockaddr(ss);
    d->sockets_.push_back(std::move(s));
  }
  // Started only when sockets_ is complete: each reader indexes into the vector, and a later
  // push_back could move its storage.
  for (size_t i = 0; i < d->sockets_.size(); ++i) {
    d->sockets_[i]->reader = std::thread([raw = d.get(), i] { raw->ReadLoop(i); });
  }
  return d;
}

IceDevice::~IceDevice() {
  // The threads must be gone before the descriptors are closed, or a reader could poll a number
  // the system has already given to something else.
  Stop();
  for (auto& s : sockets_) close(s->fd);
}

// Ends the wait for a nominated pair in Negotiate, which then reports the round as unreachable.
// The next negotiation clears the mark after reading its first offer.
void IceDevice::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  cv_.notify_all();
}

// Runs once; a later call returns at once. Setting stopped_ under mu_ also keeps ServeQUIC from
// adding threads, which is why quic_threads_ can be walked without the lock below.
void IceDevice::Stop() {
  std::map<std::string, std::shared_ptr<Queue>> sinks;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    sinks.swap(sinks_);
    cv_.notify_all();
  }
  // Closed outside mu_, because Close runs QUIC's receiver. It comes before the joins so that the
  // connections learn their path has ended, instead of the joins waiting on live sessions.
  for (auto& [k, q] : sinks) q->Close();
  for (auto& t : quic_threads_) t.join();
  for (auto& s : sockets_) {
    if (s->reader.joinable()) s->reader.join();
  }
}

// Not guarded by mu_, so call it before streams are handled.
void IceDevice::Attach(Agent* agent) { agent_ = agent; }

// A negotiation copies the faults at the start of each round, so a change reaches it at the next
// one. The readers look at the latency on every turn.
void IceDevice::SetFaults(const IceDeviceFaults& faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

std::vector<std::string> IceDevice::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Events are kept, so one that was noted before the call satisfies it at once. The text must match
// whole, as in "v3 round 1: ready".
bool IceDevice::WaitEvent(std::string_view event, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  });
}

std::vector<icewire::Offer> IceDevice::AdminOffers() const {
  std::lock_guard lock(mu_);
  return admin_offers_;
}

std::vector<IceDevice::Check> IceDevice::Checks() const {
  std::lock_guard lock(mu_);
  return checks_;
}

// Matches by the local address alone; the port and whether the check nominated do not matter.
bool IceDevice::WaitCheck(const base::IP& ip, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(checks_.begin(), checks_.end(),
                       [&](const Check& c) { return c.local.ip == ip; });
  });
}

// Locks mu_, so it must not be called with that lock held.
void IceDevice::Note(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
  cv_.notify_all();
}

AgentStreamHandler IceDevice::Handler() {
  return [this](const AgentSession& s, base::Conn& sig) {
    // A failed negotiation becomes an event that tests can wait for. In either case the stream
    // then goes to Stall and is not closed here.
    if (auto st = Negotiate(s, sig); !st) Note("error: " + st.error().Message());
    agentdetail::Stall(sig);
  };
}

// Takes no lock, so callers may hold mu_, as the check and gathering code does.
base::Status IceDevice::Send(size_t index, base::ByteView data, const base::IPPort& to) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(to, ss);
  if (sendto(sockets_[index]->fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss),
             len) < 0) {
    return base::ErrnoError(errno);
  }
  return base::Ok();
}

// One thread's loop for one socket: it waits, receives, groups by sender and dispatches, and
// leaves once stopped_ is set. With a simulated latency, datagrams wait in held first.
void IceDevice::ReadLoop(size_t index) {
  const int fd = sockets_[index]->fd;
  // With coalescing, one message may carry a sender's burst of datagrams.
  const bool big = sockets_[index]->coalesces;
  // Coalesced messages can be large, so there are 8 slots of 65,536 bytes; otherwise 32 slots of
  // 2,048 bytes.
  const size_t count = big ? 8 : 32, size = big ? 65536 : 2048;
  std::vector<uint8_t> storage(count * size);
  std::vector<base::sys::DatagramSlot> slots(count);
  // Owns its bytes, because the next receive overwrites storage.
  struct Held {
    base::MonoTime due;
    base::Bytes data;
    base::IPPort from;
  };
  std::deque<Held> held;  // arrived over the simulated slow link
  for (;;) {
    base::Duration latency{};
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // Only the first socket is slowed, so that the other pairs can win against it.
      if (index == 0) latency = faults_.first_address_latency;
    }
    // At most 50 ms, so that a stop is noticed soon. A held datagram shortens the wait: 12.3 ms
    // left gives 13, and one already due gives 0. Rounding up avoids a burst of zero waits just
    // before the time comes.
    int wait_ms = 50;
    if (!held.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(held.front().due - base::MonoClock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait_ms));
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) {
      for (size_t i = 0; i < count; ++i) slots[i] = {.buf = storage.data() + i * size, .cap = size};
      const int n = base::sys::ReceiveDatagrams(fd, slots.data(), count);
      // One sender's datagrams of one read go on together.
      std::vector<base::ByteView> datagrams;
      for (int i = 0; i < n; ++i) {
        const auto& m = slots[i];
        const base::IPPort from = FromSockaddr(m.from);
        // A segment of 0 means the message is a single datagram. With length 3,000 and segment
        // 1,200 the pieces are 1,200, 1,200 and 600 bytes. The minimum of 1 keeps the step from
        // being zero.
        const size_t seg = m.segment ? m.segment : std::max<size_t>(m.len, 1);
        for (size_t off = 0; off < m.len; off += seg) {
          datagrams.emplace_back(static_cast<const uint8_t*>(m.buf) + off,
                                 std::min(seg, m.len - off));
        }
        // Collecting goes on while the next message has the same sender; a change of sender or the
        // last message hands the group on.
        if (i + 1 < n && FromSockaddr(slots[i + 1].from) == from) continue;
        if (latency > base::Duration::zero()) {
          for (const auto& d : datagrams) {
            held.push_back(
                {base::MonoClock::now() + latency, base::Bytes(d.begin(), d.end()), from});
          }
        } else {
          Dispatch(index, datagrams, from);
        }
        datagrams.clear();
      }
    }
    // held is a queue, so entries leave in order of arrival, each as a datagram of its own.
    while (!held.empty() && held.front().due <= base::MonoClock::now()) {
      const base::ByteView d = held.front().data;
      Dispatch(index, std::span(&d, 1), held.front().from);
      held.pop_front();
    }
  }
}

// Splits one sender's datagrams into STUN messages and runs of QUIC packets. A run is flushed
// before each STUN message, so the order of arrival is kept.
void IceDevice::Dispatch(size_t index, std::span<const base::ByteView> datagrams,
                         const base::IPPort& from) {
  std::vector<base::ByteView> run;  // QUIC's, handed over together
  auto flush = [&] {
    if (run.empty()) return;
    std::shared_ptr<Queue> q;
    {
      std::lock_guard lock(mu_);
      // Without an entry for this socket and sender the run is dropped: only pairs that were
      // selected have one. The shared pointer keeps the queue alive after mu_ is released, and
      // Deliver runs without mu_ because it calls into QUIC.
      auto it = sinks_.find(SinkKey(index, from));
      if (it != sinks_.end()) q = it->second;
    }
    if (q) q->Deliver(run);
    run.clear();
  };
  for (const auto& d : datagrams) {
    if (!icestun::IsSTUN(d)) {
      run.push_back(d);
      continue;
    }
    flush();
    if (auto m = icestun::Decode(d)) OnSTUN(index, *m, d, from);
  }
  flush();
}

// Sends one connectivity check for the current round. round_ must be set, as its credentials name
// and sign the request.
void IceDevice::SendCheck(size_t index, const base::IPPort& to) {
  // Called with mu_ held.
  icestun::Message req;
  req.type = icestun::kBindingRequest;
  req.txid = icestun::NewTxID();
  // The receiver's fragment comes first and the sender's second, so OnSTUN expects the two the
  // other way round.
  req.Add(icestun::kUsername, base::AsBytes(round_->remote_ufrag + ":" + round_->ufrag));
  // 110 is the usual type preference for a peer-reflexive candidate, which is what a check
  // announces.
  const uint32_t prio = Priority(110, 65535);
  const uint8_t p[4] = {static_cast<uint8_t>(prio >> 24), static_cast<uint8_t>(prio >> 16),
                        static_cast<uint8_t>(prio >> 8), static_cast<uint8_t>(prio)};
  req.Add(icestun::kPriority, p);
  // The tie-breaker has 8 bytes, taken from a fresh random identifier.
  const auto tie = icestun::NewTxID();
  req.Add(icestun::kIceControlled, base::ByteView(tie.data(), 8));
  // The reply carries nothing but this identifier to tell which pair it proves, so the pair is
  // stored under it.
  round_->checks[req.txid] = {index, to};
  // Signed with the console's password. A failed send is treated like a lost datagram.
  base::IgnoreError(Send(index, icestun::Encode(req, round_->remote_password), to));
}

// Handles replies to the address query, replies to our own checks, and the console's checks, all
// under mu_. What does not match the current round is dropped without an answer.
void IceDevice::OnSTUN(size_t index, const icestun::Message& m, base::ByteView raw,
                       const base::IPPort& from) {
  std::lock_guard lock(mu_);
  if (m.type == icestun::kBindingSuccess) {
    if (auto it = mappings_.find(m.txid); it != mappings_.end()) {
      // Without the attribute the mapping stays empty, and Gather asks again while its time lasts.
      if (const base::Bytes* a = m.Find(icestun::kXorMappedAddress)) {
        it->second = icestun::ParseXorAddress(*a, m.txid);
      }
      cv_.notify_all();
      return;
    }
    if (!round_) return;
    auto it = round_->checks.find(m.txid);
    // A reply counts only if its identifier is pending and it is signed with the console's
    // password. A false one leaves the check pending, so the true reply can still arrive.
    if (it == round_->checks.end() || !icestun::Authentic(raw, round_->remote_password)) return;
    round_->succeeded.push_back(it->second);
    // Erased once used, so a repeated reply has no effect.
    round_->checks.erase(it);
    FollowNomination();
    cv_.notify_all();
    return;
  }
  // When the unreachable fault cleared answer, checks are left unanswered and the console sees a
  // path that does not work.
  if (m.type != icestun::kBindingRequest || !round_ || !round_->answer) return;
  const base::Bytes* user = m.Find(icestun::kUsername);
  if (!user || base::AsString(*user) != round_->ufrag + ":" + round_->remote_ufrag ||
      !icestun::Authentic(raw, round_->password)) {
    return;
  }
  icestun::Message resp;
  resp.type = icestun::kBindingSuccess;
  resp.txid = m.txid;
  // Tells the console the address its request came from, as seen here.
  resp.Add(icestun::kXorMappedAddress, icestun::XorAddress(from, m.txid));
  base::IgnoreError(Send(index, icestun::Encode(resp, round_->password), from));
  const Pair pair{index, from};
  const bool nominating = m.Find(icestun::kUseCandidate) != nullptr;
  checks_.push_back({sockets_[index]->local, from, nominating});
  // The latest nomination wins; an earlier one is overwritten.
  if (nominating) round_->nominated = pair;
  if (std::find(round_->succeeded.begin(), round_->succeeded.end(), pair) ==
      round_->succeeded.end()) {
    // A triggered check of our own on the pair the request came over.
    SendCheck(index, from);
  } else {
    // The pair has already proved itself, so no further check is needed and a new nomination can
    // apply at once.
    FollowNomination();
  }
  cv_.notify_all();
}

// Moves a running path to a newly nominated pair once our own check on it has succeeded. Before
// Negotiate has made the path this does nothing, as Negotiate selects the first pair itself.
void IceDevice::FollowNomination() {
  // Called with mu_ held.
  if (!round_->path || !round_->nominated) return;
  const Pair& want = *round_->nominated;
  if (std::find(round_->succeeded.begin(), round_->succeeded.end(), want) ==
      round_->succeeded.end()) {
    return;
  }
  {
    std::lock_guard lock(round_->path->mu);
    if (round_->path->selected == want) return;
    round_->path->selected = want;
  }
  // The old pair's entry stays, so datagrams still under way over it reach the same connection.
  sinks_[SinkKey(want.first, want.second)] = round_->path;
}

// Returns candidate lines: one per socket, and possibly the first socket's mapped address. It
// blocks for up to about a second when a STUN server is set, and needs the readers running to
// receive the reply.
std::vector<std::string> IceDevice::Gather() {
  std::vector<std::string> out;
  // The local preference falls with the index, so earlier addresses are preferred: the second
  // socket's priority is 256 below the first's.
  for (size_t i = 0; i < sockets_.size() && out.size() < kMaxCandidates; ++i) {
    const base::IPPort& a = sockets_[i]->local;
    out.push_back(base::Sprintf("%d 1 udp %d %s %d typ host", static_cast<int>(i + 1),
                                static_cast<int64_t>(Priority(126, 65535 - i)), a.ip.String(),
                                static_cast<int>(a.port)));
  }
  if (!opts_.stun || sockets_.empty() || !sockets_[0]->local.ip.Is4()) return out;
  // The first socket's mapping, asked again until the gathering time is up.
  icestun::Message req;
  req.type = icestun::kBindingRequest;
  req.txid = icestun::NewTxID();
  const base::Bytes wire = icestun::Encode(req, "");
  std::optional<base::IPPort> mapped;
  {
    std::unique_lock lock(mu_);
    // The entry must exist before sending, because OnSTUN takes a reply for a mapping only when
    // its identifier is listed here.
    mappings_[req.txid] = std::nullopt;
    const auto until = base::MonoClock::now() + kGatherBudget;
    // Repeats the same request every 250 ms, about four times in a second, so a reply to any of
    // them fits the entry. The wait releases mu_, which the reader needs to store the result.
    while (!mappings_[req.txid] && !stopped_ && base::MonoClock::now() < until) {
      base::IgnoreError(Send(0, wire, *opts_.stun));
      cv_.wait_for(lock, std::chrono::milliseconds(250),
                   [&] { return mappings_[req.txid] || stopped_; });
    }
    mapped = mappings_[req.txid];
    // A reply that comes later finds no entry and is ignored.
    mappings_.erase(req.txid);
  }
  const base::IPPort& base = sockets_[0]->local;
  // A mapping equal to the local address adds nothing to the host candidate already listed.
  if (mapped && !(*mapped == base) && out.size() < kMaxCandidates) {
    out.push_back(base::Sprintf("s1 1 udp %d %s %d typ srflx raddr %s rport %d",
                                static_cast<int64_t>(Priority(100, 65535)), mapped->ip.String(),
                                static_cast<int>(mapped->port), base.ip.String(),
                                static_cast<int>(base.port)));
  }
  return out;
}

// Runs the rounds of one negotiation. Each goes offer, reply, status; version 3 adds an
// acknowledgement before and after the status and may take three rounds. An agreed failure, such
// as an unreachable path, returns Ok and is noted as an event, while a malformed or unexpected
// record returns an error.
base::Status IceDevice::Negotiate(const AgentSession& s, base::Conn& sig) {
  if (!s.exporter) return base::Error("device: no exporter for the signalling session");
  // An offer must name both instances and this very signalling session, so one made for another
  // session is refused.
  const icewire::Binding expect{opts_.admin_instance, opts_.agent_instance, s.session_id};
  icewire::Offer admin;
  TRY(protocol::Read(sig, admin));
  {
    std::lock_guard lock(mu_);
    abandoned_ = false;
  }
  const uint16_t version = admin.version;
  struct Credentials {
    std::string ufrag, password, generation;
  };
  std::optional<Credentials> first;
  // Version 3 counts its rounds from 1; older versions use 0 and pass through once.
  for (uint8_t r = version == 3 ? 1 : 0;;) {
    const std::string label = version == 3 ? base::Sprintf("v3 round %d", static_cast<int>(r))
                                           : base::Sprintf("v%d", static_cast<int>(version));
    IceDeviceFaults faults;
    {
      std::lock_guard lock(mu_);
      faults = faults_;
      // Recorded before the checks below, so tests see refused offers as well.
      admin_offers_.push_back(admin);
    }
    // Later rounds are held to the version of the first offer and must carry the expected round
    // number.
    if (admin.version != version || version < 1 || version > 3 || admin.role != "admin" ||
        !(admin.binding == expect) || admin.round != r) {
      return base::Errorf("device: %s: offer refused", label);
    }
    if (faults.silent) {
      Note(label + ": silent");
      return base::Ok();
    }
    icewire::OfferReply reply{version, std::nullopt, "", r};
    if (faults.path_unavailable) {
      reply.reason = "path-unavailable";
      TRY(protocol::Write(sig, reply));
      Note(label + ": refused");
      return base::Ok();
    }
    Credentials creds;
    // Has an effect from the second round on, since the first has nothing to repeat.
    if (faults.replay_credentials && first) {
      creds = *first;
    } else {
      creds = {TRY(base::RandomHex(4)), TRY(base::RandomHex(16)), TRY(base::RandomHex(16))};
    }
    if (!first) first = creds;
    // With unreachable_rounds at 2, rounds 1 and 2 report failure even when a pair was found, and
    // round 3 reports what it finds.
    const bool failing_round = version == 3 && r <= faults.unreachable_rounds;
    const bool answer = !faults.unreachable;
    {
      std::lock_guard lock(mu_);
      // Set before the reply goes out: the console may send checks as soon as it has our
      // credentials, and OnSTUN drops them without a round. It also discards the previous round's
      // checks and nomination.
      round_ = Round{creds.ufrag, creds.password, admin.ufrag, admin.password, answer};
    }
    std::vector<std::string> candidates = Gather();
    if (version == 1) {
      // Version 1 gets no IPv6 candidates; they are recognised by the colon in the address.
      std::erase_if(candidates,
                    [](const std::string& c) { return c.find(':') != std::string::npos; });
    }
    const int64_t now = base::UnixSeconds(base::WallClock::now());
    icewire::Offer mine{version,
                        expect,
                        "agent",
                        faults.expired_offer ? now : now + 45,
                        creds.generation,
                        creds.ufrag,
                        creds.password,
                        candidates,
                        r};
    reply.offer = mine;
    if (faults.reply_with_reason) reply.reason = "path-unavailable";
    TRY(protocol::Write(sig, reply));
    // Both offers go into the exporter's context exactly as exchanged. The console computes the
    // same scope only if it saw the same two offers on the same secured session.
    const base::Bytes context = TRY(codec::Marshal(icewire::Negotiation{admin, mine}));
    const base::Bytes exported = TRY(s.exporter(
        base::Sprintf(icewire::kScopeLabelFormat, static_cast<int>(version)), context, 32));
    const std::string scope = base::HexEncode(exported);
    if (version == 3) {
      icewire::DiscoveryAck probe;
      TRY(protocol::Read(sig, probe));
      if (probe.phase != "probe" || probe.round != r || !probe.connected) {
        return base::Errorf("device: %s: probe acknowledgement refused", label);
      }
    }

    // Connected once the console nominated a pair and our own check on it
    // came back.
    std::optional<Pair> pair;
    if (answer) {
      std::unique_lock lock(mu_);
      const auto until = base::MonoClock::now() + kChecksBudget;
      for (;;) {
        // A nomination alone is not enough: our own check over the same pair must have been
        // answered.
        if (round_->nominated && std::find(round_->succeeded.begin(), round_->succeeded.end(),
                                           *round_->nominated) != round_->succeeded.end()) {
          pair = round_->nominated;
          break;
        }
        if (stopped_ || abandoned_ || base::MonoClock::now() >= until) break;
        // Repeats the check on the nominated pair at each wake, at the latest after 200 ms, in
        // case an earlier one was lost.
        if (round_->nominated) SendCheck(round_->nominated->first, round_->nominated->second);
        cv_.wait_for(lock, kCheckInterval);
      }
      if (pair) {
        // Registered before the status is sent, so that QUIC packets the console sends right after
        // it are kept in the queue until the connection is accepted.
        round_->path = std::make_shared<Queue>();
        round_->path->selected = *pair;
        sinks_[SinkKey(pair->first, pair->second)] = round_->path;
      }
    }
    const bool ready = pair && !faults.report_unreachable && !failing_round;
    icewire::Status st{version, ready, ready ? "" : "udp-unreachable", r};
    TRY(protocol::Write(sig, st));
    Note(label + (ready ? ": ready" : ": unreachable"));
    if (version == 3) {
      icewire::DiscoveryAck result;
      TRY(protocol::Read(sig, result));
      if (result.phase != "result" || result.round != r) {
        return base::Errorf("device: %s: result acknowledgement refused", label);
      }
      // The console's verdict counts even when our status was ready. After the third round the
      // negotiation ends; before that, the next offer must carry the raised number.
      if (!result.connected) {
        if (r == 3) return base::Ok();
        ++r;
        TRY(protocol::Read(sig, admin));
        continue;
      }
    }
    if (!ready) return base::Ok();
    if (faults.no_quic) {
      Note(label + ": no quic");
      return base::Ok();
    }
    std::shared_ptr<Queue> path;
    {
      std::lock_guard lock(mu_);
      path = round_->path;
    }
    TRY(ServeQUIC(std::move(path), version, scope));
    Note(base::Sprintf("v%d: quic", static_cast<int>(version)));
    return base::Ok();
  }
}

// Accepts the QUIC connection on the calling thread, for at most 10 seconds, then leaves the
// session to a thread that Stop joins.
base::Status IceDevice::ServeQUIC(std::shared_ptr<Queue> q, uint16_t version,
                                  const std::string& scope) {
  if (!agent_) return base::Error("device: no agent attached");
  {
    std::lock_guard lock(mu_);
    // If Stop comes after this check it finds the queue in sinks_ and closes it, which ends the
    // path under the connection being accepted.
    if (stopped_) return base::ErrClosed;
  }
  std::vector<DevicePath::Socket> sockets;
  // Kept in the order of sockets_, because the selected pair names its socket by index.
  for (const auto& s : sockets_) sockets.push_back({s->fd, s->local});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kQUICBudget);
  auto path = std::make_unique<DevicePath>(std::move(q), std::move(sockets));
  std::shared_ptr<quic::quicConnection> conn = TRY(quic::quicConnection::Accept(
      ctx, std::move(path), tls::cryptoutil::SSLPtr(SSL_new(ssl_.ctx.get()))));
  // The console opens its stream when it first writes: wait for it on a
  // thread of our own, so the negotiation can finish meanwhile.
  std::lock_guard lock(mu_);
  // Asked again under the lock that guards the insertion: Stop may have run during Accept, and a
  // thread added after its joins would never be joined.
  if (stopped_) return base::ErrClosed;
  quic_threads_.emplace_back([this, conn, version, scope] {
    // A budget of its own, since the outer context ends when this function returns.
    auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), kQUICBudget);
    if (auto st = conn->AcceptStream(sctx); !st) {
      Note("error: " + st.error().Message());
      return;
    }
    // The session's keying material comes from the QUIC connection, while the scope was exported
    // from the signalling session; passing both ties the two together. The captured pointer keeps
    // the connection alive as long as the exporter.
    agentwire::Exporter exporter = [conn](std::string_view label, base::ByteView context,
                                          size_t length) {
      return conn->ConnectionState().ExportKeyingMaterial(label, context, length);
    };
    agent_->ServeSecured(
        std::make_unique<QuicStream>(conn), std::move(exporter),
        base::Sprintf(icewire::kSessionScopeFormat, static_cast<int>(version), scope),
        conn->ConnectionState().Group);
  });
  return base::Ok();
}

}  // namespace quarrix::testing
