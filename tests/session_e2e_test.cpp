// The console reaches a paired device end to end on loopback: paired through
// the four message files, then authenticated sessions over the relay
// WebSocket (fresh and as logical streams of a multiplexed parent), over the
// direct TCP path the device offers, and through an HTTP CONNECT proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/time.h"
#include "internal/keystore/file.h"
#include "internal/node/node.h"
#include "internal/pairing/files.h"
#include "internal/pairing/pairing.h"
#include "internal/securechannel/tls.h"
#include "internal/session/connection.h"
#include "internal/session/diagnostic.h"
#include "internal/session/dual_identity.h"
#include "internal/session/test_support.h"
#include "internal/state/test_util.h"
#include "internal/transport/directtcp/direct.h"
#include "internal/transport/wss/wss.h"
#include "internal/yamux/session.h"
#include "testing/device/agent.h"
#include "testing/device/pairing.h"
#include "testing/network/relay.h"
#include "testing/services/proxyenv.h"
#include "testing/services/tinyproxy.h"
#include "tests/rig/console_rig.h"

namespace quarrix {
namespace {

using session::Info;
using session::TLSConnection;
using tls::tlsclient::RootPool;
using transport::wss::DialOptions;
using testing::ScopedProxyEnv;

constexpr auto kWait = std::chrono::seconds(10);
const std::string kRoute = "device-e2e";
const std::string kToken(40, 'r');
const std::string kRelayName = "relay.quarrix.test";

base::Context Bounded() {
  return base::WithTimeout(base::Context::Background(), std::chrono::seconds(20)).first;
}

// What each side keeps of a completed pairing.
struct Pairing {
  // The console: its node as loaded from disk and the paired agent's record.
  node::Local console;
  state::PairingRecord record;
  // The device: its own identity and the admin it paired with.
  identity::Bundle agent;
  identity::Secrets agent_secrets;
  identity::Bundle paired_admin;
};

// The four-message exchange through files: the console side with its node
// and state on disk, the device side with the test device.
base::Result<Pairing> PairThroughFiles(const std::string& dir) {
  const std::string state_path = dir + "/admin/state.json";
  const std::string key_dir = dir + "/admin/keys";
  node::Local local = TRY(node::Init(state_path, std::make_unique<keystore::FileStore>(key_dir),
                                     "console", "admin", "fleet", {}, identity::kZeroTime));
  auto [agent, agent_secrets] = TRY(testing::NewAgentIdentity("edge-e2e", "fleet"));
  testing::PairingDevice device(agent, agent_secrets.Clone());

  const std::string request_file = dir + "/exchange/request.cbor";
  const std::string response_file = dir + "/exchange/response.cbor";
  const std::string confirmation_file = dir + "/exchange/confirmation.cbor";
  const std::string receipt_file = dir + "/exchange/receipt.cbor";
  const base::WallTime now = base::WallClock::now();

  const pairing::Request request =
      TRY(pairing::NewRequest(now, local.Data.Local, local.Secrets, agent));
  TRY(pairing::WriteMessageFile(request_file, request));
  TRY(device.RespondFile(request_file, response_file, now));
  const auto response = TRY(pairing::ReadMessageFile<pairing::Response>(response_file));
  const pairing::Confirmed confirmed = TRY(pairing::Confirm(now, request, response, local.Secrets));
  TRY(local.PutPairing(confirmed.record));
  TRY(pairing::WriteMessageFile(confirmation_file, confirmed.confirmation));
  TRY(device.AcknowledgeFile(confirmation_file, receipt_file));
  const auto receipt = TRY(pairing::ReadMessageFile<pairing::Receipt>(receipt_file));
  const state::PairingRecord paired =
      TRY(pairing::Complete(now, request, response, confirmed.confirmation, receipt));
  TRY(local.PutPairing(paired));
  if (!device.PairedAdmin()) return base::Error("device did not record the admin");

  // The console works from what it stored, as the device client does.
  node::Local loaded = TRY(node::Load(state_path, std::make_unique<keystore::FileStore>(key_dir)));
  state::PairingRecord record = TRY(loaded.PairedPeer("agent"));
  return Pairing{std::move(loaded), std::move(record), std::move(agent), std::move(agent_secrets),
                 *device.PairedAdmin()};
}

// Echoes a stream until it ends.
void Echo(const testing::AgentSession&, base::Conn& c) {
  base::Bytes buf(16 * 1024);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || !base::WriteAll(c, base::ByteView(buf).first(*n))) return;
  }
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// An authenticated stream as the console holds it.
struct Opened {
  std::shared_ptr<TLSConnection> conn;
  Info info;
};

class SessionE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new state::testing::TempDir();
    auto p = PairThroughFiles(dir_->Path());
    if (p) {
      pairing_ = new Pairing(std::move(*p));
    } else {
      pairing_error_ = new std::string(p.error().Message());
    }
  }
  static void TearDownTestSuite() {
    delete pairing_;
    delete pairing_error_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_NE(pairing_, nullptr) << "pairing through files: " << *pairing_error_;
  }

  // The relay on 127.0.0.1; extra names go into its certificate.
  void StartRelay(std::vector<std::string> dns_names = {}) {
    auto r = testing::StartRelay(dir_->Path(), {kRoute}, kToken, dns_names);
    ASSERT_TRUE(r) << r.error().Message();
    relay_ = std::move(*r);
    roots_ = RootPool::FromPEM(relay_->CAPEM()).value();
  }

  DialOptions RelayDial() const {
    DialOptions o;
    o.URL = relay_->URL();
    o.Route = kRoute;
    o.Role = "admin";
    o.Token = kToken;
    o.TLS = tls::tlsclient::Options{.roots = roots_};
    o.HandshakeTimeout = kWait;
    o.RendezvousTimeout = kWait;
    return o;
  }

  // The agent as the device runs it: configured from its side of the
  // pairing, waiting on the relay.
  testing::AgentOptions AgentConfig() const {
    testing::AgentOptions opts;
    opts.identity = pairing_->agent;
    opts.secrets = pairing_->agent_secrets.Clone();
    opts.admin = pairing_->paired_admin;
    opts.handlers["shell"] = Echo;
    return opts;
  }
  void StartAgent(testing::AgentOptions opts) {
    agent_ = std::make_unique<testing::Agent>(std::move(opts));
    ASSERT_TRUE(testing::ServeOnRelay(*agent_, *relay_, kRoute, kToken));
  }

  // The console's side: the pinned TLS profile and the authenticated
  // handshake over a carrier, with the pairing it stored.
  base::Result<Opened> Authenticate(std::unique_ptr<base::Conn> carrier,
                                    std::string_view stream_type) const {
    const node::Local& c = pairing_->console;
    const securechannel::Config cfg =
        TRY(securechannel::ClientConfig(c.Data.Local, c.Secrets, pairing_->record.Peer));
    auto conn = std::make_shared<TLSConnection>(std::move(carrier), cfg);
    auto info = session::OpenAuthenticatedClient(Bounded(), *conn, stream_type, c.Data.Local,
                                                 c.Secrets, pairing_->record.Peer);
    if (!info) {
      base::IgnoreError(conn->Close());
      return info.error();
    }
    return Opened{std::move(conn), std::move(*info)};
  }
  // A fresh stream over the relay; the carrier's refusal comes back as is.
  base::Result<Opened> OpenOverRelay(const DialOptions& dial, std::string_view stream_type) const {
    std::unique_ptr<base::Conn> carrier = TRY(transport::wss::Dial(Bounded(), dial));
    return Authenticate(std::move(carrier), stream_type);
  }

  // The agent derived the same identifier for the stream on its side. It
  // records the stream after its last frame, so it may lag the console.
  void ExpectAgentAgrees(const Info& info, std::optional<std::string> scope = std::nullopt) {
    const auto deadline = base::MonoClock::now() + kWait;
    for (;;) {
      const auto sessions = agent_->Sessions();
      auto it = std::find_if(sessions.begin(), sessions.end(),
                             [&](auto& s) { return s.session_id == info.SessionID; });
      if (it != sessions.end()) {
        EXPECT_EQ(it->stream_type, info.StreamType);
        EXPECT_EQ(it->scope, scope);
        EXPECT_EQ(it->group, "X25519MLKEM768");
        return;
      }
      const auto now = base::MonoClock::now();
      ASSERT_LT(now, deadline) << "agent has no session " << info.SessionID;
      agent_->WaitSessions(sessions.size() + 1, deadline - now);
    }
  }

  static void ExpectEcho(base::Conn& c, size_t size) {
    base::Bytes out(size);
    for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(i * 31 + 7);
    ASSERT_TRUE(c.SetDeadline(base::MonoClock::now() + kWait));
    std::jthread writer([&] { EXPECT_TRUE(base::WriteAll(c, out)); });
    base::Bytes back(size);
    ASSERT_TRUE(base::ReadFull(c, back));
    EXPECT_EQ(back, out);
  }

  static state::testing::TempDir* dir_;
  static Pairing* pairing_;
  static std::string* pairing_error_;

  // Destroyed in reverse: the agent stops, then the relay, then the proxy
  // variables its threads read are restored.
  std::optional<ScopedProxyEnv> env_;
  std::unique_ptr<testing::Relay> relay_;
  std::shared_ptr<const RootPool> roots_;
  std::unique_ptr<testing::Agent> agent_;
};
state::testing::TempDir* SessionE2ETest::dir_ = nullptr;
Pairing* SessionE2ETest::pairing_ = nullptr;
std::string* SessionE2ETest::pairing_error_ = nullptr;

