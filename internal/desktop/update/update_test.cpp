// The update feature against the update host's stand-in: the state the page
// reads, checks (on request and on the App's clock), downloads of real
// sealed kits, and cancellation. The feeds are signed with this build's
// test release key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/update/internal.h"
#include "internal/desktop/update/update.h"
#include "internal/desktopupdate/test_products.h"
#include "testing/eventually.h"
#include "testing/updatefeed/updatefeed.h"

namespace quarrix::desktop {

// Lets the tests see and set Update's inner state. The two mutexes split it: the state, its job
// and the seal counter are touched under core().updateMu, the periodic thread and its pass counter
// under wakeMu. The counters let a test wait until a background loop has gone round, rather than
// sleep and hope.
struct UpdateTestPeer {
  // Overwrites the state and the job alone. No download, check or helper is started, so nothing
  // runs behind a state set this way and it stays until a call or a test changes it.
  static void set(App& a, std::string_view state, std::string job) {
    std::lock_guard lock(a.core().updateMu);
    a.update().updateState.State = std::string(state);
    a.update().updateJob = std::move(job);
  }
  // Tells that a thread was started, not that it is doing anything at the moment.
  static bool periodicStarted(App& a) {
    std::lock_guard lock(a.update().wakeMu);
    return a.update().periodicTask.joinable();
  }
  // Counts attempts to seal the console for an install. A test that sees it grow knows that the
  // waiting task has tried and been held off.
  static uint64_t sealTries(App& a) {
    std::lock_guard lock(a.core().updateMu);
    return a.update().sealTries;
  }
  static uint64_t passes(App& a) {
    std::lock_guard lock(a.update().wakeMu);
    return a.update().periodicPasses;
  }
};

namespace {

namespace fs = std::filesystem;
namespace feed = ::quarrix::testing;
using desktopupdate::testing::PrivateRoot;
using desktopupdate::testing::Slurp;
using ::quarrix::testing::Eventually;
using ::quarrix::testing::FeedAnswer;

// The tests' versions are ordered around this one: 0.12.49 is older, 0.12.51 to 0.12.53 are newer.
constexpr std::string_view kBuild = "0.12.50-beta.53-desktop";
// Also the minimum sequence that holds when no record raises it.
constexpr uint64_t kBuildSequence = 102;
const std::string kKitHost = "objects.sourcehost.example";
const char kConsoleExe[] = "/Applications/Sorvenet.app/Contents/MacOS/Quarrix";
const char kOutsideApplications[] = "install Sorvane in /Applications before using in-app updates";

// A file that can't be opened reads as an empty string, the same as an empty file. Callers that
// need the difference must check, as SetUp does for the key.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One feed server, one hand-set clock and one config directory serve every App a test makes.
// Replacing app with another NewApp() therefore acts as a restart: what is on disk stays, what was
// in memory is gone.
class UpdateTest : public ::testing::Test {
 protected:
  // The server has to be up first, since NewApp takes its dialer and roots from it.
  void SetUp() override {
    auto started = feed::UpdateFeed::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server = std::move(*started);
    key = ReadFile(QUARRIX_RELEASE_TEST_PRIVATE_KEY);
    ASSERT_FALSE(key.empty());
    app = NewApp();
  }
  // The App goes first: its hooks and clock capture this fixture, and its threads may still use
  // them.
  void TearDown() override { app.reset(); }

  // Takes exe and trial as they are at the time of the call, so a test sets them first and then
  // replaces app. On failure it records the error and returns null.
  std::unique_ptr<App> NewApp() {
    // The polls are a few milliseconds long to keep the tests quick, while due times follow the
    // hand-set clock. Real time passing never makes a check due.
    auto made = App::NewAppWith({
        .configPath = root.Config() + "/config.json",
        .now = [this] {
          // The App's background thread reads the clock while the test thread moves it.
          std::lock_guard lock(clockMu);
          return clock;
        },
        .update = {.dial = server->Dialer(),
                   .roots = server->Roots(),
                   .version = std::string(kBuild),
                   .sequence = kBuildSequence,
                   .tick = std::chrono::milliseconds(5),
                   .scheduleTick = std::chrono::milliseconds(5),
                   .helperReadyPoll = std::chrono::milliseconds(2),
                   .trialPoll = std::chrono::milliseconds(5),
                   .executable = exe},
        .updateTrial = trial,
        .hooks = {.quitWindow = [this](App&) { quits++; }},
    });
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }

  // Moves the clock and wakes nobody: the periodic loop sees the new time at its next pass.
  void Advance(base::Duration d) {
    std::lock_guard lock(clockMu);
    clock += std::chrono::duration_cast<base::WallClock::duration>(d);
  }

