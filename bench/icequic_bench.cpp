// The peer-to-peer path inside network namespaces made for the run (a
// console behind a masquerading router, a real STUN server, the test device
// outside): path set-up from the console's offer to the first authenticated
// byte, and bulk transfer over the QUIC stream next to direct TCP with the
// same pinned TLS profile, both through the same router. Needs root.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "bench/support.h"
#include "internal/base/io.h"
#include "internal/securechannel/tls.h"
#include "internal/session/dual_identity.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/icequic/icequic.h"
#include "testing/device/agent.h"
#include "testing/device/ice.h"
#include "testing/services/netns.h"

namespace quarrix {
namespace {

using namespace std::chrono_literals;
// Must stay a multiple of kChunk, since Bulk announces this length but sends whole chunks: 32 MiB
// / 64 KiB = 512 writes exactly.
constexpr size_t kBulk = 32 << 20;
constexpr size_t kChunk = 64 << 10;

// Each call starts a new deadline, so dialling and authenticating get 30 s apiece by default and
// do not share one.
base::Context Bounded(base::Duration d = 30s) {
  return base::WithTimeout(base::Context::Background(), d).first;
}

// The stand-in signalling session: a pipe with a fresh hybrid TLS state
// whose exporter both ends compute alike.
base::Result<base::Bytes> Export(std::string_view label, base::ByteView context, size_t length) {
  // The zero byte marks where the label ends, so label "ab" with context "c" hashes differently
  // from "a" with "bc". Nothing random goes in, which is why both ends get the same bytes.
  tls::cryptoutil::Sha256Hasher h;
  h.Update(label).UpdateByte(0).Update(context);
  // A SHA-256 has 32 bytes, so that is the most a caller gets; a request for 16 returns the first
  // 16.
  const auto d = h.Final();
  return base::Bytes(d.begin(), d.begin() + static_cast<ptrdiff_t>(std::min(length, d.size())));
}

class PipeSession final : public session::ForwardingConnection {
 public:
  explicit PipeSession(std::unique_ptr<base::Conn> c)
      : ForwardingConnection(std::move(c), nullptr) {}
  // The pipe itself does no TLS. These fixed values describe a finished handshake to whatever
  // reads the state, and Path hands the same Export function to the device's side of the session.
  session::TLSState ConnectionState() const override {
    session::TLSState s;
    s.HandshakeComplete = true;
    s.Version = session::kTLS13;
    s.Group = std::string(session::kHybridGroup);
    s.NegotiatedProtocol = std::string(session::kApplicationProtocol);
    s.ExportKeyingMaterial = Export;
    return s;
  }
};

// Reads an 8-byte length and that many bytes, answers one byte and waits
// for the console to close: closing first could drop the answer in flight.
void Sink(const testing::AgentSession&, base::Conn& c) {
  uint8_t len[8];
  if (!base::ReadFull(c, len)) return;
  uint64_t n = 0;
  // Most significant byte first, matching Bulk: 00 00 00 00 02 00 00 00 becomes 33,554,432, which
  // is 32 MiB.
  for (uint8_t b : len) n = n << 8 | b;
  base::Bytes buf(kChunk);
  while (n > 0) {
    // Capping the read at n keeps the subtraction below from wrapping round: with 100 bytes left,
    // at most 100 are taken even though the buffer holds 64 KiB.
    auto got = c.Read(base::MutableByteView(buf).first(std::min<uint64_t>(n, buf.size())));
    if (!got) return;
    n -= *got;
  }
  // Sent only after the last counted byte has arrived, so the sender's timing covers delivery and
  // not just filling local buffers.
  if (!base::WriteAll(c, base::AsBytes("k"))) return;
  while (c.Read(buf)) {
  }
}

// A network namespace is entered per thread, so fn runs on a new thread and the caller stays where
// it was. Sockets keep the namespace they were made in, so a returned connection works from other
// threads. launch::async is required, as a deferred call would run on the caller inside get().
// That get() also waits, so fn may capture the caller's locals by reference.
template <class Fn>
auto InNetns(const std::string& ns, Fn fn) {
  return std::async(std::launch::async,
                    [ns, fn]() mutable {
                      // Going on in the wrong namespace would measure a different route, so the
                      // process stops instead.
                      if (auto st = testing::NetnsLab::Enter(ns); !st) std::abort();
                      return fn();
                    })
      .get();
}

struct Env {
  std::unique_ptr<testing::NetnsLab> lab;
  std::string outside, nat, console;
  identity::Bundle admin, agent;
  identity::Secrets admin_secrets;
  std::unique_ptr<testing::IceDevice> device;
  std::unique_ptr<testing::Agent> server;
  std::optional<securechannel::Config> tls;
  std::string direct;  // the device's TCP listener

