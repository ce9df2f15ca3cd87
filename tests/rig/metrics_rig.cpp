#include "tests/rig/metrics_rig.h"

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/codec/codec.h"
#include "internal/desktop/methods.h"
#include "internal/node/store.h"
#include "testing/device/pairing.h"
#include "tests/rig/console_rig.h"

namespace quarrix::desktop {
namespace {

const std::string kMetricsToken(40, 'm');

std::string JSONText(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<MetricsRig>> MetricsRig::Start(std::string dir, int devices) {
  std::unique_ptr<MetricsRig> rig(new MetricsRig(std::move(dir)));
  for (int i = 0; i < devices; i++) rig->routes_.push_back("route-" + std::to_string(i));
  rig->relay = TRY(testing::StartRelay(rig->dir_, rig->routes_, kMetricsToken));
  DesktopConfig c;
  c.Language = "system";
  c.StatePath = rig->Path("admin/state.json");
  c.KeyDir = rig->Path("admin/keys");
  c.KeyStore = "file";
  TRY(writeConfig(rig->Path("desktop/config.json"), c));
  rig->app = TRY(
      App::NewAppWith({.configPath = rig->Path("desktop/config.json"), .home = rig->Path("home")}));
  rig->app->setEventSink([r = rig.get()](std::string_view name, const std::string& payload) {
    std::lock_guard l(r->mu_);
    r->events_.push_back(std::string(name) + " " + payload);
  });
  rig->access = std::make_unique<Access>(rig->app.get(), [] { return base::Ok(); });
  TRY(rig->Call("Unlock", "[]"));
  TRY(rig->Call("InitIdentity", R"(["console","fleet"])"));
  for (int i = 0; i < devices; i++) rig->instances.push_back(TRY(rig->Pair(i)));
  rig->shell->SetExecEnvironment(
      {.path_first = "", .extra = {"SSL_CERT_FILE=" + rig->Path("relay-ca.pem")}});
  return rig;
}

MetricsRig::~MetricsRig() {
  access.reset();
  app.reset();
  admincore::CurrentPackage()->Pool().Close();
  agents_.clear();
}

base::Result<std::string> MetricsRig::Call(std::string_view method, std::string_view args) {
  return CallMethod(*access, method, args);
}

base::Result<DeviceMetrics> MetricsRig::Metrics(const std::string& instance) {
  DeviceMetrics m;
  TRY(base::FromJSON(TRY(Call("GetDeviceMetrics", "[" + JSONText(instance) + "]")), m));
  return m;
}

std::vector<std::string> MetricsRig::Events() {
  std::lock_guard l(mu_);
  return events_;
}

base::Result<std::string> MetricsRig::Pair(int i) {
  const std::string name = "dev" + std::to_string(100 + i);  // lists in pairing order
  auto [agent_id, secrets] = TRY(testing::NewAgentIdentity(name, "fleet"));
  testing::PairingDeviceOptions opts;
  opts.grant.Shell = true;
  opts.grant.Diagnostic = true;
  testing::PairingDevice device(agent_id, secrets.Clone(), opts);
  const std::string x = Path("pairing/" + name + "/");
  TRY(base::MkdirAllPrivate(x));
  TRY(node::WritePublicFile(x + "agent.bundle", TRY(codec::Marshal(device.Agent()))));
  TRY(Call("PairingRequest",
           "[" + JSONText(x + "agent.bundle") + "," + JSONText(x + "request") + "]"));
  TRY(device.RespondFile(x + "request", x + "response", base::WallClock::now()));
  TRY(Call("PairingConfirm", "[" + JSONText(x + "request") + "," + JSONText(x + "response") + "," +
                                 JSONText(x + "confirm") + "]"));
  TRY(device.AcknowledgeFile(x + "confirm", x + "receipt"));
  admincore::DeviceView view;
  TRY(base::FromJSON(TRY(Call("PairingComplete",
                              "[" + JSONText(x + "request") + "," + JSONText(x + "response") + "," +
                                  JSONText(x + "confirm") + "," + JSONText(x + "receipt") + "]")),
                     view));
  DesktopConfig cfg = app->GetConfig();
  DeviceConnection p;
  p.Subject = view.Subject;
  p.Instance = view.Instance;
  p.RelayURL = relay->URL();
  p.Route = routes_[i];
  p.TokenFile = Path("token");
  p.RelayCA = Path("relay-ca.pem");
  cfg.Connections.push_back(p);
  if (cfg.SelectedInstance.empty()) cfg.SelectedInstance = view.Instance;
  TRY(Call("SaveConfig", "[" + base::ToJSON(cfg) + "]"));

  testing::AgentOptions o;
  o.identity = device.Agent();
  o.secrets = std::move(secrets);
  o.admin = *device.PairedAdmin();
  o.faults.grant = testing::GrantOf(opts.grant);
  o.handlers["shell"] = shell->Handler();
  agents_.push_back(std::make_unique<testing::Agent>(std::move(o)));
  TRY(testing::ServeOnRelay(*agents_.back(), *relay, routes_[i], kMetricsToken));
  return view.Instance;
}

}  // namespace quarrix::desktop
