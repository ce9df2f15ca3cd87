/*
 * Reads JSON text as a stream of tokens, driven by a state machine and a stack of open brackets.
 * Next skips blanks, tests the coming byte against state_ and hands strings, numbers and literals
 * to the Read methods, which move pos_ past what they accept. AfterValue then picks the state for
 * what may follow. Skip and Capture loop over Next while watching the stack depth, so they must be
 * given the token that Next has just returned. A failure does not rewind pos_.
 */
#include "internal/base/json_tokenizer.h"

#include <cstdint>
#include <cstring>

#include "internal/base/json_utf8.h"

namespace quarrix::base {

constinit const Error ErrJSONSyntax{Sentinel{}, "JSON syntax error"};

namespace {

using Type = JsonToken::Type;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as a quoted character: 'x', '\n', '\x00'.
std::string QuoteChar(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
  }
  // Unsigned, so that bytes from 0x80 up do not compare as negative and both halves index hex
  // within 0 to 15; byte 0xE9 prints as '\xe9'.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  const char* hex = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', hex[u >> 4], hex[u & 0xF], '\''};
}

Error EndError() { return Error("unexpected end of JSON input").Tagged(ErrJSONSyntax); }

}  // namespace

int JsonTokenizer::Peek() {
  while (pos_ < in_.size() && IsBlank(in_[pos_])) pos_++;
  // The cast keeps a 0xFF byte at 255; as a signed char it could read as -1 and pass for the end
  // of the input.
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

bool JsonTokenizer::ValueAllowed() const {
  switch (state_) {
    case State::kTopValue:
    case State::kArrayStart:
    case State::kArrayValue:
    case State::kObjectValue:
      return true;
    default:
      return false;
  }
}

// Runs once a value is complete. For a container the closing bracket must be popped first, so that
// the top of the stack is what encloses the value: after the '}' in "[{}]" the top is '[' and the
// state becomes kArrayComma.
void JsonTokenizer::AfterValue() {
  if (stack_.empty()) {
    state_ = State::kTopValue;
    seen_value_ = true;
  } else {
    state_ = stack_.back() == '[' ? State::kArrayComma : State::kObjectComma;
  }
}

// Reads in_[at], so at must lie inside the input; running out of text is EndError's case.
Error JsonTokenizer::CharError(size_t at, std::string_view context) const {
  return Error(Sprintf("invalid character %s %s at offset %d", QuoteChar(in_[at]), context, at))
      .Tagged(ErrJSONSyntax);
}

Error JsonTokenizer::StateError(size_t at) const {
  switch (state_) {
    case State::kArrayComma:
      return CharError(at, "after array element");
    case State::kObjectStart:
    case State::kObjectKey:
      return CharError(at, "looking for beginning of object key string");
    case State::kObjectColon:
      return CharError(at, "after object key");
    case State::kObjectComma:
      return CharError(at, "after object key:value pair");
    default:
      return CharError(at, "looking for beginning of value");
  }
}

Result<JsonToken> JsonTokenizer::Next() {
  for (;;) {
    int c = Peek();
    if (c < 0) {
      // The end is accepted only between top-level values and after at least one. Nothing changes
      // here, so a further call gives kEnd again.
      if (stack_.empty() && seen_value_) return JsonToken{Type::kEnd, {}, pos_};
      return EndError();
    }
    const size_t at = pos_;
    switch (c) {
      case '[':
      case '{':
        if (!ValueAllowed()) return StateError(at);
        pos_++;
        stack_.push_back(static_cast<char>(c));
        state_ = c == '[' ? State::kArrayStart : State::kObjectStart;
        return JsonToken{c == '[' ? Type::kBeginArray : Type::kBeginObject, {}, at};
      case ']':
        // After a comma the state is kArrayValue, so "[1,]" is refused here. Both accepted states
        // imply '[' on top of the stack, which keeps pop_back from meeting an empty or mismatched
        // one.
        if (state_ != State::kArrayStart && state_ != State::kArrayComma) return StateError(at);
        pos_++;
        stack_.pop_back();
        AfterValue();
        return JsonToken{Type::kEndArray, {}, at};
      case '}':
        if (state_ != State::kObjectStart && state_ != State::kObjectComma) return StateError(at);
        pos_++;
        stack_.pop_back();
        AfterValue();
        return JsonToken{Type::kEndObject, {}, at};
      case ':':
        if (state_ != State::kObjectColon) return StateError(at);
        pos_++;
        state_ = State::kObjectValue;
        continue;
      case ',':
        if (state_ == State::kArrayComma) {
          state_ = State::kArrayValue;
        } else if (state_ == State::kObjectComma) {
          state_ = State::kObjectKey;
        } else {
          return StateError(at);
        }
        pos_++;
        continue;
      case '"':
        // Where a name is due the string is a name; in other states the break leads to the value
        // code below, which checks whether a value may stand here.
        if (state_ == State::kObjectStart || state_ == State::kObjectKey) {
          JsonToken name{Type::kName, {}, at};
          TRY(ReadString(name.text));
          state_ = State::kObjectColon;
          return name;
        }
        break;
    }
    // Catches a missing comma: in "[1 2]" the state at '2' is kArrayComma, so the error says
    // "after array element".
    if (!ValueAllowed()) return StateError(at);
    JsonToken tok{Type::kNull, {}, at};
    switch (c) {
      case '"':
        tok.type = Type::kString;
        TRY(ReadString(tok.text));
        break;
      case 't':
        tok.type = Type::kTrue;
        TRY(ReadLiteral("true"));
        break;
      case 'f':
        tok.type = Type::kFalse;
        TRY(ReadLiteral("false"));
        break;
      case 'n':
        TRY(ReadLiteral("null"));
        break;
      default:
        if (c != '-' && !IsDigit(static_cast<char>(c))) {
          return CharError(at, "looking for beginning of value");
        }
        tok.type = Type::kNumber;
        TRY(ReadNumber());
        // The text is kept unconverted, so "1.50" loses neither its last zero nor any precision.
        tok.text.assign(in_.substr(at, pos_ - at));
        break;
    }
    AfterValue();
    return tok;
  }
}

// Appends the decoded string to out and leaves pos_ after the closing quote. Each round copies a
// run of plain bytes in one go, then deals with the single byte that stopped it. On failure out
// keeps what was decoded so far.
Status JsonTokenizer::ReadString(std::string& out) {
  pos_++;  // opening quote
  for (;;) {
    size_t run = pos_;
    // Eight bytes at a time while none is a quote, a backslash, a control
    // character or above 0x7F; the byte loop below finds which one is.
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    while (in_.size() - run >= 8) {
      uint64_t x;
      // memcpy allows a load from any alignment. Byte order does not matter, since a hit anywhere
      // in the word only ends this loop.
      std::memcpy(&x, in_.data() + run, 8);
      const uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
      // Each term raises a byte's top bit on a hit: x itself from 0x80 up, the subtraction below
      // 0x20, and (v - 1) & ~v where v is zero, meaning the byte equalled the quote or backslash.
      // For '"' v is 0x00 and gives 0xFF; for 'A' it is 0x63 and gives no top bit. A borrow can
      // only start at a byte that is itself a hit, so a word without one never stops the loop.
      if ((x | (x - kOnes * 0x20) | ((quote - kOnes) & ~quote) |
           ((backslash - kOnes) & ~backslash)) &
          kHigh) {
        break;
      }
      run += 8;
    }
    while (run < in_.size()) {
      auto u = static_cast<unsigned char>(in_[run]);
      if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
      run++;
    }
    out.append(in_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= in_.size()) return EndError();
    auto u = static_cast<unsigned char>(in_[pos_]);
    if (u == '"') {
      pos_++;
      return Ok();
    }
    if (u < 0x20) return CharError(pos_, "in string literal");
    if (u >= 0x80) {
      // Invalid UTF-8 reads as U+FFFD, one per bad byte.
      DecodedRune d = DecodeRune(in_, pos_);
      if (d.valid) {
        out.append(in_.substr(pos_, d.size));
      } else {
        AppendRune(out, kReplacementChar);
      }
      pos_ += d.size;
      continue;
    }
    // A backslash escape.
    pos_++;
    if (pos_ >= in_.size()) return EndError();
    char e = in_[pos_];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Reads four digits without moving pos_, so that a possible second half can be tried and
        // left unread. "00e9" builds up as 0, 0, 0xE, 0xE9.
        auto hex4 = [&](size_t at) -> Result<char32_t> {
          char32_t r = 0;
          for (size_t k = 0; k < 4; k++) {
            if (at + k >= in_.size()) return EndError();
            int h = HexValue(in_[at + k]);
            if (h < 0) return CharError(at + k, "in \\u hexadecimal character escape");
            r = r << 4 | static_cast<char32_t>(h);
          }
          return r;
        };
        char32_t r = TRY(hex4(pos_ + 1));
        // From the 'u' to the last hex digit, not past it; the shared pos_++ after the switch
        // takes the final step.
        pos_ += 4;
        if (r >= 0xD800 && r < 0xDC00 && in_.substr(pos_ + 1, 2) == "\\u") {
          // A pair is consumed whole; anything else leaves the next escape
          // to be read on its own.
          auto low = hex4(pos_ + 3);
          // An error in low is dropped on purpose: the escape stays unread, and the next round
          // meets it again and reports it.
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (*low - 0xDC00);
            pos_ += 6;
          }
        }
        AppendRune(out, r);  // a lone surrogate becomes U+FFFD
        break;
      }
      default:
        return CharError(pos_, "in string escape code");
    }
    pos_++;
  }
}

