// The page's records of onboarding: an invitation and one row of the saved
// installations.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/base/record.h"

namespace quarrix::desktop {

// ExpiresAt is in Unix seconds, the unit the expiry checks in saved.cpp compare it with. Fields()
// ties each JSON key to its member, so a new member needs an entry there to take part in the JSON,
// while the defaulted operator== picks it up by itself.
struct InstallationInvitation {
  std::string ID;
  std::string Platform;
  std::string Architecture;
  std::string Command;
  std::string Subject;
  std::string RelayURL;
  int64_t ExpiresAt = 0;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = InstallationInvitation;
    return base::FieldList(J("id", &R::ID), J("platform", &R::Platform, kJSONOmitEmpty),
                           J("architecture", &R::Architecture, kJSONOmitEmpty),
                           J("command", &R::Command), J("subject", &R::Subject),
                           J("relay_url", &R::RelayURL), J("expires_at", &R::ExpiresAt));
  }
  bool operator==(const InstallationInvitation&) const = default;
};

// A row comes from an invitation folder or from a hosted checkpoint. State is
// "awaiting_verification", "expired", "completed" or "preparing", and ResumeInstallation matches
// on "preparing".
struct SavedInstallation {
  std::string ID;
  std::string Subject;
  std::string Platform;
  int64_t ExpiresAt = 0;
  std::string State;
  static constexpr auto Fields() {
    using base::J;
    using R = SavedInstallation;
    return base::FieldList(J("id", &R::ID), J("subject", &R::Subject), J("platform", &R::Platform),
                           J("expires_at", &R::ExpiresAt), J("state", &R::State));
  }
  bool operator==(const SavedInstallation&) const = default;
};

}  // namespace quarrix::desktop