  // Puts kit on the kit host and a feed announcing it.
  void Offer(const feed::Kit& kit, const std::string& version, uint64_t sequence,
             FeedAnswer kit_answer = {},
             const std::function<void(feed::FeedAnnouncement&)>& edit = nullptr) {
    // The path carries the version, so kits of different versions stay on the host side by side,
    // while a second offer of the same version replaces the first.
    const std::string path = "/kits/" + version + ".zip";
    feed::FeedAnnouncement ann =
        feed::Announce(kit, version, sequence, feed::UpdateFeed::URL(kKitHost, path));
    // Edited before signing, so the altered announcement still has a valid signature and a refusal
    // must come from its content.
    if (edit) edit(ann);
    // Whatever body the caller passed is replaced. Status, length, change and stall settings are
    // kept.
    kit_answer.body = kit.zip;
    server->Set(kKitHost, path, kit_answer);
    OfferOnly(ann);
  }
  // Signs ann, serves it and keeps the exact text in document, for tests that replay the feed or
  // compare it with the job's copy. A failed assertion here returns from this helper only; the
  // test goes on with the feed that was served before.
  void OfferOnly(const feed::FeedAnnouncement& ann) {
    auto doc = feed::SignFeed(key, ann);
    ASSERT_TRUE(doc) << doc.error().Message();
    document = *doc;
    server->Set(feed::kUpdateFeedHost, feed::kUpdateFeedPath, {.body = *doc});
  }
  // The version argument wins over the one in opts. A kit that can't be built is reported and
  // comes back empty.
  feed::Kit MakeKit(const std::string& version, feed::KitOptions opts = {}) {
    opts.version = version;
    auto kit = feed::BuildKit(opts);
    EXPECT_TRUE(kit) << kit.error().Message();
    return kit ? *kit : feed::Kit{};
  }
  // Replaces the whole record. The directories are made here because no download may have made
  // them yet, and the temporary stream closes the file before the function returns.
  void WriteRecord(const std::string& text) {
    fs::create_directories(root.Config() + "/quarrix/updates");
    std::ofstream(root.Config() + "/quarrix/updates/state.json") << text;
  }
  std::string Record() { return ReadFile(root.Config() + "/quarrix/updates/state.json"); }

  // Waits until no download runs and returns the view it left.
  UpdateView Settled() {
    // Relies on DownloadDesktopUpdate having set "downloading" by the time it returns; otherwise
    // the first look would take the old state for the result. After a minute the wait counts as a
    // failure, and the view is returned all the same.
    EXPECT_TRUE(Eventually(
        [&] { return app->update().GetDesktopUpdate().State != "downloading"; },
        std::chrono::seconds(60)));
    return app->update().GetDesktopUpdate();
  }

  // The console's executable as the tests give it; empty: the test program.
  std::function<base::Result<std::string>()> exe;
  std::string trial;  // the job of a console started on trial
  // Atomic because the App may call the quit hook from one of its own threads while the test reads
  // the count.
  std::atomic<int> quits{0};

  PrivateRoot root;  // before any thread starts
  std::mutex clockMu;
  // A whole second, so that a time written without fractions reads back equal to it.
  base::WallTime clock = base::FromUnix(1765000000);
  std::unique_ptr<feed::UpdateFeed> server;
  std::string key;
  // The feed signed last, byte for byte. The next Offer overwrites it, so a test that replays an
  // older feed copies it first.
  std::string document;
  // Declared last and so destroyed first, before the server, clock and directory it uses.
  std::unique_ptr<App> app;
};

// The JSON also fixes which members are left out: empty texts such as the version and the error
// are absent, while zero counts and a false flag are written.
TEST_F(UpdateTest, AFreshLaunchIsIdle) {
  const UpdateView v = app->update().GetDesktopUpdate();
  EXPECT_EQ(v, (UpdateView{.Current = std::string(kBuild), .State = "idle"}));
  EXPECT_EQ(base::ToJSON(v),
            R"({"current":"0.12.50-beta.53-desktop","state":"idle","done":0,"total":0,"rollback_available":false})");
}

// A broken record never stops the update feature. Each member is read by itself, so a minimum
// given as the text "150" falls back to 102 while the job beside it is kept. The minimum is the
// larger of the record's and the build's: 40 gives 102, 150 gives 150.
TEST_F(UpdateTest, TheRecordReadsLeniently) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    uint64_t minimum;
    std::string job;
  } cases[] = {
      {"no file", std::nullopt, 102, ""},
      {"below the build", R"({"minimum":40})", 102, ""},
      {"above the build", R"({"minimum":150,"job":"/j"})", 150, "/j"},
      {"not JSON", "minimum=150", 102, ""},
      {"unknown keys", R"({"minimum":150,"next":true})", 150, ""},
      {"a member of the wrong type", R"({"minimum":"150","job":"/j"})", 102, "/j"},
      {"a negative minimum", R"({"minimum":-1})", 102, ""},
  };
  for (const Case& c : cases) {
    fs::remove(root.Config() + "/quarrix/updates/state.json");
    if (c.file) WriteRecord(*c.file);
    // Takes no path: it finds the file by itself, in the same directory WriteRecord writes to.
    const updateRecord rec = readUpdateRecord(kBuildSequence);
    EXPECT_EQ(rec.Minimum, c.minimum) << c.name;
    EXPECT_EQ(rec.Job, c.job) << c.name;
  }
}

