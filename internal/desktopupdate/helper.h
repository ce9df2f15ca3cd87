// The update helper: a copy of the console's executable, run from the job
// directory, that replaces the products once the console has quit, starts
// the new console on trial, and commits the install when that console
// acknowledges its start, or rolls it back and reopens the previous one.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktopupdate/products.h"
#include "internal/platform/launch/launch.h"
#include "internal/platform/procinfo/procinfo.h"

namespace quarrix::desktopupdate {

// The command-line flags of the helper and of the console on trial.
inline constexpr std::string_view kHelperFlag = "--sorvenet-update-helper";
inline constexpr std::string_view kTrialFlag = "--sorvenet-update-trial";

// Result texts.
inline constexpr std::string_view kResultFailed = "failed";
inline constexpr std::string_view kResultRolledBack = "rolled_back";

// The waits of the helper.
inline constexpr auto kConsoleExitLimit = std::chrono::seconds(120);
inline constexpr auto kConsoleExitPoll = std::chrono::milliseconds(200);
inline constexpr auto kHealthyLimit = std::chrono::seconds(45);
inline constexpr auto kHealthyPoll = std::chrono::milliseconds(250);
inline constexpr int kTrialExitPolls = 40;
inline constexpr auto kTrialExitPoll = std::chrono::milliseconds(250);

// What the helper works with besides the job directory; tests substitute
// the tools, the opener and the clock its waits run on.
struct HelperEnv {
  ProductTools tools = SystemTools();
  platform::launch::Opener open = platform::launch::Open;
  platform::procinfo::StartTimeReader starts = platform::procinfo::StartTime;
  std::function<base::MonoTime()> now = [] { return base::MonoClock::now(); };
  std::function<void(base::Duration)> sleep;  // unset: the thread sleeps
};

// Runs the helper for job. Every failure before "helper-ready" is written
// leaves the products as they were.
base::Status Helper(const std::string& job, const HelperEnv& env = HelperEnv());

}  // namespace quarrix::desktopupdate
