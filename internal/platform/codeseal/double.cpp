/*
 * Supplies signing keys for tests and a product check that follows a script. Both key makers pass
 * their seeds through one helper and abort on failure, having no error result to return. The
 * scripted check counts calls per path under a mutex, and the rules, counts and call list are
 * shared by each Verifier taken from the same object.
 */
#include "internal/platform/codeseal/double.h"

#include <cstdlib>

#include "codeseal_test_seeds.inc"
#include "internal/base/encoding.h"

namespace quarrix::platform::codeseal {

namespace cu = tls::cryptoutil;

namespace {

SigningKeys FromSeeds(base::ByteView ed, base::ByteView ml) {
  auto e = cu::Ed25519FromSeed(ed);
  auto m = cu::MLDSA65FromSeed(ml);
  if (!e || !m) std::abort();
  return SigningKeys{.ed25519 = std::move(*e), .mldsa65 = std::move(*m)};
}

}  // namespace

SigningKeys TestSigningKeys() {
#ifdef QUARRIX_CODESEAL_TEST_ED25519_SEED
  auto ed = base::HexDecode(QUARRIX_CODESEAL_TEST_ED25519_SEED);
  auto ml = base::HexDecode(QUARRIX_CODESEAL_TEST_MLDSA65_SEED);
  if (!ed || !ml) std::abort();
  return FromSeeds(*ed, *ml);
#else
  // A build without test keys trusts none of what tests seal.
  return RandomSigningKeys();
#endif
}

SigningKeys RandomSigningKeys() {
  auto ed = base::RandomBytes(cu::kEd25519SeedSize);
  auto ml = base::RandomBytes(cu::kMLDSA65SeedSize);
  if (!ed || !ml) std::abort();
  return FromSeeds(*ed, *ml);
}

void ScriptedVerifier::Fail(const std::string& path, std::string text) {
  FailFrom(path, 1, std::move(text));
}

void ScriptedVerifier::FailFrom(const std::string& path, int nth, std::string text) {
  std::lock_guard lock(mu_);
  // Replaces an earlier rule for the path but keeps its count, so nth includes checks already
  // made.
  rules_[path] = Rule{nth, std::move(text)};
}

std::vector<std::string> ScriptedVerifier::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Verifier ScriptedVerifier::AsVerifier() {
  // Captures this, so the object must outlive the returned function.
  return [this](const std::string& path) -> base::Status {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(path);
      int n = ++counts_[path];
      auto it = rules_.find(path);
      // With from = 2 the first check falls through and later ones are refused.
      if (it != rules_.end() && n >= it->second.from) return base::Error(it->second.text);
      if (pass_) return base::Ok();
    }
    // Runs after the lock is released, so a slow check does not hold up other threads.
    return Verify(path);
  };
}

}  // namespace quarrix::platform::codeseal
