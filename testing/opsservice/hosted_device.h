// A device installed through the hosted service, for tests: it puts its
// identity bundle into the installation's mailbox, answers the console's
// pairing request and confirmation there, and once activated registers
// the installation's route on the relay (the console admitted by the
// credential hash the service was given, the device by a token of its own)
// and waits on it with the test agent. Written from the mailbox's and the
// pairing messages' formats alone.
//
//   auto device = TRY(HostedDevice::Install(installations, id, {.relay_url = ..., ...}));
//   ... the console approves with device->Fingerprint() ...
//   eventually(device->Serving())
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/state/types.h"
#include "testing/device/agent.h"
#include "testing/device/pairing.h"
#include "testing/opsservice/installations.h"

namespace quarrix::testing {

struct HostedDeviceOptions {
  // The relay the device waits on, its certificate authority and the
  // folder of its registered routes (RelayOptions::routes_dir).
  std::string relay_url;
  std::string relay_ca_pem;
  std::string routes_dir;
  // What the device grants its console.
  state::Permission grant = [] {
    state::Permission p;
    p.Diagnostic = true;
    p.Shell = true;
    return p;
  }();
  // Puts its bundle at once; false waits for PutBundle.
  bool put_bundle = true;
  // Waits on the relay once activated; false stays offline.
  bool serve = true;
};

class HostedDevice {
 public:
  static base::Result<std::unique_ptr<HostedDevice>> Install(
      std::shared_ptr<OpsInstallations> installations, const std::string& id,
      HostedDeviceOptions opts);
  ~HostedDevice();
  HostedDevice(const HostedDevice&) = delete;
  HostedDevice& operator=(const HostedDevice&) = delete;

  // The SHA-256 of the bundle, as the installer shows it.
  const std::string& Fingerprint() const { return fingerprint_; }
  const identity::Bundle& Identity() const { return device_.Agent(); }
  void PutBundle();
  // The console's activation arrived, and the device waits on the relay.
  bool Activated() const { return activated_.load(); }
  bool Serving() const { return serving_.load(); }
  // Requests the device answered, confirmations it acknowledged.
  int Responses() const { return responses_.load(); }
  int Receipts() const { return receipts_.load(); }
  // Why the device refused the console's last file; empty: none.
  std::string Refusal() const;

 private:
  HostedDevice(std::shared_ptr<OpsInstallations> installations, std::string id,
               HostedDeviceOptions opts, identity::Bundle agent, identity::Secrets secrets);
  void Heard(const std::string& name, const std::string& body);
  base::Status Activate();

  const std::shared_ptr<OpsInstallations> installations_;
  const std::string id_;
  const HostedDeviceOptions opts_;
  identity::Secrets secrets_;  // a copy for the agent
  std::string bundle_;
  std::string fingerprint_;

  mutable std::mutex mu_;  // the pairing exchange, one console file at a time
  PairingDevice device_;
  std::string last_request_, last_confirmation_;
  std::string refusal_;
  std::unique_ptr<Agent> agent_;
  std::atomic<bool> activated_{false}, serving_{false};
  std::atomic<int> responses_{0}, receipts_{0};
};

}  // namespace quarrix::testing
