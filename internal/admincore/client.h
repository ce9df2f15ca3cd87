// The device client: one configured device, reached through fresh
// authenticated sessions, with every operation recorded in the signed audit
// log beside the admin state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/admincore/config.h"
#include "internal/audit/log.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/filetransfer/filetransfer.h"
#include "internal/node/node.h"
#include "internal/session/connection.h"
#include "internal/session/diagnostic.h"
#include "internal/session/info.h"
#include "internal/state/types.h"
#include "internal/terminal/client.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "internal/transport/wss/wss.h"

namespace quarrix::admincore {

inline constexpr base::Duration kDefaultConnectTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kMaxConnectTimeout = std::chrono::minutes(5);
inline constexpr base::Duration kRelayRetryInterval = std::chrono::milliseconds(300);
inline constexpr base::Duration kDirectDialTimeout = std::chrono::milliseconds(750);
inline constexpr base::Duration kRelayStepTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kAuditLogName = "audit.jsonl";
inline constexpr std::string_view kAuditKeyPrefix = "audit-";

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
void traceConnection(const base::Context& ctx, std::string_view label, base::MonoTime start);

// The permission a stream type needs from the pairing, and a delegation's
// validity window; checked on every road before a stream leaves the console.
base::Status authorizeStream(std::string_view stream_type, const state::PairingRecord& record);

// Relay TLS settings: TLS 1.3, the server name (empty: the URL's host), and
// only the roots of ca_file when one is given.
base::Result<tls::tlsclient::Options> outerTLS(std::string_view ca_file,
                                               std::string_view server_name);
inline base::Result<tls::tlsclient::Options> RelayTLSConfig(std::string_view ca_file,
                                                            std::string_view server_name) {
  return outerTLS(ca_file, server_name);
}

// The relay WebSocket, retried every 300 ms until ctx ends, except after an
// HTTP 4xx answer.
base::Result<std::unique_ptr<base::Conn>> dialCarrierOnInterface(
    const base::Context& ctx, std::string_view relay_url, std::string_view route,
    std::string_view token, const tls::tlsclient::Options& tls, std::string_view interface_name,
    const std::map<std::string, std::string>& overrides);

// True for failures worth another opening: end of stream, closed or reset
// connections, broken pipes and time-outs.
bool retryableOpenError(const base::Error& err);
// True when d elapsed, false when ctx ended first.
bool waitForRetry(const base::Context& ctx, base::Duration d);
// The relay network itself was unreachable: a failed TCP dial or a time-out.
bool relayNetworkUnavailable(const base::Error& err);

struct StreamlessAudit;
// The reuse pool's records (pool.h).
struct RelayParent;
struct DirectPath;
// Relay presence (presence.h).
struct PresenceObservation;
class PresenceObserver;

struct KeyView {
  std::string Family;
  std::string Algorithm;
  std::string KeyID;
  int Bytes = 0;
  static constexpr auto Fields() {
    using base::J;
    return std::make_tuple(J("family", &KeyView::Family), J("algorithm", &KeyView::Algorithm),
                           J("key_id", &KeyView::KeyID), J("bytes", &KeyView::Bytes));
  }
  bool operator==(const KeyView&) const = default;
};

struct IdentityView {
  std::string Subject;
  std::string Role;
  std::string Namespace;
  std::string Instance;
  std::string KeysetID;
  uint64_t KeysetEpoch = 0;
  std::string BundleSHA256;
  std::string ValidAfter;
  std::string ValidBefore;
  std::vector<KeyView> Keys;
  static constexpr auto Fields() {
    using base::J;
    using V = IdentityView;
    return std::make_tuple(J("subject", &V::Subject), J("role", &V::Role),
                           J("namespace", &V::Namespace), J("instance", &V::Instance),
                           J("keyset_id", &V::KeysetID), J("keyset_epoch", &V::KeysetEpoch),
                           J("bundle_sha256", &V::BundleSHA256), J("valid_after", &V::ValidAfter),
                           J("valid_before", &V::ValidBefore), J("keys", &V::Keys));
  }
  bool operator==(const IdentityView&) const = default;
};

// One paired device; the evidence fields are the desktop's to fill.
struct DeviceView {
  std::string OwnerAccount;
  std::string PathState;
  std::string Transport;
  std::string PathReason;
  double EndpointRTTMillis = 0;
  std::string ParentSessionID;
  std::string Subject;
  std::string Instance;
  std::string Status;
  std::string Profile;
  std::string PairingID;
  bool Diagnostic = false;
  bool Shell = false;
  std::vector<std::string> FileRoots;  // null when empty
  std::vector<std::string> ExactTargets;
  std::vector<std::string> PrivilegedActions;
  std::string UpdatedAt;
  bool Online = false;
  bool Verified = false;
  std::string SessionID;
  std::string Curve;
  std::string LastError;
  std::string AuthorizationKind;
  std::string AuthorizationID;
  std::string IssuerSubject;
  std::string IssuerInstance;
  std::string ExpiresAt;
  std::string CheckedAt;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using V = DeviceView;
    return std::make_tuple(
        J("owner_account", &V::OwnerAccount, kJSONOmitEmpty),
        J("path_state", &V::PathState, kJSONOmitEmpty),
        J("transport", &V::Transport, kJSONOmitEmpty),
        J("path_reason", &V::PathReason, kJSONOmitEmpty),
        J("endpoint_rtt_ms", &V::EndpointRTTMillis, kJSONOmitEmpty),
        J("parent_session_id", &V::ParentSessionID, kJSONOmitEmpty), J("subject", &V::Subject),
        J("instance", &V::Instance), J("status", &V::Status), J("profile", &V::Profile),
        J("pairing_id", &V::PairingID), J("diagnostic", &V::Diagnostic), J("shell", &V::Shell),
        J("file_roots", &V::FileRoots), J("exact_tcp_targets", &V::ExactTargets),
        J("privileged_actions", &V::PrivilegedActions), J("updated_at", &V::UpdatedAt),
        J("online", &V::Online), J("verified", &V::Verified),
        J("session_id", &V::SessionID, kJSONOmitEmpty), J("curve", &V::Curve, kJSONOmitEmpty),
        J("last_error", &V::LastError, kJSONOmitEmpty),
        J("authorization_kind", &V::AuthorizationKind, kJSONOmitEmpty),
        J("authorization_id", &V::AuthorizationID, kJSONOmitEmpty),
        J("issuer_subject", &V::IssuerSubject, kJSONOmitEmpty),
        J("issuer_instance", &V::IssuerInstance, kJSONOmitEmpty),
        J("expires_at", &V::ExpiresAt, kJSONOmitEmpty),
        J("checked_at", &V::CheckedAt, kJSONOmitEmpty));
  }
  bool operator==(const DeviceView&) const = default;
};

