// Non-template half of the CBOR codec: heads, floats, UTF-8, and the
// well-formedness and limits check that runs over a whole input before any
// destination is touched.
#include "internal/codec/codec.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "internal/base/json_utf8.h"

namespace quarrix::codec::detail {
namespace {

constexpr uint8_t kMajorTag = 6;

// Appends the shortest head that can hold arg and advances n past it. buf needs room for nine
// bytes, the initial byte plus eight of argument. With major 0 and arg 300 (0x12c) the output is
// 19 01 2c.
void PutHead(uint8_t* buf, size_t& n, uint8_t major, uint64_t arg) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    buf[n++] = m | static_cast<uint8_t>(arg);
    return;
  }
  int bytes;
  if (arg <= 0xff) {
    buf[n++] = m | 24;
    bytes = 1;
  } else if (arg <= 0xffff) {
    buf[n++] = m | 25;
    bytes = 2;
  } else if (arg <= 0xffffffff) {
    buf[n++] = m | 26;
    bytes = 4;
  } else {
    buf[n++] = m | 27;
    bytes = 8;
  }
  for (int i = bytes - 1; i >= 0; --i) buf[n++] = static_cast<uint8_t>(arg >> (8 * i));
}

// Info 25, 26 and 27 must come with 2, 4 and 8 bytes, because a reader derives the length from
// info alone. 0xe0 is major type 7 already shifted into the top three bits.
void PutFloat(base::Bytes& out, uint8_t info, uint64_t bits, int bytes) {
  out.push_back(static_cast<uint8_t>(0xe0 | info));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

const char* Describe(const Head& h) {
  switch (h.major) {
    case 0:
      return "unsigned integer";
    case 1:
      return "negative integer";
    case 2:
      return "byte string";
    case 3:
      return "text string";
    case 4:
      return "array";
    case 5:
      return "map";
    case 6:
      return "tag";
    default:
      break;
  }
  switch (h.info) {
    case 20:
    case 21:
      return "boolean";
    case 22:
      return "null";
    case 23:
      return "undefined";
    case 25:
    case 26:
    case 27:
      return "floating-point number";
    default:
      return "simple value";
  }
}

// Tells whether dropping the low bits loses nothing. bits must stay below 64 for the shift to be
// defined; WriteFloat passes 29 to 52.
bool LowBitsZero(uint64_t v, int bits) { return (v & ((uint64_t{1} << bits) - 1)) == 0; }

}  // namespace

void WriteHead(base::Bytes& out, uint8_t major, uint64_t arg) {
  uint8_t buf[9];
  size_t n = 0;
  PutHead(buf, n, major, arg);
  out.insert(out.end(), buf, buf + n);
}

// The byte at pos must already be reserved for the head. Up to 23 pairs overwrite just that byte;
// 24 pairs need b8 18, so one byte is inserted and everything after pos moves, making offsets
// saved beyond it stale.
void PatchMapHead(base::Bytes& out, size_t pos, uint64_t pairs) {
  uint8_t buf[9];
  size_t n = 0;
  PutHead(buf, n, kMajorMap, pairs);
  out[pos] = buf[0];
  if (n > 1) out.insert(out.begin() + static_cast<ptrdiff_t>(pos) + 1, buf + 1, buf + n);
}

