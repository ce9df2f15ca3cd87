/*
 * Builds the client configuration for one pinned peer and opens TLS connections with it.
 * clientConfigProtocol checks both identities, then fills one shared State with the peer, the
 * clock, the protocol and an SSL_CTX whose verify callback is VerifyPeer. Client makes an SSL
 * object through NewClientSSL, ties the State's lifetime to the connection and runs the handshake,
 * during which VerifyPeer decides on the server's certificate. The callback reads the State
 * through a raw pointer, so the State must outlive the SSL objects made from it.
 */
#include "internal/securechannel/tls.h"
#include "internal/securechannel/steps.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "internal/identity/checked.h"
#include "internal/identity/proof.h"

namespace quarrix::securechannel {

using base::Result;
using tls::tlsconn::TLSConn;

// Everything the connection check needs, private to the configuration.
struct Config::State {
  identity::Bundle peer;
  std::string protocol;
  base::NowFunc clock;
  std::string server_name;
  // Holds a raw pointer back to this State as the argument of its verify callback. The State owns
  // the context and not the reverse, so there is no ownership cycle.
  tls::cryptoutil::SSLCtxPtr ctx;
};

const std::string& Config::ServerName() const { return state_->server_name; }
const std::string& Config::Protocol() const { return state_->protocol; }
SSL_CTX* Config::SSLContext() const { return state_->ctx.get(); }

namespace {

// One message covers a wrong version, group or application protocol; it does not say which of them
// failed.
base::Error ProfileRefusal() {
  return base::Errorf("connection does not meet required profile %s", kProfileLabel);
}

// Standard verification at the profile's clock, then the profile check.
int VerifyPeer(X509_STORE_CTX* xs, void* arg) {
  const auto* st = static_cast<const Config::State*>(arg);
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  tls::tlsconn::HandshakeNotes* notes = ssl != nullptr ? tls::tlsconn::NotesOf(ssl) : nullptr;
  // Without notes there is nowhere to record a reason, so the handshake fails without one.
  if (notes == nullptr) return 0;
  // Returning 0 fails the handshake, and the stored error keeps the reason for it.
  auto refuse = [&](base::Error err) {
    notes->refusal = std::move(err);
    return 0;
  };

  // Read once, so that the certificate dates and the bundle's window are judged at the same
  // instant.
  const base::WallTime now = st->clock();
  X509_STORE_CTX_set_time(xs, 0, static_cast<time_t>(base::UnixSeconds(now)));
  if (X509_verify_cert(xs) != 1) {
    // The OpenSSL error queue belongs to the thread; entries left in it could be taken for the
    // failure of a later call.
    ERR_clear_error();
    return refuse(base::Errorf("tls: failed to verify certificate: %s",
                               X509_verify_cert_error_string(X509_STORE_CTX_get_error(xs))));
  }

  // In TLS 1.3 the key exchange and the encrypted extensions come before the server's certificate,
  // so group and protocol are settled by now. If no protocol was selected, the length stays 0 and
  // the view is empty, which cannot equal the configured protocol of at least one byte.
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  const char* group = SSL_get0_group_name(ssl);
  if (SSL_version(ssl) != TLS1_3_VERSION || group == nullptr || group != kKeyExchangeGroup ||
      std::string_view(reinterpret_cast<const char*>(proto), proto_len) != st->protocol) {
    return refuse(ProfileRefusal());
  }

  // The certificates exactly as the server sent them, leaf first.
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(xs);
  X509* leaf = X509_STORE_CTX_get0_cert(xs);
  auto der = leaf != nullptr ? tls::cryptoutil::CertificateDER(leaf)
                             : Result<base::Bytes>(std::unexpected(base::Error("no certificate")));
  // Whole encodings are compared, so a reissued certificate with the same key and name is refused,
  // and so is the pinned leaf followed by a second certificate. der is read only after it is known
  // to hold a value.
  if (sent == nullptr || sk_X509_num(sent) != 1 || !der || *der != st->peer.CertificateDER) {
    return refuse(base::Error("peer certificate does not match paired identity"));
  }

  if (auto valid = st->peer.Validate(now); !valid) {
    return refuse(base::Errorf("paired identity is invalid: %w", valid.error()));
  }
  return 1;
}

// The wire form is a length byte and then the name: "quarrix/1" becomes 9 followed by its nine
// bytes. The caller must keep the length within 1 to 255, since 256 would wrap to 0 in the cast.
base::Bytes ALPNWire(std::string_view protocol) {
  base::Bytes wire;
  wire.push_back(static_cast<uint8_t>(protocol.size()));
  wire.insert(wire.end(), protocol.begin(), protocol.end());
  return wire;
}

}  // namespace

Result<Certificate> localCertificate(const identity::Bundle& local,
                                     const identity::Secrets& secrets) {
  // Always the system clock: an expired console identity never connects.
  TRY(local.Validate(base::WallClock::now()));
  TRY(identity::ValidateSecretsForBundle(local, secrets));
  // Both checks above left their parsed objects behind; share them.
  Certificate cert;
  cert.leaf = identity::Share(TRY(identity::Check(local))->certificate.get());
  cert.chain = {local.CertificateDER};
  cert.private_key = identity::Share(TRY(identity::Check(secrets))->ed25519.get());
  return cert;
}

// The store takes its own reference to the certificate, so the local one may go when this returns.
Result<StorePtr> peerPool(const identity::Bundle& peer) {
  tls::cryptoutil::X509Ptr cert = identity::Share(TRY(identity::Check(peer))->certificate.get());
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
    return tls::cryptoutil::OpenSSLError("peer root pool");
  }
  return store;
}

