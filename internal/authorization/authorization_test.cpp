/*
 * Follows a grant from signing through verification and installation to revocation, and pins the
 * exact error text of the refusals. The suite makes three identities, one clock reading and one
 * signed grant, which all tests share; a test that alters the grant works on a copy. The refusal
 * tables start each case from a fresh valid input and bend it, so the message shows which check
 * caught the change. Where an input breaks more than one rule, the expected text also pins the
 * order of the checks.
 */
#include "internal/authorization/authorization.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/identity/proof.h"
#include "internal/state/state.h"
#include "internal/state/test_util.h"

namespace quarrix::authorization {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Keeps the public bundle beside its secrets, since signing takes both and they must belong
// together.
struct Identity {
  identity::Bundle bundle;
  identity::Secrets secrets;
};

// The defaults give a member of the "fleet" namespace with no explicit start or lifetime. Tests
// override them to get a foreign or an expired identity.
Identity Make(std::string_view subject, std::string_view role, std::string_view ns = "fleet",
              base::WallTime at = identity::kZeroTime, base::Duration validity = {}) {
  // Generate takes the validity before the start time, the reverse of the parameter order here.
  auto made = identity::Generate(subject, role, ns, validity, at);
  EXPECT_TRUE(made) << made.error().Message();
  return {std::move(made->first), std::move(made->second)};
}

// Success becomes the empty string, so one expected text in a table covers both outcomes.
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// The issuer's side of the permission checks. Requested() stays inside these lists, and the
// widening cases step just outside them.
state::PairingRecord DirectPairing(const identity::Bundle& agent) {
  state::PairingRecord r = state::testing::Pairing(agent);
  // Held by the issuer on purpose: a request for this same account is still refused, which shows
  // that it cannot be delegated at all. The same goes for the privileged action below.
  r.Permissions.OwnerAccount = "root";
  r.Permissions.Shell = true;
  r.Permissions.FileRoots = {"/srv", "/var/log"};
  r.Permissions.TCPTargets = {"127.0.0.1:22", "[::1]:5432"};
  r.Permissions.PrivilegedActions = {"restart-agent"};
  return r;
}

// Holds the fixtures as statics so that key generation and signing run once for the suite, not
// once per test. Tests must leave them unchanged, or the outcome would depend on the order in
// which they run.
class AuthorizationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Issuer and delegate are admins, the peer is an agent, and all three share a namespace: the
    // combination SignDelegation accepts.
    issuer_ = new Identity(Make("console-a", "admin"));
    delegate_ = new Identity(Make("console-b", "admin"));
    agent_ = new Identity(Make("edge-1", "agent"));
    // Fractional seconds on purpose: the grant's fields are whole seconds.
    now_ = base::FromUnix(base::UnixSeconds(base::WallClock::now()), 250'000'000);
    // The zero start means now, so the grant runs from the whole second of now_ to 3600 seconds
    // later.
    auto g = SignDelegation(identity::kZeroTime, now_ + hours(1), now_, issuer_->bundle,
                            issuer_->secrets, DirectPairing(agent_->bundle), delegate_->bundle,
                            Requested());
    ASSERT_TRUE(g) << g.error().Message();
    grant_ = new state::SignedDelegation(*g);
  }
  // Statics start as null, so deleting a fixture that setup never reached does nothing.
  static void TearDownTestSuite() {
    delete issuer_;
    delete delegate_;
    delete agent_;
    delete grant_;
  }

  static state::Permission Requested() {
    state::Permission p;
    p.Shell = true;
    // Unsorted and with a duplicate on purpose: the signed grant must hold "/srv" and "/srv/app",
    // once each and in order.
    p.FileRoots = {"/srv/app", "/srv", "/srv/app"};
    p.TCPTargets = {"127.0.0.1:22"};
    return p;
  }

  // A state with no pairings yet, complete enough for Store::Save to accept it once the delegated
  // record is added.
  static state::Data DelegateState() {
    state::Data d;
    d.SchemaVersion = state::kSchemaVersion;
    d.Local = delegate_->bundle;
    d.SecretRef = "identity-" + delegate_->bundle.KeysetID;
    return d;
  }

  // Signs the altered grant afresh, so that verification gets past the proof and reaches the rule
  // under test. It signs as issuer_ whatever g.Grant.Issuer says, so it does not suit a case that
  // swaps the issuer.
  static void Resign(state::SignedDelegation& g) {
    g.Proof = identity::SignProof(issuer_->bundle, issuer_->secrets, identity::kContextDelegation,
                                  codec::Marshal(g.Grant).value())
                  .value();
  }

  static Identity* issuer_;
  static Identity* delegate_;
  static Identity* agent_;
  static base::WallTime now_;
  static state::SignedDelegation* grant_;
};
Identity* AuthorizationTest::issuer_;
Identity* AuthorizationTest::delegate_;
Identity* AuthorizationTest::agent_;
base::WallTime AuthorizationTest::now_;
state::SignedDelegation* AuthorizationTest::grant_;

