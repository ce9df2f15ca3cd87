// The endpoint file and the socket it names.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/aiauth/internal.h"
#include "internal/aiauth/server.h"
#include "internal/base/sys/sys.h"
#include "internal/base/unix_conn.h"

namespace quarrix::aiauth {

namespace {

constexpr size_t kMaxEndpointBytes = 4096;
// On common platforms sun_path holds 104 or 108 bytes with its terminating NUL. The longest path
// localEndpoint accepts is 99 bytes, which fits either size.
constexpr size_t kMaxSocketPath = 100;

// The socket lives beside the endpoint file, so /s/endpoint.json gives /s/access.sock.
// localEndpoint and readEndpoint both derive the path here, and readEndpoint depends on the two
// agreeing.
std::string SocketIn(std::string_view endpoint_path) {
  return base::JoinPath(base::DirName(endpoint_path), "access.sock");
}

}  // namespace

base::Result<std::string> EndpointPath() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like an unset one, since joining onto it would not give a path inside
  // a home directory.
  if (home == nullptr || *home == '\0') return base::Error("$HOME is not defined");
  return base::JoinPath(base::JoinPath(home, ".quarrix-ai"), "endpoint.json");
}

base::Result<Endpoint> localEndpoint(std::string_view endpoint_path) {
  std::string path = SocketIn(endpoint_path);
  if (!path.starts_with('/') || path.size() >= kMaxSocketPath) {
    return base::Error(
        "AI authorization needs an absolute private socket path shorter than 100 bytes; choose a "
        "shorter state directory");
  }
  return Endpoint{"unix", std::move(path)};
}

// The address in the file is not free to choose: a unix address must equal the path derived from
// the file's own location, and a tcp address must be on 127.0.0.1.
base::Result<Endpoint> readEndpoint(std::string_view endpoint_path) {
  base::Bytes data = TRY(readPrivate(endpoint_path, kMaxEndpointBytes));
  Endpoint e;
  TRY(StrictJSON(data, e));
  if (e.Network == "unix") {
    if (e.Address != SocketIn(endpoint_path)) return base::Error("invalid AI socket");
    struct stat st {};
    // lstat does not follow links, so a symlink at this path fails the S_ISSOCK test even if it
    // leads to a socket. Mode 0600 passes; 0660 leaves 060 after the mask and is refused.
    if (::lstat(e.Address.c_str(), &st) != 0) return base::PathError("lstat", e.Address, errno);
    if (!S_ISSOCK(st.st_mode) || (st.st_mode & 077) != 0) return base::Error("unsafe AI socket");
    return e;
  }
  if (e.Network == "tcp") {
    const size_t colon = e.Address.rfind(':');
    if (colon == std::string::npos || e.Address.substr(0, colon) != "127.0.0.1" ||
        colon + 1 == e.Address.size()) {
      return base::Error("AI service must be loopback only");
    }
    return e;
  }
  // A named pipe is never this platform's own endpoint.
  if (e.Network == "npipe") return base::Error("invalid AI named pipe");
  return base::Error("invalid AI transport");
}

base::Result<base::UniqueFd> listenEndpoint(const Endpoint& e) {
  if (e.Network != "unix") return base::Error("AI authorization must listen on a private Unix socket");
  struct sockaddr_un addr {};
  // Equality is refused too, because the path needs one byte for its NUL. The zeroed addr supplies
  // that byte after the memcpy.
  if (e.Address.size() >= sizeof addr.sun_path) {
    return base::PathError("listen", e.Address, ENAMETOOLONG);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, e.Address.data(), e.Address.size());
  base::UniqueFd fd(base::sys::StreamSocket(AF_UNIX));
  if (!fd.Valid()) return base::PathError("socket", e.Address, errno);
  // bind creates the socket file and fails if the path already exists; nothing in this function
  // removes a leftover one.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::PathError("bind", e.Address, errno);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    // bind has already created the file, so a failed listen must remove it. errno is saved first
    // because unlink may overwrite it.
    const int err = errno;
    ::unlink(e.Address.c_str());
    return base::PathError("listen", e.Address, err);
  }
  return fd;
}

base::Result<std::unique_ptr<base::Conn>> dialEndpoint(const base::Context& ctx,
                                                       const Endpoint& e) {
  if (e.Network == "unix") {
    std::unique_ptr<base::Conn> c = TRY(base::DialUnix(ctx, e.Address));
    return c;
  }
  if (e.Network == "tcp") return base::DialTCP(ctx, e.Address);
  return base::Error("unsupported AI transport");
}

}  // namespace quarrix::aiauth
