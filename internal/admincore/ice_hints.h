// The endpoint hints file: public endpoints of paired devices seen on
// successful peer-to-peer paths, kept beside the admin state so that port
// prediction can try them next time. Every failure here is silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/base/ipaddr.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace quarrix::admincore {

inline constexpr std::string_view kICEHintsSuffix = ".p2p-endpoints.json";
inline constexpr size_t kMaxICEHintFileSize = 32768;
inline constexpr size_t kMaxICEHintEntries = 128;
inline constexpr size_t kMaxICEHintsPerBinding = 4;
inline constexpr auto kICEHintMaxAge = std::chrono::hours(24);

struct iceHintEntry {
  std::string Binding;
  std::string Observer;
  std::string Endpoint;
  int64_t Seen = 0;

  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("binding", &iceHintEntry::Binding),
                           J("observer", &iceHintEntry::Observer, base::kJSONOmitEmpty),
                           J("endpoint", &iceHintEntry::Endpoint), J("seen", &iceHintEntry::Seen));
  }
  bool operator==(const iceHintEntry&) const = default;
};

struct iceHintFile {
  int Version = 0;
  std::vector<iceHintEntry> Entries;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("version", &iceHintFile::Version),
                           J("entries", &iceHintFile::Entries));
  }
};

// The hints file of an admin state path.
std::string iceHintsPath(std::string_view state_path);

// SHA-256 over both bundle digests and the pairing id, as 64 lowercase hex
// digits; empty when a digest cannot be computed.
std::string iceHintBinding(const SecureSession& s);
// The local bundle's digest as 64 lowercase hex digits, or empty.
std::string iceHintObserver(const SecureSession& s);

struct iceHints {
  std::vector<iceHintEntry> entries;  // usable ones, newest first
  bool writable = false;              // the file may be replaced
};
// Every read and rewrite of a hints file holds lock, the Package's.
iceHints readICEHints(std::mutex& lock, std::string_view path, base::WallTime now);

// At most 4 endpoints behind ip: this pairing's, else those other pairings
// of the same observer showed.
std::vector<base::IPPort> loadICEHintsForIP(std::mutex& lock, std::string_view state_path,
                                            std::string_view binding, std::string_view observer,
                                            const base::IP& ip, base::WallTime now);

void rememberICEObservation(std::mutex& lock, std::string_view state_path, std::string_view binding,
                            std::string_view observer, base::WallTime now,
                            const base::IPPort& endpoint);

}  // namespace quarrix::admincore
