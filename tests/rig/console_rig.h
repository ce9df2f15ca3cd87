// The paired console every end-to-end test and benchmark of the device
// client starts from: a loopback relay and the console's files for it, the
// client's configuration, a device paired through the four-file exchange,
// and that device's agent waiting on the relay. Each step stands alone so
// a test keeps the parts it bends in its own hands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/config.h"
#include "internal/admincore/views.h"
#include "internal/base/error.h"
#include "internal/identity/types.h"
#include "internal/state/types.h"
#include "testing/device/agent.h"
#include "testing/network/relay.h"
#include "testing/services/sshd.h"

namespace quarrix::testing {

// A loopback relay that admits each of routes with token, and the files
// the console reads to reach it: dir/token and dir/relay-ca.pem. Its
// certificate names dns_names besides 127.0.0.1.
base::Result<std::unique_ptr<Relay>> StartRelay(const std::string& dir,
                                                const std::vector<std::string>& routes,
                                                const std::string& token,
                                                const std::vector<std::string>& dns_names = {});

// The device client's configuration for that relay: state and keys under
// dir/admin in the file key store, the files above, a 10-second connect
// time-out.
admincore::Config ConsoleConfig(const std::string& dir, const Relay& relay,
                                const std::string& route);

// A console of a test's own under dir: the relay above and the device
// client configured for route (adjust changes the configuration first),
// with its identity made as the "console" of "fleet".
struct Console {
  std::unique_ptr<Relay> relay;
  admincore::Config config;
  std::optional<admincore::Client> client;
};
base::Result<Console> StartConsole(const std::string& dir, const std::vector<std::string>& routes,
                                   const std::string& route, const std::string& token,
                                   const std::function<void(admincore::Config&)>& adjust = {});

// A device that completed the pairing exchange with a console.
struct PairedDevice {
  identity::Bundle identity;
  identity::Secrets secrets;
  identity::Bundle admin;  // the console as the device recorded it
  state::Permission grant;
  admincore::DeviceView view;  // the console's answer to the last step

  // Options for the device's agent: the identity, a copy of the secrets,
  // the paired admin and the grant as the device holds it; no handlers.
  AgentOptions Options() const;
};

// Pairs a new agent identity (subject, namespace "fleet") with client
// through the four files under exchange_dir: agent.bundle, request,
// response, confirm and receipt.
base::Result<PairedDevice> PairDevice(const admincore::Client& client,
                                      const std::string& exchange_dir, std::string_view subject,
                                      const state::Permission& grant);

// The grant as the agent enforces it.
AgentGrant GrantOf(const state::Permission& grant);

// A copy of options; their secrets are move-only.
AgentOptions CopyOptions(const AgentOptions& options);

// Enters a mount namespace of this process's own with fresh folders over
// the running user's home (as the account database names it) and over
// /usr/local/bin, removed at exit; the home's path, or empty when that is
// not possible here. Called before any thread starts.
std::string EnterPrivateHome();

// Moves the calling thread into a fresh network namespace with its
// loopback up (root only): fixed ports such as 22 are the test's own there.
// Threads and processes started afterwards from this thread share it.
base::Status EnterPrivateNetwork();

// The relay host of local onboarding, inside the mount namespace of
// EnterPrivateHome (root only): a fresh /var/lib holding an empty
// enrollment folder, its account in private copies of /etc/passwd and
// /etc/group kept under dir, and alias in the home's SSH configuration
// reaching sshd as its user with its client key and pinned host key.
inline constexpr char kEnrollmentRoot[] = "/var/lib/quarrix-enrollment";
inline constexpr uint32_t kEnrollmentUID = 64991;
base::Status EnterRelayHost(const std::string& home, const std::string& dir, const Sshd& sshd,
                            std::string_view alias);
// Takes away the mounts EnterRelayHost made, so a later test of the same
// process can enter a fresh one.
void LeaveRelayHost();

// An `ssh` first on PATH that adds the client key and the known hosts named
// in Env() (KEY= and HOSTS= lines, read at each run), then runs the real
// one, so the console's ssh reaches a test's sshd. Made once per process,
// before any thread starts.
class SSHWrapper {
 public:
  SSHWrapper();
  ~SSHWrapper();
  SSHWrapper(const SSHWrapper&) = delete;
  SSHWrapper& operator=(const SSHWrapper&) = delete;

  // The wrapper's own folder, for a test's files beside it.
  const std::string& Dir() const { return dir_; }
  std::string Env() const { return dir_ + "/server.env"; }
  std::string Program() const { return dir_ + "/ssh"; }
  // Trusts sshd's host key as alias in known_hosts (written anew) and signs
  // in with sshd's client key.
  base::Status Trust(const Sshd& sshd, const std::string& known_hosts,
                     std::string_view alias) const;

 private:
  std::string dir_;
};

// Keeps agent waiting on the relay as the device of route.
base::Status ServeOnRelay(Agent& agent, const Relay& relay, const std::string& route,
                          const std::string& token);

}  // namespace quarrix::testing
