// Dial against a device side on loopback, over an in-memory signalling pair.
#include <gtest/gtest.h>

#include <future>

#include "internal/protocol/frame.h"
#include "internal/session/test_support.h"
#include "internal/transport/icequic/peer.h"
#include "internal/transport/icequic/quic.h"
#include "internal/transport/icequic/test_support.h"
#include "testing/device/tls.h"

namespace quarrix::transport::icequic {
namespace {

using testsupport::LoopbackSeams;
using testsupport::PairPath;

using session::testsupport::Identity;

// Runs the console's dial against a scripted device on a second thread, joined by an in-memory
// signalling pair and loopback sockets. Run builds both sides' TLS settings, starts RunDevice
// through std::async and then dials on the calling thread, so the two ends can answer each other.
// RunDevice follows the signalling records in wire order and leaves the script at the point its
// Device value picks. Both threads use the fixture's members, so a test takes the device future's
// result before it calls Run again.
const Binding kBinding{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                       "00112233445566778899aabbccddeeff"};

// Where the device leaves the good script: kPathUnavailable, kBothOfferAndReason and kSilent stop
// before any connect, while kUDPUnreachable and kReadyWithReason connect first and differ only in
// the status record.
enum class Device {
  kGood,
  kPathUnavailable,
  kBothOfferAndReason,
  kUDPUnreachable,
  kReadyWithReason,
  kSilent
};

class DialTest : public ::testing::Test {
 protected:
  // Made once for the whole suite. Run clones the agent's secrets instead of moving them, so the
  // identity stays whole for the next case.
  static void SetUpTestSuite() {
    admin_ = new Identity(session::testsupport::Make("console", "admin"));
    agent_ = new Identity(session::testsupport::Make("device-1", "agent"));
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete agent_;
  }

  // The device's side of one negotiation, as the wire records describe it.
  static base::Status RunDevice(base::Conn& sig, Device behaviour, uint16_t version,
                                SSL_CTX* server) {
    const Options opts{.Version = version, .IncludeLoopback = true};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAmple);
    // One pass either way: round 0 for versions 1 and 2, round 1 for version 3, matching the
    // rounds Offer::Validate accepts.
    for (uint8_t round = version == 3 ? 1 : 0; round <= (version == 3 ? 1 : 0); ++round) {
      Offer admin;
      TRY(protocol::Read(sig, admin));
      // The offer has been read but gets no reply, so the console's own budget is what ends the
      // dial.
      if (behaviour == Device::kSilent) {
        uint8_t b;
        (void)sig.Read(base::MutableByteView(&b, 1));  // until the console gives up
        return base::Ok();
      }
      if (behaviour == Device::kPathUnavailable) {
        return protocol::Write(
            sig, offerReply{.Version = version, .Reason = std::string(kReasonPathUnavailable)});
      }
      // The round goes into the options because Offer::Validate compares a version 3 offer's Round
      // with opts.round.
      Options o = opts;
      o.round = round;
      auto p =
          TRY(peer::newPeerWithSockets(ctx, kBinding, nullptr, o, kRoleAgent, LoopbackSeams()));
      offerReply reply{.Version = version, .Offer = p->offer(), .Round = round};
      if (behaviour == Device::kBothOfferAndReason) {
        // The console refuses such a reply: no checks follow, and a device
        // waiting for a nomination would wait out its whole budget.
        reply.Reason = std::string(kReasonPathUnavailable);
        return protocol::Write(sig, reply);
      }
      TRY(protocol::Write(sig, reply));
      // Version 3 adds two acknowledgements, one before connecting and one after the status. Each
      // must be taken off the signalling stream at its place, or a later Read would decode the
      // wrong record.
      if (version == 3) {
        discoveryAck ack;
        TRY(protocol::Read(sig, ack));
      }
      // The cases that go on to report a failure connect for real too, so only the status record
      // sets them apart from a good run.
      auto ice = TRY(p->connect(ctx, admin));
      status st{.Version = version, .Ready = true, .Round = round};
      // Replacing the whole record also puts Ready back to false. The next case instead keeps
      // Ready true and adds a reason, a contradiction the console has to refuse.
      if (behaviour == Device::kUDPUnreachable)
        st = {.Version = version, .Reason = std::string(kReasonUDPUnreachable)};
      if (behaviour == Device::kReadyWithReason) st.Reason = std::string(kReasonUDPUnreachable);
      TRY(protocol::Write(sig, st));
      if (version == 3) {
        discoveryAck ack;
        TRY(protocol::Read(sig, ack));
      }
      if (behaviour != Device::kGood) return base::Ok();
      // The connected pair moves into PairPath, so ice must not be used after this call.
      auto quic = TRY(quicConnection::Accept(ctx, std::make_unique<PairPath>(std::move(ice)),
                                             tls::cryptoutil::SSLPtr(SSL_new(server))));
      TRY(quic->AcceptStream(ctx));
      // Echo until the console closes.
      uint8_t buf[4096];
      // Any failed read ends the echo as success, be it the console's close or ten seconds without
      // data; the test judges the bytes on its own side.
      for (;;) {
        auto n = quic->Read(buf, base::MonoClock::now() + std::chrono::seconds(10));
        if (!n) return base::Ok();
        TRY(quic->Write(base::ByteView(buf, *n), std::nullopt));
      }
    }
    return base::Ok();
  }

  // A future from std::async waits for its thread when destroyed, so dropping an Outcome blocks
  // until RunDevice returns.
  struct Outcome {
    base::Result<std::unique_ptr<Conn>> conn;
    std::future<base::Status> device;
  };

