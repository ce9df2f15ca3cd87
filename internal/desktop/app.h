// The console's one application object: the desktop configuration, the
// device client of the selected device, the tables of running work, the
// activity gate, and every page-facing operation built so far.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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
#include "internal/aiauth/manager.h"
#include "internal/aiauth/server.h"
#include "internal/audit/types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/desktop/ai.h"
#include "internal/desktop/config.h"
#include "internal/desktop/events.h"
#include "internal/desktop/lockorder.h"
#include "internal/desktop/metrics.h"
#include "internal/desktop/traffic.h"
#include "internal/desktop/network.h"
#include "internal/desktop/workspace.h"
#include "internal/keystore/store.h"
#include "internal/tls/cryptoutil/aesgcm.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/platform/terminal/terminal.h"
#include "internal/remoteview/remoteview.h"
#include "internal/transport/egress/egress.h"

namespace quarrix::ownersftp {
class Client;
}

namespace quarrix::desktop {

class App;
// A history file's nonce and tag; a read and authenticated history file
// (ai_history.cpp).
using historySealBytes = std::array<uint8_t, tls::cryptoutil::AES256GCM::kNonceSize +
                                                 tls::cryptoutil::AES256GCM::kTagSize>;
struct openedHistory;

class shellInput;

// The managed SSH configuration's path and its entries, as the page shows
// native SSH access.
struct NativeSSHAccess {
  std::string ConfigPath;
  std::vector<ownerssh::Entry> Entries;
  static constexpr auto Fields() {
    using base::J;
    return std::make_tuple(J("config_path", &NativeSSHAccess::ConfigPath),
                           J("entries", &NativeSSHAccess::Entries));
  }
  bool operator==(const NativeSSHAccess&) const = default;
};

// One open remote desktop: its tunnel, the protocol and when it may no
// longer be launched.
struct RemoteDesktopOpened {
  std::string Mode;
  std::string ID;
  std::string Instance;
  std::string Listen;
  std::string Target;
  std::string Protocol;
  std::string ExpiresAt;  // local RFC 3339 with the fraction, for the page
  // Not sent: the RDP connection file, and the expiry the checks compare
  // (a monotonic reading, unmoved by wall-clock changes).
  std::string launchFile;
  base::MonoTime expiresMono{};
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = RemoteDesktopOpened;
    return std::make_tuple(J("mode", &R::Mode, kJSONOmitEmpty), J("id", &R::ID),
                           J("instance", &R::Instance, kJSONOmitEmpty), J("listen", &R::Listen),
                           J("target", &R::Target), J("protocol", &R::Protocol),
                           J("expires_at", &R::ExpiresAt));
  }
};

// The page's view of outside-AI authorization.
struct ExternalAIView {
  AIAuthorizationSettings Settings;
  // Always engaged: [] when none, never null.
  std::optional<std::vector<aiauth::Grant>> Grants{std::in_place};  // newest first
  std::optional<std::vector<aiauth::Approval>> Approvals{std::in_place};
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using V = ExternalAIView;
    return std::make_tuple(J("settings", &V::Settings), J("grants", &V::Grants),
                           J("approvals", &V::Approvals),
                           J("error", &V::Error, base::kJSONOmitEmpty));
  }
};

// Entries of the tables of running work. The features that fill them
// (shells, tunnels, owner file sessions) own what the functions do.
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
struct ownerFileSession {
  std::function<void()> Close;  // ends the session's context, then closes its client once
  std::string binding;
  std::string alias;
  std::string user;
  std::shared_ptr<ownersftp::Client> client;
  base::WallTime createdAt{};
  // The reuse rules compare these, so a wall-clock step changes nothing.
  base::MonoTime createdMono{};
  base::MonoTime lastProbe{};
};
// What one owner file operation produced; only its own part is filled.
struct OwnerFileResult {
  admincore::RemoteFileResult Files;
  RemoteTextFile Text;
  admincore::TransferResult Transfer;
};
// Bounds of owner file work; tests shorten them.
struct OwnerFileLimits {
  base::Duration operation = std::chrono::seconds(45);
  base::Duration transfer = std::chrono::seconds(600);
  base::Duration probe = std::chrono::seconds(10);
};
// The running fleet task; its feature defines it.
struct FleetTask;

