// One paired device for the device workspace's end-to-end tests: shell,
// files and tunnel services behind the loopback relay, paired through the
// page's own methods, and a loopback echo service for its tunnels.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/error.h"
#include "internal/desktop/app.h"
#include "internal/identity/types.h"
#include "internal/state/types.h"
#include "testing/device/agent.h"
#include "testing/device/files.h"
#include "testing/device/owner_executor.h"
#include "testing/device/shell.h"
#include "testing/device/tunnel.h"
#include "testing/network/relay.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_app.h"

namespace quarrix::desktop {

// A loopback TCP service that sends back what it reads.
class Echo {
 public:
  Echo();
  ~Echo();
  const std::string& Address() const { return address_; }

 private:
  std::unique_ptr<base::Listener> listener_;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Conn>> conns_;
  std::vector<std::thread> workers_;
};

// Bytes through a tunnel's listen address, both ways: what came back, or
// what went wrong.
std::string EchoThrough(const std::string& listen, std::string_view text);

class WorkspaceRig {
 public:
  // Files under dir: the relay's token and CA, the device's root and its
  // partial uploads, the pairing exchange.
  explicit WorkspaceRig(std::string dir);
  ~WorkspaceRig();

  // Pairs a device through the page's pairing methods and gives it a
  // connection profile (selected when none is); its instance. The first
  // device paired is the one Serve runs.
  base::Result<std::string> Pair(App& app, const PageCall& call, const std::string& name,
                                 const state::Permission& grant, const std::string& relay_url);
  // The first paired device with shell, files and tunnel services, waiting
  // on the relay and, when asked, listening for direct TCP as well.
  base::Status Serve(bool direct);
  // Ends the device, once the relay no longer counts it as present; Serve
  // starts it again.
  base::Status StopServing();
  // The device's port 22 reaches sshd through its tunnel service, alone or
  // beside the echo service.
  void ForwardSSH(const testing::Sshd& sshd, bool with_echo);
  // Shell, the device root and the echo service.
  state::Permission FullGrant() const;
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string Remote(std::string_view name) const { return device_root + "/" + std::string(name); }

  static const std::string kRoute;
  static const std::string kToken;

  Echo echo;
  std::unique_ptr<testing::Relay> relay;
  std::string device_root;
  std::shared_ptr<testing::DeviceShell> shell = testing::DeviceShell::Make();
  std::unique_ptr<testing::DeviceFiles> files;
  std::unique_ptr<testing::DeviceTunnel> tunnel;
  std::unique_ptr<testing::Agent> agent;
  // Native owner streams, served when the grant names an owner account.
  std::shared_ptr<testing::OwnerExecutorLog> owner_log =
      std::make_shared<testing::OwnerExecutorLog>();
  // Changes the device's options before Serve starts it.
  std::function<void(testing::AgentOptions&)> customize;

 private:
  std::string dir_;
  bool have_agent_ = false;
  identity::Bundle agent_identity_;
  identity::Secrets agent_secrets_;
  identity::Bundle paired_admin_;
  state::Permission grant_;
};

}  // namespace quarrix::desktop
