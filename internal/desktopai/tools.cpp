#include "internal/desktopai/tools.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace quarrix::desktopai {
namespace {

using base::JsonMember;
using base::JsonValue;

// An object with its members sorted by name, as maps are written.
JsonValue Obj(std::vector<JsonMember> members) {
  std::sort(members.begin(), members.end(),
            [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
  return JsonValue::Object(std::move(members));
}

JsonValue Strings(std::initializer_list<std::string_view> items) {
  std::vector<JsonValue> v;
  for (std::string_view s : items) v.push_back(JsonValue::String(std::string(s)));
  return JsonValue::Array(std::move(v));
}

JsonMember Str(std::string name) {
  return {std::move(name), Obj({{"type", JsonValue::String("string")}})};
}

JsonMember Described(std::string name, std::string description) {
  return {std::move(name), Obj({{"type", JsonValue::String("string")},
                                {"description", JsonValue::String(std::move(description))}})};
}

JsonMember Enum(std::string name, std::initializer_list<std::string_view> values) {
  return {std::move(name), Obj({{"type", JsonValue::String("string")}, {"enum", Strings(values)}})};
}

JsonMember Integer(std::string name, int min, int max) {
  return {std::move(name), Obj({{"type", JsonValue::String("integer")},
                                {"minimum", JsonValue::Number(std::to_string(min))},
                                {"maximum", JsonValue::Number(std::to_string(max))}})};
}

JsonMember Device() {
  return Described("device_instance", "Exact paired device instance ID from the system context");
}

tool Tool(std::string name, std::string description, std::vector<JsonMember> properties,
          std::initializer_list<std::string_view> required) {
  JsonValue params = Obj({{"type", JsonValue::String("object")},
                          {"additionalProperties", JsonValue::Bool(false)},
                          {"properties", Obj(std::move(properties))},
                          {"required", Strings(required)}});
  return tool{"function", toolFunction{std::move(name), std::move(description), std::move(params)}};
}

const std::initializer_list<std::string_view> kPlatforms = {"linux", "darwin", "windows"};

}  // namespace

std::vector<tool> ownerTools() {
  std::vector<tool> t;
  t.push_back(
      Tool("host_probe",
           "Fixed metadata-only software probe. Queries any software identifier across packages, "
           "processes, containers or bounded standard paths; never executes discovered programs or "
           "proves absence. No arbitrary command.",
           {Device(), Enum("platform", kPlatforms),
            Described("query", "Software identifier, 1-48 alphanumeric/_.+- characters"),
            Enum("layer", {"packages", "processes", "containers", "paths"})},
           {"device_instance", "platform", "query", "layer"}));
  t.push_back(
      Tool("host_snapshot",
           "Read a fixed native operations snapshot. No arbitrary commands. Use this "
           "before exec for diagnostics.",
           {Device(), Enum("platform", kPlatforms),
            Enum("section", {"host-resources", "host-services", "host-startup", "host-docker",
                             "host-firewall", "host-network", "host-logs", "host-settings"})},
           {"device_instance", "platform", "section"}));
  t.push_back(Tool("inspect_device",
                   "Verify a paired device with a fresh Hybrid E2EE diagnostic session.",
                   {Device()}, {"device_instance"}));
  t.push_back(Tool(
      "exec",
      "Run an exact argv command using the execution mode and account in the device context. New "
      "commands require approval; independent exact actions may be submitted together as a "
      "finite plan. Use /bin/sh -lc explicitly only when shell syntax is needed.",
      {Device(),
       {"argv", Obj({{"type", JsonValue::String("array")},
                     {"minItems", JsonValue::Number("1")},
                     {"maxItems", JsonValue::Number("64")},
                     {"items", Obj({{"type", JsonValue::String("string")}})}})},
       Integer("timeout_seconds", 1, 120)},
      {"device_instance", "argv"}));
  t.push_back(Tool("file_list", "List one directory within the selected mode and authorization.",
                   {Device(), Str("path")}, {"device_instance", "path"}));
  t.push_back(Tool("file_read",
                   "Read one task-relevant UTF-8 text file; Owner reads require exact path "
                   "approval. Do not read credentials.",
                   {Device(), Str("path")}, {"device_instance", "path"}));
  t.push_back(Tool(
      "file_write",
      "Create or update one UTF-8 file in the selected mode; preview diff and verify publication. "
      "Existing files require the SHA-256 returned by file_read; writes never silently force a "
      "stale overwrite.",
      {Device(), Str("path"), Str("content"), Str("expected_sha256")},
      {"device_instance", "path", "content"}));
  t.push_back(Tool("stop_tunnel",
                   "Stop an active Desktop-managed tunnel belonging to this exact device; requires "
                   "approval.",
                   {Device(), Str("id")}, {"device_instance", "id"}));
  t.push_back(Tool("start_tunnel",
                   "Start a loopback-only TCP tunnel to an exact target already authorized by the "
                   "Agent pairing.",
                   {Device(), Str("listen"), Str("target"), Integer("minutes", 1, 30)},
                   {"device_instance", "listen", "target", "minutes"}));
  t.push_back(Tool("privileged_action",
                   "Run a published structured Owner action. This is never a root shell and "
                   "requires direct pairing capability plus the Agent root-owned allowlist.",
                   {Device(), Enum("action", {"service.status", "service.restart", "journal.tail"}),
                    Str("unit"), Integer("lines", 1, 500)},
                   {"device_instance", "action", "unit"}));
  return t;
}

}  // namespace quarrix::desktopai
