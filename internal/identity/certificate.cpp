/*
 * Builds an X.509 v3 certificate through OpenSSL and returns it as DER, with one key pair as both
 * the certified key and the signer. CreateEndpointCertificate allocates the certificate and hands
 * it to one helper per group of fields. Each helper sets its part or returns an OpenSSL error, and
 * the first error ends the build. Signing has to come last, because the signature covers all that
 * the helpers wrote. Temporary OpenSSL objects sit in owning pointers, so an early return frees
 * them.
 */
#include "internal/identity/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::identity {

namespace {

using tls::cryptoutil::Deleter;
using tls::cryptoutil::OpenSSLError;

using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The certificate stands as both issuer and subject in the context because it signs itself.
// X509_add_ext stores a copy, so the local extension is still freed here.
base::Status AddConfExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSSLError(OBJ_nid2sn(nid));
  return base::Ok();
}

// All names go into one subject alternative name extension, in the order given. Ownership moves in
// steps: the string to its GENERAL_NAME, then that to the stack, and a failure frees just what has
// not been handed on yet.
base::Status AddDNSNames(X509* cert, const std::vector<std::string>& names) {
  GenNamesPtr gens(sk_GENERAL_NAME_new_null());
  if (!gens) return OpenSSLError("subject alternative name");
  for (const std::string& n : names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (gn == nullptr || ia5 == nullptr ||
        ASN1_STRING_set(ia5, n.data(), static_cast<int>(n.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(ia5);
      return OpenSSLError("subject alternative name");
    }
    // From here gn owns ia5, so the failure path below frees gn alone; freeing both would be a
    // double free.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(gens.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return OpenSSLError("subject alternative name");
    }
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_APPEND) != 1) {
    return OpenSSLError("subject alternative name");
  }
  return base::Ok();
}

// The digest bytes become the extension value as they are, with no inner DER type around them. A
// reader takes the octet string's content directly.
base::Status AddCoreDigest(X509* cert, base::ByteView digest) {
  OctetPtr value(ASN1_OCTET_STRING_new());
  if (!value ||
      ASN1_OCTET_STRING_set(value.get(), digest.data(), static_cast<int>(digest.size())) != 1) {
    return OpenSSLError("bundle-core extension");
  }
  // The 0 marks the extension as not critical, so an X.509 reader that does not know the OID may
  // ignore it. The const_cast only satisfies the signature: OpenSSL duplicates the object, and the
  // shared one stays unchanged.
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(
      nullptr, const_cast<ASN1_OBJECT*>(BundleCoreExtensionObject()), 0, value.get()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSSLError("bundle-core extension");
  return base::Ok();
}

// Subject and issuer get the same name, as a self-signed certificate needs. The organization comes
// before the common name, and each entry is appended as its own name component.
base::Status SetName(X509* cert, const CertificateTemplate& t) {
  NamePtr name(X509_NAME_new());
  auto add = [&](int nid, const std::string& v) {
    return X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!name || !add(NID_organizationName, t.organization) || !add(NID_commonName, t.common_name) ||
      X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1) {
    return OpenSSLError("certificate subject");
  }
  return base::Ok();
}

// Times are Unix seconds. ASN1_TIME_set picks the encoding X.509 asks for, UTCTime through 2049
// and GeneralizedTime from 2050, and the set1 calls copy the values.
base::Status SetValidity(X509* cert, int64_t not_before, int64_t not_after) {
  TimePtr nb(ASN1_TIME_set(nullptr, static_cast<time_t>(not_before)));
  TimePtr na(ASN1_TIME_set(nullptr, static_cast<time_t>(not_after)));
  if (!nb || !na || X509_set1_notBefore(cert, nb.get()) != 1 ||
      X509_set1_notAfter(cert, na.get()) != 1) {
    return OpenSSLError("certificate validity");
  }
  return base::Ok();
}

base::Status SetSerial(X509* cert, base::ByteView serial) {
  BNPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  // X.509 wants a positive serial, so zero is replaced by one: sixteen zero bytes give serial 1,
  // and so does an empty serial. If even that fails, the reset leads to a null integer and the
  // error below.
  if (bn && BN_is_zero(bn.get()) && BN_one(bn.get()) != 1) bn.reset();
  IntPtr ai(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!ai || X509_set_serialNumber(cert, ai.get()) != 1) return OpenSSLError("certificate serial");
  return base::Ok();
}

}  // namespace

// The object is built on the first call, and the language makes that initialization thread-safe.
// Callers share the pointer and must not free it.
const ASN1_OBJECT* BundleCoreExtensionObject() {
  static const ASN1_OBJECT* obj = [] {
    // The final 1 accepts only the dotted numeric form, so no registered name is looked up.
    ASN1_OBJECT* o = OBJ_txt2obj(std::string(kBundleCoreExtensionOID).c_str(), 1);
    if (o == nullptr) abort();  // a constant OID; cannot fail short of memory
    return o;
  }();
  return obj;
}

// The key must hold its private half, since it also signs. Nothing may change the certificate
// after X509_sign, or the signature would no longer match.
base::Result<base::Bytes> CreateEndpointCertificate(const CertificateTemplate& t, EVP_PKEY* key) {
  tls::cryptoutil::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return OpenSSLError("new certificate");
  TRY(SetSerial(cert.get(), t.serial));
  TRY(SetName(cert.get(), t));
  TRY(SetValidity(cert.get(), t.not_before_unix, t.not_after_unix));
  if (X509_set_pubkey(cert.get(), key) != 1) return OpenSSLError("certificate public key");
  TRY(AddConfExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign"));
  TRY(AddConfExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth"));
  // No path length is given in either case, so the extension carries just the CA flag.
  TRY(AddConfExtension(cert.get(), NID_basic_constraints,
                       t.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  TRY(AddDNSNames(cert.get(), t.dns_names));
  // Each digest adds an extension with the same OID: none for an empty list, two for two entries.
  for (const base::Bytes& d : t.core_digests) TRY(AddCoreDigest(cert.get(), d));
  // Ed25519 signs the whole TBS; no digest is named.
  if (X509_sign(cert.get(), key, nullptr) <= 0) return OpenSSLError("sign certificate");
  return tls::cryptoutil::CertificateDER(cert.get());
}

}  // namespace quarrix::identity
