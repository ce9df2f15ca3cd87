/*
 * Builds, compares, parses and writes JSON document trees, and supplies the number and error
 * helpers used when records are decoded. Parsing pulls tokens from a JsonTokenizer and hangs each
 * value on the innermost open container, relying on the tokenizer to deliver tokens in grammatical
 * order. Writing walks the tree recursively and appends to one output string, so callers can build
 * larger texts piece by piece. Indenting is a separate pass over finished text and needs no tree.
 */
#include "internal/base/json.h"

#include <locale.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/base/json_utf8.h"

namespace quarrix::base {

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// The text is stored unchecked and later written as it stands, so a caller passing something other
// than a number gets broken JSON out.
JsonValue JsonValue::Number(std::string text) {
  JsonValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::Array() { return Array(std::vector<JsonValue>()); }

JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::Object() { return Object(std::vector<JsonMember>()); }

JsonValue JsonValue::Object(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

// Searching from the back makes the last repeated name win: in {"a":1,"a":2} the result for "a" is
// 2. A value that is not an object has no members and gives nullptr. The pointer refers into
// members_, so adding members can invalidate it.
const JsonValue* JsonValue::Find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

// Numbers compare by spelling, so 1 and 1.0 differ. Members compare in order, so two objects with
// the same members arranged differently are unequal.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::kNull:
      return true;
    case JsonValue::Kind::kBool:
      return a.bool_ == b.bool_;
    case JsonValue::Kind::kNumber:
    case JsonValue::Kind::kString:
      return a.text_ == b.text_;
    case JsonValue::Kind::kArray:
      return a.items_ == b.items_;
    case JsonValue::Kind::kObject:
      return a.members_ == b.members_;
  }
  return false;
}

// Works with an explicit stack instead of recursion, so deep input does not use up the call stack
// here. For [1,{"a":2}] the array becomes root and is opened, 1 is appended, the object is
// appended and opened, the name adds a null member, 2 fills it, and the two end tokens close both.
// The token after the value is left unread for the caller.
Result<JsonValue> ParseJSONValue(JsonTokenizer& tok, JsonToken t, size_t max_depth) {
  using Type = JsonToken::Type;
  JsonValue root;
  // The containers still open, innermost last. Only the innermost one grows,
  // so pointers to the others stay valid.
  std::vector<JsonValue*> open;
  for (;;) {
    JsonValue v;
    switch (t.type) {
      case Type::kName:
        // The member goes in with a null value as a placeholder; the value token that follows is
        // stored into this last member.
        open.back()->Members().push_back({std::move(t.text), JsonValue()});
        t = TRY(tok.Next());
        continue;
      case Type::kEndArray:
      case Type::kEndObject:
        open.pop_back();
        // Closing the outermost container completes the value. Returning before the next read
        // leaves whatever follows to the caller, which may be in the middle of a larger document.
        if (open.empty()) return root;
        t = TRY(tok.Next());
        continue;
      case Type::kEnd:
        return Error("unexpected end of JSON input").Tagged(ErrJSONSyntax);
      case Type::kBeginArray:
        v = JsonValue::Array();
        break;
      case Type::kBeginObject:
        v = JsonValue::Object();
        break;
      case Type::kString:
        v = JsonValue::String(std::move(t.text));
        break;
      case Type::kNumber:
        v = JsonValue::Number(std::move(t.text));
        break;
      case Type::kTrue:
      case Type::kFalse:
        v = JsonValue::Bool(t.type == Type::kTrue);
        break;
      case Type::kNull:
        break;
    }
    const bool container = t.type == Type::kBeginArray || t.type == Type::kBeginObject;
    // open holds the containers around this one, so with max_depth 1 the text [] passes and [[]]
    // fails at the second bracket. A limit of 0 still admits plain values.
    if (container && open.size() >= max_depth) {
      return Errorf("JSON nesting exceeds %d levels at offset %d", max_depth, t.offset);
    }
    // Must point at the stored value, not at the local v, because later children are added through
    // it.
    JsonValue* placed;
    if (open.empty()) {
      root = std::move(v);
      placed = &root;
    } else if (open.back()->kind() == JsonValue::Kind::kArray) {
      placed = &open.back()->Items().emplace_back(std::move(v));
    } else {
      placed = &open.back()->Members().back().value;
      *placed = std::move(v);
    }
    if (container) {
      open.push_back(placed);
    } else if (open.empty()) {
      return root;
    }
    t = TRY(tok.Next());
  }
}

// Capture checks the value and ExpectEnd refuses trailing text before the bytes are copied, so a
// JsonRaw made here holds exactly one value.
Result<JsonRaw> JsonRaw::From(std::string_view text) {
  JsonTokenizer tok(text);
  JsonToken first = TRY(tok.Next());
  std::string_view value = TRY(tok.Capture(first, kJSONMaxDepth));
  TRY(tok.ExpectEnd());
  JsonRaw raw;
  raw.text_.assign(value);
  return raw;
}

Result<JsonValue> ParseJSON(std::string_view text, size_t max_depth) {
  JsonTokenizer tok(text);
  JsonToken first = TRY(tok.Next());
  JsonValue v = TRY(ParseJSONValue(tok, std::move(first), max_depth));
  // ParseJSONValue stops at the end of the first value; this call is what refuses "1 2".
  TRY(tok.ExpectEnd());
  return v;
}

// Recurses once per nesting level, so a tree built by hand is bounded only by the call stack.
// Repeated member names are written as often as they occur.
void AppendJSON(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out += "null";
      return;
    case JsonValue::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case JsonValue::Kind::kNumber:
      out += v.Text();
      return;
    case JsonValue::Kind::kString:
      AppendJSONString(out, v.Text());
      return;
    case JsonValue::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : v.Items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, item);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& m : v.Members()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, m.name);
        out.push_back(':');
        AppendJSON(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string EncodeJSON(const JsonValue& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  // Eight bytes at a time while none needs a look (a control character, a
  // byte above 0x7F, or one of " \\ < > &); the byte loop finds which one.
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  // The XOR turns a byte equal to c into zero, and subtracting one from zero sets its high bit.
  // Masking with ~v drops bytes whose high bit was set beforehand. A borrow may flag a neighbour
  // above a real match, which merely sends the word to the byte loop. The caller applies kHigh.
  auto has = [](uint64_t x, char c) {
    const uint64_t v = x ^ (kOnes * static_cast<unsigned char>(c));
    return (v - kOnes) & ~v;
  };
  for (size_t i = 0; i < s.size();) {
#if defined(__SSE2__)
    // Sixteen at a time where the vector unit is there: a long text is
    // mostly plain and its scan is most of a record's encoding.
    if (s.size() - i >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // A signed compare takes bytes above 0x7F as negative, so it flags
      // them with the control characters.
      auto is = [&x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
      const __m128i look = _mm_or_si128(
          _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_or_si128(is('"'), is('\\'))),
          _mm_or_si128(is('<'), _mm_or_si128(is('>'), is('&'))));
      // Bit k of the mask stands for byte i + k, so counting trailing zeros gives the distance to
      // the first flagged byte. At distance zero control falls through to the byte loop, which
      // handles it.
      const int mask = _mm_movemask_epi8(look);
      if (mask == 0) {
        i += 16;
        continue;
      }
      // The bytes before the first one flagged need no look either: a
      // text's escapes (its line ends) otherwise cost a vector compare for
      // every byte in front of them.
      if (const int plain = __builtin_ctz(static_cast<unsigned>(mask)); plain > 0) {
        i += static_cast<size_t>(plain);
        continue;
      }
    }
#endif
    if (s.size() - i >= 8) {
      uint64_t x;
      // memcpy reads the word at an unaligned position without breaking aliasing rules.
      std::memcpy(&x, s.data() + i, 8);
      // The high bit of x marks bytes above 0x7F. Subtracting 0x20 sets it for control characters:
      // 0x0A becomes 0xEA, while 0x41 becomes 0x21. Since a skipped block is pure ASCII, i does
      // not land inside a multi-byte sequence.
      if (((x | (x - kOnes * 0x20) | has(x, '"') | has(x, '\\') | has(x, '<') | has(x, '>') |
            has(x, '&')) &
           kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other control characters and the HTML-sensitive <, > and &.
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += d.size;
      continue;
    }
    // Other valid multi-byte characters stay in the pending run and are copied as UTF-8.
    i += d.size;
  }
  flush(s.size());
  out.push_back('"');
}

void AppendJSONDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Room to spare: below 1e21 the fixed form has at most 21 integer digits, and near 1e-6 it needs
  // a sign, leading zeros and about 17 digits.
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded explicitly because it is below 1e-6 yet must use the plain form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    size_t n = res.ptr - buf;
    // A one-digit negative exponent loses its padding zero: 1e-07 is 1e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // For 1e-07 n is 5: the 7 moves over the 0 and n drops to 4. 1e-10 has a 1 in that place and
      // is kept. Positive exponents start at 21 here, so they have no padding.
      buf[n - 2] = buf[n - 1];
      n--;
    }
    out.append(buf, n);
  } else {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, res.ptr);
  }
}

