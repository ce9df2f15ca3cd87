// Fetch and Download against the update host's stand-in under the real
// host names: redirects, statuses, lengths, bodies that are off by a byte,
// stalls and cuts.
#include "internal/desktopupdate/fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "internal/desktopupdate/download.h"
#include "internal/desktopupdate/test_products.h"
#include "testing/eventually.h"
#include "testing/updatefeed/updatefeed.h"

namespace quarrix::desktopupdate {
namespace {

namespace fs = std::filesystem;
using ::quarrix::testing::FeedAnswer;
using ::quarrix::testing::UpdateFeed;

constexpr std::string_view kHost = "update.sorvenet.app";

// Gives each test its own feed server. The client dials through the feed and trusts its roots, so
// URLs keep the real host names and TLS is still verified against them.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = UpdateFeed::Start();
    ASSERT_TRUE(started) << started.error().Message();
    feed = std::move(*started);
    // Timeout is left at its default of 600 seconds; a test that needs a shorter one changes a
    // copy.
    client = HTTPClient{.Dial = feed->Dialer(), .Roots = feed->Roots()};
  }
  std::unique_ptr<UpdateFeed> feed;
  HTTPClient client;
};

// Runs Fetch against one scripted server per case. The scripts cover both sides of the body limit,
// both sides of the redirect limit, and targets that AllowedURL must refuse even when an allowed
// host names them.
TEST_F(FetchTest, RedirectsStatusesAndLimits) {
  const std::string url = "https://update.sorvenet.app/updates/macos-beta.json";
  struct Case {
    const char* name;
    std::function<void(UpdateFeed&)> script;
    std::string want;  // the body, or the error's message with "error: " before it
    size_t limit = 64;
  };
  const std::string end = "https://objects.sourcehost.example/feed";
  // Copies the answer into the returned function, so the temporary it was built from may be gone
  // when the script runs.
  auto answer = [](FeedAnswer a) { return [a](UpdateFeed& f) { f.Set("objects.sourcehost.example", "/feed", a); }; };
  // An unscripted path answers 404, which is why "not found" needs no script. The chain of five
  // ends at the second host and returns its body; with six, the target is scripted as well but
  // must not be reached.
  const Case cases[] = {
      {"at the limit", [](UpdateFeed& f) { f.Set(kHost, "/updates/macos-beta.json", {.body = std::string(64, 'f')}); },
       std::string(64, 'f')},
      {"one over the limit", [](UpdateFeed& f) { f.Set(kHost, "/updates/macos-beta.json", {.body = std::string(65, 'f')}); },
       "error: update response too large"},
      {"over the limit without a length",
       [](UpdateFeed& f) { f.Set(kHost, "/updates/macos-beta.json", {.body = std::string(65, 'f'), .length = FeedAnswer::Length::kAbsent}); },
       "error: update response too large"},
      {"not found", [](UpdateFeed&) {}, "error: update server HTTP 404"},
      {"server error", [](UpdateFeed& f) { f.Set(kHost, "/updates/macos-beta.json", {.status = 500}); },
       "error: update server HTTP 500"},
      {"five redirects",
       [&](UpdateFeed& f) { f.Chain(kHost, "/updates/macos-beta.json", 5, end); answer({.body = "feed"})(f); }, "feed"},
      {"six redirects",
       [&](UpdateFeed& f) { f.Chain(kHost, "/updates/macos-beta.json", 6, end); answer({.body = "feed"})(f); },
       "error: too many update redirects"},
      {"a host off the list",
       [](UpdateFeed& f) { f.Set(kHost, "/updates/macos-beta.json", {.status = 302, .location = "https://example.com/feed"}); },
       "error: update host is not allowed"},
      {"a host in capitals",
       [](UpdateFeed& f) { f.Set(kHost, "/updates/macos-beta.json", {.status = 301, .location = "https://OPS.sorvenet.app/feed"}); },
       "error: update host is not allowed"},
      {"port 8443",
       [](UpdateFeed& f) { f.Set(kHost, "/updates/macos-beta.json", {.status = 307, .location = "https://ops.sorvenet.app:8443/feed"}); },
       "error: update URL must use verified HTTPS"},
      {"plain http",
       [](UpdateFeed& f) { f.Set(kHost, "/updates/macos-beta.json", {.status = 308, .location = "http://ops.sorvenet.app/feed"}); },
       "error: update URL must use verified HTTPS"},
      {"a relative redirect",
       [](UpdateFeed& f) {
         // The relative name replaces the last path segment, so the second request goes to
         // /updates/other.json on the same host.
         f.Set(kHost, "/updates/macos-beta.json", {.status = 303, .location = "other.json"});
         f.Set(kHost, "/updates/other.json", {.body = "moved"});
       },
       "moved"},
      {"a redirect without a place is an answer",
       [](UpdateFeed& f) { f.Set(kHost, "/updates/macos-beta.json", {.status = 302}); },
       "error: update server HTTP 302"},
      {"a cut body",
       [](UpdateFeed& f) { f.Set(kHost, "/updates/macos-beta.json", {.body = std::string(60, 'f'), .cutAfter = 20}); },
       "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps scripts and recorded requests from carrying over; the
    // fixture's own feed is not used here.
    auto started = UpdateFeed::Start();
    ASSERT_TRUE(started);
    UpdateFeed& f = **started;
    c.script(f);
    HTTPClient cl{.Dial = f.Dialer(), .Roots = f.Roots()};
    auto got = Fetch(base::Context::Background(), url, c.limit, cl);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got) << *got;
      // Drops the seven characters of "error: " and compares the start of the message. The cut
      // body leaves nothing to compare, so for that case any error will do.
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(7))) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
    // Every request named itself, and none went off the list.
    for (const auto& r : f.Requests()) {
      EXPECT_EQ(r.Header("User-Agent"), "Sorvenet-Updater/1") << r.target;
    }
    // The first request and five redirects make six; a seventh would mean the redirect limit was
    // not kept.
    EXPECT_LE(f.Requests().size(), 6u);
  }
}