// The rows fix the order of the rules. The signed sequence is first held to the floor, so 60 fails
// against 61 whatever the version. Then the versions are compared, and an older or equal one is
// "current" even with sequence 120 under a recorded 150. Only a newer version must also beat the
// build's sequence and meet the recorded minimum, so 0.12.51 fails with 102, and with 120 against
// 150.
TEST_F(UpdateTest, CheckOutcomes) {
  const feed::Kit kit = MakeKit("0.12.51");
  struct Case {
    const char* name;
    std::optional<std::string> record;
    std::string version;  // announced; empty: the feed answers 404
    uint64_t sequence = 0;
    std::string state;
    std::string error;
  } cases[] = {
      {"a newer release", std::nullopt, "0.12.51", 103, "available", ""},
      {"the build's own version", std::nullopt, "0.12.50-beta.53-desktop", 200, "current", ""},
      {"an older version, fresh sequence", std::nullopt, "0.12.49", 200, "current", ""},
      {"newer with the build's sequence", std::nullopt, "0.12.51", 102, "error",
       "newer desktop version has a stale release sequence"},
      // Verified with 61, then held to the record's minimum.
      {"newer, below the recorded minimum", R"({"minimum":150})", "0.12.51", 120, "error",
       "newer desktop version has a stale release sequence"},
      {"older, below the recorded minimum", R"({"minimum":150})", "0.12.49", 120, "current", ""},
      {"below the floor", std::nullopt, "0.12.51", 60, "error",
       "release sequence 60 is below required minimum 61"},
      {"no feed", std::nullopt, "", 0, "error", "update server HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory outlives the row, so a record left by the row before would raise this row's
    // minimum.
    fs::remove(root.Config() + "/quarrix/updates/state.json");
    if (c.record) WriteRecord(*c.record);
    // The 404 stands for the row without a version; Offer replaces it in the others.
    server->Set(feed::kUpdateFeedHost, feed::kUpdateFeedPath, {.status = 404});
    if (!c.version.empty()) Offer(kit, c.version, c.sequence);
    // A new App for each row, so no offer, error or check time carries over from the last one.
    app = NewApp();
    auto got = app->update().CheckDesktopUpdate();
    const UpdateView v = app->update().GetDesktopUpdate();
    EXPECT_EQ(v.State, c.state);
    EXPECT_EQ(v.Error, c.error);
    // The App's clock, in local time with its offset.
    auto at = base::ParseRFC3339(v.CheckedAt);
    ASSERT_TRUE(at) << v.CheckedAt;
    // The clock is read without its mutex here, as the test thread is the one that writes it. A
    // failed check is stamped with the time too.
    EXPECT_EQ(*at, clock);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // The view a check returns is the one that a later read gives.
      EXPECT_EQ(*got, v);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
    // Version and notes belong to an offer. "current" and "error" show neither, though the feed
    // did name a version.
    if (c.state == "available") {
      EXPECT_EQ(v.Version, c.version);
      EXPECT_EQ(v.NotesURL, "https://update.sorvenet.app/notes/" + c.version);
    } else {
      EXPECT_TRUE(v.Version.empty());
      EXPECT_TRUE(v.NotesURL.empty());
    }
    EXPECT_EQ(v.Current, kBuild);
  }
}

TEST_F(UpdateTest, TwoChecksAtOnce) {
  Offer(MakeKit("0.12.51"), "0.12.51", 103);
  // The server sends ten bytes and then holds the answer, which keeps the first check in flight
  // for as long as the test needs.
  server->Set(feed::kUpdateFeedHost, feed::kUpdateFeedPath, {.body = document, .stallAfter = 10});
  auto first = std::async(std::launch::async, [&] { return app->update().CheckDesktopUpdate(); });
  // Once the server holds a request, the first check has surely begun. Without this wait the
  // second call could get in first.
  ASSERT_TRUE(Eventually([&] { return server->Held() == 1; }));
  // Made on the test's own thread: a check that queued behind the first instead of being refused
  // would hang here, since Release comes later.
  auto second = app->update().CheckDesktopUpdate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "an update operation is already running");
  EXPECT_EQ(app->update().GetDesktopUpdate().State, "checking");
  // Checks and downloads exclude each other too, not just their own kind.
  EXPECT_FALSE(app->update().DownloadDesktopUpdate());
  server->Release();
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, "available");
  // Once it ended, a check runs again.
  server->Set(feed::kUpdateFeedHost, feed::kUpdateFeedPath, {.body = document});
  EXPECT_TRUE(app->update().CheckDesktopUpdate());
}

// The cancelled check reports the cancellation to its own caller and ends in "error", not in the
// state it had before. The state is read after get(), when the check has certainly finished.
TEST_F(UpdateTest, CancellingACheckEndsItInError) {
  Offer(MakeKit("0.12.51"), "0.12.51", 103);
  server->Set(feed::kUpdateFeedHost, feed::kUpdateFeedPath, {.body = document, .stallAfter = 10});
  auto check = std::async(std::launch::async, [&] { return app->update().CheckDesktopUpdate(); });
  ASSERT_TRUE(Eventually([&] { return server->Held() == 1; }));
  EXPECT_TRUE(app->update().CancelDesktopUpdate());
  auto got = check.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(app->update().GetDesktopUpdate().State, "error");
}

// The second check fails and takes the first one's offer with it, so a download can't start from
// an offer the feed no longer confirms. The refusal comes before any job directory is made.
TEST_F(UpdateTest, AFailedCheckLeavesNoOffer) {
  Offer(MakeKit("0.12.51"), "0.12.51", 103);
  ASSERT_TRUE(app->update().CheckDesktopUpdate());
  server->Set(feed::kUpdateFeedHost, feed::kUpdateFeedPath, {.status = 500});
  EXPECT_FALSE(app->update().CheckDesktopUpdate());
  auto st = app->update().DownloadDesktopUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "check for a newer signed release first");
  EXPECT_FALSE(fs::exists(root.Jobs()));
}

// This build trusts a release key of its own: without a test dialer it never
// asks the real update host on its own, so no test reaches outside the machine.
TEST_F(UpdateTest, ATestBuildNeverChecksTheRealHostOnItsOwn) {
  // No update options at all, and so no dialer: starting the checks leaves no thread. The
  // fixture's App differs by its dialer and does start one.
  auto made = App::NewAppWith({.configPath = root.Config() + "/other.json"});
  ASSERT_TRUE(made) << made.error().Message();
  (*made)->update().startDesktopUpdateChecks();
  EXPECT_FALSE(UpdateTestPeer::periodicStarted(**made));
  app->update().startDesktopUpdateChecks();
  EXPECT_TRUE(UpdateTestPeer::periodicStarted(*app));
}

