/*
 * Tests the remote view steps without a real desktop client or server. The pure functions run over
 * tables of input and expected result, where a failure is compared by its exact message. The two
 * client searches get a scripted runner or look-up in place of the system's programs. The probe
 * talks over loopback TCP to Scripted, a server on its own thread that sends one canned reply and
 * keeps what it received, so both directions of the exchange are checked.
 */
#include "internal/remoteview/remoteview.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/conn.h"
#include "internal/base/io.h"
#include "internal/remoteview/internal.h"

namespace quarrix::remoteview {
namespace {

using namespace std::chrono_literals;

TEST(Target, ProtocolsAndPorts) {
  struct Case {
    std::string protocol;
    int64_t port;
    std::string want;  // the target, or the error
  };
  const std::string protocol = "desktop-invalid-protocol: choose RDP or VNC";
  const std::string port = "desktop-invalid-port: expected 1–65535";
  // Covers both ends of the port range, 1 and 65535, and the values just outside, 0 and 65536.
  // "RDP" in capitals shows that the protocol is matched by case.
  const Case cases[] = {
      {"rdp", 3389, "127.0.0.1:3389"}, {"vnc", 1, "127.0.0.1:1"}, {"vnc", 65535, "127.0.0.1:65535"},
      {"RDP", 3389, protocol},         {"ssh", 22, protocol},     {"", 1, protocol},
      {"vnc", 0, port},                {"rdp", 65536, port},      {"rdp", -1, port},
  };
  for (const Case& c : cases) {
    auto got = Target(c.protocol, c.port);
    // Success and failure share the want column, so a case that fails where it should pass shows
    // its error message in the output.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.protocol << " " << c.port;
  }
}

TEST(RDPFile, TenLinesForALoopbackListener) {
  auto got = RDPFile("127.0.0.1:40123");
  ASSERT_TRUE(got) << got.error().Message();
  // Compared as a whole, because line order and the CRLF endings, the last one included, are part
  // of the result.
  EXPECT_EQ(*got,
            "full address:s:127.0.0.1:40123\r\nprompt for credentials:i:1\r\n"
            "authentication level:i:2\r\nenablecredsspsupport:i:1\r\nredirectclipboard:i:0\r\n"
            "redirectprinters:i:0\r\nredirectsmartcards:i:0\r\ndrivestoredirect:s:\r\n"
            "gatewayusagemethod:i:0\r\nautoreconnection enabled:i:0\r\n");
  for (const char* bad : {"127.0.0.2:1", "127.0.0.1:0", "[::1]:5900", "[::ffff:127.0.0.1]:5900",
                          "localhost:5900", "127.0.0.1"}) {
    auto refused = RDPFile(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(),
              "desktop-invalid-listener: an active IPv4 loopback tunnel is required");
  }
}

TEST(Client, ArgumentsOfEachClient) {
  struct Case {
    std::string id, protocol, file;
    std::vector<std::string> want;  // empty: the mismatch
  };
  const std::string mac_vnc(kScreenSharing), mac_rdp(kWindowsApp);
  // Besides the valid pairs, this crosses clients with the protocol they do not serve, and tries
  // files that must not count as connection files: a relative path, ".rdp" followed by another
  // extension, and ".rdp" in the folder name only.
  const Case cases[] = {
      {mac_vnc, "vnc", "", {"-b", mac_vnc, "vnc://127.0.0.1:5001"}},
      {mac_rdp, "rdp", "/tmp/s.rdp", {"-b", mac_rdp, "/tmp/s.rdp"}},
      {mac_vnc, "rdp", "/tmp/s.rdp", {}},
      {mac_rdp, "vnc", "", {}},
      {mac_rdp, "rdp", "tmp/s.rdp", {}},
      {mac_rdp, "rdp", "/tmp/s.rdp.txt", {}},
      {mac_rdp, "rdp", "/tmp.rdp/s", {}},
      {"remmina", "vnc", "", {"-c", "vnc://127.0.0.1:5001"}},
      {"remmina", "rdp", "/tmp/s.rdp", {"-c", "/tmp/s.rdp"}},
      {"remmina", "rdp", "", {}},
      {"xtigervncviewer", "vnc", "", {"127.0.0.1::5001"}},
      {"xtigervncviewer", "rdp", "/tmp/s.rdp", {}},
      {"xfreerdp", "rdp", "/tmp/s.rdp", {"/tmp/s.rdp"}},
      {"xfreerdp", "vnc", "", {}},
      {"other", "vnc", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.protocol + " " + c.file);
    auto got = Client{c.id, "/bin/true"}.Arguments(c.protocol, "127.0.0.1:5001", c.file);
    // No valid case has empty arguments, so an empty want can stand for the refusal.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "desktop-invalid-client: protocol or connection file mismatch");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Client and protocol match here, so the port 0 is the one reason left to refuse.
  auto listener = Client{mac_vnc, "/usr/bin/open"}.Arguments("vnc", "127.0.0.1:0", "");
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().Message(),
            "desktop-invalid-listener: an active IPv4 loopback tunnel is required");
}

// The macOS search with a scripted runner: what it runs, in order, and what
// it makes of the answers.
TEST(MacSearch, FoldersThenSpotlight) {
  // One call to the runner, kept so that the commands and their limits can be checked after the
  // search.
  struct Run {
    std::string path;
    std::vector<std::string> args;
    base::Duration limit;
  };
  struct Case {
    const char* name;
    std::string bundle, home;
    std::map<std::string, std::string> plist;  // Info.plist path -> output
    std::optional<std::string> mdfind;         // nothing: the search fails
    bool present;
    size_t runs;
  };
  const std::string rdp(kWindowsApp), vnc(kScreenSharing);
  const std::string info = "/Contents/Info.plist";
  std::vector<std::string> twenty_one;
  std::string lines = "\n";
  // Writes 21 applications, numbered 0 to 20, with a blank line between each two. If blanks
  // counted, the limit of 20 would be reached after about ten applications.
  for (int i = 0; i < 21; i++) lines += "/Found/" + std::to_string(i) + ".app\n\n";
  // The last number is how many commands must run, which proves where the search stopped. The home
  // folder hit is the last of 2 × 2 candidates, so 4. The second Spotlight line takes 2
  // candidates, 1 search and 2 tests, so 5. The twenty-line case takes 2 + 1 + 20 = 23 and misses
  // the match, which is the 21st application.
  const Case cases[] = {
      {"screen sharing in its first folder", vnc, "/Users/o",
       {{"/System/Applications/Utilities/Screen Sharing.app" + info, " " + vnc + "\n"}},
       std::nullopt, true, 1},
      {"windows app in the home folder", rdp, "/Users/o",
       {{"/Users/o/Applications/Microsoft Remote Desktop.app" + info, rdp + "\n"}},
       std::nullopt, true, 4},
      {"another bundle under the name, none found", rdp, "",
       {{"/Applications/Windows App.app" + info, "com.example.other"}}, "", false, 3},
      {"spotlight's second line", rdp, "",
       {{"/Found/1.app" + info, rdp}}, "/Found/0.app\n\n/Found/1.app\n", true, 5},
      {"only twenty lines are tested", rdp, "", {{"/Found/20.app" + info, rdp}}, lines, false, 23},
      {"spotlight failing", vnc, "/Users/o", {}, std::nullopt, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Run> runs;
    // Stands in for RunLimited: it records the call, then answers from the case's tables.
    auto runner = [&](base::Command cmd, base::Duration limit) -> base::Result<std::string> {
      runs.push_back({cmd.Path, cmd.Args, limit});
      if (cmd.Path == "/usr/bin/mdfind") {
        if (!c.mdfind) return base::Error("exit status 1");
        return *c.mdfind;
      }
      // The plist path is the last argument. A path absent from the table fails, as the real tool
      // would for a missing file.
      auto it = c.plist.find(cmd.Args.back());
      if (it == c.plist.end()) return base::Error("exit status 1");
      return it->second;
    };
    EXPECT_EQ(macClientPresent(c.bundle, c.home, runner), c.present);
    // Fatal on a mismatch, since the count is what shows that the search stopped in time.
    ASSERT_EQ(runs.size(), c.runs);
    for (const Run& r : runs) {
      if (r.path == "/usr/bin/mdfind") {
        EXPECT_EQ(r.args, (std::vector<std::string>{"kMDItemCFBundleIdentifier == '" + c.bundle + "'"}));
        EXPECT_EQ(r.limit, 3s);
      } else {
        EXPECT_EQ(r.path, "/usr/libexec/PlistBuddy");
        ASSERT_EQ(r.args.size(), 3u);
        EXPECT_EQ(r.args[0], "-c");
        EXPECT_EQ(r.args[1], "Print :CFBundleIdentifier");
        EXPECT_EQ(r.limit, 2s);
      }
    }
  }
  // The order matters: the shared folder comes before the user's, and within each the newer name
  // comes first in the list.
  EXPECT_EQ(macCandidates(rdp, "/Users/o"),
            (std::vector<std::string>{"/Applications/Windows App.app",
                                      "/Applications/Microsoft Remote Desktop.app",
                                      "/Users/o/Applications/Windows App.app",
                                      "/Users/o/Applications/Microsoft Remote Desktop.app"}));
}

TEST(LinuxSearch, RemminaFirstThenTheProtocolsViewer) {
  struct Case {
    std::string protocol;
    std::set<std::string> installed;
    std::string want;  // the client's identifier; empty: unavailable
  };
  // With both installed, Remmina wins. A viewer for the other protocol does not help: RDP with
  // just xtigervncviewer present is unavailable.
  const Case cases[] = {
      {"vnc", {"remmina", "xtigervncviewer"}, "remmina"},
      {"vnc", {"xtigervncviewer", "xfreerdp"}, "xtigervncviewer"},
      {"rdp", {"xtigervncviewer", "xfreerdp"}, "xfreerdp"},
      {"rdp", {"xtigervncviewer"}, ""},
      {"vnc", {}, ""},
  };
  for (const Case& c : cases) {
    // Installed names resolve under /usr/bin, so the Launcher check below shows that the looked-up
    // path is kept, not the bare name.
    auto got = findOnPath(c.protocol, [&](std::string_view name) -> base::Result<std::string> {
      if (!c.installed.contains(std::string(name))) return base::Error("not found");
      return "/usr/bin/" + std::string(name);
    });
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "desktop-client-unavailable: install Windows App on Mac for RDP, Remmina on "
                "Linux, or TigerVNC on Windows for VNC");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ID, c.want);
      EXPECT_EQ(got->Launcher, "/usr/bin/" + c.want);
    }
  }
}

