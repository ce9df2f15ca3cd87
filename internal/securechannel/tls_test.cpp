/*
 * Runs the client profile against a real TLS server on the loopback interface. Make creates
 * identities, DeviceFor and ConfigFor turn them into the two ends, and Connect dials and completes
 * the client handshake. Device serves on its own thread and records what it saw of each handshake;
 * Join stops that thread and only then hands out the records. Each test bends one input, such as
 * an identity, the clock or a server option, and checks which stage refuses it and with what
 * message.
 */
#include "internal/securechannel/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/identity/certificate.h"
#include "internal/identity/types.h"
#include "testing/device/tls.h"

namespace quarrix::securechannel {
namespace {

using identity::Bundle;
using identity::Secrets;
using std::chrono::hours;
using std::chrono::seconds;
using testing::DeviceTLSConn;
using testing::DeviceTLSOptions;
using tls::tlsconn::TLSConn;

struct Identity {
  Bundle bundle;
  Secrets secrets;
};

// Uses EXPECT because a gtest ASSERT can only return from a void function.
Identity Make(std::string_view subject, std::string_view role, std::string_view ns = "fleet",
              base::WallTime at = identity::kZeroTime, base::Duration validity = {}) {
  auto r = identity::Generate(subject, role, ns, validity, at);
  EXPECT_TRUE(r) << r.error().Message();
  return {std::move(r->first), std::move(r->second)};
}

// What the device saw of one connection.
struct Served {
  // Set when the device's handshake failed; the fields below then keep their defaults.
  std::optional<base::Error> err;
  std::string sni;
  std::string group;
  base::Bytes client_cert;
  bool resumed = false;
};

// Returns at the first failed read or write, which is how a closing client ends the service of its
// connection. The client must therefore close before Join, or the thread may go on waiting in
// Read.
void Echo(DeviceTLSConn& c) {
  base::Bytes buf(16 * 1024);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || !base::WriteAll(c, base::ByteView(buf).first(*n))) return;
  }
}

// A loopback device accepting a fixed number of connections in turn.
class Device {
 public:
  explicit Device(DeviceTLSOptions opts, int connections = 1,
                  std::function<void(DeviceTLSConn&)> serve = Echo)
      : opts_(std::move(opts)), listener_(base::ListenTCP("127.0.0.1:0").value()) {
    // The listener is already bound when the thread starts, so Address is usable as soon as the
    // constructor returns, even before the first Accept.
    thread_ = std::jthread([this, connections, serve] {
      for (int i = 0; i < connections; ++i) {
        // One limit of ten seconds covers both the wait for a client and its handshake, so a test
        // in which nobody connects still ends.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(10));
        auto carrier = listener_->Accept(ctx);
        // Also the way out when Join closes the listener, so there may be fewer records than the
        // requested number of connections.
        if (!carrier) return;
        Served s;
        auto conn = DeviceTLSConn::Accept(ctx, std::move(*carrier), opts_);
        if (!conn) {
          s.err = conn.error();
        } else {
          s.sni = (*conn)->ServerName();
          s.group = (*conn)->Group();
          s.client_cert = (*conn)->ClientCertificate();
          s.resumed = (*conn)->DidResume();
        }
        // Failed handshakes are recorded too, so tests can check that the device did not finish
        // one.
        served_.push_back(std::move(s));
        if (conn) {
          serve(**conn);
          base::IgnoreError((*conn)->Close());
        }
      }
    });
  }
  ~Device() { Join(); }

  std::string Address() const { return listener_->LocalAddr().address; }
  const std::vector<Served>& Join() {
    // Makes Join repeatable: a test calls it to read the records and the destructor calls it
    // again. Closing the listener first releases a thread still waiting in Accept. The records
    // need no lock, since they are read only after the thread has ended.
    if (thread_.joinable()) {
      base::IgnoreError(listener_->Close());
      thread_.join();
    }
    return served_;
  }

 private:
  DeviceTLSOptions opts_;
  std::unique_ptr<base::Listener> listener_;
  std::vector<Served> served_;
  std::jthread thread_;
};

// The timeout spans dialing and handshake together.
base::Result<std::unique_ptr<TLSConn>> Connect(const Config& cfg, const std::string& addr,
                                               base::Duration timeout = seconds(10)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  return Client(ctx, TRY(base::DialTCP(ctx, addr)), cfg);
}

