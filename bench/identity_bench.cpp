// Identity, proofs and the TLS profile next to the raw primitives they are
// made of, so overhead above OpenSSL shows at a glance.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/identity/proof.h"
#include "internal/identity/types.h"
#include "internal/securechannel/tls.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/device/tls.h"

namespace quarrix {
namespace {

struct Identity {
  identity::Bundle bundle;
  identity::Secrets secrets;
};

// Returns no error: the rows cannot measure anything without an identity, so a failed Generate
// aborts the process.
Identity Make(std::string_view subject, std::string_view role) {
  auto r = identity::Generate(subject, role, "fleet", {}, identity::kZeroTime);
  if (!r) abort();
  return {std::move(r->first), std::move(r->second)};
}

// A session-binding-sized message.
const base::Bytes kMessage(96, 0x5a);
// The proof rows and the raw ML-DSA rows take this same context and message, so their inputs match
// when the times are compared.
const std::string kContext(identity::kContextSessionAdmin);

void BM_Generate(benchmark::State& state) {
  for (auto _ : state) {
    auto r = identity::Generate("console", identity::kRoleAdmin, "fleet", {}, identity::kZeroTime);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Generate)->Unit(benchmark::kMicrosecond);

void BM_BundleValidate(benchmark::State& state) {
  // Made outside the loop, so the row times validation without key generation.
  Identity id = Make("console", "admin");
  for (auto _ : state) benchmark::DoNotOptimize(id.bundle.Validate(identity::kZeroTime));
}
BENCHMARK(BM_BundleValidate)->Unit(benchmark::kMicrosecond);

void BM_SignProof(benchmark::State& state) {
  Identity id = Make("console", "admin");
  for (auto _ : state) {
    auto p = identity::SignProof(id.bundle, id.secrets, kContext, kMessage);
    if (!p) state.SkipWithError(p.error().Message().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_SignProof)->Unit(benchmark::kMicrosecond);

void BM_VerifyProof(benchmark::State& state) {
  Identity id = Make("console", "admin");
  // One proof is made up front and checked in each pass; signing stays out of the measured time.
  identity::ProofSet p = identity::SignProof(id.bundle, id.secrets, kContext, kMessage).value();
  for (auto _ : state) {
    auto st = identity::VerifyProof(id.bundle, kContext, kMessage, p);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_VerifyProof)->Unit(benchmark::kMicrosecond);

void BM_RawEd25519Sign(benchmark::State& state) {
  // Signs the same 96-byte message as BM_SignProof but with one bare key, giving a floor for the
  // Ed25519 part of a proof.
  auto key = tls::cryptoutil::Ed25519Generate().value();
  for (auto _ : state) benchmark::DoNotOptimize(tls::cryptoutil::Ed25519Sign(key.get(), kMessage));
}
BENCHMARK(BM_RawEd25519Sign)->Unit(benchmark::kMicrosecond);

void BM_RawEd25519Verify(benchmark::State& state) {
  auto key = tls::cryptoutil::Ed25519Generate().value();
  base::Bytes sig = tls::cryptoutil::Ed25519Sign(key.get(), kMessage).value();
  for (auto _ : state) {
    if (!tls::cryptoutil::Ed25519Verify(key.get(), kMessage, sig)) state.SkipWithError("verify");
  }
}
BENCHMARK(BM_RawEd25519Verify)->Unit(benchmark::kMicrosecond);

void BM_RawMLDSA65KeyFromSeed(benchmark::State& state) {
  // ML-DSA key generation starts from a 32-byte seed. A fixed one expands to the same key in each
  // pass, so the work does not vary.
  base::Bytes seed(32, 1);
  for (auto _ : state) benchmark::DoNotOptimize(tls::cryptoutil::MLDSA65FromSeed(seed));
}
BENCHMARK(BM_RawMLDSA65KeyFromSeed)->Unit(benchmark::kMicrosecond);

void BM_RawMLDSA65Sign(benchmark::State& state) {
  // The seed is expanded before the loop because that step has its own row above; this one times
  // signing alone.
  auto key = tls::cryptoutil::MLDSA65FromSeed(base::Bytes(32, 1)).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tls::cryptoutil::MLDSA65Sign(key.get(), kMessage, base::AsBytes(kContext)));
  }
}
BENCHMARK(BM_RawMLDSA65Sign)->Unit(benchmark::kMicrosecond);

void BM_RawMLDSA65Verify(benchmark::State& state) {
  auto key = tls::cryptoutil::MLDSA65FromSeed(base::Bytes(32, 1)).value();
  // The context is bound into an ML-DSA signature, so signing here and verifying below must pass
  // the same one or the check fails.
  base::Bytes sig =
      tls::cryptoutil::MLDSA65Sign(key.get(), kMessage, base::AsBytes(kContext)).value();
  for (auto _ : state) {
    if (!tls::cryptoutil::MLDSA65Verify(key.get(), kMessage, base::AsBytes(kContext), sig)) {
      state.SkipWithError("verify");
    }
  }
}
BENCHMARK(BM_RawMLDSA65Verify)->Unit(benchmark::kMicrosecond);

// One X25519MLKEM768 exchange outside TLS: key generation, encapsulation to
// the public key, decapsulation.
void BM_RawX25519MLKEM768Exchange(benchmark::State& state) {
  for (auto _ : state) {
    tls::cryptoutil::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519MLKEM768"));
    tls::cryptoutil::PKeyCtx enc(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t ct_len = 0, ss_len = 0;
    // With null output buffers, encapsulate only reports the sizes it needs. For this group that
    // is 1088 + 32 = 1120 bytes of ciphertext and 32 + 32 = 64 of shared secret.
    if (!key || !enc || EVP_PKEY_encapsulate_init(enc.get(), nullptr) != 1 ||
        EVP_PKEY_encapsulate(enc.get(), nullptr, &ct_len, nullptr, &ss_len) != 1) {
      state.SkipWithError("encapsulate init");
      return;
    }
    base::Bytes ct(ct_len), ss(ss_len), ss2(ss_len);
    tls::cryptoutil::PKeyCtx dec(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t ss2_len = ss2.size();
    // The order matters: the ciphertext must exist before it is decapsulated. The secrets are
    // compared as well because ML-KEM answers a wrong ciphertext with a different secret and not
    // with an error, so return codes alone would not show a mismatch.
    if (EVP_PKEY_encapsulate(enc.get(), ct.data(), &ct_len, ss.data(), &ss_len) != 1 || !dec ||
        EVP_PKEY_decapsulate_init(dec.get(), nullptr) != 1 ||
        EVP_PKEY_decapsulate(dec.get(), ss2.data(), &ss2_len, ct.data(), ct_len) != 1 ||
        ss != ss2) {
      state.SkipWithError("exchange");
      return;
    }
  }
}
BENCHMARK(BM_RawX25519MLKEM768Exchange)->Unit(benchmark::kMicrosecond);

// Full loopback handshakes: a fresh configuration and TCP connection each
// time, as the device client makes them.
void BM_LoopbackHandshake(benchmark::State& state) {
  Identity admin = Make("console", "admin");
  Identity agent = Make("device", "agent");
  testing::DeviceTLSOptions opts;
  opts.agent = agent.bundle;
  opts.agent_secrets = agent.secrets.Clone();
  opts.admin_certificate = admin.bundle.CertificateDER;
  opts.tickets = 0;
  // Port 0 lets the kernel choose a free port. The listener is open before the device thread
  // starts, so the first dial finds it even if that thread is slow to run.
  auto listener = base::ListenTCP("127.0.0.1:0").value();
  const std::string addr = listener->LocalAddr().address;
  // Serves one connection at a time and ends when Accept fails. It borrows listener and opts by
  // reference, so both must outlive the join below.
  std::thread device([&] {
    for (;;) {
      auto c = listener->Accept(base::Context::Background());
      if (!c) return;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      auto tls = testing::DeviceTLSConn::Accept(ctx, std::move(*c), opts);
      // A failed handshake drops that connection only; the thread goes on to accept the next.
      if (!tls) continue;
      base::Bytes b(1);
      if ((*tls)->Read(b)) base::IgnoreError((*tls)->Write(b));
      base::IgnoreError((*tls)->Close());
    }
  });
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto cfg = securechannel::ClientConfig(admin.bundle, admin.secrets, agent.bundle);
    if (!cfg) {
      state.SkipWithError(cfg.error().Message().c_str());
      // Leaves the loop rather than the function, since the close and join below must still run:
      // destroying a joinable thread would end the process.
      break;
    }
    auto conn = securechannel::Client(ctx, base::DialTCP(ctx, addr).value(), *cfg);
    // In TLS 1.3 the client can finish before the server has checked the client's certificate.
    // Waiting for this byte to come back makes the measured time include the device's side too.
    base::Bytes b(1, 'x');
    if (!conn || !base::WriteAll(**conn, b) || !base::ReadFull(**conn, b)) {
      state.SkipWithError("handshake");
      break;
    }
    base::IgnoreError((*conn)->Close());
  }
  // Accept waits without a deadline, so the listener is closed first to end the device's loop;
  // joining first would hang.
  base::IgnoreError(listener->Close());
  device.join();
}
// The work is split between this thread and the device's, so elapsed time is the figure that
// covers both.
BENCHMARK(BM_LoopbackHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quarrix
