/*
 * Drives Dial and the presence endpoint against a test relay and checks both ends of each
 * exchange: what the caller gets back and what the relay recorded. The fixture starts a fresh
 * relay before each test, Opts builds valid options for it, and a test then spoils one option or
 * sets knobs that change how the relay answers. A dial returns only once the marker has arrived,
 * so tests that need a working stream dial both roles at the same time. Knobs have to be set
 * before the dial they are meant to affect. The last test needs no relay and pins the JSON form of
 * Presence.
 */
#include "internal/transport/wss/wss.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/base/time.h"
#include "testing/network/relay.h"

namespace quarrix::transport::wss {
namespace {

using quarrix::testing::Relay;
using quarrix::testing::RelayKnobs;
using tls::tlsclient::Options;
using tls::tlsclient::RootPool;
using tls::tlsclient::Version;

const std::string kRoute = "route-1";
const std::string kToken(32, 't');  // the shortest token allowed

// A context limited to d, released with the full expression that made it.
struct Within {
  // Tests go on using a connection after this context has been cancelled, so they also rely on the
  // context bounding only the dial and not the stream it returns.
  explicit Within(std::chrono::milliseconds d) {
    std::tie(ctx, cancel) = base::WithTimeout(base::Context::Background(), d);
  }
  ~Within() { cancel(); }
  base::Context ctx;
  base::CancelFunc cancel;
};

// Holds the relay and the roots that verify it. Both are replaced together, because options built
// for one relay carry its URL and its CA.
class WSSTest : public ::testing::Test {
 protected:
  void SetUp() override { StartRelay(0); }

  // Drops any earlier relay before starting the next, so a test may call this again to replace the
  // one from SetUp. Options made before such a call still point at the old relay and must be built
  // anew.
  void StartRelay(int max_tls_version) {
    relay_.reset();
    auto r = Relay::Start({.tokens = {{kRoute, kToken}}, .max_tls_version = max_tls_version});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    relay_ = std::move(*r);
    auto roots = RootPool::FromPEM(relay_->CAPEM());
    ASSERT_TRUE(roots.has_value());
    roots_ = *roots;
  }

  // Gives options that dial successfully when left alone, so a failure can be put down to the one
  // field a test changes. The TLS options name no server, which leaves Dial to take the host from
  // the URL.
  DialOptions Opts(std::string role) {
    DialOptions o;
    o.URL = relay_->URL();
    o.Route = kRoute;
    o.Role = std::move(role);
    o.Token = kToken;
    o.TLS = Options{.roots = roots_};
    o.HandshakeTimeout = std::chrono::seconds(10);
    o.RendezvousTimeout = std::chrono::seconds(10);
    return o;
  }

  // Keeps the admin first and the agent second; the tests unpack it by position as a and g.
  struct Pair {
    base::Result<std::unique_ptr<base::Conn>> admin;
    base::Result<std::unique_ptr<base::Conn>> agent;
  };
  // Dials the agent and the admin at once.
  Pair DialPair(const DialOptions& admin, const DialOptions& agent) {
    // Neither dial returns before the relay has paired the two, so dialing them one after the
    // other on a single thread would leave the first waiting until its timeout. The lambda borrows
    // the caller's options, which is sound because get() below waits for it before this function
    // returns.
    auto a = std::async(std::launch::async,
                        [&] { return Dial(Within(std::chrono::seconds(20)).ctx, agent); });
    auto ad = Dial(Within(std::chrono::seconds(20)).ctx, admin);
    return Pair{std::move(ad), a.get()};
  }
  Pair DialPair() { return DialPair(Opts("admin"), Opts("agent")); }

  // Collects exactly n bytes however the carrier split them into messages. A short stream is
  // recorded as a failure without ending the test, and the unread tail of the result stays zero.
  std::string ReadN(base::Conn& c, size_t n) {
    std::string s(n, '\0');
    auto st = base::ReadFull(c, base::MutableByteView(reinterpret_cast<uint8_t*>(s.data()), n));
    EXPECT_TRUE(st) << st.error().Message();
    return s;
  }

