// Every file of a rotated log, tampered with one way at a time: the change
// is refused with its message and nothing is appended, or (for the
// checkpoint, which only ever saves work) ignored without loss of checking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "internal/audit/log.h"
#include "internal/audit/test_support.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace quarrix::audit {
namespace {

namespace fs = std::filesystem;
using testing::MemStore;
using testing::ReadFile;
using testing::ReadLines;
using testing::Segment;
using testing::TempDir;
using testing::TestEvent;
using testing::WriteFile;
using testing::WriteLines;

// Segments 1 to 3 hold sequences 1-3, 4-6 and 7-9; the live log 10-12.
// Built afresh for every case: the checkpoint is bound to the log's path.
struct Fixture {
  // Must stay above log, whose initializer calls dir.Join: members are initialized in declaration
  // order.
  TempDir dir;
  std::string log = dir.Join("audit.jsonl");
  std::string older_checkpoint;  // written when the chain had 6 entries
  // Signed with the same key but written for a log in another directory, so only its binding to
  // that path sets it apart.
  std::string foreign_checkpoint;
};

// A stepping clock: with a fixed key, every case starts from the same bytes.
base::NowFunc SteppingClock() {
  // The lambda is mutable because it owns its tick: the first call gives 1800000000, the next
  // 1800000001. Each SteppingClock() call starts again from there.
  return [tick = int64_t{0}]() mutable { return base::FromUnix(1'800'000'000 + tick++); };
}

// Fills a caller's Fixture instead of returning one, because ASSERT macros need a void function. A
// failed ASSERT leaves only this function; the test is marked failed, but its body goes on.
void Build(Fixture& f) {
  MemStore store;
  store.values["k"] = testing::TestSeed();
  auto logger = std::move(*OpenWithStore(f.log, &store, "k", SteppingClock()));
  // Three lines come to about 1800 bytes and fit; a fourth would make about 2400. So sequences 4,
  // 7 and 10 each start a new live log.
  logger->SetRotationSizeForTesting(2000);  // three lines of about 600 bytes
  for (int i = 0; i < 12; i++) {
    // The number in the path is one less than the sequence: file-4 is sequence 5, the line at
    // index 1 of segment 2. The cases below depend on this when they pick a line and expect a
    // sequence in the message.
    ASSERT_TRUE(logger->Record(TestEvent("/srv/file-" + std::to_string(i))));
    // This is the seventh Record, which appends sequence 7. The checkpoint read here still ends at
    // sequence 6, so segment 3 lies wholly beyond it.
    if (i == 6) f.older_checkpoint = ReadFile(f.log + ".verified.json");
  }
  // Brings the checkpoint up to all 12 entries. Without this call, removing the last live line
  // would not have to be reported as a truncated verified prefix.
  ASSERT_TRUE(logger->Prepare());
  // Guards the layout the cases assume: if the line length changed enough to move a rotation,
  // their segment numbers and sequences would no longer match.
  ASSERT_EQ(ReadLines(Segment(f.log, 3)).size(), 3u);
  ASSERT_EQ(ReadLines(f.log).size(), 3u);
  TempDir other;
  // Same store and key reference as the main log, so the checkpoint's signature is made with the
  // same key and cannot be what gets it ignored.
  auto foreign = std::move(*OpenWithStore(other.Join("audit.jsonl"), &store, "k", SteppingClock()));
  ASSERT_TRUE(foreign->Record(TestEvent()));
  ASSERT_TRUE(foreign->Prepare());
  f.foreign_checkpoint = ReadFile(other.Join("audit.jsonl.verified.json"));
}

// Replaces the first match of from in the line at a zero-based index and rewrites the file. The
// two texts may differ in length. An index past the end throws from at(), and a missing or
// unchanged text fails the test, so an edit cannot silently do nothing.
void EditLine(const std::string& path, size_t index, std::string_view from, std::string_view to) {
  auto lines = ReadLines(path);
  auto at = lines.at(index).find(from);
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(from, to);
  lines[index].replace(at, from.size(), to);
  WriteLines(path, lines);
}

// Replaces the character after marker with another Base64 character; a
// fixed replacement would leave a signature that already has it unchanged.
void ChangeCharAfter(const std::string& path, size_t index, std::string_view marker) {
  auto lines = ReadLines(path);
  auto at = lines.at(index).find(marker);
  ASSERT_NE(at, std::string::npos);
  // An A becomes B and anything else becomes A, so the character differs every time. The first
  // Base64 character carries six data bits, so the decoded signature differs too, which a change
  // to the last character before padding would not guarantee.
  char& c = lines[index].at(at + marker.size());
  c = c == 'A' ? 'B' : 'A';
  WriteLines(path, lines);
}

// Cuts bytes off the end. A count larger than the file gives a negative length, which truncate
// rejects, and the assertion fails.
void Truncate(const std::string& path, int64_t by) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path)) - by), 0);
}