// Tries half, then single, and keeps the double when either would lose a bit. A normal value fits
// when the mantissa bits to be cut are zero: 1.5 has e = 0 and mant = 2^51, so the half is 15 <<
// 10 | 0x200 = 0x3e00.
void WriteFloat(base::Bytes& out, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const uint64_t sign = bits >> 63;
  const int exp_field = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t mant = bits & ((uint64_t{1} << 52) - 1);

  if (exp_field == 0x7ff) {
    if (mant != 0) return PutFloat(out, 25, 0x7e00, 2);  // every NaN is the quiet NaN
    return PutFloat(out, 25, (sign << 15) | 0x7c00, 2);  // infinities in half precision
  }
  if (exp_field == 0) {
    // Zero fits a half; a double subnormal fits nothing shorter.
    if (mant == 0) return PutFloat(out, 25, sign << 15, 2);
    return PutFloat(out, 27, bits, 8);
  }
  const int e = exp_field - 1023;
  const uint64_t sig = mant | (uint64_t{1} << 52);

  // Half precision: normal for e in [-14, 15], subnormal (units of 2^-24) below.
  if (e >= -14 && e <= 15 && LowBitsZero(mant, 42)) {
    return PutFloat(out, 25, (sign << 15) | (uint64_t(e + 15) << 10) | (mant >> 42), 2);
  }
  // The value is sig * 2^(e - 52), so in units of 2^-24 it is sig >> (28 - e). For 2^-24 the shift
  // is 52 and the result 1.
  if (e >= -24 && e < -14 && LowBitsZero(sig, 28 - e)) {
    return PutFloat(out, 25, (sign << 15) | (sig >> (28 - e)), 2);
  }
  // Single precision: normal for e in [-126, 127], subnormal (units of 2^-149) below.
  if (e >= -126 && e <= 127 && LowBitsZero(mant, 29)) {
    return PutFloat(out, 26, (sign << 31) | (uint64_t(e + 127) << 23) | (mant >> 29), 4);
  }
  if (e >= -149 && e < -126 && LowBitsZero(sig, -97 - e)) {
    return PutFloat(out, 26, (sign << 31) | (sig >> (-97 - e)), 4);
  }
  PutFloat(out, 27, bits, 8);
}

double HalfToDouble(uint16_t half) {
  const int exp = (half >> 10) & 0x1f;
  const int mant = half & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp == 31) {
    v = mant == 0 ? std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::quiet_NaN();
  } else {
    // 1024 restores the implied leading bit, and 25 is the exponent bias 15 plus the 10 mantissa
    // bits. 0x3e00 gives 1536 * 2^-10 = 1.5.
    v = std::ldexp(mant + 1024, exp - 25);
  }
  return (half & 0x8000) ? -v : v;
}

// Folds only A to Z; other bytes, including those of multi-byte UTF-8, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Compares against the shortest encodings only, so the input must already be in that form: zero as
// fa 00 00 00 00 is not recognised.
bool IsEmptyEncoding(base::ByteView v) {
  if (v.size() == 1) {
    switch (v[0]) {
      case 0x00:  // 0
      case 0x40:  // empty byte string
      case 0x60:  // ""
      case 0x80:  // []
      case 0xa0:  // {} and a record with nothing written
      case 0xf4:  // false
      case kNull:
        return true;
      default:
        return false;
    }
  }
  // 0.0 and -0.0
  return v.size() == 3 && v[0] == 0xf9 && (v[1] == 0x00 || v[1] == 0x80) && v[2] == 0x00;
}

base::Error TruncatedError() { return base::Error("CBOR data item is truncated"); }

base::Error MalformedHeadError(const Head& h) {
  return base::Errorf("reserved CBOR additional information %d", h.info);
}

base::Error MismatchError(const Head& h, std::string_view want) {
  return base::Errorf("CBOR %s where %s is expected", Describe(h), want);
}

// Expects an integer head: any major other than unsigned is reported as negative. Arg 128 stands
// for -1 - 128 and prints as -129.
base::Error IntRangeError(const Head& h, std::string_view type) {
  if (h.major == kMajorUnsigned) {
    return base::Errorf("CBOR integer %d does not fit %s", h.arg, type);
  }
  // The item is -1 - arg, which needs 65 bits at the extreme.
  if (h.arg == std::numeric_limits<uint64_t>::max()) {
    return base::Errorf("CBOR integer -18446744073709551616 does not fit %s", type);
  }
  return base::Errorf("CBOR integer -%d does not fit %s", h.arg + 1, type);
}

base::Error InvalidUTF8Error() { return base::Error("CBOR text string is not valid UTF-8"); }

