// Proves the process links the OpenSSL 3.5 we build: the hybrid post-quantum
// TLS 1.3 group and seeded ML-DSA-65 keys are what every later layer needs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Taking the free function as a template argument keeps the deleter stateless, so each alias below
// stays the size of a raw pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Ctx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Starts from a null pointer so that keygen allocates the key, which the returned PKey then owns.
// Checks use EXPECT because ASSERT cannot return from a function with a result.
PKey Ed25519Key() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr);
  EXPECT_EQ(EVP_PKEY_keygen_init(c), 1);
  EXPECT_EQ(EVP_PKEY_keygen(c, &k), 1);
  EVP_PKEY_CTX_free(c);
  return PKey(k);
}

// Builds a certificate signed by the same key whose public half it carries. The caller keeps
// ownership of key. Signing comes last because the signature covers every field set before it.
Cert SelfSigned(EVP_PKEY* key) {
  Cert x(X509_new());
  // The encoded version counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Validity runs from a minute ago to an hour ahead, so a small clock step backwards does not
  // make the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  // The name still belongs to the certificate, so it is edited in place and not freed here.
  X509_NAME* n = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("smoke"),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), n);
  // Ed25519 does its own hashing and takes no separate digest, hence the null. Success returns the
  // signature's size, not 1.
  EXPECT_GT(X509_sign(x.get(), key, nullptr), 0);
  return x;
}

// Both ends offer this single group and TLS 1.3 alone, so there is nothing to fall back to:
// without hybrid support the handshake fails.
Ctx HybridOnlyCtx(const SSL_METHOD* method) {
  Ctx ctx(SSL_CTX_new(method));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_set1_groups_list(ctx.get(), "X25519MLKEM768"), 1);
  return ctx;
}

TEST(OpenSSLSmoke, VersionIs35) {
  EXPECT_EQ(OPENSSL_VERSION_MAJOR, 3);
  EXPECT_EQ(OPENSSL_VERSION_MINOR, 5);
  // The macros describe the headers, while this call asks the library actually loaded. The major
  // number sits in the top four bits and the minor in the next eight, so 0x30500000 >> 20 gives
  // 0x305.
  EXPECT_EQ(OpenSSL_version_num() >> 20, 0x305u);
}

TEST(OpenSSLSmoke, LoopbackHandshakeOnlyHybridGroup) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t alen = sizeof addr;
  // The port was left at zero for the kernel to choose. This writes the chosen one back into addr,
  // which the client connects to.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);

  PKey key = Ed25519Key();
  Cert cert = SelfSigned(key.get());
  Ctx sctx = HybridOnlyCtx(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate(sctx.get(), cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx.get(), key.get()), 1);

  // Written by the server thread and read only after join, so it needs no lock. It stays empty if
  // the handshake fails.
  std::string server_group;
  std::thread server([&] {
    int fd = accept(lfd, nullptr, nullptr);
    Ssl s(SSL_new(sctx.get()));
    SSL_set_fd(s.get(), fd);
    if (SSL_accept(s.get()) == 1) {
      server_group = SSL_group_to_name(s.get(), SSL_get_negotiated_group(s.get()));
      char b[5] = {};
      SSL_read(s.get(), b, 4);
      SSL_write(s.get(), b, 4);
      SSL_shutdown(s.get());
    }
    close(fd);
  });

  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Ctx cctx = HybridOnlyCtx(TLS_client_method());
  Ssl c(SSL_new(cctx.get()));
  SSL_set_fd(c.get(), cfd);
  ASSERT_EQ(SSL_connect(c.get()), 1);
  EXPECT_EQ(SSL_version(c.get()), TLS1_3_VERSION);
  EXPECT_STREQ(SSL_group_to_name(c.get(), SSL_get_negotiated_group(c.get())), "X25519MLKEM768");
  ASSERT_EQ(SSL_write(c.get(), "ping", 4), 4);
  // The fifth byte stays zero and ends the four bytes read as a C string.
  char b[5] = {};
  ASSERT_EQ(SSL_read(c.get(), b, 4), 4);
  EXPECT_STREQ(b, "ping");
  server.join();
  EXPECT_EQ(server_group, "X25519MLKEM768");
  close(cfd);
  close(lfd);
}

TEST(OpenSSLSmoke, SeededMLDSA65) {
  std::vector<unsigned char> seed(32, 0x42);
  // Key generation from a seed is deterministic, so two calls must give the same pair. The
  // parameters point into seed, which has to outlive the import.
  auto fromSeed = [&] {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_DSA_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "ML-DSA-65", nullptr);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(c), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(c, &k, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(c);
    return PKey(k);
  };
  PKey a = fromSeed(), b = fromSeed();
  ASSERT_TRUE(a && b);
  unsigned char pub_a[4000], pub_b[4000];
  size_t la = 0, lb = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(a.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_a, sizeof pub_a, &la), 1);
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(b.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_b, sizeof pub_b, &lb), 1);
  EXPECT_EQ(la, 1952u);
  EXPECT_EQ(std::string(pub_a, pub_a + la), std::string(pub_b, pub_b + lb)) << "same seed, same key";

  // Sign with a context string and verify.
  const unsigned char msg[] = "message";
  const char context[] = "smoke/v1";
  // The length leaves out the terminating NUL, giving 8 bytes of context. The message is passed
  // with its NUL on both sides.
  OSSL_PARAM sp[] = {OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_CONTEXT_STRING,
                                                       const_cast<char*>(context), sizeof context - 1),
                     OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* sc = EVP_PKEY_CTX_new_from_pkey(nullptr, a.get(), nullptr);
  EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr);
  ASSERT_EQ(EVP_PKEY_sign_message_init(sc, alg, sp), 1);
  size_t siglen = 0;
  // With no buffer this only reports the size needed; the next call signs and sets siglen to the
  // bytes written.
  ASSERT_EQ(EVP_PKEY_sign(sc, nullptr, &siglen, msg, sizeof msg), 1);
  std::vector<unsigned char> sig(siglen);
  ASSERT_EQ(EVP_PKEY_sign(sc, sig.data(), &siglen, msg, sizeof msg), 1);
  EXPECT_EQ(siglen, 3309u);
  // Verifying with b what a signed shows the two derived keys are interchangeable. The same
  // context must be given, as the signature is bound to it.
  EVP_PKEY_CTX* vc = EVP_PKEY_CTX_new_from_pkey(nullptr, b.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_message_init(vc, alg, sp), 1);
  EXPECT_EQ(EVP_PKEY_verify(vc, sig.data(), siglen, msg, sizeof msg), 1);
  EVP_PKEY_CTX_free(sc);
  EVP_PKEY_CTX_free(vc);
  EVP_SIGNATURE_free(alg);
}

}  // namespace