// The real file moves to a name outside the family.
std::string LinkInPlace(const std::string& path) {
  // The new name starts with "real-", so the default Snapshot skips it. The link leads to the same
  // content, which leaves the link itself as the only thing a case can be refused for.
  const std::string real = base::DirName(path) + "/real-" + base::BaseName(path);
  fs::rename(path, real);
  fs::create_symlink(real, path);
  return real;
}

// With the checkpoint gone, every line has to be checked again. The expected error then names the
// exact check and sequence instead of a change in the verified prefix.
void DropCheckpoint(const std::string& log) { fs::remove(log + ".verified.json"); }

// Contents of the family files (link targets for links), to see that a
// refused call changed nothing.
// With every_file, other names and the lock file count too.
std::map<std::string, std::string> Snapshot(const std::string& dir, bool every_file = false) {
  // Sorted by name, so two snapshots compare equal whatever order the directory iterator returns.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The lock_link case needs every_file: it touches only the lock file and its renamed target,
    // both skipped here by default.
    if (!every_file && (!name.starts_with("audit.jsonl") || name == "audit.jsonl.lock")) continue;
    // Recording the target instead of the content makes a file swapped for a link to the same
    // bytes show up as a change.
    out[name] =
        e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : ReadFile(e.path().string());
    // The permission cases leave the bytes alone, so the mode is all that tells their snapshots
    // apart.
    out[name] += " mode " + std::to_string(testing::ModeOf(e.path().string()));
  }
  return out;
}

struct Case {
  const char* name;
  // Takes the Fixture as const: a case changes files on disk, not the stored paths or saved
  // checkpoints.
  std::function<void(const Fixture& f)> tamper;
  // Matched as a prefix of the message, so texts such as "decode audit sequence 5: " can stop
  // before the detail that follows.
  std::string want;       // "" when the change is ignored
  std::string ref = "k";  // key reference used to open
  bool edits = true;      // false only for the case that changes no file
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; otherwise it would
// dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TamperTest : public ::testing::TestWithParam<Case> {};

// Each case goes through both ways in: an open that checks the chain at once, and a writer that
// checks it on its first Record. Both must give the same verdict, and a refusal must leave the
// family files as the tamper left them.
TEST_P(TamperTest, IsRefusedOrIgnored) {
  const Case& c = GetParam();
  Fixture f;
  Build(f);
  // Covers every file, unlike the later snapshot, so that a change outside the log family still
  // counts as an edit.
  const auto built = Snapshot(f.dir.Path(), true);
  c.tamper(f);
  // A tamper that happens to leave the bytes as they were tests nothing.
  if (c.edits) {
    ASSERT_NE(Snapshot(f.dir.Path(), true), built);
  }
  MemStore store;
  store.values["k"] = testing::TestSeed();
  // Used only by other_key, which edits nothing: the rotation head was signed under "k", so its
  // signature does not hold under this seed.
  store.values["other"] = testing::TestSeed(8);

  // Taken after the tamper and before either open, so any difference found later comes from the
  // calls under test.
  const auto before = Snapshot(f.dir.Path());
  auto opened = OpenWithStore(f.log, &store, c.ref);
  // Succeeds in every case, even on a tampered log; the refusal is expected from Record below.
  auto writer = OpenWriterWithStore(f.log, &store, c.ref);
  ASSERT_TRUE(writer);
  auto recorded = (*writer)->Record(TestEvent());
  if (!c.want.empty()) {
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().Message(), ::testing::StartsWith(c.want));
    ASSERT_FALSE(recorded);
    EXPECT_THAT(recorded.error().Message(), ::testing::StartsWith(c.want));
    // Shows that no line was appended and that neither head nor checkpoint was rewritten on the
    // way to the error.
    EXPECT_EQ(Snapshot(f.dir.Path()), before);
    return;
  }
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE(recorded) << recorded.error().Message();
  // The reader was opened before the writer appended, yet must see the new entry: 12 built plus 1
  // recorded gives 13.
  auto entries = (*opened)->Entries(1000);
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(entries->size(), 13u);
}

