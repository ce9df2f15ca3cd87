// The assistant's provider settings and profiles as the page sees them, and
// the encrypted history's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/secret.h"
#include "internal/desktop/assistant/records.h"
#include "internal/desktop/config.h"

namespace quarrix::desktop {

// The provider settings, key and binding that apply to one device.
struct aiProvider {
  AISettings settings;
  base::SecretBytes apiKey;
  std::string binding;
};

// The page's view of the default provider: the settings and whether a key
// is stored.
struct AISettingsView {
  std::string Mode;
  std::string Endpoint;
  std::string Model;
  bool CloudDataConsent = false;
  bool PrivateHTTPConsent = false;
  bool HasAPIKey = false;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using V = AISettingsView;
    return base::FieldList(J("mode", &V::Mode, kJSONOmitEmpty),
                           J("endpoint", &V::Endpoint, kJSONOmitEmpty),
                           J("model", &V::Model, kJSONOmitEmpty),
                           J("cloud_data_consent", &V::CloudDataConsent, kJSONOmitEmpty),
                           J("private_http_consent", &V::PrivateHTTPConsent, kJSONOmitEmpty),
                           J("has_api_key", &V::HasAPIKey));
  }
  bool operator==(const AISettingsView&) const = default;
};

// One named provider as the page reads it.
struct AIProviderProfileView {
  std::string ID;
  std::string Name;
  std::string Mode;
  std::string Endpoint;
  std::string Model;
  bool CloudDataConsent = false;
  bool PrivateHTTPConsent = false;
  bool HasAPIKey = false;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using V = AIProviderProfileView;
    return base::FieldList(J("id", &V::ID), J("name", &V::Name), J("mode", &V::Mode, kJSONOmitEmpty),
                           J("endpoint", &V::Endpoint, kJSONOmitEmpty),
                           J("model", &V::Model, kJSONOmitEmpty),
                           J("cloud_data_consent", &V::CloudDataConsent, kJSONOmitEmpty),
                           J("private_http_consent", &V::PrivateHTTPConsent, kJSONOmitEmpty),
                           J("has_api_key", &V::HasAPIKey));
  }
  bool operator==(const AIProviderProfileView&) const = default;
};

struct AIProvidersView {
  AISettingsView Default;
  // Always engaged: the page reads an empty list as [].
  std::optional<std::vector<AIProviderProfileView>> Providers;
  std::map<std::string, std::string> Selections;
  static constexpr auto Fields() {
    using base::J;
    using V = AIProvidersView;
    return base::FieldList(J("default", &V::Default), J("providers", &V::Providers),
                           J("selections", &V::Selections));
  }
  bool operator==(const AIProvidersView&) const = default;
};

// Secret-store entries of provider keys.
inline constexpr std::string_view kAIDefaultKeyEntry = "desktop-ai-provider-key-v1";
inline constexpr std::string_view kAIProfileKeyPrefix = "desktop-ai-profile-";

// The stored form of a key: a header line, then {"Endpoint","Key"} binding
// the key to the normalized endpoint it was entered for.
base::Result<std::string> encodeAIProviderCredential(const AISettings& settings,
                                                     std::string_view api_key);
// A value without the header is a bare key, served for any endpoint.
base::Result<base::SecretBytes> decodeAIProviderCredential(const AISettings& settings,
                                                           base::ByteView stored);
// Provider bindings: SHA-256 over {"Settings":...,"Ref":...}.
std::string aiConfigProviderBinding(const AISettings& settings, std::string_view ref);
std::string aiCredentialProviderBinding(const AISettings& settings, std::string_view entry,
                                        base::ByteView api_key);
// True when a key stored for old may no longer be sent under next.
bool aiCredentialDestinationChanged(const AISettings& old, const AISettings& next);
// The settings and secret-store entry that apply to a device.
base::Result<std::pair<AISettings, std::string>> aiSettingsForDevice(const DesktopConfig& cfg,
                                                                     std::string_view instance);

// A saved conversation as the page lists it.
struct AIHistorySummary {
  std::string ID;
  std::string Instance;
  std::string Title;
  std::string UpdatedAt;
  static constexpr auto Fields() {
    using base::J;
    using S = AIHistorySummary;
    return base::FieldList(J("id", &S::ID), J("instance", &S::Instance), J("title", &S::Title),
                           J("updated_at", &S::UpdatedAt));
  }
  bool operator==(const AIHistorySummary&) const = default;
};

struct AIHistoryMessage {
  std::string Role;
  std::string Content;
  std::optional<bool> OK;
  static constexpr auto Fields() {
    using base::J;
    using M = AIHistoryMessage;
    return base::FieldList(J("role", &M::Role), J("content", &M::Content),
                           J("ok", &M::OK, base::kJSONOmitEmpty));
  }
  bool operator==(const AIHistoryMessage&) const = default;
};

struct AIHistoryView {
  std::string ID;
  std::string Instance;
  std::string Title;
  std::string UpdatedAt;
  // Always engaged: the page reads an empty list as [].
  std::optional<std::vector<AIHistoryMessage>> Messages;
  std::string ConversationID;
  bool ReadOnly = true;
  static constexpr auto Fields() {
    using base::J;
    using V = AIHistoryView;
    return base::FieldList(J("id", &V::ID), J("instance", &V::Instance), J("title", &V::Title),
                           J("updated_at", &V::UpdatedAt), J("messages", &V::Messages),
                           J("conversation_id", &V::ConversationID, base::kJSONOmitEmpty),
                           J("read_only", &V::ReadOnly));
  }
  bool operator==(const AIHistoryView&) const = default;
};

// One history file's content.
struct aiHistoryRecord {
  static constexpr bool kJSONAllowUnknown = true;
  std::string ID;
  std::string Instance;
  std::string Title;
  std::string UpdatedAt;
  int64_t Version = 0;
  std::string ProviderBinding;
  std::string ScopeBinding;
  std::vector<desktopai::Message> Messages;
  static constexpr auto Fields() {
    using base::J;
    using R = aiHistoryRecord;
    return base::FieldList(J("id", &R::ID), J("instance", &R::Instance), J("title", &R::Title),
                           J("updated_at", &R::UpdatedAt), J("version", &R::Version),
                           J("provider_binding", &R::ProviderBinding),
                           J("scope_binding", &R::ScopeBinding), J("messages", &R::Messages));
  }
  bool operator==(const aiHistoryRecord&) const = default;
};

// The page's view of a record: read-only, no conversation. The record's
// texts move into the view.
AIHistoryView historyView(aiHistoryRecord record);

// The key of one exact tool call: SHA-256 over the tool name and the
// arguments with members sorted; the call identifier takes no part.
std::string callDigest(std::string_view call_id, std::string_view name,
                       std::string_view arguments);

}  // namespace quarrix::desktop
