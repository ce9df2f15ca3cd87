// UDP datagrams in batches. Linux: recvmmsg and sendmmsg, with UDP
// segmentation offload (one send carries many datagrams) and receive
// coalescing (one received message holds many datagrams of one sender).
// Like the calls in sys.h, each returns what the system call does and
// leaves errno set on failure.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quarrix::base::sys {

// Turns receive coalescing on: 0 when on, -1 where the system has none.
int EnableReceiveCoalescing(int fd);

// One message of a batch receive: filled into buf (cap bytes); holds len
// bytes, and, when segment is not 0, datagrams of segment bytes laid end to
// end (the last may be shorter).
struct DatagramSlot {
  void* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;
  size_t segment = 0;
  sockaddr_storage from{};
  socklen_t from_len = 0;
};
// Blocks for the first message, then takes what else has arrived, up to
// count; the number filled, or -1.
int ReceiveDatagrams(int fd, DatagramSlot* slots, size_t count);

// Sends len bytes as datagrams of segment bytes each (the last may be
// shorter) to `to`, in as few system calls as the system allows. *offload
// says whether to try segmentation offload; it is cleared when the system
// refuses it, so the caller's next batch goes without. 0, or -1.
int SendDatagrams(int fd, const void* data, size_t len, size_t segment, const sockaddr* to,
                  socklen_t to_len, bool* offload);

}  // namespace quarrix::base::sys
