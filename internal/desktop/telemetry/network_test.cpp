// The network view: the owner's relay notes, the relay probe against the
// loopback relay, the device probe's output rules, and the refresh cycle with
// stand-in probes.
#include "internal/desktop/telemetry/network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/test_support.h"
#include "testing/network/relay.h"

namespace quarrix::desktop {

// Reaches into the app's telemetry so that a test can swap its probes and limits and see whether a
// cycle is running. The two setters take no lock, so the tests call them before they begin a
// refresh.
struct NetworkTestPeer {
  // Replaces the limits as a whole. A caller that names just one member, such as {.cycle = 1h},
  // leaves the others at the defaults of NetworkLimits.
  static void limits(App& a, NetworkLimits l) { a.telemetry().networkLimits = l; }
  static void probes(
      App& a,
      std::function<std::pair<NetworkNode, NetworkLink>(const base::Context&,
                                                        const DeviceConnection&)>
          relay,
      std::function<std::pair<NetworkNode, NetworkLink>(
          const base::Context&, const admincore::DeviceView&, const DeviceConnection&)>
          device) {
    a.telemetry().relayProbe = std::move(relay);
    a.telemetry().deviceProbe = std::move(device);
  }
  // A set networkCancel marks a running cycle. It is read under the core mutex, because a refresh
  // on another thread may be setting or clearing it.
  static bool running(App& a) {
    std::lock_guard l(a.core().mu);
    return a.telemetry().networkCancel.has_value();
  }
};

namespace {

using namespace std::chrono_literals;

// The half second tells two time formats apart: an owner note is expected with whole seconds,
// "10:00:00Z", while probe results and the view keep the fraction, "10:00:00.5Z".
const base::WallTime kNetNow = base::FromUnix(1797242400, 500000000);  // 2026-12-14T10:00:00.5Z
const std::string kNetRelay = "wss://relay.example/v1/connect";
const std::string kNetOther = "wss://other.example:8443/v1/connect";

// Works on a real configuration file under a temporary directory, so that a saved note can be
// compared both in memory and byte for byte on disk.
class NetworkNotesTest : public ::testing::Test {
 protected:
  // Writes the configuration first and then opens the app on it with a fixed clock. A failure
  // returns null, since ASSERT macros cannot be used in a function that returns a value; callers
  // check for null themselves.
  std::unique_ptr<App> Make(DesktopConfig cfg) {
    EXPECT_TRUE(CompilePatterns());
    EXPECT_TRUE(writeConfig(path, cfg));
    auto app = App::NewAppWith({.configPath = path, .now = [] { return kNetNow; }});
    EXPECT_TRUE(app) << app.error().Message();
    return app ? std::move(*app) : nullptr;
  }
  // Fills members that have nothing to do with notes, so that a save which dropped or reset one of
  // them shows up in a comparison. Two relays are configured: one at the top level, the other only
  // through a connection profile. Tests also call it again to build the expected result.
  static DesktopConfig Base() {
    DesktopConfig c = ValidConfig();
    c.RelayURL = kNetRelay;
    c.Route = "r0";
    c.TokenFile = "/t/token";
    DeviceConnection p = Profile("0123456789abcdef0123456789abcdef");
    p.RelayURL = kNetOther;
    c.Connections = {p};
    c.SelectedInstance = p.Instance;
    c.SessionIdleMinutes = 7;
    c.DeviceLabels["0123456789abcdef0123456789abcdef"] = {.Name = "web", .Remark = "rack 4"};
    return c;
  }
  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string path = dir / "desktop/config.json";
};

// All rows run against one app, so notes pile up from row to row. A saved row replaces just the
// note of its own relay, and a refused row must leave both the file and the configuration in
// memory as the row before left them.
TEST_F(NetworkNotesTest, SavingANote) {
  auto app = Make(Base());
  ASSERT_NE(app, nullptr);
  const std::string at = "2026-12-14T10:00:00Z";
  const std::string iface = "Owner note \u00b7 " + at;
  struct Case {
    // Compared with the configured URLs as written. Another letter case or a trailing slash makes
    // it a relay that is not configured, while a wrong scheme, user information or a missing host
    // is refused as an invalid URL.
    std::string relay;
    // Commas, spaces and line feeds separate addresses; a carriage return or a tab makes the text
    // invalid. Host names, unspecified and loopback addresses are refused, and one bad entry
    // refuses the whole text.
    std::string text;
    std::string error;                 // empty: saved
    std::vector<HostAddress> written;  // the note when saved
  } cases[] = {
      {kNetRelay,
       "203.0.113.9, 10.1.2.3\nfe80::1%en0  fd00::1",
       "",
       {{iface, "203.0.113.9", "public"},
        {iface, "10.1.2.3", "private"},
        {iface, "fe80::1%en0", "private"},
        {iface, "fd00::1", "private"}}},
      {kNetOther,
       "2001:DB8:0:0::7,,198.51.100.1, 198.51.100.1",
       "",
       {{iface, "2001:db8::7", "public"},
        {iface, "198.51.100.1", "public"},
        {iface, "198.51.100.1", "public"}}},
      // An empty text keeps a note without addresses.
      {kNetRelay, "", "", {}},
      {kNetRelay, "0.0.0.0", "invalid relay address note", {}},
      {kNetRelay, "::", "invalid relay address note", {}},
      {kNetRelay, "10.0.0.1 127.0.0.1", "invalid relay address note", {}},
      {kNetRelay, "::1", "invalid relay address note", {}},
      {kNetRelay, "relay.example", "invalid relay address note", {}},
      {kNetRelay, "10.0.0.1\r\n10.0.0.2", "invalid relay address note", {}},
      {kNetRelay, "10.0.0.1\t10.0.0.2", "invalid relay address note", {}},
      {"WSS://RELAY.EXAMPLE/v1/connect", "10.0.0.1", "relay not configured on this control", {}},
      {kNetRelay + "/", "10.0.0.1", "relay not configured on this control", {}},
      {"wss://relay.example/elsewhere", "10.0.0.1", "relay not configured on this control", {}},
      {"https://relay.example/v1/connect", "10.0.0.1", "invalid relay URL", {}},
      {"wss://me@relay.example/v1/connect", "10.0.0.1", "invalid relay URL", {}},
      {"wss:///v1/connect", "", "invalid relay URL", {}},
  };
  std::map<std::string, RelayNetworkNote> notes;
  for (const Case& c : cases) {
    // Taken before the call, so that a refusal can be shown to leave the file's bytes alone.
    const std::string before = ReadAll(path);
    base::Status s = app->telemetry().SetRelayNetworkAddresses(c.relay, c.text);
    DesktopConfig want = Base();
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.text << ": " << s.error().Message();
      // Keyed by relay, so the third row, with its empty text, overwrites the first row's four
      // addresses with an empty list while the note of the other relay stays.
      notes[c.relay] = {.Addresses = c.written, .RecordedAt = at};
      want.RelayNetworkNotes = notes;
      // Every other member as it was; the document ends with one line feed.
      EXPECT_EQ(ReadAll(path), encodeConfig(want) + "\n") << c.text;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().Message(), c.error) << c.text;
      EXPECT_EQ(ReadAll(path), before) << c.text;
      // A refused row still expects the notes that earlier rows saved.
      want.RelayNetworkNotes = notes;
    }
    EXPECT_EQ(app->core().GetConfig(), want) << c.text;
  }
}

