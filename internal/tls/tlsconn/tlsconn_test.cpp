#include "internal/tls/tlsconn/tlsconn.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <future>
#include <thread>

#include "testing/services/testca.h"

namespace quarrix::tls::tlsconn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kHost = "conn.test";
constexpr std::string_view kProtocol = "test/1";

tls::cryptoutil::X509Ptr X509FromPEM(const std::string& pem) {
  std::unique_ptr<BIO, tls::cryptoutil::Deleter<BIO_free>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return tls::cryptoutil::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Selects kProtocol when the client offers it.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  for (unsigned i = 0; i + 1 + in[i] <= inlen; i += 1 + in[i]) {
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == kProtocol) {
      *out = in + i + 1;
      *outlen = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

struct Ends {
  std::unique_ptr<TLSConn> client;
  std::unique_ptr<TLSConn> server;
  base::Status client_handshake;
  base::Status server_handshake;
};

class TLSConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCA(testing::TestCA::Generate().value());
    cert_ = new testing::TestCertificate(ca_->Issue({std::string(kHost)}, {}).value());
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
  }

  // A server presenting cert_; max_version 0 leaves OpenSSL's.
  static tls::cryptoutil::SSLPtr ServerSSL(int max_version = 0) {
    auto ctx = testing::MakeServerCtx(*cert_, max_version).value();
    SSL_CTX_set_alpn_select_cb(ctx.get(), SelectProtocol, nullptr);
    tls::cryptoutil::SSLPtr ssl(SSL_new(ctx.get()));
    SSL_set_accept_state(ssl.get());
    return ssl;
  }

  // A TLS 1.3 client that trusts the test CA for kHost and offers kProtocol.
  // verify, when given, replaces certificate verification.
  static tls::cryptoutil::SSLPtr ClientSSL(int (*verify)(X509_STORE_CTX*, void*) = nullptr) {
    tls::cryptoutil::SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), X509FromPEM(ca_->CertPEM()).get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (verify != nullptr) SSL_CTX_set_cert_verify_callback(ctx.get(), verify, nullptr);
    const std::string alpn = static_cast<char>(kProtocol.size()) + std::string(kProtocol);
    SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    tls::cryptoutil::SSLPtr ssl(SSL_new(ctx.get()));
    const std::string host(kHost);
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
    SSL_set_connect_state(ssl.get());
    return ssl;
  }

  // Both ends over a pipe, their handshakes run at once.
  static Ends Handshake(tls::cryptoutil::SSLPtr client, tls::cryptoutil::SSLPtr server,
                        std::string_view client_prefix = "") {
    auto pipe = base::Pipe().value();
    Ends e;
    e.client = std::make_unique<TLSConn>(std::move(client), std::move(pipe.first));
    e.server = std::make_unique<TLSConn>(std::move(server), std::move(pipe.second));
    if (!client_prefix.empty()) e.client->SetHandshakeErrorPrefix(std::string(client_prefix));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(10));
    auto served = std::async(std::launch::async, [&, c = ctx] { return e.server->Handshake(c); });
    e.client_handshake = e.client->Handshake(ctx);
    // A failed client leaves the server waiting for more.
    if (!e.client_handshake) base::IgnoreError(e.client->Close());
    e.server_handshake = served.get();
    return e;
  }
  static Ends Connected() {
    Ends e = Handshake(ClientSSL(), ServerSSL());
    EXPECT_TRUE(e.client_handshake) << e.client_handshake.error().Message();
    EXPECT_TRUE(e.server_handshake) << e.server_handshake.error().Message();
    return e;
  }

  static testing::TestCA* ca_;
  static testing::TestCertificate* cert_;
};
testing::TestCA* TLSConnTest::ca_;
testing::TestCertificate* TLSConnTest::cert_;

TEST_F(TLSConnTest, HandshakeReportsState) {
  Ends e = Connected();
  ASSERT_TRUE(e.client && e.server);
  const base::Bytes leaf =
      tls::cryptoutil::CertificateDER(X509FromPEM(cert_->cert_pem).get()).value();
  for (TLSConn* c : {e.client.get(), e.server.get()}) {
    SCOPED_TRACE(c == e.client.get() ? "client" : "server");
    EXPECT_EQ(c->Version(), TLS1_3_VERSION);
    EXPECT_EQ(c->NegotiatedGroup(), "X25519MLKEM768");  // OpenSSL's first preference
    EXPECT_EQ(c->NegotiatedProtocol(), kProtocol);
    EXPECT_FALSE(c->DidResume());
  }
  EXPECT_EQ(e.client->PeerCertificates(), std::vector<base::Bytes>{leaf});
  EXPECT_TRUE(e.server->PeerCertificates().empty());  // no client certificate asked

  // A second handshake is a no-op that changes nothing.
  ASSERT_TRUE(e.client->Handshake(base::Context::Background()));
  EXPECT_EQ(e.client->PeerCertificates().size(), 1u);
}

