// The endpoint's command line, one process per call as the installer runs
// it, paired against the console's own pairing code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/codec/codec.h"
#include "internal/identity/types.h"
#include "internal/pairing/files.h"
#include "internal/pairing/pairing.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/eventually.h"
#include "testing/network/relay.h"

namespace quarrix::testing {
namespace {

// The hex text is passed unchanged as the value of --expected-admin-sha256.
std::string HexDigest(base::ByteView data) {
  const auto d = tls::cryptoutil::Sha256(data);
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

// Each test gets its own folder, a console identity held in memory and an endpoint already
// initialised as web-01. Each call is a process of its own, so whatever one step leaves for the
// next has to be on disk.
class EndpointCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side apart. A folder left
    // over under the same name has to go first, because init refuses to replace an identity.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarrix-endpointcli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::permissions(dir_ / "state", std::filesystem::perms::owner_all);
    auto admin = identity::Generate("console", identity::kRoleAdmin, "fleet",
                                    std::chrono::hours(24), identity::kZeroTime);
    ASSERT_TRUE(admin) << admin.error().Message();
    admin_ = std::move(*admin);
    ASSERT_EQ(Call({"init", "--subject", "web-01", "--namespace", "fleet"}).first, 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Exit status and standard output of one call with the state flags.
  std::pair<int, std::string> Call(std::vector<std::string> args) {
    // The three flags go on first and their values are slotted in from the back. After the first
    // insert the tail is --state FILE --key-dir --key-store, after the second --state FILE
    // --key-dir DIR --key-store, and the last push adds file. The offsets count from the end, so
    // they hold for any number of caller's arguments.
    for (const char* f : {"--state", "--key-dir", "--key-store"}) args.push_back(f);
    args.insert(args.end() - 2, Path("state/state.json"));
    args.insert(args.end() - 1, Path("state/keys"));
    args.push_back("file");
    base::BufferWriter out;
    auto proc = base::Process::Start(base::Context::Background(),
                                     {.Path = QUARRIX_ENDPOINTCLI, .Args = args, .Stdout = &out});
    // ASSERT_TRUE would not compile in a function that returns a value. The failure is recorded
    // instead, and -1 matches neither the 0 nor the 1 that the tests expect.
    EXPECT_TRUE(proc) << proc.error().Message();
    if (!proc) return {-1, ""};
    // A refusal is an expected outcome here, so the exit code is what counts, not the result of
    // Wait.
    base::IgnoreError(proc->Wait());
    return {proc->ExitCode(), std::string(base::AsString(out.Data()))};
  }

  base::Bytes Read(const std::string& name) {
    // The limit is 1 MiB (1 << 20 = 1048576 bytes). An unreadable file fails the test without
    // ending it and yields empty bytes.
    auto b = base::ReadFileLimited(Path(name), {.limit = 1 << 20, .require_private = false});
    EXPECT_TRUE(b) << name;
    return b ? *b : base::Bytes{};
  }

  std::filesystem::path dir_;
  std::pair<identity::Bundle, identity::Secrets> admin_;
};

// The messages follow one another as bundle, request, response, confirmation and receipt. Each
// step takes what the other side wrote before it, so the order can't change.
TEST_F(EndpointCLITest, PairsWithTheConsoleAcrossProcesses) {
  auto [code, shown] = Call({"identity", "show"});
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(shown.starts_with("subject=web-01 instance=")) << shown;

  ASSERT_EQ(Call({"identity", "export", "--out", Path("agent-bundle.cbor"), "--quiet"}).first, 0);
  ASSERT_EQ(Call({"relay-credential", "ensure", "--ref", "relay-token-v1", "--hash-out",
                  Path("agent-token.sha256"), "--quiet"})
                .first,
            0);
  const base::Bytes token_digest = Read("agent-token.sha256");
  // Asked again for the same ref but with another output file: equal digests show that the token
  // outlived the first process.
  ASSERT_EQ(Call({"relay-credential", "ensure", "--ref", "relay-token-v1", "--hash-out",
                  Path("again.sha256")})
                .first,
            0);
  EXPECT_EQ(Read("again.sha256"), token_digest);  // kept, not remade

  auto agent = identity::DecodeBundle(Read("agent-bundle.cbor"), base::WallClock::now());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto request = pairing::NewRequest(identity::kZeroTime, admin_.first, admin_.second, *agent);
  ASSERT_TRUE(request);
  ASSERT_TRUE(pairing::WriteMessageFile(Path("request.cbor"), *request));
  const std::string admin_digest = HexDigest(*codec::Marshal(admin_.first));

  // Another console's digest is refused before anything is written.
  EXPECT_EQ(Call({"pairing", "accept", "--expected-admin-sha256", std::string(64, '0'),
                  "--request", Path("request.cbor"), "--out", Path("response.cbor")})
                .first,
            1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "response.cbor"));

  // The same request file is used again, so the refusal above must not have used it up.
  ASSERT_EQ(Call({"pairing", "accept", "--expected-admin-sha256", admin_digest, "--request",
                  Path("request.cbor"), "--out", Path("response.cbor"), "--allow-owner-account",
                  "root", "--allow-shell", "--allow-file-root", "/var/lib/quarrix-agent/files",
                  "--allow-tcp-target", "127.0.0.1:22"})
                .first,
            0);
  auto response = pairing::ReadMessageFile<pairing::Response>(Path("response.cbor"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Permissions.OwnerAccount, "root");
  EXPECT_EQ(response->Permissions.TCPTargets, std::vector<std::string>{"127.0.0.1:22"});
  auto confirmed = pairing::Confirm(identity::kZeroTime, *request, *response, admin_.second);
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  ASSERT_TRUE(pairing::WriteMessageFile(Path("confirmation.cbor"), confirmed->confirmation));

  ASSERT_EQ(Call({"pairing", "finalize", "--request", Path("request.cbor"), "--response",
                  Path("response.cbor"), "--confirmation", Path("confirmation.cbor"), "--out",
                  Path("receipt.cbor")})
                .first,
            0);
  auto receipt = pairing::ReadMessageFile<pairing::Receipt>(Path("receipt.cbor"));
  ASSERT_TRUE(receipt);
  auto record = pairing::Complete(identity::kZeroTime, *request, *response,
                                  confirmed->confirmation, *receipt);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->Status, "paired");
  // This is the endpoint's lasting half of the pairing, and the file that serve needs in the next
  // test.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state" / "paired-admin.cbor"));
}

TEST_F(EndpointCLITest, ServeWaitsOnTheRelayRouteWithItsCredential) {
  ASSERT_EQ(Call({"relay-credential", "ensure", "--ref", "relay-token-v1", "--hash-out",
                  Path("agent-token.sha256")})
                .first,
            0);
  // serve needs the console it paired with.
  ASSERT_TRUE(base::WriteFileAtomic(Path("state/paired-admin.cbor"),
                                    *codec::Marshal(admin_.first)));
  // The file is named relay-credential- plus the ref. The relay is given the token itself, since
  // that is what the endpoint sends as its bearer.
  auto token = base::ReadFileLimited(Path("state/relay-credential-relay-token-v1"),
                                     {.limit = 1024});
  ASSERT_TRUE(token);
  const std::string route = "route-0123456789abcdef";
  auto relay = Relay::Start({.tokens = {{route, std::string(base::AsString(*token))}}});
  ASSERT_TRUE(relay) << relay.error().Message();
  ASSERT_TRUE(base::WriteFileAtomic(Path("relay-ca.pem"), base::AsBytes((*relay)->CAPEM())));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // env takes the NAME=value words first and runs the rest as a command, which sets the relay's
  // address and the route for this process alone.
  std::vector<std::string> args = {
      "QUARRIX_RELAY_URL=" + (*relay)->URL(), "QUARRIX_ROUTE_ID=" + route, QUARRIX_ENDPOINTCLI,
      "serve", "--owner-account", "root", "--state", Path("state/state.json"), "--key-dir",
      Path("state/keys"), "--key-store", "file", "--relay-ca", Path("relay-ca.pem")};
  auto serve = base::Process::Start(ctx, {.Path = "env", .Args = args});
  ASSERT_TRUE(serve);
  // Role, route and token must all match within one recorded upgrade; matches spread over several
  // don't count.
  const bool waiting = Eventually([&] {
    for (const auto& u : (*relay)->Upgrades()) {
      if (u.role == "agent" && u.route == route &&
          u.authorization == "Bearer " + std::string(base::AsString(*token))) {
        return true;
      }
    }
    return false;
  });
  // serve is expected to keep running, so it is cancelled before Wait, which could otherwise
  // block. The result is checked last, so that a failure still stops both the process and the
  // relay.
  cancel();
  base::IgnoreError(serve->Wait());
  (*relay)->Stop();
  EXPECT_TRUE(waiting);
}

TEST_F(EndpointCLITest, RefusesWhatTheInstallerMustNotGet) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"unknown command", {"identity", "replace"}},
      {"finalize without files", {"pairing", "finalize", "--request", "/nonexistent"}},
      {"flag twice", {"identity", "export", "--out", "/tmp/a", "--out", "/tmp/b"}},
      {"flag without value", {"identity", "export", "--out"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.args).first, 1) << c.what;
  }
  // A second identity is never made over the first.
  EXPECT_EQ(Call({"init", "--subject", "other", "--namespace", "fleet"}).first, 1);
  // The refused init must also leave the first identity as it was. The space that ends the prefix
  // keeps a longer subject such as web-011 from matching.
  EXPECT_TRUE(Call({"identity", "show"}).second.starts_with("subject=web-01 "));
}

}  // namespace
}  // namespace quarrix::testing