TEST_F(NetworkNotesTest, AtMostSixteenAddressesInAnyMixOfSeparators) {
  auto app = Make(Base());
  ASSERT_NE(app, nullptr);
  std::string sixteen;
  // The loop starts at index 2 and takes fifteen separators, so each of the six forms occurs at
  // least twice, including those that put two separator characters side by side.
  const char* seps[] = {",", " ", "\n", ", ", " \n ", ",,"};
  for (int i = 1; i <= 16; i++) {
    if (i > 1) sixteen += seps[i % 6];
    sixteen += "192.0.2." + std::to_string(i);
  }
  // A leading line feed and a trailing space add no entry: the count stays at sixteen.
  ASSERT_TRUE(app->telemetry().SetRelayNetworkAddresses(kNetRelay, "\n" + sixteen + " "));
  EXPECT_EQ(app->core().GetConfig().RelayNetworkNotes.at(kNetRelay).Addresses.size(), 16u);
  const std::string before = ReadAll(path);
  base::Status s = app->telemetry().SetRelayNetworkAddresses(kNetRelay, sixteen + ",192.0.2.17");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "maximum 16 relay address notes");
  EXPECT_EQ(ReadAll(path), before);
  // Refused before the main lock: a holder of it does not delay the answer.
  std::lock_guard held(AppTestPeer::main(*app));
  // Both calls run on the thread that holds the lock, so they have to be settled by the checks on
  // the text and the URL alone. Moving those checks behind the lock would break this.
  EXPECT_FALSE(app->telemetry().SetRelayNetworkAddresses(kNetRelay, sixteen + " 192.0.2.17"));
  EXPECT_FALSE(app->telemetry().SetRelayNetworkAddresses("wss:/x", ""));
}

TEST_F(NetworkNotesTest, TheLimitCountsTheLineFeed) {
  // Padding that brings the document with the note to exactly n bytes.
  auto padded = [](size_t n) {
    // Holds the configuration without the note. The note goes only into the copies that are
    // measured, because the test adds it later through the app and wants the size after that.
    DesktopConfig c = Base();
    RelayNetworkNote note;
    note.RecordedAt = "2026-12-14T10:00:00Z";
    note.Addresses = {{"Owner note \u00b7 2026-12-14T10:00:00Z", "192.0.2.1", "public"}};
    for (int i = 0;; i++) {
      DesktopConfig probe = c;
      probe.RelayNetworkNotes[kNetRelay] = note;
      const size_t size = encodeConfig(probe).size();
      // The size is that of the encoded text without its final line feed, which the file adds on
      // top.
      if (size == n) return c;
      std::string key = "label-" + std::to_string(i);
      DeviceLabel& l = c.DeviceLabels[key];
      // Cannot wrap below zero once the first measurement fits, because each pass ends with a
      // document of at most n bytes.
      const size_t room = n - size;
      // Too little room is left for another label and its JSON punctuation. The default
      // configuration returned here has no labels, which the caller's assertion on DeviceLabels
      // catches.
      if (room < key.size() + 40) return DesktopConfig{};  // cannot hit n exactly
      // A first guess with 30 bytes set aside for punctuation. With 100 bytes of room and the key
      // "label-3" it takes 100 - 7 - 30 = 63 characters; the next step measures what that really
      // costs.
      l.Remark = std::string(std::min<size_t>(1000, room - key.size() - 30), 'x');
      DesktopConfig grown = c;
      grown.RelayNetworkNotes[kNetRelay] = note;
      const size_t now_size = encodeConfig(grown).size();
      if (now_size > n) {
        // Each 'x' is one byte in the encoded text, so cutting the excess lands exactly on n. If
        // the grown document is n + 12 bytes, the remark loses 12 characters and the next pass
        // returns.
        l.Remark.resize(l.Remark.size() - (now_size - n));
      }
    }
  };
  // With the line feed, the first size makes a file of exactly kMaxConfigBytes and is saved; the
  // second makes one byte more and is refused.
  for (auto [size, ok] : {std::pair{kMaxConfigBytes - 1, true}, {kMaxConfigBytes, false}}) {
    DesktopConfig cfg = padded(size);
    ASSERT_FALSE(cfg.DeviceLabels.empty());
    auto app = Make(cfg);
    ASSERT_NE(app, nullptr);
    const std::string before = ReadAll(path);
    base::Status s = app->telemetry().SetRelayNetworkAddresses(kNetRelay, "192.0.2.1");
    if (ok) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(ReadAll(path).size(), kMaxConfigBytes);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), "desktop configuration exceeds 64 KiB limit");
      EXPECT_EQ(ReadAll(path), before);
      // The configuration in memory must not take the note before the size has been accepted, or
      // it would differ from the file after a refusal.
      EXPECT_TRUE(app->core().GetConfig().RelayNetworkNotes.empty());
    }
  }
}

// One thread saves notes while the other saves settings, each twenty times. Both write the same
// document, so a save that wrote back an old copy of the other's part would lose a change.
TEST_F(NetworkNotesTest, ARacingSettingsSaveLosesNeitherChange) {
  auto app = Make(Base());
  ASSERT_NE(app, nullptr);
  constexpr int kRounds = 20;
  std::thread notes([&] {
    for (int i = 1; i <= kRounds; i++) {
      EXPECT_TRUE(app->telemetry().SetRelayNetworkAddresses(kNetRelay, "192.0.2." + std::to_string(i)));
    }
  });
  for (int i = 1; i <= kRounds; i++) {
    // The copy may be out of date by the time it is saved: a note recorded in between is missing
    // from it. The test passes only if saving settings does not put back the older notes, and
    // saving a note does not put back the older idle minutes.
    DesktopConfig next = app->core().GetConfig();
    next.SessionIdleMinutes = 100 + i;
    ASSERT_TRUE(app->core().SaveConfig(next));
  }
  notes.join();
  DesktopConfig loaded;
  ASSERT_TRUE(base::FromJSON(ReadAll(path), loaded));
  // Memory and disk must agree on the last value of each writer: 100 + 20 = 120 minutes and the
  // address 192.0.2.20.
  for (const DesktopConfig& c : {app->core().GetConfig(), loaded}) {
    EXPECT_EQ(c.SessionIdleMinutes, 100 + kRounds);
    EXPECT_EQ(c.RelayNetworkNotes.at(kNetRelay).Addresses.at(0).Address, "192.0.2.20");
  }
}

