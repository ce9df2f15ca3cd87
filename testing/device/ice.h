// The test device's controlled side of the peer-to-peer path, written from
// the wire formats: it answers the console's offers on "path-selection"
// streams, gathers on UDP sockets of its own (asking a STUN server for its
// mapping), answers and sends connectivity checks, reports its status, runs
// version 3 rounds with fresh credentials, and serves QUIC on the selected
// pair: the one stream goes to the test agent as a "diagnostic" session.
// As a standard controlled agent it selects the pair the console nominated
// last, and moves an established path when a later nomination names another
// valid pair. Fault knobs bend each step.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/ipaddr.h"
#include "testing/device/agent.h"
#include "testing/device/ice_wire.h"
#include "testing/device/tls.h"
#include "testing/network/icestun.h"

namespace quarrix::testing {

struct IceDeviceFaults {
  bool path_unavailable = false;    // refuses every offer
  bool unreachable = false;         // answers no check and reports "udp-unreachable"
  int unreachable_rounds = 0;       // the first rounds of version 3 go as `unreachable`
  bool report_unreachable = false;  // answers checks, yet reports "udp-unreachable"
  bool replay_credentials = false;  // later rounds repeat the first round's credentials
  bool silent = false;              // reads the offer and never answers
  bool expired_offer = false;       // its offer expires the moment it is made
  bool reply_with_reason = false;   // the reply carries an offer and a reason
  bool no_quic = false;             // the checks connect, QUIC gets no answer
  // What reaches the first address is handled this much later, as over a
  // slow link.
  base::Duration first_address_latency{};
};

struct IceDeviceOptions {
  std::vector<base::IP> addresses;   // one UDP socket on each
  std::optional<base::IPPort> stun;  // asked for the first IPv4 socket's mapping
  std::string admin_instance;        // the paired console's device instance
  std::string agent_instance;        // this device's
  DeviceTLSOptions tls;              // the QUIC server's side of the pinned profile
  IceDeviceFaults faults;
};

class IceDevice {
 public:
  // Opens the sockets in the calling thread's network namespace.
  static base::Result<std::unique_ptr<IceDevice>> Open(IceDeviceOptions opts);
  ~IceDevice();  // Stop
  IceDevice(const IceDevice&) = delete;
  IceDevice& operator=(const IceDevice&) = delete;

  // The agent that serves the QUIC stream; set before the first offer.
  void Attach(Agent* agent);
  // Answers the "path-selection" streams of the agent.
  AgentStreamHandler Handler();
  void SetFaults(const IceDeviceFaults& faults);
  // What each negotiation did, in order ("v3 round 2: ready", "v1: quic", ...).
  std::vector<std::string> Events() const;
  bool WaitEvent(std::string_view event, base::Duration timeout) const;
  // The console's offers, in the order read.
  std::vector<icewire::Offer> AdminOffers() const;
  // The console's connectivity checks, in the order handled.
  struct Check {
    base::IPPort local, remote;
    bool nominating = false;  // carried USE-CANDIDATE
  };
  std::vector<Check> Checks() const;
  // Waits until a check of the console reached the address ip.
  bool WaitCheck(const base::IP& ip, base::Duration timeout) const;
  // Ends the negotiation under way at its next wait, for a console that
  // has already given up.
  void Abandon();
  // Stops reading the sockets and ends every QUIC path; the sockets close
  // with the device.
  void Stop();

  struct Socket {
    int fd = -1;
    base::IPPort local;
    bool coalesces = false;  // one read may hold many datagrams
    std::thread reader;
  };
  using Pair = std::pair<size_t, base::IPPort>;  // our socket, their endpoint
  struct Queue;

 private:
  struct Round {
    std::string ufrag, password, remote_ufrag, remote_password;
    bool answer = true;
    std::optional<Pair> nominated;  // the latest nomination
    std::vector<Pair> succeeded;
    std::map<icestun::TxID, Pair> checks;
    std::shared_ptr<Queue> path;  // once ready: QUIC's datagrams and pair
  };

  explicit IceDevice(IceDeviceOptions opts) : opts_(std::move(opts)) {}
  void ReadLoop(size_t index);
  void Dispatch(size_t index, std::span<const base::ByteView> datagrams, const base::IPPort& from);
  void OnSTUN(size_t index, const icestun::Message& m, base::ByteView raw,
              const base::IPPort& from);
  void SendCheck(size_t index, const base::IPPort& to);
  // Moves an established path to a nominated pair that has become valid.
  void FollowNomination();
  base::Status Send(size_t index, base::ByteView data, const base::IPPort& to);
  std::vector<std::string> Gather();
  base::Status Negotiate(const AgentSession& s, base::Conn& sig);
  base::Status ServeQUIC(std::shared_ptr<Queue> q, uint16_t version, const std::string& scope);
  void Note(std::string event);

  const IceDeviceOptions opts_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  DeviceSSLContext ssl_;  // outlives every QUIC connection made from it
  Agent* agent_ = nullptr;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  bool abandoned_ = false;
  IceDeviceFaults faults_;
  std::optional<Round> round_;
  std::map<icestun::TxID, std::optional<base::IPPort>> mappings_;  // STUN server answers
  std::map<std::string, std::shared_ptr<Queue>> sinks_;            // by "socket/remote"
  std::vector<std::string> events_;
  std::vector<icewire::Offer> admin_offers_;
  std::vector<Check> checks_;
  std::vector<std::thread> quic_threads_;  // each waits for its path's stream
};

}  // namespace quarrix::testing
