/*
 * Drives the log through temporary directories and an in-memory key store, and judges it mainly by
 * the lines left on disk and the exact error texts. The first test pins the bytes that are hashed;
 * the later ones open a log, record events, then parse the file again or reopen it. Loggers and
 * Writers borrow the test's store by pointer, so the store is declared before them and outlives
 * them. One test forks, because the file size limit it needs applies to a whole process.
 */
#include "internal/audit/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/audit/entry.h"
#include "internal/audit/test_support.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::audit {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::MemStore;
using testing::ModeOf;
using testing::ReadLines;
using testing::TempDir;
using testing::TestEvent;

// Maps success to the empty string, so a table can use "" for an accepted event and one comparison
// covers both outcomes.
std::string ErrorOf(const base::Status& st) { return st ? "" : st.error().Message(); }

// The hashed form, written out byte by byte: integer keys in order, empty
// optional fields absent.
TEST(EntryHash, CoversTheCanonicalIntegerKeyedForm) {
  // Hash and signature are filled in although neither may reach the hashed bytes: if entryHash
  // took them in, the digest below would differ. The fields left unset account for the gaps in the
  // key numbers.
  Entry e;
  e.version = 1;
  e.sequence = 2;
  e.time = "2026-01-02T03:04:05.5Z";
  e.type = "exec";
  e.actor_subject = "a";
  e.actor_instance = "b";
  e.agent_subject = "c";
  e.agent_instance = "d";
  e.result = "started";
  e.previous_hash = std::string(64, '0');
  e.public_key = "pk";
  e.hash = "not hashed";
  e.signature = "not hashed";
  e.bytes = 300;
  e.resource = "r";

  // 0xad is the CBOR head of a map with 13 pairs (0xa0 + 13), one for each key appended below. A
  // field that joins the hashed form changes this count as well as adding its pair.
  std::string cbor = "\xad";
  cbor += std::string("\x01\x01\x02\x02", 4);
  // 0x76 is a text head with its length inside, 0x60 + 22, and the time string is 22 bytes long. A
  // time of another length needs another head.
  cbor += "\x03\x76" + e.time;
  cbor +=
      "\x04\x64"
      "exec";
  // The literals are split after each head because a hex escape takes in every hex digit that
  // follows: "\x61a" would be read as one escape, not as the head 0x61 and the letter a.
  cbor +=
      "\x07\x61"
      "a"
      "\x08\x61"
      "b"
      "\x09\x61"
      "c"
      "\x0a\x61"
      "d";
  cbor +=
      "\x0b\x67"
      "started";
  // Lengths from 24 up no longer fit into the head byte: 0x78 says that one length byte follows,
  // here 0x40 for the 64 hex digits.
  cbor += "\x0d\x78\x40" + std::string(64, '0');
  cbor +=
      "\x0e\x62"
      "pk";
  // Key 18 with the value 300: 0x19 announces a two-byte big-endian integer, and 0x012c is 256 +
  // 44.
  cbor += std::string("\x12\x19\x01\x2c", 4);
  // Key 24 is the first that needs two bytes, 0x18 0x18, by the same rule as for lengths.
  cbor +=
      "\x18\x18\x61"
      "r";
  auto hash = entryHash(e);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, tls::cryptoutil::Sha256(base::AsBytes(cbor)));
}

