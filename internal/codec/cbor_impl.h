// Template half of the CBOR codec: one generic encoder and one strict decoder
// driven by the record tables of record.h. Included from codec.h only.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json_utf8.h"
#include "internal/base/record.h"
#include "internal/codec/codec.h"  // declarations; codec.h includes this file after them

namespace quarrix::codec::detail {

inline constexpr uint8_t kMajorUnsigned = 0;
inline constexpr uint8_t kMajorNegative = 1;
inline constexpr uint8_t kMajorBytes = 2;
inline constexpr uint8_t kMajorText = 3;
inline constexpr uint8_t kMajorArray = 4;
inline constexpr uint8_t kMajorMap = 5;
inline constexpr uint8_t kMajorSimple = 7;
inline constexpr uint8_t kNull = 0xf6;

// ---- Non-template helpers (codec.cpp) ----

void WriteHead(base::Bytes& out, uint8_t major, uint64_t arg);
// Shortest of half, single and double precision that keeps v exactly.
void WriteFloat(base::Bytes& out, double v);
double HalfToDouble(uint16_t half);
// Replaces the one-byte map head at pos, written before the pair count was known.
void PatchMapHead(base::Bytes& out, size_t pos, uint64_t pairs);
// True when an encoded value is one that omit-when-empty leaves out.
bool IsEmptyEncoding(base::ByteView value);

// Length of the data item at the start of data after checking that it is well
// formed and within limits. Iterative: the nesting of a hostile input costs
// heap, bounded by max_depth, never stack.
base::Result<size_t> ScanItem(base::ByteView data, const DecodeLimits& limits);
// The whole input is exactly one item within limits.
base::Status CheckDocument(base::ByteView data, const DecodeLimits& limits);
// Size bounds checked before anything else.
base::Status CheckDocumentSize(size_t size);
// A RawCBOR about to be written: one well-formed item, no tags, definite lengths.
base::Status CheckRawForEncoding(base::ByteView data);

struct Head {
  uint8_t major;
  uint8_t info;  // additional information (low five bits of the initial byte)
  uint64_t arg;  // argument: value, length, count or float bits
};

inline bool IsNull(const Head& h) { return h.major == kMajorSimple && h.info == 22; }

base::Error TruncatedError();
base::Error MalformedHeadError(const Head& h);
base::Error MismatchError(const Head& h, std::string_view want);
base::Error IntRangeError(const Head& h, std::string_view type);
base::Error InvalidUTF8Error();

// Cursor over a document that CheckDocument has accepted. Reads stay bounds
// checked so that a misuse yields an error, not a fault.
class Decoder {
 public:
  explicit Decoder(base::ByteView data) : p_(data.data()), end_(data.data() + data.size()) {}

  base::Result<Head> ReadHead() {
    if (p_ == end_) return TruncatedError();
    const uint8_t ib = *p_++;
    Head h{static_cast<uint8_t>(ib >> 5), static_cast<uint8_t>(ib & 0x1f), 0};
    if (h.info < 24) {
      h.arg = h.info;
      return h;
    }
    if (h.info > 27) return MalformedHeadError(h);
    const size_t n = size_t{1} << (h.info - 24);
    if (static_cast<size_t>(end_ - p_) < n) return TruncatedError();
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | *p_++;
    h.arg = v;
    return h;
  }

  // Content of a byte or text string whose head was just read.
  base::Result<base::ByteView> ReadContent(uint64_t len) {
    if (len > static_cast<uint64_t>(end_ - p_)) return TruncatedError();
    base::ByteView v(p_, static_cast<size_t>(len));
    p_ += len;
    return v;
  }

  // Consumes a null if one is next.
  bool TakeNull() {
    if (p_ != end_ && *p_ == kNull) {
      ++p_;
      return true;
    }
    return false;
  }

