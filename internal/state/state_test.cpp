/*
 * Drives Store against real files in a throw-away directory and checks what it accepts, refuses
 * and writes. Many tests start from the fixture's small valid state, change one thing, then either
 * call Save or put edited JSON text on disk for Load, and compare the message or the file's bytes.
 * The identities are generated once and shared, while the directory belongs to one test. Forked
 * children are used where a test needs a second process or a resource limit that must not reach
 * the test runner. The last test leaves files aside and checks how Permission is encoded in CBOR.
 */
#include "internal/state/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/codec/codec.h"
#include "internal/state/test_util.h"

namespace quarrix::state {
namespace {

using testing::Delegation;
using testing::Pairing;

// The identities are shared by the tests of this suite and must stay unchanged: a test that needs
// a broken one copies it first, as PairingRules does. What a test writes goes under dir_, so tests
// can't see each other's files.
class StateTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the key generation isn't
  // repeated for each test.
  static void SetUpTestSuite() {
    local_ = new identity::Bundle(testing::NewBundle("console", "admin"));
    agent_ = new identity::Bundle(testing::NewBundle("host-1", "agent"));
    agent2_ = new identity::Bundle(testing::NewBundle("host-2", "agent"));
  }
  static void TearDownTestSuite() {
    delete local_;
    delete agent_;
    delete agent2_;
  }

  // Returns a new value on each call, so a test may edit the result freely. It holds no pairings
  // and no delegations, and the agents match it because they have the other role and the same
  // default namespace.
  Data Base() const {
    Data d;
    d.SchemaVersion = 2;
    d.Local = *local_;
    d.SecretRef = "identity-" + local_->KeysetID;
    return d;
  }
  // The fixture doesn't create the "admin" directory. Tests that call Save first therefore also
  // cover its creation, and a Load before that meets a missing directory as well as a missing
  // file.
  std::string FilePath() const { return dir_.Path() + "/admin/state.json"; }
  Store store() const { return Store{FilePath()}; }

  // Goes around Save, so text that Save would refuse can reach Load. The ASSERT macros here end
  // this helper alone; the calling test runs on after a failure.
  void WriteFile(std::string_view text, mode_t mode = 0600) {
    ASSERT_TRUE(base::MkdirAllPrivate(base::DirName(FilePath())));
    std::ofstream(FilePath(), std::ios::binary | std::ios::trunc) << text;
    // The mode is set explicitly because the umask decides it for a new file, and an existing file
    // keeps the mode it had. The temporary stream was closed at the end of the statement above, so
    // the text is already written.
    ASSERT_EQ(::chmod(FilePath().c_str(), mode), 0);
  }
  std::string ReadFile() const {
    std::ifstream in(FilePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The saved text of d with one edit applied.
  std::string Edited(const Data& d, std::string_view from, std::string_view to) {
    std::string text = base::ToJSONIndent(d, "", "  ");
    // The first match is the one replaced. For "\"version\": 1," that is the version of the local
    // bundle; the leading quote keeps "schema_version" from matching.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // If the text isn't found, the test is marked as failed and the unedited text is returned,
    // since replacing at npos would throw.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }

  // GoogleTest builds a new fixture object for each test, so the directory is made before the test
  // body and removed after it.
  testing::TempDir dir_;
  static identity::Bundle* local_;
  static identity::Bundle* agent_;
  static identity::Bundle* agent2_;
};
identity::Bundle* StateTest::local_ = nullptr;
identity::Bundle* StateTest::agent_ = nullptr;
identity::Bundle* StateTest::agent2_ = nullptr;

mode_t Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission, set-id and sticky bits and drops the file type, so a result can be
  // compared directly with an octal mode such as 0600.
  return st.st_mode & 07777;
}

TEST_F(StateTest, SaveAndLoad) {
  Data d = Base();
  d.Pairings[PeerKey(*agent2_)] = Pairing(*agent2_);
  d.Pairings[PeerKey(*agent_)] = Pairing(*agent_, "pending");
  d.Delegations["g1"] = Delegation("g1", "revoked");
  ASSERT_TRUE(base::MkdirAllPrivate(dir_.Path() + "/admin"));
  // Opens the directory to others on purpose, so the 0700 expected below can only come from Save.
  ASSERT_EQ(::chmod((dir_.Path() + "/admin").c_str(), 0755), 0);

  ASSERT_TRUE(store().Save(d));
  EXPECT_EQ(Mode(FilePath()), 0600u);
  EXPECT_EQ(Mode(dir_.Path() + "/admin"), 0700u) << "the directory is tightened";
  auto loaded = store().Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, d);
  // Lock isn't called in this test, so not even a lock file belongs here.
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path() + "/admin")) {
    EXPECT_EQ(e.path().filename(), "state.json") << "no temporary file is left";
  }
}