TEST(Record, FirstEntryCreatesPrivateFilesAndKey) {
  TempDir dir;
  MemStore store;
  const std::string log = dir.Join("audit.jsonl");
  auto logger = OpenWithStore(log, &store, "audit-key");
  ASSERT_TRUE(logger) << logger.error().Message();
  // Checked before the first Record: opening alone has already made the 32-byte seed and stored
  // it.
  ASSERT_EQ(store.values.at("audit-key").size(), 32u);
  ASSERT_TRUE((*logger)->Record(TestEvent()));

  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(ModeOf(log + ".lock"), 0600u);
  auto lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 1u);
  auto doc = base::ParseJSON(lines[0]);
  ASSERT_TRUE(doc);
  std::vector<std::string> names;
  for (const auto& m : doc->Members()) names.push_back(m.name);
  // Key order is the stored format; empty optional fields and bytes 0 are left out.
  EXPECT_THAT(names, ::testing::ElementsAre("version", "sequence", "time", "type", "actor_subject",
                                            "actor_instance", "agent_subject", "agent_instance",
                                            "result", "previous_hash", "public_key", "hash",
                                            "signature", "resource"));
  // The chain starts at sequence 1, and with no entry before it the previous hash is 64 zeros, a
  // 32-byte zero digest in hex.
  EXPECT_EQ(doc->Find("sequence")->Text(), "1");
  EXPECT_EQ(doc->Find("previous_hash")->Text(), std::string(64, '0'));

  // The public key is derived from the stored seed on its own here, so the entry is checked
  // against the key store and not just against itself.
  auto key = tls::cryptoutil::Ed25519FromSeed(store.values.at("audit-key"));
  auto pub = tls::cryptoutil::RawPublicKey(key->get());
  EXPECT_EQ(doc->Find("public_key")->Text(), base::Base64RawEncode(*pub));
  // Unpadded base64 of 32 bytes: 256 bits at 6 per character round up to 43. The 64-byte signature
  // below gives 86 in the same way.
  EXPECT_EQ(doc->Find("public_key")->Text().size(), 43u);
  // The signed message is a 16-byte domain text, a zero byte and the raw 32-byte hash, not its hex
  // form. The prefix keeps a signature made for an audit entry from being valid for another kind
  // of message.
  std::string msg("Quarrix audit v1", 16);
  msg.push_back('\0');
  auto hash = base::HexDecode(doc->Find("hash")->Text());
  msg.append(hash->begin(), hash->end());
  auto sig = base::Base64RawDecode(doc->Find("signature")->Text());
  ASSERT_TRUE(sig);
  EXPECT_EQ(doc->Find("signature")->Text().size(), 86u);
  EXPECT_TRUE(tls::cryptoutil::Ed25519Verify(key->get(), base::AsBytes(msg), *sig));
}

