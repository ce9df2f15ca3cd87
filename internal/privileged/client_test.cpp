/*
 * Tests the request rules on their own and then the whole exchange over an in-memory pipe. The
 * rule tests change one valid request at a time and compare exact error texts. The exchange tests
 * run Call on the console end while a thread plays the device on the other end. That thread reads
 * until its connection fails, so a test closes console_ before TearDown joins the thread. Tests
 * that loop call SetUp and TearDown themselves to get a new pipe for each pass.
 */
#include "internal/privileged/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/conn.h"
#include "internal/protocol/frame.h"

namespace quarrix::privileged {
namespace {

using namespace std::chrono_literals;

// A fixed time keeps the expiry cases exact to the second; it is passed to ValidateRequest in
// place of the clock.
const base::WallTime kNow = base::FromUnix(1'800'000'000);

// The starting point for the table below, passing every rule at kNow. Its expiry is tied to kNow,
// so requests for Call come from Fresh instead, which uses the real clock.
Request Valid() {
  Request r;
  r.Version = kVersion;
  r.RequestID = std::string(32, 'a');
  r.Action = std::string(kActionStatus);
  r.Resource = "nginx.service";
  r.ExpiresAtUnix = base::UnixSeconds(kNow) + 60;
  r.Nonce = base::Bytes(kNonceSize, 7);
  return r;
}

TEST(RequestTest, ValidateChecksEachRuleInOrder) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string want;  // empty: valid
  };
  // The texts are written out here rather than shared with the code, so a changed message fails
  // the test.
  const std::string kMeta = "invalid privileged action request metadata";
  const std::string kTarget = "invalid privileged action or resource";
  const std::string kExpiry = "privileged action request is expired or exceeds lifetime";
  const std::string kTail = "journal tail limit must be between 1 and 500";
  const std::string kLimit = "limit is only valid for journal.tail";
  // The cases sit on both sides of each limit: 128 and 129 characters before the suffix, 120 and
  // 121 seconds, 500 and 501 lines. "tail 0" only changes the action, because Valid leaves Limit
  // at 0.
  const std::vector<Case> cases = {
      {"valid", [](Request&) {}, ""},
      {"version 2", [](Request& r) { r.Version = 2; }, kMeta},
      {"upper-case id", [](Request& r) { r.RequestID = std::string(32, 'A'); }, kMeta},
      {"short id", [](Request& r) { r.RequestID = std::string(31, 'a'); }, kMeta},
      {"short nonce", [](Request& r) { r.Nonce.pop_back(); }, kMeta},
      {"unknown action", [](Request& r) { r.Action = "service.stop"; }, kTarget},
      {"at and colon in unit", [](Request& r) { r.Resource = "getty@tty1:x-y_z.service"; }, ""},
      {"128-character unit", [](Request& r) { r.Resource = std::string(128, 'u') + ".service"; },
       ""},
      {"129-character unit", [](Request& r) { r.Resource = std::string(129, 'u') + ".service"; },
       kTarget},
      {"bare suffix", [](Request& r) { r.Resource = ".service"; }, kTarget},
      {"no suffix", [](Request& r) { r.Resource = "nginx"; }, kTarget},
      {"other suffix", [](Request& r) { r.Resource = "nginx.socket"; }, kTarget},
      {"slash", [](Request& r) { r.Resource = "../nginx.service"; }, kTarget},
      {"space", [](Request& r) { r.Resource = "a b.service"; }, kTarget},
      {"expires now", [](Request& r) { r.ExpiresAtUnix = base::UnixSeconds(kNow); }, kExpiry},
      {"expires in 120 s", [](Request& r) { r.ExpiresAtUnix = base::UnixSeconds(kNow) + 120; },
       ""},
      {"expires in 121 s", [](Request& r) { r.ExpiresAtUnix = base::UnixSeconds(kNow) + 121; },
       kExpiry},
      {"tail 500",
       [](Request& r) {
         r.Action = kActionJournalTail;
         r.Limit = 500;
       },
       ""},
      {"tail 501",
       [](Request& r) {
         r.Action = kActionJournalTail;
         r.Limit = 501;
       },
       kTail},
      {"tail 0", [](Request& r) { r.Action = kActionJournalTail; }, kTail},
      {"status with limit", [](Request& r) { r.Limit = 1; }, kLimit},
      {"restart with limit",
       [](Request& r) {
         r.Action = kActionRestart;
         r.Limit = 3;
       },
       kLimit},
  };
  for (const Case& c : cases) {
    Request r = Valid();
    c.change(r);
    auto st = ValidateRequest(kNow, r);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // ASSERT leaves the test here, since the next line needs an error to read.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(RequestTest, NewRequestBoundsItsLifetime) {
  // 120 s is the longest lifetime allowed, and it must still pass the expiry check that NewRequest
  // runs on its own result.
  auto ok = NewRequest(kActionJournalTail, "sshd.service", 20, 120s);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Version, kVersion);
  EXPECT_EQ(ok->RequestID.size(), 32u);
  EXPECT_EQ(ok->Nonce.size(), kNonceSize);
  EXPECT_EQ(ok->Limit, 20);
  // The same arguments again must give a different identifier and nonce, as both are drawn at
  // random for each request.
  auto other = NewRequest(kActionJournalTail, "sshd.service", 20, 120s);
  ASSERT_TRUE(other);
  EXPECT_NE(other->RequestID, ok->RequestID);
  EXPECT_NE(other->Nonce, ok->Nonce);
  // The bad values are zero, a negative lifetime and the maximum plus a single tick of
  // base::Duration.
  for (base::Duration bad : {base::Duration::zero(), base::Duration(-1s),
                             base::Duration(120s) + base::Duration(1)}) {
    auto r = NewRequest(kActionStatus, "sshd.service", 0, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "privileged action lifetime must be between zero and two minutes");
  }
  // The request's own rules apply too.
  auto limited = NewRequest(kActionStatus, "sshd.service", 1, 30s);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Message(), "limit is only valid for journal.tail");
  EXPECT_TRUE(IsSupportedAction("service.restart"));
  EXPECT_FALSE(IsSupportedAction("service.stop"));
}

