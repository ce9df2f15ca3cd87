// Arbitrary bytes as the peer's side of a session. The session must neither
// crash nor allocate without bound, and must end cleanly on Close.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/yamux/session.h"

namespace quarrix::yamux {
namespace {

// Hands out the input once released, then blocks until closed or its read
// deadline passes; writes are swallowed.
class InputConn final : public base::Conn {
 public:
  explicit InputConn(base::ByteView in) : in_(in) {}

  base::Result<size_t> Read(base::MutableByteView buf) override {
    std::unique_lock lk(mu_);
    while (true) {
      if (closed_) return base::ErrClosed;
      if (deadline_ && base::MonoClock::now() >= *deadline_) return base::ErrDeadlineExceeded;
      if (released_ && pos_ < in_.size()) break;
      if (released_) {
        drained_ = true;
        cv_.notify_all();
      }
      if (deadline_) {
        cv_.wait_until(lk, *deadline_);
      } else {
        cv_.wait(lk);
      }
    }
    // Small, uneven reads exercise partial headers and payloads.
    const size_t n = std::min({buf.size(), in_.size() - pos_, size_t{1} + pos_ % 7 * 1000});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(base::ByteView buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::ErrClosed;
    return buf.size();
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return {"pipe", "fuzz-local"}; }
  base::Addr RemoteAddr() const override { return {"pipe", "fuzz-remote"}; }
  base::Status SetReadDeadline(std::optional<base::MonoTime> t) override {
    std::lock_guard lk(mu_);
    deadline_ = t;
    cv_.notify_all();
    return base::Ok();
  }
  base::Status SetWriteDeadline(std::optional<base::MonoTime>) override { return base::Ok(); }

  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Until every byte was read or the session closed the connection.
  void WaitDrained() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return drained_ || closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::ByteView in_;
  size_t pos_ = 0;
  bool released_ = false;
  bool drained_ = false;
  bool closed_ = false;
  std::optional<base::MonoTime> deadline_;
};

void Exercise(Stream& st) {
  const auto soon = base::MonoClock::now() + std::chrono::microseconds(200);
  base::IgnoreError(st.SetDeadline(soon));
  uint8_t buf[4096];
  for (int i = 0; i < 64; ++i) {
    if (!st.Read(buf)) break;
  }
  base::IgnoreError(st.Write(base::AsBytes("reply")));
  if (buf[0] & 1) base::IgnoreError(st.CloseWrite());
}

}  // namespace
}  // namespace quarrix::yamux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  using namespace quarrix::yamux;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  auto owned = std::make_unique<InputConn>(base::ByteView(data + 1, size - 1));
  InputConn* conn = owned.get();

  Config cfg;
  cfg.enable_keep_alive = false;
  if (mode & 2) cfg.max_stream_window_size = 1 << 20;
  auto made =
      (mode & 1) ? Session::Client(std::move(owned), cfg) : Session::Server(std::move(owned), cfg);
  if (!made) return 0;
  auto& session = **made;

  std::vector<std::unique_ptr<Stream>> streams;
  if (mode & 4) {
    // Streams of our own for the input to refer to (ids 1 and 3, or 2 and 4).
    for (int i = 0; i < 2; ++i) {
      if (auto st = session.Open(base::Context::Background())) streams.push_back(std::move(*st));
    }
  }
  conn->Release();
  conn->WaitDrained();

  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  while (auto st = session.Accept(done)) streams.push_back(std::move(*st));
  for (auto& st : streams) Exercise(*st);
  if (mode & 8) base::IgnoreError(session.GoAway());
  streams.clear();
  base::IgnoreError(session.Close());
  return 0;
}
