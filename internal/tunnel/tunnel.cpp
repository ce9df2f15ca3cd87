/*
 * Forwards one TCP connection over a stream to a device. Client sends a request naming the target,
 * checks that the response accepts it on the same terms, and then lets bridge copy in both
 * directions until both have ended. The two copies run on their own threads and share one byte
 * budget. When an idle time is set, the copying runs on a watched stream and context, and an idle
 * timeout takes the place of the copies' own result.
 */
#include "internal/tunnel/tunnel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/ipaddr.h"
#include "internal/protocol/frame.h"
#include "internal/streamlife/idle.h"
#include "internal/tunnel/steps.h"

namespace quarrix::tunnel {

constinit const base::Error ErrByteLimit{base::Sentinel{},
                                         "TCP forward exceeded session byte limit"};

namespace {

const base::ContextKey<int64_t> kByteLimitKey;

constexpr size_t kCopyBuffer = 128 * 1024;

// Both directions draw on one budget, each write charging before it goes.
class countWriter {
 public:
  countWriter(base::Conn& dst, std::atomic<int64_t>& used, int64_t limit)
      : dst_(dst), used_(used), limit_(limit) {}

  // Reserves the whole buffer before sending any of it, so two writers cannot overrun the limit
  // together. With a limit of 100 and 90 used, 20 bytes fail (90 > 80) with nothing sent, and 10
  // bytes fit exactly. Subtracting from the limit avoids overflow in the sum. A failed exchange
  // reloads cur, so the check runs again on the new total.
  base::Status Write(base::ByteView buf) {
    const auto len = static_cast<int64_t>(buf.size());
    int64_t cur = used_.load();
    do {
      if (cur > limit_ - len) return ErrByteLimit;
    } while (!used_.compare_exchange_weak(cur, cur + len));
    size_t done = 0;
    while (done < buf.size()) {
      auto n = dst_.Write(buf.subspan(done));
      if (!n) {
        written_ += static_cast<int64_t>(done);
        return n.error();
      }
      // A write that takes nothing and reports no error would otherwise loop here forever.
      if (*n == 0) {
        written_ += static_cast<int64_t>(done);
        return base::ErrShortWrite;
      }
      done += *n;
    }
    written_ += len;
    return base::Ok();
  }

  int64_t Written() const { return written_; }

 private:
  base::Conn& dst_;
  std::atomic<int64_t>& used_;
  const int64_t limit_;
  int64_t written_ = 0;  // touched by its own copy only
};

// One direction: src to dst until src ends or a read or write fails, then
// dst's writing direction is closed (all of dst when it cannot do that
// alone). No error when src simply ended.
std::optional<base::Error> Copy(base::Conn& src, base::Conn& dst, countWriter& w) {
  std::optional<base::Error> err;
  base::Bytes buf(kCopyBuffer);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
      break;
    }
    if (auto st = w.Write(base::ByteView(buf).first(*n)); !st) {
      err = st.error();
      break;
    }
  }
  // Runs after failures as well as after a clean end, so the destination learns that no more is
  // coming while the other direction may go on.
  if (!base::CloseWrite(dst)) base::IgnoreError(dst.Close());
  return err;
}

// The two copies' reports, in the order they arrive.
class Reports {
 public:
  void Put(std::optional<base::Error> err) {
    std::lock_guard lk(mu_);
    got_.push_back(std::move(err));
    cv_.notify_all();
  }
  // Waits for report i and leaves it in place, so the same index can be taken again.
  std::optional<base::Error> Take(size_t i) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return got_.size() > i; });
    return got_[i];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<base::Error>> got_;
};

base::Error Rejected() {
  return base::Error("TCP forward requires an exact canonical IP:port target");
}

}  // namespace

// Parsing alone is not enough: the address must print back to the same text, so each target has
// one accepted spelling.
bool CanonicalAddress(std::string_view address) {
  auto parsed = base::ParseIPPort(address);
  return parsed && parsed->String() == address;
}

base::Context WithByteLimit(const base::Context& ctx, int64_t limit) {
  // A negative limit becomes 0, which lets no data through, and a caller can lower the built-in
  // limit but not raise it.
  return ctx.WithValue(kByteLimitKey, std::clamp<int64_t>(limit, 0, kByteLimit));
}

int64_t ByteLimit(const base::Context& ctx) {
  const int64_t* limit = ctx.Value(kByteLimitKey);
  return limit != nullptr ? *limit : kByteLimit;
}

