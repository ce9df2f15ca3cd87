// The console's side of the outside broker protocol: one request frame and
// one response frame over a private Unix socket whose peer must be this
// user.
#include "internal/admincore/broker.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "internal/admincore/pool.h"
#include "internal/admincore/pool_internal.h"
#include "internal/admincore/steps.h"
#include "internal/base/files.h"
#include "internal/base/scope.h"
#include "internal/base/unix_conn.h"
#include "internal/protocol/frame.h"
#include "internal/streamlife/idle.h"

namespace quarrix::admincore {

namespace {

constexpr base::Duration kControlTimeout = std::chrono::seconds(3);
// Used when ctx has no deadline of its own; one in ctx replaces it, and an idle limit replaces
// both.
constexpr base::Duration kStreamLifetime = std::chrono::minutes(30);
constexpr base::Duration kTrafficConnectTimeout = std::chrono::milliseconds(80);
constexpr base::Duration kTrafficExchangeTimeout = std::chrono::milliseconds(150);
constexpr size_t kMaxBrokers = 128;

// "/a/b" gives "/a", "/b" gives "/", and a name without a slash gives ".".
std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool BrokerName(std::string_view name) {
  return name.size() == 12 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Entries of dir in name order; symbolic links and others are the
// caller's to skip.
base::Result<std::vector<std::pair<std::string, unsigned char>>> List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::PathError("open", dir, errno);
  std::vector<std::pair<std::string, unsigned char>> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(std::move(name), e->d_type);
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes a caller that stops after a number of entries see the
  // same ones each time.
  std::sort(out.begin(), out.end());
  return out;
}

// A connection to the broker's socket whose peer is this user.
base::Result<std::unique_ptr<base::UnixConn>> DialBroker(const base::Context& ctx,
                                                         std::string_view socket_path) {
  // The directory is checked before the socket in it. The peer is checked after connecting,
  // because file ownership does not tell which process answers.
  TRY(privateUnixBrokerPath(DirName(socket_path), false));
  TRY(privateUnixBrokerPath(socket_path, true));
  auto conn = TRY(base::DialUnix(ctx, socket_path));
  if (auto st = sameBrokerUser(*conn); !st) {
    base::IgnoreError(conn->Close());
    return st.error();
  }
  return conn;
}

// Sets no time limit of its own, so callers put a deadline on conn first.
base::Result<brokerResponse> Exchange(base::Conn& conn, const brokerRequest& req) {
  TRY(protocol::Write(conn, req));
  brokerResponse resp;
  TRY(protocol::Read(conn, resp));
  return resp;
}

}  // namespace

std::optional<std::string> brokerDirectory() {
  std::string home;
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // An unknown user is reported as 0 with a null result, so both have to be tested.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    // pw_dir points into buf, so the text is copied before buf goes away.
    home = pw.pw_dir;
  }
  return base::JoinPath(home, kBrokerDirName);
}

base::Status privateUnixBrokerPath(std::string_view path, bool socket) {
  struct stat st;
  const std::string p(path);
  // lstat looks at the link itself; stat would follow it, and the link test below could never
  // match.
  if (::lstat(p.c_str(), &st) != 0) return base::PathError("lstat", p, errno);
  // Any permission for group or others is refused: 0700 and 0600 pass, while 0750 leaves 050 after
  // the mask.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || S_ISLNK(st.st_mode)) {
    return base::Error("Core IPC path has unsafe owner or permissions");
  }
  if (socket ? !S_ISSOCK(st.st_mode) : !S_ISDIR(st.st_mode)) {
    return base::Error("invalid Core IPC path type");
  }
  return base::Ok();
}

base::Status sameBrokerUser(const base::Conn& conn) {
  // Only a Unix socket can name its peer's user; any other kind of connection gives null here and
  // is refused.
  const auto* unix_conn = dynamic_cast<const base::UnixConn*>(&conn);
  if (unix_conn == nullptr) return base::Error("Core IPC has no peer credentials");
  const uint32_t uid = TRY(unix_conn->PeerUID());
  if (uid != ::geteuid()) return base::Error("Core IPC peer belongs to another OS user");
  return base::Ok();
}

