/*
 * Drives a CVE lookup test server over real TLS connections and checks which requests it refuses
 * and why, what bodies its knobs produce, and how it behaves when told to fail, stall or stop.
 * RawClient sends hand-written request text and parses replies, while the fixture gives each of
 * its tests a new server with the clock fixed at kNow. A test sets knobs first, then sends, and
 * reads the server's record after the reply or by polling. The proxy test builds its own server
 * and does the tunnel and TLS steps by hand.
 */
#include "testing/cvedb/cvedb.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "testing/eventually.h"

namespace quarrix::testing {
namespace {

using namespace std::chrono_literals;

// 2026-03-10T12:34:56.789Z and the keyword window's start, 119 days before.
const base::WallTime kNow = base::FromUnix(1773146096, 789000000);
// Both dates take the form the server demands: colons escaped with upper-case hex, three digits of
// milliseconds and no zone designator. The escapes hold percent signs, so these strings enter a
// format as %s arguments; written into the format text itself, each percent sign has to be
// doubled.
constexpr std::string_view kEnd = "2026-03-10T12%3A34%3A56.789";
constexpr std::string_view kStart = "2025-11-11T12%3A34%3A56.789";

// One parsed answer. When complete is false the body is empty even if part of it arrived, because
// Receive fills it only once the announced length is there.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool complete = false;  // the whole announced body arrived
};

// A bare HTTPS client that writes the request as given, so the stand-in
// sees exactly the bytes a test chooses.
class RawClient {
 public:
  RawClient(const CVEDB& db) : db_(db) {}

  // The 60 s limit covers both the TCP dial and the TLS handshake, not later reads. The server
  // name is the loopback address because that is how this client reaches the server, and the
  // certificate is checked against the server's own CA instead of the system roots.
  base::Status Connect() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto tcp = TRY(base::DialTCP(ctx, db_.Authority()));
    auto roots = TRY(tls::tlsclient::RootPool::FromPEM(db_.CAPEM()));
    conn_ = TRY(
        tls::tlsclient::Client(ctx, std::move(tcp), {.server_name = "127.0.0.1", .roots = roots}));
    cancel();
    return base::Ok();
  }

  // Writes the bytes unchanged, so the caller supplies the blank line that ends the head. The
  // temporary string lives until the end of the full expression, which keeps its bytes valid
  // during WriteAll.
  base::Status Send(std::string_view head) {
    return base::WriteAll(*conn_, base::AsBytes(std::string(head)));
  }

  // Takes one reply off the front of buf_. A read may bring head and body together, so whatever
  // follows the blank line stays in buf_ and counts towards the body, and bytes past the body stay
  // for the next reply on the same connection.
  base::Result<Reply> Receive() {
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) TRY(More());
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    // In "HTTP/1.1 503 Service Unavailable" the version takes characters 0 to 7 and the blank is
    // 8, so the three digits start at 9.
    r.status = std::stoi(r.head.substr(9, 3));
    const size_t cl = r.head.find("Content-Length: ");
    if (cl == std::string::npos) return base::Error("no Content-Length");
    // The name, colon and blank make 16 characters, and stoul stops at the carriage return after
    // the digits. The search is case-sensitive, so the server has to spell the name exactly like
    // this.
    const size_t length = std::stoul(r.head.substr(cl + 16));
    while (buf_.size() < length) {
      if (!More()) return r;  // cut short: the body so far stays unread in buf_
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    r.complete = true;
    return r;
  }

  // Connects on first use and keeps the connection, so several calls share it. Each line in
  // headers must bring its own line end; the format adds just the blank line that closes the head.
  base::Result<Reply> Get(std::string_view target,
                          std::string_view headers = "Host: cve.test\r\n") {
    if (!conn_) TRY(Connect());
    TRY(Send(base::Sprintf("GET %s HTTP/1.1\r\n%s\r\n", target, headers)));
    return Receive();
  }

  // What arrived of a cut body.
  const std::string& Rest() const { return buf_; }
  // Dropping the connection without reading a reply is how the stall test plays a client that goes
  // away.
  void Close() { conn_.reset(); }

 private:
  // Appends whatever one read yields, up to 64 KiB, so callers loop until they have enough. An
  // orderly end of the stream becomes ErrEOF; without that, a loop waiting for more bytes would
  // spin forever.
  base::Status More() {
    uint8_t chunk[65536];
    size_t n = TRY(conn_->Read(chunk));
    if (n == 0) return base::ErrEOF;
    buf_.append(reinterpret_cast<const char*>(chunk), n);
    return base::Ok();
  }

