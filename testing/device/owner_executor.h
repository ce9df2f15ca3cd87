// The device's native owner executor for tests: reads the start record of
// an "owner-native" stream, checks it as the device does, answers with a
// ready record and then serves the requested operation. Knobs bend the
// answer.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/ownerexec/protocol.h"
#include "testing/device/agent.h"

namespace quarrix::testing {

struct OwnerExecutorOptions {
  std::string account;                    // the owner account the device grants
  std::optional<std::string> refuse;      // sent as the ready record's error
  std::optional<uint16_t> version;        // answered instead of the start's
  std::optional<std::string> session_id;  // answered instead of the start's
  bool file_audit = false;                // sets the ready record's flag
  bool silent = false;                    // reads the start and never answers
  AgentStreamHandler next;                // serves the stream after a ready
};

// What the executor saw: each start and the result of its check.
struct OwnerExecutorLog {
  mutable std::mutex mu;
  std::vector<ownerexec::Start> starts;
  std::vector<std::string> refusals;  // empty text: accepted
};

AgentStreamHandler OwnerExecutor(OwnerExecutorOptions opts, std::shared_ptr<OwnerExecutorLog> log);

}  // namespace quarrix::testing