// Issue, verify and install: the delegate ends with a record that its own
// state accepts.
TEST_F(AuthorizationTest, GrantBecomesDelegatedPairing) {
  const state::DelegationGrant& g = grant_->Grant;
  EXPECT_EQ(g.Version, 1);
  ASSERT_EQ(g.GrantID.size(), 32u);
  // Decoding and encoding again returns the same text only if the id already uses the letter case
  // of HexEncode. VerifyDelegation is looser and takes capitals too.
  EXPECT_EQ(base::HexEncode(base::HexDecode(g.GrantID).value()), g.GrantID);
  EXPECT_EQ(g.Issuer, issuer_->bundle);
  EXPECT_EQ(g.Delegate, delegate_->bundle);
  EXPECT_EQ(g.Agent, agent_->bundle);
  EXPECT_EQ(g.Permissions.FileRoots, (std::vector<std::string>{"/srv", "/srv/app"}));
  EXPECT_EQ(g.Permissions.TCPTargets, (std::vector<std::string>{"127.0.0.1:22"}));
  EXPECT_TRUE(g.Permissions.Shell);
  EXPECT_FALSE(g.Permissions.Diagnostic);
  // Spelled out instead of using kProfile, so that a change of the constant shows up here as a
  // change of the signed format.
  EXPECT_EQ(g.MinimumProfile, "quarrix-v1-x25519mlkem768-ed25519");
  EXPECT_EQ(g.ParentPairingID, DirectPairing(agent_->bundle).PairingID);
  // The quarter second in now_ is dropped: the fields hold whole seconds.
  EXPECT_EQ(g.IssuedAtUnix, base::UnixSeconds(now_));
  EXPECT_EQ(g.NotBeforeUnix, base::UnixSeconds(now_));
  EXPECT_EQ(g.NotAfterUnix, base::UnixSeconds(now_) + 3600);
  // The literal context pins the text that signatures are bound to; Resign uses the constant for
  // it.
  EXPECT_TRUE(identity::VerifyProof(issuer_->bundle, "quarrix/authorization/delegation/v1",
                                    codec::Marshal(g).value(), grant_->Proof));

  // The grant survives its file form.
  state::SignedDelegation decoded;
  ASSERT_TRUE(codec::Unmarshal(codec::Marshal(*grant_).value(), decoded));
  ASSERT_TRUE(VerifyDelegation(now_, decoded));

  state::Data local = DelegateState();
  auto record = InstallForDelegate(now_, local, decoded);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->Peer, agent_->bundle);
  EXPECT_EQ(record->PeerBundleDigest, state::testing::DigestOf(agent_->bundle));
  EXPECT_EQ(record->Status, "paired");
  EXPECT_EQ(record->Permissions, g.Permissions);
  EXPECT_EQ(record->MinimumProfile, g.MinimumProfile);
  // The prefix marks the record as delegated. SignDelegation refuses a pairing that carries it, so
  // a delegate cannot lend the access on.
  EXPECT_EQ(record->PairingID, "delegation:" + g.GrantID);
  // The issue time of the grant, not the time of installation.
  EXPECT_EQ(record->UpdatedAtUnix, g.IssuedAtUnix);
  EXPECT_EQ(record->AuthorizationKind, "delegation");
  EXPECT_EQ(record->AuthorizationID, g.GrantID);
  EXPECT_EQ(record->IssuerSubject, "console-a");
  EXPECT_EQ(record->IssuerInstance, issuer_->bundle.DeviceInstanceID);
  EXPECT_EQ(record->NotBeforeUnix, g.NotBeforeUnix);
  EXPECT_EQ(record->NotAfterUnix, g.NotAfterUnix);

  state::testing::TempDir dir;
  // The record goes in under the peer's key, where InstallForDelegate also finds an earlier
  // pairing with the same agent.
  local.Pairings[state::PeerKey(agent_->bundle)] = *record;
  auto saved = state::Store{dir.Path() + "/state.json"}.Save(local);
  EXPECT_TRUE(saved) << saved.error().Message();
}

