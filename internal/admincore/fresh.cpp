// Fresh authenticated sessions: authorise the stream against the pairing,
// reach the device over the relay or direct TCP, then the pinned TLS
// profile and the dual-identity handshake, all under the connect time-out.
#include <condition_variable>
#include <mutex>

#include "internal/admincore/client.h"
#include "internal/admincore/startup.h"
#include "internal/admincore/steps.h"
#include "internal/admincore/traffic.h"
#include "internal/base/files.h"
#include "internal/base/scope.h"
#include "internal/node/store.h"
#include "internal/protocol/stream_types.h"
#include "internal/securechannel/tls.h"
#include "internal/session/dual_identity.h"
#include "internal/transport/egress/egress.h"
#include "internal/transport/httpproxy/url.h"
#include "internal/transport/wss/wss.h"

namespace quarrix::admincore {

namespace {

// The trace travels in the context, so the opening steps can report their timings without a
// parameter for it.
const base::ContextKey<ConnectionTrace> kTraceKey;

// Tags failures of the TCP dial itself, so that an unreachable relay
// network can be told from a relay that answered.
constinit const base::Error errCarrierDial{base::Sentinel{}, "carrier dial"};

// 1 << 20 is 1,048,576 bytes, the most outerTLS will read from a CA file.
constexpr size_t kMaxCAFileSize = 1 << 20;

// The kind marker keeps the message and drops the cause.
base::Error MarkKind(const base::Error& cause, const base::Error& kind) {
  return base::Error(cause.Message()).Tagged(kind);
}

}  // namespace

base::Context WithConnectionTrace(const base::Context& ctx, ConnectionTrace trace) {
  return ctx.WithValue(kTraceKey, std::move(trace));
}

// Does nothing when the context has no trace or the stored function is empty, so callers need no
// check. Durations come from the monotonic clock and are not disturbed by changes to the wall
// clock.
void traceConnection(const base::Context& ctx, std::string_view label, base::MonoTime start) {
  const ConnectionTrace* trace = ctx.Value(kTraceKey);
  if (trace != nullptr && *trace) (*trace)(label, base::MonoClock::now() - start);
}

// Checks a stream type against the permissions stored at pairing. Types not listed are refused, so
// a new one stays unusable until it gets a branch here.
base::Status authorizeStream(std::string_view stream_type, const state::PairingRecord& record,
                             base::WallTime now) {
  const state::Permission& p = record.Permissions;
  const bool delegated = record.AuthorizationKind == state::kAuthorizationDelegation;
  if (delegated) {
    const int64_t at = base::UnixSeconds(now);
    // The start is included and the end is not: with bounds 100 and 200, seconds 100 and 199 pass
    // while 99 and 200 are refused.
    if (at < record.NotBeforeUnix || at >= record.NotAfterUnix) {
      return base::Error("delegated Agent authorization is outside its validity interval");
    }
  }
  if (stream_type == protocol::kStreamFile) {
    if (p.FileRoots.empty()) return base::Error("paired Agent does not authorize file transfer");
  } else if (stream_type == protocol::kStreamShell) {
    if (!p.Shell) return base::Error("paired Agent does not authorize shell");
  } else if (stream_type == protocol::kStreamDiagnostic ||
             stream_type == protocol::kStreamPathSelection) {
    if (!p.Diagnostic) return base::Error("paired Agent does not authorize diagnostics");
  } else if (stream_type == protocol::kStreamTCPForward) {
    if (p.TCPTargets.empty()) return base::Error("paired Agent does not authorize TCP forwarding");
  } else if (stream_type == protocol::kStreamOwnerNative) {
    // A delegated record is refused even if it names an owner account.
    if (p.OwnerAccount.empty() || delegated) {
      return base::Error("native Owner access is not authorized; update device enrollment");
    }
  } else if (stream_type == protocol::kStreamPrivilegedAction) {
    // There is no permission field to consult here: any pairing that is not delegated may open
    // this stream.
    if (delegated) return base::Error("delegated Admin cannot request privileged actions");
  } else {
    return base::Error("unsupported secure stream type");
  }
  return base::Ok();
}

// Builds the TLS options for the connection to the relay, with TLS 1.3 as the minimum. With an
// empty ca_file the root pool keeps its default; otherwise the file's certificates are set as the
// roots, and a file without a usable one is an error, not a fallback to the default.
base::Result<tls::tlsclient::Options> outerTLS(std::string_view ca_file,
                                               std::string_view server_name) {
  tls::tlsclient::Options opts;
  opts.min_version = tls::tlsclient::Version::kTLS13;
  opts.server_name = std::string(server_name);
  if (!ca_file.empty()) {
    base::Bytes pem = TRY(base::ReadFileLimited(
        ca_file, {.limit = kMaxCAFileSize, .allow_symlink = true, .require_private = false}));
    auto roots = tls::tlsclient::RootPool::FromPEM(
        std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
    if (!roots) return base::Error("relay CA file contains no usable certificate");
    opts.roots = std::move(*roots);
  }
  return opts;
}

base::Result<tls::tlsclient::Options> RelayTLSConfig(std::string_view ca_file,
                                                     std::string_view server_name) {
  return outerTLS(ca_file, server_name);
}

// True means the full pause passed and another attempt may follow; false means the context ended
// during it.
bool waitForRetry(const base::Context& ctx, base::Duration d) { return !ctx.WaitFor(d); }

// Tells a network that could not be reached from a relay that answered. The first test relies on
// the tag that dialCarrierOnInterface puts on failed dials; time-outs count as unreachable too.
bool relayNetworkUnavailable(const base::Error& err) {
  return base::Is(err, errCarrierDial) || base::Is(err, base::ErrDeadlineExceeded) ||
         base::Is(err, base::ErrContextDeadline);
}

// Lost connections and time-outs may be retried. Anything else, such as a missing permission, is
// not matched.
bool retryableOpenError(const base::Error& err) {
  for (const base::Error* e :
       {&base::ErrEOF, &base::ErrUnexpectedEOF, &base::ErrClosed, &base::ErrConnReset,
        &base::ErrBrokenPipe, &base::ErrDeadlineExceeded, &base::ErrContextDeadline}) {
    if (base::Is(err, *e)) return true;
  }
  return false;
}

// Keeps trying to reach the relay until it succeeds, gets a 4xx answer or runs out of context. It
// sets no overall limit of its own, so ctx must end at some point.
base::Result<std::unique_ptr<base::Conn>> dialCarrierOnInterface(
    const base::Context& ctx, std::string_view relay_url, std::string_view route,
    base::ByteView token, const tls::tlsclient::Options& tls, std::string_view interface_name,
    const std::map<std::string, std::string>& overrides) {
  const auto url = TRY(transport::httpproxy::ParseURL(relay_url));
  std::string host = url.hostname;
  // Overrides are looked up by the lowercased host, so their keys must be lowercase to match. The
  // cast matters because tolower is undefined for negative char values.
  for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  transport::wss::DialOptions opts;
  opts.Role = "admin";
  opts.URL = std::string(relay_url);
  opts.Route = std::string(route);
  // The one plain copy of the token: the request's own, wiped on return.
  opts.Token = std::string(base::AsString(token));
  base::ScopeExit wipe_on_return([&] { base::Cleanse(opts.Token.data(), opts.Token.size()); });
  opts.TLS = tls;
  opts.HandshakeTimeout = kRelayStepTimeout;
  opts.RendezvousTimeout = kRelayStepTimeout;
  base::DialFunc dial;
  auto overridden = overrides.find(host);
  // Either a named interface or a non-empty override for this host selects the egress dialer. An
  // override with an empty address counts as none.
  if (!interface_name.empty() || (overridden != overrides.end() && !overridden->second.empty())) {
    dial = TRY(transport::egress::DialContext(interface_name, overrides));
    opts.Direct = true;
  } else {
    dial = [](const base::Context& c, std::string_view, std::string_view address) {
      return base::DialTCP(c, address);
    };
  }
  // The tag is added around the dial alone, so TLS, HTTP and rendezvous failures from Dial do not
  // gain it and relayNetworkUnavailable can tell them apart.
  opts.DialContext = [dial](const base::Context& c, std::string_view network,
                            std::string_view address) -> base::Result<std::unique_ptr<base::Conn>> {
    auto conn = dial(c, network, address);
    if (!conn) return conn.error().Tagged(errCarrierDial);
    return conn;
  };

  std::optional<base::Error> last;
  while (!ctx.Done()) {
    auto conn = transport::wss::Dial(ctx, opts);
    if (conn) return conn;
    // A 4xx answer is returned at once, without the wrapping used below. A 503, by contrast, is
    // kept as the last error and tried again after the pause.
    if (auto status = transport::wss::AsHTTPStatusError(conn.error());
        status && status->StatusCode >= 400 && status->StatusCode <= 499) {
      return conn.error();
    }
    // An attempt cut short by the ending context tells less than the
    // refusal or time-out before it.
    if (!last || !ctx.Done()) last = conn.error();
    if (!waitForRetry(ctx, kRelayRetryInterval)) break;
  }
  // last is empty only if ctx had ended before the first attempt, and then ctx.Err() supplies the
  // cause. Wrapping keeps the cause and its dial tag visible to relayNetworkUnavailable.
  return base::Errorf("relay rendezvous failed before timeout: %w", last ? *last : *ctx.Err());
}

// An empty direct_address selects the relay, any other value a direct TCP dial. On success the
// returned session holds the local state, the pairing record and the connection; on failure
// nothing stays open.
base::Result<SecureSession> openFreshOn(const Client& c, const base::Context& ctx,
                                        std::string_view stream_type,
                                        std::string_view direct_address,
                                        std::string_view path_generation) {
  const admincore::Config& config = configOf(c);
  const base::MonoTime start = base::MonoClock::now();
  // These settings are required even for a direct dial, which uses none of them.
  if (config.RelayURL.empty() || config.Route.empty() || config.TokenFile.empty()) {
    return base::Error("relay URL, route, and token file are required");
  }
  node::Local local = TRY(load(c));
  traceConnection(ctx, "local-state", start);

  const base::MonoTime prep = base::MonoClock::now();
  state::PairingRecord record =
      TRY(local.PairedPeerIdentity("agent", config.AgentSubject, config.AgentInstance));
  // Authorisation comes before the token is read or any connection is made, so a refused stream
  // type causes no network traffic.
  TRY(authorizeStream(stream_type, record, nowOf(c)));
  const bool relay = direct_address.empty();
  base::SecretBytes token;
  tls::tlsclient::Options relay_tls;
  if (relay) {
    token = TRY(node::ReadSecretFile(config.TokenFile));
    relay_tls = TRY(outerTLS(config.RelayCA, config.RelayServerName));
  }
  const securechannel::Config device_tls =
      TRY(securechannel::clientConfigProtocol(clockOf(c), securechannel::kApplicationProtocol,
                                              local.Data.Local, local.Secrets, record.Peer));
  traceConnection(ctx, "identity-prep", prep);

  // The connect time-out starts here, so loading local state and preparing identities do not use
  // it up. The direct dial's context derives from this one, so whichever limit is shorter applies.
  auto [open_ctx, release] = base::WithTimeout(ctx, config.ConnectTimeout);
  base::ScopeExit release_on_return([&] { release(); });
  if (auto err = open_ctx.Err()) {
    return base::Errorf("secure session open failed before timeout: %w", *err);
  }

  const base::MonoTime attempt = base::MonoClock::now();
  std::unique_ptr<base::Conn> carrier;
  if (!relay) {
    auto [dial_ctx, dial_release] = base::WithTimeout(open_ctx, kDirectDialTimeout);
    auto conn = base::DialTCP(dial_ctx, direct_address, {.keep_alive = std::chrono::seconds(30)});
    dial_release();
    traceConnection(ctx, "direct-connect", attempt);
    // Marking drops the cause, so callers recognise this failure by ErrDirectDial and not by the
    // underlying network error.
    if (!conn) return MarkKind(conn.error(), ErrDirectDial);
    carrier = std::move(*conn);
  } else {
    auto conn = dialCarrierOnInterface(open_ctx, config.RelayURL, config.Route, token, relay_tls,
                                       config.RelayInterface, config.RelayAddressOverrides);
    traceConnection(ctx, "relay-rendezvous", attempt);
    if (!conn) {
      // Only an unreachable network becomes ErrRelayDial. A refusal by the relay keeps its own
      // error, status included.
      if (relayNetworkUnavailable(conn.error())) return MarkKind(conn.error(), ErrRelayDial);
      return conn.error();
    }
    carrier = std::move(*conn);
  }

  // Wrapped below the TLS connection, so the count covers the encrypted bytes, handshake included,
  // and is kept per device instance.
  carrier = countCarrier(packageOf(c).Traffic(), std::move(carrier), record.Peer.DeviceInstanceID);

  // A handshake that outlives the connect time-out is cut off here.
  // The secure connection owns the carrier: closing it closes the stack.
  auto secure = std::make_shared<session::TLSConnection>(std::move(carrier), device_tls);
  auto cutoff = open_ctx.AfterFunc([secure] { base::IgnoreError(secure->Close()); });
  const base::MonoTime handshake = base::MonoClock::now();
  auto info = session::OpenAuthenticatedClient(open_ctx, *secure, stream_type, local.Data.Local,
                                               local.Secrets, record.Peer);
  // The cutoff must be stopped before returning: release_on_return ends open_ctx, and a cutoff
  // still armed would then close the session just handed out.
  cutoff.Stop();
  // The handshake may succeed just as the time-out fires and closes the connection. Testing
  // open_ctx after the stop turns that case into an error instead of returning a closed session.
  if (info && open_ctx.Done()) info = std::unexpected(*open_ctx.Err());
  traceConnection(ctx, "endpoint-auth", handshake);
  if (!info) {
    base::IgnoreError(secure->Close());
    return base::Errorf("dual-identity session failed closed: %w", info.error());
  }
  // Set here and not by the handshake, since only this function knows which way the carrier was
  // reached.
  info->Transport = relay ? "relay-wss" : "direct-tcp";
  info->PathGeneration = std::string(path_generation);
  traceConnection(ctx, "open-total", start);
  return SecureSession{std::move(local), std::move(record), std::move(secure), std::move(*info)};
}

}  // namespace quarrix::admincore