// The refusal has to come before a connection carries a request, so the server's record must stay
// empty and the error alone is not enough.
TEST_F(FetchTest, RefusedURLsSendNothing) {
  for (const char* url : {"http://update.sorvenet.app/updates/macos-beta.json",
                          "https://example.com/updates/macos-beta.json",
                          "https://update.sorvenet.app:8443/updates/macos-beta.json",
                          "https://update.sorvenet.app/updates/macos-beta.json?x=1"}) {
    EXPECT_FALSE(Fetch(base::Context::Background(), url, 64, client)) << url;
  }
  EXPECT_TRUE(feed->Requests().empty());
}

// The server sends 10 of 40 bytes and then holds the answer, so the fetch is waiting in the middle
// of the body. Cancelling and running out of time must end it with different errors.
TEST_F(FetchTest, StalledFetchEndsWithItsContextOrLimit) {
  feed->Set(kHost, "/slow", {.body = std::string(40, 's'), .stallAfter = 10});
  const std::string url = "https://update.sorvenet.app/slow";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Runs on another thread because the call blocks until it is cancelled; c is its own copy of the
  // context.
  auto fetch = std::async(std::launch::async, [&, c = ctx] { return Fetch(c, url, 64, client); });
  // Waits until the server holds the request, so that the cancel meets a running fetch and not one
  // that has yet to start.
  ASSERT_TRUE(::quarrix::testing::Eventually([&] { return feed->Held() == 1; }));
  cancel();
  auto got = fetch.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();

  // Only the time limit can end this second fetch, since its context is never cancelled; 300
  // milliseconds keep the wait short.
  HTTPClient short_limit = client;
  short_limit.Timeout = std::chrono::milliseconds(300);
  auto timed = Fetch(base::Context::Background(), url, 64, short_limit);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::Is(timed.error(), base::ErrContextDeadline)) << timed.error().Message();
}

// A kit big enough to arrive in several reads.
struct DownloadCase {
  const char* name;
  FeedAnswer answer;
  // Null leaves the channel as built.
  std::function<void(Channel&)> edit;
  std::string want;  // empty: kit.zip holds the kit
  // Whether a failed download leaves kit.zip.part behind. It is false where the refusal comes from
  // the URL, the status or the announced length, before any of the body is stored.
  bool part_made = true;
};

