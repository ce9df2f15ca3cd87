#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/audit/audit_files.h"
#include "internal/audit/log.h"
#include "internal/audit/test_support.h"
#include "internal/base/json.h"

namespace quarrix::audit {
namespace {

using testing::Exists;
using testing::MemStore;
using testing::ReadFile;
using testing::ReadLines;
using testing::Segment;
using testing::TempDir;
using testing::TestEvent;

std::string StatusText(const base::Status& st) { return st ? "" : st.error().Message(); }

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.values["k"] = testing::TestSeed(); }

  std::unique_ptr<Logger> Open(int64_t max_size = 2048) {
    auto logger = OpenWithStore(log_, &store_, "k");
    EXPECT_TRUE(logger) << logger.error().Message();
    if (!logger) return nullptr;
    (*logger)->SetRotationSizeForTesting(max_size);
    return std::move(*logger);
  }
  base::Result<std::unique_ptr<Logger>> TryOpen() { return OpenWithStore(log_, &store_, "k"); }

  std::vector<uint64_t> Sequences() {
    auto logger = Open();
    auto entries = logger->Entries(1000);
    EXPECT_TRUE(entries) << entries.error().Message();
    std::vector<uint64_t> seqs;
    if (entries) {
      for (const auto& r : *entries) seqs.push_back(r.Sequence);
    }
    return seqs;
  }

  static std::vector<uint64_t> Range(uint64_t n) {
    std::vector<uint64_t> v;
    for (uint64_t i = 1; i <= n; i++) v.push_back(i);
    return v;
  }

  TempDir dir_;
  MemStore store_;
  std::string log_ = dir_.Join("audit.jsonl");
};

TEST_F(RotationTest, NoHeadMeansNoSegments) {
  auto logger = Open();
  EXPECT_TRUE(logger->Prepare());  // a missing live log is an empty chain
  for (int i = 0; i < 3; i++) ASSERT_TRUE(logger->Record(TestEvent()));
  EXPECT_FALSE(Exists(log_ + ".rotation.json"));
  EXPECT_EQ(Sequences(), Range(3));
}

