/*
 * Exercises the client's local rules: how a configuration is filled in and refused, which streams
 * a pairing may open, which errors are worth another try, and what goes into audit events, traces,
 * request IDs and the relay's TLS settings. Most tests are tables: a baseline value from a small
 * helper is changed in one respect and the outcome is compared. Messages are compared as exact
 * text, so rewording one in the code under test fails here. Time is passed in as a fixed value
 * where a result depends on it.
 */
#include "internal/admincore/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/admincore/steps.h"
#include "internal/base/json.h"

namespace quarrix::admincore {
namespace {

using namespace std::chrono_literals;

// The three relay members are set together because ValidateConfig refuses a partial set. Rows that
// start from this and spoil one member therefore reach the check for that member. The token file
// is judged only by the length of its path there.
Config Relay() {
  Config c;
  c.RelayURL = "wss://relay.example/v1/connect";
  c.Route = "route";
  c.TokenFile = "/tmp/token";
  return c;
}

// The paths depend on the platform, so they are compared with DefaultConfig and only the ending is
// fixed. The idle minutes stay 0: validation does not replace them with the 5 or 60 that its
// messages mention.
TEST(New, ZeroConfigTakesTheDefaults) {
  auto client = New(Config{});
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // client that was made.
  ASSERT_TRUE(client) << client.error().Message();
  const Config c = client->Config();
  const Config d = DefaultConfig().value();
  EXPECT_EQ(c.StatePath, d.StatePath);
  EXPECT_TRUE(c.StatePath.ends_with("/quarrix/admin/state.json")) << c.StatePath;
  EXPECT_EQ(c.KeyDir, d.KeyDir);
  EXPECT_EQ(c.KeyStore, "platform");
  EXPECT_EQ(c.ConnectTimeout, 30s);
  EXPECT_TRUE(c.RelayURL.empty() && c.AgentSubject.empty());
  EXPECT_EQ(c.SessionIdleMinutes, 0);
  EXPECT_EQ(c.ConnectionIdleMinutes, 0);
}

// Each row changes a fresh Config and names the one message expected. Validation stops at its
// first failure, so a row must be acceptable to every check ahead of the one it is meant to reach.
TEST(New, ChecksInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    // Gets a default Config and may edit it or replace it whole, as the relay rows do.
    std::function<void(Config&)> change;
    std::string want;  // empty: accepted
  };
  const std::string idle_conn =
      "connection idle retention must be 1\u2013120 minutes (zero selects 5)";
  const std::string idle_session =
      "session idle timeout must be 1\u2013120 minutes (zero selects 60)";
  const std::string timeout = "connect timeout must be between zero and five minutes";
  const std::string together = "relay URL, route, and token file must be configured together";
  const std::string url =
      "relay URL must be a wss:// endpoint without user info, query, or fragment";
  const std::string limit = "admin configuration value exceeds limit";
  const std::vector<Case> cases = {
      {"three STUN servers",
       [](Config& c) {
         // One server over the limit; the row with two servers further down is accepted.
         c.P2PSTUN = {"stun:192.0.2.1:3478", "stun:192.0.2.2:3478", "stun:192.0.2.3:3478"};
       },
       "at most two explicit STUN servers are allowed"},
      {"TURN server", [](Config& c) { c.P2PSTUN = {"turn:192.0.2.1:3478"}; },
       "STUN must be stun:LITERAL_IP:UNPRIVILEGED_PORT over UDP; TURN is not enabled"},
      {"privileged STUN port", [](Config& c) { c.P2PSTUN = {"stun:192.0.2.1:53"}; },
       "STUN must be stun:LITERAL_IP:UNPRIVILEGED_PORT over UDP; TURN is not enabled"},
      {"STUN host name", [](Config& c) { c.P2PSTUN = {"stun:stun.example:3478"}; },
       "STUN address must be a unicast IPv4 literal IP; native IPv6 uses host candidates"},
      {"STUN benchmark range", [](Config& c) { c.P2PSTUN = {"stun:198.19.0.1:3478"}; },
       "STUN address must be a unicast IPv4 literal IP; native IPv6 uses host candidates"},
      {"two STUN servers",
       [](Config& c) {
         c.P2PSTUN = {"stun:192.0.2.1", "stun:10.0.0.1:40000"};
       },
       ""},
      {"transport mode capitalised", [](Config& c) { c.TransportMode = "Auto"; },
       "transport mode must be auto or relay-only"},
      {"relay-only", [](Config& c) { c.TransportMode = "relay-only"; }, ""},
      {"connection idle 120", [](Config& c) { c.ConnectionIdleMinutes = 120; }, ""},
      {"connection idle 121", [](Config& c) { c.ConnectionIdleMinutes = 121; }, idle_conn},
      {"connection idle -1", [](Config& c) { c.ConnectionIdleMinutes = -1; }, idle_conn},
      {"timeout exactly 5 minutes", [](Config& c) { c.ConnectTimeout = 5min; }, ""},
      {"timeout 5 minutes and 1 ns", [](Config& c) { c.ConnectTimeout = 5min + 1ns; }, timeout},
      {"negative timeout", [](Config& c) { c.ConnectTimeout = -1s; }, timeout},
      {"route without token file",
       [](Config& c) {
         // Two of the three relay members are set, which is neither none nor all.
         c.RelayURL = "wss://relay.example/v1/connect";
         c.Route = "r";
       },
       together},
      {"complete relay", [](Config& c) { c = Relay(); }, ""},
      {"scheme in capitals",
       [](Config& c) {
         // Validation compares the parsed scheme with lowercase "wss", so this row relies on the
         // URL parser folding case.
         c = Relay();
         c.RelayURL = "WSS://relay.example/v1/connect";
       },
       ""},
      {"other path passes here",
       [](Config& c) {
         // The path is not part of the URL rule; only scheme, host, user info, query and fragment
         // are.
         c = Relay();
         c.RelayURL = "wss://relay.example/elsewhere";
       },
       ""},
      {"https scheme",
       [](Config& c) {
         c = Relay();
         c.RelayURL = "https://relay.example/v1/connect";
       },
       url},
      {"user info",
       [](Config& c) {
         c = Relay();
         c.RelayURL = "wss://u:p@relay.example/v1/connect";
       },
       url},
      {"query",
       [](Config& c) {
         c = Relay();
         c.RelayURL = "wss://relay.example/v1/connect?x=1";
       },
       url},
      {"fragment",
       [](Config& c) {
         c = Relay();
         c.RelayURL = "wss://relay.example/v1/connect#f";
       },
       url},
      {"no host",
       [](Config& c) {
         // The third slash follows the second at once, which leaves the host name empty.
         c = Relay();
         c.RelayURL = "wss:///v1/connect";
       },
       url},
      {"route of 257 bytes",
       [](Config& c) {
         // One byte over the 256 allowed for a route. The server name row below does the same with
         // its limit of 253.
         c = Relay();
         c.Route = std::string(257, 'r');
       },
       limit},
      {"server name of 254 bytes", [](Config& c) { c.RelayServerName = std::string(254, 'n'); },
       limit},
      {"route with CR LF",
       [](Config& c) {
         // CR is 0x0d and LF is 0x0a, both below the 0x20 where printable ASCII starts.
         c = Relay();
         c.Route = "device\r\nX-Injected-By-Route: yes";
       },
       "relay route must not contain control characters"},
      {"route with DEL",
       [](Config& c) {
         // DEL (0x7f) lies above the C0 range and needs its own comparison in the check, so it
         // gets its own row.
         c = Relay();
         c.Route = "device\x7f";
       },
       "relay route must not contain control characters"},
      {"subject without instance", [](Config& c) { c.AgentSubject = "edge"; },
       "Agent subject and instance must be selected together"},
      {"subject of 257 bytes",
       [](Config& c) {
         // The instance is set so that the rule that both go together passes and the length check
         // is reached.
         c.AgentSubject = std::string(257, 's');
         c.AgentInstance = "i";
       },
       "selected Agent identity exceeds limit"},
      {"session idle 121", [](Config& c) { c.SessionIdleMinutes = 121; }, idle_session},
      {"session idle -1", [](Config& c) { c.SessionIdleMinutes = -1; }, idle_session},
      {"session idle 120", [](Config& c) { c.SessionIdleMinutes = 120; }, ""},
      {"first failure wins",
       [](Config& c) {
         // Both members are wrong. The transport mode is checked near the start and the session
         // idle time last, so the first message is the one returned.
         c.TransportMode = "fast";
         c.SessionIdleMinutes = 500;
       },
       "transport mode must be auto or relay-only"},
  };
  for (const Case& c : cases) {
    Config config;
    c.change(config);
    auto client = New(config);
    if (c.want.empty()) {
      EXPECT_TRUE(client) << c.name << ": " << client.error().Message();
    } else {
      // The assertion leaves the test at once, because the next line may read error() only from a
      // failed result.
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error().Message(), c.want) << c.name;
    }
  }
}

