// The console's App over a test's own files, for the rigs, end-to-end tests
// and benchmarks that drive it through the page's methods.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/admincore/views.h"
#include "internal/base/error.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/config.h"
#include "internal/desktop/events.h"
#include "testing/device/pairing.h"

namespace quarrix::desktop {

// s as a JSON string, for a page call's arguments.
std::string Quote(std::string_view s);
// The SHA-256 of s in lowercase hex.
std::string HexSha(std::string_view s);

// The console's configuration at path (dir/desktop/config.json when empty):
// language "system", its state and keys under dir/admin in the file key
// store; adjust changes it before it is written.
base::Status WriteConsoleConfig(const std::string& dir,
                                const std::function<void(DesktopConfig&)>& adjust = {},
                                const std::string& path = {});

// An App on that configuration, with its home at dir/home unless opts names
// them, its events going to sink, behind an Access whose owner check
// passes; unlocked, with the console's identity made.
struct ConsoleApp {
  std::unique_ptr<App> app;
  std::unique_ptr<Access> access;
};
base::Result<ConsoleApp> StartConsoleApp(const std::string& dir, AppOptions opts = {},
                                         EventEmitter sink = {});

// Calls one of the page's methods with its JSON arguments; the JSON answer.
using PageCall = std::function<base::Result<std::string>(std::string_view method,
                                                         std::string_view args)>;

// The page's pairing exchange with device through the files under x (made
// when missing), then profile, with the paired device's subject and
// instance, saved among the connections and selected when none is. The
// console's view of the device.
base::Result<admincore::DeviceView> PairOnPage(App& app, const PageCall& call,
                                               testing::PairingDevice& device,
                                               const std::string& x, DeviceConnection profile);

// The first device's connection profile with owner access over SSH on or
// off, under alias, signing in as user; saved through call.
base::Status SetOwnerSSH(App& app, const PageCall& call, bool enabled, std::string_view alias,
                         std::string_view user);

// Points TMPDIR at path for the object's life, then puts back what was
// there; made and ended while no other thread reads it.
class TMPDIRScope {
 public:
  explicit TMPDIRScope(const std::string& path);
  ~TMPDIRScope();
  TMPDIRScope(const TMPDIRScope&) = delete;
  TMPDIRScope& operator=(const TMPDIRScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace quarrix::desktop
