// The records of a "shell" stream: the open request and its answer, then
// messages both ways until the device reports the exit (and, for a single
// command, the exit handshake completes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/protocol/stream_types.h"

namespace quarrix::terminal {

inline constexpr std::string_view kStreamType = protocol::kStreamShell;

// The open version selects the kind of session: 1 for an interactive shell, 2 for a single
// command. Messages have their own version, which is 1 in both kinds.
inline constexpr uint16_t kShellVersion = 1;
inline constexpr uint16_t kExecVersion = 2;
inline constexpr uint16_t kMessageVersion = 1;
inline constexpr std::string_view kModeExec = "exec";

// The first four types go from console to device and the last four come back;
// validateServerMessage accepts only the latter.
inline constexpr std::string_view kTypeInput = "input";
inline constexpr std::string_view kTypeEOF = "eof";
inline constexpr std::string_view kTypeResize = "resize";
inline constexpr std::string_view kTypeExitAck = "exit-ack";
inline constexpr std::string_view kTypeOutput = "output";
inline constexpr std::string_view kTypeStderr = "stderr";
inline constexpr std::string_view kTypeExit = "exit";
inline constexpr std::string_view kTypeExitConfirmed = "exit-confirmed";

// These limits are inclusive: a value equal to one still passes. The command limit counts the
// bytes of all arguments together.
inline constexpr size_t kMaxTermLength = 64;
inline constexpr uint32_t kMaxDimension = 4096;
inline constexpr size_t kMaxArguments = 256;
inline constexpr size_t kMaxCommandBytes = 65536;
// The largest data of one input message; longer input is split over several messages.
inline constexpr size_t kMaxInputChunk = 16384;
inline constexpr size_t kMaxOutputChunk = 32768;
inline constexpr base::Duration kOpenTimeout = std::chrono::seconds(15);

// Used as a pair: if only rows or only columns are given, both defaults apply.
inline constexpr uint32_t kDefaultRows = 24;
inline constexpr uint32_t kDefaultCols = 80;
inline constexpr std::string_view kDefaultTerm = "xterm-256color";

// The console's first record. RequestID is 32 lower-case hex digits, and the answer must repeat
// it.
struct OpenRequest {
  uint16_t Version = 0;
  std::string RequestID;
  std::string Term;
  uint32_t Rows = 0;
  uint32_t Cols = 0;
  std::string Mode;
  // The program name followed by its arguments, kept as separate strings. It must be empty in a
  // version 1 request.
  std::vector<std::string> Command;

  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    using R = OpenRequest;
    return base::FieldList(F(1, "version", &R::Version), F(2, "request_id", &R::RequestID),
                           F(3, "term", &R::Term), F(4, "rows", &R::Rows), F(5, "cols", &R::Cols),
                           F(6, "mode", &R::Mode, kOmitEmpty),
                           F(7, "command", &R::Command, kOmitEmpty));
  }
  bool operator==(const OpenRequest&) const = default;
};

// The device's answer. Version, RequestID and SessionID must all match the console's session,
// otherwise the open fails even if Accepted is true.
struct OpenResponse {
  uint16_t Version = 0;
  std::string RequestID;
  bool Accepted = false;
  // Becomes part of the error text when the request is refused, as in "shell request denied:
  // shell-disabled".
  std::string ReasonCode;
  std::string SessionID;

  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    using R = OpenResponse;
    return base::FieldList(F(1, "version", &R::Version), F(2, "request_id", &R::RequestID),
                           F(3, "accepted", &R::Accepted),
                           F(4, "reason_code", &R::ReasonCode, kOmitEmpty),
                           F(5, "session_id", &R::SessionID, kOmitEmpty));
  }
  bool operator==(const OpenResponse&) const = default;
};

// One record serves all types in both directions, and the type decides which fields count: Data
// for input and output, Rows and Cols for a resize, ExitCode and Signal for an exit. Fields that a
// type does not use stay zero or empty.
struct Message {
  uint16_t Version = 0;
  std::string Type;
  base::Bytes Data;
  uint32_t Rows = 0;
  uint32_t Cols = 0;
  int32_t ExitCode = 0;
  int32_t Signal = 0;

  // Everything but the version and type is marked kOmitEmpty, as most types use only a few of the
  // fields.
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    using R = Message;
    return base::FieldList(F(1, "version", &R::Version), F(2, "type", &R::Type),
                           F(3, "data", &R::Data, kOmitEmpty), F(4, "rows", &R::Rows, kOmitEmpty),
                           F(5, "cols", &R::Cols, kOmitEmpty),
                           F(6, "exit_code", &R::ExitCode, kOmitEmpty),
                           F(7, "signal", &R::Signal, kOmitEmpty));
  }
  bool operator==(const Message&) const = default;
};

// The console's own open request, checked before it is sent.
base::Status validateOpenRequest(const OpenRequest& req);
// Every message from the device after the open.
base::Status validateServerMessage(const Message& msg);
// Rows and columns of 1 to 4,096.
bool validateSize(uint32_t rows, uint32_t cols);

}  // namespace quarrix::terminal