TEST_F(SessionE2ETest, RelaySessionThenLogicalStreams) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  ASSERT_NO_FATAL_FAILURE(StartAgent(AgentConfig()));

  auto parent = OpenOverRelay(RelayDial(), "diagnostic");
  ASSERT_TRUE(parent) << parent.error().Message();
  const Info& pinfo = parent->info;
  EXPECT_EQ(pinfo.Curve, "X25519MLKEM768");
  EXPECT_EQ(pinfo.Profile, session::kSessionProfile);
  EXPECT_EQ(pinfo.StreamType, "diagnostic");
  ASSERT_NO_FATAL_FAILURE(ExpectAgentAgrees(pinfo));
  // Both ends came through the relay, each in its role.
  std::vector<std::string> roles;
  for (const auto& u : relay_->Upgrades()) roles.push_back(u.role);
  EXPECT_TRUE(Contains(roles, "admin") && Contains(roles, "agent"));

  auto caps = session::DiagnosticCapabilities(*parent->conn);
  ASSERT_TRUE(caps) << caps.error().Message();
  ASSERT_TRUE(Contains(*caps, session::kCapabilityMultiplex));

  auto mux = yamux::Session::ClientSharing(parent->conn, session::MultiplexAdminConfig())
                 .value();
  auto logical = [&] {
    return session::LogicalConnection(mux->Open(Bounded()).value(), parent->conn, pinfo);
  };
  auto open_logical = [&](session::Connection& c, std::string_view type) {
    const node::Local& con = pairing_->console;
    return session::OpenAuthenticatedClient(Bounded(), c, type, con.Data.Local, con.Secrets,
                                            pairing_->record.Peer);
  };

  auto shell = logical();
  auto diag = logical();
  auto shell_info = open_logical(*shell, "shell");
  ASSERT_TRUE(shell_info) << shell_info.error().Message();
  auto diag_info = open_logical(*diag, "diagnostic");
  ASSERT_TRUE(diag_info) << diag_info.error().Message();
  EXPECT_NE(shell_info->SessionID, diag_info->SessionID);
  EXPECT_NE(shell_info->SessionID, pinfo.SessionID);
  ASSERT_NO_FATAL_FAILURE(ExpectAgentAgrees(*shell_info, shell->SessionScope()));
  ASSERT_NO_FATAL_FAILURE(ExpectAgentAgrees(*diag_info, diag->SessionScope()));
  EXPECT_TRUE(session::RunDiagnosticStreamClient(*diag));
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(*shell, 256 * 1024));

  // While the parent runs, the agent waits on the relay again: a second
  // fresh session finds it.
  auto fresh = OpenOverRelay(RelayDial(), "shell");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_NO_FATAL_FAILURE(ExpectAgentAgrees(fresh->info));
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(*fresh->conn, 64 * 1024));
  base::IgnoreError(fresh->conn->Close());

  // Closing a logical stream leaves the parent serving new ones.
  ASSERT_TRUE(shell->Close());
  auto again = logical();
  auto again_info = open_logical(*again, "shell");
  ASSERT_TRUE(again_info) << again_info.error().Message();
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(*again, 1024));
  base::IgnoreError(mux->Close());
}

