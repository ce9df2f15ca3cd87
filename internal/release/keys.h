// The release key pair in its file forms, and signing, for the release tool
// and tests. The public key file is one PEM block of the PKIX encoding of an
// Ed25519 key; the private key file one PEM block of its PKCS #8 encoding.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::release {

// The public key in a PEM text as Verify reads it: the first block must be
// the release public key type, only white space may follow it, and its body
// must be a PKIX Ed25519 key.
base::Result<tls::cryptoutil::PKey> ParsePublicKeyPEM(base::ByteView pem);

// The 145-byte public key file of an Ed25519 key.
base::Result<std::string> MarshalPublicKeyPEM(EVP_PKEY* key);

// The private key file of an Ed25519 key, and back.
base::Result<base::SecretBytes> MarshalPrivateKeyPEM(EVP_PKEY* key);
base::Result<tls::cryptoutil::PKey> ParsePrivateKeyPEM(base::ByteView pem);

// The signature file's text (unpadded standard Base64, no line end) for a
// manifest file's bytes.
base::Result<std::string> SignManifest(EVP_PKEY* key, std::string_view manifest_file);

}  // namespace quarrix::release
