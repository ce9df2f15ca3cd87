/*
 * Runs the Python mailbox client as a child process against an EnrollMailbox in this one and
 * checks both ends. A test lists its steps, Client writes them to a JSON file and builds the
 * command, and Run returns one line per step. Statuses gives what the server logged, one entry per
 * request, so a retry shows as an extra entry. The two must be read together: the lines tell how a
 * step ended, the statuses how many requests it took.
 */
#include "testing/enrollmailbox/enrollmailbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/eventually.h"

namespace quarrix::testing {
namespace {

// It has to be 32 lower-case hex digits, or the mailbox answers 404 before it looks at the token.
constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAgent = "agent-token-agent-token-agent-token";
constexpr std::string_view kAdmin = "admin-token-admin-token-admin-token";

std::string Digest(std::string_view s) {
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(s));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

// Bodies travel as hex in the steps file and come back as hex in the client's lines, so any bytes
// fit in a JSON string and on one line.
std::string Hex(std::string_view s) { return base::HexEncode(base::AsBytes(s)); }

// The system's interpreter when there is one: a version manager's shim
// costs a second per start.
std::string Python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One step of the orchestration script's mailbox client.
struct Step {
  // The token defaults to the admin's, so a step for the device's side has to name kAgent. The
  // default expiry is filled in by Client when the step is written out, not when it is declared.
  std::string op, name;
  std::string_view token = kAdmin;
  bool waiting = false;
  std::string body;  // put
  std::string path;  // fetch
  int64_t expires_at = 0;  // 0: an hour from now
};

class EnrollMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("QUARRIX_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    source_ = src;
    root_ = std::filesystem::temp_directory_path() /
            ("quarrix-mailbox-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / std::string(kID));
    WriteRecord(Now() + 3600);
    ASSERT_TRUE(base::WriteFileAtomic((root_ / std::string(kID) / "kit.tar.gz").string(),
                                      base::AsBytes(std::string_view("kit bytes"))));
    auto box = EnrollMailbox::Start({.root = root_.string()});
    ASSERT_TRUE(box) << box.error().Message();
    box_ = std::move(*box);
    ca_ = (root_ / "ca.pem").string();
    ASSERT_TRUE(base::WriteFileAtomic(ca_, base::AsBytes(box_->CAPEM())));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when box_ may still be null.
    // The server stops before its folder is removed.
    if (box_) box_->Stop();
    std::filesystem::remove_all(root_);
  }

  // The mailbox reads this record afresh for each request, so a test can move the expiry while the
  // server runs.
  void WriteRecord(int64_t expires_at) {
    const std::string record = base::Sprintf(
        R"({"expires_at": %d, "agent_sha256": "%s", "admin_sha256": "%s"})", expires_at,
        Digest(kAgent), Digest(kAdmin));
    ASSERT_TRUE(base::WriteFileAtomic((root_ / std::string(kID) / "mailbox.json").string(),
                                      base::AsBytes(record)));
  }

  std::string URL() const { return box_->URL() + "/" + std::string(kID); }

  base::Command Client(const std::vector<Step>& steps) {
    std::string json = "[";
    for (const Step& s : steps) {
      if (json.size() > 1) json += ",";
      // Values go in without JSON escaping, so names, tokens and paths must hold no quotes or
      // backslashes.
      json += base::Sprintf(
          R"({"op":"%s","url":"%s","token":"%s","expires_at":%d,"name":"%s","waiting":%s,)"
          R"("hex":"%s","path":"%s"})",
          s.op, URL(), s.token, s.expires_at ? s.expires_at : Now() + 3600, s.name,
          s.waiting ? "true" : "false", Hex(s.body), s.path);
    }
    json += "]";
    // Each run gets its own file, because one client may still be working through its steps when
    // the next is started.
    const std::string steps_file = (root_ / base::Sprintf("steps-%d.json", ++runs_)).string();
    EXPECT_TRUE(base::WriteFileAtomic(steps_file, base::AsBytes(json)));
    // The proxy variables are dropped so that requests go straight to loopback. SSL_CERT_FILE
    // names the test authority, and SSL_CERT_DIR is removed so that it adds no others.
    return base::Command{
        .Path = "env",
        .Args = {"-u", "https_proxy", "-u", "HTTPS_PROXY", "-u", "all_proxy", "-u", "ALL_PROXY",
                 "-u", "SSL_CERT_DIR", "SSL_CERT_FILE=" + ca_, Python(),
                 source_ + "/testing/enrollmailbox/mailbox_client.py",
                 source_ + "/internal/opsbootstrap/scripts/linux.py", steps_file}};
  }

  // The client's line per step, without the time it took.
  std::vector<std::string> Run(const std::vector<Step>& steps) {
    base::BufferWriter out;
    base::Command cmd = Client(steps);
    cmd.Stdout = &out;
    auto proc = base::Process::Start(base::Context::Background(), std::move(cmd));
    EXPECT_TRUE(proc) << proc.error().Message();
    if (!proc) return {};
    // A refused step is reported as a line and doesn't fail the client, so even runs full of
    // refusals must exit cleanly.
    EXPECT_TRUE(proc->Wait());
    return Lines(out);
  }

  static std::vector<std::string> Lines(const base::BufferWriter& out) {
    std::vector<std::string> lines;
    std::istringstream in(std::string(base::AsString(out.Data())));
    for (std::string line; std::getline(in, line);) {
      // Cuts at the last space, where the time begins: "ok 726571 0.01" becomes "ok 726571" and
      // "ok 0.01" becomes "ok".
      lines.push_back(line.substr(0, line.rfind(' ')));
    }
    return lines;
  }

  std::vector<int> Statuses() const {
    std::vector<int> s;
    for (const auto& r : box_->Requests()) s.push_back(r.status);
    return s;
  }

  std::string source_;
  std::filesystem::path root_;
  std::string ca_;
  std::unique_ptr<EnrollMailbox> box_;
  int runs_ = 0;
};

TEST_F(EnrollMailboxTest, EachSidePutsItsNamesAndReadsTheOthers) {
  // One byte over the limit, 131073, must answer 413; the last case puts exactly 131072 and must
  // be stored.
  const std::string big(kMailboxBodyMax + 1, 'b');
  struct Case {
    Step step;
    std::string want;
    int status;
  };
  // The order matters. The first put creates what the next steps read and collide with, and
  // response.cbor must still be absent for its 404 and, after the 413, for the closing 201.
  const std::vector<Case> cases = {
      {{.op = "put", .name = "request.cbor", .body = "req"}, "ok", 201},
      {{.op = "get", .name = "request.cbor", .token = kAgent}, "ok " + Hex("req"), 200},
      {{.op = "put", .name = "request.cbor", .body = "req"}, "ok", 200},  // same bytes again
      {{.op = "put", .name = "request.cbor", .body = "other"},
       "fail mailbox PUT request.cbor: HTTP 409", 409},
      {{.op = "put", .name = "request.cbor", .token = kAgent, .body = "x"},
       "fail mailbox PUT request.cbor: HTTP 403", 403},
      {{.op = "get", .name = "request.cbor"}, "fail mailbox GET request.cbor: HTTP 403", 403},
      {{.op = "get", .name = "kit.tar.gz", .token = kAgent}, "ok " + Hex("kit bytes"), 200},
      {{.op = "get", .name = "kit.tar.gz"}, "fail mailbox GET kit.tar.gz: HTTP 403", 403},
      {{.op = "put", .name = "kit.tar.gz", .token = kAgent, .body = "x"},
       "fail mailbox PUT kit.tar.gz: HTTP 403", 403},
      {{.op = "get", .name = "response.cbor", .token = "wrong-token"},
       "fail mailbox GET response.cbor: HTTP 401", 401},
      {{.op = "get", .name = "response.cbor"}, "fail mailbox GET response.cbor: HTTP 404", 404},
      {{.op = "get", .name = "config.json"}, "fail mailbox GET config.json: HTTP 404", 404},
      {{.op = "put", .name = "response.cbor", .token = kAgent, .body = big},
       "fail mailbox PUT response.cbor: HTTP 413", 413},
      {{.op = "put", .name = "response.cbor", .token = kAgent,
        .body = std::string(kMailboxBodyMax, 'r')},
       "ok", 201},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back(c.step);
  const auto lines = Run(steps);
  ASSERT_EQ(lines.size(), cases.size());
  // Every refusal is final: one request per step.
  const auto statuses = Statuses();
  // Fatal, since the loop below indexes both lists by case; a retried step would make this one
  // longer.
  ASSERT_EQ(statuses.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], cases[i].want) << i;
    EXPECT_EQ(statuses[i], cases[i].status) << i;
  }
  // The device's side was stored where the relay host keeps it.
  auto stored = base::ReadFileLimited((root_ / std::string(kID) / "request.cbor").string(),
                                      {.limit = 16, .require_private = false});
  ASSERT_TRUE(stored);
  EXPECT_EQ(base::AsString(*stored), "req");
}

TEST_F(EnrollMailboxTest, GatewayBurstIsRetriedEveryTwoSeconds) {
  box_->SetKnobs({.burst = 3});
  const auto lines = Run({{.op = "get", .name = "kit.tar.gz", .token = kAgent}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ok " + Hex("kit bytes"));
  // One step took four requests, three for the burst and one that got the kit.
  EXPECT_EQ(Statuses(), (std::vector<int>{502, 503, 504, 200}));
}

TEST_F(EnrollMailboxTest, WaitingGetEndsWhenTheOtherSidePuts) {
  base::BufferWriter out;
  base::Command cmd = Client({{.op = "get", .name = "agent-bundle.cbor", .waiting = true}});
  cmd.Stdout = &out;
  auto proc = base::Process::Start(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(proc);
  // The put must come after the client has asked at least once. Otherwise the file might already
  // be there and nothing would have been waited for.
  ASSERT_TRUE(Eventually([&] { return !Statuses().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(Statuses()[0], 404);
  // A second client puts with the agent's token while the first, holding the admin's, is still
  // asking.
  EXPECT_EQ(Run({{.op = "put", .name = "agent-bundle.cbor", .token = kAgent, .body = "bundle"}}),
            std::vector<std::string>{"ok"});
  ASSERT_TRUE(proc->Wait());
  EXPECT_EQ(Lines(out), std::vector<std::string>{"ok " + Hex("bundle")});
}

TEST_F(EnrollMailboxTest, ClientStopsAtTheInvitationsExpiry) {
  // 404 for ever, a stall and a gateway that keeps failing all end at the
  // invitation's expiry, a few seconds away.
  struct Case {
    const char* what;
    MailboxKnobs knobs;
    bool waiting;
  };
  // The mailbox's own record runs for an hour, so no 410 can end these steps; the client has to
  // stop by the expiry in its step. A burst of 1000 is meant to outlast those three seconds.
  const std::vector<Case> cases = {
      {"missing for ever", {.missing = {"receipt.cbor"}}, true},
      {"stalled", {.stall = true}, false},
      {"gateway failing", {.burst = 1000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    box_->SetKnobs(c.knobs);
    const auto lines = Run({{.op = "get", .name = "receipt.cbor", .waiting = c.waiting,
                             .expires_at = Now() + 3}});
    // Frees a handler that is still stalled before the next SetKnobs arms the stall again.
    box_->Release();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, as the rest depends on which of the three failures was met.
    EXPECT_TRUE(lines[0].starts_with("fail mailbox GET receipt.cbor: ")) << lines[0];
  }
}

TEST_F(EnrollMailboxTest, ChangedArtifactIsRefused) {
  box_->SetKnobs({.changed = {"response.cbor"}});
  const std::string saved = (root_ / "response.cbor").string();
  // The first fetch gets "resp" and saves it. The second gets "resp~changed 1" and must be
  // refused, with the saved copy left as it was.
  const auto lines = Run({
      {.op = "put", .name = "response.cbor", .token = kAgent, .body = "resp"},
      {.op = "fetch", .name = "response.cbor", .path = saved},
      {.op = "fetch", .name = "response.cbor", .path = saved},
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"ok", "ok",
                                             "fail response.cbor changed in the mailbox"}));
  auto kept = base::ReadFileLimited(saved, {.limit = 16});
  ASSERT_TRUE(kept);
  EXPECT_EQ(base::AsString(*kept), "resp");
}

TEST_F(EnrollMailboxTest, RedirectExpiryAndStrangersAreFinal) {
  box_->SetKnobs({.redirect = true});
  EXPECT_EQ(Run({{.op = "get", .name = "kit.tar.gz", .token = kAgent}}),
            std::vector<std::string>{"fail mailbox GET kit.tar.gz: HTTP 302"});
  box_->SetKnobs({});
  // The second before now is already past the expiry, so the same get that would have succeeded
  // answers 410.
  WriteRecord(Now() - 1);
  EXPECT_EQ(Run({{.op = "get", .name = "kit.tar.gz", .token = kAgent}}),
            std::vector<std::string>{"fail mailbox GET kit.tar.gz: HTTP 410"});
  // One entry for each run: the redirect was not followed and neither refusal was tried again.
  EXPECT_EQ(Statuses(), (std::vector<int>{302, 410}));

  // A certificate from another authority is never retried.
  auto other = EnrollMailbox::Start({.root = root_.string()});
  ASSERT_TRUE(other);
  // The client still calls box_, but the authority it now trusts is that of the second mailbox, so
  // the certificate can't be verified.
  ASSERT_TRUE(base::WriteFileAtomic(ca_, base::AsBytes((*other)->CAPEM())));
  EXPECT_EQ(Run({{.op = "get", .name = "kit.tar.gz", .token = kAgent}}),
            std::vector<std::string>{"fail mailbox certificate is not trusted"});
  // Still the two from before: the handshake failed, so no request reached the log.
  EXPECT_EQ(Statuses().size(), 2u);
}

}  // namespace
}  // namespace quarrix::testing