TEST_F(SessionE2ETest, DirectTCPFromTheOffer) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  testing::AgentOptions opts = AgentConfig();
  opts.offer_direct = true;
  ASSERT_NO_FATAL_FAILURE(StartAgent(std::move(opts)));
  const std::string listening = agent_->ListenDirect("127.0.0.1:0").value();

  // The offer arrives in the diagnostic answer over the relay.
  auto relayed = OpenOverRelay(RelayDial(), "diagnostic");
  ASSERT_TRUE(relayed) << relayed.error().Message();
  auto answer = session::DiagnosticTransport(*relayed->conn);
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE(answer->Direct.has_value());
  const transport::directtcp::Offer offer = *answer->Direct;
  EXPECT_EQ(offer.Address, listening);

  // The console checks it against its own pairing before dialling.
  const node::Local& con = pairing_->console;
  ASSERT_TRUE(transport::directtcp::ValidateOffer(offer, pairing_->record.Peer.DeviceInstanceID,
                                                  con.Data.Local.DeviceInstanceID,
                                                  base::WallClock::now()));
  EXPECT_TRUE(transport::directtcp::OnLink(offer.Address));
  auto direct = Authenticate(base::DialTCP(Bounded(), offer.Address).value(), "diagnostic");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->conn->RemoteAddr().address, offer.Address);
  ASSERT_NO_FATAL_FAILURE(ExpectAgentAgrees(direct->info));

  // The direct session answers as the relayed one did, with the same
  // listener generation.
  auto again = session::DiagnosticTransport(*direct->conn);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(again->Direct.has_value());
  EXPECT_EQ(again->Direct->Generation, offer.Generation);
  base::IgnoreError(direct->conn->Close());
  base::IgnoreError(relayed->conn->Close());
}

