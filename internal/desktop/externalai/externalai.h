// Outside-AI authorization: the settings, grants and approvals the page
// manages, and the local socket service through which outside AI tools run
// approved operations on devices.
//
// Page rows: GetExternalAIAuthorizations, SaveExternalAISettings,
// CreateExternalAIAuthorization, RevokeExternalAIAuthorization,
// DecideExternalAIOperation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/aiauth/manager.h"
#include "internal/aiauth/server.h"
#include "internal/desktop/assistant/assistant.h"
#include "internal/desktop/core.h"
#include "internal/desktop/owner/owner.h"

namespace quarrix::desktop {

// The page's view of outside-AI authorization.
struct ExternalAIView {
  AIAuthorizationSettings Settings;
  // Always engaged: [] when none, never null.
  std::optional<std::vector<aiauth::Grant>> Grants{std::in_place};  // newest first
  std::optional<std::vector<aiauth::Approval>> Approvals{std::in_place};
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using V = ExternalAIView;
    return base::FieldList(J("settings", &V::Settings), J("grants", &V::Grants),
                           J("approvals", &V::Approvals),
                           J("error", &V::Error, base::kJSONOmitEmpty));
  }
};

class ExternalAI {
 public:
  ExternalAI(Core& core, Owner& owner, Assistant& assistant, const AppOptions& opts);
  ExternalAI(const ExternalAI&) = delete;
  ExternalAI& operator=(const ExternalAI&) = delete;
  // The service's calls use the features: it goes first, waiting for them.
  ~ExternalAI();
  // Ends the service before the features its calls use go.
  void closeServer();

  // Outside-AI authorization (external_ai.cpp, external_ai_operations.cpp).
  ExternalAIView GetExternalAIAuthorizations();
  base::Status SaveExternalAISettings(AIAuthorizationSettings settings);
  base::Result<aiauth::Created> CreateExternalAIAuthorization(std::vector<std::string> instances,
                                                              std::string permission, int64_t hours,
                                                              std::string name);
  base::Status RevokeExternalAIAuthorization(std::string grant_id);
  base::Status DecideExternalAIOperation(std::string approval_id, bool approve);
  // The Manager of the process, built on first use; a failed build is final.
  base::Result<aiauth::Manager*> externalAIManager();
  void startExternalAI(const base::Context& ctx);
  // Takes externalAIMu: the Manager lists an approval waiting for the owner.
  bool approvalsPending();
  void stopExternalAI(bool sealed);
  void stopLegacyExternalAccess();
  base::Status requireExternalAICLI();
  base::Result<std::string> externalAIBinding(const aiauth::Device& device);
  aiauth::Outcome executeExternalAI(const base::Context& ctx, const aiauth::Request& request,
                                    const aiauth::Device& device);
  aiauth::Outcome externalAITransfer(const base::Context& ctx, const aiauth::Request& request,
                                     const aiauth::Device& device, const AITaskScope& scope);


 private:
  Core& core;
  Owner& owner;
  Assistant& assistant;
  RankedMutex externalAIMu{LockRank::kExternalAI};
  // The Manager, the running service and the first failure to build or
  // start them, kept for the life of the console.
  std::unique_ptr<aiauth::Manager> externalAI;       // externalAIMu
  std::unique_ptr<aiauth::Server> externalAIServer;  // externalAIMu
  std::optional<base::Error> externalAIError;        // externalAIMu
  // Set before the page runs.
  int64_t externalAIDownloadLimit;
  base::Duration externalAICLITimeout;
};

}  // namespace quarrix::desktop
