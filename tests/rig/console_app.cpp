/*
 * Builds a desktop console for tests and drives it through named calls with JSON arguments, as a
 * page would. StartConsoleApp unlocks the app and creates its identity, PairOnPage then adds a
 * device, and SetOwnerSSH edits the first saved connection, so they are used in that order. Config
 * changes read the current config, alter a copy and send it back whole through SaveConfig. A
 * failed step returns its error at once, leaving earlier steps in place.
 */
#include "tests/rig/console_app.h"

#include <stdlib.h>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/codec/codec.h"
#include "internal/desktop/methods.h"
#include "internal/node/store.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {

std::string Quote(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

std::string HexSha(std::string_view s) {
  auto d = tls::cryptoutil::Sha256(base::AsBytes(s));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

base::Status WriteConsoleConfig(const std::string& dir,
                                const std::function<void(DesktopConfig&)>& adjust,
                                const std::string& path) {
  DesktopConfig c;
  c.Language = "system";
  c.StatePath = dir + "/admin/state.json";
  c.KeyDir = dir + "/admin/keys";
  c.KeyStore = "file";
  // Runs after the defaults, so the caller can override any of them.
  if (adjust) adjust(c);
  return writeConfig(path.empty() ? dir + "/desktop/config.json" : path, c);
}

base::Result<ConsoleApp> StartConsoleApp(const std::string& dir, AppOptions opts,
                                         EventEmitter sink) {
  // The same default path as in WriteConsoleConfig, so a config written there is found here.
  if (opts.configPath.empty()) opts.configPath = dir + "/desktop/config.json";
  if (opts.home.empty()) opts.home = dir + "/home";
  ConsoleApp c;
  c.app = TRY(App::NewAppWith(std::move(opts)));
  // Set before the calls below, so events they raise can reach the sink.
  if (sink) c.app->core().setEventSink(std::move(sink));
  // Holds a raw pointer to the app, so the app must outlive it.
  c.access = std::make_unique<Access>(c.app.get(), [] { return base::Ok(); });
  TRY(CallMethod(*c.access, "Unlock", "[]"));
  TRY(CallMethod(*c.access, "InitIdentity", R"(["console","fleet"])"));
  return c;
}

base::Result<admincore::DeviceView> PairOnPage(App& app, const PageCall& call,
                                               testing::PairingDevice& device,
                                               const std::string& x, DeviceConnection profile) {
  TRY(base::MkdirAllPrivate(x));
  TRY(node::WritePublicFile(x + "/agent.bundle", TRY(codec::Marshal(device.Agent()))));
  // Gives a path as a quoted JSON string, ready to be joined into an argument array.
  const auto file = [&](std::string_view name) { return Quote(x + "/" + std::string(name)); };
  TRY(call("PairingRequest", "[" + file("agent.bundle") + "," + file("request") + "]"));
  TRY(device.RespondFile(x + "/request", x + "/response", base::WallClock::now()));
  TRY(call("PairingConfirm",
           "[" + file("request") + "," + file("response") + "," + file("confirm") + "]"));
  TRY(device.AcknowledgeFile(x + "/confirm", x + "/receipt"));
  const std::string answer =
      TRY(call("PairingComplete", "[" + file("request") + "," + file("response") + "," +
                                      file("confirm") + "," + file("receipt") + "]"));
  admincore::DeviceView view;
  if (!base::FromJSON(answer, view)) return base::Error("pairing answered " + answer);
  DesktopConfig cfg = app.core().GetConfig();
  // Subject and Instance come from the pairing answer and replace whatever the caller put in the
  // profile.
  profile.Subject = view.Subject;
  profile.Instance = view.Instance;
  cfg.Connections.push_back(std::move(profile));
  // The first device paired becomes the selected one; later ones leave the selection alone.
  if (cfg.SelectedInstance.empty()) cfg.SelectedInstance = view.Instance;
  TRY(call("SaveConfig", "[" + base::ToJSON(cfg) + "]"));
  return view;
}

base::Status SetOwnerSSH(App& app, const PageCall& call, bool enabled, std::string_view alias,
                         std::string_view user) {
  DesktopConfig cfg = app.core().GetConfig();
  if (cfg.Connections.empty()) return base::Error("no device is paired");
  cfg.Connections[0].OwnerEnabled = enabled;
  cfg.Connections[0].OwnerHostAlias = std::string(alias);
  cfg.Connections[0].OwnerSSHUser = std::string(user);
  TRY(call("SaveConfig", "[" + base::ToJSON(cfg) + "]"));
  return base::Ok();
}

// Changes the variable for the whole process, so scopes must nest.
TMPDIRScope::TMPDIRScope(const std::string& path) {
  if (const char* old = std::getenv("TMPDIR")) saved_ = old;
  ::setenv("TMPDIR", path.c_str(), 1);
}

TMPDIRScope::~TMPDIRScope() {
  // An unset variable is unset again, while one that was set but empty gets its empty value back.
  if (saved_) {
    ::setenv("TMPDIR", saved_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace quarrix::desktop