TEST_F(UpdateTest, PeriodicChecksRunOnTheAppsClock) {
  Offer(MakeKit("0.12.51"), "0.12.51", 103);
  auto checks = [&] { return server->Count(feed::kUpdateFeedHost, feed::kUpdateFeedPath); };
  // The clock looked at twice more without a check: nothing was due.
  auto idleFor = [&] {
    // Two passes, because the first one counted may have begun before the clock was moved. The
    // second began afterwards and so has seen the new time.
    const uint64_t seen = UpdateTestPeer::passes(*app);
    return Eventually([&] { return UpdateTestPeer::passes(*app) >= seen + 2; });
  };
  app->update().startDesktopUpdateChecks();
  app->update().startDesktopUpdateChecks();  // once per process
  // The first check is due 15 seconds after the start: nothing at 14, one at 15.
  Advance(std::chrono::seconds(14));
  ASSERT_TRUE(idleFor());
  EXPECT_EQ(checks(), 0u);
  Advance(std::chrono::seconds(1));
  // Waits for the state rather than the request count, which already rises while the answer is
  // still on its way.
  ASSERT_TRUE(Eventually([&] { return app->update().GetDesktopUpdate().State == "available"; }))
      << base::ToJSON(app->update().GetDesktopUpdate());
  EXPECT_EQ(checks(), 1u);

  // Six hours from the end of the last check; an offer withdrawn from the
  // feed turns "current".
  OfferOnly(feed::Announce(MakeKit("0.12.49"), "0.12.49", 103, "https://update.sorvenet.app/k"));
  // The clock stood still during the check, so its end is the current clock value and the next
  // check is due exactly six hours on. One second less must bring nothing.
  Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  ASSERT_TRUE(idleFor());
  EXPECT_EQ(checks(), 1u);
  Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return app->update().GetDesktopUpdate().State == "current"; }));
  EXPECT_EQ(checks(), 2u);

  // Nothing while an update is under way.
  for (std::string_view state : {"checking", "downloading", "ready", "waiting", "installing"}) {
    // Each round leaves a check overdue by the clock, so it is the state alone that holds it back.
    UpdateTestPeer::set(*app, state, "");
    Advance(std::chrono::hours(6));
    ASSERT_TRUE(idleFor());
    ASSERT_TRUE(idleFor());
    EXPECT_EQ(checks(), 2u) << state;
  }
  // "error" counts as ended, and the periodic checks go on from it.
  UpdateTestPeer::set(*app, "error", "");
  Advance(std::chrono::hours(6));
  ASSERT_TRUE(Eventually([&] { return checks() == 3u; }));
}

// One row of DownloadOutcomes. A reworked kit is announced as reworked, with a signed digest that
// matches, so its refusal must come from the rules on members. An edited announcement no longer
// fits the kit it names.
struct DownloadCase {
  const char* name;
  feed::KitOptions kit;
  FeedAnswer answer;
  std::function<void(feed::Kit&)> rework;                // the kit's members, before it is offered
  std::function<void(feed::FeedAnnouncement&)> edit;    // the announcement
  // Compared as a prefix, so a row can leave open the details that follow a message.
  std::string error;  // empty: "ready"
};

