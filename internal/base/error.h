// Errors as values: a message, an optional wrapped cause and identities that
// callers test with Is(). Result<T> is std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/format.h"

namespace quarrix::base {

class Error {
 public:
  // A new error with its own identity; a namespace-scope Error made this way
  // serves as a sentinel that wrapped errors can be tested against.
  explicit Error(std::string message);

  // The full text, causes included ("write frame header: EOF").
  const std::string& Message() const { return node_->message; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }
  // The errors this one joins (empty unless made by Join).
  const std::vector<Error>& Joined() const { return node_->joined; }

  // Same message and cause, and additionally Is(target).
  Error Tagged(const Error& target) const;

  // True when err is target, wraps it, joins it or was tagged with it.
  friend bool Is(const Error& err, const Error& target);

  // Lets `return err;` work in any function returning Result<T>.
  template <class T>
  operator std::expected<T, Error>() const& {
    return std::unexpected<Error>(*this);
  }
  template <class T>
  operator std::expected<T, Error>() && {
    return std::unexpected<Error>(std::move(*this));
  }

  // Internal: builds an error from a message and cause.
  static Error Make(std::string message, std::shared_ptr<const Error> cause);
  static Error MakeJoined(std::string message, std::vector<Error> joined);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    // Identities this error also answers to; owned so they cannot be reused.
    std::vector<std::shared_ptr<const Node>> tags;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status Ok() { return {}; }

// Go-style formatting into an error: %w formats an Error argument and keeps
// it as the cause; the other verbs are those of Sprintf (format.h).
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  std::shared_ptr<const Error> cause;
  [[maybe_unused]] auto pick = [&](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
      if (!cause) cause = std::make_shared<const Error>(a);
    }
  };
  if (fmt.find("%w") != std::string_view::npos) (pick(args), ...);
  return Error::Make(Sprintf(fmt, args...), std::move(cause));
}

// "prefix: cause", keeping the cause testable.
Error Wrap(const Error& cause, std::string_view prefix);

// Joins errors; the message is their messages on separate lines.
Error Join(const Error& a, const Error& b);
// Joins whichever results failed; Ok when none did.
Status Join(const Status& a, const Status& b);

// Formats an errno value the way the C library does, lowercase.
Error ErrnoError(int errnum);
// "op path: reason", tagged with ErrNotExist / ErrExist / ErrPermission as fits.
Error PathError(std::string_view op, std::string_view path, int errnum);

// Sentinels shared by every package.
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrShortWrite;        // "short write"
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrDeadlineExceeded;  // "i/o timeout"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrContextDeadline;   // "context deadline exceeded"
extern const Error ErrNotExist;          // "file does not exist"
extern const Error ErrExist;             // "file already exists"
extern const Error ErrPermission;        // "permission denied"

template <class T>
struct FormatArg;  // see format.h

}  // namespace quarrix::base

// Happy-path unwrapping: `auto v = TRY(f());` returns the error from the
// enclosing function when f fails.
// Each expansion names its own temporary so that a TRY inside a lambda
// inside a TRY does not shadow the outer one.
#define TRY(expr) QUARRIX_TRY_IMPL_(expr, QUARRIX_TRY_CAT_(try_result_, __COUNTER__))
#define QUARRIX_TRY_CAT_(a, b) QUARRIX_TRY_CAT2_(a, b)
#define QUARRIX_TRY_CAT2_(a, b) a##b
#define QUARRIX_TRY_IMPL_(expr, r)                     \
  ({                                                   \
    auto&& r = (expr);                                 \
    if (!r) [[unlikely]]                               \
      return ::std::unexpected(::std::move(r).error()); \
    ::std::move(r).value();                            \
  })
