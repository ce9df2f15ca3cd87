// The relay host's enrollment mailbox for tests: HTTPS on loopback (a
// certificate from its own test CA) over a root folder laid out as the
// relay host keeps it: ROOT/ID/mailbox.json with the expiry and the two
// token digests, ROOT/ID/kit.tar.gz and package.tar.gz placed beside it,
// and the artifacts the two sides put. GET and PUT of "/ID/NAME" need
// "Authorization: Bearer TOKEN" whose SHA-256 is the side's digest; each
// name is put only by its side and read only by the other, a name not yet
// put answers 404, a body over 128 KiB 413, a second put of other bytes
// 409, and everything after the expiry 410. It never redirects unless a
// knob says so. Written from the exchange's rules only.
//
//   auto box = TRY(EnrollMailbox::Start({.root = dir}));
//   ... invitation URL box->URL() + "/" + id, trusting box->CAPEM() ...
//   box->SetKnobs({.burst = 3});
#pragma once

#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/time.h"
#include "testing/services/loopserver.h"
#include "testing/services/testca.h"

namespace quarrix::testing {

inline constexpr size_t kMailboxBodyMax = 131072;

struct MailboxKnobs {
  // The next `burst` requests answer 502, 503 and 504 in turn.
  int burst = 0;
  // Names answered 404 for ever, put or not.
  std::set<std::string> missing;
  // Names whose GET answers other bytes on every read after the first.
  std::set<std::string> changed;
  // Every answer waits until Release or Stop, as a hung relay host would.
  bool stall = false;
  // Every answer is a 302 to the same URL.
  bool redirect = false;
};

struct MailboxRequest {
  std::string method;
  std::string target;
  std::string side;  // "agent", "admin" or "" when the token matched neither
  int status = 0;
};

struct EnrollMailboxOptions {
  std::string root;  // the enrollment root (required)
  std::vector<std::string> dns_names;  // besides "localhost" and 127.0.0.1
  base::NowFunc now;                   // empty: the system clock
  uint16_t port = 0;                   // 0 picks a free one
};

class EnrollMailbox {
 public:
  static base::Result<std::unique_ptr<EnrollMailbox>> Start(EnrollMailboxOptions opts);
  ~EnrollMailbox();

  uint16_t Port() const { return port_; }
  std::string URL() const;  // "https://127.0.0.1:port", the base URL
  const std::string& CAPEM() const { return ca_pem_; }

  void SetKnobs(MailboxKnobs knobs);
  // Lets stalled answers go, now and from now on.
  void Release();
  std::vector<MailboxRequest> Requests() const;
  // Closes the listener and every connection, and joins the handlers.
  void Stop();

 private:
  EnrollMailbox() = default;
  void Serve(base::Conn& conn);
  // The status and body of one request; body_path names a file to send
  // instead of body.
  int Handle(const std::string& method, const std::string& target, const std::string& bearer,
             const std::string& body, std::string& out, std::string& out_path, std::string& side);

  uint16_t port_ = 0;
  std::string root_;
  std::string ca_pem_;
  base::NowFunc now_;

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool stopped_ = false;
  bool released_ = false;
  MailboxKnobs knobs_;
  int burst_sent_ = 0;
  std::map<std::string, int> reads_;  // by target
  std::vector<MailboxRequest> requests_;
  std::unique_ptr<LoopServer> loop_;  // last: its handlers use the members above
};

}  // namespace quarrix::testing
