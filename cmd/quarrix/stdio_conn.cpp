/*
 * Makes two plain descriptors behave as a connection with deadlines and a close that can interrupt
 * a blocked call. Reads and writes try the system call first and wait only when it would block,
 * then start over and look at the flags and deadline again. Each direction has its own lock, so
 * one can block while the other moves data. Closing or changing a deadline takes neither of these
 * locks, and a wake signal makes the waiting side notice the change.
 */
#include "cmd/quarrix/stdio_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quarrix::cli {

namespace {

// A blocking read or write could not be interrupted; with this flag the waiting happens in Wait,
// which also watches the wake descriptor.
base::Status NonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Errorf("stdio: %w", base::ErrnoError(errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<StdioConn>> StdioConn::Make(int in, int out) {
  std::unique_ptr<StdioConn> c(new StdioConn());
  // Stored before the steps that can fail, so an early return still closes both descriptors
  // through the destructor.
  c->in_ = in;
  c->out_ = out;
  TRY(NonBlocking(in));
  TRY(NonBlocking(out));
  c->read_wake_ = TRY(base::conndetail::WakeFd::Make());
  c->write_wake_ = TRY(base::conndetail::WakeFd::Make());
  return c;
}

StdioConn::~StdioConn() {
  base::IgnoreError(Close());
  // Close has woken both directions; holding both locks means no call is still using a descriptor
  // when it is closed.
  std::scoped_lock lk(read_mu_, write_mu_);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0 && out_ != in_) ::close(out_);
}

base::Result<size_t> StdioConn::Wait(int fd, short events, std::optional<base::MonoTime> deadline,
                                     const base::conndetail::WakeFd& wake) {
  const auto ready = TRY(base::conndetail::WaitFd(fd, events, wake, deadline));
  if (ready == base::conndetail::Ready::kTimeout) return base::ErrDeadlineExceeded;
  // The zero is not a byte count; it tells the caller to try again, whether the descriptor is
  // ready or a wake came.
  return 0;
}

base::Result<size_t> StdioConn::Read(base::MutableByteView buf) {
  std::lock_guard lk(read_mu_);
  while (true) {
    if (closed_) return base::ErrClosed;
    std::optional<base::MonoTime> deadline;
    {
      std::lock_guard dl(deadline_mu_);
      // Copied afresh on each pass, so a deadline changed during a wait takes effect after the
      // wake.
      deadline = read_deadline_;
    }
    if (deadline && base::MonoClock::now() >= *deadline) return base::ErrDeadlineExceeded;
    const ssize_t n = ::read(in_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::ErrEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Errorf("read stdin: %w", base::ErrnoError(errno));
    TRY(Wait(in_, POLLIN, deadline, read_wake_));
  }
}

base::Result<size_t> StdioConn::Write(base::ByteView buf) {
  std::lock_guard lk(write_mu_);
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_ || write_closed_) return base::ErrClosed;
    std::optional<base::MonoTime> deadline;
    {
      std::lock_guard dl(deadline_mu_);
      deadline = write_deadline_;
    }
    if (deadline && base::MonoClock::now() >= *deadline) return base::ErrDeadlineExceeded;
    const ssize_t n = ::write(out_, buf.data() + done, buf.size() - done);
    if (n > 0) {
      // A pipe may take only part of the data: with 10 bytes and 4 taken, the next pass offers the
      // remaining 6.
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Errorf("write stdout: %w", base::ErrnoError(errno));
    TRY(Wait(out_, POLLOUT, deadline, write_wake_));
  }
  return done;
}

base::Status StdioConn::CloseWrite() {
  // The flag and the signal must come before the lock, because a blocked Write holds it and leaves
  // only once it sees them.
  if (write_closed_.exchange(true)) return base::Ok();
  write_wake_.Signal();
  std::lock_guard lk(write_mu_);
  // A descriptor shared with the reading side stays open for reads; the flag alone then stops
  // further writes.
  if (out_ >= 0 && out_ != in_) {
    ::close(out_);
    out_ = -1;
  }
  return base::Ok();
}

base::Status StdioConn::Close() {
  // Descriptors are left open here, since a running call may still use them; the destructor closes
  // them.
  if (closed_.exchange(true)) return base::Ok();
  read_wake_.Signal();
  write_wake_.Signal();
  return base::Ok();
}

base::Status StdioConn::SetReadDeadline(std::optional<base::MonoTime> t) {
  {
    std::lock_guard dl(deadline_mu_);
    read_deadline_ = t;
  }
  read_wake_.Signal();
  return base::Ok();
}

base::Status StdioConn::SetWriteDeadline(std::optional<base::MonoTime> t) {
  {
    std::lock_guard dl(deadline_mu_);
    write_deadline_ = t;
  }
  write_wake_.Signal();
  return base::Ok();
}

}  // namespace quarrix::cli