class TLSTest : public ::testing::Test {
 protected:
  // Generated once and shared by the whole suite. Tests must leave both identities unchanged and
  // alter a copy or one of their own, as the order of tests would otherwise matter.
  static void SetUpTestSuite() {
    admin_ = new Identity(Make("console", "admin"));
    agent_ = new Identity(Make("device-1", "agent"));
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete agent_;
  }

  // A device that meets the profile, expecting the shared admin's certificate; tests change single
  // options from here.
  static DeviceTLSOptions DeviceFor(const Identity& agent) {
    DeviceTLSOptions o;
    o.agent = agent.bundle;
    o.agent_secrets = agent.secrets.Clone();
    o.admin_certificate = admin_->bundle.CertificateDER;
    return o;
  }
  // The clock given here judges the peer only. The admin's own identity is still checked against
  // the system clock.
  static Config ConfigFor(const Identity& agent, base::NowFunc clock = nullptr) {
    auto cfg = clientConfigProtocol(std::move(clock), kApplicationProtocol, admin_->bundle,
                                    admin_->secrets, agent.bundle);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return *cfg;
  }
  // A certificate for agent's bundle, signed by its key, bent by edit.
  static base::Bytes Reissue(const Identity& agent,
                             std::function<void(identity::CertificateTemplate&)> edit) {
    // Starts from the bundle's own name, dates and digest, so that what edit changes is the only
    // intended departure. edit runs before signing, which keeps the signature valid for the
    // altered fields.
    const Bundle& b = agent.bundle;
    identity::Digest core = b.CoreDigest().value();
    identity::CertificateTemplate t;
    t.serial = {0x42};
    t.common_name = b.SubjectID;
    t.dns_names = {identity::EndpointServerName(b)};
    t.not_before_unix = b.NotBeforeUnix;
    t.not_after_unix = b.NotAfterUnix;
    t.core_digests = {base::Bytes(core.begin(), core.end())};
    edit(t);
    // The first 32 bytes of the stored Ed25519 secret are its seed.
    auto key =
        tls::cryptoutil::Ed25519FromSeed(base::ByteView(agent.secrets.Ed25519).first(32)).value();
    return identity::CreateEndpointCertificate(t, key.get()).value();
  }

  static Identity* admin_;
  static Identity* agent_;
};
Identity* TLSTest::admin_;
Identity* TLSTest::agent_;

// The agreed case, seen from both ends: the client's view of version, group, protocol and peer
// certificate, then the device's view of name, group and client certificate.
TEST_F(TLSTest, HandshakeMeetsProfile) {
  Device dev(DeviceFor(*agent_));
  auto conn = Connect(ConfigFor(*agent_), dev.Address());
  ASSERT_TRUE(conn) << conn.error().Message();
  TLSConn& c = **conn;
  EXPECT_EQ(c.Version(), TLS1_3_VERSION);
  EXPECT_EQ(c.NegotiatedGroup(), "X25519MLKEM768");
  EXPECT_EQ(c.NegotiatedProtocol(), "quarrix/1");
  EXPECT_FALSE(c.DidResume());
  EXPECT_EQ(c.PeerCertificates(), std::vector<base::Bytes>{agent_->bundle.CertificateDER});

  // In TLS 1.3 a client finishes before the server has checked the client's certificate. Only the
  // answer to this ping shows that the device accepted it.
  ASSERT_TRUE(base::WriteAll(c, base::AsBytes("ping")));
  base::Bytes got(4);
  ASSERT_TRUE(base::ReadFull(c, got));
  EXPECT_EQ(base::AsString(got), "ping");
  ASSERT_TRUE(c.Close());

  const auto& served = dev.Join();
  ASSERT_EQ(served.size(), 1u);
  ASSERT_FALSE(served[0].err) << served[0].err->Message();
  EXPECT_EQ(served[0].sni, identity::EndpointServerName(agent_->bundle));
  EXPECT_EQ(served[0].client_cert, admin_->bundle.CertificateDER);
  EXPECT_EQ(served[0].group, "X25519MLKEM768");
}