// Many edits hit the line at index 1 of segment 2, which is sequence 4 + 1 = 5. The first two
// cases make the same edit with and without a checkpoint to pin down which check reports it. Names
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, TamperTest,
                         ::testing::Values(
                             // Changed entries.
                             Case{"segment_byte_changed",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // The checkpoint covers this segment, so the error speaks of
                                    // the verified prefix as a whole and names no sequence.
                                    EditLine(Segment(log, 2), 1, "file-4\"", "file-X\"");
                                  },
                                  "verified audit prefix changed"},
                             Case{"segment_byte_changed_no_checkpoint",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    DropCheckpoint(log);
                                    EditLine(Segment(log, 2), 1, "file-4\"", "file-X\"");
                                  },
                                  "audit hash mismatch at sequence 5"},
                             Case{"signature_changed_no_checkpoint",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    DropCheckpoint(log);
                                    // The entry's content and stored hash stay as written, so the
                                    // signature check has to be the one that reports.
                                    ChangeCharAfter(Segment(log, 2), 1, "\"signature\":\"");
                                  },
                                  "audit signature mismatch at sequence 5"},
                             Case{"unknown_key_no_checkpoint",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    DropCheckpoint(log);
                                    // The line is still valid JSON of the same length, but holds a
                                    // key the decoder does not know, so it fails as a decode error
                                    // and not as a hash mismatch.
                                    EditLine(Segment(log, 2), 1, "\"type\":", "\"typo\":");
                                  },
                                  "decode audit sequence 5: "},
                             Case{"trailing_data_no_checkpoint",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    DropCheckpoint(log);
                                    auto lines = ReadLines(Segment(log, 2));
                                    // Leaves a complete entry followed by a second JSON value on
                                    // the same line; a decoder that stopped after the first value
                                    // would miss it.
                                    lines[1] += " {}";
                                    WriteLines(Segment(log, 2), lines);
                                  },
                                  "trailing audit entry data"},
                             Case{"other_key", [](const Fixture&) {},
                                  "invalid audit rotation signature or boundary", "other", false},
                             // Removed, truncated or deleted data.
                             Case{"live_line_removed",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    auto lines = ReadLines(log);
                                    // Sequence 12 goes with its line feed, so what remains is a
                                    // well-formed chain of 11. Only the checkpoint shows that
                                    // there was more.
                                    lines.pop_back();
                                    WriteLines(log, lines);
                                  },
                                  "verified audit prefix was truncated"},
                             Case{"segment_line_removed_no_checkpoint",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    DropCheckpoint(log);
                                    auto lines = ReadLines(Segment(log, 2));
                                    // Sequence 6 now follows 4, and the message names the sequence
                                    // that was expected, 5.
                                    lines.erase(lines.begin() + 1);
                                    WriteLines(Segment(log, 2), lines);
                                  },
                                  "audit chain mismatch at sequence 5"},
                             Case{"segment_truncated_mid_line",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // Ten bytes take the final line feed and the end of the last
                                    // entry. The error is about the unterminated line even though
                                    // a checkpoint covers this segment.
                                    Truncate(Segment(log, 2), 10);
                                  },
                                  "incomplete audit append"},
                             Case{"live_truncated_mid_line",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // No append was under way, so the partial line is refused
                                    // instead of being dropped as the remains of a killed writer.
                                    Truncate(log, 10);
                                  },
                                  "incomplete audit append"},
                             Case{"last_segment_short_no_checkpoint",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    DropCheckpoint(log);
                                    auto lines = ReadLines(Segment(log, 3));
                                    // Segment 3 now ends at sequence 8, while the signed head says
                                    // that the archives end at 9.
                                    lines.pop_back();
                                    WriteLines(Segment(log, 3), lines);
                                  },
                                  "audit archive boundary mismatch"},
                             Case{"middle_segment_deleted",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // Segment 3 is still there, so the numbering has a gap.
                                    fs::remove(Segment(log, 2));
                                  },
                                  "missing audit archive"},
                             Case{"last_segment_deleted",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // On disk this resembles a rotation that wrote its head and
                                    // stopped before the rename. The live log would then have to
                                    // begin at sequence 7, but it begins at 10.
                                    fs::remove(Segment(log, 3));
                                  },
                                  "audit chain mismatch at sequence 7"},
                             Case{"segment_emptied_no_checkpoint",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    DropCheckpoint(log);
                                    WriteFile(Segment(log, 2), "");
                                  },
                                  "empty audit archive"},
                             Case{"short_segment_name",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // The content is not a valid entry either, but the name alone
                                    // must be enough for the refusal. The same holds for the next
                                    // two cases.
                                    WriteFile(log + ".segment-1", "x\n");
                                  },
                                  "unexpected audit archive"},
                             Case{"segment_beyond_head",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // The name is well formed, but the head counts only three
                                    // segments.
                                    WriteFile(Segment(log, 4), "x\n");
                                  },
                                  "unexpected audit archive"},
                             Case{"segment_name_suffix",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    WriteFile(Segment(log, 1) + "x", "x\n");
                                  },
                                  "unexpected audit archive"},
                             Case{"head_deleted",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // Without a head no segments are expected, so the ones present
                                    // are the surplus.
                                    fs::remove(log + ".rotation.json");
                                  },
                                  "unexpected audit archive"},
                             Case{"head_sequence_edited",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    auto head = ReadFile(log + ".rotation.json");
                                    // The pattern is 12 characters long and so is its replacement;
                                    // 9 is the last sequence of segment 3. The head stays
                                    // well-formed JSON, but its signature no longer holds.
                                    head.replace(head.find("\"sequence\":9"), 12, "\"sequence\":7");
                                    WriteFile(log + ".rotation.json", head);
                                  },
                                  "invalid audit rotation signature or boundary"},
                             // Replaced checkpoints: never trusted beyond their signature.
                             Case{"foreign_checkpoint_and_changed_byte",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // If this checkpoint were used, the error would not be a plain
                                    // hash mismatch: that message shows that the lines were
                                    // checked from scratch.
                                    WriteFile(log + ".verified.json", f.foreign_checkpoint);
                                    EditLine(Segment(log, 2), 1, "file-4\"", "file-X\"");
                                  },
                                  "audit hash mismatch at sequence 5"},
                             Case{"older_checkpoint_and_changed_byte",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    WriteFile(log + ".verified.json", f.older_checkpoint);
                                    // Sequence 7 is the first entry past the older checkpoint, so
                                    // skipping even one line too many would miss this change.
                                    EditLine(Segment(log, 3), 0, "file-6\"", "file-X\"");
                                  },
                                  "audit hash mismatch at sequence 7"},
                             Case{"older_checkpoint",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // A shorter checkpoint with a valid signature does no harm:
                                    // the entries after sequence 6 are just checked again.
                                    WriteFile(log + ".verified.json", f.older_checkpoint);
                                  },
                                  ""},
                             // Links and permissions.
                             Case{"live_log_link",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    LinkInPlace(log);
                                  },
                                  "audit file must be a regular file"},
                             Case{"segment_link",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    LinkInPlace(Segment(log, 1));
                                  },
                                  "audit file must be a regular file"},
                             Case{"head_link",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    LinkInPlace(log + ".rotation.json");
                                  },
                                  "audit file must be a regular file"},
                             Case{"lock_link",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // The prefix stops at the colon because the reason for the
                                    // failed open follows it.
                                    LinkInPlace(log + ".lock");
                                  },
                                  "open audit lock: "},
                             Case{"checkpoint_link",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    // Links to the log, a segment or the head are refused, but a
                                    // linked checkpoint is merely passed over, since the chain can
                                    // be checked without it.
                                    LinkInPlace(log + ".verified.json");
                                  },
                                  ""},
                             Case{"live_log_0640",
                                  [](const Fixture& f) {
                                    // The three refused modes each test a different bit: group
                                    // read here, read by others on the segment and group write on
                                    // the head.
                                    const std::string& log = f.log;
                                    ::chmod(log.c_str(), 0640);
                                  },
                                  "audit log permissions are too broad"},
                             Case{"segment_0604",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    ::chmod(Segment(log, 3).c_str(), 0604);
                                  },
                                  "audit log permissions are too broad"},
                             Case{"head_0660",
                                  [](const Fixture& f) {
                                    const std::string& log = f.log;
                                    ::chmod((log + ".rotation.json").c_str(), 0660);
                                  },
                                  "audit log permissions are too broad"},
                             Case{"checkpoint_0644",
                                  [](const Fixture& f) {
                                    // As with the link, a checkpoint with a wide mode costs only
                                    // the saved work, so opening and recording still succeed.
                                    const std::string& log = f.log;
                                    ::chmod((log + ".verified.json").c_str(), 0644);
                                  },
                                  ""}),
                         [](const auto& p) { return std::string(p.param.name); });