  const CVEDB& db_;
  std::unique_ptr<base::Conn> conn_;
  std::string buf_;
};

std::string Path(std::string_view query) {
  return std::string(kCVEDBPath) + "?" + std::string(query);
}

// The word goes into the query as given, so the caller encodes it: "c%2B%2B" asks for c++, while a
// bare "c++" reaches the server as c and two blanks. The names stand in ascending order, as the
// server requires.
std::string Keyword(std::string_view word) {
  return Path(base::Sprintf("keywordSearch=%s&pubEndDate=%s&pubStartDate=%s&resultsPerPage=10",
                            word, kEnd, kStart));
}

class CVEDBTest : public ::testing::Test {
 protected:
  // The clock is pinned because keyword queries carry an end date that is checked against it. With
  // the real clock, the constant kEnd would be refused as too far off.
  void SetUp() override {
    auto started = CVEDB::Start({.now = [] { return kNow; }});
    ASSERT_TRUE(started) << started.error().Message();
    db_ = std::move(*started);
  }
  std::unique_ptr<CVEDB> db_;
};

// Each case sends one request and names the start of the expected reason, or nothing if the
// request must pass. Several sit on either side of a limit: a keyword of 48 characters passes and
// one of 49 fails, and an end date nine minutes behind the clock passes while one an hour ahead
// fails. The window is exactly 119 days, so a start one day or even one millisecond earlier is
// refused.
TEST_F(CVEDBTest, ChecksEachRequestStrictly) {
  struct Case {
    std::string name;
    std::string request;  // request line and header fields
    std::string refusal;  // the start of the reason; empty: accepted
  };
  // Leaves the head open, without its closing blank line, so that a case can append further header
  // fields. The loop below adds the blank line.
  auto get = [](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: cve.test\r\n";
  };
  // The same instant as kEnd with a Z added. Its escapes are well formed, so the refusal it draws
  // concerns the date format and not the encoding.
  const std::string end_z = "2026-03-10T12%3A34%3A56.789Z";
  // A case that breaks one rule keeps the others, so the reason it gets can be pinned to that
  // rule. For example, the shifted end dates move the start by the same amount to keep the 119
  // days. "CVE-2024-123" passes as a keyword because three final digits do not make an identifier,
  // although the same text is refused as a cveId.
  const Case cases[] = {
      {"identifier", get(Path("cveId=CVE-2024-1234&resultsPerPage=10")), ""},
      {"long identifier", get(Path("cveId=CVE-2024-1234567&resultsPerPage=10")), ""},
      {"keyword with plus signs", get(Keyword("c%2B%2B")), ""},
      {"keyword with every allowed sign", get(Keyword("a_b.c-d%2B9")), ""},
      {"plus signs not encoded", get(Keyword("c++")), "keywordSearch \"c  \" is not a valid query"},
      {"lower-case escape",
       get(Path(base::Sprintf("keywordSearch=x&pubEndDate=2026-03-10T12%%3a34%%3a56.789&"
                              "pubStartDate=%s&resultsPerPage=10",
                              kStart))),
       "value of pubEndDate is"},
      {"colon not encoded",
       get(Path(base::Sprintf(
           "keywordSearch=x&pubEndDate=%s&pubStartDate=2025-11-11T12:34:56.789&resultsPerPage=10",
           kEnd))),
       "value of pubStartDate is \"2025-11-11T12:34:56.789\", not form-encoded"},
      {"broken escape", get(Path("cveId=CVE-2024-1234%2&resultsPerPage=10")),
       "value of cveId has a bad escape"},
      {"descending names", get(Path("resultsPerPage=10&cveId=CVE-2024-1234")),
       "parameter cveId after resultsPerPage: names not in ascending order"},
      {"repeated name", get(Path("cveId=CVE-2024-1234&cveId=CVE-2024-1235&resultsPerPage=10")),
       "parameter cveId after cveId"},
      {"dates swapped",
       get(Path(base::Sprintf("keywordSearch=x&pubStartDate=%s&pubEndDate=%s&resultsPerPage=10",
                              kStart, kEnd))),
       "parameter pubEndDate after pubStartDate"},
      {"an API key parameter", get(Path("apiKey=k&cveId=CVE-2024-1234&resultsPerPage=10")),
       "parameters apiKey,cveId,resultsPerPage: neither"},
      {"identifier with dates",
       get(Path(base::Sprintf("cveId=CVE-2024-1234&pubEndDate=%s&pubStartDate=%s&resultsPerPage=10",
                              kEnd, kStart))),
       "parameters cveId,pubEndDate,pubStartDate,resultsPerPage: neither"},
      {"keyword without dates", get(Path("keywordSearch=x&resultsPerPage=10")), "parameters"},
      {"both queries", get(Path("cveId=CVE-2024-1234&keywordSearch=x&resultsPerPage=10")),
       "parameters"},
      {"no page size", get(Path("cveId=CVE-2024-1234")), "parameters cveId: neither"},
      {"page size 20", get(Path("cveId=CVE-2024-1234&resultsPerPage=20")),
       "resultsPerPage \"20\", not 10"},
      {"empty value", get(Path("cveId=&resultsPerPage=10")), "cveId \"\" is not an upper-case"},
      {"lower-case identifier", get(Path("cveId=cve-2024-1234&resultsPerPage=10")),
       "cveId \"cve-2024-1234\" is not an upper-case CVE identifier"},
      {"two-digit year", get(Path("cveId=CVE-24-1234&resultsPerPage=10")), "cveId \"CVE-24-1234\""},
      {"three final digits", get(Path("cveId=CVE-2024-123&resultsPerPage=10")), "cveId"},
      {"identifier as a keyword", get(Keyword("cve-2024-1234")),
       "keywordSearch \"cve-2024-1234\" is a CVE identifier: expected as cveId"},
      {"short identifier as a keyword", get(Keyword("CVE-2024-123")), ""},
      {"keyword with a slash", get(Keyword("a%2Fb")), "keywordSearch \"a/b\" is not a valid query"},
      {"keyword with a blank", get(Keyword("a+b")), "keywordSearch \"a b\" is not a valid query"},
      {"keyword of 48", get(Keyword(std::string(48, 'k'))), ""},
      {"keyword of 49", get(Keyword(std::string(49, 'k'))), "keywordSearch"},
      {"keyword starting with a sign", get(Keyword("-x")), "keywordSearch \"-x\""},
      {"start 120 days before",
       get(Path(
           base::Sprintf("keywordSearch=x&pubEndDate=%s&pubStartDate=2025-11-10T12%%3A34%%3A56.789&"
                         "resultsPerPage=10",
                         kEnd))),
       "pubStartDate 2025-11-10T12:34:56.789 is not 119 days before"},
      {"start a millisecond off",
       get(Path(
           base::Sprintf("keywordSearch=x&pubEndDate=%s&pubStartDate=2025-11-11T12%%3A34%%3A56.788&"
                         "resultsPerPage=10",
                         kEnd))),
       "pubStartDate 2025-11-11T12:34:56.788 is not 119 days before"},
      {"zone designator",
       get(Path(base::Sprintf("keywordSearch=x&pubEndDate=%s&pubStartDate=%s&resultsPerPage=10",
                              end_z, kStart))),
       "pubEndDate \"2026-03-10T12:34:56.789Z\" is not YYYY-MM-DDTHH:MM:SS.mmm"},
      {"no milliseconds",
       get(Path(
           base::Sprintf("keywordSearch=x&pubEndDate=2026-03-10T12%%3A34%%3A56&pubStartDate=%s&"
                         "resultsPerPage=10",
                         kStart))),
       "pubEndDate \"2026-03-10T12:34:56\" is not"},
      {"no such day",
       get(Path("keywordSearch=x&pubEndDate=2026-02-30T00%3A00%3A00.000&pubStartDate="
                "2025-11-03T00%3A00%3A00.000&resultsPerPage=10")),
       "pubEndDate \"2026-02-30T00:00:00.000\" is not"},
      {"end an hour off the clock",
       get(Path("keywordSearch=x&pubEndDate=2026-03-10T13%3A34%3A56.789&pubStartDate="
                "2025-11-11T13%3A34%3A56.789&resultsPerPage=10")),
       "pubEndDate 2026-03-10T13:34:56.789 is too far from the server's clock"},
      {"end nine minutes behind",
       get(Path("keywordSearch=x&pubEndDate=2026-03-10T12%3A25%3A56.789&pubStartDate="
                "2025-11-11T12%3A25%3A56.789&resultsPerPage=10")),
       ""},
      {"an API key header", get(Path("cveId=CVE-2024-1234&resultsPerPage=10")) + "apiKey: k\r\n",
       "header \"apiKey\" is not expected"},
      {"Accept-Encoding",
       get(Path("cveId=CVE-2024-1234&resultsPerPage=10")) + "Accept-Encoding: gzip\r\n",
       "header \"Accept-Encoding\" is not expected"},
      {"a user agent", get(Path("cveId=CVE-2024-1234&resultsPerPage=10")) + "User-Agent: x\r\n",
       "header \"User-Agent\" is not expected"},
      {"no Host", "GET " + Path("cveId=CVE-2024-1234&resultsPerPage=10") + " HTTP/1.1\r\n",
       "no Host header"},
      {"two Hosts", get(Path("cveId=CVE-2024-1234&resultsPerPage=10")) + "host: b\r\n",
       "Host header repeated"},
      {"POST",
       "POST " + Path("cveId=CVE-2024-1234&resultsPerPage=10") + " HTTP/1.1\r\nHost: cve.test\r\n",
       "method POST, not GET"},
      {"other path", get("/rest/json/cves/2.0/?cveId=CVE-2024-1234&resultsPerPage=10"),
       "path \"/rest/json/cves/2.0/\""},
      {"no query", get(std::string(kCVEDBPath)), "no query"},
      {"a parameter without value", get(Path("cveId&resultsPerPage=10")),
       "parameter \"cveId\" has no value"},
      {"an escaped name", get(Path("cve%49d=CVE-2024-1234&resultsPerPage=10")),
       "parameter name \"cve%49d\" is not plain"},
  };
  for (const Case& c : cases) {
    // A new connection for each case keeps a refused request from affecting the next one, whatever
    // the server does with the connection after a 400.
    RawClient client(*db_);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(c.request + "\r\n"));
    auto reply = client.Receive();
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Message();
    // Read after the reply, when the newest record is taken to be this case's. A copy is kept
    // because the checks below use it several times.
    const CVERequest seen = db_->Requests().back();
    EXPECT_EQ(seen.refusal.substr(0, c.refusal.size()), c.refusal) << c.name;
    // The prefix check above compares two empty strings when a case expects acceptance, and so
    // would pass for any reason at all. This line is what catches an unexpected refusal.
    EXPECT_EQ(seen.refusal.empty(), c.refusal.empty()) << c.name << ": " << seen.refusal;
    EXPECT_EQ(reply->status, c.refusal.empty() ? 200 : 400) << c.name;
    if (!c.refusal.empty()) {
      // A refused request gets its full recorded reason as the body plus a line feed, so a
      // client's log shows the same text as the server's record.
      EXPECT_EQ(reply->body, seen.refusal + "\n") << c.name;
    }
  }
  // Refused requests are recorded too, one for each case. The check has to come before the extra
  // request below, which adds another record.
  EXPECT_EQ(db_->Requests().size(), std::size(cases));

  // The record keeps the request as sent and its parameters decoded.
  RawClient client(*db_);
  ASSERT_TRUE(client.Get(Keyword("c%2B%2B")));
  const CVERequest seen = db_->Requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, Keyword("c%2B%2B"));
  // Sent as "Host" and looked up as "HOST", which shows that the lookup ignores case.
  EXPECT_EQ(seen.Header("HOST"), "cve.test");
  EXPECT_EQ(seen.Param("keywordSearch"), "c++");
  EXPECT_EQ(seen.Param("pubStartDate"), "2025-11-11T12:34:56.789");
}

