// Public advisory lookups against the CVE database's stand-in: one table
// over its answer knobs, with the request it saw; and one lookup under the
// real host name through a proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/desktop/investigations/advisories.h"
#include "internal/desktop/investigations/records.h"
#include "testing/cvedb/cvedb.h"
#include "testing/eventually.h"
#include "testing/services/proxyenv.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;
using testing::CVEKnobs;

// The summary as the test reads it back; its members in the order the
// evidence text must have them, so re-encoding gives the same bytes.
struct wantItem {
  std::string Applicability, Description, ID, Modified, Published;
  // Starts as an empty list rather than null, because an item whose references were all dropped
  // must compare equal to "[]".
  std::optional<std::vector<std::string>> References = std::vector<std::string>{};
  static constexpr auto Fields() {
    using base::J;
    using I = wantItem;
    return base::FieldList(J("applicability", &I::Applicability), J("description", &I::Description),
                           J("id", &I::ID), J("modified", &I::Modified),
                           J("published", &I::Published), J("references", &I::References));
  }
  // Compares every member, so one EXPECT_EQ over the item lists checks the order and content of
  // the whole summary.
  bool operator==(const wantItem&) const = default;
};
struct wantSummary {
  // This and the -1 counts below start at values that no right answer has, so a member that
  // decoding left untouched shows up as a failure.
  bool HostAffectedVerified = true;
  std::optional<std::vector<wantItem>> Items;
  std::string LimitNote, Query;
  int64_t Returned = -1;
  std::string Source;
  int64_t TotalMatches = -1;
  static constexpr auto Fields() {
    using base::J;
    using S = wantSummary;
    return base::FieldList(J("host_affected_verified", &S::HostAffectedVerified),
                           J("items", &S::Items), J("limit_note", &S::LimitNote),
                           J("query", &S::Query), J("returned", &S::Returned),
                           J("source", &S::Source), J("total_matches", &S::TotalMatches));
  }
};

// What the summary must keep of the stand-in's items.
std::vector<wantItem> Expected(const CVEKnobs& knobs) {
  std::vector<wantItem> out;
  for (const testing::CVEItem& it : testing::CVEItems(knobs)) {
    // The limits 10, 6000, 1800 and 4 are written out here instead of shared with the code under
    // test, so changing one there makes this table fail.
    if (out.size() == 10) break;
    // Skipped after the size check and without being counted, as in parsePublicAdvisories, so a
    // later item fills the place.
    if (it.id.starts_with("cve-")) continue;
    wantItem w{.ID = it.id, .Modified = it.lastModified, .Published = it.published};
    // Without configurations the expected applicability is the empty string, not the omission
    // text, which is kept for expressions that are too large.
    if (it.configurations) {
      w.Applicability = it.configurations->size() <= 6000
                            ? *it.configurations
                            : "[applicability expression omitted: too large; cannot infer affected status]";
    }
    for (const auto& [lang, value] : it.descriptions) {
      if (lang == "en") {
        w.Description = investigationText(value, 1800);
        break;
      }
    }
    for (const std::string& r : it.references) {
      if (w.References->size() == 4) break;
      if (r.starts_with("https://") && r.size() > 8 && r[8] != '/') w.References->push_back(r);
    }
    out.push_back(std::move(w));
  }
  return out;
}

