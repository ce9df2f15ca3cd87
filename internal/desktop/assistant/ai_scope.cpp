// The scope an AI task runs under and the digest that says when the device's
// identity, authorization or execution mode has changed under it.
#include <algorithm>

#include "internal/admincore/client.h"
#include "internal/base/encoding.h"
#include "internal/desktop/assistant/internal.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {
namespace {

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// /X:/... as the agent reports a Windows drive.
bool windowsDriveRoot(std::string_view root) {
  return root.size() >= 4 && root[0] == '/' && isASCIILetter(root[1]) && root[2] == ':' &&
         root[3] == '/';
}


}  // namespace

base::Status aiScopeFromDevices(std::string_view instance,
                                const std::vector<admincore::DeviceView>& rows,
                                const DesktopConfig& cfg, AITaskScope& scope) {
  bool found = false;
  const bool owner = deviceOwnerMode(cfg, instance);
  for (const admincore::DeviceView& row : rows) {
    if (row.Instance != instance) continue;
    bool windows = false, darwin = false;
    for (const std::string& root : row.FileRoots) {
      windows = windows || windowsDriveRoot(root);
      darwin = darwin || root.starts_with("/Library/Application Support/Quarrix/");
    }
    if (windows) {
      scope.Platform = "windows";
      scope.Account = "NT SERVICE\\QuarrixSession";
    } else if (darwin) {
      scope.Platform = "darwin";
    }
    if (owner) {
      if (row.OwnerAccount.empty()) {
        return base::Error(
            "native-owner-upgrade-required: update this device to use AI without SSH credentials");
      }
      scope.Mode = "owner-native";
      scope.Account = row.OwnerAccount;
    }
    found = true;
  }
  if (!found) return base::Error("device-not-paired");
  return base::Ok();
}

std::string aiBindingDigest(std::string_view core, const AITaskScope& scope, bool tunnel) {
  base::JsonValue doc = base::JsonValue::Object({
      {"Core", base::JsonValue::String(std::string(core))},
      {"Mode", base::JsonValue::String(scope.Mode)},
      {"Account", base::JsonValue::String(scope.Account)},
      {"Platform", base::JsonValue::String(scope.Platform)},
      {"Tunnel", base::JsonValue::Bool(tunnel)},
  });
  return hexSha256(base::EncodeJSON(doc));
}

base::Result<AITaskScope> Assistant::aiTaskBinding(std::string_view instance, AITaskScope* settled) {
  AITaskScope ignored;
  AITaskScope& scope = settled ? *settled : ignored;
  scope = {};
  std::shared_ptr<const admincore::Client> c = TRY(core.clientForDevice(instance));
  const std::string binding_core = TRY(c->OperationBinding());
  const DesktopConfig cfg = core.GetConfig();
  scope.Device = std::string(instance);
  scope.Mode = "agent";
  scope.Account = "quarrix-session";
  scope.Platform = "linux";
  std::vector<admincore::DeviceView> rows = TRY(core.devicesOf(*c));
  TRY(aiScopeFromDevices(instance, rows, cfg, scope));
  scope.Binding = aiBindingDigest(binding_core, scope, deviceTunnelPermission(cfg, instance));
  return scope;
}

AIOperatorContext Assistant::GetAIOperatorContext(std::string instance) {
  AITaskScope scope;
  base::Result<AITaskScope> bound = aiTaskBinding(instance, &scope);
  AIOperatorContext view{.TaskID = scope.TaskID,
                         .ConversationID = scope.ConversationID,
                         .Device = scope.Device,
                         .Mode = scope.Mode,
                         .Account = scope.Account,
                         .Platform = scope.Platform};
  if (bound) {
    view.Paired = true;
    view.Available = true;
  } else {
    view.Error =
        "Device identity, authorization or Owner setup is unavailable. Use device settings and "
        "inspect before operation.";
  }
  return view;
}

std::string callDigest(std::string_view, std::string_view name, std::string_view arguments) {
  base::JsonValue args;
  base::JsonTokenizer tok(arguments);
  if (auto first = tok.Next(); first && first->type != base::JsonToken::Type::kEnd) {
    if (auto v = base::ParseJSONValue(tok, *first)) args = sortedMembers(std::move(*v));
  }
  base::JsonValue doc = base::JsonValue::Object(
      {{"Name", base::JsonValue::String(std::string(name))}, {"Args", std::move(args)}});
  return hexSha256(base::EncodeJSON(doc));
}

}  // namespace quarrix::desktop
