// Debian's OpenSSH server, run by a test or benchmark on 127.0.0.1 with its
// own host key, client key and configuration. It listens on a port the
// kernel picks (unless told one) and starts one `sshd -i` per accepted
// connection, so no port is guessed; everything goes when the object does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace quarrix::testing {

inline constexpr const char* kSshdBinary = "/usr/sbin/sshd";
inline constexpr const char* kSshKeygenBinary = "/usr/bin/ssh-keygen";

// Returned by Start where the OpenSSH server is not installed; callers skip.
extern const base::Error ErrNoSshd;

class Sshd {
 public:
  // sftp_subsystem is the server's "Subsystem sftp" command: its built-in
  // server by default, or a program (Debian's sftp-server, our own). port 0
  // lets the kernel pick; a fixed one only in a network namespace of the
  // test's own.
  static base::Result<std::unique_ptr<Sshd>> Start(std::string sftp_subsystem = "internal-sftp",
                                                   uint16_t port = 0);
  ~Sshd();  // stops the listener and every session it started
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  uint16_t Port() const { return port_; }
  // The account the client key logs in to (the running user).
  const std::string& User() const { return user_; }
  // Options for ssh and scp that reach this server with the client key and
  // trust only its host key, without asking anything.
  std::vector<std::string> ClientOptions() const;
  // "user@127.0.0.1".
  std::string Target() const;
  std::string Log() const;
  // The private key the server accepts, for an agent to hold.
  std::string ClientKeyPath() const { return dir_ + "/client_key"; }
  // A known_hosts line pinning the server's host key under alias.
  std::string KnownHostsLine(std::string_view alias) const;
  // This run's private folder (keys, configuration, log).
  const std::string& Dir() const { return dir_; }
  // NAME=value entries every session started from now on gets (a PATH
  // with test tools first, say); replaces the previous set.
  base::Status SetEnv(const std::vector<std::string>& vars);

  // scp of one file to or from a path on this server (the same machine);
  // the server's log is in the error.
  base::Status ScpUpload(const std::string& local, const std::string& remote) const;
  base::Status ScpDownload(const std::string& remote, const std::string& local) const;

 private:
  Sshd() = default;
  void AcceptLoop(std::stop_token stop);
  void Reap(bool kill_all);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string dir_;
  std::string user_;
  std::string config_;  // without the SetEnv line
  std::mutex mu_;
  std::vector<pid_t> children_;
  std::jthread acceptor_;
};

}  // namespace quarrix::testing
