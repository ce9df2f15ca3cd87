// A certificate authority made in memory for tests, and the server
// certificates it issues (ECDSA P-256, SHA-256).
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarrix::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  static base::Result<TestCA> Generate(std::string common_name = "Quarrix Test CA");

  const std::string& CertPEM() const { return ca_.cert_pem; }

  // A server certificate for the given DNS names and IP literals, valid
  // from an hour ago for `valid_for`.
  base::Result<TestCertificate> Issue(
      const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
      std::chrono::seconds valid_for = std::chrono::hours(24)) const;

 private:
  TestCertificate ca_;
};

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ServerCtx = std::unique_ptr<SSL_CTX, SSLCtxFree>;

// A TLS server context presenting cert; max_version 0 leaves OpenSSL's.
base::Result<ServerCtx> MakeServerCtx(const TestCertificate& cert, int max_version = 0);

}  // namespace quarrix::testing
