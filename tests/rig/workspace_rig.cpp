/*
 * Provides one device's workspace for tests: a relay with a single route, file roots, a shell and
 * a tunnel whose default target is an echo server on loopback. Pair goes through the page's calls
 * and keeps the first device's identity, secrets and grant; Serve builds an agent from them, and
 * StopServing takes it off the relay again. Pair therefore comes before Serve. EchoThrough checks
 * a forwarded port from the client's side by sending text and reading it back.
 */
#include "tests/rig/workspace_rig.h"

#include "internal/base/files.h"
#include "internal/desktop/config.h"
#include "testing/device/pairing.h"
#include "tests/rig/console_rig.h"

namespace quarrix::desktop {

Echo::Echo() {
  // Port 0 lets the system pick a free port, so the address is read back from the listener before
  // the accept thread starts.
  listener_ = base::ListenTCP("127.0.0.1:0").value();
  address_ = listener_->LocalAddr().address;
  thread_ = std::thread([this] {
    for (;;) {
      auto c = listener_->Accept(base::Context::Background());
      if (!c) return;
      std::shared_ptr<base::Conn> conn = std::move(*c);
      // The connection and its worker are added under one lock, and the shared pointer lets the
      // destructor close a connection that its worker is still reading.
      std::lock_guard l(mu_);
      conns_.push_back(conn);
      workers_.emplace_back([conn] {
        base::Bytes buf(4096);
        for (;;) {
          auto n = conn->Read(buf);
          if (!n || !base::WriteAll(*conn, base::ByteView(buf.data(), *n))) break;
        }
        base::IgnoreError(conn->Close());
      });
    }
  });
}

// Closing the listener ends the accept loop, and joining that thread first means no worker can be
// added afterwards. Closing the connections then ends the workers' reads. Workers never take mu_,
// so joining them under the lock can't deadlock.
Echo::~Echo() {
  base::IgnoreError(listener_->Close());
  thread_.join();
  std::lock_guard l(mu_);
  for (auto& c : conns_) base::IgnoreError(c->Close());
  for (auto& w : workers_) w.join();
}

// Failures come back as text in place of the echo, so a test that compares the result with what it
// sent shows the reason. The dial and the read each get 20 seconds.
std::string EchoThrough(const std::string& listen, std::string_view text) {
  using namespace std::chrono_literals;
  auto conn = base::DialTCP(base::WithTimeout(base::Context::Background(), 20s).first, listen);
  if (!conn) return "dial: " + conn.error().Message();
  if (!base::WriteAll(**conn, base::AsBytes(text))) return "write failed";
  std::string got(text.size(), '\0');
  (void)(*conn)->SetReadDeadline(base::MonoClock::now() + 20s);
  // Waits for exactly as many bytes as were sent, since the echo may arrive in several pieces.
  auto read = base::ReadFull(**conn, base::MutableByteView(reinterpret_cast<uint8_t*>(got.data()),
                                                          got.size()));
  if (!read) return "read: " + read.error().Message();
  return got;
}

const std::string WorkspaceRig::kRoute = "workspace";
const std::string WorkspaceRig::kToken(40, 'w');

WorkspaceRig::WorkspaceRig(std::string dir) : dir_(std::move(dir)) {
  // A constructor can't return an error, so setup steps here take value() directly.
  relay = testing::StartRelay(dir_, {kRoute}, kToken).value();
  device_root = Path("device/root");
  base::MkdirAllPrivate(device_root).value();
  base::MkdirAllPrivate(Path("device/partial")).value();
  files = std::make_unique<testing::DeviceFiles>(testing::DeviceFilesOptions{
      .roots = {device_root}, .partial_dir = Path("device/partial")});
  tunnel = std::make_unique<testing::DeviceTunnel>(std::vector<std::string>{echo.Address()});
}

WorkspaceRig::~WorkspaceRig() {
  shell->ReleaseStalls();
  agent.reset();
}

void WorkspaceRig::ForwardSSH(const testing::Sshd& sshd, bool with_echo) {
  const std::string target = "127.0.0.1:22";
  std::vector<std::string> targets{target};
  if (with_echo) targets.insert(targets.begin(), echo.Address());
  tunnel = std::make_unique<testing::DeviceTunnel>(targets);
  tunnel->Remap(target, "127.0.0.1:" + std::to_string(sshd.Port()));
}

// OwnerAccount stays empty, so Serve adds no owner-native handler for this grant.
state::Permission WorkspaceRig::FullGrant() const {
  state::Permission g;
  g.Diagnostic = true;
  g.Shell = true;
  g.FileRoots = {device_root};
  g.TCPTargets = {echo.Address()};
  return g;
}

base::Result<std::string> WorkspaceRig::Pair(App& app, const PageCall& call,
                                             const std::string& name,
                                             const state::Permission& grant,
                                             const std::string& relay_url) {
  auto [agent_id, secrets] = TRY(testing::NewAgentIdentity(name, "fleet"));
  testing::PairingDeviceOptions opts;
  opts.grant = grant;
  testing::PairingDevice device(agent_id, secrets.Clone(), opts);
  const admincore::DeviceView view =
      TRY(PairOnPage(app, call, device, Path("pairing/" + name),
                     {.RelayURL = relay_url,
                      .Route = kRoute,
                      .TokenFile = Path("token"),
                      .RelayCA = Path("relay-ca.pem")}));
  // Only the first pairing is kept for Serve. Later ones still return their instance, but the
  // agent goes on as the first device.
  if (!have_agent_) {
    have_agent_ = true;
    agent_identity_ = device.Agent();
    agent_secrets_ = std::move(secrets);
    paired_admin_ = *device.PairedAdmin();
    grant_ = grant;
  }
  return view.Instance;
}

base::Status WorkspaceRig::StopServing() {
  // With no agent running the reset does nothing, and only the wait for the route remains.
  agent.reset();
  // The relay lets go of the device's connections on its own threads; until
  // it has, presence still reports the device.
  if (!relay->WaitRouteOffline(kRoute, std::chrono::seconds(30))) {
    return base::Error("the relay still holds the device's connections");
  }
  return base::Ok();
}

base::Status WorkspaceRig::Serve(bool direct) {
  testing::AgentOptions o;
  o.identity = agent_identity_;
  // Cloned so that Serve can run again after StopServing with the same identity.
  o.secrets = agent_secrets_.Clone();
  o.admin = paired_admin_;
  o.faults.grant = testing::GrantOf(grant_);
  o.handlers["shell"] = shell->Handler();
  o.handlers["file"] = files->Handler();
  o.handlers["tcp-forward"] = tunnel->Handler();
  if (!grant_.OwnerAccount.empty()) {
    o.handlers["owner-native"] = testing::OwnerExecutor(
        {.account = grant_.OwnerAccount, .next = shell->Handler()}, owner_log);
  }
  o.offer_direct = direct;
  // Runs after all defaults are in place and before the agent is built, so a test can replace any
  // option, handlers included.
  if (customize) customize(o);
  // The new agent is built before the assignment ends the previous one; call StopServing first
  // where the two must not overlap.
  agent = std::make_unique<testing::Agent>(std::move(o));
  // The direct listener is opened before the agent is handed its relay dialer, and a failure to
  // listen returns before that step.
  if (direct) TRY(agent->ListenDirect("127.0.0.1:0"));
  return testing::ServeOnRelay(*agent, *relay, kRoute, kToken);
}

}  // namespace quarrix::desktop
