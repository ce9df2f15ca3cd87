#include "internal/base/secret.h"

#include <algorithm>
#include <utility>

namespace quarrix::base {

SecretBytes::SecretBytes(size_t n) : buf_(n) {}

SecretBytes::SecretBytes(ByteView b) : buf_(b.begin(), b.end()) {}

SecretBytes SecretBytes::Adopt(Bytes&& b) {
  SecretBytes s;
  s.buf_ = std::move(b);
  return s;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    Wipe();
    buf_ = std::move(o.buf_);
    o.buf_.clear();
  }
  return *this;
}

void SecretBytes::Resize(size_t n) {
  if (n <= buf_.size()) {
    Cleanse(buf_.data() + n, buf_.size() - n);
    buf_.resize(n);
    return;
  }
  // vector growth would free the old storage unwiped.
  Bytes grown(n);
  std::copy(buf_.begin(), buf_.end(), grown.begin());
  Wipe();
  buf_ = std::move(grown);
}

void SecretBytes::Wipe() {
  // Bytes past size() were wiped when Resize cut them off.
  Cleanse(buf_.data(), buf_.size());
  Bytes().swap(buf_);
}

}  // namespace quarrix::base