// Every refusal of SignDelegation, each bending one input of a valid call.
TEST_F(AuthorizationTest, SignDelegationRefusals) {
  // The arguments of one call, except the time and the issuer's secrets, which stay fixed for all
  // cases.
  struct Input {
    base::WallTime start = identity::kZeroTime;
    base::WallTime end;
    identity::Bundle issuer;
    state::PairingRecord pairing;
    identity::Bundle delegate;
    state::Permission requested;
  };
  const Identity stranger = Make("console-c", "admin", "elsewhere");
  // Valid for one hour from 48 hours ago, so it ended 47 hours before now_.
  const Identity expired = Make("console-old", "admin", "fleet", now_ - hours(48), hours(1));
  const std::string kExceeds = "delegated permissions exceed the issuer's direct Agent pairing";
  const std::string kWindow = "delegation validity must start now and be no longer than 30 days";
  const std::string kRoles =
      "delegation requires an Admin issuer, Admin delegate, and paired Agent";
  // now_ without its fraction, for placing a window right on the boundary between two seconds.
  const base::WallTime whole = base::FromUnix(base::UnixSeconds(now_));
  // bend changes a fresh Input in place; want is compared with the whole message, not a part of
  // it.
  struct Case {
    const char* name;
    std::function<void(Input&)> bend;
    std::string want;  // empty: signs
  } cases[] = {
      {"valid", [](Input&) {}, ""},
      {"issuer is an agent", [&](Input& in) { in.issuer = agent_->bundle; }, kRoles},
      {"delegate is an agent", [&](Input& in) { in.delegate = agent_->bundle; }, kRoles},
      {"paired peer is an admin", [&](Input& in) { in.pairing.Peer = delegate_->bundle; }, kRoles},
      {"pending pairing", [](Input& in) { in.pairing.Status = "pending"; },
       "only a directly paired Admin may delegate"},
      {"delegated pairing",
       [](Input& in) { in.pairing.PairingID = "delegation:0123456789abcdef0123456789abcdef"; },
       "only a directly paired Admin may delegate"},
      {"foreign delegate", [&](Input& in) { in.delegate = stranger.bundle; },
       "delegation identities must share a namespace"},
      {"expired delegate", [&](Input& in) { in.delegate = expired.bundle; },
       "delegate identity: identity bundle is outside its validity interval"},
      {"invalid root", [](Input& in) { in.requested.FileRoots = {"srv"}; },
       "invalid file transfer root"},
      {"too many roots",
       [](Input& in) {
         // Joins the three roots from Requested(), 20 entries in all and 19 distinct. They all lie
         // under "/srv", which the issuer holds, so nothing but their number can be refused.
         for (int i = 0; i < 17; ++i) in.requested.FileRoots.push_back("/srv/" + std::to_string(i));
       },
       "permission list exceeds limit"},
      // Widened permissions.
      {"owner account", [](Input& in) { in.requested.OwnerAccount = "root"; }, kExceeds},
      {"privileged action", [](Input& in) { in.requested.PrivilegedActions = {"restart-agent"}; },
       kExceeds},
      {"diagnostic not granted",
       [](Input& in) {
         // Set to false here so that the case does not depend on what the pairing helper grants.
         in.pairing.Permissions.Diagnostic = false;
         in.requested.Diagnostic = true;
       },
       kExceeds},
      {"shell not granted",
       [](Input& in) {
         // DirectPairing grants the shell, so it has to be taken away for the request to exceed
         // the pairing.
         in.pairing.Permissions.Shell = false;
         in.requested.Shell = true;
       },
       kExceeds},
      {"sibling of a root", [](Input& in) { in.requested.FileRoots = {"/srvx"}; }, kExceeds},
      {"parent of a root", [](Input& in) { in.requested.FileRoots = {"/var"}; }, kExceeds},
      {"subdirectory", [](Input& in) { in.requested.FileRoots = {"/var/log/nginx"}; }, ""},
      {"target on another port", [](Input& in) { in.requested.TCPTargets = {"127.0.0.1:2222"}; },
       kExceeds},
      // The window, at full precision.
      {"start 2 min early", [&](Input& in) { in.start = now_ - minutes(2); }, ""},
      {"start 2 min 1 s early", [&](Input& in) { in.start = now_ - minutes(2) - seconds(1); },
       kWindow},
      {"start 2 min late", [&](Input& in) { in.start = now_ + minutes(2); }, ""},
      {"start 2 min 1 ns late", [&](Input& in) { in.start = now_ + minutes(2) + nanoseconds(1); },
       kWindow},
      {"30 days", [&](Input& in) { in.end = now_ + hours(24 * 30); }, ""},
      {"30 days and 1 s", [&](Input& in) { in.end = now_ + hours(24 * 30) + seconds(1); }, kWindow},
      {"30 days and 1 ns", [&](Input& in) { in.end = now_ + hours(24 * 30) + nanoseconds(1); },
       kWindow},
      {"end at start", [&](Input& in) { in.end = now_; }, kWindow},
      {"end before start", [&](Input& in) { in.end = now_ - seconds(1); }, kWindow},
      // Whole seconds on the wire: a window inside one second can never verify.
      {"1 ns within a second", [&](Input& in) { in.end = now_ + nanoseconds(1); }, kWindow},
      {"1 ns across a second",
       [&](Input& in) {
         // The window is 1 ns long but crosses a second: with s for whole, it becomes NotBefore
         // s-1 and NotAfter s, one valid second. The case before it starts and ends within s,
         // which leaves an empty window.
         in.start = whole - nanoseconds(1);
         in.end = whole;
       },
       ""},
      // A grant larger than a proof may cover.
      {"grant beyond the proof limit",
       [](Input& in) {
         // Twelve roots, 'a' to 'l', of 2502 bytes each make 30024 bytes of paths. The issuer gets
         // the same list, so the permission check passes and the size is what fails.
         std::vector<std::string> roots;
         for (char c = 'a'; c < 'm'; ++c)
           roots.push_back(std::string("/") + c + std::string(2500, 'x'));
         in.pairing.Permissions.FileRoots = roots;
         in.requested.FileRoots = roots;
       },
       "invalid proof context or message length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in{identity::kZeroTime,           now_ + hours(1),   issuer_->bundle,
             DirectPairing(agent_->bundle), delegate_->bundle, Requested()};
    c.bend(in);
    // The secrets remain those of issuer_ even when the bundle is swapped; the role error expected
    // there must win over the mismatch.
    auto got = SignDelegation(in.start, in.end, now_, in.issuer, issuer_->secrets, in.pairing,
                              in.delegate, in.requested);
    EXPECT_EQ(ErrorOf(got), c.want);
    if (got) {
      // Verified at the grant's own start, because now_ can lie outside the window: a start two
      // minutes late has not begun, and a window ending at whole is already over.
      auto verified = VerifyDelegation(base::FromUnix(got->Grant.NotBeforeUnix), *got);
      EXPECT_TRUE(verified) << verified.error().Message();
    }
  }
}

