/*
 * Sends one chat request to the configured model endpoint and turns the reply into a Completion or
 * an error. Complete, Analyze and AnalyzeJSON differ in the tools, tool choice and JSON mode they
 * pass, and meet in complete. That checks config and sizes, redacts the messages, opens a
 * connection for this one call and hands the body to readAnswer. Transport and provider failures
 * come back as a ProviderError with a short code and an HTTP status, 0 where no status is
 * reported; nothing is retried.
 */
#include "internal/desktopai/client.h"

#include <algorithm>

#include "internal/base/bytes.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/desktopai/redact.h"
#include "internal/desktopai/steps.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::desktopai {
namespace {

base::Error Provider(std::string code, int status) {
  return ProviderError{std::move(code), status}.AsError();
}

bool IsRedirect(int status) { return status >= 300 && status <= 399; }

}  // namespace

// Built from the code and status alone, so no text from the provider's reply gets into the
// message.
std::string ProviderError::Error() const {
  return base::Sprintf(
      "AI provider %s (HTTP %d); check endpoint, credentials and tool-compatible model", Code,
      HTTPStatus);
}

// The struct travels along as the detail, so callers can read the code and status without parsing
// the text.
base::Error ProviderError::AsError() const { return base::Error(Error()).WithDetail(*this); }

// The context is asked first, because its end often shows up as a broken connection: a canceled
// call then reports "canceled", not "connection_failed".
ProviderError providerNetworkError(const base::Context& ctx, const base::Error& transport) {
  if (auto e = ctx.Err()) {
    return ProviderError{base::Is(*e, base::ErrContextDeadline) ? "timeout" : "canceled", 0};
  }
  if (base::Is(transport, base::ErrDeadlineExceeded) ||
      base::Is(transport, base::ErrContextDeadline)) {
    return ProviderError{"timeout", 0};
  }
  return ProviderError{"connection_failed", 0};
}

base::Status checkMessageBounds(const std::vector<Message>& messages) {
  if (messages.empty() || messages.size() > kMaxMessages) {
    return base::Error("AI conversation must contain 1 to 100 messages");
  }
  size_t total = 0;
  for (const Message& m : messages) {
    // A tool call ID is left out of this per-message limit but counts toward the total below.
    if (m.ReasoningContent.size() + m.Content.size() > kMaxMessageText ||
        m.ToolCalls.size() > kMaxToolCalls) {
      return base::Error("AI conversation exceeds bounded message limits");
    }
    total += m.ReasoningContent.size() + m.Content.size() + m.ToolCallID.size();
    for (const MessageToolCall& c : m.ToolCalls) {
      total += c.ID.size() + c.Function.Name.size() + c.Function.Arguments.size();
    }
    // Tested after each message, so the walk stops at the first one that passes the limit.
    if (total > kMaxConversation) return base::Error("AI conversation exceeds 4 MiB");
  }
  return base::Ok();
}

// The status is judged before the body is parsed, so an error reply need not be JSON: 429 gives
// "rate_limited" and 500 "provider_error" whatever they carry.
base::Result<Completion> readAnswer(int status, std::string_view body) {
  if (status < 200 || status > 299) {
    switch (status) {
      case 400:
      case 404:
      case 422:
        return Provider("unsupported_request", status);
      case 401:
      case 403:
        return Provider("invalid_key", status);
      case 408:
      case 504:
        return Provider("timeout", status);
      case 429:
        return Provider("rate_limited", status);
      default:
        return Provider("provider_error", status);
    }
  }
  // Exactly one choice is accepted; none or two end as "invalid_response", like a body that does
  // not parse.
  chatResponse answer;
  if (!codec::ValidateJSON(base::AsBytes(body)) || !base::FromJSON(body, answer) ||
      answer.Choices.size() != 1) {
    return Provider("invalid_response", status);
  }
  chatResponseChoice& choice = answer.Choices.front();
  // Comes before the tool calls are looked at, since a reply cut off at the token limit may end in
  // the middle of their arguments.
  if (choice.FinishReason == "length") return Provider("output_truncated", status);
  chatResponseMessage& msg = choice.Message;
  if (msg.ReasoningContent.size() + msg.Content.size() > kMaxMessageText) {
    return Provider("response_too_large", status);
  }
  if (msg.ToolCalls.size() > kMaxToolCalls) return Provider("too_many_tools", status);
  Completion out;
  for (chatResponseToolCall& c : msg.ToolCalls) {
    // Compares with the calls accepted so far: IDs a, b, a fail at the third.
    const bool repeated = std::any_of(out.ToolCalls.begin(), out.ToolCalls.end(),
                                      [&](const ToolCall& e) { return e.ID == c.ID; });
    // One bad call rejects the whole answer, so a caller never gets part of a set of calls.
    if (c.Type != "function" || c.ID.empty() || c.ID.size() > 128 ||
        base::HasLineBreakOrNul(c.ID) || repeated || c.Function.Name.empty() ||
        c.Function.Name.size() > 64 || base::HasLineBreakOrNul(c.Function.Name) ||
        c.Function.Arguments.size() > kMaxToolArgumentBytes ||
        !ValidateToolArguments(c.Function.Arguments)) {
      return Provider("invalid_tool_call", status);
    }
    out.ToolCalls.push_back(
        ToolCall{std::move(c.ID), std::move(c.Function.Name), std::move(c.Function.Arguments)});
  }
  // Reasoning alone is not an answer; there must be content or a tool call.
  if (msg.Content.empty() && out.ToolCalls.empty()) return Provider("invalid_response", status);
  out.Content = std::move(msg.Content);
  out.ReasoningContent = std::move(msg.ReasoningContent);
  // A copy of the first call; without tool calls, First stays as constructed.
  if (!out.ToolCalls.empty()) out.First = out.ToolCalls.front();
  return out;
}

