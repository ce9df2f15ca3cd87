/*
 * Exercises the ranged package download against a local test service, and the Content-Range parser
 * on its own. The suite logs in once and creates one installation, whose service, token and path
 * the fixture's tests share. Each test picks the package and a list of scripted answers with
 * serve, runs download, then compares the result, the partial file and the ranges the service
 * recorded. serve must come before the download it describes, because it also marks where asked
 * starts reading the request log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/desktop/onboarding/hosted.h"
#include "internal/opsaccount/opsaccount.h"
#include "internal/base/json.h"
#include "testing/opsservice/installations.h"
#include "testing/opsservice/opsservice.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
using testing::OpsAnswer;
using testing::OpsRequest;
using testing::OpsService;

constexpr size_t kMiB = 1048576;

// A linear congruential generator: the same seed gives the same bytes in each run, and uint32_t
// wraps by definition. The top byte is used because the low bits of such a generator repeat
// quickly.
std::string bytesOf(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1664525 + 1013904223;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

// A missing file reads as an empty string, so tests that expect no file check fs::exists instead.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The asked range; first and last as the console wrote them.
struct Asked {
  int64_t first = 0, last = 0;
};

// With no Range header, or one that does not parse, the fields keep their zeros.
Asked askedOf(const OpsRequest& r) {
  Asked a;
  const std::string h = r.Header("Range").value_or("");
  std::sscanf(h.c_str(), "bytes=%ld-%ld", &a.first, &a.last);
  return a;
}

// A 206 of the package's bytes first..last.
OpsAnswer ranged(const std::string& pkg, int64_t first, int64_t last, int64_t total = -1) {
  OpsAnswer a{.status = 206,
              .body = pkg.substr(first, last - first + 1),
              .content_type = "application/octet-stream"};
  a.headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                             std::to_string(total < 0 ? pkg.size() : total));
  return a;
}

// Clips the end as a range server does: a 10-byte package asked for 0-1048575 answers "bytes
// 0-9/10".
OpsAnswer honest(const std::string& pkg, const OpsRequest& r) {
  const Asked a = askedOf(r);
  return ranged(pkg, a.first, std::min<int64_t>(a.last, pkg.size() - 1));
}

class HostedDownloadTest : public ::testing::Test {
 protected:
  // The order matters: the user must exist before the login, the login's token is needed to create
  // the installation, and the id in that answer forms the package path. The members are static
  // pointers because this runs before any fixture object exists.
  static void SetUpTestSuite() {
    auto s = OpsService::Start({});
    ASSERT_TRUE(s) << s.error().Message();
    ops_ = s->release();
    ops_->AddUser({.username = "alice", .password = "pw"});
    auto roots = tls::tlsclient::RootPool::FromPEM(ops_->CAPEM());
    ASSERT_TRUE(roots);
    http_ = new opsaccount::HTTPOptions{.Roots = *roots};
    installations_ =
        new std::shared_ptr<testing::OpsInstallations>(testing::OpsInstallations::Attach(*ops_, {}));
    // A session and one installation whose package each test serves.
    const base::Context ctx = base::Context::Background();
    auto login = opsaccount::accountRequest(ctx, *http_, ops_->Endpoint(), "", "POST",
                                            "/api/v1/login",
                                            R"({"password":"pw","username":"alice"})");
    ASSERT_TRUE(login) << login.error().Message();
    auto answer = opsaccount::DecodeLoginAnswer(*login);
    ASSERT_TRUE(answer);
    token_ = new std::string(answer->Token);
    auto made = opsaccount::accountRequest(
        ctx, *http_, ops_->Endpoint(), *token_, "POST", "/api/v1/installations",
        R"({"admin_bundle":"YnVuZGxl","admin_hash":")" + std::string(64, 'a') +
            R"(","channel_id":"ch-1","package_set":"ops-95","platform":"linux-amd64","subject":"web-01"})");
    ASSERT_TRUE(made) << made.error().Message();
    auto result = base::ParseJSON(*made);
    ASSERT_TRUE(result && result->Find("id") != nullptr);
    path_ = new std::string("/api/v1/installations/" + result->Find("id")->Text() +
                            "/package.tar.gz");
  }
  static void TearDownTestSuite() {
    delete ops_;
    delete http_;
    delete installations_;
    delete token_;
    delete path_;
  }
  void SetUp() override {
    // The process id keeps parallel test processes apart, and removing the directory first clears
    // what an aborted run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("hosted-dl-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Replaces the whole mode, so group and others have no access to the directory.
    fs::permissions(dir_, fs::perms::owner_all);
    partial_ = (dir_ / "pkg.tar.gz.unverified").string();
  }
  void TearDown() override {
    (*installations_)->SetKnobs({});
    fs::remove_all(dir_);
  }

  // Serves pkg: the steps first, one per request, then honestly.
  void serve(const std::string& pkg, std::vector<std::function<OpsAnswer(const OpsRequest&)>> steps) {
    // Requests before this point, such as the suite's login or an earlier download in the same
    // test, are left out of what asked returns.
    mark_ = ops_->Requests().size();
    (*installations_)->SetKnobs({.package = pkg, .package_answers = std::move(steps)});
  }

  base::Result<std::string> download(const std::string& pkg, std::string digest = "",
                                     const base::Context& ctx = base::Context::Background()) {
    // An empty digest means the right one for pkg; a test passes its own to force a mismatch.
    if (digest.empty()) digest = hex(pkg);
    // The added slash makes each download cover the trimming of trailing slashes from the
    // endpoint.
    return downloadHostedPackage(ctx, *http_, ops_->Endpoint() + "/", *token_, *path_, digest,
                                 partial_);
  }
  static std::string hex(const std::string& s) { return opsaccount::TokenHash(s); }
  void seed(const std::string& bytes) {
    ASSERT_TRUE(opsaccount::SecretWrite(partial_, base::AsBytes(bytes)));
  }
  // The ranges asked since serve, each request checked for the headers
  // every package request carries.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    const std::vector<OpsRequest> all = ops_->Requests();
    for (size_t i = mark_; i < all.size(); i++) {
      const OpsRequest& r = all[i];
      // Other calls to the service are skipped, so the result lists package requests alone, in the
      // order they came.
      if (r.method != "GET" || !r.path.ends_with("/package.tar.gz")) continue;
      EXPECT_EQ(r.Bearer(), *token_);
      EXPECT_EQ(r.Header("Accept-Encoding"), "identity");
      EXPECT_EQ(r.Header("User-Agent"), "Sorvenet-Updater/1");
      out.push_back(r.Header("Range").value_or(""));
    }
    return out;
  }

  static OpsService* ops_;
  static opsaccount::HTTPOptions* http_;
  static std::shared_ptr<testing::OpsInstallations>* installations_;
  static std::string* token_;
  static std::string* path_;
  fs::path dir_;
  std::string partial_;
  size_t mark_ = 0;
};
OpsService* HostedDownloadTest::ops_ = nullptr;
opsaccount::HTTPOptions* HostedDownloadTest::http_ = nullptr;
std::shared_ptr<testing::OpsInstallations>* HostedDownloadTest::installations_ = nullptr;
std::string* HostedDownloadTest::token_ = nullptr;
std::string* HostedDownloadTest::path_ = nullptr;

using Step = std::function<OpsAnswer(const OpsRequest&)>;

TEST_F(HostedDownloadTest, RangesAsked) {
  struct Case {
    std::string name;
    size_t size;
    std::vector<std::string> want;
  };
  // A package of exactly one MiB needs one request: after bytes 0-1048575 the held size equals the
  // total. Three MiB need three, each starting one past the previous end. Ten bytes are still
  // asked for with a full range, as the total is unknown until the first answer.
  const std::vector<Case> cases = {
      {"one MiB", kMiB, {"bytes=0-1048575"}},
      {"three MiB", 3 * kMiB, {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727"}},
      {"a few bytes", 10, {"bytes=0-1048575"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes left by the previous case would otherwise be resumed and change the first range.
    fs::remove(partial_);
    const std::string pkg = bytesOf(c.size, 7);
    serve(pkg, {});
    auto got = download(pkg);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == pkg);
    EXPECT_EQ(asked(), c.want);
    EXPECT_TRUE(slurp(partial_) == pkg);  // the caller removes it once verified
  }
}

TEST_F(HostedDownloadTest, AnswersOfTheService) {
  const std::string pkg = bytesOf(300000, 3);
  const std::string kRange = "invalid package range; no bytes appended";
  const std::string kPaused0 = "account-package-download-paused: 已保存 0 字节，请继续原申请";
  const Step drop = [](const OpsRequest&) { return OpsAnswer{.drop = true}; };
  // Answers at most 100000 bytes from the asked start, so the 300000-byte package arrives as
  // 0-99999, 100000-199999 and 200000-299999.
  const Step shortRange = [&](const OpsRequest& r) {
    const Asked a = askedOf(r);
    return ranged(pkg, a.first, std::min<int64_t>(a.first + 99999, pkg.size() - 1));
  };
  // An empty want means success. With want set, an empty partialAfter means the partial file must
  // not exist, not that it is empty.
  struct Case {
    std::string name;
    std::string partial;  // held before
    std::vector<Step> steps;
    std::string want;  // empty: the package comes back
    std::string partialAfter;  // checked when want is set
    size_t requests = 0;  // 0: not checked
  };
  // Once a case's steps run out the service answers honestly, so a case with fewer steps than
  // requests also tests recovery. Where the counter starts again, two drops, one short range and
  // two more drops never make three failures in a row, and the sixth request brings the rest.
  // Where the total changes, the second answer claims 400000 after 300000, so only the first
  // 100000 bytes stay on disk. The range past the asked end stops at 1048576, one beyond the
  // 1048575 asked for.
  const std::vector<Case> cases = {
      {"short ranges continue", "", {shortRange, shortRange, shortRange}, "", "", 3},
      {"resumes from the bytes held", pkg.substr(0, 1000), {}, "", "", 1},
      {"200 restarts from the first byte", pkg.substr(0, 1000),
       {[&](const OpsRequest&) { return testing::OpsJSON(200, pkg); }}, "", "", 1},
      {"wrong first byte", pkg.substr(0, 1000),
       {[&](const OpsRequest&) { return ranged(pkg, 0, 999); }}, kRange, pkg.substr(0, 1000)},
      {"last byte past the asked end", "",
       {[&](const OpsRequest&) { return ranged(bytesOf(3 * kMiB, 1), 0, kMiB, 3 * kMiB); }},
       kRange, ""},
      {"total changes", "",
       {shortRange, [&](const OpsRequest&) { return ranged(pkg, 100000, 199999, 400000); }},
       kRange, pkg.substr(0, 100000)},
      {"no range header on 206", "",
       {[&](const OpsRequest&) {
         // A 206 must say which bytes it carries; without that its one byte is not appended.
         return OpsAnswer{.status = 206, .body = "x", .content_type = "application/octet-stream"};
       }},
       kRange, ""},
      {"a body longer than its range", "",
       {[&](const OpsRequest&) {
         // The header promises 10 bytes and the body has 20. The download stops reading at the
         // 11th and writes nothing.
         OpsAnswer a = ranged(pkg, 0, 9);
         a.body = pkg.substr(0, 20);
         return a;
       }},
       "package range exceeds declared bound", ""},
      {"three drops", "", {drop, drop, drop}, kPaused0, ""},
      {"two drops then ranges", "", {drop, drop}, "", "", 3},
      {"the counter starts again after bytes", "", {drop, drop, shortRange, drop, drop}, "", "", 6},
      {"a cut body keeps its bytes", "",
       {[&](const OpsRequest& r) {
         // The body breaks off after 5000 bytes, which are saved. The second request starts at
         // 5000 and completes the package, hence two requests.
         OpsAnswer a = honest(pkg, r);
         a.cut_at = 5000;
         return a;
       }},
       "", "", 2},
      {"refused", "", {[](const OpsRequest&) { return testing::OpsError(403, "no"); }},
       "account-http-403: 安装包下载被拒绝，已保存原申请", ""},
      {"redirects are never followed", "",
       {[](const OpsRequest&) {
          // The redirect counts as an attempt without an answer, so with the two drops it makes
          // three and the download pauses. Following it would show up as a different outcome.
          OpsAnswer a{.status = 302};
          a.headers.emplace_back("Location", "https://127.0.0.1:1/elsewhere");
          return a;
        },
        drop, drop},
       kPaused0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(partial_);
    if (!c.partial.empty()) seed(c.partial);
    serve(pkg, c.steps);
    auto got = download(pkg);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(*got == pkg);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
      if (c.partialAfter.empty()) {
        // Nothing was received in these cases, and the download writes the partial file only when
        // it holds bytes.
        EXPECT_FALSE(fs::exists(partial_));
      } else {
        EXPECT_TRUE(slurp(partial_) == c.partialAfter);
      }
    }
    if (c.requests != 0) {
      EXPECT_EQ(asked().size(), c.requests);
    }
  }
}

TEST_F(HostedDownloadTest, HeldPackageAndDigest) {
  const std::string pkg = bytesOf(5000, 9);
  // The whole package held already: one request for a single byte.
  seed(pkg);
  serve(pkg, {});
  auto got = download(pkg);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(asked(), std::vector<std::string>{"bytes=0-0"});
  // A refusal withholds even a package held in full, but its file stays for a later try.
  serve(pkg, {[](const OpsRequest&) { return testing::OpsError(401, "sign in required"); }});
  got = download(pkg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "account-http-401: 安装包下载被拒绝，已保存原申请");
  EXPECT_TRUE(slurp(partial_) == pkg);

  // A finished download of other bytes is dropped; the next starts at 0.
  fs::remove(partial_);
  serve(pkg, {});
  // A well-formed digest of another package: it passes the early checks and fails only once all
  // 5000 bytes are in.
  got = download(pkg, std::string(64, 'a'));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "endpoint package differs from the invitation digest");
  EXPECT_FALSE(fs::exists(partial_));
  serve(pkg, {});
  EXPECT_TRUE(download(pkg));
  EXPECT_EQ(asked(), std::vector<std::string>{"bytes=0-1048575"});
}

TEST_F(HostedDownloadTest, RefusedBeforeAsking) {
  // Serves no package; the call is there to set the mark for the final check that nothing was
  // asked.
  serve("", {});
  // Each row breaks one rule: the https scheme, the package.tar.gz suffix, lower-case digits, and
  // the length of 64.
  for (const auto& [endpoint, path, digest] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"http://127.0.0.1:1/ops", *path_, std::string(64, 'a')},
           {ops_->Endpoint(), "/api/v1/installations/x/kit.tar.gz", std::string(64, 'a')},
           {ops_->Endpoint(), *path_, std::string(64, 'A')},
           {ops_->Endpoint(), *path_, std::string(63, 'a')}}) {
    auto got = downloadHostedPackage(base::Context::Background(), *http_, endpoint, *token_, path,
                                     digest, partial_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "invalid authenticated package download");
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the download starts, so it stops at the first check in the loop. The partial
  // file is read before that, which is why the message counts the 3 bytes seeded below.
  cancel();
  seed("abc");
  auto got = download("whatever", "", ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("安装包下载已暂停（已保存 3 字节）："))
      << got.error().Message();
  EXPECT_TRUE(asked().empty());
}

TEST(ContentRange, Parse) {
  struct Case {
    std::string text;
    bool ok;
    int64_t first, last, total;
  };
  // Rows that must fail leave the three numbers at zero, and these are not compared. They cover
  // unknown sizes, a sign, stray blanks, another unit, a number beyond int64_t and an empty
  // header.
  const std::vector<Case> cases = {
      {"bytes 0-9/10", true, 0, 9, 10},
      {"bytes 1048576-2097151/3145728", true, 1048576, 2097151, 3145728},
      {"bytes 0-9/*", false},
      {"bytes */10", false},
      {"bytes -1-9/10", false},
      {"bytes 0-9/10 ", false},
      {"bytes  0-9/10", false},
      {"items 0-9/10", false},
      {"bytes 0-99999999999999999999/10", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseContentRange(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.first);
      EXPECT_EQ(r->last, c.last);
      EXPECT_EQ(r->total, c.total);
    }
  }
}

}  // namespace
}  // namespace quarrix::desktop
