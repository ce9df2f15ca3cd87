// Shared by the state tests: a throw-away directory and real identities.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/identity/types.h"
#include "internal/state/state.h"

namespace quarrix::state::testing {

// Owns the directory for the object's lifetime and removes it with its contents.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/state-test-XXXXXX";
    // mkdtemp writes the final name into its argument, hence the writable array. If it fails,
    // path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Keeps the first part of what Generate returns and drops the rest. A failure is recorded against
// the running test and gives an empty bundle.
inline identity::Bundle NewBundle(std::string_view subject, std::string_view role,
                                  std::string_view ns = "fleet",
                                  base::WallTime at = identity::kZeroTime,
                                  base::Duration validity = base::Duration::zero()) {
  auto made = identity::Generate(subject, role, ns, validity, at);
  EXPECT_TRUE(made) << made.error().Message();
  return made ? made->first : identity::Bundle{};
}

inline base::Bytes DigestOf(const identity::Bundle& b) {
  auto d = b.Digest();
  EXPECT_TRUE(d);
  return d ? base::Bytes(d->begin(), d->end()) : base::Bytes{};
}

// A valid direct pairing with the peer.
inline PairingRecord Pairing(const identity::Bundle& peer, std::string_view status = "paired",
                             std::string_view pairing_id = "0123456789abcdef0123456789abcdef",
                             int64_t updated = 1700000000) {
  PairingRecord r;
  r.Peer = peer;
  // Taken from the peer as it is now; a test that replaces Peer afterwards must renew the digest
  // too.
  r.PeerBundleDigest = DigestOf(peer);
  r.Status = std::string(status);
  r.Permissions.Diagnostic = true;
  r.MinimumProfile = std::string(kDirectMinimumProfile);
  r.PairingID = std::string(pairing_id);
  r.UpdatedAtUnix = updated;
  return r;
}

// Fills in just the fields shown, with no signatures. The grant id must equal the map key the
// record is stored under.
inline DelegationRecord Delegation(std::string_view grant_id, std::string_view status = "active") {
  DelegationRecord r;
  r.Delegation.Grant.Version = 1;
  r.Delegation.Grant.GrantID = std::string(grant_id);
  r.Status = std::string(status);
  r.AcceptedAtUnix = 1700000000;
  // Equal to the acceptance time, the earliest value that passes validation.
  r.UpdatedAtUnix = 1700000000;
  // A revoked record needs a revocation for the same grant, and an active one must have none.
  if (status == kDelegationRevoked) {
    r.Revocation.emplace();
    r.Revocation->Revocation.Version = 1;
    r.Revocation->Revocation.GrantID = std::string(grant_id);
  }
  return r;
}

}  // namespace quarrix::state::testing