// These refusals come from building the configuration, so no device is needed. Whole messages are
// compared, which also fixes the order of the checks: in "roles before namespace" both are wrong
// and the role is reported.
TEST_F(TLSTest, ConfigurationRefusals) {
  Identity admin_as_agent = Make("console-2", "admin");
  Identity agent_as_admin = Make("device-2", "agent");
  // Differs from the admin in its namespace, "elsewhere" instead of "fleet".
  Identity foreign = Make("device-3", "agent", "elsewhere");
  Identity old_admin =
      Make("console-old", "admin", "fleet", base::WallClock::now() - hours(72), hours(1));
  // The bundle of device-1 with the certificate of device-3, so certificate and recorded key
  // disagree.
  Bundle broken_agent = agent_->bundle;
  broken_agent.CertificateDER = foreign.bundle.CertificateDER;
  const Identity& me = *admin_;
  // The references point to the locals above, which must outlive the table.
  struct Case {
    const char* name;
    const Bundle& local;
    const Secrets& secrets;
    const Bundle& peer;
    std::string want;
  } cases[] = {
      {"local is an agent", agent_as_admin.bundle, agent_as_admin.secrets, agent_->bundle,
       "TLS client must be an admin connecting to an agent"},
      {"peer is an admin", me.bundle, me.secrets, admin_as_agent.bundle,
       "TLS client must be an admin connecting to an agent"},
      {"roles before namespace", agent_as_admin.bundle, agent_as_admin.secrets, foreign.bundle,
       "TLS client must be an admin connecting to an agent"},
      {"other namespace", me.bundle, me.secrets, foreign.bundle,
       "TLS identities must share a namespace"},
      {"peer malformed", me.bundle, me.secrets, broken_agent,
       "invalid paired TLS identity: endpoint certificate public key does not match bundle "
       "Ed25519 key"},
      {"local expired", old_admin.bundle, old_admin.secrets, agent_->bundle,
       "identity bundle is outside its validity interval"},
      {"secrets of another", me.bundle, admin_as_agent.secrets, agent_->bundle,
       "secret certificate does not match identity bundle"},
  };
  for (const Case& c : cases) {
    auto cfg = ClientConfig(c.local, c.secrets, c.peer);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().Message(), c.want) << c.name;
  }
}

TEST_F(TLSTest, ExpiredPeerBuildsButFailsHandshake) {
  // Issued 72 hours ago for one hour, so it expired about 71 hours ago. ClientConfig accepts it
  // because it does not check the peer's window; VerifyPeer then refuses it at the system clock.
  Identity old = Make("device-old", "agent", "fleet", base::WallClock::now() - hours(72), hours(1));
  auto cfg = ClientConfig(admin_->bundle, admin_->secrets, old.bundle);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  Device dev(DeviceFor(old));
  auto conn = Connect(*cfg, dev.Address());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "tls: failed to verify certificate: certificate has expired");
}

// Certificate dates and the paired bundle's window are both judged at the
// profile's clock, not the system's.
TEST_F(TLSTest, ProfileClockJudgesValidity) {
  // Ten seconds to either side of a limit is enough, as the clock is fixed per case. The admin
  // still passes in the cases outside the window, since its own validity is not judged by this
  // clock.
  const Bundle& b = agent_->bundle;
  struct Case {
    const char* name;
    int64_t at;
    std::string want;  // empty: success
  } cases[] = {
      {"inside", b.NotBeforeUnix + 10, ""},
      {"before", b.NotBeforeUnix - 10,
       "tls: failed to verify certificate: certificate is not yet valid"},
      {"after", b.NotAfterUnix + 10, "tls: failed to verify certificate: certificate has expired"},
  };
  for (const Case& c : cases) {
    // A new device for each case, because it serves a single connection. conn is declared after it
    // and so goes first, before the device's destructor waits for its thread.
    Device dev(DeviceFor(*agent_));
    auto conn =
        Connect(ConfigFor(*agent_, [at = c.at] { return base::FromUnix(at); }), dev.Address());
    if (c.want.empty()) {
      EXPECT_TRUE(conn) << c.name << ": " << conn.error().Message();
    } else {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error().Message(), c.want) << c.name;
    }
  }
}

// A certificate valid for longer than its bundle passes the dates but not the
// bundle's own window.
TEST_F(TLSTest, PairedBundleWindowCheckedAtHandshake) {
  // An identity of its own, because its certificate is replaced below.
  Identity agent = Make("device-wide", "agent");
  agent.bundle.CertificateDER =
      Reissue(agent, [](identity::CertificateTemplate& t) { t.not_after_unix += 3600; });
  // The secrets carry the certificate as well, and the two copies must agree.
  agent.secrets.CertificateDER = agent.bundle.CertificateDER;
  ASSERT_TRUE(agent.bundle.Validate(identity::kZeroTime));
  // Ten seconds past the bundle's end, while the certificate, extended by 3600 seconds, has 3590
  // left. The date check passes and the refusal can only come from the bundle's window.
  const int64_t at = agent.bundle.NotAfterUnix + 10;
  Device dev(DeviceFor(agent));
  auto conn = Connect(ConfigFor(agent, [at] { return base::FromUnix(at); }), dev.Address());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "paired identity is invalid: identity bundle is outside its validity interval");
}

