// Host operations: commands and snapshots on a device, host panels,
// previewed actions and the software probe, over the agent or the owner's
// SSH route.
//
// Page rows: RunHostCommand, ReadHostSnapshot, PreviewHostAction,
// ApplyHostAction, ReadHostPanel.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/desktop/core.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/owner/owner.h"
#include "internal/desktop/scope.h"

namespace quarrix::desktop {

class Host {
 public:
  Host(Core& core, Owner& owner, const AppOptions& opts);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  base::Result<HostCommandResult> RunHostCommand(std::string instance, std::string platform,
                                                 std::string script);
  base::Result<HostCommandResult> ReadHostSnapshot(std::string instance, std::string platform,
                                                   std::string section);
  base::Result<HostActionPreview> PreviewHostAction(std::string instance, std::string platform,
                                                    HostActionRequest request);
  base::Result<HostCommandResult> ApplyHostAction(HostActionPreview reviewed);
  base::Result<HostPanel> ReadHostPanel(std::string instance, std::string platform,
                                        std::string section);

  // One command of a device at a time, four devices at once; timeout bounds
  // the whole run.
  base::Result<HostCommandResult> executeHostCommandTimed(const base::Context& ctx,
                                                          std::string_view instance,
                                                          base::Duration timeout,
                                                          const hostCommandRunner& runner);
  base::Result<HostCommandResult> executeHostCommand(std::string_view instance,
                                                     const hostCommandRunner& runner);
  base::Result<HostCommandResult> readHostSnapshot(const base::Context& ctx,
                                                   std::string_view instance,
                                                   std::string_view platform,
                                                   std::string_view section);
  base::Result<HostCommandResult> readHostSnapshotCommand(const base::Context& ctx,
                                                          std::string_view instance,
                                                          std::string_view platform,
                                                          std::string_view script);
  // The result's JSON; with an outcome error as well when the probe exited
  // non-zero, so the caller still sees its output.
  aiToolOutput readSoftwareProbe(const base::Context& ctx, std::string_view instance,
                                 std::string_view platform, std::string_view query,
                                 std::string_view layer);

  // With core.mu held: the shutdown has closed host commands.
  bool closedLocked() const { return hostCommandsClosed; }
  // With core.mu held: a host command runs.
  bool commandsRunningLocked() const { return !hostCommands.empty(); }
  // Refuses new commands and cancels the running ones.
  void close();

 private:
  friend struct AppTestPeer;
  Core& core;
  Owner& owner;
  std::map<std::string, base::CancelFunc> hostCommands;  // core.mu
  bool hostCommandsClosed = false;                        // core.mu
  // A host command's whole run, and one attempt of a snapshot inside it.
  base::Duration hostCommandTimeout;
  base::Duration hostAttemptTimeout;
};

}  // namespace quarrix::desktop