// A device that answers the first request with what respond makes of it.
class CallTest : public ::testing::Test {
 protected:
  // Also called by hand inside loops, where it replaces the pair that the framework's own call
  // made.
  void SetUp() override {
    auto p = base::Pipe();
    ASSERT_TRUE(p);
    console_ = std::move(p->first);
    device_ = std::move(p->second);
  }
  void TearDown() override {
    // After a manual call the thread is no longer joinable, so the framework's later call does
    // nothing.
    if (device_thread_.joinable()) device_thread_.join();
  }
  // Starts the device side for one request. An empty optional from respond means that no answer is
  // written.
  void Device(std::function<std::optional<Response>(const Request&)> respond) {
    // respond is captured by copy because the thread goes on after this method returns.
    device_thread_ = std::jthread([this, respond] {
      Request req;
      if (!protocol::Read(*device_, req)) {
        // A plain bool is enough: the test reads it only after TearDown has joined the thread.
        device_saw_eof_ = true;
        return;
      }
      if (auto resp = respond(req)) base::IgnoreError(protocol::Write(*device_, *resp));
      base::Bytes rest(16);
      // Keeps the device end open and reading until the console closes, so a silent device looks
      // like a slow one and not like a closed connection.
      while (device_->Read(rest)) {
      }
    });
  }
  // The default limit of 0 suits a restart; a journal tail needs a limit from 1 to 500, or value()
  // is called on an error.
  Request Fresh(std::string_view action = kActionRestart, uint16_t limit = 0) {
    return NewRequest(action, "nginx.service", limit, 30s).value();
  }

  std::unique_ptr<base::Conn> console_, device_;
  std::jthread device_thread_;
  bool device_saw_eof_ = false;
};

// A minimal answer that Call accepts. It echoes the request's identifier, and each test then
// spoils or fills the fields it is about.
Response Answer(const Request& req) {
  Response r;
  r.Version = kVersion;
  r.RequestID = req.RequestID;
  r.OK = true;
  return r;
}