  base::Status Setup() {
    lab = TRY(testing::NetnsLab::Make());
    outside = TRY(lab->Add("pub"));
    nat = TRY(lab->Add("nat"));
    console = TRY(lab->Add("console"));
    TRY(lab->Link(nat, "203.0.113.2/24", outside, "203.0.113.1/24"));
    // Gives the device an address apart from the STUN server's in the same namespace. The
    // interface must exist by now, so this follows the Link call.
    TRY(lab->Exec(outside, {"ip", "addr", "add", "203.0.113.3/24", "dev", "vb1"}));
    TRY(lab->Link(console, "10.77.0.2/24", nat, "10.77.0.1/24"));
    TRY(lab->Exec(console, {"ip", "route", "add", "default", "via", "10.77.0.1"}));
    TRY(lab->Masquerade(nat, "203.0.113.0/24"));
    TRY(lab->Start(outside,
                   {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                    "--listening-ip=203.0.113.1", "--listening-port=3478", "--log-file=stdout"}));
    auto [a, as] = TRY(identity::Generate("console", "admin", "fleet", base::Duration::zero(),
                                          identity::kZeroTime));
    auto [g, gs] = TRY(testing::NewAgentIdentity("device", "fleet"));
    admin = a;
    admin_secrets = std::move(as);
    agent = g;
    // Path and TCP both use this one configuration, which keeps the TLS profile equal in the two
    // bulk rows.
    tls = TRY(securechannel::clientConfigProtocol(nullptr, securechannel::kApplicationProtocol,
                                                  admin, admin_secrets, agent));

    testing::IceDeviceOptions o;
    o.addresses = {*base::ParseIP("203.0.113.3")};
    o.stun = *base::ParseIPPort("203.0.113.1:3478");
    o.admin_instance = admin.DeviceInstanceID;
    o.agent_instance = agent.DeviceInstanceID;
    o.tls.agent = agent;
    // The clone has to be taken before gs is moved into the agent options below.
    o.tls.agent_secrets = gs.Clone();
    o.tls.admin_certificate = admin.CertificateDER;
    testing::AgentOptions ao;
    ao.identity = agent;
    ao.secrets = std::move(gs);
    ao.admin = admin;
    ao.handlers["shell"] = Sink;
    // The device's sockets and the listener are opened on a thread inside the outside namespace,
    // so they belong to it. Port 0 lets the kernel choose, and direct keeps the resulting address
    // for TCP().
    return InNetns(outside, [&]() -> base::Status {
      device = TRY(testing::IceDevice::Open(std::move(o)));
      server = std::make_unique<testing::Agent>(std::move(ao));
      device->Attach(server.get());
      direct = TRY(server->ListenDirect("203.0.113.3:0"));
      return base::Ok();
    });
  }

  // Stops the device first because it was given a raw pointer to the server. The null checks cover
  // a Setup that failed before making them.
  ~Env() {
    if (device) device->Stop();
    if (server) server->Stop();
  }

  // The path, negotiated over a pipe the device answers on.
  base::Result<std::unique_ptr<transport::icequic::Conn>> Path() {
    auto [a, b] = TRY(base::Pipe());
    PipeSession sig_session(std::move(a));
    auto sig = transport::icequic::SignalingOver(sig_session);
    testing::AgentSession s{"path-selection", "00112233445566778899aabbccddeeff", std::nullopt, "",
                            Export};
    std::unique_ptr<base::Conn> peer = std::move(b);
    auto handler = device->Handler();
    // Dial waits for answers over the pipe, so the device must run beside it. From here to join()
    // there must be no early return: destroying a thread that is still joinable ends the process.
    // That is why the result of Dial is kept in conn and not unwrapped with TRY.
    std::thread answer([&] { handler(s, *peer); });
    const transport::icequic::Options opts{.Version = 1, .STUN = {"stun:203.0.113.1:3478"}};
    const transport::icequic::Binding binding{admin.DeviceInstanceID, agent.DeviceInstanceID,
                                              s.session_id};
    auto conn = InNetns(
        console, [&] { return transport::icequic::Dial(Bounded(), *sig, *tls, opts, binding); });
    // Runs after a failed Dial as well as a good one. Both calls come before join(), which waits
    // until the device's handler returns.
    device->Abandon();
    base::IgnoreError(sig_session.Close());
    answer.join();
    return conn;
  }

  // Direct TCP through the same router, with the same TLS profile.
  base::Result<std::unique_ptr<session::Connection>> TCP() {
    return InNetns(console, [&]() -> base::Result<std::unique_ptr<session::Connection>> {
      auto carrier = TRY(base::DialTCP(Bounded(), direct));
      return std::make_unique<session::TLSConnection>(std::move(carrier), *tls);
    });
  }