// A device's connection as the pool sees it: "idle", "checking" or
// "connected".
struct ConnectionState {
  std::string Instance;
  std::string State;
  std::string ObservedAt;
  std::string SessionID;
  std::string Transport;
  std::string Profile;
  std::string Curve;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using S = ConnectionState;
    return std::make_tuple(J("instance", &S::Instance), J("state", &S::State),
                           J("observed_at", &S::ObservedAt),
                           J("session_id", &S::SessionID, kJSONOmitEmpty),
                           J("transport", &S::Transport, kJSONOmitEmpty),
                           J("profile", &S::Profile, kJSONOmitEmpty),
                           J("curve", &S::Curve, kJSONOmitEmpty));
  }
  bool operator==(const ConnectionState&) const = default;
};

struct DelegationResult {
  std::string GrantID;
  std::string IssuerSubject;
  std::string DelegateSubject;
  std::string DelegateInstance;
  std::string AgentSubject;
  std::string AgentInstance;
  std::string ExpiresAt;
  static constexpr auto Fields() {
    using base::J;
    using R = DelegationResult;
    return std::make_tuple(J("grant_id", &R::GrantID), J("issuer_subject", &R::IssuerSubject),
                           J("delegate_subject", &R::DelegateSubject),
                           J("delegate_instance", &R::DelegateInstance),
                           J("agent_subject", &R::AgentSubject),
                           J("agent_instance", &R::AgentInstance), J("expires_at", &R::ExpiresAt));
  }
  bool operator==(const DelegationResult&) const = default;
};

