// The first exchange on an "owner-native" stream: the console names the
// owner account, the operation and an expiry; the device's owner executor
// answers that it is ready (or why not).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace quarrix::ownerexec {

inline constexpr uint16_t kVersion = 1;
inline constexpr uint16_t kVersionIdle = 2;
inline constexpr uint32_t kMaxIdleSeconds = 7200;
// The console sends now + 29 minutes; the executor accepts up to 30.
inline constexpr std::chrono::minutes kStartLifetime{29};
inline constexpr std::chrono::minutes kMaxStartLifetime{30};

struct Start {
  uint16_t Version = 0;
  std::string Account;
  std::string Stream;
  std::string SessionID;
  int64_t ExpiresAt = 0;
  std::string ActorInstance;
  std::string PairingID;
  bool FileAudit = false;
  uint32_t IdleSeconds = 0;

  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    return base::FieldList(F(1, "version", &Start::Version), F(2, "account", &Start::Account),
                           F(3, "stream", &Start::Stream), F(4, "session_id", &Start::SessionID),
                           F(5, "expires_at", &Start::ExpiresAt),
                           F(6, "actor_instance", &Start::ActorInstance, kOmitEmpty),
                           F(7, "pairing_id", &Start::PairingID, kOmitEmpty),
                           F(8, "file_audit", &Start::FileAudit, kOmitEmpty),
                           F(9, "idle_seconds", &Start::IdleSeconds, kOmitEmpty));
  }
  bool operator==(const Start&) const = default;

  // The receiving side's acceptance check against the owner account the
  // pairing grants, at now.
  base::Status Validate(std::string_view expected_account, base::WallTime now) const;
};

struct Ready {
  uint16_t Version = 0;
  std::string Account;
  std::string SessionID;
  std::string Error;
  bool FileAudit = false;
  uint32_t IdleSeconds = 0;

  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    return base::FieldList(F(1, "version", &Ready::Version), F(2, "account", &Ready::Account),
                           F(3, "session_id", &Ready::SessionID),
                           F(4, "error", &Ready::Error, kOmitEmpty),
                           F(5, "file_audit", &Ready::FileAudit, kOmitEmpty),
                           F(6, "idle_seconds", &Ready::IdleSeconds, kOmitEmpty));
  }
  bool operator==(const Ready&) const = default;
};

}  // namespace quarrix::ownerexec
