/*
 * Creates and loads a node's identity together with its saved state, and changes the pairings and
 * delegations in that state. Init and Load both hand back a Local that holds the state, the
 * decoded secrets, the state store and the key store. Changes go through update, which locks,
 * reloads, applies a callback and saves, so a callback judges the stored state and not the copy in
 * memory. The lookups of paired peers read Data alone, as the last load or change left it.
 */
#include "internal/node/node.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/identity/proof.h"

namespace quarrix::node {

namespace {

bool SameBytes(const base::Bytes& a, const base::Bytes& b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

}  // namespace

base::Result<Local> Init(std::string_view state_path, std::unique_ptr<keystore::Store> keys,
                         std::string_view subject, std::string_view role, std::string_view ns,
                         base::Duration validity, base::WallTime now) {
  state::Store store{std::string(state_path)};
  // Two Inits at once must not both pass the existence check.
  auto lock = TRY(store.Lock());
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as existing state.
  if (::lstat(store.Path.c_str(), &st) == 0) {
    return base::Error("state already exists; refusing to replace identity");
  }
  // Only a path that is surely absent lets Init go on; an error such as EACCES says nothing about
  // whether state is there.
  if (errno != ENOENT) return base::PathError("lstat", store.Path, errno);

  auto [bundle, secrets] = TRY(identity::Generate(subject, role, ns, validity, now));
  // The reference is built before the bundle is moved into data below. A KeysetID of "ab12" gives
  // "identity-ab12".
  const std::string ref = std::string(kIdentityRefPrefix) + bundle.KeysetID;
  const base::SecretBytes encoded = base::SecretBytes::Adopt(TRY(identity::EncodeSecrets(secrets)));
  // The secret goes in before the state that names it, so a saved state does not point at a secret
  // that was never stored.
  TRY(keys->Put(ref, encoded));

  state::Data data;
  data.SchemaVersion = state::kSchemaVersion;
  data.Local = std::move(bundle);
  data.SecretRef = ref;
  if (auto saved = store.Save(data); !saved) {
    // Leave nothing behind, so that a retry starts clean.
    base::IgnoreError(keys->Delete(ref));
    ::unlink(store.Path.c_str());
    // The caller learns why the save failed; errors of the cleanup are dropped.
    return saved.error();
  }
  return Local{std::move(data), std::move(secrets), std::move(store), std::move(keys)};
}

base::Result<Local> Load(std::string_view state_path, std::unique_ptr<keystore::Store> keys,
                         identity::KeyCache* cache) {
  state::Store store{std::string(state_path)};
  // This error is passed on unwrapped, which is how a missing state reaches the caller as
  // base::ErrNotExist itself.
  state::Data data = TRY(store.Load());
  auto raw = keys->Get(data.SecretRef);
  if (!raw) return base::Errorf("load identity secret: %w", raw.error());
  auto secrets = identity::DecodeSecrets(*raw, cache);
  if (!secrets) return base::Errorf("decode identity secret: %w", secrets.error());
  // Both parts can be readable and still come from different identities, for instance after the
  // secret under this reference was replaced.
  if (auto st = identity::ValidateSecretsForBundle(data.Local, *secrets); !st) {
    return base::Errorf("local identity key mismatch: %w", st.error());
  }
  return Local{std::move(data), std::move(*secrets), std::move(store), std::move(keys)};
}

// Works on a fresh copy from the file. When the callback refuses, the return comes before Data is
// assigned, so memory and file both stay as they were. The next call starts from the file again,
// so a change whose save failed is not carried into it.
base::Status Local::update(const std::function<base::Status(state::Data&)>& change) {
  auto lock = TRY(Store.Lock());
  state::Data current = TRY(Store.Load());
  TRY(change(current));
  // Like a failed save, a change stays here even when the save fails.
  Data = std::move(current);
  return Store.Save(Data);
}

base::Status Local::PutPairing(const state::PairingRecord& record) {
  if (record.Peer.SubjectID.empty() || record.PeerBundleDigest.size() != 32 ||
      record.PairingID.empty()) {
    return base::Error("invalid pairing record");
  }
  return update([&](state::Data& data) -> base::Status {
    const std::string key = state::PeerKey(record.Peer);
    if (auto it = data.Pairings.find(key); it != data.Pairings.end()) {
      const state::PairingRecord& existing = it->second;
      // Checked ahead of the pairing ID and status: a peer key stays bound to its first bundle
      // digest, even when the stored record is pending or revoked.
      if (!SameBytes(existing.PeerBundleDigest, record.PeerBundleDigest)) {
        return base::Error("refusing to replace a paired identity bundle");
      }
      // Within one pairing the times are not compared; the one rule is that a paired record stays
      // paired here. Revoking it is the work of RevokePairing.
      if (existing.PairingID == record.PairingID) {
        if (existing.Status == state::kPairingPaired && record.Status != state::kPairingPaired) {
          return base::Error("refusing to roll back paired state");
        }
      } else if (record.UpdatedAtUnix <= existing.UpdatedAtUnix ||
                 (record.Status != state::kPairingPending &&
                  record.Status != state::kPairingPaired)) {
        // A different pairing ID must be strictly newer and start as pending or paired. Over a
        // record of time 100, a new one of time 100 is refused and one of 101 may pass.
        return base::Error("invalid replacement pairing epoch");
      }
    }
    data.Pairings[key] = record;
    return base::Ok();
  });
}

base::Result<state::PairingRecord> Local::CompletePairing(const state::PairingRecord& record) {
  if (record.Status != state::kPairingPaired) return base::Error("invalid pairing record");
  state::PairingRecord stored;
  TRY(update([&](state::Data& data) -> base::Status {
    auto it = data.Pairings.find(state::PeerKey(record.Peer));
    if (it == data.Pairings.end() || it->second.PairingID != record.PairingID ||
        !SameBytes(it->second.PeerBundleDigest, record.PeerBundleDigest)) {
      return base::Error("no pending pairing matches the completed pairing");
    }
    if (it->second.Status == state::kPairingPending) {
      it->second = record;
    } else {
      // The completion is timed when it is verified: the same one again
      // differs only there.
      state::PairingRecord again = record;
      again.UpdatedAtUnix = it->second.UpdatedAtUnix;
      // A revoked record also lands in this branch and is refused by its status.
      if (it->second.Status != state::kPairingPaired || it->second != again) {
        return base::Error("no pending pairing matches the completed pairing");
      }
    }
    stored = it->second;
    return base::Ok();
  }));
  return stored;
}

base::Status Local::PutDelegation(const state::DelegationRecord& record) {
  const std::string& grant_id = record.Delegation.Grant.GrantID;
  if (grant_id.empty()) return base::Error("invalid delegation record");
  return update([&](state::Data& data) -> base::Status {
    if (auto it = data.Delegations.find(grant_id); it != data.Delegations.end()) {
      // Both cases refuse, as a grant ID is used once; the separate message tells the caller that
      // the grant was revoked.
      if (it->second.Status == state::kDelegationRevoked) {
        return base::Error("refusing to reactivate a revoked delegation");
      }
      return base::Error("delegation already exists");
    }
    data.Delegations[grant_id] = record;
    return base::Ok();
  });
}

base::Status Local::RevokeDelegation(std::string_view grant_id, base::WallTime at,
                                     const state::SignedDelegationRevocation& revocation) {
  return update([&](state::Data& data) -> base::Status {
    auto it = data.Delegations.find(std::string(grant_id));
    if (it == data.Delegations.end()) return base::Error("delegation does not exist");
    state::DelegationRecord& record = it->second;
    if (record.Status == state::kDelegationRevoked) {
      return base::Error("delegation is already revoked");
    }
    record.Status = std::string(state::kDelegationRevoked);
    // Whether the revocation names this grant is not compared here; the save judges that.
    record.Revocation = revocation;
    record.UpdatedAtUnix = base::UnixSeconds(at);
    return base::Ok();
  });
}

base::Status Local::RevokePairing(std::string_view role, std::string_view subject,
                                  std::string_view instance, base::WallTime at) {
  // Must spell the key as state::PeerKey does, since the records are stored under that: role
  // "agent", subject "s" and instance "i" give "agent:s:i".
  const std::string key = base::Sprintf("%s:%s:%s", role, subject, instance);
  return update([&](state::Data& data) -> base::Status {
    auto it = data.Pairings.find(key);
    // A pending pairing is refused just like a missing one.
    if (it == data.Pairings.end() || it->second.Status != state::kPairingPaired) {
      return base::Error("active pairing does not exist");
    }
    it->second.Status = std::string(state::kPairingRevoked);
    it->second.UpdatedAtUnix = base::UnixSeconds(at);
    return base::Ok();
  });
}

base::Result<state::PairingRecord> Local::PairedPeer(std::string_view role) const {
  const state::PairingRecord* found = nullptr;
  for (const auto& [key, record] : Data.Pairings) {
    if (record.Peer.Role != role || record.Status != state::kPairingPaired) continue;
    // The scan goes on after the first match so that a second one is an error and not a choice
    // made by map order.
    if (found != nullptr) {
      return base::Errorf("multiple paired %s identities require explicit selection", role);
    }
    found = &record;
  }
  if (found == nullptr) return base::Errorf("no paired %s identity", role);
  return *found;
}

base::Result<state::PairingRecord> Local::PairedPeerIdentity(std::string_view role,
                                                             std::string_view subject,
                                                             std::string_view instance) const {
  if (subject.empty() && instance.empty()) return PairedPeer(role);
  // One half alone could fit several peers, so it is refused before the search.
  if (subject.empty() || instance.empty()) {
    return base::Error("peer subject and instance must be selected together");
  }
  for (const auto& [key, record] : Data.Pairings) {
    if (record.Peer.Role == role && record.Peer.SubjectID == subject &&
        record.Peer.DeviceInstanceID == instance && record.Status == state::kPairingPaired) {
      return record;
    }
  }
  return base::Errorf("selected %s identity is not paired", role);
}

}  // namespace quarrix::node
