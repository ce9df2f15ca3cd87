// The device workspace: the dashboard, verification and delegation, device
// selection and organization, shells, transfers and the local file area,
// remote text, tunnels, presence and connection states, the inventory
// export and the file dialogs.
//
// Page rows: GetDashboard, VerifyDevice, VerifyAllDevices, RetireDevice,
// InitIdentity, ExportIdentity, ExportAudit, ReadAuditPage,
// ExportDeviceInventory, PairingRequest, PairingConfirm, PairingComplete,
// GrantDelegation, InstallDelegation, CreateDelegationRevocation,
// UpdateDeviceLabel, UpdateDeviceDetails, UpdateDeviceRegion,
// UpdateDeviceOrganization, RecordDeviceUse, SwitchWorkspace, SelectDevice,
// SetWorkspaceConnectionInterest, StartShell, StartShellForDevice,
// StartEmbeddedOwnerShell, WriteShell, ResizeShell, StopShell, UploadFile, DownloadFile,
// UploadLocalFile, DownloadRemoteToLocal, ChooseLocalDirectory,
// OpenLocalDirectory, ListLocalDirectory, ListRemoteDirectory,
// MakeRemoteDirectory, RenameRemotePath, RemoveRemotePath, OpenRemoteText,
// SaveRemoteText, StartTunnel, StartTunnelForDevice, StopTunnel,
// GetFleetPresence, GetConnectionStates, GetConnectionEvidence,
// GetRelayInterfaces, ChooseOpenFile,
// ChooseSaveFile, ChooseRecoveryParent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/audit/types.h"
#include "internal/desktop/core.h"
#include "internal/desktop/workspace/records.h"
#include "internal/filetransfer/filetransfer.h"
#include "internal/terminal/client.h"
#include "internal/transport/egress/egress.h"

namespace quarrix::desktop {

class shellInput;

// The owner SSH tunnel's target on the device and its lifetime.
inline constexpr std::string_view kOwnerSSHTarget = "127.0.0.1:22";
inline constexpr int64_t kOwnerTunnelMinutes = 30;
// The refusal of a shell or tunnel asked for once the console shuts down.
inline constexpr std::string_view kWorkspaceClosed = "the console is shutting down";

// Entries of the tables of running work; the features that open them own
// what the functions do.
struct shellHandle {
  std::string instance;
  std::shared_ptr<shellInput> input;
  std::shared_ptr<terminal::SizeQueue> resize;
  std::function<void()> cancel;
  std::function<void()> closeInput;
};
struct managedTunnel {
  std::function<void()> Close;  // an owner forward returns only after it has ended
  std::shared_ptr<admincore::ManagedTunnel> tunnel;
  std::shared_ptr<std::atomic<bool>> stopped;  // set by the first stop
};

// A download's destination: its folder, opened once, and the name in it.
// Everything after the opening goes through the descriptor.
struct LocalDestination {
  base::UniqueFd dir;
  std::string name;
  std::string path;  // names the file in messages
  filetransfer::Destination At(bool replace) const { return {dir.Get(), name, path, replace}; }
};

// What the workspace needs of features above it; the composition fills it
// before the page runs.
struct WorkspaceSeams {
  // The cached host snapshots of the listed devices, as the page's records.
  std::function<std::vector<base::JsonValue>(const std::vector<admincore::DeviceView>&,
                                             const admincore::IdentityView&)>
      cachedMetrics;
  // With mu held: forgets the retired device's owner file mode and session;
  // the returned function closes the session with no lock held.
  std::function<std::function<void()>(const std::string& instance)> retireOwnerLocked;
  // Every tunnel's end.
  std::function<void(const std::string& tunnel_id)> tunnelEnded;
};

class Workspace {
 public:
  Workspace(Core& core, const AppOptions& opts);
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  void setSeams(WorkspaceSeams seams) { seams_ = std::move(seams); }

