/*
 * Table-driven tests for address parsing, the text written back, address classes, prefix matching
 * and conversion to and from socket addresses. The two parsing tests pair an input with the text
 * it must print as. The later tests build their addresses through the same parsers, so a parsing
 * fault can surface there too. The tests share no state and may run in any order.
 */
#include "internal/base/ipaddr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "internal/base/sockaddr.h"

namespace quarrix::base {
namespace {

TEST(ParseIP, FormsAndTheirText) {
  struct Case {
    std::string in;
    std::string text;  // empty: refused
  };
  // "1:2:3:4:5:6:7::" shows that "::" may stand for one zero group on input although output spells
  // that group out. In "::ffff:a00:1" the groups hold bytes 0a 00 00 01, hence 10.0.0.1. The last
  // row passes its length, 7 + 1 + 4 = 12, because a plain literal would end at the NUL and become
  // a valid address.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"", ""},
      {"01.2.3.4", ""},  // leading zero
      {"1.2.3", ""},
      {"256.1.1.1", ""},
      {"1.2.3.4%eth0", ""},  // zones are IPv6 only
      {"fe80::1%", ""},
      {" 1.2.3.4", ""},
      {"[::1]", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {"example.com", ""},
      {std::string("1.2.3.4\0junk", 12), ""},
  };
  for (const Case& c : cases) {
    auto ip = ParseIP(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    // ASSERT, not EXPECT, because the next check dereferences the result; a failure here ends the
    // test and leaves later rows unchecked.
    ASSERT_TRUE(ip.has_value()) << c.in << ": " << ip.error().Message();
    EXPECT_EQ(ip->String(), c.text) << c.in;
  }
  EXPECT_EQ(ParseIP("x").error().Message(), "invalid IP address \"x\"");
}

TEST(ParseIPPort, BracketsAndPorts) {
  struct Case {
    std::string in;
    std::string text;  // empty: refused
  };
  // 65535 is the largest value a uint16_t holds, so 65536 must be refused instead of wrapping to
  // 0. Port 0 is accepted while an empty port is not.
  const Case cases[] = {
      {"10.0.0.1:443", "10.0.0.1:443"},
      {"[fd00::1]:0", "[fd00::1]:0"},
      {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"10.0.0.1:65536", ""},
      {"10.0.0.1:", ""},
      {"10.0.0.1:+1", ""},
      {"10.0.0.1", ""},
      {"fd00::1:80", ""},     // IPv6 needs brackets
      {"[10.0.0.1]:80", ""},  // and IPv4 refuses them
      {"host.lan:80", ""},
  };
  for (const Case& c : cases) {
    auto ap = ParseIPPort(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(ap.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ap.has_value()) << c.in << ": " << ap.error().Message();
    EXPECT_EQ(ap->String(), c.text) << c.in;
  }
}

TEST(IP, Classes) {
  struct Case {
    std::string ip;
    bool loopback, priv, link_local, global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false},
      {"127.255.0.9", true, false, false, false},
      {"::1", true, false, false, false},
      {"10.1.2.3", false, true, false, true},
      {"172.16.0.1", false, true, false, true},
      {"172.31.255.255", false, true, false, true},
      {"172.32.0.1", false, false, false, true},
      {"192.168.1.1", false, true, false, true},
      {"fc00::1", false, true, false, true},
      {"fdff::1", false, true, false, true},
      {"fe00::1", false, false, false, true},
      {"169.254.1.1", false, false, true, false},
      {"fe80::1", false, false, true, false},
      {"febf::1", false, false, true, false},
      {"8.8.8.8", false, false, false, true},
      {"224.0.0.1", false, false, false, false},
      {"ff02::1", false, false, false, false},
      {"255.255.255.255", false, false, false, false},
      {"0.0.0.0", false, false, false, false},
      {"::", false, false, false, false},
      {"::ffff:192.168.0.1", false, true, false, true},  // classified as IPv4
  };
  for (const Case& c : cases) {
    IP ip = ParseIP(c.ip).value();
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.link_local) << c.ip;
    EXPECT_EQ(ip.IsGlobalUnicast(), c.global) << c.ip;
  }
  EXPECT_TRUE(ParseIP("::ffff:1.2.3.4")->Is4In6());
  // The last four bytes match the row above, but without the ffff group before them this is an
  // ordinary IPv6 address.
  EXPECT_FALSE(ParseIP("::1.2.3.4")->Is4In6());
  // An invalid address belongs to none of the excluded classes, yet that must not make it global.
  EXPECT_FALSE(IP().IsGlobalUnicast());
}

TEST(IPPrefix, Contains) {
  struct Case {
    std::string prefix;
    int bits;
    std::string ip;
    bool in;
  };
  // The prefixes carry host bits, which must not affect the match. With 12 bits the second byte
  // counts by its upper four: 16 and 31 both have 0001 there, 32 has 0010. Zero bits match another
  // IPv4 address whatever its bytes.
  const Case cases[] = {
      {"192.168.1.7", 24, "192.168.1.200", true},
      {"192.168.1.7", 24, "192.168.2.1", false},
      {"172.16.5.1", 12, "172.31.0.1", true},
      {"172.16.5.1", 12, "172.32.0.1", false},
      {"10.0.0.1", 32, "10.0.0.1", true},
      {"10.0.0.1", 32, "10.0.0.2", false},
      {"10.0.0.1", 0, "8.8.8.8", true},
      {"fd00::2", 64, "fd00::abcd", true},
      {"fd00::2", 64, "fd00:0:0:1::1", false},
      {"127.0.0.1", 8, "::ffff:127.0.0.1", false},  // families differ
      {"::1", 128, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    IPPrefix p{ParseIP(c.prefix).value(), c.bits};
    EXPECT_EQ(p.Contains(ParseIP(c.ip).value()), c.in) << c.prefix << "/" << c.bits << " " << c.ip;
  }
}

TEST(Sockaddr, RoundTripKeepsFamilyAddressAndPort) {
  for (const char* text :
       {"192.0.2.7:443", "[2001:db8::5]:8443", "[::ffff:192.0.2.7]:1", "0.0.0.0:0"}) {
    const IPPort a = ParseIPPort(text).value();
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(a, ss);
    EXPECT_EQ(len, a.ip.Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << text;
    EXPECT_EQ(ss.ss_family, a.ip.Is4() ? AF_INET : AF_INET6) << text;
    const IPPort back = FromSockaddr(ss);
    EXPECT_EQ(back.String(), a.String()) << text;
  }
}

}  // namespace
}  // namespace quarrix::base
