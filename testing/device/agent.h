// A device agent for tests: the device side of the session protocol, from
// the pinned TLS server through the hello, the dual-identity proofs, the
// diagnostic answers and the multiplexed parent whose streams each
// authenticate again. Fault knobs bend each step.
//
// It serves any carrier handed to Serve (a loopback TCP connection, a
// base::Pipe end, the relay WebSocket dialled as "agent"), can keep itself
// available on the relay with ServeDialed, and can listen for direct TCP.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/conn.h"
#include "internal/identity/types.h"
#include "testing/device/agent_wire.h"

namespace quarrix::testing {

// A step of the agent's side at which a fault strikes.
enum class AgentStep {
  kNone,
  kAfterTLS,         // before reading the hello
  kAfterHello,       // hello read, before the acknowledgement
  kAfterAdminProof,  // the admin's proof checked, before the agent's
  kDiagnostic,       // a diagnostic request read, before the answer
};

enum class AgentBadProof {
  kNone,
  kWrongContext,  // signed under the admin's context label
  kOtherSession,  // signed over another session identifier
};

// What the paired admin may open, as the device recorded it: the grant of
// a direct pairing, or of a delegation with its window [not_before,
// not_after) in Unix seconds.
struct AgentGrant {
  std::string owner_account;
  bool diagnostic = false;
  bool shell = false;
  std::vector<std::string> file_roots;
  std::vector<std::string> tcp_targets;
  bool delegated = false;
  int64_t not_before = 0;
  int64_t not_after = 0;
};

struct AgentFaults {
  // The acknowledgement.
  std::optional<uint16_t> ack_version;   // instead of 1
  std::optional<size_t> ack_nonce_size;  // instead of 32
  bool ack_echo_nonce = false;           // repeats the admin's nonce
  bool ack_extra_key = false;            // carries a key 3
  // The agent's proof frame.
  std::optional<uint16_t> proof_version;
  std::optional<std::string> proof_profile;
  std::optional<std::string> proof_role;
  AgentBadProof bad_proof = AgentBadProof::kNone;
  // Stops answering (until the peer closes or the agent stops), or closes.
  AgentStep stall_at = AgentStep::kNone;
  AgentStep close_at = AgentStep::kNone;
  // Faults strike logical streams only, leaving their parent sound. A
  // parent takes its faults when it connects; each logical stream takes
  // the agent's faults of the moment it is accepted.
  bool logical_only = false;
  // The diagnostic answer echoes the challenge with its last byte changed.
  bool challenge_mismatch = false;
  // The device's current grant: when set, hellos for stream types it does
  // not cover are refused, as are delegated admins outside their window.
  std::optional<AgentGrant> grant;
  // The device revoked this pairing: every hello is refused.
  bool revoked = false;
};

// One authenticated stream, as the agent derived it.
struct AgentSession {
  std::string stream_type;
  std::string session_id;
  std::optional<std::string> scope;  // set for logical streams
  std::string group;                 // the TLS key-exchange group
  // The keying-material exporter of the stream's TLS session, for handlers
  // that bind to it; not kept in Sessions().
  agentwire::Exporter exporter;
};

// Runs after authentication on streams of one type.
using AgentStreamHandler = std::function<void(const AgentSession&, base::Conn&)>;

// Opens one carrier to wait on, e.g. the relay WebSocket dialled as
// "agent"; returns once a console is on the other end.
using AgentDialFunc =
    std::function<base::Result<std::unique_ptr<base::Conn>>(const base::Context&)>;

struct AgentOptions {
  identity::Bundle identity;  // role "agent"
  identity::Secrets secrets;
  // The paired admin: the bundle a completed pairing recorded on the
  // device side (PairingDevice::PairedAdmin).
  identity::Bundle admin;

  // Labels in answers to marked diagnostic queries. With the multiplex label
  // a marked query turns the session into a multiplexed parent.
  std::vector<std::string> capabilities{std::string(agentwire::kMultiplexCapability)};
  // Answers to the path marker carry an offer of the direct listener
  // (ListenDirect) valid for offer_lifetime; offer_override replaces it.
  bool offer_direct = false;
  std::chrono::seconds offer_lifetime{60};
  std::optional<agentwire::Offer> offer_override;

