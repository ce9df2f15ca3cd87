// Private to conn*.cpp / tcp*.cpp: the socket-backed Conn and the waiting
// primitives shared by dial, accept, read and write.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/sys/sys.h"

namespace quarrix::base::conndetail {

// A descriptor that wakes a poll from another thread.
class WakeFd {
 public:
  static Result<WakeFd> Make();
  WakeFd() = default;
  WakeFd(WakeFd&& o) noexcept : fds_(std::exchange(o.fds_, {})) {}
  WakeFd& operator=(WakeFd&& o) noexcept;
  ~WakeFd() { Reset(); }
  int fd() const { return fds_.poll_fd; }
  void Signal() const { base::sys::SignalWake(fds_); }
  void Drain() const { base::sys::DrainWake(fds_); }
  void Reset() { base::sys::CloseWake(fds_); }

 private:
  base::sys::WakeFds fds_;
};

enum class Ready { kFd, kWoken, kTimeout };

// Waits until fd shows events, wake is signalled (then drained) or the
// deadline passes. Fails only on an unexpected poll error.
Result<Ready> WaitFd(int fd, short events, const WakeFd& wake, std::optional<MonoTime> deadline);

// "127.0.0.1:80", "[::1]:80", "[fe80::1%eth0]:80"; a v4-mapped v6 address
// prints as v4.
std::string FormatSockaddr(const sockaddr* sa, socklen_t len);
Addr LocalAddrOf(int fd, const std::string& network);
Addr PeerAddrOf(int fd, const std::string& network);

// A connected stream socket (TCP or a Unix socketpair) with deadlines.
// Reads are serialised among themselves, and so are writes, so that each
// side has one waiter on its wake fd. The socket is closed only once no call
// is inside a syscall on it.
class FdConn final : public Conn, public HalfCloser {
 public:
  // Takes ownership of fd (non-blocking); closes it on failure.
  static Result<std::unique_ptr<FdConn>> Make(int fd, Addr local, Addr remote);
  ~FdConn() override;

  Result<size_t> Read(MutableByteView buf) override;
  Result<size_t> Write(ByteView buf) override;
  Status Close() override;
  Status CloseWrite() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(std::optional<MonoTime> t) override;
  Status SetWriteDeadline(std::optional<MonoTime> t) override;

 private:
  FdConn(int fd, WakeFd rwake, WakeFd wwake, Addr local, Addr remote);
  // "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout"
  Error OpError(std::string_view op, const Error& cause) const;
  // A call on one side (active: reading_ or writing_) starts and ends.
  bool Enter(bool& active);
  void Leave(bool& active);
  struct InflightGuard {
    FdConn* c;
    bool& active;
    ~InflightGuard() { c->Leave(active); }
  };
  void ReleaseLocked();
  // Why a call may not proceed now (closed, deadline passed), or nothing;
  // also reports the deadline to wait for.
  std::optional<Error> Check(bool read, std::optional<MonoTime>* deadline);

  const int fd_;
  WakeFd read_wake_, write_wake_;
  const Addr local_, remote_;

  std::mutex read_mu_;   // one reader at a time
  std::mutex write_mu_;  // one writer at a time

  std::mutex mu_;  // guards what follows
  std::optional<MonoTime> read_deadline_, write_deadline_;
  // A read or write call is running: only then can a deadline change need
  // to wake it; otherwise its next call reads the new deadline itself.
  bool reading_ = false, writing_ = false;
  bool closed_ = false;
  bool released_ = false;
  int inflight_ = 0;
};

// The error a dial or accept returns when its context ended.
Error ContextEnded(const Error& ctx_err);

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  std::string String() const { return FormatSockaddr(sa(), len); }
};

// Resolves a TCP host and port (numeric or a service name) with getaddrinfo.
// An empty host means this machine: loopback to dial, any address to listen.
// Errors read "lookup example.invalid: no such host".
Result<std::vector<SockAddr>> ResolveTCP(std::string_view host, std::string_view port,
                                         bool passive);

}  // namespace quarrix::base::conndetail