  std::unique_ptr<Relay> relay_;
  std::shared_ptr<const RootPool> roots_;
};

TEST_F(WSSTest, PairedStreamCarriesBytesBothWays) {
  DialOptions admin = Opts("admin"), agent = Opts("agent");
  // Standby is set on both sides so that the header check further down can tell them apart: only
  // the agent's upgrade may show "lease-v1".
  admin.Standby = true;  // ignored for the admin
  agent.Standby = true;
  auto [a, g] = DialPair(admin, agent);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(g.has_value()) << g.error().Message();

  ASSERT_TRUE(base::WriteAll(**a, base::AsBytes("hello agent")));
  EXPECT_EQ(ReadN(**g, 11), "hello agent");
  // One large write is one message; the relay and the reader take it in
  // pieces.
  std::string big(1 << 20, '\0');
  // The pattern repeats only every 256 bytes, since 7 is odd: index 37 gives 259, stored as 3. A
  // lost or swapped piece therefore shows up in the comparison unless it is shifted by a multiple
  // of 256.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  // Written from a second thread because 1 MiB may exceed what the path buffers; with the reader
  // on the same thread, the write could wait for a read that never starts.
  auto w = std::async(std::launch::async, [&] { return base::WriteAll(**g, base::AsBytes(big)); });
  EXPECT_EQ(ReadN(**a, big.size()), big);
  ASSERT_TRUE(w.get());

  // The addresses are those of the real TCP connections.
  auto ups = relay_->Upgrades();
  ASSERT_EQ(ups.size(), 2u);
  for (const auto& u : ups) {
    SCOPED_TRACE(u.role);
    base::Conn& c = u.role == "admin" ? **a : **g;
    // The relay's view of the peer address must equal the client's own local address, which proves
    // the value comes from the real socket.
    EXPECT_EQ(c.LocalAddr().address, u.peer);
    EXPECT_EQ(c.LocalAddr().network, "tcp");
    EXPECT_EQ(c.RemoteAddr().address, relay_->Address());
    EXPECT_EQ(u.target, "/v1/connect");
    EXPECT_EQ(u.host, relay_->Address());
    EXPECT_EQ(u.authorization, "Bearer " + kToken);
    EXPECT_EQ(u.route, kRoute);
    EXPECT_EQ(u.standby, u.role == "agent" ? "lease-v1" : "");
    EXPECT_EQ(u.protocols, "quarrix-relay-v1");
    EXPECT_EQ(u.extensions, "");  // no compression offered
  }

  // Closing one side ends the other's stream.
  ASSERT_TRUE((*a)->Close());
  uint8_t b;
  // The two sides see different ends: the peer reads a clean EOF, while the side that closed gets
  // ErrClosed from its own connection.
  auto n = (*g)->Read(base::MutableByteView(&b, 1));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
  EXPECT_TRUE(base::Is((*a)->Read(base::MutableByteView(&b, 1)).error(), base::ErrClosed));
}

// Both ends write a lot at once while reading: a reader waiting on the
// carrier must never hold up the writer (or both peers stall for good).
TEST_F(WSSTest, FullDuplexBulk) {
  auto [a, g] = DialPair();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  // Each side sends 4 MiB, which is 64 chunks of 64 KiB, and reads it back through an 8 KiB
  // buffer, so reads and writes interleave many times.
  constexpr size_t kTotal = 4 << 20;
  auto pump = [](base::Conn& c) {
    // Turns a stall into failed reads and writes after a minute instead of a test that hangs.
    EXPECT_TRUE(c.SetDeadline(base::MonoClock::now() + std::chrono::seconds(60)));
    std::thread writer([&] {
      base::Bytes chunk(64 * 1024, 0xa5);
      for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        ASSERT_TRUE(base::WriteAll(c, chunk));
      }
    });
    base::Bytes buf(8 * 1024);
    size_t got = 0;
    while (got < kTotal) {
      auto n = c.Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      got += *n;
    }
    writer.join();
  };
  // Both pumps have to run together, as each one's reader waits for what the other one's writer
  // sends.
  std::thread other([&] { pump(**g); });
  pump(**a);
  other.join();
}

// A device that stops reading fills the window and blocks our writer; a
// ping it sends meanwhile must neither stall our reader nor keep Close from
// ending the connection.
TEST_F(WSSTest, CloseEndsAWriteBlockedOnAFullWindow) {
  // The knob's text is also the data the admin must still receive while its writer is stuck; its
  // 10 characters match the reader's buffer.
  relay_->SetKnobs(RelayKnobs{.stall_admin = "after ping"});
  auto [a, g] = DialPair();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  base::Conn& admin = **a;

  std::promise<std::string> got;
  std::thread reader([&] {
    std::string s(10, '\0');
    auto st = base::ReadFull(admin,
                             base::MutableByteView(reinterpret_cast<uint8_t*>(s.data()), s.size()));
    // Hands over either the data or the error text, so the main thread wakes in both cases and a
    // failed read shows its reason in the comparison.
    got.set_value(st ? s : st.error().Message());
    uint8_t b;
    // Keeps a read pending on the connection until it ends, so that Close is tested with a reader
    // and a writer both blocked.
    while (admin.Read(base::MutableByteView(&b, 1))) {
    }
  });
  // More than loopback's socket buffers hold, so the write cannot finish.
  base::Bytes big(32 << 20, 0x5a);
  std::thread writer([&] { EXPECT_FALSE(admin.Write(big).has_value()); });

  auto data = got.get_future();
  bool read_on = data.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(read_on) << "the reader stalled behind the blocked writer";
  if (read_on) {
    EXPECT_EQ(data.get(), "after ping");
  }

  auto start = base::MonoClock::now();
  // Close runs on its own thread so that its duration can be measured; called directly, a stuck
  // Close would hang the test before it could report anything.
  auto closed = std::async(std::launch::async, [&] { return admin.Close(); });
  bool prompt = closed.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "Close still waits after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             base::MonoClock::now() - start)
                             .count()
                      << " ms";
  // Ending the relay side frees a stuck client, so the threads can be joined.
  if (!read_on || !prompt) relay_->Stop();
  EXPECT_TRUE(closed.get());
  writer.join();
  reader.join();
}

// The relay's presence answer decodes as the console's Presence record.
TEST_F(WSSTest, RelayPresence) {
  // Speaks plain HTTP/1.1 over TLS and returns the status with the body. In "HTTP/1.1 200 OK" the
  // code starts at index 9 and is 3 characters long; the body starts 4 bytes past the start of the
  // blank line's "\r\n\r\n". The response is read to the end of the stream, up to 4096 bytes,
  // without looking at its headers.
  auto get = [&](std::string token, std::string route) -> std::pair<int, std::string> {
    Within w(std::chrono::seconds(10));
    auto tcp = base::DialTCP(w.ctx, relay_->Address());
    EXPECT_TRUE(tcp.has_value());
    auto tls = tls::tlsclient::Client(w.ctx, std::move(*tcp),
                                      Options{.server_name = "127.0.0.1", .roots = roots_});
    EXPECT_TRUE(tls.has_value());
    std::string req = "GET /v1/presence HTTP/1.1\r\nHost: " + relay_->Address() +
                      "\r\nAuthorization: Bearer " + token + "\r\nX-Quarrix-Route: " + route +
                      "\r\nX-Quarrix-Role: admin\r\n\r\n";
    EXPECT_TRUE(base::WriteAll(**tls, base::AsBytes(req)));
    auto all = base::ReadAllLimited(**tls, 4096);
    EXPECT_TRUE(all.has_value());
    std::string resp(base::AsString(*all));
    size_t body = resp.find("\r\n\r\n");
    return {std::stoi(resp.substr(9, 3)), body == std::string::npos ? "" : resp.substr(body + 4)};
  };
  auto decode = [](const std::string& body) {
    Presence p;
    auto s = base::FromJSON(body, p);
    EXPECT_TRUE(s) << body;
    return p;
  };

  // Nobody has dialed yet, so the route is offline and has no last-seen time.
  auto [status, body] = get(kToken, kRoute);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(decode(body), (Presence{1, "offline", ""}));

  // The agent's pong shows it is connected and waiting. It waits until
  // the checks below are done, not for a time they might outlast.
  relay_->SetKnobs(RelayKnobs{.ping_after_upgrade = true});
  // Named, unlike the other uses of Within, so that the wait can be cancelled from outside the
  // dialing thread.
  Within agent(std::chrono::minutes(5));
  auto waiting = std::async(std::launch::async, [&] {
    DialOptions o = Opts("agent");
    o.RendezvousTimeout = std::chrono::minutes(5);
    return Dial(agent.ctx, o);
  });
  // Ends the wait on every way out, before the future joins it.
  base::ScopeExit stop_agent([&] { agent.cancel(); });
  ASSERT_TRUE(relay_->WaitForPongs(1, std::chrono::seconds(10)));
  std::tie(status, body) = get(kToken, kRoute);
  EXPECT_EQ(status, 200);
  Presence online = decode(body);
  EXPECT_EQ(online.Version, 1);
  EXPECT_EQ(online.State, "online");
  EXPECT_TRUE(base::ParseRFC3339(online.LastSeenAt).has_value()) << online.LastSeenAt;

  // A token the relay does not know gives 403, a blank one 401. The knob below then forces a 404
  // for a request that would otherwise succeed.
  EXPECT_EQ(get(std::string(32, 'x'), kRoute).first, 403);
  EXPECT_EQ(get("", kRoute).first, 401);
  relay_->SetKnobs(RelayKnobs{.presence_status = 404, .presence_body = ""});
  EXPECT_EQ(get(kToken, kRoute).first, 404);
  // Cancelled here so that get() returns promptly. The scope guard and the destructor of agent
  // cancel again later, so cancelling has to be harmless when repeated.
  agent.cancel();
  EXPECT_FALSE(waiting.get().has_value());  // nobody paired with it
}

// Each case breaks one field of otherwise valid options and expects an exact message. The 31-byte
// token is one short of the minimum. The route with a line break gets a different prefix, as it is
// refused when the header is built and not by the configuration check.
TEST_F(WSSTest, ConfigurationChecks) {
  struct Case {
    std::string name;
    std::function<void(DialOptions&)> edit;
    std::string want;
  } cases[] = {
      {"trailing slash", [&](DialOptions& o) { o.URL += "/"; },
       "relay URL must be wss://host/v1/connect"},
      {"https scheme",
       [&](DialOptions& o) { o.URL = "https://" + relay_->Address() + "/v1/connect"; },
       "relay URL must be wss://host/v1/connect"},
      {"ws scheme", [&](DialOptions& o) { o.URL = "ws://" + relay_->Address() + "/v1/connect"; },
       "relay URL must be wss://host/v1/connect"},
      {"no host", [](DialOptions& o) { o.URL = "wss:///v1/connect"; },
       "relay URL must be wss://host/v1/connect"},
      {"other path", [&](DialOptions& o) { o.URL = "wss://" + relay_->Address() + "/v1/Connect"; },
       "relay URL must be wss://host/v1/connect"},
      {"not a URL", [](DialOptions& o) { o.URL = "relay"; },
       "relay URL must be wss://host/v1/connect"},
      {"capital role", [](DialOptions& o) { o.Role = "Admin"; },
       "incomplete WSS dial configuration"},
      {"empty route", [](DialOptions& o) { o.Route = ""; }, "incomplete WSS dial configuration"},
      {"31-byte token", [](DialOptions& o) { o.Token.resize(31); },
       "incomplete WSS dial configuration"},
      {"no TLS", [](DialOptions& o) { o.TLS.reset(); }, "incomplete WSS dial configuration"},
      // A line break would end the header early.
      {"route with CR LF", [](DialOptions& o) { o.Route = "r\r\nX-Evil: 1"; },
       "connect to relay: invalid header field value for \"X-Quarrix-Route\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions o = Opts("admin");
    c.edit(o);
    auto conn = Dial(Within(std::chrono::seconds(10)).ctx, o);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.want);
  }
  // None of the cases may have reached the relay as an upgrade, so the refusals came from the
  // client itself.
  EXPECT_TRUE(relay_->Upgrades().empty());
}

TEST_F(WSSTest, RefusedUpgradeCarriesTheStatus) {
  struct Case {
    std::string name;
    // Forces the relay's answer; without a value the relay judges the token itself. The 40-byte
    // wrong token is long enough to pass the client's length check, so the 403 really comes from
    // the relay.
    std::optional<int> knob;
    std::string token;
    int want;
  } cases[] = {
      {"401", 401, kToken, 401},
      {"403", 403, kToken, 403},
      {"404", 404, kToken, 404},
      {"502", 502, kToken, 502},
      {"wrong token", std::nullopt, std::string(40, 'x'), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->SetKnobs(RelayKnobs{.connect_status = c.knob});
    DialOptions o = Opts("admin");
    o.Token = c.token;
    auto conn = Dial(Within(std::chrono::seconds(10)).ctx, o);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(base::Is(conn.error(), ErrHTTPStatus));
    EXPECT_EQ(conn.error().Message(),
              base::Sprintf("relay rejected WebSocket upgrade with HTTP %d: expected handshake "
                            "response status code 101 but got %d",
                            c.want, c.want));
    // Found again after further wrapping.
    auto hs = AsHTTPStatusError(base::Errorf("open stream: %w", conn.error()));
    // The recovered record must describe the original refusal alone: its text equals the unwrapped
    // message, without the "open stream: " prefix added above.
    ASSERT_TRUE(hs.has_value());
    EXPECT_EQ(hs->StatusCode, c.want);
    EXPECT_EQ(hs->Error(), conn.error().Message());
    EXPECT_EQ(hs->Unwrap().Message(),
              base::Sprintf("expected handshake response status code 101 but got %d", c.want));
  }
  EXPECT_FALSE(AsHTTPStatusError(base::Error("other")).has_value());
}

TEST_F(WSSTest, SubprotocolIsRequired) {
  for (std::string answer : {"", "other-v1"}) {
    SCOPED_TRACE(answer);
    // The relay's list of closes grows over the loop, so each round waits for one more than it
    // started with: 1 in the first, 2 in the second.
    size_t closes = relay_->Closes().size();
    relay_->SetKnobs(RelayKnobs{.subprotocol = answer});
    auto conn = Dial(Within(std::chrono::seconds(10)).ctx, Opts("admin"));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), "relay did not negotiate required subprotocol");
    ASSERT_TRUE(relay_->WaitForCloses(closes + 1, std::chrono::seconds(10)));
    auto c = relay_->Closes().back();
    // 1008 is the WebSocket close code for a policy violation. The client must say why it leaves,
    // not just drop the connection.
    EXPECT_EQ(c.code, 1008);
    EXPECT_EQ(c.reason, "subprotocol required");
  }
}

