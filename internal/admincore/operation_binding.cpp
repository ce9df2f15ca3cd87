// The digest that ties an approved task to the identity, pairing and
// configuration it was approved for.
#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::admincore {

namespace {

// The end is exclusive: for a window from 10 to 20, 19 is inside and 20 is not.
bool Within(int64_t t, int64_t not_before, int64_t not_after) {
  return t >= not_before && t < not_after;
}

// The three members in their order, each in its record's JSON form.
struct BindingDocument {
  identity::Bundle Local;
  state::PairingRecord Pairing;
  admincore::Config Config;
  static constexpr auto Fields() {
    // Member names and order are part of the hashed text, so changing either changes every
    // binding.
    return base::FieldList(base::J("Local", &BindingDocument::Local),
                           base::J("Pairing", &BindingDocument::Pairing),
                           base::J("Config", &BindingDocument::Config));
  }
};

}  // namespace

base::Result<std::string> Client::OperationBinding() const {
  node::Local local = TRY(load(*this));
  return OperationBinding(local);
}

// Works on state the caller has already loaded, so the binding can describe the same snapshot the
// caller goes on to use.
base::Result<std::string> Client::OperationBinding(const node::Local& local) const {
  state::PairingRecord record =
      TRY(local.PairedPeerIdentity("agent", config_.AgentSubject, config_.AgentInstance));
  const int64_t t = base::UnixSeconds(now_());
  const identity::Bundle& self = local.Data.Local;
  // The local identity, the peer and the pairing must all be current. For the pairing, a
  // NotAfterUnix of 0 means no end, so it cannot go through Within, which would reject it.
  if (!Within(t, self.NotBeforeUnix, self.NotAfterUnix) ||
      !Within(t, record.Peer.NotBeforeUnix, record.Peer.NotAfterUnix) || t < record.NotBeforeUnix ||
      (record.NotAfterUnix != 0 && record.NotAfterUnix <= t)) {
    return base::Error("operation authorization expired");
  }
  // Connection settings are blanked in a copy, so changing a relay or STUN server keeps an
  // approval valid. Any other setting in the JSON form stays bound, so a new connection setting
  // has to be cleared here too.
  admincore::Config cleared = config_;
  cleared.RelayAddressOverrides.clear();
  cleared.P2PSTUN.clear();
  cleared.P2PPortPrediction = false;
  cleared.RelayInterface.clear();
  cleared.TransportMode.clear();
  cleared.ConnectionIdleMinutes = 0;
  const std::string json =
      base::ToJSON(BindingDocument{self, std::move(record), std::move(cleared)});
  return base::HexEncode(tls::cryptoutil::Sha256(
      base::ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
}

}  // namespace quarrix::admincore
