/*
 * Tests the node operations against real state and key files in a temporary directory. The fixture
 * creates nodes and shares a few agent bundles between tests; the tests then make changes through
 * a Local and mostly read the file back through a separate state::Store, so that they see what was
 * saved and not just what is in memory. Tables of cases cover the pairing rules. Where a process
 * limit or a race matters, the test forks children and judges them by their exit codes.
 */
#include "internal/node/node.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/keystore/file.h"
#include "internal/state/test_util.h"

namespace quarrix::node {
namespace {

namespace fs = std::filesystem;
using state::testing::Pairing;

// Base time in Unix seconds; the cases write earlier and later times as offsets from it.
constexpr int64_t kT0 = 1700000000;

class NodeTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the bundles are generated once. Tests get them as const references
  // and must not depend on changes to them.
  static void SetUpTestSuite() {
    agents_ = new std::vector<identity::Bundle>();
    for (int i = 0; i < 3; i++) {
      agents_->push_back(state::testing::NewBundle("host-" + std::to_string(i), "agent"));
    }
  }
  static void TearDownTestSuite() { delete agents_; }

  std::string StatePath() const { return dir_.Path() + "/admin/state.json"; }
  std::string KeyDir() const { return dir_.Path() + "/admin/keys"; }
  // Init and Load take ownership of their key store, so each call needs a new object; all of them
  // work on the same directory.
  std::unique_ptr<keystore::FileStore> Keys() const {
    return std::make_unique<keystore::FileStore>(KeyDir());
  }
  // The two empty arguments are a zero validity and a zero time, for which Init uses its defaults.
  Local InitNode() {
    auto n = Init(StatePath(), Keys(), "console", "admin", "fleet", {}, {});
    EXPECT_TRUE(n) << n.error().Message();
    // A failed Init has been reported by the line above; the empty Local lets the test run on to
    // its own checks.
    return n ? std::move(*n) : Local{};
  }
  std::vector<std::string> KeyFiles() const {
    std::vector<std::string> out;
    // directory_iterator throws on a missing directory, and before the first Init there may be
    // none.
    if (!fs::exists(KeyDir())) return out;
    for (const auto& e : fs::directory_iterator(KeyDir())) out.push_back(e.path().filename());
    return out;
  }
  const identity::Bundle& Agent(int i) const { return (*agents_)[i]; }

  state::testing::TempDir dir_;
  static std::vector<identity::Bundle>* agents_;
};
std::vector<identity::Bundle>* NodeTest::agents_ = nullptr;

TEST_F(NodeTest, InitThenLoad) {
  Local n = InitNode();
  EXPECT_EQ(n.Data.SchemaVersion, 2);
  EXPECT_EQ(n.Data.SecretRef, "identity-" + n.Data.Local.KeysetID);
  EXPECT_EQ(n.Data.Local.Role, "admin");
  // 365 days are 31536000 seconds; the expected span is 300 seconds longer.
  EXPECT_EQ(n.Data.Local.NotAfterUnix - n.Data.Local.NotBeforeUnix, 31536300);
  EXPECT_TRUE(n.Data.Pairings.empty());
  EXPECT_EQ(KeyFiles(), std::vector<std::string>{n.Data.SecretRef + ".private.cbor"});

  // Load gets a new key store object, so the secrets compared below must have come from disk.
  auto loaded = Load(StatePath(), Keys());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Data, n.Data);
  EXPECT_EQ(loaded->Secrets, n.Secrets);
  EXPECT_EQ(loaded->Store.Path, StatePath());
}

TEST_F(NodeTest, InitRefusesAnExistingState) {
  Local n = InitNode();
  std::ifstream in(StatePath());
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  auto again = Init(StatePath(), Keys(), "console", "admin", "fleet", {}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "state already exists; refusing to replace identity");
  // Had the second Init stored its secret before it checked the path, two key files would be here.
  EXPECT_EQ(KeyFiles().size(), 1u) << "the secret store is not touched";

  // Any file in the way counts, a dangling link too.
  fs::remove(StatePath());
  // The target does not exist, so a check that follows links would see no file and let Init go on.
  fs::create_symlink(dir_.Path() + "/nowhere", StatePath());
  EXPECT_EQ(Init(StatePath(), Keys(), "c", "admin", "fleet", {}, {}).error().Message(),
            "state already exists; refusing to replace identity");
}