  // Outcomes the device decides get a budget no loaded machine runs out
  // of; only the time-out case runs on the real one.
  static constexpr base::Duration kAmple = std::chrono::seconds(60);

  // Replaces server_, pair_ and sig_, which the device thread of an earlier run would still be
  // using if it had not finished.
  Outcome Run(Device behaviour, uint16_t version = 1, base::Duration budget = kAmple) {
    testing::DeviceTLSOptions o;
    o.agent = agent_->bundle;
    o.agent_secrets = agent_->secrets.Clone();
    o.admin_certificate = admin_->bundle.CertificateDER;
    server_ = std::move(*testing::MakeDeviceSSLContext(o));
    auto tls = securechannel::clientConfigProtocol(nullptr, securechannel::kApplicationProtocol,
                                                   admin_->bundle, admin_->secrets, agent_->bundle);
    EXPECT_TRUE(tls);
    // The device end gets no deadline, so a silent device cannot end the case ahead of the
    // console's budget.
    pair_ = session::testsupport::NewFakePair();
    (void)pair_.peer->SetDeadline(std::nullopt);
    sig_ = SignalingOver(*pair_.conn);
    // A plain pointer will do for the thread, as server_ keeps the context until the next Run.
    SSL_CTX* server = server_.ctx.get();
    Outcome out{base::Error("not run"),
                std::async(std::launch::async, [this, behaviour, version, server] {
                  return RunDevice(*pair_.peer, behaviour, version, server);
                })};
    dialSeams seams;
    seams.sockets = LoopbackSeams();
    seams.budget = budget;
    out.conn = dialWith(base::Context::Background(), *sig_, *tls,
                        Options{.Version = version, .IncludeLoopback = true}, kBinding, seams);
    return out;
  }

  void TearDown() override {
    if (pair_.peer) (void)pair_.peer->Close();
  }

  static Identity* admin_;
  static Identity* agent_;
  testing::DeviceSSLContext server_;
  session::testsupport::FakePair pair_;
  std::unique_ptr<Signaling> sig_;
};
Identity* DialTest::admin_ = nullptr;
Identity* DialTest::agent_ = nullptr;

TEST_F(DialTest, PathCarriesTheStream) {
  // The two versions exchange different records, and both must end in a working stream.
  for (uint16_t version : {1, 3}) {
    auto out = Run(Device::kGood, version);
    ASSERT_TRUE(out.conn) << out.conn.error().Message();
    Conn& c = **out.conn;
    EXPECT_TRUE(c.HandshakeContext(base::Context::Background()));
    // These are the 32 exported bytes of negotiationScope in hex.
    EXPECT_EQ(c.Generation().size(), 64u);
    EXPECT_EQ(*c.SessionScope(), base::Sprintf("quarrix ICE QUIC v%d/%s", version, c.Generation()));
    // A cancelled context is reported even though the handshake finished long ago.
    auto [done, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    EXPECT_TRUE(base::Is(c.HandshakeContext(done).error(), base::ErrCanceled));
    ASSERT_TRUE(c.Write(base::AsBytes("hello over the path")));
    uint8_t buf[64];
    ASSERT_TRUE(c.SetReadDeadline(base::MonoClock::now() + std::chrono::seconds(10)));
    auto n = c.Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(base::AsString(base::ByteView(buf, *n)), "hello over the path");
    // The second Close shows that repeating it is harmless. Closing before the future is read
    // makes the device's echo read fail at once instead of after its ten seconds.
    EXPECT_TRUE(c.Close());
    EXPECT_TRUE(c.Close());
    EXPECT_TRUE(out.device.get());
  }
}

// A lone reason or a status that is not ready means there is no UDP path. A record that
// contradicts itself is a protocol error and must not pass for ErrUDPUnavailable.
TEST_F(DialTest, FailureOutcomes) {
  struct Case {
    Device behaviour;
    bool udp_unavailable;
    std::string message;
  } cases[] = {
      {Device::kPathUnavailable, true, "ICE UDP path unavailable"},
      {Device::kBothOfferAndReason, false, "invalid ICE offer response"},
      {Device::kUDPUnreachable, true, "ICE UDP path unavailable"},
      {Device::kReadyWithReason, false, "invalid QUIC readiness response"},
  };
  for (const auto& c : cases) {
    auto out = Run(c.behaviour);
    ASSERT_FALSE(out.conn) << c.message;
    EXPECT_EQ(base::Is(out.conn.error(), ErrUDPUnavailable), c.udp_unavailable)
        << out.conn.error().Message();
    EXPECT_EQ(out.conn.error().Message(), c.message);
    (void)pair_.peer->Close();
    (void)out.device.get();
  }
}

TEST_F(DialTest, SilentDeviceEndsAtTheDeadline) {
  const auto start = base::MonoClock::now();
  auto out = Run(Device::kSilent, 1, dialSeams{}.budget);
  ASSERT_FALSE(out.conn);
  EXPECT_FALSE(base::Is(out.conn.error(), ErrUDPUnavailable)) << out.conn.error().Message();
  EXPECT_TRUE(base::Is(out.conn.error(), base::ErrDeadlineExceeded)) << out.conn.error().Message();
  const auto took = base::MonoClock::now() - start;
  // The lower bound shows that the dial waited for its budget instead of failing early; the upper
  // one leaves slack for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(7500));
  EXPECT_LT(took, std::chrono::seconds(12));
  (void)pair_.peer->Close();
  (void)out.device.get();
}

}  // namespace
}  // namespace quarrix::transport::icequic
