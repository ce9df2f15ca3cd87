/*
 * Checks the rules for signalling data from the outside in: capability labels, options, address
 * classes, offers and bindings, the encoded records, and the negotiation scope. The larger tests
 * are tables whose rows carry the exact expected error, with an empty one for rows that must pass.
 * GoodOffer builds an offer that passes against TestBinding at the fixed time kNow, and each offer
 * row then alters a fresh copy. FakeSignaling stands in for the session, with a plain hash as its
 * exporter so that scopes can be compared between calls.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/codec/codec.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/icequic/icequic.h"

namespace quarrix::transport::icequic {
namespace {

// Dereferences the result unchecked, so it is only for literals that parse.
base::IP IP(std::string_view s) { return *base::ParseIP(s); }

// The highest known version wins wherever its label stands in the list. Labels match exactly: a
// capital V or a trailing space leaves version 0, no path.
TEST(Versions, FromCapabilities) {
  struct Case {
    std::vector<std::string> labels;
    uint16_t want;
  } cases[] = {
      {{"quarrix-authenticated-ice-quic/v1", "quarrix-authenticated-ice-quic/v3"}, 3},
      {{"x", "quarrix-authenticated-ice-quic/v2", "quarrix-authenticated-ice-quic/v1"}, 2},
      {{"quarrix-authenticated-ice-quic/v1"}, 1},
      {{}, 0},
      {{"quarrix-authenticated-ice-quic/V3"}, 0},
      {{"quarrix-authenticated-ice-quic/v3 "}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionForCapabilities(c.labels), c.want);
}

// The rows try both edges of the port range and the values just outside. The two STUN messages
// separate form from address: a wrong scheme, port, transport or user part gives uri, while a
// well-formed server with a host name, an IPv6 address or an IPv4 address of a refused class gives
// addr.
TEST(Options, Validate) {
  const std::string port = "ICE local UDP port must be zero or 8501-8599";
  const std::string uri =
      "STUN must be stun:LITERAL_IP:UNPRIVILEGED_PORT over UDP; TURN is not enabled";
  const std::string addr =
      "STUN address must be a unicast IPv4 literal IP; native IPv6 uses host candidates";
  struct Case {
    Options opts;
    std::string err;  // empty: passes
  } cases[] = {
      {{.LocalPort = 8500}, port},
      {{.LocalPort = 8600}, port},
      {{.LocalPort = 8501}, ""},
      {{.LocalPort = 8599}, ""},
      {{.LocalPort = 0}, ""},
      {{.Version = 4}, "unsupported ICE path version"},
      {{.Version = 0, .STUN = {"stun:192.0.2.1:3478"}}, ""},
      {{.STUN = {"stun:192.0.2.1"}}, ""},
      {{.STUN = {"stun:192.0.2.1:3478?transport=udp"}}, ""},
      {{.STUN = {"stun:192.0.2.1:3478?transport=tcp"}}, uri},
      {{.STUN = {"stun:192.0.2.1:80"}}, uri},
      {{.STUN = {"stun:192.0.2.1:65536"}}, uri},
      {{.STUN = {"turn:192.0.2.1:3478"}}, uri},
      {{.STUN = {"stuns:192.0.2.1:3478"}}, uri},
      {{.STUN = {"stun:user:pw@192.0.2.1:3478"}}, uri},
      {{.STUN = {"stun:[2001:db8::1]:3478"}}, addr},
      {{.STUN = {"stun:stun.example.net:3478"}}, addr},
      {{.STUN = {"stun:127.0.0.1:3478"}}, addr},
      {{.STUN = {"stun:127.0.0.1:3478"}, .IncludeLoopback = true}, ""},
      {{.STUN = {"stun:198.18.0.1:3478"}}, addr},
      {{.STUN = {"stun:192.0.2.1:3478", "stun:192.0.2.2:3478", "stun:192.0.2.3:3478"}},
       "at most two explicit STUN servers are allowed"},
  };
  // STUN[0] may be used as the row's label only when a server is given, hence the empty() test in
  // both messages.
  for (const auto& c : cases) {
    auto got = ValidateOptions(c.opts);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(got) << (c.opts.STUN.empty() ? "" : c.opts.STUN[0]) << ": "
                       << got.error().Message();
    } else {
      ASSERT_FALSE(got) << (c.opts.STUN.empty() ? "" : c.opts.STUN[0]);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // The servers keep their order. The second has no port and gets 3478 in its address, while its
  // uri stays as it was written.
  auto two = ValidateOptions({.STUN = {"stun:192.0.2.9:3479", "stun:192.0.2.1"}});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].address.String(), "192.0.2.9:3479");
  EXPECT_EQ((*two)[1].address.String(), "192.0.2.1:3478");
  EXPECT_EQ((*two)[1].uri, "stun:192.0.2.1");
}

TEST(AddressClasses, Table) {
  struct Case {
    const char* ip;
    // The columns stand in the order of the seven checks in the loop below; those ending in lo are
    // the ones with loopback included.
    bool allowed, allowed_lo, usable_stun, cand_v1, cand_v2, cand_v2_lo, usable_v2;
  } cases[] = {
      {"192.0.2.1", true, true, true, true, true, true, true},
      {"10.1.2.3", true, true, true, true, true, true, true},
      {"100.64.1.1", true, true, true, true, true, true, true},
      {"198.18.0.1", true, true, false, true, true, true, false},
      {"127.0.0.1", false, true, false, false, false, true, false},
      {"0.0.0.0", false, false, false, false, false, false, false},
      {"224.0.0.1", false, false, false, false, false, false, false},
      {"169.254.1.1", false, false, false, false, false, false, false},
      {"255.255.255.255", false, false, false, false, false, false, false},
      {"3fff::1", false, false, false, false, true, true, true},
      // Inside 2000::/3 but outside 2001::/32 (which is 2001:0000::/32).
      {"2001:db8::1", false, false, false, false, true, true, true},
      {"2001:0:4136:e378::1", false, false, false, false, false, false, false},
      {"2002:c000:201::1", false, false, false, false, false, false, false},
      {"fd00::1", false, false, false, false, false, false, false},
      {"fe80::1", false, false, false, false, false, false, false},
      {"::1", false, false, false, false, false, true, false},
      {"::ffff:192.0.2.1", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const base::IP ip = IP(c.ip);
    EXPECT_EQ(allowedIP(ip, false), c.allowed) << c.ip;
    EXPECT_EQ(allowedIP(ip, true), c.allowed_lo) << c.ip;
    EXPECT_EQ(usableCandidateIP(ip, false), c.usable_stun) << c.ip;
    EXPECT_EQ(allowedCandidateIP(ip, {.Version = 1}), c.cand_v1) << c.ip;
    EXPECT_EQ(allowedCandidateIP(ip, {.Version = 2}), c.cand_v2) << c.ip;
    EXPECT_EQ(allowedCandidateIP(ip, {.Version = 2, .IncludeLoopback = true}), c.cand_v2_lo)
        << c.ip;
    EXPECT_EQ(usableIP(ip, {.Version = 2}), c.usable_v2) << c.ip;
  }
  // Addresses from the network layer are unmapped before the tests.
  EXPECT_TRUE(allowedIP(Unmap(IP("::ffff:192.0.2.1")), false));
}

// A fixed clock keeps the expiry rows exact to the second.
const base::WallTime kNow = base::FromUnix(1'800'000'000);

// The agent's digits mix lower and upper case, so the tests pass only if both count as hex.
Binding TestBinding() {
  return {"0123456789abcdef0123456789abcdef", "fedcba9876543210FEDCBA9876543210",
          "00112233445566778899aabbccddeeff"};
}

// The ufrag of 4 bytes and the password of 22 sit right at their lower limits, so taking one
// character off the password is enough to fail. The expiry, 45 seconds after kNow, is inside the
// 60 allowed.
Offer GoodOffer(uint16_t version = 1) {
  Offer o;
  o.Version = version;
  o.Binding = TestBinding();
  o.Role = "agent";
  o.Expires = base::UnixSeconds(kNow) + 45;
  o.Generation = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  o.Ufrag = "ufra";
  o.Password = std::string(22, 'p');
  o.Candidates = {"1 1 udp 2130706431 192.0.2.1 8501 typ host"};
  return o;
}

// The expected message also tells which stage refused the offer, as Validate checks the round
// first, then the bounds, then the candidates one by one.
TEST(Offer, Validate) {
  const std::string bounds = "ICE offer has invalid identity/session/role/expiry/credential bounds";
  const std::string round = "ICE discovery round is invalid or out of order";
  const std::string dup = "ICE candidate exceeds bounds or is duplicated";
  const std::string violates =
      "ICE candidate violates path version, IP family or UDP host/srflx bounds";
  const int64_t now = base::UnixSeconds(kNow);
  // Makes a change that leaves one candidate text in the offer. The inner lambda holds its own
  // copy of the text, so it stays valid after cand returns.
  auto cand = [](std::string text) { return [text](Offer& o) { o.Candidates = {text}; }; };
  struct Case {
    std::string name;
    std::function<void(Offer&)> change;
    // Left empty, the version is 0 and counts as 1, which matches the version of GoodOffer.
    Options opts;
    std::string err;
  } cases[] = {
      {"good", [](Offer&) {}, {.Version = 1}, ""},
      {"version 0 option counts as 1", [](Offer&) {}, {}, ""},
      {"expires now", [&](Offer& o) { o.Expires = now; }, {}, bounds},
      {"expires now+60", [&](Offer& o) { o.Expires = now + 60; }, {}, ""},
      {"expires now+61", [&](Offer& o) { o.Expires = now + 61; }, {}, bounds},
      {"v1 with round", [](Offer& o) { o.Round = 1; }, {}, round},
      {"v2 with round",
       [](Offer& o) {
         // The version agrees with the options, so the round alone is at fault.
         o.Version = 2;
         o.Round = 1;
       },
       {.Version = 2},
       round},
      {"v3 round 2 in round 1",
       [](Offer& o) {
         // Round 2 is within 1 to 3 but is not the round in progress.
         o.Version = 3;
         o.Round = 2;
       },
       {.Version = 3, .round = 1},
       round},
      {"v3 round 0", [](Offer& o) { o.Version = 3; }, {.Version = 3, .round = 0}, round},
      {"v3 in round",
       [](Offer& o) {
         // The same offer as in the round 1 case passes once opts.round is 2 as well.
         o.Version = 3;
         o.Round = 2;
       },
       {.Version = 3, .round = 2},
       ""},
      {"version differs from options", [](Offer& o) { o.Version = 2; }, {.Version = 1}, bounds},
      {"role", [](Offer& o) { o.Role = "admin"; }, {}, bounds},
      {"binding field", [](Offer& o) { o.Binding.Session[0] = '1'; }, {}, bounds},
      {"generation short", [](Offer& o) { o.Generation.pop_back(); }, {}, bounds},
      {"generation not hex", [](Offer& o) { o.Generation[0] = 'g'; }, {}, bounds},
      {"9 candidates",
       [](Offer& o) {
         // Nine is one more than kMaxCandidates. Each text has its own priority, so the count is
         // what fails and not the duplicate rule.
         o.Candidates.clear();
         for (int i = 0; i < 9; ++i)
           o.Candidates.push_back("1 1 udp " + std::to_string(i + 1) + " 192.0.2.1 8501 typ host");
       },
       {},
       bounds},
      {"no candidates", [](Offer& o) { o.Candidates.clear(); }, {}, bounds},
      {"ufrag 3 bytes", [](Offer& o) { o.Ufrag = "abc"; }, {}, bounds},
      {"password 21 bytes", [](Offer& o) { o.Password.pop_back(); }, {}, bounds},
      {"password with space", [](Offer& o) { o.Password[3] = ' '; }, {}, bounds},
      {"ufrag with NUL", [](Offer& o) { o.Ufrag[1] = '\0'; }, {}, bounds},
      {"duplicate text", [](Offer& o) { o.Candidates.push_back(o.Candidates[0]); }, {}, dup},
      {"differs in priority",
       [](Offer& o) { o.Candidates.push_back("1 1 udp 2130706430 192.0.2.1 8501 typ host"); },
       {},
       ""},
      {"513 bytes",
       [](Offer& o) { o.Candidates = {o.Candidates[0] + " x " + std::string(512, 'y')}; },
       {},
       dup},
      {"unparsable", cand("nonsense"), {}, "invalid ICE candidate: candidate has too few fields"},
      {"v6 host in v1", cand("1 1 udp 1 3fff::1 9000 typ host"), {}, violates},
      {"v6 host in v2",
       [](Offer& o) {
         // The text that the row above refuses in version 1 is accepted in version 2.
         o.Version = 2;
         o.Candidates = {"1 1 udp 1 3fff::1 9000 typ host"};
       },
       {.Version = 2},
       ""},
      {"v6 srflx in v2",
       [](Offer& o) {
         // The address passes as a host candidate in the row above; here the server-reflexive type
         // is what rules it out.
         o.Version = 2;
         o.Candidates = {"1 1 udp 1 3fff::1 9000 typ srflx raddr 3fff::2 rport 9000"};
       },
       {.Version = 2},
       violates},
      {"port 1023", cand("1 1 udp 1 192.0.2.1 1023 typ host"), {}, violates},
      {"component 2", cand("1 2 udp 1 192.0.2.1 9000 typ host"), {}, violates},
      {"relay",
       cand("1 1 udp 1 192.0.2.1 9000 typ relay raddr 192.0.2.2 rport 9000"),
       {},
       violates},
      {"prflx", cand("1 1 udp 1 192.0.2.1 9000 typ prflx"), {}, violates},
      {"tcp", cand("1 1 tcp 1 192.0.2.1 9000 typ host"), {}, violates},
      {"name", cand("1 1 udp 1 host.local 9000 typ host"), {}, violates},
      {"teredo",
       [](Offer& o) {
         // This and the next four rows use version 2 and host candidates, where IPv6 is open in
         // principle, so each refusal comes from the class of the address.
         o.Version = 2;
         o.Candidates = {"1 1 udp 1 2001:0:4136:e378::1 9000 typ host"};
       },
       {.Version = 2},
       violates},
      {"6to4",
       [](Offer& o) {
         o.Version = 2;
         o.Candidates = {"1 1 udp 1 2002:c000:201::1 9000 typ host"};
       },
       {.Version = 2},
       violates},
      {"fd00::1",
       [](Offer& o) {
         o.Version = 2;
         o.Candidates = {"1 1 udp 1 fd00::1 9000 typ host"};
       },
       {.Version = 2},
       violates},
      {"fe80::1",
       [](Offer& o) {
         o.Version = 2;
         o.Candidates = {"1 1 udp 1 fe80::1 9000 typ host"};
       },
       {.Version = 2},
       violates},
      {"mapped",
       [](Offer& o) {
         o.Version = 2;
         o.Candidates = {"1 1 udp 1 ::ffff:192.0.2.1 9000 typ host"};
       },
       {.Version = 2},
       violates},
      {"169.254.1.1", cand("1 1 udp 1 169.254.1.1 9000 typ host"), {}, violates},
      {"0.0.0.0", cand("1 1 udp 1 0.0.0.0 9000 typ host"), {}, violates},
      {"192.168.1.10", cand("1 1 udp 1 192.168.1.10 9000 typ host"), {}, ""},
      {"100.64.1.1", cand("1 1 udp 1 100.64.1.1 9000 typ srflx raddr 10.0.0.1 rport 8501"), {}, ""},
      {"198.18.0.1 passes here", cand("1 1 udp 1 198.18.0.1 9000 typ host"), {}, ""},
  };
  for (const auto& c : cases) {
    // A new offer for each row keeps one change from reaching the next.
    Offer o = GoodOffer();
    c.change(o);
    auto got = o.Validate(TestBinding(), "agent", c.opts, kNow);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
  // Refused on two counts: the expected binding has equal ends, and the offer carries a different
  // one.
  Binding same = TestBinding();
  same.Agent = same.Admin;
  EXPECT_FALSE(GoodOffer().Validate(same, "agent", {}, kNow));
  auto two = GoodOffer();
  two.Candidates.push_back("2 1 udp 5 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 8501");
  auto parsed = two.Validate(TestBinding(), "agent", {}, kNow);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1].Endpoint(), "203.0.113.7:40000");
}

TEST(Binding, Valid) {
  EXPECT_TRUE(TestBinding().valid());
  // The changes give a 31-digit value, a character that is not hex, a 33-digit value and two equal
  // ends.
  for (auto change : std::vector<std::function<void(Binding&)>>{
           [](Binding& b) { b.Admin.pop_back(); },
           [](Binding& b) { b.Agent[0] = 'z'; },
           [](Binding& b) { b.Session += "0"; },
           [](Binding& b) { b.Agent = b.Admin; },
       }) {
    Binding b = TestBinding();
    change(b);
    EXPECT_FALSE(b.valid());
  }
}

// Equality after a round trip covers every field. An offer that was left out must come back as
// absent, not as an empty Offer.
TEST(Records, RoundTripAndOmitEmpty) {
  offerReply reply{.Version = 1, .Reason = "path-unavailable"};
  auto bytes = codec::Marshal(reply);
  ASSERT_TRUE(bytes);
  offerReply back;
  ASSERT_TRUE(codec::Unmarshal(*bytes, back));
  EXPECT_EQ(back, reply);
  EXPECT_FALSE(back.Offer);

  // The round is held twice, in the reply and in the offer inside it. GoodOffer leaves its own at
  // zero, so it is set by hand.
  offerReply with{.Version = 3, .Offer = GoodOffer(3), .Round = 2};
  with.Offer->Round = 2;
  bytes = codec::Marshal(with);
  ASSERT_TRUE(bytes);
  offerReply back2;
  ASSERT_TRUE(codec::Unmarshal(*bytes, back2));
  EXPECT_EQ(back2, with);

  // Round is left out at zero, so versions 1 and 2 carry three keys.
  status st{.Version = 1, .Ready = true};
  bytes = codec::Marshal(st);
  ASSERT_TRUE(bytes);
  // The header byte of a small CBOR map is 0xa0 plus the number of entries. Version and ready are
  // written; the empty reason and the zero round are omitted.
  EXPECT_EQ((*bytes)[0], 0xa2);  // map of two entries
  discoveryAck ack{.Version = 3, .Round = 1, .Phase = "probe", .Connected = true};
  bytes = codec::Marshal(ack);
  ASSERT_TRUE(bytes);
  // None of the ack's four fields is marked to be omitted when empty, so the count stays at four
  // whatever they hold.
  EXPECT_EQ((*bytes)[0], 0xa4);
}

// A signalling connection whose exporter hashes label and context.
class FakeSignaling final : public Signaling {
 public:
  session::TLSState state;
  FakeSignaling() {
    // Together these values pass as a fresh hybrid session; a test can spoil one of them through
    // the public state member.
    state = {.HandshakeComplete = true,
             .Version = session::kTLS13,
             .Group = std::string(session::kHybridGroup),
             .DidResume = false,
             .NegotiatedProtocol = std::string(session::kApplicationProtocol)};
    // The zero byte keeps label and context apart: without it, "ab" with "c" would hash like "a"
    // with "bc". A SHA-256 digest has 32 bytes, so n must not exceed 32, which is just what
    // negotiationScope asks for.
    state.ExportKeyingMaterial = [](std::string_view label, base::ByteView ctx, size_t n) {
      tls::cryptoutil::Sha256Hasher h;
      h.Update(label).UpdateByte(0).Update(ctx);
      auto d = h.Final();
      return base::Result<base::Bytes>(base::Bytes(d.begin(), d.begin() + n));
    };
  }
  session::TLSState ConnectionState() const override { return state; }
  // The stream operations only complete the interface, since negotiationScope calls nothing but
  // ConnectionState.
  base::Result<size_t> Read(base::MutableByteView) override { return base::ErrEOF; }
  base::Result<size_t> Write(base::ByteView b) override { return b.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(std::optional<base::MonoTime>) override { return base::Ok(); }
  base::Status SetWriteDeadline(std::optional<base::MonoTime>) override { return base::Ok(); }
};

// Equal inputs must give equal scopes, and a small change in either offer must give another one.
TEST(NegotiationScope, BoundToSessionAndBothOffers) {
  FakeSignaling sig;
  Offer admin = GoodOffer();
  admin.Role = "admin";
  const Offer agent = GoodOffer();
  auto s1 = negotiationScope(sig, admin, agent);
  ASSERT_TRUE(s1) << s1.error().Message();
  EXPECT_EQ(s1->size(), 64u);
  EXPECT_EQ(*s1, *negotiationScope(sig, admin, agent));

  // Only the candidate's priority differs, by one.
  Offer changed = agent;
  changed.Candidates[0] = "1 1 udp 2130706430 192.0.2.1 8501 typ host";
  EXPECT_NE(*s1, *negotiationScope(sig, admin, changed));
  changed = admin;
  changed.Expires += 1;
  EXPECT_NE(*s1, *negotiationScope(sig, changed, agent));
  EXPECT_NE(*s1, *negotiationScope(sig, agent, admin));  // the order of the offers counts

  // A difference in version and a difference in round alone are both refused with the same
  // message, before the session is looked at.
  Offer v2 = agent;
  v2.Version = 2;
  EXPECT_EQ(negotiationScope(sig, admin, v2).error().Message(), "ICE path versions disagree");
  Offer r = agent;
  r.Round = 1;
  EXPECT_EQ(negotiationScope(sig, admin, r).error().Message(), "ICE path versions disagree");

  // All other session values are still good, so the application protocol alone is enough to refuse
  // the session.
  sig.state.NegotiatedProtocol = "h2";
  EXPECT_EQ(negotiationScope(sig, admin, agent).error().Message(),
            "ICE signaling requires the original fresh hybrid endpoint session");
}

}  // namespace
}  // namespace quarrix::transport::icequic
