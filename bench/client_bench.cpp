// The device client's own cost of opening a fresh "diagnostic" session
// (loading the state and the identity secret, authorising the stream,
// reading the relay token and CA) next to the bare session it wraps: the
// same relay dial and authenticated handshake with everything in memory.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/support.h"
#include "internal/admincore/client.h"
#include "internal/admincore/startup.h"
#include "internal/admincore/steps.h"
#include "internal/base/files.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/securechannel/tls.h"
#include "internal/session/dual_identity.h"
#include "internal/state/test_util.h"
#include "internal/transport/wss/wss.h"
#include "testing/device/agent.h"
#include "testing/device/pairing.h"
#include "testing/network/relay.h"
#include "tests/rig/console_rig.h"

namespace quarrix {
namespace {

constexpr auto kWait = std::chrono::seconds(10);
const std::string kRoute = "bench-client";
const std::string kToken(40, 't');

base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

struct Env {
  state::testing::TempDir dir;
  std::unique_ptr<testing::Relay> relay;
  std::unique_ptr<testing::Agent> device;
  std::optional<admincore::Client> client;
  node::Local local;
  state::PairingRecord record;
  size_t opens = 0;

  std::string Path(std::string_view n) const { return dir.Path() + "/" + std::string(n); }

  base::Status Setup() {
    relay = TRY(testing::StartRelay(dir.Path(), {kRoute}, kToken));
    relay->SetKnobs({.ping_after_upgrade = true});
    client.emplace(TRY(admincore::New(testing::ConsoleConfig(dir.Path(), *relay, kRoute))));
    TRY(client->InitIdentity("console", "fleet"));
    testing::PairedDevice paired = TRY(
        testing::PairDevice(*client, Path("x"), "device", testing::PairingDeviceOptions{}.grant));
    local = TRY(admincore::load(*client));
    record = TRY(local.PairedPeer("agent"));

    testing::AgentOptions o = paired.Options();
    o.faults.grant.reset();
    device = std::make_unique<testing::Agent>(std::move(o));
    TRY(testing::ServeOnRelay(*device, *relay, kRoute, kToken));
    return base::Ok();
  }

  // The console's dial of the bare session.
  transport::wss::DialOptions Dial() const {
    transport::wss::DialOptions o;
    o.URL = relay->URL();
    o.Route = kRoute;
    o.Role = "admin";
    o.Token = kToken;
    o.TLS =
        tls::tlsclient::Options{.roots = tls::tlsclient::RootPool::FromPEM(relay->CAPEM()).value()};
    o.HandshakeTimeout = kWait;
    o.RendezvousTimeout = kWait;
    return o;
  }

  // The agent answers a ping when it waits on the relay again.
  bool AgentWaiting() const { return relay->WaitForPongs(2 * opens + 1, kWait); }

  // The bare session: the relay dial and the authenticated handshake.
  base::Result<std::shared_ptr<base::Conn>> OpenBare() {
    std::unique_ptr<base::Conn> carrier = TRY(transport::wss::Dial(Bounded(), Dial()));
    opens++;
    auto cfg = TRY(securechannel::ClientConfig(local.Data.Local, local.Secrets, record.Peer));
    auto conn = std::make_shared<session::TLSConnection>(std::move(carrier), cfg);
    TRY(session::OpenAuthenticatedClient(Bounded(), *conn, "diagnostic", local.Data.Local,
                                         local.Secrets, record.Peer));
    return std::shared_ptr<base::Conn>(std::move(conn));
  }
};
Env* env = nullptr;

template <class Open>
void Run(benchmark::State& state, Open open) {
  std::shared_ptr<base::Conn> last;
  for (auto _ : state) {
    state.PauseTiming();
    if (last) (void)last->Close();
    if (!env->AgentWaiting()) {
      state.SkipWithError("agent not on the relay");
      break;
    }
    state.ResumeTiming();
    auto c = open();
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    last = *c;
  }
  if (last) (void)last->Close();
}

void BM_BareFreshSessionOverRelay(benchmark::State& state) {
  Run(state, [] { return env->OpenBare(); });
}
BENCHMARK(BM_BareFreshSessionOverRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientOpenDiagnostic(benchmark::State& state) {
  Run(state, []() -> base::Result<std::shared_ptr<base::Conn>> {
    auto s = TRY(env->client->Open(Bounded(), "diagnostic"));
    env->opens++;
    return s.Secure;
  });
}
BENCHMARK(BM_ClientOpenDiagnostic)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's own steps alone: load, pairing lookup, authorisation, token
// and CA files, device TLS settings.
void BM_ClientPreparation(benchmark::State& state) {
  // The files the client reads on every open, as the rig wrote them.
  const admincore::Config c = env->client->Config();
  for (auto _ : state) {
    auto local = admincore::load(*env->client);
    if (!local) {
      state.SkipWithError(local.error().Message().c_str());
      break;
    }
    auto record = local->PairedPeerIdentity("agent", "", "");
    auto authorized = admincore::authorizeStream("diagnostic", *record, base::WallClock::now());
    auto token = node::ReadSecretFile(c.TokenFile);
    auto tls = admincore::outerTLS(c.RelayCA, "");
    if (!token || !tls) {
      state.SkipWithError("the relay's token or CA file");
      break;
    }
    auto cfg = securechannel::ClientConfig(local->Data.Local, local->Secrets, record->Peer);
    benchmark::DoNotOptimize(authorized);
    benchmark::DoNotOptimize(token);
    benchmark::DoNotOptimize(tls);
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_ClientPreparation)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) { return quarrix::bench::Main(argc, argv, quarrix::env); }
