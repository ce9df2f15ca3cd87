// One multiplexed stream. Reads return buffered data before reporting the
// peer's FIN (ErrEOF), a reset (ErrStreamReset) or the session's end
// (ErrSessionShutdown). Close sends FIN, discards unread data and resets the
// stream once the peer has sent nothing for the close time-out without
// finishing.
// Destroying an open stream closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/base/conn.h"

namespace quarrix::yamux {

namespace detail {
class Core;
struct StreamState;
}  // namespace detail

class Stream final : public base::Conn, public base::HalfCloser {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const;

  base::Result<size_t> Read(base::MutableByteView buf) override;
  // Blocks for send window; returns fewer bytes only when an error stops it
  // part way (the next call reports the error).
  base::Result<size_t> Write(base::ByteView buf) override;
  base::Status Close() override;
  // Sends FIN; reading goes on until the peer's FIN.
  base::Status CloseWrite() override;
  // The session connection's addresses.
  base::Addr LocalAddr() const override;
  base::Addr RemoteAddr() const override;
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override;
  base::Status SetWriteDeadline(std::optional<base::MonoTime> t) override;

 private:
  friend class Session;
  Stream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> st);

  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::StreamState> st_;
};

}  // namespace quarrix::yamux