  // Server TLS knobs, as in DeviceTLSOptions.
  std::vector<std::string> tls_groups{"X25519MLKEM768"};
  std::optional<std::string> tls_alpn{"quarrix/1"};
  size_t tls_tickets = 2;

  AgentFaults faults;
  // Handlers by stream type; a stream without one is read until it ends.
  std::map<std::string, AgentStreamHandler> handlers;
};

// An agent identity for tests in the given namespace.
base::Result<std::pair<identity::Bundle, identity::Secrets>> NewAgentIdentity(
    std::string_view subject, std::string_view ns);

class Agent {
 public:
  explicit Agent(AgentOptions opts);
  ~Agent();  // Stop
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Serves one carrier on a thread of its own: TLS, the handshake, then the
  // stream. Any base::Conn will do; the relay carrier plugs in here.
  void Serve(std::unique_ptr<base::Conn> carrier);
  // Keeps a carrier made by dial waiting for the next console: serves each
  // as it connects and dials again at once, so consoles find the agent
  // while earlier sessions run. A failed dial is retried after retry_delay;
  // dial reports its own errors where they matter. Until Stop.
  void ServeDialed(AgentDialFunc dial, base::Duration retry_delay = std::chrono::milliseconds(20));
  // Serves a stream that is already secure (a QUIC stream): the handshake
  // with its exporter and scope, then the stream as over TLS.
  void ServeSecured(std::unique_ptr<base::Conn> conn, agentwire::Exporter exporter,
                    std::string scope, std::string group);
  // Accepts TCP on address ("127.0.0.1:0") and serves each connection;
  // returns the address listened on.
  base::Result<std::string> ListenDirect(std::string_view address);
  // Closes the listener and every connection and joins every thread.
  void Stop();

  // Faults for the connections and logical streams that start from now on.
  void SetFaults(const AgentFaults& faults);

  // Authenticated streams so far, in order.
  std::vector<AgentSession> Sessions() const;
  // Why the agent refused or dropped a connection, in order.
  std::vector<std::string> Refusals() const;
  // Waits until at least n sessions are known; false on timeout.
  bool WaitSessions(size_t n, base::Duration timeout) const;

 private:
  void Spawn(std::function<void()> fn);
  void ServeCarrier(std::unique_ptr<base::Conn> carrier);
  void ServeAuthenticated(std::shared_ptr<base::Conn> conn, const agentwire::Exporter& exporter,
                          const std::optional<std::string>& scope, const std::string& group);
  // The parent is shared by the multiplexer and the exporter its logical
  // streams use.
  void RunParent(std::shared_ptr<base::Conn> tls, const agentwire::Exporter& exporter,
                 const AgentSession& parent);
  void ServeLogical(std::unique_ptr<base::Conn> stream, uint32_t id,
                    const agentwire::Exporter& exporter, const AgentSession& parent);
  // Answers diagnostic requests until the stream ends; true when a marked
  // query turned the session into a multiplexed parent.
  bool AnswerDiagnostics(base::Conn& conn, bool may_multiplex, const AgentFaults& faults);
  void Handle(const AgentSession& s, base::Conn& conn);
  AgentFaults Faults() const;
  std::optional<agentwire::Offer> MakeOffer() const;
  void Refuse(const base::Error& err);
  void Record(const AgentSession& s);

  const AgentOptions opts_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  AgentFaults faults_;
  bool stopped_ = false;
  // Secured carriers to close on Stop (a handshake ends with stop_ctx_).
  std::map<uint64_t, std::shared_ptr<base::Conn>> live_;
  uint64_t next_live_ = 0;
  std::vector<std::jthread> threads_;
  // Ids of threads in threads_ that have finished; joined by the next Spawn
  // so a long run does not keep every finished thread's stack.
  std::vector<std::thread::id> finished_;
  std::unique_ptr<base::Listener> listener_;
  std::string direct_address_;
  std::string direct_generation_;
  std::vector<AgentSession> sessions_;
  std::vector<std::string> refusals_;
  base::Context stop_ctx_;
  base::CancelFunc stop_;
};

}  // namespace quarrix::testing
