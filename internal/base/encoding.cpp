#include "internal/base/encoding.h"

#include <errno.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "internal/base/sys/sys.h"

namespace quarrix::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'"; the character is shown (as UTF-8) only when printable.
Error InvalidHexByte(uint8_t c) {
  char buf[32];
  bool printable = (c >= 0x20 && c <= 0x7e) || (c >= 0xa1 && c != 0xad);
  if (!printable) {
    std::snprintf(buf, sizeof buf, "U+%04X", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", c, c);
  } else {
    std::snprintf(buf, sizeof buf, "U+%04X '%c%c'", c, 0xc0 | (c >> 6), 0x80 | (c & 0x3f));
  }
  return Errorf("encoding/hex: invalid byte: %s", std::string_view(buf));
}

struct Alphabet {
  std::string_view chars;
  bool pad;
  std::array<uint8_t, 256> decode;  // 0xff: not in the alphabet
};

constexpr Alphabet MakeAlphabet(std::string_view chars, bool pad) {
  Alphabet a{chars, pad, {}};
  for (auto& v : a.decode) v = 0xff;
  for (size_t i = 0; i < chars.size(); i++) a.decode[static_cast<uint8_t>(chars[i])] = i;
  return a;
}

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr Alphabet kStdPadded = MakeAlphabet(kStd, true);
constexpr Alphabet kStdRaw = MakeAlphabet(kStd, false);
constexpr Alphabet kURLPadded = MakeAlphabet(kURL, true);
constexpr Alphabet kURLRaw = MakeAlphabet(kURL, false);

std::string Encode(const Alphabet& a, ByteView b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    out += a.chars[v >> 18 & 63];
    out += a.chars[v >> 12 & 63];
    out += a.chars[v >> 6 & 63];
    out += a.chars[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{b[i]} << 16;
  if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
  out += a.chars[v >> 18 & 63];
  out += a.chars[v >> 12 & 63];
  if (rest == 2) out += a.chars[v >> 6 & 63];
  if (a.pad) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

// Decodes quantum by quantum; error offsets are those of Go's strict
// decoder, except that line breaks are refused like any other stray byte.
Result<Bytes> Decode(const Alphabet& a, std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < s.size()) {
    uint8_t q[4] = {0, 0, 0, 0};
    size_t len = 4;          // sextets in this quantum
    size_t trailing_at = 0;  // where bytes follow the padding, if > 0
    for (size_t j = 0; j < 4; j++) {
      if (si == s.size()) {
        // Input ended inside a quantum: one sextet is never enough, and the
        // padded forms need whole quanta.
        if (j == 1 || a.pad) return Corrupt(si - j);
        len = j;
        break;
      }
      uint8_t c = static_cast<uint8_t>(s[si++]);
      if (a.decode[c] != 0xff) {
        q[j] = a.decode[c];
        continue;
      }
      if (c != '=' || !a.pad) return Corrupt(si - 1);
      // Padding: only after two or three sextets, and then exactly to the
      // end of the quantum and of the input.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        if (si == s.size()) return Corrupt(s.size());
        if (s[si] != '=') return Corrupt(si - 1);
        si++;
      }
      if (si < s.size()) trailing_at = si;
      len = j;
      break;
    }
    uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    uint8_t b0 = v >> 16, b1 = v >> 8 & 0xff, b2 = v & 0xff;
    // Bits below the last whole byte must be zero, so that every byte string
    // has exactly one encoding.
    if (len == 3 && b2 != 0) return Corrupt(si - 1);
    if (len == 2 && (b1 != 0 || b2 != 0)) return Corrupt(si - 2);
    if (trailing_at > 0) return Corrupt(trailing_at);
    out.push_back(b0);
    if (len >= 3) out.push_back(b1);
    if (len == 4) out.push_back(b2);
  }
  return out;
}

}  // namespace

std::string HexEncode(ByteView b) {
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); i++) {
    out[2 * i] = kHexDigits[b[i] >> 4];
    out[2 * i + 1] = kHexDigits[b[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexValue(static_cast<uint8_t>(s[i]));
    if (hi < 0) return InvalidHexByte(static_cast<uint8_t>(s[i]));
    int lo = HexValue(static_cast<uint8_t>(s[i + 1]));
    if (lo < 0) return InvalidHexByte(static_cast<uint8_t>(s[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < s.size()) {
    // A bad last byte is the earlier fault, so it is reported first.
    if (HexValue(static_cast<uint8_t>(s[i])) < 0) return InvalidHexByte(static_cast<uint8_t>(s[i]));
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(ByteView b) { return Encode(kStdPadded, b); }
std::string Base64RawEncode(ByteView b) { return Encode(kStdRaw, b); }
std::string Base64URLEncode(ByteView b) { return Encode(kURLPadded, b); }
std::string Base64RawURLEncode(ByteView b) { return Encode(kURLRaw, b); }

Result<Bytes> Base64Decode(std::string_view s) { return Decode(kStdPadded, s); }
Result<Bytes> Base64RawDecode(std::string_view s) { return Decode(kStdRaw, s); }
Result<Bytes> Base64URLDecode(std::string_view s) { return Decode(kURLPadded, s); }
Result<Bytes> Base64RawURLDecode(std::string_view s) { return Decode(kURLRaw, s); }

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = base::sys::Random(out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errorf("read random bytes: %w", ErrnoError(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) { return HexEncode(TRY(RandomBytes(n))); }

}  // namespace quarrix::base
