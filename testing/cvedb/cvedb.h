// The public CVE database's stand-in for tests: its advisory search over
// HTTPS (a certificate from its own test CA) on loopback. It checks every
// request strictly and answers 400 with the reason when one is off; an
// accepted request gets the answer its knobs describe. Every request is
// recorded. Written from the wire format only: it keeps its own copies of
// the parameter rules and never calls the console's client code.
//
//   auto db = TRY(CVEDB::Start({}));
//   db->SetKnobs({.items = 25, .lowerCaseIDs = {2}});
//   ... point the client at db->Authority() trusting db->CAPEM() ...
//   db->Requests().back().refusal  // "" when the request was accepted
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/time.h"
#include "testing/services/loopserver.h"
#include "testing/services/testca.h"
#include "testing/services/tinyproxy.h"

namespace quarrix::testing {

// The one path the stand-in serves.
inline constexpr std::string_view kCVEDBPath = "/rest/json/cves/2.0";

// What the answer to an accepted request holds. The defaults give one
// ordinary advisory.
struct CVEKnobs {
  int status = 200;      // any other status answers with a short text body
  std::string location;  // sent as Location with a 3xx; empty: this server's path with "moved=1"

  // The advisories: item i (1-based) is CVE-2024-(1000 + i), published in
  // January 2024.
  int items = 1;
  int64_t totalResults = -1;     // the answer's "totalResults"; -1: the number of items
  std::set<int> lowerCaseIDs;    // items whose id is written in lower case
  bool mixedReferences = false;  // each item: an http, a hostless https and five https references

  enum class Configurations { kSmall, kAbsent, kSized };
  Configurations configurations = Configurations::kSmall;
  size_t configurationsBytes = 0;  // with kSized: the raw text's exact size (at least 12)

  enum class Descriptions {
    kEnglish,    // "es", then two "en" (the first is the one to keep)
    kNoEnglish,  // "es" only
    kEnUS,       // "en-US" and "es"
  };
  Descriptions descriptions = Descriptions::kEnglish;
  // With kEnglish: the first "en" text's exact size, "x" followed by
  // three-byte characters (0: a short text with characters to escape).
  size_t descriptionBytes = 0;

  enum class Body {
    kAnswer,     // the answer as built
    kMalformed,  // the answer without its last byte
    kWrongType,  // "totalResults" as a string
    kCut,        // Content-Length of the whole answer, half of it, then the connection closes
    kGzip,       // gzip-compressed with Content-Encoding: gzip, though never asked for
  };
  Body body = Body::kAnswer;
  // The answer padded with an ignored member to exactly this many bytes
  // (0: as built).
  size_t bodyBytes = 0;

  // Holds the answer until Release, or until the client goes away.
  bool stall = false;
};

// One advisory as the answer carries it, for tests that compute what a
// client must keep from it.
struct CVEItem {
  std::string id;
  std::string published;
  std::string lastModified;
  std::vector<std::pair<std::string, std::string>> descriptions;  // lang, value
  std::vector<std::string> references;
  std::optional<std::string> configurations;  // the raw JSON text; nullopt: absent
};
std::vector<CVEItem> CVEItems(const CVEKnobs& knobs);
// The answer body the knobs describe, before any gzip or cut.
base::Result<std::string> CVEAnswerBody(const CVEKnobs& knobs);

struct CVERequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  // The query's parameters in order, values decoded, when it parsed.
  std::vector<std::pair<std::string, std::string>> params;
  std::string refusal;  // why it got 400; empty when accepted

  std::optional<std::string> Header(std::string_view name) const;  // ignoring case
  std::optional<std::string> Param(std::string_view name) const;
};

struct CVEDBOptions {
  // Names in the certificate besides "localhost" and 127.0.0.1.
  std::vector<std::string> dns_names;
  // The clock pubEndDate is checked against, within clock_slack.
  base::NowFunc now;  // empty: the system clock
  base::Duration clock_slack = std::chrono::minutes(10);
  CVEKnobs knobs;
};

class CVEDB {
 public:
  static base::Result<std::unique_ptr<CVEDB>> Start(CVEDBOptions opts);
  ~CVEDB();

  uint16_t Port() const { return port_; }
  std::string Authority() const;  // "127.0.0.1:port"
  std::string URL() const;        // "https://127.0.0.1:port/rest/json/cves/2.0"
  const std::string& CAPEM() const { return ca_pem_; }

  // For the requests that arrive from now on.
  void SetKnobs(CVEKnobs knobs);

  std::vector<CVERequest> Requests() const;
  // Answers held by the stall knob right now; Release lets those go on to
  // their answers (later stalled requests wait for the next Release).
  size_t Held() const;
  void Release();
  // Held answers that ended because the client went away first.
  size_t Abandoned() const;

  // Closes the listener and every connection, and joins the handlers.
  void Stop();

 private:
  CVEDB() = default;
  void Serve(base::Conn& conn);
  base::Status Answer(base::Conn& conn, const CVEKnobs& knobs, bool& keep);

  uint16_t port_ = 0;
  std::string ca_pem_;
  base::NowFunc now_;
  base::Duration slack_{};

  mutable std::mutex mu_;
  CVEKnobs knobs_;
  std::vector<CVERequest> requests_;
  std::unique_ptr<LoopServer> loop_;  // last: its handlers use the members above
};

// The stand-in under a host name of the test's choosing (the client's real
// one, say): its certificate names host, and a tinyproxy that alone resolves
// host to loopback tunnels to it. The client is then pointed at Authority()
// through the proxy (testing/services/proxyenv.h, made before any client
// thread starts). Fails with ErrNoMountNamespace where the proxy cannot
// have private host names; tests skip then.
struct ProxiedCVEDB {
  std::unique_ptr<CVEDB> db;
  std::unique_ptr<TinyProxy> proxy;
  std::string host;
  std::string Authority() const;  // "host:port"
};
base::Result<ProxiedCVEDB> StartProxiedCVEDB(std::string host, CVEDBOptions opts);

}  // namespace quarrix::testing