  // Devices, verification and delegation (dashboard.cpp).
  Dashboard GetDashboard();
  admincore::Verification VerifyDevice(std::string instance);
  Listed<DeviceVerification> VerifyAllDevices();
  base::Result<admincore::DelegationResult> GrantDelegation(std::string bundle_path,
                                                            std::string output_path,
                                                            int64_t valid_hours, bool diagnostic,
                                                            bool shell, bool files, bool tcp);
  base::Result<admincore::DelegationResult> InstallDelegation(std::string path);
  base::Result<admincore::DelegationResult> CreateDelegationRevocation(std::string path,
                                                                       std::string reason,
                                                                       std::string output_path);
  base::Status RetireDevice(std::string instance);
  base::Result<admincore::IdentityView> InitIdentity(std::string subject, std::string ns);
  base::Status ExportIdentity(std::string output_path);
  base::Status ExportAudit(std::string output_path);
  base::Status PairingRequest(std::string bundle_path, std::string output_path);
  base::Status PairingConfirm(std::string request_path, std::string response_path,
                              std::string output_path);
  base::Result<admincore::DeviceView> PairingComplete(std::string request_path,
                                                      std::string response_path,
                                                      std::string confirmation_path,
                                                      std::string receipt_path);
  base::Result<audit::Page> ReadAuditPage(audit::Query query);

  // Device labels and the inventory export (device_organization.cpp,
  // inventory.cpp), the dialogs (dialogs.cpp).
  base::Status UpdateDeviceLabel(std::string instance, std::string name, std::string remark);
  base::Status UpdateDeviceOrganization(std::string instance, std::string category, bool pinned);
  base::Status UpdateDeviceDetails(std::string instance, std::string name, std::string remark,
                                   std::string category, bool pinned);
  base::Status UpdateDeviceRegion(std::string instance, std::string region);
  base::Status RecordDeviceUse(std::string instance);
  base::Status ExportDeviceInventory(std::string output_path);
  // The window shell's dialogs; "" when the owner cancels.
  base::Result<std::string> ChooseOpenFile(std::string title);
  base::Result<std::string> ChooseSaveFile(std::string title, std::string suggested_name);
  base::Result<std::string> ChooseRecoveryParent();

  // Device selection and workspace locks (selection.cpp).
  base::Status SwitchWorkspace(std::string instance);
  base::Status SelectDevice(std::string instance) { return SwitchWorkspace(std::move(instance)); }
  base::Status SetWorkspaceConnectionInterest(std::string instance, bool interested);
  // A fresh client for the named device; the selection stays.
  base::Result<std::shared_ptr<const admincore::Client>> workspaceClient(std::string_view instance);
  std::shared_ptr<RankedMutex> workspaceFileLock(std::string_view instance);
  // Runs op on a fresh client of the device under the device's file lock,
  // counted in workspaceFileActive from before the client is built until
  // after the lock is released.
  template <class T>
  base::Result<T> withWorkspaceFile(
      std::string_view instance,
      const std::function<base::Result<T>(const admincore::Client&)>& op);

  // Interactive shells (shells.cpp).
  base::Result<ShellOpened> StartShell(uint32_t rows, uint32_t cols);
  base::Result<ShellOpened> StartShellForDevice(std::string instance, uint32_t rows,
                                                uint32_t cols);
  base::Result<ShellOpened> startShellContext(const base::Context& ctx, std::string instance,
                                              std::shared_ptr<const admincore::Client> client,
                                              uint32_t rows, uint32_t cols);
  base::Status WriteShell(std::string id, std::string data);
  base::Status ResizeShell(std::string id, uint32_t rows, uint32_t cols);
  base::Status StopShell(std::string id);
  void registerShell(const std::string& id, shellHandle h);
  // The owner's shell on the device: natively under the owner account, or
  // ssh on a pseudo-terminal through an owner SSH tunnel.
  base::Result<ShellOpened> StartEmbeddedOwnerShell(std::string instance, std::string alias,
                                                    uint32_t rows, uint32_t cols);