// Calls into features of later steps. Each does nothing until its feature
// fills it; none is called with any App lock held.
struct Hooks {
  std::function<void(App&)> startExternalAI;
  std::function<void(App&, bool sealed)> stopExternalAI;
  std::function<void(App&)> startChecks;
  std::function<void(App&)> startDesktopUpdateChecks;
  std::function<void(App&, const std::shared_ptr<FleetTask>&)> noteFleetCheckpoint;
  std::function<void(App&, const std::shared_ptr<FleetTask>&)> cancelFleetTask;
  std::function<void(App&)> cancelNetworkTopology;
  std::function<void(App&)> closeReusableConnections;
  std::function<void(App&)> flushLocalTraffic;
  std::function<void(App&, const DesktopConfig&)> syncOwnerFileModes;
  // The scheduled checks of a device (every device for ""); call it
  // without the main lock.
  std::function<void(App&, const std::string& instance)> invalidateChecks;
};

using DoneFunc = std::function<void()>;

// Opens the secret store of a key-store mode and key folder.
using KeyStoreOpener = std::function<base::Result<std::unique_ptr<keystore::Store>>(
    std::string_view mode, std::string_view key_dir)>;

// What the App is built with; NewApp fills the defaults, tests their own.
struct AppOptions {
  std::string configPath;  // empty: the user's configuration directory
  base::NowFunc now;       // empty: the system clock
  // How long a shell may take to open, and a device to verify.
  base::Duration shellOpenTimeout = std::chrono::seconds(35);
  base::Duration verifyTimeout = std::chrono::seconds(30);
  base::Duration presenceTimeout = std::chrono::seconds(20);
  // The user's home directory for the default local root; empty: $HOME.
  std::string home;
  // The monotonic clock of the owner file sessions' reuse rules; empty: the
  // steady clock.
  std::function<base::MonoTime()> monoNow;
  OwnerFileLimits ownerFileLimits;
  // The devices of the local trust store; empty: the current client's.
  std::function<base::Result<std::vector<admincore::DeviceView>>(App&)> listDevices;
  // How often a running assistant tool's watchdog checks its task.
  base::Duration aiWatchdogTick = std::chrono::seconds(1);
  // How long an AI file read and an AI file write may take on the device.
  base::Duration aiFileReadTimeout = std::chrono::seconds(45);
  base::Duration aiFileWriteTimeout = std::chrono::seconds(60);
  // A host command's whole run, and one attempt of a snapshot inside it.
  base::Duration hostCommandTimeout = std::chrono::seconds(30);
  base::Duration hostAttemptTimeout = std::chrono::seconds(15);
  // Opens a command line in a terminal window; empty: the system's.
  platform::terminal::Launcher terminalLauncher;
  // The largest file an outside AI tool may download, and how long the
  // command-line program's capability check may take.
  int64_t externalAIDownloadLimit = 33554432;
  base::Duration externalAICLITimeout = std::chrono::seconds(3);
  // The secret store; empty: the configuration's key store.
  KeyStoreOpener keyStore;
  // How long a provider check may take.
  base::Duration aiProbeTimeout = std::chrono::seconds(20);
  Hooks hooks;
};

// Fills the hooks that start the outside-AI service with the console and
// stop it at shutdown.
void UseExternalAI(Hooks& hooks);

class App {
 public:
  // Loads the configuration (a missing file keeps the defaults) and builds
  // the current device client.
  static base::Result<std::unique_ptr<App>> NewApp();
  static base::Result<std::unique_ptr<App>> NewAppWith(AppOptions opts);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops the shells and tunnels still running and waits for their tasks.
  ~App();

  // The window shell's start hook: stores its context (which carries the
  // event delivery) and starts the external AI service.
  void Startup(const base::Context& ctx);
  // The window shell's stop hook.
  void Shutdown(const base::Context& ctx);

  // Sends one event to the page.
  template <class T>
  void emit(std::string_view name, const T& payload) {
    emitJSON(name, base::ToJSON(payload));
  }
  void emitJSON(std::string_view name, const std::string& payload);
  // Sent only when a sink is installed or AI events are enabled.
  void emitAIProgress(const AIProgress& progress);
  // Sent only while refresh is not cancelled and someone can receive it.
  void emitNetworkProgress(const base::Context& refresh, const base::JsonValue& topology);
  // When set, receives every event instead of the window shell.
  void setEventSink(EventEmitter sink) { eventSink = std::move(sink); }

