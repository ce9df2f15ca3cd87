// Steps the client's own files share, and the tests that drive them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/admincore/client.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/session/diagnostic.h"
#include "internal/tls/tlsclient/tlsclient.h"

namespace quarrix::admincore {

inline constexpr base::Duration kRelayRetryInterval = std::chrono::milliseconds(300);
inline constexpr base::Duration kDirectDialTimeout = std::chrono::milliseconds(750);
inline constexpr base::Duration kRelayStepTimeout = std::chrono::seconds(5);
inline constexpr std::string_view kAuditLogName = "audit.jsonl";
inline constexpr std::string_view kAuditKeyPrefix = "audit-";
// Each file operation, its stream opening included, ends at the latest
// this long after it starts.
inline constexpr base::Duration kFileOperationTimeout = std::chrono::minutes(30);

// The reuse pool's records (pool.h).
struct RelayParent;
struct DirectPath;

// The completed configuration the client was made with.
const Config& configOf(const Client& c);
// The process state the client belongs to.
Package& packageOf(const Client& c);
// The client's clock, and the time on it.
const base::NowFunc& clockOf(const Client& c);
inline base::WallTime nowOf(const Client& c) { return clockOf(c)(); }

// --- opening streams ---

// The stream of one device operation: Open, or with an owner account in
// ctx an "owner-native" stream handed to the owner executor.
base::Result<SecureSession> openOperation(const Client& c, const base::Context& ctx,
                                          std::string_view stream_type);
// A fresh session; an empty direct address means the relay.
base::Result<SecureSession> openFreshOn(const Client& c, const base::Context& ctx,
                                        std::string_view stream_type,
                                        std::string_view direct_address,
                                        std::string_view path_generation);
// A "diagnostic" session over the peer-to-peer path of the version, which
// is negotiated over a fresh "path-selection" session on the relay (ice.cpp).
// Failures for want of a UDP path are icequic::ErrUDPUnavailable.
base::Result<SecureSession> openICE(const Client& c, const base::Context& ctx, uint16_t version);
// A stream through the outside broker of BrokerSocket (broker.cpp).
base::Result<SecureSession> openBroker(const Client& c, const base::Context& ctx,
                                       std::string_view stream_type);

// Reuse pool (pool.cpp, relay_parent.cpp): the key of the device binding,
// a fresh relay parent with the agent's answer, and a direct path.
base::Result<std::string> reuseBinding(const Client& c);
base::Result<std::string> reuseBinding(const Client& c, const node::Local& local);
base::Result<RelayParent> reusableRelay(const Client& c, const base::Context& ctx);
base::Result<DirectPath> prepareDirect(const Client& c, const base::Context& ctx,
                                       const session::DiagnosticResponse& response);

// Forwards one accepted connection in a "tcp-forward" stream (tunnels.cpp).
base::Status forward(const Client& c, const base::Context& ctx, base::Conn& conn,
                     std::string_view target, base::Duration duration);

void traceConnection(const base::Context& ctx, std::string_view label, base::MonoTime start);

// The permission a stream type needs from the pairing, and a delegation's
// validity window at now; checked on every road before a stream leaves the
// console.
base::Status authorizeStream(std::string_view stream_type, const state::PairingRecord& record,
                             base::WallTime now);

// Relay TLS settings: TLS 1.3, the server name (empty: the URL's host), and
// only the roots of ca_file when one is given.
base::Result<tls::tlsclient::Options> outerTLS(std::string_view ca_file,
                                               std::string_view server_name);

// The relay WebSocket, retried every 300 ms until ctx ends, except after an
// HTTP 4xx answer.
base::Result<std::unique_ptr<base::Conn>> dialCarrierOnInterface(
    const base::Context& ctx, std::string_view relay_url, std::string_view route,
    base::ByteView token, const tls::tlsclient::Options& tls, std::string_view interface_name,
    const std::map<std::string, std::string>& overrides);

// True for failures worth another opening: end of stream, closed or reset
// connections, broken pipes and time-outs.
bool retryableOpenError(const base::Error& err);
// True when d elapsed, false when ctx ended first.
bool waitForRetry(const base::Context& ctx, base::Duration d);
// The relay network itself was unreachable: a failed TCP dial or a time-out.
bool relayNetworkUnavailable(const base::Error& err);

// The owner account WithOwnerAccount put in ctx; empty: the agent's.
std::string ownerAccount(const base::Context& ctx);

// For the native owner account "NT AUTHORITY\SYSTEM" a drive root "/C:/"
// becomes "/C:"; every other path is unchanged.
std::string nativeOwnerFilePath(const base::Context& ctx, std::string_view path);

// --- the local state and the audit log ---

base::Result<node::Local> load(const Client& c);
std::string auditLogPath(const Client& c);
base::Result<std::unique_ptr<audit::Logger>> auditLogger(const Client& c, const node::Local& local);
base::Result<std::shared_ptr<audit::Writer>> auditWriter(const Client& c, const node::Local& local);
// Verifies the audit log before a shell or command reaches the device.
base::Status prepareShellAudit(const Client& c, const base::Context& ctx);

// What a record without a stream needs: the node, the configured device's
// pairing and the shared writer of the log.
struct StreamlessAudit {
  node::Local local;
  state::PairingRecord record;
  std::shared_ptr<audit::Writer> writer;
};
// Loads the node and the configured pairing anew.
base::Result<StreamlessAudit> streamlessAudit(const Client& c);
base::Status recordOperatorTool(const Client& c, std::string_view request_id, std::string_view tool,
                                std::string_view result, std::string_view reason);

// An event of the type with the actor from the local node and the agent
// from the pairing's peer.
audit::Event baseAuditEvent(const node::Local& local, const state::PairingRecord& record,
                            std::string_view type);
// The authorization fields of an audit event from the pairing it runs
// under; the actor fields must already be set.
audit::Event operationAuditEvent(const state::PairingRecord& record, audit::Event event);
// 16 random bytes as 32 lowercase hex digits.
base::Result<std::string> randomID();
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

// The fields of a device view that come from the pairing record alone.
DeviceView pairedDeviceView(const state::PairingRecord& record);

// RFC 3339 in UTC with whole seconds and "Z".
std::string timeText(int64_t unix_seconds);

// Tunnels (tunnels.cpp): accepts on listener under ctx until accepting
// fails, forwarding each connection in one of four slots (one that finds
// them all taken is closed at once), then waits for the workers. No error
// when ctx ended or the listener was closed. ctx is cancelled on return, so
// nothing goes on watching a tunnel that has stopped serving.
base::Status serveTunnel(const base::Context& ctx, const base::CancelFunc& cancel,
                         base::Listener& listener,
                         const std::function<void(const base::Context&, base::Conn&)>& forward);

// Writes a pairing or delegation message as a public artifact file.
template <class M>
base::Status writeArtifact(std::string_view path, const M& message) {
  const base::Bytes data = TRY(codec::Marshal(message));
  return node::WritePublicFile(path, data);
}

}  // namespace quarrix::admincore