// Every refusal of VerifyDelegation, each bending the valid grant (and
// re-signing it where the rule lies behind the signature).
TEST_F(AuthorizationTest, VerifyDelegationRefusals) {
  const Identity stranger = Make("console-c", "admin", "elsewhere");
  const Identity expired = Make("console-old", "admin", "fleet", now_ - hours(48), hours(1));
  // The extremes probe the interval arithmetic: kMax - kMin does not fit in int64_t, yet the
  // answer must be a plain refusal.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string kInterval = "delegation validity interval is invalid";
  const std::string kOutside = "delegation is outside its validity interval";
  // The window includes its start and excludes its end, so nb passes, while nb - 1 and na are
  // refused.
  const int64_t nb = grant_->Grant.NotBeforeUnix;
  const int64_t na = grant_->Grant.NotAfterUnix;
  using G = state::DelegationGrant;
  // resign tells the two kinds of case apart: true lets a changed grant reach a later rule, false
  // leaves the old proof in place. Identity errors need no new proof, as they are reported before
  // it is checked; the "signed" cases rely on the stale proof being caught.
  struct Case {
    const char* name;
    std::function<void(G&)> bend;
    bool resign;
    std::optional<int64_t> at;  // default: now
    std::string want;
  } cases[] = {
      {"valid", [](G&) {}, false, {}, ""},
      {"capital hexadecimal id",
       [](G& g) {
         // The id is part of the signed bytes, so even a change of letter case needs a new
         // signature.
         for (char& ch : g.GrantID) ch = static_cast<char>(std::toupper(ch));
       },
       true,
       {},
       ""},
      {"version",
       [](G& g) { g.Version = 2; },
       true,
       {},
       "invalid delegation version or identifier"},
      {"31-character id",
       [](G& g) { g.GrantID.pop_back(); },
       true,
       {},
       "invalid delegation version or identifier"},
      {"33-character id",
       [](G& g) { g.GrantID += "0"; },
       true,
       {},
       "invalid delegation version or identifier"},
      {"id not hexadecimal",
       [](G& g) { g.GrantID.back() = 'g'; },
       true,
       {},
       "delegation identifier is not hexadecimal"},
      {"issuer is the agent",
       [&](G& g) { g.Issuer = agent_->bundle; },
       false,
       {},
       "delegation identity roles or namespaces are invalid"},
      {"foreign delegate",
       [&](G& g) { g.Delegate = stranger.bundle; },
       false,
       {},
       "delegation identity roles or namespaces are invalid"},
      {"expired delegate",
       [&](G& g) { g.Delegate = expired.bundle; },
       false,
       {},
       "delegate identity: identity bundle is outside its validity interval"},
      {"profile",
       [](G& g) { g.MinimumProfile = "quarrix-v0"; },
       true,
       {},
       "delegation profile or parent pairing is invalid"},
      {"no parent",
       [](G& g) { g.ParentPairingID.clear(); },
       true,
       {},
       "delegation profile or parent pairing is invalid"},
      {"delegated parent",
       [](G& g) { g.ParentPairingID = "delegation:x"; },
       true,
       {},
       "delegation profile or parent pairing is invalid"},
      {"unsorted roots",
       [](G& g) {
         // Both roots are well formed, so their order is the one thing wrong. SignDelegation sorts
         // its lists, and a received grant must arrive sorted.
         g.Permissions.FileRoots = {"/b", "/a"};
       },
       true,
       {},
       "permission lists must be sorted"},
      {"not issued", [](G& g) { g.IssuedAtUnix = 0; }, true, {}, kInterval},
      {"starts 120 s before issue",
       [](G& g) { g.NotBeforeUnix = g.IssuedAtUnix - 120; },
       true,
       {},
       ""},
      {"starts 121 s before issue",
       [](G& g) { g.NotBeforeUnix = g.IssuedAtUnix - 121; },
       true,
       {},
       kInterval},
      {"empty window", [](G& g) { g.NotAfterUnix = g.NotBeforeUnix; }, true, {}, kInterval},
      {"30 days and 1 s",
       [](G& g) { g.NotAfterUnix = g.NotBeforeUnix + 2'592'001; },
       true,
       {},
       kInterval},
      {"window across the whole range",
       [&](G& g) {
         // The true length is 2^64 - 1 seconds, which would wrap to -1 in 64 bits.
         g.NotBeforeUnix = kMin;
         g.NotAfterUnix = kMax;
       },
       true,
       {},
       kInterval},
      {"issued at the far end", [&](G& g) { g.IssuedAtUnix = kMax; }, true, {}, kInterval},
      {"at its start", [](G&) {}, false, nb, ""},
      {"a second before its start", [](G&) {}, false, nb - 1, kOutside},
      {"at its end", [](G&) {}, false, na, kOutside},
      {"signed permissions",
       [](G& g) { g.Permissions.Shell = false; },
       false,
       {},
       "invalid Ed25519 proof"},
      {"signed window", [](G& g) { g.NotAfterUnix -= 1; }, false, {}, "invalid Ed25519 proof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that one case cannot spoil the shared grant for the next.
    state::SignedDelegation g = *grant_;
    c.bend(g.Grant);
    if (c.resign) Resign(g);
    // A time given by a case is a whole second, while now_ keeps its fraction.
    const base::WallTime at = c.at ? base::FromUnix(*c.at) : now_;
    auto got = VerifyDelegation(at, g);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want);
  }

  state::SignedDelegation g = *grant_;
  // Flips one bit in the second signature and leaves the first intact, which shows that a good
  // Ed25519 signature alone is not enough. A changed grant breaks both, but the Ed25519 error
  // comes first.
  g.Proof.Signatures[1].Bytes.back() ^= 1;
  EXPECT_EQ(VerifyDelegation(now_, g).error().Message(), "invalid ML-DSA-65 proof");
}

