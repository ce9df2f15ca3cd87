// A strict JSON (RFC 8259) token reader over text held in memory. It checks
// the grammar as it goes: commas and colons are consumed between tokens and
// never returned, and anything out of place fails with the byte offset of
// the offending character ("invalid character ',' looking for beginning of
// value at offset 4"). Several top-level values may follow each other, so
// the caller decides whether more than one is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarrix::base {

// Every syntax error of the reader is tagged with this sentinel.
extern const Error ErrJSONSyntax;

struct JsonToken {
  enum class Type : uint8_t {
    kBeginArray,
    kEndArray,
    kBeginObject,
    kEndObject,
    kName,    // a member name (text holds it decoded)
    kString,  // a string value (text holds it decoded)
    kNumber,  // text holds the number exactly as written
    kTrue,
    kFalse,
    kNull,
    kEnd,  // nothing but blanks after the last top-level value
  };
  Type type = Type::kEnd;
  std::string text;
  size_t offset = 0;  // of the token's first byte

  bool IsScalar() const {
    return type == Type::kString || type == Type::kNumber || type == Type::kTrue ||
           type == Type::kFalse || type == Type::kNull;
  }
};

class JsonTokenizer {
 public:
  explicit JsonTokenizer(std::string_view input) : in_(input) {}

  // The next token. An input without any value fails with "unexpected end
  // of JSON input", as does one that ends inside a value.
  Result<JsonToken> Next();

  // The next non-blank byte, or -1 at the end of the input; consumes nothing.
  int Peek();

  // Ok when only blanks remain; otherwise "invalid character ... after
  // top-level value".
  Status ExpectEnd();

  // Reads and drops the rest of the value that starts with first.
  Status Skip(const JsonToken& first);

  // Reads the rest of the value that starts with first and returns its text
  // exactly as written, from its first byte to its last. max_depth bounds
  // the arrays and objects nested in it, the value itself included.
  Result<std::string_view> Capture(const JsonToken& first, size_t max_depth);

  // Number of arrays and objects open at this point.
  size_t Depth() const { return stack_.size(); }

 private:
  enum class State : uint8_t {
    kTopValue,     // before a top-level value
    kArrayStart,   // after '['
    kArrayValue,   // after ',' in an array
    kArrayComma,   // after an array element
    kObjectStart,  // after '{'
    kObjectKey,    // after ',' in an object
    kObjectColon,  // after a member name
    kObjectValue,  // after ':'
    kObjectComma,  // after a member value
  };

  bool ValueAllowed() const;
  void AfterValue();
  Error CharError(size_t at, std::string_view context) const;
  Error StateError(size_t at) const;
  Status ReadString(std::string& out);
  Status ReadNumber();
  Status ReadLiteral(std::string_view word);

  std::string_view in_;
  size_t pos_ = 0;
  State state_ = State::kTopValue;
  bool seen_value_ = false;
  std::vector<char> stack_;  // '[' or '{' per open container
};

}  // namespace quarrix::base