  // Configuration (config.json).
  DesktopConfig GetConfig();
  base::Status SaveConfig(DesktopConfig next);
  std::string ownerSSHUser(std::string_view instance);
  const std::string& ConfigPath() const { return configPath; }
  // The one way features change the configuration: under the main lock,
  // change a copy, write it, and install it only when the write succeeded.
  base::Status updateConfig(const std::function<base::Status(DesktopConfig&)>& change);

  // Device clients.
  std::shared_ptr<const admincore::Client> currentClient();
  base::Status rebuildClient();
  base::Result<std::shared_ptr<const admincore::Client>> clientForDevice(std::string_view instance);
  base::Result<std::shared_ptr<const admincore::Client>> clientForDeviceConnection(
      std::string_view instance, std::string_view transport_override, bool relay_only);
  base::Result<std::string> ownerAccess(std::string_view instance);

  // The activity gate: the done function must be called exactly once.
  base::Result<DoneFunc> beginActivity();
  // The update feature's side of the gate.
  bool sealIfIdle();
  void setSealed(bool sealed);
  int64_t activityCount();

  // Device labels and the inventory export.
  base::Status UpdateDeviceLabel(std::string instance, std::string name, std::string remark);
  base::Status UpdateDeviceOrganization(std::string instance, std::string category, bool pinned);
  base::Status UpdateDeviceDetails(std::string instance, std::string name, std::string remark,
                                   std::string category, bool pinned);
  base::Status UpdateDeviceRegion(std::string instance, std::string region);
  base::Status RecordDeviceUse(std::string instance);
  base::Status ExportDeviceInventory(std::string output_path);

  // The window shell's dialogs with the given title and nothing else set;
  // "" when the owner cancels.
  base::Result<std::string> ChooseOpenFile(std::string title);
  base::Result<std::string> ChooseSaveFile(std::string title, std::string suggested_name);
  base::Result<std::string> ChooseRecoveryParent();

  // Device selection and workspace locks (workspace.cpp).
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
  // Download into local_path under the destination rules: without
  // overwrite, an existing file (even one that appears meanwhile) stays.
  base::Result<admincore::TransferResult> downloadToLocal(const base::Context& ctx,
                                                          const admincore::Client& client,
                                                          const std::string& remote_path,
                                                          const std::string& local_path,
                                                          bool overwrite,
                                                          const std::string& instance);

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

  // Owner file mode and owner file sessions (owner_files.cpp).
  bool ownerFileReady(std::string_view instance, const DesktopConfig& cfg);
  base::Status SetOwnerFileMode(std::string instance, std::string alias, bool enabled);
  void syncOwnerFileModes(const DesktopConfig& cfg);
  void syncOwnerFileModesLocked(const DesktopConfig& cfg);  // mu held
  std::string ownerFileAlias(std::string_view instance);
  base::Result<std::shared_ptr<ownersftp::Client>> ownerSFTPContext(
      const base::Context& ctx, const std::string& instance, const std::string& alias,
      const admincore::Client& client);
  void invalidateOwnerSFTP(const std::string& instance, const ownersftp::Client* client);
  base::Result<OwnerFileResult> ownerFileOperationContext(
      const base::Context& ctx, const std::string& instance, std::string_view operation,
      std::string_view path, std::string_view target, std::string_view content,
      std::string_view expected, bool overwrite);
  // The native owner account of the device; empty: the SSH road.
  base::Result<std::string> desktopNativeOwnerAccount(std::string_view instance);
  base::Result<OwnerFileResult> desktopNativeOwnerFile(
      const base::Context& ctx, const admincore::Client& client, const std::string& instance,
      const std::string& account, bool flag, std::string_view operation, std::string_view path,
      std::string_view second, std::string_view content, std::string_view expected);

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

  // Tunnels (tunnels.cpp).
  base::Result<TunnelOpened> StartTunnel(std::string listen, std::string target, int64_t minutes);
  base::Result<TunnelOpened> StartTunnelForDevice(std::string instance, std::string listen,
                                                  std::string target, int64_t minutes);
  base::Result<TunnelOpened> startTunnelOpening(const base::Context& ctx, std::string instance,
                                                std::shared_ptr<const admincore::Client> client,
                                                std::string listen, int64_t minutes,
                                                std::string target);
  base::Status StopTunnel(std::string id);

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