TEST_F(AuthorizationTest, InstallForDelegate) {
  const std::string agent_key = state::PeerKey(agent_->bundle);

  // Another console's state: refused before any signature is looked at.
  state::Data issuer_state = DelegateState();
  // Makes this the issuer's console, which the grant does not name as the delegate.
  issuer_state.Local = issuer_->bundle;
  state::SignedDelegation forged = *grant_;
  // With no signatures the grant fails on any console, so the two different errors below reveal
  // the order: first whether it names this console, then the proof.
  forged.Proof.Signatures.clear();
  EXPECT_EQ(ErrorOf(InstallForDelegate(now_, issuer_state, forged)),
            "delegation does not name this Admin identity");
  EXPECT_EQ(ErrorOf(InstallForDelegate(now_, DelegateState(), forged)),
            "proof does not satisfy dual-required policy");

  // A direct pairing with the agent stays.
  state::Data direct = DelegateState();
  // A direct pairing under the same key; replacing it would swap the console's own access for
  // borrowed, time-limited access.
  direct.Pairings[agent_key] = state::testing::Pairing(agent_->bundle);
  EXPECT_EQ(ErrorOf(InstallForDelegate(now_, direct, *grant_)),
            "refusing to replace a direct Agent pairing with a delegation");

  // An earlier delegated record may be replaced.
  state::Data delegated = DelegateState();
  // Builds the earlier record by a real installation, so it has the form that a second one will
  // meet.
  delegated.Pairings[agent_key] = InstallForDelegate(now_, DelegateState(), *grant_).value();
  EXPECT_TRUE(InstallForDelegate(now_, delegated, *grant_));

  // Verification errors pass through unchanged.
  EXPECT_EQ(ErrorOf(InstallForDelegate(now_ + hours(2), DelegateState(), *grant_)),
            "delegation is outside its validity interval");
}