// The live log may reach the limit exactly; the line after that starts a
// segment. Line lengths vary with the time's fraction, so the test predicts
// the next length from the last one and retries when the guess misses.
TEST_F(RotationTest, RotatesOnlyWhenTheNextLineWouldNotFit) {
  bool checked = false;
  for (int attempt = 0; attempt < 20 && !checked; attempt++) {
    TempDir dir;
    const std::string log = dir.Join("audit.jsonl");
    auto logger = std::move(*OpenWithStore(log, &store_, "k"));
    ASSERT_TRUE(logger->Record(TestEvent()));
    ASSERT_TRUE(logger->Record(TestEvent()));
    const int64_t size = static_cast<int64_t>(ReadFile(log).size());
    const int64_t last = static_cast<int64_t>(ReadLines(log).back().size()) + 1;
    logger->SetRotationSizeForTesting(size + last);
    ASSERT_TRUE(logger->Record(TestEvent()));
    if (static_cast<int64_t>(ReadFile(log).size()) != size + last) {
      if (Exists(Segment(log, 1))) continue;  // the guess was short
      continue;
    }
    EXPECT_FALSE(Exists(Segment(log, 1)));
    EXPECT_FALSE(Exists(log + ".rotation.json"));
    ASSERT_TRUE(logger->Record(TestEvent()));
    EXPECT_EQ(ReadFile(Segment(log, 1)).size(), static_cast<size_t>(size + last));
    EXPECT_EQ(ReadLines(log).size(), 1u);
    auto head = base::ParseJSON(ReadFile(log + ".rotation.json"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Find("segments")->Text(), "1");
    EXPECT_EQ(head->Find("sequence")->Text(), "3");
    EXPECT_EQ(testing::ModeOf(log + ".rotation.json"), 0600u);
    EXPECT_EQ(testing::ModeOf(Segment(log, 1)), 0600u);
    checked = true;
  }
  EXPECT_TRUE(checked);
}

TEST_F(RotationTest, ChainRunsThroughSegments) {
  auto logger = Open(2048);
  for (int i = 0; i < 20; i++) ASSERT_TRUE(logger->Record(TestEvent()));
  ASSERT_TRUE(Exists(Segment(log_, 5)));
  for (uint64_t n = 1; Exists(Segment(log_, n)); n++) {
    EXPECT_LE(ReadFile(Segment(log_, n)).size(), 2048u);
  }
  EXPECT_EQ(Sequences(), Range(20));
  // The checkpoint names the segments, so a fresh reader starts from it.
  auto checkpoint = base::ParseJSON(ReadFile(log_ + ".verified.json"));
  ASSERT_TRUE(checkpoint);
  EXPECT_GE(checkpoint->Find("prefixes")->Items().size(), 5u);
  EXPECT_EQ(checkpoint->Find("prefixes")->Items()[0].Find("name")->Text(), "audit.jsonl");
}

// A Logger that verified the live log before another writer rotated it
// only hashes the new segment: a changed byte is reported as a change of
// what it verified, not found again by checking every signature.
TEST_F(RotationTest, SegmentRotatedByAnotherWriterKeepsItsVerification) {
  auto a = Open(2048);
  auto b = Open(2048);
  ASSERT_TRUE(a->Record(TestEvent()));
  ASSERT_TRUE(b->Record(TestEvent()));
  ASSERT_TRUE(b->Prepare());
  for (int i = 0; i < 2; i++) ASSERT_TRUE(a->Record(TestEvent()));
  ASSERT_TRUE(testing::Exists(Segment(log_, 1)));
  auto lines = ReadLines(Segment(log_, 1));
  lines[0].replace(lines[0].find("admin-subject"), 13, "admin-subjecT");
  testing::WriteLines(Segment(log_, 1), lines);
  EXPECT_EQ(StatusText(b->Record(TestEvent())), "verified audit prefix changed");
}

TEST_F(RotationTest, NextWriterCompletesAnInterruptedRotation) {
  auto logger = Open();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(logger->Record(TestEvent()));
  auto last = base::ParseJSON(ReadLines(log_).back());
  // A rotation that wrote its head and stopped before the rename.
  testing::WriteFile(log_ + ".rotation.json",
                     testing::SignedHead(testing::TestSeed(), 1, 3, last->Find("hash")->Text()));

  auto next = Open();
  ASSERT_TRUE(next->Record(TestEvent()));
  EXPECT_EQ(ReadLines(Segment(log_, 1)).size(), 3u);
  EXPECT_EQ(ReadLines(log_).size(), 1u);
  EXPECT_EQ(Sequences(), Range(4));
}

TEST_F(RotationTest, VerifiedPrefixChecksHoldAcrossProcesses) {
  struct Case {
    const char* name;
    void (*mutate)(const std::string& log);
    const char* want;
  };
  const Case cases[] = {
      {"live log deleted", [](const std::string& log) { ::unlink(log.c_str()); },
       "verified audit prefix is missing"},
      {"last line removed",
       [](const std::string& log) {
         auto lines = ReadLines(log);
         lines.pop_back();
         testing::WriteLines(log, lines);
       },
       "verified audit prefix was truncated"},
      {"verified byte changed",
       [](const std::string& log) {
         auto data = ReadFile(log);
         data[data.find("admin-subject")] = 'A';
         testing::WriteFile(log, data);
       },
       "verified audit prefix changed"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string log = dir.Join("audit.jsonl");
    {
      auto logger = std::move(*OpenWithStore(log, &store_, "k"));
      for (int i = 0; i < 3; i++) ASSERT_TRUE(logger->Record(TestEvent()));
      ASSERT_TRUE(logger->Prepare());  // the checkpoint now covers all three
    }
    c.mutate(log);
    auto reopened = OpenWithStore(log, &store_, "k");
    ASSERT_FALSE(reopened) << c.name;
    EXPECT_EQ(reopened.error().Message(), c.want) << c.name;
  }
}

TEST_F(RotationTest, VanishedFiles) {
  auto held = Open();
  for (int i = 0; i < 10; i++) ASSERT_TRUE(held->Record(TestEvent()));
  ASSERT_TRUE(Exists(Segment(log_, 2)));
  const std::string saved = dir_.Join("saved");
  std::filesystem::create_directory(saved);
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    if (e.is_regular_file()) std::filesystem::copy(e.path(), saved);
  }

  // Only the head and segments gone: the live log no longer starts the chain.
  for (uint64_t n = 1; Exists(Segment(log_, n)); n++) ::unlink(Segment(log_, n).c_str());
  ::unlink((log_ + ".rotation.json").c_str());
  auto fresh = TryOpen();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().Message(), "audit chain mismatch at sequence 1");

  // Every file gone: the holder knows the chain was longer.
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    if (e.is_regular_file()) ::unlink(e.path().c_str());
  }
  EXPECT_EQ(StatusText(held->Record(TestEvent())), "audit chain moved behind its verified boundary");
  EXPECT_EQ(StatusText(held->Prepare()), "audit chain moved behind its verified boundary");
}

