// Marshal / Unmarshal of a record the size of an identity bundle, and frame
// round trips over memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/base/io.h"
#include "internal/codec/codec.h"
#include "internal/protocol/frame.h"

namespace {

using quarrix::base::Bytes;

// The record that all three benchmarks encode or decode. Fields() gives each member its number and
// name, and "platform" alone carries kOmitEmpty.
struct BundleLike {
  uint32_t version = 0;
  std::string subject;
  std::string name;
  Bytes signing_key;   // ML-DSA-65 public key size
  Bytes exchange_key;  // Ed25519 / X25519 size
  Bytes certificate;
  int64_t created = 0;
  std::string platform;
  bool operator==(const BundleLike&) const = default;
  static constexpr auto Fields() {
    using quarrix::base::F;
    return quarrix::base::FieldList(
        F(1, "version", &BundleLike::version), F(2, "subject", &BundleLike::subject),
        F(3, "name", &BundleLike::name), F(4, "signingKey", &BundleLike::signing_key),
        F(5, "exchangeKey", &BundleLike::exchange_key),
        F(6, "certificate", &BundleLike::certificate), F(7, "created", &BundleLike::created),
        F(8, "platform", &BundleLike::platform, quarrix::base::kOmitEmpty));
  }
};

// The three byte fields hold 1952 + 32 + 600 = 2584 bytes, so they far outweigh the strings and
// numbers. Fixed values keep the input the same from run to run.
BundleLike MakeBundle() {
  BundleLike b;
  b.version = 1;
  b.subject = "3f9a1c0e5b7d4e2f8a6c1b0d9e7f5a3c";
  b.name = "build-server.example";
  b.signing_key = Bytes(1952, 0x5a);
  b.exchange_key = Bytes(32, 0xa5);
  b.certificate = Bytes(600, 0x30);
  b.created = 1735689600;
  b.platform = "linux/amd64";
  return b;
}

void BM_Marshal(benchmark::State& state) {
  const BundleLike b = MakeBundle();
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = quarrix::codec::Marshal(b);
    if (!enc) state.SkipWithError("marshal failed");
    // The record does not change inside the loop, so the last size stands for all passes.
    bytes = enc->size();
    benchmark::DoNotOptimize(enc);
  }
  // Throughput counts encoded bytes, not the size of the struct in memory.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Marshal);

void BM_Unmarshal(benchmark::State& state) {
  // Encoded once ahead of the loop, so the timed part is decoding alone.
  const Bytes enc = *quarrix::codec::Marshal(MakeBundle());
  for (auto _ : state) {
    // A fresh record each pass makes the decoder fill empty strings and vectors, so their
    // allocation is part of the cost.
    BundleLike out;
    if (!quarrix::codec::Unmarshal(enc, out)) state.SkipWithError("unmarshal failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.size()));
}
BENCHMARK(BM_Unmarshal);

void BM_FrameRoundTrip(benchmark::State& state) {
  const BundleLike b = MakeBundle();
  for (auto _ : state) {
    quarrix::base::BufferWriter w;
    if (!quarrix::protocol::Write(w, b)) state.SkipWithError("write failed");
    // The reader takes over the bytes just written, so the round trip stays in memory.
    quarrix::base::BufferReader r(w.Take());
    BundleLike out;
    if (!quarrix::protocol::Read(r, out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FrameRoundTrip);

}  // namespace
