// Declarative record tables. A record is a plain struct with one table that
// drives both its CBOR form (internal/codec) and its JSON form (json.h):
//
//   struct Hello {
//     uint32_t version = 0;
//     std::string name;
//     base::Bytes nonce;
//     static constexpr auto Fields() {
//       return base::FieldList(base::F(1, "version", &Hello::version),
//                              base::F(2, "name", &Hello::name, base::kOmitEmpty),
//                              base::F(3, "nonce", &Hello::nonce));
//     }
//   };
//
// Field types: bool, integers, enums (as integers), double, std::string,
// Bytes (CBOR byte string; JSON standard Base64), std::vector<T>,
// std::optional<T>, std::map<std::string, T>, nested records, and the
// format-specific raw types (codec::RawCBOR, base::JsonValue, base::JsonRaw).
//
// Absent versus empty: a plain std::vector / Bytes that is empty encodes as
// null (a never-set list); std::optional<std::vector<T>> tells the two apart
// (nullopt is null, an engaged empty vector is [] / an empty byte string).
// A plain std::map is always written as a map ({} when empty); use
// std::optional<std::map<...>> where null must be possible. An engaged
// optional is never dropped by omit-when-empty.
// Decoding null leaves a field at its empty value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"

namespace quarrix::base {

enum FieldFlags : unsigned {
  kCBOROmitEmpty = 1u << 0,  // left out of CBOR when empty (false, 0, "", [], {}, null)
  kJSONOmitEmpty = 1u << 1,  // left out of JSON when empty (Go's omitempty)
  kOmitEmpty = kCBOROmitEmpty | kJSONOmitEmpty,
  kNoJSON = 1u << 2,  // not part of the JSON form
  kNoCBOR = 1u << 3,  // not part of the CBOR form
};

template <class R, class M>
struct Field {
  using RecordType = R;
  using MemberType = M;
  uint64_t key;           // CBOR integer key (0 when the record uses text keys)
  std::string_view text;  // CBOR text key for text-keyed records
  std::string_view json;  // JSON member name
  M R::*member;
  unsigned flags;

