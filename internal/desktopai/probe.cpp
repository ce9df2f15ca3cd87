// The provider check: one small request that offers a harmless marker tool
// and asks the model to call it.
#include "internal/desktopai/client.h"
#include "internal/desktopai/tools.h"

namespace quarrix::desktopai {
namespace {

// The schema in probeTool and the prompt in Probe spell this value out again. Change all of them
// together, or a model that follows the prompt fails rightMarker.
constexpr std::string_view kProbeMarker = "quarrix-model-check-v1";
constexpr std::string_view kProbeTool = "quarrix_probe";

tool probeTool() {
  // Members sorted by name at every level, as every offered tool.
  auto parameters = base::ParseJSON(
      "{\"additionalProperties\":false,\"properties\":{\"marker\":{\"enum\":["
      "\"quarrix-model-check-v1\"],\"type\":\"string\"}},\"required\":[\"marker\"],"
      "\"type\":\"object\"}");
  // If the schema did not parse, an empty object takes its place, so the failed result is never
  // dereferenced.
  return {"function",
          {std::string(kProbeTool),
           "Return the literal marker; local no-op, never executes a host operation.",
           parameters ? *parameters : base::JsonValue::Object()}};
}

// The marker call's arguments exactly: one member, marker, the one value.
bool rightMarker(std::string_view arguments) {
  auto doc = base::ParseJSON(arguments);
  if (!doc || doc->kind() != base::JsonValue::Kind::kObject || doc->Members().size() != 1) {
    return false;
  }
  // The size check has made sure that this member exists. An answer with the right marker and one
  // extra member has size 2 and was refused there.
  const base::JsonMember& m = doc->Members()[0];
  return m.name == "marker" && m.value.kind() == base::JsonValue::Kind::kString &&
         m.value.Text() == kProbeMarker;
}

}  // namespace

ProbeResult Client::Probe(const base::Context& ctx, std::string_view api_key,
                          const Config& cfg) const {
  const std::vector<Message> messages = {
      {.Role = "user",
       .Content = "Test structured tool support. Call quarrix_probe once with marker "
                  "quarrix-model-check-v1. Do not return code or prose."}};
  auto answer = complete(ctx, api_key, messages, cfg, {probeTool()}, "auto", false);
  if (!answer) {
    ProbeResult failed;
    auto provider = base::As<ProviderError>(answer.error());
    // A nonzero status proves that a server answered: a 401 counts as connected although no model
    // responded, while a refused connection does not.
    failed.Connected = provider && provider->HTTPStatus != 0;
    // The deadline is looked at before the provider's code, so running out of time reads "timeout"
    // whatever error complete returned. A cancelled context falls through to the provider's code.
    if (auto err = ctx.Err(); err && base::Is(*err, base::ErrContextDeadline)) {
      failed.Code = "timeout";
    } else {
      failed.Code = provider ? provider->Code : "invalid_response";
    }
    return failed;
  }
  ProbeResult out{.Connected = true, .ModelResponded = true};
  // Exactly one call to the probe tool counts. Two correct calls, another tool or plain text give
  // "tools_unsupported"; a single call with wrong arguments gives "invalid_tool_call".
  if (answer->ToolCalls.size() == 1 && answer->ToolCalls[0].Name == kProbeTool) {
    out.Tools = rightMarker(answer->ToolCalls[0].Arguments);
    out.Code = out.Tools ? "ok" : "invalid_tool_call";
  } else {
    out.Code = "tools_unsupported";
  }
  return out;
}

}  // namespace quarrix::desktopai
