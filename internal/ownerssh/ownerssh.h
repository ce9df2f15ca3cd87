// Owner SSH: the managed SSH configuration that lets the owner reach each
// eligible device with the system's OpenSSH client under a short name
// (`ssh <name>`), bound to the exact configuration, pairing and identities
// it was rendered from; its install into the user's ~/.ssh; and the sweep
// of the master connections it leaves behind.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace quarrix::ownerssh {

// The host part every managed name and stub points at: a label of our own
// under the reserved top-level domain, as the endpoint certificates use.
std::string PseudoDomain();

// One configured device connection as the page sees it.
struct Entry {
  std::string Subject;
  std::string Instance;
  std::string Alias;  // current SSH name; empty when retired
  std::string User;
  std::string RemoteShell;  // "posix" or "powershell"
  std::vector<std::string> History;
  bool Available = false;
  std::string Reason;

  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    return base::FieldList(
        J("subject", &Entry::Subject), J("instance", &Entry::Instance), J("alias", &Entry::Alias),
        J("user", &Entry::User), J("remote_shell", &Entry::RemoteShell),
        J("history", &Entry::History, kJSONOmitEmpty), J("available", &Entry::Available),
        J("reason", &Entry::Reason, kJSONOmitEmpty));
  }
  bool operator==(const Entry&) const = default;
};

// The binding of a device (64 lowercase hex digits), or why the device is
// not eligible for owner SSH.
base::Result<std::string> Binding(std::string_view config_path, std::string_view instance);

struct Rendered {
  std::string Text;
  std::string ConfigPath;  // managed directory + "/config"
  std::vector<Entry> Entries;
};
// The managed configuration's text for the devices of config_path. Writes
// nothing.
base::Result<Rendered> Render(std::string_view config_path, std::string_view program_path,
                              std::string_view managed_dir);

// Installs hold this process-wide lock around reading config.json,
// rendering and their writes, so two installs never interleave and a late
// one never restores names an earlier one removed. A caller that changes
// config.json and then installs takes it once around both.
class InstallLock {
 public:
  InstallLock();

 private:
  std::unique_lock<std::mutex> lock_;
};

struct Installed {
  std::string ConfigPath;
  std::vector<Entry> Entries;
};
// Renders and installs the managed configuration under home/.ssh/quarrix
// and puts its Include line first in home/.ssh/config.
base::Result<Installed> Install(std::string_view config_path, std::string_view program_path,
                                std::string_view home);
// The same, for a caller that already holds the lock.
base::Result<Installed> Install(const InstallLock& held, std::string_view config_path,
                                std::string_view program_path, std::string_view home);

// POSIX single quoting of one shell word.
std::string ShellQuote(std::string_view s);
// A PowerShell single-quoted literal whose value is s: every character that
// PowerShell takes for a single quote (U+0027, U+2018 to U+201B) is doubled.
std::string PowerShellQuote(std::string_view s);

// Fails when name is already a Host pattern of the user's own SSH
// configuration.
base::Status CheckUserName(std::string_view name, std::string_view home);

// Ends the SSH master connections whose control sockets sit in
// home/.ssh/quarrix/cm, each stop bounded by ctx. Reports nothing.
void StopManagedMasters(const base::Context& ctx);

}  // namespace quarrix::ownerssh