  // File transfers and the local file area (transfers.cpp).
  base::Result<admincore::TransferResult> UploadFile(std::string local_path,
                                                     std::string remote_path, bool overwrite);
  base::Result<admincore::TransferResult> DownloadFile(std::string remote_path,
                                                       std::string local_path);
  base::Result<LocalDirectory> ChooseLocalDirectory(std::string title);
  base::Result<LocalDirectory> OpenLocalDirectory(std::string path);
  base::Result<LocalDirectory> ListLocalDirectory(std::string relative);
  base::Result<admincore::TransferResult> UploadLocalFile(std::string relative,
                                                          std::string remote_path,
                                                          bool overwrite);
  base::Result<admincore::TransferResult> DownloadRemoteToLocal(std::string remote_path,
                                                                std::string relative,
                                                                bool overwrite);
  // An absolute path under the local root: an existing file (links
  // resolved), or a file to write (its parent resolved).
  base::Result<std::string> resolveSelectedLocalPath(std::string_view relative, bool existing);
  // The regular file at relative, opened beneath the local root with no
  // link followed on the way; transfers read this descriptor, never the
  // name again.
  base::Result<base::UniqueFd> openSelectedLocalSource(std::string_view relative);
  // The folder of relative opened beneath the local root with no link
  // followed, and the name in it: a download writes there, never by path.
  base::Result<LocalDestination> openSelectedLocalDestination(std::string_view relative);
  // The same for a path the caller chose outside the local area; missing
  // folders are made.
  static base::Result<LocalDestination> openLocalDestination(std::string_view path);
  // Downloads to one destination take turns, whatever their route: held
  // until the result goes. Keyed by the folder's device and inode and the
  // name, so two paths to one file share it.
  base::Result<std::shared_ptr<void>> destinationTurn(const LocalDestination& dest);
  // Download into dest under the destination rules: without overwrite, an
  // existing file (even one that appears meanwhile) stays.
  base::Result<admincore::TransferResult> downloadToLocal(
      const base::Context& ctx, const admincore::Client& client, const std::string& remote_path,
      const LocalDestination& dest, bool overwrite, const std::string& instance);
  // A progress function that emits "transfer:progress".
  std::function<void(int64_t, int64_t)> transferProgress(std::string kind, std::string instance);

  // Remote files and remote text (remote_text.cpp).
  base::Result<admincore::RemoteFileResult> ListRemoteDirectory(std::string path);
  base::Result<admincore::RemoteFileResult> MakeRemoteDirectory(std::string path);
  base::Result<admincore::RemoteFileResult> RenameRemotePath(std::string from, std::string to,
                                                             bool overwrite);
  base::Result<admincore::RemoteFileResult> RemoveRemotePath(std::string path);
  base::Result<RemoteTextFile> OpenRemoteText(std::string path);
  base::Result<admincore::TransferResult> SaveRemoteText(std::string path, std::string content,
                                                         std::string expected_sha256,
                                                         bool force);
  base::Result<RemoteTextFile> openRemoteTextContext(const base::Context& ctx,
                                                     const admincore::Client& client,
                                                     std::string_view path);
  base::Result<admincore::TransferResult> saveRemoteTextContext(
      const base::Context& ctx, const admincore::Client& client, std::string_view path,
      std::string_view content, bool force, std::string_view expected_sha256,
      const std::string& instance);

  // Tunnels (tunnels.cpp).
  base::Result<TunnelOpened> StartTunnel(std::string listen, std::string target, int64_t minutes);
  base::Result<TunnelOpened> StartTunnelForDevice(std::string instance, std::string listen,
                                                  std::string target, int64_t minutes);
  base::Result<TunnelOpened> startTunnelOpening(const base::Context& ctx, std::string instance,
                                                std::shared_ptr<const admincore::Client> client,
                                                std::string listen, int64_t minutes,
                                                std::string target);
  base::Status StopTunnel(std::string id);
  // A tunnel to the device's own SSH server for the owner's terminals.
  base::Result<TunnelOpened> startOwnerSSHTunnel(std::string instance);
  void registerTunnel(const std::string& id, managedTunnel t);
  // With core.mu held: the running tunnel of id and its device; null when
  // there is none.
  const managedTunnel* tunnelLocked(const std::string& id) const;
  const std::string* tunnelInstanceLocked(const std::string& id) const;

