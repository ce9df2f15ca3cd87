// Steps of the client profile shared only by this package's files.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/identity/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::securechannel {

// What the client presents: a chain of one, its Ed25519 key and the leaf.
struct Certificate {
  std::vector<base::Bytes> chain;
  tls::cryptoutil::PKey private_key;
  tls::cryptoutil::X509Ptr leaf;
};
base::Result<Certificate> localCertificate(const identity::Bundle& local,
                                           const identity::Secrets& secrets);

using StorePtr = std::unique_ptr<X509_STORE, tls::cryptoutil::Deleter<X509_STORE_free>>;
// A root pool holding the peer's endpoint certificate alone.
base::Result<StorePtr> peerPool(const identity::Bundle& peer);

}  // namespace quarrix::securechannel