TEST(NetworkProbeTest, RelayIdentifiers) {
  DeviceConnection empty;
  // A literal value pins how the identifier is derived, so a change to the hashed fields or their
  // layout is noticed even if identifiers still differ from each other.
  EXPECT_EQ(networkRelayID(empty), "relay-96a296d224f285c6");
  DeviceConnection p = Profile("a");
  const std::string id = networkRelayID(p);
  // Instance, route and token file differ but the relay is the same, so the identifier must be the
  // same. This is what lets several devices share one relay node.
  DeviceConnection other = Profile("b", "db");
  other.Route = "r9";
  other.TokenFile = "/elsewhere";
  EXPECT_EQ(networkRelayID(other), id);
  // insert reports false for a value already present, so each changed connection must differ from
  // the original and also from the other changed ones.
  std::set<std::string> ids = {id};
  for (auto change : std::vector<std::function<void(DeviceConnection&)>>{
           [](DeviceConnection& c) { c.RelayURL += "x"; },
           [](DeviceConnection& c) { c.RelayCA = "/ca.pem"; },
           [](DeviceConnection& c) { c.RelayServerName = "relay"; },
           // The separator keeps the fields apart.
           [](DeviceConnection& c) {
             // Moves a character from the end of the URL into the CA field. If the URL ends in
             // "t", plain concatenation of the two fields would give the same text for both
             // connections.
             c.RelayURL.pop_back();
             c.RelayCA = "t";
           },
       }) {
    DeviceConnection c = p;
    change(c);
    EXPECT_TRUE(ids.insert(networkRelayID(c)).second);
  }
}

TEST(NetworkProbeTest, ProbeCommands) {
  // The rows cover a scheme other than https, user information, a query, a fragment, a missing
  // host, an empty text and a missing scheme.
  for (const char* bad :
       {"http://relay.example/x", "https://u@relay.example/x", "https://relay.example/x?y=1",
        "https://relay.example/x#f", "https:///x", "", "relay.example"}) {
    auto argv = networkProbeCommand(false, bad);
    ASSERT_FALSE(argv) << bad;
    EXPECT_EQ(argv.error().Message(), "invalid network observer");
  }
  // On this path the URL travels as an argument of its own after the script, so it needs no
  // quoting inside the script text.
  auto posix = networkProbeCommand(false, "https://relay.example:8443/quarrix-net/v1/address");
  ASSERT_TRUE(posix);
  ASSERT_EQ(posix->size(), 4u);
  EXPECT_EQ((*posix)[0], "python3");
  EXPECT_EQ((*posix)[1], "-c");
  EXPECT_EQ((*posix)[3], "https://relay.example:8443/quarrix-net/v1/address");
  // On Windows the URL is written into the script as a single-quoted PowerShell string, where a
  // quote is escaped by doubling it: it's becomes it''s. Left single, it would end the string
  // early.
  auto windows = networkProbeCommand(true, "https://relay.example/it's");
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->front(), "powershell.exe");
  EXPECT_NE(windows->back().find("$observer = 'https://relay.example/it''s'\n"), std::string::npos);
  EXPECT_LE(windows->back().size(), kHostScriptLimit + 200);
}

TEST(NetworkProbeTest, DeviceOutput) {
  const std::string long_name(100, 'n');
  // Has 130 rows, two more than are kept, all of them valid addresses, so that only the row limit
  // can explain a result of 128.
  std::string many = R"({"addresses":[)";
  for (int i = 0; i < 130; i++) {
    many += (i ? "," : "") + std::string(R"({"interface":"e","address":"10.0.0.)") +
            std::to_string(i % 250) + R"("})";
  }
  many += R"(],"state":"unknown"})";
  // Output that cannot be decoded puts the same error on the node and the link. Output that
  // decodes but reports no usable connection puts an error on the link alone, and the node keeps
  // its addresses.
  struct Case {
    std::string name;
    std::string output;
    std::string node_error;
    // A claim of "connected" counts only with a public address and a duration that is present, not
    // negative and below 60000 ms. Thus 59999.9 passes, while 60000 and -1 turn the state into
    // "unknown" and drop the address. A reported "unreachable" is kept.
    std::string link_state;
    std::string link_error;
    std::string public_ip;
    // Counts the rows that survive. In the first case four rows go in and two remain: the loopback
    // address and the text that is no address are dropped.
    size_t addresses;
  } cases[] = {
      {"connected",
       R"({"addresses":[{"interface":"eth0","address":"203.0.113.4","scope":"interface"},)"
       R"({"interface":"lo","address":"127.0.0.1","scope":"private"},)"
       R"({"interface":"x","address":"not-an-ip","scope":"public"},)"
       R"({"interface":"wlan","address":"10.0.0.9","scope":"public","extra":1}],)"
       R"("public_ip":"2001:DB8::1","duration_ms":12.5,"state":"connected","other":[1]})",
       "", "connected", "", "2001:db8::1", 2},
      {"just below the bound",
       R"({"public_ip":"192.0.2.1","duration_ms":59999.9,"state":"connected"})", "", "connected",
       "", "192.0.2.1", 0},
      {"bound", R"({"public_ip":"192.0.2.1","duration_ms":60000,"state":"connected"})", "",
       "unknown", "remote-https-probe-failed", "", 0},
      {"negative", R"({"public_ip":"192.0.2.1","duration_ms":-1,"state":"connected"})", "",
       "unknown", "remote-https-probe-failed", "", 0},
      {"no duration", R"({"public_ip":"192.0.2.1","state":"connected"})", "", "unknown",
       "remote-https-probe-failed", "", 0},
      {"no address", R"({"public_ip":"","duration_ms":3,"state":"connected"})", "", "unknown",
       "remote-https-probe-failed", "", 0},
      {"unreachable", R"({"addresses":[],"state":"unreachable","error":"https-probe-failed"})", "",
       "unreachable", "remote-https-probe-failed", "", 0},
      {"long interface",
       R"({"addresses":[{"interface":")" + long_name +
           R"(","address":"fe80::2","scope":"interface"}]})",
       "", "unknown", "remote-https-probe-failed", "", 1},
      {"first 128 rows", many, "", "unknown", "remote-https-probe-failed", "", 128},
      {"two values", R"({"state":"unknown"} {})", "invalid-collector-output", "unknown",
       "invalid-collector-output", "", 0},
      {"wrong type", R"({"addresses":"10.0.0.1"})", "invalid-collector-output", "unknown",
       "invalid-collector-output", "", 0},
      {"empty", "", "invalid-collector-output", "unknown", "invalid-collector-output", "", 0},
  };
  for (const Case& c : cases) {
    NetworkNode node;
    NetworkLink link{.State = "unknown"};
    decodeEndpointNetworkProbe(c.output, node, link);
    EXPECT_EQ(node.Error, c.node_error) << c.name;
    EXPECT_EQ(link.State, c.link_state) << c.name;
    EXPECT_EQ(link.Error, c.link_error) << c.name;
    EXPECT_EQ(node.PublicIP, c.public_ip) << c.name;
    EXPECT_EQ(link.ObservedIP, c.public_ip) << c.name;
    EXPECT_EQ(node.AddressSource, c.public_ip.empty() ? "" : "relay-egress-observation") << c.name;
    // The list is dereferenced for the undecodable cases too, so the decoder must set an empty
    // list there rather than leave it unset.
    EXPECT_EQ(node.Addresses->size(), c.addresses) << c.name;
  }
  NetworkNode node;
  NetworkLink link;
  decodeEndpointNetworkProbe(cases[0].output, node, link);
  const std::vector<HostAddress> want = {{"eth0", "203.0.113.4", "public"},
                                         {"wlan", "10.0.0.9", "private"}};
  EXPECT_EQ(*node.Addresses, want);
  EXPECT_EQ(link.DurationMS, 12.5);
  NetworkNode cut;
  // Index 7 is the "long interface" case, so a row inserted before it in the table has to move
  // this index. Its name of 100 characters is cut to 80.
  decodeEndpointNetworkProbe(cases[7].output, cut, link);
  EXPECT_EQ(cut.Addresses->at(0).Interface, std::string(80, 'n'));
  EXPECT_EQ(cut.Addresses->at(0).Scope, "private");
}

