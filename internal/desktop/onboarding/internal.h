// Steps of onboarding shared by its files and tests.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/desktop/config.h"
#include "internal/desktop/core.h"
#include "internal/desktop/onboarding/records.h"

namespace quarrix::desktop {

inline constexpr size_t kLocalJSONLimit = 16384;
inline constexpr size_t kInstallCommandLimit = 65536;
inline constexpr size_t kCompletedLimit = 1024;
// The step's standard output the console keeps; more fails the step.
inline constexpr size_t kOnboardingOutputLimit = 1 << 20;
// The request line's first buffer and its bound, line feed included.
inline constexpr size_t kCoreLineStart = 4096;
inline constexpr size_t kCoreLineMax = 65536;

inline constexpr char kStepFailed[] =
    "installation step failed; check connectivity, invitation expiry and the target device "
    "console; retry preserves endpoint identity";

struct onboardingPackage {
  static constexpr bool kJSONAllowUnknown = true;
  std::string Path;
  std::string Sequence;
  static constexpr auto Fields() {
    using base::J;
    using R = onboardingPackage;
    return base::FieldList(J("path", &R::Path), J("sequence", &R::Sequence));
  }
  bool operator==(const onboardingPackage&) const = default;
};

// onboarding.json, which the owner places beside the configuration.
struct onboardingTools {
  static constexpr bool kJSONAllowUnknown = true;
  std::string Python;
  std::string Script;
  std::string Package;
  std::string Verifier;
  std::string CLI;
  std::string RelaySSH;
  std::string BaseURL;
  std::string RelayURL;
  std::string SSHPublicKey;
  std::string Sequence;
  std::map<std::string, onboardingPackage> Packages;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = onboardingTools;
    return base::FieldList(J("python", &R::Python), J("script", &R::Script),
                           J("package", &R::Package), J("verifier", &R::Verifier),
                           J("cli", &R::CLI), J("relay_ssh", &R::RelaySSH),
                           J("base_url", &R::BaseURL), J("relay_url", &R::RelayURL),
                           J("ssh_public_key", &R::SSHPublicKey), J("sequence", &R::Sequence),
                           J("packages", &R::Packages, kJSONOmitEmpty));
  }
};

// Reads and checks onboarding.json of the configuration directory.
base::Result<onboardingTools> readOnboardingTools(std::string_view config_dir);

struct installationPlatform {
  std::string goos, goarch;
  onboardingTools tools;  // Package and Sequence of the platform
};
base::Result<installationPlatform> installationTarget(std::string_view platform,
                                                      const onboardingTools& tools);

// The invitation of id in the onboarding folder root.
base::Result<InstallationInvitation> readInvitation(std::string_view root, std::string_view id);

// The installer core's answer to one request line.
struct onboardingCoreResponse {
  std::string Stdout;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using R = onboardingCoreResponse;
    return base::FieldList(J("stdout", &R::Stdout), J("error", &R::Error, kJSONOmitEmpty));
  }
};

// What one script run may do, made when the step starts.
struct onboardingCoreScope {
  Core* app = nullptr;
  DesktopConfig config;     // the configuration when the step began
  std::string configPath;   // the desktop configuration file
  std::string root;         // the onboarding folder, cleaned
  std::string mode;         // "prepare" or "approve"
  std::string directory;    // approve: the approved invitation folder, cleaned
  std::string fingerprint;  // approve: 64 lowercase hexadecimal digits
  std::string completed;    // the instance paired during this run

  base::Result<std::string> artifact(std::string_view path, std::string_view expected) const;
  base::Result<admincore::Client> localCore(const std::map<std::string, std::string>& flags) const;
  base::Result<std::string> call(const base::Context& ctx, const std::vector<std::string>& args);

 private:
  base::Result<std::string> pairing(const std::vector<std::string>& args);
  base::Result<std::string> verification(const base::Context& ctx,
                                         const std::vector<std::string>& args);
};

base::Result<onboardingCoreScope> newOnboardingCoreScope(Core& app,
                                                         const std::vector<std::string>& args);
base::Result<std::map<std::string, std::string>> onboardingFlags(
    std::span<const std::string> words, std::initializer_list<std::string_view> allowed);

// Serves request lines from in_fd with answers on out_fd until the input
// ends, a line exceeds its bound, an answer cannot be written or stop is
// signalled. A request met once ctx has ended is answered as expired.
void serveOnboardingCore(const base::Context& ctx, onboardingCoreScope& scope, int in_fd,
                         int out_fd, int stop_fd);

// One script run's pipes and serving thread. The child gets childFds() as
// its descriptors 3 and 4 and childEnv() after its environment.
class onboardingCoreRun {
 public:
  ~onboardingCoreRun();
  const std::vector<int>& childFds() const { return childFds_; }
  const std::vector<std::string>& childEnv() const { return childEnv_; }
  // The child has its copies: the console drops its own, so the script's
  // end is seen as the end of its requests.
  void childStarted();
  // Stops and joins the serving thread and closes every pipe end.
  void release();

 private:
  friend base::Result<std::unique_ptr<onboardingCoreRun>> attachOnboardingCore(
      const base::Context& ctx, Core& app, const std::vector<std::string>& args,
      std::string_view cli);
  onboardingCoreRun() = default;
  onboardingCoreScope scope_;
  base::UniqueFd childWrite_, childRead_;
  std::vector<int> childFds_;
  std::vector<std::string> childEnv_;
  base::UniqueFd stopRead_, stopWrite_;
  base::Context::AfterFuncHandle onDeadline_;
  std::jthread server_;
};

base::Result<std::unique_ptr<onboardingCoreRun>> attachOnboardingCore(
    const base::Context& ctx, Core& app, const std::vector<std::string>& args,
    std::string_view cli);

// While an approve step runs: the instances the console had when it began.
// Every configuration write meanwhile first takes over the file's new
// connections (the script writes them itself).
class connectionAdoption {
 public:
  explicit connectionAdoption(Core& c);
  ~connectionAdoption();

 private:
  Core& core;
};

}  // namespace quarrix::desktop
