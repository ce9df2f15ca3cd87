/*
 * Turns a context's deadline and candidate texts into plain values for trace records.
 */
#include "internal/transport/icequic/trace.h"

#include <chrono>

#include "internal/transport/icequic/steps.h"

namespace quarrix::transport::icequic {

int64_t remainingMillis(const base::Context& ctx) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return -1;
  // The cast truncates toward zero: 1.9 ms left gives 1, and a deadline passed by under a
  // millisecond gives 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::MonoClock::now())
      .count();
}

std::vector<std::string> candidateTrace(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto c = ParseCandidate(t);
    if (!c) continue;
    out.push_back(std::string(CandidateTypeName(c->type)) + " " + c->Endpoint());
  }
  return out;
}

}  // namespace quarrix::transport::icequic
