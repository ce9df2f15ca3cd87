// The reuse pool's interior: its entries, their parents, the streams it
// hands out and its background tasks. Only the pool's own files and tests
// include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/yamux/session.h"

namespace quarrix::admincore {

// A stream handed to a caller: closing it, its context ending or dropping
// it runs release exactly once. secure, when given, is conn's own secure
// view (its TLS state and scope).
class releasedConn final : public session::ForwardingConnection {
 public:
  releasedConn(std::shared_ptr<base::Conn> conn, session::Connection* secure,
               std::function<void()> release);
  ~releasedConn() override;
  // Closes the stream when ctx ends; armed only once the session record is
  // complete.
  void Arm(const base::Context& ctx);

  base::Status Close() override;

 private:
  void ReleaseOnce();
  std::function<void()> release_;
  std::atomic<bool> released_{false};
  base::Context::AfterFuncHandle watcher_;
};

struct reusableParent {
  std::optional<Client> owner;
  base::WallTime created{};
  base::WallTime last{};
  base::WallTime lastVerified{};
  std::string networkBinding;
  int active = 0;
  std::shared_ptr<yamux::Session> mux;
  SecureSession parent;

  bool expiredWithActivity(base::WallTime now, bool activity) const;
  bool networkChanged(const PoolSeams& seams) const;
  bool muxClosed() const { return mux == nullptr || mux->IsClosed(); }
};

struct poolEntry : std::enable_shared_from_this<poolEntry> {
  std::mutex mu;
  Client owner;
  std::string key;
  base::Context ctx;
  base::CancelFunc cancel;

  // Guarded by mu.
  std::shared_ptr<reusableParent> current;
  std::vector<std::shared_ptr<reusableParent>> draining;
  session::DiagnosticResponse offer;
  bool legacy = false;
  bool closed = false;
  bool probing = false;
  std::optional<base::Error> fatal;
  bool releaseWhenIdle = false;
  std::string reason;
  std::string pathState;
  base::WallTime nextProbe{};
  base::Duration retryDelay{};
  base::WallTime lastObserved{};
  uint64_t resumeGeneration = 0;
  base::WallTime createdAt{};  // for dropping the oldest dead entry
  // Closed or blocked; read under the pool lock, which never waits for mu.
  std::atomic<bool> dead{false};

  // Running background tasks (watcher, probe, legacy timer).
  std::mutex wgMu;
  std::condition_variable wgCv;
  int wg = 0;

  poolEntry(Client c, std::string k) : owner(std::move(c)), key(std::move(k)) {}

  void wgAdd();
  void wgDone();
  void wgWait();
  bool anyActiveLocked() const;
  // Reports a wake seen since the entry's last look.
  bool observeLocked(SessionPool& pool, base::WallTime now);
  void release(SessionPool& pool, const std::shared_ptr<reusableParent>& parent);
  void close(const std::optional<base::Error>& err = std::nullopt);
  void startProbeLocked(SessionPool& pool, bool refresh);
  void retry(SessionPool& pool, const session::DiagnosticResponse& response,
             std::string_view reason);
  void retryLocked(SessionPool& pool, const session::DiagnosticResponse& response,
                   std::string_view reason);
  // probe_ended: the probe's own context had ended by the failure.
  void pathProbeFailed(SessionPool& pool, const session::DiagnosticResponse& response,
                       std::string_view reason, const base::Error& err, bool probe_ended);
};

// The process-wide pool's tasks, joined rather than detached.
class taskGroup {
 public:
  ~taskGroup();
  void Spawn(std::function<void()> fn);
  // Joins tasks that have finished.
  void Reap();
  size_t Live() const;
  // Waits until no task runs and joins them; false on timeout.
  bool WaitIdle(base::Duration timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::jthread> threads_;
  std::vector<uint64_t> finished_;
  size_t live_ = 0;
};

}  // namespace quarrix::admincore