// The relay probe against the loopback relay, one case per answer.
TEST(NetworkProbeTest, RelayProbeAnswers) {
  TempDir dir;
  auto relay = testing::Relay::Start({});
  ASSERT_TRUE(relay) << relay.error().Message();
  const std::string ca = dir / "ca.pem";
  WriteMode(ca, (*relay)->CAPEM());
  // The probe verifies the loopback relay's certificate against the CA file written just above;
  // without RelayCA there would be nothing to tie that certificate to.
  DeviceConnection profile{.RelayURL = (*relay)->URL(), .RelayCA = ca};
  auto clock = [] { return kNetNow; };
  // Two leading spaces and the nine characters of the address make 11, and 245 more spaces bring
  // the body to 256 bytes, the largest accepted. One more space is refused, although trimming
  // would give the same address.
  const std::string padded = "  127.0.0.1" + std::string(256 - 11, ' ');
  // "unreachable" stands for a probe that got no final answer, by a redirect that is not followed
  // or by the deadline. "unknown" stands for an answer that was read but is of no use, such as a
  // 404 or a body that is no address.
  struct Case {
    std::string name;
    testing::RelayKnobs knobs;
    std::string state;
    std::string error;
    std::string observed;
    // Only the stall meets a short deadline: an answering relay never may.
    base::Duration deadline = 60s;
  } cases[] = {
      {"plain", {}, "connected", "", "127.0.0.1"},
      {"redirect",
       {.address_redirect = "https://elsewhere.example/"},
       "unreachable",
       "https-probe-failed",
       ""},
      {"not found", {.address_status = 404}, "unknown", "observer-http-404", ""},
      {"256 bytes", {.address_body = padded}, "connected", "", "127.0.0.1"},
      {"257 bytes", {.address_body = padded + " "}, "unknown", "invalid-observer-response", ""},
      {"not an address",
       {.address_body = "relay.example\n"},
       "unknown",
       "invalid-observer-address",
       ""},
      {"stalled", {.address_hold = true}, "unreachable", "https-probe-failed", "", 300ms},
  };
  for (const Case& c : cases) {
    (*relay)->SetKnobs(c.knobs);
    auto [node, link] = probeRelayHTTPS(base::Context::Background(), profile, clock, c.deadline);
    EXPECT_EQ(link.State, c.state) << c.name;
    EXPECT_EQ(link.Error, c.error) << c.name;
    EXPECT_EQ(link.ObservedIP, c.observed) << c.name;
    // A duration is reported only together with an observed address, so a failed probe carries no
    // timing that could be taken for a measurement.
    EXPECT_EQ(link.DurationMS.has_value(), !c.observed.empty()) << c.name;
    EXPECT_EQ(link.CheckedAt, "2026-12-14T10:00:00.5Z") << c.name;
    EXPECT_EQ(node.ID, networkRelayID(profile));
    EXPECT_EQ(node.Kind, "relay");
    EXPECT_EQ(node.Relay, profile.RelayURL);
    EXPECT_EQ(node.AddressSource, "tls-peer-address");
    EXPECT_TRUE(node.Error.empty());
    EXPECT_TRUE(node.PublicIP.empty()) << c.name;  // loopback is never public
    // An unreachable relay leaves no transport peer behind, even after a redirect, where a server
    // did answer. For the other states the peer of the connection is recorded even if the body was
    // refused.
    if (link.State == "unreachable") {
      EXPECT_TRUE(node.TransportPeerIP.empty()) << c.name;
      EXPECT_TRUE(node.Addresses->empty()) << c.name;
    } else {
      EXPECT_EQ(node.TransportPeerIP, "127.0.0.1") << c.name;
      const std::vector<HostAddress> peer = {{"transport-peer", "127.0.0.1", "transport"}};
      EXPECT_EQ(*node.Addresses, peer) << c.name;
      EXPECT_EQ(node.CheckedAt, link.CheckedAt);
    }
  }
  (*relay)->ReleaseAddress();

  // Failures before any request.
  WriteMode(dir / "empty.pem", "not a certificate\n");
  // These profiles fail before a request is sent: no URL, a scheme other than wss, and a CA file
  // that holds no certificate.
  struct Early {
    DeviceConnection profile;
    std::string error;
  } early[] = {
      {{}, "unsupported-relay-url"},
      {{.RelayURL = "https://127.0.0.1/v1/connect"}, "unsupported-relay-url"},
      {{.RelayURL = (*relay)->URL(), .RelayCA = dir / "empty.pem"},
       "relay-trust-config: relay CA file contains no usable certificate"},
  };
  for (const Early& e : early) {
    auto [node, link] = probeRelayHTTPS(base::Context::Background(), e.profile, clock, 60s);
    EXPECT_EQ(link.Error, e.error);
    EXPECT_EQ(link.State, "unknown");
    // The identifier is filled in even on an early failure, so that the result can still be
    // matched to its relay.
    EXPECT_EQ(node.ID, networkRelayID(e.profile));
  }
  auto [node, link] =
      probeRelayHTTPS(base::Context::Background(),
                      {.RelayURL = (*relay)->URL(), .RelayCA = dir / "missing"}, clock, 60s);
  // Only the prefix is compared, because the rest describes why the file could not be read and its
  // wording is not fixed here.
  EXPECT_TRUE(link.Error.starts_with("relay-trust-config: ")) << link.Error;
}

