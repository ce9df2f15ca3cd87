/*
 * Runs a real Logger on a log in a temporary directory and checks what its reads return and what
 * its export writes. The fixture opens the log with a key seed held in memory, and tests append
 * known events so that sequences can be predicted from 1 upward. Some tests then edit the stored
 * lines behind the open Logger, which still holds what it verified earlier, to see which check
 * reports the change. Export tests lower the rotation size so that a handful of records already
 * spans several files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/audit/entry.h"
#include "internal/audit/log.h"
#include "internal/audit/test_support.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::audit {
namespace {

using testing::Exists;
using testing::MemStore;
using testing::ReadFile;
using testing::ReadLines;
using testing::Segment;
using testing::TempDir;
using testing::TestEvent;

// An empty string stands for success, so one comparison covers both the outcome and the message.
std::string QueryError(const base::Status& st) { return st ? "" : st.error().Message(); }

// Sixteen hex digits twice: 32 lowercase characters, the shape the instance filter accepts.
constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.values["k"] = testing::TestSeed();
    logger_ = std::move(*OpenWithStore(log_, &store_, "k"));
  }
  void RecordN(int n, const std::string& result = "completed", const std::string& agent = kDevice) {
    for (int i = 0; i < n; i++) {
      Event e = TestEvent();
      e.Result = result;
      e.AgentInstance = agent;
      ASSERT_TRUE(logger_->Record(e));
    }
  }
  // Reduces a page to its sequences in page order, so a comparison checks the rows and their
  // newest-first order together.
  static std::vector<uint64_t> Seqs(const Page& p) {
    std::vector<uint64_t> v;
    for (const auto& r : *p.Records) v.push_back(r.Sequence);
    return v;
  }
  // Counts down with both ends included: Down(3, 1) is 3, 2, 1. The lower end must be at least 1,
  // since an unsigned s is never below 0.
  static std::vector<uint64_t> Down(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t s = from; s >= to; s--) v.push_back(s);
    return v;
  }

  // The declaration order matters: log_ is built from dir_, and logger_ comes last so that it is
  // destroyed before the store it was given a pointer to.
  TempDir dir_;
  MemStore store_;
  std::string log_ = dir_.Join("audit.jsonl");
  std::unique_ptr<Logger> logger_;
};

TEST_F(QueryTest, RefusesBadRequests) {
  // Starts from a request with a valid limit, so the edit in each case is the sole reason for its
  // refusal.
  auto query = [](void (*edit)(audit::Query&)) {
    audit::Query q;
    q.Limit = 10;
    edit(q);
    return q;
  };
  struct Case {
    const char* name;
    audit::Query q;
    const char* want;
  };
  const Case cases[] = {
      {"limit 0", query([](audit::Query& q) { q.Limit = 0; }), "invalid audit query"},
      {"limit 201", query([](audit::Query& q) { q.Limit = 201; }), "invalid audit query"},
      {"capital instance",
       query([](audit::Query& q) { q.AgentInstance = "0123456789ABCDEF0123456789ABCDEF"; }),
       "invalid audit query"},
      {"short instance", query([](audit::Query& q) { q.AgentInstance = std::string(31, 'a'); }),
       "invalid audit query"},
      {"unassigned with instance", query([](audit::Query& q) {
         // The instance is well formed, so it is the combination of the two filters that is
         // refused.
         q.Unassigned = true;
         q.AgentInstance = kDevice;
       }),
       "invalid audit query"},
      {"result", query([](audit::Query& q) { q.Result = "cancelled"; }),
       "invalid audit result filter"},
      {"since", query([](audit::Query& q) { q.Since = "yesterday"; }), "invalid audit start time"},
      {"until", query([](audit::Query& q) { q.Until = "2026-13-01T00:00:00Z"; }),
       "invalid audit end time"},
      {"empty range", query([](audit::Query& q) { q.Since = q.Until = "2026-01-01T00:00:00.5Z"; }),
       "invalid audit time range"},
      {"reversed range", query([](audit::Query& q) {
         // Both times parse; only their order is wrong. The case above covers the equal pair,
         // which the strict comparison refuses too.
         q.Since = "2026-01-02T00:00:00Z";
         q.Until = "2026-01-01T00:00:00Z";
       }),
       "invalid audit time range"},
  };
  for (const Case& c : cases) {
    auto page = logger_->Query(c.q);
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().Message(), c.want) << c.name;
  }
  // The nearest values on either side of the accepted range of 1 to 1000.
  for (int n : {0, 1001}) {
    EXPECT_EQ(logger_->Entries(n).error().Message(),
              "audit entry limit must be between 1 and 1000");
  }
}

TEST_F(QueryTest, EntriesAreTheLastOnesOldestFirst) {
  RecordN(5);
  // Asking for more than the log holds is no error: all five come back.
  auto all = logger_->Entries(1000);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ(all->front().Sequence, 1u);
  // A window of two over five entries keeps 4 and 5, in log order, unlike Query, which returns the
  // newest first.
  auto last = logger_->Entries(2);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].Sequence, 4u);
  EXPECT_EQ((*last)[1].Sequence, 5u);
  // A 32-byte digest in hex.
  EXPECT_EQ((*last)[1].Hash.size(), 64u);
}

TEST_F(QueryTest, PagesStayOnTheirSnapshot) {
  // At 100 a page, 250 entries give two full pages and a last one of 50.
  RecordN(250);
  audit::Query q;
  q.Limit = 100;
  auto first = logger_->Query(q);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Seqs(*first), Down(250, 151));
  EXPECT_TRUE(first->HasMore);
  // The sequence of the page's last row. The next request treats it as an exclusive upper bound
  // and so starts at 150.
  EXPECT_EQ(first->NextBefore, 151u);
  EXPECT_EQ(first->Total, 250);
  EXPECT_EQ(first->SnapshotSequence, 250u);

  RecordN(3);  // appended between requests: on none of the pages
  q.BeforeSequence = first->NextBefore;
  q.SnapshotSequence = first->SnapshotSequence;
  auto second = logger_->Query(q);
  ASSERT_TRUE(second);
  EXPECT_EQ(Seqs(*second), Down(150, 51));
  // Still 250 although the log now has 253 entries: the snapshot cuts off 251 to 253, and rows
  // already shown on the first page still count.
  EXPECT_EQ(second->Total, 250);
  q.BeforeSequence = second->NextBefore;
  auto third = logger_->Query(q);
  ASSERT_TRUE(third);
  EXPECT_EQ(Seqs(*third), Down(50, 1));
  // Exactly 50 matches lie below 51, under the limit of 100, so NextBefore keeps its zero value
  // and is left out of the JSON.
  EXPECT_FALSE(third->HasMore);
  EXPECT_EQ(third->NextBefore, 0u);
  EXPECT_EQ(base::ToJSON(*third).find("next_before"), std::string::npos);

  q.BeforeSequence = 0;
  q.SnapshotSequence = 10000;  // beyond the end: answered with the end
  auto latest = logger_->Query(q);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->SnapshotSequence, 253u);
  EXPECT_EQ(latest->Total, 253);
}

TEST_F(QueryTest, Filters) {
  // The sequences the filters below rely on: 1 and 2 completed and 3 failed on kDevice, 4 and 5
  // started on "relay-node", 6 completed on another device.
  RecordN(2, "completed");
  RecordN(1, "failed");
  RecordN(2, "started", "relay-node");
  RecordN(1, "completed", "fedcba9876543210fedcba9876543210");

  auto run = [&](audit::Query q) {
    q.Limit = 200;
    auto page = logger_->Query(q);
    EXPECT_TRUE(page) << page.error().Message();
    return page ? Seqs(*page) : std::vector<uint64_t>{};
  };
  audit::Query completed;
  completed.Result = "completed";
  EXPECT_EQ(run(completed), (std::vector<uint64_t>{6, 2, 1}));
  audit::Query device;
  device.AgentInstance = kDevice;
  EXPECT_EQ(run(device), (std::vector<uint64_t>{3, 2, 1}));
  audit::Query unassigned;
  unassigned.Unassigned = true;
  // "relay-node" is not 32 hex digits, so 4 and 5 count as unassigned, while the second device's
  // entry does not.
  EXPECT_EQ(run(unassigned), (std::vector<uint64_t>{5, 4}));

  auto entries = logger_->Entries(6);
  ASSERT_TRUE(entries);
  // Index 1 is sequence 2 and index 3 is sequence 4. The start is included and the end is not,
  // which leaves 3 and 2. The result needs stored times that rise from entry to entry.
  audit::Query window;
  window.Since = (*entries)[1].Time;  // inclusive
  window.Until = (*entries)[3].Time;  // exclusive
  EXPECT_EQ(run(window), (std::vector<uint64_t>{3, 2}));

  audit::Query none;
  // An accepted result value that no entry has, so this is an empty page and not an error. The
  // snapshot still names the end of the log, so a caller can hold on to it.
  none.Result = "denied";
  none.Limit = 5;
  auto empty = logger_->Query(none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::ToJSON(*empty),
            "{\"records\":[],\"total\":0,\"has_more\":false,\"snapshot_sequence\":6}");
}

TEST_F(QueryTest, ReadsFailOnABrokenEntryOutsideTheirRange) {
  RecordN(5);
  auto lines = ReadLines(log_);
  // The replacement has the same 13 characters but for the last, so the line stays valid JSON of
  // the same length and only its hash is wrong.
  lines[0].replace(lines[0].find("admin-subject"), 13, "admin-subjecX");
  testing::WriteLines(log_, lines);
  ::unlink((log_ + ".verified.json").c_str());
  auto fresh = OpenWithStore(log_, &store_, "k");
  ASSERT_FALSE(fresh);
  // Reads check every line, however few they return.
  EXPECT_EQ(logger_->Entries(1).error().Message(), "audit hash mismatch at sequence 1");
  audit::Query q;
  q.Limit = 1;
  EXPECT_EQ(logger_->Query(q).error().Message(), "audit hash mismatch at sequence 1");
}

class ExportTest : public QueryTest {};

TEST_F(ExportTest, RefusesTheLogsOwnFiles) {
  // Small enough for eight records to force a rotation, so a real segment exists to aim the export
  // at.
  logger_->SetRotationSizeForTesting(2048);
  RecordN(8);
  ASSERT_TRUE(Exists(Segment(log_, 1)));
  // A second path to the same directory. The cases that use it differ from the log's paths as text
  // and match only once resolved.
  const std::string link = dir_.Join("via-link");
  ASSERT_EQ(::symlink(dir_.Path().c_str(), link.c_str()), 0);
  struct Case {
    std::string dest;
    const char* want;
  };
  const Case cases[] = {
      {"", "audit export destination is required"},
      {log_, "audit export destination must differ from the active log"},
      {link + "/audit.jsonl", "audit export destination must differ from the active log"},
      {log_ + ".lock", "audit export destination is part of the live chain"},
      {log_ + ".rotation.json", "audit export destination is part of the live chain"},
      {log_ + ".verified.json", "audit export destination is part of the live chain"},
      {Segment(log_, 1), "audit export destination is part of the live chain"},
      {log_ + ".segment-new", "audit export destination is part of the live chain"},
      {link + "/audit.jsonl.rotation.json", "audit export destination is part of the live chain"},
      {link + "/audit.jsonl.segment-x", "audit export destination is part of the live chain"},
  };
  // Kept to show that the refused exports did not touch the head.
  const std::string head = ReadFile(log_ + ".rotation.json");
  for (const Case& c : cases) {
    EXPECT_EQ(QueryError(logger_->Export(c.dest)), c.want) << c.dest;
  }
  EXPECT_EQ(ReadFile(log_ + ".rotation.json"), head);
  EXPECT_FALSE(Exists(log_ + ".segment-new"));
}

TEST_F(ExportTest, WritesTheWholeChainVerifiableLineByLine) {
  logger_->SetRotationSizeForTesting(2048);
  RecordN(12);
  // With two segments and a live file, the export has to join three or more files in chain order.
  ASSERT_TRUE(Exists(Segment(log_, 2)));
  const std::string dest = dir_.Join("out/export.jsonl");
  std::filesystem::create_directory(dir_.Join("out"));
  // An existing destination is replaced as a whole, not appended to: the line count below would
  // otherwise be off.
  testing::WriteFile(dest, "old contents\n");
  ASSERT_TRUE(logger_->Export(dest));

  auto lines = ReadLines(dest);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(testing::ModeOf(dest), 0600u);
  for (size_t i = 0; i < lines.size(); i++) {
    Entry e;
    ASSERT_TRUE(base::FromJSON(lines[i], e));
    EXPECT_EQ(e.sequence, i + 1);
    // Recomputed from the parsed entry, not taken from the line, so the comparison shows that the
    // exported fields still give the recorded hash.
    auto hash = entryHash(e);
    ASSERT_TRUE(hash);
    EXPECT_EQ(base::HexEncode(*hash), e.hash);
    // The public key is read from the entry itself, so the signature is checked with nothing but
    // the exported line.
    auto pub = tls::cryptoutil::Ed25519FromPublic(*base::Base64RawDecode(e.public_key));
    ASSERT_TRUE(pub);
    EXPECT_TRUE(tls::cryptoutil::Ed25519Verify(pub->get(), entrySignaturePayload(*hash),
                                               *base::Base64RawDecode(e.signature)));
  }
  // The stored lines, byte for byte.
  std::string stored;
  // Segments in rising order until the first missing number, then the live file. Equality also
  // shows that parsing an entry and writing it again yields the stored bytes.
  for (uint64_t n = 1; Exists(Segment(log_, n)); n++) stored += ReadFile(Segment(log_, n));
  stored += ReadFile(log_);
  EXPECT_EQ(ReadFile(dest), stored);
}

TEST_F(ExportTest, FailedExportLeavesTheDestinationAlone) {
  RecordN(3);
  const std::string dest = dir_.Join("export.jsonl");
  testing::WriteFile(dest, "previous export\n");
  auto lines = ReadLines(log_);
  // Both strings are 20 characters long, so the file keeps its size. The truncation test passes
  // and the digest has to catch the change.
  lines[1].replace(lines[1].find("\"result\":\"completed\""), 20, "\"result\":\"completeD\"");
  testing::WriteLines(log_, lines);
  ::unlink((log_ + ".verified.json").c_str());
  auto reader = OpenWithStore(log_, &store_, "k");
  ASSERT_FALSE(reader);
  // The open Logger remembers the digest of what it verified. Export loads the chain without a
  // visitor first, so the prefix comparison fails before a temporary file is created.
  EXPECT_EQ(QueryError(logger_->Export(dest)), "verified audit prefix changed");
  EXPECT_EQ(ReadFile(dest), "previous export\n");
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".audit-export-")) << e.path();
  }
}

}  // namespace
}  // namespace quarrix::audit
