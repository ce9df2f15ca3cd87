// Host operations: one read-only command or collector on a device, admitted
// one per device and four devices at once, with capped output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace quarrix::desktop {

// The result of one command on a device, as host operations report it.
struct HostCommandResult {
  std::string Instance;
  std::string Stdout;
  std::string Stderr;
  int32_t ExitCode = 0;
  std::string CheckedAt;
  bool Truncated = false;
  std::string ExecutionMode;
  static constexpr auto Fields() {
    using base::J;
    using R = HostCommandResult;
    return base::FieldList(J("instance", &R::Instance), J("stdout", &R::Stdout),
                           J("stderr", &R::Stderr), J("exit_code", &R::ExitCode),
                           J("checked_at", &R::CheckedAt), J("truncated", &R::Truncated),
                           J("execution_mode", &R::ExecutionMode));
  }
  bool operator==(const HostCommandResult&) const = default;
};

// A panel: the structured form of a snapshot section, with the raw result.
struct HostPanel {
  std::string Schema;
  std::string Section;
  std::string Backend;
  std::vector<std::string> Columns;
  std::vector<std::map<std::string, std::string>> Rows;
  HostCommandResult Result;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using P = HostPanel;
    return base::FieldList(J("schema", &P::Schema), J("section", &P::Section),
                           J("backend", &P::Backend), J("columns", &P::Columns),
                           J("rows", &P::Rows), J("result", &P::Result),
                           J("error", &P::Error, base::kJSONOmitEmpty));
  }
  bool operator==(const HostPanel&) const = default;
};

// A host change the owner asks for from a panel.
struct HostActionRequest {
  std::string Section;
  std::string Action;
  std::string Target;
  std::string Value;
  static constexpr auto Fields() {
    using base::J;
    using R = HostActionRequest;
    return base::FieldList(J("section", &R::Section), J("action", &R::Action),
                           J("target", &R::Target), J("value", &R::Value));
  }
  bool operator==(const HostActionRequest&) const = default;
};

// The exact command of a change and what it was reviewed against.
struct HostActionPreview {
  std::string Instance;
  std::string Platform;
  HostActionRequest Request;
  std::string Command;
  std::string Binding;
  std::string Notice;
  static constexpr auto Fields() {
    using base::J;
    using P = HostActionPreview;
    return base::FieldList(J("instance", &P::Instance), J("platform", &P::Platform),
                           J("request", &P::Request), J("command", &P::Command),
                           J("binding", &P::Binding), J("notice", &P::Notice));
  }
  bool operator==(const HostActionPreview&) const = default;
};

inline constexpr std::string_view kHostCommandBusy =
    "host-command-busy: wait for the active command to complete";
inline constexpr size_t kHostScriptLimit = 16384;
inline constexpr size_t kHostOutputLimit = 262144;

// One output stream of a host command: keeps the first 256 KiB and always
// takes the whole block, so the producer keeps draining past the cap.
class hostOutput : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView p) override;
  const std::string& text() const { return buf_; }
  bool truncated() const { return truncated_; }
  // Carries over a loss that happened in another sink.
  void markTruncated() { truncated_ = true; }

 private:
  std::string buf_;
  bool truncated_ = false;
};

// One section of the snapshot catalogue: its command per platform.
struct hostOperation {
  static constexpr bool kJSONAllowUnknown = true;
  std::string Linux;
  std::string Darwin;
  std::string Windows;
  static constexpr auto Fields() {
    using base::J;
    using O = hostOperation;
    return base::FieldList(J("linux", &O::Linux), J("darwin", &O::Darwin),
                           J("windows", &O::Windows));
  }
};

// What a runner reports: the exit code, the route it took, or its error.
struct hostRunOutcome {
  int32_t exitCode = 0;
  std::string mode;
  base::Status err = base::Ok();
};
using hostCommandRunner =
    std::function<hostRunOutcome(const base::Context&, hostOutput& out, hostOutput& err)>;
// One attempt of a snapshot: its exit code or its error.
using snapshotAttempt = std::function<base::Result<int32_t>(
    const base::Context&, bool relay_only, hostOutput& out, hostOutput& err)>;

// The argument vector that runs script on a device of platform.
base::Result<std::vector<std::string>> hostCommand(std::string_view platform,
                                                   std::string_view script);

// The panel collector's command for a platform and panel kind.
base::Result<std::string> hostPanelCommand(std::string_view platform, std::string_view section);
// Checks the collector's record; never fails, problems go into its error.
HostPanel decodeHostPanel(std::string_view section, const HostCommandResult& result);

// The command of one host change, or why there is none.
base::Result<std::string> hostActionCommand(std::string_view platform, std::string_view section,
                                            std::string_view action, std::string_view target,
                                            std::string_view value);
// SHA-256 over the compact JSON array of the six strings, in lower-case hex.
std::string hostActionBinding(std::string_view instance, std::string_view platform,
                              std::string_view alias, std::string_view user,
                              std::string_view command, std::string_view account);

// Checks a probe request, and builds its collector command.
base::Status validateSoftwareProbe(std::string_view instance, std::string_view platform,
                                   std::string_view query, std::string_view layer);
base::Result<std::string> softwareProbeCommand(std::string_view instance,
                                               std::string_view platform, std::string_view query,
                                               std::string_view layer);

// An embedded collector file by its name ("operations.json", "host_linux.py").
base::Result<std::string_view> collectorFile(std::string_view name);

// At most two attempts, the second over a fresh relay-only client, and only
// after a first that failed for a network reason.
base::Result<int32_t> runSnapshotWithRecovery(const base::Context& ctx, hostOutput& out,
                                              hostOutput& err, const snapshotAttempt& attempt,
                                              base::Duration attempt_timeout =
                                                  std::chrono::seconds(15));
bool snapshotNetworkFailure(const base::Status& err, bool deadline_expired);

}  // namespace quarrix::desktop
