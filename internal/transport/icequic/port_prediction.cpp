// Predicted server-reflexive candidates near the device's public mapping.
#include <algorithm>
#include <set>
#include <utility>

#include "internal/transport/icequic/steps.h"

namespace quarrix::transport::icequic {
namespace {

// The parse result is dereferenced unchecked, so net must be a valid literal address.
bool InPrefix(const base::IP& ip, std::string_view net, int bits) {
  return base::IPPrefix{*base::ParseIP(net), bits}.Contains(ip);
}

bool IsBase(const Candidate& c) {
  const base::IP ip = c.IP();
  return c.type == CandidateType::kServerReflexive && c.transport == "udp" && ip.Is4() &&
         c.component == 1 && c.port >= 1024 && predictionPublicIP(ip);
}

}  // namespace

bool predictionPublicIP(const base::IP& ip) {
  if (!ip.Is4()) return false;
  return ip.IsGlobalUnicast() && !ip.IsPrivate() && !ip.IsLoopback() && !ip.IsLinkLocalUnicast() &&
         !InPrefix(ip, "0.0.0.0", 8) && !InPrefix(ip, "198.18.0.0", 15) &&
         !InPrefix(ip, "100.64.0.0", 10);
}

bool IsPublicPredictionEndpoint(const base::IP& ip, uint16_t port) {
  return ip.Valid() && port >= 1024 && predictionPublicIP(ip);
}

std::optional<base::IP> predictionTarget(const std::vector<Candidate>& remote) {
  const Candidate* best = nullptr;
  for (const auto& c : remote) {
    if (!IsBase(c)) continue;
    if (!best || c.IP().String() < best->IP().String()) best = &c;
  }
  if (!best) return std::nullopt;
  return best->IP();
}

std::vector<Candidate> predictedRemoteCandidatesWithHints(const std::vector<Candidate>& remote,
                                                          const std::vector<base::IPPort>& hints) {
  // Candidates of every type count as seen, so a host candidate's port at the target is not
  // offered again as a guess.
  std::set<std::pair<std::string, int>> seen;
  for (const auto& c : remote) {
    const base::IP ip = c.IP();
    if (ip.Valid()) seen.insert({ip.String(), c.port});
  }
  std::vector<const Candidate*> bases;
  for (const auto& c : remote) {
    if (IsBase(c)) bases.push_back(&c);
  }
  std::vector<Candidate> out;
  // Hints alone predict nothing: without a base there is no target to match them against.
  if (bases.empty()) return out;
  std::stable_sort(bases.begin(), bases.end(), [](const Candidate* a, const Candidate* b) {
    const std::string ia = a->IP().String(), ib = b->IP().String();
    if (ia != ib) return ia < ib;
    return a->port < b->port;
  });
  const std::string target = bases.front()->IP().String();

  std::vector<int> hint_ports;
  std::set<std::pair<std::string, int>> hints_taken;
  for (const auto& h : hints) {
    // The cap counts accepted hints, so refused and repeated ones use up no place.
    if (hint_ports.size() >= kMaxHintEndpoints) break;
    if (!IsPublicPredictionEndpoint(h.ip, h.port) || h.ip.String() != target) continue;
    if (!hints_taken.insert({h.ip.String(), h.port}).second) continue;
    hint_ports.push_back(h.port);
  }

  // The port stays an int until it has passed the range check, so 65535 + 1 is dropped instead of
  // wrapping to 0.
  auto add = [&](const Candidate& b, int p) {
    if (p < 1024 || p > 65535 || out.size() >= kMaxPredictions) return;
    if (seen.contains({target, p})) return;
    Candidate c;
    c.foundation = "prediction-" + b.foundation;
    // The prefix takes 11 characters, so a base whose foundation is longer than 21 yields no
    // predictions.
    if (c.foundation.size() > 32) return;  // not a valid foundation any more
    c.component = 1;
    c.transport = "udp";
    c.priority = 1;
    c.address = target;
    c.port = static_cast<uint16_t>(p);
    c.type = CandidateType::kServerReflexive;
    c.related = b.related;
    seen.insert({target, p});
    out.push_back(std::move(c));
  };

  const Candidate& first = *bases.front();
  // Going by distance first gives every hint its nearest ports before any hint gets farther ones.
  // At d = 0 both ports are equal and the second is dropped as seen.
  for (int d = 0; d <= kMaxHintDistance && out.size() < kMaxHintPredictions; ++d) {
    for (int hp : hint_ports) {
      for (int p : {hp - d, hp + d}) {
        if (out.size() >= kMaxHintPredictions) break;
        add(first, p);
      }
    }
  }
  // The sweep fills what the hints left of the total. Bases at other addresses are skipped, since
  // add always writes the target address.
  for (int d = 1; d <= kMaxSweepDistance && out.size() < kMaxPredictions; ++d) {
    for (const Candidate* b : bases) {
      if (b->IP().String() != target) continue;
      add(*b, b->port - d);
      add(*b, b->port + d);
    }
  }
  return out;
}

}  // namespace quarrix::transport::icequic
