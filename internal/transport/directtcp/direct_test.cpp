/*
 * Pins down which direct TCP addresses are admissible, when an offer is accepted, how an offer
 * looks in CBOR and which addresses count as on the local link. Offer cases start from one valid
 * offer, edit it and compare the exact message, so they show the order of the checks as well as
 * their outcome. Link cases run against a fixed interface table; only the last test looks at the
 * real machine, and it relies on nothing there but loopback.
 */
#include "internal/transport/directtcp/direct.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"

namespace quarrix::transport::directtcp {
namespace {

using namespace std::chrono_literals;

// Messages are compared whole, so a new wording in the implementation has to be repeated here.
constexpr std::string_view kBadAddress =
    "direct TCP requires a literal private or loopback IP and a nonzero port";
constexpr std::string_view kBadBinding =
    "direct TCP offer has invalid identity binding or generation";
constexpr std::string_view kTooFar =
    "direct TCP offer expiry exceeds allowed lifetime; check device clocks";

// Success becomes the empty string, which lets one string comparison cover both outcomes.
std::string Msg(const base::Status& s) { return s ? "" : s.error().Message(); }

TEST(Address, Admissible) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"192.168.1.20:7443", true},   {"10.0.0.1:1", true},
      {"172.16.0.1:65535", true},    {"127.0.0.1:7443", true},
      {"[fd12:3456::9]:7443", true}, {"[::1]:7443", true},
      {"192.168.1.20:0", false},     {"[::ffff:192.168.1.20]:7443", false},
      {"8.8.8.8:443", false},        {"172.32.0.1:443", false},
      {"[2001:db8::1]:443", false},  {"[fe80::1%en0]:7443", false},
      {"[fd12::1%en0]:7443", false}, {"169.254.1.1:7443", false},
      {"agent.local:7443", false},   {"192.168.1.20", false},
      {"fd12::1:7443", false},       {"", false},
  };
  for (const Case& c : cases) {
    auto a = Address(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) {
      EXPECT_EQ(a.error().Message(), kBadAddress) << c.text;
    }
  }
  // The brackets belong to the host:port form only and are gone from the parsed IP.
  auto a = Address("[fd12:3456::9]:7443");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->port, 7443);
  EXPECT_EQ(a->ip.String(), "fd12:3456::9");
}

class OfferValidate : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'760'000'000;
  // A tenth of a second past kNow: whole seconds round it down.
  const base::WallTime now_ = base::FromUnix(kNow, 100'000'000);
  // Valid at now_, with 60 of the 120 allowed seconds left. Every call builds a new offer, so an
  // edit in one case cannot leak into the next.
  Offer Good() const {
    return Offer{.Address = "192.168.1.20:7443",
                 .AgentInstance = "agent-instance-1",
                 .AdminInstance = "admin-instance-1",
                 .ExpiresUnix = kNow + 60,
                 .Generation = "00112233445566778899aabbccddeeff"};
  }
  std::string Check(const Offer& o) const {
    return Msg(ValidateOffer(o, "agent-instance-1", "admin-instance-1", now_));
  }
};

TEST_F(OfferValidate, Expiry) {
  struct Case {
    int64_t expires;
    std::string_view want;
  };
  // An expiry equal to kNow is already past, and kNow + 120 is the last one accepted. The extremes
  // probe the arithmetic: INT64_MIN - kNow does not fit in 64 bits, so a plain subtraction could
  // not be relied on for the last case.
  const Case cases[] = {
      {kNow - 1, ErrDirectOfferExpired.Message()},
      {kNow, ErrDirectOfferExpired.Message()},
      {kNow + 1, ""},
      {kNow + 120, ""},
      {kNow + 121, kTooFar},
      {INT64_MAX, kTooFar},
      {INT64_MIN, ErrDirectOfferExpired.Message()},
  };
  for (const Case& c : cases) {
    Offer o = Good();
    o.ExpiresUnix = c.expires;
    EXPECT_EQ(Check(o), c.want) << c.expires;
  }
  // Callers recognise expiry by the error's identity, so that is checked apart from its text.
  Offer o = Good();
  o.ExpiresUnix = kNow;
  EXPECT_TRUE(base::Is(ValidateOffer(o, "agent-instance-1", "admin-instance-1", now_).error(),
                       ErrDirectOfferExpired));
}

