// Outside-AI authorization in the console: the one Manager of the process
// with the console's hooks, the local service started with the console and
// stopped at shutdown, and the page's operations on grants, approvals and
// settings.
#include <mutex>

#include "internal/admincore/broker.h"
#include "internal/aiauth/policy.h"
#include "internal/base/files.h"
#include "internal/base/io.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/desktop/externalai/internal.h"
#include "internal/ownerssh/ownerssh.h"

namespace quarrix::desktop {
namespace {

// Builds the Manager on first use and hangs hooks on it that lead back into the core and the
// assistant for identity, validation, approval and execution. externalAIMu guards the Manager
// pointer, the server and the remembered error, and is let go before slow work such as draining
// the server. The page's operations go through externalAIManager(), so a store that could not be
// opened shows up in them as an error. Settings move in a fixed order: the configuration file, the
// shared policy, then the values in memory.
constexpr std::string_view kCLIFeature = "sorvenet.ai-authorization/v1";
// 365 days of 24 hours; the upper bound that SaveExternalAISettings accepts.
constexpr int64_t kMaxAuthorizationHours = 8760;
// Stands in for a stored 0, which means that no duration was chosen.
constexpr int64_t kShownDefaultHours = 3;

struct cliCapabilities {
  // Lets the reply carry keys besides feature, so a CLI that reports more is still understood.
  static constexpr bool kJSONAllowUnknown = true;
  std::string Feature;
  static constexpr auto Fields() {
    return base::FieldList(base::J("feature", &cliCapabilities::Feature));
  }
};

int64_t shownDefaultHours(int64_t hours) { return hours == 0 ? kShownDefaultHours : hours; }

// The result points into cfg, so the caller has to keep its copy of the configuration alive while
// using it. The first matching entry wins, and null means the device has no connection.
const DeviceConnection* externalConnection(const DesktopConfig& cfg, std::string_view instance) {
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) return &c;
  }
  return nullptr;
}

// Whether the console runs on the default configuration path; both sides
// cleaned.
bool onDefaultConfigPath(const std::string& config_path) {
  // If the default path cannot be found, the answer is no, and steps tied to the default
  // configuration are skipped.
  auto def = aiauth::DefaultConfigPath();
  return def && base::CleanPath(*def) == base::CleanPath(config_path);
}

