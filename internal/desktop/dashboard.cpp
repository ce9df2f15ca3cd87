/*
 * Builds the page's view of this console and its devices, checks devices live, and hands identity,
 * pairing, delegation and audit calls to the current client. VerifyDevice stores its result in
 * verification under mu, and GetDashboard later lays the stored results over the listed devices,
 * so a dashboard shows the last check instead of running one. Listing and diagnosis run with mu
 * released. Retirement instead holds mu from its test for open sessions until the new
 * configuration and client are installed, so no change made under mu can come between.
 */
#include <algorithm>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "internal/adminconfig/adminconfig.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/desktop/app.h"

namespace quarrix::desktop {
namespace {

constexpr std::string_view kRetireReason = "operator-retired";
// Bounds how many devices VerifyAllDevices diagnoses at the same time.
constexpr int kVerifySlots = 4;

}  // namespace

BuildDescription currentBuild() {
  BuildDescription b;
  b.Component = "quarrix-desktop";
  b.Version = std::string(buildinfo::Version());
  b.Commit = "unknown";
  b.BuiltAt = "unknown";
  // The compiler's own version string, fixed when this file is compiled, as are the system and
  // architecture below.
  b.Toolchain = __VERSION__;
#if defined(__APPLE__)
  b.OS = "darwin";
#else
  b.OS = "linux";
#endif
#if defined(__aarch64__)
  b.Arch = "arm64";
#else
  b.Arch = "amd64";
#endif
  return b;
}

base::Result<std::vector<admincore::DeviceView>> App::devicesOf(const admincore::Client& c) {
  if (listDevices) return listDevices(*this);
  return c.Devices();
}

// Failures are reported in d.Error and not as a failed call, so the page still gets what was
// gathered before: a failed listing leaves the build and the identity filled in.
Dashboard App::GetDashboard() {
  // One client answers for both the identity and the device list, so a configuration saved in
  // between cannot mix two setups in one dashboard.
  std::shared_ptr<const admincore::Client> c = currentClient();
  Dashboard d;
  d.Build = currentBuild();
  auto identity = c->Identity();
  if (!identity) {
    d.Error = identity.error().Message();
    return d;
  }
  d.Identity = std::move(*identity);
  auto listed = devicesOf(*c);
  if (!listed) {
    d.Error = listed.error().Message();
    return d;
  }
  // A reference into d, not a copy: the rows changed at the end are the ones the page receives.
  std::vector<admincore::DeviceView>& devices = *d.Devices = std::move(*listed);
  for (const DeviceMetrics& m : cachedHostSnapshots(devices, *d.Identity)) {
    // Each snapshot is turned into a plain JSON value; one that does not parse back is left out
    // and the others stay.
    auto v = base::ParseJSON(base::ToJSON(m));
    if (v) d.CachedMetrics.push_back(std::move(*v));
  }

  // Owner access may take the main lock itself: it syncs with none held.
  if (hooks_.syncOwnerFileModes) hooks_.syncOwnerFileModes(*this, GetConfig());
  std::map<std::string, admincore::Verification> verified;
  bool single_only;
  std::string single_instance;
  {
    std::lock_guard lock(mu);
    d.SelectedInstance = config.SelectedInstance;
    // Copied so that the rows can be filled in after mu is released.
    verified = verification;
    for (const DeviceConnection& p : config.Connections) d.ConfiguredInstances->push_back(p.Instance);
    single_only = config.Connections.empty() && !config.RelayURL.empty();
  }
  // Changes the reply and not the saved configuration. With one listed device "a", no selection,
  // no profiles and a relay URL, the page sees "a" as both selected and configured. With two
  // devices the selection stays empty, as there is no telling which is meant.
  if (d.SelectedInstance.empty() && devices.size() == 1) {
    d.SelectedInstance = devices[0].Instance;
    if (single_only) d.ConfiguredInstances->push_back(devices[0].Instance);
  }
  for (admincore::DeviceView& row : devices) {
    auto it = verified.find(row.Instance);
    // A device without a stored check keeps the values its listing came with.
    if (it == verified.end()) continue;
    const admincore::Verification& v = it->second;
    row.Online = v.Online;
    row.Verified = v.Verified;
    row.SessionID = v.SessionID;
    row.Curve = v.Curve;
    row.Transport = v.Transport;
    row.PathReason = v.PathReason;
    row.PathState = v.PathState;
    row.EndpointRTTMillis = v.EndpointRTTMillis;
    row.CheckedAt = v.CheckedAt;
    row.LastError = v.Error;
  }
  return d;
}

admincore::Verification App::VerifyDevice(std::string instance) {
  uint64_t generation;
  {
    std::lock_guard lock(mu);
    // Remembered before the slow part, to tell afterwards whether the result still fits the
    // configuration.
    generation = verificationGeneration;
    if (instance.empty()) instance = config.SelectedInstance;
  }
  // The time limit starts here, so building the client uses up part of it.
  auto [vctx, cancel] = base::WithTimeout(ctx, verifyTimeout);
  admincore::Verification v;
  // Called with mu released: this path can take mu itself through currentClient. A client that
  // cannot be built gives an error result, which is returned but not stored.
  auto c = clientForDevice(instance);
  if (!c) {
    cancel();
    v.Error = c.error().Message();
    return v;
  }
  v = (*c)->Diagnose(vctx);
  cancel();
  std::lock_guard lock(mu);
  // Started under an older configuration: it belongs to no device now.
  if (generation != verificationGeneration) return {};
  verification[instance] = v;
  return v;
}

Listed<DeviceVerification> App::VerifyAllDevices() {
  std::vector<DeviceVerification> out;
  {
    std::lock_guard lock(mu);
    // Filled completely before a thread starts: the threads keep references to these elements, and
    // growing the vector would leave them dangling.
    for (const DeviceConnection& p : config.Connections) out.push_back({p.Instance, {}});
  }
  std::counting_semaphore<kVerifySlots> slots(kVerifySlots);
  {
    // The inner block ends by joining the threads, so out is complete when it is returned and
    // slots outlives its users.
    std::vector<std::jthread> verifying;
    verifying.reserve(out.size());
    for (DeviceVerification& slot : out) {
      verifying.emplace_back([this, &slots, &slot] {
        // With ten profiles ten threads start, but four diagnose while six wait here. Each thread
        // writes only its own element, so the results need no lock.
        slots.acquire();
        slot.Result = VerifyDevice(slot.Instance);
        slots.release();
      });
    }
  }
  return out;
}

base::Result<admincore::DelegationResult> App::GrantDelegation(std::string bundle_path,
                                                               std::string output_path,
                                                               int64_t valid_hours,
                                                               bool diagnostic, bool shell,
                                                               bool files, bool tcp) {
  // Refused before the state is read or a file is written; 720 hours are 30 days.
  if (valid_hours < 1 || valid_hours > 720) {
    return base::Error("delegation validity must be between 1 and 720 hours");
  }
  // One client and the selection it belongs to, taken together: a switch
  // meanwhile must not mix one device's grants with another's signature.
  std::shared_ptr<const admincore::Client> c;
  std::string selected;
  {
    std::lock_guard lock(mu);
    c = client;
    selected = config.SelectedInstance;
  }
  std::vector<admincore::DeviceView> listed = TRY(devicesOf(*c));
  const admincore::DeviceView* device = nullptr;
  for (const admincore::DeviceView& d : listed) {
    if (d.Instance == selected) {
      device = &d;
      break;
    }
  }
  // No selection, a selection missing from the list and a device in another state all end here
  // with the same message.
  if (device == nullptr || device->Status != "paired") {
    return base::Error("select an active directly paired Agent before creating a delegation");
  }
  state::Permission p;
  p.Diagnostic = diagnostic;
  p.Shell = shell;
  // A delegation passes on the file roots and targets listed for the device itself, so the caller
  // chooses whether to include them but cannot name others. Left out, the lists stay empty.
  if (files) p.FileRoots = device->FileRoots;
  if (tcp) p.TCPTargets = device->ExactTargets;
  return c->GrantDelegation(bundle_path, output_path, std::chrono::hours(valid_hours), p);
}

base::Result<admincore::DelegationResult> App::InstallDelegation(std::string path) {
  // The temporary pointer keeps this client alive until the call returns, even if a save replaces
  // the current one meanwhile. The forwarding methods below rely on the same.
  return currentClient()->InstallDelegation(path);
}

base::Result<admincore::DelegationResult> App::CreateDelegationRevocation(std::string path,
                                                                          std::string reason,
                                                                          std::string output_path) {
  return currentClient()->CreateDelegationRevocation(path, reason, output_path);
}

base::Result<admincore::IdentityView> App::InitIdentity(std::string subject, std::string ns) {
  return currentClient()->InitIdentity(subject, ns);
}

base::Status App::ExportIdentity(std::string output_path) {
  return currentClient()->ExportIdentity(output_path);
}

base::Status App::ExportAudit(std::string output_path) {
  return currentClient()->ExportAudit(output_path);
}

base::Status App::PairingRequest(std::string bundle_path, std::string output_path) {
  return currentClient()->PairingRequest(bundle_path, output_path);
}

base::Status App::PairingConfirm(std::string request_path, std::string response_path,
                                 std::string output_path) {
  return currentClient()->PairingConfirm(request_path, response_path, output_path);
}

base::Result<admincore::DeviceView> App::PairingComplete(std::string request_path,
                                                         std::string response_path,
                                                         std::string confirmation_path,
                                                         std::string receipt_path) {
  return currentClient()->PairingComplete(request_path, response_path, confirmation_path,
                                          receipt_path);
}

base::Result<audit::Page> App::ReadAuditPage(audit::Query query) {
  return currentClient()->QueryAudit(query);
}

base::Status App::RetireDevice(std::string instance) {
  // Tried and not waited for, so the page gets an answer at once. Held to the end of the method,
  // it also keeps a transfer that takes this lock from starting during the retirement.
  std::unique_lock transfer(transferMu, std::try_to_lock);
  if (!transfer.owns_lock()) return base::Error("cannot retire a device during a file transfer");
  // The retired device's owner file session ends after the main lock is
  // released: closing it stops a process and a tunnel.
  std::optional<ownerFileSession> retired;
  base::Status done = retireDeviceLocked(instance, retired);
  // Runs after a failed retirement too: a session may have been taken out before a later step
  // failed, and nobody else would close it.
  if (retired && retired->Close) retired->Close();
  return done;
}

// Takes mu itself, so the caller must not hold it. The pairing is revoked first and the
// configuration changed last; a failure in between can be retried with the same call.
base::Status App::retireDeviceLocked(const std::string& instance,
                                     std::optional<ownerFileSession>& retired) {
  std::lock_guard lock(mu);
  if (!shells.empty() || !tunnels.empty() || startingTunnels > 0) {
    return base::Error("disconnect active Shell and Tunnel sessions before retiring a device");
  }
  auto profile = std::find_if(config.Connections.begin(), config.Connections.end(),
                              [&](const DeviceConnection& c) { return c.Instance == instance; });
  if (profile == config.Connections.end()) {
    return base::Error("device has no local connection profile");
  }
  // Only the local state and key settings are copied; the connection settings stay at their
  // defaults.
  admincore::Config local;
  local.StatePath = config.StatePath;
  local.KeyDir = config.KeyDir;
  local.KeyStore = config.KeyStore;
  admincore::Client revoker = TRY(admincore::New(std::move(local)));
  // A retirement whose configuration change failed left the pairing
  // revoked: the retry goes on to the configuration.
  bool revoked = false;
  if (auto listed = revoker.Devices()) {
    for (const admincore::DeviceView& d : *listed) {
      // The subject must match as well, so a revoked record of the same instance under another
      // subject does not count. If the listing fails, revoked stays false and the revocation is
      // attempted.
      revoked = revoked || (d.Instance == instance && d.Subject == profile->Subject &&
                            d.Status == state::kPairingRevoked);
    }
  }
  if (!revoked) TRY(revoker.RevokeDevice(profile->Subject, instance, kRetireReason));
  // The pairing is gone: so are its owner file mode and session.
  ownerFileAliases.erase(instance);
  if (auto it = ownerFileSessions.find(instance); it != ownerFileSessions.end()) {
    retired = std::move(it->second);
    ownerFileSessions.erase(it);
  }

  DesktopConfig next = config;
  // Taken from the configuration that still holds the retired profile, since the loop needs that
  // entry to work out the SSH names it keeps in NativeSSHAliases.
  const adminconfig::Config names = desktopSSHConfig(config);
  for (const adminconfig::DeviceConnection& c : names.Connections) {
    if (c.Instance == instance) {
      next.NativeSSHAliases[instance] = names.SSHNamesFor(c);
      break;
    }
  }
  std::erase_if(next.Connections, [&](const DeviceConnection& c) { return c.Instance == instance; });
  next.DeviceLabels.erase(instance);
  // Retiring "a" from "a", "b" while "a" is selected moves the selection to "b"; retiring the last
  // device leaves it empty. Another selection is not touched.
  if (next.SelectedInstance == instance) {
    next.SelectedInstance = next.Connections.empty() ? "" : next.Connections.front().Instance;
  }
  // The client first: a configuration written without a client to match
  // would leave memory holding the retired profile, and the next save
  // would write it back.
  admincore::Client built = TRY(admincore::New(next.adminConfig()));
  // If the write fails, config and client in memory stay as they were. After it only assignments
  // in memory remain, and profile must not be used once config is replaced.
  TRY(writeConfig(configPath, next));
  config = std::move(next);
  client = std::make_shared<const admincore::Client>(std::move(built));
  verification.erase(instance);
  return base::Ok();
}

}  // namespace quarrix::desktop