  // The exact bytes of the next item.
  base::Result<base::ByteView> TakeItem();

  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// ---- Record tables, sorted in canonical key order at compile time ----

struct KeyEntry {
  uint64_t num = 0;
  std::string_view text;
  size_t index = 0;  // position in R::Fields()
};

constexpr size_t HeadSize(uint64_t v) {
  return v < 24 ? 1 : v <= 0xff ? 2 : v <= 0xffff ? 3 : v <= 0xffffffff ? 5 : 9;
}

// Length-first, then bytewise. For unsigned integer keys that is numeric order.
template <bool kText>
constexpr bool KeyLess(const KeyEntry& a, const KeyEntry& b) {
  if constexpr (kText) {
    const size_t la = HeadSize(a.text.size()) + a.text.size();
    const size_t lb = HeadSize(b.text.size()) + b.text.size();
    if (la != lb) return la < lb;
    return a.text < b.text;  // char_traits<char> compares as unsigned char
  } else {
    return a.num < b.num;
  }
}

template <base::Record R>
constexpr size_t CBORFieldCount() {
  size_t n = 0;
  base::ForEachField<R>([&](const auto& f) {
    if (f.InCBOR()) ++n;
  });
  return n;
}

template <base::Record R>
constexpr auto SortedKeys() {
  std::array<KeyEntry, CBORFieldCount<R>()> keys{};
  size_t n = 0, index = 0;
  base::ForEachField<R>([&](const auto& f) {
    if (f.InCBOR()) keys[n++] = KeyEntry{f.key, f.text, index};
    ++index;
  });
  for (size_t i = 1; i < keys.size(); ++i) {
    for (size_t j = i; j > 0 && KeyLess<base::TextKeys<R>()>(keys[j], keys[j - 1]); --j) {
      std::swap(keys[j], keys[j - 1]);
    }
  }
  return keys;
}

template <class Keys>
constexpr bool KeysValid(const Keys& keys, bool text) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (text && keys[i].text.empty()) return false;
    if (i > 0 && keys[i - 1].num == keys[i].num && keys[i - 1].text == keys[i].text) return false;
  }
  return true;
}

template <base::Record R>
struct RecordTable {
  static constexpr bool kText = base::TextKeys<R>();
  static constexpr size_t kCount = CBORFieldCount<R>();
  static constexpr auto kKeys = SortedKeys<R>();
  static_assert(KeysValid(kKeys, kText), "record keys must be unique (and non-empty text keys)");
};

inline constexpr size_t kNotFound = std::numeric_limits<size_t>::max();

template <base::Record R>
size_t FindKey(uint64_t key) {
  const auto& keys = RecordTable<R>::kKeys;
  auto it = std::lower_bound(keys.begin(), keys.end(), key,
                             [](const KeyEntry& e, uint64_t k) { return e.num < k; });
  return it != keys.end() && it->num == key ? static_cast<size_t>(it - keys.begin()) : kNotFound;
}

bool EqualFoldASCII(std::string_view a, std::string_view b);

// Exact match first, then ignoring ASCII case.
template <base::Record R>
size_t FindTextKey(std::string_view key) {
  const auto& keys = RecordTable<R>::kKeys;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].text == key) return i;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFoldASCII(keys[i].text, key)) return i;
  }
  return kNotFound;
}

// ---- Type traits ----

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
constexpr std::string_view IntTypeName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

// ---- Encoder ----

// present: the value sits inside an engaged optional, so an empty list, map or
// byte string is written as empty rather than as null.
template <class T>
base::Status Encode(base::Bytes& out, const T& v, bool present);
template <base::Record R>
base::Status EncodeRecord(base::Bytes& out, const R& r);

