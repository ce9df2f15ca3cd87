/*
 * Sets up the agent's TLS 1.3 server side and runs its handshake over a carrier, accepting only a
 * client that presents the paired admin's exact certificate. AcceptTLS gathers the agent's
 * certificate and key, configures a context with the groups, ticket count and callbacks from the
 * options, then wraps the SSL object and the carrier in one connection. The two callbacks read a
 * shared state object through a raw pointer, so the connection is made to hold that object before
 * the handshake starts.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "internal/identity/checked.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/device/agent_internal.h"

namespace quarrix::testing::agentdetail {

namespace {

// What the callbacks read; kept alive by the connection.
struct ServerState {
  base::Bytes admin_certificate;
  std::string alpn;
};

// The client's offered list is not consulted: the configured protocol is answered whatever was
// offered. With no protocol configured, the handshake goes on without ALPN. The output pointer
// refers to the state's string, so the state must outlive the call.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*,
               unsigned int, void* arg) {
  auto* st = static_cast<ServerState*>(arg);
  if (st->alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
  *out = reinterpret_cast<const unsigned char*>(st->alpn.data());
  *outlen = static_cast<unsigned char>(st->alpn.size());
  return SSL_TLSEXT_ERR_OK;
}

// Exactly the paired admin's certificate, alone.
int VerifyAdmin(X509_STORE_CTX* xs, void* arg) {
  auto* st = static_cast<ServerState*>(arg);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(xs);
  X509* leaf = X509_STORE_CTX_get0_cert(xs);
  auto der = leaf != nullptr ? tls::cryptoutil::CertificateDER(leaf) : base::Result<base::Bytes>();
  // This result replaces OpenSSL's own chain building, so trust rests on byte equality of the DER.
  // A second certificate in the message fails even when the first one matches.
  return sent != nullptr && sk_X509_num(sent) == 1 && der && *der == st->admin_certificate;
}

}  // namespace

base::Result<std::unique_ptr<tls::tlsconn::TLSConn>> AcceptTLS(const base::Context& ctx,
                                                               std::unique_ptr<base::Conn> carrier,
                                                               const AgentOptions& opts) {
  auto state = std::make_shared<ServerState>();
  state->admin_certificate = opts.admin.CertificateDER;
  state->alpn = opts.tls_alpn.value_or("");

  // A sound identity's parsed certificate and key are kept with it; tests
  // that bend the identity still get it parsed as given.
  auto checked_identity = identity::Check(opts.identity);
  auto checked_secrets = identity::Check(opts.secrets);
  tls::cryptoutil::X509Ptr leaf;
  tls::cryptoutil::PKey key;
  // Certificate and key are taken from the same source: if either check fails, both are parsed
  // afresh from the raw bytes.
  if (checked_identity && checked_secrets) {
    leaf = identity::Share((*checked_identity)->certificate.get());
    key = identity::Share((*checked_secrets)->ed25519.get());
  } else {
    leaf = TRY(tls::cryptoutil::ParseCertificate(opts.identity.CertificateDER));
    // Checked first because the seed is cut from the front of the key bytes below.
    if (opts.secrets.Ed25519.size() < tls::cryptoutil::kEd25519SeedSize) {
      return base::Error("agent secrets lack an Ed25519 key");
    }
    key = TRY(tls::cryptoutil::Ed25519FromSeed(
        base::ByteView(opts.secrets.Ed25519).first(tls::cryptoutil::kEd25519SeedSize)));
  }
  std::string groups;
  // Builds OpenSSL's colon-separated form: {"A", "B"} becomes "A:B".
  for (const std::string& g : opts.tls_groups) groups += (groups.empty() ? "" : ":") + g;

  // Drops errors left on this thread's queue by earlier calls, so a failure below is not reported
  // with an unrelated cause.
  ERR_clear_error();
  tls::cryptoutil::SSLCtxPtr sc(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
  if (!sc || SSL_CTX_set_min_proto_version(sc.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(sc.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(sc.get(), groups.c_str()) != 1 ||
      SSL_CTX_use_certificate(sc.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(sc.get(), key.get()) != 1 ||
      SSL_CTX_set_num_tickets(sc.get(), opts.tls_tickets) != 1) {
    return tls::cryptoutil::OpenSSLError("agent TLS configuration");
  }
  // The second flag is needed because the verify callback does not run for a client that sends no
  // certificate; such a client would otherwise get through.
  SSL_CTX_set_verify(sc.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(sc.get(), VerifyAdmin, state.get());
  SSL_CTX_set_alpn_select_cb(sc.get(), SelectALPN, state.get());

  tls::cryptoutil::SSLPtr ssl(SSL_new(sc.get()));  // holds its own reference to sc
  if (!ssl) return tls::cryptoutil::OpenSSLError("agent TLS connection");
  SSL_set_accept_state(ssl.get());
  auto conn = std::make_unique<tls::tlsconn::TLSConn>(std::move(ssl), std::move(carrier));
  conn->KeepAlive(state);
  if (auto st = conn->Handshake(ctx); !st)
    return base::Errorf("agent TLS handshake: %w", st.error());
  return conn;
}

}  // namespace quarrix::testing::agentdetail
