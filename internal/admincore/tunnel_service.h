// A running tunnel, as StartTunnel hands it out (tunnels.cpp).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/admincore/views.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarrix::admincore {

// A running port mapping.
class ManagedTunnel {
 public:
  virtual ~ManagedTunnel() = default;
  virtual base::Status Close() = 0;
  virtual TunnelInfo Info() const = 0;
  virtual base::Status Wait() = 0;
};

// One running tunnel: a loopback listener whose connections each go to the
// device in a "tcp-forward" stream, at most four at a time.
class TunnelService final : public ManagedTunnel {
 public:
  ~TunnelService() override;  // Close, then waits for the end
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // Ends the tunnel's context, and with it every forwarded connection, and
  // closes the listener; returns the error of closing the listener. Any
  // thread, any time.
  base::Status Close() override;
  TunnelInfo Info() const override { return info_; }
  // Once the tunnel has ended and its connections have finished: the
  // tunnel's final error.
  base::Status Wait() override;

 private:
  friend class Client;
  TunnelService(TunnelInfo info, std::unique_ptr<base::Listener> listener, base::CancelFunc cancel)
      : info_(std::move(info)), listener_(std::move(listener)), cancel_(std::move(cancel)) {}
  void Finish(base::Status result);

  const TunnelInfo info_;
  const std::unique_ptr<base::Listener> listener_;
  const base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> done_;
  std::jthread serving_;
};

}  // namespace quarrix::admincore
