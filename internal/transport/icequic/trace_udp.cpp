// Per-peer packet totals of a candidate socket, written when it closes.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/transport/icequic/sockets.h"
#include "internal/transport/icequic/trace.h"

namespace quarrix::transport::icequic {
namespace {

// Bounds the map: once 16 peer addresses are known, packets of further ones go uncounted while the
// known ones keep counting.
constexpr size_t kMaxTracedPeers = 16;

// The port sets keep each port once, so their sizes give the number of distinct ports used with a
// peer.
struct udpTraceCount {
  int64_t tx = 0, rx = 0, txBytes = 0, rxBytes = 0;
  std::set<uint16_t> txPorts, rxPorts;
};

// Wraps a socket, passes each call on and counts traffic by peer IP after the call succeeds. Ports
// of one IP share an entry, and mu_ guards the map.
class tracedUDP final : public UDPSocket {
 public:
  explicit tracedUDP(std::unique_ptr<UDPSocket> s) : s_(std::move(s)) {}
  // Writes the totals even if nobody called Close; s_ and the map are still alive while this body
  // runs.
  ~tracedUDP() override { (void)Close(); }

  base::Result<Datagram> ReadFrom(base::MutableByteView buf) override {
    auto d = s_->ReadFrom(buf);
    if (d) record(false, d->size, d->from);
    return d;
  }
  base::Status WriteTo(base::ByteView data, const base::IPPort& to) override {
    auto st = s_->WriteTo(data, to);
    if (st) record(true, data.size(), to);
    return st;
  }
  bool Coalesces() const override { return s_->Coalesces(); }
  base::Result<size_t> ReadBatch(std::span<Message> out) override {
    auto n = s_->ReadBatch(out);
    if (n) {
      for (size_t i = 0; i < *n; ++i) {
        // A batch entry may hold several datagrams: size 3000 with segment 1200 counts as 1200,
        // 1200 and 600. Segment 0 means a single datagram, and the minimum of 1 keeps the step
        // from being zero.
        const size_t seg = out[i].segment ? out[i].segment : std::max<size_t>(out[i].size, 1);
        for (size_t off = 0; off < out[i].size; off += seg) {
          record(false, std::min(seg, out[i].size - off), out[i].from);
        }
      }
    }
    return n;
  }
  base::Status WriteBatch(base::ByteView data, size_t segment, const base::IPPort& to) override {
    auto st = s_->WriteBatch(data, segment, to);
    if (st) {
      const size_t seg = segment ? segment : std::max<size_t>(data.size(), 1);
      for (size_t off = 0; off < data.size(); off += seg) {
        record(true, std::min(seg, data.size() - off), to);
      }
    }
    return st;
  }
  base::Status Close() override {
    // Runs once, so an explicit Close followed by the destructor logs a single set of totals;
    // later calls return the first result.
    std::call_once(once_, [this] {
      result_ = s_->Close();
      // Taken only after the inner Close returns, so record isn't held up while the socket closes.
      std::lock_guard lock(mu_);
      const std::string local = s_->LocalAddr().String();
      for (const auto& [ip, c] : peers_) {
        base::slog::Log(base::slog::Level::kDebug, "ice_socket_totals",
                        {{"local", local},
                         {"peer_ip", ip},
                         {"tx_packets", c.tx},
                         {"rx_packets", c.rx},
                         {"tx_bytes", c.txBytes},
                         {"rx_bytes", c.rxBytes},
                         {"tx_ports", static_cast<int64_t>(c.txPorts.size())},
                         {"rx_ports", static_cast<int64_t>(c.rxPorts.size())}});
      }
    });
    return result_;
  }
  base::IPPort LocalAddr() const override { return s_->LocalAddr(); }

 private:
  void record(bool send, size_t n, const base::IPPort& peer) {
    // Empty datagrams and invalid peer addresses are left out of the totals.
    if (n == 0 || !peer.ip.Valid()) return;
    std::lock_guard lock(mu_);
    const std::string key = peer.ip.String();
    auto it = peers_.find(key);
    if (it == peers_.end()) {
      if (peers_.size() >= kMaxTracedPeers) return;
      it = peers_.emplace(key, udpTraceCount{}).first;
    }
    auto& c = it->second;
    if (send) {
      ++c.tx;
      c.txBytes += static_cast<int64_t>(n);
      c.txPorts.insert(peer.port);
    } else {
      ++c.rx;
      c.rxBytes += static_cast<int64_t>(n);
      c.rxPorts.insert(peer.port);
    }
  }

  std::unique_ptr<UDPSocket> s_;
  std::mutex mu_;
  std::map<std::string, udpTraceCount> peers_;
  std::once_flag once_;
  base::Status result_;
};

}  // namespace

// Takes ownership either way. The debug level is read once here, so a socket returned unwrapped
// stays uncounted even if debug records are enabled later.
std::unique_ptr<UDPSocket> traceSocket(std::unique_ptr<UDPSocket> s) {
  if (!base::slog::Enabled(base::slog::Level::kDebug)) return s;
  return std::make_unique<tracedUDP>(std::move(s));
}

}  // namespace quarrix::transport::icequic
