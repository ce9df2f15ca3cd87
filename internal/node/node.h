// The local node: the console's loaded trust root (admin state, identity
// secret, state file and secret store) and the operations that keep its
// pairings and delegations consistent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/keycache.h"
#include "internal/identity/types.h"
#include "internal/keystore/store.h"
#include "internal/state/state.h"

namespace quarrix::node {

inline constexpr std::string_view kIdentityRefPrefix = "identity-";

// One loaded node, held by value by its caller and not shared.
//
// Each change runs under the state file's lock on the state as saved at
// that moment, then saves it and leaves it in Data: two processes that
// change the state at once both keep their change, and the replacement
// rules judge against what is really stored.
struct Local {
  state::Data Data;
  identity::Secrets Secrets;
  state::Store Store;
  // Owned here; others get it as a reference.
  std::unique_ptr<keystore::Store> Keys;

  base::Status PutPairing(const state::PairingRecord& record);
  // Stores a "paired" record only over the "pending" record of the same
  // pairing (or the same record already paired), judged under the lock, so
  // a completion never resurrects a pairing revoked meanwhile. Returns the
  // record as stored: completing the same pairing again (an installer run
  // once more) keeps the first completion and its time.
  base::Result<state::PairingRecord> CompletePairing(const state::PairingRecord& record);
  base::Status PutDelegation(const state::DelegationRecord& record);
  base::Status RevokeDelegation(std::string_view grant_id, base::WallTime at,
                                const state::SignedDelegationRevocation& revocation);
  base::Status RevokePairing(std::string_view role, std::string_view subject,
                             std::string_view instance, base::WallTime at);

  // The one paired peer of the role.
  base::Result<state::PairingRecord> PairedPeer(std::string_view role) const;
  // The paired peer with that subject and instance; both empty means
  // PairedPeer(role).
  base::Result<state::PairingRecord> PairedPeerIdentity(std::string_view role,
                                                        std::string_view subject,
                                                        std::string_view instance) const;

 private:
  base::Status update(const std::function<base::Status(state::Data&)>& change);
};

// Creates the identity and the state; refuses when the state path exists.
// A zero validity means 365 days and a zero time now.
base::Result<Local> Init(std::string_view state_path, std::unique_ptr<keystore::Store> keys,
                         std::string_view subject, std::string_view role, std::string_view ns,
                         base::Duration validity, base::WallTime now);

// Loads the state and its identity secret and checks that they belong
// together. A missing state gives base::ErrNotExist itself.
// With a cache, the private keys derived before for the same secret bytes
// are used again; the secret is still read and decoded every time.
base::Result<Local> Load(std::string_view state_path, std::unique_ptr<keystore::Store> keys,
                         identity::KeyCache* cache = nullptr);

}  // namespace quarrix::node
