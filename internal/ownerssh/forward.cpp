/*
 * Picks the way a local TCP forward reaches its target on a device and runs the one that goes
 * through the owner's SSH account. StartTunnel asks forwardRoute for the mode and hands over to
 * the matching starter. StartForward opens a device tunnel to the SSH service, starts an ssh
 * master through it and polls the control socket until the master answers. A ForwardService then
 * keeps the parts together: they share one cancellable context, and its supervisor thread does the
 * teardown in order, writes the closing audit record and releases those waiting in Close or Wait.
 */
#include "internal/ownerssh/forward.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/ipaddr.h"
#include "internal/base/process.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/ownerssh/internal.h"

namespace quarrix::ownerssh {

namespace {

// Longer than the ConnectTimeout of 15 seconds given to ssh, so a connection that times out can
// show up as the master's own exit, with its message.
constexpr auto kMasterCheckLimit = std::chrono::seconds(35);
constexpr auto kMasterCheckEvery = std::chrono::milliseconds(100);

// The error code is dropped on purpose: a folder that can't be removed must not stop the rest of a
// teardown.
void RemoveAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A running SSH master forward. Its supervisor owns the master, the device
// tunnel and the folder of the control socket, and ends them all.
class ForwardService final : public admincore::ManagedTunnel {
 public:
  ForwardService(admincore::TunnelInfo info, base::Context ctx, base::CancelFunc cancel)
      : info_(std::move(info)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  // Run must have been called, since Close waits for done_, which the supervisor sets. The
  // supervisor is joined first because it assigns to both watcher members itself.
  ~ForwardService() override {
    base::IgnoreError(Close());
    supervisor_ = {};
    tunnel_watcher_ = {};
    guard_watcher_ = {};
  }

  admincore::TunnelInfo Info() const override { return info_; }
  // Cancels and then waits for the full teardown, so it can be called repeatedly. The outcome of
  // the forward is reported by Wait, not here.
  base::Status Close() override {
    cancel_();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return base::Ok();
  }
  base::Status Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return err_;
  }
  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }

  // Takes over the master, the tunnel and the folder; call it once, before the service is handed
  // out. The supervisor holds errors as a shared pointer because the master writes its standard
  // error there through a raw one.
  void Run(const admincore::Client& client, base::Process master,
           std::unique_ptr<admincore::TunnelService> tunnel, std::string dir,
           std::shared_ptr<ForwardErrors> errors, std::string request_id,
           std::function<base::Status()> guard) {
    // Taken before the move into the supervisor, which keeps the tunnel alive until this watcher
    // is joined.
    admincore::TunnelService* t = tunnel.get();
    tunnel_watcher_ = std::jthread([this, t] {
      if (!t->Wait()) cancel_();
    });
    if (guard) {
      guard_watcher_ = std::jthread([this, guard = std::move(guard)] {
        // StartForward has already run the guard once, so the first check here comes one interval
        // later. The first refusal ends the forward.
        while (!ctx_.WaitFor(kGuardEvery)) {
          if (!guard()) {
            cancel_();
            return;
          }
        }
      });
    }
    supervisor_ = std::jthread(
        [this, client, master = std::move(master), tunnel = std::move(tunnel), dir = std::move(dir),
         errors = std::move(errors), request_id = std::move(request_id)]() mutable {
          const base::Status exited = master.Wait();
          // Exited by itself, before the cancel below ends the checks.
          if (!ctx_.Done()) master_exited = true;
          base::Status err = base::Ok();
          // An exit after the context has ended, by Close or by the duration, is a normal end and
          // not an error.
          if (!ctx_.Done() && !exited) {
            err = base::Errorf("owner-forward-failed: %s: %w", errors->Text(), exited.error());
          }
          // Must come after the two looks at ctx_ above, or a master that died by itself would
          // pass for one that was told to stop. It also releases the guard watcher.
          cancel_();
          base::IgnoreError(tunnel->Close());
          tunnel_watcher_ = {};  // joins: the tunnel has ended
          RemoveAll(dir);
          // Without ready, a forward cancelled during setup would be recorded as completed, since
          // its err is Ok.
          const bool completed = err && ready.load();
          err = base::Join(err, client.RecordOwnerAccess(request_id, "tcp-forward",
                                                         completed ? "completed" : "failed"));
          guard_watcher_ = {};
          // Set last, so that whoever sees done_ can rely on the tunnel being closed, the folder
          // handled and the record attempted.
          std::lock_guard lk(mu_);
          err_ = err;
          done_ = true;
          cv_.notify_all();
        });
  }

  // Set by StartForward and read by the supervisor, hence atomic.
  std::atomic<bool> ready{false};
  // Set before the supervisor cancels the context, so StartForward can tell the master's own exit
  // from other ends.
  std::atomic<bool> master_exited{false};

