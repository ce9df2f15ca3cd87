/*
 * Builds throwaway network namespaces by running the ip, sysctl and nft tools as child processes.
 * Run waits for a command and turns a failure into an error with its output, while Start leaves
 * the process running and keeps its pid. The lab remembers the namespaces and processes it made,
 * and the destructor ends the processes first and then deletes the namespaces. Foreground commands
 * share one log file, so a lab is meant for one thread at a time.
 */
#include "testing/services/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"

extern char** environ;

namespace quarrix::testing {
namespace {

base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order in the child: stdout must already point at the log when stderr is
  // copied from it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // The pointers borrow argv's strings, which stay alive until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return base::Errorf("spawn %s: %w", argv[0], base::ErrnoError(rc));
  return pid;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

base::Status Run(const std::vector<std::string>& argv, const std::string& log) {
  auto pid = TRY(Spawn(argv, log));
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  // Each spawn truncates its log, so the text is this command's output alone.
  return base::Errorf("%s: %s", cmd, ReadAll(log));
}

}  // namespace

base::Result<std::unique_ptr<NetnsLab>> NetnsLab::Make() {
  std::unique_ptr<NetnsLab> lab(new NetnsLab());
  // The pid keeps test processes apart. Two labs in one process would share the prefix, and the
  // second probe would clash with the first.
  lab->prefix_ = base::Sprintf("qx%d", static_cast<int>(getpid()));
  char tmpl[] = "/tmp/quarrix-netns-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return base::ErrnoError(errno);
  // Only the unique name is needed; Spawn opens the file again by path.
  close(fd);
  lab->log_ = tmpl;
  // Probe: a namespace that cannot be made means the test must skip.
  TRY(lab->Add("probe"));
  return lab;
}

NetnsLab::~NetnsLab() {
  for (pid_t p : processes_) {
    kill(p, SIGTERM);
    // Reaps the child and blocks until it has really ended, so a started program must exit on
    // SIGTERM.
    waitpid(p, nullptr, 0);
  }
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    (void)Run({"ip", "netns", "delete", *it}, log_);
  }
  for (size_t i = 0; i < processes_.size(); ++i) unlink((log_ + "." + std::to_string(i)).c_str());
  if (!log_.empty()) unlink(log_.c_str());
}

base::Result<std::string> NetnsLab::Add(std::string_view short_name) {
  const std::string name = prefix_ + "-" + std::string(short_name);
  TRY(Run({"ip", "netns", "add", name}, log_));
  // Recorded before loopback is set up, so the destructor deletes the namespace even if that step
  // fails.
  namespaces_.push_back(name);
  TRY(Exec(name, {"ip", "link", "set", "lo", "up"}));
  return name;
}

base::Status NetnsLab::Link(const std::string& ns_a, const std::string& addr_a,
                            const std::string& ns_b, const std::string& addr_b) {
  const int n = ++links_;
  // Interface names stay below 16 bytes; they live only inside the namespaces.
  const std::string a = base::Sprintf("va%d", n), b = base::Sprintf("vb%d", n);
  // Creates the peer directly inside ns_b. The counter makes the names unique across links: the
  // first pair is va1 and vb1, the next va2 and vb2.
  TRY(Run({"ip", "-n", ns_a, "link", "add", a, "type", "veth", "peer", "name", b, "netns", ns_b},
          log_));
  TRY(Exec(ns_a, {"ip", "addr", "add", addr_a, "dev", a}));
  TRY(Exec(ns_b, {"ip", "addr", "add", addr_b, "dev", b}));
  TRY(Exec(ns_a, {"ip", "link", "set", a, "up"}));
  return Exec(ns_b, {"ip", "link", "set", b, "up"});
}

base::Status NetnsLab::Exec(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full{"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return Run(full, log_);
}

base::Status NetnsLab::Start(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full{"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  // Each background process has its own log, numbered by its place in processes_, which the
  // destructor uses to remove it. Success means only that the process was spawned, not that it is
  // ready.
  auto pid = TRY(Spawn(full, log_ + "." + std::to_string(processes_.size())));
  processes_.push_back(pid);
  return base::Ok();
}

base::Status NetnsLab::Masquerade(const std::string& ns, const std::string& outside_cidr) {
  TRY(Exec(ns, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
  TRY(Exec(ns, {"nft", "add", "table", "ip", "nat"}));
  // Table, chain and rule must be added in this order, as each refers to the one before.
  TRY(Exec(ns, {"nft", "add", "chain", "ip", "nat", "post",
                "{ type nat hook postrouting priority 100 ; }"}));
  return Exec(
      ns, {"nft", "add", "rule", "ip", "nat", "post", "ip", "daddr", outside_cidr, "masquerade"});
}

base::Status NetnsLab::Enter(const std::string& ns) {
  // The directory where "ip netns add" puts a handle for each named namespace.
  const std::string path = "/run/netns/" + ns;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  const int rc = setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno. The thread stays in the namespace after the
  // descriptor is closed.
  const int e = errno;
  close(fd);
  if (rc != 0) return base::Errorf("setns %s: %w", ns, base::ErrnoError(e));
  return base::Ok();
}

}  // namespace quarrix::testing
