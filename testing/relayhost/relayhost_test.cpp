// register-route.py, run as the orchestration script runs it ("python3 -c"
// with the request on standard input), and the test relay admitting each
// side by its registered token digest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/network/relay.h"

namespace quarrix::testing {
namespace {

// Gives the SHA-256 of s as 64 hex digits, the form in which a registration names a token; the
// token itself goes only to the relay, in Status.
std::string Digest(std::string_view s) {
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(s));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

// Prefers the system interpreter by absolute path; the bare name is the fallback, which env looks
// up in PATH when Register runs it.
std::string Python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

class RelayHostTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so members may be unset by
  // then.
  void SetUp() override {
    const char* src = std::getenv("QUARRIX_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::ifstream in(std::string(src) + "/testing/relayhost/register-route.py");
    std::ostringstream text;
    text << in.rdbuf();
    script_ = text.str();
    ASSERT_FALSE(script_.empty());
    // Process id and test name keep tests that run side by side apart. A folder left by an earlier
    // process with the same id is removed first, since old route files would change what the relay
    // admits.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarrix-relayhost-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The relay reads the same routes folder that Register hands the script, so a registration
    // reaches it through the file system alone.
    auto relay = Relay::Start({.routes_dir = (dir_ / "routes").string()});
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
    // curl takes its trusted CA from a file, so the relay's certificate authority is written out
    // for Status to pass as --cacert.
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "ca.pem").string(), base::AsBytes(relay_->CAPEM())));
  }
  // The relay stops before the folder it serves routes from is deleted; relay_ is null when SetUp
  // failed early.
  void TearDown() override {
    if (relay_) relay_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Exit status of register-route.py given this request.
  int Register(const std::string& request) {
    // The process holds only a pointer to this reader, so it is declared first and outlives proc.
    base::BufferReader in(base::ToBytes(request));
    // env sets the variable for the child alone and then runs Python. The script travels as one
    // argument with no shell between, so its quotes and newlines need no escaping.
    auto proc = base::Process::Start(
        base::Context::Background(),
        {.Path = "env",
         .Args = {"QUARRIX_RELAY_ROUTES=" + (dir_ / "routes").string(), Python(), "-c", script_},
         .Stdin = &in});
    EXPECT_TRUE(proc);
    if (!proc) return -1;
    // Wait's error is dropped because a refusal is an expected outcome here; callers compare the
    // exit code. The -1 above, for a process that never started, matches neither 0 nor 1.
    base::IgnoreError(proc->Wait());
    return proc->ExitCode();
  }

  // The relay's status for a presence request (the admin's) or an agent's
  // connect attempt with this token.
  std::string Status(const std::string& route, const std::string& token, const char* role) {
    // With the body sent to /dev/null, the status code is all curl prints. A 403 is an ordinary
    // result without --fail, and a transfer that got no reply prints 000, which equals no status
    // expected below.
    base::BufferWriter out;
    std::vector<std::string> args = {
        "--silent", "--output", "/dev/null", "--write-out", "%{http_code}", "--cacert",
        (dir_ / "ca.pem").string(), "-H", "Authorization: Bearer " + token, "-H",
        "X-Quarrix-Route: " + route, "-H", std::string("X-Quarrix-Role: ") + role,
        "https://127.0.0.1:" + std::to_string(relay_->Port()) + "/v1/presence"};
    auto proc = base::Process::Start(base::Context::Background(),
                                     {.Path = "curl", .Args = args, .Stdout = &out});
    EXPECT_TRUE(proc);
    if (!proc) return "";
    base::IgnoreError(proc->Wait());
    return std::string(base::AsString(out.Data()));
  }

  std::string script_;
  std::filesystem::path dir_;
  std::unique_ptr<Relay> relay_;
};

// Follows one route from unknown to registered, then varies token, role and route one at a time to
// show that all three must match.
TEST_F(RelayHostTest, RegisteredDigestsAdmitEachSide) {
  const std::string route = "route-abcdefghijklmnop";
  const std::string request = base::Sprintf(
      R"({"route_id": "%s", "admin_token_sha256": "%s", "agent_token_sha256": "%s"})", route,
      Digest("admin-secret"), Digest("agent-secret"));
  EXPECT_EQ(Status(route, "admin-secret", "admin"), "403");  // not yet registered
  ASSERT_EQ(Register(request), 0);
  EXPECT_EQ(Register(request), 0);  // the same again: a rerun of approve
  EXPECT_EQ(Status(route, "admin-secret", "admin"), "200");
  EXPECT_EQ(Status(route, "agent-secret", "admin"), "403");  // each side its own token
  EXPECT_EQ(Status(route, "nope", "admin"), "403");
  EXPECT_EQ(Status("route-other-abcdefgh", "admin-secret", "admin"), "403");
  // The relay keeps digests only.
  std::ifstream in((dir_ / "routes" / (route + ".json")).string());
  // Both tokens contain the word "secret", so a single search of the stored file covers the two of
  // them.
  std::ostringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str().find("secret"), std::string::npos);
}

TEST_F(RelayHostTest, RefusedRegistrations) {
  const std::string route = "route-abcdefghijklmnop";
  const auto req = [&](const std::string& r, const std::string& admin, const std::string& agent) {
    return base::Sprintf(
        R"({"route_id": "%s", "admin_token_sha256": "%s", "agent_token_sha256": "%s"})", r, admin,
        agent);
  };
  // This valid registration is the baseline: the first case below collides with it, and the
  // closing checks expect it unchanged.
  ASSERT_EQ(Register(req(route, Digest("a"), Digest("b"))), 0);
  struct Case {
    const char* what;
    std::string request;
  };
  // Apart from the plain non-JSON text, each request departs from a valid one in a single respect,
  // so the refusal can be pinned on it. The bad digest and the extra member use a route not yet
  // taken; on the registered one they could be refused for the collision instead.
  const std::vector<Case> cases = {
      {"route taken by other tokens", req(route, Digest("a"), Digest("c"))},
      {"route with a slash", req("../../etc/passwd-abcdef", Digest("a"), Digest("b"))},
      {"short route", req("short", Digest("a"), Digest("b"))},
      {"upper-case digest", req("route-zyxwvutsrqponml", std::string(64, 'A'), Digest("b"))},
      {"extra member", R"({"route_id": "route-zyxwvutsrqponml", "admin_token_sha256": ")" +
                           Digest("a") + R"(", "agent_token_sha256": ")" + Digest("b") +
                           R"(", "token": "x"})"},
      {"not JSON", "route"},
  };
  for (const auto& c : cases) EXPECT_EQ(Register(c.request), 1) << c.what;
  EXPECT_EQ(Status(route, "a", "admin"), "200");  // the first registration stands
  // Counts every entry in the folder, so a refused request may leave neither a route file nor a
  // temporary one behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "routes"),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace quarrix::testing