TEST_F(OfferValidate, BindingAndGeneration) {
  struct Case {
    std::string name;
    std::function<void(Offer&)> edit;
    std::string_view want;
  };
  // Hex digits may be in either case, but instances must match exactly. Index 31 is the last of
  // the 32 digits, so a scan that stops early would miss the 'g'.
  const Case cases[] = {
      {"valid", [](Offer&) {}, ""},
      {"uppercase generation", [](Offer& o) { o.Generation = "00112233445566778899AABBCCDDEEFF"; },
       ""},
      {"31 digits", [](Offer& o) { o.Generation.pop_back(); }, kBadBinding},
      {"33 digits", [](Offer& o) { o.Generation += "0"; }, kBadBinding},
      {"not hex", [](Offer& o) { o.Generation[31] = 'g'; }, kBadBinding},
      {"empty generation", [](Offer& o) { o.Generation.clear(); }, kBadBinding},
      {"other agent", [](Offer& o) { o.AgentInstance = "agent-instance-2"; }, kBadBinding},
      {"other admin", [](Offer& o) { o.AdminInstance = "admin-instance-2"; }, kBadBinding},
      {"admin differs in case", [](Offer& o) { o.AdminInstance = "Admin-instance-1"; },
       kBadBinding},
      // The address is checked first, then the binding, then the expiry.
      {"public address and bad generation",
       [](Offer& o) {
         o.Address = "8.8.8.8:443";
         o.Generation = "x";
       },
       kBadAddress},
      {"bad generation and expired",
       [](Offer& o) {
         o.Generation = "x";
         o.ExpiresUnix = 0;
       },
       kBadBinding},
  };
  for (const Case& c : cases) {
    Offer o = Good();
    c.edit(o);
    EXPECT_EQ(Check(o), c.want) << c.name;
  }
}

TEST(OfferCBOR, AllKeysInOrder) {
  const Offer o{.Address = "10.0.0.5:7443",
                .AgentInstance = "agent-1",
                .AdminInstance = "admin-1",
                .ExpiresUnix = 1'700'000'000,
                .Generation = "00112233445566778899aabbccddeeff"};
  // a5 opens a CBOR map of five pairs with the keys 01 to 05. The address has 13 bytes, so its
  // text header is 60 + 0d = 6d; the 32 digits of the generation are too long for such a header,
  // so 78 is followed by the length, 20 in hex.
  const std::string hex =
      "a5"
      "016d"
      "31302e302e302e353a37343433"
      "0267"
      "6167656e742d31"
      "0367"
      "61646d696e2d31"
      "041a"
      "6553f100"
      "057820"
      "3030313132323333343435353636373738383939616162626363646465656666";
  auto enc = codec::Marshal(o);
  ASSERT_TRUE(enc.has_value()) << enc.error().Message();
  EXPECT_EQ(base::HexEncode(*enc), hex);
  Offer back;
  ASSERT_TRUE(codec::Unmarshal(base::HexDecode(hex).value(), back).has_value());
  EXPECT_EQ(back, o);

  // Empty fields are still written; a negative expiry is a negative integer.
  Offer empty;
  empty.ExpiresUnix = -1;
  // CBOR stores a negative integer as -1 - n, so -1 has n = 0 and takes the single byte 20.
  EXPECT_EQ(base::HexEncode(codec::Marshal(empty).value()),
            "a5"
            "0160"
            "0260"
            "0360"
            "0420"
            "0560");
}

base::IPPrefix P(std::string_view ip, int bits) { return {base::ParseIP(ip).value(), bits}; }

TEST(OnLink, AgainstInterfaceTable) {
  const std::vector<base::NetInterface> table = {
      {"lo", 1, true, true, {P("127.0.0.1", 8), P("::1", 128)}},
      {"eth0", 2, true, false, {P("192.168.1.7", 24), P("fd00:1::7", 64)}},
      {"eth1", 3, false, false, {P("10.9.0.1", 16)}},  // down
  };
  struct Case {
    std::string text;
    bool on_link;
  };
  const Case cases[] = {
      {"127.0.0.1:7443", true},
      {"127.8.9.10:7443", true},
      {"[::1]:7443", true},
      {"192.168.1.200:7443", true},
      {"[fd00:1::abcd]:7443", true},
      {"192.168.2.1:7443", false},
      {"[fd00:2::1]:7443", false},
      {"10.9.0.5:7443", false},    // only on a down interface
      {"192.168.1.200:0", false},  // not admissible
      {"[::ffff:192.168.1.200]:7443", false},
      {"agent.local:7443", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OnLinkIn(c.text, table), c.on_link) << c.text;
}

TEST(OnLink, LoopbackOnThisMachine) {
  EXPECT_TRUE(OnLink("127.0.0.1:7443"));
  EXPECT_FALSE(OnLink("8.8.8.8:443"));
}

}  // namespace
}  // namespace quarrix::transport::directtcp
