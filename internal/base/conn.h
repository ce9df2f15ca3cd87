// The one stream-connection interface. TCP, TLS, WebSocket, yamux and QUIC
// streams implement it so carriers stack.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/io.h"

namespace quarrix::base {

struct Addr {
  std::string network;  // "tcp", "udp", "unix", "pipe", ...
  std::string address;  // "127.0.0.1:8443", "[::1]:22"
  std::string String() const { return address; }
  bool operator==(const Addr&) const = default;
};

// Read/Write fail with ErrDeadlineExceeded once the respective deadline has
// passed and with ErrClosed after Close. Deadlines may be changed from
// another thread; a change wakes a blocked call, which then re-checks.
// A deadline of std::nullopt means none.
class Conn : public Reader, public Writer {
 public:
  virtual Status Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Status SetReadDeadline(std::optional<MonoTime> t) = 0;
  virtual Status SetWriteDeadline(std::optional<MonoTime> t) = 0;
  Status SetDeadline(std::optional<MonoTime> t) {
    TRY(SetReadDeadline(t));
    return SetWriteDeadline(t);
  }
};

// A half-closable stream (TCP, yamux): CloseWrite sends end of stream.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual Status CloseWrite() = 0;
};

// "connection cannot end its writing direction alone"
extern const Error ErrNoHalfClose;

// Ends c's writing direction when c can do that alone (ErrNoHalfClose when
// it cannot; the caller then closes it whole).
Status CloseWrite(Conn& c);

// Dials TCP to "host:port" honouring ctx's deadline and cancellation, trying
// each resolved address in turn ("dial tcp 127.0.0.1:1: connect: connection
// refused" reports the first failure). Name resolution itself is not
// interruptible. The conn has TCP_NODELAY set; its Write sends all of buf
// unless an error stops it (bytes already sent are returned first, the error
// comes with the next call), and never raises SIGPIPE.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address);

// What a dial may add to the plain one above.
struct DialOptions {
  // "tcp" tries every resolved address, "tcp4" and "tcp6" only those of that
  // family; errors name this network ("dial tcp6 ...").
  std::string network = "tcp";
  // Turns TCP keep-alive on: the first probe after this much idle time, then
  // one per period (whole seconds, at least one).
  std::optional<Duration> keep_alive;
  // Runs on each new socket before it connects, with "tcp4" or "tcp6" for
  // the socket's family and the address being tried. An error fails that
  // address, like a refused connect.
  std::function<Status(std::string_view network, std::string_view address, int fd)> control;
};
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address,
                                      const DialOptions& options);

// How a layer above makes its TCP connection (context, network "tcp",
// "host:port"): the system's dialing, an interface-bound one, or a test's.
using DialFunc = std::function<Result<std::unique_ptr<Conn>>(
    const Context& ctx, std::string_view network, std::string_view address)>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives, ctx ends (its Err) or Close (ErrClosed).
  virtual Result<std::unique_ptr<Conn>> Accept(const Context& ctx) = 0;
  virtual Status Close() = 0;
  virtual Addr LocalAddr() const = 0;
};

// Listens on "host:port" ("127.0.0.1:0" picks a free port).
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

// Splits "host:port" / "[v6]:port"; JoinHostPort adds brackets for IPv6.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// A connected pair of in-memory Conns for tests (like a socketpair, with
// deadlines). Implemented on a Unix socketpair.
Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> Pipe();

// The same pair for a child process: this side as a Conn, the other as a
// blocking descriptor for the child's standard streams (Command's StdinFd
// and StdoutFd), which the caller closes once the child has started.
Result<std::pair<std::unique_ptr<Conn>, UniqueFd>> ChildPipe();

// Applies ctx's deadline to conn and returns a guard that clears it again;
// also wakes the connection (sets a past deadline) if ctx is cancelled.
class DeadlineGuard {
 public:
  DeadlineGuard(Conn& conn, const Context& ctx, std::optional<MonoTime> extra = std::nullopt);
  ~DeadlineGuard();
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;

 private:
  Conn& conn_;
  Context::AfterFuncHandle wake_;
};

}  // namespace quarrix::base
