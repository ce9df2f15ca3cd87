/*
 * Sets up a test console in steps that share one folder: a loopback relay writes its token and CA,
 * a client is configured from those files, and a device pairs with it by passing files.
 * StartConsole chains the relay, the configuration and the client's identity; PairDevice needs
 * such a client, and ServeOnRelay the same relay, route and token. The remaining functions change
 * the process's own surroundings with namespaces, mounts and PATH, and EnterRelayHost refuses to
 * work until the process has its own mount namespace. Most failures come back through TRY, while
 * EnterPrivateHome answers with an empty string.
 */
#include "tests/rig/console_rig.h"

#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "internal/transport/wss/wss.h"
#include "testing/device/pairing.h"

namespace quarrix::testing {

base::Result<std::unique_ptr<Relay>> StartRelay(const std::string& dir,
                                                const std::vector<std::string>& routes,
                                                const std::string& token,
                                                const std::vector<std::string>& dns_names) {
  RelayOptions opts;
  opts.dns_names = dns_names;
  // One token opens every route, so a test tells devices apart by route, not by token.
  for (const std::string& r : routes) opts.tokens[r] = token;
  std::unique_ptr<Relay> relay = TRY(Relay::Start(opts));
  // Written only once the relay runs, because the CA is read from the started relay. ConsoleConfig
  // names these same two files, so a changed name has to change there too.
  TRY(base::WriteFileAtomic(dir + "/token", base::AsBytes(token)));
  TRY(base::WriteFileAtomic(dir + "/relay-ca.pem", base::AsBytes(relay->CAPEM())));
  return relay;
}

// Only composes paths and reads nothing, so the token and CA files matter first when a client uses
// the configuration.
admincore::Config ConsoleConfig(const std::string& dir, const Relay& relay,
                                const std::string& route) {
  admincore::Config c;
  c.StatePath = dir + "/admin/state.json";
  c.KeyDir = dir + "/admin/keys";
  c.KeyStore = "file";
  c.RelayURL = relay.URL();
  c.Route = route;
  c.TokenFile = dir + "/token";
  c.RelayCA = dir + "/relay-ca.pem";
  c.ConnectTimeout = std::chrono::seconds(10);
  return c;
}

base::Result<Console> StartConsole(const std::string& dir, const std::vector<std::string>& routes,
                                   const std::string& route, const std::string& token,
                                   const std::function<void(admincore::Config&)>& adjust) {
  Console c;
  c.relay = TRY(StartRelay(dir, routes, token));
  c.config = ConsoleConfig(dir, *c.relay, route);
  // Runs after the defaults are set and before the client is built, so a change here reaches the
  // client and also stays in the returned config.
  if (adjust) adjust(c.config);
  c.client.emplace(TRY(admincore::New(c.config)));
  TRY(c.client->InitIdentity("console", "fleet"));
  return c;
}

AgentOptions PairedDevice::Options() const {
  AgentOptions o;
  o.identity = identity;
  // Cloned so that the paired device keeps its secrets and can give options for another agent
  // later.
  o.secrets = secrets.Clone();
  o.admin = admin;
  o.faults.grant = GrantOf(grant);
  return o;
}

base::Result<PairedDevice> PairDevice(const admincore::Client& client,
                                      const std::string& exchange_dir, std::string_view subject,
                                      const state::Permission& grant) {
  auto [agent, secrets] = TRY(NewAgentIdentity(subject, "fleet"));
  PairingDeviceOptions opts;
  opts.grant = grant;
  // The device works on a clone because the original secrets move into the result once pairing is
  // done.
  PairingDevice device(agent, secrets.Clone(), opts);
  const std::string x = exchange_dir + "/";
  // The order is fixed, as each step reads what an earlier one wrote: the bundle leads to the
  // request, the request to the response, then the confirmation and the receipt. Console and
  // device take turns, and the first failure ends the exchange.
  TRY(node::WritePublicFile(x + "agent.bundle", TRY(codec::Marshal(device.Agent()))));
  TRY(client.PairingRequest(x + "agent.bundle", x + "request"));
  TRY(device.RespondFile(x + "request", x + "response", base::WallClock::now()));
  TRY(client.PairingConfirm(x + "request", x + "response", x + "confirm"));
  TRY(device.AcknowledgeFile(x + "confirm", x + "receipt"));
  PairedDevice out;
  out.view =
      TRY(client.PairingComplete(x + "request", x + "response", x + "confirm", x + "receipt"));
  // Checked before the dereference below; the console finishing its side does not by itself prove
  // that the device recorded an admin.
  if (!device.PairedAdmin()) return base::Error("the device recorded no admin");
  out.identity = device.Agent();
  out.secrets = std::move(secrets);
  out.admin = *device.PairedAdmin();
  out.grant = grant;
  return out;
}

AgentGrant GrantOf(const state::Permission& grant) {
  return AgentGrant{.owner_account = grant.OwnerAccount,
                    .diagnostic = grant.Diagnostic,
                    .shell = grant.Shell,
                    .file_roots = grant.FileRoots,
                    .tcp_targets = grant.TCPTargets};
}

// Copies field by field, as the secrets need Clone. A field added to AgentOptions has to be added
// here as well, or the copy keeps its default.
AgentOptions CopyOptions(const AgentOptions& options) {
  AgentOptions o;
  o.identity = options.identity;
  o.secrets = options.secrets.Clone();
  o.admin = options.admin;
  o.capabilities = options.capabilities;
  o.offer_direct = options.offer_direct;
  o.offer_lifetime = options.offer_lifetime;
  o.offer_override = options.offer_override;
  o.tls_groups = options.tls_groups;
  o.tls_alpn = options.tls_alpn;
  o.tls_tickets = options.tls_tickets;
  o.faults = options.faults;
  o.handlers = options.handlers;
  return o;
}

std::string EnterPrivateHome() {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return "";
  // mkdtemp writes the final name over the X's, so these have to be writable arrays and not string
  // literals.
  char home[] = "/tmp/quarrix-home-XXXXXX";
  char bin[] = "/tmp/quarrix-bin-XXXXXX";
  if (::mkdtemp(home) == nullptr || ::mkdtemp(bin) == nullptr) return "";
  // The order matters. The new namespace comes first, then every mount is made private, and only
  // then are the folders bound. With shared mounts left in place, the binds would spread to the
  // namespace the process came from.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(home, pw->pw_dir, nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(bin, "/usr/local/bin", nullptr, MS_BIND, nullptr) != 0) {
    return "";
  }
  // The folders go with the process; only this namespace sees them mounted.
  static std::string folders[2];
  // Static, so the exit handler, which captures nothing, can reach them. They are constructed
  // before the handler is registered, so it runs before they are destroyed.
  folders[0] = home;
  folders[1] = bin;
  std::atexit([] {
    for (const auto& f : folders) {
      std::error_code ec;
      std::filesystem::remove_all(f, ec);
    }
  });
  return pw->pw_dir;
}

