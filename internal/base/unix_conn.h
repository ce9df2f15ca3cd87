// Unix-domain stream sockets by path, whose peer's user can be asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/conn.h"

namespace quarrix::base {

class UnixConn : public Conn {
 public:
  // The peer's user id as the kernel recorded it at connect time.
  virtual Result<uint32_t> PeerUID() const = 0;
};

// Connects to the socket at path until ctx ends.
Result<std::unique_ptr<UnixConn>> DialUnix(const Context& ctx, std::string_view path);
// Listens at path (which must not exist); Accept hands out UnixConns.
Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path);

}  // namespace quarrix::base