// The search goes on behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. This matters for a CLI path ending in the same word as the command.
// The searched text must not be empty, as it would match at once on each pass and the loop would
// not end.
std::string replaceEvery(std::string text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace


// Checks the path of operations whose name starts with "file."; others, such as exec and inspect,
// have no file path to check and pass.
base::Status validateExternalAIRequest(const aiauth::Request& request) {
  if (request.Operation.size() > 4 && request.Operation.starts_with("file.")) {
    return validateAIFilePath(request.Path);
  }
  return base::Ok();
}

// Goes by the path and not by the direction: writing or uploading to a path that aiSensitiveRead
// reports needs approval just as reading it does.
bool externalAINeedsApproval(const aiauth::Request& request) {
  return request.Operation.size() > 4 && request.Operation.starts_with("file.") &&
         aiSensitiveRead(request.Path);
}

// The Manager is built once and later calls return the same pointer, which this object owns. A
// failure to build it is remembered and returned again without another try; a missing
// configuration path is not remembered.
base::Result<aiauth::Manager*> ExternalAI::externalAIManager() {
  std::lock_guard lock(externalAIMu);
  // Asked before the error: startExternalAI keeps a failed server start in the same field, and
  // that must not hide a Manager that works.
  if (externalAI) return externalAI.get();
  if (externalAIError) return *externalAIError;
  if (core.ConfigPath().empty()) return base::Error("local configuration path unavailable");
  // The store lies beside the configuration: /a/config.json gives
  // /a/ai-access/authorizations.json.
  const std::string store =
      base::JoinPath(base::JoinPath(base::DirName(core.ConfigPath()), "ai-access"), "authorizations.json");
  auto made = aiauth::NewManager(store);
  if (!made) {
    externalAIError = made.error();
    return made.error();
  }
  // The hooks are set before the pointer is stored in externalAI, so no other thread can get a
  // Manager that lacks them. They hold this, so the object must stay alive while the Manager may
  // call them.
  aiauth::Manager& m = **made;
  // Counts the operation as activity of the core. The returned function ends that activity, and if
  // the core refuses to begin one, the refusal is passed on.
  m.BeginOperation = [this]() -> base::Result<std::function<void()>> {
    DoneFunc done = TRY(core.beginActivity());
    return std::function<void()>(std::move(done));
  };
  m.Enabled = [this] { return core.GetConfig().AIAuthorization.Enabled; };
  // Reads the atomic copy of the switch, which SaveExternalAISettings stores together with the new
  // configuration, instead of copying the whole configuration.
  m.Published = [this] {
    return aiauth::Switches{.GateOpen = core.gateOpen(),
                            .Enabled = core.externalAIEnabled.load()};
  };
  m.Binding = [this](const aiauth::Device& d) { return externalAIBinding(d); };
  m.Validate = validateExternalAIRequest;
  m.NeedsApproval = externalAINeedsApproval;
  m.Execute = [this](const base::Context& op, const aiauth::Request& r, const aiauth::Device& d) {
    return executeExternalAI(op, r, d);
  };
  externalAI = std::move(*made);
  return externalAI.get();
}

// Works out the device's binding afresh from three sources: the configured connection must still
// name the same subject, the device list must show the pair as paired, and the assistant must
// supply a task scope. An instance now configured under another subject fails at the first step,
// before a client is asked for.
base::Result<std::string> ExternalAI::externalAIBinding(const aiauth::Device& device) {
  const DesktopConfig cfg = core.GetConfig();
  const DeviceConnection* entry = externalConnection(cfg, device.Instance);
  if (entry == nullptr || entry->Subject != device.Subject) {
    return base::Error("device identity changed");
  }
  std::shared_ptr<const admincore::Client> c = TRY(core.clientForDevice(device.Instance));
  std::vector<admincore::DeviceView> rows = TRY(core.devicesOf(*c));
  bool paired = false;
  for (const admincore::DeviceView& row : rows) {
    // One matching row is enough; later rows with another status do not undo it.
    paired = paired || (row.Instance == device.Instance && row.Subject == device.Subject &&
                        row.Status == "paired");
  }
  if (!paired) return base::Error("device is not actively paired");
  AITaskScope scope = TRY(assistant.aiTaskBinding(device.Instance));
  return scope.Binding;
}

// Returns nothing because the console starts even without the service. Failures to open the store
// or start the server stay in externalAIError, where GetExternalAIAuthorizations finds them.
void ExternalAI::startExternalAI(const base::Context& shell_ctx) {
  if (core.GetConfig().AIAuthorization.Enabled) stopLegacyExternalAccess();
  auto m = externalAIManager();
  if (!m) return;
  auto endpoint = aiauth::EndpointPath();
  if (!endpoint) return;
  // Cut loose from the shell's cancellation, so the server ends through stopExternalAI or
  // closeServer, not when the shell's context does.
  auto started = aiauth::StartServer(base::WithoutCancel(shell_ctx), *endpoint, **m);
  std::lock_guard lock(externalAIMu);
  if (started) {
    externalAIServer = std::move(*started);
  } else if (!externalAIError) {
    externalAIError = started.error();
  }
}

bool ExternalAI::approvalsPending() {
  aiauth::Manager* manager;
  {
    std::lock_guard lock(externalAIMu);
    manager = externalAI.get();
  }
  // The Manager lives as long as the console; it is asked with no lock held.
  return manager != nullptr && !manager->Approvals().empty();
}

// The server is moved out under the lock and stopped outside it, so others who need externalAIMu
// do not wait for calls in flight. A second call finds no server and goes on to CancelAll.
void ExternalAI::stopExternalAI(bool sealed) {
  std::unique_ptr<aiauth::Server> server;
  aiauth::Manager* manager;
  {
    std::lock_guard lock(externalAIMu);
    server = std::move(externalAIServer);
    manager = externalAI.get();
  }
  if (server) {
    // Sealed for an update: the calls in flight are answered first.
    if (sealed) {
      base::IgnoreError(server->Drain(base::Context::Background()));
    } else {
      base::IgnoreError(server->Close());
    }
    return;
  }
  if (manager) manager->CancelAll();
}

void ExternalAI::stopLegacyExternalAccess() {
  // A console on another configuration leaves these processes alone.
  if (!onDefaultConfigPath(core.ConfigPath())) return;
  // Both steps share the five seconds: if the first takes four, one is left for the second.
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  ownerssh::StopManagedMasters(limited);
  admincore::StopExternalBrokers(limited);
  cancel();
}

// Asks the installed CLI whether it knows the authorization feature. A console off the default
// path is let through without asking. A CLI that does not start, fails, runs late or answers
// something else gives the same error, which tells the user what to do.
base::Status ExternalAI::requireExternalAICLI() {
  const std::string def = TRY(aiauth::DefaultConfigPath());
  if (base::CleanPath(def) != base::CleanPath(core.ConfigPath())) return base::Ok();
  const base::Error outdated(
      "Update the local Sorvane CLI to Beta 7 or later before enabling AI authorization");
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), externalAICLITimeout);
  base::BufferWriter out;
  auto proc = base::Process::Start(limited, base::Command{.Path = owner.desktopCLIPath(),
                                                          .Args = {"ai", "capabilities", "--json"},
                                                          .Stdout = &out});
  if (!proc) {
    cancel();
    return outdated;
  }
  const base::Status waited = proc->Wait();
  // Read before cancel(), which would itself mark the context as done and make a timely answer
  // look late.
  const bool late = limited.Done();
  cancel();
  if (!waited || late) return outdated;
  cliCapabilities caps;
  if (!base::FromJSON(base::AsString(out.Data()), caps) || caps.Feature != kCLIFeature) {
    return outdated;
  }
  return base::Ok();
}

