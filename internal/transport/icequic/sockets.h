// Candidate UDP sockets: which local addresses, which ports, and the
// interface-bound network layer they are opened on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/ipaddr.h"
#include "internal/base/netif.h"
#include "internal/transport/icequic/icequic.h"
#include "internal/transport/icequic/steps.h"

namespace quarrix::transport::icequic {

inline constexpr size_t kMaxLocalAddresses = 4;

// Opening a socket on a port that is taken; the port search moves on.
extern const base::Error ErrAddressInUse;

// One bound UDP socket. Reads block until a datagram arrives or the socket
// closes; Close may come from any thread.
class UDPSocket {
 public:
  virtual ~UDPSocket() = default;
  struct Datagram {
    size_t size = 0;
    base::IPPort from;
  };
  virtual base::Result<Datagram> ReadFrom(base::MutableByteView buf) = 0;
  virtual base::Status WriteTo(base::ByteView data, const base::IPPort& to) = 0;
  virtual base::Status Close() = 0;
  virtual base::IPPort LocalAddr() const = 0;

  // One message of a batch read: `size` bytes into its buffer, holding
  // datagrams of `segment` bytes end to end (the last may be shorter) when
  // the system coalesced them, else one datagram (segment 0).
  struct Message {
    base::MutableByteView buf;
    size_t size = 0;
    size_t segment = 0;
    base::IPPort from;
  };
  // Blocks for the first message, then takes what else has arrived; the
  // number of messages filled. One at a time unless the socket does better.
  virtual base::Result<size_t> ReadBatch(std::span<Message> out);
  // True when one message may hold many datagrams: its buffer should then
  // take 64 KiB.
  virtual bool Coalesces() const { return false; }
  // Datagrams laid end to end, each `segment` bytes but the last (0: one
  // datagram), all to `to`. One at a time unless the socket does better.
  virtual base::Status WriteBatch(base::ByteView data, size_t segment, const base::IPPort& to);
};

// A plain UDP socket bound to local (no interface binding).
base::Result<std::unique_ptr<UDPSocket>> ListenPlainUDP(const base::IPPort& local);

// The ICE agent's network layer: the interface list read once when made, and
// UDP sockets bound to the interface that owns their address.
class interfaceNetwork {
 public:
  // Seams for tests: the interface table, opening a socket, pinning it to an
  // interface, and the local address the system would use towards a peer.
  struct Platform {
    std::function<base::Result<std::unique_ptr<UDPSocket>>(const base::IPPort&)> listen;
    std::function<base::Status(UDPSocket&, unsigned index)> bind_interface;
    std::function<base::Result<base::IP>(const base::IPPort&)> route;
  };
  interfaceNetwork(std::vector<base::NetInterface> interfaces, Platform platform);

  const std::vector<base::NetInterface>& Interfaces() const { return interfaces_; }
  base::Result<std::unique_ptr<UDPSocket>> ListenUDP(std::string_view network,
                                                     const base::IPPort& local) const;
  base::Result<unsigned> interfaceIndex(const base::IP& ip) const;
  base::Result<base::IP> RouteAddress(const base::IPPort& to) const { return platform_.route(to); }

 private:
  std::vector<base::NetInterface> interfaces_;
  Platform platform_;
};

// The layer over this machine's interfaces.
base::Result<std::shared_ptr<interfaceNetwork>> platformNetwork();

// The ordered, bounded local addresses for candidate sockets.
base::Result<std::vector<base::IP>> candidateAddresses(const interfaceNetwork& net,
                                                       const std::vector<STUNServer>& stun,
                                                       const Options& opts);
std::vector<base::IP> boundedAddresses(const std::vector<base::IP>& ordered, uint16_t version);

// Opens a socket on local_port, or with 0 on the first free port of
// 8501-8599 from random_start onwards.
base::Result<std::unique_ptr<UDPSocket>> listenCandidateUDPWithPort(const interfaceNetwork& net,
                                                                    const base::IP& ip,
                                                                    uint16_t local_port,
                                                                    uint16_t random_start);

// The socket itself while debug records are not wanted; otherwise a wrapper
// that counts datagrams per remote IP and logs the totals when it closes.
std::unique_ptr<UDPSocket> traceSocket(std::unique_ptr<UDPSocket> s);

}  // namespace quarrix::transport::icequic
