// A small ICE agent (RFC 8445): host and server-reflexive candidates over
// the console's own candidate sockets, connectivity checks with STUN, and a
// packet connection restricted to the selected pair. No TURN, no mDNS.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/icequic/candidate.h"
#include "internal/transport/icequic/icequic.h"
#include "internal/transport/icequic/sockets.h"
#include "internal/transport/icequic/stun.h"

namespace quarrix::transport::icequic {

// One candidate socket shared by STUN (gathering and checks) and the path's
// datagrams: STUN is told apart by its first byte and magic cookie. Its
// reader takes datagrams in batches and hands a sender's run of them to
// that sender's sink at once.
class udpMux {
 public:
  using STUNHandler = std::function<void(const stun::Message&, base::ByteView raw,
                                         const base::IPPort& from, udpMux& mux)>;
  // Datagrams of one sender; an empty batch: the socket has closed.
  using PacketSink = std::function<void(std::span<const base::ByteView> datagrams)>;

  explicit udpMux(std::unique_ptr<UDPSocket> socket);
  ~udpMux();
  udpMux(const udpMux&) = delete;
  udpMux& operator=(const udpMux&) = delete;

  base::IPPort LocalAddr() const { return local_; }
  base::Status Send(base::ByteView data, const base::IPPort& to);
  // Datagrams end to end, each `segment` bytes but the last.
  base::Status SendBatch(base::ByteView data, size_t segment, const base::IPPort& to);
  // Closes the socket and stops the reader; idempotent.
  void Close();

  // Requests whose USERNAME starts with "ufrag:" go to the handler.
  void RegisterUfrag(const std::string& ufrag, STUNHandler h);
  void UnregisterUfrag(const std::string& ufrag);
  // The response with this transaction ID goes to the handler once.
  void ExpectResponse(const stun::TransactionID& id, STUNHandler h);
  void ForgetResponse(const stun::TransactionID& id);
  // Datagrams other than STUN from that remote endpoint.
  void SetPacketSink(const base::IPPort& remote, PacketSink sink);
  void ClearPacketSink(const base::IPPort& remote);

 private:
  void ReadLoop();
  void OnSTUN(base::ByteView data, const base::IPPort& from);

  std::unique_ptr<UDPSocket> socket_;
  base::IPPort local_;
  std::mutex dispatch_;  // held while a handler runs
  std::mutex mu_;        // guards the maps
  std::map<std::string, STUNHandler> ufrags_;
  std::map<stun::TransactionID, STUNHandler> pending_;
  std::vector<std::pair<base::IPPort, PacketSink>> sinks_;  // a path or two: a list is enough
  std::once_flag closed_;
  std::thread reader_;
};

// Timings of the agent; the defaults are the console's.
struct AgentTimings {
  base::Duration stun_gather_timeout = std::chrono::seconds(1);
  base::Duration check_interval = std::chrono::milliseconds(200);
  int max_binding_requests = 36;
  base::Duration keep_alive = std::chrono::seconds(5);
};

class iceConn;

class iceAgent {
 public:
  struct Config {
    bool controlling = true;
    std::vector<udpMux*> host;    // every candidate socket gives host candidates
    udpMux* reflexive = nullptr;  // server-reflexive gathering through this one
    std::vector<STUNServer> stun;
    Options opts;  // for the address filters
    AgentTimings timings;
  };
  using CandidateHandler = std::function<void(const std::optional<Candidate>&)>;
  using SelectedPairHandler = std::function<void(const Candidate& local, const Candidate& remote)>;

  explicit iceAgent(Config config);
  ~iceAgent();

  void OnCandidate(CandidateHandler h);
  void OnSelectedPair(SelectedPairHandler h);
  // Starts gathering on the agent's own thread; the handler gets each
  // candidate and then one empty call.
  base::Status GatherCandidates();
  const std::string& LocalUfrag() const { return ufrag_; }
  const std::string& LocalPassword() const { return password_; }
  base::Status AddRemoteCandidate(const Candidate& c);
  // Runs the checks until a pair is selected, they fail, or ctx ends.
  base::Result<std::unique_ptr<iceConn>> Dial(const base::Context& ctx, const std::string& ufrag,
                                              const std::string& password);
  base::Result<std::unique_ptr<iceConn>> Accept(const base::Context& ctx, const std::string& ufrag,
                                                const std::string& password);
  void Close();

 private:
  struct Pair {
    uint64_t id;
    udpMux* mux;
    Candidate local;
    Candidate remote;
    base::IPPort remote_addr;
    uint64_t priority = 0;
    int requests = 0;     // ordinary checks sent
    int nominations = 0;  // checks with USE-CANDIDATE sent
    bool succeeded = false;
    bool nomination_failed = false;
  };
  friend class iceConn;

  base::Result<std::unique_ptr<iceConn>> Run(const base::Context& ctx, const std::string& ufrag,
                                             const std::string& password);
  void Gather();
  void OnRequest(const stun::Message& m, base::ByteView raw, const base::IPPort& from, udpMux& mux);
  void OnResponse(uint64_t pair_id, bool nominating, const stun::Message& m, base::ByteView raw);
  void SendCheck(size_t pair, bool nominate);
  void FormPairsLocked();
  // Controlling side: nominates the best valid pair not yet tried, if any.
  bool NominateLocked();
  void Select(size_t pair);
  Candidate HostCandidate(size_t index) const;

  Config cfg_;
  std::string ufrag_, password_;
  std::optional<base::Error> init_err_;  // no random credentials
  uint64_t tiebreaker_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  CandidateHandler on_candidate_;
  SelectedPairHandler on_selected_;
  std::string remote_ufrag_, remote_password_;
  std::vector<Candidate> remote_;
  std::vector<Pair> pairs_;
  // Regular nomination: the controlling side checks without USE-CANDIDATE,
  // then nominates one valid pair and selects it when that check succeeds;
  // the controlled side selects the pair its peer nominated last.
  std::optional<uint64_t> nominated_;
  std::optional<Pair> selected_;
  uint64_t next_pair_id_ = 1;
  std::vector<std::pair<udpMux*, stun::TransactionID>> transactions_;
  bool closed_ = false;
  std::thread gatherer_;
};

// The path's packet connection, restricted to the selected pair. What
// arrives before a receiver is set waits for it.
class iceConn {
 public:
  using Receiver = udpMux::PacketSink;
  iceConn(udpMux& mux, base::IPPort local, base::IPPort remote, base::Duration keep_alive);
  ~iceConn();
  // Starts delivery on the socket's reader thread, with what arrived before;
  // an empty receiver stops it, and returns once no call is running. An
  // empty batch means the connection has closed.
  void SetReceiver(Receiver r);
  base::Status Write(base::ByteView datagram);
  base::Status WriteBatch(base::ByteView data, size_t segment);
  const base::IPPort& LocalAddr() const { return local_; }
  const base::IPPort& RemoteAddr() const { return remote_; }
  void Close();

 private:
  void Deliver(std::span<const base::ByteView> datagrams);

  udpMux& mux_;
  base::IPPort local_, remote_;
  std::mutex mu_;       // closed_
  std::mutex deliver_;  // held while the receiver runs; guards receiver_, early_
  Receiver receiver_;
  std::deque<base::Bytes> early_;
  bool closed_ = false;
  bool told_closed_ = false;
  std::jthread keepalive_;
};

}  // namespace quarrix::transport::icequic
