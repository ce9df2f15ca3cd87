/*
 * Builds a throwaway CA and server certificates with OpenSSL, and loads such a certificate into a
 * TLS server context. NewCert fills in the fields both kinds share, AddExt adds the extensions,
 * and the caller sets the issuer name and signs last, because the signature covers everything set
 * before it. Between calls a certificate and its key are kept as PEM text: Issue parses the CA's
 * pair again on each call, and MakeServerCtx parses the pair it is given.
 */
#include "testing/services/testca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace quarrix::testing {
namespace {

// Turns an OpenSSL free function into a deleter type, so each unique_ptr below releases its object
// with the matching call.
template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Free<BIO_free>>;

base::Error SSLFail(std::string_view op) {
  char buf[256] = {0};
  // ERR_get_error takes the oldest queued error. The rest are dropped so that a later failure on
  // this thread does not report them.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("test CA: %s: %s", op, buf);
}

std::string ToPEM(int (*write)(BIO*, void*), void* obj) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  write(bio.get(), obj);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string must copy the bytes before bio is freed
  // on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

std::string X509ToPEM(X509* x) {
  return ToPEM([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
}
std::string KeyPEM(EVP_PKEY* k) {
  return ToPEM(
      [](BIO* b, void* o) {
        // With no cipher and no passphrase the key is written unencrypted, which lets LoadKey read
        // it back without a password.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      k);
}

// value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The "hash" key identifier is computed from cert's public key, so the key must be set
// before this is called. For the self-signed CA, issuer and cert are the same object.
base::Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) return SSLFail("extension");
  // The certificate stores a copy (-1 appends it), so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return base::Ok();
}

base::Result<X509Ptr> NewCert(const std::string& cn, EVP_PKEY* pub, std::chrono::seconds valid) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // The bytes are read as an unsigned number. With the top bit clear, its DER form needs no
  // leading zero byte and stays within 16 bytes; a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both offsets are seconds from now. Starting an hour back keeps the certificate valid for a
  // peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid.count()));
  X509_set_pubkey(cert.get(), pub);
  // This is the certificate's own name object, so adding the entry changes cert directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

base::Result<PKey> LoadKey(const std::string& pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return SSLFail("read key");
  return key;
}

base::Result<X509Ptr> LoadCert(const std::string& pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return SSLFail("read certificate");
  return cert;
}

}  // namespace

base::Result<TestCA> TestCA::Generate(std::string common_name) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return SSLFail("generate key");
  X509Ptr cert = TRY(NewCert(common_name, key.get(), std::chrono::hours(24 * 30)));
  // Self-signed: the issuer is the certificate's own subject, and its own key signs it.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  TRY(AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  TRY(AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  TRY(AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return SSLFail("sign CA");
  TestCA ca;
  ca.ca_ = TestCertificate{X509ToPEM(cert.get()), KeyPEM(key.get())};
  return ca;
}

base::Result<TestCertificate> TestCA::Issue(const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ips,
                                            std::chrono::seconds valid_for) const {
  PKey ca_key = TRY(LoadKey(ca_.key_pem));
  X509Ptr ca_cert = TRY(LoadCert(ca_.cert_pem));
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return SSLFail("generate key");
  std::string cn = dns_names.empty() ? (ips.empty() ? "server" : ips[0]) : dns_names[0];
  X509Ptr cert = TRY(NewCert(cn, key.get(), valid_for));
  // Must equal the CA's subject, since a verifier finds the issuing certificate by this name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  if (!san.empty()) TRY(AddExt(cert.get(), ca_cert.get(), NID_subject_alt_name, san));
  TRY(AddExt(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  TRY(AddExt(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature"));
  TRY(AddExt(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth"));
  if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256())) return SSLFail("sign certificate");
  return TestCertificate{X509ToPEM(cert.get()), KeyPEM(key.get())};
}

base::Result<ServerCtx> MakeServerCtx(const TestCertificate& cert, int max_version) {
  ServerCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return SSLFail("new server context");
  X509Ptr x = TRY(LoadCert(cert.cert_pem));
  PKey key = TRY(LoadKey(cert.key_pem));
  // The context takes its own references, so x and key may go on return. With the certificate
  // loaded first, setting the key also checks that the two match.
  if (!SSL_CTX_use_certificate(ctx.get(), x.get())) return SSLFail("use certificate");
  if (!SSL_CTX_use_PrivateKey(ctx.get(), key.get())) return SSLFail("use key");
  if (max_version && !SSL_CTX_set_max_proto_version(ctx.get(), max_version)) {
    return SSLFail("set maximum version");
  }
  return ctx;
}

}  // namespace quarrix::testing