TEST_F(StateTest, FileLayout) {
  Data d = Base();
  ASSERT_TRUE(store().Save(d));
  std::string text = ReadFile();
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema_version\": 2,\n  \"local\": {\n    \"version\": 1,\n"))
      << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("\"secret_ref\": \"" + d.SecretRef + "\",\n  \"pairings\": {}\n}"))
      << "pairings always written, empty delegations left out, no final newline";

  d.Pairings[PeerKey(*agent2_)] = Pairing(*agent2_);
  d.Pairings[PeerKey(*agent_)] = Pairing(*agent_);
  d.Pairings[PeerKey(*agent_)].Permissions.FileRoots = {"/srv"};
  d.Delegations["g"] = Delegation("g");
  ASSERT_TRUE(store().Save(d));
  text = ReadFile();
  // The colon and brace after the key pick out the map entry itself.
  const size_t first = text.find("\"" + PeerKey(*agent_) + "\": {");
  const size_t second = text.find("\"" + PeerKey(*agent2_) + "\": {");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // The instance part of a key isn't known beforehand, so the order in the text is compared with
  // the order of the keys instead of assuming which peer comes first.
  EXPECT_EQ(first < second, PeerKey(*agent_) < PeerKey(*agent2_));
  EXPECT_NE(text.find("\"permissions\": {\n        \"diagnostic\": true,\n        \"shell\": "
                      "false,\n        \"file_roots\": [\n          \"/srv\"\n        ]\n      },"),
            std::string::npos);
  EXPECT_NE(text.find("\n  \"delegations\": {\n    \"g\": {"), std::string::npos);
  // A direct pairing leaves its authorization fields empty, and an active delegation has no
  // revocation, so neither name may show up in the text.
  EXPECT_EQ(text.find("authorization_kind"), std::string::npos) << "empty fields are left out";
  EXPECT_EQ(text.find("revocation\""), std::string::npos);
}

TEST_F(StateTest, MissingFileIsTheNotExistValue) {
  auto got = store().Load();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
  // The message is the bare one, without the "read state: " prefix that other read failures carry,
  // so callers can tell a first start from a broken file.
  EXPECT_EQ(got.error().Message(), "file does not exist");
}

TEST_F(StateTest, SizeLimit) {
  std::string text = base::ToJSONIndent(Base(), "", "  ");
  // Pads to exactly 1 << 20 = 1,048,576 bytes, which still loads. One more blank, written below,
  // makes 1,048,577 and is refused, so the limit is inclusive and counts blanks too.
  text.resize(kMaxStateSize, ' ');  // blanks after the value are fine
  WriteFile(text);
  auto got = store().Load();
  ASSERT_TRUE(got) << got.error().Message();
  WriteFile(text + " ");
  got = store().Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "state file exceeds 1 MiB");
}