TEST_F(WSSTest, MarkerSplitAcrossMessagesOrFollowedByData) {
  // The pieces of 10 and 8 bytes add up to the 18 of the marker, so Dial has to gather it across
  // two messages.
  relay_->SetKnobs(RelayKnobs{.admin_marker_split = {10, 8}, .admin_after_marker = ""});
  {
    auto [a, g] = DialPair();
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    ASSERT_TRUE(base::WriteAll(**g, base::AsBytes("after split")));
    EXPECT_EQ(ReadN(**a, 11), "after split");
  }
  // Here data follows the marker before the peer has sent anything. Dial must take exactly 18
  // bytes and leave the rest for the first Read, ahead of what the agent writes later.
  relay_->SetKnobs(RelayKnobs{.admin_marker_split = {3}, .admin_after_marker = "early bytes"});
  auto [a, g] = DialPair();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(ReadN(**a, 11), "early bytes");
  ASSERT_TRUE(base::WriteAll(**g, base::AsBytes("then these")));
  EXPECT_EQ(ReadN(**a, 10), "then these");
}

// All three markers have the right length of 18 bytes, so only their content can get them refused.
// The rotate marker is among them because it means nothing to an admin, who holds no standby
// lease. The agent's marker is left alone, so its dial succeeds.
TEST_F(WSSTest, InvalidMarkers) {
  for (std::string marker : {std::string("Quarrix-Rotate-v1\n"), std::string("Quarrix-Paired-v2\n"),
                             std::string(18, '\0')}) {
    SCOPED_TRACE(marker);
    relay_->SetKnobs(RelayKnobs{.admin_marker = marker});
    auto [a, g] = DialPair();
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Message(), "relay returned an invalid rendezvous marker");
  }
}

