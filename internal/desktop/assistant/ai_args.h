// The argument records of the assistant's tools, read strictly (names
// matched ignoring case) by the tool runner and by the proposal check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/record.h"

namespace quarrix::desktop {

// The command is a list of separate words, so a word with spaces needs no quoting to stay whole.
// TimeoutSeconds is 0 until the JSON sets it.
struct execArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::vector<std::string> Argv;
  int64_t TimeoutSeconds = 0;
  static constexpr auto Fields() {
    // Ties each JSON name to its member; a member added to the record needs its own row here to be
    // read.
    return base::FieldList(base::J("device_instance", &execArgs::DeviceInstance),
                           base::J("argv", &execArgs::Argv),
                           base::J("timeout_seconds", &execArgs::TimeoutSeconds));
  }
};
// Carries a device and a path and nothing else, so it suits tools that need no more than a place
// on a device.
struct pathArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::string Path;
  static constexpr auto Fields() {
    return base::FieldList(base::J("device_instance", &pathArgs::DeviceInstance),
                           base::J("path", &pathArgs::Path));
  }
};
struct writeArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::string Path;
  std::string Content;
  // Lies beside the content, so one call can carry both the new text and the digest expected with
  // it.
  std::string ExpectedSHA256;
  static constexpr auto Fields() {
    return base::FieldList(base::J("device_instance", &writeArgs::DeviceInstance),
                           base::J("path", &writeArgs::Path), base::J("content", &writeArgs::Content),
                           base::J("expected_sha256", &writeArgs::ExpectedSHA256));
  }
};
struct stopTunnelArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::string ID;
  static constexpr auto Fields() {
    return base::FieldList(base::J("device_instance", &stopTunnelArgs::DeviceInstance),
                           base::J("id", &stopTunnelArgs::ID));
  }
};
struct startTunnelArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::string Listen;
  std::string Target;
  // Signed and 0 by default, so a range check has to deal with negative values as well as large
  // ones.
  int64_t Minutes = 0;
  static constexpr auto Fields() {
    using A = startTunnelArgs;
    return base::FieldList(base::J("device_instance", &A::DeviceInstance), base::J("listen", &A::Listen),
                           base::J("target", &A::Target), base::J("minutes", &A::Minutes));
  }
};
struct snapshotArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::string Platform;
  std::string Section;
  static constexpr auto Fields() {
    using A = snapshotArgs;
    return base::FieldList(base::J("device_instance", &A::DeviceInstance), base::J("platform", &A::Platform),
                           base::J("section", &A::Section));
  }
};
// The key device_instance is the same in every record here; the chat step relies on this when it
// reads the device from a call before looking at which tool it names.
struct inspectArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  static constexpr auto Fields() {
    return base::FieldList(base::J("device_instance", &inspectArgs::DeviceInstance));
  }
};
struct privilegedArgs {
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::string Action;
  std::string Unit;
  // The type itself limits the value to 0 through 65535.
  uint16_t Lines = 0;
  static constexpr auto Fields() {
    using A = privilegedArgs;
    return base::FieldList(base::J("device_instance", &A::DeviceInstance), base::J("action", &A::Action),
                           base::J("unit", &A::Unit), base::J("lines", &A::Lines));
  }
};

}  // namespace quarrix::desktop