// Bad config or oversized conversations fail here before any connection is opened. The size limits
// apply to the messages as given, before redaction.
base::Result<Completion> Client::complete(const base::Context& parent, std::string_view api_key,
                                          const std::vector<Message>& messages, const Config& cfg,
                                          const std::vector<tool>& tools,
                                          std::string_view tool_choice,
                                          std::optional<bool> json_mode) const {
  const std::string endpoint = TRY(cfg.Validate());
  TRY(checkMessageBounds(messages));
  auto [redacted, redactions] = modelMessages(messages, api_key);
  // No credentials go to a loopback model; the key was still hidden above.
  if (cfg.Mode == "local") api_key = {};

  auto url = TRY(transport::httpproxy::ParseURL(endpoint));
  chatRequest body;
  body.Model = cfg.Model;
  body.Messages = std::move(redacted);
  body.Tools = tools;
  body.ToolChoice = std::string(tool_choice);
  // This only asks the provider for single calls; readAnswer still accepts several, up to
  // kMaxToolCalls.
  body.ParallelToolCalls = false;
  body.MaxTokens = 4096;
  // JSON mode doubles the token limit from 4096 to 8192, and the reasoning setting goes to one
  // host only, compared without regard to ASCII case.
  if (json_mode.value_or(false)) {
    body.ResponseFormat = {{"type", "json_object"}};
    body.MaxTokens = 8192;
    if (base::EqualFoldASCII(url.hostname, kReasoningEffortHost)) body.ReasoningEffort = "none";
  }

  transport::httpclient::Request req{.Method = "POST", .Target = url.path, .Host = url.host};
  req.Headers.emplace_back("Content-Type", "application/json");
  if (!api_key.empty()) req.Headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  // Declared after req, so it runs while the header strings still exist, and on every return
  // below.
  base::ScopeExit wipe([&] {
    for (auto& [name, value] : req.Headers) base::Cleanse(value.data(), value.size());
  });
  req.Body = base::ToJSON(body);

  // A zero Timeout means kDefaultTimeout, not unlimited. The one deadline covers connecting,
  // sending and reading together.
  const HTTPClient http = http_.value_or(HTTPClient{});
  auto [ctx, cancel] = base::WithTimeout(
      parent, http.Timeout == base::Duration::zero() ? kDefaultTimeout : http.Timeout);
  base::ScopeExit cancel_on_return([&] { cancel(); });

  // Plain HTTP goes only to loopback or a consented private address, and
  // never through a proxy, which would read the key.
  transport::httpclient::ConnectOptions opts{.Dial = http.Dial, .Direct = url.scheme == "http"};
  if (url.scheme == "https") {
    opts.TLS = tls::tlsclient::Options{.server_name = url.hostname, .roots = http.Roots};
  }
  // Without a port in the URL, https gets 443 and http gets 80.
  const std::string address = base::JoinHostPort(
      url.hostname, url.port.empty() ? (url.scheme == "https" ? "443" : "80") : url.port);
  auto conn = transport::httpclient::Connect(ctx, url.scheme, address, opts);
  if (!conn) return providerNetworkError(ctx, conn.error()).AsError();
  // Declared before exchange, which refers to the connection, so the exchange is gone by the time
  // this closes it.
  base::ScopeExit close([&] { base::IgnoreError((*conn)->Close()); });

  transport::httpclient::Exchange exchange(**conn);
  if (base::Status s = exchange.Start(ctx, req); !s) {
    return providerNetworkError(ctx, s.error()).AsError();
  }
  const int status = exchange.Status();
  // Redirects are never followed: one that names a place ends the call.
  if (IsRedirect(status) && !exchange.Header("Location").empty()) {
    // A 3xx without a Location passes this check and ends as "provider_error" in readAnswer.
    return Provider("connection_failed", 0);
  }
  auto answer = exchange.ReadBody(ctx, kMaxResponseBody);
  if (!answer) return providerNetworkError(ctx, answer.error()).AsError();
  // Checked ahead of the status, so a 500 with an oversized body reports "response_too_large".
  if (answer->TooLarge) return Provider("response_too_large", status);
  Completion out = TRY(readAnswer(status, answer->Data));
  out.Redactions = redactions;
  return out;
}

// Offers the owner tools and leaves the model to choose between text and calls.
base::Result<Completion> Client::Complete(const base::Context& ctx, std::string_view api_key,
                                          const std::vector<Message>& messages,
                                          const Config& cfg) const {
  return complete(ctx, api_key, messages, cfg, ownerTools(), "auto");
}

// Tools are neither offered nor allowed, and a reply that calls one anyway is refused as a whole,
// even if it has text.
base::Result<std::string> Client::Analyze(const base::Context& ctx, std::string_view api_key,
                                          const std::vector<Message>& messages,
                                          const Config& cfg) const {
  Completion c = TRY(complete(ctx, api_key, messages, cfg, {}, "none"));
  if (!c.ToolCalls.empty()) return base::Error("analysis-only provider returned tool calls");
  return std::move(c.Content);
}

// Only the envelope has been validated: the returned content is not parsed here, so the caller has
// to handle text that is not JSON.
base::Result<std::string> Client::AnalyzeJSON(const base::Context& ctx, std::string_view api_key,
                                              const std::vector<Message>& messages,
                                              const Config& cfg) const {
  Completion c = TRY(complete(ctx, api_key, messages, cfg, {}, "none", true));
  if (!c.ToolCalls.empty()) return base::Error("analysis-only provider returned tool calls");
  return std::move(c.Content);
}

}  // namespace quarrix::desktopai