Result<Config> ClientConfig(const identity::Bundle& local, const identity::Secrets& secrets,
                            const identity::Bundle& peer) {
  return clientConfigProtocol(nullptr, kApplicationProtocol, local, secrets, peer);
}

Result<Config> clientConfigProtocol(base::NowFunc clock, std::string_view protocol,
                                    const identity::Bundle& local, const identity::Secrets& secrets,
                                    const identity::Bundle& peer) {
  if (peer.Role != identity::kRoleAgent || local.Role != identity::kRoleAdmin) {
    return base::Error("TLS client must be an admin connecting to an agent");
  }
  if (peer.Namespace != local.Namespace)
    return base::Error("TLS identities must share a namespace");
  // The zero time checks the bundle's form but not its window: an expired peer still gets a
  // configuration and is refused in the handshake, at the profile's clock.
  if (auto st = peer.Validate(identity::kZeroTime); !st) {
    return base::Errorf("invalid paired TLS identity: %w", st.error());
  }
  Certificate cert = TRY(localCertificate(local, secrets));
  StorePtr pool = TRY(peerPool(peer));
  if (protocol.empty() || protocol.size() > 255) {
    return base::Error("application protocol must be 1 to 255 bytes");
  }

  auto state = std::make_shared<Config::State>();
  state->peer = peer;
  state->protocol = protocol;
  state->clock = clock ? std::move(clock) : base::SystemNow();
  state->server_name = identity::EndpointServerName(peer);

  ERR_clear_error();
  tls::cryptoutil::SSLCtxPtr ctx(SSL_CTX_new_ex(nullptr, nullptr, TLS_client_method()));
  const base::Bytes alpn = ALPNWire(protocol);
  const std::string groups(kKeyExchangeGroup);
  // Equal minimum and maximum versions leave TLS 1.3 alone. SSL_CTX_set_alpn_protos returns 0 on
  // success, unlike its neighbours, hence the opposite comparison.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), groups.c_str()) != 1 ||
      SSL_CTX_set_alpn_protos(ctx.get(), alpn.data(), static_cast<unsigned>(alpn.size())) != 0 ||
      SSL_CTX_use_certificate(ctx.get(), cert.leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), cert.private_key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return tls::cryptoutil::OpenSSLError("TLS client configuration");
  }
  // The context takes over the store, so the pool must release it or it would be freed twice.
  SSL_CTX_set_cert_store(ctx.get(), pool.release());
  // With SSL_VERIFY_NONE a client would carry on with the handshake even after VerifyPeer returned
  // 0.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyPeer, state.get());
  // Every connection is a full handshake: no session is kept or offered.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  // The chain is the one certificate; never fill it in from the store.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  state->ctx = std::move(ctx);
  return Config(std::move(state));
}

Result<std::unique_ptr<TLSConn>> Client(const base::Context& ctx,
                                        std::unique_ptr<base::Conn> carrier, const Config& config) {
  tls::cryptoutil::SSLPtr ssl = TRY(NewClientSSL(config));
  auto conn = std::make_unique<TLSConn>(std::move(ssl), std::move(carrier));
  // Must come before the handshake, because VerifyPeer reads the State through its raw pointer.
  conn->KeepAlive(config.Shared());
  TRY(conn->Handshake(ctx));
  return conn;
}

Result<tls::cryptoutil::SSLPtr> NewClientSSL(const Config& config) {
  ERR_clear_error();
  tls::cryptoutil::SSLPtr ssl(SSL_new(config.SSLContext()));
  // The first call sends the name to the server as SNI; the second makes certificate verification
  // require it.
  if (!ssl || SSL_set_tlsext_host_name(ssl.get(), config.ServerName().c_str()) != 1 ||
      SSL_set1_host(ssl.get(), config.ServerName().c_str()) != 1) {
    return tls::cryptoutil::OpenSSLError("new TLS connection");
  }
  SSL_set_connect_state(ssl.get());
  return ssl;
}

}  // namespace quarrix::securechannel
