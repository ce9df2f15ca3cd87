// The local service: HTTP/1.1 on a private Unix socket in a hidden folder of
// the home directory, one route (POST /v1/call), answered by a Manager.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/aiauth/manager.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarrix::aiauth {

// The path of the endpoint file: ~/.quarrix-ai/endpoint.json.
base::Result<std::string> EndpointPath();

// The service's bounds; tests shorten them.
struct ServerLimits {
  base::Duration header_timeout = std::chrono::seconds(5);
  base::Duration request_timeout = std::chrono::seconds(30);
  base::Duration idle_timeout = std::chrono::seconds(30);
  // A reply write that makes no progress for this long closes the connection.
  base::Duration write_stall = std::chrono::seconds(30);
  size_t header_bytes = 4096;
  uint64_t body_bytes = 48 * 1024 * 1024;
  size_t slots = 32;  // calls past admission at once
  int io_threads = 2;
};

class Server {
 public:
  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes, then waits for the service's threads.
  ~Server();

  // Cancels every call, closes the listener and every connection at once,
  // and removes the endpoint file and socket when they are still this
  // server's. Later calls do nothing.
  base::Status Close();
  // Stops accepting, closes idle connections and waits until every request
  // being served is answered (or ctx ends, whose error is returned); then
  // Close.
  base::Status Drain(const base::Context& ctx);
  // The socket path this server listens on.
  const std::string& SocketPath() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the service on the folder of endpoint_path. It closes by itself
// when ctx ends.
base::Result<std::unique_ptr<Server>> StartServer(const base::Context& ctx,
                                                  const std::string& endpoint_path,
                                                  Manager& manager, ServerLimits limits = {});

}  // namespace quarrix::aiauth
