// Steps shared by the package's files and its tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/tunnel_service.h"
#include "internal/base/conn.h"
#include "internal/base/process.h"
#include "internal/ownersftp/ownersftp.h"
#include "internal/sftp/sftp.h"

namespace quarrix::ownersftp {

// Opens the loopback tunnel to the device's SSH port, as the device
// client's StartTunnel does.
using TunnelStarter = std::function<base::Result<std::unique_ptr<admincore::ManagedTunnel>>(
    const base::Context& ctx, std::string_view listen, std::string_view target,
    base::Duration duration)>;

// ConnectAs over any tunnel starter.
base::Result<std::unique_ptr<Client>> ConnectThrough(const base::Context& ctx,
                                                     const TunnelStarter& tunnel,
                                                     std::string_view alias, std::string_view user,
                                                     bool windows);

// One `ssh -s ... sftp` process and the SFTP session on its streams.
struct SSHSession {
  base::CancelFunc cancel;  // stops the process
  std::unique_ptr<base::Conn> conn;
  std::optional<base::Process> proc;
  std::unique_ptr<sftp::Session> session;
  ~SSHSession();
};

// Starts `ssh` under ctx (which stops it when it ends) to the tunnel's port.
base::Result<std::unique_ptr<SSHSession>> StartSSH(const base::Context& ctx, std::string_view alias,
                                                   std::string_view user, uint16_t port);
// Opens the SFTP session on the started process.
base::Status OpenSession(const base::Context& ctx, SSHSession& ssh);

struct Client::State {
  bool windows = false;
  base::Context ctx;  // the session's: 30 minutes at most
  base::CancelFunc cancel;
  std::unique_ptr<admincore::ManagedTunnel> tunnel;
  std::string alias, user;
  uint16_t port = 0;
  std::unique_ptr<SSHSession> ssh;
  std::once_flag once;
  mutable std::mutex leftMu;
  std::vector<std::string> leftovers;  // leftMu
};

// The `ssh` arguments after the program name.
std::vector<std::string> SSHArgs(std::string_view alias, std::string_view user, uint16_t port);

}  // namespace quarrix::ownersftp