  // Fleet presence and connection states (presence.cpp).
  Listed<DevicePresence> GetFleetPresence();
  std::map<std::string, admincore::ConnectionState> GetConnectionStates();
  std::map<std::string, admincore::Verification> GetConnectionEvidence();
  base::Result<Listed<transport::egress::Interface>> GetRelayInterfaces();

  // Counts per-device file work that another feature runs under the
  // device's file lock, so a device save waits for it.
  void countFileWork(int64_t delta);
  // With mu held: shells, tunnels or per-device file work still run.
  bool deviceWorkRunningLocked() const;
  // Ends every shell and tunnel and the openings still running; with
  // only_own, the entries whose tasks this object runs (the teardown).
  void closeAll(bool only_own);

 private:
  friend struct AppTestPeer;
  // The shell of id, or "shell is not active".
  base::Result<shellHandle> shell(const std::string& id);
  // Runs one selected-device file operation under a tried transferMu.
  template <class T>
  base::Result<T> withSelectedFile(
      const char* busy, const std::function<base::Result<T>(const admincore::Client&)>& op);
  base::Status changeDeviceOrganization(const std::string& instance,
                                        const std::function<void(DeviceLabel&)>& change);
  base::Status retireDeviceLocked(const std::string& instance, std::function<void()>& retired);
  // Closes each tunnel and, for owner forwards, waits for its end.
  void closeTunnels(const std::vector<managedTunnel>& open);

  Core& core;
  WorkspaceSeams seams_;  // set before the page runs
  std::map<std::string, std::shared_ptr<RankedMutex>> workspaceFileMu;  // core.mu
  int64_t workspaceFileActive = 0;                                     // core.mu
  std::map<std::string, shellHandle> shells;                           // core.mu
  std::map<std::string, managedTunnel> tunnels;                        // core.mu
  std::map<std::string, std::string> tunnelInstances;                  // core.mu
  int64_t startingTunnels = 0;                                         // core.mu
  // Set by the shutdown's closeAll: no shell or tunnel opens after it.
  bool tablesClosed = false;  // core.mu
  // The tunnel context of each opening, so Shutdown can end them.
  std::map<std::string, base::CancelFunc> openingTunnels;  // core.mu
  std::condition_variable_any openingsDone;                 // with core.mu

  std::mutex localMu;
  std::string localRoot;  // localMu
  // In-process downloads wait for each other per destination file.
  std::mutex destinationsMu;
  std::map<std::string, std::shared_ptr<std::mutex>> destinations;  // destinationsMu

  // Read by openings only; tests set them while none runs.
  base::Duration shellOpenTimeout;
  base::Duration verifyTimeout;
  base::Duration presenceTimeout;
  std::string ownerSSHProgram = "/usr/bin/ssh";  // tests point it elsewhere
};

// A local download destination, looked at without following links: a
// missing file goes ahead, a regular one only with overwrite.
base::Status checkLocalDestination(const LocalDestination& dest, bool overwrite);

template <class T>
base::Result<T> Workspace::withWorkspaceFile(
    std::string_view instance, const std::function<base::Result<T>(const admincore::Client&)>& op) {
  {
    std::lock_guard lock(core.mu);
    workspaceFileActive++;
  }
  struct Uncount {
    Workspace& w;
    ~Uncount() {
      std::lock_guard lock(w.core.mu);
      w.workspaceFileActive--;
    }
  } uncount{*this};
  std::shared_ptr<const admincore::Client> c = TRY(workspaceClient(instance));
  std::shared_ptr<RankedMutex> device = workspaceFileLock(instance);
  std::lock_guard held(*device);
  return op(*c);
}

}  // namespace quarrix::desktop
