/*
 * Starts a console and a number of devices on one relay, and records what the App emits and how
 * many shell streams each device serves at once. Start puts a direct python3 first on PATH, then
 * brings up the relay, the App and its Access, and last pairs the devices one by one through the
 * page's calls. Events and stream counts arrive from callbacks, so both are kept under one mutex.
 * The destructor stops those callbacks before that state goes and puts PATH back.
 */
#include "tests/rig/metrics_rig.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/desktop/methods.h"
#include "testing/device/pairing.h"
#include "tests/rig/console_rig.h"

namespace quarrix::desktop {
namespace {

// The relay is started with this token and each agent dials with it, so both must use the same
// constant.
const std::string kMetricsToken(40, 'm');

// A folder under dir whose python3 is the interpreter itself, asked once:
// a version manager's launcher first on PATH costs seconds per collector
// run, which every device check would pay. The device shell looks its
// commands up on this process's PATH, so the folder goes first there.
base::Result<std::string> InterpreterFolder(const std::string& dir) {
  base::BufferWriter out;
  base::Process proc = TRY(base::Process::Start(
      base::Context::Background(),
      {.Path = "python3", .Args = {"-c", "import sys; print(sys.executable)"}, .Stdout = &out}));
  TRY(proc.Wait());
  std::string exe(base::AsString(out.Data()));
  while (!exe.empty() && (exe.back() == '\n' || exe.back() == '\r')) exe.pop_back();
  // Also refuses empty output. A relative path would make the link below resolve from its own
  // folder and not from where python3 ran.
  if (!exe.starts_with("/")) return base::Errorf("python3 reports interpreter %s", exe);
  const std::string folder = base::JoinPath(dir, "interpreter");
  TRY(base::MkdirAllPrivate(folder));
  const std::string link = base::JoinPath(folder, "python3");
  // symlink fails when the name exists, so each rig needs a folder that no earlier rig has used.
  if (::symlink(exe.c_str(), link.c_str()) != 0) return base::PathError("symlink", link, errno);
  return folder;
}

}  // namespace

base::Result<std::unique_ptr<MetricsRig>> MetricsRig::Start(std::string dir, int devices,
                                                          AppOptions opts) {
  // Owned from the first step, so a failure below runs the destructor, which stops what was
  // started and restores PATH.
  std::unique_ptr<MetricsRig> rig(new MetricsRig(std::move(dir)));
  // Before any thread of the rig runs: the environment is not guarded.
  rig->interpreter = TRY(InterpreterFolder(rig->dir_));
  const char* path = ::getenv("PATH");
  rig->savedPath_ = path ? path : "/usr/bin:/bin";
  ::setenv("PATH", (rig->interpreter + ":" + rig->savedPath_).c_str(), 1);
  // The relay takes its routes when it starts, so all are named before any device exists; three
  // devices get route-0 to route-2.
  for (int i = 0; i < devices; i++) rig->routes_.push_back("route-" + std::to_string(i));
  rig->relay = TRY(testing::StartRelay(rig->dir_, rig->routes_, kMetricsToken));
  TRY(WriteConsoleConfig(rig->dir_));
  ConsoleApp console =
      TRY(StartConsoleApp(rig->dir_, std::move(opts), [r = rig.get()](std::string_view name, const std::string& payload) {
        // The sink holds a plain pointer to the rig, valid because the destructor ends the App
        // while the mutex and the list still exist.
        std::lock_guard l(r->mu_);
        r->events_.push_back(std::string(name) + " " + payload);
      }));
  rig->app = std::move(console.app);
  rig->access = std::move(console.access);
  // Pairing goes through both app and access, so it can't move above them.
  for (int i = 0; i < devices; i++) rig->instances.push_back(TRY(rig->Pair(i)));
  rig->shell->SetExecEnvironment(
      {.path_first = "", .extra = {"SSL_CERT_FILE=" + rig->Path("relay-ca.pem")}});
  return rig;
}

// The order matters: the App's sink and the agents' handlers use mu_ and the records, which are
// declared after app and agents_ and would otherwise be destroyed before them. The relay goes
// after the agents that dial it.
MetricsRig::~MetricsRig() {
  access.reset();
  app.reset();
  admincore::CurrentPackage()->Pool().Close();
  agents_.clear();
  relay.reset();
  if (!savedPath_.empty()) ::setenv("PATH", savedPath_.c_str(), 1);
}

base::Result<std::string> MetricsRig::Call(std::string_view method, std::string_view args) {
  return CallMethod(*access, method, args);
}

base::Result<DeviceMetrics> MetricsRig::Metrics(const std::string& instance) {
  DeviceMetrics m;
  TRY(base::FromJSON(TRY(Call("GetDeviceMetrics", "[" + Quote(instance) + "]")), m));
  return m;
}

std::vector<std::string> MetricsRig::Events() {
  std::lock_guard l(mu_);
  return events_;
}

size_t MetricsRig::PeakDeviceStreams(size_t i) {
  std::lock_guard l(mu_);
  // Uses find, so asking about a device that has served nothing gives 0 without adding an entry.
  auto it = streams_.find(i);
  return it == streams_.end() ? 0 : it->second.second;
}

base::Result<std::string> MetricsRig::Pair(int i) {
  // Starting at 100 keeps text order equal to pairing order: devices 2 and 10 become dev102 and
  // dev110, whereas dev10 would sort before dev2. This holds up to device 899.
  const std::string name = "dev" + std::to_string(100 + i);  // lists in pairing order
  auto [agent_id, secrets] = TRY(testing::NewAgentIdentity(name, "fleet"));
  testing::PairingDeviceOptions opts;
  opts.grant.Shell = true;
  opts.grant.Diagnostic = true;
  testing::PairingDevice device(agent_id, secrets.Clone(), opts);
  const admincore::DeviceView view = TRY(PairOnPage(
      *app, [this](std::string_view m, std::string_view a) { return Call(m, a); }, device,
      Path("pairing/" + name),
      {.RelayURL = relay->URL(),
       .Route = routes_[i],
       .TokenFile = Path("token"),
       .RelayCA = Path("relay-ca.pem")}));

  testing::AgentOptions o;
  o.identity = device.Agent();
  o.secrets = std::move(secrets);
  o.admin = *device.PairedAdmin();
  o.faults.grant = testing::GrantOf(opts.grant);
  // Counted per device at the device's end of the stream.
  o.handlers["shell"] = [this, i, serve = shell->Handler()](const testing::AgentSession& s,
                                                            base::Conn& conn) {
    {
      std::lock_guard l(mu_);
      auto& [open, peak] = streams_[static_cast<size_t>(i)];
      // With two overlapping streams open goes 1, 2 and peak follows to 2; when one ends open
      // falls to 1 and peak stays 2.
      peak = std::max(peak, ++open);
    }
    // Served without the lock; holding it would let only one stream run at a time across all
    // devices.
    serve(s, conn);
    std::lock_guard l(mu_);
    streams_[static_cast<size_t>(i)].first--;
  };
  agents_.push_back(std::make_unique<testing::Agent>(std::move(o)));
  TRY(testing::ServeOnRelay(*agents_.back(), *relay, routes_[i], kMetricsToken));
  return view.Instance;
}

}  // namespace quarrix::desktop
