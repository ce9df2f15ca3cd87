/*
 * Exercises the grant store through a real file in a temporary directory, with a clock and hooks
 * that the tests control. Tests either create grants through the manager or write a prepared store
 * file and load it, then compare the listed grants with what is on disk. They cover the form of
 * codes, input limits, status, ordering, load refusals, making room in a full store and undoing
 * failed writes. The last test checks the instruction text alone and needs no manager.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/aiauth/internal.h"
#include "internal/aiauth/manager.h"
#include "internal/aiauth/test_support.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::aiauth {
namespace {

using testing::Clock;
using testing::Dev;
using testing::Hooks;
using testing::TempDir;
using testing::ReadAll;

// Members are destroyed in reverse order, so the manager goes before the clock, the hooks and the
// directory it was built with.
class GrantsTest : public ::testing::Test {
 protected:
  void SetUp() override { m = testing::NewTestManager(path, clock, hooks); }
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty Created is returned.
  Created MustCreate(std::vector<Device> devices = {Dev("dev-1")}, int64_t hours = 0,
                     std::string_view permission = "read") {
    auto c = m->Create("grant", permission, devices, hours);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : Created{};
  }
  TempDir dir;
  std::string path = dir.Join("ai-access/authorizations.json");
  Clock clock;
  Hooks hooks;
  std::unique_ptr<Manager> m;
};

TEST_F(GrantsTest, CodeFormAndOnlyItsHashStored) {
  Created c = MustCreate();
  // 6 characters of prefix, 22 of id, a dot and 43 of secret make 72.
  ASSERT_EQ(c.Code.size(), 72u);
  EXPECT_TRUE(c.Code.starts_with(kCodePrefix));
  EXPECT_EQ(kCodePrefix.size(), 6u);
  EXPECT_EQ(c.Code.substr(6, 22), c.Grant.ID);
  EXPECT_EQ(c.Code[28], '.');
  EXPECT_EQ(c.Code.find('='), std::string::npos);
  EXPECT_TRUE(base::Base64RawURLDecode(c.Code.substr(29)));
  EXPECT_TRUE(c.Instructions.empty());

  const std::string file = ReadAll(path);
  // The hash covers the whole code, prefix and id included. The search for plain text starts at
  // offset 29, after the dot, because the id before it is stored in the clear.
  EXPECT_NE(file.find(hashCode(c.Code)), std::string::npos);
  EXPECT_EQ(file.find(c.Code.substr(29)), std::string::npos) << "the secret is never stored";
  EXPECT_EQ(hashCode(c.Code), base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(c.Code))));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Compact, sorted, "active" as created.
  EXPECT_TRUE(file.starts_with(R"({"version":1,"grants":[{"grant":{"id":")")) << file;
  EXPECT_EQ(file.find('\n'), std::string::npos);
}

TEST_F(GrantsTest, CreateChecks) {
  std::vector<Device> many;
  // The 257 instances all differ, so the count is the one rule this list breaks.
  for (int i = 0; i < 257; i++) many.push_back(Dev("d" + std::to_string(i)));
  struct Case {
    const char* name;
    std::string grant_name;
    std::vector<Device> devices;
    std::string permission;
    int64_t hours;
    std::string want;
  };
  // Most rows sit just past a limit: 257 devices against 256, 8761 hours against 8760, 121 name
  // bytes against 120. The messages are compared exactly, which shows that the intended check
  // refused each one.
  const Case cases[] = {
      {"257 devices", "", many, "read", 0, "select 1–256 devices"},
      {"no devices", "", {}, "read", 0, "select 1–256 devices"},
      {"duplicate instance", "", {Dev("a"), Dev("a")}, "read", 0,
       "duplicate or invalid exact device identity"},
      {"empty binding", "", {Dev("a", "")}, "read", 0, "duplicate or invalid exact device identity"},
      {"permission", "", {Dev("a")}, "admin", 0, "permission must be read or write"},
      {"8761 hours", "", {Dev("a")}, "read", 8761, "invalid authorization name or duration"},
      {"negative hours", "", {Dev("a")}, "read", -1, "invalid authorization name or duration"},
      {"121-byte name of spaces", std::string(121, ' '), {Dev("a")}, "read", 1,
       "invalid authorization name or duration"},
      {"line feed", "a\nb", {Dev("a")}, "read", 1, "invalid authorization name or duration"},
      {"NUL", std::string("a\0b", 3), {Dev("a")}, "read", 1,
       "invalid authorization name or duration"},
  };
  for (const Case& c : cases) {
    auto r = m->Create(c.grant_name, c.permission, c.devices, c.hours);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // None of the refused calls may leave a grant behind.
  EXPECT_TRUE(m->Grants().empty());

  // 8760 hours is the longest duration accepted, and a name of nothing but spaces falls back to
  // the default name.
  auto spaces = m->Create("   ", "write", {Dev("a")}, 8760);
  ASSERT_TRUE(spaces);
  EXPECT_EQ(spaces->Grant.Name, "AI authorization");
  EXPECT_EQ(spaces->Grant.ExpiresAt, utcText(clock.Now() + std::chrono::hours(8760)));
  auto forever = m->Create(" mine ", "read", {Dev("a")}, 0);
  ASSERT_TRUE(forever);
  EXPECT_EQ(forever->Grant.Name, "mine");
  EXPECT_TRUE(forever->Grant.ExpiresAt.empty());

  // The hook changes after the manager was built, so this also shows that the setting is read at
  // each call.
  hooks.enabled = false;
  auto off = m->Create("x", "read", {Dev("a")}, 1);
  ASSERT_FALSE(off);
  auto rec = base::As<Error>(off.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (Error{"authorization", "authorization_disabled",
                         "Enable AI authorization in Settings first", false}));
}

TEST_F(GrantsTest, StatusAndRevocation) {
  Created timed = MustCreate({Dev("a")}, 1);
  Created forever = MustCreate({Dev("b")}, 0);
  // Moves the clock to the exact instant of expiry, which already counts as expired.
  clock.Advance(std::chrono::hours(1));  // expires_at == Now
  // Lists the grants afresh each time, so the status reflects the clock and revocations at that
  // moment.
  auto byID = [&](const std::string& id) {
    for (const Grant& g : m->Grants()) {
      if (g.ID == id) return g;
    }
    return Grant{};
  };
  EXPECT_EQ(byID(timed.Grant.ID).Status, "expired");
  EXPECT_EQ(byID(forever.Grant.ID).Status, "active");

  ASSERT_TRUE(m->Revoke(timed.Grant.ID));
  EXPECT_EQ(byID(timed.Grant.ID).Status, "revoked") << "revocation wins over expiry";
  const std::string after_first = ReadAll(path);
  EXPECT_NE(after_first.find(R"("revoked_at")"), std::string::npos);
  // The computed status never reaches the file, which keeps the "active" written at creation.
  EXPECT_EQ(after_first.find(R"("status":"revoked")"), std::string::npos);
  // A second revocation writes nothing: a file changed behind it stays.
  ASSERT_TRUE(base::WriteFileAtomic(path, base::AsBytes(after_first + " ")));
  ASSERT_TRUE(m->Revoke(timed.Grant.ID));
  EXPECT_EQ(ReadAll(path), after_first + " ");
  auto missing = m->Revoke("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "authorization not found");
}

TEST_F(GrantsTest, ListedNewestFirstAndFiledByID) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) {
    ids.push_back(MustCreate().Grant.ID);
    // Gives each grant its own creation second. The ids are random, so id order and creation order
    // are independent, and the two checks below cannot be met by the same sorting except by
    // chance.
    clock.Advance(std::chrono::seconds(1));
  }
  std::vector<std::string> listed;
  for (const Grant& g : m->Grants()) listed.push_back(g.ID);
  EXPECT_EQ(listed, std::vector<std::string>(ids.rbegin(), ids.rend()));

  auto reloaded = NewManager(path);
  ASSERT_TRUE(reloaded);
  GrantFile file;
  ASSERT_TRUE(StrictJSON(base::AsBytes(ReadAll(path)), file));
  std::vector<std::string> filed;
  for (const StoredGrant& s : *file.Grants) filed.push_back(s.Grant.ID);
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(filed, sorted);
}

// A store file of n grants made directly, the first `lapsed` of them revoked.
GrantFile Store(size_t n, size_t revoked, size_t devices_each = 1) {
  GrantFile f{1, std::vector<StoredGrant>{}};
  for (size_t i = 0; i < n; i++) {
    char id[32];
    // Zero padding makes byte order match number order, so g00000 is both first in the file and
    // the oldest. Creation times rise by one second per grant.
    std::snprintf(id, sizeof id, "g%05zu", i);
    // No grant here has an expiry, so the revoked ones are the only ones that may be dropped.
    Grant g{id, "n", {}, "read", utcText(base::FromUnix(1700000000 + static_cast<int64_t>(i))),
            "", i < revoked ? utcText(base::FromUnix(1700000000)) : "", "active"};
    for (size_t d = 0; d < devices_each; d++) {
      // The 900-byte binding lets tests reach the size limit with fewer grants than the count
      // limit.
      g.Devices.push_back(Dev("dev-" + std::to_string(d), std::string(900, 'b')));
    }
    f.Grants->push_back({g, std::string(64, 'a')});
  }
  return f;
}

TEST_F(GrantsTest, LoadRefusals) {
  ASSERT_TRUE(privateDir(base::DirName(path)));
  // Writes directly rather than through writePrivate, so that a group-readable mode can be placed
  // on disk.
  auto write = [&](const std::string& text, uint32_t mode = 0600) {
    auto w = base::WriteFileAtomic(path, base::AsBytes(text), {.mode = mode});
    ASSERT_TRUE(w) << w.error().Message();
  };
  GrantFile good = Store(2, 0);
  // Each case starts from a fresh copy of the good store and spoils one thing, so no other rule
  // can explain the refusal.
  auto with = [&](const std::function<void(GrantFile&)>& f) {
    GrantFile g = good;
    f(g);
    return base::ToJSON(g);
  };
  struct Case {
    const char* name;
    std::string text;
    uint32_t mode;
    std::string want;
  };
  // The second grant takes the id of the first in the duplicate case. The last row shows that a
  // member the reader does not know is refused rather than ignored.
  const Case cases[] = {
      {"version 2", with([](GrantFile& f) { f.Version = 2; }), 0600,
       "invalid AI authorization store"},
      {"1025 grants", base::ToJSON(Store(1025, 0)), 0600, "invalid AI authorization store"},
      {"group-readable", base::ToJSON(good), 0640,
       "AI authorization file has unsafe type, permissions or size"},
      {"duplicate id", with([](GrantFile& f) { (*f.Grants)[1].Grant.ID = "g00000"; }), 0600,
       "invalid AI authorization record"},
      {"short hash", with([](GrantFile& f) { (*f.Grants)[0].CodeHash = "ab"; }), 0600,
       "invalid AI authorization record"},
      {"no devices", with([](GrantFile& f) { (*f.Grants)[0].Grant.Devices.clear(); }), 0600,
       "invalid AI authorization record"},
      {"bad permission", with([](GrantFile& f) { (*f.Grants)[0].Grant.Permission = "x"; }), 0600,
       "invalid AI permission"},
      {"unreadable time", with([](GrantFile& f) { (*f.Grants)[0].Grant.CreatedAt = "x"; }), 0600,
       "invalid AI authorization record"},
      {"unknown member", R"({"version":1,"grants":[],"extra":1})", 0600, R"(json: unknown field "extra")"},
  };
  for (const Case& c : cases) {
    write(c.text, c.mode);
    auto r = NewManager(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The length of 64 is right, so the refusal has to come from decoding the hex. The message is
  // left unchecked.
  write(with([](GrantFile& f) { (*f.Grants)[0].CodeHash = std::string(64, 'z'); }));
  EXPECT_FALSE(NewManager(path)) << "a hash that is not hex";
  // 1024 grants is the largest count that loads, one below the refused case above.
  write(base::ToJSON(Store(1024, 0)));
  EXPECT_TRUE(NewManager(path));
  std::filesystem::remove(path);
  auto empty = NewManager(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->Grants().empty());
}

TEST_F(GrantsTest, FullStoreDropsOldestLapsedGrants) {
  // The store is at its count limit with three revoked grants. Adding one makes 1025, so exactly
  // one, the oldest, has to go.
  ASSERT_TRUE(writePrivate(path, Store(1024, 3)));
  m = testing::NewTestManager(path, clock, hooks);
  ASSERT_TRUE(m);
  Created c = MustCreate();
  std::vector<std::string> ids;
  for (const Grant& g : m->Grants()) ids.push_back(g.ID);
  EXPECT_EQ(ids.size(), 1024u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "g00000"), 0) << "the oldest revoked one went";
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "g00001"), 1) << "only as many as needed";
  // The file must also load after the drop, not just the map in memory.
  EXPECT_TRUE(NewManager(path));

  // Only active grants left: the store refuses with the old message.
  ASSERT_TRUE(writePrivate(path, Store(1024, 0)));
  m = testing::NewTestManager(path, clock, hooks);
  auto full = m->Create("x", "read", {Dev("a")}, 0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(),
            "authorization limit reached; remove old records before adding more");
}

TEST_F(GrantsTest, WideStoreStaysReadable) {
  // About 4 MiB of grants with four wide devices each, half of them revoked.
  ASSERT_TRUE(writePrivate(path, Store(1000, 500, 4)));
  ASSERT_LT(ReadAll(path).size(), kMaxStoreBytes);
  m = testing::NewTestManager(path, clock, hooks);
  ASSERT_TRUE(m);
  std::vector<Device> wide;
  // The new grant alone carries 256 bindings of 900 bytes, 230,400 bytes, so making room takes
  // many of the smaller old records.
  for (int i = 0; i < 256; i++) wide.push_back(Dev("w" + std::to_string(i), std::string(900, 'c')));
  Created c = MustCreate(wide);
  const std::string file = ReadAll(path);
  EXPECT_LE(file.size(), kMaxStoreBytes);
  // An old record with four bindings is about 4 kB. Stopping at the first fit leaves less than one
  // record's space free, well within the 8000 bytes allowed.
  EXPECT_GT(file.size(), kMaxStoreBytes - 8000) << "no more dropped than needed";
  auto reloaded = NewManager(path);
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  EXPECT_EQ((*reloaded)->Grants().size(), m->Grants().size());
}

TEST_F(GrantsTest, FailedWriteChangesNothing) {
  ASSERT_TRUE(writePrivate(path, Store(1024, 3)));
  m = testing::NewTestManager(path, clock, hooks);
  // After this the store is full again, with g00001 and g00002 still revoked and next in line to
  // be dropped.
  Created kept = MustCreate();  // drops g00000
  const auto before = m->Grants();
  // A folder in the file's place makes every write fail.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto r = m->Create("x", "read", {Dev("a")}, 0);
  ASSERT_FALSE(r);
  // The refusal comes from the destination check in writePrivateBytes, which finds a directory
  // where a regular file should be.
  EXPECT_EQ(r.error().Message(), "unsafe AI authorization destination");
  // A failed revocation must also be undone, or this grant would be listed as revoked in the
  // comparison below.
  auto revoke = m->Revoke(kept.Grant.ID);
  ASSERT_FALSE(revoke);
  EXPECT_EQ(m->Grants(), before);
  // The grants dropped for the failed one are back: the next fit drops the same.
  std::filesystem::remove(path);
  // With the folder gone the destination is simply missing, which is allowed, so the whole store
  // is written anew.
  ASSERT_TRUE(m->Create("y", "read", {Dev("a")}, 0));
  EXPECT_EQ(m->Grants().size(), 1024u);
}

TEST(Instructions, FilledInOrder) {
  // The binding gets a recognisable value so that the search below can prove it was left out.
  Grant g{"id", "n", {Dev("dev-1", "secret-binding")}, "write", "", "", "", "active"};
  const std::string code = std::string(kCodePrefix) + "abc.def";
  const std::string text = Instructions(g, code);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_EQ(text.find("secret-binding"), std::string::npos);
  EXPECT_NE(text.find(R"([{"subject":"subject-dev-1","instance":"dev-1","name":"name","binding":""}])"),
            std::string::npos);
  EXPECT_NE(text.find("权限：write；到期：永久（可在 Sorvenet 撤销）\n"), std::string::npos);
  size_t n = 0;
  // Counts the places where the code appears: once on its own line and in four command lines.
  for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + 1)) n++;
  EXPECT_EQ(n, 5u);
  EXPECT_NE(text.find("查询：quarrix ai --grant '" + code + "' devices --json\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("我的任务："));
  // The half second must vanish: 1798859045 is 2027-01-02T03:04:05Z. The expected text goes
  // through localText as well, so the test does not depend on the machine's time zone.
  g.ExpiresAt = "2027-01-02T03:04:05.5Z";
  EXPECT_NE(Instructions(g, code).find("到期：" + localText(base::FromUnix(1798859045), false)),
            std::string::npos);
}

}  // namespace
}  // namespace quarrix::aiauth