// The cycle with stand-in probes and devices.
class NetworkCycleTest : public ::testing::Test {
 protected:
  std::unique_ptr<App> Make(DesktopConfig cfg, bool sink = true, Hooks hooks = {}) {
    EXPECT_TRUE(CompilePatterns());
    EXPECT_TRUE(writeConfig(dir / "config.json", cfg));
    auto app = App::NewAppWith(
        {.configPath = dir / "config.json",
         .now = [this] { return kNetNow + std::chrono::seconds(ticks++); },
         .listDevices = [this](App&) -> base::Result<std::vector<admincore::DeviceView>> {
           // The list may be read on the thread of a running refresh while the test changes it, so
           // both sides take mu.
           std::lock_guard l(mu);
           if (listError) return base::Error(*listError);
           return listed;
         },
         .hooks = std::move(hooks)});
    EXPECT_TRUE(app) << app.error().Message();
    if (!app) return nullptr;
    if (sink) {
      (*app)->core().setEventSink([this](std::string_view name, const std::string& payload) {
        std::lock_guard l(mu);
        events.push_back({std::string(name), payload});
      });
    }
    return std::move(*app);
  }
  // Parses each payload into a topology. As the payloads were stored as text when they were sent,
  // a later change to the live view cannot show up in them.
  std::vector<NetworkTopology> Events() {
    std::lock_guard l(mu);
    std::vector<NetworkTopology> out;
    for (const auto& [name, payload] : events) {
      EXPECT_EQ(name, "network:progress");
      NetworkTopology t;
      EXPECT_TRUE(base::FromJSON(payload, t)) << payload;
      out.push_back(std::move(t));
    }
    return out;
  }
  // Returns the text as sent, which a test needs in order to tell a null list from an empty one.
  std::vector<std::string> Payloads() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.second);
    return out;
  }
  void Devices(int n) {
    std::lock_guard l(mu);
    listed.clear();
    for (int i = 0; i < n; i++) {
      // Numbering from 100 keeps three digits, so for the counts used here list order and
      // alphabetical order agree.
      admincore::DeviceView d = Device("device-" + std::to_string(100 + i));
      d.Subject = "subject-" + std::to_string(100 + i);
      listed.push_back(d);
    }
  }
  // A successful relay answer. Its time is an hour after the app's clock, so a test can tell a
  // time taken from the probe from one stamped by the app. The node's CheckedAt is left empty for
  // the merge to fill.
  static std::pair<NetworkNode, NetworkLink> RelayOK(const DeviceConnection& p) {
    return {NetworkNode{.ID = networkRelayID(p),
                        .Kind = "relay",
                        .Name = "Relay",
                        .Relay = p.RelayURL,
                        .AddressSource = "tls-peer-address"},
            NetworkLink{.Source = "local",
                        .Target = networkRelayID(p),
                        .State = "connected",
                        .DurationMS = 1.5,
                        .ObservedIP = "198.51.100.7",
                        .CheckedAt = "2026-12-14T11:00:00Z",
                        .Measurement = "local-to-relay-https"}};
  }
  // A successful device answer, one second after the relay's time. The link ends at the identifier
  // derived from the connection passed in, which ties the device to the relay node it was assigned
  // to.
  static std::pair<NetworkNode, NetworkLink> DeviceOK(const admincore::DeviceView& d,
                                                      const DeviceConnection& p) {
    return {NetworkNode{.ID = d.Instance,
                        .Kind = "agent",
                        .Name = d.Subject,
                        .Instance = d.Instance,
                        .PublicIP = "198.51.100.9",
                        .AddressSource = "relay-egress-observation",
                        .Verified = true,
                        .CheckedAt = "2026-12-14T11:00:01Z"},
            NetworkLink{.Source = d.Instance,
                        .Target = networkRelayID(p),
                        .State = "connected",
                        .CheckedAt = "2026-12-14T11:00:01Z",
                        .Measurement = "agent-to-relay-https"}};
  }

  TempDir dir;
  // Guards listed, listError and events. The probes of a test need a lock of their own if they
  // share state.
  std::mutex mu;
  std::vector<admincore::DeviceView> listed;
  std::optional<std::string> listError;
  std::vector<std::pair<std::string, std::string>> events;
  std::atomic<int> ticks{0};
};

TEST_F(NetworkCycleTest, NothingToProbe) {
  auto app = Make(ValidConfig());
  ASSERT_NE(app, nullptr);
  auto view = app->telemetry().RefreshNetworkTopology();
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->Schema, "quarrix.network-topology/v1");
  // Equal to the clock's first value, so nothing may read the clock before the refresh takes its
  // start time.
  EXPECT_EQ(view->StartedAt, "2026-12-14T10:00:00.5Z");
  ASSERT_EQ(view->Nodes.size(), 1u);
  const NetworkNode& local = view->Nodes[0];
  EXPECT_EQ(local.ID, "local");
  EXPECT_EQ(local.Kind, "control");
  EXPECT_EQ(local.Name, "This Mac");
  EXPECT_EQ(local.AddressSource, "local-interface");
  EXPECT_EQ(local.CheckedAt, view->CompletedAt);
  EXPECT_FALSE(view->CompletedAt.empty());
  const std::string json = base::ToJSON(*view);
  // A finished view writes an empty list where nothing was found. The progress event sent at the
  // start has a null list of links and an empty completion time instead, as checked below.
  EXPECT_NE(json.find(R"("links":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("addresses":[)"), std::string::npos) << json;
  const std::vector<std::string> payloads = Payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_NE(payloads[0].find(R"("links":null)"), std::string::npos) << payloads[0];
  EXPECT_NE(payloads[0].find(R"("completed_at":"")"), std::string::npos) << payloads[0];
}

