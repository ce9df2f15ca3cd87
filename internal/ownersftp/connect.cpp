/*
 * Builds and tears down the connection behind a Client: a loopback tunnel to the device's SSH
 * port, an ssh process that connects through it, and an SFTP session on that process's standard
 * streams. ConnectAs wraps the device client as a tunnel starter and ConnectThrough runs the steps
 * in that order, undoing the earlier ones when a later one fails. One cancellable context spans
 * them all, so cancelling it ends the whole chain. StartSSH and OpenSession are separate steps so
 * that a second session can be opened over a standing tunnel.
 */
#include <mutex>
#include <optional>

#include "internal/adminconfig/adminconfig.h"
#include "internal/base/conn.h"
#include "internal/base/process.h"
#include "internal/base/scope.h"
#include "internal/ownersftp/steps.h"

namespace quarrix::ownersftp {

namespace {

// Port 0 lets the system pick a free port; the real one is read back from the tunnel's Info.
constexpr std::string_view kLoopbackAny = "127.0.0.1:0";
constexpr std::string_view kDeviceSSH = "127.0.0.1:22";

}  // namespace

// The options replace the user's configuration, so no proxy, shared connection or agent forwarding
// from it can apply. Each tunnel listens on its own port, so the host key is looked up under the
// alias instead of the address. BatchMode makes ssh fail where it would otherwise prompt, and -s
// makes "sftp" a subsystem name instead of a command. ConnectThrough checks alias and user before
// they get here.
std::vector<std::string> SSHArgs(std::string_view alias, std::string_view user, uint16_t port) {
  // clang-format off
  return {"-F", "/dev/null",
          "-T",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "BatchMode=yes",
          "-o", "ForwardAgent=no",
          "-o", "HostKeyAlias=" + std::string(alias),
          "-o", "HostName=127.0.0.1",
          "-o", "ProxyCommand=none",
          "-o", "ProxyJump=none",
          "-o", "ControlPath=none",
          "-o", "ConnectTimeout=15",
          "-p", std::to_string(port),
          "-s",
          std::string(user) + "@127.0.0.1",
          "sftp"};
  // clang-format on
}

SSHSession::~SSHSession() {
  // The session's abort stops the process and closes this side, so its
  // reader returns; then the process is reaped.
  session.reset();
  // Cancel and close come before the wait, which could otherwise block on an ssh that is still
  // running.
  cancel();
  if (conn) base::IgnoreError(conn->Close());
  if (proc) base::IgnoreError(proc->Wait());
}

base::Result<std::unique_ptr<SSHSession>> StartSSH(const base::Context& ctx, std::string_view alias,
                                                   std::string_view user, uint16_t port) {
  auto s = std::make_unique<SSHSession>();
  auto [pctx, pcancel] = base::WithCancel(ctx);
  // Set before the first step that can fail, because the destructor calls cancel unconditionally,
  // even for a half-built session.
  s->cancel = pcancel;
  auto [conn, child] = TRY(base::ChildPipe());
  s->conn = std::move(conn);
  // Standard error is discarded.
  s->proc.emplace(TRY(base::Process::Start(pctx, base::Command{.Path = "ssh",
                                                               .Args = SSHArgs(alias, user, port),
                                                               .StdinFd = child.Get(),
                                                               .StdoutFd = child.Get()})));
  return s;
}

base::Status OpenSession(const base::Context& ctx, SSHSession& ssh) {
  sftp::Options opts;
  // The abort holds a plain pointer to the connection, which is why the destructor drops the
  // session while the connection still exists.
  opts.Abort = [c = ssh.cancel, conn = ssh.conn.get()] {
    c();
    base::IgnoreError(conn->Close());
  };
  ssh.session = TRY(sftp::Session::Open(ctx, *ssh.conn, *ssh.conn, std::move(opts)));
  return base::Ok();
}

Client::Client(std::unique_ptr<State> s) : s_(std::move(s)) {}

Client::~Client() { Close(); }

void Client::Close() {
  // Close can be called from several threads and again by the destructor; the steps run once, and
  // a caller that arrives meanwhile waits for them.
  std::call_once(s_->once, [this] {
    State& st = *s_;
    // Stops the process and the tunnel; what an operation on another
    // thread still holds fails, and is released with the Client.
    st.cancel();
    // The session is closed but not destroyed, so Protocol and Broken can still use it afterwards.
    if (st.ssh->session) st.ssh->session->Close();
    if (st.ssh->conn) base::IgnoreError(st.ssh->conn->Close());
    if (st.ssh->proc) base::IgnoreError(st.ssh->proc->Wait());
    // Emptied so that the SSHSession destructor does not wait for the same process again.
    st.ssh->proc.reset();
    base::IgnoreError(st.tunnel->Close());
  });
}

sftp::Session& Client::Protocol() { return *s_->ssh->session; }
const base::Context& Client::SessionContext() const { return s_->ctx; }

// The context covers Close and the 30-minute limit, and the session's own error covers a
// connection that failed earlier.
bool Client::Broken() const {
  return s_->ctx.Err().has_value() || s_->ssh->session->Err().has_value();
}

base::Result<std::unique_ptr<Client>> ConnectThrough(const base::Context& ctx,
                                                     const TunnelStarter& start_tunnel,
                                                     std::string_view alias, std::string_view user,
                                                     bool windows) {
  if (!adminconfig::ValidOwnerUser(user)) return base::Error("invalid Owner SSH user");
  if (!adminconfig::ValidOwnerHostAlias(alias)) return base::Error("invalid SSH host alias");
  // This context lives on in the Client and limits the whole session, connecting included.
  auto [sctx, scancel] = base::WithTimeout(ctx, kSessionLifetime);
  // Bounds only the connecting: stopped on every way out of here.
  auto [tctx, tcancel] = base::WithTimeout(base::Context::Background(), kConnectTimeout);
  // If connecting takes longer than 35 seconds, this cancels the session context, and the step in
  // progress fails.
  auto timer = tctx.AfterFunc([c = scancel] { c(); });
  base::ScopeExit stop_timer([&, c = tcancel] {
    // Stop has to come before the cancel: cancelling first would fire the callback and end the
    // session that was just opened.
    timer.Stop();
    c();
  });

  auto tunnel = start_tunnel(sctx, kLoopbackAny, kDeviceSSH, kSessionLifetime);
  if (!tunnel) {
    scancel();
    return tunnel.error();
  }
  // Works on the tunnel while this function still owns it, so it must not be called after the move
  // into the state.
  const auto close_tunnel = [&] {
    scancel();
    base::IgnoreError((*tunnel)->Close());
  };
  auto hostport = base::SplitHostPort((*tunnel)->Info().Listen);
  if (!hostport) {
    close_tunnel();
    return hostport.error();
  }
  const int port = std::atoi(hostport->second.c_str());
  if (port <= 0 || port > 65535) {
    close_tunnel();
    return base::Errorf("tunnel listens on %q", (*tunnel)->Info().Listen);
  }
  auto ssh = StartSSH(sctx, alias, user, static_cast<uint16_t>(port));
  if (!ssh) {
    close_tunnel();
    return ssh.error();
  }
  if (auto st = OpenSession(sctx, **ssh); !st) {
    close_tunnel();
    ssh->reset();  // waits for the process
    return base::Errorf(
        "Owner SFTP unavailable: check SSH host pin, %s public-key access and SFTP subsystem: %w",
        user, st.error());
  }
  // Nothing below returns an error, so ownership can now pass to the state without any undoing.
  auto st = std::make_unique<Client::State>();
  st->windows = windows;
  st->ctx = sctx;
  st->cancel = scancel;
  st->tunnel = std::move(*tunnel);
  st->alias = alias;
  st->user = user;
  st->port = static_cast<uint16_t>(port);
  st->ssh = std::move(*ssh);
  return std::unique_ptr<Client>(new Client(std::move(st)));
}

base::Result<std::unique_ptr<Client>> Client::ConnectAs(const base::Context& ctx,
                                                        const admincore::Client& device,
                                                        std::string_view alias,
                                                        std::string_view user, bool windows) {
  // The reference to device is used only while ConnectThrough runs, since the starter is not kept.
  const TunnelStarter start =
      [&device](const base::Context& c, std::string_view listen, std::string_view target,
                base::Duration d) -> base::Result<std::unique_ptr<admincore::ManagedTunnel>> {
    return TRY(device.StartTunnel(c, listen, target, d));
  };
  return ConnectThrough(ctx, start, alias, user, windows);
}

}  // namespace quarrix::ownersftp
