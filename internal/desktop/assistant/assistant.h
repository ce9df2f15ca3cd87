// The assistant: device conversations and their step loop, tool
// proposals and approvals, providers and their keys, the system message,
// task scopes, the tools and AI file tools, and the encrypted history.
//
// Page rows: GetAIOperatorContext, CancelAIForDevice, StopAIForDevice,
// ResetAIConversation, AIChat, AIChatForDevice, ApproveAITool,
// ApproveAITask, RejectAITool, GetAISettings, SaveAISettings,
// SaveAISettingsWithKey, SetAIAPIKey, DeleteAIAPIKey, GetAIProviders,
// SaveAIProvider, DeleteAIProvider, DeleteAIProviderKey,
// SelectAIProviderForDevice, TestAIProvider, TestAIProviderProfile,
// ListAIHistory, OpenAIHistory, RenameAIHistory, DeleteAIHistory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/desktop/assistant/records.h"
#include "internal/desktop/assistant/views.h"
#include "internal/desktop/core.h"
#include "internal/desktop/host/host.h"
#include "internal/desktop/workspace/workspace.h"
#include "internal/tls/cryptoutil/aesgcm.h"

namespace quarrix::desktop {

// A history file's nonce and tag; a read and authenticated history file
// (ai_history.cpp).
using historySealBytes = std::array<uint8_t, tls::cryptoutil::AES256GCM::kNonceSize +
                                                 tls::cryptoutil::AES256GCM::kTagSize>;
struct openedHistory;

class Assistant {
 public:
  Assistant(Core& core, Workspace& workspace, Host& host, const AppOptions& opts);
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // AI task scopes (ai_scope.cpp). The scope of a device from the current
  // state; on failure, settled (when given) holds what was settled so far.
  base::Result<AITaskScope> aiTaskBinding(std::string_view instance,
                                          AITaskScope* settled = nullptr);
  AIOperatorContext GetAIOperatorContext(std::string instance);

  // Assistant conversations (ai_conversations.cpp).
  base::Status CancelAIForDevice(std::string instance);
  // Cancels the device's conversations; idle ones drop their queued calls
  // and proposal and can be continued.
  base::Status StopAIForDevice(std::string instance);
  void ResetAIConversation(std::string conversation_id);
  // A live conversation's phase, timing and tool results, copied under
  // aiMu; false when it is gone. Fleet tasks read their conversations so.
  bool aiConversationState(std::string_view conversation_id, std::string& phase,
                           AITiming& timing, std::vector<AIToolResult>& results);
  // Takes aiMu: a conversation is busy or waits on the owner's approval of
  // a tool call.
  bool conversationsBusy();
  // Drops every conversation after a provider change.
  void invalidateAIRequests();
  // Records the phase (and the result) and tells the page.
  void emitAIState(const std::shared_ptr<aiConversation>& conversation, std::string_view phase,
                   const AIToolResult* result);

  // The assistant's steps, proposals and approvals (ai_chat.cpp,
  // ai_proposals.cpp). The page's operations answer or fail; the inner ones
  // give the answer together with the error that ended the step.
  base::Result<AIChatResponse> AIChat(std::string conversation_id, std::string prompt);
  base::Result<AIChatResponse> AIChatForDevice(std::string conversation_id, std::string instance,
                                               std::string prompt);
  base::Result<AIChatResponse> ApproveAITool(std::string conversation_id, std::string approval_id);
  base::Result<AIChatResponse> ApproveAITask(std::string conversation_id, std::string approval_id);
  base::Result<AIChatResponse> RejectAITool(std::string conversation_id, std::string approval_id);
  aiStep aiChatForDeviceContext(const base::Context& ctx, std::string_view conversation_id,
                                std::string_view instance, std::string_view prompt);
  // ctx null: the App's context.
  aiStep aiChat(std::string_view conversation_id, std::string_view instance,
                std::string_view prompt, const base::Context* ctx);
  aiStep approveAITool(std::string_view conversation_id, std::string_view approval_id,
                       bool whole_plan);
  // One step of a conversation the caller marked busy.
  aiStep completeAI(std::string_view conversation_id,
                    const std::shared_ptr<aiConversation>& conversation,
                    const base::SecretBytes& api_key, const AISettings& settings);
  base::Result<AIToolProposal> prepareAIProposal(
      const std::shared_ptr<aiConversation>& conversation, std::string_view call_id,
      std::string_view name, std::string_view arguments);
  // The conversation, marked busy, and its proposal, taken out of it.
  base::Result<std::pair<std::shared_ptr<aiConversation>, std::shared_ptr<aiPendingTool>>>
  beginAIToolApproval(std::string_view conversation_id, std::string_view approval_id);
  // With aiMu held.
  void expireAIApproval(aiConversation& conversation);
  AIChatResponse expiredAIApprovalResponse(std::string_view conversation_id);
  // How long one model call may take; set before any step runs.
  base::Duration aiModelTimeout = std::chrono::seconds(90);

