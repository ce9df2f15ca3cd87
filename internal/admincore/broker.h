// Outside brokers ("Core"): processes of the same user that keep their own
// device connections and answer on private Unix sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/admincore/client.h"
#include "internal/admincore/traffic.h"

namespace quarrix::admincore {

inline constexpr std::string_view kBrokerDirName = ".quarrix-core";
inline constexpr std::string_view kBrokerSocketName = "core.sock";

struct brokerRequest {
  uint64_t Version = 0;
  admincore::Config Config;
  std::string Stream;
  int64_t Deadline = 0;
  std::string Control;
  uint32_t IdleSeconds = 0;
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    using R = brokerRequest;
    return base::FieldList(F(1, "version", &R::Version), F(2, "config", &R::Config),
                           F(3, "stream", &R::Stream), F(4, "deadline", &R::Deadline),
                           F(5, "control", &R::Control, kOmitEmpty),
                           F(6, "idle_seconds", &R::IdleSeconds, kOmitEmpty));
  }
  bool operator==(const brokerRequest&) const = default;
};

struct brokerResponse {
  uint64_t Version = 0;
  session::Info Info;
  std::string Error;
  uint64_t Parents = 0;
  std::optional<TrafficSample> Traffic;
  uint32_t IdleSeconds = 0;
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    using R = brokerResponse;
    return base::FieldList(F(1, "version", &R::Version), F(2, "info", &R::Info),
                           F(3, "error", &R::Error, kOmitEmpty),
                           F(4, "parents", &R::Parents, kOmitEmpty),
                           F(5, "traffic", &R::Traffic, kOmitEmpty),
                           F(6, "idle_seconds", &R::IdleSeconds, kOmitEmpty));
  }
  bool operator==(const brokerResponse&) const = default;
};

// The path, examined without following a link, is this user's alone and of
// the kind asked.
base::Status privateUnixBrokerPath(std::string_view path, bool socket);
// The peer of a connected Unix socket is this user.
base::Status sameBrokerUser(const base::Conn& conn);
// Asks the broker for its status or tells it to stop; its parent count.
base::Result<uint64_t> BrokerControl(const base::Context& ctx, std::string_view socket_path,
                                     std::string_view action);
// Tells every broker of this user to stop; reports nothing.
void StopExternalBrokers(const base::Context& ctx);
// TrafficSources with its two time limits given.
std::vector<TrafficSample> trafficSourcesWithin(const base::Context& ctx, trafficTable& table,
                                                std::string_view instance,
                                                base::Duration connect_timeout,
                                                base::Duration exchange_timeout);
// The user's broker directory; nothing when no home is known.
std::optional<std::string> brokerDirectory();

}  // namespace quarrix::admincore
