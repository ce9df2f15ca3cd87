// Server-reflexive mappings remembered across coordinated rounds.
#include <set>

#include "internal/transport/icequic/steps.h"

namespace quarrix::transport::icequic {

// Remembers server-reflexive candidates from earlier rounds and offers them again beside fresh
// ones. Under the lock, observeAndMerge drops stale entries, records the fresh mappings newest
// first, then fills the free places of its result from the rest. The key made here is the identity
// used throughout, and an empty key marks a candidate that is not remembered.
std::string mappedCandidateKey(const Candidate& c) {
  if (c.type != CandidateType::kServerReflexive || !c.related) return {};
  const std::string network = c.NetworkName();
  if (network.empty()) return {};
  return network + "/" + c.Endpoint() + "/" + c.related->String();
}

std::vector<std::string> mappingHistory::observeAndMerge(const std::vector<std::string>& fresh,
                                                         base::WallTime now) {
  std::lock_guard lock(mu);
  // A negative age, seen after the wall clock moved back, drops an entry just as old age does.
  std::erase_if(entries, [&](const mappingObservation& o) {
    const auto age = now - o.seen;
    return age < base::Duration::zero() || age >= kMappingMaxAge;
  });
  std::set<std::string> noted;
  for (const auto& text : fresh) {
    auto c = ParseCandidate(text);
    if (!c) continue;
    const std::string key = mappedCandidateKey(*c);
    if (key.empty() || !noted.insert(key).second) continue;
    // Erasing before the insert keeps one entry per key and moves it to the front, so the resize
    // cuts the oldest.
    std::erase_if(entries, [&](const mappingObservation& o) { return o.key == key; });
    entries.insert(entries.begin(), mappingObservation{key, text, now});
    if (entries.size() > kMaxMappings) entries.resize(kMaxMappings);
  }
  std::vector<std::string> out = fresh;
  for (const auto& o : entries) {
    if (noted.contains(o.key)) continue;
    // With six fresh candidates and a limit of 8, at most two remembered ones are added; the fresh
    // ones are never cut.
    if (out.size() >= kMaxCandidates) break;
    out.push_back(o.candidate);
    noted.insert(o.key);
  }
  return out;
}

}  // namespace quarrix::transport::icequic
