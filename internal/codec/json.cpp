// ValidateJSON: the strict shape check for JSON from AI models and outside
// tools. It produces no value; numbers are never converted, so any
// syntactically valid number passes whatever its magnitude.
#include <string>
#include <vector>

#include "internal/base/json_fold.h"
#include "internal/base/json_tokenizer.h"
#include "internal/base/json_utf8.h"
#include "internal/codec/codec.h"

namespace quarrix::codec {

namespace {

using base::JsonToken;
using base::JsonTokenizer;
using Type = JsonToken::Type;

constexpr size_t kMaxJSONDepth = 16;
constexpr size_t kMaxJSONMembers = 128;

// The value about to be read sits at depth; the top-level value is at 0.
base::Status jsonValue(JsonTokenizer& dec, size_t depth) {
  if (depth > kMaxJSONDepth) return base::Error("JSON nesting exceeds limit");
  JsonToken tok = TRY(dec.Next());
  if (tok.IsScalar()) return base::Ok();
  auto more = [&] {
    int c = dec.Peek();
    return c >= 0 && c != ']' && c != '}';
  };
  if (tok.type == Type::kBeginArray) {
    while (more()) TRY(jsonValue(dec, depth + 1));
    auto end = dec.Next();
    if (!end || end->type != Type::kEndArray) return base::Error("invalid JSON array");
    return base::Ok();
  }
  if (tok.type == Type::kBeginObject) {
    // Names kept folded: equal folded names are names equal ignoring case.
    std::vector<std::string> seen;
    while (more()) {
      JsonToken name = TRY(dec.Next());
      if (name.type != Type::kName) return base::Error("invalid JSON member");
      std::string folded = base::FoldCase(name.text);
      for (const std::string& s : seen) {
        if (s == folded) return base::Error("duplicate JSON member");
      }
      if (seen.size() >= kMaxJSONMembers) return base::Error("JSON object exceeds member limit");
      seen.push_back(std::move(folded));
      TRY(jsonValue(dec, depth + 1));
    }
    auto end = dec.Next();
    if (!end || end->type != Type::kEndObject) return base::Error("invalid JSON object");
    return base::Ok();
  }
  return base::Error("invalid JSON delimiter");
}

}  // namespace

base::Status ValidateJSON(base::ByteView data) {
  std::string_view text = base::AsString(data);
  if (!base::ValidUTF8(text)) return base::Error("JSON must be valid UTF-8");
  JsonTokenizer dec(text);
  TRY(jsonValue(dec, 0));
  auto next = dec.Next();
  if (!next || next->type != Type::kEnd) {
    return base::Error("JSON must contain exactly one value");
  }
  return base::Ok();
}

}  // namespace quarrix::codec