// The same rotate marker that is invalid for an admin is a distinct, recognisable error for an
// agent that asked for standby. No admin dials, so the rotation alone ends the wait.
TEST_F(WSSTest, StandbyLeaseRotated) {
  relay_->SetKnobs(RelayKnobs{.rotate_standby = true});
  DialOptions o = Opts("agent");
  o.Standby = true;
  auto conn = Dial(Within(std::chrono::seconds(10)).ctx, o);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(base::Is(conn.error(), ErrStandbyRotated));
  EXPECT_EQ(conn.error().Message(), "relay standby lease rotated");
}

TEST_F(WSSTest, RendezvousTimesOut) {
  // Alone on the route, and paired but never told.
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired);
    relay_->SetKnobs(RelayKnobs{.admin_marker = ""});
    DialOptions admin = Opts("admin");
    // Far below the 10 seconds or more that the contexts allow, so the deadline that fires is the
    // rendezvous one.
    admin.RendezvousTimeout = std::chrono::milliseconds(300);
    // Result needs a value from the start; this error is overwritten in both branches.
    base::Result<std::unique_ptr<base::Conn>> a = base::Error("");
    std::future<base::Result<std::unique_ptr<base::Conn>>> agent;
    if (paired) {
      auto p = DialPair(admin, Opts("agent"));
      a = std::move(p.admin);
    } else {
      a = Dial(Within(std::chrono::seconds(10)).ctx, admin);
    }
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().Message().starts_with("wait for relay rendezvous: "))
        << a.error().Message();
    EXPECT_TRUE(base::Is(a.error(), base::ErrDeadlineExceeded)) << a.error().Message();
  }
}

