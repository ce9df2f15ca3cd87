// The proxy command's standard input and output as one connection: reads
// from one descriptor, writes to another, and ends its writing direction by
// closing the output alone, so ssh sees the device's end of stream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "internal/base/conn.h"
#include "internal/base/conn_fd.h"

namespace quarrix::cli {

class StdioConn final : public base::Conn, public base::HalfCloser {
 public:
  // Takes both descriptors (which may be the same one).
  static base::Result<std::unique_ptr<StdioConn>> Make(int in, int out);
  ~StdioConn() override;

  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Result<size_t> Write(base::ByteView buf) override;
  base::Status Close() override;
  base::Status CloseWrite() override;
  base::Addr LocalAddr() const override { return {"pipe", "stdio"}; }
  base::Addr RemoteAddr() const override { return {"pipe", "stdio"}; }
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override;
  base::Status SetWriteDeadline(std::optional<base::MonoTime> t) override;

 private:
  StdioConn() = default;
  base::Result<size_t> Wait(int fd, short events, std::optional<base::MonoTime> deadline,
                            const base::conndetail::WakeFd& wake);
  std::mutex read_mu_, write_mu_;
  int in_ = -1, out_ = -1;
  std::atomic<bool> closed_{false}, write_closed_{false};
  std::mutex deadline_mu_;
  std::optional<base::MonoTime> read_deadline_, write_deadline_;
  base::conndetail::WakeFd read_wake_, write_wake_;
};

}  // namespace quarrix::cli
