#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace quarrix::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, {}, {}})) {}

Error Error::Make(std::string message, std::shared_ptr<const Error> cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause), {}, {}}));
}

Error Error::MakeJoined(std::string message, std::vector<Error> joined) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(joined), {}}));
}

Error Error::Tagged(const Error& target) const {
  Node n = *node_;
  // Keep this error's own identity testable too.
  n.tags.push_back(node_);
  n.tags.push_back(target.node_);
  return Error(std::make_shared<const Node>(std::move(n)));
}

bool Is(const Error& err, const Error& target) {
  const Error* e = &err;
  while (e != nullptr) {
    if (e->node_ == target.node_) return true;
    for (const auto& t : e->node_->tags) {
      if (t == target.node_) return true;
    }
    for (const auto& j : e->node_->joined) {
      if (Is(j, target)) return true;
    }
    e = e->node_->cause.get();
  }
  return false;
}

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
    default:
      return e;
  }
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Errorf("%s %s: %w", op, path, ErrnoError(errnum));
}

const Error ErrEOF("EOF");
const Error ErrUnexpectedEOF("unexpected EOF");
const Error ErrShortWrite("short write");
const Error ErrClosed("use of closed network connection");
const Error ErrDeadlineExceeded("i/o timeout");
const Error ErrCanceled("context canceled");
const Error ErrContextDeadline("context deadline exceeded");
const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrPermission("permission denied");

namespace fmtdetail {
const std::string& ErrorText(const Error& e) { return e.Message(); }
}  // namespace fmtdetail

}  // namespace quarrix::base
