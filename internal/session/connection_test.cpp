/*
 * Checks how a logical connection, one multiplexed stream tied to its parent connection, vets that
 * parent before a handshake may run. A client and a server multiplexer talk over a pipe, while the
 * parent is a fake whose TLS state the test chooses, so one property can be broken at a time. The
 * first test drives OpenClient into the refusal and then looks at the far end of the stream for
 * stray bytes. The second calls HandshakeContext directly, before and after a cancel.
 */
#include "internal/session/connection.h"

#include <gtest/gtest.h>

#include "internal/session/diagnostic.h"
#include "internal/session/test_support.h"
#include "internal/yamux/session.h"

namespace quarrix::session {
namespace {

using namespace testsupport;

// A multiplexer pair over a pipe and a parent whose TLS state the test sets.
struct Mux {
  std::unique_ptr<yamux::Session> client;
  std::unique_ptr<yamux::Session> server;
};
Mux NewMux() {
  auto p = base::Pipe().value();
  return {yamux::Session::Client(std::move(p.first), MultiplexAdminConfig()).value(),
          yamux::Session::Server(std::move(p.second), MultiplexConfig()).value()};
}

TEST(LogicalConnectionTest, ParentMustBeFreshHybrid) {
  const Identity admin = Make("console", "admin");
  const Identity agent = Make("device-1", "agent");
  struct Case {
    std::string name;
    std::function<void(TLSState&)> bend;
  };
  // Each case spoils a single field of a fresh state, so a refusal can only come from that field.
  const Case cases[] = {
      {"incomplete", [](TLSState& s) { s.HandshakeComplete = false; }},
      {"TLS 1.2", [](TLSState& s) { s.Version = 0x0303; }},
      {"classical group", [](TLSState& s) { s.Group = "X25519"; }},
      {"resumed", [](TLSState& s) { s.DidResume = true; }},
      {"other protocol", [](TLSState& s) { s.NegotiatedProtocol = "quarrix/2"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSState state = FreshState();
    c.bend(state);
    EXPECT_FALSE(IsFreshHybrid(state));
    auto parent = std::make_shared<FakeConnection>(base::Pipe().value().first, state);
    Mux mux = NewMux();
    auto ctx = base::WithTimeout(base::Context::Background(), kWait).first;
    auto stream = mux.client->Open(ctx).value();
    Info parent_info;
    parent_info.SessionID = std::string(32, 'a');
    auto logical = LogicalConnection(std::move(stream), parent, parent_info);

    auto info = OpenClient(ctx, *logical, "shell", admin.bundle, agent.bundle);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(),
              "secure channel handshake: logical stream requires a fresh authenticated hybrid "
              "TLS parent");

    // Nothing was sent on the stream before it closed.
    auto accepted = mux.server->Accept(ctx).value();
    // Without this close the read below would wait for data instead of reporting the end of the
    // stream.
    ASSERT_TRUE(logical->Close());
    uint8_t b;
    auto n = accepted->Read(base::MutableByteView(&b, 1));
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
  }
}

TEST(LogicalConnectionTest, EndedContextComesFirst) {
  auto parent = std::make_shared<FakeConnection>(base::Pipe().value().first);
  Mux mux = NewMux();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Info parent_info;
  parent_info.SessionID = "p";
  auto logical = LogicalConnection(mux.client->Open(ctx).value(), parent, parent_info);
  // The scope joins the parent's session identifier and the stream number: "p" and the client's
  // first stream, 1.
  EXPECT_EQ(logical->SessionScope(), "p/1");
  // Passing once shows that the parent is acceptable, so the later failure is due to the cancel
  // alone.
  EXPECT_TRUE(logical->HandshakeContext(ctx));
  cancel();
  auto st = logical->HandshakeContext(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace quarrix::session
