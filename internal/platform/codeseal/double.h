// Test stand-ins for the code seal: the signing half of this build's test
// keys, other keys for seals the build must refuse, and a scriptable check.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/codeseal/codeseal.h"

namespace quarrix::platform::codeseal {

// The keys whose public halves a test build trusts.
SigningKeys TestSigningKeys();
// Fresh keys that no build trusts.
SigningKeys RandomSigningKeys();

// A product check that answers from a script: a path set to fail refuses
// with its text; every other path goes to the real check (or passes, when
// pass_unscripted). Checks are recorded in order.
class ScriptedVerifier {
 public:
  explicit ScriptedVerifier(bool pass_unscripted = false) : pass_(pass_unscripted) {}
  void Fail(const std::string& path, std::string text);
  // Fails path from its nth check on (1 = the first).
  void FailFrom(const std::string& path, int nth, std::string text);
  std::vector<std::string> Calls() const;
  Verifier AsVerifier();

 private:
  struct Rule {
    int from = 1;
    std::string text;
  };
  mutable std::mutex mu_;
  bool pass_;
  std::map<std::string, Rule> rules_;
  std::map<std::string, int> counts_;
  std::vector<std::string> calls_;
};

}  // namespace quarrix::platform::codeseal
