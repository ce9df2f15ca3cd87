// A test stand-in for the opener: records each opening, fails those it is
// told to, and runs a test's own stand-in for the opened console.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/launch/launch.h"

namespace quarrix::platform::launch {

struct Opening {
  std::string bundle;
  std::vector<std::string> args;
  bool operator==(const Opening&) const = default;
};

class RecordingOpener {
 public:
  // Every later opening fails with text.
  void Fail(std::string text);
  // Called for each opening that does not fail, in place of a console.
  void OnOpen(Opener run);
  std::vector<Opening> Calls() const;
  Opener AsOpener();

 private:
  mutable std::mutex mu_;
  std::optional<std::string> fail_;
  Opener run_;
  std::vector<Opening> calls_;
};

}  // namespace quarrix::platform::launch
