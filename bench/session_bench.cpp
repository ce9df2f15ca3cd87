// Authenticated sessions on loopback, each next to its floor: a fresh
// session over the relay and a logical stream over an existing parent next
// to the raw signatures and key exchange their handshakes cannot avoid;
// bulk over the relay and over a logical stream next to plain TLS between
// two sockets.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/support.h"
#include "internal/base/encoding.h"
#include "internal/identity/proof.h"
#include "internal/identity/types.h"
#include "internal/securechannel/tls.h"
#include "internal/session/connection.h"
#include "internal/session/diagnostic.h"
#include "internal/session/dual_identity.h"
#include "internal/state/test_util.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/wss/wss.h"
#include "internal/yamux/session.h"
#include "testing/device/agent.h"
#include "testing/device/agent_internal.h"
#include "testing/network/relay.h"
#include "tests/rig/console_rig.h"

namespace quarrix {
namespace {

constexpr auto kWait = std::chrono::seconds(10);
constexpr size_t kBulk = 16 << 20;   // bytes per bulk iteration
constexpr size_t kChunk = 64 << 10;  // bytes per write
const std::string kRoute = "bench";
const std::string kToken(40, 't');

base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

struct Identity {
  identity::Bundle bundle;
  identity::Secrets secrets;
};

Identity Make(std::string_view subject, std::string_view role) {
  auto r = identity::Generate(subject, role, "fleet", {}, identity::kZeroTime);
  if (!r) abort();
  return {std::move(r->first), std::move(r->second)};
}

// Bulk framing of the "file" streams here: an 8-byte big-endian count, that
// many bytes, then one byte back once all arrived.
void Sink(const testing::AgentSession&, base::Conn& c) {
  base::Bytes buf(kChunk);
  for (;;) {
    uint8_t head[8];
    if (!base::ReadFull(c, head)) return;
    uint64_t left = 0;
    for (uint8_t b : head) left = left << 8 | b;
    while (left > 0) {
      auto n = c.Read(base::MutableByteView(buf).first(std::min<uint64_t>(left, buf.size())));
      if (!n) return;
      left -= *n;
    }
    if (!base::WriteAll(c, base::AsBytes("k"))) return;
  }
}

bool SendBulk(base::Conn& c, size_t total) {
  static const base::Bytes chunk(kChunk, 0x5a);
  uint8_t head[8];
  for (int i = 0; i < 8; i++) head[i] = static_cast<uint8_t>(uint64_t{total} >> (56 - 8 * i));
  if (!base::WriteAll(c, head)) return false;
  for (size_t sent = 0; sent < total; sent += kChunk) {
    if (!base::WriteAll(c, base::ByteView(chunk).first(std::min(kChunk, total - sent)))) {
      return false;
    }
  }
  uint8_t ack;
  return base::ReadFull(c, base::MutableByteView(&ack, 1)).has_value();
}

// The console, the device agent waiting on the relay, and the relay. The
// sessions are timed beneath the device client, so both identities stay in
// memory instead of being paired through one.
struct Env {
  Identity admin = Make("console", "admin");
  Identity agent = Make("device", "agent");
  state::testing::TempDir dir;
  std::unique_ptr<testing::Relay> relay;
  std::shared_ptr<const tls::tlsclient::RootPool> roots;
  std::unique_ptr<testing::Agent> device;
  size_t relay_opens = 0;  // console dials that reached the agent

  Env() {
    relay = testing::StartRelay(dir.Path(), {kRoute}, kToken).value();
    // Every client that waits answers the ping: the agent's pong tells it is
    // on the relay again.
    relay->SetKnobs({.ping_after_upgrade = true});
    roots = tls::tlsclient::RootPool::FromPEM(relay->CAPEM()).value();
    device = std::make_unique<testing::Agent>(AgentConfig());
    if (!testing::ServeOnRelay(*device, *relay, kRoute, kToken)) abort();
  }
  ~Env() {
    device.reset();
    relay.reset();
  }

  testing::AgentOptions AgentConfig() const {
    testing::AgentOptions o;
    o.identity = agent.bundle;
    o.secrets = agent.secrets.Clone();
    o.admin = admin.bundle;
    o.handlers["file"] = Sink;
    return o;
  }

  // The console's dial.
  transport::wss::DialOptions Dial() const {
    transport::wss::DialOptions o;
    o.URL = relay->URL();
    o.Route = kRoute;
    o.Role = "admin";
    o.Token = kToken;
    o.TLS = tls::tlsclient::Options{.roots = roots};
    o.HandshakeTimeout = kWait;
    o.RendezvousTimeout = kWait;
    return o;
  }

  // Until the agent waits on the relay again: one pong for its first wait,
  // then one from each console and one from each new wait.
  bool AgentWaiting() const { return relay->WaitForPongs(2 * relay_opens + 1, kWait); }

  base::Result<session::Info> Authenticate(session::Connection& c, std::string_view type) const {
    return session::OpenAuthenticatedClient(Bounded(), c, type, admin.bundle, admin.secrets,
                                            agent.bundle);
  }