TEST_F(NetworkCycleTest, RelaysDevicesNotesAndMerges) {
  DesktopConfig cfg = ValidConfig();
  cfg.RelayURL = kNetRelay;
  cfg.Route = "r0";
  cfg.TokenFile = "/t/token";
  // device-100 has no profile and uses the top-level relay; device-101 the
  // same relay URL with its own CA (a second relay node); device-102 shares
  // the top-level relay through an identical profile.
  DeviceConnection p1 = Profile("device-101");
  p1.RelayURL = kNetRelay;
  p1.RelayCA = "/ca.pem";
  DeviceConnection p2 = Profile("device-102");
  p2.RelayURL = kNetRelay;
  cfg.Connections = {p1, p2};
  cfg.SelectedInstance = "device-101";
  // The private address comes first on purpose: it has to be passed over when a public address is
  // taken from the note.
  cfg.RelayNetworkNotes[kNetRelay] = {
      .Addresses = {{"Owner note \u00b7 2026-01-01T00:00:00Z", "10.9.9.9", "private"},
                    {"Owner note \u00b7 2026-01-01T00:00:00Z", "192.0.2.44", "public"},
                    {"Owner note \u00b7 2026-01-01T00:00:00Z", "192.0.2.45", "public"}},
      .RecordedAt = "2026-01-01T00:00:00Z"};
  auto app = Make(cfg);
  ASSERT_NE(app, nullptr);
  Devices(3);
  const DeviceConnection top{.RelayURL = kNetRelay};
  const std::string shared = networkRelayID(top), own = networkRelayID(p1);
  // The relay with its own CA finds a public address itself; the other fails.
  NetworkTestPeer::probes(
      *app,
      [&](const base::Context&, const DeviceConnection& p) {
        auto r = RelayOK(p);
        // An empty RelayCA picks out the relay shared by device-100 and device-102. It fails
        // without an address of its own, while the relay of device-101 reports 203.0.113.50.
        if (p.RelayCA.empty()) {
          r.second.State = "unreachable";
          r.second.Error = "https-probe-failed";
          r.second.ObservedIP.clear();
          r.second.DurationMS.reset();
        } else {
          r.first.PublicIP = "203.0.113.50";
        }
        return r;
      },
      [&](const base::Context&, const admincore::DeviceView& d, const DeviceConnection& p) {
        auto r = DeviceOK(d, p);
        EXPECT_EQ(networkRelayID(p), d.Instance == "device-101" ? own : shared) << d.Instance;
        if (d.Instance == "device-102") {
          r.first.CheckedAt.clear();  // the merge stamps it
          // Sets an error on the link only. The node's error is expected to stay empty, so the
          // merge must not copy one to the other.
          r.second.Error = "remote-https-probe-failed";
        }
        return r;
      });
  auto view = app->telemetry().RefreshNetworkTopology();
  ASSERT_TRUE(view) << view.error().Message();
  // Six nodes are the local one, two relays and three devices. Five links are one from the local
  // node to each relay and one from each device to its relay.
  ASSERT_EQ(view->Nodes.size(), 6u);
  ASSERT_EQ(view->Links->size(), 5u);
  std::map<std::string, NetworkNode> nodes;
  for (const NetworkNode& n : view->Nodes) nodes[n.ID] = n;
  // The map would be smaller than the list if two nodes had the same identifier.
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(view->Nodes[1].Kind, "relay");
  EXPECT_EQ(view->Nodes[2].Kind, "relay");
  for (size_t i = 3; i < 6; i++) {
    EXPECT_EQ(view->Nodes[i].ID, "device-" + std::to_string(97 + i));  // list order
    EXPECT_FALSE(view->Nodes[i].Pending);
    EXPECT_TRUE(view->Nodes[i].Error.empty());
  }
  // Both relay nodes of the URL carry the note after their own addresses;
  // only the one without an address of its own takes the first public one.
  EXPECT_EQ(nodes[shared].PublicIP, "192.0.2.44");
  EXPECT_EQ(nodes[shared].AddressSource, "owner-note");
  // An address taken from a note carries the time the note was recorded, not the time of the
  // cycle, so its age stays visible.
  EXPECT_EQ(nodes[shared].AddressCheckedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(nodes[shared].Addresses->size(), 3u);
  EXPECT_EQ(nodes[own].PublicIP, "203.0.113.50");
  EXPECT_EQ(nodes[own].AddressSource, "tls-peer-address");
  EXPECT_EQ(nodes[own].AddressCheckedAt, nodes[own].CheckedAt);
  EXPECT_EQ(nodes[own].Addresses->size(), 3u);
  EXPECT_EQ(nodes["device-102"].CheckedAt.empty(), false);
  EXPECT_EQ(nodes["device-100"].AddressCheckedAt, "2026-12-14T11:00:01Z");
  EXPECT_EQ(nodes["device-102"].AddressCheckedAt, nodes["device-102"].CheckedAt);
  // The local node took the first relay answer, observed address or not.
  EXPECT_EQ(nodes["local"].AddressSource, "local-interface+relay-egress-observation");
  EXPECT_FALSE(nodes["local"].AddressCheckedAt.empty());

  // One event before the probes and one per merge, in merge order: each
  // holds one more reported entry than the one before, and none changed later.
  const std::vector<NetworkTopology> sent = Events();
  ASSERT_EQ(sent.size(), 6u);
  auto reported = [](const NetworkTopology& t) {
    size_t n = 0;
    for (const NetworkNode& node : t.Nodes) n += node.Pending ? 0 : 1;
    return n;
  };
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(reported(sent[i]), i + 1) << i;  // the local node is never pending
    EXPECT_TRUE(sent[i].CompletedAt.empty());
    EXPECT_EQ(sent[i].Nodes.size(), 6u);
  }
  // The last event already holds the final nodes. Only the local node's CheckedAt differs, since
  // it is set when the cycle completes, so it is cleared in the copy before comparing.
  EXPECT_EQ(sent.back().Nodes, [&] {
    std::vector<NetworkNode> n = view->Nodes;
    n[0].CheckedAt.clear();
    return n;
  }());
}

