// The remote view component: the checks, service probe, connection file and
// native client launch of a remote desktop opened through a loopback
// tunnel. The console never speaks the desktop protocol itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace quarrix::remoteview {

// How long a probe may take, and a client launch.
inline constexpr base::Duration kProbeLimit = std::chrono::seconds(20);
inline constexpr base::Duration kLaunchLimit = std::chrono::seconds(8);

// "127.0.0.1:<port>" for a protocol ("rdp" or "vnc") and port (1..65535).
base::Result<std::string> Target(std::string_view protocol, int64_t port);

// Checks that a service of the protocol answers at the loopback address:
// a known RFB banner, or an RDP server that negotiates TLS or CredSSP.
base::Status Probe(const base::Context& ctx, std::string_view protocol,
                   std::string_view listen);

// The RDP connection file's content for the loopback address.
base::Result<std::string> RDPFile(std::string_view listen);

// A native client: its identifier (a bundle identifier on macOS, the
// program's name elsewhere) and the program that launches it.
struct Client {
  std::string ID;
  std::string Launcher;

  // The launcher's arguments for the session.
  base::Result<std::vector<std::string>> Arguments(std::string_view protocol,
                                                   std::string_view listen,
                                                   std::string_view launch_file) const;
  // Launches the client (at most kLaunchLimit).
  base::Status Open(std::string_view protocol, std::string_view listen,
                    std::string_view launch_file) const;
};

// The client of this system for the protocol.
base::Result<Client> Find(std::string_view protocol);

}  // namespace quarrix::remoteview
