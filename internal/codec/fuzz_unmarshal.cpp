// Anything the strict decoder accepts must re-encode, and the encoding must
// decode to the same value and encode to the same bytes again.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/codec/codec.h"

namespace {

using quarrix::base::Bytes;
using quarrix::codec::RawCBOR;

// Perm declares text keys through kTextKeys and TF, while Item and Doc number theirs through F.
// Nested in Item, it puts both kinds of key into one encoded Doc.
struct Perm {
  bool read = false;
  std::string path;
  bool operator==(const Perm&) const = default;
  static constexpr bool kTextKeys = true;
  static constexpr auto Fields() {
    return quarrix::base::FieldList(quarrix::base::TF("read", "read", &Perm::read),
                           quarrix::base::TF("path", "path", &Perm::path));
  }
};

struct Item {
  uint16_t id = 0;
  std::string label;
  std::optional<Perm> perm;
  bool operator==(const Item&) const = default;
  static constexpr auto Fields() {
    return quarrix::base::FieldList(quarrix::base::F(1, "id", &Item::id),
                           quarrix::base::F(2, "label", &Item::label, quarrix::base::kOmitEmpty),
                           quarrix::base::F(3, "perm", &Item::perm));
  }
};

enum class Kind : uint8_t { kA = 1, kB = 2 };

// The value the fuzzer decodes into, mixing integer widths, optionals, containers, nested structs
// and a raw item. Keys run from 1 to 13 and then jump to 24: CBOR packs integers up to 23 into the
// initial byte, and 24 is the first to need a second one, so both key forms get exercised.
struct Doc {
  int64_t when = 0;
  uint32_t count = 0;
  int8_t small = 0;
  bool flag = false;
  double ratio = 0;
  std::string name;
  Bytes key;
  std::vector<Item> items;
  std::map<std::string, std::string> labels;
  std::optional<Bytes> maybe;
  std::optional<std::vector<uint64_t>> numbers;
  Kind kind = Kind::kA;
  RawCBOR extra;
  Item first;
  bool operator==(const Doc&) const = default;
  static constexpr auto Fields() {
    using quarrix::base::F;
    using quarrix::base::kOmitEmpty;
    return quarrix::base::FieldList(F(1, "when", &Doc::when), F(2, "count", &Doc::count),
                           F(3, "small", &Doc::small, kOmitEmpty), F(4, "flag", &Doc::flag),
                           F(5, "ratio", &Doc::ratio), F(6, "name", &Doc::name),
                           F(7, "key", &Doc::key), F(8, "items", &Doc::items),
                           F(9, "labels", &Doc::labels, kOmitEmpty), F(10, "maybe", &Doc::maybe),
                           F(11, "numbers", &Doc::numbers), F(12, "kind", &Doc::kind),
                           F(13, "extra", &Doc::extra, kOmitEmpty), F(24, "first", &Doc::first));
  }
};

// Takes a value the decoder has already accepted and ends the process at the first mismatch, which
// is how libFuzzer learns of a finding. The original input is not compared here, only the two
// encodings and the two values.
template <class T>
void CheckRoundTrip(const T& first) {
  auto enc = quarrix::codec::Marshal(first);
  if (!enc) abort();
  T second{};
  if (!quarrix::codec::Unmarshal(*enc, second)) abort();
  auto again = quarrix::codec::Marshal(second);
  if (!again || *again != *enc) abort();
  // The branch is chosen at compile time because only Doc has ratio; another T would not compile
  // here.
  if constexpr (std::is_same_v<T, Doc>) {
    // NaN never equals itself; the byte comparison above covers it.
    if (!std::isnan(first.ratio) && !(second == first)) abort();
  } else {
    if (!(second == first)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quarrix::base::ByteView in(data, size);
  Doc doc;
  if (quarrix::codec::Unmarshal(in, doc)) CheckRoundTrip(doc);

  // The same input is tried again on its own as a raw item, whether or not it decoded as a Doc.
  RawCBOR raw;
  if (quarrix::codec::Unmarshal(in, raw)) {
    // One item, no trailing bytes: the raw form is the whole input.
    if (raw.data != Bytes(data, data + size)) abort();
    auto enc = quarrix::codec::Marshal(raw);
    if (!enc || *enc != raw.data) abort();
  }
  return 0;
}
