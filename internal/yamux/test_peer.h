// Test helpers: a session on one end of a pipe and raw frame I/O on the other.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/base/conn.h"
#include "internal/yamux/frame.h"
#include "internal/yamux/session.h"

namespace quarrix::yamux::testing {

inline constexpr auto kWait = std::chrono::seconds(10);

inline base::MonoTime Soon() { return base::MonoClock::now() + kWait; }

// Defaults with the keep-alive off so idle tests see no pings, and time-outs
// long enough that a loaded test machine does not trip them.
inline Config QuietConfig() {
  Config cfg;
  cfg.enable_keep_alive = false;
  cfg.stream_open_timeout = kWait;
  cfg.stream_close_timeout = kWait;
  return cfg;
}

// A context that bounds a wait the test expects to end on its own.
inline base::Context Bounded() {
  return base::WithTimeout(base::Context::Background(), kWait).first;
}

class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<base::Conn> conn) : conn_(std::move(conn)) {}

  void Send(FrameType type, uint16_t flags, uint32_t id, uint32_t length,
            base::ByteView payload = {}) {
    Send(Header{kProtocolVersion, static_cast<uint8_t>(type), flags, id, length}, payload);
  }
  void Send(const Header& h, base::ByteView payload = {}) {
    ASSERT_TRUE(conn_->SetWriteDeadline(Soon()));
    const auto raw = EncodeHeader(h);
    ASSERT_TRUE(base::WriteAll(*conn_, raw));
    if (!payload.empty()) {
      ASSERT_TRUE(base::WriteAll(*conn_, payload));
    }
  }

  // Reads one frame header; fails the test on timeout or end of stream.
  Header Next() {
    RawHeader raw{};
    EXPECT_TRUE(conn_->SetReadDeadline(Soon()));
    auto st = base::ReadFull(*conn_, raw);
    EXPECT_TRUE(st) << st.error().Message();
    return DecodeHeader(raw);
  }
  base::Bytes Payload(size_t n) {
    base::Bytes out(n);
    EXPECT_TRUE(conn_->SetReadDeadline(Soon()));
    EXPECT_TRUE(base::ReadFull(*conn_, out));
    return out;
  }
  // The session side closed the connection.
  void ExpectEOF() {
    uint8_t b;
    EXPECT_TRUE(conn_->SetReadDeadline(Soon()));
    auto r = conn_->Read(base::MutableByteView(&b, 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Message();
  }
  base::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<base::Conn> conn_;
};

inline Header H(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  return Header{kProtocolVersion, static_cast<uint8_t>(type), flags, id, length};
}

}  // namespace quarrix::yamux::testing
