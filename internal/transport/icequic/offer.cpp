// Offer checks, the binding and the negotiation scope.
#include <set>

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/transport/icequic/icequic.h"

namespace quarrix::transport::icequic {
namespace {

// Decides whether an offer may be used and derives the scope that ties a path to its signalling
// session. Offer::Validate checks the round, then the bounds of the whole record, then each
// candidate, and returns the parsed list only if everything passes. negotiationScope puts both
// offers through the session's TLS exporter, so ends that saw different offers get different
// scopes. SignalingOver supplies the session connection through an adapter that forwards each
// call.
bool Hex16(std::string_view s) {
  if (s.size() != 32) return false;
  return base::HexDecode(s).has_value();
}

// Refuses blanks, line ends and NUL. An empty string passes here, but Validate tests the lengths
// first.
bool CredentialChars(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\0') return false;
  }
  return true;
}

const char kBoundsMessage[] =
    "ICE offer has invalid identity/session/role/expiry/credential bounds";

// The session connection itself; it already has every operation.
class SessionSignaling final : public Signaling {
 public:
  explicit SessionSignaling(session::Connection& c) : c_(c) {}
  session::TLSState ConnectionState() const override { return c_.ConnectionState(); }
  base::Result<size_t> Read(base::MutableByteView b) override { return c_.Read(b); }
  base::Result<size_t> Write(base::ByteView b) override { return c_.Write(b); }
  // Closes the session connection itself, not just this adapter.
  base::Status Close() override { return c_.Close(); }
  base::Addr LocalAddr() const override { return c_.LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_.RemoteAddr(); }
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override {
    return c_.SetReadDeadline(t);
  }
  base::Status SetWriteDeadline(std::optional<base::MonoTime> t) override {
    return c_.SetWriteDeadline(t);
  }

 private:
  session::Connection& c_;
};

}  // namespace

std::unique_ptr<Signaling> SignalingOver(session::Connection& conn) {
  return std::make_unique<SessionSignaling>(conn);
}

bool Binding::valid() const {
  return Hex16(Admin) && Hex16(Agent) && Hex16(Session) && Admin != Agent;
}

base::Result<std::vector<Candidate>> Offer::Validate(const icequic::Binding& expected,
                                                     std::string_view role, const Options& opts,
                                                     base::WallTime now) const {
  // Below version 3 the round must be zero. In version 3 it must be the one in progress: with
  // opts.round 2, offers for rounds 1 and 3 are refused.
  const bool round_ok =
      Version < 3 ? Round == 0 : (Round >= 1 && Round <= 3 && Round == opts.round);
  if (!round_ok) return base::Error("ICE discovery round is invalid or out of order");

  const int64_t now_unix = base::UnixSeconds(now);
  // Expiry must lie 1 to 60 seconds ahead: at second 1000, 1001 and 1060 pass while 1000 and 1061
  // fail. The expected binding has to be valid too, so a malformed one is refused even when the
  // offer carries the same. All these failures share one message.
  const bool bounds_ok =
      expected.valid() && Version >= 1 && Version <= 3 && Version == opts.EffectiveVersion() &&
      Binding == expected && Role == role && Generation.size() == 32 &&
      base::HexDecode(Generation).has_value() && now_unix < Expires && Expires <= now_unix + 60 &&
      !Candidates.empty() && Candidates.size() <= kMaxCandidates && Ufrag.size() >= 4 &&
      Ufrag.size() <= 256 && Password.size() >= 22 && Password.size() <= 256 &&
      CredentialChars(Ufrag) && CredentialChars(Password);
  if (!bounds_ok) return base::Error(kBoundsMessage);

  std::vector<Candidate> out;
  // Holds views into Candidates, which stays unchanged during the loop. Texts are compared whole,
  // so the same endpoint with another priority is not a duplicate.
  std::set<std::string_view> seen;
  for (const auto& text : Candidates) {
    if (text.size() > 512 || !seen.insert(text).second) {
      return base::Error("ICE candidate exceeds bounds or is duplicated");
    }
    auto c = ParseCandidate(text);
    if (!c) return base::Errorf("invalid ICE candidate: %w", c.error());
    // Only a literal address parses, so a candidate with a host name is refused below.
    auto ip = base::ParseIP(c->address);
    bool ok = ip.has_value() && c->transport == "udp";
    if (ok) {
      const bool v4 = ip->Is4();
      // IPv6 is taken for host candidates only, while IPv4 may be host or server-reflexive.
      const bool v6 = ip->Is6() && c->type == CandidateType::kHost;
      ok = (v4 || v6) && allowedCandidateIP(*ip, opts) && c->component == 1 && c->port >= 1024 &&
           (c->type == CandidateType::kHost || c->type == CandidateType::kServerReflexive);
    }
    if (!ok)
      return base::Error("ICE candidate violates path version, IP family or UDP host/srflx bounds");
    out.push_back(std::move(*c));
  }
  return out;
}

base::Result<std::string> negotiationScope(const Signaling& sig, const Offer& admin,
                                           const Offer& agent) {
  // Only the admin's version goes into the exporter label below, so the two must agree first.
  if (admin.Version != agent.Version || admin.Version < 1 || admin.Version > 3 ||
      admin.Round != agent.Round) {
    return base::Error("ICE path versions disagree");
  }
  const session::TLSState state = sig.ConnectionState();
  // A missing exporter is refused here, before the call below needs it.
  if (!session::IsFreshHybrid(state) || !state.ExportKeyingMaterial) {
    return base::Error("ICE signaling requires the original fresh hybrid endpoint session");
  }
  // The admin offer comes first whichever end computes this, so both ends export over the same
  // bytes. The 32 bytes asked for give 64 hex digits.
  const base::Bytes record = TRY(codec::Marshal(NegotiationRecord{admin, agent}));
  const std::string label = base::Sprintf("quarrix ICE QUIC path binding v%d", admin.Version);
  const base::Bytes key = TRY(state.ExportKeyingMaterial(label, record, 32));
  return base::HexEncode(key);
}

}  // namespace quarrix::transport::icequic