TEST_F(NetworkCycleTest, EveryRelayProbeFailing) {
  DesktopConfig cfg = ValidConfig();
  cfg.RelayURL = kNetRelay;
  cfg.Route = "r0";
  cfg.TokenFile = "/t/token";
  auto app = Make(cfg, false);
  ASSERT_NE(app, nullptr);
  // The device probe is an empty function, which would throw if called. With no devices listed,
  // the cycle must not call it.
  NetworkTestPeer::probes(
      *app,
      [](const base::Context&, const DeviceConnection& p) {
        auto r = RelayOK(p);
        r.second.State = "unreachable";
        r.second.ObservedIP.clear();
        return r;
      },
      nullptr);
  auto view = app->telemetry().RefreshNetworkTopology();
  ASSERT_TRUE(view);
  ASSERT_EQ(view->Nodes.size(), 2u);
  ASSERT_EQ(view->Links->size(), 1u);
  // The source and time are taken over from the relay link even though it failed and observed
  // nothing; only PublicIP tells that no address was learned.
  EXPECT_EQ(view->Nodes[0].AddressSource, "local-interface+relay-egress-observation");
  EXPECT_EQ(view->Nodes[0].AddressCheckedAt, "2026-12-14T11:00:00Z");
  EXPECT_TRUE(view->Nodes[0].PublicIP.empty());
  EXPECT_EQ(view->Nodes[1].Relay, kNetRelay);
  // No event channel: nothing was sent.
  EXPECT_TRUE(Payloads().empty());
}

TEST_F(NetworkCycleTest, DeviceListFailures) {
  auto app = Make(ValidConfig());
  ASSERT_NE(app, nullptr);
  // Every probe must finish: a slow machine merging 129 answers must not
  // meet the cycle's own deadline.
  NetworkTestPeer::limits(*app, {.cycle = std::chrono::hours(1)});
  std::atomic<int> probed{0};
  NetworkTestPeer::probes(
      *app,
      [&](const base::Context&, const DeviceConnection& p) {
        probed++;
        return RelayOK(p);
      },
      [&](const base::Context&, const admincore::DeviceView& d, const DeviceConnection& p) {
        probed++;
        return DeviceOK(d, p);
      });
  // One device too many refuses the whole refresh; the list is not shortened to 128. The later
  // checks show that neither this nor a failing list starts a probe or sends an event.
  Devices(129);
  auto refused = app->telemetry().RefreshNetworkTopology();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "network-view-device-limit-128");
  {
    std::lock_guard l(mu);
    listError = "state unreadable";
  }
  auto failed = app->telemetry().RefreshNetworkTopology();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "state unreadable");
  EXPECT_EQ(probed.load(), 0);
  EXPECT_TRUE(Payloads().empty());
  {
    std::lock_guard l(mu);
    listError.reset();
  }
  Devices(128);
  auto view = app->telemetry().RefreshNetworkTopology();
  ASSERT_TRUE(view) << view.error().Message();
  // All 128 devices resolve to the same relay connection, so it is probed once: 1 + 128 = 129. The
  // view adds the local node and holds 130.
  EXPECT_EQ(probed.load(), 129);  // one relay and every device
  EXPECT_EQ(view->Nodes.size(), 130u);
  EXPECT_FALSE(NetworkTestPeer::running(*app));
}

// Device probes that wait for their cycle to end and then for the test; the
// first eight of each cycle start, in rotated order.
TEST_F(NetworkCycleTest, RotationBusyAndCancel) {
  auto app = Make(ValidConfig());
  ASSERT_NE(app, nullptr);
  Devices(20);
  // Guards started and release, which the probes on their worker threads share with the test.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> started;
  bool release = false;
  NetworkTestPeer::probes(
      *app, [](const base::Context&, const DeviceConnection& p) { return RelayOK(p); },
      [&](const base::Context& c, const admincore::DeviceView& d, const DeviceConnection& p) {
        {
          std::lock_guard l(m);
          started.push_back(d.Instance);
          cv.notify_all();
        }
        // The probe first waits for the cycle to be cancelled and then for release. The second
        // wait holds a cancelled cycle open, so the test can show that a new refresh is still
        // refused.
        c.Wait();
        std::unique_lock l(m);
        cv.wait(l, [&] { return release; });
        return DeviceOK(d, p);
      });
  // Runs one cycle from start to cancellation, checks its view and returns the devices whose
  // probes ran. With check_busy it also tries a second refresh before and after the cancellation.
  auto cycle = [&](bool check_busy) {
    {
      std::lock_guard l(m);
      // Must come before the refresh starts: a release left over from the previous cycle would let
      // the new probes return as soon as they are cancelled.
      started.clear();
      release = false;
    }
    auto result = std::async(std::launch::async, [&] { return app->telemetry().RefreshNetworkTopology(); });
    {
      std::unique_lock l(m);
      // Eight blocked probes fill the slots, so the count stops there. The time limit turns a
      // cycle that starts too few into a failure instead of a hang.
      EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return started.size() == 8; }));
    }
    if (check_busy) {
      auto busy = app->telemetry().RefreshNetworkTopology();
      EXPECT_FALSE(busy);
      if (!busy) {
        EXPECT_EQ(busy.error().Message(), "network-probe-busy-or-closed");
      }
    }
    app->telemetry().CancelNetworkTopology();
    if (check_busy) {
      // Cancelled, but not yet returned: still refused.
      auto busy = app->telemetry().RefreshNetworkTopology();
      EXPECT_FALSE(busy);
    }
    {
      std::lock_guard l(m);
      release = true;
      cv.notify_all();
    }
    // A cancelled cycle returns a view and not an error: answers of the probes that ran are
    // merged, and the rest are filled in as not probed.
    auto view = result.get();
    EXPECT_TRUE(view) << view.error().Message();
    std::set<std::string> got;
    {
      std::lock_guard l(m);
      got.insert(started.begin(), started.end());
    }
    if (view) {
      size_t deadline = 0;
      for (const NetworkNode& n : view->Nodes) {
        if (n.Kind != "agent") continue;
        EXPECT_FALSE(n.Pending);
        if (got.contains(n.ID)) {
          EXPECT_TRUE(n.Error.empty()) << n.ID;
        } else {
          EXPECT_EQ(n.Error, "cycle-deadline") << n.ID;
          // A device that was never probed has no check time on its node, but its link is stamped,
          // since the link records when the cycle gave up on it.
          EXPECT_TRUE(n.CheckedAt.empty());
          deadline++;
        }
      }
      // Twenty devices less the eight that started.
      EXPECT_EQ(deadline, 12u);
      for (const NetworkLink& k : *view->Links) {
        if (!got.contains(k.Source) && k.Source != "local") {
          EXPECT_EQ(k.Error, "cycle-deadline");
          EXPECT_EQ(k.State, "unknown");
          EXPECT_FALSE(k.CheckedAt.empty());
        }
      }
    }
    return got;
  };
  // The eight devices from a starting index, going round the list of 20. from(16) is device-116 to
  // device-119 and then device-100 to device-103.
  auto from = [](int first) {
    std::set<std::string> s;
    for (int k = 0; k < 8; k++) s.insert("device-" + std::to_string(100 + (first + k) % 20));
    return s;
  };
  EXPECT_EQ(cycle(true), from(0));
  EXPECT_EQ(cycle(false), from(8));
  EXPECT_EQ(cycle(false), from(16));
  EXPECT_EQ(cycle(false), from(4));  // 24 modulo 20
  // Four cycles have run and these twelve make sixteen, so the cursor has moved 16 * 8 = 128 and
  // is back at 0. Had it kept counting, the next cycle would start at 128 modulo 20 = 8.
  for (int i = 4; i < 16; i++) cycle(false);
  EXPECT_EQ(cycle(false), from(0));  // the cursor went round 128
}