// A download fails in the background. In each row the check and the start of the download succeed,
// and the outcome shows only in the view once the state has settled.
TEST_F(UpdateTest, DownloadOutcomes) {
  using Length = FeedAnswer::Length;
  using Change = FeedAnswer::Body;
  // The digest has the same value, yet it is refused: the comparison is on the text, in lower
  // case. The cast is there because toupper is undefined for a negative char.
  auto upper = [](feed::FeedAnnouncement& a) {
    for (char& c : a.kitSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  // Copies both names into the returned function, which runs long after these parameters are gone.
  auto rename = [](std::string from, std::string to) {
    return [from, to](feed::Kit& k) {
      for (auto& m : k.members) {
        if (m.name == from) m.name = to;
      }
    };
  };
  auto add = [](feed::KitMember m) { return [m](feed::Kit& k) { k.members.push_back(m); }; };
  std::vector<feed::KitMember> many;
  // 9,991 files and the kit's own ten make 10,001. If BuildKit comes to add more or fewer members,
  // this count has to change with it.
  for (int i = 0; i < 9991; i++) {
    many.push_back(feed::KitFile("Sorvenet.app/Contents/Resources/r" + std::to_string(i), "r"));
  }
  // The long and short bodies are sent without a length, so the header can't give them away: the
  // byte count against the signed size stops the long one, and the digest stops the short one.
  // With a length that is one too high, the header itself is the fault. In the last row the digest
  // is well formed, 64 hex digits, but belongs to no program in the kit.
  const DownloadCase cases[] = {
      {"a good kit", {}, {}, nullptr, nullptr, ""},
      {"no announced length", {}, {.length = Length::kAbsent}, nullptr, nullptr, ""},
      {"chunked", {}, {.length = Length::kChunked}, nullptr, nullptr, ""},
      {"announced one more", {}, {.length = Length::kOneMore}, nullptr, nullptr,
       "update length mismatch"},
      {"a byte long", {}, {.length = Length::kAbsent, .change = Change::kByteLong}, nullptr, nullptr,
       "update exceeds signed size"},
      {"a byte short", {}, {.length = Length::kAbsent, .change = Change::kByteShort}, nullptr,
       nullptr, "update artifact authentication failed"},
      {"a byte changed", {}, {.change = Change::kByteChanged}, nullptr, nullptr,
       "update artifact authentication failed"},
      {"digest in capitals", {}, {}, nullptr, upper, "update artifact authentication failed"},
      {"not found", {}, {.status = 404}, nullptr, nullptr, "update download HTTP 404"},
      {"the program marked 4777", {},  {},
       [](feed::Kit& k) {
         for (auto& m : k.members) {
           // 0100000 marks a regular file, 04000 is the set-user-ID bit and 0777 gives everyone
           // write access. The row still ends "ready", and the mode check further down expects
           // plain 0755: the archive doesn't decide the program's permissions.
           if (m.name == "quarrix") m.mode = 0104777;
         }
       },
       nullptr, ""},
      {"a member climbing out", {}, {}, add(feed::KitFile("Sorvenet.app/../escaped", "x")), nullptr,
       "unsafe update member"},
      {"an absolute member", {}, {}, rename("quarrix", "/quarrix"), nullptr, "unsafe update member"},
      {"a third product", {}, {}, add(feed::KitFile("other", "x")), nullptr, "unsafe update member"},
      {"the bundle again", {}, {}, add(feed::KitDir("Sorvenet.app")), nullptr,
       "unsafe update member"},
      {"a link in the bundle", {}, {},
       add(feed::KitLink("Sorvenet.app/Contents/Resources/l", "/etc/passwd")), nullptr,
       "special update member"},
      // Ten members besides these; refused before anything is written.
      {"10,001 members", {.extra = many}, {}, nullptr, nullptr, "too many update members"},
      {"an unsealed bundle", {.sealApp = false}, {}, nullptr, nullptr,
       "update code signature rejected: "},
      {"another bundle", {.identifier = "app.example.other"}, {}, nullptr, nullptr,
       "update application identity/version mismatch"},
      {"another program", {}, {}, nullptr,
       [](feed::FeedAnnouncement& a) { a.cliSHA256 = std::string(64, 'c'); },
       "installed application changed; refusing replacement"},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    feed::Kit kit = MakeKit("0.12.51", c.kit);
    if (c.rework) {
      c.rework(kit);
      // The rework changed the member list only. The archive has to be built again before Offer
      // announces and serves it.
      feed::Rezip(kit);
    }
    Offer(kit, "0.12.51", 103, c.answer, c.edit);
    // A good row leaves 103 as the recorded minimum, and the failed rows expect to find 102.
    fs::remove(root.Config() + "/quarrix/updates/state.json");
    app = NewApp();
    ASSERT_TRUE(app->update().CheckDesktopUpdate());
    auto st = app->update().DownloadDesktopUpdate();
    // Not the outcome of the download, only that it began.
    ASSERT_TRUE(st) << st.error().Message();
    const UpdateView v = Settled();

    std::vector<std::string> jobs;
    for (const auto& e : fs::directory_iterator(root.Jobs())) jobs.push_back(e.path());
    // A job directory is made for each download and stays after a failure. Exactly one is
    // expected, as every row clears the jobs at its end.
    ASSERT_EQ(jobs.size(), 1u);
    const std::string job = jobs[0];
    EXPECT_TRUE(desktopupdate::ValidateJob(job)) << job;
    // The signature covers exact bytes, so the job has to keep the feed as it was served, not
    // written out again from parsed values.
    EXPECT_EQ(ReadFile(job + "/channel.json"), document);
    // Nothing but the job's own files, and the products only under payload.
    for (const auto& e : fs::recursive_directory_iterator(root.Config())) {
      const std::string p = e.path().string();
      const bool own = p == root.Config() + "/quarrix" || p == root.Config() + "/quarrix/updates" ||
                       p == root.Config() + "/quarrix/updates/state.json" || p == root.Jobs() ||
                       p == job || p == job + "/channel.json" || p == job + "/kit.zip" ||
                       p == job + "/kit.zip.part" || p.starts_with(job + "/payload");
      // The member climbing out of the bundle would show up here, as a path outside payload.
      EXPECT_TRUE(own) << p;
    }
    // A part file may remain after a failure, but it never grows past the signed size: of the body
    // that is one byte too long, the last byte isn't kept.
    if (fs::exists(job + "/kit.zip.part")) {
      EXPECT_LE(static_cast<int64_t>(fs::file_size(job + "/kit.zip.part")), kit.size);
    }
    if (c.error.empty()) {
      EXPECT_EQ(v.State, "ready") << v.Error;
      EXPECT_EQ(v.Done, kit.size);
      // Equal even in the rows without a length header, so the total comes from the signed size.
      EXPECT_EQ(v.Total, kit.size);
      EXPECT_EQ(Slurp(job + "/kit.zip"), kit.zip);
      EXPECT_TRUE(fs::is_regular_file(job + "/payload/quarrix"));
      EXPECT_TRUE(fs::is_directory(job + "/payload/Sorvenet.app"));
      struct stat cli {};
      ASSERT_EQ(::stat((job + "/payload/quarrix").c_str(), &cli), 0);
      // The mask takes in the set-user-ID, set-group-ID and sticky bits, so a program left at 4755
      // fails here.
      EXPECT_EQ(cli.st_mode & 07777, 0755u);
      // Raised by the finished download, before any install.
      EXPECT_EQ(readUpdateRecord(kBuildSequence).Minimum, 103u);
    } else {
      EXPECT_EQ(v.State, "error");
      EXPECT_TRUE(v.Error.starts_with(c.error)) << v.Error;
      // A failed download raises nothing.
      EXPECT_EQ(readUpdateRecord(kBuildSequence).Minimum, kBuildSequence);
    }
    // Without this the next row would find two jobs and fail its count.
    fs::remove_all(root.Jobs());
  }
}

// Both refusals come from the call itself, before a job directory exists. They start no download,
// so there is nothing to settle.
TEST_F(UpdateTest, DownloadRefusals) {
  Offer(MakeKit("0.12.51"), "0.12.51", 103);
  auto st = app->update().DownloadDesktopUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "check for a newer signed release first");

  ASSERT_TRUE(app->update().CheckDesktopUpdate());
  // The kept offer is verified again, with the record's minimum.
  WriteRecord(R"({"minimum":200})");
  st = app->update().DownloadDesktopUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "release sequence 103 is below required minimum 200");
  // A refused start leaves the offer as it was.
  EXPECT_EQ(app->update().GetDesktopUpdate().State, "available");
  EXPECT_FALSE(fs::exists(root.Jobs()));
}

