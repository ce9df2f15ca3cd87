// Test helpers: identities, and a Connection over any base::Conn whose TLS
// state, scope and handshake outcome the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/identity/types.h"
#include "internal/session/connection.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::session::testsupport {

// Bounds the waits in tests. At 10 seconds it is below the 15-second step limit, so a context made
// with it ends a step first.
inline constexpr auto kWait = std::chrono::seconds(10);

struct Identity {
  identity::Bundle bundle;
  identity::Secrets secrets;
};

// Both parts are moved out of the generated pair, so the caller owns the secrets and must clone
// them to use them twice.
inline Identity Make(std::string_view subject, std::string_view role,
                     std::string_view ns = "fleet") {
  auto r = identity::Generate(subject, role, ns, base::Duration::zero(), identity::kZeroTime);
  EXPECT_TRUE(r) << r.error().Message();
  return {std::move(r->first), std::move(r->second)};
}

// Stands in for a TLS exporter: the same inputs give the same output.
inline base::Result<base::Bytes> FakeExport(std::string_view label, base::ByteView context,
                                            size_t length) {
  tls::cryptoutil::Sha256Hasher h;
  // The zero byte separates label from context: without it, "ab" with "c" and "a" with "bc" would
  // hash alike.
  h.Update(label).UpdateByte(0).Update(context);
  const auto d = h.Final();
  // One SHA-256 digest is all there is: asking for 16 bytes gives 16, asking for 48 gives 32.
  return base::Bytes(d.begin(), d.begin() + static_cast<ptrdiff_t>(std::min(length, d.size())));
}

// The state of a completed handshake. A test can change a field before passing it on; with
// ExportKeyingMaterial unset, for example, deriveInfo fails.
inline TLSState FreshState() {
  TLSState s;
  s.HandshakeComplete = true;
  s.Version = kTLS13;
  s.Group = std::string(kHybridGroup);
  s.NegotiatedProtocol = std::string(kApplicationProtocol);
  s.ExportKeyingMaterial = FakeExport;
  return s;
}

class FakeConnection final : public ForwardingConnection {
 public:
  explicit FakeConnection(std::unique_ptr<base::Conn> conn, TLSState state = FreshState())
      : ForwardingConnection(std::move(conn), nullptr), state_(std::move(state)) {}

  TLSState ConnectionState() const override { return state_; }
  base::Status HandshakeContext(const base::Context& ctx) override {
    // Returns the chosen outcome without exchanging bytes or looking at ctx, so even a cancelled
    // context succeeds unless handshake_error is set.
    if (handshake_error) return *handshake_error;
    return base::Ok();
  }
  std::optional<std::string> SessionScope() const override { return scope; }

  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override {
    {
      // Recorded before forwarding, so a deadline is listed even if setting it fails. The lock is
      // released first, so Deadlines() never waits on the connection.
      std::lock_guard lk(mu_);
      deadlines_.push_back(t);
    }
    return ForwardingConnection::SetReadDeadline(t);
  }

  // Every read deadline set, in order.
  std::vector<std::optional<base::MonoTime>> Deadlines() const {
    std::lock_guard lk(mu_);
    return deadlines_;
  }

  // Read without the lock, so set these before another thread uses the connection.
  std::optional<std::string> scope;
  std::optional<base::Error> handshake_error;

 private:
  TLSState state_;
  mutable std::mutex mu_;
  std::vector<std::optional<base::MonoTime>> deadlines_;
};

// A FakeConnection on one end of a pipe and the raw other end.
struct FakePair {
  std::unique_ptr<FakeConnection> conn;
  std::unique_ptr<base::Conn> peer;
};
inline FakePair NewFakePair(TLSState state = FreshState()) {
  auto p = base::Pipe();
  EXPECT_TRUE(p);
  // Keeps a test that reads the raw end from hanging when nothing arrives.
  base::IgnoreError(p->second->SetDeadline(base::MonoClock::now() + kWait));
  return {std::make_unique<FakeConnection>(std::move(p->first), std::move(state)),
          std::move(p->second)};
}

}  // namespace quarrix::session::testsupport

