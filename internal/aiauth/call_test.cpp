/*
 * Drives a Manager with a clock the tests move by hand and hooks that stand in for the switch, the
 * gate, the bindings and the executor. The fixture makes one read and one write grant, and the
 * tests send requests with their codes and compare the whole response or its error code. Refusals
 * come first, with the early ones held against the full call, then runs, approvals, deadlines and
 * cancellation. The last test runs creation, revocation and calls on several threads and compares
 * the stored grants with those in memory.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/aiauth/internal.h"
#include "internal/aiauth/manager.h"
#include "internal/aiauth/test_support.h"
#include "internal/base/encoding.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::aiauth {
namespace {

using testing::Clock;
using testing::Dev;
using testing::Hooks;
using testing::TempDir;
using testing::Op;

// Blocks an executor until released, and tells when it has started.
class Gate {
 public:
  // Returns only when its context ends, so a test using it must cancel the run. The empty outcome
  // carries no error, which leaves it to the Manager to report the cancellation.
  Outcome Run(const base::Context& ctx) {
    {
      std::lock_guard g(mu_);
      // Counted under the mutex, so that a waiter cannot miss the change between its test and its
      // sleep.
      started_++;
    }
    cv_.notify_all();
    ctx.Wait();
    return {};
  }
  // Also returns at once if n runs have started already, so it does not matter which thread gets
  // there first.
  void WaitStarted(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return started_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
};

class CallTest : public ::testing::Test {
 protected:
  // ErrorTable also calls this by hand for a new manager with new grants. The directory, clock and
  // hooks stay the same objects throughout a test.
  void SetUp() override {
    m = testing::NewTestManager(dir.Join("ai-access/authorizations.json"), clock, hooks);
    // Zero hours makes a grant without an expiry, so moving the clock does not end these two.
    read = Make("read", 0);
    write = Make("write", 0);
  }
  // A failed Create marks the test as failed and yields an empty Created, so the caller does not
  // dereference an error.
  Created Make(std::string_view permission, int64_t hours,
               std::vector<Device> devices = {Dev("dev-1"), Dev("dev-2")}) {
    auto c = m->Create("grant", permission, devices, hours);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : Created{};
  }
  Response Call(const Created& g, const Request& r) {
    return m->Call(base::Context::Background(), g.Code, r);
  }
  // An empty string stands for no error, so a successful call can be compared like the others.
  static std::string CodeOf(const Response& r) { return r.Error ? r.Error->Code : ""; }

  TempDir dir;
  Clock clock;
  Hooks hooks;
  // Declared after the directory, clock and hooks, so it is destroyed before them.
  std::unique_ptr<Manager> m;
  Created read, write;
};

// Each row breaks one thing and names the exact error expected, message included. The rows run
// roughly in the order of the checks in Call, from the gate to the executor.
TEST_F(CallTest, ErrorTable) {
  struct Case {
    const char* name;
    std::function<void()> state;  // run before the call
    // A function and not a string, because SetUp replaces the grants for each row and the state
    // step may replace them again.
    std::function<std::string()> code;
    Request req;
    Error want;
    // False for refusals given before the code is accepted. The loop also derives from it whether
    // EarlyRefusal must answer.
    bool grant_id = true;  // the response names the grant
  };
  auto rc = [this] { return read.Code; };
  auto wc = [this] { return write.Code; };
  auto err = [](std::string code, std::string message) { return Refusal(code, message); };
  const Case cases[] = {
      {"gate closed", [&] {
         // Both the published state and the hook say closed. The code in this row is nonsense,
         // which shows that the gate is asked before the code is looked at.
         hooks.gate_open = false;
         m->BeginOperation = []() -> base::Result<std::function<void()>> {
           return base::Error("update_in_progress: console is restarting for an update; retry after restart");
         };
       },
       [] { return std::string("not even a code"); }, Op("inspect"),
       err("update_in_progress",
           "update_in_progress: console is restarting for an update; retry after restart"),
       false},
      {"disabled", [&] { hooks.enabled = false; }, rc, Op("inspect"),
       err("authorization_disabled",
           "AI authorization is disabled; this entry does not fall back to Owner access"),
       false},
      {"invalid request", nullptr, rc, Op("inspect", ""),
       err("invalid_request", "exact device instance required"), false},
      {"validate hook", [&] {
         // Op gives a request that passes its own validation, so this refusal can only come from
         // the hook.
         m->Validate = [](const Request&) -> base::Status { return base::Error("path refused"); };
       },
       rc, Op("file.read"), err("invalid_request", "path refused"), false},
      {"no code", nullptr, [] { return std::string(); }, Op("inspect"),
       err("authorization_required", "Use the authorization code copied from Sorvenet"), false},
      {"capital prefix", nullptr,
       [this] {
         std::string c = read.Code;
         // Changes the prefix alone; it is matched by exact case, so the code is turned away
         // before any lookup.
         for (size_t i = 0; i < kCodePrefix.size(); i++) c[i] = static_cast<char>(std::toupper(c[i]));
         return c;
       },
       Op("inspect"),
       err("authorization_required", "Use the authorization code copied from Sorvenet"), false},
      {"161 bytes", nullptr, [this] { return read.Code + std::string(89, 'a'); }, Op("inspect"),
       err("authorization_required", "Use the authorization code copied from Sorvenet"), false},
      {"changed last character", nullptr,
       [this] {
         std::string c = read.Code;
         // Picks a letter that differs from the present one, so the code really changes. Id and
         // length stay the same, and only the hash comparison can refuse it.
         c.back() = c.back() == 'A' ? 'B' : 'A';
         return c;
       },
       Op("inspect"), err("authorization_invalid", "Invalid authorization code"), false},
      {"two dots", nullptr, [this] { return read.Code + ".x"; }, Op("inspect"),
       err("authorization_invalid", "Invalid authorization code"), false},
      {"unknown grant", nullptr,
       [] { return std::string(kCodePrefix) + std::string(22, 'A') + "." + std::string(43, 'B'); },
       Op("inspect"), err("authorization_invalid", "Invalid authorization code"), false},
      {"revoked", [&] { ASSERT_TRUE(m->Revoke(read.Grant.ID)); }, rc, Op("inspect"),
       err("authorization_revoked", "Authorization is revoked; create a new one in Sorvenet"),
       false},
      {"expired", [&] {
         // The row's code function reads this new grant. The clock then moves exactly to its end,
         // which already counts as expired.
         read = Make("read", 1);
         clock.Advance(std::chrono::hours(1));
       },
       rc, Op("inspect"),
       err("authorization_expired", "Authorization is expired; create a new one in Sorvenet"),
       false},
      {"other device's binding changed", [&] { hooks.bindings["dev-2"] = "bind-2"; }, rc,
       Op("devices", ""),
       err("authorization_changed",
           "Device identity or access settings changed; create a new authorization")},
      {"binding unreadable", [&] {
         // A failed read of the binding gives the same answer as a changed one.
         m->Binding = [](const Device&) -> base::Result<std::string> {
           return base::Error("no state");
         };
       },
       rc, Op("inspect"),
       err("authorization_changed",
           "Device identity or access settings changed; create a new authorization")},
      {"no binding hook", [&] { m->Binding = nullptr; }, rc, Op("inspect"),
       err("binding_unavailable", "Device binding unavailable")},
      {"outside the grant", nullptr, rc, Op("inspect", "dev-3"),
       err("device_not_authorized", "Device is outside this authorization")},
      {"read-only exec", nullptr, rc, Op("exec"),
       err("read_only", "Read-only authorization cannot run commands or modify files")},
      {"read-only upload", nullptr, rc,
       [] {
         // The write is refused for the permission before any approval is made; the loop checks
         // that the response has none.
         Request r = Op("file.upload");
         r.Data = {1};
         return r;
       }(),
       err("read_only", "Read-only authorization cannot run commands or modify files")},
      {"devices with approval", nullptr, rc,
       [] {
         // Listing devices needs no approval, so even a made-up id is refused as out of place and
         // is not looked up.
         Request r = Op("devices", "");
         r.ApprovalID = "x";
         return r;
       }(),
       err("approval_invalid", "This operation does not accept an approval")},
      {"unknown approval", nullptr, wc,
       [] {
         Request r = Op("exec");
         r.ApprovalID = "nope";
         return r;
       }(),
       err("approval_invalid", "Approval is missing, changed, expired or already used")},
      {"executor's own record", [&] {
         // The record travels inside a base::Error and must come back unchanged, code and all.
         hooks.execute = [](const base::Context&, const Request&, const Device&) {
           return Outcome{std::nullopt, Refusal("not_dispatched", "device offline").AsError()};
         };
       },
       rc, Op("inspect"), err("not_dispatched", "device offline")},
      {"executor's plain error", [&] {
         // An error without a record is reported as operation_failed, with its text kept.
         hooks.execute = [](const base::Context&, const Request&, const Device&) {
           return Outcome{std::nullopt, base::Error("ssh: exit 255")};
         };
       },
       rc, Op("inspect"), Error{"remote", "operation_failed", "ssh: exit 255", false}},
      {"no executor", [&] { m->Execute = nullptr; }, rc, Op("inspect"),
       Error{"remote", "operation_failed", "execution unavailable", false}},
  };
  for (const Case& c : cases) {
    // Undoes what the last row did to the shared hooks. Hooks set on the manager itself vanish
    // with it when SetUp makes a new one.
    hooks.Reset();
    SetUp();
    if (c.state) c.state();
    Request req = c.req;
    // The refusals before the grant is known, but the closed gate's, are
    // decided early, and exactly as the call decides them.
    std::optional<Response> early = m->EarlyRefusal(c.code(), req);
    // Runs after EarlyRefusal on the same state, so the two answers can be compared.
    Response r = m->Call(base::Context::Background(), c.code(), req);
    // The "revoked" row names no grant and must be refused early. "read-only exec" names one, so
    // the early check must leave it to the call.
    EXPECT_EQ(early.has_value(), !c.grant_id && c.want.Code != "update_in_progress") << c.name;
    if (early) {
      // Compared as JSON, so that any field that reaches the output and differs is noticed.
      EXPECT_EQ(base::ToJSON(*early), base::ToJSON(r)) << c.name;
    }
    EXPECT_EQ(r.Schema, "quarrix.cli/v1") << c.name;
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Operation, req.Operation) << c.name;
    ASSERT_TRUE(r.Error) << c.name;
    EXPECT_EQ(*r.Error, c.want) << c.name;
    EXPECT_EQ(!r.GrantID.empty(), c.grant_id) << c.name;
    // No row gets as far as making an approval.
    EXPECT_FALSE(r.Approval) << c.name;
  }
}

// Early refusals ask neither the gate nor the switch, whose owner may hold
// them for long, and see each change of the store once it is made.
TEST_F(CallTest, EarlyRefusalsReadOnlyWhatIsPublished) {
  // The hook is set but fails the test when called: EarlyRefusal may look at whether it exists,
  // not run it. It returns a usable value so the test can go on.
  m->BeginOperation = []() -> base::Result<std::function<void()>> {
    ADD_FAILURE() << "the gate is not asked";
    return std::function<void()>([] {});
  };
  // It has to stay set, because a missing Enabled would itself be refused as disabled.
  m->Enabled = [] {
    ADD_FAILURE() << "the switch is not asked";
    return true;
  };
  std::string wrong = read.Code;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  // A wrong code gets its refusal from the published data alone.
  auto refused = m->EarlyRefusal(wrong, Op("inspect"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(CodeOf(*refused), "authorization_invalid");
  EXPECT_FALSE(m->EarlyRefusal(read.Code, Op("inspect"))) << "an active grant runs whole";
  hooks.gate_open = false;
  // The same wrong code is now left undecided, since the refusal has to come from BeginOperation.
  EXPECT_FALSE(m->EarlyRefusal(wrong, Op("inspect"))) << "a closed gate says why itself";
  hooks.gate_open = true;
  // Without published switches there is no state to judge by, so even a bad code goes on to the
  // full call.
  m->Published = nullptr;
  EXPECT_FALSE(m->EarlyRefusal(wrong, Op("inspect"))) << "nothing published, nothing decided";
}

// Follows grants through creation, revocation, a failed save, expiry and a reload. After each step
// the early answer must agree with the full call.
TEST_F(CallTest, EarlyRefusalsFollowTheStore) {
  // "run" when the call must run whole; otherwise the early refusal's code,
  // which must be the call's whole answer.
  auto early = [&](const Created& g) {
    auto e = m->EarlyRefusal(g.Code, Op("inspect"));
    Response r = Call(g, Op("inspect"));
    // Says only that nothing was decided early; the call's own result is not checked in this case.
    if (!e) return std::string("run");
    EXPECT_EQ(base::ToJSON(*e), base::ToJSON(r));
    return CodeOf(*e);
  };
  Created fresh = Make("read", 1);
  EXPECT_EQ(early(fresh), "run") << "known once Create returns";
  // The refusal must show as soon as Revoke returns, without a reload.
  ASSERT_TRUE(m->Revoke(read.Grant.ID));
  EXPECT_EQ(early(read), "authorization_revoked");
  // A revocation that cannot be written leaves the grant active for both.
  const std::string path = dir.Join("ai-access/authorizations.json");
  // A directory in the file's place makes the save fail.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  // The failed revocation must not be published either, or memory and file would tell different
  // stories.
  ASSERT_FALSE(m->Revoke(write.Grant.ID));
  EXPECT_EQ(early(write), "run");
  // Clears the way again. The next Create then writes the whole store, including the earlier
  // revocation, which the reload below depends on.
  std::filesystem::remove(path);
  clock.Advance(std::chrono::hours(1));
  // Made after the first hour has passed, so that exactly one more hour ends it.
  Created lapsing = Make("read", 1);
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(early(lapsing), "authorization_expired");
  // Loaded from the file: the same grants, the same answers.
  m = testing::NewTestManager(path, clock, hooks);
  ASSERT_TRUE(m);
  // The old codes still work against the reloaded store: what was revoked, active or expired
  // before is so again.
  EXPECT_EQ(early(read), "authorization_revoked");
  EXPECT_EQ(early(write), "run");
  EXPECT_EQ(early(lapsing), "authorization_expired");
}

// The function that BeginOperation returns must run once per call, after the operation, and also
// when the call is refused.
TEST_F(CallTest, GateEndsAfterTheCall) {
  int begun = 0, ended = 0;
  m->BeginOperation = [&]() -> base::Result<std::function<void()>> {
    begun++;
    return std::function<void()>([&] { ended++; });
  };
  hooks.execute = [&](const base::Context&, const Request&, const Device&) {
    // Only the first call reaches the executor; the second is refused as read-only, so zero is
    // right here.
    EXPECT_EQ(ended, 0) << "the gate holds while the operation runs";
    return Outcome{};
  };
  EXPECT_TRUE(Call(read, Op("inspect")).OK);
  EXPECT_EQ(CodeOf(Call(read, Op("exec"))), "read_only");
  // One success and one refusal: two begun, two ended.
  EXPECT_EQ(begun, 2);
  EXPECT_EQ(ended, 2);
}

// The Manager answers this operation itself from the grant. With no instance named there is no
// target, so the response has no device.
TEST_F(CallTest, DevicesAnsweredWithoutExecutor) {
  hooks.execute = [](const base::Context&, const Request&, const Device&) -> Outcome {
    ADD_FAILURE() << "devices never reaches the executor";
    return {};
  };
  Response r = Call(read, Op("devices", ""));
  ASSERT_TRUE(r.OK);
  EXPECT_FALSE(r.Device);
  EXPECT_EQ(r.GrantID, read.Grant.ID);
  // The stored bindings are blanked in the output, and a grant without an end gives null, not an
  // empty string. The text is compared whole, so the order of members counts too.
  EXPECT_EQ(base::EncodeJSON(*r.Result),
            R"({"devices":[{"subject":"subject-dev-1","instance":"dev-1","name":"name","binding":""},)"
            R"({"subject":"subject-dev-2","instance":"dev-2","name":"name","binding":""}],)"
            R"("expires_at":null,"permission":"read"})");
  // With an expiry, the same member holds the grant's own text.
  Created timed = Make("write", 2);
  Response t = Call(timed, Op("devices", ""));
  EXPECT_NE(base::EncodeJSON(*t.Result).find(R"("expires_at":")" + timed.Grant.ExpiresAt + "\""),
            std::string::npos);
}

TEST_F(CallTest, RunCarriesTargetInfoAndResult) {
  hooks.execute = [&](const base::Context& ctx, const Request&, const Device& d) {
    // The ids reach the executor through the context, not as arguments.
    const ExecutionInfo* info = ExecutionFrom(ctx);
    EXPECT_TRUE(info);
    if (info) {
      EXPECT_EQ(info->GrantID, read.Grant.ID);
      // The length of what randomCode(16) returns; approval ids have the same.
      EXPECT_EQ(info->RequestID.size(), 22u);
    }
    EXPECT_EQ(d.Binding, "bind-1") << "the executor sees the stored binding";
    // Gives a result and an error together, to show that the error does not discard the result.
    return Outcome{base::JsonValue::String("partial"), base::Error("exit status 3")};
  };
  Response r = Call(read, Op("file.read", "dev-2"));
  EXPECT_FALSE(r.OK);
  ASSERT_TRUE(r.Device);
  EXPECT_EQ(r.Device->Instance, "dev-2");
  EXPECT_EQ(r.Device->Binding, "") << "never shown to the outside tool";
  ASSERT_TRUE(r.Result) << "a result stays when an error follows";
  EXPECT_EQ(r.Result->Text(), "partial");
  EXPECT_EQ(CodeOf(r), "operation_failed");
}

// Takes one command from the first refusal to its single run. Along the way the approval is tried
// while pending, with other arguments and under another grant, and must survive these attempts.
TEST_F(CallTest, ApprovalRoundTrip) {
  Request req = Op("exec");
  // Eight bytes including the line feed, as ContentBytes shows below.
  req.Stdin = base::ToBytes("echo hi\n");
  int runs = 0;
  hooks.execute = [&](const base::Context&, const Request&, const Device&) {
    runs++;
    return Outcome{base::JsonValue::Object(), std::nullopt};
  };
  Response first = Call(write, req);
  EXPECT_EQ(CodeOf(first), "approval_required");
  ASSERT_TRUE(first.Approval);
  const Approval a = *first.Approval;
  EXPECT_EQ(a.ID.size(), 22u);
  EXPECT_EQ(a.Status, "pending");
  EXPECT_EQ(a.Digest, req.Digest());
  EXPECT_EQ(a.GrantID, write.Grant.ID);
  EXPECT_EQ(a.DeviceName, "name");
  EXPECT_EQ(a.Argv, req.Argv);
  EXPECT_EQ(a.ContentPreview, "echo hi\n");
  EXPECT_EQ(a.ContentBytes, 8);
  EXPECT_EQ(a.ContentSHA256, base::HexEncode(tls::cryptoutil::Sha256(req.Stdin)));
  EXPECT_EQ(a.ExpiresAt, localText(clock.Now() + std::chrono::minutes(5), true));

  EXPECT_EQ(Call(write, req).Approval->ID, a.ID) << "the same request gets the same approval";
  Request slower = req;
  // The timeout is part of the digest, so changing it alone makes a different operation with an
  // approval of its own.
  slower.TimeoutSeconds = 5;
  EXPECT_NE(Call(write, slower).Approval->ID, a.ID);
  // Three requests left two entries, because the repeat did not add one.
  EXPECT_EQ(m->Approvals().size(), 2u);

  Request with_id = req;
  with_id.ApprovalID = a.ID;
  // Naming the id is not enough before the owner has decided, and the attempt leaves the entry in
  // place.
  EXPECT_EQ(CodeOf(Call(write, with_id)), "approval_invalid") << "still pending";
  ASSERT_TRUE(m->Decide(a.ID, true));
  // A second decision is refused, even one that agrees with the first.
  auto again = m->Decide(a.ID, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "approval is expired or already decided");
  Request changed = with_id;
  changed.Argv = {"id", "-u"};
  EXPECT_EQ(CodeOf(Call(write, changed)), "approval_invalid") << "another digest";
  // Same request and same digest, so only the grant differs.
  Created other = Make("write", 0);
  EXPECT_EQ(CodeOf(Call(other, with_id)), "approval_invalid") << "another grant";
  // None of the refused attempts above reached the executor.
  EXPECT_EQ(runs, 0);

  // The approval is still usable after the failed attempts; only a full match uses it up.
  Response ran = Call(write, with_id);
  EXPECT_TRUE(ran.OK) << CodeOf(ran);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(CodeOf(Call(write, with_id)), "approval_invalid") << "used once";
  EXPECT_EQ(runs, 1);

  // The repeated call finds the stored approval and so supplies its id. Rejecting it empties the
  // list, since the other one has been used.
  ASSERT_TRUE(m->Decide(Call(write, slower).Approval->ID, false));
  EXPECT_TRUE(m->Approvals().empty()) << "a rejection removes it";
  hooks.enabled = false;
  // The switch is asked before the lookup, so an unknown id gets the disabled error and not the
  // one for a missing approval.
  auto off = m->Decide("x", true);
  ASSERT_FALSE(off);
  EXPECT_EQ(base::As<Error>(off.error())->Code, "authorization_disabled");
}

TEST_F(CallTest, ApprovalPayloads) {
  // 8,192 bytes end in the middle of a two-byte character.
  std::string text(8191, 'a');
  // In UTF-8 this letter takes two bytes. After 8,191 letters its first byte is number 8,192, so
  // the cut falls between the two.
  text += "é and more";
  Request w = Op("file.write");
  w.Content = text;
  Approval a = *Call(write, w).Approval;
  // In memory the preview still ends in the lone first byte; the replacement character appears
  // only when it is written as JSON, below.
  EXPECT_EQ(a.ContentPreview, text.substr(0, 8192) + "\n[preview truncated]");
  // The size is that of the whole text, not of the shortened preview.
  EXPECT_EQ(a.ContentBytes, static_cast<int64_t>(text.size()));
  EXPECT_NE(base::ToJSON(a).find(std::string(8191, 'a') + "\\ufffd\\n[preview truncated]"),
            std::string::npos);

  Request up = Op("file.upload");
  // Arbitrary bytes, with a zero among them, must be counted and hashed in full. An upload is
  // shown by size and hash only.
  up.Data = {0xff, 0x00, 0xfe};
  Approval u = *Call(write, up).Approval;
  EXPECT_EQ(u.ContentBytes, 3);
  EXPECT_EQ(u.ContentSHA256, base::HexEncode(tls::cryptoutil::Sha256(up.Data)));
  EXPECT_EQ(u.ContentPreview, "");

  // A command without input has no payload, so the content fields keep their empty values.
  Approval plain = *Call(write, Op("exec")).Approval;
  EXPECT_EQ(plain.ContentBytes, 0);
  EXPECT_EQ(plain.ContentSHA256, "");

  // Lets a read of one path need approval, though it changes nothing.
  hooks.needs_approval = [](const Request& r) { return r.Path == "/etc/shadow"; };
  Request sensitive = Op("file.read");
  sensitive.Path = "/etc/shadow";
  Response s = Call(read, sensitive);
  EXPECT_EQ(CodeOf(s), "approval_required") << "read grants ask too";
  ASSERT_TRUE(s.Approval);
  // With no payload the content fields are left out of the JSON altogether.
  EXPECT_EQ(base::ToJSON(*s.Approval).find("content"), std::string::npos);
  // The same operation on a path the hook does not name runs at once.
  EXPECT_TRUE(Call(read, Op("file.read")).OK);
}

TEST_F(CallTest, ApprovalLimitAndExpiry) {
  std::vector<Approval> made;
  for (int i = 0; i < 64; i++) {
    Request r = Op("exec");
    // A different timeout gives each request its own digest, so the loop makes 64 separate
    // approvals and fills the limit.
    r.TimeoutSeconds = i + 1;
    made.push_back(*Call(write, r).Approval);
  }
  Request extra = Op("exec");
  extra.TimeoutSeconds = 100;
  Response limited = Call(write, extra);
  EXPECT_EQ(CodeOf(limited), "approval_limit");
  Request first = Op("exec");
  first.TimeoutSeconds = 1;
  // Timeout 1 belongs to the first entry. Matching comes before the limit, so a repeat is still
  // answered when the store is full.
  EXPECT_EQ(Call(write, first).Approval->ID, made[0].ID) << "a stored match is still returned";

  // One approval is granted first, to show that a decision does not extend its life.
  ASSERT_TRUE(m->Decide(made[1].ID, true));
  // Exactly the lifetime of an approval, which is already too late.
  clock.Advance(std::chrono::minutes(5));
  EXPECT_TRUE(m->Approvals().empty());
  auto late = m->Decide(made[2].ID, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "approval is expired or already decided");
  Request used = Op("exec");
  // Timeout 2 matches the second entry, so the request would run if the approval had not expired.
  used.TimeoutSeconds = 2;
  used.ApprovalID = made[1].ID;
  EXPECT_EQ(CodeOf(Call(write, used)), "approval_invalid");

  // A grant ending in two minutes caps its approvals, written in UTC.
  clock.Advance(std::chrono::hours(1));
  Created ending = [&] {
    auto c = m->Create("g", "write", {Dev("dev-1")}, 1);
    return *c;
  }();
  // 58 of the grant's 60 minutes are gone. The two that remain are fewer than the usual five, so
  // the grant sets the end.
  clock.Advance(std::chrono::minutes(58));
  Approval capped = *Call(ending, Op("exec")).Approval;
  EXPECT_EQ(capped.ExpiresAt, ending.Grant.ExpiresAt);
  // Approvals asks for the grant's state again, so the revocation shows without any time passing.
  ASSERT_TRUE(m->Revoke(ending.Grant.ID));
  EXPECT_TRUE(m->Approvals().empty()) << "revocation drops the grant's approvals";
}

TEST_F(CallTest, Deadlines) {
  base::Duration seen{};
  hooks.execute = [&](const base::Context& ctx, const Request&, const Device&) {
    // Measured against the real monotonic clock, which the test clock does not move. The bounds
    // below are therefore ranges, with ten seconds of slack for a slow machine.
    seen = *ctx.Deadline() - base::MonoClock::now();
    return Outcome{};
  };
  ASSERT_TRUE(Call(read, Op("inspect")).OK);
  EXPECT_GT(seen, std::chrono::seconds(110));
  EXPECT_LE(seen, std::chrono::seconds(120));
  Request r = Op("inspect");
  r.TimeoutSeconds = 1800;
  Created ending = Make("read", 1);
  // Leaves 30 seconds of the hour, far less than the 1800 that the request asks for.
  clock.Advance(std::chrono::minutes(59) + std::chrono::seconds(30));
  ASSERT_TRUE(Call(ending, r).OK);
  EXPECT_GT(seen, std::chrono::seconds(20));
  EXPECT_LE(seen, std::chrono::seconds(30)) << "the grant's expiry cuts the deadline";
}

// Both ways of stopping must end a running operation and also drop the approval that was waiting.
TEST_F(CallTest, RevokeAndCancelAllStopRunningOperations) {
  for (bool revoke : {true, false}) {
    Gate gate;
    hooks.execute = [&](const base::Context& ctx, const Request&, const Device&) {
      return gate.Run(ctx);
    };
    Created g = Make("write", 0);
    Request pending = Op("exec");
    // Left undecided on purpose, so that there is something to drop.
    ASSERT_EQ(CodeOf(Call(g, pending)), "approval_required");
    // On its own thread, because the call blocks until it is canceled.
    auto running = std::async(std::launch::async, [&] { return Call(g, Op("inspect")); });
    // Without this wait the cancellation could come before the run is registered and miss it.
    gate.WaitStarted(1);
    if (revoke) {
      ASSERT_TRUE(m->Revoke(g.Grant.ID));
    } else {
      m->CancelAll();
    }
    // Returns only if the cancellation reached the executor's context; otherwise the test would
    // hang here.
    Response r = running.get();
    EXPECT_EQ(CodeOf(r), "operation_canceled") << revoke;
    EXPECT_EQ(r.Error->Message,
              "Operation ended after cancellation or expiry; inspect before retrying");
    EXPECT_TRUE(m->Approvals().empty()) << revoke;
  }
}

// The calls race with changes to the store, so their exact results are open. The test checks that
// each is one of the few possible answers and that file and memory agree in the end.
TEST_F(CallTest, ConcurrentCreateRevokeAndCall) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<Created> made;
  threads.emplace_back([&] {
    for (int i = 0; i < 40; i++) {
      auto c = m->Create("c", "write", {Dev("dev-1")}, 0);
      ASSERT_TRUE(c);
      // Taken after Create has returned, so that mutex guards only the list and the manager's own
      // locking is put to the test.
      std::lock_guard g(mu);
      made.push_back(*c);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; i++) {
      std::string id;
      {
        std::lock_guard g(mu);
        // The middle entry can be the same on several rounds, so revoking a revoked grant has to
        // succeed as well.
        if (!made.empty()) id = made[made.size() / 2].Grant.ID;
      }
      if (!id.empty()) {
        ASSERT_TRUE(m->Revoke(id));
      }
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 60; i++) {
        Created c;
        {
          std::lock_guard g(mu);
          if (!made.empty()) c = made[static_cast<size_t>(i) % made.size()];
        }
        // Until a grant exists, the fixture's write grant is used. Even rounds ask for a command
        // and odd ones for a read.
        Response r = m->Call(base::Context::Background(), c.Code.empty() ? write.Code : c.Code,
                             Op(i % 2 ? "inspect" : "exec"));
        // The limit of 64 approvals is no possible answer: the command is the same throughout, so
        // a grant has at most one approval, and there are at most 41 grants here.
        const std::string code = CodeOf(r);
        // A revoke that lands while the operation runs cancels it.
        EXPECT_TRUE(code.empty() || code == "approval_required" ||
                    code == "authorization_revoked" || code == "operation_canceled")
            << code;
        // Adds the removal of lapsed approvals to the race.
        m->Approvals();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read back from disk after the threads have ended, to show that no change was lost or saved out
  // of order.
  auto reloaded = NewManager(dir.Join("ai-access/authorizations.json"));
  ASSERT_TRUE(reloaded);
  (*reloaded)->Now = clock.Func();
  EXPECT_EQ((*reloaded)->Grants(), m->Grants());
}

}  // namespace
}  // namespace quarrix::aiauth
