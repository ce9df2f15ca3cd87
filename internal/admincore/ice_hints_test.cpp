/*
 * Exercises the hints cache on real files in a temporary directory, with a fixed clock so that
 * ages are exact. Tests either plant a file directly, bypassing the writer's limits, or go through
 * the normal update, and then read back what a reader would accept. The fixture's one mutex is
 * passed to each call, as the functions under test expect.
 */
#include "internal/admincore/ice_hints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/state/test_util.h"

namespace quarrix::admincore {
namespace {

using namespace std::chrono_literals;

// Sixty-four hex letters have the shape of a SHA-256 digest, which the reader demands of bindings
// and of non-empty observers.
const std::string kBindingA(64, 'a');
const std::string kBindingB(64, 'b');
const std::string kObserver(64, 'c');
const std::string kOtherObserver(64, 'd');
const base::WallTime kNow = base::FromUnix(1'800'000'000);

base::IPPort EP(std::string_view s) { return base::ParseIPPort(s).value(); }
base::IP IP(std::string_view s) { return base::ParseIP(s).value(); }

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ICEHints : public ::testing::Test {
 public:
  std::string State() const { return dir_.Path() + "/state.json"; }
  std::string Hints() const { return iceHintsPath(State()); }

  // The inner block closes and flushes the stream before the mode is set. The explicit chmod makes
  // the mode exact whatever the umask, and the default 0600 is one the reader accepts.
  void WriteHints(std::string_view text, mode_t mode = 0600) {
    {
      std::ofstream f(Hints(), std::ios::trunc);
      f << text;
    }
    ASSERT_EQ(chmod(Hints().c_str(), mode), 0);
  }
  // Writes entries as given, without the filtering and limits of rememberICEObservation, so stale,
  // malformed or surplus ones can be planted.
  void WriteEntries(const std::vector<iceHintEntry>& entries) {
    WriteHints(base::ToJSON(iceHintFile{1, entries}));
  }
  std::vector<std::string> Endpoints() const {
    std::vector<std::string> out;
    // Binding the loop to a member of the returned temporary keeps the whole result alive until
    // the loop ends.
    for (const auto& e : readICEHints(mu_, Hints(), kNow).entries) out.push_back(e.Endpoint);
    return out;
  }
  void Remember(const std::string& binding, std::string_view ep, base::WallTime at = kNow) {
    rememberICEObservation(mu_, State(), binding, kObserver, at, EP(ep));
  }

  state::testing::TempDir dir_;
  // Mutable because Endpoints is const and still has to lock it.
  mutable std::mutex mu_;
};

// Each case plants one kind of file, checks the writable flag, and then checks that an update acts
// on that flag: it either replaces the file with a private regular one or leaves it as it was.
TEST_F(ICEHints, FilesThatAreNotOursAreLeftAloneAndBrokenOnesReplaced) {
  const std::string valid = base::ToJSON(iceHintFile{1, {}});
  struct Case {
    std::string name;
    std::function<void(ICEHints&)> make;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"missing", [](ICEHints&) {}, true},
      {"not JSON", [](ICEHints& t) { t.WriteHints("not json at all"); }, true},
      {"wrong member type", [](ICEHints& t) { t.WriteHints(R"({"version":1,"entries":7})"); },
       true},
      {"unknown members", [](ICEHints& t) { t.WriteHints(R"({"version":1,"x":{}})"); }, true},
      {"mode 0644", [&](ICEHints& t) { t.WriteHints(valid, 0644); }, false},
      {"no version", [](ICEHints& t) { t.WriteHints("{}"); }, false},
      {"version 2", [](ICEHints& t) { t.WriteHints(R"({"version":2,"entries":[]})"); }, false},
      {"over 32768 bytes",
       [](ICEHints& t) {
         // Well-formed with version 1 and an ignored extra member, so only the size can cause the
         // refusal: the padding alone fills the limit and the JSON around it goes over.
         t.WriteHints(R"({"version":1,"pad":")" + std::string(32768, 'x') + "\"}");
       },
       false},
      {"129 entries",
       [](ICEHints& t) {
         // One more than the limit of 128. The entries are stale duplicates that filtering would
         // discard, which shows that the count is checked before filtering.
         t.WriteEntries(std::vector<iceHintEntry>(129, {kBindingB, "", "198.51.100.9:4000", 1}));
       },
       false},
      {"symbolic link",
       [&](ICEHints& t) {
         // The target is valid and has mode 0600, so the link itself is the only reason to refuse
         // it.
         const std::string target = t.dir_.Path() + "/elsewhere.json";
         std::ofstream(target) << valid;
         chmod(target.c_str(), 0600);
         ASSERT_EQ(symlink(target.c_str(), t.Hints().c_str()), 0);
       },
       false},
      {"directory", [](ICEHints& t) { ASSERT_EQ(mkdir(t.Hints().c_str(), 0700), 0); }, false},
      // A FIFO would block a plain open until a writer came.
      {"FIFO", [](ICEHints& t) { ASSERT_EQ(mkfifo(t.Hints().c_str(), 0600), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory. remove_all also clears the directory case, and it removes a
    // symbolic link without touching its target.
    std::filesystem::remove_all(Hints());
    c.make(*this);
    struct stat before {};
    // lstat describes a link itself, where stat would describe its target.
    const bool existed = lstat(Hints().c_str(), &before) == 0;
    // Only regular files are read, since opening the FIFO here would block the test.
    const std::string old = existed && S_ISREG(before.st_mode) ? ReadText(Hints()) : "";
    EXPECT_EQ(readICEHints(mu_, Hints(), kNow).writable, c.replaced);
    Remember(kBindingA, "198.51.100.7:40000");
    if (c.replaced) {
      EXPECT_EQ(Endpoints(), std::vector<std::string>{"198.51.100.7:40000"});
      struct stat st {};
      ASSERT_EQ(lstat(Hints().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The replacement must have a mode that the next read accepts, or the cache could be written
      // only once.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      struct stat after {};
      ASSERT_EQ(lstat(Hints().c_str(), &after), 0);
      // st_mode holds the file type as well as the permissions, so this also proves that a link,
      // directory or FIFO is still one.
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(ReadText(Hints()), old);
      }
    }
    // No temporary file is left behind either way.
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".p2p-endpoints-")) << e.path();
    }
  }
}

// On the fifth observation the file holds 40003 down to 40000. Port 40004 goes in first, 40003 to
// 40001 follow, and 40000 finds the binding's four places taken. Binding B has a count of its own,
// so its entry pushes out none of them.
TEST_F(ICEHints, FourNewestPerBindingAndReobservationMovesToFront) {
  for (int i = 0; i < 5; ++i) {
    Remember(kBindingA, "198.51.100.7:" + std::to_string(40000 + i),
             kNow + std::chrono::seconds(i));
  }
  Remember(kBindingB, "198.51.100.8:5000", kNow + 5s);
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"198.51.100.8:5000", "198.51.100.7:40004",
                                                   "198.51.100.7:40003", "198.51.100.7:40002",
                                                   "198.51.100.7:40001"}));
  // The earlier 40002 entry is dropped in favour of the new one, so binding A still has four
  // entries and nothing else is lost.
  Remember(kBindingA, "198.51.100.7:40002", kNow + 6s);
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"198.51.100.7:40002", "198.51.100.8:5000",
                                                   "198.51.100.7:40004", "198.51.100.7:40003",
                                                   "198.51.100.7:40001"}));
}