// Returns the length of the first item in data and leaves any bytes after it to the caller.
// Nesting lives in a vector of counts, so deep input uses heap and not call stack. For 82 01 02,
// top drops to 0, 2 is pushed, two integers use it up, and 3 is returned.
base::Result<size_t> ScanItem(base::ByteView data, const DecodeLimits& limits) {
  // Items still to read in each open container, outermost first.
  std::vector<uint64_t> open;
  uint64_t top = 1;
  size_t pos = 0;
  for (;;) {
    while (!open.empty() && open.back() == 0) open.pop_back();
    uint64_t& left = open.empty() ? top : open.back();
    if (left == 0) return pos;
    // Counted before the item is read; left must not be used after the push_back below, which can
    // move the vector's storage.
    --left;

    if (pos >= data.size()) return TruncatedError();
    const uint8_t ib = data[pos++];
    Head h{static_cast<uint8_t>(ib >> 5), static_cast<uint8_t>(ib & 0x1f), 0};
    if (h.info < 24) {
      h.arg = h.info;
    } else if (h.info <= 27) {
      const size_t n = size_t{1} << (h.info - 24);
      if (data.size() - pos < n) return TruncatedError();
      for (size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | data[pos++];
    } else if (h.info == 31) {
      if (h.major == kMajorSimple) {
        return base::Error("CBOR break code outside an indefinite-length item");
      }
      return base::Errorf("indefinite-length CBOR %s is not allowed", Describe(h));
    } else {
      return MalformedHeadError(h);
    }

    const size_t rest = data.size() - pos;
    switch (h.major) {
      case kMajorBytes:
      case kMajorText:
        // Compared as 64 bits before the cast and the addition, so a huge length cannot wrap pos.
        if (h.arg > rest) return TruncatedError();
        if (h.major == kMajorText &&
            !base::ValidUTF8(std::string_view(reinterpret_cast<const char*>(data.data() + pos),
                                              static_cast<size_t>(h.arg)))) {
          return InvalidUTF8Error();
        }
        pos += static_cast<size_t>(h.arg);
        break;
      case kMajorArray:
      case kMajorMap: {
        const bool is_map = h.major == kMajorMap;
        const size_t limit = is_map ? limits.max_map : limits.max_array;
        if (h.arg > limit) {
          return base::Errorf(is_map ? "CBOR map of %d pairs exceeds the limit of %d"
                                     : "CBOR array of %d elements exceeds the limit of %d",
                              h.arg, limit);
        }
        // An exhausted parent is popped only at the next turn of the loop, so it still counts
        // while its last child is read. Empty containers count as a level too, though they are
        // never pushed.
        if (open.size() + 1 > limits.max_depth) {
          return base::Errorf("CBOR nesting exceeds %d levels", limits.max_depth);
        }
        // Each item takes at least one byte; this also keeps 2 * pairs from overflowing.
        if (h.arg > (is_map ? rest / 2 : rest)) return TruncatedError();
        const uint64_t items = is_map ? 2 * h.arg : h.arg;
        if (items > 0) open.push_back(items);
        break;
      }
      case kMajorTag:
        return base::Errorf("CBOR tag %d is not allowed", h.arg);
      case kMajorSimple:
        // Values below 32 are not allowed in the two-byte form, so f8 10 is refused.
        if (h.info == 24 && h.arg < 32) {
          return base::Errorf("invalid two-byte CBOR simple value %d", h.arg);
        }
        break;
      default:  // integers
        break;
    }
  }
}

base::Status CheckDocument(base::ByteView data, const DecodeLimits& limits) {
  const size_t n = TRY(ScanItem(data, limits));
  if (n != data.size()) {
    return base::Errorf("%d extra bytes after the CBOR data item", data.size() - n);
  }
  return {};
}

base::Status CheckDocumentSize(size_t size) {
  if (size == 0) return base::Error("empty CBOR document");
  if (size > kMaxDocumentSize) {
    return base::Errorf("CBOR document is %d bytes, maximum is %d", size, kMaxDocumentSize);
  }
  return {};
}

namespace {
constexpr DecodeLimits kUnbounded{std::numeric_limits<size_t>::max(),
                                  std::numeric_limits<size_t>::max(),
                                  std::numeric_limits<size_t>::max()};
}  // namespace

base::Status CheckRawForEncoding(base::ByteView data) {
  if (auto st = CheckDocument(data, kUnbounded); !st) {
    return base::Errorf("RawCBOR is not one well-formed data item: %w", st.error());
  }
  return {};
}

// The result is a part of the remaining input, and p_ moves only when the scan succeeds. No depth
// or count limits apply here.
base::Result<base::ByteView> Decoder::TakeItem() {
  const base::ByteView rest(p_, Remaining());
  const size_t n = TRY(ScanItem(rest, kUnbounded));
  p_ += n;
  return rest.first(n);
}

}  // namespace quarrix::codec::detail