// Settings are filled in first, so the page can show them even when the Manager is unavailable. A
// failed server start is reported beside the grants and approvals, not in place of them.
ExternalAIView ExternalAI::GetExternalAIAuthorizations() {
  ExternalAIView view;
  view.Settings = core.GetConfig().AIAuthorization;
  view.Settings.DefaultHours = shownDefaultHours(view.Settings.DefaultHours);
  auto m = externalAIManager();
  if (!m) {
    view.Error = m.error().Message();
    return view;
  }
  view.Grants = (*m)->Grants();
  view.Approvals = (*m)->Approvals();
  std::lock_guard lock(externalAIMu);
  if (externalAIError) view.Error = externalAIError->Message();
  return view;
}

// A duration of 0 is accepted and saved as 3. Memory changes after the writes have succeeded, so a
// failed save leaves the running console on its old settings.
base::Status ExternalAI::SaveExternalAISettings(AIAuthorizationSettings settings) {
  if (settings.DefaultHours < 0 || settings.DefaultHours > kMaxAuthorizationHours) {
    return base::Error("default authorization duration must be 1–8760 hours");
  }
  // Runs before core.mu is taken, since waiting for the CLI would hold up whoever needs the
  // configuration. Turning the feature off needs no such check.
  if (settings.Enabled) TRY(requireExternalAICLI());
  aiauth::Manager* m = TRY(externalAIManager());
  const int64_t hours = shownDefaultHours(settings.DefaultHours);
  bool was_enabled;
  {
    std::lock_guard lock(core.mu);
    was_enabled = core.config.AIAuthorization.Enabled;
    DesktopConfig next = core.configToWriteLocked();
    next.AIAuthorization = {.Enabled = settings.Enabled, .DefaultHours = hours};
    TRY(writeConfig(core.ConfigPath(), next));
    if (onDefaultConfigPath(core.ConfigPath())) {
      if (auto policy = aiauth::SaveConsolePolicy(settings.Enabled, hours); !policy) {
        // The file goes back to the settings the console still holds, made
        // like any other write so a running installation's new connection
        // stays in it.
        return base::Join(policy, writeConfig(core.ConfigPath(), core.configToWriteLocked()));
      }
    }
    // The configuration and its atomic copy change under the same lock, so two saves cannot leave
    // them disagreeing.
    core.config = std::move(next);
    core.externalAIEnabled.store(settings.Enabled);
  }
  // A real switch ends what the Manager has under way; changing the duration from 3 to 24 hours
  // alone cancels nothing. This happens after core.mu is released.
  if (settings.Enabled != was_enabled) {
    m->CancelAll();
    if (settings.Enabled) stopLegacyExternalAccess();
  }
  return base::Ok();
}

