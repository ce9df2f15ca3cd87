// The project's JSON layer: a document model that keeps numbers as written
// and members in order, and the JSON form of records (record.h): compact and
// indented encoding with HTML-safe escaping, and strict decoding.
//
//   std::string text = base::ToJSON(hello);
//   TRY(base::FromJSON(text, hello));
//
// Encoding follows the record's field table: members in table order, fields
// marked kJSONOmitEmpty left out when false, 0, "", empty list or map, null
// or nullopt (a nested record is never empty), kNoJSON fields never written,
// map members in ascending byte order of their keys, Bytes as padded
// standard Base64, enums as integers, doubles in their shortest exact form.
// A plain empty list or Bytes is null (never set), an engaged empty optional
// one [] or ""; an empty map is {} (use std::optional for a null map).
//
// Decoding accepts exactly one value followed only by blanks. A member that
// names no field fails with `json: unknown field "name"` unless the record,
// or any record that encloses it, sets kJSONAllowUnknown. Names match
// exactly, or ignoring case when the record sets kJSONFoldCase. A repeated
// member decodes again over the first (the last one wins). Integer fields
// refuse fractions, exponents and values out of range. null clears a list,
// map, optional or JsonValue, is kept as written by a JsonRaw and leaves any
// other field as it was. Reading with a size limit is the caller's job.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_tokenizer.h"
#include "internal/base/record.h"

namespace quarrix::base {

struct JsonMember;
namespace jsondetail {
struct RawAccess;
}

// One JSON value. Numbers keep their text as written; objects keep their
// members in order, repeated names included.
class JsonValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;  // null
  static JsonValue Bool(bool b);
  static JsonValue Number(std::string text);  // text must be a JSON number
  static JsonValue String(std::string s);
  static JsonValue Array();
  static JsonValue Array(std::vector<JsonValue> items);
  static JsonValue Object();
  static JsonValue Object(std::vector<JsonMember> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return bool_; }
  // The number's text or the string's value.
  const std::string& Text() const { return text_; }
  const std::vector<JsonValue>& Items() const { return items_; }
  std::vector<JsonValue>& Items() { return items_; }
  const std::vector<JsonMember>& Members() const { return members_; }
  std::vector<JsonMember>& Members() { return members_; }

  // The value of the last member with this exact name, or nullptr.
  const JsonValue* Find(std::string_view name) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// The text of one JSON value exactly as it was received, for a member that
// is passed on as written rather than read. Decoding checks it as JSON (the
// nesting bound of ParseJSON included) and keeps its bytes from the value's
// first to its last; an absent member leaves it empty, while null is kept
// as "null". Encoding writes the text as it is, or null when empty.
class JsonRaw {
 public:
  JsonRaw() = default;
  // text as a raw value: one JSON value, blanks around it dropped.
  static Result<JsonRaw> From(std::string_view text);

  const std::string& Text() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const JsonRaw&, const JsonRaw&) = default;

 private:
  friend struct jsondetail::RawAccess;
  std::string text_;
};

// Nesting allowed by ParseJSON unless the caller says otherwise.
inline constexpr size_t kJSONMaxDepth = 1000;

// Parses exactly one value (blanks may follow). max_depth bounds the number
// of nested arrays and objects.
Result<JsonValue> ParseJSON(std::string_view text, size_t max_depth = kJSONMaxDepth);
// Reads the value that begins with first from tok.
Result<JsonValue> ParseJSONValue(JsonTokenizer& tok, JsonToken first,
                                 size_t max_depth = kJSONMaxDepth);

// Compact text of a value.
std::string EncodeJSON(const JsonValue& v);
void AppendJSON(std::string& out, const JsonValue& v);

// s as a JSON string: <, >, & and U+2028/U+2029 as \u escapes, control
// characters as \n, \r, \t or \u00XX, invalid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);
// The shortest text that reads back as d: plain decimals for magnitudes from
// 1e-6 up to 1e21, exponent form outside (1e-7, 1e+21). JSON has no NaN or
// infinity; those are written as null.
void AppendJSONDouble(std::string& out, double d);

// Compact JSON re-laid out with one element or member per line, each line
// starting with prefix and one indent per level; the first line has no
// prefix and empty arrays and objects stay "[]" and "{}".
std::string IndentJSON(std::string_view compact, std::string_view prefix, std::string_view indent);

// The JSON form of a record or value (see the top of this file).
template <class T>
std::string ToJSON(const T& value);
template <class T>
std::string ToJSONIndent(const T& value, std::string_view prefix, std::string_view indent);
template <class T>
Status FromJSON(std::string_view text, T& out);

}  // namespace quarrix::base

#include "internal/base/json_record.h"  // template definitions
