// The pinned TLS 1.3 client profile with which the console (admin)
// authenticates a paired agent and itself: no authority, only the agent's
// recorded certificate is trusted.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/time.h"
#include "internal/identity/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/tlsconn/tlsconn.h"

namespace quarrix::securechannel {

inline constexpr std::string_view kProfileLabel = identity::kProfile;
inline constexpr std::string_view kApplicationProtocol = "quarrix/1";
inline constexpr std::string_view kKeyExchangeGroup = "X25519MLKEM768";  // 0x11EC

// A client configuration for one connection attempt to one paired agent.
// Cheap to copy; copies share the immutable state.
class Config {
 public:
  struct State;
  explicit Config(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  const std::string& ServerName() const;
  const std::string& Protocol() const;
  SSL_CTX* SSLContext() const;
  // Keeps the state alive for connections that outlive the configuration.
  std::shared_ptr<const void> Shared() const { return state_; }

 private:
  std::shared_ptr<const State> state_;
};

// clientConfigProtocol with the system clock and "quarrix/1".
base::Result<Config> ClientConfig(const identity::Bundle& local, const identity::Secrets& secrets,
                                  const identity::Bundle& peer);

// An empty clock means the system clock; it times certificate validity and
// the paired bundle's window in every handshake.
base::Result<Config> clientConfigProtocol(base::NowFunc clock, std::string_view protocol,
                                          const identity::Bundle& local,
                                          const identity::Secrets& secrets,
                                          const identity::Bundle& peer);

// Runs the client handshake over carrier under ctx. A refusal of the
// profile check is returned as that refusal's error. The connection owns
// carrier.
base::Result<std::unique_ptr<tls::tlsconn::TLSConn>> Client(const base::Context& ctx,
                                                            std::unique_ptr<base::Conn> carrier,
                                                            const Config& config);

// The client side of one connection before its handshake, for callers that
// run the handshake themselves (and may close it meanwhile): a TLSConn over
// this SSL object must keep config.Shared() alive.
base::Result<tls::cryptoutil::SSLPtr> NewClientSSL(const Config& config);

}  // namespace quarrix::securechannel