// An ignored checkpoint is left exactly as it was.
TEST(TamperCheckpoint, IgnoredCheckpointIsLeftAlone) {
  Fixture f;
  Build(f);
  const std::string cp = f.log + ".verified.json";
  ::chmod(cp.c_str(), 0644);
  const std::string content = ReadFile(cp);
  MemStore store;
  store.values["k"] = testing::TestSeed();
  auto logger = OpenWithStore(f.log, &store, "k");
  ASSERT_TRUE(logger);
  // Recording would normally be a chance to refresh the checkpoint; the two checks below show that
  // neither its mode nor its bytes were touched.
  ASSERT_TRUE((*logger)->Record(TestEvent()));
  EXPECT_EQ(testing::ModeOf(cp), 0644u);
  EXPECT_EQ(ReadFile(cp), content);

  ::chmod(cp.c_str(), 0600);
  // The mode was put back to 0600 first, so the link is the only reason left to ignore the
  // checkpoint.
  const std::string real = LinkInPlace(cp);
  ASSERT_TRUE((*logger)->Record(TestEvent()));
  // Two checks for two ways of writing: replacing the file by a rename would remove the link, and
  // writing through it would change the target.
  EXPECT_TRUE(fs::is_symlink(cp));
  EXPECT_EQ(ReadFile(real), content);
}

}  // namespace
}  // namespace quarrix::audit
