// The update host's stand-in for tests: HTTPS (a certificate from its own
// test CA naming the five update hosts) on loopback, answering each host
// and path as a test scripts it: the signed feed, kits, any status, redirect
// chains, a body whose announced length is absent or off by one, a body a
// byte long, short or changed, a stall and a cut. Every request is
// recorded. A dialer maps the update hosts on port 443 to it, so a client
// reaches it under the real names.
//
// Written from the wire formats only: it keeps its own copies of the host
// names, the feed's record and the release signature rule, and never calls
// the console's update code.
//
//   auto feed = TRY(UpdateFeed::Start());
//   feed->Set(kUpdateFeedHost, kUpdateFeedPath, {.body = TRY(SignFeed(key_pem, ann))});
//   client.Dial = feed->Dialer(); client.Roots = feed->Roots();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
#include "internal/tls/tlsclient/tlsclient.h"
#include "testing/services/loopserver.h"
#include "testing/services/testca.h"

namespace quarrix::testing {

inline constexpr std::string_view kUpdateFeedHost = "update.sorvenet.app";
inline constexpr std::string_view kUpdateFeedPath = "/updates/macos-beta.json";
inline constexpr std::array<std::string_view, 5> kUpdateHosts = {
    "update.sorvenet.app", "ops.sorvenet.app", "sourcehost.example", "objects.sourcehost.example",
    "release-assets.sourcehost.example"};

// How one host and path is answered.
struct FeedAnswer {
  int status = 200;
  std::string location;  // sent as Location when set
  std::string body;

  enum class Length {
    kExact,    // Content-Length of the bytes sent
    kAbsent,   // no length: the body ends when the connection does
    kChunked,  // chunked framing
    kOneMore,  // Content-Length one above the body's size
    kOneLess,  // Content-Length one below the body's size
  };
  Length length = Length::kExact;

  enum class Body {
    kExact,
    kByteLong,     // one byte appended
    kByteShort,    // the last byte left out
    kByteChanged,  // the middle byte flipped
  };
  Body change = Body::kExact;

  // Sends this many body bytes, then holds until Release or the client
  // goes.
  std::optional<size_t> stallAfter;
  // Sends this many body bytes (under the length of the whole), then drops
  // the connection without ending TLS.
  std::optional<size_t> cutAfter;
};

struct FeedRequest {
  std::string host;  // the Host header without its port
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent

  std::optional<std::string> Header(std::string_view name) const;  // ignoring case
};

class UpdateFeed {
 public:
  static base::Result<std::unique_ptr<UpdateFeed>> Start();
  ~UpdateFeed();

  uint16_t Port() const { return port_; }
  const std::string& CAPEM() const { return ca_pem_; }
  std::shared_ptr<const tls::tlsclient::RootPool> Roots() const { return roots_; }
  // Dials the update hosts on port 443 (any other port or host is refused)
  // to this server.
  base::DialFunc Dialer() const;

  // How host answers path from now on; paths never set answer 404.
  void Set(std::string_view host, std::string_view path, FeedAnswer answer);
  // host/path redirects (302) through hops further hosts and paths, the last
  // of which is to; each hop is "/hop/<path>/<n>" on the next host of
  // kUpdateHosts.
  void Chain(std::string_view host, std::string_view path, int hops, std::string_view to);
  // "https://host" + path.
  static std::string URL(std::string_view host, std::string_view path);

  std::vector<FeedRequest> Requests() const;
  // Requests for host and path so far.
  size_t Count(std::string_view host, std::string_view path) const;
  // Answers held by a stall right now; Release lets those go on.
  size_t Held() const;
  void Release();

  // Closes the listener and every connection, and joins the handlers.
  void Stop();

 private:
  UpdateFeed() = default;
  void Serve(base::Conn& conn, base::Conn& carrier);
  base::Status Answer(base::Conn& conn, base::Conn& tcp, const FeedAnswer& a);

  uint16_t port_ = 0;
  std::string ca_pem_;
  std::shared_ptr<const tls::tlsclient::RootPool> roots_;

  mutable std::mutex mu_;
  // "host" + path; shared, so a large body is never copied per request.
  std::map<std::string, std::shared_ptr<const FeedAnswer>, std::less<>> answers_;
  std::vector<FeedRequest> requests_;
  std::unique_ptr<LoopServer> loop_;  // last: its handlers use the members above
};

// The announcement a feed carries, in its wire order.
struct FeedAnnouncement {
  std::string schema = "sorvenet.desktop-update/v1";
  std::string version;
  uint64_t sequence = 0;
  std::string kitURL;
  std::string kitSHA256;
  int64_t kitSize = 0;
  std::string appSHA256;
  std::string cliSHA256;
  std::string notesURL;
};

// The signed feed document for ann, its manifest naming ann's version and
// sequence, signed with the release private key in key_pem (a "QUARRIX
// RELEASE PRIVATE KEY" block).
base::Result<std::string> SignFeed(std::string_view key_pem, const FeedAnnouncement& ann);

// One zip member, written stored. declared and crc, when set, are what the
// headers say instead of the truth.
struct KitMember {
  std::string name;
  std::string data;
  uint32_t mode = 0100644;  // with its type bits: 0040755 a folder, 0120777 a link
  std::optional<uint32_t> declared;
  std::optional<uint32_t> crc;
};
KitMember KitDir(std::string name);
KitMember KitFile(std::string name, std::string data, uint32_t mode = 0644);
KitMember KitLink(std::string name, std::string target);

// A zip archive of members, in order, written by hand.
std::string Zip(const std::vector<KitMember>& members);

// A kit with the console's two products: "Sorvenet.app" (its Info.plist
// naming identifier, "Quarrix" and version; Contents/MacOS/Quarrix the given
// program or a script that prints the version) and "quarrix", both sealed
// with this build's test code-signing keys unless told otherwise.
struct KitOptions {
  std::string version;
  std::string identifier = "app.sorvenet.console";
  std::string appProgram;  // empty: "#!/bin/sh" printing the version
  std::string cliProgram;  // empty: likewise
  bool sealApp = true;
  bool sealCLI = true;
  bool withCLI = true;
  std::vector<KitMember> extra;  // appended after the products
};
struct Kit {
  std::string zip;
  std::string sha256;  // lowercase hexadecimal, as the other three
  int64_t size = 0;
  std::string appSHA256;  // of Sorvenet.app/Contents/MacOS/Quarrix as zipped
  std::string cliSHA256;
  std::vector<KitMember> members;
};
base::Result<Kit> BuildKit(const KitOptions& opts);
// Writes the zip again from kit.members, once a test has changed them.
void Rezip(Kit& kit);

// The announcement of kit at kit_url.
FeedAnnouncement Announce(const Kit& kit, std::string version, uint64_t sequence,
                          std::string kit_url);

// Lowercase hexadecimal SHA-256.
std::string SHA256Hex(std::string_view data);

}  // namespace quarrix::testing
