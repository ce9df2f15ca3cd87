// The console's half of a "tcp-forward" stream: one framed request naming
// an exact target, one framed answer, then the raw bytes of one forwarded
// connection in both directions until both have ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/protocol/stream_types.h"

namespace quarrix::tunnel {

inline constexpr std::string_view kStreamType = protocol::kStreamTCPForward;
inline constexpr uint16_t kVersion = 1;      // no idle interval
inline constexpr uint16_t kVersionIdle = 2;  // with an idle interval
inline constexpr uint32_t kMaxIdleSeconds = 7200;
inline constexpr size_t kMaxRequestID = 128;
// Both directions of one forwarded connection together.
inline constexpr int64_t kByteLimit = int64_t{1} << 30;
// The longest wait for the device's answer when ctx has no earlier deadline.
inline constexpr base::Duration kResponseTimeout = std::chrono::seconds(15);

struct Request {
  uint16_t Version = 0;
  std::string RequestID;
  std::string Target;
  uint32_t IdleSeconds = 0;

  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    return base::FieldList(
        F(1, "version", &Request::Version), F(2, "request_id", &Request::RequestID),
        F(3, "target", &Request::Target), F(4, "idle_seconds", &Request::IdleSeconds, kOmitEmpty));
  }
  bool operator==(const Request&) const = default;
};

struct Response {
  uint16_t Version = 0;
  bool OK = false;
  std::string Code;
  uint32_t IdleSeconds = 0;

  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    return base::FieldList(F(1, "version", &Response::Version), F(2, "ok", &Response::OK),
                           F(3, "code", &Response::Code),
                           F(4, "idle_seconds", &Response::IdleSeconds, kOmitEmpty));
  }
  bool operator==(const Response&) const = default;
};

// "TCP forward exceeded session byte limit"
extern const base::Error ErrByteLimit;

// An IP address and port written exactly as their standard text form
// ("127.0.0.1:22", "[::1]:5432"); host names, leading zeros and long IPv6
// forms are not.
bool CanonicalAddress(std::string_view address);

// A child of ctx whose forwards stop at limit bytes; it only ever lowers
// kByteLimit.
base::Context WithByteLimit(const base::Context& ctx, int64_t limit);
int64_t ByteLimit(const base::Context& ctx);

struct Transfer {
  int64_t Sent = 0;      // written to the stream
  int64_t Received = 0;  // written to the local connection
  base::Status Status;   // the counts come with every error too
};

// Asks the device behind stream to connect to target and bridges local to
// it. The idle interval of ctx (streamlife::Idle), if any, goes to the
// device and ends the forward after that long without traffic. The caller
// closes both connections afterwards.
Transfer Client(const base::Context& ctx, base::Conn& local, base::Conn& stream,
                std::string_view request_id, std::string_view target);

}  // namespace quarrix::tunnel