inline base::Status EncodeText(base::Bytes& out, std::string_view s) {
  if (!base::ValidUTF8(s)) return InvalidUTF8Error();
  WriteHead(out, kMajorText, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return {};
}

template <class T>
base::Status Encode(base::Bytes& out, const T& v, bool present) {
  if constexpr (std::is_same_v<T, RawCBOR>) {
    if (v.data.empty()) {
      out.push_back(kNull);
      return {};
    }
    if (auto st = CheckRawForEncoding(v.data); !st) return st;
    out.insert(out.end(), v.data.begin(), v.data.end());
  } else if constexpr (std::is_same_v<T, bool>) {
    out.push_back(v ? 0xf5 : 0xf4);
  } else if constexpr (std::is_enum_v<T>) {
    return Encode(out, static_cast<std::underlying_type_t<T>>(v), present);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) {
        WriteHead(out, kMajorNegative, ~static_cast<uint64_t>(static_cast<int64_t>(v)));
        return {};
      }
    }
    WriteHead(out, kMajorUnsigned, static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    WriteFloat(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return EncodeText(out, v);
  } else if constexpr (std::is_same_v<T, base::Bytes>) {
    if (v.empty() && !present) {
      out.push_back(kNull);
      return {};
    }
    WriteHead(out, kMajorBytes, v.size());
    out.insert(out.end(), v.begin(), v.end());
  } else if constexpr (base::IsOptional<T>::value) {
    if (!v) {
      out.push_back(kNull);
      return {};
    }
    return Encode(out, *v, true);
  } else if constexpr (base::IsVector<T>::value) {
    static_assert(!std::is_same_v<typename T::value_type, bool>, "use a vector of uint8_t");
    if (v.empty() && !present) {
      out.push_back(kNull);
      return {};
    }
    WriteHead(out, kMajorArray, v.size());
    for (const auto& e : v) {
      if (auto st = Encode(out, e, false); !st) return st;
    }
  } else if constexpr (base::IsStringMap<T>::value) {
    // A plain map is always written as a map (as in the JSON form); an
    // optional map tells absent from empty.
    // std::map is bytewise; canonical order puts shorter keys first.
    std::vector<const typename T::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return a->first.size() < b->first.size();
    });
    WriteHead(out, kMajorMap, v.size());
    for (const auto* e : entries) {
      if (auto st = EncodeText(out, e->first); !st) return st;
      if (auto st = Encode(out, e->second, false); !st) return st;
    }
  } else if constexpr (base::Record<T>) {
    return EncodeRecord(out, v);
  } else {
    static_assert(kAlwaysFalse<T>, "type has no CBOR form");
  }
  return {};
}

// An engaged optional and a RawCBOR that holds an item are values someone
// set, so they stay; everything else is empty by its encoding.
template <class T>
bool OmitAsEmpty(const T& v, base::ByteView encoded) {
  if constexpr (base::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, RawCBOR>) {
    return v.data.empty();
  } else {
    return IsEmptyEncoding(encoded);
  }
}

template <base::Record R, size_t Idx>
base::Status EncodeField(base::Bytes& out, const R& r, size_t& count) {
  static constexpr auto f = base::FieldAt<Idx>(base::kFieldsOf<R>);
  const size_t mark = out.size();
  if constexpr (base::TextKeys<R>()) {
    WriteHead(out, kMajorText, f.text.size());
    out.insert(out.end(), f.text.begin(), f.text.end());
  } else {
    WriteHead(out, kMajorUnsigned, f.key);
  }
  const size_t value_at = out.size();
  if (auto st = Encode(out, r.*(f.member), false); !st) {
    if constexpr (base::TextKeys<R>()) return base::Errorf("record key %q: %w", f.text, st.error());
    return base::Errorf("record key %d: %w", f.key, st.error());
  }
  if constexpr (f.CBOROmitEmpty()) {
    if (OmitAsEmpty(r.*(f.member), base::ByteView(out).subspan(value_at))) {
      out.resize(mark);
      return {};
    }
  }
  ++count;
  return {};
}

template <base::Record R, size_t... I>
base::Status EncodeFields(base::Bytes& out, const R& r, size_t& count, std::index_sequence<I...>) {
  base::Status st;
  (void)((st = EncodeField<R, RecordTable<R>::kKeys[I].index>(out, r, count)) && ...);
  return st;
}

template <base::Record R>
base::Status EncodeRecord(base::Bytes& out, const R& r) {
  const size_t head_at = out.size();
  out.push_back(0xa0);  // patched once the number of written fields is known
  size_t count = 0;
  if (auto st = EncodeFields(out, r, count, std::make_index_sequence<RecordTable<R>::kCount>{});
      !st) {
    return st;
  }
  PatchMapHead(out, head_at, count);
  return {};
}