TEST_F(NetworkCycleTest, TheCycleEndsAtItsDeadline) {
  auto app = Make(ValidConfig());
  ASSERT_NE(app, nullptr);
  Devices(10);
  NetworkTestPeer::limits(*app, {.cycle = std::chrono::milliseconds(100)});
  NetworkTestPeer::probes(
      *app, [](const base::Context&, const DeviceConnection& p) { return RelayOK(p); },
      [](const base::Context& c, const admincore::DeviceView& d, const DeviceConnection& p) {
        // Returns when the cycle's deadline ends the context, so every slot that was taken stays
        // taken until then and the remaining devices find none.
        c.Wait();
        auto r = DeviceOK(d, p);
        r.first.Error = r.second.Error = "endpoint-probe-deadline";
        return r;
      });
  auto view = app->telemetry().RefreshNetworkTopology();
  ASSERT_TRUE(view) << view.error().Message();
  size_t probed = 0, unprobed = 0;
  for (const NetworkNode& n : view->Nodes) {
    if (n.Kind != "agent") continue;
    EXPECT_FALSE(n.Pending);
    if (n.Error == "endpoint-probe-deadline") probed++;
    if (n.Error == "cycle-deadline") unprobed++;
  }
  // At most eight slots, so two devices at least never ran.
  EXPECT_EQ(probed + unprobed, 10u);
  EXPECT_GE(unprobed, 2u);
  EXPECT_FALSE(NetworkTestPeer::running(*app));
}

TEST_F(NetworkCycleTest, ShutdownEndsARunningCycle) {
  auto app = Make(ValidConfig());
  ASSERT_NE(app, nullptr);
  Devices(3);
  // Every probe of the cycle is running when the console shuts down.
  std::promise<void> in_probe;
  std::atomic<int> running{0};
  // With a deadline of an hour, only the shutdown can end the cycle while the test runs. The same
  // holds for the next test.
  NetworkTestPeer::limits(*app, {.cycle = std::chrono::hours(1)});
  NetworkTestPeer::probes(
      *app, [](const base::Context&, const DeviceConnection& p) { return RelayOK(p); },
      [&](const base::Context& c, const admincore::DeviceView& d, const DeviceConnection& p) {
        // Only the third probe to arrive sets the promise; setting it a second time would throw.
        if (++running == 3) in_probe.set_value();
        c.Wait();
        auto r = DeviceOK(d, p);
        r.first.Error = r.second.Error = "endpoint-probe-unavailable";
        return r;
      });
  auto result = std::async(std::launch::async, [&] { return app->telemetry().RefreshNetworkTopology(); });
  in_probe.get_future().wait();
  app->Shutdown(base::Context::Background());
  auto view = result.get();
  ASSERT_TRUE(view) << view.error().Message();
  // Starts at 2 to pass over the local node and the single relay.
  for (size_t i = 2; i < view->Nodes.size(); i++) {
    EXPECT_EQ(view->Nodes[i].Error, "endpoint-probe-unavailable");
  }
  // After a shutdown the refusal is lasting and has the same message as a running cycle, so a
  // caller cannot tell the two apart by it.
  auto closed = app->telemetry().RefreshNetworkTopology();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "network-probe-busy-or-closed");
}

// A refresh begun after the shutdown cancelled the running one, but before
// host commands close, ends with the shutdown too: it returns only after the
// cycle has ended.
TEST_F(NetworkCycleTest, ShutdownEndsACycleBegunWhileItCloses) {
  std::promise<void> in_probe;
  std::future<base::Result<NetworkTopology>> late;
  Hooks hooks;
  // Stands in for the shutdown's cancel step. It cancels as usual, then starts a refresh that this
  // cancellation can no longer reach, and returns only once the device probe is running, so the
  // shutdown goes on with a live cycle.
  hooks.cancelNetworkTopology = [&](App& a) {
    a.telemetry().CancelNetworkTopology();
    late = std::async(std::launch::async, [&a] { return a.telemetry().RefreshNetworkTopology(); });
    in_probe.get_future().wait();
  };
  auto app = Make(ValidConfig(), true, std::move(hooks));
  ASSERT_NE(app, nullptr);
  Devices(1);
  NetworkTestPeer::limits(*app, {.cycle = std::chrono::hours(1)});
  NetworkTestPeer::probes(
      *app, [](const base::Context&, const DeviceConnection& p) { return RelayOK(p); },
      [&](const base::Context& c, const admincore::DeviceView& d, const DeviceConnection& p) {
        // Set without a counter, as the single device is probed once per cycle.
        in_probe.set_value();
        c.Wait();
        auto r = DeviceOK(d, p);
        r.first.Error = r.second.Error = "endpoint-probe-unavailable";
        return r;
      });
  app->Shutdown(base::Context::Background());
  // Must be read before late.get(), which waits for the cycle itself and would hide a shutdown
  // that returned too early.
  const bool ended = !NetworkTestPeer::running(*app);
  EXPECT_TRUE(ended) << "the shutdown returned while a refresh still ran";
  // After a failed check, ends the cycle by hand, so that late.get() does not wait for the hour's
  // deadline.
  if (!ended) app->telemetry().CancelNetworkTopology();
  auto view = late.get();
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_EQ(view->Nodes.size(), 3u);
  EXPECT_EQ(view->Nodes[2].Error, "endpoint-probe-unavailable");
  EXPECT_FALSE(app->telemetry().RefreshNetworkTopology());
}

}  // namespace
}  // namespace quarrix::desktop
