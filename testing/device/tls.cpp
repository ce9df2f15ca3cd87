/*
 * Builds an OpenSSL server context that speaks only TLS 1.3 from the test's options, and runs the
 * server handshake with it over a given carrier. Two callbacks, one choosing the protocol and one
 * judging the client's certificate, read a shared state through a raw pointer, so each accepted
 * connection holds that state. Every setup or handshake failure comes back as an error result.
 */
#include "testing/device/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::testing {

namespace {

// What the callbacks read; kept alive by the connection.
struct DeviceState {
  std::string alpn;
  base::Bytes admin_certificate;
};

// The client's offered list is ignored, so a test can make the server select a protocol the client
// never offered.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*,
               unsigned int, void* arg) {
  auto* st = static_cast<DeviceState*>(arg);
  // An empty name leaves the extension unanswered and the handshake goes on without a protocol.
  if (st->alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
  *out = reinterpret_cast<const unsigned char*>(st->alpn.data());
  *outlen = static_cast<unsigned char>(st->alpn.size());
  return SSL_TLSEXT_ERR_OK;
}

// Exactly the paired admin's certificate, alone.
int VerifyClient(X509_STORE_CTX* xs, void* arg) {
  auto* st = static_cast<DeviceState*>(arg);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(xs);
  X509* leaf = X509_STORE_CTX_get0_cert(xs);
  auto der = leaf != nullptr ? tls::cryptoutil::CertificateDER(leaf) : base::Result<base::Bytes>();
  // On a server the untrusted stack holds everything the client sent, leaf included, so a count of
  // 1 means no extra certificates.
  return sent != nullptr && sk_X509_num(sent) == 1 && der && *der == st->admin_certificate;
}

}  // namespace

base::Result<DeviceSSLContext> MakeDeviceSSLContext(const DeviceTLSOptions& opts) {
  auto state = std::make_shared<DeviceState>();
  state->alpn = opts.alpn.value_or("");
  state->admin_certificate = opts.admin_certificate;

  tls::cryptoutil::X509Ptr leaf = TRY(tls::cryptoutil::ParseCertificate(
      opts.certificate_override.value_or(opts.agent.CertificateDER)));
  tls::cryptoutil::PKey key = TRY(tls::cryptoutil::Ed25519FromSeed(
      base::ByteView(opts.agent_secrets.Ed25519).first(tls::cryptoutil::kEd25519SeedSize)));
  std::string groups;
  // Two groups such as X25519MLKEM768 and X25519 become "X25519MLKEM768:X25519", the list form
  // OpenSSL parses.
  for (const std::string& g : opts.groups) groups += (groups.empty() ? "" : ":") + g;

  ERR_clear_error();
  tls::cryptoutil::SSLCtxPtr sc(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
  // The certificate goes in before the key: OpenSSL then checks that they match, so an override
  // carrying another key fails here.
  if (!sc || SSL_CTX_set_min_proto_version(sc.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(sc.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(sc.get(), groups.c_str()) != 1 ||
      SSL_CTX_use_certificate(sc.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(sc.get(), key.get()) != 1 ||
      SSL_CTX_set_num_tickets(sc.get(), opts.tickets) != 1) {
    return tls::cryptoutil::OpenSSLError("device TLS configuration");
  }
  for (const base::Bytes& der : opts.extra_chain) {
    tls::cryptoutil::X509Ptr extra = TRY(tls::cryptoutil::ParseCertificate(der));
    if (SSL_CTX_add1_chain_cert(sc.get(), extra.get()) != 1) {
      return tls::cryptoutil::OpenSSLError("chain");
    }
  }
  // Without this mode OpenSSL could complete the chain by itself; only the leaf and extra_chain
  // may be sent.
  SSL_CTX_set_mode(sc.get(), SSL_MODE_NO_AUTO_CHAIN);
  // A client that sends no certificate fails the handshake here, since VerifyClient runs only when
  // there is one.
  SSL_CTX_set_verify(sc.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This replaces OpenSSL's whole chain check, so issuer and expiry play no part.
  SSL_CTX_set_cert_verify_callback(sc.get(), VerifyClient, state.get());
  SSL_CTX_set_alpn_select_cb(sc.get(), SelectALPN, state.get());
  return DeviceSSLContext{std::move(sc), std::move(state)};
}

base::Result<std::unique_ptr<DeviceTLSConn>> DeviceTLSConn::Accept(
    const base::Context& ctx, std::unique_ptr<base::Conn> carrier, const DeviceTLSOptions& opts) {
  DeviceSSLContext dc = TRY(MakeDeviceSSLContext(opts));
  auto& sc = dc.ctx;
  auto& state = dc.state;
  tls::cryptoutil::SSLPtr ssl(SSL_new(sc.get()));  // holds its own reference to sc
  if (!ssl) return tls::cryptoutil::OpenSSLError("device TLS connection");
  SSL_set_accept_state(ssl.get());
  auto tls = std::make_unique<tls::tlsconn::TLSConn>(std::move(ssl), std::move(carrier));
  // This must come before the handshake, which runs the callbacks.
  tls->KeepAlive(state);
  if (base::Status st = tls->Handshake(ctx); !st) {
    return base::Errorf("device TLS handshake: %w", st.error());
  }
  return std::unique_ptr<DeviceTLSConn>(new DeviceTLSConn(std::move(tls)));
}

base::Bytes DeviceTLSConn::ClientCertificate() const {
  const auto& chain = TLS().PeerCertificates();
  return chain.empty() ? base::Bytes() : chain.front();
}

std::string DeviceTLSConn::ServerName() const {
  const char* name = SSL_get_servername(TLS().Native(), TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

}  // namespace quarrix::testing
