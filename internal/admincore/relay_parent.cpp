// What the pool needs from the device: a relay session that can become a
// parent, the agent's description of itself, and an authenticated direct
// path. Nothing here touches the pool.
#include <algorithm>

#include "internal/admincore/pool.h"
#include "internal/admincore/steps.h"
#include "internal/base/scope.h"
#include "internal/protocol/stream_types.h"
#include "internal/transport/directtcp/direct.h"
#include "internal/transport/icequic/icequic.h"

namespace quarrix::admincore {

constinit const base::Error ErrPathChanged{
    base::Sentinel{}, "direct TCP listener binding or capability changed; session failed closed"};
constinit const base::Error ErrQUICNoMultiplex{
    base::Sentinel{}, "QUIC peer omitted authenticated multiplex capability"};

namespace {

bool HasMultiplex(const std::vector<std::string>& labels) {
  return std::find(labels.begin(), labels.end(), session::kCapabilityMultiplex) != labels.end();
}

base::Status Validate(const transport::directtcp::Offer& offer, std::string_view agent,
                      std::string_view admin, base::WallTime now) {
  auto st = transport::directtcp::ValidateOffer(offer, agent, admin, now);
  if (!st) return st.error().Tagged(errOfferInvalid);
  return st;
}

// Checks an offer against the identities of the session it arrived on. prepareDirect calls
// Validate itself for its first check, having only the pairing record and no session yet.
base::Status ValidateOffer(const transport::directtcp::Offer& offer, const SecureSession& s,
                           base::WallTime now) {
  return Validate(offer, s.Pairing.Peer.DeviceInstanceID, s.Local.Data.Local.DeviceInstanceID, now);
}

}  // namespace

// The diagnostic query on a parent: the whole answer to the path query, or
// only the labels of the capability query.
base::Result<session::DiagnosticResponse> queryParent(const base::Context& ctx,
                                                      const SecureSession& s, bool path_query) {
  // Ending ctx closes the session, which breaks off a query still waiting on it; the callback
  // holds its own copy of s.Secure.
  auto closer = ctx.AfterFunc([secure = s.Secure] { base::IgnoreError(secure->Close()); });
  TRY(s.Secure->SetDeadline(base::MonoClock::now() + kParentQueryTimeout));
  // The session goes on to serve as a parent or a direct path, so the deadline is lifted however
  // the query ends; left set, it would cut off later use.
  base::ScopeExit clear([&] { base::IgnoreError(s.Secure->SetDeadline(std::nullopt)); });
  if (path_query) return session::DiagnosticTransport(*s.Secure);
  session::DiagnosticResponse r;
  r.Capabilities = TRY(session::DiagnosticCapabilities(*s.Secure));
  return r;
}

base::Result<RelayParent> reusableRelay(const Client& c, const base::Context& ctx) {
  const admincore::Config& config = configOf(c);
  SecureSession s = TRY(openFreshOn(c, ctx, protocol::kStreamDiagnostic, "", ""));
  const bool direct = config.TransportMode != "relay-only";
  s.Info.PathReason = direct ? "agent-direct-disabled" : "relay-only";
  auto answer = queryParent(ctx, s, direct);
  if (!answer) {
    base::IgnoreError(s.Close());
    return answer.error();
  }
  if (direct && answer->Capabilities.empty() && !answer->Direct) {
    // The agent did not understand the path query: ask the old way on a
    // session of its own.
    base::IgnoreError(s.Close());
    // The new session replaces s together with its Info, so PathReason has to be set again once
    // the second query succeeds.
    s = TRY(openFreshOn(c, ctx, protocol::kStreamDiagnostic, "", ""));
    answer = queryParent(ctx, s, false);
    if (!answer) {
      base::IgnoreError(s.Close());
      return answer.error();
    }
    s.Info.PathReason = "legacy-agent";
  }
  if (direct && answer->Direct) {
    // An invalid offer fails the whole call although the relay session itself answered, so no
    // parent is returned with an offer that did not pass.
    if (auto st = ValidateOffer(*answer->Direct, s, nowOf(c)); !st) {
      base::IgnoreError(s.Close());
      return st.error();
    }
  }
  return RelayParent{std::move(s), std::move(*answer)};
}

// Tries direct TCP first, then the peer-to-peer path. A result without a session is no failure:
// its reason says why there is no direct path.
base::Result<DirectPath> prepareDirect(const Client& c, const base::Context& ctx,
                                       const session::DiagnosticResponse& answer) {
  const admincore::Config& config = configOf(c);
  std::string reason = "agent-direct-disabled";
  if (answer.Direct) {
    const transport::directtcp::Offer& offer = *answer.Direct;
    node::Local local = TRY(load(c));
    state::PairingRecord record =
        TRY(local.PairedPeerIdentity("agent", config.AgentSubject, config.AgentInstance));
    // Time may have passed since reusableRelay checked this offer, so it is checked again, now
    // against the pairing as loaded here.
    TRY(Validate(offer, record.Peer.DeviceInstanceID, local.Data.Local.DeviceInstanceID, nowOf(c)));
    reason = "direct-off-link";
    if (transport::directtcp::OnLink(offer.Address)) {
      const base::MonoTime dial = base::MonoClock::now();
      auto s = openFreshOn(c, ctx, protocol::kStreamDiagnostic, offer.Address, offer.Generation);
      if (s) {
        auto again = queryParent(ctx, *s, true);
        if (!again) {
          base::IgnoreError(s->Close());
          return again.error();
        }
        // The answer given over the direct session has to match the offer that led there. If the
        // generation differs, for example, the call ends in ErrPathChanged and does not go on to
        // the peer-to-peer path.
        if (again->Direct && ValidateOffer(*again->Direct, *s, nowOf(c)) &&
            again->Direct->Address == offer.Address &&
            again->Direct->Generation == offer.Generation && HasMultiplex(again->Capabilities)) {
          return DirectPath{std::move(*s), "direct-ready"};
        }
        base::IgnoreError(s->Close());
        return ErrPathChanged;
      }
      // Only a failed dial falls through to the peer-to-peer attempt. ctx is tested as well, so
      // that a cancelled call does not count as an unreachable address.
      if (!base::Is(s.error(), ErrDirectDial) || ctx.Done()) return s.error();
      traceConnection(ctx, "direct-unreachable-relay-retained", dial);
      reason = "direct-unreachable";
    }
  }
  const uint16_t version = transport::icequic::VersionForCapabilities(answer.Capabilities);
  // reason still tells how far the TCP attempt got: an on-link offer that could not be dialled,
  // followed by version 0, gives "direct-unreachable".
  if (version == 0) return DirectPath{std::nullopt, reason};
  auto s = openICE(c, ctx, version);
  if (!s) {
    if (base::Is(s.error(), transport::icequic::ErrUDPUnavailable) && !ctx.Done()) {
      return DirectPath{std::nullopt, "udp-unreachable"};
    }
    return s.error();
  }
  // The labels in answer came over another session, so multiplex has to be confirmed on this one
  // before it is handed out.
  auto caps = queryParent(ctx, *s, false);
  if (!caps) {
    base::IgnoreError(s->Close());
    return caps.error();
  }
  if (!HasMultiplex(caps->Capabilities)) {
    base::IgnoreError(s->Close());
    return ErrQUICNoMultiplex;
  }
  return DirectPath{std::move(*s), "direct-ready"};
}

}  // namespace quarrix::admincore