// Each rejected row breaks one rule. The first is exactly 86400 seconds old, and the age must be
// below that; the row dated an hour ahead has a negative age and passes.
TEST_F(ICEHints, OnlyFreshPublicWellFormedEntriesAreRead) {
  const int64_t now = base::UnixSeconds(kNow);
  WriteEntries({
      {kBindingA, kObserver, "198.51.100.7:40000", now - 24 * 3600},       // too old
      {kBindingA, kObserver, "198.51.100.7:40001", now - 24 * 3600 + 60},  // 23:59 old
      {kBindingA, kObserver, "198.51.100.7:40002", now + 3600},            // future: fresh
      {kBindingA, kObserver, "192.168.1.10:40000", now},                   // private
      {kBindingA, kObserver, "198.51.100.7:80", now},                      // low port
      {kBindingA, kObserver, "[2001:db8::1]:40000", now},                  // not IPv4
      {kBindingA, "abc", "198.51.100.7:40003", now},                       // short observer
      {"zz" + kBindingA.substr(2), "", "198.51.100.7:40004", now},         // not hex
      {kBindingA, "", "198.51.100.7:40001", now - 10},                     // repeated
  });
  // Port 40001 was planted twice and appears once. The older row is kept because it comes first in
  // the file, and the future Seen puts 40002 ahead of it.
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"198.51.100.7:40002", "198.51.100.7:40001"}));
  // Loopback and private endpoints are never stored.
  std::filesystem::remove(Hints());
  // The endpoint is checked before the file is touched, so not even an empty file appears.
  Remember(kBindingA, "127.0.0.1:40000");
  Remember(kBindingA, "10.1.2.3:40000");
  EXPECT_FALSE(std::filesystem::exists(Hints()));
}

// The planted file has nothing for binding A, so the first lookups depend on the fallback by
// observer. That fallback still filters by address, which leaves out 198.51.100.99.
TEST_F(ICEHints, LookupTakesThisPairingFirstThenSameObserver) {
  const int64_t now = base::UnixSeconds(kNow);
  const std::string kBindingC(64, 'e');
  WriteEntries({
      {kBindingB, kObserver, "198.51.100.7:5000", now},
      {kBindingB, kObserver, "198.51.100.99:5001", now},  // another address
      {kBindingC, kOtherObserver, "198.51.100.7:6000", now},
  });
  const base::IP ip = IP("198.51.100.7");
  // A new device behind a known public address: the other device's endpoint.
  EXPECT_EQ(loadICEHintsForIP(mu_, State(), kBindingA, kObserver, ip, kNow),
            std::vector<base::IPPort>{EP("198.51.100.7:5000")});
  // Entries only under other observers give nothing.
  EXPECT_TRUE(loadICEHintsForIP(mu_, State(), kBindingA, std::string(64, 'f'), ip, kNow).empty());
  // An empty observer turns the fallback off instead of matching entries that have no observer.
  EXPECT_TRUE(loadICEHintsForIP(mu_, State(), kBindingA, "", ip, kNow).empty());
  // Once this pairing has its own, only those count.
  Remember(kBindingA, "198.51.100.7:7000");
  // Port 5000 is still in the file under binding B, but a match in the first pass ends the lookup
  // before the fallback.
  EXPECT_EQ(loadICEHintsForIP(mu_, State(), kBindingA, kObserver, ip, kNow),
            std::vector<base::IPPort>{EP("198.51.100.7:7000")});
  // Nothing for an empty binding or an address not worth predicting.
  EXPECT_TRUE(loadICEHintsForIP(mu_, State(), "", kObserver, ip, kNow).empty());
  EXPECT_TRUE(loadICEHintsForIP(mu_, State(), kBindingA, kObserver, IP("10.0.0.1"), kNow).empty());
}

}  // namespace
}  // namespace quarrix::admincore