base::Result<SecureSession> openBroker(const Client& c, const base::Context& ctx,
                                       std::string_view stream_type) {
  const admincore::Config& config = configOf(c);
  // The broker authenticates the stream, but what the pairing allows is
  // decided here, as on the other roads.
  node::Local local = TRY(load(c));
  state::PairingRecord record =
      TRY(local.PairedPeerIdentity("agent", config.AgentSubject, config.AgentInstance));
  // Comes before the dial, so a stream the pairing does not allow never reaches the broker.
  TRY(authorizeStream(stream_type, record, nowOf(c)));
  std::shared_ptr<base::UnixConn> conn = TRY(DialBroker(ctx, config.BrokerSocket));
  // Failures after the dial return through this, so the socket is closed before the error is
  // passed on.
  auto fail = [&](base::Error err) -> base::Result<SecureSession> {
    base::IgnoreError(conn->Close());
    return err;
  };
  base::WallTime until = nowOf(c) + kStreamLifetime;
  // The deadline in ctx is on the monotonic clock, but the request carries wall time. The time
  // left is therefore added to the current wall time: with 90 seconds left, until is 90 seconds
  // from now.
  if (auto deadline = ctx.Deadline()) {
    until = nowOf(c) + std::chrono::duration_cast<base::WallClock::duration>(
                           *deadline - base::MonoClock::now());
  }
  if (auto st = conn->SetDeadline(base::MonoClock::now() + config.ConnectTimeout); !st) {
    return fail(st.error());
  }
  // Closes the socket if ctx ends during the exchange, so a blocked read does not wait for the
  // timeout. The captured pointer keeps the connection alive for the callback.
  auto closer = ctx.AfterFunc([conn] { base::IgnoreError(conn->Close()); });

  brokerRequest req;
  req.Version = 1;
  req.Config = config;
  req.Stream = std::string(stream_type);
  req.Deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch())
                     .count();
  // An idle limit replaces the fixed end: 90 seconds of idle time are sent as version 2 with
  // deadline 0 and IdleSeconds 90.
  if (const base::Duration idle = streamlife::Idle(ctx); idle > base::Duration::zero()) {
    req.Version = 2;
    req.Deadline = 0;
    req.IdleSeconds =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  }
  auto resp = Exchange(*conn, req);
  if (!resp) return fail(resp.error());
  // The broker must echo both values. An answer that did not take up the idle limit is refused,
  // and its error text is not looked at.
  if (resp->Version != req.Version || resp->IdleSeconds != req.IdleSeconds) {
    return fail(base::Error("invalid Core broker response"));
  }
  if (!resp->Error.empty()) return fail(base::Error(resp->Error));
  const session::Info& info = resp->Info;
  if (info.Profile != kSessionProofProfile || info.Curve != kSessionCurve ||
      info.StreamType != stream_type || info.SessionID.size() != 32) {
    return fail(base::Error("Core broker returned an invalid authenticated profile"));
  }
  // The deadline was for the exchange only; left in place, it would cut off the stream after
  // ConnectTimeout.
  if (auto st = conn->SetDeadline(std::nullopt); !st) return fail(st.error());
  // The close callback ends with the exchange, and released is armed with ctx in its place.
  closer.Stop();
  auto released = std::make_shared<releasedConn>(conn, nullptr, [] {});
  released->Arm(ctx);
  return SecureSession{std::move(local), std::move(record), std::move(released),
                       std::move(resp->Info)};
}