TEST_F(RotationTest, ForeignOrEditedCheckpointIsIgnored) {
  TempDir other_dir;
  const std::string other = other_dir.Join("audit.jsonl");
  {
    auto a = std::move(*OpenWithStore(other, &store_, "k"));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(a->Record(TestEvent()));
    ASSERT_TRUE(a->Prepare());
    auto b = Open();
    for (int i = 0; i < 3; i++) ASSERT_TRUE(b->Record(TestEvent()));
    ASSERT_TRUE(b->Prepare());
  }
  const std::string own = ReadFile(log_ + ".verified.json");
  // Copied from another directory: ignored, and every line is checked again.
  testing::WriteFile(log_ + ".verified.json", ReadFile(other + ".verified.json"));
  auto lines = ReadLines(log_);
  const std::string original = lines[0];
  lines[0].replace(lines[0].find("admin-subject"), 13, "admin-subjecT");
  testing::WriteLines(log_, lines);
  auto opened = TryOpen();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "audit hash mismatch at sequence 1");

  // Edited by hand: its signature no longer holds, so it is ignored too.
  lines[0] = original;
  testing::WriteLines(log_, lines);
  std::string edited = own;
  // Another first digit for certain: a fixed one may be the digit already there.
  char& digit = edited.at(edited.find("\"size\":") + 7);
  digit = digit == '1' ? '2' : '1';
  testing::WriteFile(log_ + ".verified.json", edited);
  EXPECT_TRUE(TryOpen());
  EXPECT_EQ(Sequences(), Range(3));
}

struct TornCase {
  const char* name;
  bool note_intent;
  std::string tail;
  bool other_inode;
  const char* want;  // empty: recovered
};

class TornAppendTest : public RotationTest, public ::testing::WithParamInterface<TornCase> {};

// A writer killed inside its single write leaves part of a line. The next
// holder of the lock drops exactly that part when the lock file says that
// append was under way; any other unterminated tail is refused.
TEST_P(TornAppendTest, Tail) {
  const TornCase& c = GetParam();
  {
    auto logger = Open();
    for (int i = 0; i < 2; i++) ASSERT_TRUE(logger->Record(TestEvent()));
  }
  const std::string before = ReadFile(log_);
  {
    auto lock = lockAudit(log_);
    ASSERT_TRUE(lock);
    struct stat st;
    ASSERT_EQ(::stat(log_.c_str(), &st), 0);
    if (c.note_intent) {
      lock->NoteAppend(
          {st.st_dev, st.st_ino + (c.other_inode ? 1 : 0), static_cast<uint64_t>(st.st_size), 600});
    }
    testing::WriteFile(log_, before + c.tail);
  }
  auto opened = TryOpen();
  EXPECT_EQ(opened ? StatusText((*opened)->Record(TestEvent())) : opened.error().Message(), c.want);
  if (std::string(c.want).empty()) {
    EXPECT_EQ(ReadFile(log_).substr(0, before.size()), before);
    EXPECT_EQ(Sequences(), Range(3));
  } else {
    EXPECT_EQ(ReadFile(log_), before + c.tail);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TornAppendTest,
    ::testing::Values(
        TornCase{"noted", true, "{\"version\":1,\"seq", false, ""},
        TornCase{"not_noted", false, "{\"version\":1,\"seq", false, "incomplete audit append"},
        TornCase{"holds_a_line_feed", true, "{}\n{\"ver", false, "incomplete audit append"},
        TornCase{"other_file", true, "{\"version\":1,\"seq", true, "incomplete audit append"},
        TornCase{"longer_than_noted", true, std::string(700, 'x'), false,
                 "incomplete audit append"}),
    [](const auto& p) { return std::string(p.param.name); });

// One segment per entry: the walk outgrows the cache of 256 files, which is
// emptied, and the chain still verifies. The segments are cut by hand from
// one live log, which is what rotation would have left.
TEST_F(RotationTest, ManySegmentsOutgrowThePrefixCache) {
  {
    auto logger = Open();
    logger->SetRotationSizeForTesting(kMaxFileSize);
    for (int i = 0; i < 260; i++) ASSERT_TRUE(logger->Record(TestEvent())) << i;
  }
  auto lines = ReadLines(log_);
  for (uint64_t n = 1; n < 260; n++) testing::WriteLines(Segment(log_, n), {lines[n - 1]});
  testing::WriteLines(log_, {lines[259]});
  ::unlink((log_ + ".verified.json").c_str());
  auto last = base::ParseJSON(lines[258]);
  testing::WriteFile(log_ + ".rotation.json", testing::SignedHead(testing::TestSeed(), 259, 259,
                                                                  last->Find("hash")->Text()));

  auto logger = Open();
  ASSERT_TRUE(logger->Record(TestEvent()));
  ASSERT_TRUE(logger->Record(TestEvent()));
  auto entries = Open()->Entries(1000);
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(entries->size(), 262u);
}

}  // namespace
}  // namespace quarrix::audit
