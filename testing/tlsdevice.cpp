/*
 * Plays the device end of a TLS 1.3 connection over any base::Conn, admitting a single known
 * client certificate. Accept configures the context, attaches a custom BIO that passes OpenSSL's
 * reads and writes to the carrier, and completes the handshake before returning the connection.
 * The BIO and callbacks hold plain pointers to the DeviceTLSConn, which therefore stays at one
 * heap address. A carrier error is parked in io_err_, since a BIO can report only failure, and the
 * method that called OpenSSL picks it up there. mu_ keeps Read, Write, the shutdown in Close and
 * the key export from using the SSL object at the same time.
 */
#include "testing/tlsdevice.h"

#include <openssl/bio.h>
#include <openssl/err.h>

namespace quarrix::testing {

namespace {

// Joins OpenSSL's message with the carrier's error, if there was one. The %w wraps the carrier's
// error, so callers can still test for it with base::Is.
base::Error SSLFailure(std::string_view op, const std::optional<base::Error>& io_err) {
  base::Error err = cryptoutil::OpenSSLError(op);
  if (io_err) return base::Errorf("%s: %w", err.Message(), *io_err);
  return err;
}

}  // namespace

// A BIO that reads and writes the carrier directly, blocking.
struct DeviceBio {
  static DeviceTLSConn* Of(BIO* b) { return static_cast<DeviceTLSConn*>(BIO_get_data(b)); }

  static int Write(BIO* b, const char* data, size_t len, size_t* written) {
    DeviceTLSConn* c = Of(b);
    // May take fewer than len bytes; the count goes back through written. On failure 0 is returned
    // with no retry flag set, so OpenSSL treats the error as final.
    auto n = c->carrier_->Write(base::ByteView(reinterpret_cast<const uint8_t*>(data), len));
    if (!n) {
      c->io_err_ = n.error();
      return 0;
    }
    *written = *n;
    return 1;
  }

  static int Read(BIO* b, char* data, size_t len, size_t* read) {
    DeviceTLSConn* c = Of(b);
    auto n = c->carrier_->Read(base::MutableByteView(reinterpret_cast<uint8_t*>(data), len));
    if (!n) {
      c->io_err_ = n.error();
      return 0;
    }
    *read = *n;
    return 1;
  }

  // OpenSSL flushes the BIO after writing handshake messages and needs a positive answer to go on.
  // Nothing is buffered here, so the flush has no work to do; other controls get 0.
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO_METHOD* Method() {
    // Built once, on first use, and shared by all connections. The per-connection state is in the
    // BIO's data pointer.
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "device conn");
      BIO_meth_set_write_ex(m, Write);
      BIO_meth_set_read_ex(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, [](BIO* b) {
        // OpenSSL refuses to read or write through a BIO that is not marked initialised.
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return m;
  }

  // Answers with the configured protocol without consulting the client's list. With none
  // configured the handshake goes on without ALPN. out points into alpn_, which must not change
  // meanwhile, and the length has to fit one byte: "h2" gives 2.
  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char*, unsigned int, void* arg) {
    auto* c = static_cast<DeviceTLSConn*>(arg);
    if (c->alpn_.empty()) return SSL_TLSEXT_ERR_NOACK;
    *out = reinterpret_cast<const unsigned char*>(c->alpn_.data());
    *outlen = static_cast<unsigned char>(c->alpn_.size());
    return SSL_TLSEXT_ERR_OK;
  }

