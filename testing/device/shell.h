// The device's shell service for tests, written from the wire records of a
// "shell" stream: an interactive /bin/sh on a real pseudo-terminal (sizes
// applied to it, the exit reported once the shell ends) and single commands
// run by fork and exec with the exit handshake. Fault knobs bend the
// device's side.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/record.h"
#include "testing/device/agent.h"

namespace quarrix::testing {

namespace shellwire {

// The peer's own copy of the shell records: shared code would hide the console's mistakes.

struct Open {
  uint16_t version = 0;
  std::string request_id;
  std::string term;
  uint32_t rows = 0;
  uint32_t cols = 0;
  std::string mode;
  std::vector<std::string> command;
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    return base::FieldList(F(1, "", &Open::version), F(2, "", &Open::request_id),
                           F(3, "", &Open::term), F(4, "", &Open::rows), F(5, "", &Open::cols),
                           F(6, "", &Open::mode, kOmitEmpty), F(7, "", &Open::command, kOmitEmpty));
  }
};

struct Answer {
  uint16_t version = 0;
  std::string request_id;
  bool accepted = false;
  std::string reason;
  std::string session_id;
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    return base::FieldList(F(1, "", &Answer::version), F(2, "", &Answer::request_id),
                           F(3, "", &Answer::accepted), F(4, "", &Answer::reason, kOmitEmpty),
                           F(5, "", &Answer::session_id, kOmitEmpty));
  }
};

struct Msg {
  uint16_t version = 0;
  std::string type;
  base::Bytes data;
  uint32_t rows = 0;
  uint32_t cols = 0;
  int32_t code = 0;
  int32_t signal = 0;
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    return base::FieldList(F(1, "", &Msg::version), F(2, "", &Msg::type),
                           F(3, "", &Msg::data, kOmitEmpty), F(4, "", &Msg::rows, kOmitEmpty),
                           F(5, "", &Msg::cols, kOmitEmpty), F(6, "", &Msg::code, kOmitEmpty),
                           F(7, "", &Msg::signal, kOmitEmpty));
  }
};

}  // namespace shellwire

struct DeviceShellFaults {
  std::optional<std::string> deny;  // refuses the open with this reason
  bool wrong_session = false;       // the open answer names another session
  bool stall = false;               // reads the open and never answers
  // Accepts the open, then reads nothing until ReleaseStalls; the
  // console's input backs up meanwhile.
  bool stall_after_open = false;
  // Goes away (a crash) after its first output, once the console's input
  // has ended, so that nothing the console still sends meets a closed stream.
  bool close_after_output = false;
  bool close_on_input = false;      // goes away when the first input arrives
  bool duplicate_exit = false;      // a command's exit is sent twice
  bool output_after_exit = false;   // a command's output follows its exit
  bool no_confirmation = false;     // closes after the exit acknowledgement and the input's end
  bool once = false;                // only the next stream takes these faults
};

// What single commands run with: a folder put first on PATH and extra
// NAME=value entries, over the test process's own environment.
struct DeviceExecEnvironment {
  std::string path_first;
  std::vector<std::string> extra;
};

class DeviceShell : public std::enable_shared_from_this<DeviceShell> {
 public:
  static std::shared_ptr<DeviceShell> Make() { return std::shared_ptr<DeviceShell>(new DeviceShell); }
  AgentStreamHandler Handler();
  // For the streams that start from now on.
  void SetFaults(const DeviceShellFaults& faults);
  // For the commands that start from now on. Each command runs in its own
  // process group, killed whole when its stream ends.
  void SetExecEnvironment(DeviceExecEnvironment env);
  // Commands running now, and the most that ran at once.
  size_t ActiveExecs() const;
  size_t PeakExecs() const;
  // Lets every stream held by stall_after_open read (and drop) again.
  void ReleaseStalls();

  // What the console sent, in order.
  std::vector<shellwire::Open> Opens() const;
  std::vector<std::string> Received() const;  // message types
  std::vector<std::pair<uint32_t, uint32_t>> Resizes() const;
  // Streams served to their end so far.
  size_t Finished() const;
  // Waits until pred holds over the received types; false after timeout.
  bool WaitReceived(const std::function<bool(const std::vector<std::string>&)>& pred,
                    base::Duration timeout) const;
  // Waits until the console sent this size; false after timeout.
  bool WaitResize(uint32_t rows, uint32_t cols, base::Duration timeout) const;

 private:
  DeviceShell() = default;
  void Serve(const AgentSession& s, base::Conn& conn);
  void Note(const shellwire::Msg& m);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  DeviceShellFaults faults_;
  std::vector<shellwire::Open> opens_;
  std::vector<std::string> received_;
  std::vector<std::pair<uint32_t, uint32_t>> resizes_;
  size_t finished_ = 0;
  DeviceExecEnvironment exec_env_;
  size_t active_execs_ = 0;
  size_t peak_execs_ = 0;
  bool released_ = false;
};

}  // namespace quarrix::testing