TEST_F(WSSTest, CancelEndsTheWaitAtOnce) {
  relay_->SetKnobs(RelayKnobs{.ping_after_upgrade = true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The pong shows the dial is reading the stream, i.e. waiting for the
  // marker; then the context is cancelled.
  std::jthread canceller([&, c = cancel] {
    // Without a pong nothing is cancelled, and the dial then runs into its own 10-second
    // rendezvous timeout, which the 5-second bound below reports as a failure.
    if (relay_->WaitForPongs(1, std::chrono::seconds(10))) c();
  });
  auto start = base::MonoClock::now();
  auto conn = Dial(ctx, Opts("admin"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Message().starts_with("wait for relay rendezvous: "))
      << conn.error().Message();
  EXPECT_LT(base::MonoClock::now() - start, std::chrono::seconds(5));
}

TEST_F(WSSTest, TLSBelow13IsRefused) {
  // Replaces the relay from SetUp with one that stops at TLS 1.2, and must come before Opts, which
  // copies the new URL and roots.
  StartRelay(TLS1_2_VERSION);
  DialOptions o = Opts("admin");
  // Asking for 1.2 would let this handshake succeed if Dial took the caller's minimum as it
  // stands.
  o.TLS->min_version = Version::kTLS12;  // raised to 1.3 by Dial
  auto conn = Dial(Within(std::chrono::seconds(10)).ctx, o);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Message().starts_with("connect to relay: tls handshake: "))
      << conn.error().Message();
  // The failure comes before any HTTP exchange, so it must not look like a refused upgrade, and
  // the relay must have seen none.
  EXPECT_FALSE(base::Is(conn.error(), ErrHTTPStatus));
  EXPECT_TRUE(relay_->Upgrades().empty());
}

TEST_F(WSSTest, ConnectFailuresAreNotStatusErrors) {
  DialOptions o = Opts("admin");
  o.URL = "wss://127.0.0.1:1/v1/connect";  // nothing listens
  auto conn = Dial(Within(std::chrono::seconds(10)).ctx, o);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Message().starts_with("connect to relay: ")) << conn.error().Message();
  // Callers tell a relay that said no from one that could not be reached by this empty result.
  EXPECT_FALSE(AsHTTPStatusError(conn.error()).has_value());
}

// What the relay sends after the marker: pings are answered, text and
// malformed frames end the stream with an error, a normal close with EOF.
TEST_F(WSSTest, IncomingMessageKinds) {
  // Builds an unmasked frame with a two-byte header, which fits payloads up to 125 bytes. The
  // first byte is the final-fragment bit 0x80 plus the opcode: 0x81 text, 0x82 binary, 0x88 close,
  // 0x89 ping. For example, frame(0x82, "data") gives 82 04 and the four letters.
  auto frame = [](uint8_t b0, std::string_view payload) {
    std::string f{static_cast<char>(b0), static_cast<char>(payload.size())};
    return f + std::string(payload);
  };
  struct Case {
    std::string name;
    // Bytes sent right after the marker. Close payloads begin with a big-endian status: 03 e8 is
    // 1000, a normal close, and 0f a0 is 4000. The oversized ping announces 256 bytes through the
    // 16-bit length form (7e 01 00), though control frames may carry at most 125. The masked frame
    // sets the mask bit, which a server must not do. Literals holding a zero byte need their
    // explicit length, or the string would stop there.
    std::string raw;
    std::string want_data;
    std::string want_error;  // "" means EOF
  } cases[] = {
      {"ping then data then close",
       frame(0x89, "p") + frame(0x82, "data") + frame(0x88, "\x03\xe8"), "data", ""},
      {"empty messages are skipped", frame(0x82, "") + frame(0x82, "x") + frame(0x88, ""), "x", ""},
      {"close with status",
       frame(0x82, "y") + frame(0x88,
                                "\x0f\xa0"
                                "bye"),
       "y", "websocket closed with status 4000: \"bye\""},
      {"text", frame(0x81, "text"), "", "websocket: text message received"},
      {"oversized control frame", std::string("\x89\x7e\x01\x00", 4) + std::string(256, 'p'), "",
       "websocket: "},
      {"masked server frame", std::string("\x82\x81\x01\x02\x03\x04\x05", 7), "", "websocket: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->SetKnobs(RelayKnobs{.admin_raw_after_marker = c.raw});
    // Taken before the dial because the count carries over from earlier cases.
    size_t pongs = relay_->Pongs();
    auto [a, g] = DialPair();
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    if (!c.want_data.empty()) {
      EXPECT_EQ(ReadN(**a, c.want_data.size()), c.want_data);
    }
    // Data that came before the end must be delivered first; only the next read reports how the
    // stream ended.
    uint8_t buf[64];
    auto n = (*a)->Read(buf);
    ASSERT_FALSE(n.has_value()) << "read " << *n;
    if (c.want_error.empty()) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
    } else {
      EXPECT_TRUE(n.error().Message().starts_with(c.want_error)) << n.error().Message();
    }
    // The failure sticks, and writing fails too.
    EXPECT_FALSE((*a)->Read(buf).has_value());
    EXPECT_FALSE((*a)->Write(base::AsBytes("late")).has_value());
    if (c.name.starts_with("ping")) {
      EXPECT_TRUE(relay_->WaitForPongs(pongs + 1, std::chrono::seconds(10)));
    }
  }
}

// Keys come out in the order of Fields(), and an empty last_seen_at is left out. Reading mirrors
// this: a missing last_seen_at becomes an empty string, while an unknown key is an error.
TEST(PresenceTest, JSONForm) {
  Presence p{1, "online", "2026-12-16T05:08:44Z"};
  EXPECT_EQ(base::ToJSON(p),
            R"({"version":1,"state":"online","last_seen_at":"2026-12-16T05:08:44Z"})");
  EXPECT_EQ(base::ToJSON(Presence{1, "offline", ""}), R"({"version":1,"state":"offline"})");
  Presence back;
  ASSERT_TRUE(base::FromJSON(R"({"version":1,"state":"unknown"})", back));
  EXPECT_EQ(back, (Presence{1, "unknown", ""}));
  EXPECT_FALSE(base::FromJSON(R"({"version":1,"state":"online","extra":1})", back));
}

}  // namespace
}  // namespace quarrix::transport::wss