  // Fleet presence and connection states (presence.cpp).
  Listed<DevicePresence> GetFleetPresence();
  std::map<std::string, admincore::ConnectionState> GetConnectionStates();
  std::map<std::string, admincore::Verification> GetConnectionEvidence();
  base::Result<Listed<transport::egress::Interface>> GetRelayInterfaces();

  // AI task scopes (ai_scope.cpp). The scope of a device from the current
  // state; on failure, settled (when given) holds what was settled so far.
  base::Result<AITaskScope> aiTaskBinding(std::string_view instance,
                                          AITaskScope* settled = nullptr);
  AIOperatorContext GetAIOperatorContext(std::string instance);

  // Assistant conversations (ai_conversations.cpp).
  base::Status CancelAIForDevice(std::string instance);
  // Cancels the device's conversations; idle ones drop their queued calls
  // and proposal and can be continued.
  base::Status StopAIForDevice(std::string instance);
  void ResetAIConversation(std::string conversation_id);
  // Drops every conversation after a provider change.
  void invalidateAIRequests();
  // Records the phase (and the result) and tells the page.
  void emitAIState(const std::shared_ptr<aiConversation>& conversation, std::string_view phase,
                   const AIToolResult* result);

  // The assistant's steps, proposals and approvals (ai_chat.cpp,
  // ai_proposals.cpp). The page's operations answer or fail; the inner ones
  // give the answer together with the error that ended the step.
  base::Result<AIChatResponse> AIChat(std::string conversation_id, std::string prompt);
  base::Result<AIChatResponse> AIChatForDevice(std::string conversation_id, std::string instance,
                                               std::string prompt);
  base::Result<AIChatResponse> ApproveAITool(std::string conversation_id, std::string approval_id);
  base::Result<AIChatResponse> ApproveAITask(std::string conversation_id, std::string approval_id);
  base::Result<AIChatResponse> RejectAITool(std::string conversation_id, std::string approval_id);
  aiStep aiChatForDeviceContext(const base::Context& ctx, std::string_view conversation_id,
                                std::string_view instance, std::string_view prompt);
  // ctx null: the App's context.
  aiStep aiChat(std::string_view conversation_id, std::string_view instance,
                std::string_view prompt, const base::Context* ctx);
  aiStep approveAITool(std::string_view conversation_id, std::string_view approval_id,
                       bool whole_plan);
  // One step of a conversation the caller marked busy.
  aiStep completeAI(std::string_view conversation_id,
                    const std::shared_ptr<aiConversation>& conversation,
                    const base::SecretBytes& api_key, const AISettings& settings);
  base::Result<AIToolProposal> prepareAIProposal(
      const std::shared_ptr<aiConversation>& conversation, std::string_view call_id,
      std::string_view name, std::string_view arguments);
  // The conversation, marked busy, and its proposal, taken out of it.
  base::Result<std::pair<std::shared_ptr<aiConversation>, std::shared_ptr<aiPendingTool>>>
  beginAIToolApproval(std::string_view conversation_id, std::string_view approval_id);
  // With aiMu held.
  void expireAIApproval(aiConversation& conversation);
  AIChatResponse expiredAIApprovalResponse(std::string_view conversation_id);
  // How long one model call may take; set before any step runs.
  base::Duration aiModelTimeout = std::chrono::seconds(90);

  // Assistant tools (ai_tools.cpp). runAITool never fails as a call: every
  // failure is inside the result.
  std::pair<std::string, AIToolResult> runAITool(
      const std::shared_ptr<aiConversation>& conversation, std::string_view call_id,
      std::string_view name, std::string_view arguments);
  // ctx carries the task's scope.
  aiToolOutput executeAITool(const base::Context& ctx, std::string_view call_id,
                             std::string_view name, std::string_view arguments);
  base::Result<std::shared_ptr<const admincore::Client>> aiAuditClient(
      std::string_view call_id, std::string_view name, std::string_view arguments);
  // No error while the task may still act. Takes no lock of its own.
  base::Status checkAITask(const aiTaskFields& task);
  base::Result<HostCommandResult> readHostSnapshot(const base::Context& ctx,
                                                   std::string_view instance,
                                                   std::string_view platform,
                                                   std::string_view section);
  // Host commands and snapshots (host_commands.cpp).
  base::Result<HostCommandResult> executeHostCommandTimed(const base::Context& ctx,
                                                          std::string_view instance,
                                                          base::Duration timeout,
                                                          const hostCommandRunner& runner);
  base::Result<HostCommandResult> executeHostCommand(std::string_view instance,
                                                     const hostCommandRunner& runner);
  base::Result<HostCommandResult> RunHostCommand(std::string instance, std::string platform,
                                                 std::string script);
  base::Result<HostCommandResult> ReadHostSnapshot(std::string instance, std::string platform,
                                                   std::string section);
  base::Result<HostActionPreview> PreviewHostAction(std::string instance, std::string platform,
                                                    HostActionRequest request);
  base::Result<HostCommandResult> ApplyHostAction(HostActionPreview reviewed);
  base::Result<HostPanel> ReadHostPanel(std::string instance, std::string platform,
                                        std::string section);
  base::Result<HostCommandResult> readHostSnapshotCommand(const base::Context& ctx,
                                                          std::string_view instance,
                                                          std::string_view platform,
                                                          std::string_view script);
  // The result's JSON; with an outcome error as well when the probe exited
  // non-zero, so the caller still sees its output.
  aiToolOutput readSoftwareProbe(const base::Context& ctx, std::string_view instance,
                                 std::string_view platform, std::string_view query,
                                 std::string_view layer);

