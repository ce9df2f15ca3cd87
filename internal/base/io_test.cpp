/*
 * Runs the stream helpers against Trickle, whose small steps force their loops to go round several
 * times, and checks which error each kind of early stop produces.
 */
#include "internal/base/io.h"

#include <gtest/gtest.h>

namespace quarrix::base {
namespace {

// Hands out at most `step` bytes per call, to exercise partial reads/writes.
class Trickle final : public Reader, public Writer {
 public:
  Trickle(Bytes data, size_t step) : r_(std::move(data)), step_(step) {}
  Result<size_t> Read(MutableByteView buf) override {
    return r_.Read(buf.first(std::min(buf.size(), step_)));
  }
  Result<size_t> Write(ByteView buf) override {
    if (zero_writes_) return size_t{0};
    return w_.Write(buf.first(std::min(buf.size(), step_)));
  }
  BufferReader r_;
  BufferWriter w_;
  size_t step_;
  bool zero_writes_ = false;
};

TEST(IO, ReadFullDistinguishesCleanAndTornEnd) {
  uint8_t buf[4];
  Trickle empty({}, 1);
  auto st = ReadFull(empty, buf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrEOF));

  Trickle two({1, 2}, 1);
  // Two one-byte reads succeed and the third meets the end, so got is 2 and the end counts as
  // torn.
  st = ReadFull(two, buf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUnexpectedEOF));

  Trickle full({1, 2, 3, 4, 5}, 1);
  ASSERT_TRUE(ReadFull(full, buf));
  EXPECT_EQ(buf[3], 4);
}

TEST(IO, WriteAllLoopsAndRefusesZeroWrites) {
  Trickle t({}, 3);
  // Ten bytes in steps of 3 take four writes: 3, 3, 3 and 1.
  Bytes data(10, 7);
  ASSERT_TRUE(WriteAll(t, data));
  EXPECT_EQ(t.w_.Data(), data);
  t.zero_writes_ = true;
  auto st = WriteAll(t, data);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrShortWrite));
}

TEST(IO, ReadAllLimited) {
  // Fourteen reads of 7 and one of 2 reach exactly 100, showing that the limit is inclusive.
  Trickle t(Bytes(100, 1), 7);
  auto all = ReadAllLimited(t, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u);
  // Here the last read brings 3 bytes, and 98 + 3 exceeds 100.
  Trickle over(Bytes(101, 1), 7);
  EXPECT_FALSE(ReadAllLimited(over, 100));
}

}  // namespace
}  // namespace quarrix::base