// The default answer decodes as JSON and carries the advisory as CVEItems
// describes it, with the configurations text byte for byte.
TEST_F(CVEDBTest, AnswersWhatTheKnobsDescribe) {
  struct Case {
    std::string name;
    CVEKnobs knobs;
  };
  const Case cases[] = {
      {"default", {}},
      {"25 items, lower-case ids, more total",
       {.items = 25, .totalResults = 4000, .lowerCaseIDs = {1, 3}, .mixedReferences = true}},
      {"no configurations, no English",
       {.configurations = CVEKnobs::Configurations::kAbsent,
        .descriptions = CVEKnobs::Descriptions::kNoEnglish}},
      {"sized configurations, en-US",
       {.configurations = CVEKnobs::Configurations::kSized,
        .configurationsBytes = 6001,
        .descriptions = CVEKnobs::Descriptions::kEnUS}},
      {"long description", {.descriptionBytes = 1801}},
      {"exactly 4 MiB", {.items = 25, .bodyBytes = 4194304}},
  };
  // All cases share one connection, so a reply whose length did not match its Content-Length would
  // upset the reading of the next one. New knobs apply to the request sent after SetKnobs.
  RawClient client(*db_);
  for (const Case& c : cases) {
    db_->SetKnobs(c.knobs);
    auto reply = client.Get(Path("cveId=CVE-2024-1001&resultsPerPage=10"));
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Message();
    ASSERT_TRUE(reply->complete) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    // Zero means that no exact size was asked for.
    if (c.knobs.bodyBytes) {
      EXPECT_EQ(reply->body.size(), c.knobs.bodyBytes) << c.name;
    }
    // The bytes on the wire are first held against CVEAnswerBody, and then the parsed document
    // against CVEItems. The first check alone would not show that the body is valid JSON or that
    // it agrees with the items.
    auto body = CVEAnswerBody(c.knobs);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(reply->body, *body) << c.name;

    auto doc = base::ParseJSON(reply->body);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().Message();
    const std::vector<CVEItem> items = CVEItems(c.knobs);
    ASSERT_EQ(items.size(), static_cast<size_t>(c.knobs.items));
    // A negative totalResults stands for the number of items; otherwise the given number is
    // reported even if the items are fewer. With 25 items and totalResults 4000 the text must be
    // "4000".
    EXPECT_EQ(doc->Find("totalResults")->Text(),
              std::to_string(c.knobs.totalResults < 0 ? c.knobs.items : c.knobs.totalResults));
    const auto& vulns = doc->Find("vulnerabilities")->Items();
    // The sizes are asserted before the loop because it indexes both lists with the same i; a mere
    // expectation would let a short list be read past its end.
    ASSERT_EQ(vulns.size(), items.size()) << c.name;
    for (size_t i = 0; i < items.size(); i++) {
      const base::JsonValue& cve = *vulns[i].Find("cve");
      EXPECT_EQ(cve.Find("id")->Text(), items[i].id);
      EXPECT_EQ(cve.Find("published")->Text(), items[i].published);
      EXPECT_EQ(cve.Find("lastModified")->Text(), items[i].lastModified);
      const auto& descriptions = cve.Find("descriptions")->Items();
      ASSERT_EQ(descriptions.size(), items[i].descriptions.size());
      for (size_t d = 0; d < descriptions.size(); d++) {
        EXPECT_EQ(descriptions[d].Find("lang")->Text(), items[i].descriptions[d].first);
        EXPECT_EQ(descriptions[d].Find("value")->Text(), items[i].descriptions[d].second);
      }
      const auto& refs = cve.Find("references")->Items();
      ASSERT_EQ(refs.size(), items[i].references.size());
      for (size_t r = 0; r < refs.size(); r++) {
        EXPECT_EQ(refs[r].Find("url")->Text(), items[i].references[r]);
      }
      // For kAbsent the key itself must be missing, not present with an empty value.
      EXPECT_EQ(cve.Find("configurations") != nullptr, items[i].configurations.has_value());
      if (items[i].configurations) {
        // Searches the raw body, since comparing parsed values would hide a change in spacing or
        // order. The closing brace in the pattern also requires configurations to be the last
        // member of its object.
        EXPECT_NE(reply->body.find("\"configurations\":" + *items[i].configurations + "}"),
                  std::string::npos);
        EXPECT_TRUE(base::ParseJSON(*items[i].configurations));
      }
    }
  }

  // Positions in lowerCaseIDs count from 1, so 2 changes items[1]. Identifiers run upwards from
  // CVE-2024-1001, which makes the item at index 24 CVE-2024-1025.
  const auto items = CVEItems({.items = 25, .lowerCaseIDs = {2}, .mixedReferences = true});
  EXPECT_EQ(items[0].id, "CVE-2024-1001");
  EXPECT_EQ(items[1].id, "cve-2024-1002");
  EXPECT_EQ(items[24].id, "CVE-2024-1025");
  EXPECT_EQ(items[0].references.size(), 7u);
  EXPECT_TRUE(items[0].references[0].starts_with("http://"));
  // An even and an odd size, so that padding which only works in steps of two bytes would be
  // noticed.
  for (size_t bytes : {6000u, 6001u}) {
    auto sized = CVEItems(
        {.configurations = CVEKnobs::Configurations::kSized, .configurationsBytes = bytes});
    EXPECT_EQ(sized[0].configurations->size(), bytes);
  }
  auto long_text = CVEItems({.descriptionBytes = 1801});
  EXPECT_EQ(long_text[0].descriptions[1].second.size(), 1801u);
  EXPECT_FALSE(CVEAnswerBody({.bodyBytes = 100}));  // smaller than the answer itself
}

