// The client end of a WebSocket (RFC 6455) over any base::Conn, seen as a
// byte stream: each Write goes out as one binary message and Read returns
// the payloads of incoming binary messages in order, across message
// boundaries, in pieces no larger than the caller's buffer, so a message of
// any size is never held whole.
//
// Incoming pings are answered and pongs ignored; a close frame ends the
// stream (EOF for status 1000, 1001 or none, else an error naming the
// status) after it is answered; a text message fails the connection with
// status 1003. A deadline that expires during a Read or Write fails the
// connection, since the framing cannot resume part way.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/conn.h"

namespace quarrix::transport::wss::detail {

struct UpgradeRequest {
  std::string host;    // the Host header: the URL's host and port as written
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string subprotocol;  // the one offered
};

struct UpgradeError {
  int status = 0;  // the server's HTTP status when it answered, else 0
  base::Error err;
};

class WebSocketConn final : public base::Conn {
 public:
  ~WebSocketConn() override;

  // The subprotocol the server chose ("" when none).
  const std::string& Subprotocol() const;

  // Sends a close frame with code and reason (unless the connection has
  // already failed or a Write is stuck) and closes the carrier.
  base::Status CloseWith(uint16_t code, std::string_view reason);

  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Result<size_t> Write(base::ByteView buf) override;
  base::Status Close() override { return CloseWith(1000, ""); }
  base::Addr LocalAddr() const override;
  base::Addr RemoteAddr() const override;
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override;
  base::Status SetWriteDeadline(std::optional<base::MonoTime> t) override;

  struct Impl;

 private:
  friend std::expected<std::unique_ptr<WebSocketConn>, UpgradeError> Upgrade(
      const base::Context&, std::unique_ptr<base::Conn>, const UpgradeRequest&);
  explicit WebSocketConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the opening handshake over carrier under ctx's deadline and
// cancellation. No compression extension is offered.
std::expected<std::unique_ptr<WebSocketConn>, UpgradeError> Upgrade(
    const base::Context& ctx, std::unique_ptr<base::Conn> carrier, const UpgradeRequest& req);

}  // namespace quarrix::transport::wss::detail