  // Splits an opening's time: the relay rendezvous (TCP, the relay's TLS,
  // the WebSocket upgrade and the pairing with the agent's wait), then the
  // pinned TLS handshake and the dual-identity proofs over that carrier.
  struct Split {
    base::Duration rendezvous{};
    base::Duration session{};
  };

  base::Result<std::shared_ptr<session::TLSConnection>> OpenRelay(std::string_view type,
                                                                  session::Info* info = nullptr,
                                                                  Split* split = nullptr) {
    const base::MonoTime start = base::MonoClock::now();
    std::unique_ptr<base::Conn> carrier = TRY(transport::wss::Dial(Bounded(), Dial()));
    const base::MonoTime dialled = base::MonoClock::now();
    relay_opens++;
    auto cfg = TRY(securechannel::ClientConfig(admin.bundle, admin.secrets, agent.bundle));
    auto conn = std::make_shared<session::TLSConnection>(std::move(carrier), cfg);
    session::Info i = TRY(Authenticate(*conn, type));
    if (info) *info = i;
    if (split) {
      split->rendezvous += dialled - start;
      split->session += base::MonoClock::now() - dialled;
    }
    return conn;
  }
};
Env* env = nullptr;

// A shared parent, multiplexed, for the logical-stream benchmarks.
struct Parent {
  std::shared_ptr<session::TLSConnection> conn;
  session::Info info;
  std::unique_ptr<yamux::Session> mux;

