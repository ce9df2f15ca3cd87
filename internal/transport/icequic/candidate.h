// ICE candidate texts: the candidate attribute value of RFC 8839 without the
// attribute name, as offers carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/ipaddr.h"

namespace quarrix::transport::icequic {

enum class CandidateType { kHost, kServerReflexive, kPeerReflexive, kRelay };

// "host", "srflx", "prflx", "relay".
std::string_view CandidateTypeName(CandidateType t);

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport = "udp";  // lowercase
  uint32_t priority = 0;
  std::string address;  // as written; an IP literal or a name
  uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::optional<base::IPPort> related;  // raddr and rport

  // The address when it is an IP literal; invalid otherwise.
  base::IP IP() const;
  // "udp4" or "udp6" for UDP over an IP literal, else empty.
  std::string NetworkName() const;
  // "192.0.2.1:3478" or "[2001:db8::1]:3478".
  std::string Endpoint() const;
  // The attribute value: "1 1 udp 2130706431 192.0.2.1 8501 typ host".
  std::string Marshal() const;

  bool operator==(const Candidate&) const = default;
};

// Parses a candidate text. Extension attributes after the type (and after
// raddr/rport) come in name/value pairs and are skipped.
base::Result<Candidate> ParseCandidate(std::string_view text);

// RFC 8445 section 5.1.2.1 with the local preference given.
uint32_t CandidatePriority(CandidateType type, uint16_t local_preference, uint16_t component);

}  // namespace quarrix::transport::icequic