// Tunnels (tunnels.cpp).
inline constexpr base::Duration kMaxTunnelDuration = std::chrono::minutes(30);
inline constexpr int kTunnelSlots = 4;

struct TunnelInfo {
  std::string Mode;    // "agent" for the device's own tunnels
  std::string Listen;  // the address actually listened on
  std::string Target;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    return std::make_tuple(J("mode", &TunnelInfo::Mode, kJSONOmitEmpty),
                           J("listen", &TunnelInfo::Listen), J("target", &TunnelInfo::Target));
  }
  bool operator==(const TunnelInfo&) const = default;
};

// A running port mapping.
class ManagedTunnel {
 public:
  virtual ~ManagedTunnel() = default;
  virtual base::Status Close() = 0;
  virtual TunnelInfo Info() const = 0;
  virtual base::Status Wait() = 0;
};

class Client;

// One running tunnel: a loopback listener whose connections each go to the
// device in a "tcp-forward" stream, at most four at a time.
class TunnelService final : public ManagedTunnel {
 public:
  ~TunnelService() override;  // Close, then waits for the end
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // Ends the tunnel's context, and with it every forwarded connection, and
  // closes the listener; returns the error of closing the listener. Any
  // thread, any time.
  base::Status Close() override;
  TunnelInfo Info() const override { return info_; }
  // Once the tunnel has ended and its connections have finished: the
  // tunnel's final error.
  base::Status Wait() override;

 private:
  friend class Client;
  TunnelService(TunnelInfo info, std::unique_ptr<base::Listener> listener, base::CancelFunc cancel)
      : info_(std::move(info)), listener_(std::move(listener)), cancel_(std::move(cancel)) {}
  void Finish(base::Status result);

  const TunnelInfo info_;
  const std::unique_ptr<base::Listener> listener_;
  const base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> done_;
  std::jthread serving_;
};

// File transfers and remote file operations (files.cpp).
struct TransferResult {
  std::string SessionID;
  std::string RequestID;
  int64_t Bytes = 0;
  std::string Hash;
  static constexpr auto Fields() {
    using base::J;
    using R = TransferResult;
    return std::make_tuple(J("session_id", &R::SessionID), J("request_id", &R::RequestID),
                           J("bytes", &R::Bytes), J("sha256", &R::Hash, base::kJSONOmitEmpty));
  }
  bool operator==(const TransferResult&) const = default;
};

struct RemoteFileEntry {
  std::string Name;
  std::string Kind;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t ModifiedUnixNano = 0;
  std::string SHA256;
  static constexpr auto Fields() {
    using base::J;
    using E = RemoteFileEntry;
    return std::make_tuple(J("name", &E::Name), J("kind", &E::Kind), J("size", &E::Size),
                           J("mode", &E::Mode), J("modified_unix_nano", &E::ModifiedUnixNano),
                           J("sha256", &E::SHA256, base::kJSONOmitEmpty));
  }
  bool operator==(const RemoteFileEntry&) const = default;
};

struct RemoteFileResult {
  std::string SessionID;
  std::string RequestID;
  std::vector<RemoteFileEntry> Entries;
  std::optional<RemoteFileEntry> Entry;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = RemoteFileResult;
    return std::make_tuple(J("session_id", &R::SessionID), J("request_id", &R::RequestID),
                           J("entries", &R::Entries, kJSONOmitEmpty),
                           J("entry", &R::Entry, kJSONOmitEmpty));
  }
  bool operator==(const RemoteFileResult&) const = default;
};

// Each file operation, its stream opening included, ends at the latest
// this long after it starts.
inline constexpr base::Duration kFileOperationTimeout = std::chrono::minutes(30);

