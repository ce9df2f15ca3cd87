// Private to relay*.cpp: the server side of HTTP/1.1 request heads and of
// WebSocket framing (RFC 6455), written from the wire format.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/conn.h"

namespace quarrix::testing {

struct RelayHTTPRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (ignoring case), or "".
  std::string Header(std::string_view name) const;
  // Every header of that name joined with ", ".
  std::string AllHeaders(std::string_view name) const;
};

namespace relaydetail {

inline constexpr size_t kMaxRequestHead = 16 * 1024;

// Reads one request head; bytes that arrived after it go to leftover.
base::Result<RelayHTTPRequest> ReadRequest(base::Conn& conn, std::string& leftover);

// A complete response with a text body and "Connection: close".
std::string ErrorResponse(int status, std::string_view body);
std::string JSONResponse(int status, std::string_view body);
std::string StatusText(int status);

// Whether the comma-separated header value holds token (ignoring case).
bool HasToken(std::string_view value, std::string_view token);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// A server frame (unmasked).
std::string Frame(uint8_t opcode, std::string_view payload, bool fin = true);
std::string CloseFrame(uint16_t code, std::string_view reason);

struct FrameHeader {
  bool fin = false;
  uint8_t rsv = 0;
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  std::array<uint8_t, 4> mask{};
};

// Reads client frames: the header, then the payload in pieces, unmasked.
class FrameReader {
 public:
  FrameReader(base::Conn& conn, std::string leftover)
      : conn_(conn), leftover_(std::move(leftover)) {}
  base::Result<FrameHeader> Next();
  // Up to buf.size() bytes of the current payload; 0 at its end.
  base::Result<size_t> Payload(base::MutableByteView buf);
  // The rest of a payload of at most `limit` bytes.
  base::Result<std::string> PayloadAll(size_t limit);

 private:
  base::Result<size_t> ReadSome(base::MutableByteView buf);
  base::Status ReadExact(base::MutableByteView buf);

  base::Conn& conn_;
  std::string leftover_;
  size_t leftover_pos_ = 0;
  FrameHeader cur_;
  uint64_t remaining_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace relaydetail
}  // namespace quarrix::testing