// No stream is opened, so the state is "idle", and the time of observation must be the injected
// instant and not the system's time.
TEST(New, TheClientReadsTheClockItWasGiven) {
  const base::WallTime fixed = base::FromUnix(1'900'000'000);
  Config config;
  config.Reuse = true;
  auto client = New(config, [fixed] { return fixed; });
  ASSERT_TRUE(client) << client.error().Message();
  const ConnectionState s = client->ObserveConnectionState();
  EXPECT_EQ(s.State, "idle");
  EXPECT_EQ(s.ObservedAt, base::FormatRFC3339Nano(fixed));
}

// Members come out in the order of Config::Fields. Reuse, BrokerSocket and ConnectTimeout are
// given values here to show that they are missing even when set. The relay URL, route and token
// file have no omit flag and appear as empty strings.
TEST(Config, JSONFormLeavesOutEmptyAndNeverSerialisedMembers) {
  Config c;
  c.StatePath = "/s/state.json";
  c.KeyDir = "/s/keys";
  c.KeyStore = "file";
  c.Reuse = true;
  c.BrokerSocket = "/run/broker.sock";
  c.ConnectTimeout = 10s;
  // Inserted in reverse order on purpose: the map sorts its keys, so relay.a is written first.
  c.RelayAddressOverrides = {{"relay.b", "192.0.2.2"}, {"relay.a", "192.0.2.1"}};
  c.SessionIdleMinutes = 5;
  EXPECT_EQ(base::ToJSON(c),
            R"({"relay_address_overrides":{"relay.a":"192.0.2.1","relay.b":"192.0.2.2"},)"
            R"("session_idle_minutes":5,"state_path":"/s/state.json","key_dir":"/s/keys",)"
            R"("key_store":"file","relay_url":"","route":"","token_file":""})");
}

// AuthorizationKind stays empty, which makes the record a direct pairing and not a delegation.
state::PairingRecord Direct(state::Permission p) {
  state::PairingRecord r;
  r.Permissions = std::move(p);
  return r;
}

TEST(AuthorizeStream, PermissionTable) {
  state::Permission none;
  // Grants something for each stream type in the table below, so one record serves as the accepted
  // counterpart of every refusal.
  state::Permission all{.OwnerAccount = "alice",
                        .Diagnostic = true,
                        .Shell = true,
                        .FileRoots = {"/srv"},
                        .TCPTargets = {"127.0.0.1:22"}};
  // The delegation holds every permission, so a refusal below comes from its being a delegation or
  // from its time window, not from a missing grant.
  state::PairingRecord delegated = Direct(all);
  delegated.AuthorizationKind = "delegation";
  const base::WallTime at = base::FromUnix(1'900'000'000);
  const int64_t now = base::UnixSeconds(at);
  // The window runs from a minute before the tested instant to an hour after it.
  delegated.NotBeforeUnix = now - 60;
  delegated.NotAfterUnix = now + 3600;
  struct Case {
    std::string type;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"file", "paired Agent does not authorize file transfer"},
      {"shell", "paired Agent does not authorize shell"},
      {"diagnostic", "paired Agent does not authorize diagnostics"},
      {"path-selection", "paired Agent does not authorize diagnostics"},
      {"tcp-forward", "paired Agent does not authorize TCP forwarding"},
      {"owner-native", "native Owner access is not authorized; update device enrollment"},
  };
  for (const Case& c : cases) {
    // Each type is tried without and with permissions. "path-selection" has no permission of its
    // own and shares the one for diagnostics, message included.
    auto refused = authorizeStream(c.type, Direct(none), at);
    ASSERT_FALSE(refused) << c.type;
    EXPECT_EQ(refused.error().Message(), c.refusal);
    EXPECT_TRUE(authorizeStream(c.type, Direct(all), at)) << c.type;
  }
  // A direct pairing may ask for privileged actions with an empty list.
  EXPECT_TRUE(authorizeStream("privileged-action", Direct(none), at));
  auto priv = authorizeStream("privileged-action", delegated, at);
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().Message(), "delegated Admin cannot request privileged actions");
  // Refused although OwnerAccount is set: a delegation does not pass on native Owner access.
  auto owner = authorizeStream("owner-native", delegated, at);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().Message(),
            "native Owner access is not authorized; update device enrollment");
  EXPECT_TRUE(authorizeStream("shell", delegated, at));
  // Outside its window a delegation opens nothing.
  for (auto [not_before, not_after] : {std::pair{now + 60, now + 3600}, {now - 3600, now}}) {
    // The first window opens 60 seconds after the tested instant. The second ends exactly on it
    // and is refused too, so NotAfterUnix is an exclusive bound.
    state::PairingRecord outside = delegated;
    outside.NotBeforeUnix = not_before;
    outside.NotAfterUnix = not_after;
    auto st = authorizeStream("shell", outside, at);
    ASSERT_FALSE(st) << not_before;
    EXPECT_EQ(st.error().Message(),
              "delegated Agent authorization is outside its validity interval");
  }
  // Types are matched exactly, so "Shell" is not "shell". "exec" names an audit event for a
  // command, not a stream type.
  for (std::string type : {"", "Shell", "exec"}) {
    auto st = authorizeStream(type, Direct(all), at);
    ASSERT_FALSE(st) << type;
    EXPECT_EQ(st.error().Message(), "unsupported secure stream type");
  }
}