  // Assistant tools (ai_tools.cpp). runAITool never fails as a call: every
  // failure is inside the result.
  std::pair<std::string, AIToolResult> runAITool(
      const std::shared_ptr<aiConversation>& conversation, std::string_view call_id,
      std::string_view name, std::string_view arguments);
  // ctx carries the task's scope.
  aiToolOutput executeAITool(const base::Context& ctx, std::string_view call_id,
                             std::string_view name, std::string_view arguments);
  base::Result<std::shared_ptr<const admincore::Client>> aiAuditClient(
      std::string_view call_id, std::string_view name, std::string_view arguments);
  // No error while the task may still act. Takes no lock of its own.
  base::Status checkAITask(const aiTaskFields& task);
  // AI provider settings, profiles and keys (ai_providers.cpp).
  base::Result<AISettingsView> GetAISettings();
  base::Status SaveAISettings(AISettings settings);
  base::Status SaveAISettingsWithKey(AISettings settings, std::string api_key);
  base::Status SetAIAPIKey(std::string api_key);
  base::Status DeleteAIAPIKey();
  base::Result<AIProvidersView> GetAIProviders();
  base::Status SaveAIProvider(AIProviderProfile profile, std::string api_key);
  base::Status DeleteAIProvider(std::string profile_id);
  base::Status DeleteAIProviderKey(std::string profile_id);
  base::Status SelectAIProviderForDevice(std::string instance, std::string profile_id);
  // The provider check of the default setting or of one profile.
  base::Result<desktopai::ProbeResult> TestAIProvider();
  base::Result<desktopai::ProbeResult> TestAIProviderProfile(std::string profile_id);
  base::Result<desktopai::ProbeResult> testAIProvider(const AISettings& settings,
                                                      const base::SecretBytes& api_key);
  // The settings, key and binding that apply to a device. The key is read
  // after the main lock is released; its envelope refuses a key entered for
  // another endpoint.
  base::Result<quarrix::desktop::aiProvider> aiProviderSnapshot(std::string_view instance);
  // The default provider for a check that names no device; no binding.
  base::Result<quarrix::desktop::aiProvider> aiProvider();

  // The system message (ai_prompt.cpp): bound to instance when given,
  // else over every listed device.
  std::string aiSystemPromptForDevice(std::string_view instance);

  // Encrypted conversation history (ai_history.cpp).
  base::Result<Listed<AIHistorySummary>> ListAIHistory(std::string instance);
  base::Result<AIHistoryView> OpenAIHistory(std::string instance, std::string history_id);
  base::Status RenameAIHistory(std::string instance, std::string history_id, std::string title);
  base::Status DeleteAIHistory(std::string instance, std::string history_id);
  base::Result<std::string> historyPath(std::string_view instance, std::string_view history_id);
  // The history key's cipher; only create makes a missing key. Fleet task
  // checkpoints are sealed with it too.
  base::Result<tls::cryptoutil::AES256GCM> historyAEAD(bool create);
  // aead may be null: the stored key is read.
  base::Result<aiHistoryRecord> readHistoryCipher(std::string_view instance,
                                                  std::string_view history_id,
                                                  const tls::cryptoutil::AES256GCM* aead);
  base::Result<aiHistoryRecord> readHistory(std::string_view instance,
                                            std::string_view history_id) {
    return readHistoryCipher(instance, history_id, nullptr);
  }
  base::Status writeHistory(const aiHistoryRecord& record);
  // Saves a device conversation of two or more messages.
  base::Status saveAIHistory(const std::shared_ptr<aiConversation>& conversation);

  // AI file tools (ai_files.cpp).
  base::Result<std::string> aiReadFile(const base::Context& ctx, std::string_view instance,
                                       std::string_view path);
  base::Result<std::string> aiWriteFile(const base::Context& ctx, std::string_view instance,
                                        std::string_view path, std::string_view content,
                                        std::string_view expected_sha256);
  aiToolOutput writeAIFileVerified(const base::Context& ctx,
                                   const std::shared_ptr<aiConversation>& conversation,
                                   std::string_view call_id, std::string_view name,
                                   std::string_view arguments);


  // Cancels every conversation (the shutdown).
  void cancelAll();

 private:
  friend struct AppTestPeer;
  aiToolOutput aiExec(const base::Context& ctx, const std::string& instance,
                      const std::vector<std::string>& argv, int64_t timeout_seconds);

  Core& core;
  Workspace& workspace;
  Host& host;
  RankedMutex aiMu{LockRank::kAI};
  RankedMutex aiHistoryMu{LockRank::kAIHistory};    // every history file operation
  RankedMutex historyKeyMu{LockRank::kHistoryKey};  // creating and reading the key
  // What a save needs of the file it replaces, by path: the nonce and tag of
  // the file last written or opened, with its title. A file that still
  // authenticates under that very nonce and tag holds that very record, so
  // its title is known without decoding it again.
  struct historySeal {
    historySealBytes seal{};
    std::string title;
  };
  std::map<std::string, historySeal> historySeals;  // aiHistoryMu
  void rememberHistorySeal(const std::string& path, const historySeal& seen);  // aiHistoryMu
  // Whether the file at path is still the one whose nonce and tag are
  // seal and it authenticates under the current key: then it holds the
  // bytes last written or opened here, whose title is known, and needs no
  // whole decryption and decoding. Anything else says no; the full read
  // then tells why.
  bool historyUnchanged(std::string_view instance, std::string_view history_id,
                        const std::string& path, const historySealBytes& seal);  // aiHistoryMu
  // readHistoryCipher before the record is decoded.
  base::Result<openedHistory> openHistory(std::string_view instance, std::string_view history_id,
                                          const tls::cryptoutil::AES256GCM* aead);
  // Seals and writes the file that starts at start in buf: room for the
  // nonce, then the record's JSON. sealed, when given, gets the nonce and
  // tag written.
  base::Status writeHistorySealed(std::string_view instance, std::string_view history_id,
                                  std::string& buf, size_t start, historySeal* sealed);
  std::map<std::string, std::shared_ptr<aiConversation>> aiConversations;  // aiMu
  std::function<void()> aiProbeCancel;  // aiMu; set while a provider check runs
  // Set before the page runs.
  base::Duration aiWatchdogTick;
  base::Duration aiFileReadTimeout;
  base::Duration aiFileWriteTimeout;
  base::Duration aiProbeTimeout;
};

}  // namespace quarrix::desktop