  // Opens "shell", which Setup binds to Sink, so the next bytes sent on c are read as a length.
  // The path set-up row sends none; Sink then returns when its read fails at the close.
  base::Status Authenticate(session::Connection& c) {
    TRY(session::OpenAuthenticatedClient(Bounded(), c, "shell", admin, admin_secrets, agent));
    return base::Ok();
  }
};
Env* env = nullptr;

base::Status Bulk(base::Conn& c) {
  uint8_t len[8];
  // Shifts run from 56 down to 0, giving big-endian order. For 32 MiB = 0x02000000, len[4] is 2
  // and the other bytes are 0.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(uint64_t{kBulk} >> (56 - 8 * i));
  TRY(base::WriteAll(c, len));
  const base::Bytes chunk(kChunk, 0x5a);
  for (size_t sent = 0; sent < kBulk; sent += kChunk) {
    if (auto st = base::WriteAll(c, chunk); !st) {
      return base::Errorf("write at %d: %w", static_cast<int64_t>(sent), st.error());
    }
  }
  uint8_t ack[1];
  if (auto st = base::ReadFull(c, ack); !st) return base::Errorf("read ack: %w", st.error());
  return base::Ok();
}

// The timed span takes in all of Path, including the wait for the device's answering thread, plus
// the authentication. Only closing the connection is left out.
void BM_PathSetupOfferToFirstAuthenticatedByte(benchmark::State& state) {
  for (auto _ : state) {
    auto conn = env->Path();
    if (!conn) {
      state.SkipWithError(conn.error().Message().c_str());
      break;
    }
    if (auto st = env->Authenticate(**conn); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    base::IgnoreError((*conn)->Close());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PathSetupOfferToFirstAuthenticatedByte)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// CPU time of the whole process (both ends of the path run here).
double ProcessCPUSeconds() {
  // RUSAGE_SELF adds up the threads of this process but not its child processes. User and system
  // time are summed, with microseconds as the fraction: 1 s and 500,000 us give 1.5.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Runs the same transfer over whatever open() connects. Connecting, authenticating and closing
// happen with the timer paused, so the row shows transfer alone.
template <class Open>
void RunBulk(benchmark::State& state, Open open) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = open();
    if (!conn) {
      state.SkipWithError(conn.error().Message().c_str());
      break;
    }
    if (auto st = env->Authenticate(**conn); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    state.ResumeTiming();
    // Taken right after the timer resumes, so CPU and wall time cover the same stretch of work.
    const double cpu_start = ProcessCPUSeconds();
    if (auto st = Bulk(**conn); !st) {
      // A failed transfer carries the device's events in square brackets and the server's refusals
      // in braces, to tell the two sources apart.
      std::string events;
      for (const auto& e : env->device->Events()) events += " [" + e + "]";
      for (const auto& e : env->server->Refusals()) events += " {" + e + "}";
      state.SkipWithError((st.error().Message() + events).c_str());
      break;
    }
    cpu += ProcessCPUSeconds() - cpu_start;
    state.PauseTiming();
    base::IgnoreError((*conn)->Close());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  // Both ends' CPU for each megabyte carried.
  const double mb = static_cast<double>(state.iterations() * kBulk) / 1e6;
  // MB here means 10^6 bytes: 0.5 s of CPU for one 32 MiB transfer is 500 / 33.55, about 14.9 ms
  // per MB. The test avoids dividing by zero when no iteration was counted.
  state.counters["cpu_ms_per_MB"] = mb > 0 ? cpu * 1e3 / mb : 0;
}

void BM_BulkOverQUICPath(benchmark::State& state) {
  RunBulk(state, []() -> base::Result<std::unique_ptr<session::Connection>> {
    return std::unique_ptr<session::Connection>(TRY(env->Path()));
  });
}
// One transfer per repetition: the reporter holds each row's median to the other's.
BENCHMARK(BM_BulkOverQUICPath)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

void BM_BulkOverDirectTCP(benchmark::State& state) {
  RunBulk(state, [] { return env->TCP(); });
}
BENCHMARK(BM_BulkOverDirectTCP)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  if (!quarrix::bench::Initialize(argc, argv)) return 1;
  quarrix::env = new quarrix::Env();
  if (auto st = quarrix::env->Setup(); !st) {
    // Exits with 0, so a machine without the needed rights counts as skipped and not as failed.
    std::fprintf(stderr, "skipped: network namespaces cannot be made here: %s\n",
                 st.error().Message().c_str());
    delete quarrix::env;
    return 0;
  }
  // The path's bulk held to direct TCP: at least half its speed, at most
  // twice its CPU per MB.
  quarrix::bench::Reporter reporter;
  // The ratios below need the rows' results, so they are asked of the same reporter after the run.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios({{"BM_BulkOverQUICPath", "BM_BulkOverDirectTCP", 2.0}});
  reporter.CounterRatios("cpu_ms_per_MB", {{"BM_BulkOverQUICPath", "BM_BulkOverDirectTCP", 2.0}});
  // A raw pointer is not cleaned up at exit; this delete is what runs ~Env and stops the device
  // and server.
  delete quarrix::env;
  benchmark::Shutdown();
  return 0;
}
