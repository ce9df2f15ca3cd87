// Owner access: owner file mode and its SFTP sessions, per-device file
// operations in either mode, owner terminals, native SSH access and remote
// desktop.
//
// Page rows: SetOwnerFileMode, ListRemoteDirectoryForDevice,
// MakeRemoteDirectoryForDevice, RenameRemotePathForDevice,
// RemoveRemotePathForDevice, OpenRemoteTextForDevice,
// SaveRemoteTextForDevice, UploadFileForDevice, DownloadFileForDevice,
// UploadLocalFileForDevice, DownloadRemoteToLocalForDevice, OpenNativeSSH,
// OpenNativeShell, StartOwnerSSHTunnel, OpenOwnerSSHTerminal,
// OpenNativeOwnerShell, StartRemoteDesktop, OpenRemoteDesktop,
// GetRemoteDesktopSessions, PrepareNativeSSHAccess, GetNativeSSHAccess,
// OwnerSSHForwardCommand, UpdateNativeSSHName, DeleteNativeSSHHistory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/core.h"
#include "internal/desktop/owner/records.h"
#include "internal/desktop/workspace/workspace.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/remoteview/remoteview.h"

namespace quarrix::desktop {

// One POSIX shell word for a command line the owner's terminal runs.
std::string terminalQuote(std::string_view text);

// The local side of an owner file transfer, opened by the caller before
// the device's file lock is waited for.
struct OwnerLocalFile {
  base::UniqueFd source;                          // an upload's
  const LocalDestination* destination = nullptr;  // a download's
};

class Owner {
 public:
  Owner(Core& core, Workspace& workspace, const AppOptions& opts);
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Owner file mode and owner file sessions (owner_files.cpp).
  bool ownerFileReady(std::string_view instance, const DesktopConfig& cfg);
  base::Status SetOwnerFileMode(std::string instance, std::string alias, bool enabled);
  void syncOwnerFileModes(const DesktopConfig& cfg);
  std::string ownerFileAlias(std::string_view instance);
  base::Result<std::shared_ptr<ownersftp::Client>> ownerSFTPContext(
      const base::Context& ctx, const std::string& instance, const std::string& alias,
      const admincore::Client& client);
  void invalidateOwnerSFTP(const std::string& instance, const ownersftp::Client* client);
  // An upload reads local->source and a download writes into
  // local->destination where the caller opened them; without them target
  // names the local file.
  base::Result<OwnerFileResult> ownerFileOperationContext(
      const base::Context& ctx, const std::string& instance, std::string_view operation,
      std::string_view path, std::string_view target, std::string_view content,
      std::string_view expected, bool overwrite, OwnerLocalFile* local = nullptr);
  base::Result<OwnerFileResult> desktopNativeOwnerFile(
      const base::Context& ctx, const admincore::Client& client, const std::string& instance,
      const std::string& account, bool flag, std::string_view operation, std::string_view path,
      std::string_view second, std::string_view content, std::string_view expected,
      OwnerLocalFile* local = nullptr);
  void registerOwnerFileSession(const std::string& key, ownerFileSession s);
  // With core.mu held: every session, taken out (a device change or the
  // shutdown closes them with no lock held).
  std::vector<ownerFileSession> takeOwnerFileSessionsLocked();
  // With core.mu held: forgets a retired device's file mode and session.
  std::optional<ownerFileSession> retireLocked(const std::string& instance);

