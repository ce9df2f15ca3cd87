// The device's privileged-action service for tests, written from the wire
// records of a "privileged-action" stream, over a fake service manager:
// unit status, restarts that may fail, and journal tails with line limits
// and an output cap that truncates. Fault knobs bend the answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/record.h"
#include "testing/device/agent.h"

namespace quarrix::testing {

namespace privwire {

// The peer's own copy of the action records: shared code would hide the console's mistakes.

struct Request {
  uint16_t version = 0;
  std::string request_id;
  std::string action;
  std::string resource;
  uint16_t limit = 0;
  int64_t expires_at = 0;
  base::Bytes nonce;
  static constexpr auto Fields() {
    using base::F;
    return base::FieldList(F(1, "", &Request::version), F(2, "", &Request::request_id),
                           F(3, "", &Request::action), F(4, "", &Request::resource),
                           F(5, "", &Request::limit), F(6, "", &Request::expires_at),
                           F(7, "", &Request::nonce));
  }
};

struct Response {
  uint16_t version = 0;
  std::string request_id;
  bool ok = false;
  std::string code;
  int32_t exit_code = 0;
  std::string out;
  std::string err;
  bool truncated = false;
  static constexpr auto Fields() {
    using base::F;
    return base::FieldList(F(1, "", &Response::version), F(2, "", &Response::request_id),
                           F(3, "", &Response::ok), F(4, "", &Response::code),
                           F(5, "", &Response::exit_code), F(6, "", &Response::out),
                           F(7, "", &Response::err), F(8, "", &Response::truncated));
  }
};

}  // namespace privwire

struct FakeUnit {
  std::string active = "active (running)";
  bool restart_fails = false;
  std::vector<std::string> journal;  // oldest first
};

struct DevicePrivilegedFaults {
  bool wrong_request_id = false;  // answers for another request
  bool oversized = false;         // sends one byte more output than allowed
  bool stall = false;             // reads the request and never answers
  bool close_unanswered = false;  // closes the stream instead of answering
  // Fails every request with this reason code, whatever the action.
  std::optional<std::string> code;
};

class DevicePrivileged : public std::enable_shared_from_this<DevicePrivileged> {
 public:
  static constexpr size_t kOutputCap = 48 * 1024;

  static std::shared_ptr<DevicePrivileged> Make() {
    return std::shared_ptr<DevicePrivileged>(new DevicePrivileged);
  }
  AgentStreamHandler Handler();
  void SetFaults(const DevicePrivilegedFaults& faults);
  void SetUnit(const std::string& name, FakeUnit unit);

  std::vector<privwire::Request> Requests() const;
  int Restarts(const std::string& name) const;
  // Waits until n requests arrived; false after timeout.
  bool WaitRequests(size_t n, base::Duration timeout) const;

 private:
  DevicePrivileged() = default;
  void Serve(base::Conn& conn);
  privwire::Response Perform(const privwire::Request& req);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  DevicePrivilegedFaults faults_;
  std::map<std::string, FakeUnit> units_;
  std::map<std::string, int> restarts_;
  std::vector<privwire::Request> requests_;
};

}  // namespace quarrix::testing
