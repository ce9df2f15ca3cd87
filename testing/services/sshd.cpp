/*
 * Runs real OpenSSH servers on loopback for tests. Start builds a temporary directory with fresh
 * keys, a config and a known_hosts file, opens the listening socket and starts a thread in
 * AcceptLoop, which spawns one sshd per connection. ClientOptions, Target and the scp helpers let
 * a client reach it using only files from that directory. Spawned processes add their errors to
 * one log, which Log returns. The destructor stops the thread, kills the remaining servers and
 * removes the directory.
 */
#include "testing/services/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/files.h"

extern char** environ;

namespace quarrix::testing {

// A value of its own lets a caller tell a missing server from one that failed to start.
constinit const base::Error ErrNoSshd{base::Sentinel{}, "OpenSSH server not installed"};

namespace {

// stdin and stdout are `io` (or /dev/null), stderr appends to log.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log,
                          int io = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (io >= 0) {
    // The copies made by dup2 stay open in the new program, while the original descriptor is
    // closed there by its close-on-exec flag.
    posix_spawn_file_actions_adddup2(&fa, io, 0);
    posix_spawn_file_actions_adddup2(&fa, io, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  // The pointers borrow from argv, which must stay unchanged until the spawn; the list has to end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The program is taken as a path, without a PATH search, and an error comes back as the result,
  // not in errno.
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Errorf("spawn %s: %w", argv[0], base::ErrnoError(rc));
  return pid;
}

base::Status Run(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = TRY(Spawn(argv, log));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status: an exit code of 1 shows as 256.
    return base::Errorf("%s failed with status %d", argv[0], status);
  }
  return base::Ok();
}

base::Result<std::string> ReadText(const std::string& path) {
  std::ifstream f(path);
  if (!f) return base::PathError("open", path, errno);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// On an early error return the unique_ptr destroys the half-built object, and its destructor
// clears up what exists so far.
base::Result<std::unique_ptr<Sshd>> Sshd::Start(std::string sftp_subsystem, uint16_t port) {
  if (access(kSshdBinary, X_OK) != 0) return ErrNoSshd;
  std::unique_ptr<Sshd> s(new Sshd());
  char tmpl[] = "/tmp/quarrix-sshd-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Errorf("sshd: mkdtemp: %w", base::ErrnoError(errno));
  s->dir_ = tmpl;
  const std::string log = s->dir_ + "/log";
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr) return base::Error("sshd: the running user has no account entry");
  s->user_ = pw->pw_name;
  // The server's privilege separation directory.
  if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    return base::Errorf("sshd: mkdir /run/sshd: %w", base::ErrnoError(errno));
  }
  for (const char* key : {"host_key", "client_key"}) {
    TRY(Run({kSshKeygenBinary, "-q", "-t", "ed25519", "-N", "", "-C", "quarrix-test", "-f",
             s->dir_ + "/" + key},
            log));
  }
  const std::string client_pub = TRY(ReadText(s->dir_ + "/client_key.pub"));
  const std::string host_pub = TRY(ReadText(s->dir_ + "/host_key.pub"));
  {
    std::ofstream f(s->dir_ + "/authorized_keys");
    f << client_pub;
  }
  // Kept as the base text that SetEnv extends. Login works by key alone and only for the running
  // user. StrictModes is off so that sshd does not refuse the key file over the modes or owners of
  // the directories above it.
  s->config_ = "HostKey " + s->dir_ + "/host_key\n" + "AuthorizedKeysFile " + s->dir_ +
               "/authorized_keys\n" + "StrictModes no\nUsePAM no\nPasswordAuthentication no\n" +
               "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n" +
               "PermitRootLogin prohibit-password\nPidFile none\nLogLevel ERROR\n" +
               "AllowUsers " + s->user_ + "\nSubsystem sftp " + sftp_subsystem + "\n";
  // Writes the first config file; it must exist before the acceptor starts, as every spawned sshd
  // reads it.
  TRY(s->SetEnv({}));

