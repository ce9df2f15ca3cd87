/*
 * Checks the records of a shell stream and reports the first rule broken. An open request passes
 * the checks common to both versions first; then version 1 must leave mode and command empty,
 * while version 2 must carry them. Messages are checked by type, and the functions keep no state.
 */
#include "internal/terminal/protocol.h"

#include <algorithm>

namespace quarrix::terminal {

namespace {

bool LowerHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool ValidTerm(std::string_view t) {
  // The range 0x21 to 0x7e leaves out spaces and control characters. Bytes above 0x7f fail whether
  // char is signed or not.
  return !t.empty() && t.size() <= kMaxTermLength &&
         std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace

bool validateSize(uint32_t rows, uint32_t cols) {
  return rows >= 1 && rows <= kMaxDimension && cols >= 1 && cols <= kMaxDimension;
}

base::Status validateOpenRequest(const OpenRequest& req) {
  if (!LowerHex32(req.RequestID)) return base::Error("invalid shell open request");
  if (!ValidTerm(req.Term)) return base::Error("invalid terminal type");
  if (!validateSize(req.Rows, req.Cols)) return base::Error("invalid terminal dimensions");
  if (req.Version == kShellVersion) {
    if (!req.Mode.empty() || !req.Command.empty()) {
      return base::Error("shell v1 request contains unsupported fields");
    }
    return base::Ok();
  }
  if (req.Version != kExecVersion) return base::Error("unsupported terminal open version");
  if (req.Mode != kModeExec) return base::Error("exec v2 request has invalid mode");
  if (req.Command.empty() || req.Command.size() > kMaxArguments) {
    return base::Error("invalid exec command");
  }
  size_t total = 0;
  for (size_t i = 0; i < req.Command.size(); i++) {
    const std::string& arg = req.Command[i];
    // Only the program name must be non-empty; later arguments may be. A zero byte would cut an
    // argument short as a C string.
    if ((i == 0 && arg.empty()) || arg.find('\0') != std::string::npos) {
      return base::Error("invalid exec argument");
    }
    // The limit applies to the sum without separators: 65,000 and 537 bytes make 65,537 and fail
    // at the second argument.
    total += arg.size();
    if (total > kMaxCommandBytes) return base::Error("exec command exceeds limit");
  }
  return base::Ok();
}

base::Status validateServerMessage(const Message& msg) {
  if (msg.Version != kMessageVersion) return base::Error("unsupported shell message version");
  if (msg.Type == kTypeExit || msg.Type == kTypeExitConfirmed) {
    // The exit code and signal are not checked, so every value passes.
    if (!msg.Data.empty() || msg.Rows != 0 || msg.Cols != 0) {
      return base::Error("invalid shell exit message");
    }
    return base::Ok();
  }
  if (msg.Type == kTypeOutput || msg.Type == kTypeStderr) {
    if (msg.Data.empty() || msg.Data.size() > kMaxOutputChunk) {
      return base::Error("invalid shell output message");
    }
    return base::Ok();
  }
  return base::Error("unknown shell server message");
}

}  // namespace quarrix::terminal
