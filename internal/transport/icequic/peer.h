// The console's ICE peer: its candidate sockets, agent and offer, and the
// checks against the device's offer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/transport/icequic/agent.h"
#include "internal/transport/icequic/icequic.h"
#include "internal/transport/icequic/sockets.h"
#include "internal/transport/icequic/steps.h"

namespace quarrix::transport::icequic {

// One set of candidate sockets (per peer, or per coordinated dial).
struct candidateSockets {
  std::vector<std::unique_ptr<udpMux>> host;  // every opened socket
  udpMux* primary = nullptr;
  bool primaryIPv4 = false;
  std::vector<udpMux*> ipv4;
  std::shared_ptr<interfaceNetwork> network;
  mappingHistory recent;

  std::vector<udpMux*> Host() const;
  // Closes every socket; idempotent.
  void Close();
};

// Seams for tests: the network layer and the random port start.
struct socketSeams {
  std::function<base::Result<std::shared_ptr<interfaceNetwork>>()> network = platformNetwork;
  std::function<uint16_t()> random_start;  // empty: 2 bytes from the system's random source
};

base::Result<std::unique_ptr<candidateSockets>> newCandidateSockets(
    const base::Context& ctx, const std::vector<STUNServer>& stun, const Options& opts,
    const socketSeams& seams = {});

// The ICE connection of the selected pair.
using iceConnection = std::unique_ptr<iceConn>;

class peer {
 public:
  ~peer();
  // Makes the agent over the sockets (a set handed in, or a new one), gathers
  // and makes the checked offer.
  static base::Result<std::unique_ptr<peer>> newPeerWithSockets(
      const base::Context& ctx, const Binding& binding, std::shared_ptr<candidateSockets> sockets,
      const Options& opts, std::string_view role, const socketSeams& seams = {},
      AgentTimings timings = {}, base::NowFunc now = base::SystemNow());

  base::Result<iceConnection> connect(const base::Context& ctx, const Offer& remote);
  void Close();

  const Offer& offer() const { return offer_; }
  // Ends when the peer closes or the selected pair changes.
  const base::Context& path() const { return path_; }
  candidateSockets& sockets() { return *sockets_; }

  // The agent's selected-pair report; public for tests of the pair-change rule.
  void onSelectedPair(const Candidate& local, const Candidate& remote);

 private:
  peer() = default;

  // The sockets outlive the agent that reads them.
  std::shared_ptr<candidateSockets> sockets_;
  std::unique_ptr<iceAgent> agent_;
  Offer offer_;
  Options opts_;
  std::string role_;
  Binding binding_;
  std::atomic<bool> closed_{false};
  bool ownsSockets_ = false;
  base::Context path_;
  base::CancelFunc cancel_;
  base::NowFunc now_;

  std::mutex mu_;
  std::vector<std::string> candidates_;
  bool gathered_ = false;
  std::condition_variable gathered_cv_;
  std::string selectedKey_;
};

// Test seams of the dial: sockets, agent timings and the clock.
struct dialSeams {
  socketSeams sockets;
  AgentTimings timings;
  base::NowFunc now = base::SystemNow();
  // Bounds a version 1 or 2 negotiation, QUIC included.
  base::Duration budget = std::chrono::seconds(8);
};

base::Result<std::unique_ptr<Conn>> dialWith(const base::Context& ctx, Signaling& sig,
                                             const securechannel::Config& tls, const Options& opts,
                                             const Binding& binding, const dialSeams& seams);

base::Result<std::unique_ptr<Conn>> dialQUIC(const base::Context& ctx, std::unique_ptr<peer> p,
                                             iceConnection ice, const securechannel::Config& tls,
                                             const std::string& scope,
                                             std::shared_ptr<candidateSockets> shared_sockets);

}  // namespace quarrix::transport::icequic