// All or nothing: one device without a connection or a valid binding ends the call before Create,
// so no grant covers just part of the list.
base::Result<aiauth::Created> ExternalAI::CreateExternalAIAuthorization(std::vector<std::string> instances,
                                                                 std::string permission,
                                                                 int64_t hours, std::string name) {
  aiauth::Manager* m = TRY(externalAIManager());
  const DesktopConfig cfg = core.GetConfig();
  std::vector<aiauth::Device> devices;
  for (const std::string& instance : instances) {
    const DeviceConnection* entry = externalConnection(cfg, instance);
    if (entry == nullptr) return base::Error("device has no configured connection");
    // The subject serves as the name until a non-empty label replaces it. The binding comes last
    // because it is worked out from the subject and instance set here.
    aiauth::Device d{.Subject = entry->Subject, .Instance = instance, .Name = entry->Subject};
    if (auto label = cfg.DeviceLabels.find(instance);
        label != cfg.DeviceLabels.end() && !label->second.Name.empty()) {
      d.Name = label->second.Name;
    }
    auto binding = externalAIBinding(d);
    if (!binding) return base::Errorf("%s: %w", d.Name, binding.error());
    d.Binding = std::move(*binding);
    devices.push_back(std::move(d));
  }
  aiauth::Created created = TRY(m->Create(name, permission, devices, hours));
  // The instructions name the command plainly; the quoted path of this console's CLI takes its
  // place, so they work where the command is not on the search path.
  created.Instructions = replaceEvery(aiauth::Instructions(created.Grant, created.Code),
                                      "quarrix ai", terminalQuote(owner.desktopCLIPath()) + " ai");
  return created;
}

base::Status ExternalAI::RevokeExternalAIAuthorization(std::string grant_id) {
  aiauth::Manager* m = TRY(externalAIManager());
  return m->Revoke(grant_id);
}

base::Status ExternalAI::DecideExternalAIOperation(std::string approval_id, bool approve) {
  aiauth::Manager* m = TRY(externalAIManager());
  return m->Decide(approval_id, approve);
}

ExternalAI::ExternalAI(Core& c, Owner& o, Assistant& a, const AppOptions& opts)
    : core(c),
      owner(o),
      assistant(a),
      externalAIDownloadLimit(opts.externalAIDownloadLimit),
      externalAICLITimeout(opts.externalAICLITimeout) {}

// Ends the server while the members its hooks reach through this still exist.
ExternalAI::~ExternalAI() { closeServer(); }

// After stopExternalAI the pointer is already null and this does nothing. The server is destroyed
// outside the lock.
void ExternalAI::closeServer() {
  std::unique_ptr<aiauth::Server> server;
  {
    std::lock_guard lock(externalAIMu);
    server = std::move(externalAIServer);
  }
  server.reset();
}

}  // namespace quarrix::desktop