  // Exactly the paired admin's certificate, alone.
  static int VerifyClient(X509_STORE_CTX* xs, void* arg) {
    // Replaces OpenSSL's own chain verification, so issuer and validity dates play no part. On the
    // server side the untrusted list holds everything the client sent, leaf included, so a count
    // of 1 means the leaf came alone.
    auto* c = static_cast<DeviceTLSConn*>(arg);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(xs);
    X509* leaf = X509_STORE_CTX_get0_cert(xs);
    auto der = leaf != nullptr ? cryptoutil::CertificateDER(leaf) : base::Result<base::Bytes>();
    return sent != nullptr && sk_X509_num(sent) == 1 && der && *der == c->admin_certificate_;
  }
};

base::Result<std::unique_ptr<DeviceTLSConn>> DeviceTLSConn::Accept(
    const base::Context& ctx, std::unique_ptr<base::Conn> carrier, const DeviceTLSOptions& opts) {
  std::unique_ptr<DeviceTLSConn> c(new DeviceTLSConn());
  c->carrier_ = std::move(carrier);
  c->alpn_ = opts.alpn.value_or("");
  c->admin_certificate_ = opts.admin_certificate;

  cryptoutil::X509Ptr leaf = TRY(
      cryptoutil::ParseCertificate(opts.certificate_override.value_or(opts.agent.CertificateDER)));
  cryptoutil::PKey key = TRY(cryptoutil::Ed25519FromSeed(
      base::ByteView(opts.agent_secrets.Ed25519).first(cryptoutil::kEd25519SeedSize)));
  std::string groups;
  // Joins the names in OpenSSL's list form: {"X25519", "P-256"} becomes "X25519:P-256".
  for (const std::string& g : opts.groups) groups += (groups.empty() ? "" : ":") + g;

  ERR_clear_error();
  c->ctx_.reset(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
  SSL_CTX* sc = c->ctx_.get();
  // Minimum and maximum are both TLS 1.3, so no other version is negotiated. The certificate goes
  // in before the key, and an Ed25519 certificate given as an override must carry the agent's
  // public key or setting the key fails.
  if (sc == nullptr || SSL_CTX_set_min_proto_version(sc, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(sc, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(sc, groups.c_str()) != 1 ||
      SSL_CTX_use_certificate(sc, leaf.get()) != 1 || SSL_CTX_use_PrivateKey(sc, key.get()) != 1 ||
      SSL_CTX_set_num_tickets(sc, opts.tickets) != 1) {
    return cryptoutil::OpenSSLError("device TLS configuration");
  }
  for (const base::Bytes& der : opts.extra_chain) {
    cryptoutil::X509Ptr extra = TRY(cryptoutil::ParseCertificate(der));
    // add1 takes its own reference, so extra can be released at the end of each round.
    if (SSL_CTX_add1_chain_cert(sc, extra.get()) != 1) return cryptoutil::OpenSSLError("chain");
  }
  // Sends just the leaf and extra_chain. Without this mode OpenSSL may add issuers it finds in its
  // store when no chain is set.
  SSL_CTX_set_mode(sc, SSL_MODE_NO_AUTO_CHAIN);
  // FAIL_IF_NO_PEER_CERT matters because a client that sends no certificate would otherwise get
  // through without VerifyClient being called.
  SSL_CTX_set_verify(sc, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(sc, DeviceBio::VerifyClient, c.get());
  SSL_CTX_set_alpn_select_cb(sc, DeviceBio::SelectALPN, c.get());

  c->ssl_.reset(SSL_new(sc));
  BIO* bio = BIO_new(DeviceBio::Method());
  if (!c->ssl_ || bio == nullptr) {
    BIO_free(bio);
    return cryptoutil::OpenSSLError("device TLS connection");
  }
  BIO_set_data(bio, c.get());
  // The SSL object now owns bio. Passing the same BIO for both directions uses up a single
  // reference, so it must not be freed here.
  SSL_set_bio(c->ssl_.get(), bio, bio);
  SSL_set_accept_state(c->ssl_.get());

  // guard ends with Accept, so its hold on the carrier covers the handshake and not later Read and
  // Write calls.
  base::DeadlineGuard guard(*c->carrier_, ctx);
  if (SSL_do_handshake(c->ssl_.get()) != 1) return SSLFailure("device TLS handshake", c->io_err_);
  return c;
}

DeviceTLSConn::~DeviceTLSConn() = default;

base::Result<size_t> DeviceTLSConn::Read(base::MutableByteView buf) {
  std::lock_guard lk(mu_);
  // SSL_get_error also looks at this thread's error queue, so a stale entry could make it misjudge
  // the result. io_err_ is reset for the same reason.
  ERR_clear_error();
  io_err_.reset();
  size_t n = 0;
  int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
  if (r == 1) return n;
  // The peer's close_notify is the clean end of the stream and gives ErrEOF. A carrier that merely
  // stops gives ErrUnexpectedEOF below, so a cut-off stream is not taken for a complete one.
  if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_ZERO_RETURN) return base::ErrEOF;
  // The carrier ended without close_notify.
  if (io_err_ && base::Is(*io_err_, base::ErrEOF)) return base::ErrUnexpectedEOF;
  return SSLFailure("device TLS read", io_err_);
}

base::Result<size_t> DeviceTLSConn::Write(base::ByteView buf) {
  std::lock_guard lk(mu_);
  ERR_clear_error();
  io_err_.reset();
  size_t n = 0;
  // Partial writes are not enabled, so success means that all of buf was written.
  if (SSL_write_ex(ssl_.get(), buf.data(), buf.size(), &n) != 1) {
    return SSLFailure("device TLS write", io_err_);
  }
  return n;
}

base::Status DeviceTLSConn::Close() {
  {
    std::lock_guard lk(mu_);
    // Sends close_notify without waiting for the peer's. Its result is ignored and its errors
    // cleared, and the carrier is closed either way.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  return carrier_->Close();
}

base::Result<base::Bytes> DeviceTLSConn::ExportKeyingMaterial(std::string_view label,
                                                              base::ByteView context,
                                                              size_t length) {
  std::lock_guard lk(mu_);
  base::Bytes out(length);
  // The final 1 says a context is supplied. The peer gets the same bytes only with the same label,
  // context and length.
  if (SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(),
                                 context.data(), context.size(), 1) != 1) {
    return cryptoutil::OpenSSLError("device exporter");
  }
  return out;
}

// The DER form of the client's certificate, or empty when there is none or it cannot be encoded.
// peer is borrowed from the SSL object and must not be freed.
base::Bytes DeviceTLSConn::ClientCertificate() const {
  X509* peer = SSL_get0_peer_certificate(ssl_.get());
  if (peer == nullptr) return {};
  return cryptoutil::CertificateDER(peer).value_or(base::Bytes());
}

std::string DeviceTLSConn::ServerName() const {
  // Null when the client sent no server name, which is returned as an empty string.
  const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

std::string DeviceTLSConn::Group() const {
  const char* g = SSL_get0_group_name(ssl_.get());
  return g != nullptr ? g : "";
}

bool DeviceTLSConn::DidResume() const { return SSL_session_reused(ssl_.get()) == 1; }

}  // namespace quarrix::testing
