/*
 * Turns a plain connection into a verified TLS client connection. Client builds a fresh context
 * and session for each call: ConfigureCtx decides which roots are trusted, ConfigureSSL decides
 * which name must match and what is offered, and only then does the handshake run. During it, the
 * verify callback leaves the reason for a refusal in the connection's notes. The roots come from a
 * RootPool or the system directory, with one process-wide override behind a mutex for tests.
 */
#include "internal/tls/tlsclient/tlsclient.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace quarrix::tls::tlsclient {

using tls::cryptoutil::OpenSSLError;
using tlsconn::TLSConn;

constinit const base::Error ErrNoCertificates{base::Sentinel{}, "no certificate in PEM data"};

namespace {

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Notes the first verification failure, so the handshake reports it by name
// ("hostname mismatch") rather than OpenSSL's "certificate verify failed".
int NoteVerifyFailure(int ok, X509_STORE_CTX* xs) {
  // OpenSSL calls this for certificates that pass as well; those go through untouched. Returning 0
  // for the others ends the verification, so the callback can never turn a failure into a success.
  if (ok == 1) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  tlsconn::HandshakeNotes* notes = ssl != nullptr ? tlsconn::NotesOf(ssl) : nullptr;
  if (notes != nullptr && !notes->refusal) {
    notes->refusal = base::Errorf("certificate verify failed: %s",
                                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(xs)));
  }
  return 0;
}

// inet_pton needs a terminated string, hence the copy. The 16 bytes hold an IPv6 address, the
// larger of the two.
bool IsIPLiteral(std::string_view name) {
  std::string s(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::mutex test_roots_mu;
std::shared_ptr<const RootPool> test_roots;  // guarded by test_roots_mu

// Hands out a shared reference taken under the lock, so the pool stays alive for its user even if
// a test replaces it meanwhile.
std::shared_ptr<const RootPool> TestRoots() {
  std::lock_guard lk(test_roots_mu);
  return test_roots;
}

base::Status ConfigureCtx(SSL_CTX* ctx, const Options& opts) {
  if (!SSL_CTX_set_min_proto_version(ctx, static_cast<int>(opts.min_version))) {
    return OpenSSLError("set minimum TLS version");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NoteVerifyFailure);
  // The order matters: roots given in the options win over the test roots, and those replace the
  // system's. Only one source is ever loaded.
  if (opts.roots) {
    TRY(opts.roots->AddTo(SSL_CTX_get_cert_store(ctx)));
  } else if (auto roots = TestRoots()) {
    TRY(roots->AddTo(SSL_CTX_get_cert_store(ctx)));
  } else {
    // OpenSSL's own default directory lies inside its build prefix, so
    // name the system's explicitly. Certificates load lazily by hash.
    std::string dir(kSystemRootsDir);
    if (!SSL_CTX_load_verify_dir(ctx, dir.c_str())) return OpenSSLError("load system roots");
  }
  return base::Ok();
}

base::Status ConfigureSSL(SSL* ssl, const Options& opts) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::string name = opts.server_name;
  // IPv6 literals may come in brackets, as in URLs: "[::1]" becomes "::1", which is the form the
  // IP check parses. A bare "[]" is left as it is.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (IsIPLiteral(name)) {
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())) {
      return OpenSSLError("set verified IP address");
    }
  } else {
    // A wildcard must then be the whole label: "*.example" can match, "re*.example" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size())) {
      return OpenSSLError("set verified host name");
    }
    if (!SSL_set_tlsext_host_name(ssl, name.c_str())) return OpenSSLError("set server name");
  }
  if (!opts.alpn.empty()) {
    std::string wire;
    // The wire form puts one length byte before each name: "h2" and "http/1.1" become 2, h2, 8,
    // http/1.1, 12 bytes in all. That byte is why a name over 255 is refused, and an empty name is
    // not allowed in the list.
    for (const std::string& p : opts.alpn) {
      if (p.empty() || p.size() > 255) return base::Errorf("invalid ALPN protocol %q", p);
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    // Returns 0 on success, unlike the rest of the API.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      return OpenSSLError("set ALPN protocols");
    }
  }
  SSL_set_connect_state(ssl);
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<const RootPool>> RootPool::FromPEM(std::string_view pem) {
  std::unique_ptr<RootPool> pool(new RootPool());
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return OpenSSLError("read PEM");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) break;
    if (std::string_view(name) == PEM_STRING_X509) {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      // d2i_X509 moves p past what it parsed, so a certificate followed by stray bytes inside its
      // block is dropped too. X509_free accepts the null left by a failed parse.
      if (cert && p == data + len) {
        pool->certs_.push_back(cert);
      } else {
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Left in the queue, that entry could be reported as the cause of some later, unrelated failure.
  ERR_clear_error();  // the loop ends on "no start line"
  if (pool->certs_.empty()) return ErrNoCertificates;
  return std::shared_ptr<const RootPool>(std::move(pool));
}

RootPool::~RootPool() {
  for (X509* c : certs_) X509_free(c);
}

base::Status RootPool::AddTo(X509_STORE* store) const {
  for (X509* c : certs_) {
    // The store takes its own reference to each certificate, so the pool still owns and frees its
    // own.
    if (!X509_STORE_add_cert(store, c)) return OpenSSLError("add root certificate");
  }
  return base::Ok();
}

base::Result<std::unique_ptr<TLSConn>> Client(const base::Context& ctx,
                                              std::unique_ptr<base::Conn> carrier,
                                              const Options& opts) {
  if (opts.server_name.empty()) {
    base::IgnoreError(carrier->Close());
    return base::Error("tls: a server name is required");
  }
  // Starts from an empty error queue, so that errors reported below stem from this connection and
  // not from earlier OpenSSL calls on the thread.
  ERR_clear_error();
  tls::cryptoutil::SSLCtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return OpenSSLError("tls: new context");
  if (base::Status s = ConfigureCtx(sctx.get(), opts); !s) {
    base::IgnoreError(carrier->Close());
    return base::Errorf("tls: %w", s.error());
  }
  tls::cryptoutil::SSLPtr ssl(SSL_new(sctx.get()));  // holds its own reference to sctx
  if (!ssl) return OpenSSLError("tls: new connection");
  if (base::Status s = ConfigureSSL(ssl.get(), opts); !s) {
    base::IgnoreError(carrier->Close());
    return base::Errorf("tls: %w", s.error());
  }
  auto conn = std::make_unique<TLSConn>(std::move(ssl), std::move(carrier));
  conn->SetHandshakeErrorPrefix("protocol error");
  if (base::Status s = conn->Handshake(ctx); !s) {
    base::IgnoreError(conn->Close());
    return base::Errorf("tls handshake: %w", s.error());
  }
  return conn;
}

void SetSystemRootsForTesting(std::shared_ptr<const RootPool> roots) {
  std::lock_guard lk(test_roots_mu);
  test_roots = std::move(roots);
}

}  // namespace quarrix::tls::tlsclient