TEST(PublicAdvisories, OneTableOverTheStandInsKnobs) {
  // A fixed clock for both sides: the stand-in checks the dates against it.
  const base::WallTime now = base::FromUnix(1773146096, 789000000);  // 2026-03-10T12:34:56.789Z
  auto started = testing::CVEDB::Start({.now = [now] { return now; }});
  ASSERT_TRUE(started) << started.error().Message();
  testing::CVEDB& db = **started;
  auto roots = tls::tlsclient::RootPool::FromPEM(db.CAPEM());
  ASSERT_TRUE(roots);
  // The authority carries the port as well, which puts the port into the request URL, the Host
  // header and Source.
  const advisoryClient client{.host = db.Authority(), .roots = *roots,
                              .now = [now] { return now; }, .timeout = 10s};
  // Written out by hand, not computed, so an error in the date arithmetic cannot cancel itself
  // out: 19 days left in November, 31, 31 and 28 for the full months and 10 in March make 119. The
  // colons appear as %3A because the dates are form-encoded.
  const std::string end = "2026-03-10T12%3A34%3A56.789", start = "2025-11-11T12%3A34%3A56.789";
  const std::string base_url = "https://" + db.Authority() + "/rest/json/cves/2.0?";
  const std::string unverified = "NVD response could not be verified as structured data";
  const std::string oversized = "NVD response unavailable or oversized";

  struct Case {
    const char* name;
    std::string query;
    CVEKnobs knobs;
    std::string text;    // the failure text; empty: ok and the summary checked
    std::string target;  // the query string the stand-in saw; empty: nothing sent
  };
  const std::string kw = "keywordSearch=openssl&pubEndDate=" + end + "&pubStartDate=" + start +
                         "&resultsPerPage=10";
  // Sets the size of the configurations to n bytes, for the two cases on either side of the
  // 6000-byte limit.
  auto kb = [](size_t n) { CVEKnobs k; k.configurations = CVEKnobs::Configurations::kSized; k.configurationsBytes = n; return k; };
  // Starts from default knobs for each case, so no setting carries over from one row to the next.
  auto with = [](auto set) { CVEKnobs k; set(k); return k; };
  // Limits are tested in pairs, the last accepted size and the first refused one. A body that is
  // cut short fails while being read and so gets the oversized text; an unasked gzip body is read
  // whole and fails only in decoding, which gives the unverified text.
  const Case cases[] = {
      {"one advisory", "openssl", {}, "", kw},
      {"25 items, one lower-case id", "openssl", with([](CVEKnobs& k) { k.items = 25; k.lowerCaseIDs = {2}; }), "", kw},
      {"total as the answer says", "openssl", with([](CVEKnobs& k) { k.items = 3; k.totalResults = 4711; }), "", kw},
      {"no advisory", "openssl", with([](CVEKnobs& k) { k.items = 0; }), "", kw},
      {"lower-case CVE id is looked up exactly", "cve-2024-3094", {}, "", "cveId=CVE-2024-3094&resultsPerPage=10"},
      {"two-digit year is a keyword", "CVE-24-3094", {}, "",
       "keywordSearch=CVE-24-3094&pubEndDate=" + end + "&pubStartDate=" + start + "&resultsPerPage=10"},
      {"plus signs encoded", "c++", {}, "",
       "keywordSearch=c%2B%2B&pubEndDate=" + end + "&pubStartDate=" + start + "&resultsPerPage=10"},
      {"http and five https references", "openssl", with([](CVEKnobs& k) { k.mixedReferences = true; }), "", kw},
      {"configurations of 6000 bytes", "openssl", kb(6000), "", kw},
      {"configurations of 6001 bytes", "openssl", kb(6001), "", kw},
      {"configurations absent", "openssl", with([](CVEKnobs& k) { k.configurations = CVEKnobs::Configurations::kAbsent; }), "", kw},
      {"no en description", "openssl", with([](CVEKnobs& k) { k.descriptions = CVEKnobs::Descriptions::kNoEnglish; }), "", kw},
      {"en-US is not en", "openssl", with([](CVEKnobs& k) { k.descriptions = CVEKnobs::Descriptions::kEnUS; }), "", kw},
      {"long description cut", "openssl", with([](CVEKnobs& k) { k.descriptionBytes = 1900; }), "", kw},
      {"301 is the answer", "openssl", with([](CVEKnobs& k) { k.status = 301; }), "NVD HTTP 301; vulnerability state remains unknown", kw},
      {"404", "openssl", with([](CVEKnobs& k) { k.status = 404; }), "NVD HTTP 404; vulnerability state remains unknown", kw},
      {"503", "openssl", with([](CVEKnobs& k) { k.status = 503; }), "NVD HTTP 503; vulnerability state remains unknown", kw},
      {"body of 4 MiB", "openssl", with([](CVEKnobs& k) { k.bodyBytes = 4194304; }), "", kw},
      {"body of 4 MiB + 1", "openssl", with([](CVEKnobs& k) { k.bodyBytes = 4194305; }), oversized, kw},
      {"malformed JSON", "openssl", with([](CVEKnobs& k) { k.body = CVEKnobs::Body::kMalformed; }), unverified, kw},
      {"wrong member type", "openssl", with([](CVEKnobs& k) { k.body = CVEKnobs::Body::kWrongType; }), unverified, kw},
      {"body cut short", "openssl", with([](CVEKnobs& k) { k.body = CVEKnobs::Body::kCut; }), oversized, kw},
      {"gzip sent unasked", "openssl", with([](CVEKnobs& k) { k.body = CVEKnobs::Body::kGzip; }), unverified, kw},
      {"a blank", "open ssl", {}, "Public advisory query rejected", ""},
      {"a slash", "a/b", {}, "Public advisory query rejected", ""},
      {"empty", "", {}, "Public advisory query rejected", ""},
  };
  for (const Case& c : cases) {
    db.SetKnobs(c.knobs);
    // The request list grows across the cases, so each case is judged by the difference from this
    // count.
    const size_t before = db.Requests().size();
    FleetEvidence ev = readPublicAdvisory(base::Context::Background(), c.query, client);
    // Checked before the split into failed and successful cases: a rejected query needs a full ID
    // as well.
    EXPECT_EQ(ev.ID.size(), 32u) << c.name;
    EXPECT_EQ(ev.Kind, "advisory");
    EXPECT_EQ(ev.Query, c.query);
    EXPECT_EQ(ev.Instance, "");
    EXPECT_EQ(ev.Layer, "");
    // The milliseconds of the fixed clock are dropped here, while the search window keeps them.
    EXPECT_EQ(ev.CheckedAt, "2026-03-10T12:34:56Z");
    const auto requests = db.Requests();
    // A rejected query must be stopped before the network: the request count may not move.
    if (c.target.empty()) {
      EXPECT_EQ(requests.size(), before) << c.name;
    } else {
      // Exactly one request also shows that the 301 case followed no redirect and that error
      // answers brought no retry. The assertion has to stop the test here, since back() needs a
      // request to return.
      ASSERT_EQ(requests.size(), before + 1) << c.name;
      const testing::CVERequest& seen = requests.back();
      EXPECT_EQ(seen.refusal, "") << c.name;
      EXPECT_EQ(seen.target, "/rest/json/cves/2.0?" + c.target) << c.name;
      ASSERT_EQ(seen.headers.size(), 1u) << c.name;  // Host alone: no key, no Accept-Encoding
    }
    if (!c.text.empty()) {
      EXPECT_FALSE(ev.OK) << c.name;
      EXPECT_EQ(ev.Text, c.text) << c.name;
      // Failed items hold plain text, so the JSON checks below apply to successful cases only.
      continue;
    }
    ASSERT_TRUE(ev.OK) << c.name << ": " << ev.Text;
    wantSummary got;
    ASSERT_TRUE(base::FromJSON(ev.Text, got)) << c.name;
    EXPECT_EQ(base::ToJSON(got), ev.Text) << c.name << ": members out of order";
    EXPECT_FALSE(got.HostAffectedVerified);
    EXPECT_EQ(got.Query, c.query);
    // Source must be the URL as it was sent, with the same encoded query that the test database
    // recorded.
    EXPECT_EQ(got.Source, base_url + c.target) << c.name;
    EXPECT_EQ(got.LimitNote,
              "Keyword search covers only the last 119 days and at most 10 matches, not a complete "
              "vulnerability inventory. Candidates require exact runtime, configuration and vendor "
              "backport checks. Empty results do not prove safe.");
    const std::vector<wantItem> want = Expected(c.knobs);
    EXPECT_EQ(got.Items, want) << c.name;  // [] when there is none
    EXPECT_EQ(got.Returned, static_cast<int64_t>(want.size())) << c.name;
    // A negative totalResults knob means that it was not set, and the total is then the number of
    // items served, including those the summary drops.
    EXPECT_EQ(got.TotalMatches, c.knobs.totalResults >= 0 ? c.knobs.totalResults : c.knobs.items) << c.name;
  }

  // Spot checks of what the table computes.
  db.SetKnobs(with([](CVEKnobs& k) { k.items = 25; k.lowerCaseIDs = {2}; }));
  // The table takes its expected items from Expected(), which mirrors the parser; the fixed values
  // below would catch a mistake made in both.
  FleetEvidence ev = readPublicAdvisory(base::Context::Background(), "openssl", client);
  wantSummary got;
  ASSERT_TRUE(base::FromJSON(ev.Text, got));
  ASSERT_EQ(got.Items->size(), 10u);
  // Item 2 has a lower-case id and is dropped, so 1003 follows 1001, and the ten kept items end at
  // 1011 instead of 1010.
  EXPECT_EQ(got.Items->at(0).ID, "CVE-2024-1001");
  EXPECT_EQ(got.Items->at(1).ID, "CVE-2024-1003");
  EXPECT_EQ(got.Items->at(9).ID, "CVE-2024-1011");
  db.SetKnobs(with([](CVEKnobs& k) { k.mixedReferences = true; }));
  ASSERT_TRUE(base::FromJSON(readPublicAdvisory(base::Context::Background(), "openssl", client).Text, got));
  // Five https links are offered besides the http one; the fifth is cut.
  EXPECT_EQ(got.Items->at(0).References->size(), 4u);
  db.SetKnobs(with([](CVEKnobs& k) { k.descriptionBytes = 1900; }));
  ASSERT_TRUE(base::FromJSON(readPublicAdvisory(base::Context::Background(), "openssl", client).Text, got));
  // The limit is 1800 bytes and characters stay whole: 1 byte for "x" plus 599 characters of 3
  // bytes make 1798, and one more would reach 1801.
  EXPECT_EQ(got.Items->at(0).Description.size(), 1798u);  // "x" and whole three-byte characters

  // An answer held past the lookup's time ends the lookup, not the console.
  db.SetKnobs(with([](CVEKnobs& k) { k.stall = true; }));
  // On a loaded machine the time can pass before the request arrives: each
  // such try doubles it, until the stand-in held the request.
  advisoryClient quick = client;
  // The base for counting the held requests; those of the table above were answered and must not
  // count.
  const size_t stalled_from = db.Requests().size();
  // Doubling from 300 ms gives at most seven tries, the last at 19.2 s, because 38.4 s exceeds the
  // bound.
  for (quick.timeout = 300ms; quick.timeout <= 20s; quick.timeout *= 2) {
    const size_t before = db.Requests().size();
    ev = readPublicAdvisory(base::Context::Background(), "openssl", quick);
    EXPECT_FALSE(ev.OK);
    EXPECT_EQ(ev.Text, "NVD lookup unavailable; vulnerability state remains unknown");
    // Once the request has arrived, the timeout struck while the answer was being held, which is
    // the case wanted here; an earlier try may only have timed out while connecting.
    if (db.Requests().size() > before) break;
  }
  // Every request held, a late one of a try included, ended with its client.
  EXPECT_TRUE(testing::Eventually([&] {
    // At least one is required because zero abandoned out of zero requests would also be equal.
    // The check is repeated since the server side notices a closed connection some time after the
    // lookup has returned.
    return db.Abandoned() >= 1 && db.Abandoned() == db.Requests().size() - stalled_from;
  }));
  db.Stop();
}