// Expects pos_ on '-' or a digit, as Next ensures, and stops at the first byte that cannot
// continue the number. That byte is judged by the next call of Next: "[01]" yields 0, then fails
// at '1' as "after array element".
Status JsonTokenizer::ReadNumber() {
  auto end = [&] { return pos_ >= in_.size(); };
  auto digits = [&] {
    while (!end() && IsDigit(in_[pos_])) pos_++;
  };
  if (in_[pos_] == '-') {
    pos_++;
    if (end()) return EndError();
    if (!IsDigit(in_[pos_])) return CharError(pos_, "in numeric literal");
  }
  // No leading zeros: a '0' ends the integer part.
  if (in_[pos_] == '0') {
    pos_++;
  } else {
    digits();
  }
  if (!end() && in_[pos_] == '.') {
    pos_++;
    if (end()) return EndError();
    if (!IsDigit(in_[pos_])) return CharError(pos_, "after decimal point in numeric literal");
    digits();
  }
  if (!end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    pos_++;
    // The end is tested after the optional sign, so both "1e" and "1e+" report the end of input.
    if (!end() && (in_[pos_] == '+' || in_[pos_] == '-')) pos_++;
    if (end()) return EndError();
    if (!IsDigit(in_[pos_])) return CharError(pos_, "in exponent of numeric literal");
    digits();
  }
  return Ok();
}