// For the native owner account "NT AUTHORITY\SYSTEM" a drive root "/C:/"
// becomes "/C:"; every other path is unchanged.
std::string nativeOwnerFilePath(const base::Context& ctx, std::string_view path);
// End of the file operations' block.
// Commands, shells, diagnostics and privileged actions (commands.cpp).
// The result of Diagnose; the error of the check is inside it.
struct Verification {
  std::string PathState;
  std::string Transport;
  std::string PathReason;
  double EndpointRTTMillis = 0;
  std::string ParentSessionID;
  bool Online = false;
  bool Verified = false;
  std::string SessionID;
  std::string Curve;
  std::string Profile;
  std::string Error;
  std::string CheckedAt;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using V = Verification;
    return std::make_tuple(J("path_state", &V::PathState, kJSONOmitEmpty),
                           J("transport", &V::Transport, kJSONOmitEmpty),
                           J("path_reason", &V::PathReason, kJSONOmitEmpty),
                           J("endpoint_rtt_ms", &V::EndpointRTTMillis, kJSONOmitEmpty),
                           J("parent_session_id", &V::ParentSessionID, kJSONOmitEmpty),
                           J("online", &V::Online), J("verified", &V::Verified),
                           J("session_id", &V::SessionID, kJSONOmitEmpty),
                           J("curve", &V::Curve, kJSONOmitEmpty),
                           J("profile", &V::Profile, kJSONOmitEmpty),
                           J("error", &V::Error, kJSONOmitEmpty),
                           J("checked_at", &V::CheckedAt, kJSONOmitEmpty));
  }
  bool operator==(const Verification&) const = default;
  // "verification failed: <Error>", or Ok when Error is empty.
  base::Status ErrorOrNil() const;
};

struct PrivilegedActionResult {
  std::string SessionID;
  std::string RequestID;
  std::string Action;
  std::string Resource;
  int32_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool Truncated = false;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = PrivilegedActionResult;
    return std::make_tuple(J("session_id", &R::SessionID), J("request_id", &R::RequestID),
                           J("action", &R::Action), J("resource", &R::Resource),
                           J("exit_code", &R::ExitCode),
                           J("stdout", &R::Stdout, kJSONOmitEmpty),
                           J("stderr", &R::Stderr, kJSONOmitEmpty),
                           J("truncated", &R::Truncated, kJSONOmitEmpty));
  }
  bool operator==(const PrivilegedActionResult&) const = default;
};

// What Shell and Exec return: the exit status (zero on most errors), the
// stream's session (empty when none was opened) and the error.
struct ShellOutcome {
  terminal::ExitStatus Exit;
  session::Info Info;
  base::Status Err;
};

struct PrivilegedOutcome {
  PrivilegedActionResult Result;  // as far as the device answered
  base::Status Err;
};
// End of commands, shells, diagnostics and privileged actions.

class Client {
 public:
  // A copy of the completed configuration.
  admincore::Config Config() const { return config_; }

  // One authenticated stream of the type to the configured device.
  base::Result<SecureSession> Open(const base::Context& ctx, std::string_view stream_type) const;

  // The stream of one device operation: Open, or with an owner account in
  // ctx an "owner-native" stream handed to the owner executor.
  base::Result<SecureSession> openOperation(const base::Context& ctx,
                                            std::string_view stream_type) const;

  // A fresh session; an empty direct address means the relay.
  base::Result<SecureSession> openFreshOn(const base::Context& ctx, std::string_view stream_type,
                                          std::string_view direct_address,
                                          std::string_view path_generation) const;

  // The ICE path (ice.cpp).
  // A "diagnostic" session over the peer-to-peer path of the version, which
  // is negotiated over a fresh "path-selection" session on the relay.
  // Failures for want of a UDP path are icequic::ErrUDPUnavailable.
  base::Result<SecureSession> openICE(const base::Context& ctx, uint16_t version) const;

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
  // End of the file operations' block.