base::Result<uint64_t> BrokerControl(const base::Context& ctx, std::string_view socket_path,
                                     std::string_view action) {
  if (action != "status" && action != "stop") return base::Error("invalid Core control action");
  auto conn = TRY(DialBroker(ctx, socket_path));
  // Covers every return below, including those hidden in TRY.
  base::ScopeExit close_on_return([&] { base::IgnoreError(conn->Close()); });
  TRY(conn->SetDeadline(base::MonoClock::now() + kControlTimeout));
  brokerRequest req;
  req.Version = 1;
  req.Control = std::string(action);
  brokerResponse resp = TRY(Exchange(*conn, req));
  if (resp.Version != 1) return base::Error("invalid Core control response");
  return resp.Parents;
}

// Works as far as it can: without a usable directory there is nothing to do, and a broker that
// fails to stop does not keep the others from being asked.
void StopExternalBrokers(const base::Context& ctx) {
  const auto dir = brokerDirectory();
  if (!dir || !privateUnixBrokerPath(*dir, false)) return;
  auto entries = List(*dir);
  if (!entries) return;
  for (const auto& [name, type] : *entries) {
    if (ctx.Done()) return;
    // readdir reports a symbolic link as its own type, so a link to a directory is passed over
    // too.
    if (type != DT_DIR || !BrokerName(name)) continue;
    (void)BrokerControl(ctx, base::JoinPath(base::JoinPath(*dir, name), kBrokerSocketName),
                        "stop");
  }
}

std::vector<TrafficSample> TrafficSources(const base::Context& ctx, trafficTable& table,
                                          std::string_view instance) {
  return trafficSourcesWithin(ctx, table, instance, kTrafficConnectTimeout,
                              kTrafficExchangeTimeout);
}

// This process's own sample comes first, then one for each broker that answers properly. A broker
// that fails at any step is left out without an error.
std::vector<TrafficSample> trafficSourcesWithin(const base::Context& ctx, trafficTable& table,
                                                std::string_view instance,
                                                base::Duration connect_timeout,
                                                base::Duration exchange_timeout) {
  std::vector<TrafficSample> out;
  if (auto local = SampleTraffic(table, instance)) out.push_back(std::move(*local));
  const auto dir = brokerDirectory();
  if (!dir || !privateUnixBrokerPath(*dir, false)) return out;
  auto entries = List(*dir);
  if (!entries) return out;
  size_t seen = 0;
  for (const auto& [name, type] : *entries) {
    // Counts every entry, including those skipped below, so the limit bounds the work per call.
    if (seen++ >= kMaxBrokers || ctx.Done()) break;
    if (type != DT_DIR) continue;
    const std::string sub = base::JoinPath(*dir, name);
    const std::string sock = base::JoinPath(sub, kBrokerSocketName);
    if (!privateUnixBrokerPath(sub, false) || !privateUnixBrokerPath(sock, true)) continue;
    auto [dial_ctx, dial_cancel] = base::WithTimeout(ctx, connect_timeout);
    auto conn = base::DialUnix(dial_ctx, sock);
    // The connect timeout has done its work; from here the socket's own deadline applies.
    dial_cancel();
    if (!conn) continue;
    // Runs at the end of each pass of the loop, also on continue, so no more than one broker
    // connection is open at a time.
    base::ScopeExit close_on_return([&] { base::IgnoreError((*conn)->Close()); });
    if (!sameBrokerUser(**conn)) continue;
    base::MonoTime deadline = base::MonoClock::now() + exchange_timeout;
    // The earlier limit wins: with 50 ms left in ctx, a 150 ms exchange timeout is cut to 50 ms.
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    if (!(*conn)->SetDeadline(deadline)) continue;
    brokerRequest req;
    req.Version = 1;
    req.Control = "status";
    // Tells the broker which device is asked about; BrokerControl sends its status request without
    // one.
    req.Config.AgentInstance = std::string(instance);
    auto resp = Exchange(**conn, req);
    if (!resp || resp->Version != 1 || !resp->Traffic || resp->Traffic->Source.empty()) continue;
    out.push_back(std::move(*resp->Traffic));
  }
  return out;
}

}  // namespace quarrix::admincore