TEST_F(TLSTest, OnlyThePinnedCertificateAlone) {
  Identity other = Make("device-9", "agent");
  const base::Bytes same_key_and_name =
      Reissue(*agent_, [](identity::CertificateTemplate& t) { t.serial = {0x77}; });
  // Guards the test itself: if reissuing gave the same bytes, the second case would present the
  // pinned certificate and prove nothing.
  ASSERT_NE(same_key_and_name, agent_->bundle.CertificateDER);
  struct Case {
    const char* name;
    std::function<void(DeviceTLSOptions&)> edit;
  } cases[] = {
      {"second certificate",
       [&](DeviceTLSOptions& o) { o.extra_chain = {other.bundle.CertificateDER}; }},
      {"same key and name",
       [&](DeviceTLSOptions& o) { o.certificate_override = same_key_and_name; }},
  };
  for (const Case& c : cases) {
    DeviceTLSOptions o = DeviceFor(*agent_);
    c.edit(o);
    Device dev(std::move(o));
    auto conn = Connect(ConfigFor(*agent_), dev.Address());
    // Standard verification may refuse first; the pin check refuses at the latest.
    ASSERT_FALSE(conn) << c.name;
    const std::string& msg = conn.error().Message();
    EXPECT_TRUE(msg == "peer certificate does not match paired identity" ||
                msg.starts_with("tls: failed to verify certificate: "))
        << c.name << ": " << msg;
  }
}

// Without a protocol the handshake gets as far as VerifyPeer, so the profile's message is
// expected. The other two cases fail in protocol or group negotiation, where the message belongs
// to the TLS library.
TEST_F(TLSTest, OffProfileServersAreRefused) {
  const std::string profile =
      "connection does not meet required profile quarrix-v1-x25519mlkem768-ed25519";
  struct Case {
    const char* name;
    std::function<void(DeviceTLSOptions&)> edit;
    std::string want;  // empty: any failure
  } cases[] = {
      {"no application protocol", [](DeviceTLSOptions& o) { o.alpn.reset(); }, profile},
      // The TLS library itself refuses a protocol the client never offered.
      {"another application protocol", [](DeviceTLSOptions& o) { o.alpn = "quarrix/2"; }, ""},
      {"classical groups only",
       [](DeviceTLSOptions& o) {
         // The client offers the hybrid group alone, so the two sides have no group in common.
         o.groups = {"X25519", "P-256"};
       },
       ""},
  };
  for (const Case& c : cases) {
    DeviceTLSOptions o = DeviceFor(*agent_);
    c.edit(o);
    Device dev(std::move(o));
    auto conn = Connect(ConfigFor(*agent_), dev.Address());
    ASSERT_FALSE(conn) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(conn.error().Message(), c.want) << c.name;
    }
    // The client breaks off before sending its Finished message, so the device must have recorded
    // an error.
    const auto& served = dev.Join();
    ASSERT_EQ(served.size(), 1u) << c.name;
    EXPECT_TRUE(served[0].err) << c.name << ": the device must not see a finished handshake";
  }
}

TEST_F(TLSTest, EveryConnectionIsAFullHandshake) {
  DeviceTLSOptions o = DeviceFor(*agent_);
  o.tickets = 2;  // the device offers resumption; the client must not use it
  Device dev(std::move(o), 2);
  // Both connections use one configuration and so one SSL_CTX, the place where a kept session
  // would be found again.
  const Config cfg = ConfigFor(*agent_);
  for (int i = 0; i < 2; ++i) {
    auto conn = Connect(cfg, dev.Address());
    ASSERT_TRUE(conn) << conn.error().Message();
    // A round trip lets the tickets arrive before the next connection.
    ASSERT_TRUE(base::WriteAll(**conn, base::AsBytes("x")));
    base::Bytes b(1);
    ASSERT_TRUE(base::ReadFull(**conn, b));
    EXPECT_FALSE((*conn)->DidResume());
    // The device serves its connections in turn, so the first must close before the second can be
    // accepted.
    base::IgnoreError((*conn)->Close());
  }
  const auto& served = dev.Join();
  ASSERT_EQ(served.size(), 2u);
  for (const Served& s : served) {
    ASSERT_FALSE(s.err) << s.err->Message();
    EXPECT_FALSE(s.resumed);
  }
}

}  // namespace
}  // namespace quarrix::securechannel