TEST_F(StateTest, SchemaVersions) {
  // A version 1 file is still readable. Load already reports it as 2, and the next Save writes 2
  // to disk, so the upgrade becomes lasting with the first change.
  WriteFile(Edited(Base(), "\"schema_version\": 2", "\"schema_version\": 1"));
  auto got = store().Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->SchemaVersion, 2);
  ASSERT_TRUE(store().Save(*got));
  EXPECT_TRUE(ReadFile().starts_with("{\n  \"schema_version\": 2,"));

  for (std::string_view bad : {"\"schema_version\": 3", "\"schema_version\": 0"}) {
    WriteFile(Edited(Base(), "\"schema_version\": 2", bad));
    EXPECT_EQ(store().Load().error().Message(), "unsupported or incomplete state") << bad;
  }
  Data no_ref = Base();
  // An empty reference is refused on both paths: here by Save, and below by Load from text that
  // was edited by hand.
  no_ref.SecretRef.clear();
  EXPECT_EQ(store().Save(no_ref).error().Message(), "unsupported or incomplete state");
  WriteFile(Edited(Base(), "\"secret_ref\": \"" + Base().SecretRef + "\"", "\"secret_ref\": \"\""));
  EXPECT_EQ(store().Load().error().Message(), "unsupported or incomplete state");
}

// Files that Load must refuse, and the message it gives.
TEST_F(StateTest, HostileFiles) {
  // The state has a pairing and a revoked delegation so that each edit below finds its target,
  // down to the "reason" member inside the revocation.
  Data d = Base();
  d.Pairings[PeerKey(*agent_)] = Pairing(*agent_);
  d.Delegations["g"] = Delegation("g", "revoked");
  const std::string good = base::ToJSONIndent(d, "", "  ");
  auto edit = [&](std::string_view from, std::string_view to) { return Edited(d, from, to); };
  struct Case {
    std::string name;
    std::string text;
    // Just the start is compared, because the rest of a decode message comes from the JSON
    // decoder. The last case has two faults and expects the decode message, so an unknown member
    // is reported ahead of trailing data.
    std::string prefix;  // of the message
  } cases[] = {
      {"unknown top-level member",
       edit("{\n  \"schema_version\"", "{\"extra\": 1, \"schema_version\""), "decode state: "},
      {"unknown member in the bundle", edit("\"version\": 1,", "\"version\": 1, \"x\": null,"),
       "decode state: "},
      {"unknown member in a bundle key", edit("\"family\":", "\"colour\": \"red\", \"family\":"),
       "decode state: "},
      {"unknown member in a pairing",
       edit("\"status\": \"paired\"", "\"status\": \"paired\", \"note\": \"\""), "decode state: "},
      {"unknown member in permissions",
       edit("\"diagnostic\": true", "\"diagnostic\": true, \"sudo\": true"), "decode state: "},
      {"unknown member in a revocation", edit("\"reason\": \"\"", "\"reason\": \"\", \"by\": 1"),
       "decode state: "},
      {"member of another case", edit("\"secret_ref\"", "\"Secret_Ref\""), "decode state: "},
      {"fractional integer", edit("\"schema_version\": 2", "\"schema_version\": 2.0"),
       "decode state: "},
      {"not JSON", "{\"schema_version\": 2,", "decode state: "},
      {"second value", good + "\n{}", "state contains trailing data"},
      {"trailing garbage", good + "x", "state contains trailing data"},
      {"unknown member and trailing data",
       edit("{\n  \"schema_version\"", "{\"extra\": 1, \"schema_version\"") + "{}",
       "decode state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.text);
    auto got = store().Load();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
  }

  WriteFile(good + " \n\t ");
  EXPECT_TRUE(store().Load()) << "blanks after the value are accepted";
  // The content is valid, so the group read bit alone causes the refusal.
  WriteFile(good, 0640);
  auto wide = store().Load();
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "read state: " + FilePath() + " has insecure permissions 0640");
  // The file has to go before a directory can take its name. A path that exists but can't be read
  // as a file must give a read error, not the missing-file value.
  std::filesystem::remove(FilePath());
  ASSERT_TRUE(base::MkdirAllPrivate(FilePath()));
  EXPECT_TRUE(store().Load().error().Message().starts_with("read state: "));
}

