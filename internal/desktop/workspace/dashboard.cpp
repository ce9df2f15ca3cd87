/*
 * Serves the workspace's dashboard, verification, delegation, pairing, audit and retirement calls.
 * Verification results meet in a map guarded by core.mu: VerifyDevice stores them, GetDashboard
 * lays them over the listed devices, and a retirement erases the device's entry. The dashboard and
 * verification paths list and diagnose with core.mu released, while a retirement holds the
 * transfer lock and then core.mu for its whole change.
 */
#include <algorithm>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "internal/adminconfig/adminconfig.h"
#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/desktop/workspace/internal.h"

namespace quarrix::desktop {
namespace {

constexpr std::string_view kRetireReason = "operator-retired";
constexpr int kVerifySlots = 4;

}  // namespace

BuildDescription currentBuild() {
  BuildDescription b;
  b.Component = "quarrix-desktop";
  b.Version = std::string(buildinfo::Version());
  b.Commit = "unknown";
  b.BuiltAt = "unknown";
  // The compiler's own version string, fixed when this file is compiled.
  b.Toolchain = __VERSION__;
#if defined(__APPLE__)
  b.OS = "darwin";
#else
  // Any platform but Apple's is reported as linux, and below any processor but 64-bit ARM as
  // amd64.
  b.OS = "linux";
#endif
#if defined(__aarch64__)
  b.Arch = "arm64";
#else
  b.Arch = "amd64";
#endif
  return b;
}

Dashboard Workspace::GetDashboard() {
  // Holding this pointer keeps the client alive even if a switch replaces the current one before
  // the dashboard is done.
  std::shared_ptr<const admincore::Client> c = core.currentClient();
  Dashboard d;
  d.Build = currentBuild();
  auto identity = c->Identity();
  if (!identity) {
    // Failures travel inside the dashboard. What was gathered before them stays, so a failed
    // listing still comes with Build and Identity.
    d.Error = identity.error().Message();
    return d;
  }
  d.Identity = std::move(*identity);
  auto listed = core.devicesOf(*c);
  if (!listed) {
    d.Error = listed.error().Message();
    return d;
  }
  // The reference is to the list inside d, so the results merged below land in the rows that are
  // returned.
  std::vector<admincore::DeviceView>& devices = *d.Devices = std::move(*listed);
  if (seams_.cachedMetrics) d.CachedMetrics = seams_.cachedMetrics(devices, *d.Identity);

  // Owner access may take the main lock itself: it syncs with none held.
  if (core.hooks().syncOwnerFileModes) core.hooks().syncOwnerFileModes(core.app(), core.GetConfig());
  std::map<std::string, admincore::Verification> verified;
  bool single_only;
  std::string single_instance;
  {
    std::lock_guard lock(core.mu);
    d.SelectedInstance = core.config.SelectedInstance;
    // Copied so that the merge below can run without core.mu.
    verified = core.verification;
    for (const DeviceConnection& p : core.config.Connections) d.ConfiguredInstances->push_back(p.Instance);
    // True when a relay address is set but no device has a profile of its own. A sole listed
    // device then counts as configured below.
    single_only = core.config.Connections.empty() && !core.config.RelayURL.empty();
  }
  // With nothing selected, the only device is shown as selected. This changes the answer alone;
  // the stored selection stays empty.
  if (d.SelectedInstance.empty() && devices.size() == 1) {
    d.SelectedInstance = devices[0].Instance;
    if (single_only) d.ConfiguredInstances->push_back(devices[0].Instance);
  }
  for (admincore::DeviceView& row : devices) {
    auto it = verified.find(row.Instance);
    // A device with no stored verification keeps the values its listing gave.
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

admincore::Verification Workspace::VerifyDevice(std::string instance) {
  uint64_t generation;
  {
    std::lock_guard lock(core.mu);
    // Read before the slow diagnosis and compared again afterwards under the lock that guards the
    // store. If it went from 7 to 8 meanwhile, the result is dropped and an empty one is returned.
    generation = core.verificationGeneration;
    if (instance.empty()) instance = core.config.SelectedInstance;
  }
  auto [vctx, cancel] = base::WithTimeout(core.context(), verifyTimeout);
  admincore::Verification v;
  auto c = core.clientForDevice(instance);
  if (!c) {
    cancel();
    // This failure goes to the caller only; an earlier result in the verification map stays as it
    // was.
    v.Error = c.error().Message();
    return v;
  }
  v = (*c)->Diagnose(vctx);
  cancel();
  std::lock_guard lock(core.mu);
  // Started under an older configuration: it belongs to no device now.
  if (generation != core.verificationGeneration) return {};
  core.verification[instance] = v;
  return v;
}

Listed<DeviceVerification> Workspace::VerifyAllDevices() {
  std::vector<DeviceVerification> out;
  {
    std::lock_guard lock(core.mu);
    // Rows come from the configured profiles, so a listed device without a profile is not verified
    // here.
    for (const DeviceConnection& p : core.config.Connections) out.push_back({p.Instance, {}});
  }
  // Four diagnoses run at a time. With ten profiles ten threads start, and at least six of them
  // wait in acquire at first.
  std::counting_semaphore<kVerifySlots> slots(kVerifySlots);
  {
    // The threads are joined at the end of this block, while slots still exists and before out is
    // returned. Each writes its own element and out no longer grows, so the references stay good,
    // no lock is needed and the results keep the profile order.
    std::vector<std::jthread> verifying;
    verifying.reserve(out.size());
    for (DeviceVerification& slot : out) {
      verifying.emplace_back([this, &slots, &slot] {
        slots.acquire();
        slot.Result = VerifyDevice(slot.Instance);
        slots.release();
      });
    }
  }
  return out;
}

base::Result<admincore::DelegationResult> Workspace::GrantDelegation(std::string bundle_path,
                                                               std::string output_path,
                                                               int64_t valid_hours,
                                                               bool diagnostic, bool shell,
                                                               bool files, bool tcp) {
  // Both ends are accepted: 1 hour is the shortest and 720 hours, or 30 days, the longest.
  if (valid_hours < 1 || valid_hours > 720) {
    return base::Error("delegation validity must be between 1 and 720 hours");
  }
  // One client and the selection it belongs to, taken together: a switch
  // meanwhile must not mix one device's grants with another's signature.
  std::shared_ptr<const admincore::Client> c;
  std::string selected;
  {
    std::lock_guard lock(core.mu);
    c = core.client;
    selected = core.config.SelectedInstance;
  }
  std::vector<admincore::DeviceView> listed = TRY(core.devicesOf(*c));
  const admincore::DeviceView* device = nullptr;
  // device points into listed, which therefore has to live until the permission has been filled
  // in.
  for (const admincore::DeviceView& d : listed) {
    if (d.Instance == selected) {
      device = &d;
      break;
    }
  }
  if (device == nullptr || device->Status != "paired") {
    return base::Error("select an active directly paired Agent before creating a delegation");
  }
  state::Permission p;
  p.Diagnostic = diagnostic;
  p.Shell = shell;
  // A granted kind takes the device's whole list as the listing gave it; there is no way here to
  // grant a part. Without the grant the field is left untouched.
  if (files) p.FileRoots = device->FileRoots;
  if (tcp) p.TCPTargets = device->ExactTargets;
  return c->GrantDelegation(bundle_path, output_path, std::chrono::hours(valid_hours), p);
}

base::Result<admincore::DelegationResult> Workspace::InstallDelegation(std::string path) {
  return core.currentClient()->InstallDelegation(path);
}

base::Result<admincore::DelegationResult> Workspace::CreateDelegationRevocation(std::string path,
                                                                          std::string reason,
                                                                          std::string output_path) {
  return core.currentClient()->CreateDelegationRevocation(path, reason, output_path);
}

base::Result<admincore::IdentityView> Workspace::InitIdentity(std::string subject, std::string ns) {
  return core.currentClient()->InitIdentity(subject, ns);
}

base::Status Workspace::ExportIdentity(std::string output_path) {
  return core.currentClient()->ExportIdentity(output_path);
}

base::Status Workspace::ExportAudit(std::string output_path) {
  return core.currentClient()->ExportAudit(output_path);
}

base::Status Workspace::PairingRequest(std::string bundle_path, std::string output_path) {
  return core.currentClient()->PairingRequest(bundle_path, output_path);
}

base::Status Workspace::PairingConfirm(std::string request_path, std::string response_path,
                                 std::string output_path) {
  return core.currentClient()->PairingConfirm(request_path, response_path, output_path);
}

base::Result<admincore::DeviceView> Workspace::PairingComplete(std::string request_path,
                                                         std::string response_path,
                                                         std::string confirmation_path,
                                                         std::string receipt_path) {
  return core.currentClient()->PairingComplete(request_path, response_path, confirmation_path,
                                          receipt_path);
}

base::Result<audit::Page> Workspace::ReadAuditPage(audit::Query query) {
  return core.currentClient()->QueryAudit(query);
}

base::Status Workspace::RetireDevice(std::string instance) {
  // A running file transfer makes the retirement fail at once instead of wait. This lock is taken
  // before core.mu, and it stays held until the sessions below are closed.
  std::unique_lock transfer(core.transferMu, std::try_to_lock);
  if (!transfer.owns_lock()) return base::Error("cannot retire a device during a file transfer");
  // The retired device's owner file session ends after the main lock is
  // released: closing it stops a process and a tunnel.
  std::function<void()> retired;
  base::Status done = retireDeviceLocked(instance, retired);
  // This depends on the function and not on done: the revocation can succeed and a later step
  // fail, and the session must end in that case too.
  if (retired) retired();
  // The pool has locks of its own; none of ours is held here.
  if (done) {
    // Reached only on success. After a failure the profile is still configured and the retirement
    // can be tried again.
    if (admincore::Package* package = admincore::CurrentPackage()) {
      package->Pool().CloseDevice(instance);
    }
  }
  return done;
}

// Takes core.mu itself, so the caller holds transferMu but not core.mu. The pairing is revoked
// first and the configuration changed last; if a later step fails, calling again skips the
// revocation and goes on from there. The function put in retired is for the caller to run once
// core.mu is free.
base::Status Workspace::retireDeviceLocked(const std::string& instance,
                                           std::function<void()>& retired) {
  std::lock_guard lock(core.mu);
  // Per-device file work holds no transfer lock: it is counted instead.
  if (deviceWorkRunningLocked()) {
    return base::Error(
        "finish active file, Shell and Tunnel operations before changing device configuration");
  }
  auto profile = std::find_if(core.config.Connections.begin(), core.config.Connections.end(),
                              [&](const DeviceConnection& c) { return c.Instance == instance; });
  if (profile == core.config.Connections.end()) {
    return base::Error("device has no local connection profile");
  }
  // Only the state path and the key settings are copied, so the revoking client is made without
  // any connection settings.
  admincore::Config local;
  local.StatePath = core.config.StatePath;
  local.KeyDir = core.config.KeyDir;
  local.KeyStore = core.config.KeyStore;
  admincore::Client revoker = TRY(admincore::New(std::move(local)));
  // A retirement whose configuration change failed left the pairing
  // revoked: the retry goes on to the configuration.
  bool revoked = false;
  // A failed listing leaves revoked false, so the revocation is then attempted. Subject and
  // instance must both match the profile for an earlier one to count.
  if (auto listed = revoker.Devices()) {
    for (const admincore::DeviceView& d : *listed) {
      revoked = revoked || (d.Instance == instance && d.Subject == profile->Subject &&
                            d.Status == state::kPairingRevoked);
    }
  }
  if (!revoked) TRY(revoker.RevokeDevice(profile->Subject, instance, kRetireReason));
  // The pairing is gone: so are its owner file mode and session.
  if (seams_.retireOwnerLocked) retired = seams_.retireOwnerLocked(instance);

  DesktopConfig next = core.configToWriteLocked();
  // The names are worked out from the configuration that still holds the device, and its own are
  // saved in next before its profile is removed.
  const adminconfig::Config names = desktopSSHConfig(core.config);
  for (const adminconfig::DeviceConnection& c : names.Connections) {
    if (c.Instance == instance) {
      next.NativeSSHAliases[instance] = names.SSHNamesFor(c);
      break;
    }
  }
  std::erase_if(next.Connections, [&](const DeviceConnection& c) { return c.Instance == instance; });
  next.DeviceLabels.erase(instance);
  // Retiring the selected a out of a, b and c selects b, and retiring the last device leaves
  // nothing selected. If another device was selected, it stays so.
  if (next.SelectedInstance == instance) {
    next.SelectedInstance = next.Connections.empty() ? "" : next.Connections.front().Instance;
  }
  // The client first: a configuration written without a client to match
  // would leave memory holding the retired profile, and the next save
  // would write it back.
  admincore::Client built = TRY(admincore::New(next.adminConfig()));
  TRY(writeConfig(core.ConfigPath(), next));
  core.config = std::move(next);
  core.client = std::make_shared<const admincore::Client>(std::move(built));
  // The stored verification goes with the profile, so the map does not go on reporting on a
  // retired device.
  core.verification.erase(instance);
  return base::Ok();
}

}  // namespace quarrix::desktop