  // AI provider settings, profiles and keys (ai_providers.cpp).
  base::Result<AISettingsView> GetAISettings();
  base::Status SaveAISettings(AISettings settings);
  base::Status SaveAISettingsWithKey(AISettings settings, std::string api_key);
  base::Status SetAIAPIKey(std::string api_key);
  base::Status DeleteAIAPIKey();
  base::Result<AIProvidersView> GetAIProviders();
  base::Status SaveAIProvider(AIProviderProfile profile, std::string api_key);
  base::Status DeleteAIProvider(std::string profile_id);
  base::Status DeleteAIProviderKey(std::string profile_id);
  base::Status SelectAIProviderForDevice(std::string instance, std::string profile_id);
  // The provider check of the default setting or of one profile.
  base::Result<desktopai::ProbeResult> TestAIProvider();
  base::Result<desktopai::ProbeResult> TestAIProviderProfile(std::string profile_id);
  base::Result<desktopai::ProbeResult> testAIProvider(const AISettings& settings,
                                                      const base::SecretBytes& api_key);
  // The settings, key and binding that apply to a device. The key is read
  // after the main lock is released; its envelope refuses a key entered for
  // another endpoint.
  base::Result<quarrix::desktop::aiProvider> aiProviderSnapshot(std::string_view instance);
  // The default provider for a check that names no device; no binding.
  base::Result<quarrix::desktop::aiProvider> aiProvider();

  // The system message (ai_prompt.cpp): bound to instance when given,
  // else over every listed device.
  std::string aiSystemPromptForDevice(std::string_view instance);
  const KeyStoreOpener& keyStoreOpener() const { return keyStore; }

  // Encrypted conversation history (ai_history.cpp).
  base::Result<Listed<AIHistorySummary>> ListAIHistory(std::string instance);
  base::Result<AIHistoryView> OpenAIHistory(std::string instance, std::string history_id);
  base::Status RenameAIHistory(std::string instance, std::string history_id, std::string title);
  base::Status DeleteAIHistory(std::string instance, std::string history_id);
  base::Result<std::string> historyPath(std::string_view instance, std::string_view history_id);
  // The history key's cipher; only create makes a missing key. Fleet task
  // checkpoints are sealed with it too.
  base::Result<tls::cryptoutil::AES256GCM> historyAEAD(bool create);
  // aead may be null: the stored key is read.
  base::Result<aiHistoryRecord> readHistoryCipher(std::string_view instance,
                                                  std::string_view history_id,
                                                  const tls::cryptoutil::AES256GCM* aead);
  base::Result<aiHistoryRecord> readHistory(std::string_view instance,
                                            std::string_view history_id) {
    return readHistoryCipher(instance, history_id, nullptr);
  }
  base::Status writeHistory(const aiHistoryRecord& record);
  // Saves a device conversation of two or more messages.
  base::Status saveAIHistory(const std::shared_ptr<aiConversation>& conversation);

  // AI file tools (ai_files.cpp).
  base::Result<std::string> aiReadFile(const base::Context& ctx, std::string_view instance,
                                       std::string_view path);
  base::Result<std::string> aiWriteFile(const base::Context& ctx, std::string_view instance,
                                        std::string_view path, std::string_view content,
                                        std::string_view expected_sha256);
  aiToolOutput writeAIFileVerified(const base::Context& ctx,
                                   const std::shared_ptr<aiConversation>& conversation,
                                   std::string_view call_id, std::string_view name,
                                   std::string_view arguments);

