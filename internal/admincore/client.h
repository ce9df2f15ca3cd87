// The device client: one configured device, reached through fresh
// authenticated sessions, with every operation recorded in the signed audit
// log beside the admin state. Its own steps are in steps.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/config.h"
#include "internal/admincore/tunnel_service.h"
#include "internal/admincore/views.h"
#include "internal/audit/log.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/filetransfer/filetransfer.h"
#include "internal/node/node.h"
#include "internal/session/connection.h"
#include "internal/session/info.h"
#include "internal/state/types.h"
#include "internal/terminal/client.h"
#include "internal/tls/tlsclient/tlsclient.h"

namespace quarrix::admincore {

// An opened authenticated stream; its opener closes it.
struct SecureSession {
  node::Local Local;
  state::PairingRecord Pairing;
  // The top of the stack, which owns what lies beneath: closing it closes
  // the stack.
  std::shared_ptr<session::Connection> Secure;
  session::Info Info;

  // Closes the stack, Secure with it.
  base::Status Close();
};

// Carrier failures the reuse pool tells apart from the device's own. Each
// keeps its cause's message and does not unwrap to it.
extern const base::Error ErrRelayDial;
extern const base::Error ErrDirectDial;

// Label and time since the step began, reported by openings and operations.
using ConnectionTrace = std::function<void(std::string_view label, base::Duration elapsed)>;
base::Context WithConnectionTrace(const base::Context& ctx, ConnectionTrace trace);

// Operations under ctx run as this native owner account; empty: the agent's.
base::Context WithOwnerAccount(const base::Context& ctx, std::string account);

// Relay presence (presence.h).
struct PresenceObservation;
class PresenceObserver;
class Package;

class Client {
 public:
  // A copy of the completed configuration.
  admincore::Config Config() const { return config_; }

  // One authenticated stream of the type to the configured device.
  base::Result<SecureSession> Open(const base::Context& ctx, std::string_view stream_type) const;

  // Audit records written without a stream (operations.cpp,
  // owner_audit.cpp); each loads the node and the configured pairing anew.
  base::Status RecordOperatorTask(std::string_view request_id, std::string_view tool,
                                  std::string_view result, std::string_view reason,
                                  std::string_view resource, std::string_view session_id) const;
  base::Status RecordExternalAIOperation(std::string_view grant_id, std::string_view request_id,
                                         std::string_view operation,
                                         std::string_view outcome) const;
  // The two records of one operator tool run: "started" with a new request
  // identifier, then the final record under that identifier.
  base::Result<std::string> BeginOperatorTool(std::string_view tool) const;
  base::Status FinishOperatorTool(std::string_view request_id, std::string_view tool,
                                  std::string_view result, std::string_view reason) const;
  base::Status RecordOwnerAccess(std::string_view request_id, std::string_view action,
                                 std::string_view result) const;
  base::Status RecordOwnerFile(std::string_view request_id, std::string_view action,
                               std::string_view result, int64_t bytes) const;
  // SHA-256 over the local identity, the pairing and the configuration
  // without its network-path settings, as 64 lowercase hex digits.
  base::Result<std::string> OperationBinding() const;
  // The same over a node the caller has just loaded.
  base::Result<std::string> OperationBinding(const node::Local& local) const;

  // File transfers and remote file operations (files.cpp).
  // Uploads the file the caller opened; no name is opened again.
  base::Result<TransferResult> UploadOpened(const base::Context& ctx, base::UniqueFd source,
                                            std::string_view remote_path, bool overwrite,
                                            const filetransfer::Progress& progress) const;
  base::Result<TransferResult> Upload(const base::Context& ctx, std::string_view local_path,
                                      std::string_view remote_path, bool overwrite,
                                      const filetransfer::Progress& progress) const;
  // Replaces the remote file only while its content still has expected_sha256.
  base::Result<TransferResult> UploadIfUnchanged(const base::Context& ctx,
                                                 std::string_view local_path,
                                                 std::string_view remote_path,
                                                 base::ByteView expected_sha256,
                                                 const filetransfer::Progress& progress) const;
  base::Result<TransferResult> Download(const base::Context& ctx, std::string_view remote_path,
                                        std::string_view local_path,
                                        const filetransfer::Progress& progress) const;
  // Downloads into a folder the caller opened (filetransfer::DownloadFileAt).
  base::Result<TransferResult> DownloadTo(const base::Context& ctx, std::string_view remote_path,
                                          const filetransfer::Destination& dest,
                                          const filetransfer::Progress& progress) const;
  base::Result<TransferResult> DownloadBounded(const base::Context& ctx,
                                               std::string_view remote_path,
                                               std::string_view local_path, int64_t limit,
                                               const filetransfer::Progress& progress) const;
  base::Result<TransferResult> CancelTransfer(const base::Context& ctx,
                                              std::string_view remote_path,
                                              std::string_view transfer_id) const;
  base::Result<RemoteFileResult> ListRemote(const base::Context& ctx, std::string_view dir) const;
  base::Result<RemoteFileResult> StatRemote(const base::Context& ctx, std::string_view path,
                                            bool include_hash) const;
  base::Result<RemoteFileResult> MakeRemoteDirectory(const base::Context& ctx,
                                                     std::string_view path) const;
  base::Result<RemoteFileResult> RenameRemote(const base::Context& ctx, std::string_view source,
                                              std::string_view destination, bool overwrite) const;
  base::Result<RemoteFileResult> RemoveRemote(const base::Context& ctx,
                                              std::string_view path) const;

