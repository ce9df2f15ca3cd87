/*
 * Renders printf-style text from arguments already reduced to tagged Arg values. Format walks the
 * pattern once, copying plain bytes and passing each verb with the next unused argument to
 * AppendArg, which picks a rendering from the verb and the argument's kind. Mistakes in a call
 * leave %! markers in the returned text instead of reporting an error. Quote is a public function
 * and also the renderer behind %q, and it shares AppendHex with %x.
 */
#include "internal/base/format.h"

#include <charconv>
#include <cstdio>

#include "internal/base/json_utf8.h"

namespace quarrix::base {

namespace {

// Digits are produced lowest first into buf and then popped in reverse. Width is a minimum: 0xa at
// width 2 gives "0a", while 0x123 keeps its three digits.
void AppendHex(std::string& out, uint64_t v, int width, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // A 64-bit value has at most 16 hex digits, and padding goes straight to out, so buf cannot
  // overflow.
  char buf[17];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  for (int i = n; i < width; i++) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Without a precision, to_chars writes the shortest text that reads back as the same double, which
// fits well within 64 bytes.
std::string FormatDouble(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

void AppendArg(std::string& out, char verb, const fmtdetail::Arg& a) {
  using K = fmtdetail::Arg::Kind;
  auto bad = [&] {
    out += "%!";
    out.push_back(verb);
    out += "(unsupported)";
  };
  switch (verb) {
    case 'd':
      if (a.kind == K::kSigned) {
        out += std::to_string(a.i);
      } else if (a.kind == K::kUnsigned) {
        out += std::to_string(a.u);
      } else {
        bad();
      }
      return;
    case 'x':
    case 'X': {
      bool up = verb == 'X';
      if (a.kind == K::kUnsigned) {
        AppendHex(out, a.u, 1, up);
      } else if (a.kind == K::kSigned) {
        if (a.i < 0) {
          out.push_back('-');
          // Negating in unsigned arithmetic avoids signed overflow for the smallest int64_t; -255
          // prints as "-ff".
          AppendHex(out, uint64_t(0) - uint64_t(a.i), 1, up);
        } else {
          AppendHex(out, uint64_t(a.i), 1, up);
        }
      } else if (a.kind == K::kString) {
        // Two digits per byte keep byte boundaries readable, and unsigned char stops bytes from
        // 0x80 up being sign-extended.
        for (unsigned char c : a.s) AppendHex(out, c, 2, up);
      } else if (a.kind == K::kBytes) {
        for (uint8_t c : a.bytes) AppendHex(out, c, 2, up);
      } else {
        bad();
      }
      return;
    }
    case 'q':
      if (a.kind == K::kString) {
        out += Quote(a.s);
      } else if (a.kind == K::kError) {
        out += Quote(fmtdetail::ErrorText(*a.err));
      } else {
        bad();
      }
      return;
    case 's':
    case 'v':
    case 'w':
      switch (a.kind) {
        case K::kString:
          out += a.s;
          return;
        case K::kError:
          out += fmtdetail::ErrorText(*a.err);
          return;
        case K::kSigned:
          out += std::to_string(a.i);
          return;
        case K::kUnsigned:
          out += std::to_string(a.u);
          return;
        case K::kBool:
          out += a.b ? "true" : "false";
          return;
        case K::kDouble:
          out += FormatDouble(a.d);
          return;
        case K::kBytes:
          out.append(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
          return;
      }
      return;
    default:
      bad();
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    const size_t n = d.size;
    // Only one byte is skipped, so decoding resumes right after it: bytes ff 41 become \xff
    // followed by A.
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2, false);
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += "\\x";
          AppendHex(out, r, 2, false);
        } else if ((r >= 0x80 && r < 0xa0) || r == 0xad || r == 0x2028 || r == 0x2029 ||
                   r == 0xfeff) {
          // Non-printing code points are shown escaped, as Go does.
          out += r > 0xffff ? "\\U" : "\\u";
          AppendHex(out, r, r > 0xffff ? 8 : 4, false);
        } else {
          // Copies the source bytes instead of re-encoding r, so printable text passes through
          // unchanged.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace fmtdetail {

std::string Format(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    // A lone % at the end is copied as it is; this test also keeps fmt[++i] in range.
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // "%d" with no argument left gives "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, verb, args[next++]);
  }
  // Added once, however many arguments are left over.
  if (next < args.size()) out += "%!(EXTRA)";
  return out;
}

}  // namespace fmtdetail
}  // namespace quarrix::base