// A finished download of sequence 150 shuts out everything below it, even though nothing was
// installed and the build still runs with 102. Sequence 103 would pass by the build alone; it is
// the record that refuses it.
TEST_F(UpdateTest, OlderReleasesAfterANewerDownload) {
  const feed::Kit old_kit = MakeKit("0.12.51");
  Offer(old_kit, "0.12.51", 103);
  const std::string old_document = document;
  Offer(MakeKit("0.12.52"), "0.12.52", 150);
  ASSERT_TRUE(app->update().CheckDesktopUpdate());
  ASSERT_TRUE(app->update().DownloadDesktopUpdate());
  ASSERT_EQ(Settled().State, "ready");
  EXPECT_EQ(readUpdateRecord(kBuildSequence).Minimum, 150u);
  EXPECT_NE(Record().find("\"minimum\": 150"), std::string::npos) << Record();

  const std::string stale = "newer desktop version has a stale release sequence";
  // The older signed feed replayed, and a newer version under an older
  // sequence, both after a restart too.
  for (int restart = 0; restart < 2; restart++) {
    server->Set(feed::kUpdateFeedHost, feed::kUpdateFeedPath, {.body = old_document});
    auto got = app->update().CheckDesktopUpdate();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), stale);
    // A version above all the others doesn't help: 140 is still under 150.
    Offer(MakeKit("0.12.53"), "0.12.53", 140);
    got = app->update().CheckDesktopUpdate();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), stale);
    // The next pass repeats both checks with an App that knows the minimum only from disk.
    app = NewApp();
  }
}

TEST_F(UpdateTest, Cancellation) {
  // The 300,000 extra bytes must keep the archive longer than the stall point of 150,000, or the
  // download would finish before it could be cancelled.
  const feed::Kit kit = MakeKit("0.12.51", {.extra = {feed::KitFile("Sorvenet.app/big", std::string(300000, 'b'))}});
  Offer(kit, "0.12.51", 103, {.stallAfter = 150000});
  ASSERT_TRUE(app->update().CheckDesktopUpdate());
  ASSERT_TRUE(app->update().DownloadDesktopUpdate());
  ASSERT_TRUE(Eventually([&] { return server->Held() == 1; }));
  // The server holding the answer says only that bytes were sent. This waits until the download
  // has counted some of them.
  ASSERT_TRUE(Eventually([&] { return app->update().GetDesktopUpdate().Done > 0; }));
  // A check or a second download is refused while it runs.
  EXPECT_EQ(app->update().CheckDesktopUpdate().error().Message(),
            "an update operation is already running");
  EXPECT_EQ(app->update().DownloadDesktopUpdate().error().Message(),
            "an update operation is already running");
  EXPECT_TRUE(app->update().CancelDesktopUpdate());
  // Cancelling doesn't have to wait for the download to stop, so the state is read after it has
  // settled.
  const UpdateView v = Settled();
  EXPECT_EQ(v.State, "error");
  EXPECT_FALSE(v.Error.empty());

  // What a cancel does in the later states, set by hand. A waiting install with a job goes back to
  // "ready", since its download is still there; one without a job goes to "current". Once the
  // replacement has started a cancel is refused, and in "ready" it succeeds and changes nothing.
  struct Case {
    std::string_view state;
    std::string job;
    std::string want_state;
    std::string want_error;
  } cases[] = {
      {"waiting", "/some/job", "ready", ""},
      {"waiting", "", "current", ""},
      {"installing", "/some/job", "installing", "update replacement already started"},
      {"ready", "/some/job", "ready", ""},
  };
  for (const Case& c : cases) {
    UpdateTestPeer::set(*app, c.state, c.job);
    auto st = app->update().CancelDesktopUpdate();
    EXPECT_EQ(st ? "" : st.error().Message(), c.want_error) << c.state;
    EXPECT_EQ(app->update().GetDesktopUpdate().State, c.want_state) << c.state;
  }
}

// Three things must hold together: the record names the job, the job's transaction is "committed",
// and the backup it names exists. Each read looks at the disk again, so the answer changes without
// a new App.
TEST_F(UpdateTest, RollbackIsAvailableWhileTheBackupExists) {
  const std::string job = root.NewJob("job-done");
  const std::string backup = root.Config() + "/previous";
  fs::create_directory(backup);
  WriteRecord(R"({"minimum":102,"job":")" + job + R"("})");
  desktopupdate::Transaction tx{.App = "/Applications/Sorvenet.app",
                                .AppBackup = backup,
                                .State = "committed"};
  ASSERT_TRUE(desktopupdate::WriteJSON(job + "/transaction.json", tx));
  EXPECT_TRUE(app->update().GetDesktopUpdate().RollbackAvailable);
  fs::remove(backup);
  EXPECT_FALSE(app->update().GetDesktopUpdate().RollbackAvailable);
  fs::create_directory(backup);
  // The backup is back, so the transaction's state alone turns the answer to false.
  tx.State = "activated";
  ASSERT_TRUE(desktopupdate::WriteJSON(job + "/transaction.json", tx));
  EXPECT_FALSE(app->update().GetDesktopUpdate().RollbackAvailable);
}