TEST_F(AuthorizationTest, SignRevocation) {
  // The accepted lengths end at 128 bytes, the value of kMaxReasonLength. Line breaks are refused
  // at any length, and all refusals share one message.
  struct Case {
    const char* name;
    std::string reason;
    bool ok;
  } cases[] = {
      {"one byte", "x", true},
      {"128 bytes", std::string(128, 'r'), true},
      {"empty", "", false},
      {"129 bytes", std::string(129, 'r'), false},
      {"line feed", "lost\nlaptop", false},
      {"carriage return", "lost\rlaptop", false},
  };
  // Computed once, since all cases revoke the same grant.
  const identity::Digest digest = GrantDigest(*grant_).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SignRevocation(c.reason, now_, issuer_->bundle, issuer_->secrets, *grant_);
    if (!c.ok) {
      EXPECT_EQ(ErrorOf(got), "revocation reason is required and must be safe metadata");
      // A refused reason yields no revocation to inspect.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    const state::DelegationRevocation& r = got->Revocation;
    EXPECT_EQ(r.Version, 1);
    EXPECT_EQ(r.GrantID, grant_->Grant.GrantID);
    // The digest ties the revocation to this exact signed grant, not just to its id.
    EXPECT_EQ(r.GrantDigest, base::Bytes(digest.begin(), digest.end()));
    EXPECT_EQ(r.RevokedAtUnix, base::UnixSeconds(now_));
    EXPECT_EQ(r.Reason, c.reason);
    // The context differs from that of a grant, so a signature made for one kind of document does
    // not verify for the other.
    EXPECT_TRUE(identity::VerifyProof(issuer_->bundle, "quarrix/authorization/revocation/v1",
                                      codec::Marshal(r).value(), got->Proof));
  }

  // The delegate is an admin, is named in the grant and signs with its own matching secrets, yet
  // may not revoke it.
  EXPECT_EQ(
      ErrorOf(SignRevocation("lost laptop", now_, delegate_->bundle, delegate_->secrets, *grant_)),
      "only the grant issuer can sign its revocation");
  // An expired grant can still be revoked.
  EXPECT_TRUE(
      SignRevocation("expired", now_ + hours(24 * 60), issuer_->bundle, issuer_->secrets, *grant_));
}

TEST_F(AuthorizationTest, GrantDigestCoversTheProof) {
  const identity::Digest before = GrantDigest(*grant_).value();
  // Computes the digest independently, over the grant together with its proof.
  EXPECT_EQ(before, tls::cryptoutil::Sha256(codec::Marshal(*grant_).value()));
  state::SignedDelegation g = *grant_;
  // Changes one bit of a signature and nothing in the grant itself, so a digest of the grant alone
  // would stay the same.
  g.Proof.Signatures[0].Bytes.front() ^= 1;
  EXPECT_NE(GrantDigest(g).value(), before);
}

}  // namespace
}  // namespace quarrix::authorization