// A service that reads what the probe sends (up to `read` bytes), answers
// with `reply` and closes.
class Scripted {
 public:
  Scripted(std::string reply, size_t read) {
    // Port 0 lets the system pick a free port. Listening begins before the thread starts, so
    // Address is valid at once and a client may connect before Accept is reached.
    listener_ = base::ListenTCP("127.0.0.1:0").value();
    thread_ = std::jthread([this, reply = std::move(reply), read] {
      auto c = listener_->Accept(base::Context::Background());
      if (!c) return;
      // Bounds the exchange, so a probe that sends too little cannot hang the test run.
      base::IgnoreError((*c)->SetDeadline(base::MonoClock::now() + 10s));
      received_.resize(read);
      // A short read clears the buffer, so Received gives either all the bytes asked for or none.
      if (!base::ReadFull(**c, base::MutableByteView(received_.data(), read))) received_.clear();
      base::IgnoreError(base::WriteAll(**c, base::AsBytes(reply)));
      base::IgnoreError((*c)->Close());
    });
  }
  std::string Address() const { return listener_->LocalAddr().address; }
  // What the probe sent; after the probe returned.
  base::Bytes Received() {
    // Joining first makes the read of received_ free of a race with the thread. A thread can be
    // joined once, so call this at most once per server.
    thread_.join();
    return received_;
  }

