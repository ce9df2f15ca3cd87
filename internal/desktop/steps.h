// Steps shared by the package's files and tests.
#pragma once

#include <string_view>

#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/config.h"
#include "internal/desktop/patterns.h"

namespace quarrix::desktop {

// Reads config.json over defaults: a missing file answers ErrNotExist.
base::Result<DesktopConfig> readConfigFile(std::string_view path, DesktopConfig defaults);
// The file's text over defaults: decoded, normalized and validated.
base::Result<DesktopConfig> parseConfig(std::string_view text, DesktopConfig defaults);
// Notes which lists doc, the JSON the record was decoded from, gave as [].
void noteEmptyLists(DesktopConfig& cfg, const base::JsonValue& doc);
// The in-memory defaults: language "system" and the client's admin paths.
base::Result<DesktopConfig> defaultDesktopConfig();

// Native SSH access: the command-line program's path for a home, one POSIX
// shell word, and the copyable port-forward command with its checks.
std::string desktopCLIPathIn(std::string_view home);
std::string terminalQuote(std::string_view text);
base::Result<std::string> ownerSSHForwardSpec(std::string_view local, std::string_view remote);
base::Result<std::string> ownerSSHForwardCommand(std::string_view config_path,
                                                 std::string_view name, std::string_view local,
                                                 std::string_view remote);

template <class T>
base::Result<T> App::withWorkspaceFile(
    std::string_view instance, const std::function<base::Result<T>(const admincore::Client&)>& op) {
  {
    std::lock_guard lock(mu);
    workspaceFileActive++;
  }
  struct Uncount {
    App& app;
    ~Uncount() {
      std::lock_guard lock(app.mu);
      app.workspaceFileActive--;
    }
  } uncount{*this};
  std::shared_ptr<const admincore::Client> c = TRY(workspaceClient(instance));
  std::shared_ptr<RankedMutex> device = workspaceFileLock(instance);
  std::lock_guard held(*device);
  return op(*c);
}

template <class T>
base::Result<T> App::withSelectedFile(
    const char* busy, const std::function<base::Result<T>(const admincore::Client&)>& op) {
  std::unique_lock transfer(transferMu, std::try_to_lock);
  if (!transfer.owns_lock()) return base::Error(busy);
  std::shared_ptr<const admincore::Client> c = currentClient();
  return op(*c);
}

}  // namespace quarrix::desktop
