// A small Go-style formatter: %d %s %q %v %x %X %w %%. Arguments are
// formatted by kind; a verb that does not fit its argument prints %!verb(...).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quarrix::base {

class Error;

// Go's strconv.Quote: double-quoted with escapes for control and invalid bytes.
std::string Quote(std::string_view s);

namespace fmtdetail {

// A tagged value: kind says which field is meaningful. Strings, bytes and errors are borrowed, so
// an Arg must not outlive the value it was made from.
struct Arg {
  enum class Kind { kSigned, kUnsigned, kDouble, kBool, kString, kError, kBytes };
  Kind kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string_view s;
  const Error* err = nullptr;
  std::span<const uint8_t> bytes;
};

const std::string& ErrorText(const Error& e);

// Branch order matters: bool and char are integral types too, so they are tested before the
// integer branches. A char therefore prints as a one-character string, not a number.
template <class T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a{};
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::kString;
    a.s = std::string_view(&v, 1);
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::kSigned;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kSigned;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUnsigned;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kDouble;
    a.d = v;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::Kind::kError;
    a.err = &v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::Kind::kString;
    // A C string is measured up to its terminator here, so it must not be null.
    a.s = std::string_view(v);
  } else if constexpr (std::is_convertible_v<const T&, std::span<const uint8_t>>) {
    a.kind = Arg::Kind::kBytes;
    a.bytes = std::span<const uint8_t>(v);
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated.
    static_assert(sizeof(T) == 0, "unsupported format argument");
  }
  return a;
}

std::string Format(std::string_view fmt, std::span<const Arg> args);

}  // namespace fmtdetail

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  // An array cannot have zero elements, so an empty pack passes an empty span; the pattern is
  // still scanned and %% becomes %.
  if constexpr (sizeof...(Args) == 0) {
    return fmtdetail::Format(fmt, {});
  } else {
    // The entries point into args, which stay alive until Format has returned its own string.
    const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)...};
    return fmtdetail::Format(fmt, list);
  }
}

}  // namespace quarrix::base
