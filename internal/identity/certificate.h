// The self-signed Ed25519 endpoint certificate. Only the fields below are
// set; everything else is the X.509 writer's default.
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/identity/types.h"

namespace quarrix::identity {

struct CertificateTemplate {
  base::Bytes serial;  // unsigned big-endian; all zero becomes 1
  std::string common_name;
  std::string organization{kCertificateOrganization};
  std::vector<std::string> dns_names;
  int64_t not_before_unix = 0;
  int64_t not_after_unix = 0;
  // One bundle-core extension per entry (normally exactly one: the core
  // digest). Tests use other counts to build refused certificates.
  std::vector<base::Bytes> core_digests;
  bool ca = true;  // basic constraints CA flag
};

// Signs the template with key (Ed25519), whose public half becomes the
// subject key. Returns the DER.
base::Result<base::Bytes> CreateEndpointCertificate(const CertificateTemplate& tmpl, EVP_PKEY* key);

// The extension OID as an OpenSSL object (created once, never freed).
const ASN1_OBJECT* BundleCoreExtensionObject();

}  // namespace quarrix::identity