TEST_F(FetchTest, DownloadHoldsTheKitToItsSignedSizeAndDigest) {
  // Bigger than the buffers the kit is stored through and the step it is
  // flushed by, and no two stretches alike, so bytes stored out of order or
  // twice show.
  std::string big(size_t{18} << 20, '\0');
  // Multiplies the index and keeps eight of the middle bits, which needs no random source and
  // gives the same kit on every run; the first three bytes are 0, 187 and 119.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto built = ::quarrix::testing::BuildKit(
      {.version = "0.12.51",
       .extra = {::quarrix::testing::KitFile("Sorvenet.app/Contents/Resources/big",
                                             std::move(big))}});
  // The kit's bytes, digest and size all come from this one build, so the unedited channel
  // describes exactly what the server sends.
  ASSERT_TRUE(built) << built.error().Message();
  const ::quarrix::testing::Kit& kit = *built;
  const std::string path = "/kits/0.12.51.zip";
  using Length = FeedAnswer::Length;
  using Change = FeedAnswer::Body;
  // A wrong announced length is refused from the header alone. Without an announced length, an
  // extra byte is noticed while reading and a missing one only when the finished file is checked.
  const DownloadCase cases[] = {
      {"exact length", {.body = kit.zip}, nullptr, ""},
      {"no announced length", {.body = kit.zip, .length = Length::kAbsent}, nullptr, ""},
      {"chunked", {.body = kit.zip, .length = Length::kChunked}, nullptr, ""},
      {"announced one more", {.body = kit.zip, .length = Length::kOneMore}, nullptr,
       "update length mismatch", false},
      {"announced one less", {.body = kit.zip, .length = Length::kOneLess}, nullptr,
       "update length mismatch", false},
      {"a byte long", {.body = kit.zip, .length = Length::kAbsent, .change = Change::kByteLong},
       nullptr, "update exceeds signed size"},
      {"a byte short", {.body = kit.zip, .length = Length::kAbsent, .change = Change::kByteShort},
       nullptr, "update artifact authentication failed"},
      {"a byte changed", {.body = kit.zip, .change = Change::kByteChanged}, nullptr,
       "update artifact authentication failed"},
      {"digest in capitals", {.body = kit.zip},
       [](Channel& ch) {
         // A feed with capital digests verifies, yet the download compares against lowercase and
         // refuses it. The cast to unsigned char keeps toupper within its defined range.
         for (char& c : ch.KitSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "update artifact authentication failed"},
      {"server error", {.status = 500, .body = "no"}, nullptr, "update download HTTP 500", false},
      {"cut", {.body = kit.zip, .cutAfter = 200000}, nullptr, "read response body"},
      {"a host off the list", {.body = kit.zip},
       [](Channel& ch) { ch.KitURL = "https://example.com/kits/0.12.51.zip"; },
       "update host is not allowed", false},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, because a part file left by the case before would make the next
    // download fail.
    testing::TempDir job;
    // Replaces the previous case's answer on the same path.
    feed->Set(kHost, path, c.answer);
    // Built directly and not taken from a signed feed: Download relies on its caller for that, and
    // here needs only the kit's fields.
    Channel ch{.Version = "0.12.51",
               .KitURL = "https://update.sorvenet.app" + path,
               .KitSHA256 = kit.sha256,
               .KitSize = kit.size};
    if (c.edit) c.edit(ch);
    std::vector<std::pair<int64_t, int64_t>> progress;
    auto st = Download(
        base::Context::Background(), job.Path(),
        [&](int64_t done, int64_t total) { progress.emplace_back(done, total); }, ch, client);
    const std::string part = job.Path() + "/kit.zip.part";
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(testing::Slurp(job.Path() + "/kit.zip"), kit.zip);
      // On success the part file must be gone, leaving kit.zip as the one copy.
      EXPECT_FALSE(fs::exists(part));
      ASSERT_FALSE(progress.empty());
      // The last report must show the full size as done, so a progress display ends at its total.
      EXPECT_EQ(progress.back(), std::make_pair(kit.size, kit.size));
      struct stat s {};
      ASSERT_EQ(::stat((job.Path() + "/kit.zip").c_str(), &s), 0);
      // The mask drops the file type bits and leaves the permissions: read and write for the
      // owner, nothing for others.
      EXPECT_EQ(s.st_mode & 0777, 0600u);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    // A refused kit must not appear under its final name, whatever part of it was stored.
    EXPECT_FALSE(fs::exists(job.Path() + "/kit.zip"));
    EXPECT_EQ(fs::exists(part), c.part_made);
    // Never more than the signed size on disk.
    if (fs::exists(part)) {
      EXPECT_LE(static_cast<int64_t>(fs::file_size(part)), kit.size);
    }
    // Progress must rise strictly, without repeats. With no report or a single one there is
    // nothing to compare.
    for (size_t i = 1; i < progress.size(); i++) EXPECT_GT(progress[i].first, progress[i - 1].first);
  }
}

// The served bytes match the channel's digest and size, so the part file already in place is the
// one thing that can make this download fail.
TEST_F(FetchTest, DownloadNeverReusesAPartFile) {
  testing::TempDir job;
  testing::Put(job.Path() + "/kit.zip.part", "old", 0600);
  feed->Set(kHost, "/k.zip", {.body = "kit"});
  Channel ch{.KitURL = "https://update.sorvenet.app/k.zip",
             .KitSHA256 = ::quarrix::testing::SHA256Hex("kit"),
             .KitSize = 3};
  // A null progress function is passed here, as a caller without a display might do.
  auto st = Download(base::Context::Background(), job.Path(), nullptr, ch, client);
  ASSERT_FALSE(st);
  // The old bytes must survive, neither overwritten nor appended to.
  EXPECT_EQ(testing::Slurp(job.Path() + "/kit.zip.part"), "old");
  EXPECT_FALSE(fs::exists(job.Path() + "/kit.zip"));
}

}  // namespace
}  // namespace quarrix::desktopupdate