  // Per-device file operations in either mode (device_files.cpp).
  base::Result<admincore::RemoteFileResult> ListRemoteDirectoryForDevice(std::string instance,
                                                                         std::string path);
  base::Result<admincore::RemoteFileResult> MakeRemoteDirectoryForDevice(std::string instance,
                                                                         std::string path);
  base::Result<admincore::RemoteFileResult> RenameRemotePathForDevice(std::string instance,
                                                                      std::string path,
                                                                      std::string new_path,
                                                                      bool overwrite);
  base::Result<admincore::RemoteFileResult> RemoveRemotePathForDevice(std::string instance,
                                                                      std::string path);
  base::Result<RemoteTextFile> OpenRemoteTextForDevice(std::string instance, std::string path);
  base::Result<admincore::TransferResult> SaveRemoteTextForDevice(std::string instance,
                                                                  std::string path,
                                                                  std::string content,
                                                                  std::string expected_sha256,
                                                                  bool force);
  base::Result<admincore::TransferResult> UploadFileForDevice(std::string instance,
                                                              std::string local_path,
                                                              std::string remote_path,
                                                              bool overwrite);
  base::Result<admincore::TransferResult> DownloadFileForDevice(std::string instance,
                                                                std::string remote_path,
                                                                std::string local_path);
  base::Result<admincore::TransferResult> UploadLocalFileForDevice(std::string instance,
                                                                   std::string relative,
                                                                   std::string remote_path,
                                                                   bool overwrite);
  base::Result<admincore::TransferResult> DownloadRemoteToLocalForDevice(std::string instance,
                                                                         std::string remote_path,
                                                                         std::string relative,
                                                                         bool overwrite);

  // Owner terminals (owner_terminal.cpp).
  base::Status OpenNativeSSH(std::string instance);
  base::Status OpenNativeShell(std::string instance);
  base::Result<TunnelOpened> StartOwnerSSHTunnel(std::string instance);
  base::Status OpenOwnerSSHTerminal(std::string tunnel_id, std::string alias);
  base::Result<TunnelOpened> OpenNativeOwnerShell(std::string instance);
  base::Result<std::string> nativeShellCommand(std::string_view instance);
  base::Status openOwnerTerminal(const std::string& command);

  // Remote desktop (remote_desktop.cpp).
  base::Result<RemoteDesktopOpened> StartRemoteDesktop(std::string instance, std::string protocol,
                                                       int64_t port);
  base::Status OpenRemoteDesktop(std::string tunnel_id);
  Listed<RemoteDesktopOpened> GetRemoteDesktopSessions();
  base::Result<RemoteDesktopOpened> prepareRemoteDesktop(const std::string& instance,
                                                         const std::string& protocol,
                                                         int64_t port);
  base::Status openRemoteDesktop(const std::string& tunnel_id, const remoteview::Client& viewer);
  // Removes the session and its connection file; every tunnel's end calls it.
  void forgetRemoteDesktop(const std::string& tunnel_id);

  // Native SSH access (native_ssh.cpp).
  base::Result<NativeSSHAccess> PrepareNativeSSHAccess();
  base::Result<NativeSSHAccess> GetNativeSSHAccess();
  base::Result<std::string> OwnerSSHForwardCommand(std::string instance, std::string local,
                                                   std::string remote);
  base::Result<NativeSSHAccess> UpdateNativeSSHName(std::string instance, std::string name);
  base::Result<NativeSSHAccess> DeleteNativeSSHHistory(std::string instance, std::string name);
  // "-F", the managed configuration's path and the device's SSH name.
  base::Result<std::vector<std::string>> nativeSSHArgs(std::string_view instance);
  std::string desktopCLIPath();

 private:
  friend struct AppTestPeer;
  void syncOwnerFileModesLocked(const DesktopConfig& cfg);  // core.mu held
  // PrepareNativeSSHAccess for a caller that holds the install lock.
  base::Result<NativeSSHAccess> prepareNativeSSHAccess(const ownerssh::InstallLock* held);
  base::Result<NativeSSHAccess> changeNativeSSHName(std::string_view instance,
                                                    std::string_view name, bool remove);

  Core& core;
  Workspace& workspace;
  std::map<std::string, ownerFileSession> ownerFileSessions;  // core.mu
  std::map<std::string, std::string> ownerFileAliases;        // core.mu
  // Upload temporary names a dropped session left on each device.
  std::map<std::string, std::vector<std::string>> ownerFileLeftovers;  // core.mu
  std::map<std::string, RemoteDesktopOpened> remoteDesktops;           // core.mu, by tunnel
  std::map<std::string, bool> remoteDesktopStarting;                   // core.mu, by device
  OwnerFileLimits ownerFileLimits;                  // set before the page runs
  platform::terminal::Launcher terminalLauncher;    // set before the page runs
};

}  // namespace quarrix::desktop
