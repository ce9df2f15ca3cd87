// The model client's request and answer shapes and the steps its tests and
// fuzz targets reach directly.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/desktopai/client.h"

namespace quarrix::desktopai {

// The one provider API host that gets reasoning_effort "none" in JSON mode
// (compared ignoring case, port removed). A placeholder until the owner
// names the provider's host.
inline constexpr std::string_view kReasoningEffortHost = "reasoning.provider.example";

inline constexpr size_t kMaxMessages = 100;
inline constexpr size_t kMaxMessageText = 512 * 1024;
inline constexpr size_t kMaxConversation = 4 * 1024 * 1024;
inline constexpr size_t kMaxToolCalls = 12;
inline constexpr size_t kMaxResponseBody = 2 * 1024 * 1024;
inline constexpr size_t kMaxToolArgumentBytes = 65536;
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(90);

struct chatRequest {
  std::map<std::string, std::string> ResponseFormat;
  std::string ReasoningEffort;
  std::string Model;
  std::vector<Message> Messages;
  std::vector<tool> Tools;
  std::string ToolChoice;
  bool ParallelToolCalls = false;
  int MaxTokens = 0;

  static constexpr auto Fields() {
    using T = chatRequest;
    using base::J;
    using base::kJSONOmitEmpty;
    return base::FieldList(J("response_format", &T::ResponseFormat, kJSONOmitEmpty),
                           J("reasoning_effort", &T::ReasoningEffort, kJSONOmitEmpty),
                           J("model", &T::Model), J("messages", &T::Messages),
                           J("tools", &T::Tools, kJSONOmitEmpty), J("tool_choice", &T::ToolChoice),
                           J("parallel_tool_calls", &T::ParallelToolCalls),
                           J("max_tokens", &T::MaxTokens));
  }
};

// The parts of an answer that are read; everything else is skipped.
struct chatResponseFunction {
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string Name;
  std::string Arguments;
  static constexpr auto Fields() {
    using T = chatResponseFunction;
    return base::FieldList(base::J("name", &T::Name), base::J("arguments", &T::Arguments));
  }
};

struct chatResponseToolCall {
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string ID;
  std::string Type;
  chatResponseFunction Function;
  static constexpr auto Fields() {
    using T = chatResponseToolCall;
    return base::FieldList(base::J("id", &T::ID), base::J("type", &T::Type),
                           base::J("function", &T::Function));
  }
};

struct chatResponseMessage {
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string Content;  // null reads as empty
  std::string ReasoningContent;
  std::vector<chatResponseToolCall> ToolCalls;
  static constexpr auto Fields() {
    using T = chatResponseMessage;
    return base::FieldList(base::J("content", &T::Content),
                           base::J("reasoning_content", &T::ReasoningContent),
                           base::J("tool_calls", &T::ToolCalls));
  }
};

struct chatResponseChoice {
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string FinishReason;
  chatResponseMessage Message;
  static constexpr auto Fields() {
    using T = chatResponseChoice;
    return base::FieldList(base::J("finish_reason", &T::FinishReason),
                           base::J("message", &T::Message));
  }
};

struct chatResponse {
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::vector<chatResponseChoice> Choices;
  static constexpr auto Fields() {
    return base::FieldList(base::J("choices", &chatResponse::Choices));
  }
};

// The conversation bounds, checked on the caller's messages.
base::Status checkMessageBounds(const std::vector<Message>& messages);

// The answer of a complete response: its status and body (at most 2 MiB)
// mapped to a Completion without the redaction count, or to a ProviderError.
base::Result<Completion> readAnswer(int status, std::string_view body);

}  // namespace quarrix::desktopai
