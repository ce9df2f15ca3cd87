// What a successful check of a bundle or of secrets leaves behind: the
// parsed certificate and key objects. A bundle or secrets object keeps the
// last one and hands it out while its fields are unchanged, so a handshake
// checks and parses once per identity rather than once per proof.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/identity/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::identity {

struct CheckedBundle {
  Bundle value;  // the fields that passed; a differing bundle checks afresh
  tls::cryptoutil::X509Ptr certificate;
  tls::cryptoutil::PKey ed25519;  // public keys
  tls::cryptoutil::PKey mldsa65;
  PublicKey classical;
  PublicKey pq;
  identity::Digest digest{};
  identity::Digest core_digest{};
};

struct CheckedSecrets {
  Digest fingerprint{};  // of the fields that passed
  tls::cryptoutil::PKey ed25519;  // private keys
  tls::cryptoutil::PKey mldsa65;
  base::Bytes ed25519_public;
  base::Bytes mldsa65_public;
};

// The bundle's rules and certificate binding (validity window not looked
// at), from the bundle's memo while its fields are unchanged.
base::Result<std::shared_ptr<const CheckedBundle>> Check(const Bundle& bundle);

// Secrets::Validate plus both private keys, from the memo likewise.
base::Result<std::shared_ptr<const CheckedSecrets>> Check(const Secrets& secrets);

// New owning references to shared OpenSSL objects.
tls::cryptoutil::PKey Share(EVP_PKEY* key);
tls::cryptoutil::X509Ptr Share(X509* cert);

}  // namespace quarrix::identity
