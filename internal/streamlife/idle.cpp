#include "internal/streamlife/idle.h"

#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/forwarding_conn.h"

namespace quarrix::streamlife {

constinit const base::Error ErrIdleTimeout{
    base::Sentinel{}, "session-idle-timeout: no operation traffic within configured idle interval"};

namespace {

const base::ContextKey<base::Duration> kIdleKey;

// The watched connection: records when data last moved and reports an idle
// expiry in place of the error the closed connection gives.
class activityConn final : public base::ForwardingConn {
 public:
  activityConn(base::Conn& conn, base::Context watch)
      : ForwardingConn(conn), watch_(std::move(watch)), last_(base::MonoClock::now()) {}

  base::Result<size_t> Read(base::MutableByteView buf) override {
    return Moved(ForwardingConn::Read(buf));
  }
  base::Result<size_t> Write(base::ByteView buf) override {
    return Moved(ForwardingConn::Write(buf));
  }
  base::Status Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    return ForwardingConn::Close();
  }

  // Whether the connection was closed, and the time of the last traffic.
  std::pair<bool, base::MonoTime> Snapshot() {
    std::lock_guard lk(mu_);
    return {closed_, last_};
  }

 private:
  base::Result<size_t> Moved(base::Result<size_t> r) {
    if (r) {
      if (*r > 0) {
        std::lock_guard lk(mu_);
        last_ = base::MonoClock::now();
      }
      return r;
    }
    if (auto cause = watch_.Cause(); cause && base::Is(*cause, ErrIdleTimeout)) {
      return ErrIdleTimeout;
    }
    return r;
  }

  const base::Context watch_;
  std::mutex mu_;
  base::MonoTime last_;
  bool closed_ = false;
};

// Owns the worker thread; stopping cancels the watch and joins.
class Worker {
 public:
  Worker(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~Worker() { Stop(); }
  void Start(std::jthread t) { thread_ = std::move(t); }
  void Stop() {
    std::call_once(once_, [this] {
      cancel_();
      if (thread_.joinable()) thread_.join();
    });
  }

 private:
  base::CancelFunc cancel_;
  std::jthread thread_;
  std::once_flag once_;
};

// conn is owned by the Watched, which stops this worker before it goes.
void Run(base::Context watch, base::CancelFunc cancel, activityConn* conn, base::Duration idle) {
  base::Duration wait = idle;
  for (;;) {
    if (watch.WaitFor(wait)) {
      base::IgnoreError(conn->Close());
      return;
    }
    auto [closed, last] = conn->Snapshot();
    if (closed) return;
    // Re-arm for what is left of the interval since the traffic last seen.
    wait = idle - (base::MonoClock::now() - last);
    if (wait <= base::Duration::zero()) {
      cancel(ErrIdleTimeout);
      base::IgnoreError(conn->Close());
      return;
    }
  }
}

}  // namespace

base::Context WithIdle(const base::Context& ctx, base::Duration idle) {
  return ctx.WithValue(kIdleKey, idle);
}

base::Duration Idle(const base::Context& ctx) {
  const base::Duration* d = ctx.Value(kIdleKey);
  return d != nullptr ? *d : base::Duration::zero();
}

base::Duration Duration(int minutes) { return std::chrono::minutes(minutes == 0 ? 60 : minutes); }

base::Status Validate(int minutes) {
  if (minutes < 0 || minutes > 120) {
    return base::Error("session idle timeout must be 1\u2013120 minutes (zero selects 60)");
  }
  return base::Ok();
}

Watched Watch(const base::Context& ctx, base::Conn& conn, base::Duration idle) {
  auto [watch, cancel] = base::WithCancel(ctx);
  auto watched = std::make_unique<activityConn>(conn, watch);
  auto worker = std::make_shared<Worker>(cancel);
  worker->Start(std::jthread(Run, watch, cancel, watched.get(), idle));
  return Watched(watch, std::move(watched), [worker] { worker->Stop(); });
}

}  // namespace quarrix::streamlife
