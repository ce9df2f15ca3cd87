// Per-device traffic counters over the carriers the device client opens.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace quarrix::admincore {

inline constexpr size_t kMaxTrafficCounters = 128;

struct TrafficSample {
  uint64_t SentBytes = 0;
  uint64_t ReceivedBytes = 0;
  std::string At;
  std::string Source;
  std::string Since;
  int64_t Active = 0;
  uint64_t Disconnects = 0;
  std::string LastReason;
  std::string LastDisconnected;
  static constexpr bool kTextKeys = true;
  static constexpr auto Fields() {
    using base::kOmitEmpty;
    using base::TF;
    using S = TrafficSample;
    return base::FieldList(TF("sent_bytes", "sent_bytes", &S::SentBytes),
                           TF("received_bytes", "received_bytes", &S::ReceivedBytes),
                           TF("at", "at", &S::At), TF("source", "source", &S::Source),
                           TF("since", "since", &S::Since), TF("active", "active", &S::Active),
                           TF("disconnects", "disconnects", &S::Disconnects),
                           TF("last_reason", "last_reason", &S::LastReason, kOmitEmpty),
                           TF("last_disconnected", "last_disconnected", &S::LastDisconnected,
                              kOmitEmpty));
  }
  bool operator==(const TrafficSample&) const = default;
};

struct trafficCounter;

// The counters of one process, one per device, at most 128; the Package
// keeps the process's own.
class trafficTable {
 public:
  // source: "<pid>-<start in Unix nanoseconds>", the Source of its samples.
  explicit trafficTable(std::string source);
  ~trafficTable();
  trafficTable(const trafficTable&) = delete;
  trafficTable& operator=(const trafficTable&) = delete;
  const std::string& Source() const { return source_; }

 private:
  friend std::unique_ptr<base::Conn> countCarrier(trafficTable& table,
                                                  std::unique_ptr<base::Conn> carrier,
                                                  std::string_view instance);
  friend std::optional<TrafficSample> SampleTraffic(trafficTable& table, std::string_view instance);
  const std::string source_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<trafficCounter>, std::less<>> counters_;
};

// The carrier, counted under the device's instance; unwrapped when the
// table is full and holds no counter for it.
std::unique_ptr<base::Conn> countCarrier(trafficTable& table, std::unique_ptr<base::Conn> carrier,
                                         std::string_view instance);
// Why a carrier ended, from the error that ended it.
std::string TrafficReason(const base::Error& err);
std::optional<TrafficSample> SampleTraffic(trafficTable& table, std::string_view instance);
// This process's sample from table, then those of the user's outside
// brokers.
std::vector<TrafficSample> TrafficSources(const base::Context& ctx, trafficTable& table,
                                          std::string_view instance);

}  // namespace quarrix::admincore