TEST_F(StateTest, AbsentMapsLoadEmpty) {
  std::string text = base::ToJSONIndent(Base(), "", "  ");
  for (std::string_view replacement :
       {"", ",\n  \"pairings\": null", ",\n  \"delegations\": null"}) {
    // The first replacement drops "pairings", the second sets it to null, and the third drops it
    // and adds a null "delegations". Each loads as empty maps, and saving restores the usual text
    // with "pairings": {}.
    std::string t = Edited(Base(), ",\n  \"pairings\": {}", replacement);
    WriteFile(t);
    auto got = store().Load();
    ASSERT_TRUE(got) << replacement << ": " << got.error().Message();
    EXPECT_TRUE(got->Pairings.empty());
    EXPECT_TRUE(got->Delegations.empty());
    ASSERT_TRUE(store().Save(*got));
    EXPECT_EQ(ReadFile(), text);
  }
}

TEST_F(StateTest, CountLimits) {
  // The counts are checked before any entry, so placeholder entries do.
  Data d = Base();
  // Counting from 0 to 256 inclusive makes 257 entries, one more than 256.
  for (int i = 0; i <= 256; i++) d.Pairings["p" + std::to_string(i)] = {};
  EXPECT_EQ(store().Save(d).error().Message(), "pairing count exceeds limit");
  d = Base();
  for (int i = 0; i <= 256; i++) d.Delegations["g" + std::to_string(i)] = {};
  EXPECT_EQ(store().Save(d).error().Message(), "delegation count exceeds limit");
}

