// The operating-system calls under base's sockets, poll wake-ups and
// randomness. Each returns what the system call does (a descriptor or -1,
// 0 or -1, a count or -1) and leaves errno set on failure, so base keeps
// one error style whatever the platform.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quarrix::base::sys {

// A descriptor that poll reports readable once Signal is called, until
// Drain. Linux: one eventfd; macOS: a pipe.
struct WakeFds {
  int poll_fd = -1;    // watched for POLLIN
  int signal_fd = -1;  // written by Signal; may equal poll_fd
};
int OpenWake(WakeFds& out);
void SignalWake(const WakeFds& w);
void DrainWake(const WakeFds& w);
void CloseWake(WakeFds& w);

// A non-blocking, close-on-exec stream socket whose writes never raise
// SIGPIPE.
int StreamSocket(int family);
// A connected non-blocking, close-on-exec Unix stream socket pair.
int StreamSocketPair(int fds[2]);
// Accepts one connection as a non-blocking, close-on-exec socket.
int AcceptStream(int listen_fd);
// Sends without blocking and without SIGPIPE.
ssize_t SendNoSignal(int fd, const void* buf, size_t len);
// TCP keep-alive on, first probe after idle_secs and then every idle_secs.
int SetKeepAlive(int fd, int idle_secs);

// A close-on-exec descriptor that poll reports readable once the child pid
// has ended (Linux: a pidfd; macOS: a kqueue watching the exit), or -1.
int ProcessExitFd(pid_t pid);

// The user id of a connected Unix socket's peer, as recorded at connect.
int PeerUID(int fd, uint32_t* uid);
// Starts writing the file's dirty pages in [offset, offset + len) to disk
// without waiting, so a later fsync finds little left to do. Linux:
// sync_file_range; macOS has no such call and does nothing.
int StartWriteback(int fd, int64_t offset, int64_t len);
// Fills buf from the kernel's random source; the count filled (all of len
// unless interrupted), or -1.
ssize_t Random(void* buf, size_t len);

}  // namespace quarrix::base::sys
