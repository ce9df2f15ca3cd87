/*
 * Pins down the exact order and number of predicted ports, the mapping history's merging and
 * expiry, and the phase trace records. The prediction tests feed candidate lines and hints to
 * predictedRemoteCandidatesWithHints and compare the leading ports, because the order decides
 * which guesses survive the caps. The history tests pass their own times, so expiry is checked
 * without waiting. Calls on one history build on each other and must stay in order.
 */
#include <gtest/gtest.h>

#include "internal/transport/icequic/steps.h"
#include "internal/transport/icequic/trace.h"

namespace quarrix::transport::icequic {
namespace {

// The text must be a valid candidate line, as the parse result is dereferenced unchecked.
Candidate C(const std::string& text) { return *ParseCandidate(text); }
base::IPPort EP(std::string_view s) { return *base::ParseIPPort(s); }

std::vector<int> Ports(const std::vector<Candidate>& cs) {
  std::vector<int> out;
  for (const auto& c : cs) out.push_back(c.port);
  return out;
}

// The address is from a documentation range, which predictionPublicIP lets through as public.
const std::string kSrflx =
    "7 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 8501";

TEST(PortPrediction, SweepAroundTheMapping) {
  auto got = predictedRemoteCandidatesWithHints({C(kSrflx)}, {});
  // One base with free ports on both sides gives two ports per distance, so 256 predictions end at
  // distance 128, on port 40128.
  ASSERT_EQ(got.size(), 256u);
  const auto ports = Ports(got);
  const std::vector<int> first(ports.begin(), ports.begin() + 4);
  EXPECT_EQ(first, (std::vector<int>{39999, 40001, 39998, 40002}));
  EXPECT_EQ(got.back().port, 40128);
  const Candidate& p = got[0];
  // Foundation and related address come from the base, while the priority is 1 and not the base's
  // 1694498815.
  EXPECT_EQ(p.Marshal(),
            "prediction-7 1 udp 1 203.0.113.7 39999 typ srflx raddr 10.0.0.2 rport 8501");
}

TEST(PortPrediction, HintsFirst) {
  auto got = predictedRemoteCandidatesWithHints({C(kSrflx)}, {EP("203.0.113.7:50000")});
  ASSERT_EQ(got.size(), 256u);
  const auto ports = Ports(got);
  // One hint gives 50000 and four ports on each side, nine in all. The sweep around 40000 then
  // takes the remaining 247 places.
  EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 11),
            (std::vector<int>{50000, 49999, 50001, 49998, 50002, 49997, 50003, 49996, 50004, 39999,
                              40001}));

  // Four hints: the hint phase stops at 16 (d=0 gives 4, d=1 gives 8, d=2 the last 4 of 8).
  got = predictedRemoteCandidatesWithHints(
      {C(kSrflx)}, {EP("203.0.113.7:50000"), EP("203.0.113.7:51000"), EP("203.0.113.7:52000"),
                    EP("203.0.113.7:53000"), EP("203.0.113.7:54000")});
  const auto four = Ports(got);
  // The fifth hint, 54000, is over the endpoint cap and never shows up. Entry 17 is already the
  // first port of the sweep.
  EXPECT_EQ(std::vector<int>(four.begin(), four.begin() + 17),
            (std::vector<int>{50000, 51000, 52000, 53000, 49999, 50001, 50999, 51001, 51999, 52001,
                              52999, 53001, 49998, 50002, 50998, 51002, 39999}));
}

TEST(PortPrediction, IgnoredHintsAndBases) {
  // Another address, a privileged port, a private address: no hint taken.
  auto got = predictedRemoteCandidatesWithHints(
      {C(kSrflx)}, {EP("203.0.113.8:50000"), EP("203.0.113.7:80"), EP("192.168.1.1:50000")});
  // Had one of the hints been taken, its port would stand here ahead of the sweep's 39999.
  EXPECT_EQ(got[0].port, 39999);

  // Each line breaks a single condition for a base: shared NAT address, private address, host
  // type, component 2, and a port just under 1024. predictionTarget has to refuse the same lines.
  for (const char* text : {"1 1 udp 1 100.64.1.1 40000 typ srflx raddr 10.0.0.2 rport 8501",
                           "1 1 udp 1 192.168.1.1 40000 typ srflx raddr 10.0.0.2 rport 8501",
                           "1 1 udp 1 203.0.113.7 40000 typ host",
                           "1 2 udp 1 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 8501",
                           "1 1 udp 1 203.0.113.7 1023 typ srflx raddr 10.0.0.2 rport 8501"}) {
    EXPECT_TRUE(predictedRemoteCandidatesWithHints({C(text)}, {}).empty()) << text;
    EXPECT_FALSE(predictionTarget({C(text)})) << text;
  }
}

