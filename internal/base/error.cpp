/*
 * Builds and compares errors made of immutable, shared nodes. A dynamic error points to a node,
 * while a sentinel has just its own address and text; either address is the identity that Is
 * compares, so equal text does not make errors equal. Adding a tag or detail copies the node into
 * a new one and records the old identity, which leaves other holders of the error untouched.
 * Causes and joined errors form a tree that Is walks, and ErrnoError and PathError feed system
 * failures into it.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace quarrix::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, {}, {}, {}})) {}

Error Error::Make(std::string message, std::shared_ptr<const Error> cause) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::move(cause), {}, {}, {}}));
}

Error Error::MakeJoined(std::string message, std::vector<Error> joined) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(joined), {}, {}}));
}

namespace {

// A sentinel's text as a string, made on first use and kept for the life of
// the process (one per sentinel literal).
const std::string& SentinelText(std::string_view text) {
  static std::mutex mu;
  // Keyed by the literal's address and length, not its characters. Neither the map nor the strings
  // are freed, so a reference from Message stays valid even in destructors that run at exit.
  static auto* texts = new std::map<std::pair<const char*, size_t>, const std::string*>;
  std::lock_guard lock(mu);
  auto [it, added] = texts->try_emplace({text.data(), text.size()}, nullptr);
  if (added) it->second = new std::string(text);
  return *it->second;
}

}  // namespace

const std::string& Error::Message() const {
  if (node_) return node_->message;
  return SentinelText(text_);
}

const std::vector<Error>& Error::Joined() const {
  static const std::vector<Error> kNone;
  return node_ ? node_->joined : kNone;
}

Error::Id Error::Identity() const {
  if (node_) return Id{node_, node_.get()};
  return Id{nullptr, sentinel_};
}

// The copy will live at a new address, so callers push Identity() onto its tags; otherwise tests
// against the original would fail. Earlier tags and the detail come along.
Error::Node Error::CopyNode() const {
  if (node_) return *node_;
  return Node{Message(), nullptr, {}, {}, {}};
}

Error Error::Tagged(const Error& target) const {
  Node n = CopyNode();
  // Keep this error's own identity testable too.
  n.tags.push_back(Identity());
  // Adds target's own identity, not its causes or tags.
  n.tags.push_back(target.Identity());
  return Error(std::make_shared<const Node>(std::move(n)));
}

Error Error::WithAny(std::any detail) const {
  Node n = CopyNode();
  n.tags.push_back(Identity());
  n.detail = std::move(detail);
  return Error(std::make_shared<const Node>(std::move(n)));
}

bool Is(const Error& err, const Error& target) {
  const void* want = target.Identity().key;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Identity().key == want) return true;
    // A sentinel has no tags or joins, and its null Cause() ends the loop here.
    if (!e->node_) continue;
    for (const auto& t : e->node_->tags) {
      if (t.key == want) return true;
    }
    for (const auto& j : e->node_->joined) {
      if (Is(j, target)) return true;
    }
  }
  return false;
}

namespace errdetail {
// For "100%% %d %s: %w" the escaped percent takes no argument, %d and %s move index to 2, and %w
// returns 2. A lone % at the end is ignored.
int WrapArgIndex(std::string_view fmt) {
  int index = 0;
  for (size_t i = 0; i + 1 < fmt.size(); i++) {
    if (fmt[i] != '%') continue;
    const char verb = fmt[++i];
    if (verb == '%') continue;
    if (verb == 'w') return index;
    index++;
  }
  return -1;
}
}  // namespace errdetail

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  return Error::Make(std::move(msg), std::make_shared<const Error>(cause));
}

Error Join(const Error& a, const Error& b) {
  return Error::MakeJoined(a.Message() + "\n" + b.Message(), {a, b});
}

Status Join(const Status& a, const Status& b) {
  if (a && b) return Ok();
  if (!a && !b) return Join(a.error(), b.error());
  // Exactly one side failed here; it is returned unchanged, without a joined wrapper.
  return a ? b : a;
}

namespace {
std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out(s);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = char(out[0] - 'A' + 'a');
  return out;
}
}  // namespace

Error ErrnoError(int errnum) {
  // The C library's text stays as the message and the sentinel adds just an identity: ETIMEDOUT
  // answers to ErrDeadlineExceeded without reading "i/o timeout".
  Error e(ErrnoText(errnum));
  switch (errnum) {
    case ENOENT:
      return e.Tagged(ErrNotExist);
    case EEXIST:
    case ENOTEMPTY:
      return e.Tagged(ErrExist);
    case EACCES:
    case EPERM:
      return e.Tagged(ErrPermission);
    case ETIMEDOUT:
      return e.Tagged(ErrDeadlineExceeded);
    case ECONNRESET:
      return e.Tagged(ErrConnReset);
    case EPIPE:
      return e.Tagged(ErrBrokenPipe);
    default:
      return e;
  }
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  // The sentinel tag sits on the wrapped cause, where Is finds it by following Cause().
  return Errorf("%s %s: %w", op, path, ErrnoError(errnum));
}

constinit const Error ErrEOF{Sentinel{}, "EOF"};
constinit const Error ErrUnexpectedEOF{Sentinel{}, "unexpected EOF"};
constinit const Error ErrShortWrite{Sentinel{}, "short write"};
constinit const Error ErrClosed{Sentinel{}, "use of closed network connection"};
constinit const Error ErrDeadlineExceeded{Sentinel{}, "i/o timeout"};
constinit const Error ErrCanceled{Sentinel{}, "context canceled"};
constinit const Error ErrContextDeadline{Sentinel{}, "context deadline exceeded"};
constinit const Error ErrNotExist{Sentinel{}, "file does not exist"};
constinit const Error ErrExist{Sentinel{}, "file already exists"};
constinit const Error ErrPermission{Sentinel{}, "permission denied"};
constinit const Error ErrConnReset{Sentinel{}, "connection reset by peer"};
constinit const Error ErrBrokenPipe{Sentinel{}, "broken pipe"};

namespace fmtdetail {
const std::string& ErrorText(const Error& e) { return e.Message(); }
}  // namespace fmtdetail

}  // namespace quarrix::base
