/*
 * Tests the acceptance rules of Start and the encoded form of Start and Ready. The table takes a
 * valid request, changes it for each case and compares the exact error text, with time fixed at
 * kNow so that the expiry limits can be hit to the second. The encoding test checks that empty
 * optional fields take no space and that both records survive a round trip.
 */
#include "internal/ownerexec/protocol.h"

#include <gtest/gtest.h>

#include "internal/codec/codec.h"

namespace quarrix::ownerexec {
namespace {

const base::WallTime kNow = base::FromUnix(1'800'000'000);
const std::string kSession(32, 'a');

// A version 1 file request that expires 1740 seconds after kNow, inside the 1800 that Validate
// allows. The optional fields keep their defaults, which the encoding test relies on.
Start Valid() {
  return Start{.Version = 1,
               .Account = "alice",
               .Stream = "file",
               .SessionID = kSession,
               .ExpiresAt = 1'800'000'000 + 29 * 60};
}

TEST(StartValidate, AcceptanceTable) {
  struct Case {
    const char* name;
    std::function<void(Start&)> change;
    std::string expected_account = "alice";
    // The accepted message is compared whole, so a case also shows which of the three checks
    // refused it.
    std::string want;  // empty: accepted
  };
  const std::string bad = "invalid native Owner execution request";
  // A case that changes one field leaves the others valid, so only that field can cause the
  // refusal. The 33-character account is set on both sides: the two names match, and the account
  // rule itself has to refuse them.
  const std::vector<Case> cases = {
      {"valid v1 file", [](Start&) {}},
      {"expiry exactly 30 minutes ahead", [](Start& s) { s.ExpiresAt = 1'800'000'000 + 30 * 60; }},
      {"expiry 31 minutes ahead", [](Start& s) { s.ExpiresAt = 1'800'000'000 + 31 * 60; }, "alice",
       bad},
      {"expiry now", [](Start& s) { s.ExpiresAt = 1'800'000'000; }, "alice", bad},
      {"expiry in the past", [](Start& s) { s.ExpiresAt = 1'700'000'000; }, "alice", bad},
      {"version 3", [](Start& s) { s.Version = 3; }, "alice", bad},
      {"account differs", [](Start& s) { s.Account = "bob"; }, "alice", bad},
      {"expected account invalid", [](Start& s) { s.Account = std::string(33, 'a'); },
       std::string(33, 'a'), bad},
      {"system account", [](Start& s) { s.Account = "NT AUTHORITY\\SYSTEM"; },
       "NT AUTHORITY\\SYSTEM"},
      {"uppercase session id", [](Start& s) { s.SessionID = std::string(32, 'A'); }, "alice", bad},
      {"short session id", [](Start& s) { s.SessionID = std::string(31, 'a'); }, "alice", bad},
      {"tunnel stream", [](Start& s) { s.Stream = "tcp-forward"; }, "alice", bad},
      {"v2 shell with idle",
       [](Start& s) {
         // 3600 lies within 1 to 7200, and a shell is the one stream that may carry an idle limit.
         s.Version = 2;
         s.Stream = "shell";
         s.IdleSeconds = 3600;
       }},
      {"v2 file",
       [](Start& s) {
         // 60 seconds would be fine for a shell; the stream is still "file", and that is what
         // fails.
         s.Version = 2;
         s.IdleSeconds = 60;
       },
       "alice", "invalid Owner idle policy"},
      {"v2 shell 7201 seconds",
       [](Start& s) {
         // One second over the maximum.
         s.Version = 2;
         s.Stream = "shell";
         s.IdleSeconds = 7201;
       },
       "alice", "invalid Owner idle policy"},
      {"v2 shell without idle",
       [](Start& s) {
         // IdleSeconds stays 0, below the minimum of 1, so version 2 cannot be used without a
         // limit.
         s.Version = 2;
         s.Stream = "shell";
       },
       "alice", "invalid Owner idle policy"},
      {"v1 with idle", [](Start& s) { s.IdleSeconds = 60; }, "alice",
       "idle policy requires Owner protocol v2"},
  };
  for (const Case& c : cases) {
    Start s = Valid();
    c.change(s);
    auto st = s.Validate(c.expected_account, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // Stops here if the request was accepted, because there would be no error to read on the
      // next line.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(StartValidate, RecordsUseSmallIntegerKeysAndOmitEmptyOptionals) {
  // {1: 1, 2: "alice", 3: "file", 4: 32 x "a", 5: expiry}: nothing of 6 to 9.
  const base::Bytes start = codec::Marshal(Valid()).value();
  Start back;
  ASSERT_TRUE(codec::Unmarshal(start, back));
  EXPECT_EQ(back, Valid());
  // In CBOR 0xa0 starts a map and the low bits hold the number of pairs, so five pairs give 0xa5.
  EXPECT_EQ(start[0], 0xa5);  // a map of five entries

  Ready ready{.Version = 1, .Account = "alice", .SessionID = kSession, .FileAudit = true};
  const base::Bytes encoded = codec::Marshal(ready).value();
  // Error is empty and IdleSeconds is 0, so two of the six fields are left out.
  EXPECT_EQ(encoded[0], 0xa4);  // version, account, session, file audit
  Ready ready_back;
  ASSERT_TRUE(codec::Unmarshal(encoded, ready_back));
  EXPECT_EQ(ready_back, ready);
}

}  // namespace
}  // namespace quarrix::ownerexec