// What the relay refuses reaches the opener with the carrier's message, and
// no session reaches the device. A fresh relay per case keeps its knobs
// fixed for both of its clients.
TEST_F(SessionE2ETest, RelayRefusalsReachTheOpener) {
  struct Case {
    std::string name;
    testing::RelayKnobs knobs;
    std::string want;  // the whole message, or its start when it ends in ": "
    int status = 0;    // the HTTPStatusError expected, if any
    std::string token = kToken;
    std::optional<base::Error> want_is = std::nullopt;
    base::Duration rendezvous = kWait;
  };
  auto refused = [](int status) {
    return base::Sprintf(
        "relay rejected WebSocket upgrade with HTTP %d: expected handshake response status code "
        "101 but got %d",
        status, status);
  };
  const std::string no_subprotocol = "relay did not negotiate required subprotocol";
  const std::string bad_marker = "relay returned an invalid rendezvous marker";
  const Case cases[] = {
      {"401", {.connect_status = 401}, refused(401), 401},
      {"403", {.connect_status = 403}, refused(403), 403},
      {"404", {.connect_status = 404}, refused(404), 404},
      {"502", {.connect_status = 502}, refused(502), 502},
      {"wrong token", {}, refused(403), 403, std::string(40, 'x')},
      {"no subprotocol", {.subprotocol = ""}, no_subprotocol},
      {"other subprotocol", {.subprotocol = "quarrix-relay-v2"}, no_subprotocol},
      {"bad marker", {.admin_marker = "Quarrix-Paired-v2\n"}, bad_marker},
      {"rotate marker to the admin", {.admin_marker = "Quarrix-Rotate-v1\n"}, bad_marker},
      {"no marker",
       {.admin_marker = ""},
       "wait for relay rendezvous: ",
       0,
       kToken,
       base::ErrDeadlineExceeded,
       std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.reset();
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    relay_->SetKnobs(c.knobs);
    ASSERT_NO_FATAL_FAILURE(StartAgent(AgentConfig()));
    DialOptions dial = RelayDial();
    dial.Token = c.token;
    dial.RendezvousTimeout = c.rendezvous;
    auto opened = OpenOverRelay(dial, "diagnostic");
    ASSERT_FALSE(opened);
    const base::Error& err = opened.error();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    if (c.want_is) {
      EXPECT_TRUE(base::Is(err, *c.want_is)) << err.Message();
    }
    auto hs = transport::wss::AsHTTPStatusError(err);
    EXPECT_EQ(hs ? hs->StatusCode : 0, c.status);
    EXPECT_FALSE(base::Is(err, session::ErrDualIdentityRequired));
    EXPECT_TRUE(agent_->Sessions().empty());
  }
}

// A whole authenticated session through an HTTP CONNECT proxy taken from
// the environment. Loopback never goes through a proxy, so the console
// names the relay "relay.quarrix.test", which only the proxy resolves (to
// 127.0.0.1, through a private /etc/hosts); the console's dial hook reaches
// nothing but the proxy, so the name is never looked up here.
TEST_F(SessionE2ETest, SessionThroughTinyproxy) {
  ASSERT_NO_FATAL_FAILURE(StartRelay({kRelayName}));
  auto tp = testing::TinyProxy::Start(
      {.connect_ports = {relay_->Port()}, .loopback_names = {kRelayName}});
  if (!tp && base::Is(tp.error(), testing::ErrNoMountNamespace)) {
    GTEST_SKIP() << "needs root for the proxy's private /etc/hosts (a mount namespace)";
  }
  ASSERT_TRUE(tp) << tp.error().Message();
  const std::string proxy = (*tp)->Address();
  env_.emplace((*tp)->URL());  // before the agent's thread reads it
  ASSERT_NO_FATAL_FAILURE(StartAgent(AgentConfig()));  // dials 127.0.0.1: straight to the relay

  DialOptions dial = RelayDial();
  dial.URL = "wss://" + kRelayName + ":" + std::to_string(relay_->Port()) + "/v1/connect";
  std::vector<std::string> asked;
  dial.DialContext = [&](const base::Context& ctx, std::string_view network,
                         std::string_view address) -> base::Result<std::unique_ptr<base::Conn>> {
    asked.emplace_back(address);
    if (address != proxy) return base::Errorf("test dialer refuses %s", address);
    return base::DialTCP(ctx, address);
  };
  auto opened = OpenOverRelay(dial, "diagnostic");
  ASSERT_TRUE(opened) << opened.error().Message() << "\n" << (*tp)->Log();
  EXPECT_EQ(asked, std::vector<std::string>{proxy});
  EXPECT_EQ(opened->conn->RemoteAddr().address, proxy);
  EXPECT_NE((*tp)->Log().find("CONNECT " + kRelayName), std::string::npos) << (*tp)->Log();
  ASSERT_NO_FATAL_FAILURE(ExpectAgentAgrees(opened->info));

  auto answer = session::DiagnosticTransport(*opened->conn);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(Contains(answer->Capabilities, session::kCapabilityMultiplex));
  // A logical stream of that parent carries bulk both ways through the proxy.
  auto mux = yamux::Session::ClientSharing(opened->conn, session::MultiplexAdminConfig())
                 .value();
  auto shell = session::LogicalConnection(mux->Open(Bounded()).value(), opened->conn, opened->info);
  const node::Local& con = pairing_->console;
  auto shell_info = session::OpenAuthenticatedClient(Bounded(), *shell, "shell", con.Data.Local,
                                                     con.Secrets, pairing_->record.Peer);
  ASSERT_TRUE(shell_info) << shell_info.error().Message();
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(*shell, 1 << 20));
  base::IgnoreError(mux->Close());
}

}  // namespace
}  // namespace quarrix
