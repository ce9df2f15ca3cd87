/*
 * Checks candidate parsing, writing and tracing with literal texts. Accepted texts are parsed and
 * then compared through the fields, Endpoint, NetworkName and Marshal, while malformed ones need
 * only fail, whatever the message. The last test feeds a mixed list to candidateTrace. The tests
 * share no state and can run in any order.
 */
#include "internal/transport/icequic/candidate.h"

#include <gtest/gtest.h>

#include "internal/transport/icequic/steps.h"

namespace quarrix::transport::icequic {
namespace {

TEST(Candidate, ParsesAndWritesBack) {
  const std::string host = "1 1 udp 2130706431 192.0.2.1 8501 typ host";
  auto c = ParseCandidate(host);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->foundation, "1");
  EXPECT_EQ(c->priority, 2130706431u);
  EXPECT_EQ(c->Endpoint(), "192.0.2.1:8501");
  EXPECT_EQ(c->NetworkName(), "udp4");
  EXPECT_EQ(c->Marshal(), host);

  // Written back, this text differs in two places: the transport comes out in lowercase and
  // "generation 0" is dropped, since Candidate has no field for it.
  const std::string srflx =
      "abc+/ 1 UDP 1694498815 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 8501 generation 0";
  auto s = ParseCandidate(srflx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->transport, "udp");
  EXPECT_EQ(s->type, CandidateType::kServerReflexive);
  ASSERT_TRUE(s->related);
  EXPECT_EQ(s->related->String(), "10.0.0.2:8501");
  EXPECT_EQ(s->Marshal(),
            "abc+/ 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 8501");

  auto v6 = ParseCandidate("2 1 udp 1 2001:db8::1 9000 typ host");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Endpoint(), "[2001:db8::1]:9000");
  EXPECT_EQ(v6->NetworkName(), "udp6");
}

TEST(Candidate, RefusesMalformedTexts) {
  for (const char* text : {
           "",
           "1 1 udp 1 192.0.2.1 8501 typ",                // no type
           "1 1 udp 1 192.0.2.1 8501 type host",          // not "typ"
           "1 0 udp 1 192.0.2.1 8501 typ host",           // component 0
           "1 257 udp 1 192.0.2.1 8501 typ host",         // component above 256
           "1 1 udp 4294967296 192.0.2.1 8501 typ host",  // priority beyond 32 bits
           "1 1 udp 1 192.0.2.1 65536 typ host",          // port beyond 16 bits
           "1 1 udp 1 192.0.2.1 -1 typ host", "1 1 udp 1 192.0.2.1 8501 typ bogus",
           "f.o 1 udp 1 192.0.2.1 8501 typ host",                // foundation character
           "1 1 udp 1 192.0.2.1 8501 typ srflx raddr 10.0.0.1",  // related without port
           "1 1 udp 1 192.0.2.1 8501 typ srflx raddr nothost rport 1",
           "1 1 udp 1 192.0.2.1 8501 typ host generation",  // extension without value
       }) {
    // Several texts pass the digit limit and fail later: 257 at the component's range test,
    // 4294967296 and 65536 at the conversion to 32 and 16 bits.
    EXPECT_FALSE(ParseCandidate(text)) << text;
  }
}

TEST(Candidate, TraceSummariesSkipUnparsable) {
  // The unparsable entry leaves no gap or placeholder: four inputs give three summaries in input
  // order, and the related address is not shown.
  EXPECT_EQ(candidateTrace({"1 1 udp 1 192.0.2.1 8501 typ host", "garbage",
                            "2 1 udp 1 2001:db8::1 8502 typ host",
                            "3 1 udp 1 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 8501"}),
            (std::vector<std::string>{"host 192.0.2.1:8501", "host [2001:db8::1]:8502",
                                      "srflx 203.0.113.7:40000"}));
}

}  // namespace
}  // namespace quarrix::transport::icequic
