// The operations service's stand-in for tests: its account API over HTTPS
// (TLS 1.3 with a certificate from its own test CA) on loopback, under a
// path prefix. Requests are answered from a table of routes, so another
// file can add endpoints of its own (Route) and check the caller's session
// (SessionOf). Every request is recorded. Written from the wire format
// only: it keeps its own copies of the messages and never calls the
// console's client code.
//
//   auto ops = TRY(OpsService::Start({}));
//   ops->AddUser({.username = "alice", .password = "pw"});
//   ... point the console at ops->Endpoint() trusting ops->CAPEM() ...
//   ops->Route("POST", "/api/v1/installations", [&](const OpsRequest& r) {...});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/error.h"
#include "testing/services/loopserver.h"
#include "testing/services/testca.h"

namespace quarrix::testing {

using OpsHeaders = std::vector<std::pair<std::string, std::string>>;

struct OpsRequest {
  std::string method;
  std::string target;  // as sent, prefix and query included
  std::string path;    // below the prefix, without the query
  OpsHeaders headers;  // in order, as sent
  std::string body;

  std::optional<std::string> Header(std::string_view name) const;  // ignoring case
  // The bearer token of the Authorization header; "" when none.
  std::string Bearer() const;
};

struct OpsAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  OpsHeaders headers;  // besides Content-Type and Content-Length
  // Held until Release, or until the client goes away.
  bool stall = false;
  // The connection closes without an answer.
  bool drop = false;
  // Only this many bytes of the body follow a head announcing all of it,
  // then the connection closes.
  std::optional<size_t> cut_at;
  // Only this many bytes of the body follow the head until Release (or
  // until the client goes away); then the rest.
  std::optional<size_t> hold_at;
};
// A JSON answer, and a refusal {"error": message}.
OpsAnswer OpsJSON(int status, std::string body);
OpsAnswer OpsError(int status, std::string_view message);
// s as a JSON string.
std::string OpsQuote(std::string_view s);

struct OpsChannel {
  std::string id;
  std::string name;
  std::string relay_url;
  bool enabled = true;
};

struct OpsUser {
  std::string username;
  std::string password;
  std::string display_name;
  std::string id;      // empty: made up when added
  std::string status = "active";
  std::vector<std::string> channels;  // empty: every channel of the service
  std::string default_channel_id;     // empty: none (registered users get the first)
};

// A signed-in session, for routes that need one.
struct OpsSession {
  std::string token;
  OpsUser user;
};

// Changes to the account answers, for the requests from now on.
struct OpsKnobs {
  // Every request gets this answer instead of its route's.
  std::optional<OpsAnswer> answer;
  // /api/v1/me names this user id instead of the session's.
  std::string me_user_id;
  // /api/v1/me names this default channel instead of the user's.
  std::string me_default_channel;
  // /api/v1/login answers this token instead of a fresh one.
  std::optional<std::string> login_token;
  // /api/v1/login answers a user without an id.
  bool login_without_user_id = false;
};

struct OpsServiceOptions {
  std::string prefix = "/ops";
  std::vector<std::string> dns_names;  // besides "localhost" and 127.0.0.1
  // The highest TLS version spoken (TLS1_2_VERSION for a service that
  // cannot do 1.3); 0: OpenSSL's.
  int max_tls_version = 0;
  // The channels the service starts with; empty: one enabled channel
  // "ch-1" named "node-1".
  std::vector<OpsChannel> channels;
};

class OpsService {
 public:
  using Handler = std::function<OpsAnswer(const OpsRequest&)>;

  static base::Result<std::unique_ptr<OpsService>> Start(OpsServiceOptions opts);
  ~OpsService();

  uint16_t Port() const { return port_; }
  std::string Endpoint() const;  // "https://127.0.0.1:PORT/ops"
  const std::string& CAPEM() const { return ca_pem_; }

  // Answers method requests whose path (below the prefix) begins with
  // path_prefix; a route added later is tried first. Handlers run on the
  // connection's thread with no lock of the service held.
  void Route(std::string method, std::string path_prefix, Handler handler);

  // Accounts. AddUser returns the user's id.
  std::string AddUser(OpsUser user);
  void SetUserStatus(std::string_view username, std::string status);
  std::vector<OpsChannel> Channels() const;
  // The session of the request's bearer token; nullopt when signed out.
  std::optional<OpsSession> SessionOf(const OpsRequest& req) const;
  // Tokens of the sessions alive now.
  std::vector<std::string> Sessions() const;

  void SetKnobs(OpsKnobs knobs);
  std::vector<OpsRequest> Requests() const;
  // Requests of method whose path begins with path_prefix.
  size_t Count(std::string_view method, std::string_view path_prefix) const;

  // Answers held by a stall right now; Release lets those go.
  size_t Held() const;
  void Release();
  size_t Abandoned() const;
  void Stop();

 private:
  OpsService() = default;
  void Serve(base::Conn& conn);
  OpsAnswer Dispatch(const OpsRequest& req);
  OpsAnswer Me(const OpsRequest& req);
  OpsAnswer Register(const OpsRequest& req);
  OpsAnswer Login(const OpsRequest& req);
  OpsAnswer Logout(const OpsRequest& req);
  std::string UserJSON(const OpsUser& u, std::string_view id_override) const;  // mu_

  struct RouteEntry {
    std::string method;
    std::string path_prefix;
    Handler handler;
  };

  uint16_t port_ = 0;
  std::string ca_pem_;
  std::string prefix_;

  mutable std::mutex mu_;
  std::vector<RouteEntry> routes_;
  std::map<std::string, OpsUser> users_;           // by username
  std::map<std::string, std::string> sessions_;    // token -> username
  std::vector<OpsChannel> channels_;
  OpsKnobs knobs_;
  std::vector<OpsRequest> requests_;
  uint64_t next_id_ = 1;
  std::unique_ptr<LoopServer> loop_;  // last: its handlers use the members above
};

}  // namespace quarrix::testing