// The console's own host constant, reached through tinyproxy, which alone
// resolves that name (to the stand-in on loopback); nothing else is dialed.
TEST(PublicAdvisories, TheRealHostThroughTheEnvironmentsProxy) {
  auto started = testing::StartProxiedCVEDB(std::string(kPublicAdvisoryHost), {});
  // Only this error skips the test, as the machine cannot provide the setup; other start errors
  // fail at the assertion below.
  if (!started && base::Is(started.error(), testing::ErrNoMountNamespace)) {
    GTEST_SKIP() << "needs a private mount namespace";
  }
  ASSERT_TRUE(started) << started.error().Message();
  // Must be in place before the lookup and stay in scope during it, since the client below sets no
  // dial function of its own.
  testing::ScopedProxyEnv env(started->proxy->URL());
  auto roots = tls::tlsclient::RootPool::FromPEM(started->db->CAPEM());
  ASSERT_TRUE(roots);
  // Clock and timeout are left at their defaults, so this lookup runs with the system time and the
  // 25-second limit.
  const advisoryClient client{.host = started->Authority(), .roots = *roots};
  FleetEvidence ev = readPublicAdvisory(base::Context::Background(), "openssl", client);
  ASSERT_TRUE(ev.OK) << ev.Text;
  const auto requests = started->db->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].refusal, "");
  // The Host header must name the real service even though the connection goes through the proxy.
  EXPECT_EQ(requests[0].Header("Host"), started->Authority());
  EXPECT_NE(ev.Text.find("\"source\":\"https://" + started->Authority() + "/rest/json/cves/2.0?keywordSearch=openssl\\u0026"),
            std::string::npos);
  started->db->Stop();
}

}  // namespace
}  // namespace quarrix::desktop
