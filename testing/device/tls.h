// The device side of the pinned TLS 1.3 profile, for tests: a server over a
// base::Conn that presents an agent's endpoint certificate and accepts only
// the paired admin's exact certificate. Knobs bend it off-profile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/forwarding_conn.h"
#include "internal/identity/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/tlsconn/tlsconn.h"

namespace quarrix::testing {

struct DeviceTLSOptions {
  identity::Bundle agent;           // whose certificate is presented
  identity::Secrets agent_secrets;  // its Ed25519 key signs the handshake
  base::Bytes admin_certificate;    // the one client certificate accepted

  // Key-exchange groups the server accepts ({"X25519"} for classical only).
  std::vector<std::string> groups{"X25519MLKEM768"};
  // The protocol the server selects, whatever the client offered; nullopt
  // agrees none.
  std::optional<std::string> alpn{"quarrix/1"};
  // Presented instead of the agent's own certificate (must carry its key).
  std::optional<base::Bytes> certificate_override;
  // Sent after the leaf.
  std::vector<base::Bytes> extra_chain;
  // Session tickets issued after the handshake.
  size_t tickets = 2;
};

// A server-side TLS connection: the shared TLS connection plus what tests
// ask of the device's view. One Read and one Write may run at once.
// The device's server context; `state` must outlive every connection made
// from it (the callbacks read it).
struct DeviceSSLContext {
  tls::cryptoutil::SSLCtxPtr ctx;
  std::shared_ptr<void> state;
};
base::Result<DeviceSSLContext> MakeDeviceSSLContext(const DeviceTLSOptions& opts);

class DeviceTLSConn final : public base::ForwardingConn {
 public:
  // Runs the server handshake over carrier under ctx.
  static base::Result<std::unique_ptr<DeviceTLSConn>> Accept(const base::Context& ctx,
                                                             std::unique_ptr<base::Conn> carrier,
                                                             const DeviceTLSOptions& opts);

  base::Bytes ClientCertificate() const;
  std::string ServerName() const;  // the SNI the client sent
  std::string Group() const { return TLS().NegotiatedGroup(); }
  bool DidResume() const { return TLS().DidResume(); }

 private:
  explicit DeviceTLSConn(std::unique_ptr<tls::tlsconn::TLSConn> tls)
      : ForwardingConn(std::move(tls)) {}
  tls::tlsconn::TLSConn& TLS() const { return static_cast<tls::tlsconn::TLSConn&>(Below()); }
};

}  // namespace quarrix::testing
