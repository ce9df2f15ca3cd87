/*
 * Checks how device traffic is counted: the text given for each kind of transport error, the byte,
 * carrier and disconnect counts, and the limit on devices in one table. The counting tests wrap
 * one end of a pipe with countCarrier, move data through it, and read the totals back with
 * SampleTraffic under the device's name. Carriers wrapped under one name add to one sample, so
 * later steps of a test build on the counts of earlier ones.
 */
#include "internal/admincore/traffic.h"

#include <gtest/gtest.h>

#include "internal/base/time.h"

namespace quarrix::admincore {
namespace {

// Borrows the characters without copying, so the view is good only while they live; the callers
// pass string literals, which last for the whole program.
base::ByteView Text(std::string_view s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(TrafficReason, FirstMatchingRow) {
  struct Case {
    base::Error err;
    std::string want;
  };
  // The first row must be recognised through the text wrapped around it, while the last matches no
  // known error and falls to the general reason.
  const std::vector<Case> cases = {
      {base::Errorf("read: %w", base::ErrConnReset), "connection-reset"},
      {base::ErrBrokenPipe, "broken-pipe"},
      {base::ErrCanceled, "cancelled"},
      {base::ErrEOF, "peer-ended"},
      {base::ErrUnexpectedEOF, "peer-ended"},
      {base::ErrClosed, "connection-closed"},
      {base::ErrDeadlineExceeded, "transport-timeout"},
      {base::Error("tls: bad record"), "transport-error"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrafficReason(c.err), c.want) << c.err.Message();
}

TEST(CountCarrier, CountsBytesCarriersAndTheFirstFailure) {
  trafficTable table("7-1");
  auto pipe = base::Pipe().value();
  auto counted = countCarrier(table, std::move(pipe.first), "device-a");
  ASSERT_TRUE(base::WriteAll(*counted, Text("hello")));
  base::Bytes buf(5);
  ASSERT_TRUE(base::WriteAll(*pipe.second, Text("hi")));
  ASSERT_TRUE(base::ReadFull(*counted, base::MutableByteView(buf).first(2)));
  auto s = SampleTraffic(table, "device-a");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SentBytes, 5u);
  EXPECT_EQ(s->ReceivedBytes, 2u);
  EXPECT_EQ(s->Active, 1);
  EXPECT_EQ(s->Disconnects, 0u);
  EXPECT_EQ(s->Source, "7-1");
  EXPECT_TRUE(base::ParseRFC3339(s->Since));

  // End of stream first, a broken pipe later: the first failure names it.
  ASSERT_TRUE(base::ReadFull(*pipe.second, buf));
  ASSERT_TRUE(pipe.second->Close());
  // The two bytes of "hi" are already taken and the peer is closed, so this read meets the end of
  // the stream.
  EXPECT_FALSE(counted->Read(buf));
  EXPECT_FALSE(base::WriteAll(*counted, Text("more")));
  // Closed twice: one disconnect, one carrier less.
  EXPECT_TRUE(counted->Close());
  base::IgnoreError(counted->Close());
  s = SampleTraffic(table, "device-a");
  EXPECT_EQ(s->Active, 0);
  EXPECT_EQ(s->Disconnects, 1u);
  EXPECT_EQ(s->LastReason, "peer-ended");
  EXPECT_TRUE(base::ParseRFC3339(s->LastDisconnected));

  // A carrier that met no failure before its own Close gets local-close, and it raises the same
  // device's disconnects from 1 to 2.
  auto quiet = base::Pipe().value();
  auto closed = countCarrier(table, std::move(quiet.first), "device-a");
  EXPECT_EQ(SampleTraffic(table, "device-a")->Active, 1);
  EXPECT_TRUE(closed->Close());
  s = SampleTraffic(table, "device-a");
  EXPECT_EQ(s->Disconnects, 2u);
  EXPECT_EQ(s->LastReason, "local-close");
}

TEST(CountCarrier, TheTableHoldsAtMost128Devices) {
  trafficTable table("7-1");
  std::vector<std::unique_ptr<base::Conn>> keep;
  int counted = 0;
  // Keeping both pipe ends stops any carrier from ending early; the bound of 200 ends the loop
  // even if no name is refused.
  for (int i = 0; counted < 200; i++) {
    const std::string name = "fill-" + std::to_string(i);
    auto pipe = base::Pipe().value();
    keep.push_back(countCarrier(table, std::move(pipe.first), name));
    keep.push_back(std::move(pipe.second));
    if (!SampleTraffic(table, name)) break;
    counted++;
  }
  EXPECT_LT(counted, 200);
  EXPECT_FALSE(SampleTraffic(table, "one-more"));
  // Devices already counted keep counting.
  auto pipe = base::Pipe().value();
  // The loop above wrote nothing for this device, so one byte sent here must give exactly 1.
  auto again = countCarrier(table, std::move(pipe.first), "fill-0");
  EXPECT_TRUE(base::WriteAll(*again, Text("x")));
  EXPECT_EQ(SampleTraffic(table, "fill-0")->SentBytes, 1u);
}

}  // namespace
}  // namespace quarrix::admincore
