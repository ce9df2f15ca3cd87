/*
 * Converts release keys between OpenSSL key objects and single-block PEM text, and signs
 * manifests. Both parsers pass through decodePEMBlock, which checks the framing before any key
 * bytes are examined, and both marshallers end in encodePEMBlock. OpenSSL reads and writes the
 * public DER, while the private form is assembled and matched by hand as a fixed prefix followed
 * by the seed.
 */
#include "internal/release/keys.h"

#include <openssl/x509.h>

#include "internal/base/encoding.h"
#include "internal/release/internal.h"
#include "internal/release/release.h"

namespace quarrix::release {
namespace {

namespace cu = tls::cryptoutil;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
// PKCS #8 PrivateKeyInfo of an Ed25519 key up to its 32-byte seed (RFC 8410).
constexpr uint8_t kPKCS8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first "-----BEGIN " that starts a line.
size_t findBegin(std::string_view text) {
  // Restarting one past a rejected hit skips markers in mid-line. In "x-----BEGIN A\n-----BEGIN B"
  // the hit at 1 follows an x, so the result is 14.
  for (size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// The rest of the line at text[at:], without its line end, and where the
// next line starts.
std::string_view lineAt(std::string_view text, size_t at, size_t& next) {
  // LF and CRLF files read alike: for "ab\r\ncd" at 0 the line is "ab" and next is 4. Without a
  // line feed next becomes text.size(), which decodePEMBlock's loop takes as the end of input.
  size_t nl = text.find('\n', at);
  std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
  next = nl == std::string_view::npos ? text.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<base::Bytes> decodePEMBlock(std::string_view text, std::string_view type) {
  const size_t begin = findBegin(text);
  if (begin == std::string_view::npos) return std::nullopt;
  size_t body_start = 0;
  std::string_view header = lineAt(text, begin, body_start);
  // A first block of another type fails here; the search does not go on to a later block.
  if (header != std::string(kBegin) + std::string(type) + std::string(kDashes)) return std::nullopt;
  const std::string end_line = std::string(kEnd) + std::string(type) + std::string(kDashes);
  std::string body;
  size_t at = body_start;
  for (;;) {
    if (at >= text.size()) return std::nullopt;  // no end line
    size_t next = 0;
    std::string_view line = lineAt(text, at, next);
    if (line == end_line) {
      at = next;
      break;
    }
    for (char c : line) {
      if (!isSpace(c)) body.push_back(c);
    }
    at = next;
  }
  // A second block counts as trailing text too, so it makes the whole input invalid.
  for (char c : text.substr(at)) {
    if (!isSpace(c)) return std::nullopt;
  }
  auto der = base::Base64Decode(body);
  if (!der || der->empty()) return std::nullopt;
  return std::move(*der);
}

std::string encodePEMBlock(std::string_view type, base::ByteView der) {
  std::string b64 = base::Base64Encode(der);
  std::string out = std::string(kBegin) + std::string(type) + std::string(kDashes) + "\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += std::string(kEnd) + std::string(type) + std::string(kDashes) + "\n";
  return out;
}

base::Result<cu::PKey> ParsePublicKeyPEM(base::ByteView pem) {
  auto der = decodePEMBlock(base::AsString(pem), kPublicKeyPEMType);
  if (!der) return base::Error("release public key PEM is invalid");
  // d2i_PUBKEY advances p past what it consumed, so p must be a separate cursor for the
  // trailing-data check to work.
  const unsigned char* p = der->data();
  cu::PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return cu::OpenSSLError("parse release public key");
  if (p != der->data() + der->size()) {
    return base::Error("parse release public key: trailing data after the key");
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Error("release public key is not Ed25519");
  }
  auto raw = cu::RawPublicKey(key.get());
  if (!raw || raw->size() != cu::kEd25519PublicKeySize) {
    return base::Error("release public key is not Ed25519");
  }
  return key;
}

base::Result<std::string> MarshalPublicKeyPEM(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    return base::Error("release public key is not Ed25519");
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is freed once the PEM text has been made
  // from it.
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return cu::OpenSSLError("encode release public key");
  std::string pem = encodePEMBlock(kPublicKeyPEMType, base::ByteView(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return pem;
}

base::Result<base::SecretBytes> MarshalPrivateKeyPEM(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    return base::Error("release private key is not Ed25519");
  }
  base::Bytes seed = TRY(cu::Ed25519Seed(key));
  base::Bytes der(std::begin(kPKCS8Prefix), std::end(kPKCS8Prefix));
  der.insert(der.end(), seed.begin(), seed.end());
  // Seed, der and pem are each wiped once the next form exists, because freeing memory does not
  // clear it.
  base::Cleanse(seed);
  std::string pem = encodePEMBlock(kPrivateKeyPEMType, der);
  base::Cleanse(der);
  base::SecretBytes out(base::AsBytes(pem));
  base::Cleanse(pem.data(), pem.size());
  return out;
}

base::Result<cu::PKey> ParsePrivateKeyPEM(base::ByteView pem) {
  auto der = decodePEMBlock(base::AsString(pem), kPrivateKeyPEMType);
  if (!der) return base::Error("release private key PEM is invalid");
  const base::ByteView prefix(kPKCS8Prefix);
  // The body must be exactly 16 + 32 = 48 bytes. The size test comes first so that std::equal
  // never reads past a short body.
  const bool ok = der->size() == prefix.size() + cu::kEd25519SeedSize &&
                  std::equal(prefix.begin(), prefix.end(), der->begin());
  // Starting from the error lets success and failure share one exit, after der is wiped.
  base::Result<cu::PKey> key = base::Error("release private key is not Ed25519");
  if (ok) key = cu::Ed25519FromSeed(base::ByteView(*der).subspan(prefix.size()));
  base::Cleanse(*der);
  return key;
}

base::Result<std::string> SignManifest(EVP_PKEY* key, std::string_view manifest_file) {
  // The 64-byte signature becomes 86 characters without padding.
  base::Bytes sig = TRY(cu::Ed25519Sign(key, SignatureInput(manifest_file)));
  return base::Base64RawEncode(sig);
}

}  // namespace quarrix::release