TEST_F(NodeTest, InitWhoseSaveFailsLeavesNothing) {
  // Files above 2,000 bytes cannot be written in the child: the secret fits,
  // the state does not.
  pid_t pid = ::fork();
  // The size limit holds for a whole process, so it is set in a child and the parent can still
  // write files for the retry below.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG and Init can return it; by
    // default the signal would end the child.
    struct rlimit lim = {2000, 2000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto n = Init(StatePath(), Keys(), "console", "admin", "fleet", {}, {});
    // _exit skips destructors and exit handlers, so the child does not remove the directory that
    // the parent is about to inspect. Exit code 0 means that Init failed for the expected reason.
    _exit(!n && n.error().Message().find("file too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(StatePath()));
  EXPECT_TRUE(KeyFiles().empty()) << "neither the secret nor a temporary file remains";
  // The key directory and the lock file may stay, as neither makes a later Init refuse.
  for (const auto& e : fs::directory_iterator(dir_.Path() + "/admin")) {
    EXPECT_TRUE(e.path().filename() == "keys" || e.path().filename() == "state.json.lock")
        << e.path();
  }
  EXPECT_TRUE(Init(StatePath(), Keys(), "console", "admin", "fleet", {}, {})) << "a retry works";
}

TEST_F(NodeTest, LoadFailures) {
  // Runs before InitNode, while there is no state file at all.
  auto missing = Load(StatePath(), Keys());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  Local n = InitNode();
  // A second valid identity: its secrets decode well, so only the comparison with the bundle can
  // refuse them.
  auto other = identity::Generate("other", "admin", "fleet", {}, {});
  ASSERT_TRUE(other);
  keystore::FileStore keys(KeyDir());
  struct Case {
    const char* name;
    std::function<base::Bytes()> secret;  // nullptr-like empty: no secret at all
    std::string message;
  } cases[] = {
      {"deleted", nullptr, "load identity secret: secret not found"},
      {"garbage",
       [] {
         return base::Bytes{0xa1, 0x01};
       },
       "decode identity secret: "},
      {"another identity's", [&] { return *identity::EncodeSecrets(other->second); },
       "local identity key mismatch: secret certificate does not match identity bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, so each case starts without a secret. The error is
    // ignored, as there may be nothing to delete.
    base::IgnoreError(keys.Delete(n.Data.SecretRef));
    if (c.secret) {
      ASSERT_TRUE(keys.Put(n.Data.SecretRef, c.secret()));
    }
    auto got = Load(StatePath(), Keys());
    ASSERT_FALSE(got);
    // Compared as a prefix because the decode case leaves out the detail that follows its colon.
    EXPECT_TRUE(got.error().Message().starts_with(c.message)) << got.error().Message();
  }
  base::IgnoreError(keys.Delete(n.Data.SecretRef));
  // The added "load identity secret" text must not hide the cause: callers can still test for
  // ErrSecretNotFound.
  EXPECT_TRUE(base::Is(Load(StatePath(), Keys()).error(), keystore::ErrSecretNotFound));
}

TEST_F(NodeTest, ExpiredIdentityLoads) {
  // Valid for one hour from 800 days ago, so long expired by now. Load checks that secret and
  // bundle belong together, not whether the identity is still in date.
  const auto past = base::WallClock::now() - std::chrono::hours(24 * 800);
  ASSERT_TRUE(Init(StatePath(), Keys(), "console", "admin", "fleet", std::chrono::hours(1), past));
  auto loaded = Load(StatePath(), Keys());
  ASSERT_TRUE(loaded) << loaded.error().Message();
}

// The pairing lifecycle: from a stored record, what PutPairing accepts.
TEST_F(NodeTest, PairingTransitions) {
  const std::string kId = "0123456789abcdef0123456789abcdef";
  const std::string kOtherId = "fedcba9876543210fedcba9876543210";
  // Each case stores one record at kT0, unless from is empty, and then puts a second one for the
  // same peer. With kId again the time plays no part; with kOtherId it must be later than kT0.
  struct Case {
    std::string from;  // "" for no record
    std::string to;
    std::string to_id;
    int64_t to_time;
    std::string error;  // "" for accepted
  } cases[] = {
      {"", "pending", kId, kT0, ""},
      {"", "paired", kId, kT0, ""},
      {"", "revoked", kId, kT0, ""},
      {"pending", "pending", kId, kT0, ""},
      {"pending", "paired", kId, kT0, ""},
      {"pending", "revoked", kId, kT0, ""},
      {"paired", "paired", kId, kT0, ""},
      {"paired", "pending", kId, kT0 + 5, "refusing to roll back paired state"},
      {"paired", "revoked", kId, kT0 + 5, "refusing to roll back paired state"},
      {"revoked", "paired", kId, kT0, ""},
      {"revoked", "pending", kId, kT0 - 5, ""},
      {"paired", "pending", kOtherId, kT0 + 1, ""},
      {"revoked", "paired", kOtherId, kT0 + 1, ""},
      {"paired", "paired", kOtherId, kT0, "invalid replacement pairing epoch"},
      {"pending", "pending", kOtherId, kT0 - 1, "invalid replacement pairing epoch"},
      {"paired", "revoked", kOtherId, kT0 + 1, "invalid replacement pairing epoch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to + (c.to_id == kId ? "" : " (new epoch)"));
    // Removes state and keys together, as InitNode refuses while a state file is there.
    fs::remove_all(dir_.Path() + "/admin");
    Local n = InitNode();
    if (!c.from.empty()) {
      // With no earlier record the transition rules do not apply, so even "revoked" can be stored
      // directly as a starting point.
      ASSERT_TRUE(n.PutPairing(Pairing(Agent(0), c.from, kId, kT0)));
    }
    auto st = n.PutPairing(Pairing(Agent(0), c.to, c.to_id, c.to_time));
    // Read from the file, so that a refused change is shown not to have reached the disk.
    auto saved = state::Store{StatePath()}.Load();
    ASSERT_TRUE(saved);
    const auto& stored = saved->Pairings.at(state::PeerKey(Agent(0)));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(stored.Status, c.to);
      EXPECT_EQ(stored.PairingID, c.to_id);
      // After an accepted change, memory and file must hold the same state.
      EXPECT_EQ(n.Data, *saved);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(stored.Status, c.from) << "the file keeps the old record";
    }
  }
}

TEST_F(NodeTest, CompletePairingOnlyOverItsOwnPairing) {
  const std::string kId = "0123456789abcdef0123456789abcdef";
  const std::string kOtherId = "fedcba9876543210fedcba9876543210";
  const std::string kRefused = "no pending pairing matches the completed pairing";
  // The completion is for kId and timed kT0 + 5, while the stored record is timed kT0. So
  // stored_time shows which one won: kT0 + 5 when the pending record was replaced, kT0 when the
  // first completion was kept.
  struct Case {
    std::string name;
    std::string from;  // "" for no record
    std::string from_id;
    std::function<void(state::PairingRecord&)> change;  // of the completion
    std::string error;                                  // "" for accepted
    int64_t stored_time;
  } cases[] = {
      {"over its pending record", "pending", kId, [](auto&) {}, "", kT0 + 5},
      {"no record", "", kId, [](auto&) {}, kRefused, 0},
      {"another pairing's record", "pending", kOtherId, [](auto&) {}, kRefused, 0},
      {"revoked meanwhile", "revoked", kId, [](auto&) {}, kRefused, 0},
      // Run once more later: the first completion and its time stay.
      {"the same completion again", "paired", kId, [](auto&) {}, "", kT0},
      {"another completion of a paired record", "paired", kId,
       [](state::PairingRecord& r) { r.MinimumProfile = "other"; }, kRefused, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.Path() + "/admin");
    Local n = InitNode();
    if (!c.from.empty()) {
      ASSERT_TRUE(n.PutPairing(Pairing(Agent(0), c.from, c.from_id, kT0)));
    }
    state::PairingRecord done = Pairing(Agent(0), "paired", kId, kT0 + 5);
    // Applied after the record is built, so a case can make it differ in more than its time.
    c.change(done);
    auto got = n.CompletePairing(done);
    auto saved = state::Store{StatePath()}.Load();
    ASSERT_TRUE(saved);
    // Looked up with find because the case without a record has nothing stored, which at would
    // answer with an exception.
    const auto it = saved->Pairings.find(state::PeerKey(Agent(0)));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      if (!c.from.empty()) {
        EXPECT_EQ(it->second.Status, c.from) << "the file keeps its record";
      }
      // Refused cases end here; the checks below need a returned record.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_NE(it, saved->Pairings.end());
    EXPECT_EQ(it->second.Status, "paired");
    EXPECT_EQ(it->second.UpdatedAtUnix, c.stored_time);
    // The caller must get the record as stored, not the one it passed in; for a repeated
    // completion the two differ in time.
    EXPECT_EQ(*got, it->second);
  }
}

TEST_F(NodeTest, PutPairingRefusals) {
  Local n = InitNode();
  ASSERT_TRUE(n.PutPairing(Pairing(Agent(0), "pending")));
  // The stored record is only pending, yet a different digest is refused whatever the new status,
  // because the digest is compared first.
  for (std::string status : {"pending", "paired", "revoked"}) {
    state::PairingRecord r = Pairing(Agent(0), status);
    r.PeerBundleDigest = state::testing::DigestOf(Agent(1));
    EXPECT_EQ(n.PutPairing(r).error().Message(), "refusing to replace a paired identity bundle");
  }
  std::function<void(state::PairingRecord&)> breaks[] = {
      [](state::PairingRecord& r) { r.Peer.SubjectID.clear(); },
      [](state::PairingRecord& r) { r.PeerBundleDigest.pop_back(); },
      [](state::PairingRecord& r) { r.PairingID.clear(); },
  };
  // Each change breaks one precondition: no subject, a digest of 31 bytes in place of 32, or no
  // pairing ID. Agent(1) has no record yet, so no replacement rule can be what refuses it.
  for (const auto& brk : breaks) {
    state::PairingRecord r = Pairing(Agent(1));
    brk(r);
    EXPECT_EQ(n.PutPairing(r).error().Message(), "invalid pairing record");
  }
  // The rest of the record is checked by the save.
  state::PairingRecord bad = Pairing(Agent(1));
  // PutPairing does not look at the targets, so the record gets past its rules and the error comes
  // from the save.
  bad.Permissions.TCPTargets = {"localhost:22"};
  auto st = n.PutPairing(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), base::Sprintf("invalid pairing %q: invalid exact TCP target",
                                                state::PeerKey(Agent(1))));
  // The file still holds the one record of Agent(0), although update had already put the refused
  // one into n.Data.
  EXPECT_EQ(state::Store{StatePath()}.Load()->Pairings.size(), 1u);
}

TEST_F(NodeTest, RevokePairing) {
  Local n = InitNode();
  ASSERT_TRUE(n.PutPairing(Pairing(Agent(0), "pending")));
  const auto& a = Agent(0);
  // The record exists but is pending, and only a paired one can be revoked.
  EXPECT_EQ(n.RevokePairing("agent", a.SubjectID, a.DeviceInstanceID, base::FromUnix(kT0 + 9))
                .error()
                .Message(),
            "active pairing does not exist");
  EXPECT_EQ(n.RevokePairing("agent", a.SubjectID, "other", base::FromUnix(kT0)).error().Message(),
            "active pairing does not exist");
  ASSERT_TRUE(n.PutPairing(Pairing(a, "paired")));
  // The time lies one nanosecond short of kT0 + 10; the record must hold kT0 + 9, so the fraction
  // is cut off and not rounded.
  ASSERT_TRUE(n.RevokePairing("agent", a.SubjectID, a.DeviceInstanceID,
                              base::FromUnix(kT0 + 9, 999999999)));
  auto saved = state::Store{StatePath()}.Load()->Pairings.at(state::PeerKey(a));
  EXPECT_EQ(saved.Status, "revoked");
  EXPECT_EQ(saved.UpdatedAtUnix, kT0 + 9);
}

TEST_F(NodeTest, Delegations) {
  Local n = InitNode();
  EXPECT_EQ(n.PutDelegation(state::testing::Delegation("")).error().Message(),
            "invalid delegation record");
  ASSERT_TRUE(n.PutDelegation(state::testing::Delegation("g1")));
  EXPECT_EQ(n.PutDelegation(state::testing::Delegation("g1")).error().Message(),
            "delegation already exists");

  // Names "g1", which fits the first revocation below and makes the one for "g3" fail.
  state::SignedDelegationRevocation rev;
  rev.Revocation.Version = 1;
  rev.Revocation.GrantID = "g1";
  rev.Revocation.Reason = "rotated";
  EXPECT_EQ(n.RevokeDelegation("g2", base::FromUnix(kT0 + 1), rev).error().Message(),
            "delegation does not exist");
  ASSERT_TRUE(n.RevokeDelegation("g1", base::FromUnix(kT0 + 60), rev));
  auto saved = state::Store{StatePath()}.Load()->Delegations.at("g1");
  EXPECT_EQ(saved.Status, "revoked");
  EXPECT_EQ(saved.UpdatedAtUnix, kT0 + 60);
  EXPECT_EQ(saved.Revocation, rev);
  // A second revocation is refused, so the time and the signed revocation of the first stay in
  // place.
  EXPECT_EQ(n.RevokeDelegation("g1", base::FromUnix(kT0 + 61), rev).error().Message(),
            "delegation is already revoked");
  // A revoked grant gives another message than the existing one above, though both are refused.
  EXPECT_EQ(n.PutDelegation(state::testing::Delegation("g1")).error().Message(),
            "refusing to reactivate a revoked delegation");

  // The revocation's grant id is checked by the save.
  ASSERT_TRUE(n.PutDelegation(state::testing::Delegation("g3")));
  // The record of "g3" is changed in memory with a revocation for "g1"; the save finds the
  // mismatch and refuses.
  auto st = n.RevokeDelegation("g3", base::FromUnix(kT0 + 60), rev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "invalid delegation \"g3\": revoked delegation is missing its signed revocation");
}

TEST_F(NodeTest, PairedPeerSelection) {
  Local n = InitNode();
  const auto &a0 = Agent(0), &a1 = Agent(1), &a2 = Agent(2);
  EXPECT_EQ(n.PairedPeer("agent").error().Message(), "no paired agent identity");
  // One record for each status, so that the lookup by role has exactly one paired agent to find.
  ASSERT_TRUE(n.PutPairing(Pairing(a0, "paired")));
  ASSERT_TRUE(n.PutPairing(Pairing(a1, "revoked")));
  ASSERT_TRUE(n.PutPairing(Pairing(a2, "pending")));
  auto one = n.PairedPeer("agent");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Peer, a0);
  EXPECT_EQ(n.PairedPeer("admin").error().Message(), "no paired admin identity");

  // A null want marks a case that must fail with the given error. The last case joins the subject
  // of a0 with the instance of a1: both exist, but not in one record.
  struct Case {
    std::string subject, instance;
    const identity::Bundle* want;
    std::string error;
  } cases[] = {
      {"", "", &a0, ""},
      {a0.SubjectID, a0.DeviceInstanceID, &a0, ""},
      {a0.SubjectID, "", nullptr, "peer subject and instance must be selected together"},
      {"", a0.DeviceInstanceID, nullptr, "peer subject and instance must be selected together"},
      {a1.SubjectID, a1.DeviceInstanceID, nullptr, "selected agent identity is not paired"},
      {a2.SubjectID, a2.DeviceInstanceID, nullptr, "selected agent identity is not paired"},
      {a0.SubjectID, a1.DeviceInstanceID, nullptr, "selected agent identity is not paired"},
  };
  for (const auto& c : cases) {
    auto got = n.PairedPeerIdentity("agent", c.subject, c.instance);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Peer, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }

  // From here two agents are paired, so a lookup by role alone is ambiguous.
  ASSERT_TRUE(n.PutPairing(Pairing(a2, "paired")));
  EXPECT_EQ(n.PairedPeer("agent").error().Message(),
            "multiple paired agent identities require explicit selection");
  // Empty subject and instance take the path of PairedPeer and so meet the same refusal.
  EXPECT_EQ(n.PairedPeerIdentity("agent", "", "").error().Message(),
            "multiple paired agent identities require explicit selection");
  // Naming both subject and instance still works with two paired agents.
  EXPECT_EQ(n.PairedPeerIdentity("agent", a2.SubjectID, a2.DeviceInstanceID)->Peer, a2);
}

// Nodes loaded before another's change keep that change when they save
// their own, and judge their change against it.
TEST_F(NodeTest, ChangesOfNodesLoadedEarlierAreKept) {
  InitNode();
  // Both nodes are loaded before any change, so each starts with an empty list of pairings in
  // memory.
  Local first = *Load(StatePath(), Keys());
  Local second = *Load(StatePath(), Keys());
  ASSERT_TRUE(first.PutPairing(Pairing(Agent(0))));
  // The node second has not seen the pairing of Agent(0); it survives because update reloads the
  // file before it changes it.
  ASSERT_TRUE(second.PutPairing(Pairing(Agent(1))));
  EXPECT_EQ(second.Data.Pairings.size(), 2u) << "the node holds what it saved";
  ASSERT_TRUE(first.PutDelegation(state::testing::Delegation("g")));
  // The copy held by second has no "g" yet, so this refusal can only come from the reloaded state.
  EXPECT_EQ(second.PutDelegation(state::testing::Delegation("g")).error().Message(),
            "delegation already exists");
  auto saved = state::Store{StatePath()}.Load();
  EXPECT_EQ(saved->Pairings.size(), 2u);
  EXPECT_EQ(saved->Delegations.size(), 1u);
}

TEST_F(NodeTest, ConcurrentProcessesKeepEveryPairing) {
  constexpr int kPerProcess = 8;
  std::vector<identity::Bundle> peers;
  // Made before the fork, so that both children and the parent know the same 16 peers.
  for (int i = 0; i < 2 * kPerProcess; i++) {
    peers.push_back(state::testing::NewBundle("racer-" + std::to_string(i), "agent"));
  }
  InitNode();
  pid_t children[2];
  for (int c = 0; c < 2; c++) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      auto n = Load(StatePath(), Keys());
      // Different exit codes tell a failed load (2) from a failed change (3) in the status that
      // the parent prints.
      if (!n) _exit(2);
      for (int i = 0; i < kPerProcess; i++) {
        // The children take separate ranges: child 0 has peers 0 to 7 and child 1 has 8 to 15.
        // Neither replaces a record of the other, so a missing one means a lost change.
        if (!n->PutPairing(Pairing(peers[c * kPerProcess + i]))) _exit(3);
      }
      _exit(0);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto saved = state::Store{StatePath()}.Load();
  ASSERT_TRUE(saved);
  // If one process saved over a state it had read before the other's save, fewer than 16 would
  // remain.
  EXPECT_EQ(saved->Pairings.size(), peers.size());
}

TEST_F(NodeTest, ConcurrentInitsLeaveOneIdentity) {
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    // Both children race for the same path. The one that gets the lock second finds the state file
    // and must fail.
    if (child == 0) _exit(Init(StatePath(), Keys(), "console", "admin", "fleet", {}, {}) ? 0 : 1);
  }
  int ok = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Adds 1 for a child that ended normally with code 0, and 0 for a refusal or a crash.
    ok += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(ok, 1);
  // The losing Init stops before it stores a secret, so no key without a state is left over.
  EXPECT_EQ(KeyFiles().size(), 1u);
  EXPECT_TRUE(Load(StatePath(), Keys()));
}

}  // namespace
}  // namespace quarrix::node