// Covers answers a client has to cope with: redirects, error statuses, a body one byte over 4 MiB,
// compression nobody asked for, broken JSON and a wrongly typed field. The json flag separates
// bodies that do not parse from those that parse but are too large or hold the wrong type.
TEST_F(CVEDBTest, FaultyAnswers) {
  const std::string lookup = Path("cveId=CVE-2024-1001&resultsPerPage=10");
  struct Case {
    std::string name;
    CVEKnobs knobs;
    int status;
    std::string header;  // a line the head holds
    bool json;           // the body is one JSON value
  };
  const Case cases[] = {
      {"moved", {.status = 301}, 301, "Location: " + db_->URL() + "?moved=1\r\n", false},
      {"moved elsewhere",
       {.status = 301, .location = "https://x.test/"},
       301,
       "Location: https://x.test/\r\n",
       false},
      {"not found", {.status = 404}, 404, "Content-Type: text/plain\r\n", false},
      {"unavailable", {.status = 503}, 503, "HTTP/1.1 503 Service Unavailable\r\n", false},
      {"4 MiB + 1", {.items = 25, .bodyBytes = 4194305}, 200, "Content-Length: 4194305\r\n", true},
      {"gzip", {.body = CVEKnobs::Body::kGzip}, 200, "Content-Encoding: gzip\r\n", false},
      {"malformed",
       {.body = CVEKnobs::Body::kMalformed},
       200,
       "Content-Type: application/json\r\n",
       false},
      {"wrong type", {.body = CVEKnobs::Body::kWrongType}, 200, "HTTP/1.1 200 OK\r\n", true},
  };
  for (const Case& c : cases) {
    RawClient client(*db_);
    db_->SetKnobs(c.knobs);
    auto reply = client.Get(lookup);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Message();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_NE(reply->head.find(c.header), std::string::npos) << c.name << ": " << reply->head;
    EXPECT_EQ(base::ParseJSON(reply->body).has_value(), c.json) << c.name;
    if (c.name == "gzip") {
      std::string plain(64 * 1024, '\0');
      uLongf size = plain.size();
      z_stream z{};
      // Window bits of 15 plus 16 make zlib accept a gzip wrapper and nothing else, so a bare zlib
      // stream would fail here.
      ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
      z.next_in = reinterpret_cast<Bytef*>(reply->body.data());
      z.avail_in = static_cast<uInt>(reply->body.size());
      z.next_out = reinterpret_cast<Bytef*>(plain.data());
      z.avail_out = static_cast<uInt>(size);
      // Z_STREAM_END with Z_FINISH means the whole stream was unpacked in one call. A default
      // answer larger than the 64 KiB buffer would fail this check.
      EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
      // Cuts the zero filling off the buffer, which would otherwise make the comparison below
      // fail.
      plain.resize(z.total_out);
      inflateEnd(&z);
      EXPECT_EQ(plain, *CVEAnswerBody({}));
    }
    if (c.name == "wrong type") {
      // The count arrives as a quoted string instead of a number, so the body still parses and
      // just a type check can notice it.
      EXPECT_NE(reply->body.find("\"totalResults\":\"1\""), std::string::npos);
    }
  }

  // Cut short: half the announced body, then the connection ends.
  db_->SetKnobs({.body = CVEKnobs::Body::kCut});
  RawClient client(*db_);
  auto reply = client.Get(lookup);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->complete);
  // Receive leaves a cut body in buf_, so Rest returns exactly what arrived. The half is rounded
  // down: of 1001 bytes, 500 are sent.
  EXPECT_EQ(client.Rest(), CVEAnswerBody({})->substr(0, CVEAnswerBody({})->size() / 2));
}

