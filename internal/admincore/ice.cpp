// The peer-to-peer path: negotiated over a fresh "path-selection" session on
// the relay, then a "diagnostic" session with both proofs on the QUIC
// stream, which the reuse pool makes the parent of its logical streams.
#include "internal/admincore/ice_hints.h"
#include "internal/admincore/startup.h"
#include "internal/admincore/steps.h"
#include "internal/admincore/traffic.h"
#include "internal/base/scope.h"
#include "internal/protocol/stream_types.h"
#include "internal/securechannel/tls.h"
#include "internal/session/dual_identity.h"
#include "internal/transport/icequic/icequic.h"

namespace quarrix::admincore {
namespace {

namespace icequic = transport::icequic;

// The session connection on the path: bytes go through the device's
// counted carrier, which owns the path; the secure state is the path's own.
class trafficSecure final : public session::ForwardingConnection {
 public:
  trafficSecure(trafficTable& traffic, std::unique_ptr<icequic::Conn>&& path,
                std::string_view instance)
      : trafficSecure(traffic, *path, std::move(path), instance) {}
  const std::string& Generation() const { return path_.Generation(); }

 private:
  // path_ is taken before the carrier takes the path over.
  trafficSecure(trafficTable& traffic, icequic::Conn& path, std::unique_ptr<icequic::Conn>&& owned,
                std::string_view instance)
      : ForwardingConnection(countCarrier(traffic, std::move(owned), instance), &path),
        path_(path) {}

  icequic::Conn& path_;
};

}  // namespace

base::Result<SecureSession> openICE(const Client& c, const base::Context& ctx, uint16_t version) {
  const admincore::Config& config = configOf(c);
  Package& package = packageOf(c);
  SecureSession sig = TRY(openFreshOn(c, ctx, protocol::kStreamPathSelection, "", ""));
  // The signalling session ends with this call, whatever the outcome.
  base::ScopeExit close_signaling([&] { base::IgnoreError(sig.Close()); });

  const securechannel::Config tls = TRY(securechannel::clientConfigProtocol(
      clockOf(c), securechannel::kApplicationProtocol, sig.Local.Data.Local, sig.Local.Secrets,
      sig.Pairing.Peer));
  const icequic::Binding binding{sig.Local.Data.Local.DeviceInstanceID,
                                 sig.Pairing.Peer.DeviceInstanceID, sig.Info.SessionID};
  if (!sig.Secure) {
    return base::Error("path selection requires the existing authenticated endpoint transport");
  }
  auto signaling = icequic::SignalingOver(*sig.Secure);

  const std::string hint_binding = iceHintBinding(sig);
  const std::string observer = iceHintObserver(sig);
  icequic::Options opts;
  opts.Version = version;
  opts.STUN = config.P2PSTUN;
  opts.PortPrediction = config.P2PPortPrediction;
  if (opts.PortPrediction) {
    opts.PeerHintsForIP = [lock = &package.ICEHintsLock(), state = config.StatePath, hint_binding,
                           observer, clock = clockOf(c)](const base::IP& ip) {
      return loadICEHintsForIP(*lock, state, hint_binding, observer, ip, clock());
    };
  }
  std::unique_ptr<icequic::Conn> path = TRY(icequic::Dial(ctx, *signaling, tls, opts, binding));
  auto secure = std::make_shared<trafficSecure>(package.Traffic(), std::move(path),
                                                sig.Pairing.Peer.DeviceInstanceID);

  auto closer = ctx.AfterFunc([secure] { base::IgnoreError(secure->Close()); });
  auto info =
      session::OpenAuthenticatedClient(ctx, *secure, protocol::kStreamDiagnostic,
                                       sig.Local.Data.Local, sig.Local.Secrets, sig.Pairing.Peer);
  // The arrangement goes first; if it already fired, the path it closed is
  // no success: the context's error is.
  const bool fired = !closer.Stop();
  if (!info) {
    base::IgnoreError(secure->Close());
    return base::Errorf("QUIC dual-identity session failed closed: %w", info.error());
  }
  if (fired) {
    base::IgnoreError(secure->Close());
    return ctx.Err().value_or(base::ErrCanceled);
  }
  info->Transport = "direct-quic";
  info->PathGeneration = secure->Generation();

  if (opts.PortPrediction && !ctx.Done()) {
    if (auto remote = base::ParseIPPort(secure->RemoteAddr().address)) {
      rememberICEObservation(package.ICEHintsLock(), config.StatePath, hint_binding, observer,
                             nowOf(c), *remote);
    }
  }
  return SecureSession{std::move(sig.Local), std::move(sig.Pairing), std::move(secure),
                       std::move(*info)};
}

}  // namespace quarrix::admincore