 private:
  const admincore::TunnelInfo info_;
  const base::Context ctx_;
  const base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Status err_;
  std::jthread tunnel_watcher_, guard_watcher_, supervisor_;
};

// One "ssh -O check" of the master; true when it answered.
bool MasterAnswers(const base::Context& ctx, const std::string& control, std::string_view user) {
  // The question goes over the control socket, and ssh wants the destination only for its syntax.
  // A socket that does not exist yet gives false, like a failed start.
  auto proc =
      base::Process::Start(ctx, base::Command{.Path = "ssh",
                                              .Args = {"-F", "/dev/null", "-S", control, "-O",
                                                       "check", std::string(user) + "@127.0.0.1"}});
  return proc && proc->Wait();
}

}  // namespace

// Keeps only the newest kForwardErrorTail bytes: with a full tail, 10 new bytes push out the 10
// oldest. The full size is returned even so, because a short count would look like a failed write.
base::Result<size_t> ForwardErrors::Write(base::ByteView buf) {
  std::lock_guard lk(mu_);
  tail_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  if (tail_.size() > kForwardErrorTail) tail_.erase(0, tail_.size() - kForwardErrorTail);
  return buf.size();
}

std::string ForwardErrors::Text() const {
  std::lock_guard lk(mu_);
  return std::string(base::TrimSpace(tail_));
}

// ControlPersist=no keeps the master in the foreground, so the end of the process is the end of
// the forward. ExitOnForwardFailure turns a port that can't be bound into an exit. Two unanswered
// probes 15 seconds apart end a dead connection after about 30 seconds.
std::vector<std::string> ForwardSSHArgs(std::string_view control, std::string_view host_alias,
                                        uint16_t port, std::string_view listen_spec,
                                        std::string_view user) {
  // clang-format off
  return {"-F", "/dev/null",
          "-M",
          "-N",
          "-S", std::string(control),
          "-o", "ControlPersist=no",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "BatchMode=yes",
          "-o", "PasswordAuthentication=no",
          "-o", "KbdInteractiveAuthentication=no",
          "-o", "ForwardAgent=no",
          "-o", "HostKeyAlias=" + std::string(host_alias),
          "-o", "HostName=127.0.0.1",
          "-o", "ProxyCommand=none",
          "-o", "ProxyJump=none",
          "-o", "ConnectTimeout=15",
          "-o", "ServerAliveInterval=15",
          "-o", "ServerAliveCountMax=2",
          "-o", "ExitOnForwardFailure=yes",
          "-p", std::to_string(port),
          "-L", std::string(listen_spec),
          std::string(user) + "@127.0.0.1"};
  // clang-format on
}

// Everything that can be refused locally is refused before the audit record. After it, each
// failure undoes the steps already taken.
base::Result<std::unique_ptr<admincore::ManagedTunnel>> StartForward(
    const base::Context& ctx, const admincore::Client& client, std::string_view listen,
    std::string_view target, base::Duration duration, const ForwardOptions& opts,
    base::Duration check_limit) {
  if (duration <= base::Duration::zero() || duration > admincore::kMaxTunnelDuration) {
    return base::Error("tunnel duration must be between zero and 30 minutes");
  }
  if (!adminconfig::ValidOwnerHostAlias(opts.HostAlias) ||
      !adminconfig::ValidOwnerUser(opts.User)) {
    return base::Error("owner-unavailable: valid SSH host pin alias and Owner account required");
  }
  if (opts.Guard) TRY(opts.Guard());
  std::string bound;
  {
    // Listening briefly reports a taken port early and turns a port of 0 into the real number,
    // which ssh and Info need. It is closed again so that ssh can bind it.
    auto l = base::ListenTCP(listen);
    if (!l) return base::Errorf("local-port-conflict: %w", l.error());
    bound = (*l)->LocalAddr().address;
    base::IgnoreError((*l)->Close());
  }
  // The same identifier goes into the opening and the closing record, which ties them together.
  const std::string request_id = TRY(base::RandomHex(16));
  TRY(client.RecordOwnerAccess(request_id, "tcp-forward", "started"));
  bool started = false;
  // Writes the closing record for failures up to the start of the master. From then on the
  // supervisor writes it, and started keeps the two from both doing so.
  base::ScopeExit record_failure([&] {
    if (!started) base::IgnoreError(client.RecordOwnerAccess(request_id, "tcp-forward", "failed"));
  });

  // The tunnel, the master and the service all run under this context, so the duration ends them
  // together.
  auto [fctx, cancel] = base::WithTimeout(ctx, duration);
  auto tunnel = client.StartTunnel(fctx, "127.0.0.1:0", kOwnerSSHTarget, duration);
  if (!tunnel) {
    cancel();
    return tunnel.error();
  }
  std::string tmpl = "/tmp/quarrix-forward-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // Saved first, as the cleanup calls below may change errno.
    const int e = errno;
    cancel();
    base::IgnoreError((*tunnel)->Close());
    return base::PathError("mkdtemp", tmpl, e);
  }
  const std::string dir = tmpl;
  const std::string control = base::JoinPath(dir, "control");
  auto port = base::ParseIPPort((*tunnel)->Info().Listen);
  auto errors = std::make_shared<ForwardErrors>();
  auto master =
      port ? base::Process::Start(
                 fctx,
                 base::Command{.Path = "ssh",
                               .Args = ForwardSSHArgs(control, opts.HostAlias, port->port,
                                                      bound + ":" + std::string(target), opts.User),
                               .Stderr = errors.get()})
           : base::Result<base::Process>(port.error());
  if (!master) {
    cancel();
    base::IgnoreError((*tunnel)->Close());
    RemoveAll(dir);
    return master.error();
  }
  started = true;
  auto service = std::make_unique<ForwardService>(
      admincore::TunnelInfo{.Mode = "owner-ssh", .Listen = bound, .Target = std::string(target)},
      fctx, cancel);
  service->Run(client, std::move(*master), std::move(*tunnel), dir, errors, request_id, opts.Guard);

  // Derived from the forward's context, so the checks end at their own limit or with the forward,
  // whichever is first.
  auto [check_ctx, check_cancel] = base::WithTimeout(fctx, check_limit);
  base::ScopeExit end_check([&] { check_cancel(); });
  for (;;) {
    if (MasterAnswers(check_ctx, control, opts.User)) {
      // Set before the service is returned; from here a normal end is recorded as completed.
      service->ready = true;
      return std::unique_ptr<admincore::ManagedTunnel>(std::move(service));
    }
    if (service->master_exited) {
      // Lets the supervisor finish the teardown and the record before the error is returned.
      base::IgnoreError(service->Wait());
      return base::Errorf(
          "owner-forward-unavailable: check SSH host pin, public-key access and forwarding "
          "policy: %s",
          errors->Text());
    }
    // A master that exited on its own also ends the checks (its
    // supervisor ends the forward's context): that is reported as its exit.
    if (check_ctx.WaitFor(kMasterCheckEvery) && !service->master_exited) {
      const std::optional<base::Error> why = check_ctx.Err();
      cancel();
      base::IgnoreError(service->Wait());
      const std::string tail = errors->Text();
      // What ssh wrote explains more than a timeout does, unless the caller's own context ended;
      // then that is the reason given.
      if (!tail.empty() && !ctx.Done()) {
        return base::Errorf("owner-forward-unavailable: %s", tail);
      }
      return base::Errorf(
          "owner-forward-unavailable: authentication or forwarding setup timed out: %w",
          why.value_or(base::ErrContextDeadline));
    }
  }
}

