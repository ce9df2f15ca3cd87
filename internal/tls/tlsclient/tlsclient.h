// The TLS client for every outbound connection that trusts certificate
// authorities: the relay WebSocket and HTTPS requests. It verifies the
// server's chain against the system's roots or given ones and the server
// name (a DNS name, or an IP address for literals).
//
//   tlsclient::Options opts{.server_name = "relay.example",
//                           .min_version = tlsclient::Version::kTLS13};
//   auto conn = TRY(tlsclient::Client(ctx, std::move(tcp), opts));
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"
#include "internal/tls/tlsconn/tlsconn.h"

namespace quarrix::tls::tlsclient {

// Where the system keeps its hashed certificate-authority directory.
inline constexpr std::string_view kSystemRootsDir = "/etc/ssl/certs";

enum class Version : int { kTLS12 = TLS1_2_VERSION, kTLS13 = TLS1_3_VERSION };

extern const base::Error ErrNoCertificates;  // "no certificate in PEM data"

// A fixed set of trusted roots. Immutable once made; share it freely.
class RootPool {
 public:
  // Takes every block of type CERTIFICATE that parses and skips other blocks;
  // fails with ErrNoCertificates when none is left.
  static base::Result<std::shared_ptr<const RootPool>> FromPEM(std::string_view pem);
  ~RootPool();
  size_t size() const { return certs_.size(); }
  // Adds the roots to store.
  base::Status AddTo(X509_STORE* store) const;

 private:
  RootPool() = default;
  std::vector<X509*> certs_;
};

struct Options {
  // Sent as SNI and verified against the certificate; an IP literal is
  // checked against its IP addresses and sends no SNI. Required.
  std::string server_name;
  Version min_version = Version::kTLS12;
  // nullptr: the system's roots.
  std::shared_ptr<const RootPool> roots;
  // Offered application protocols, most preferred first; empty offers none.
  std::vector<std::string> alpn;
};

// Tests only: connections that ask for the system's roots trust roots
// instead (nullptr restores the system's). The console reads no environment
// for its trust, so a test relay's CA reaches it only this way.
void SetSystemRootsForTesting(std::shared_ptr<const RootPool> roots);

// Runs a TLS client handshake over carrier under ctx's deadline and
// cancellation and returns the secured connection. A refused certificate
// reads "tls handshake: certificate verify failed: <reason>", other refusals
// "tls handshake: protocol error: <reason>"; an ended ctx gives its error.
base::Result<std::unique_ptr<tlsconn::TLSConn>> Client(const base::Context& ctx,
                                                       std::unique_ptr<base::Conn> carrier,
                                                       const Options& opts);

}  // namespace quarrix::tls::tlsclient