void LeaveRelayHost() {
  // A detaching unmount frees the path at once, even while some process still has files open below
  // it. Results are ignored.
  for (const char* path : {"/etc/passwd", "/etc/group", "/var/lib"}) ::umount2(path, MNT_DETACH);
}

base::Status EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return base::Errorf("new network namespace: %w", base::ErrnoError(errno));
  }
  // The socket carries no traffic; it is only a handle for the interface requests below.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Errorf("socket: %w", base::ErrnoError(errno));
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ::ioctl(s, SIOCGIFFLAGS, &req);
  // Reads the flags first and adds IFF_UP to them, so the interface's other flags are kept.
  if (rc == 0) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    rc = ::ioctl(s, SIOCSIFFLAGS, &req);
  }
  // Kept before close, which may overwrite errno.
  const int err = errno;
  ::close(s);
  if (rc != 0) return base::Errorf("loopback up: %w", base::ErrnoError(err));
  return base::Ok();
}

base::Status EnterRelayHost(const std::string& home, const std::string& dir, const Sshd& sshd,
                            std::string_view alias) {
  // Never over the machine's own folders: only in a namespace of our own,
  // which the process that started this one does not share.
  std::error_code ec1, ec2;
  const std::string parent = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  // Each link reads like mnt:[4026531840], and equal text means the same namespace. A link that
  // can't be read counts as shared, so doubt ends in refusal before anything is mounted.
  if (std::filesystem::read_symlink("/proc/self/ns/mnt", ec1) ==
          std::filesystem::read_symlink(parent, ec2) ||
      ec1 || ec2) {
    return base::Error("the relay host needs a mount namespace of this process's own");
  }
  if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) {
    return base::Errorf("tmpfs over /var/lib: %w", base::ErrnoError(errno));
  }
  // Has to follow the tmpfs mount, or the folder would be made in the machine's own /var/lib and
  // then hidden.
  TRY(base::MkdirAllPrivate(kEnrollmentRoot));
  ::chmod(kEnrollmentRoot, 0755);
  const std::string id = std::to_string(kEnrollmentUID);
  const std::pair<const char*, std::string> files[] = {
      {"/etc/passwd", "quarrix-enrollment:x:" + id + ":" + id + "::" + kEnrollmentRoot +
                          ":/usr/sbin/nologin\n"},
      {"/etc/group", "quarrix-enrollment:x:" + id + ":\n"}};
  // Each file is copied with one line added, and the copy is bound over the original, which stays
  // unchanged. The copies land in dir/passwd and dir/group. The passwd line begins
  // quarrix-enrollment:x:64991:64991, with the same number for user and group.
  for (const auto& [path, entry] : files) {
    const base::Bytes old = TRY(base::ReadFileLimited(
        path, {.limit = 1 << 20, .allow_symlink = true, .require_private = false}));
    const std::string copy = dir + "/" + std::filesystem::path(path).filename().string();
    TRY(base::WriteFileAtomic(copy, base::AsBytes(std::string(base::AsString(old)) + entry),
                              {.mode = 0644}));
    if (::mount(copy.c_str(), path, nullptr, MS_BIND, nullptr) != 0) {
      return base::Errorf("%s: %w", path, base::ErrnoError(errno));
    }
  }
  const std::string ssh = home + "/.ssh";
  TRY(base::MkdirAllPrivate(ssh));
  TRY(base::WriteFileAtomic(ssh + "/known_hosts", base::AsBytes(sshd.KnownHostsLine(alias))));
  const std::string config = "Host " + std::string(alias) + "\n  HostName 127.0.0.1\n  Port " +
                             std::to_string(sshd.Port()) + "\n  User " + sshd.User() +
                             "\n  HostKeyAlias " + std::string(alias) + "\n  IdentityFile " +
                             sshd.ClientKeyPath() + "\n  IdentitiesOnly yes\n" +
                             "  UserKnownHostsFile " + ssh + "/known_hosts\n  LogLevel QUIET\n";
  return base::WriteFileAtomic(ssh + "/config", base::AsBytes(config));
}