Status JsonTokenizer::ReadLiteral(std::string_view word) {
  // Next has already matched the first letter. pos_ moves only after a full match, and an error
  // points at the differing byte: "trux" fails at 'x', expecting 'e'.
  for (size_t k = 1; k < word.size(); k++) {
    if (pos_ + k >= in_.size()) return EndError();
    if (in_[pos_ + k] != word[k]) {
      return CharError(pos_ + k,
                       Sprintf("in literal %s (expecting '%s')", word, word.substr(k, 1)));
    }
  }
  pos_ += word.size();
  return Ok();
}

Status JsonTokenizer::ExpectEnd() {
  if (Peek() < 0) return Ok();
  return CharError(pos_, "after top-level value");
}

Status JsonTokenizer::Skip(const JsonToken& first) {
  if (first.type != Type::kBeginArray && first.type != Type::kBeginObject) return Ok();
  // The opening bracket is already on the stack, so one less is the depth at which its partner has
  // been read. Input that ends earlier makes Next fail, which ends the loop.
  const size_t outer = Depth() - 1;
  while (Depth() > outer) TRY(Next());
  return Ok();
}

Result<std::string_view> JsonTokenizer::Capture(const JsonToken& first, size_t max_depth) {
  switch (first.type) {
    case Type::kBeginArray:
    case Type::kBeginObject:
      break;
    case Type::kString:
    case Type::kNumber:
    case Type::kTrue:
    case Type::kFalse:
    case Type::kNull:
      // pos_ still stands right after the scalar, so the slice includes a string's quotes and its
      // escapes undecoded. The view points into the caller's text and must not outlive it.
      return in_.substr(first.offset, pos_ - first.offset);
    default:
      return CharError(first.offset, "looking for beginning of value");
  }
  const size_t outer = Depth() - 1;
  // The loop checks only tokens after first, so a limit that excludes even the outer container
  // needs its own test.
  if (max_depth == 0) {
    return Errorf("JSON nesting exceeds %d levels at offset %d", max_depth, first.offset);
  }
  while (Depth() > outer) {
    JsonToken t = TRY(Next());
    // With max_depth 1, "[[1]]" fails at the second '[', where the depth is 2 above outer.
    if (Depth() - outer > max_depth) {
      return Errorf("JSON nesting exceeds %d levels at offset %d", max_depth, t.offset);
    }
  }
  return in_.substr(first.offset, pos_ - first.offset);
}

}  // namespace quarrix::base
