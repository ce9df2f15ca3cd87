// The fast twin of fuzz_frames: the session's frame reader and stream state
// machine run on the calling thread over an in-memory connection, so one
// input costs microseconds instead of a session with two threads. The
// writer then runs once, after the reader has ended, to flush and fail
// what the input left queued.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "internal/yamux/core.h"

namespace quarrix::yamux {
namespace {

// Serves the input in uneven pieces, then end of stream; swallows writes.
class InputConn final : public base::Conn {
 public:
  InputConn(base::ByteView in, size_t step) : in_(in), step_(step) {}

  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (closed_) return base::ErrClosed;
    if (pos_ >= in_.size()) return base::ErrEOF;
    const size_t n = std::min({buf.size(), in_.size() - pos_, step_ + pos_ % 5});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(base::ByteView buf) override {
    if (closed_) return base::ErrClosed;
    return buf.size();
  }
  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return {"pipe", "fuzz-local"}; }
  base::Addr RemoteAddr() const override { return {"pipe", "fuzz-remote"}; }
  base::Status SetReadDeadline(std::optional<base::MonoTime>) override { return base::Ok(); }
  base::Status SetWriteDeadline(std::optional<base::MonoTime>) override { return base::Ok(); }

 private:
  base::ByteView in_;
  size_t step_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace
}  // namespace quarrix::yamux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  using namespace quarrix::yamux;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const size_t step = (mode & 0x80) ? 1 : 4096;

  Config cfg;
  cfg.enable_keep_alive = false;
  // Nothing drains the control queue while the reader runs: a full queue
  // ends the session at once instead of waiting for a writer.
  cfg.connection_write_timeout = base::Duration::zero();
  if (mode & 2) cfg.max_stream_window_size = 1 << 20;
  if (mode & 16) cfg.accept_backlog = 1;
  const bool client = mode & 1;
  auto core = std::make_shared<detail::Core>(
      std::make_unique<InputConn>(base::ByteView(data + 1, size - 1), step), cfg, client);
  {
    detail::Lock lk(core->mu);
    if (mode & 4) {
      // Two streams of our own awaiting the peer's ACK (ids 1 and 3, or 2 and 4).
      for (int i = 0; i < 2; ++i) {
        auto st = std::make_shared<detail::StreamState>(core->next_stream_id);
        core->next_stream_id += 2;
        st->in_map = true;
        st->syn_inflight = true;
        ++core->syns_inflight;
        core->streams.emplace(st->id, std::move(st));
      }
    }
    if (mode & 8) core->local_goaway = true;
  }
  core->ReaderLoop();
  core->WriterLoop();
  base::IgnoreError(core->CloseConn());
  return 0;
}
