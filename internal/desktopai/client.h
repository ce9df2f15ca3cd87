// The model client: the console's only speaker of the chat-completions
// protocol. Stateless: every call takes the settings, the key and the whole
// conversation, sends one POST and returns one answer. Everything sent
// passes the redaction of redact.h first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/desktopai/config.h"
#include "internal/desktopai/tools.h"
#include "internal/transport/httpclient/httpclient.h"

namespace quarrix::desktopai {

struct MessageToolCallFunction {
  std::string Name;
  std::string Arguments;  // a JSON object as text
  static constexpr auto Fields() {
    using T = MessageToolCallFunction;
    return base::FieldList(base::J("name", &T::Name), base::J("arguments", &T::Arguments));
  }
  bool operator==(const MessageToolCallFunction&) const = default;
};

// An assistant message's tool call as it is sent back to the model.
struct MessageToolCall {
  std::string ID;
  std::string Type;  // "function"
  MessageToolCallFunction Function;
  static constexpr auto Fields() {
    using T = MessageToolCall;
    return base::FieldList(base::J("id", &T::ID), base::J("type", &T::Type),
                           base::J("function", &T::Function));
  }
  bool operator==(const MessageToolCall&) const = default;
};

// One chat message, as sent and as stored with the conversation.
struct Message {
  std::string ReasoningContent;
  std::string Role;  // "system", "user", "assistant" or "tool"
  std::string Content;
  std::string ToolCallID;
  std::vector<MessageToolCall> ToolCalls;
  static constexpr auto Fields() {
    using T = Message;
    using base::kJSONOmitEmpty;
    return base::FieldList(base::J("reasoning_content", &T::ReasoningContent, kJSONOmitEmpty),
                           base::J("role", &T::Role), base::J("content", &T::Content),
                           base::J("tool_call_id", &T::ToolCallID, kJSONOmitEmpty),
                           base::J("tool_calls", &T::ToolCalls, kJSONOmitEmpty));
  }
  bool operator==(const Message&) const = default;
};

// One tool call taken from an answer; Arguments exactly as the model sent it.
struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;
  static constexpr auto Fields() {
    using T = ToolCall;
    return base::FieldList(base::J("id", &T::ID), base::J("name", &T::Name),
                           base::J("arguments", &T::Arguments));
  }
  bool operator==(const ToolCall&) const = default;
};

struct Completion {
  int Redactions = 0;  // values redacted in the outgoing messages
  std::string Content;
  std::string ReasoningContent;
  std::optional<ToolCall> First;
  std::vector<ToolCall> ToolCalls;
};

// Every provider-side failure, with a stable code. Callers find it with
// base::As<ProviderError>(err).
struct ProviderError {
  std::string Code;
  int HTTPStatus = 0;  // 0 when no response was received

  // "AI provider %s (HTTP %d); check endpoint, credentials and tool-compatible model"
  std::string Error() const;
  // The error value: Error() as its message, carrying this record.
  base::Error AsError() const;
};

// The ProviderError for a transport failure under ctx: "canceled",
// "timeout" or "connection_failed", HTTPStatus 0.
ProviderError providerNetworkError(const base::Context& ctx, const base::Error& transport);

// How the client reaches providers. The default is the normal form; tests
// supply their roots and dialer.
struct HTTPClient {
  std::shared_ptr<const tls::tlsclient::RootPool> Roots;  // nullptr: the system's
  base::DialFunc Dial;                                    // empty: the system's TCP dialing
  base::Duration Timeout{};                               // overall; 0: 90 s
};

// What the provider check found: the endpoint answered, a model answered,
// and the model made the marker call exactly as asked.
struct ProbeResult {
  bool Connected = false;
  bool ModelResponded = false;
  bool Tools = false;
  std::string Code;
  static constexpr auto Fields() {
    using T = ProbeResult;
    return base::FieldList(base::J("connected", &T::Connected),
                           base::J("model_responded", &T::ModelResponded),
                           base::J("tools", &T::Tools), base::J("code", &T::Code));
  }
  bool operator==(const ProbeResult&) const = default;
};

class Client {
 public:
  Client() = default;
  explicit Client(HTTPClient http) : http_(std::move(http)) {}

  // One assistant step with the owner tool set, tool choice "auto".
  base::Result<Completion> Complete(const base::Context& ctx, std::string_view api_key,
                                    const std::vector<Message>& messages, const Config& cfg) const;
  // One step without tools that must answer with text.
  base::Result<std::string> Analyze(const base::Context& ctx, std::string_view api_key,
                                    const std::vector<Message>& messages, const Config& cfg) const;
  // As Analyze, asking for one JSON object.
  base::Result<std::string> AnalyzeJSON(const base::Context& ctx, std::string_view api_key,
                                        const std::vector<Message>& messages,
                                        const Config& cfg) const;
  // One request offering only a harmless marker tool; every failure of the
  // exchange is inside the result.
  ProbeResult Probe(const base::Context& ctx, std::string_view api_key, const Config& cfg) const;
  // The shared engine, also used by the provider check with its own tool.
  base::Result<Completion> complete(const base::Context& ctx, std::string_view api_key,
                                    const std::vector<Message>& messages, const Config& cfg,
                                    const std::vector<tool>& tools, std::string_view tool_choice,
                                    std::optional<bool> json_mode = std::nullopt) const;

 private:
  std::optional<HTTPClient> http_;
};

}  // namespace quarrix::desktopai
