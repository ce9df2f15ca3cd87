// The records of a "privileged-action" stream: one request for one action
// on one service unit, one response with its outcome and output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/stream_types.h"

namespace quarrix::privileged {

inline constexpr std::string_view kStreamType = protocol::kStreamPrivilegedAction;
inline constexpr uint16_t kVersion = 1;
inline constexpr std::string_view kActionStatus = "service.status";
inline constexpr std::string_view kActionRestart = "service.restart";
inline constexpr std::string_view kActionJournalTail = "journal.tail";
inline constexpr base::Duration kMaxLifetime = std::chrono::seconds(120);
inline constexpr uint16_t kMaxJournalLines = 500;
inline constexpr size_t kNonceSize = 32;
inline constexpr size_t kMaxUnitPrefix = 128;
// Standard output and standard error together.
inline constexpr size_t kMaxOutput = 49152;

struct Request {
  uint16_t Version = 0;
  std::string RequestID;
  std::string Action;
  std::string Resource;
  uint16_t Limit = 0;
  int64_t ExpiresAtUnix = 0;
  base::Bytes Nonce;

  static constexpr auto Fields() {
    using base::F;
    using R = Request;
    return base::FieldList(F(1, "version", &R::Version), F(2, "request_id", &R::RequestID),
                           F(3, "action", &R::Action), F(4, "resource", &R::Resource),
                           F(5, "limit", &R::Limit), F(6, "expires_at_unix", &R::ExpiresAtUnix),
                           F(7, "nonce", &R::Nonce));
  }
  bool operator==(const Request&) const = default;
};

struct Response {
  uint16_t Version = 0;
  std::string RequestID;
  bool OK = false;
  std::string Code;
  int32_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool Truncated = false;

  static constexpr auto Fields() {
    using base::F;
    using R = Response;
    return base::FieldList(F(1, "version", &R::Version), F(2, "request_id", &R::RequestID),
                           F(3, "ok", &R::OK), F(4, "code", &R::Code),
                           F(5, "exit_code", &R::ExitCode), F(6, "stdout", &R::Stdout),
                           F(7, "stderr", &R::Stderr), F(8, "truncated", &R::Truncated));
  }
  bool operator==(const Response&) const = default;
};

// The detail of a failed action's error: the device's whole response.
struct RemoteError {
  Response response;
};

bool IsSupportedAction(std::string_view action);

// A new request that expires lifetime from now.
base::Result<Request> NewRequest(std::string_view action, std::string_view resource,
                                 uint16_t limit, base::Duration lifetime);

// Checks req at now; the zero time stands for the current time.
base::Status ValidateRequest(base::WallTime now, const Request& req);

}  // namespace quarrix::privileged
