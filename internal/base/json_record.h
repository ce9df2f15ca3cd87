// Template definitions for json.h: the JSON form of records and values.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/json_fold.h"
#include "internal/base/json_tokenizer.h"
#include "internal/base/record.h"
#include "internal/base/json.h"  // its declarations; json.h includes this file after them

namespace quarrix::base {

namespace jsondetail {

// Depends on T so that the static_assert in a final else branch fires when a type reaches it, not
// when the template is merely parsed.
template <class T>
inline constexpr bool kAlwaysFalse = false;

// The field table as a constant, so that per-field flags select code at
// compile time (a kNoJSON field's type needs no JSON form).
template <Record R>
inline constexpr const auto& kFields = kFieldsOf<R>;
// The indexes 0 to n-1 as a pack, which lets the functions below expand once per field.
template <Record R>
using FieldIndexes = std::make_index_sequence<FieldCount<R>()>;

// Reads a JSON number into a double; false when it is beyond the range of
// a double (a value too small to represent reads as zero).
bool ParseDouble(std::string_view text, double& out);

// ---- Encoding ----

template <class T>
void Encode(std::string& out, const T& v);

// Decides what kJSONOmitEmpty leaves out. An optional counts as empty only without a value, so an
// engaged optional holding 0 or "" is still written.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, JsonRaw>) {
    return v.empty();
  } else {
    return false;  // a nested record is never empty
  }
}

template <class T>
void EncodeInteger(std::string& out, T v) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room. to_chars treats a uint8_t as a number, not as a character.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The Base64 alphabet contains nothing that JSON must escape, so the text goes between quotes
// directly.
inline void EncodeBytes(std::string& out, const Bytes& b) {
  out.push_back('"');
  out += Base64Encode(b);
  out.push_back('"');
}

template <class V>
void EncodeList(std::string& out, const V& v) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) out.push_back(',');
    first = false;
    // Naming the element type keeps the choice of form on that type even where the iterator yields
    // a proxy, as std::vector<bool> may.
    Encode<typename V::value_type>(out, e);
  }
  out.push_back(']');
}

// std::map keeps its keys in ascending byte order already.
template <class M>
void EncodeMap(std::string& out, const M& m) {
  // A map with another ordering is refused at compile time, since its iteration order would end up
  // in the output.
  static_assert(std::is_same_v<typename M::key_compare, std::less<std::string>> ||
                    std::is_same_v<typename M::key_compare, std::less<>>,
                "JSON maps are written in byte order of their keys");
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, key);
    out.push_back(':');
    Encode(out, value);
  }
  out.push_back('}');
}

// first is shared by the record's fields and cleared only once a member is really written. If the
// first field is omitted and the second is not, the second still gets no leading comma.
template <Record R, size_t I>
void EncodeField(std::string& out, const R& r, bool& first) {
  constexpr auto f = FieldAt<I>(kFields<R>);
  if constexpr (f.InJSON()) {
    const auto& v = r.*(f.member);
    if (f.JSONOmitEmpty() && IsEmpty(v)) return;
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, f.json);
    out.push_back(':');
    Encode(out, v);
  }
}

// The fold over the comma operator runs left to right, which gives members in table order.
template <Record R, size_t... I>
void EncodeRecord(std::string& out, const R& r, std::index_sequence<I...>) {
  out.push_back('{');
  bool first = true;
  (EncodeField<R, I>(out, r, first), ...);
  out.push_back('}');
}