  constexpr bool InCBOR() const { return !(flags & kNoCBOR); }
  constexpr bool InJSON() const { return !(flags & kNoJSON); }
  constexpr bool CBOROmitEmpty() const { return flags & kCBOROmitEmpty; }
  constexpr bool JSONOmitEmpty() const { return flags & kJSONOmitEmpty; }
};

// Integer-keyed field.
template <class R, class M>
constexpr Field<R, M> F(uint64_t key, std::string_view json, M R::*m, unsigned flags = 0) {
  return Field<R, M>{key, {}, json, m, flags};
}
// Text-keyed field (records that declare kTextKeys).
template <class R, class M>
constexpr Field<R, M> TF(std::string_view text, std::string_view json, M R::*m,
                         unsigned flags = 0) {
  return Field<R, M>{0, text, json, m, flags};
}
// JSON-only field.
template <class R, class M>
constexpr Field<R, M> J(std::string_view json, M R::*m, unsigned flags = 0) {
  return Field<R, M>{0, {}, json, m, flags | kNoCBOR};
}

// A record's field table: a flat list of fields. std::tuple would do, but
// its recursive layout and constructor checks cost the compiler seconds per
// large record in every file that includes one; this costs next to nothing.
namespace recorddetail {
template <size_t I, class T>
struct Leaf {
  T value;
};
template <class Seq, class... Ts>
struct TableBase;
template <size_t... I, class... Ts>
struct TableBase<std::index_sequence<I...>, Ts...> : Leaf<I, Ts>... {
  constexpr explicit TableBase(const Ts&... vs) : Leaf<I, Ts>{vs}... {}
};
template <size_t I, class T>
constexpr const T& LeafValue(const Leaf<I, T>& leaf) {
  return leaf.value;
}
}  // namespace recorddetail

template <class... Fs>
struct FieldTable : recorddetail::TableBase<std::index_sequence_for<Fs...>, Fs...> {
  static constexpr size_t kSize = sizeof...(Fs);
  constexpr explicit FieldTable(const Fs&... fs)
      : recorddetail::TableBase<std::index_sequence_for<Fs...>, Fs...>(fs...) {}
};

template <class... Fs>
constexpr FieldTable<Fs...> FieldList(const Fs&... fs) {
  return FieldTable<Fs...>(fs...);
}

// The I-th field of a table.
template <size_t I, class Table>
constexpr const auto& FieldAt(const Table& t) {
  return recorddetail::LeafValue<I>(t);
}

template <class... A, class... B>
constexpr FieldTable<A..., B...> operator+(const FieldTable<A...>& a, const FieldTable<B...>& b) {
  return [&]<size_t... I, size_t... J>(std::index_sequence<I...>, std::index_sequence<J...>) {
    return FieldTable<A..., B...>(FieldAt<I>(a)..., FieldAt<J>(b)...);
  }(std::index_sequence_for<A...>{}, std::index_sequence_for<B...>{});
}

template <class T>
concept Record = requires {
  T::Fields();
};

// Record options, read when present:
//   static constexpr bool kTextKeys = true;      CBOR keys are the fields' text names
//   static constexpr bool kJSONFoldCase = true;  JSON member names match ignoring case
//   static constexpr bool kJSONAllowUnknown = true;  unknown JSON members are skipped
template <class T>
constexpr bool TextKeys() {
  if constexpr (requires { T::kTextKeys; }) return T::kTextKeys;
  return false;
}
template <class T>
constexpr bool JSONFoldCase() {
  if constexpr (requires { T::kJSONFoldCase; }) return T::kJSONFoldCase;
  return false;
}
template <class T>
constexpr bool JSONAllowUnknown() {
  if constexpr (requires { T::kJSONAllowUnknown; }) return T::kJSONAllowUnknown;
  return false;
}

// R's table as a constant, evaluated once per record.
template <Record R>
inline constexpr auto kFieldsOf = R::Fields();

template <Record R>
constexpr size_t FieldCount() {
  return decltype(R::Fields())::kSize;
}

// Calls fn(field) for each field of R's table, in table order.
template <Record R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (fn(FieldAt<I>(kFieldsOf<R>)), ...);
  }(std::make_index_sequence<FieldCount<R>()>{});
}

namespace recorddetail {

template <class A, class B>
constexpr bool SameMember(A a, B b) {
  if constexpr (std::is_same_v<A, B>) {
    return a == b;
  } else {
    return false;
  }
}

template <Record R, size_t I, auto... Ex>
constexpr auto KeepField() {
  constexpr auto f = FieldAt<I>(kFieldsOf<R>);
  if constexpr ((SameMember(f.member, Ex) || ...)) {
    return FieldTable<>();
  } else {
    return FieldList(f);
  }
}

}  // namespace recorddetail

// R's table without the fields of the members Ex, in table order, keys and
// flags unchanged.
template <Record R, auto... Ex>
constexpr auto FieldsWithout() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return (recorddetail::KeepField<R, I, Ex...>() + ... + FieldTable<>());
  }
  (std::make_index_sequence<FieldCount<R>()>{});
}

// A copy of an R that encodes as R's own table without the members Ex: the
// form a signature covers is R without its proof, so a field added to R is
// signed unless it is left out here by name.
//   codec::Marshal(base::Projection<Request, &Request::Proof>{request})
template <Record R, auto... Ex>
struct Projection : R {
  static_assert(sizeof...(Ex) > 0, "a projection leaves out at least one field");
  static_assert(decltype(FieldsWithout<R, Ex...>())::kSize + sizeof...(Ex) ==
                    FieldCount<R>(),
                "each member left out is a field of R");
  static constexpr auto Fields() { return FieldsWithout<R, Ex...>(); }
};

// Type traits shared by the encoders.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

}  // namespace quarrix::base
