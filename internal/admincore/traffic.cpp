// Traffic counters: bytes, open carriers and disconnects per device, kept
// for the life of the process.
#include "internal/admincore/traffic.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/base/forwarding_conn.h"
#include "internal/base/time.h"

namespace quarrix::admincore {

// Shared by the table and the carriers of one device, so a carrier can go on counting even after
// the table is gone. The atomics let reads and writes count without taking mu.
struct trafficCounter {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  std::atomic<int64_t> active{0};
  std::string since;
  std::mutex mu;  // guards what follows
  uint64_t disconnects = 0;
  std::string reason;
  std::string ended;
};

namespace {

std::string Now() { return base::FormatRFC3339Nano(base::WallClock::now()); }

class countedCarrier final : public base::ForwardingConn {
 public:
  countedCarrier(std::unique_ptr<base::Conn> conn, std::shared_ptr<trafficCounter> counter)
      : ForwardingConn(std::move(conn)), counter_(std::move(counter)) {}
  // A carrier dropped without a Close still has to leave the active count and be recorded as a
  // disconnect.
  ~countedCarrier() override { base::IgnoreError(Close()); }

  base::Result<size_t> Read(base::MutableByteView b) override {
    auto n = ForwardingConn::Read(b);
    if (n && *n > 0) counter_->received += *n;
    if (!n) Fail(n.error());
    return n;
  }
  base::Result<size_t> Write(base::ByteView b) override {
    auto n = ForwardingConn::Write(b);
    if (n) counter_->sent += *n;
    if (!n) Fail(n.error());
    return n;
  }
  base::Status Close() override {
    // Only the first Close is counted, so closing by hand and then destroying the carrier gives
    // one disconnect; later calls are still forwarded.
    if (!closed_.exchange(true)) {
      counter_->active--;
      std::string reason;
      {
        // The reason is copied out and mu_ released before the counter's lock is taken, so the two
        // are not held together here.
        std::lock_guard lk(mu_);
        reason = reason_.empty() ? "local-close" : reason_;
      }
      std::lock_guard lk(counter_->mu);
      counter_->disconnects++;
      counter_->reason = std::move(reason);
      counter_->ended = Now();
    }
    return ForwardingConn::Close();
  }

 private:
  void Fail(const base::Error& err) {
    std::lock_guard lk(mu_);
    // The first failure is kept: a reset followed by an error from the closed connection is still
    // reported as "connection-reset". With no failure before Close the reason is "local-close".
    if (reason_.empty()) reason_ = TrafficReason(err);
  }
  std::shared_ptr<trafficCounter> counter_;
  std::mutex mu_;
  std::string reason_;
  std::atomic<bool> closed_{false};
};

}  // namespace

trafficTable::trafficTable(std::string source) : source_(std::move(source)) {}

trafficTable::~trafficTable() = default;

std::string TrafficReason(const base::Error& err) {
  if (base::Is(err, base::ErrConnReset)) return "connection-reset";
  if (base::Is(err, base::ErrBrokenPipe)) return "broken-pipe";
  if (base::Is(err, base::ErrCanceled)) return "cancelled";
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) return "peer-ended";
  if (base::Is(err, base::ErrClosed)) return "connection-closed";
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrContextDeadline)) {
    return "transport-timeout";
  }
  return "transport-error";
}

std::unique_ptr<base::Conn> countCarrier(trafficTable& t, std::unique_ptr<base::Conn> carrier,
                                         std::string_view instance) {
  std::shared_ptr<trafficCounter> counter;
  {
    // Lookup and insertion share one exclusive lock, so two first carriers of a device cannot
    // create two counters. With 128 devices in the table a 129th goes uncounted, while new
    // carriers of the known ones are still counted.
    std::unique_lock lk(t.mu_);
    auto it = t.counters_.find(instance);
    if (it != t.counters_.end()) {
      counter = it->second;
    } else if (t.counters_.size() < kMaxTrafficCounters) {
      counter = std::make_shared<trafficCounter>();
      counter->since = Now();
      t.counters_.emplace(std::string(instance), counter);
    }
  }
  if (!counter) return carrier;
  // Balanced by the decrement in the wrapper's first Close.
  counter->active++;
  return std::make_unique<countedCarrier>(std::move(carrier), std::move(counter));
}

std::optional<TrafficSample> SampleTraffic(trafficTable& t, std::string_view instance) {
  std::shared_ptr<trafficCounter> counter;
  {
    std::shared_lock lk(t.mu_);
    auto it = t.counters_.find(instance);
    // A device without a counter gives no sample at all, which differs from a sample of zeros.
    if (it == t.counters_.end()) return std::nullopt;
    counter = it->second;
  }
  TrafficSample s;
  // The lock keeps the disconnect count, reason and end time from the same disconnect. The atomics
  // can move meanwhile: Close lowers active before it takes this lock, so a sample may show a
  // carrier gone whose disconnect is not yet counted.
  std::lock_guard lk(counter->mu);
  s.SentBytes = counter->sent.load();
  s.ReceivedBytes = counter->received.load();
  s.Active = counter->active.load();
  s.Since = counter->since;
  s.Disconnects = counter->disconnects;
  s.LastReason = counter->reason;
  s.LastDisconnected = counter->ended;
  s.At = Now();
  s.Source = t.Source();
  return s;
}

}  // namespace quarrix::admincore
