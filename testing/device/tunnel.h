// The device's half of "tcp-forward" streams for tests, written from the
// wire records: one framed request naming a target, one framed answer,
// then the raw bytes of one TCP connection to that target, half-closed in
// each direction as its sender finishes. Only loopback targets that the
// grant lists are connected. Plugs into the test agent as the handler of
// "tcp-forward" streams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/record.h"
#include "testing/device/agent.h"

namespace quarrix::testing {

namespace tunnelwire {

// The peer's own copy of the tcp-forward records: shared code would hide the console's mistakes.

struct Request {
  uint16_t version = 0;
  std::string request_id;
  std::string target;
  uint32_t idle_seconds = 0;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Request::version), base::F(2, "", &Request::request_id),
                           base::F(3, "", &Request::target),
                           base::F(4, "", &Request::idle_seconds, base::kOmitEmpty));
  }
};

struct Response {
  uint16_t version = 0;
  bool ok = false;
  std::string code;
  uint32_t idle_seconds = 0;

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "", &Response::version), base::F(2, "", &Response::ok),
                           base::F(3, "", &Response::code),
                           base::F(4, "", &Response::idle_seconds, base::kOmitEmpty));
  }
};

}  // namespace tunnelwire

struct DeviceTunnelFaults {
  // Reads the request and never answers, until the console ends the stream.
  bool stall_before_response = false;
  // Closes the whole stream once this many bytes went to the console.
  std::optional<int64_t> close_after_bytes;
  // The answer names another version and idle interval than the request:
  // the only identifying fields a tunnel answer carries.
  bool mismatched_answer = false;
};

// One request as the device saw it, and what it answered.
struct DeviceTunnelRequest {
  tunnelwire::Request request;
  std::string session_id;
  std::string code;  // empty when accepted
};

class DeviceTunnel {
 public:
  // targets: the exact addresses the pairing grants.
  explicit DeviceTunnel(std::vector<std::string> targets) : targets_(std::move(targets)) {}

  AgentStreamHandler Handler();
  void SetFaults(const DeviceTunnelFaults& faults);
  // Connections to requested go to actual instead, as a device whose own
  // service runs elsewhere in the test; the grant is still checked on the
  // requested text.
  void Remap(std::string requested, std::string actual);

  std::vector<DeviceTunnelRequest> Requests() const;
  // Waits until n requests have been read; false on timeout.
  bool WaitRequests(size_t n, base::Duration timeout) const;
  // Forwards running now, and whether every one has ended within timeout.
  size_t Active() const;
  bool WaitIdle(base::Duration timeout) const;

 private:
  void Serve(const AgentSession& s, base::Conn& stream);
  // The reason code for a refused request; empty when it may go ahead.
  std::string Check(const tunnelwire::Request& req) const;

  const std::vector<std::string> targets_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  DeviceTunnelFaults faults_;
  std::map<std::string, std::string> remap_;
  std::vector<DeviceTunnelRequest> requests_;
  size_t active_ = 0;
};

}  // namespace quarrix::testing
