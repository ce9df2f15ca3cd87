/*
 * Runs real TLS handshakes in memory, with the client under test on one end of a pipe and a server
 * on the other. The server handshakes on a thread of its own while the test's thread runs Client,
 * and the fixture's Handshake starts both, waits for both and returns the client's result. Every
 * test gets a new CA whose certificate covers one DNS name and one IP address. Refusals are told
 * apart by the text of the client's error.
 */
#include "internal/tls/tlsclient/tlsclient.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>

#include "testing/services/testca.h"

namespace quarrix::tls::tlsclient {
namespace {

using testing::TestCA;
using testing::TestCertificate;
using tlsconn::TLSConn;

struct ServerSetup {
  TestCertificate cert;
  int max_version = 0;
  std::string alpn;  // selected when the client offers it
};

// A TLS server over one end of a pipe, handshaking on its own thread.
class ServerEnd {
 public:
  ServerEnd(const ServerSetup& setup, std::unique_ptr<base::Conn> carrier) {
    auto ctx = testing::MakeServerCtx(setup.cert, setup.max_version);
    EXPECT_TRUE(ctx.has_value());
    alpn_ = setup.alpn;
    if (!alpn_.empty()) {
      SSL_CTX_set_alpn_select_cb(
          ctx->get(),
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void* arg) -> int {
            auto* want = static_cast<std::string*>(arg);
            // Walks the client's list of length-prefixed names. For "h2" and "http/1.1" i is 0,
            // then 3, then 12, which is the list's length and ends the loop.
            for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
              if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == *want) {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
              }
            }
            // The handshake goes on without a protocol when none of the offers is the wanted one.
            return SSL_TLSEXT_ERR_NOACK;
          },
          &alpn_);
    }
    tls::cryptoutil::SSLPtr ssl(SSL_new(ctx->get()));
    SSL_set_accept_state(ssl.get());
    conn_ = std::make_unique<TLSConn>(std::move(ssl), std::move(carrier));
    // Both sides must exchange messages to get anywhere, so this one cannot run on the thread that
    // goes on to call Client. The timeout keeps a stuck handshake from hanging the test.
    handshake_ = std::async(std::launch::async, [this] {
      auto [hctx, cancel] =
          base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      return conn_->Handshake(hctx);
    });
  }
  // Call it once: get() empties the future.
  base::Status Wait() { return handshake_.get(); }
  TLSConn& conn() { return *conn_; }
  // OpenSSL returns null when the client sent no name, which becomes the empty string here.
  std::string SNI() { return SSL_get_servername(conn_->Native(), TLSEXT_NAMETYPE_host_name) ?: ""; }

 private:
  // The ALPN callback holds a pointer to this string, so it is a member and comes first: members
  // are destroyed in reverse, which waits for the handshake thread, then drops the connection,
  // then the string.
  std::string alpn_;
  std::unique_ptr<TLSConn> conn_;
  std::future<base::Status> handshake_;
};

class TLSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = TestCA::Generate();
    ASSERT_TRUE(ca.has_value());
    ca_ = std::move(*ca);
    auto cert = ca_.Issue({"relay.test"}, {"127.0.0.1"});
    ASSERT_TRUE(cert.has_value());
    cert_ = *cert;
    auto roots = RootPool::FromPEM(ca_.CertPEM());
    ASSERT_TRUE(roots.has_value());
    roots_ = *roots;
  }

  // Runs a handshake between a client with opts and a server with setup.
  base::Result<std::unique_ptr<TLSConn>> Handshake(const Options& opts, ServerSetup setup,
                                                   std::unique_ptr<ServerEnd>* server = nullptr) {
    auto pipe = base::Pipe();
    EXPECT_TRUE(pipe.has_value());
    auto end = std::make_unique<ServerEnd>(setup, std::move(pipe->second));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto client = Client(ctx, std::move(pipe->first), opts);
    // A client that gave up leaves the server waiting for bytes; closing its end lets the thread
    // finish before its timeout.
    if (!client) base::IgnoreError(end->conn().Close());
    // The server's own status is dropped because the tests judge the client's result. Waiting
    // still matters: afterwards the test may read the server's session with no handshake running
    // on it.
    base::IgnoreError(end->Wait());
    if (server) *server = std::move(end);
    return client;
  }

  Options Opts(std::string name) {
    return Options{.server_name = std::move(name), .min_version = Version::kTLS13, .roots = roots_};
  }

  TestCA ca_;
  TestCertificate cert_;
  std::shared_ptr<const RootPool> roots_;
};