 private:
  std::unique_ptr<base::Listener> listener_;
  base::Bytes received_;
  // Declared last so that it is destroyed first: its destructor joins the thread, which still uses
  // the listener and the buffer.
  std::jthread thread_;
};

// The server's Connection Confirm with a negotiation response selecting
// `selected`; `type` 3 is a negotiation failure.
std::string Confirm(uint8_t selected, uint8_t type = 2, uint16_t tpkt = 19) {
  // tpkt changes just the two length bytes, high byte first; the string stays 19 bytes long. 4097
  // becomes 0x10 0x01, so a test can announce a length that does not fit the data.
  std::string s = {3, 0, static_cast<char>(tpkt >> 8), static_cast<char>(tpkt & 0xff),
                   14, static_cast<char>(0xD0), 0, 0, 0, 0, 0,
                   static_cast<char>(type), 0, 8, 0,
                   static_cast<char>(selected), 0, 0, 0};
  return s;
}

TEST(Probe, ScriptedServices) {
  struct Case {
    const char* name;
    std::string protocol, reply;
    std::string error;  // empty: passes
  };
  const std::string down = "desktop-service-unavailable: ";
  std::string long_tpkt = Confirm(1, 2, 4097);
  // The banner "without its line feed" ends in a space to stay 12 bytes long, so it fails on
  // content and not on a short read. Lengths 18 and 4097 lie just outside the accepted 19 to 4096.
  // The version 2 case swaps the first byte of an otherwise valid reply.
  const Case cases[] = {
      {"RFB 3.8", "vnc", "RFB 003.008\n", ""},
      {"RFB 3.889", "vnc", "RFB 003.889\n", ""},
      {"RFB 4.1", "vnc", "RFB 004.001\n", down + "not a supported RFB server banner"},
      {"RFB 3.8 without its line feed", "vnc", "RFB 003.008 ", down + "not a supported RFB server banner"},
      {"RDP with TLS", "rdp", Confirm(1), ""},
      {"RDP with CredSSP", "rdp", Confirm(2), ""},
      {"RDP standard security", "rdp", Confirm(0), down + "RDP server did not negotiate TLS or CredSSP"},
      {"RDP negotiation failure", "rdp", Confirm(1, 3), down + "RDP server did not negotiate TLS or CredSSP"},
      {"TPKT length 18", "rdp", Confirm(1, 2, 18), down + "invalid RDP negotiation packet"},
      {"TPKT length 4097", "rdp", long_tpkt, down + "invalid RDP negotiation packet"},
      {"TPKT version 2", "rdp", "\x02" + Confirm(1).substr(1), down + "invalid RDP negotiation packet"},
  };
  // Written out again because the probe's own table is private to its source file. A change to the
  // request has to be made in both places.
  const base::Bytes request = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server reads the 19-byte request before it answers RDP. For VNC it reads nothing and
    // sends its banner at once.
    Scripted server(c.reply, c.protocol == "rdp" ? 19 : 0);
    base::Status got = Probe(base::Context::Background(), c.protocol, server.Address());
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
    // Nothing is sent to a VNC server; an RDP server gets the 19 bytes.
    EXPECT_EQ(server.Received(), c.protocol == "rdp" ? request : base::Bytes{});
  }

  // A service that closes early, and a port where nothing listens.
  Scripted closing("RFB 00", 0);
  // The server sends 6 of the 12 banner bytes and closes, so the read ends early instead of
  // waiting for the time limit.
  base::Status early = Probe(base::Context::Background(), "vnc", closing.Address());
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Message().starts_with(down)) << early.error().Message();
  // Looks through the added "desktop-service-unavailable" prefix, which shows that Probe wraps the
  // cause and callers can still test for it. Either end-of-file error is accepted.
  EXPECT_TRUE(base::Is(early.error(), base::ErrUnexpectedEOF) || base::Is(early.error(), base::ErrEOF))
      << early.error().Message();
  const std::string gone = closing.Address();
  // Called for its join: the server's thread has finished once this returns.
  closing.Received();
  base::Status refused = Probe(base::Context::Background(), "vnc", "127.0.0.1:1");
  ASSERT_FALSE(refused);
  // Compares the start only, because the rest of the message comes from the dial error.
  EXPECT_TRUE(refused.error().Message().starts_with(down + "dial tcp 127.0.0.1:1"))
      << refused.error().Message();
  // The capitals are refused before any dial, so it does not matter that the server at this
  // address has already finished.
  EXPECT_EQ(Probe(base::Context::Background(), "VNC", gone).error().Message(),
            "desktop-invalid-protocol: choose RDP or VNC");
}

}  // namespace
}  // namespace quarrix::remoteview
