// The relay for tests: HTTPS on 127.0.0.1 with a certificate from its own
// test CA. "/v1/connect" upgrades to a WebSocket after checking the bearer
// token of the route, the role and the subprotocol, pairs one admin with
// one agent per route, sends both the rendezvous marker and then forwards
// the bytes of binary messages between them. "/v1/presence" reports whether
// the route's agent is connected. GET "/quarrix-net/v1/address" answers
// with the caller's address as text, as a relay's address observer does.
// Knobs bend its answers for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/conn.h"
#include "testing/services/testca.h"

namespace quarrix::testing {

struct RelayHTTPRequest;

struct RelayOptions {
  std::map<std::string, std::string> tokens;  // route -> bearer token
  // Routes registered on the relay host (testing/relayhost/register-route.py):
  // ROUTES_DIR/<route>.json holding the SHA-256 of each side's token, the
  // admin's for "admin" and presence, the agent's for "agent". Consulted for
  // routes not in tokens; empty: none.
  std::string routes_dir;
  // Names in the certificate besides "localhost" and 127.0.0.1.
  std::vector<std::string> dns_names;
  // Highest TLS version the relay speaks (0: TLS 1.3).
  int max_tls_version = 0;
  uint16_t port = 0;  // 0 picks a free one
};

struct RelayKnobs {
  // Answers every /v1/connect with this status instead of upgrading.
  std::optional<int> connect_status;
  // The Sec-WebSocket-Protocol answered; nullopt echoes "quarrix-relay-v1",
  // "" leaves the header out.
  std::optional<std::string> subprotocol;
  // What the admin gets on pairing instead of the paired marker ("" sends
  // nothing); cut into messages of these sizes (the rest in one more).
  std::optional<std::string> admin_marker;
  std::vector<size_t> admin_marker_split;
  // Bytes sent in the same message as the end of the admin's marker.
  std::string admin_after_marker;
  // Raw bytes (frames) written to the admin after its marker.
  std::string admin_raw_after_marker;
  // A standby agent gets the rotate marker at once and is closed.
  bool rotate_standby = false;
  // A ping goes to every client right after its upgrade; its pong shows the
  // client is reading the stream.
  bool ping_after_upgrade = false;
  // At the header of the admin's first binary message the relay stops
  // reading the admin, as a device that stopped reading would, and sends it
  // a ping and then a binary message holding these bytes.
  std::optional<std::string> stall_admin;
  // Presence answers.
  std::optional<int> presence_status;
  std::optional<std::string> presence_body;
  // Presence requests wait, once authenticated, until ReleasePresence or
  // Stop; a hung relay as the console sees it.
  bool presence_hold = false;
  // Address observer answers: a status other than 200, a fixed body instead
  // of the caller's address, a redirect to this location (302), or a hold
  // until ReleaseAddress or Stop.
  std::optional<int> address_status;
  std::optional<std::string> address_body;
  std::optional<std::string> address_redirect;
  bool address_hold = false;
};

// What the relay saw of one /v1/connect request.
struct RelayUpgrade {
  std::string target;
  std::string host;
  std::string authorization;
  std::string route;
  std::string role;
  std::string standby;
  std::string protocols;   // Sec-WebSocket-Protocol offered
  std::string extensions;  // Sec-WebSocket-Extensions offered
  std::string user_agent;
  std::string peer;  // the TCP peer address of the relay's connection
};

// A close frame a client sent.
struct RelayClose {
  std::string role;
  int code = 0;  // -1 when the frame had no status
  std::string reason;
};

class Relay {
 public:
  static base::Result<std::unique_ptr<Relay>> Start(RelayOptions opts);
  ~Relay();
  void Stop();

  uint16_t Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:port"
  std::string URL() const;      // "wss://127.0.0.1:port/v1/connect"
  const std::string& CAPEM() const { return ca_pem_; }

  void SetKnobs(RelayKnobs knobs);
  // Lets held presence requests answer, now and from now on.
  void ReleasePresence();
  // Lets held address requests answer, now and from now on.
  void ReleaseAddress();
  // Address observer requests served so far.
  int AddressRequests() const;
  // Presence requests being served now, and the most at once so far.
  int PresenceInFlight() const;
  int PresencePeak() const;
  // Waits until n presence requests are served at once; false after timeout.
  bool WaitPresenceInFlight(int n, std::chrono::milliseconds timeout) const;

  std::vector<RelayUpgrade> Upgrades() const;
  std::vector<RelayClose> Closes() const;
  size_t Pongs() const;
  // Wait until at least n close frames (pongs) have arrived or timeout
  // passes.
  bool WaitForCloses(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForPongs(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until no device waits on the route or talks through it, as
  // presence then reports it; false after timeout.
  bool WaitRouteOffline(const std::string& route, std::chrono::milliseconds timeout) const;

  struct Session;

 private:
  Relay() = default;
  void AcceptLoop();
  void Serve(std::unique_ptr<base::Conn> tcp);
  void ServeConnect(const std::shared_ptr<Session>& s, const RelayHTTPRequest& req,
                    std::string leftover);
  void ServePresence(base::Conn& conn, const RelayHTTPRequest& req);
  void ServeAddress(base::Conn& conn, const RelayHTTPRequest& req);
  int CheckAuth(const RelayHTTPRequest& req) const;
  int CheckRegistered(const std::string& route, const std::string& role,
                      const std::string& token) const;
  void Pair(const std::shared_ptr<Session>& admin, const std::shared_ptr<Session>& agent,
            const RelayKnobs& knobs);
  void Forward(const std::shared_ptr<Session>& s, std::string leftover, const RelayKnobs& knobs);
  void Unregister(const std::shared_ptr<Session>& s);

  RelayOptions opts_;
  std::string ca_pem_;
  ServerCtx tls_;
  uint16_t port_ = 0;
  std::unique_ptr<base::Listener> listener_;
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  std::jthread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  bool presence_released_ = false;
  bool address_released_ = false;
  int address_requests_ = 0;
  int presence_in_flight_ = 0;
  int presence_peak_ = 0;
  RelayKnobs knobs_;
  std::vector<std::jthread> threads_;
  // Threads in threads_ that have finished; the accept loop joins them so a
  // long run does not keep every finished thread's stack.
  std::vector<std::thread::id> finished_;
  std::vector<base::Conn*> live_;  // every open connection, closed by Stop
  std::map<std::string, std::shared_ptr<Session>> admins_, agents_;  // by route
  std::map<std::string, std::chrono::system_clock::time_point> agent_seen_;
  std::vector<RelayUpgrade> upgrades_;
  std::vector<RelayClose> closes_;
  size_t pongs_ = 0;
};

}  // namespace quarrix::testing
