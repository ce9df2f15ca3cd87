// Relay presence: the relay's word on whether a device's agent is there.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "internal/admincore/client.h"

namespace quarrix::admincore {

struct PresenceObservation {
  std::string State;  // "online", "offline" or "unknown"
  std::string CheckedAt;
  std::string LastSeenAt;
  std::string ReasonCode;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using P = PresenceObservation;
    return base::FieldList(J("state", &P::State), J("checked_at", &P::CheckedAt),
                           J("last_seen_at", &P::LastSeenAt, kJSONOmitEmpty),
                           J("reason_code", &P::ReasonCode, kJSONOmitEmpty),
                           J("error", &P::Error, kJSONOmitEmpty));
  }
  bool operator==(const PresenceObservation&) const = default;
};

// The HTTPS client of one relay; clients with equal transport keys share
// it. Safe for several threads; at most 4 connections to the relay.
class PresenceObserver {
 public:
  struct Impl;
  ~PresenceObserver();
  // Closes the idle connections; later requests open new ones.
  void Close();
  const std::string& TransportKey() const;

 private:
  friend class Client;
  explicit PresenceObserver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarrix::admincore
