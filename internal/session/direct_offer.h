// The direct TCP offer an agent makes inside its diagnostic answer. The
// console's check of it belongs to the direct carrier
// (transport::directtcp::ValidateOffer).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/base/record.h"

namespace quarrix::session {

struct DirectOffer {
  std::string Address;        // literal IP and port, IPv6 in brackets
  std::string AgentInstance;  // the offering agent's device instance
  std::string AdminInstance;  // the admin the offer is meant for
  int64_t ExpiresUnix = 0;
  std::string Generation;  // 32 hex digits naming the listener generation

  static constexpr auto Fields() {
    return base::FieldList(base::F(1, "address", &DirectOffer::Address),
                           base::F(2, "agent_instance", &DirectOffer::AgentInstance),
                           base::F(3, "admin_instance", &DirectOffer::AdminInstance),
                           base::F(4, "expires_unix", &DirectOffer::ExpiresUnix),
                           base::F(5, "generation", &DirectOffer::Generation));
  }
  bool operator==(const DirectOffer&) const = default;
};

}  // namespace quarrix::session
