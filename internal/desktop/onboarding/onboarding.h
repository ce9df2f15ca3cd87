// Local onboarding: the invitations of the onboarding folder, the installer
// script's prepare and approve steps with the in-process core that answers
// the script's identity and pairing calls, and the saved installations.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/desktop/core.h"
#include "internal/desktop/onboarding/records.h"
#include "internal/desktop/options.h"

namespace quarrix::desktop {

struct onboardingTools;

class Onboarding {
 public:
  Onboarding(Core& c, const AppOptions& opts);
  Onboarding(const Onboarding&) = delete;
  Onboarding& operator=(const Onboarding&) = delete;

  // Invitations (invitations.cpp).
  base::Result<InstallationInvitation> GetInstallationInvitation(std::string id);
  base::Result<std::string> GetInstallationRelay();

  // The installation steps (installation.cpp); one at a time in the console.
  base::Result<InstallationInvitation> CreateInstallationInvitation(std::string subject);
  base::Result<InstallationInvitation> CreateInstallationInvitationForPlatform(
      std::string subject, std::string platform);
  base::Status ApproveInstallation(std::string id, std::string fingerprint);

  // Saved installations (saved.cpp).
  base::Result<std::vector<SavedInstallation>> ListSavedInstallations();
  base::Result<InstallationInvitation> ResumeInstallation(std::string id);

 private:
  friend struct OnboardingTestPeer;
  base::Status approveInstallation(const std::string& id, const std::string& fingerprint);
  // Runs the installer script once with args; its standard output.
  base::Result<std::string> runOnboarding(const std::vector<std::string>& args,
                                          const onboardingTools& tools);
  bool hostedConfigured();
  // The hosted creation through its hook; the invitation it wrote.
  base::Result<InstallationInvitation> createHosted(const std::string& subject,
                                                    const std::string& platform,
                                                    const std::string& resumeID);
  // The configuration directory's onboarding folder.
  std::string onboardingRoot() const;

  Core& core;
  // One run of the script; tests shorten it.
  base::Duration stepTimeout;
};

}  // namespace quarrix::desktop