bool isClosed(const base::Error& err) {
  return base::Is(err, base::ErrClosed) || base::Is(err, base::ErrCanceled) ||
         base::Is(err, base::ErrEOF);
}

base::Status validateRequest(const Request& req) {
  // The version and the idle time must agree: the plain version carries 0, the idle version 1 to
  // kMaxIdleSeconds.
  const bool idle_ok =
      (req.Version == kVersion && req.IdleSeconds == 0) ||
      (req.Version == kVersionIdle && req.IdleSeconds >= 1 && req.IdleSeconds <= kMaxIdleSeconds);
  if (!idle_ok || req.RequestID.empty() || req.RequestID.size() > kMaxRequestID ||
      !CanonicalAddress(req.Target)) {
    return Rejected();
  }
  return base::Ok();
}

Transfer bridge(const base::Context& ctx, base::Conn& local, base::Conn& stream, int64_t limit) {
  auto [child, cancel] = base::WithCancel(ctx);
  // Expired deadlines end whatever either copy is blocked in.
  auto closer = child.AfterFunc([&local, &stream] {
    const base::MonoTime now = base::MonoClock::now();
    base::IgnoreError(local.SetDeadline(now));
    base::IgnoreError(stream.SetDeadline(now));
  });

  std::atomic<int64_t> used{0};
  countWriter to_stream(stream, used, limit);
  countWriter to_local(local, used, limit);
  Reports reports;
  {
    std::jthread up([&] { reports.Put(Copy(local, stream, to_stream)); });
    std::jthread down([&] { reports.Put(Copy(stream, local, to_local)); });
    // Only an error stops the other copy. After a clean end it keeps running, so a reply can still
    // arrive once the request side has finished. The threads are joined at the end of this block,
    // which makes the counters below final.
    if (reports.Take(0)) cancel();
  }
  const std::optional<base::Error> first = reports.Take(0);
  const std::optional<base::Error> second = reports.Take(1);
  cancel();
  closer.Stop();

  Transfer t{.Sent = to_stream.Written(), .Received = to_local.Written(), .Status = base::Ok()};
  // The earlier report wins, since the later failure may only be the effect of the cancel.
  if (first && !isClosed(*first)) {
    t.Status = *first;
  } else if (second && !isClosed(*second)) {
    t.Status = *second;
  }
  return t;
}

Transfer Client(const base::Context& ctx, base::Conn& local, base::Conn& stream,
                std::string_view request_id, std::string_view target) {
  Request req{
      .Version = kVersion, .RequestID = std::string(request_id), .Target = std::string(target)};
  const base::Duration idle = streamlife::Idle(ctx);
  if (idle > base::Duration::zero()) {
    req.Version = kVersionIdle;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
    // Fractions are cut off, so 1.9 s becomes 1 and 500 ms becomes 0. Too large a value becomes
    // one above the maximum instead of wrapping in the narrower type; validateRequest refuses both
    // 0 and that.
    req.IdleSeconds = secs > kMaxIdleSeconds ? kMaxIdleSeconds + 1 : static_cast<uint32_t>(secs);
  }
  if (auto st = validateRequest(req); !st) return Transfer{.Status = st.error()};

  {
    // A device that never answers holds the stream no longer than this.
    base::DeadlineGuard guard(stream, ctx, base::MonoClock::now() + kResponseTimeout);
    if (auto st = protocol::Write(stream, req); !st) return Transfer{.Status = st.error()};
    Response resp;
    if (auto st = protocol::Read(stream, resp); !st) return Transfer{.Status = st.error()};
    if (resp.Version != req.Version || resp.IdleSeconds != req.IdleSeconds || !resp.OK) {
      return Transfer{.Status = base::Errorf("TCP forward rejected: %s", resp.Code)};
    }
  }

  // The response deadline ended with the block above and does not limit the copying.
  if (req.Version != kVersionIdle) return bridge(ctx, local, stream, ByteLimit(ctx));

  streamlife::Watched watched =
      streamlife::Watch(ctx, stream, std::chrono::seconds(req.IdleSeconds));
  Transfer t = bridge(watched.ctx, local, *watched.conn, ByteLimit(ctx));
  // Inside bridge an idle timeout shows up only as a cancelled context, so the cause is looked up
  // here, before the watch is stopped.
  if (auto cause = watched.ctx.Cause(); cause && base::Is(*cause, streamlife::ErrIdleTimeout)) {
    t.Status = streamlife::ErrIdleTimeout;
  }
  watched.stop();
  return t;
}

}  // namespace quarrix::tunnel