// Errors are wrapped with %w to show that the classification looks through the wrapping. A refused
// connection and a protocol refusal are final; Diagnose gives up on such errors instead of trying
// again.
TEST(OpenErrors, RetryableOnlyForBrokenStreams) {
  EXPECT_TRUE(retryableOpenError(base::Errorf("read frame: %w", base::ErrEOF)));
  EXPECT_TRUE(retryableOpenError(base::Errorf("write: %w", base::ErrnoError(EPIPE))));
  EXPECT_TRUE(retryableOpenError(base::Errorf("read: %w", base::ErrnoError(ECONNRESET))));
  EXPECT_TRUE(retryableOpenError(base::ErrDeadlineExceeded));
  EXPECT_FALSE(retryableOpenError(base::Error("unsupported secure stream type")));
  EXPECT_FALSE(retryableOpenError(base::Errorf("x: %w", base::ErrnoError(ECONNREFUSED))));
}

// The context is cancelled before the wait begins, so the one-hour interval must not be slept
// through. False means stop trying; true means the interval passed.
TEST(OpenErrors, WaitForRetryEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(waitForRetry(ctx, std::chrono::hours(1)));
  EXPECT_TRUE(waitForRetry(base::Context::Background(), 1ms));
}

// The first call has no callback in its context and must do nothing; its label would otherwise be
// expected in the list. The duration handed over is the time since the given start, so it cannot
// be negative.
TEST(ConnectionTrace, ReportsOnlyWhenSet) {
  std::vector<std::string> labels;
  traceConnection(base::Context::Background(), "nobody", base::MonoClock::now());
  auto ctx =
      WithConnectionTrace(base::Context::Background(), [&](std::string_view l, base::Duration d) {
        EXPECT_GE(d, base::Duration::zero());
        labels.emplace_back(l);
      });
  traceConnection(ctx, "local-state", base::MonoClock::now());
  EXPECT_EQ(labels, std::vector<std::string>{"local-state"});
}