// The order of the tests is the policy: an exact target stays with the agent even when owner
// access is enabled, and only other targets use the owner's rights.
base::Result<ForwardRoute> forwardRoute(const admincore::Client& client, std::string_view listen,
                                        std::string_view target, const ForwardOptions& opts) {
  TRY(forwardAddresses(listen, target));
  const std::vector<admincore::DeviceView> devices = TRY(client.Devices());
  const admincore::Config cfg = client.Config();
  auto device = std::find_if(devices.begin(), devices.end(), [&](const admincore::DeviceView& d) {
    return d.Subject == cfg.AgentSubject && d.Instance == cfg.AgentInstance;
  });
  if (device == devices.end()) {
    return base::Error("device_not_paired: exact Agent identity is missing");
  }
  const auto& targets = device->ExactTargets;
  if (!opts.Enabled || std::find(targets.begin(), targets.end(), target) != targets.end()) {
    return ForwardRoute{.Mode = "agent"};
  }
  // Without an owner account the forward goes through sshd, so the device must list the SSH target
  // that StartForward tunnels to.
  if (device->OwnerAccount.empty()) {
    if (std::find(targets.begin(), targets.end(), kOwnerSSHTarget) == targets.end()) {
      return base::Error(
          "owner-unavailable: Agent-approved Owner SSH target 127.0.0.1:22 is required");
    }
    return ForwardRoute{.Mode = "owner-ssh"};
  }
  if (device->Status != "paired" || device->AuthorizationKind == "delegation") {
    return base::Error(
        "native-owner-forward-unavailable: an active direct Owner pairing is required");
  }
  return ForwardRoute{.Mode = "owner-native", .OwnerAccount = device->OwnerAccount};
}

base::Result<std::unique_ptr<admincore::ManagedTunnel>> StartTunnel(
    const base::Context& ctx, const admincore::Client& client, std::string_view listen,
    std::string_view target, base::Duration duration, const ForwardOptions& opts) {
  const ForwardRoute route = TRY(forwardRoute(client, listen, target, opts));
  if (route.Mode == "owner-ssh") {
    return StartForward(ctx, client, listen, target, duration, opts, kMasterCheckLimit);
  }
  if (route.Mode == "owner-native") {
    return startNativeForward(ctx, client, listen, target, duration, opts, route.OwnerAccount);
  }
  // Only the "agent" mode is left here, a plain device tunnel without ssh.
  std::unique_ptr<admincore::TunnelService> t =
      TRY(client.StartTunnel(ctx, listen, target, duration));
  return std::unique_ptr<admincore::ManagedTunnel>(std::move(t));
}

}  // namespace quarrix::ownerssh