TEST(PortPrediction, BoundsAndSeenPorts) {
  auto got = predictedRemoteCandidatesWithHints(
      {C("1 1 udp 1 203.0.113.7 1030 typ srflx raddr 10.0.0.2 rport 8501")}, {});
  for (const auto& c : got) EXPECT_GE(c.port, 1024);
  // Below 1030 only 1029 down to 1024 are allowed, which makes six; the upper side gives its full
  // 128.
  EXPECT_EQ(got.size(), 6u + 128u);

  // The offer's own ports at the target are not predicted again.
  got = predictedRemoteCandidatesWithHints(
      {C(kSrflx), C("2 1 udp 2130706431 203.0.113.7 40001 typ host")}, {});
  for (const auto& c : got) EXPECT_NE(c.port, 40001);
  // With 40001 skipped, the pair at distance 1 yields only 39999, so 39998 moves up to second
  // place.
  EXPECT_EQ(got[1].port, 39998);
}

TEST(PortPrediction, TargetIsSmallestAddressText) {
  const std::vector<Candidate> remote = {
      C("1 1 udp 1 203.0.113.9 40000 typ srflx raddr 10.0.0.2 rport 8501"),
      C("2 1 udp 1 198.51.100.20 41000 typ srflx raddr 10.0.0.2 rport 8502"),
      C("3 1 udp 1 198.51.100.20 30000 typ srflx raddr 10.0.0.2 rport 8503")};
  // The text "198..." sorts before "203...", although the 203 candidate comes first in the offer.
  EXPECT_EQ(predictionTarget(remote)->String(), "198.51.100.20");
  // Both bases at the target sweep, lower port first.
  auto got = predictedRemoteCandidatesWithHints(remote, {});
  const auto ports = Ports(got);
  EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 4),
            (std::vector<int>{29999, 30001, 40999, 41001}));
  // The base on port 30000 leads although it is last in the offer, so the first prediction carries
  // its foundation.
  EXPECT_EQ(got[0].foundation, "prediction-3");
}

// The first two rows fix the port limit at 1024. The last is a global IPv6 address, refused
// because predictions are IPv4 only.
TEST(PortPrediction, PublicEndpoint) {
  struct Case {
    const char* ip;
    uint16_t port;
    bool want;
  } cases[] = {
      {"203.0.113.7", 1024, true}, {"203.0.113.7", 1023, false}, {"10.0.0.1", 5000, false},
      {"100.64.0.1", 5000, false}, {"198.18.0.1", 5000, false},  {"127.0.0.1", 5000, false},
      {"0.1.2.3", 5000, false},    {"169.254.0.1", 5000, false}, {"2001:4860::1", 5000, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsPublicPredictionEndpoint(*base::ParseIP(c.ip), c.port), c.want) << c.ip;
  }
}

