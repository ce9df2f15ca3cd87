// Steps shared by the assistant's files and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/assistant/assistant.h"
#include "internal/desktop/steps.h"

namespace quarrix::desktop {

// AI task scopes: the platform, mode and account that the listed devices
// give instance (scope already holds the defaults), and the binding digest.
base::Status aiScopeFromDevices(std::string_view instance,
                                const std::vector<admincore::DeviceView>& rows,
                                const DesktopConfig& cfg, AITaskScope& scope);
std::string aiBindingDigest(std::string_view core, const AITaskScope& scope, bool tunnel);
// A conversation bound to a device accepts only calls that name it. The
// caller holds aiMu.
base::Status aiCallScope(const aiConversation& conversation, std::string_view call_id,
                         std::string_view name, std::string_view arguments);

// The assistant's reading of a failed tool: a snapshot that failed in a way
// the task can go on from, and the text that tells the owner.
bool aiRecoverableSnapshotFailure(const desktopai::ToolCall& call, const AIToolResult& result);
std::string aiToolFailureMessage(const desktopai::ToolCall& call, const AIToolResult& result);

// The key of a provider setting from the secret store that cfg names:
// none for local mode, none for a private provider without an entry.
base::Result<base::SecretBytes> aiProviderCredential(const AISettings& settings,
                                                     const DesktopConfig& cfg,
                                                     std::string_view entry,
                                                     const KeyStoreOpener& open);

// The device context of the system message: one object per device with
// its keys sorted; selected marks the device of that instance.
std::string aiDeviceContext(const std::vector<admincore::DeviceView>& devices,
                            std::string_view selected);

// The context sent to the model: long snapshot outputs cut, and whole
// earlier turns dropped while the context is too long; the last user turn
// always stays.
struct aiModelContext {
  std::vector<desktopai::Message> messages;
  int64_t bytes = 0;
  int64_t omitted = 0;
};
aiModelContext aiModelMessages(std::vector<desktopai::Message> transcript);

// Tool proposals: a call's arguments checked against its tool's rules, its
// risk and summary; no conversation involved.
base::Result<AIToolProposal> proposalFor(std::string_view call_id, std::string_view name,
                                         std::string_view arguments);
base::Status validateAIToolProposal(std::string_view call_id, std::string_view name,
                                    std::string_view arguments);
std::string summarizeTool(std::string_view name, const base::JsonValue& args);

// AI file tools: the device-client halves of a read and a write, the
// preview diff, the path guard and the credential-like paths.
base::Result<std::string> aiReadAgentFile(const base::Context& ctx, const admincore::Client& c,
                                          std::string_view path,
                                          base::Duration timeout = std::chrono::seconds(45));
base::Result<std::string> aiWriteAgentFile(const base::Context& ctx, const admincore::Client& c,
                                           std::string_view path, std::string_view content,
                                           std::string_view expected_sha256,
                                           base::Duration timeout = std::chrono::seconds(60));
std::string textChange(std::string_view old_text, std::string_view new_text);

}  // namespace quarrix::desktop
