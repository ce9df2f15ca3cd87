/*
 * Checks the header codec against fixed bytes and with values the protocol does not define.
 */
#include "internal/yamux/frame.h"

#include <gtest/gtest.h>

namespace quarrix::yamux {
namespace {

TEST(FrameTest, HeaderIsBigEndianAndRoundTrips) {
  const Header h{0, 1, kFlagSYN | kFlagACK, 0x01020304, 0xA0B0C0D0};
  const RawHeader raw = EncodeHeader(h);
  // Comparing with literal bytes catches a byte-order mistake that encoder and decoder share,
  // which a round trip alone would pass.
  const RawHeader want = {0x00, 0x01, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(raw, want);
  EXPECT_EQ(DecodeHeader(raw), h);
}

TEST(FrameTest, DecodeKeepsUnknownVersionAndType) {
  const RawHeader raw = {0x07, 0x09, 0xFF, 0xFF, 0, 0, 0, 5, 0, 0, 0, 0};
  const Header h = DecodeHeader(raw);
  EXPECT_EQ(h.version, 7);
  EXPECT_EQ(h.type, 9);
  EXPECT_EQ(h.flags, 0xFFFF);
  EXPECT_EQ(h.stream_id, 5u);
}

}  // namespace
}  // namespace quarrix::yamux