// Save refuses a state that Load could not read back: the old file stays.
TEST_F(StateTest, SaveRefusesAStateAboveTheSizeLimit) {
  Data d = Base();
  ASSERT_TRUE(store().Save(d));
  const std::string before = ReadFile();
  base::Status st;
  std::string last_key;
  int pairings = 0;
  // A default Status counts as success, so the loop is entered. The bound of 64 ends it should no
  // save ever be refused; the assertion after the loop then fails.
  while (st && pairings < 64) {
    identity::Bundle peer = testing::NewBundle("host-" + std::to_string(pairings++), "agent");
    PairingRecord r = Pairing(peer);
    // Adds 16 distinct roots, from 'a' to 'p', of 4,001 bytes each. That is about 64 KB per
    // pairing, so 1 MiB is passed after roughly 16 peers, well before the bound of 64.
    for (char c = 'a'; c < 'a' + 16; c++)
      r.Permissions.FileRoots.push_back("/" + std::string(4000, c));
    last_key = PeerKey(peer);
    d.Pairings[last_key] = r;
    st = store().Save(d);
    if (st) {
      ASSERT_LE(ReadFile().size(), kMaxStateSize);
    }
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encode state: state file exceeds 1 MiB");
  // Without the refused pairing, d equals the state of the last successful save, which must be
  // what the file still holds.
  d.Pairings.erase(last_key);
  EXPECT_TRUE(store().Load()) << "the last state that fitted stays loadable";
  EXPECT_EQ(*store().Load(), d);
  // Shows that at least one larger state was saved before the refusal, so the loop didn't fail on
  // its first round.
  EXPECT_NE(ReadFile(), before);
}

TEST_F(StateTest, PairingRules) {
  const identity::Bundle admin_peer = testing::NewBundle("other-console", "admin");
  const identity::Bundle foreign = testing::NewBundle("host-9", "agent", "elsewhere");
  // The subject is changed after the certificate was issued, which breaks the binding between the
  // two.
  identity::Bundle tampered = *agent_;
  tampered.SubjectID = "renamed";
  struct Case {
    std::string name;
    // The key is passed by reference too. Cases that swap the peer also recompute the key, so that
    // a wrong map key isn't a second fault.
    std::function<void(std::string& key, PairingRecord&)> change;
    std::string message;
  } cases[] = {
      {"peer identity broken",
       [&](std::string& k, PairingRecord& r) {
         r.Peer = tampered;
         k = PeerKey(tampered);
       },
       "invalid peer identity: endpoint certificate is not bound to the complete identity core"},
      {"map key", [](std::string& k, PairingRecord&) { k = "agent:host-1:other"; },
       "map key does not match peer identity"},
      {"same role",
       [&](std::string& k, PairingRecord& r) {
         r = Pairing(admin_peer);
         k = PeerKey(admin_peer);
       },
       "peer role or namespace is incompatible with local identity"},
      {"other namespace",
       [&](std::string& k, PairingRecord& r) {
         r = Pairing(foreign);
         k = PeerKey(foreign);
       },
       "peer role or namespace is incompatible with local identity"},
      {"no pairing id", [](std::string&, PairingRecord& r) { r.PairingID.clear(); },
       "incomplete pairing metadata"},
      {"no profile", [](std::string&, PairingRecord& r) { r.MinimumProfile.clear(); },
       "incomplete pairing metadata"},
      {"no time", [](std::string&, PairingRecord& r) { r.UpdatedAtUnix = 0; },
       "incomplete pairing metadata"},
      {"authorization kind", [](std::string&, PairingRecord& r) { r.AuthorizationKind = "grant"; },
       "unknown pairing authorization kind"},
      {"delegated id mismatch",
       [](std::string&, PairingRecord& r) {
         // The other delegation fields are filled in, which leaves one fault: PairingID names g2
         // while AuthorizationID is g1. The two must agree as "delegation:" plus the id.
         r.AuthorizationKind = "delegation", r.AuthorizationID = "g1", r.IssuerSubject = "c",
         r.IssuerInstance = "i", r.NotBeforeUnix = 1, r.NotAfterUnix = 2,
         r.PairingID = "delegation:g2";
       },
       "incomplete delegated pairing metadata"},
      {"delegated empty window",
       [](std::string&, PairingRecord& r) {
         // Start and end are both 5, and such an empty window is refused. The valid record after
         // the loop uses 1 and 2.
         r.AuthorizationKind = "delegation", r.AuthorizationID = "g1", r.IssuerSubject = "c",
         r.IssuerInstance = "i", r.NotBeforeUnix = 5, r.NotAfterUnix = 5,
         r.PairingID = "delegation:g1";
       },
       "incomplete delegated pairing metadata"},
      {"delegated without issuer",
       [](std::string&, PairingRecord& r) {
         r.AuthorizationKind = "delegation", r.AuthorizationID = "g1", r.IssuerInstance = "i",
         r.NotBeforeUnix = 1, r.NotAfterUnix = 2, r.PairingID = "delegation:g1";
       },
       "incomplete delegated pairing metadata"},
      {"status", [](std::string&, PairingRecord& r) { r.Status = "Paired"; },
       "unknown pairing status"},
      {"digest of another bundle",
       [&](std::string&, PairingRecord& r) { r.PeerBundleDigest = testing::DigestOf(*agent2_); },
       "peer identity digest mismatch"},
      {"short digest", [](std::string&, PairingRecord& r) { r.PeerBundleDigest.pop_back(); },
       "peer identity digest mismatch"},
      {"permissions", [](std::string&, PairingRecord& r) { r.Permissions.FileRoots = {"/"}; },
       "invalid file transfer root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = PeerKey(*agent_);
    PairingRecord r = Pairing(*agent_);
    c.change(key, r);
    Data d = Base();
    d.Pairings[key] = r;
    auto st = store().Save(d);
    ASSERT_FALSE(st);
    // Uses the key as the case left it, since the message quotes the key under which the record
    // was stored.
    EXPECT_EQ(st.error().Message(), base::Sprintf("invalid pairing %q: %s", key, c.message));
  }
  // A valid delegated pairing passes.
  PairingRecord delegated = Pairing(*agent_);
  delegated.AuthorizationKind = "delegation", delegated.AuthorizationID = "g1";
  delegated.IssuerSubject = "c", delegated.IssuerInstance = "i";
  // A window from 1 to 2 ended long ago, yet Save accepts it: the window must be well formed, but
  // it isn't compared with the current time.
  delegated.NotBeforeUnix = 1, delegated.NotAfterUnix = 2, delegated.PairingID = "delegation:g1";
  Data d = Base();
  d.Pairings[PeerKey(*agent_)] = delegated;
  EXPECT_TRUE(store().Save(d));
}

TEST_F(StateTest, DelegationRules) {
  struct Case {
    std::string name;
    std::string key;
    // Each change starts from a valid active grant "g". The long-key case sets the grant's id to
    // the same 129 characters, so the length is at fault and not a mismatch; the update time one
    // second before acceptance is just out of order.
    std::function<void(DelegationRecord&)> change;
    std::string message;
  } cases[] = {
      {"key differs from grant", "g2", [](DelegationRecord&) {}, "incomplete delegation metadata"},
      {"long key", std::string(129, 'g'),
       [](DelegationRecord& r) { r.Delegation.Grant.GrantID = std::string(129, 'g'); },
       "incomplete delegation metadata"},
      {"not accepted", "g", [](DelegationRecord& r) { r.AcceptedAtUnix = 0; },
       "incomplete delegation metadata"},
      {"updated before accepted", "g", [](DelegationRecord& r) { r.UpdatedAtUnix--; },
       "incomplete delegation metadata"},
      {"active with revocation", "g",
       [](DelegationRecord& r) { r.Revocation = Delegation("g", "revoked").Revocation; },
       "active delegation contains a revocation"},
      {"revoked without revocation", "g", [](DelegationRecord& r) { r.Status = "revoked"; },
       "revoked delegation is missing its signed revocation"},
      {"revocation of another grant", "g",
       [](DelegationRecord& r) {
         // Starts from a complete revoked record, so the revocation is present and differs in its
         // grant id alone. The message is the same as for a missing one.
         r = Delegation("g", "revoked");
         r.Revocation->Revocation.GrantID = "h";
       },
       "revoked delegation is missing its signed revocation"},
      {"status", "g", [](DelegationRecord& r) { r.Status = "expired"; },
       "unknown delegation status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DelegationRecord r = Delegation("g");
    c.change(r);
    Data d = Base();
    d.Delegations[c.key] = r;
    auto st = store().Save(d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), base::Sprintf("invalid delegation %q: %s", c.key, c.message));
  }
}

TEST_F(StateTest, ExpiredIdentitiesLoadAndSave) {
  // Valid for one hour, two years ago.
  const auto past = base::WallClock::now() - std::chrono::hours(24 * 730);
  Data d = Base();
  // Both the local identity and the peer expired long ago. State must remain loadable and savable
  // after that, so validation here can't depend on the certificates being current.
  d.Local = testing::NewBundle("old-console", "admin", "fleet", past, std::chrono::hours(1));
  identity::Bundle old_peer =
      testing::NewBundle("old-host", "agent", "fleet", past, std::chrono::hours(1));
  d.Pairings[PeerKey(old_peer)] = Pairing(old_peer);
  ASSERT_TRUE(store().Save(d));
  auto got = store().Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, d);
}

TEST_F(StateTest, FailedSaveLeavesTheFileAlone) {
  ASSERT_TRUE(store().Save(Base()));
  const std::string before = ReadFile();
  Data bad = Base();
  // "x" isn't the key of this peer, so validation fails before the file is touched.
  bad.Pairings["x"] = Pairing(*agent_);
  ASSERT_FALSE(store().Save(bad));
  EXPECT_EQ(ReadFile(), before);
  EXPECT_EQ(Store{""}.Save(Base()).error().Message(), "invalid state path or data");

  // A write that fails (files are capped at 1,000 bytes in the child)
  // leaves the old file and no temporary file.
  Data more = Base();
  more.Pairings[PeerKey(*agent_)] = Pairing(*agent_);
  // The size limit is set in a child because a lowered hard limit can't normally be raised again
  // and would hamper the later tests.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 1,000 bytes fails with an error that Save can report; by
    // default the signal would kill the child.
    struct rlimit lim = {1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = store().Save(more);
    // Leaves with _exit so that the child doesn't run the fixture's destructor, which would delete
    // the directory the parent still checks. Status 0 means that Save failed for the expected
    // reason.
    _exit(!st && st.error().Message().ends_with(": file too large") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(), before);
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path() + "/admin")) {
    EXPECT_EQ(e.path().filename(), "state.json");
  }
}