TEST(Record, ChainsConsecutiveEntries) {
  TempDir dir;
  MemStore store;
  auto logger = OpenWithStore(dir.Join("audit.jsonl"), &store, "k");
  ASSERT_TRUE(logger);
  Event ev = TestEvent();
  ev.Bytes = 42;
  ASSERT_TRUE((*logger)->Record(ev));
  ASSERT_TRUE((*logger)->Record(TestEvent()));
  auto lines = ReadLines(dir.Join("audit.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  auto first = base::ParseJSON(lines[0]);
  auto second = base::ParseJSON(lines[1]);
  EXPECT_EQ(first->Find("bytes")->Text(), "42");
  EXPECT_EQ(second->Find("sequence")->Text(), "2");
  EXPECT_EQ(second->Find("previous_hash")->Text(), first->Find("hash")->Text());
  EXPECT_EQ(second->Find("bytes"), nullptr);
}

// Entries take their time from the Logger's clock, so a log is reproducible
// byte for byte.
TEST(Record, StampsTheLoggersClock) {
  auto run = [](const std::string& path) {
    MemStore store;
    // A fixed seed is half of what makes two runs equal: Ed25519 signatures are deterministic, so
    // the same key, times and events give the same signature bytes.
    store.values["k"] = testing::TestSeed();
    // Each run counts from its own zero. The first entry has to carry tick 0, so the test also
    // fails if opening the log reads the clock.
    int64_t tick = 0;
    auto clock = [&tick] { return base::FromUnix(1'800'000'000 + tick++, 500'000'000); };
    auto logger = OpenWithStore(path, &store, "k", clock);
    EXPECT_TRUE(logger);
    EXPECT_TRUE((*logger)->Record(TestEvent()));
    EXPECT_TRUE((*logger)->Record(TestEvent()));
    return ReadLines(path);
  };
  TempDir a, b;
  const auto lines = run(a.Join("audit.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(base::ParseJSON(lines[0])->Find("time")->Text(), "2027-01-15T08:00:00.5Z");
  EXPECT_EQ(base::ParseJSON(lines[1])->Find("time")->Text(), "2027-01-15T08:00:01.5Z");
  // A second directory gives the same lines, which shows that the path of the log does not enter
  // its entries.
  EXPECT_EQ(run(b.Join("audit.jsonl")), lines);
}

TEST(Record, ValidatesEvents) {
  struct Case {
    const char* name;
    void (*mutate)(Event&);
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"resource of 128 bytes", [](Event& e) { e.Resource = std::string(128, 'r'); }, ""},
      {"resource of 129 bytes", [](Event& e) { e.Resource = std::string(129, 'r'); },
       "invalid audit metadata"},
      {"line feed", [](Event& e) { e.SessionID = "a\nb"; }, "invalid audit metadata"},
      {"carriage return", [](Event& e) { e.IssuerInstance = "a\rb"; }, "invalid audit metadata"},
      {"zero byte", [](Event& e) { e.Action = std::string("a\0b", 3); }, ""},
      {"invalid UTF-8", [](Event& e) { e.Resource = "\xff\xfe"; }, "invalid audit metadata"},
      {"no agent instance", [](Event& e) { e.AgentInstance.clear(); },
       "incomplete audit identity metadata"},
      {"no actor subject", [](Event& e) { e.ActorSubject.clear(); },
       "incomplete audit identity metadata"},
      {"negative bytes", [](Event& e) { e.Bytes = -1; }, "incomplete audit identity metadata"},
      {"empty type", [](Event& e) { e.Type.clear(); }, "invalid audit event type"},
      {"capitalised type", [](Event& e) { e.Type = "File-upload"; }, "invalid audit event type"},
      {"vpn type", [](Event& e) { e.Type = "vpn-policy-release"; }, ""},
      {"misspelt result", [](Event& e) { e.Result = "cancelled"; }, "invalid audit result"},
      {"metadata before identity",
       [](Event& e) {
         // This event breaks two rules at once, an absent identity and a field of 200 bytes. The
         // expected message fixes the order: field checks come before the identity check.
         e.AgentInstance.clear();
         e.Resource = std::string(200, 'x');
       },
       "invalid audit metadata"},
  };
  TempDir dir;
  MemStore store;
  auto logger = OpenWithStore(dir.Join("audit.jsonl"), &store, "k");
  ASSERT_TRUE(logger);
  size_t written = 0;
  for (const Case& c : cases) {
    Event e = TestEvent();
    c.mutate(e);
    EXPECT_EQ(ErrorOf((*logger)->Record(e)), c.want) << c.name;
    if (std::string(c.want).empty()) written++;
    // The file is counted after each case, so a rejected event that still wrote a line is caught
    // at the case that caused it.
    EXPECT_EQ(ReadLines(dir.Join("audit.jsonl")).size(), written) << c.name;
  }
  // What was written reads back as written, the zero byte included.
  auto entries = (*logger)->Entries(10);
  ASSERT_TRUE(entries) << entries.error().Message();
  // Index 1 is the zero byte case: only the resource of 128 bytes was accepted before it.
  // Inserting an accepted case above it shifts this index.
  EXPECT_EQ((*entries)[1].Action, std::string("a\0b", 3));
}

TEST(Record, BrokenChainIsReportedBeforeTheEventIsChecked) {
  TempDir dir;
  MemStore store;
  const std::string log = dir.Join("audit.jsonl");
  auto logger = OpenWithStore(log, &store, "k");
  ASSERT_TRUE((*logger)->Record(TestEvent()));
  auto lines = ReadLines(log);
  // The replacement has the same length and leaves valid JSON, so neither the size nor the parser
  // gives the change away; only the recomputed hash does.
  lines[0].replace(lines[0].find("/tmp/x"), 6, "/tmp/y");
  testing::WriteLines(log, lines);
  auto fresh = OpenWithStore(log, &store, "k");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().Message(), "audit hash mismatch at sequence 1");
  // The event is invalid too, so the message shows which check ran first. The Logger opened before
  // the change must notice it as well, since Record walks the file again.
  Event bad = TestEvent();
  bad.Type = "nope";
  EXPECT_EQ(ErrorOf((*logger)->Record(bad)), "audit hash mismatch at sequence 1");
}

TEST(Open, KeyHandling) {
  TempDir dir;
  const std::string log = dir.Join("audit.jsonl");
  {
    MemStore store;
    EXPECT_EQ(OpenWithStore("", &store, "k").error().Message(),
              "audit path, key store, and reference are required");
    EXPECT_EQ(OpenWithStore(log, nullptr, "k").error().Message(),
              "audit path, key store, and reference are required");
    EXPECT_EQ(OpenWriterWithStore(log, &store, "").error().Message(),
              "audit path, key store, and reference are required");
  }
  // One byte either side of the required 32. Both openers reject such a seed at once, even the one
  // that does not walk the chain.
  for (size_t size : {31u, 33u}) {
    MemStore store;
    store.values["k"] = base::Bytes(size, 1);
    EXPECT_EQ(OpenWithStore(log, &store, "k").error().Message(), "audit key store item is invalid");
    EXPECT_EQ(OpenWriterWithStore(log, &store, "k").error().Message(),
              "audit key store item is invalid");
  }
  {
    MemStore store;
    store.get_error = base::Error("keychain locked");
    EXPECT_EQ(OpenWithStore(log, &store, "k").error().Message(), "keychain locked");
  }
  {
    // Another process stored its seed between our Get and Put: that seed wins.
    MemStore store;
    store.racing_value = testing::TestSeed(9);
    auto logger = OpenWithStore(log, &store, "k");
    ASSERT_TRUE(logger) << logger.error().Message();
    ASSERT_TRUE((*logger)->Record(TestEvent()));
    auto key = tls::cryptoutil::Ed25519FromSeed(testing::TestSeed(9));
    auto pub = tls::cryptoutil::RawPublicKey(key->get());
    auto doc = base::ParseJSON(ReadLines(log).at(0));
    EXPECT_EQ(doc->Find("public_key")->Text(), base::Base64RawEncode(*pub));
  }
}

TEST(Open, MissingDirectoryFailsAtTheLock) {
  TempDir dir;
  MemStore store;
  const std::string log = dir.Join("missing/audit.jsonl");
  auto opened = OpenWithStore(log, &store, "k");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Message(), ::testing::StartsWith("open audit lock: "));
  // Opening a Writer reads the key but does not touch the log's directory, so it succeeds and the
  // same error appears at the first Record.
  auto writer = OpenWriterWithStore(log, &store, "k");
  ASSERT_TRUE(writer);
  EXPECT_THAT(ErrorOf((*writer)->Record(TestEvent())), ::testing::StartsWith("open audit lock: "));
  EXPECT_FALSE(Exists(dir.Join("missing")));
}

TEST(WriterCache, SharesOneWriterPerLogAndKey) {
  TempDir dir;
  MemStore store;
  const std::string log = dir.Join("audit.jsonl");
  auto a = OpenWriterWithStore(log, &store, "k");
  auto b = OpenWriterWithStore(log, &store, "k");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(store.gets, 2);  // the key store is read every time

  // The working directory belongs to the whole process, so it is restored before the result is
  // asserted; a failed assertion would otherwise leave later tests in the temporary directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  auto relative = OpenWriterWithStore("audit.jsonl", &store, "k");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->get(), a->get());

  auto other_key = OpenWriterWithStore(log, &store, "k2");
  ASSERT_TRUE(other_key);
  EXPECT_NE(other_key->get(), a->get());

  // The 65th distinct log empties the cache: the first log gets a new
  // Writer, while the old one stays usable.
  for (int i = 0; i < 64; i++) {
    ASSERT_TRUE(OpenWriterWithStore(dir.Join("log" + std::to_string(i)), &store, "k"));
  }
  auto again = OpenWriterWithStore(log, &store, "k");
  ASSERT_TRUE(again);
  // The test still holds the old Writer, so its address cannot have been reused and different
  // pointers do mean different Writers.
  EXPECT_NE(again->get(), a->get());
  EXPECT_TRUE((*a)->Record(TestEvent()));
  // Two Loggers now extend one file in turn. The second append works only because each call picks
  // up the chain from disk before it writes.
  EXPECT_TRUE((*again)->Record(TestEvent()));
  EXPECT_EQ(ReadLines(log).size(), 2u);
}

// A write cut short (here by the file size limit) reports the failure and
// takes its partial line back, so the log keeps working.
TEST(Record, FailedAppendLeavesNoPartialLine) {
  TempDir dir;
  MemStore store;
  store.values["k"] = testing::TestSeed();
  const std::string log = dir.Join("audit.jsonl");
  auto logger = OpenWithStore(log, &store, "k");
  ASSERT_TRUE((*logger)->Record(TestEvent()));
  const size_t before = testing::ReadFile(log).size();

  // The limit and the signal setting would hit the whole test process, so a child takes them and
  // reports by exit code: 2 for a failed open, 1 for a wrong outcome, 0 for the expected error.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ten bytes of room let the write begin but not finish, which leaves a partial line to take
    // back. With SIGXFSZ ignored, the limit shows up as a short write instead of killing the
    // child.
    struct rlimit lim = {before + 10, before + 10};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto child = OpenWithStore(log, &store, "k");
    if (!child) ::_exit(2);
    auto st = (*child)->Record(TestEvent());
    bool ok = !st && st.error().Message() == "append audit event: short write";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The exact old size proves that the ten bytes are gone. The parent's Logger then appends after
  // another process has worked on the file, and the chain still reads as two entries.
  EXPECT_EQ(testing::ReadFile(log).size(), before);
  EXPECT_TRUE((*logger)->Record(TestEvent()));
  auto entries = (*logger)->Entries(10);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
}

}  // namespace
}  // namespace quarrix::audit