TEST_F(TLSConnTest, ExporterAgreesAcrossEnds) {
  auto early = TLSConn(ClientSSL(), base::Pipe().value().first)
                   .ExportKeyingMaterial("EXPORTER-test", base::AsBytes("ctx"), 32);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "tls: exporter before handshake");

  Ends e = Connected();
  ASSERT_TRUE(e.client && e.server);
  struct Case {
    std::string label;
    std::string context;
    size_t length;
  } cases[] = {{"EXPORTER-test", "ctx", 32},
               {"EXPORTER-test", "", 32},
               {"EXPORTER-other", "ctx", 32},
               {"EXPORTER-test", "ctx", 64}};
  std::vector<base::Bytes> seen;
  for (const Case& c : cases) {
    auto a = e.client->ExportKeyingMaterial(c.label, base::AsBytes(c.context), c.length);
    auto b = e.server->ExportKeyingMaterial(c.label, base::AsBytes(c.context), c.length);
    ASSERT_TRUE(a && b) << c.label;
    EXPECT_EQ(*a, *b) << c.label;
    EXPECT_EQ(a->size(), c.length);
    for (const base::Bytes& s : seen) EXPECT_NE(*a, s) << c.label << " repeats another case";
    seen.push_back(*a);
  }
}

TEST_F(TLSConnTest, DataBothWaysThenCloseNotify) {
  Ends e = Connected();
  ASSERT_TRUE(e.client && e.server);
  uint8_t buf[4];
  ASSERT_TRUE(base::WriteAll(*e.client, base::AsBytes("ping")));
  ASSERT_TRUE(base::ReadFull(*e.server, buf));
  EXPECT_EQ(base::AsString(buf), "ping");
  ASSERT_TRUE(base::WriteAll(*e.server, base::AsBytes("pong")));
  ASSERT_TRUE(base::ReadFull(*e.client, buf));
  EXPECT_EQ(base::AsString(buf), "pong");

  // The peer sees a clean end of stream, the closer its own closed conn.
  ASSERT_TRUE(e.client->Close());
  auto n = e.server->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
  EXPECT_TRUE(base::Is(e.client->Read(buf).error(), base::ErrClosed));
  EXPECT_TRUE(base::Is(e.client->Write(base::AsBytes("x")).error(), base::ErrClosed));
  EXPECT_TRUE(base::Is(e.client->Close().error(), base::ErrClosed));
}

// Either end may finish sending with close_notify and go on reading what
// the other still sends.
TEST_F(TLSConnTest, HalfCloseEitherWay) {
  for (bool client_first : {true, false}) {
    Ends e = Connected();
    ASSERT_TRUE(e.client && e.server);
    TLSConn& first = client_first ? *e.client : *e.server;
    TLSConn& second = client_first ? *e.server : *e.client;
    ASSERT_TRUE(base::WriteAll(first, base::AsBytes("question")));
    ASSERT_TRUE(first.CloseWrite());
    EXPECT_TRUE(first.CloseWrite());
    EXPECT_TRUE(base::Is(first.Write(base::AsBytes("x")).error(), base::ErrClosed));
    auto asked = base::ReadAllLimited(second, 1024);
    ASSERT_TRUE(asked) << asked.error().Message();
    EXPECT_EQ(base::AsString(*asked), "question");
    ASSERT_TRUE(base::WriteAll(second, base::AsBytes("late answer")));
    ASSERT_TRUE(second.CloseWrite());
    auto answer = base::ReadAllLimited(first, 1024);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(base::AsString(*answer), "late answer");
    EXPECT_TRUE(first.Close());
    EXPECT_TRUE(second.Close());
  }
}

// A read that times out leaves the connection usable; deadlines reach the carrier.
TEST_F(TLSConnTest, ReadDeadlineIsNotFatal) {
  Ends e = Connected();
  ASSERT_TRUE(e.client && e.server);
  ASSERT_TRUE(e.client->SetReadDeadline(base::MonoClock::now() + milliseconds(50)));
  base::Bytes buf(5);
  auto n = e.client->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrDeadlineExceeded)) << n.error().Message();
  ASSERT_TRUE(e.client->SetReadDeadline(std::nullopt));
  ASSERT_TRUE(base::WriteAll(*e.server, base::AsBytes("again")));
  ASSERT_TRUE(base::ReadFull(*e.client, buf));
  EXPECT_EQ(base::AsString(buf), "again");
}