// Expects valid JSON and does not check it. Blanks outside strings are dropped, so text that is
// already indented is laid out afresh.
std::string IndentJSON(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  bool in_string = false, escaped = false;
  // An opening bracket's line break waits for its first element, so that
  // empty arrays and objects stay on one line.
  bool pending = false;
  auto newline = [&] {
    out.push_back('\n');
    out += prefix;
    for (size_t k = 0; k < depth; k++) out += indent;
  };
  for (char c : compact) {
    if (in_string) {
      out.push_back(c);
      // An escape covers just the next byte, so \" does not close the string, while in \\" the
      // pair is used up and the quote does close it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // Depth rises here, not at the bracket. In [[1]] the second bracket first triggers the outer
    // one's line break, then sets pending for itself.
    if (pending && c != ']' && c != '}') {
      pending = false;
      depth++;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '[':
      case '{':
        pending = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ']':
      case '}':
        // Still pending means the container was empty: depth was not raised for it and must not be
        // lowered.
        if (pending) {
          pending = false;
        } else {
          depth--;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace jsondetail {

// Writes out only on success. 1e400 is refused, while 1e-400 is accepted as zero.
bool ParseDouble(std::string_view text, double& out) {
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // Checked before the error code because from_chars also reports the end of the number when it is
  // out of range, so trailing characters are refused in that case too.
  if (res.ptr != text.data() + text.size()) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod in the C
    // locale tells them apart (HUGE_VAL only on overflow).
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminating NUL, which a string_view does not promise.
    std::string copy(text);
    v = strtod_l(copy.c_str(), nullptr, c_locale);
    if (std::isinf(v)) return false;
  } else if (res.ec != std::errc()) {
    return false;
  }
  out = v;
  return true;
}

namespace {

std::string PathText(const Decoder& d) {
  std::string s;
  for (std::string_view name : d.path) {
    if (!s.empty()) s.push_back('.');
    s += name;
  }
  return s;
}

}  // namespace

// A number is quoted with its text, so a range failure shows the value, such as number 300 for a
// uint8. The message is built while d.path still names the field, before DecodeField pops it.
Error TypeError(const Decoder& d, const JsonToken& tok, std::string_view type) {
  using Type = JsonToken::Type;
  std::string what;
  switch (tok.type) {
    case Type::kString:
      what = "string";
      break;
    case Type::kNumber:
      what = "number " + tok.text;
      break;
    case Type::kTrue:
    case Type::kFalse:
      what = "bool";
      break;
    case Type::kBeginArray:
      what = "array";
      break;
    case Type::kBeginObject:
      what = "object";
      break;
    default:
      what = "null";
  }
  if (d.path.empty()) return Errorf("json: cannot decode %s into value of type %s", what, type);
  return Errorf("json: cannot decode %s into field %q of type %s", what, PathText(d), type);
}

Error UnknownFieldError(std::string_view name) { return Errorf("json: unknown field %q", name); }

Error FieldError(const Decoder& d, const Error& cause) {
  if (d.path.empty()) return Errorf("json: cannot decode value: %w", cause);
  return Errorf("json: cannot decode field %q: %w", PathText(d), cause);
}

}  // namespace jsondetail

}  // namespace quarrix::base