  // Outside-AI authorization (external_ai.cpp, external_ai_operations.cpp).
  ExternalAIView GetExternalAIAuthorizations();
  base::Status SaveExternalAISettings(AIAuthorizationSettings settings);
  base::Result<aiauth::Created> CreateExternalAIAuthorization(std::vector<std::string> instances,
                                                              std::string permission, int64_t hours,
                                                              std::string name);
  base::Status RevokeExternalAIAuthorization(std::string grant_id);
  base::Status DecideExternalAIOperation(std::string approval_id, bool approve);
  // The Manager of the process, built on first use; a failed build is final.
  base::Result<aiauth::Manager*> externalAIManager();
  void startExternalAI(const base::Context& ctx);
  void stopExternalAI(bool sealed);
  void stopLegacyExternalAccess();
  base::Status requireExternalAICLI();
  base::Result<std::string> externalAIBinding(const aiauth::Device& device);
  aiauth::Outcome executeExternalAI(const base::Context& ctx, const aiauth::Request& request,
                                    const aiauth::Device& device);
  aiauth::Outcome externalAITransfer(const base::Context& ctx, const aiauth::Request& request,
                                     const aiauth::Device& device, const AITaskScope& scope);

  const std::string& UpdateTrial() const { return updateTrial; }
  void setUpdateTrial(std::string job_dir) { updateTrial = std::move(job_dir); }
  const Hooks& hooks() const { return hooks_; }

  // Tables of running work, for the features that fill them.
  void registerShell(const std::string& id, shellHandle h);
  void registerTunnel(const std::string& id, managedTunnel t);
  void registerOwnerFileSession(const std::string& key, ownerFileSession s);

  // Network view, its probes and the owner's relay notes (topology.cpp,
  // network_probes.cpp, relay_notes.cpp).
  base::Result<NetworkTopology> RefreshNetworkTopology();
  void CancelNetworkTopology();
  base::Status SetRelayNetworkAddresses(std::string relay, std::string address_text);
  std::pair<NetworkNode, NetworkLink> probeEndpointNetwork(const base::Context& ctx,
                                                           const admincore::DeviceView& device,
                                                           const DeviceConnection& profile);

 private:
  friend struct NetworkTestPeer;
  std::optional<base::CancelFunc> networkCancel;  // mu; set while a cycle runs
  int networkCursor = 0;                          // mu; 0 to 127
  NetworkLimits networkLimits;                    // set before the page runs
  // Tests put stand-ins for the probes here before the page runs.
  std::function<std::pair<NetworkNode, NetworkLink>(const base::Context&, const DeviceConnection&)>
      relayProbe;
  std::function<std::pair<NetworkNode, NetworkLink>(
      const base::Context&, const admincore::DeviceView&, const DeviceConnection&)>
      deviceProbe;

  explicit App(AppOptions opts);
  friend class Access;
  friend struct AppTestPeer;
  friend void UseExternalAI(Hooks& hooks);

  base::Status loadConfig();
  base::Status rebuildClientLocked();
  base::Result<std::vector<admincore::DeviceView>> devices();
  base::Result<std::vector<admincore::DeviceView>> devicesOf(const admincore::Client& c);
  // Runs fn on a task of its own that the App waits for when it goes.
  void spawn(std::function<void()> fn);
  // A progress function that emits "transfer:progress".
  std::function<void(int64_t, int64_t)> transferProgress(std::string kind, std::string instance);
  // The shell of id, or "shell is not active".
  base::Result<shellHandle> shell(const std::string& id);
  // Runs one selected-device file operation under a tried transferMu.
  template <class T>
  base::Result<T> withSelectedFile(
      const char* busy, const std::function<base::Result<T>(const admincore::Client&)>& op);
  base::Status changeDeviceOrganization(const std::string& instance,
                                        const std::function<void(DeviceLabel&)>& change);
  std::vector<ownerFileSession> takeOwnerFileSessions();
  base::Status retireDeviceLocked(const std::string& instance,
                                  std::optional<ownerFileSession>& retired);
  // The user's home directory: the option, else $HOME.
  base::Result<std::string> homeDir();
  // PrepareNativeSSHAccess for a caller that holds the install lock.
  base::Result<NativeSSHAccess> prepareNativeSSHAccess(const ownerssh::InstallLock* held);
  base::Result<NativeSSHAccess> changeNativeSSHName(std::string_view instance,
                                                    std::string_view name, bool remove);
  aiToolOutput aiExec(const base::Context& ctx, const std::string& instance,
                      const std::vector<std::string>& argv, int64_t timeout_seconds);
  // Closes each tunnel and, for owner forwards, waits for its end.
  void closeTunnels(const std::vector<managedTunnel>& open);

