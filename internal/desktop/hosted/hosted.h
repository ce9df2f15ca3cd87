// Hosted installations on the console: the creation that the onboarding
// steps hand over to in hosted mode, with the signed-in operations account,
// the console's exported identity and its release trust root, and the
// relay the hosted channel gives new devices.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/desktop/core.h"
#include "internal/desktop/onboarding/onboarding.h"
#include "internal/desktop/onboarding/records.h"
#include "internal/desktop/opsaccount/account.h"
#include "internal/desktop/options.h"

namespace quarrix::desktop {

class Hosted {
 public:
  Hosted(Core& c, Onboarding& onboarding, OpsAccount& account, const AppOptions& opts);
  Hosted(const Hosted&) = delete;
  Hosted& operator=(const Hosted&) = delete;

  // Runs under the caller's onboarding mutex; an empty resumeID asks the
  // service for a new installation (once per combination).
  base::Result<InstallationInvitation> createHostedInstallationBound(
      const std::string& subject, const std::string& platform, const std::string& resumeID);
  // A hosted invitation is shown again only to the account and console
  // identity that made it.
  base::Status checkHostedResume(const std::string& id);
  // The relay of the account's selected channel.
  base::Result<std::string> hostedRelay();
  // Pairs the device of a hosted invitation through the service's mailbox,
  // adds its relay connection and waits until it verifies over the relay.
  // Runs under the caller's onboarding mutex; id and fingerprint are checked
  // and lower case.
  base::Status approveHostedInstallationBound(const std::string& id,
                                              const std::string& fingerprint);

 private:
  Core& core;
  Onboarding& onboarding;
  OpsAccount& account;
  const HostedOptions options;
};

}  // namespace quarrix::desktop