TEST_F(StateTest, InvalidLocalIdentity) {
  Data d = Base();
  d.Local.Keys.pop_back();
  EXPECT_EQ(
      store().Save(d).error().Message(),
      "invalid local identity: identity bundle must contain exactly two identity keys, got 1");
}

// Two processes that each load, change and save under the lock keep every
// change; without it the later save would drop the other's pairings.
TEST_F(StateTest, LockSerialisesChangesAcrossProcesses) {
  constexpr int kPerProcess = 12;
  // The peers are generated before the forks, so the parent and both children hold the same 24
  // identities.
  std::vector<identity::Bundle> peers;
  for (int i = 0; i < 2 * kPerProcess; i++) {
    peers.push_back(testing::NewBundle("racer-" + std::to_string(i), "agent"));
  }
  // The children need a file to start from: Load of a missing one is an error and would end them
  // with code 3.
  ASSERT_TRUE(store().Save(Base()));
  pid_t children[2];
  for (int c = 0; c < 2; c++) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < kPerProcess; i++) {
        // The lock must be taken before Load and held until Save is done. It is released at the
        // end of each round, which lets the other process in between rounds.
        auto lock = store().Lock();
        if (!lock) _exit(2);
        auto d = store().Load();
        if (!d) _exit(3);
        // Child 0 takes peers 0 to 11 and child 1 takes 12 to 23, so no two saves add the same key
        // and a lost change shows up in the final count.
        const auto& peer = peers[c * kPerProcess + i];
        d->Pairings[PeerKey(peer)] = Pairing(peer);
        if (!store().Save(*d)) _exit(4);
      }
      _exit(0);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code names the step that failed: 2 for the lock, 3 for the load, 4 for the save.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto d = store().Load();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Pairings.size(), peers.size());
  EXPECT_EQ(Mode(FilePath() + ".lock"), 0600u);
}