  static base::Result<std::unique_ptr<Parent>> Open() {
    auto p = std::make_unique<Parent>();
    if (!env->AgentWaiting()) return base::Error("agent not on the relay");
    p->conn = TRY(env->OpenRelay("diagnostic", &p->info));
    TRY(session::DiagnosticCapabilities(*p->conn));
    p->mux =
        TRY(yamux::Session::ClientSharing(p->conn, session::MultiplexAdminConfig()));
    return p;
  }
  base::Result<std::unique_ptr<session::Connection>> Stream(std::string_view type) {
    auto s = session::LogicalConnection(TRY(mux->Open(Bounded())), conn, info);
    TRY(env->Authenticate(*s, type));
    return s;
  }
  ~Parent() {
    if (mux) base::IgnoreError(mux->Close());
    if (conn) base::IgnoreError(conn->Close());
  }
};

// --- Sessions ---

void BM_FreshSessionOverRelay(benchmark::State& state) {
  std::shared_ptr<session::TLSConnection> last;
  Env::Split split;
  for (auto _ : state) {
    state.PauseTiming();
    if (last) base::IgnoreError(last->Close());
    if (!env->AgentWaiting()) {
      state.SkipWithError("agent not on the relay");
      break;
    }
    state.ResumeTiming();
    auto c = env->OpenRelay("diagnostic", nullptr, &split);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    last = *c;
  }
  if (last) base::IgnoreError(last->Close());
  const auto ms = [](base::Duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  state.counters["rendezvous_ms"] =
      benchmark::Counter(ms(split.rendezvous), benchmark::Counter::kAvgIterations);
  state.counters["session_ms"] =
      benchmark::Counter(ms(split.session), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FreshSessionOverRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogicalStreamOverParent(benchmark::State& state) {
  auto parent = Parent::Open();
  if (!parent) {
    state.SkipWithError(parent.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto s = (*parent)->Stream("diagnostic");
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    base::IgnoreError((*s)->Close());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LogicalStreamOverParent)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Their floor: the raw primitives of one handshake ---

// About the size of the encoded binding both sides sign.
const base::Bytes kMessage(192, 0x5a);
const std::string kContext(identity::kContextSessionAdmin);

struct Keys {
  tls::cryptoutil::PKey ed = tls::cryptoutil::Ed25519Generate().value();
  tls::cryptoutil::PKey ml = tls::cryptoutil::MLDSA65FromSeed(base::Bytes(32, 1)).value();
  base::Bytes ed_sig = tls::cryptoutil::Ed25519Sign(ed.get(), kMessage).value();
  base::Bytes ml_sig =
      tls::cryptoutil::MLDSA65Sign(ml.get(), kMessage, base::AsBytes(kContext)).value();
};

bool Ed25519SignVerify(const Keys& k) {
  auto sig = tls::cryptoutil::Ed25519Sign(k.ed.get(), kMessage);
  return sig && tls::cryptoutil::Ed25519Verify(k.ed.get(), kMessage, *sig);
}
bool MLDSA65SignVerify(const Keys& k) {
  auto sig = tls::cryptoutil::MLDSA65Sign(k.ml.get(), kMessage, base::AsBytes(kContext));
  return sig && tls::cryptoutil::MLDSA65Verify(k.ml.get(), kMessage, base::AsBytes(kContext), *sig);
}

// Key generation, encapsulation to the public key and decapsulation.
bool X25519MLKEM768Exchange() {
  tls::cryptoutil::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519MLKEM768"));
  if (!key) return false;
  tls::cryptoutil::PKeyCtx enc(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  tls::cryptoutil::PKeyCtx dec(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t ct_len = 0, ss_len = 0;
  if (!enc || !dec || EVP_PKEY_encapsulate_init(enc.get(), nullptr) != 1 ||
      EVP_PKEY_encapsulate(enc.get(), nullptr, &ct_len, nullptr, &ss_len) != 1) {
    return false;
  }
  base::Bytes ct(ct_len), ss(ss_len), ss2(ss_len);
  size_t ss2_len = ss2.size();
  return EVP_PKEY_encapsulate(enc.get(), ct.data(), &ct_len, ss.data(), &ss_len) == 1 &&
         EVP_PKEY_decapsulate_init(dec.get(), nullptr) == 1 &&
         EVP_PKEY_decapsulate(dec.get(), ss2.data(), &ss2_len, ct.data(), ct_len) == 1 && ss == ss2;
}

void BM_Floor_Ed25519SignVerify(benchmark::State& state) {
  Keys k;
  for (auto _ : state) {
    if (!Ed25519SignVerify(k)) state.SkipWithError("ed25519");
  }
}
BENCHMARK(BM_Floor_Ed25519SignVerify)->Unit(benchmark::kMicrosecond);

void BM_Floor_MLDSA65SignVerify(benchmark::State& state) {
  Keys k;
  for (auto _ : state) {
    if (!MLDSA65SignVerify(k)) state.SkipWithError("ml-dsa-65");
  }
}
BENCHMARK(BM_Floor_MLDSA65SignVerify)->Unit(benchmark::kMicrosecond);

void BM_Floor_X25519MLKEM768Exchange(benchmark::State& state) {
  for (auto _ : state) {
    if (!X25519MLKEM768Exchange()) state.SkipWithError("exchange");
  }
}
BENCHMARK(BM_Floor_X25519MLKEM768Exchange)->Unit(benchmark::kMicrosecond);

// A fresh session: both TLS CertificateVerify signatures (Ed25519), both
// dual proofs (Ed25519 + ML-DSA-65 each), one hybrid key exchange.
void BM_Floor_FreshSessionPrimitives(benchmark::State& state) {
  Keys k;
  for (auto _ : state) {
    bool ok = X25519MLKEM768Exchange();
    for (int i = 0; i < 4; i++) ok = ok && Ed25519SignVerify(k);
    for (int i = 0; i < 2; i++) ok = ok && MLDSA65SignVerify(k);
    if (!ok) state.SkipWithError("primitives");
  }
}
BENCHMARK(BM_Floor_FreshSessionPrimitives)->Unit(benchmark::kMillisecond);

// A logical stream: the two dual proofs only; TLS is the parent's.
void BM_Floor_LogicalStreamPrimitives(benchmark::State& state) {
  Keys k;
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; i < 2; i++) ok = ok && Ed25519SignVerify(k) && MLDSA65SignVerify(k);
    if (!ok) state.SkipWithError("primitives");
  }
}
BENCHMARK(BM_Floor_LogicalStreamPrimitives)->Unit(benchmark::kMillisecond);

// --- Bulk ---

void RunBulk(benchmark::State& state, base::Conn& c) {
  for (auto _ : state) {
    if (!SendBulk(c, kBulk)) {
      state.SkipWithError("bulk transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void BM_BulkOverRelay(benchmark::State& state) {
  if (!env->AgentWaiting()) {
    state.SkipWithError("agent not on the relay");
    return;
  }
  auto c = env->OpenRelay("file");
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  RunBulk(state, **c);
  base::IgnoreError((*c)->Close());
}
BENCHMARK(BM_BulkOverRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BulkOverLogicalStream(benchmark::State& state) {
  auto parent = Parent::Open();
  if (!parent) {
    state.SkipWithError(parent.error().Message().c_str());
    return;
  }
  auto s = (*parent)->Stream("file");
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  RunBulk(state, **s);
  base::IgnoreError((*s)->Close());
}
BENCHMARK(BM_BulkOverLogicalStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Their floor: the pinned TLS profile straight over a loopback TCP pair,
// the device's end served by the agent's own TLS server.
void BM_Floor_BulkRawTLS(benchmark::State& state) {
  auto listener = base::ListenTCP("127.0.0.1:0").value();
  const std::string addr = listener->LocalAddr().address;
  const testing::AgentOptions opts = env->AgentConfig();
  std::jthread device([&] {
    auto tcp = listener->Accept(Bounded());
    if (!tcp) return;
    auto tls = testing::agentdetail::AcceptTLS(Bounded(), std::move(*tcp), opts);
    if (tls) Sink({}, **tls);
  });
  auto cfg = securechannel::ClientConfig(env->admin.bundle, env->admin.secrets, env->agent.bundle);
  auto tls = securechannel::Client(Bounded(), base::DialTCP(Bounded(), addr).value(), cfg.value());
  if (!tls) {
    state.SkipWithError(tls.error().Message().c_str());
    return;
  }
  RunBulk(state, **tls);
  base::IgnoreError((*tls)->Close());
}
BENCHMARK(BM_Floor_BulkRawTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  return quarrix::bench::Main(
      argc, argv, {.package = false},
      [] {
        quarrix::env = new quarrix::Env();
        return quarrix::base::Ok();
      },
      [] { delete quarrix::env; });  // stops the agent and the relay before exit
}