// Reports no error. Without a folder dir_ stays empty, and if the script can't be written PATH
// stays as it was.
SSHWrapper::SSHWrapper() {
  char tmpl[] = "/tmp/quarrix-ssh-bin-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  // The script calls ssh by its full path, since a lookup on PATH would find the script again. ssh
  // keeps the first value given for such options, so the caller's later arguments don't replace
  // the known hosts file. Trust has to write the file it reads before the first run.
  const std::string script =
      "#!/bin/sh\n. " + Env() +
      "\nexec /usr/bin/ssh -i \"$KEY\" -o IdentitiesOnly=yes -o UserKnownHostsFile=\"$HOSTS\" "
      "-o GlobalKnownHostsFile=/dev/null -o LogLevel=QUIET \"$@\"\n";
  if (!base::WriteFileAtomic(Program(), base::AsBytes(script), {.mode = 0700})) return;
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (dir_ + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

SSHWrapper::~SSHWrapper() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Replaces both files, so a second call moves later ssh runs to the new server. The known hosts
// are written before the file that points to them.
base::Status SSHWrapper::Trust(const Sshd& sshd, const std::string& known_hosts,
                               std::string_view alias) const {
  TRY(base::MkdirAllPrivate(std::filesystem::path(known_hosts).parent_path().string()));
  TRY(base::WriteFileAtomic(known_hosts, base::AsBytes(sshd.KnownHostsLine(alias))));
  return base::WriteFileAtomic(
      Env(), base::AsBytes("KEY=" + sshd.ClientKeyPath() + "\nHOSTS=" + known_hosts + "\n"));
}

base::Status ServeOnRelay(Agent& agent, const Relay& relay, const std::string& route,
                          const std::string& token) {
  transport::wss::DialOptions d;
  d.URL = relay.URL();
  d.Route = route;
  d.Role = "agent";
  d.Token = token;
  d.TLS = tls::tlsclient::Options{.roots = TRY(tls::tlsclient::RootPool::FromPEM(relay.CAPEM()))};
  // The options are captured by value because the agent may dial after this function has returned.
  // A dial that fails is not reported through the status returned here.
  agent.ServeDialed([d](const base::Context& ctx) { return transport::wss::Dial(ctx, d); });
  return base::Ok();
}

}  // namespace quarrix::testing
