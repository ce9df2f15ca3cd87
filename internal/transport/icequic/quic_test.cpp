/*
 * Runs both ends of a QUIC connection in one process, over two UDP sockets on 127.0.0.1. Each test
 * builds a Fixture, which pairs the sockets and prepares one TLS context per side, then moves an
 * ICE connection into the path that carries its datagrams. The first test goes from handshake
 * through bulk transfer, key export and a read deadline to close; the second dials a peer that
 * never answers. Accept and Dial wait for each other, so the server half runs on its own thread.
 */
#include "internal/transport/icequic/quic.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>

#include "internal/transport/icequic/agent.h"
#include "internal/transport/icequic/test_support.h"
#include "testing/services/testca.h"

namespace quarrix::transport::icequic {
namespace {

using testsupport::PairPath;

// ALPN wire form: a length byte, 9, then the nine characters. Both sides use this one list, so
// there is a single possible match.
unsigned char kALPN[] = {9, 'q', 'u', 'a', 'r', 'r', 'i', 'x', '/', '1'};

struct Fixture {
  std::unique_ptr<udpMux> a, b;
  std::unique_ptr<iceConn> ca, cb;
  testing::ServerCtx server_ctx;
  SSL_CTX* client_ctx = nullptr;

  Fixture() {
    // Port 0 lets the system choose, so the peer addresses below can only be read once both
    // sockets are bound.
    a = std::make_unique<udpMux>(std::move(*ListenPlainUDP({*base::ParseIP("127.0.0.1"), 0})));
    b = std::make_unique<udpMux>(std::move(*ListenPlainUDP({*base::ParseIP("127.0.0.1"), 0})));
    ca = std::make_unique<iceConn>(*a, a->LocalAddr(), b->LocalAddr(), std::chrono::seconds(5));
    cb = std::make_unique<iceConn>(*b, b->LocalAddr(), a->LocalAddr(), std::chrono::seconds(5));
    auto ca_ = testing::TestCA::Generate();
    auto cert = ca_->Issue({"device.test"}, {});
    server_ctx = std::move(*testing::MakeServerCtx(*cert));
    SSL_CTX_set_min_proto_version(server_ctx.get(), TLS1_3_VERSION);
    // Both sides offer just this group, so the handshake either agrees on it or fails.
    SSL_CTX_set1_groups_list(server_ctx.get(), "X25519MLKEM768");
    SSL_CTX_set_alpn_select_cb(
        server_ctx.get(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void*) {
          // Without a common protocol the function still fills in a fallback, so the return code
          // has to decide.
          return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, kALPN,
                                       sizeof kALPN, in, inlen) == OPENSSL_NPN_NEGOTIATED
                     ? SSL_TLSEXT_ERR_OK
                     : SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        nullptr);
    client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client_ctx, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(client_ctx, "X25519MLKEM768");
    SSL_CTX_set_alpn_protos(client_ctx, kALPN, sizeof kALPN);
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  }
  // Each SSL object holds its own reference to the context, so this drops only the fixture's.
  ~Fixture() { SSL_CTX_free(client_ctx); }
};

TEST(QUIC, HandshakeStreamAndClose) {
  Fixture f;
  quicSettings s;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto server = std::async(
      std::launch::async, [&, ctx = ctx]() -> base::Result<std::unique_ptr<quicConnection>> {
        auto c =
            TRY(quicConnection::Accept(ctx, std::make_unique<PairPath>(std::move(f.cb)),
                                       tls::cryptoutil::SSLPtr(SSL_new(f.server_ctx.get())), s));
        TRY(c->AcceptStream(ctx));
        return c;
      });
  auto client = quicConnection::Dial(ctx, std::make_unique<PairPath>(std::move(f.ca)),
                                     tls::cryptoutil::SSLPtr(SSL_new(f.client_ctx)), s);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE((*client)->OpenStream(ctx));
  // A stream exists for the peer once data flows on it.
  base::Bytes big(3 * 1024 * 1024);
  // The pattern repeats every 256 bytes, and 1200 is not a multiple of 256, so a lost or swapped
  // packet would show in the comparison. The 3 MiB also exceed the 1 MiB window limits, so
  // flow-control credit must be renewed on the way.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  auto writer = std::async(std::launch::async, [&] { return (*client)->Write(big, std::nullopt); });
  // Collected only after the writer has started: AcceptStream waits for stream data, so an earlier
  // get would block until ctx expires.
  auto srv = server.get();
  ASSERT_TRUE(srv) << srv.error().Message();
  base::Bytes got;
  uint8_t buf[65536];
  while (got.size() < big.size()) {
    auto n = (*srv)->Read(buf, base::MonoClock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(n) << n.error().Message();
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, big);
  ASSERT_TRUE(writer.get());

  const session::TLSState st = (*client)->ConnectionState();
  EXPECT_TRUE(session::IsFreshHybrid(st)) << st.Group << " " << st.NegotiatedProtocol;
  // Both ends derive the same 32 bytes only if they share the session secrets, the label and the
  // context.
  auto k1 = st.ExportKeyingMaterial("label", base::AsBytes("ctx"), 32);
  auto k2 = (*srv)->ConnectionState().ExportKeyingMaterial("label", base::AsBytes("ctx"), 32);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);

  // All data has been read, so this can only time out.
  auto late = (*srv)->Read(buf, base::MonoClock::now() + std::chrono::milliseconds(30));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded));
  (*client)->Close(0, "closed");
  (*client)->Close(0, "closed");
  // A deadline error here would mean the close never reached the server.
  auto ended = (*srv)->Read(buf, base::MonoClock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(ended);
  EXPECT_FALSE(base::Is(ended.error(), base::ErrDeadlineExceeded)) << ended.error().Message();
}

TEST(QUIC, SilentPeerTimesOutTheHandshake) {
  // cb stays unused in the fixture, so nothing answers the client's packets.
  Fixture f;
  quicSettings s;
  s.handshake_timeout = std::chrono::milliseconds(300);
  const auto start = base::MonoClock::now();
  auto client =
      quicConnection::Dial(base::Context::Background(), std::make_unique<PairPath>(std::move(f.ca)),
                           tls::cryptoutil::SSLPtr(SSL_new(f.client_ctx)), s);
  ASSERT_FALSE(client);
  EXPECT_TRUE(base::Is(client.error(), ErrQUICHandshakeTimeout)) << client.error().Message();
  // The default handshake timeout is 3 s, so ending sooner shows that the 300 ms setting was
  // applied.
  EXPECT_LT(base::MonoClock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace quarrix::transport::icequic