TEST_F(StateTest, LockExcludesOtherHoldersInTheSameProcess) {
  auto first = store().Lock();
  ASSERT_TRUE(first) << first.error().Message();
  std::atomic<bool> acquired{false};
  std::jthread other([&] {
    auto second = store().Lock();
    acquired = second.has_value();
  });
  // Gives the other thread time to reach Lock and block there. A thread that starts late doesn't
  // fail the test, as acquired is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load()) << "a second holder got in while the first held the lock";
  *first = StateLock();
  // Joining has to wait until the first lock is given up above; otherwise the thread would stay
  // blocked in Lock and the join would never return.
  other.join();
  EXPECT_TRUE(acquired.load());
}

TEST(PermissionCBOR, TextKeysInCanonicalOrder) {
  Permission p;
  p.OwnerAccount = "root";
  p.Diagnostic = true;
  p.Shell = true;
  p.FileRoots = {"/srv"};
  p.TCPTargets = {"127.0.0.1:22"};
  p.PrivilegedActions = {"restart"};
  auto cbor = codec::Marshal(p);
  ASSERT_TRUE(cbor) << cbor.error().Message();
  std::string_view text = base::AsString(*cbor);
  size_t last = 0;
  // Shorter keys come first and keys of equal length go by their bytes: "shell" has 5 characters,
  // "diagnostic" and "file_roots" both have 10, and "privileged_actions" has 18.
  for (std::string_view key :
       {"shell", "diagnostic", "file_roots", "tcp_targets", "OwnerAccount", "privileged_actions"}) {
    size_t at = text.find(key);
    ASSERT_NE(at, std::string_view::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  Permission empty;
  auto small = codec::Marshal(empty);
  ASSERT_TRUE(small);
  // The literal is split before "diagnostic" because its "d" is a hex digit and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(base::AsString(*small), std::string_view("\xa2\x65shell\xf4\x6a"
                                                     "diagnostic\xf4",
                                                     20))
      << "only the booleans are encoded";
  Permission back;
  ASSERT_TRUE(codec::Unmarshal(*cbor, back));
  EXPECT_EQ(back, p);
}

}  // namespace
}  // namespace quarrix::state