  // Fields in the order of their concern; each names what guards it.
  struct updateActivityState {
    RankedMutex mu{LockRank::kUpdateActivity};
    int64_t count = 0;
    bool sealed = false;
    std::atomic<bool> open{true};  // !sealed, for readers that must not wait
  };
  updateActivityState updateActivity;
  RankedMutex updateMu{LockRank::kUpdate};
  std::string updateTrial;  // written before the page runs
  RankedMutex externalAIMu{LockRank::kExternalAI};
  // Outside-AI authorization: the Manager, the running service and the
  // first failure to build or start them, kept for the life of the App.
  std::unique_ptr<aiauth::Manager> externalAI;             // externalAIMu
  std::unique_ptr<aiauth::Server> externalAIServer;        // externalAIMu
  std::optional<base::Error> externalAIError;              // externalAIMu
  std::shared_ptr<FleetTask> fleetReview;                  // mu
  bool checksStarted = false;                              // mu
  base::CancelFunc checksCancel;                           // mu
  std::map<std::string, base::CancelFunc> checkRunning;    // mu
  std::map<std::string, base::CancelFunc> hostCommands;    // mu
  bool hostCommandsClosed = false;                         // mu
  base::Context ctx;  // written by Startup before the page runs
  RankedMutex mu{LockRank::kMain};
  RankedMutex aiMu{LockRank::kAI};
  RankedMutex aiHistoryMu{LockRank::kAIHistory};  // every history file operation
  RankedMutex historyKeyMu{LockRank::kHistoryKey};  // creating and reading the key
  // What a save needs of the file it replaces, by path: the nonce and tag of
  // the file last written or opened, with its title. A file that still
  // authenticates under that very nonce and tag holds that very record, so
  // its title is known without decoding it again.
  struct historySeal {
    historySealBytes seal{};
    std::string title;
  };
  std::map<std::string, historySeal> historySeals;  // aiHistoryMu
  void rememberHistorySeal(const std::string& path, const historySeal& seen);  // aiHistoryMu
  // readHistoryCipher before the record is decoded.
  base::Result<openedHistory> openHistory(std::string_view instance, std::string_view history_id,
                                          const tls::cryptoutil::AES256GCM* aead);
  // Seals and writes the file that starts at start in buf: room for the
  // nonce, then the record's JSON. sealed, when given, gets the nonce and
  // tag written.
  base::Status writeHistorySealed(std::string_view instance, std::string_view history_id,
                                  std::string& buf, size_t start, historySeal* sealed);
  RankedMutex saveMu{LockRank::kSave};  // held through SaveConfig
  RankedMutex onboardingMu{LockRank::kOnboarding};
  RankedMutex transferMu{LockRank::kTransfer};
  std::map<std::string, std::shared_ptr<RankedMutex>> workspaceFileMu;  // mu
  std::map<std::string, ownerFileSession> ownerFileSessions;           // mu
  std::map<std::string, std::string> ownerFileAliases;                 // mu
  // Upload temporary names a dropped session left on each device.
  std::map<std::string, std::vector<std::string>> ownerFileLeftovers;  // mu
  int64_t workspaceFileActive = 0;                                     // mu
  DesktopConfig config;                                                // mu
  // config.AIAuthorization.Enabled, stored under mu with every change, for
  // readers that must not wait.
  std::atomic<bool> externalAIEnabled{false};
  std::shared_ptr<const admincore::Client> client;                     // mu
  std::map<std::string, shellHandle> shells;                           // mu
  std::map<std::string, managedTunnel> tunnels;                        // mu
  std::map<std::string, std::string> tunnelInstances;                  // mu
  int64_t startingTunnels = 0;                                         // mu
  // The tunnel context of each opening, so Shutdown can end them.
  std::map<std::string, base::CancelFunc> openingTunnels;  // mu
  std::condition_variable_any openingsDone;                 // with mu
  std::map<std::string, RemoteDesktopOpened> remoteDesktops;  // mu, by tunnel
  std::map<std::string, bool> remoteDesktopStarting;          // mu, by device
  // Last live verification per device.
  std::map<std::string, admincore::Verification> verification;  // mu
  uint64_t verificationGeneration = 0;                  // mu
  std::string configPath;                               // set once
  std::map<std::string, std::shared_ptr<aiConversation>> aiConversations;  // aiMu
  std::function<void()> aiProbeCancel;  // aiMu; set while a provider check runs
  EventEmitter eventSink;
  bool aiEventsEnabled = false;  // written by Startup