TEST(MappingHistory, MergesRecentMappings) {
  const base::WallTime t0 = base::FromUnix(1'800'000'000);
  const std::string host = "1 1 udp 2130706431 10.0.0.2 8501 typ host";
  const std::string m1 = "2 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 8501";
  // Differs from m1 in the related address, not in the mapped endpoint.
  const std::string m2 = "3 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 10.0.0.3 rport 8502";
  const std::string m3 = "4 1 udp 1694498815 203.0.113.7 40002 typ srflx raddr 10.0.0.2 rport 8501";
  mappingHistory h;
  EXPECT_EQ(h.observeAndMerge({host, m1}, t0), (std::vector<std::string>{host, m1}));
  // Same mapped endpoint, another base: its own key, so both are remembered.
  EXPECT_EQ(h.observeAndMerge({host, m2}, t0 + std::chrono::seconds(10)),
            (std::vector<std::string>{host, m2, m1}));
  // 31 seconds after m1 it is still merged, newest first; at 32 it is gone.
  EXPECT_EQ(h.observeAndMerge({host, m3}, t0 + std::chrono::seconds(31)),
            (std::vector<std::string>{host, m3, m2, m1}));
  // m1 was seen at t0 and is now 32 seconds old, while m2 is 22 and m3 is 1. The host line appears
  // because it is passed in again, not because it is remembered.
  EXPECT_EQ(h.observeAndMerge({host}, t0 + std::chrono::seconds(32)),
            (std::vector<std::string>{host, m3, m2}));
  // An observation from the future is dropped.
  EXPECT_EQ(h.observeAndMerge({host}, t0), (std::vector<std::string>{host}));
}

TEST(MappingHistory, CapsAtEightCandidates) {
  const base::WallTime t0 = base::FromUnix(1'800'000'000);
  // The index sets both foundation and port, so no two lines share a mapping.
  auto srflx = [](int i) {
    return std::to_string(i) + " 1 udp 1 203.0.113.7 " + std::to_string(40000 + i) +
           " typ srflx raddr 10.0.0.2 rport 8501";
  };
  mappingHistory h;
  std::vector<std::string> first;
  for (int i = 0; i < 4; ++i) first.push_back(srflx(i));
  h.observeAndMerge(first, t0);
  std::vector<std::string> six;
  for (int i = 10; i < 16; ++i) six.push_back(srflx(i));
  // Six new lines and four remembered ones would make ten, so two of the remembered ones are cut.
  EXPECT_EQ(h.observeAndMerge(six, t0).size(), 8u);
  std::vector<std::string> eight;
  for (int i = 20; i < 28; ++i) eight.push_back(srflx(i));
  // Eight new lines fill the cap by themselves and come back unchanged, so remembered mappings
  // never push out fresh ones.
  EXPECT_EQ(h.observeAndMerge(eight, t0), eight);
}

// Keeps records in memory. Handle stores whatever it is given, so the list stays empty below the
// level only if the logging side asks Enabled first; the debug flag can be flipped in the middle
// of a test.
class CaptureHandler final : public base::slog::Handler {
 public:
  bool debug = false;
  std::vector<std::pair<std::string, std::vector<base::slog::Attr>>> records;
  bool Enabled(base::slog::Level l) const override {
    return debug || l >= base::slog::Level::kInfo;
  }
  void Handle(base::slog::Level, std::string_view m,
              const std::vector<base::slog::Attr>& a) override {
    records.emplace_back(std::string(m), a);
  }
};

TEST(Trace, PhaseRecordsOnlyAtDebug) {
  auto capture = std::make_shared<CaptureHandler>();
  auto previous = base::slog::SetDefault(capture);
  traceICE("admin", 0, "gather-start", "remaining_ms",
           remainingMillis(base::Context::Background()));
  // traceICE has run, but with debug off nothing may reach the handler.
  EXPECT_TRUE(capture->records.empty());
  capture->debug = true;
  traceICE("admin", 2, "selected-pair", "local", "10.0.0.2:8501", "remote", "[3fff::1]:9000",
           "changed", true);
  // The earlier handler goes back before the ASSERT below, which returns on failure and would
  // otherwise leave this one installed for later tests.
  base::slog::SetDefault(previous);
  ASSERT_EQ(capture->records.size(), 1u);
  EXPECT_EQ(capture->records[0].first, "ice_path_phase");
  using base::slog::Attr;
  // Role, round and phase come first, then the caller's pairs in call order. The int round is
  // stored as int64_t, and the bool stays a bool.
  EXPECT_EQ(capture->records[0].second,
            (std::vector<Attr>{{"role", std::string("admin")},
                               {"round", int64_t{2}},
                               {"phase", std::string("selected-pair")},
                               {"local", std::string("10.0.0.2:8501")},
                               {"remote", std::string("[3fff::1]:9000")},
                               {"changed", true}}));
  // A context without a deadline reports -1, which cannot be mistaken for a deadline with no time
  // left.
  EXPECT_EQ(remainingMillis(base::Context::Background()), -1);
}

}  // namespace
}  // namespace quarrix::transport::icequic
