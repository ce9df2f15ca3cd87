// A console with several paired devices for the metrics tests and
// benchmark: each device on its own route of one loopback relay, all of
// their commands run by one test shell, so their execs count together.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "testing/device/agent.h"
#include "testing/device/shell.h"
#include "testing/network/relay.h"
#include "tests/rig/console_app.h"

namespace quarrix::desktop {

class MetricsRig {
 public:
  // Files under dir (which must exist): the relay's token and CA, the
  // console's configuration and admin state, the pairing exchanges. The
  // devices' commands trust the relay's CA, as devices of that relay do.
  // opts, when given, are the App's options (its clock, its hooks).
  static base::Result<std::unique_ptr<MetricsRig>> Start(std::string dir, int devices,
                                                         AppOptions opts = {});
  ~MetricsRig();

  // One of the page's methods with its JSON arguments; the JSON answer.
  base::Result<std::string> Call(std::string_view method, std::string_view args);
  base::Result<DeviceMetrics> Metrics(const std::string& instance);
  // Events the App sent, as "name payload".
  std::vector<std::string> Events();
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // The most shell streams that device i (pairing order) served at once.
  size_t PeakDeviceStreams(size_t i);

  std::unique_ptr<testing::Relay> relay;
  std::shared_ptr<testing::DeviceShell> shell = testing::DeviceShell::Make();
  std::unique_ptr<App> app;
  std::unique_ptr<Access> access;
  std::vector<std::string> instances;  // in pairing order
  // The folder the devices' commands find python3 in first; put first on
  // this process's PATH for the rig's life.
  std::string interpreter;

 private:
  explicit MetricsRig(std::string dir) : dir_(std::move(dir)) {}
  base::Result<std::string> Pair(int i);

  std::string dir_;
  std::string savedPath_;  // PATH before the rig
  std::vector<std::string> routes_;
  std::vector<std::unique_ptr<testing::Agent>> agents_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::map<size_t, std::pair<size_t, size_t>> streams_;  // device -> (open now, most at once)
};

}  // namespace quarrix::desktop