// The rows need the console unlocked and pass no activity gate.
TEST_F(UpdateTest, TheRowsAnswerThroughAccess) {
  Offer(MakeKit("0.12.51"), "0.12.51", 103);
  // The callback stands for the system's unlock prompt and agrees at once.
  Access access(app.get(), [] { return base::Ok(); });
  auto locked = CallMethod(access, "GetDesktopUpdate", "[]");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(base::Is(locked.error(), ErrDesktopLocked));
  ASSERT_TRUE(access.Unlock());
  // A sealed console refuses new activities. That the rows still answer shows they don't begin
  // one.
  app->core().setSealed(true);
  auto view = CallMethod(access, "CheckDesktopUpdate", "[]");
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_NE(view->find(R"("state":"available")"), std::string::npos) << *view;
  EXPECT_TRUE(CallMethod(access, "CancelDesktopUpdate", "[]"));
  // Sealed, yet still answered: here by the check of where the console runs.
  for (const char* row : {"InstallDesktopUpdate", "RollbackDesktopUpdate"}) {
    auto refused = CallMethod(access, row, "[]");
    ASSERT_FALSE(refused) << row;
    EXPECT_EQ(refused.error().Message(), kOutsideApplications) << row;
  }
}

// The installed console as a script at the bundle's real path (in the
// test's own /Applications): run as the helper it notes its arguments in
// the log and, when ready is set, says it is ready.
void InstallConsole(bool ready) {
  // The line goes to standard output, which the console sends to the job's helper.log. $1 is the
  // helper flag and $2 the job directory.
  std::string script = "#!/bin/sh\necho \"helper $1 $2\"\n";
  // Creates an empty helper-ready in the job directory, the sign the console polls for.
  if (ready) script += "[ \"$1\" = --sorvenet-update-helper ] && : > \"$2/helper-ready\"\n";
  fs::create_directories("/Applications/Sorvenet.app/Contents/MacOS");
  desktopupdate::testing::Put(kConsoleExe, script, 0755);
}

// A missing file gives no lines, so a helper that never ran fails the comparison with the expected
// log.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(UpdateTest, SchedulingRefusals) {
  // A console outside /Applications refuses both before anything else.
  for (auto schedule : {&Update::InstallDesktopUpdate, &Update::RollbackDesktopUpdate}) {
    auto st = (app->update().*schedule)();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), kOutsideApplications);
  }
  // Placed after the first refusals, so those are tested without root too.
  if (!desktopupdate::testing::kProductPaths) GTEST_SKIP() << "needs root for /Applications";
  // Only the path counts in this test; it puts no program there. App takes the function when it is
  // made, hence the new one on the next line.
  exe = [] { return std::string(kConsoleExe); };
  app = NewApp();
  // A valid job, so the last row is refused for the state and not for its job.
  const std::string job = root.NewJob("job-old");
  struct Case {
    std::string name;
    std::string_view state;
    std::string record;  // state.json; empty: none
    bool rollback;
    std::string error;
  } cases[] = {
      {"install before a download", "idle", "", false, "download and verify the update first"},
      {"install of an available one", "available", "", false,
       "download and verify the update first"},
      {"rollback with no recorded job", "current", "", true, "invalid update job"},
      {"rollback of a job elsewhere", "current", R"({"job":"/tmp"})", true, "invalid update job"},
      {"install while waiting", "waiting", "", false, "an update operation is already running"},
      {"rollback while installing", "installing", R"({"job":")" + job + R"("})", true,
       "an update operation is already running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root.Config() + "/quarrix/updates/state.json");
    if (!c.record.empty()) WriteRecord(c.record);
    UpdateTestPeer::set(*app, c.state, "");
    auto st = c.rollback ? app->update().RollbackDesktopUpdate()
                         : app->update().InstallDesktopUpdate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // A refused request leaves the state alone and doesn't turn it into "error".
    EXPECT_EQ(app->update().GetDesktopUpdate().State, c.state);
  }
}

