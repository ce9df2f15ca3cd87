// Declarative record tables. A record is a plain struct with one table that
// drives both its CBOR form (internal/codec) and its JSON form (json.h):
//
//   struct Hello {
//     uint32_t version = 0;
//     std::string name;
//     base::Bytes nonce;
//     static constexpr auto Fields() {
//       return std::make_tuple(base::F(1, "version", &Hello::version),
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
#include <tuple>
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

// Calls fn(field) for each field of R's table, in table order.
template <Record R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, R::Fields());
}
template <Record R>
constexpr size_t FieldCount() {
  return std::tuple_size_v<decltype(R::Fields())>;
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
  constexpr auto f = std::get<I>(R::Fields());
  if constexpr ((SameMember(f.member, Ex) || ...)) {
    return std::tuple<>{};
  } else {
    return std::make_tuple(f);
  }
}

}  // namespace recorddetail

// R's table without the fields of the members Ex, in table order, keys and
// flags unchanged.
template <Record R, auto... Ex>
constexpr auto FieldsWithout() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return std::tuple_cat(recorddetail::KeepField<R, I, Ex...>()...);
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
  static_assert(std::tuple_size_v<decltype(FieldsWithout<R, Ex...>())> + sizeof...(Ex) ==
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
