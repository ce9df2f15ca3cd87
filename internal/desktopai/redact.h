// Model-bound redaction: no credential the console handles reaches a model
// in the clear. Works on copies; counts each replaced value. Also the rules
// for well-formed tool-call arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quarrix::desktopai {

struct Message;

// What every redacted value becomes.
inline constexpr std::string_view kRedactionMarker = "[redacted:credential]";

// Tool-call arguments must be one JSON object of at most 64 KiB that passes
// the strict JSON check.
inline constexpr size_t kToolArgumentsLimit = 65536;
base::Status ValidateToolArguments(std::string_view arguments);
// The same check under another size bound.
base::Status ValidateToolArgumentsWithin(std::string_view arguments, size_t max_bytes);

// Decodes tool arguments into a record strictly: one JSON object, no member
// the record does not name (names matched ignoring case: the record sets
// kJSONFoldCase), right types. Trailing data is already refused by the
// argument check, so the decoder's own end check never speaks.
template <class T>
base::Status strictToolArgs(std::string_view text, T& out);
// strictToolArgs' rules and messages for a JSON object of at most max_bytes
// (a model's structured answer may be larger than any tool's arguments).
template <class T>
base::Status strictToolArgsWithin(std::string_view text, size_t max_bytes, T& out);

// True when name, with "-" read as "_" and in lower case, is one of the
// credential-like member names.
bool secretField(std::string_view name);

// text with credentials replaced by the marker, and the number replaced.
// api_key, when not empty, is hidden wherever it occurs.
std::pair<std::string, int> modelText(std::string_view text, std::string_view api_key);

// A redacted copy of messages (content, reasoning, tool-call IDs and
// arguments) and the total count; roles and function names stay.
std::pair<std::vector<Message>, int> modelMessages(const std::vector<Message>& messages,
                                                   std::string_view api_key);

template <class T>
base::Status strictToolArgs(std::string_view text, T& out) {
  return strictToolArgsWithin(text, kToolArgumentsLimit, out);
}

template <class T>
base::Status strictToolArgsWithin(std::string_view text, size_t max_bytes, T& out) {
  if (!ValidateToolArgumentsWithin(text, max_bytes)) {
    return base::Error("invalid or ambiguous AI tool arguments");
  }
  static_assert(base::JSONFoldCase<T>(), "tool argument records match member names ignoring case");
  T decoded{};
  if (base::Status s = base::FromJSON(text, decoded); !s) {
    return base::Errorf("invalid AI tool arguments: %w", s.error());
  }
  out = std::move(decoded);
  return base::Ok();
}

}  // namespace quarrix::desktopai