// ---- Strict decoder ----

template <class T>
base::Status Decode(Decoder& d, T& v);
template <base::Record R>
base::Status DecodeRecord(Decoder& d, R& r);

template <class I>
base::Status DecodeInt(Decoder& d, I& v) {
  const Head h = TRY(d.ReadHead());
  if (IsNull(h)) {
    v = 0;
    return {};
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<I>::max());
  if (h.major == kMajorUnsigned) {
    if (h.arg > kMax) return IntRangeError(h, IntTypeName<I>());
    v = static_cast<I>(h.arg);
    return {};
  }
  if (h.major == kMajorNegative) {
    // The item is -1 - arg; it fits when arg <= max.
    if (!std::is_signed_v<I> || h.arg > kMax) return IntRangeError(h, IntTypeName<I>());
    v = static_cast<I>(-1 - static_cast<int64_t>(h.arg));
    return {};
  }
  return MismatchError(h, "integer");
}

inline base::Result<std::string_view> DecodeTextView(Decoder& d, const Head& h) {
  if (h.major != kMajorText) return MismatchError(h, "text string");
  // UTF-8 was checked over the whole document before decoding began.
  return base::AsString(TRY(d.ReadContent(h.arg)));
}

template <class T>
base::Status Decode(Decoder& d, T& v) {
  if constexpr (std::is_same_v<T, RawCBOR>) {
    const base::ByteView item = TRY(d.TakeItem());
    v.data.assign(item.begin(), item.end());
  } else if constexpr (std::is_same_v<T, bool>) {
    const Head h = TRY(d.ReadHead());
    if (h.major != kMajorSimple || (h.info != 20 && h.info != 21 && h.info != 22)) {
      return MismatchError(h, "boolean");
    }
    v = h.info == 21;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    TRY(DecodeInt(d, u));
    v = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInt(d, v);
  } else if constexpr (std::is_same_v<T, double>) {
    const Head h = TRY(d.ReadHead());
    if (IsNull(h)) {
      v = 0;
    } else if (h.major == kMajorSimple && h.info == 25) {
      v = HalfToDouble(static_cast<uint16_t>(h.arg));
    } else if (h.major == kMajorSimple && h.info == 26) {
      v = std::bit_cast<float>(static_cast<uint32_t>(h.arg));
    } else if (h.major == kMajorSimple && h.info == 27) {
      v = std::bit_cast<double>(h.arg);
    } else {
      return MismatchError(h, "floating-point number");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    const Head h = TRY(d.ReadHead());
    if (IsNull(h)) {
      v.clear();
      return {};
    }
    v = std::string(TRY(DecodeTextView(d, h)));
  } else if constexpr (std::is_same_v<T, base::Bytes>) {
    const Head h = TRY(d.ReadHead());
    if (IsNull(h)) {
      v.clear();
      return {};
    }
    if (h.major != kMajorBytes) return MismatchError(h, "byte string");
    const base::ByteView b = TRY(d.ReadContent(h.arg));
    v.assign(b.begin(), b.end());
  } else if constexpr (base::IsOptional<T>::value) {
    if (d.TakeNull()) {
      v.reset();
      return {};
    }
    return Decode(d, v.emplace());
  } else if constexpr (base::IsVector<T>::value) {
    const Head h = TRY(d.ReadHead());
    v.clear();
    if (IsNull(h)) return {};
    if (h.major != kMajorArray) return MismatchError(h, "array");
    // Every element takes at least one byte, so the input bounds the count.
    if (h.arg > d.Remaining()) return TruncatedError();
    v.reserve(static_cast<size_t>(h.arg));
    for (uint64_t i = 0; i < h.arg; ++i) TRY(Decode(d, v.emplace_back()));
  } else if constexpr (base::IsStringMap<T>::value) {
    const Head h = TRY(d.ReadHead());
    v.clear();
    if (IsNull(h)) return {};
    if (h.major != kMajorMap) return MismatchError(h, "map");
    for (uint64_t i = 0; i < h.arg; ++i) {
      const Head kh = TRY(d.ReadHead());
      if (kh.major != kMajorText) return MismatchError(kh, "text map key");
      const std::string_view key = TRY(DecodeTextView(d, kh));
      auto [it, inserted] = v.try_emplace(std::string(key));
      if (!inserted) return base::Errorf("duplicate map key %q", key);
      TRY(Decode(d, it->second));
    }
  } else if constexpr (base::Record<T>) {
    return DecodeRecord(d, v);
  } else {
    static_assert(kAlwaysFalse<T>, "type has no CBOR form");
  }
  return {};
}

template <base::Record R, size_t Idx>
base::Status DecodeField(Decoder& d, R& r) {
  static constexpr auto f = base::FieldAt<Idx>(base::kFieldsOf<R>);
  if (auto st = Decode(d, r.*(f.member)); !st) {
    if constexpr (base::TextKeys<R>()) return base::Errorf("record key %q: %w", f.text, st.error());
    return base::Errorf("record key %d: %w", f.key, st.error());
  }
  return {};
}

template <base::Record R>
using FieldDecoder = base::Status (*)(Decoder&, R&);

template <base::Record R, size_t... I>
constexpr std::array<FieldDecoder<R>, sizeof...(I)> MakeFieldDecoders(std::index_sequence<I...>) {
  return {&DecodeField<R, RecordTable<R>::kKeys[I].index>...};
}

template <base::Record R>
base::Status DecodeRecord(Decoder& d, R& r) {
  using Table = RecordTable<R>;
  static constexpr auto kDecoders = MakeFieldDecoders<R>(std::make_index_sequence<Table::kCount>{});
  const Head h = TRY(d.ReadHead());
  if (IsNull(h)) {
    r = R{};
    return {};
  }
  if (h.major != kMajorMap) return MismatchError(h, "map");
  std::array<bool, Table::kCount> seen{};
  for (uint64_t i = 0; i < h.arg; ++i) {
    const Head kh = TRY(d.ReadHead());
    size_t pos;
    if constexpr (Table::kText) {
      if (kh.major != kMajorText) return MismatchError(kh, "text record key");
      const std::string_view key = TRY(DecodeTextView(d, kh));
      pos = FindTextKey<R>(key);
      if (pos == kNotFound) return base::Errorf("unknown record key %q", key);
      if (seen[pos]) return base::Errorf("duplicate record key %q", key);
    } else {
      if (kh.major != kMajorUnsigned) return MismatchError(kh, "unsigned integer record key");
      pos = FindKey<R>(kh.arg);
      if (pos == kNotFound) return base::Errorf("unknown record key %d", kh.arg);
      if (seen[pos]) return base::Errorf("duplicate record key %d", kh.arg);
    }
    seen[pos] = true;
    TRY(kDecoders[pos](d, r));
  }
  return {};
}

}  // namespace quarrix::codec::detail

namespace quarrix::codec {

template <class T>
base::Result<base::Bytes> Marshal(const T& value) {
  base::Bytes out;
  out.reserve(256);
  if (auto st = detail::Encode(out, value, false); !st) {
    return base::Errorf("encode canonical CBOR: %w", st.error());
  }
  if (out.size() > kMaxDocumentSize) {
    return base::Errorf("encoded document is %d bytes, maximum is %d", out.size(),
                        kMaxDocumentSize);
  }
  return out;
}

template <class T>
base::Status UnmarshalWithLimits(base::ByteView data, T& out, const DecodeLimits& limits) {
  TRY(detail::CheckDocumentSize(data.size()));
  if (auto st = detail::CheckDocument(data, limits); !st) {
    return base::Errorf("decode strict CBOR: %w", st.error());
  }
  detail::Decoder d(data);
  if (auto st = detail::Decode(d, out); !st) {
    return base::Errorf("decode strict CBOR: %w", st.error());
  }
  return {};
}

template <class T>
base::Status Unmarshal(base::ByteView data, T& out) {
  return UnmarshalWithLimits(data, out, DecodeLimits{});
}

}  // namespace quarrix::codec
