// Errors as values: a message, an optional wrapped cause, an optional typed
// detail and identities that callers test with Is(). Result<T> and Status wrap
// std::expected<T, Error> and must not be dropped unread.
#pragma once

#include <any>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/format.h"

namespace quarrix::base {

// Selects the constant-initialised sentinel constructor of Error.
struct Sentinel {
  explicit Sentinel() = default;
};

class [[nodiscard]] Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  // A sentinel: an identity that wrapped errors can be tested against.
  // Constant-initialised, so a global that wraps it during static
  // initialisation always meets it ready. Only for namespace-scope
  // constants, with a string literal:
  //   constinit const Error ErrEOF{Sentinel{}, "EOF"};
  constexpr Error(Sentinel, std::string_view message) : sentinel_(this), text_(message) {}

  Error(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) noexcept = default;

  // The full text, causes included ("write frame header: EOF").
  const std::string& Message() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_ ? node_->cause.get() : nullptr; }
  // The errors this one joins (empty unless made by Join).
  const std::vector<Error>& Joined() const;
  // This error's own typed detail (see WithDetail and As), or nullptr.
  const std::any* Detail() const {
    return node_ && node_->detail.has_value() ? &node_->detail : nullptr;
  }

  // Same message and cause, and additionally Is(target).
  Error Tagged(const Error& target) const;
  // Same message, cause and identity, carrying a typed detail that As<T>
  // finds, so callers never parse the message to recover data.
  template <class T>
  Error WithDetail(T detail) const {
    return WithAny(std::any(std::move(detail)));
  }

  // True when err is target, wraps it, joins it or was tagged with it.
  friend bool Is(const Error& err, const Error& target);

  // Lets `return err;` work in any function returning std::expected<T, Error>.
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
  // An identity: the node or sentinel it names, kept alive when it is a node
  // so its address cannot be reused by another error.
  struct Id {
    std::shared_ptr<const void> keep;
    const void* key;
  };
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    // Identities this error also answers to.
    std::vector<Id> tags;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Id Identity() const;
  Node CopyNode() const;
  Error WithAny(std::any detail) const;

  // Dynamic errors hold a node; sentinels and their copies hold the address
  // of the sentinel object (their identity) and its text instead.
  std::shared_ptr<const Node> node_;
  const Error* sentinel_ = nullptr;
  std::string_view text_;
};

bool Is(const Error& err, const Error& target);

// Go's errors.As: the first detail of type T found in err, its causes and the
// errors it joins, or nothing.
template <class T>
std::optional<T> As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* d = std::any_cast<T>(e->Detail())) return *d;
    for (const Error& j : e->Joined()) {
      if (auto d = As<T>(j)) return d;
    }
  }
  return std::nullopt;
}

// A value or an error. Built implicitly from either (`return v;`,
// `return err;`), and a dropped one does not compile quietly.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Error& err) : Base(std::unexpect, err) {}
  Result(Error&& err) : Base(std::unexpect, std::move(err)) {}
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }

// Drops a result on purpose: for a failure that changes nothing for the
// caller (a close or deadline on a path that already has its answer, teardown,
// best-effort cleanup, a fuzz target driving a decoder). Everything else
// handles its errors.
template <class T>
void IgnoreError(const Result<T>&) {}

namespace errdetail {
// The index of the argument that the first %w formats, or -1.
int WrapArgIndex(std::string_view fmt);
}  // namespace errdetail

// Go-style formatting into an error: %w formats an Error argument and keeps
// it as the cause; the other verbs are those of Sprintf (format.h).
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  std::shared_ptr<const Error> cause;
  if constexpr (sizeof...(Args) > 0) {
    const int want = errdetail::WrapArgIndex(fmt);
    int index = 0;
    auto pick = [&](const auto& a) {
      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
        if (index == want) cause = std::make_shared<const Error>(a);
      }
      index++;
    };
    (pick(args), ...);
  }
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
extern const Error ErrConnReset;         // "connection reset by peer" (ErrnoError tags it)
extern const Error ErrBrokenPipe;        // "broken pipe" (ErrnoError tags it)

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