TEST_F(CallTest, OutputUpToTheLimitIsAcceptedOneByteMoreIsNot) {
  for (size_t extra : {size_t{0}, size_t{1}}) {
    SetUp();
    Device([extra](const Request& req) {
      Response r = Answer(req);
      r.Stdout = std::string(40000, 'o');
      // 40,000 + 9,152 is 49,152, exactly kMaxOutput, so extra = 1 goes over by one byte. Neither
      // stream is over the limit alone, which shows that the sum is what counts.
      r.Stderr = std::string(9152 + extra, 'e');
      return r;
    });
    auto resp = Call(base::Context::Background(), *console_, Fresh());
    if (extra == 0) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->Stdout.size() + resp->Stderr.size(), kMaxOutput);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), "invalid privileged action response");
      // An answer that breaks the protocol must not pass for an action that failed on the device.
      EXPECT_FALSE(base::As<RemoteError>(resp.error()));
    }
    // Closing first ends the device's read loop; without it the join in TearDown would wait on a
    // thread that is still reading.
    ASSERT_TRUE(console_->Close());
    TearDown();
  }
}

TEST_F(CallTest, AnswersForAnotherRequestOrVersionAreRefused) {
  for (int which = 0; which < 2; which++) {
    SetUp();
    Device([which](const Request& req) {
      Response r = Answer(req);
      // Still 32 hexadecimal digits, so only the mismatch with the request can be the reason for
      // the refusal.
      if (which == 0) r.RequestID = std::string(32, 'f');
      if (which == 1) r.Version = 2;
      return r;
    });
    auto resp = Call(base::Context::Background(), *console_, Fresh());
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), "invalid privileged action response");
    ASSERT_TRUE(console_->Close());
    TearDown();
  }
}

TEST_F(CallTest, AFailedActionReturnsTheResponseInItsError) {
  struct Case {
    std::string stderr_text;
    std::string want;
  };
  // The first case shows the trimming: the two leading spaces and the newline are gone from the
  // message. The second shows that empty standard error leaves out the colon as well.
  for (const Case& c : {Case{"  unit failed to start\n", "privileged action failed (restart-failed): "
                                                           "unit failed to start"},
                        Case{"", "privileged action failed (restart-failed)"}}) {
    SetUp();
    // Capturing c by reference works because TearDown joins the thread before the loop moves to
    // the next case.
    Device([&c](const Request& req) {
      Response r = Answer(req);
      r.OK = false;
      r.Code = "restart-failed";
      r.ExitCode = 5;
      r.Stdout = "out";
      r.Stderr = c.stderr_text;
      return r;
    });
    auto resp = Call(base::Context::Background(), *console_, Fresh());
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), c.want);
    auto remote = base::As<RemoteError>(resp.error());
    ASSERT_TRUE(remote);
    // The exit code and standard output are not in the message, so the attached response is the
    // only way to reach them.
    EXPECT_EQ(remote->response.ExitCode, 5);
    EXPECT_EQ(remote->response.Stdout, "out");
    ASSERT_TRUE(console_->Close());
    TearDown();
  }
}

TEST_F(CallTest, AnInvalidRequestSendsNothing) {
  Device([](const Request& req) { return Answer(req); });
  Request req = Fresh();
  // Spoiled after NewRequest, which would have refused this name itself.
  req.Resource = "nginx";
  auto resp = Call(base::Context::Background(), *console_, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "invalid privileged action or resource");
  ASSERT_TRUE(console_->Close());
  TearDown();
  // The device's first read failed once the console closed, which shows that no whole frame had
  // arrived.
  EXPECT_TRUE(device_saw_eof_);
}

TEST_F(CallTest, TheContextDeadlineEndsASilentDevice) {
  Device([](const Request&) { return std::nullopt; });
  // The request itself is valid for 30 s, so the 300 ms of the context are what ends the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto resp = Call(ctx, *console_, Fresh(kActionJournalTail, 10));
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().Message();
  ASSERT_TRUE(console_->Close());
}

}  // namespace
}  // namespace quarrix::privileged