  std::mutex localMu;
  std::string localRoot;  // localMu
  // In-process downloads wait for each other per resolved destination.
  std::mutex destinationsMu;
  std::map<std::string, std::shared_ptr<std::mutex>> destinations;  // destinationsMu

  // Background tasks of shells and tunnels still running.
  std::mutex tasksMu;
  std::condition_variable tasksDone;
  int64_t tasks = 0;  // tasksMu

  base::NowFunc now;
  base::Duration shellOpenTimeout;
  base::Duration verifyTimeout;
  base::Duration presenceTimeout;
  std::string home;
  std::function<base::MonoTime()> monoNow;
  OwnerFileLimits ownerFileLimits;
  std::function<base::Result<std::vector<admincore::DeviceView>>(App&)> listDevices;
  base::Duration aiWatchdogTick;
  base::Duration aiFileReadTimeout;
  base::Duration aiFileWriteTimeout;
  base::Duration hostCommandTimeout;
  base::Duration hostAttemptTimeout;
  platform::terminal::Launcher terminalLauncher;
  std::string ownerSSHProgram = "/usr/bin/ssh";  // tests point it elsewhere
  int64_t externalAIDownloadLimit;
  base::Duration externalAICLITimeout;
  KeyStoreOpener keyStore;
  base::Duration aiProbeTimeout;
  Hooks hooks_;

  // Device and fleet metrics and the host snapshot cache (metrics.cpp,
  // snapshot_cache.cpp).
 public:
  DeviceMetrics GetDeviceMetrics(std::string instance);
  Listed<DeviceMetrics> GetFleetMetrics();
  DeviceMetrics deviceMetrics(const admincore::DeviceView& row);
  void rememberMetricTiming(std::string_view instance, base::MonoTime start,
                            std::vector<metricTiming> stages, std::string_view error);
  std::vector<DeviceMetrics> cachedHostSnapshots(const std::vector<admincore::DeviceView>& rows,
                                                 const admincore::IdentityView& identity);
  void rememberHostSnapshot(const admincore::DeviceView& device, const DeviceMetrics& metrics);
  std::string hostSnapshotPath();
  // Tests run the collectors through their own executor, given the run's
  // stage reporter; set while no run is going.
  using metricExecutorMaker =
      std::function<hostMetricExecutor(const std::string& instance, admincore::ConnectionTrace)>;
  void setMetricExecutorForTesting(metricExecutorMaker make) {
    metricExecutorForTesting = std::move(make);
  }
  void setMetricsTimeoutForTesting(base::Duration d) { metricsTimeout = d; }

 private:
  DeviceMetrics runDeviceMetrics(base::Context run, const admincore::DeviceView& row,
                                 const std::shared_ptr<const admincore::Client>& device,
                                 const std::shared_ptr<metricStages>& stages);
  RankedMutex snapshotMu{LockRank::kSnapshot};  // every read-modify-write of the cache file
  base::Duration metricsTimeout = std::chrono::seconds(25);
  metricExecutorMaker metricExecutorForTesting;

  // Traffic history (traffic.cpp).
 public:
  base::Result<DeviceTraffic> GetDeviceTraffic(std::string instance);
  // Merges this process's counters and writes the history, when loaded.
  void flushLocalTraffic();

 private:
  friend struct trafficTestPeer;
  RankedMutex trafficMu{LockRank::kTraffic};
  std::optional<deviceTrafficHistory> trafficHistory;  // trafficMu; loaded once
  trafficSampling trafficSources = packageTrafficSampling();  // set before any call
};

// 32 lowercase hexadecimal digits from the system's CSPRNG.
base::Result<std::string> desktopID();
base::Result<std::string> secureDesktopID();

}  // namespace quarrix::desktop