  s->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return base::Errorf("sshd: socket: %w", base::ErrnoError(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof(addr);
  // With port 0 the kernel picks a free port, and getsockname reads it back. The socket listens
  // before Start returns, so a client may connect at once and waits in the queue until it is
  // accepted.
  if (bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(s->listen_fd_, 16) != 0 ||
      getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Errorf("sshd: listen on loopback: %w", base::ErrnoError(errno));
  }
  s->port_ = ntohs(addr.sin_port);
  {
    // Only the host key is trusted, under the address and port ssh sees.
    std::istringstream in(host_pub);
    // The public key line is type, key and comment; only the first two belong in known_hosts.
    std::string type, key;
    in >> type >> key;
    std::ofstream f(s->dir_ + "/known_hosts");
    f << "[127.0.0.1]:" << s->port_ << " " << type << " " << key << "\n";
  }
  if (pipe2(s->wake_, O_CLOEXEC) != 0) {
    return base::Errorf("sshd: pipe: %w", base::ErrnoError(errno));
  }
  // Started last, because the loop uses the directory, the socket and the pipe set up above. The
  // raw pointer holds because the object stays in place on the heap and its destructor joins the
  // thread.
  s->acceptor_ = std::jthread([p = s.get()](std::stop_token stop) { p->AcceptLoop(stop); });
  return s;
}

void Sshd::AcceptLoop(std::stop_token stop) {
  const std::string log = dir_ + "/log";
  const std::string config = dir_ + "/sshd_config";
  while (!stop.stop_requested()) {
    // The wait has no timeout, and a stop request alone would not end it; the pipe is there so
    // that the destructor can.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One server process per connection, speaking on the socket itself.
    auto pid = Spawn({kSshdBinary, "-i", "-e", "-f", config}, log, fd);
    // The child has its own copies. If this one stayed open, the client would not see the
    // connection end when its server exits.
    close(fd);
    // Collecting finished servers at each new connection keeps dead processes from piling up over
    // a long test.
    Reap(false);
    if (pid) {
      std::lock_guard lk(mu_);
      children_.push_back(*pid);
    }
  }
}

// Without kill_all it takes only children that have already ended: WNOHANG returns 0 for a running
// one, which is kept. With it, each is killed and waited for, so none is left when the call
// returns.
void Sshd::Reap(bool kill_all) {
  std::lock_guard lk(mu_);
  std::vector<pid_t> left;
  for (pid_t pid : children_) {
    if (kill_all) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    } else if (waitpid(pid, nullptr, WNOHANG) != pid) {
      left.push_back(pid);
    }
  }
  children_ = std::move(left);
}

// The order matters. The thread is joined first, so no child can be added after the final Reap and
// nobody polls the descriptors being closed; the directory goes last, once no server uses it.
Sshd::~Sshd() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    const char b = 0;
    base::IgnoreError(
        base::WriteFd(wake_[1], base::ByteView(reinterpret_cast<const uint8_t*>(&b), 1)));
    acceptor_.join();
  }
  Reap(true);
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// The user's own ssh config and known hosts are kept out, and BatchMode makes ssh fail instead of
// prompting. The port is given as an option because ssh and scp use different letters for it.
std::vector<std::string> Sshd::ClientOptions() const {
  return {"-F", "/dev/null",
          "-i", dir_ + "/client_key",
          "-o", "IdentitiesOnly=yes",
          "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts",
          "-o", "GlobalKnownHostsFile=/dev/null",
          "-o", "LogLevel=ERROR",
          "-o", "Port=" + std::to_string(port_)};
}

// Each call starts again from config_, so it replaces the earlier variables, and an empty list
// removes them. A=1 and B=2 give the line SetEnv "A=1" "B=2". Connections already running keep
// what they had.
base::Status Sshd::SetEnv(const std::vector<std::string>& vars) {
  std::string text = config_;
  if (!vars.empty()) {
    text += "SetEnv";
    for (const std::string& v : vars) {
      // Either character would end the quoted entry early and spill the rest into the config.
      if (v.find_first_of("\"\n") != std::string::npos) {
        return base::Error("sshd: SetEnv entries take no quote or newline");
      }
      text += " \"" + v + "\"";
    }
    text += "\n";
  }
  // Each connection's server reads the file anew: replaced whole, never
  // seen half written.
  return base::WriteFileAtomic(dir_ + "/sshd_config", base::AsBytes(text), {.mode = 0600});
}

std::string Sshd::Target() const { return user_ + "@127.0.0.1"; }

base::Status Sshd::ScpUpload(const std::string& local, const std::string& remote) const {
  std::vector<std::string> argv{"/usr/bin/scp", "-q"};
  for (auto& o : ClientOptions()) argv.push_back(o);
  argv.push_back(local);
  argv.push_back(Target() + ":" + remote);
  // scp writes its errors to the shared log, so the message carries the whole log, earlier entries
  // included.
  if (auto st = Run(argv, dir_ + "/log"); !st) return base::Errorf("%w: %s", st.error(), Log());
  return base::Ok();
}

base::Status Sshd::ScpDownload(const std::string& remote, const std::string& local) const {
  std::vector<std::string> argv{"/usr/bin/scp", "-q"};
  for (auto& o : ClientOptions()) argv.push_back(o);
  argv.push_back(Target() + ":" + remote);
  argv.push_back(local);
  if (auto st = Run(argv, dir_ + "/log"); !st) return base::Errorf("%w: %s", st.error(), Log());
  return base::Ok();
}

// For a client that knows the server under another name than its address. If the key file cannot
// be read, the type and key are left empty.
std::string Sshd::KnownHostsLine(std::string_view alias) const {
  std::istringstream in(ReadText(dir_ + "/host_key.pub").value_or(""));
  std::string type, key;
  in >> type >> key;
  return std::string(alias) + " " + type + " " + key + "\n";
}

std::string Sshd::Log() const { return ReadText(dir_ + "/log").value_or(""); }

}  // namespace quarrix::testing