  // Commands, shells, diagnostics and privileged actions (commands.cpp).
  // A shell (no command in opts) or one command over a "shell" stream,
  // recorded before and after; on_session learns the stream once the
  // device accepted it.
  ShellOutcome Shell(const base::Context& ctx, terminal::ClientOptions opts,
                     const std::function<void(const session::Info&)>& on_session = {}) const;
  // Inputs and outputs are not owned; empty ones are the process's own.
  ShellOutcome Exec(const base::Context& ctx, std::vector<std::string> args, base::Reader* input,
                    base::Writer* output, base::Writer* errors) const;
  // Verifies the audit log before a shell or command reaches the device.
  base::Status prepareShellAudit(const base::Context& ctx) const;
  // Reachability and identity of the device; not recorded.
  Verification Diagnose(const base::Context& ctx) const;
  PrivilegedOutcome PrivilegedAction(const base::Context& ctx, std::string_view action,
                                     std::string_view resource, uint16_t limit,
                                     base::Duration timeout) const;
  // End of commands, shells, diagnostics and privileged actions.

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
  base::Status forward(const base::Context& ctx, base::Conn& conn, std::string_view target,
                       base::Duration duration) const;

  // Reuse pool (pool.cpp, relay_parent.cpp): the key of the device binding,
  // a fresh relay parent with the agent's answer, and a direct path.
  base::Result<std::string> reuseBinding() const;
  base::Result<std::string> reuseBinding(const node::Local& local) const;
  base::Result<RelayParent> reusableRelay(const base::Context& ctx) const;
  base::Result<DirectPath> prepareDirect(const base::Context& ctx,
                                         const session::DiagnosticResponse& response) const;
  // The pool's view of this device; waits for nothing, opens nothing.
  ConnectionState ObserveConnectionState() const;

  // A stream through the outside broker of BrokerSocket (broker.cpp).
  base::Result<SecureSession> openBroker(const base::Context& ctx,
                                         std::string_view stream_type) const;

  // Relay presence (presence.cpp).
  std::string PresenceTransportKey() const;
  base::Result<std::shared_ptr<PresenceObserver>> NewPresenceObserver() const;
  PresenceObservation ObservePresence(const base::Context& ctx,
                                      const PresenceObserver* observer) const;

  base::Result<node::Local> load() const;
  base::Result<std::unique_ptr<audit::Logger>> auditLogger(const node::Local& local) const;
  base::Result<std::shared_ptr<audit::Writer>> auditWriter(const node::Local& local) const;
  std::string auditLogPath() const;

 private:
  base::Result<StreamlessAudit> streamlessAudit() const;
  base::Status recordOperatorTool(std::string_view request_id, std::string_view tool,
                                  std::string_view result, std::string_view reason) const;
  friend base::Result<Client> New(admincore::Config config);
  explicit Client(admincore::Config config) : config_(std::move(config)) {}
  admincore::Config config_;
};

// Operations under ctx run as this native owner account; empty: the agent's.
base::Context WithOwnerAccount(const base::Context& ctx, std::string account);
std::string ownerAccount(const base::Context& ctx);

// The authorization fields of an audit event from the pairing it runs
// under; the actor fields must already be set.
audit::Event operationAuditEvent(const state::PairingRecord& record, audit::Event event);
// 16 random bytes as 32 lowercase hex digits.
base::Result<std::string> randomID();
inline base::Result<std::string> NewRequestID() { return randomID(); }
// The tool names operator task records may carry.
bool operatorAuditTool(std::string_view tool);

// The two records that frame one device operation over a stream: "started"
// before anything of the operation is sent, then the final one.
class OperationAudit {
 public:
  // Opens the shared writer of the stream's node and records "started".
  static base::Result<OperationAudit> Start(const Client& client, const SecureSession& s,
                                            std::string_view type, std::string_view request_id,
                                            std::string_view action = {},
                                            std::string_view resource = {});
  // The final record of the same event.
  base::Status Finish(std::string_view result, std::string_view reason_code, int64_t bytes);
  const audit::Event& Event() const { return event_; }

 private:
  OperationAudit(std::shared_ptr<audit::Writer> writer, audit::Event event)
      : writer_(std::move(writer)), event_(std::move(event)) {}
  std::shared_ptr<audit::Writer> writer_;
  audit::Event event_;
};

base::Result<Config> DefaultConfig();
base::Result<Client> New(Config config);

}  // namespace quarrix::admincore