TEST_F(CVEDBTest, StallHoldsUntilReleasedOrTheClientGoes) {
  const std::string lookup = Path("cveId=CVE-2024-1001&resultsPerPage=10");
  db_->SetKnobs({.status = 503, .stall = true});
  // Two connections are needed because a held request blocks its own connection until it is
  // released or dropped.
  RawClient first(*db_), second(*db_);
  ASSERT_TRUE(first.Connect());
  ASSERT_TRUE(second.Connect());
  const std::string request = "GET " + lookup + " HTTP/1.1\r\nHost: cve.test\r\n\r\n";
  ASSERT_TRUE(first.Send(request));
  // Send is used without Receive, which would block here: no answer comes while the request is
  // held.
  ASSERT_TRUE(second.Send(request));
  // The server takes up the requests in its own time, so the counter is polled. Going on before
  // both are held could let the Close or Release below come too early.
  ASSERT_TRUE(Eventually([&] { return db_->Held() == 2; }));

  // The first client goes away; the second is released into its answer.
  first.Close();
  ASSERT_TRUE(Eventually([&] { return db_->Abandoned() == 1; }));
  // The abandoned request has left the held count, so just the second client's request remains for
  // Release.
  EXPECT_EQ(db_->Held(), 1u);
  db_->Release();
  auto reply = second.Receive();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(db_->Held(), 0u);

  // A later stalled request waits for a Release of its own; Stop ends it
  // without counting it as abandoned.
  ASSERT_TRUE(second.Send(request));
  ASSERT_TRUE(Eventually([&] { return db_->Held() == 1; }));
  db_->Stop();
  // Stop ends the held request without an answer, so the read fails instead of returning the 503.
  EXPECT_FALSE(second.Receive());
  EXPECT_EQ(db_->Abandoned(), 1u);
  // The first two requests and the later one on the second connection; abandoned and stopped
  // requests stay on record.
  EXPECT_EQ(db_->Requests().size(), 3u);
}

