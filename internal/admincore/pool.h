// The reuse pool: one long-lived multiplexed parent session per device
// binding, logical streams over it that authenticate again, the path
// upgrade that moves a parent off the relay, and the readers of its state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/securechannel/tls.h"
#include "internal/session/diagnostic.h"
#include "internal/yamux/session.h"

namespace quarrix::admincore {

inline constexpr size_t kMaxPoolEntries = 64;
inline constexpr int kMaxLogicalStreams = 8;
inline constexpr base::Duration kMaxParentAge = std::chrono::hours(4);
inline constexpr base::Duration kDefaultConnectionIdle = std::chrono::minutes(5);
inline constexpr base::Duration kLegacyRetryAfter = std::chrono::minutes(5);
inline constexpr base::Duration kPoolWatchInterval = std::chrono::seconds(1);
inline constexpr base::Duration kPoolLockPoll = std::chrono::milliseconds(5);
inline constexpr base::Duration kParentQueryTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kProbeBudget = std::chrono::seconds(20);
inline constexpr base::Duration kProbeBudgetV3 = std::chrono::seconds(60);
inline constexpr base::Duration kProbeRecentUse = std::chrono::seconds(30);
inline constexpr base::Duration kProbeFirstBackoff = std::chrono::seconds(30);
inline constexpr base::Duration kProbeMaxBackoff = std::chrono::seconds(300);
// What a pooled parent's session must have been made under.
inline constexpr std::string_view kSessionProofProfile = session::kSessionProfile;
inline constexpr std::string_view kSessionCurve = securechannel::kKeyExchangeGroup;

extern const base::Error ErrPoolFull;     // "secure connection pool is full"
extern const base::Error ErrStreamLimit;  // "active logical stream limit reached"
// "authenticated carrier local interface is unavailable"
extern const base::Error ErrLocalInterface;
extern const base::Error ErrPathChanged;  // direct listener binding or capability changed
extern const base::Error ErrQUICNoMultiplex;  // QUIC peer without the multiplex label
extern const base::Error errOfferInvalid;     // tags offer validation failures

// A logical stream whose authentication failed; unwraps to the cause.
base::Error logicalSessionOpenError(const base::Error& cause);
// The cause of an error that is itself logicalSessionOpenError's, never of
// one that wraps it.
std::optional<base::Error> LogicalSessionFailureCause(const base::Error& err);

// The relay parent built for an entry, with the agent's answer.
struct RelayParent {
  SecureSession session;
  session::DiagnosticResponse response;
};

// What direct preparation gave: a session with "direct-ready", or none and
// the reason the relay stays.
struct DirectPath {
  std::optional<SecureSession> session;
  std::string reason;
};

// How the pool reaches the device of the client it serves. The base class
// takes the client's own steps; a test overrides single steps.
class PoolOpener {
 public:
  virtual ~PoolOpener() = default;
  // A fresh session of the type, for agents that cannot multiplex.
  virtual base::Result<SecureSession> OpenFresh(const base::Context& ctx, const Client& client,
                                                std::string_view type) const;
  // A relay session that can become a parent, with the agent's answer.
  virtual base::Result<RelayParent> OpenRelayParent(const base::Context& ctx,
                                                    const Client& client) const;
  // A direct path off the relay, as the agent's answer offers.
  virtual base::Result<DirectPath> PrepareDirect(const base::Context& ctx, const Client& client,
                                                 const session::DiagnosticResponse& offer) const;
  // Authenticates a logical stream under the node and pairing that the
  // open loaded once.
  virtual base::Result<session::Info> AuthenticateLogical(const base::Context& ctx,
                                                          const node::Local& local,
                                                          const state::PairingRecord& pairing,
                                                          session::Connection& conn,
                                                          std::string_view type) const;
};

// The pool's surroundings: the network it watches, the clocks and the
// intervals. Production wiring is DefaultPoolSeams; tests replace them.
struct PoolSeams {
  std::function<base::Result<std::string>(const base::Conn&)> networkBinding;
  // The resume clock's generation after a fresh sample.
  std::function<uint64_t()> resumeSample;
  base::NowFunc now;
  // Uniform in [0, n); the probe back-off's jitter.
  std::function<base::Duration(base::Duration n)> jitter;
  base::Duration watchInterval = kPoolWatchInterval;
  base::Duration legacyRetryAfter = kLegacyRetryAfter;
  base::Duration probeBudget = kProbeBudget;
  base::Duration probeBudgetV3 = kProbeBudgetV3;
};
PoolSeams DefaultPoolSeams();

struct poolEntry;
struct reusableParent;
class taskGroup;

class SessionPool {
 public:
  explicit SessionPool(std::shared_ptr<const PoolOpener> opener = std::make_shared<PoolOpener>(),
                       PoolSeams seams = DefaultPoolSeams());
  ~SessionPool();  // Close
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  base::Result<SecureSession> open(const base::Context& ctx, const Client& client,
                                   std::string_view stream_type);
  void setDeviceInterest(std::string_view instance, bool wanted);
  // Closes every entry and waits for their tasks; the pool stays usable.
  void Close();
  // Closes the entries of one device and waits for their tasks: a retired
  // device keeps no connection.
  void CloseDevice(std::string_view instance);