// An install waits while work runs, then seals the console, hands the job
// to a copy of the executable and asks the window to quit once that copy
// is ready. A helper that never gets ready leaves the console open.
TEST_F(UpdateTest, InstallWaitsThenHandsOverToTheHelper) {
  if (!desktopupdate::testing::kProductPaths) GTEST_SKIP() << "needs root for /Applications";
  exe = [] { return std::string(kConsoleExe); };
  app = NewApp();
  Offer(MakeKit("0.12.51"), "0.12.51", 103);
  ASSERT_TRUE(app->update().CheckDesktopUpdate());
  ASSERT_TRUE(app->update().DownloadDesktopUpdate());
  ASSERT_EQ(Settled().State, "ready");
  std::vector<std::string> jobs;
  for (const auto& e : fs::directory_iterator(root.Jobs())) jobs.push_back(e.path());
  ASSERT_EQ(jobs.size(), 1u);
  const std::string job = jobs[0];
  const std::string log = job + "/helper.log";
  const std::string started = "helper --sorvenet-update-helper " + job;

  // A helper that never says it is ready: the console stays open, unsealed.
  InstallConsole(false);
  ASSERT_TRUE(app->update().InstallDesktopUpdate());
  ASSERT_TRUE(Eventually([&] { return app->update().GetDesktopUpdate().State == "error"; }));
  EXPECT_EQ(app->update().GetDesktopUpdate().Error,
            "update helper did not validate the package; console was not closed");
  // The hand-over failed, so the console takes work again, and the job isn't recorded: a rollback
  // must not find an install that never happened.
  EXPECT_FALSE(app->core().sealed());
  EXPECT_EQ(quits.load(), 0);
  EXPECT_EQ(readUpdateRecord(kBuildSequence).Job, "");
  EXPECT_EQ(Lines(log), std::vector<std::string>{started});

  // Work in flight keeps it waiting; a cancel and a new request leave one
  // task acting, once the work has ended.
  InstallConsole(true);
  // The failed attempt left "error". The download is still good, so the state is put back rather
  // than fetching the kit again.
  UpdateTestPeer::set(*app, "ready", job);
  // Stands for work in progress. The console can't be sealed until the function returned here is
  // called.
  auto done = app->core().beginActivity();
  ASSERT_TRUE(done);
  ASSERT_TRUE(app->update().InstallDesktopUpdate());
  EXPECT_EQ(app->update().GetDesktopUpdate().State, "waiting");
  // Cancelled and asked for again at once. The first request's task may still be around, and it
  // must not act on the second request; the single quit and the single new log line below show
  // that it didn't.
  ASSERT_TRUE(app->update().CancelDesktopUpdate());
  EXPECT_EQ(app->update().GetDesktopUpdate().State, "ready");
  ASSERT_TRUE(app->update().InstallDesktopUpdate());
  EXPECT_EQ(app->update().InstallDesktopUpdate().error().Message(),
            "an update operation is already running");
  const uint64_t tries = UpdateTestPeer::sealTries(*app);
  // At least three more attempts made against the open activity, and none of them sealed the
  // console.
  ASSERT_TRUE(Eventually([&] { return UpdateTestPeer::sealTries(*app) >= tries + 3; }));
  EXPECT_EQ(app->update().GetDesktopUpdate().State, "waiting");
  EXPECT_FALSE(app->core().sealed());
  (*done)();
  ASSERT_TRUE(Eventually([&] { return quits.load() == 1; }));
  // The state stays "installing" after the quit request, which keeps a cancel or another operation
  // from getting in while the window closes.
  EXPECT_EQ(app->update().GetDesktopUpdate().State, "installing");
  EXPECT_TRUE(app->core().sealed());
  EXPECT_FALSE(app->core().beginActivity());
  EXPECT_EQ(app->update().CancelDesktopUpdate().error().Message(),
            "update replacement already started");
  // The first line is from the helper that never got ready. The log is appended to, and one new
  // line means that one helper was started.
  EXPECT_EQ(Lines(log), (std::vector<std::string>{started, started}));
  EXPECT_EQ(readUpdateRecord(kBuildSequence).Job, job);
  // Writing the job into the record keeps the minimum that the download put there.
  EXPECT_EQ(readUpdateRecord(kBuildSequence).Minimum, 103u);

  auto plan = base::ParseJSON(ReadFile(job + "/plan.json"));
  ASSERT_TRUE(plan);
  // Holds plan by reference, so after the rollback it reads the new plan. "(none)" tells an absent
  // member from an empty one, as previous_cli is here.
  auto member = [&](const char* name) {
    const base::JsonValue* v = plan->Find(name);
    return v == nullptr ? std::string("(none)") : v->Text();
  };
  EXPECT_EQ(member("app"), "/Applications/Sorvenet.app");
  // The test program itself plays the console that the helper waits for.
  EXPECT_EQ(member("pid"), std::to_string(::getpid()));
  EXPECT_EQ(member("action"), "install");
  EXPECT_EQ(member("previous_app"), *desktopupdate::Digest(kConsoleExe));
  EXPECT_EQ(member("previous_cli"), "");  // no command-line program installed
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After the restart the recorded job rolls back the same way.
  app = NewApp();
  // Put in place after the install, so this plan has a digest for the command-line program where
  // the first one had none.
  desktopupdate::testing::MakeCLI(desktopupdate::testing::kCLI, "0.12.50");
  // The new App has no job in memory and takes it from the record. It also starts unsealed, so it
  // can be sealed again for the rollback.
  ASSERT_TRUE(app->update().RollbackDesktopUpdate());
  ASSERT_TRUE(Eventually([&] { return quits.load() == 2; }));
  // The rollback writes its plan over the install's, in the same job.
  plan = base::ParseJSON(ReadFile(job + "/plan.json"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(member("action"), "rollback");
  EXPECT_EQ(member("previous_cli"), *desktopupdate::Digest(desktopupdate::testing::kCLI));
  // It lies outside the test's own directory and would otherwise be there for later tests.
  fs::remove(desktopupdate::testing::kCLI);
}

// A console on trial is sealed from its start until the helper has
// committed, and quits when the helper asks it to.
TEST_F(UpdateTest, TrialStart) {
  trial = root.NewJob("job-trial");
  // Activated but not committed: the new console is in place while the helper may still undo it.
  desktopupdate::testing::Put(trial + "/transaction.json", R"({"state":"activated"})", 0600);
  app = NewApp();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  app->Startup(ctx);
  // Sealed by the time Startup returns, so no work can slip in before the first poll.
  EXPECT_TRUE(app->core().sealed());
  auto refused = app->core().beginActivity();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "update_in_progress: console is restarting for an update; retry after restart");
  ASSERT_TRUE(desktopupdate::WriteJSON(trial + "/transaction.json",
                                       desktopupdate::Transaction{.State = "committed"}));
  ASSERT_TRUE(Eventually([&] { return !app->core().sealed(); }));
  // A commit only lifts the seal; quitting needs the separate abort file.
  EXPECT_EQ(quits.load(), 0);
  // Still heeded after the commit: the watch on the job goes on once the seal is lifted.
  desktopupdate::testing::Put(trial + "/trial-abort", "abort", 0600);
  ASSERT_TRUE(Eventually([&] { return quits.load() == 1; }));
  cancel();
  // The App was started with the local context, so it goes before that does.
  app.reset();
}

}  // namespace
}  // namespace quarrix::desktop