// Through a proxy that alone knows the host name, as a client configured
// for the real service reaches the stand-in.
TEST(ProxiedCVEDB, ReachedUnderItsHostName) {
  const std::string host = "cve-search.example.test";
  auto started = StartProxiedCVEDB(host, {});
  // Only a lacking mount namespace skips the test; any other start error fails it at the assertion
  // below.
  if (!started && base::Is(started.error(), ErrNoMountNamespace)) {
    GTEST_SKIP() << "needs a private mount namespace";
  }
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->Authority(), host + ":" + std::to_string(started->db->Port()));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto tcp = base::DialTCP(ctx, started->proxy->Address());
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(base::WriteAll(
      **tcp, base::AsBytes(base::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n",
                                         started->Authority(), started->Authority()))));
  std::string head;
  // Reads one byte at a time so as not to read past the blank line. Anything taken beyond it would
  // belong to the TLS stream and be lost to the handshake.
  while (head.find("\r\n\r\n") == std::string::npos) {
    uint8_t byte[1];
    ASSERT_TRUE((*tcp)->Read(byte));
    head.push_back(static_cast<char>(byte[0]));
  }
  ASSERT_TRUE(head.starts_with("HTTP/1.0 200") || head.starts_with("HTTP/1.1 200")) << head;
  auto roots = tls::tlsclient::RootPool::FromPEM(started->db->CAPEM());
  ASSERT_TRUE(roots);
  // Here the certificate must be valid for the host name, unlike in RawClient, which asks for the
  // loopback address.
  auto conn = tls::tlsclient::Client(ctx, std::move(*tcp), {.server_name = host, .roots = *roots});
  ASSERT_TRUE(conn) << conn.error().Message();
  cancel();
  ASSERT_TRUE(
      base::WriteAll(**conn, base::AsBytes("GET " + Path("cveId=CVE-2024-1001&resultsPerPage=10") +
                                           " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")));
  uint8_t chunk[64];
  // Some bytes of the answer are enough, as this test is about the route and the recorded request.
  // An identifier lookup carries no dates, so it needs no pinned clock either.
  ASSERT_TRUE((*conn)->Read(chunk));
  ASSERT_TRUE(Eventually([&] { return started->db->Requests().size() == 1; }));
  const CVERequest seen = started->db->Requests()[0];
  EXPECT_EQ(seen.refusal, "");
  EXPECT_EQ(seen.Header("Host"), host);
}

}  // namespace
}  // namespace quarrix::testing
