// The device side of the pinned TLS 1.3 profile, for tests: a server over a
// base::Conn that presents an agent's endpoint certificate and accepts only
// the paired admin's exact certificate. Knobs bend it off-profile.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/conn.h"
#include "internal/identity/types.h"
#include "internal/platform/cryptoutil/cryptoutil.h"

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

// A blocking server-side TLS connection; one thread at a time.
class DeviceTLSConn final : public base::Conn {
 public:
  // Runs the server handshake over carrier under ctx.
  static base::Result<std::unique_ptr<DeviceTLSConn>> Accept(const base::Context& ctx,
                                                             std::unique_ptr<base::Conn> carrier,
                                                             const DeviceTLSOptions& opts);
  ~DeviceTLSConn() override;

  base::Result<size_t> Read(base::MutableByteView buf) override;
  base::Result<size_t> Write(base::ByteView buf) override;
  base::Status Close() override;
  base::Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override {
    return carrier_->SetReadDeadline(t);
  }
  base::Status SetWriteDeadline(std::optional<base::MonoTime> t) override {
    return carrier_->SetWriteDeadline(t);
  }

  base::Result<base::Bytes> ExportKeyingMaterial(std::string_view label, base::ByteView context,
                                                 size_t length);
  base::Bytes ClientCertificate() const;
  std::string ServerName() const;  // the SNI the client sent
  std::string Group() const;
  bool DidResume() const;

 private:
  DeviceTLSConn() = default;
  std::unique_ptr<base::Conn> carrier_;
  std::optional<base::Error> io_err_;  // the carrier's last failure, for messages
  cryptoutil::SSLCtxPtr ctx_;
  cryptoutil::SSLPtr ssl_;
  std::string alpn_;
  base::Bytes admin_certificate_;
  std::mutex mu_;

  friend struct DeviceBio;
};

}  // namespace quarrix::testing