// The order of the tests matters: bool is also an integral type and would print as 1 or 0 if it
// were tested later. Empty lists become null at inner levels too, so a list holding an empty list
// and [1] is written [null,[1]].
template <class T>
void Encode(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    EncodeInteger(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    EncodeInteger(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    AppendJSONDouble(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendJSONString(out, v);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    AppendJSON(out, v);
  } else if constexpr (std::is_same_v<T, JsonRaw>) {
    // Both branches are made string_views so that the conditional has one type and the stored text
    // is not copied on the way.
    out += v.empty() ? std::string_view("null") : std::string_view(v.Text());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // A plain empty byte sequence is a never-set one.
    if (v.empty()) {
      out += "null";
    } else {
      EncodeBytes(out, v);
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      out += "null";
    } else {
      EncodeList(out, v);
    }
  } else if constexpr (IsStringMap<T>::value) {
    EncodeMap(out, v);
  } else if constexpr (IsOptional<T>::value) {
    using U = typename T::value_type;
    if (!v) {
      // Byte sequences and lists inside an optional go straight to their own encoders, because
      // Encode would turn an engaged empty one into null and lose the difference from nullopt.
      out += "null";
    } else if constexpr (std::is_same_v<U, Bytes>) {
      EncodeBytes(out, *v);  // engaged and empty: ""
    } else if constexpr (IsVector<U>::value) {
      EncodeList(out, *v);  // engaged and empty: []
    } else {
      Encode(out, *v);
    }
  } else if constexpr (Record<T>) {
    EncodeRecord(out, v, FieldIndexes<T>{});
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form");
  }
}

// ---- Decoding ----

struct RawAccess {
  // Lets Decode store text that Capture has already checked, without a second parse through
  // JsonRaw::From.
  static void Set(JsonRaw& raw, std::string_view text) { raw.text_.assign(text); }
};

// State for one decoding run. DecodeField keeps path balanced, and DecodeRecord restores
// allow_unknown when it succeeds; after an error the run is abandoned.
struct Decoder {
  explicit Decoder(std::string_view text) : tok(text) {}
  JsonTokenizer tok;
  std::vector<std::string_view> path;  // JSON names of the fields being decoded
  bool allow_unknown = false;          // set inside a record that skips unknown members
};

// The type name shown in errors. An enum reports its underlying integer and an optional the type
// inside it, so a std::optional<uint32_t> has size 4, index 2, and reads uint32.
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view s[] = {"int8", "int16", "int32", "int64"};
    constexpr std::string_view u[] = {"uint8", "uint16", "uint32", "uint64"};
    constexpr size_t i = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return std::is_signed_v<T> ? s[i] : u[i];
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "base64 bytes";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else {
    return "object";
  }
}

Error TypeError(const Decoder& d, const JsonToken& tok, std::string_view type);
Error UnknownFieldError(std::string_view name);
Error FieldError(const Decoder& d, const Error& cause);

template <class T>
Status Decode(Decoder& d, JsonToken& tok, T& out);

// Converts into a local first, so out keeps its old value on failure. For a uint8_t, 300 is out of
// range, -1 is refused because unsigned conversion takes no minus sign, and 1.5 or 1e3 stops
// before the end of the text.
template <class T>
Status DecodeInteger(Decoder& d, JsonToken& tok, T& out) {
  using Type = JsonToken::Type;
  if (tok.type != Type::kNumber) return TypeError(d, tok, TypeName<T>());
  const std::string& s = tok.text;
  T v{};
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // A fraction or exponent stops the conversion early.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return TypeError(d, tok, TypeName<T>());
  }
  out = v;
  return Ok();
}

// Returns the field's index or -1. Fields kept out of JSON are not matched, so input naming one is
// treated as unknown.
template <Record R, size_t... I>
int FindField(std::string_view name, std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(I);
  constexpr std::array<std::string_view, n> names{FieldAt<I>(kFields<R>).json...};
  constexpr std::array<bool, n> in_json{FieldAt<I>(kFields<R>).InJSON()...};
  for (size_t i = 0; i < n; i++) {
    if (in_json[i] && names[i] == name) return static_cast<int>(i);
  }
  // The folded search runs after the exact one has failed for the whole table; with fields "ID"
  // and "id", input "id" then reaches the second instead of the first.
  if constexpr (JSONFoldCase<R>()) {
    for (size_t i = 0; i < n; i++) {
      if (in_json[i] && EqualFold(names[i], name)) return static_cast<int>(i);
    }
  }
  return -1;
}

template <Record R, size_t I>
Status DecodeField(Decoder& d, JsonToken& tok, R& out) {
  constexpr auto f = FieldAt<I>(kFields<R>);
  if constexpr (f.InJSON()) {
    d.path.push_back(f.json);
    // The status is held instead of using TRY, because an early return would skip the pop and
    // leave this name on the path.
    Status s = Decode(d, tok, out.*(f.member));
    d.path.pop_back();
    return s;
  } else {
    // FindField does not hand out the index of such a field; the branch exists so that its type
    // needs no decoder.
    return Ok();
  }
}

// Turns a runtime index into a compile-time one. For index 2 the terms for 0 and 1 are false, the
// third decodes and yields true, and the fold stops. The comma makes the term true even when
// decoding fails, so the outcome travels in s.
template <Record R, size_t... I>
Status DecodeFieldAt(Decoder& d, int index, JsonToken& tok, R& out, std::index_sequence<I...>) {
  Status s;
  (void)((index == static_cast<int>(I) ? (s = DecodeField<R, I>(d, tok, out), true) : false) ||
         ...);
  return s;
}

// Expects the opening brace to be consumed already and reads through the matching closing one.
// Fields absent from the input keep the values they had.
template <Record R>
Status DecodeRecord(Decoder& d, R& out) {
  using Type = JsonToken::Type;
  const bool outer_allow = d.allow_unknown;
  // Permission is inherited: once an enclosing record accepts unknown members, nested records do
  // as well, whatever their own setting.
  d.allow_unknown = outer_allow || JSONAllowUnknown<R>();
  for (;;) {
    JsonToken name = TRY(d.tok.Next());
    if (name.type == Type::kEndObject) break;
    JsonToken value = TRY(d.tok.Next());
    int index = FindField<R>(name.text, FieldIndexes<R>{});
    if (index < 0) {
      if (!d.allow_unknown) return UnknownFieldError(name.text);
      // The value must be consumed even though it is ignored, or its contents would be read as the
      // next member name.
      TRY(d.tok.Skip(value));
      continue;
    }
    TRY(DecodeFieldAt(d, index, value, out, FieldIndexes<R>{}));
  }
  // Without this, a permissive nested record would loosen the rule for the members that follow it
  // in the outer record.
  d.allow_unknown = outer_allow;
  return Ok();
}