TEST_F(TLSClientTest, HandshakeSendsNameAndProtocols) {
  std::unique_ptr<ServerEnd> server;
  Options opts = Opts("relay.test");
  opts.alpn = {"h2", "http/1.1"};
  // The server wants the client's second choice, so the match has to get past "h2" first.
  auto client = Handshake(opts, ServerSetup{cert_, 0, "http/1.1"}, &server);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_EQ((*client)->Version(), TLS1_3_VERSION);
  EXPECT_EQ((*client)->NegotiatedProtocol(), "http/1.1");
  EXPECT_EQ(server->SNI(), "relay.test");
}

TEST_F(TLSClientTest, IPLiteralIsVerifiedWithoutSNI) {
  std::unique_ptr<ServerEnd> server;
  auto client = Handshake(Opts("127.0.0.1"), ServerSetup{cert_}, &server);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_EQ(server->SNI(), "");
}

TEST_F(TLSClientTest, TestRootsStandInForTheSystemsOnlyWhenNoneAreGiven) {
  Options system{.server_name = "relay.test"};
  SetSystemRootsForTesting(roots_);
  auto trusted = Handshake(system, ServerSetup{cert_});
  auto other = TestCA::Generate("Other CA");
  ASSERT_TRUE(other.has_value());
  auto other_roots = RootPool::FromPEM(other->CertPEM());
  ASSERT_TRUE(other_roots.has_value());
  Options given = Opts("relay.test");
  given.roots = *other_roots;
  // The test roots would accept this server, so a refusal proves that the given roots are used
  // alone and not added to them.
  auto given_wins = Handshake(given, ServerSetup{cert_});
  // The override is global to the process, so it is undone before the handshakes' results are
  // checked.
  SetSystemRootsForTesting(nullptr);
  auto restored = Handshake(system, ServerSetup{cert_});

  EXPECT_TRUE(trusted.has_value()) << trusted.error().Message();
  EXPECT_FALSE(given_wins.has_value());
  ASSERT_FALSE(restored.has_value());
  EXPECT_NE(restored.error().Message().find("unable to get local issuer"), std::string::npos);
}

TEST_F(TLSClientTest, Refusals) {
  auto other_ca = TestCA::Generate("Other CA");
  ASSERT_TRUE(other_ca.has_value());
  auto other_cert = other_ca->Issue({"relay.test"}, {});
  ASSERT_TRUE(other_cert.has_value());
  // A negative lifetime yields a certificate that has already expired, while its issuer and name
  // are still right.
  auto expired = ca_.Issue({"relay.test"}, {}, std::chrono::seconds(-60));
  ASSERT_TRUE(expired.has_value());

  // Each case breaks one thing and leaves the rest valid, so the expected text can only come from
  // that fault. In the last one the server stops at TLS 1.2 while Opts asks for at least 1.3.
  struct Case {
    std::string name;
    Options opts;
    ServerSetup server;
    std::string want;
  } cases[] = {
      {"wrong host name", Opts("other.test"), {cert_}, "hostname mismatch"},
      {"wrong IP", Opts("127.0.0.2"), {cert_}, "IP address mismatch"},
      {"unknown issuer", Opts("relay.test"), {*other_cert}, "unable to get local issuer"},
      {"system roots", Options{.server_name = "relay.test"}, {cert_}, "unable to get local issuer"},
      {"expired", Opts("relay.test"), {*expired}, "certificate has expired"},
      {"TLS 1.2 server", Opts("relay.test"), {cert_, TLS1_2_VERSION}, "protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Handshake(c.opts, c.server);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().Message().starts_with("tls handshake: "))
        << client.error().Message();
    EXPECT_NE(client.error().Message().find(c.want), std::string::npos) << client.error().Message();
  }
}

TEST(RootPoolTest, FromPEM) {
  auto ca = TestCA::Generate();
  ASSERT_TRUE(ca.has_value());
  auto leaf = ca->Issue({"a.test"}, {});
  ASSERT_TRUE(leaf.has_value());

  // Keys and broken blocks are skipped; certificates are kept.
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Of the four blocks the key and the broken certificate are dropped, leaving the CA and the
  // leaf. The pool does not ask whether a certificate is a CA, so the leaf counts too.
  auto pool = RootPool::FromPEM(leaf->key_pem + broken + ca->CertPEM() + leaf->cert_pem);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  EXPECT_EQ((*pool)->size(), 2u);

  // None of these inputs holds a usable certificate, and each must give the error instead of an
  // empty pool.
  for (std::string pem : {std::string(), leaf->key_pem, broken, std::string("not PEM")}) {
    auto none = RootPool::FromPEM(pem);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(base::Is(none.error(), ErrNoCertificates));
  }
}

}  // namespace
}  // namespace quarrix::tls::tlsclient
