// The fast twin of fuzz_messages: the same relay bytes (upgrade answer,
// marker, then the fuzzer's input) come from an in-memory carrier on the
// calling thread, so one input costs microseconds instead of a session with
// threads. Byte 0 picks whether a valid marker message comes first and how
// the carrier splits its reads; the rest is sent raw.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/base/encoding.h"
#include "internal/transport/wss/dial_internal.h"

namespace {

using namespace quarrix;

std::string Accept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), d, &n, EVP_sha1(), nullptr);
  return base::Base64Encode(base::ByteView(d, n));
}

// Answers the upgrade request as soon as it has been written, then serves
// the input and reports end of stream; writes are swallowed.
class ScriptedRelay final : public base::Conn {
 public:
  ScriptedRelay(std::string_view input, bool marker, size_t step)
      : input_(input), marker_(marker), step_(step) {}

  base::Result<size_t> Read(base::MutableByteView buf) override {
    if (closed_) return base::ErrClosed;
    if (pos_ >= out_.size()) return base::ErrEOF;
    const size_t n = std::min({buf.size(), out_.size() - pos_, step_});
    std::memcpy(buf.data(), out_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(base::ByteView buf) override {
    if (closed_) return base::ErrClosed;
    if (!answered_) {
      head_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
      if (head_.find("\r\n\r\n") != std::string::npos) Answer();
    }
    return buf.size();
  }
  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return {"pipe", "fuzz-local"}; }
  base::Addr RemoteAddr() const override { return {"pipe", "fuzz-relay"}; }
  base::Status SetReadDeadline(std::optional<base::MonoTime>) override { return base::Ok(); }
  base::Status SetWriteDeadline(std::optional<base::MonoTime>) override { return base::Ok(); }

 private:
  void Answer() {
    answered_ = true;
    const size_t k = head_.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos) return;
    const size_t end = head_.find("\r\n", k);
    const std::string key = head_.substr(k + 19, end - k - 19);
    out_ =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Protocol: quarrix-relay-v1\r\nSec-WebSocket-Accept: " +
        Accept(key) + "\r\n\r\n";
    if (marker_) out_ += std::string("\x82\x12", 2) + "Quarrix-Paired-v1\n";
    out_.append(input_);
  }

  std::string_view input_;
  bool marker_;
  size_t step_;
  std::string head_;
  std::string out_;
  size_t pos_ = 0;
  bool answered_ = false;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool marker = data[0] & 1;
  // Reads of 1, 2, 7, ... bytes or whole buffers split headers and payloads.
  static constexpr size_t kSteps[] = {SIZE_MAX, 1, 2, 7, 64, 1000, SIZE_MAX, SIZE_MAX};
  const size_t step = kSteps[(data[0] >> 1) & 7];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  transport::wss::DialOptions opts;
  opts.Route = "route";
  opts.Role = "admin";
  opts.Token = std::string(32, 't');
  opts.RendezvousTimeout = std::chrono::seconds(10);
  auto conn = transport::wss::detail::UpgradeAndRendezvous(
      base::Context::Background(), base::Context::Background(),
      std::make_unique<ScriptedRelay>(input, marker, step), opts, "relay", "/v1/connect");
  if (conn) {
    uint8_t buf[512];
    for (size_t i = 0; i < size + 16; i++) {
      if (!(*conn)->Read(buf)) break;
    }
    base::IgnoreError((*conn)->Write(base::AsBytes("reply")));
    base::IgnoreError((*conn)->Close());
  }
  return 0;
}