  // Commands, shells, diagnostics and privileged actions (commands.cpp).
  // A shell (no command in opts) or one command over a "shell" stream,
  // recorded before and after; on_session learns the stream once the
  // device accepted it.
  ShellOutcome Shell(const base::Context& ctx, terminal::ClientOptions opts,
                     const std::function<void(const session::Info&)>& on_session = {}) const;
  // Inputs and outputs are not owned; empty ones are the process's own.
  ShellOutcome Exec(const base::Context& ctx, std::vector<std::string> args, base::Reader* input,
                    base::Writer* output, base::Writer* errors) const;
  // Reachability and identity of the device; not recorded.
  Verification Diagnose(const base::Context& ctx) const;
  PrivilegedOutcome PrivilegedAction(const base::Context& ctx, std::string_view action,
                                     std::string_view resource, uint16_t limit,
                                     base::Duration timeout) const;

  // Views of the local state and the audit log (models.cpp).
  base::Result<IdentityView> Identity() const;
  base::Result<std::vector<DeviceView>> Devices() const;
  base::Result<std::vector<audit::Record>> Audit(int limit) const;
  base::Result<audit::Page> QueryAudit(const audit::Query& query) const;
  base::Status ExportAudit(std::string_view destination) const;

  // Identity and pairing message files (identity_actions.cpp).
  base::Result<IdentityView> InitIdentity(std::string_view subject, std::string_view ns) const;
  base::Status ExportIdentity(std::string_view output_path) const;
  base::Status PairingRequest(std::string_view agent_bundle_path,
                              std::string_view output_path) const;
  base::Status PairingConfirm(std::string_view request_path, std::string_view response_path,
                              std::string_view output_path) const;
  base::Result<DeviceView> PairingComplete(std::string_view request_path,
                                           std::string_view response_path,
                                           std::string_view confirmation_path,
                                           std::string_view receipt_path) const;

  // Delegation grants and device revocation (lifecycle.cpp).
  base::Result<DelegationResult> GrantDelegation(std::string_view delegate_bundle_path,
                                                 std::string_view output_path,
                                                 base::Duration validity,
                                                 const state::Permission& permissions) const;
  base::Result<DelegationResult> InstallDelegation(std::string_view delegation_path) const;
  base::Result<DelegationResult> CreateDelegationRevocation(std::string_view delegation_path,
                                                            std::string_view reason,
                                                            std::string_view output_path) const;
  base::Status RevokeDevice(std::string_view agent_subject, std::string_view agent_instance,
                            std::string_view reason) const;

  // Tunnels (tunnels.cpp). Targets are exact canonical IP:port texts; a
  // duration above zero and at most 30 minutes bounds each forwarded
  // connection that runs without an idle interval.
  base::Result<std::unique_ptr<TunnelService>> StartTunnel(const base::Context& ctx,
                                                           std::string_view listen,
                                                           std::string_view target,
                                                           base::Duration duration) const;
  // Forwards one accepted connection, which the caller closes.
  base::Status ForwardTCP(const base::Context& ctx, base::Conn& conn, std::string_view target,
                          base::Duration duration) const;
  // The same under the session idle interval instead of a duration.
  base::Status ForwardTCPIdle(const base::Context& ctx, base::Conn& conn,
                              std::string_view target) const;

  // The reuse pool's view of this device (connection_state.cpp); waits for
  // nothing, opens nothing.
  ConnectionState ObserveConnectionState() const;

  // Relay presence (presence.cpp).
  std::string PresenceTransportKey() const;
  base::Result<std::shared_ptr<PresenceObserver>> NewPresenceObserver() const;
  PresenceObservation ObservePresence(const base::Context& ctx,
                                      const PresenceObserver* observer) const;

 private:
  friend base::Result<Client> New(admincore::Config config, base::NowFunc now);
  friend const admincore::Config& configOf(const Client& c);
  friend Package& packageOf(const Client& c);
  friend const base::NowFunc& clockOf(const Client& c);
  Client(admincore::Config config, Package& package, base::NowFunc now)
      : config_(std::move(config)), package_(&package), now_(std::move(now)) {}
  admincore::Config config_;
  Package* package_;
  base::NowFunc now_;  // every time the client reads
};

// 16 random bytes as 32 lowercase hex digits.
base::Result<std::string> NewRequestID();

// A client of the live Package (startup.h) for the configuration.
base::Result<Client> New(Config config, base::NowFunc now = base::SystemNow());

// The relay's TLS settings: TLS 1.3, the server name to verify (empty: the
// host dialled), and only the certificates of ca_file as roots when given.
base::Result<tls::tlsclient::Options> RelayTLSConfig(std::string_view ca_file,
                                                     std::string_view server_name);

}  // namespace quarrix::admincore