// Both ends send a lot at once while another thread on each reads. A writer
// stalled on a full carrier must not stop its reader from draining, or both
// peers wait for good.
TEST_F(TLSConnTest, ConcurrentReadAndWrite) {
  Ends e = Connected();
  ASSERT_TRUE(e.client && e.server);
  constexpr size_t kTotal = 8 << 20;
  base::Bytes data(kTotal);
  for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  auto pump = [&](TLSConn& c) {
    base::Status wrote;
    std::thread writer([&] { wrote = base::WriteAll(c, data); });
    base::Bytes got(kTotal);
    base::Status read = base::ReadFull(c, got);
    writer.join();
    EXPECT_TRUE(wrote) << wrote.error().Message();
    EXPECT_TRUE(read) << read.error().Message();
    EXPECT_TRUE(got == data);
  };
  for (TLSConn* c : {e.client.get(), e.server.get()}) {
    ASSERT_TRUE(c->SetDeadline(base::MonoClock::now() + seconds(60)));
  }
  std::thread other([&] { pump(*e.server); });
  pump(*e.client);
  other.join();
}

// A writer stalled on a carrier whose peer stopped reading, and a reader
// waiting beside it, both end when the connection is closed, at once.
TEST_F(TLSConnTest, CloseEndsAStalledWriterAndAWaitingReader) {
  Ends e = Connected();
  ASSERT_TRUE(e.client && e.server);
  // Far more than the pipe holds, so the write cannot finish.
  base::Bytes big(16 << 20, 0x42);
  std::thread writer([&] { EXPECT_FALSE(base::WriteAll(*e.client, big)); });
  std::thread reader([&] {
    uint8_t b;
    EXPECT_FALSE(e.client->Read(base::MutableByteView(&b, 1)).has_value());
  });
  uint8_t b;
  // The write is under way once the peer sees its first byte.
  EXPECT_TRUE(base::ReadFull(*e.server, base::MutableByteView(&b, 1)));

  auto closed = std::async(std::launch::async, [&] { return e.client->Close(); });
  const bool prompt = closed.wait_for(seconds(1)) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "Close waits for the stalled writer";
  if (!prompt) (void)e.server->Close();  // frees the writer, so the threads end
  EXPECT_TRUE(closed.get());
  writer.join();
  reader.join();
}

TEST_F(TLSConnTest, HandshakeHonoursContext) {
  for (bool cancel_it : {false, true}) {
    SCOPED_TRACE(cancel_it ? "cancel" : "deadline");
    auto pipe = base::Pipe().value();
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), milliseconds(cancel_it ? 10000 : 100));
    // The far end takes the ClientHello and never answers; with cancel_it
    // the context is cancelled once the hello has arrived.
    std::jthread far([&, c = cancel] {
      uint8_t b;
      if (pipe.second->Read(base::MutableByteView(&b, 1)) && cancel_it) c();
    });
    TLSConn conn(ClientSSL(), std::move(pipe.first));
    auto start = base::MonoClock::now();
    base::Status st = conn.Handshake(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), cancel_it ? base::ErrCanceled : base::ErrContextDeadline))
        << st.error().Message();
    EXPECT_LT(base::MonoClock::now() - start, seconds(5));
  }
}

// A verification callback's noted refusal is the handshake's error; other
// failures carry the caller's prefix and OpenSSL's reason.
TEST_F(TLSConnTest, HandshakeFailureWording) {
  auto refuse = [](X509_STORE_CTX* xs, void*) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
    NotesOf(ssl)->refusal = base::Error("peer is not the one we paired with");
    return 0;
  };
  Ends noted = Handshake(ClientSSL(refuse), ServerSSL());
  ASSERT_FALSE(noted.client_handshake);
  EXPECT_EQ(noted.client_handshake.error().Message(), "peer is not the one we paired with");
  EXPECT_FALSE(noted.server_handshake);

  Ends old = Handshake(ClientSSL(), ServerSSL(TLS1_2_VERSION), "protocol error");
  ASSERT_FALSE(old.client_handshake);
  EXPECT_TRUE(old.client_handshake.error().Message().starts_with("protocol error: "))
      << old.client_handshake.error().Message();
  EXPECT_FALSE(old.server_handshake);
}

}  // namespace
}  // namespace quarrix::tls::tlsconn
