// Steps shared by the package's own files and tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/ipaddr.h"
#include "internal/base/time.h"
#include "internal/transport/icequic/candidate.h"
#include "internal/transport/icequic/icequic.h"

namespace quarrix::transport::icequic {

// Port prediction bounds.
inline constexpr size_t kMaxHintEndpoints = 4;
inline constexpr int kMaxHintDistance = 4;
inline constexpr size_t kMaxHintPredictions = 16;
inline constexpr int kMaxSweepDistance = 128;
inline constexpr size_t kMaxPredictions = 256;

// A public IPv4 address worth predicting ports for.
bool predictionPublicIP(const base::IP& ip);

// The smallest (by address text) prediction base's address among the remote
// candidates.
std::optional<base::IP> predictionTarget(const std::vector<Candidate>& remote);

// Predicted server-reflexive remote candidates, in the order made.
std::vector<Candidate> predictedRemoteCandidatesWithHints(const std::vector<Candidate>& remote,
                                                          const std::vector<base::IPPort>& hints);

// The key of a server-reflexive candidate that names its base; empty otherwise.
std::string mappedCandidateKey(const Candidate& c);

inline constexpr base::Duration kMappingMaxAge = std::chrono::seconds(32);
inline constexpr size_t kMaxMappings = 8;

struct mappingObservation {
  std::string key;
  std::string candidate;
  base::WallTime seen;
};

// Server-reflexive mappings of earlier rounds of one coordinated dial.
class mappingHistory {
 public:
  // The candidate texts to offer: the fresh ones, then remembered mappings
  // younger than 32 seconds, newest first, up to 8 texts.
  std::vector<std::string> observeAndMerge(const std::vector<std::string>& fresh,
                                           base::WallTime now);

 private:
  std::mutex mu;
  std::vector<mappingObservation> entries;  // newest first
};

// Whole milliseconds until ctx's deadline (negative once passed), -1 without one.
int64_t remainingMillis(const base::Context& ctx);

// "host 192.0.2.1:8501" for each candidate text that parses, in order.
std::vector<std::string> candidateTrace(const std::vector<std::string>& texts);

}  // namespace quarrix::transport::icequic