  // Readers of pool state: they try entry locks and skip busy entries.
  ConnectionState observeConnectionState(base::WallTime now, const admincore::Config& config);
  std::map<std::string, Verification> cachedEvidence(base::WallTime now);

  // What the readers of pool state see of each entry whose lock is free.
  struct EntryView {
    std::string instance;
    std::string pathState;
    std::string reason;
    std::string fatal;  // empty: none
    bool closed = false;
  };
  std::vector<EntryView> View();

  // For tests: entries in the map, background threads still running.
  size_t Entries() const;
  size_t LiveTasks() const;
  bool WaitTasks(base::Duration timeout);
  // Sum of active streams over every entry's parents (entries whose lock is
  // busy are skipped).
  int ActiveStreams();

  const PoolSeams& seams() const { return seams_; }

 private:
  friend struct poolEntry;
  void remove(const std::string& key, const std::shared_ptr<poolEntry>& entry);
  void watch(std::shared_ptr<poolEntry> entry);
  void preparePath(std::shared_ptr<poolEntry> entry, bool refresh,
                   session::DiagnosticResponse response);
  std::optional<base::Result<SecureSession>> buildParentLocked(
      const base::Context& ctx, const Client& client, const std::shared_ptr<poolEntry>& entry,
      std::unique_lock<std::mutex>& lock, std::string_view stream_type);
  base::Result<SecureSession> openLogical(const base::Context& ctx, node::Local local,
                                          state::PairingRecord pairing,
                                          std::string_view stream_type,
                                          std::shared_ptr<reusableParent> parent,
                                          std::function<void()> release, session::Info info);
  std::vector<std::shared_ptr<poolEntry>> snapshot() const;

  const std::shared_ptr<const PoolOpener> opener_;
  PoolSeams seams_;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<poolEntry>> entries;
  std::set<std::string> closedViews;
  const std::unique_ptr<taskGroup> tasks_;
};

// Takes lock, polling every 5 ms, until ctx ends.
base::Status lockOperationPool(const base::Context& ctx, std::unique_lock<std::mutex>& lock);

// The diagnostic query on a parent, bounded by 15 seconds and ctx.
base::Result<session::DiagnosticResponse> queryParent(const base::Context& ctx,
                                                      const SecureSession& s, bool path_query);

// Whether a pool entry's configuration stands for the observer's device.
bool sameConnectionDisplayBinding(admincore::Config entry, admincore::Config observer);

// Tells a passing interruption of the optional path from a failure.
bool optionalPathInterrupted(const base::Error& err);

// Network fingerprint of a carrier.
struct carrierInterface {
  std::string name;
  std::string flags;                   // "up|broadcast|..."
  std::vector<std::string> addresses;  // "192.0.2.10/24"
};
base::Result<std::vector<carrierInterface>> carrierInterfaces();
base::Result<std::string> carrierNetworkFingerprint(std::optional<std::string_view> local_address,
                                                    const std::vector<carrierInterface>& ifs);
base::Result<std::string> carrierNetworkBinding(const base::Conn& conn);

// Whether the pairing lets the pool keep a parent.
inline bool poolEligible(const state::PairingRecord& record) {
  return record.Permissions.Diagnostic;
}

}  // namespace quarrix::admincore
