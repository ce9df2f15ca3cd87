// One QUIC connection (RFC 9000, TLS per RFC 9001) over a datagram path,
// with one bidirectional stream.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/ipaddr.h"
#include "internal/session/connection.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::transport::icequic {

// The datagram path under QUIC. Datagrams arrive on the path's own reader
// thread, a batch at a time, and are handed to QUIC there: no thread sits
// between the socket and the connection.
class packetPath {
 public:
  virtual ~packetPath() = default;
  // A batch of datagrams; an empty batch means the path has closed.
  using Receiver = std::function<void(std::span<const base::ByteView> datagrams)>;
  // Starts delivery, with what arrived before first; an empty receiver stops
  // it and returns once no call is running. Never called with QUIC's lock held.
  virtual void SetReceiver(Receiver r) = 0;
  // Datagrams laid end to end, each `segment` bytes but the last, all to `to`.
  virtual base::Status WriteBatch(base::ByteView data, size_t segment, const base::IPPort& to) = 0;
  virtual base::IPPort LocalAddr() const = 0;
  virtual base::IPPort RemoteAddr() const = 0;
};

struct quicSettings {
  base::Duration handshake_timeout = std::chrono::seconds(3);
  base::Duration idle_timeout = std::chrono::seconds(45);
  base::Duration keep_alive = std::chrono::seconds(15);
  uint64_t peer_bidi_streams = 1;
  uint64_t peer_uni_streams = 0;
  uint64_t stream_window = 256 * 1024;
  uint64_t max_stream_window = 1024 * 1024;
  uint64_t connection_window = 256 * 1024;
  uint64_t max_connection_window = 1024 * 1024;
  size_t packet_size = 1200;
};

// Failures of the handshake that mean no packets got through in time.
extern const base::Error ErrQUICHandshakeTimeout;

class quicConnection {
 public:
  ~quicConnection();
  // The client side, with an SSL object made from the pinned profile.
  static base::Result<std::unique_ptr<quicConnection>> Dial(const base::Context& ctx,
                                                            std::unique_ptr<packetPath> path,
                                                            tls::cryptoutil::SSLPtr ssl,
                                                            const quicSettings& s = {});
  // The server side: waits for a client's first packet.
  static base::Result<std::unique_ptr<quicConnection>> Accept(const base::Context& ctx,
                                                              std::unique_ptr<packetPath> path,
                                                              tls::cryptoutil::SSLPtr ssl,
                                                              const quicSettings& s = {});

  base::Status OpenStream(const base::Context& ctx);
  base::Status AcceptStream(const base::Context& ctx);

  base::Result<size_t> Read(base::MutableByteView buf, std::optional<base::MonoTime> deadline);
  base::Result<size_t> Write(base::ByteView data, std::optional<base::MonoTime> deadline);
  // Interrupts calls blocked in Read or Write so they re-check their deadlines.
  void WakeStream();
  // Sends CONNECTION_CLOSE with an application code once; later calls do nothing.
  void Close(uint64_t code, std::string_view reason);

  session::TLSState ConnectionState() const;
  base::IPPort LocalAddr() const;
  base::IPPort RemoteAddr() const;

  struct Impl;

 private:
  explicit quicConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarrix::transport::icequic