// Shows where each audit field comes from. A direct pairing takes its issuer from the event's
// actor and its version from the pairing ID and update time. A delegation takes the issuer from
// the record and its version from the authorization ID and expiry.
TEST(OperationAuditEvent, DirectPairingAndDelegation) {
  audit::Event base;
  base.ActorSubject = "console";
  base.ActorInstance = "console-1";
  base.Type = "exec";

  state::PairingRecord direct;
  direct.PairingID = "pair-1";
  direct.UpdatedAtUnix = 1700000000;
  // Set only to prove that a direct pairing does not use it.
  direct.IssuerSubject = "ignored";
  const audit::Event d = operationAuditEvent(direct, base);
  EXPECT_EQ(d.AuthorizationKind, "direct-pairing");
  EXPECT_EQ(d.AuthorizationID, "pair-1");
  EXPECT_EQ(d.IssuerSubject, "console");
  EXPECT_EQ(d.IssuerInstance, "console-1");
  EXPECT_EQ(d.PolicyVersion, "direct:pair-1:1700000000");
  EXPECT_EQ(d.Type, "exec");

  // The pairing ID and authorization ID differ, so the checks below tell which of them was used.
  state::PairingRecord grant;
  grant.PairingID = "delegation:g";
  grant.AuthorizationKind = "delegation";
  grant.AuthorizationID = "grant-7";
  grant.IssuerSubject = "other-console";
  grant.IssuerInstance = "other-1";
  grant.NotAfterUnix = 1700003600;
  const audit::Event g = operationAuditEvent(grant, base);
  EXPECT_EQ(g.AuthorizationKind, "delegation");
  EXPECT_EQ(g.AuthorizationID, "grant-7");
  EXPECT_EQ(g.IssuerSubject, "other-console");
  EXPECT_EQ(g.IssuerInstance, "other-1");
  EXPECT_EQ(g.PolicyVersion, "delegation:grant-7:1700003600");
}

// Thirty-two hex digits stand for 16 bytes, so two equal values in one run are practically
// impossible.
TEST(RandomID, ThirtyTwoLowercaseHexDigitsEachTimeNew) {
  const std::string a = randomID().value(), b = NewRequestID().value();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(OuterTLS, CAFileWithoutCertificateIsRefused) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/admincore-ca-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not a pem\n", 10), 10);
  close(fd);
  auto tls = outerTLS(path, "relay.example");
  // Removed before the assertions, since a failing one would return and leave the file behind.
  unlink(path);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Message(), "relay CA file contains no usable certificate");
  auto plain = outerTLS("", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->min_version, tls::tlsclient::Version::kTLS13);
  EXPECT_EQ(plain->roots, nullptr);
}

}  // namespace
}  // namespace quarrix::admincore
