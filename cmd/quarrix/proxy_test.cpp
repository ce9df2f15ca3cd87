/*
 * Tests the proxy command at three levels: the argument parser alone, the checks against
 * configuration files written by a fixture, and the built program run as a child process. The
 * middle test changes the files step by step and reuses the binding computed at the start, so the
 * order of its steps matters. None of the tests opens a connection to a device.
 */
#include "cmd/quarrix/proxy.h"

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/ownerssh/test_support.h"

namespace quarrix::cli {
namespace {

using ownerssh::testing::Fixture;

TEST(ProxyTest, Arguments) {
  // The options come in another order than in the usage text, since the parser takes them in any
  // order.
  auto ok = ParseProxyArgs({"i", "--binding", "b", "--config", "/c", "--ssh-alias", "web"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Instance, "i");
  EXPECT_EQ(ok->Config, "/c");
  EXPECT_EQ(ok->Binding, "b");
  EXPECT_EQ(ok->Alias, "web");
  // In turn: nothing at all, a missing option, a repeated one, an unknown one and an empty value.
  // The last three have the right count of seven, so they get past the length check and test the
  // later ones.
  const std::vector<std::string> bad[] = {
      {},
      {"i", "--config", "/c", "--binding", "b"},
      {"i", "--config", "/c", "--config", "/d", "--ssh-alias", "web"},
      {"i", "--config", "/c", "--binding", "b", "--alias", "web"},
      {"i", "--config", "", "--binding", "b", "--ssh-alias", "web"},
  };
  for (const auto& args : bad) EXPECT_FALSE(ParseProxyArgs(args));
}

// The proxy goes ahead only for the binding the name was rendered with and
// for the device's own names.
TEST(ProxyTest, Checks) {
  // Two devices are needed so that a name can be valid in the file and still belong to the wrong
  // one.
  Fixture f(2);
  f.Config.NativeSSHAliases[f.Devices[0].Instance()] = {.Current = "web", .History = {"old"}};
  f.Config.NativeSSHAliases[f.Devices[1].Instance()] = {.Current = "other"};
  f.Write();
  const std::string instance = f.Devices[0].Instance();
  // The binding is computed from the files on disk, so they must be written first.
  const std::string binding = ownerssh::Binding(f.ConfigPath, instance).value();
  struct Case {
    std::string name, alias, binding;
    std::string want;  // empty: accepted
  };
  // Each refused case has one wrong value: "other" comes with the right binding, and the binding
  // of 64 zeros comes with a valid name. The exact message then shows which check refused it.
  const Case cases[] = {
      {"current name", "web", binding, ""},
      {"earlier name", "old", binding, ""},
      {"another device's name", "other", binding,
       "SSH name \"other\" does not belong to this device"},
      {"another binding", "web", std::string(64, '0'),
       "this SSH name was made for another device configuration; prepare native SSH access again "
       "in the Quarrix console"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckProxy(
        {.Instance = instance, .Config = f.ConfigPath, .Binding = c.binding, .Alias = c.alias});
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
  // A changed pairing moves the binding: the old one is refused.
  f.PairingOf(0).Permissions.Diagnostic = true;
  f.Write();
  auto st = CheckProxy(
      {.Instance = instance, .Config = f.ConfigPath, .Binding = binding, .Alias = "web"});
  ASSERT_FALSE(st);
  // A device no longer eligible gets its reason.
  f.Config.Connections[0].OwnerEnabled = false;
  ASSERT_TRUE(f.WriteConfig());
  st = CheckProxy(
      {.Instance = instance, .Config = f.ConfigPath, .Binding = binding, .Alias = "web"});
  ASSERT_FALSE(st);
  // The binding passed in is already out of date from the step before, yet the message gives the
  // eligibility reason. That shows eligibility is decided before the bindings are compared.
  EXPECT_EQ(st.error().Message(), "owner_disabled: Owner access for Vibecoding is disabled");
}

// The program itself: one line on standard error and status 1.
TEST(ProxyTest, RefusalsAreOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"ssh-name-removed", "web"},
       "quarrix: SSH name \"web\" was removed; this device has another name in the Quarrix "
       "console\n"},
      {{"ssh-proxy", "i"},
       "quarrix: usage: quarrix ssh-proxy <instance> --config <path> --binding <hex> --ssh-alias "
       "<name>\n"},
      {{"ssh-proxy", "i", "--config", "/nonexistent/config.json", "--binding", "b", "--ssh-alias",
        "web"},
       ""},
  };
  // The first two cases end before the device client starts; the third gets as far as loading a
  // file that does not exist.
  for (const auto& c : cases) {
    base::BufferWriter out, err;
    auto proc = base::Process::Start(
        base::Context::Background(),
        base::Command{.Path = QUARRIX_CLI_BINARY, .Args = c.args, .Stdout = &out, .Stderr = &err});
    ASSERT_TRUE(proc);
    const base::Status st = proc->Wait();
    EXPECT_EQ(proc->ExitCode(), 1);
    const std::string text(err.Data().begin(), err.Data().end());
    // An empty want leaves the wording open, and the checks below still hold the output to one
    // line.
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want);
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // Standard output carries the SSH byte stream, so a refusal must put nothing there.
    EXPECT_TRUE(out.Data().empty());
  }
}

}  // namespace
}  // namespace quarrix::cli