// tok is the value's first token, already read; on success the rest of the value has been consumed
// from d.tok. On failure out may be partly filled, since containers and records are decoded in
// place.
template <class T>
Status Decode(Decoder& d, JsonToken& tok, T& out) {
  using Type = JsonToken::Type;
  if constexpr (std::is_same_v<T, bool>) {
    if (tok.type == Type::kNull) return Ok();
    if (tok.type != Type::kTrue && tok.type != Type::kFalse) {
      return TypeError(d, tok, TypeName<T>());
    }
    out = tok.type == Type::kTrue;
  } else if constexpr (std::is_enum_v<T>) {
    if (tok.type == Type::kNull) return Ok();
    std::underlying_type_t<T> v{};
    TRY(DecodeInteger(d, tok, v));
    // The number is checked against the underlying type, not against the enumerators, so a value
    // without a name is accepted.
    out = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    if (tok.type == Type::kNull) return Ok();
    TRY(DecodeInteger(d, tok, out));
  } else if constexpr (std::is_same_v<T, double>) {
    if (tok.type == Type::kNull) return Ok();
    if (tok.type != Type::kNumber || !ParseDouble(tok.text, out)) {
      return TypeError(d, tok, TypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (tok.type == Type::kNull) return Ok();
    if (tok.type != Type::kString) return TypeError(d, tok, TypeName<T>());
    out = std::move(tok.text);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    // null goes to the parser like other tokens and yields a null JsonValue. The depth limit is
    // counted afresh from this value.
    out = TRY(ParseJSONValue(d.tok, std::move(tok)));
  } else if constexpr (std::is_same_v<T, JsonRaw>) {
    std::string_view text = TRY(d.tok.Capture(tok, kJSONMaxDepth));
    RawAccess::Set(out, text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (tok.type == Type::kNull) {
      out.clear();
      return Ok();
    }
    if (tok.type != Type::kString) return TypeError(d, tok, TypeName<T>());
    auto b = Base64Decode(tok.text);
    if (!b) return FieldError(d, b.error());
    out = std::move(*b);
  } else if constexpr (IsVector<T>::value) {
    // Clearing before the null test makes null empty the list, and makes a repeated member replace
    // the earlier elements instead of appending to them.
    out.clear();
    if (tok.type == Type::kNull) return Ok();
    if (tok.type != Type::kBeginArray) return TypeError(d, tok, TypeName<T>());
    for (;;) {
      JsonToken item = TRY(d.tok.Next());
      if (item.type == Type::kEndArray) break;
      // A fresh element each round; since null leaves an integer untouched, [1,null] decodes to 1
      // and 0.
      typename T::value_type v{};
      TRY(Decode(d, item, v));
      out.push_back(std::move(v));
    }
  } else if constexpr (IsStringMap<T>::value) {
    out.clear();
    if (tok.type == Type::kNull) return Ok();
    if (tok.type != Type::kBeginObject) return TypeError(d, tok, "object");
    for (;;) {
      JsonToken key = TRY(d.tok.Next());
      if (key.type == Type::kEndObject) break;
      JsonToken item = TRY(d.tok.Next());
      typename T::mapped_type v{};
      TRY(Decode(d, item, v));
      // A repeated key replaces the earlier entry. Because v starts fresh, nothing of the first
      // value is merged into the second.
      out.insert_or_assign(std::move(key.text), std::move(v));
    }
  } else if constexpr (IsOptional<T>::value) {
    if (tok.type == Type::kNull) {
      out.reset();
      return Ok();
    }
    // An engaged value is decoded over, not replaced, so a record inside an optional keeps fields
    // the new text does not mention. null was handled above and does not reach the inner type.
    if (!out) out.emplace();
    TRY(Decode(d, tok, *out));
  } else if constexpr (Record<T>) {
    if (tok.type == Type::kNull) return Ok();
    if (tok.type != Type::kBeginObject) return TypeError(d, tok, TypeName<T>());
    // The record is not reset first. When a member occurs twice, fields set by the first
    // occurrence survive unless the second names them too.
    TRY(DecodeRecord(d, out));
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form");
  }
  return Ok();
}

}  // namespace jsondetail

template <class T>
std::string ToJSON(const T& value) {
  std::string out;
  jsondetail::Encode(out, value);
  return out;
}

template <class T>
std::string ToJSONIndent(const T& value, std::string_view prefix, std::string_view indent) {
  // Indenting works on the finished compact text, so both forms carry the same members and values.
  return IndentJSON(ToJSON(value), prefix, indent);
}

// out is filled before the end of the text is checked, so trailing garbage reports an error
// although out has already changed. Callers that need the old value on failure should decode into
// a temporary.
template <class T>
Status FromJSON(std::string_view text, T& out) {
  jsondetail::Decoder d(text);
  JsonToken first = TRY(d.tok.Next());
  TRY(jsondetail::Decode(d, first, out));
  return d.tok.ExpectEnd();
}

}  // namespace quarrix::base
