// Host commands without a device: the argument vector, the capped sink, the
// network-failure judgement and the snapshot's retry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/desktop/host.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/session/dual_identity.h"
#include "internal/transport/yamux/errors.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;

// A script is refused when it is over the limit, blank or holds a NUL, and this comes before the
// platform check: "plan9" with a bad script gets the script message, while "Linux" with a good one
// gets the platform message. The limit is inclusive, so 16384 bytes pass and 16385 fail. Platform
// names match by exact case.
TEST(HostCommand, ArgumentVectors) {
  const std::string script_msg = "invalid command: required, no NUL, maximum 16 KiB";
  struct Case {
    std::string platform;
    std::string script;
    std::string error;  // empty: accepted
  } cases[] = {
      {"linux", std::string(16384, 'x'), ""},
      {"linux", std::string(16385, 'x'), script_msg},
      {"plan9", std::string(16385, 'x'), script_msg},  // the script is judged first
      {"linux", " \t\n ", script_msg},
      {"plan9", std::string("a\0b", 3), script_msg},
      {"Linux", "true", "unsupported target platform"},
      {"WINDOWS", "true", "unsupported target platform"},
      {"darwin", "true", ""},
  };
  // Linux and Darwin share one vector. The script is its third element byte for byte, so a
  // maximum-length script grows by no quoting here.
  for (const Case& c : cases) {
    auto r = hostCommand(c.platform, c.script);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.platform;
      EXPECT_EQ(*r, (std::vector<std::string>{"/bin/sh", "-c", c.script}));
    } else {
      ASSERT_FALSE(r) << c.platform;
      EXPECT_EQ(r.error().Message(), c.error) << c.platform;
    }
  }
  auto w = hostCommand("windows", "Get-Date");
  ASSERT_TRUE(w);
  // This has to be an ASSERT: the lines below index elements 0 and 4, which would be out of range
  // in a shorter vector.
  ASSERT_EQ(w->size(), 5u);
  EXPECT_EQ((*w)[0], "powershell.exe");
  // "Get-Date" is 8 bytes, so 174 is the length of the fixed text in front of it, including the ";
  // " that separates the two. Any edit to that fixed text changes this number.
  EXPECT_EQ((*w)[4].size(), 174u + 8u);
  EXPECT_TRUE((*w)[4].ends_with("; Get-Date"));
  EXPECT_EQ(powerShellQuote("it's"), "'it''s'");
}

// Two blocks offer 400000 bytes to a 262144-byte sink. The first fits whole and leaves room for
// 62144, so the second is cut there and sets the truncated flag.
TEST(HostCommand, OutputKeepsDrainingPastItsCap) {
  hostOutput out;
  const std::string block(200000, 'a');
  for (int i = 0; i < 2; i++) {
    auto n = out.Write(base::AsBytes(block));
    ASSERT_TRUE(n);
    // The count is that of the block offered, not of the bytes kept: the second call returns
    // 200000 although only 62144 are stored. A short count would look like a failed write to a
    // caller that copies a stream.
    EXPECT_EQ(*n, block.size());
  }
  EXPECT_EQ(out.text().size(), kHostOutputLimit);
  EXPECT_TRUE(out.truncated());
  hostOutput exact;
  // Filling the sink to the last byte loses nothing, so the flag stays clear. It means that bytes
  // were dropped, not that the cap was reached.
  ASSERT_TRUE(exact.Write(base::AsBytes(std::string(kHostOutputLimit, 'b'))));
  EXPECT_FALSE(exact.truncated());
}

// Wrapping keeps a network cause visible, but the message text can overrule it: EOF wrapped as
// "read frame" counts, EOF wrapped as "certificate check" does not. The text match is a plain
// substring one, as "port mapping" is refused for the "pin" inside "mapping". The expired flag
// decides the cancel cases: ErrCanceled counts only once the deadline has passed.
TEST(HostCommand, NetworkFailures) {
  const base::Error auth("device authorization revoked");
  struct Case {
    std::string name;
    base::Status err;
    bool expired;
    bool want;
  } cases[] = {
      {"none", base::Ok(), false, false},
      {"eof", base::ErrEOF, false, true},
      {"wrapped eof", base::Wrap(base::ErrUnexpectedEOF, "read frame"), false, true},
      {"errno reset", base::ErrnoError(ECONNRESET), false, true},
      {"errno pipe", base::Wrap(base::ErrnoError(EPIPE), "write"), false, true},
      {"closed", base::ErrClosed, false, true},
      {"deadline", base::ErrContextDeadline, false, true},
      {"i/o timeout", base::ErrDeadlineExceeded, false, true},
      {"cancel before deadline", base::ErrCanceled, false, false},
      {"cancel after deadline", base::ErrCanceled, true, true},
      {"mux reset", transport::yamux::ErrStreamReset, false, true},
      {"mux shutdown", transport::yamux::ErrSessionShutdown, false, true},
      {"mux write timeout", transport::yamux::ErrConnectionWriteTimeout, false, true},
      {"mux keepalive", transport::yamux::ErrKeepAliveTimeout, false, true},
      {"certificate", base::Wrap(base::ErrEOF, "certificate check"), false, false},
      {"permission", base::Error("permission denied"), false, false},
      {"pin in mapping", base::Wrap(base::ErrEOF, "port mapping"), false, false},
      {"plain", base::Error("no route"), false, false},
      {"joined network", base::Join(base::ErrEOF, base::ErrnoError(ECONNRESET)), false, true},
      {"joined with auth", base::Join(base::ErrEOF, auth), false, false},
      {"logical stream of eof", admincore::logicalSessionOpenError(base::ErrEOF), false, true},
      {"logical stream of proof",
       admincore::logicalSessionOpenError(base::Error("dual proof mismatch")), false, false},
      {"wrapped logical stream", base::Wrap(admincore::logicalSessionOpenError(base::ErrEOF), "x"),
       false, false},
  };
  // A joined error counts only if its parts all do: EOF with ECONNRESET is true, EOF with a
  // revoked authorization is false. A logical-stream error is judged by the cause it carries, but
  // only while it is the outermost error; one more Wrap around it turns the EOF case from true to
  // false.
  for (const Case& c : cases) {
    EXPECT_EQ(snapshotNetworkFailure(c.err, c.expired), c.want) << c.name;
  }
  // The cause is found only on an error built by logicalSessionOpenError. The same auth error on
  // its own yields none, which is how the two kinds are told apart.
  EXPECT_TRUE(admincore::LogicalSessionFailureCause(admincore::logicalSessionOpenError(auth)));
  EXPECT_FALSE(admincore::LogicalSessionFailureCause(auth));
}

// Attempts that answer from a script, each one recorded.
struct ScriptedAttempts {
  std::vector<std::function<base::Result<int32_t>(const base::Context&, hostOutput&, hostOutput&)>>
      steps;
  // Gets one entry per call, so its size is also the number of attempts made.
  std::vector<bool> relay_only;
  // The returned function captures this, so the ScriptedAttempts object has to stay alive and in
  // place while the function is in use.
  snapshotAttempt Attempt() {
    return [this](const base::Context& ctx, bool relay, hostOutput& o, hostOutput& e) {
      // Recorded before the lookup, so size() - 1 is the index of the current call: 0 on the
      // first, 1 on the second. An attempt beyond the script makes at() throw, which fails the
      // test instead of passing unnoticed.
      relay_only.push_back(relay);
      return steps.at(relay_only.size() - 1)(ctx, o, e);
    };
  }
};

// The caller's sinks receive output only from an attempt that succeeded. In the first case "first"
// is written before the EOF, yet out ends as "second" and not "firstsecond".
TEST(HostCommand, SnapshotRecovery) {
  // Builds a step that fills both streams and then returns r, so even a failing step leaves output
  // that must not leak. Text and result are captured by value because the step runs long after
  // this call has returned.
  auto writes = [](std::string text, base::Result<int32_t> r) {
    return [text, r](const base::Context&, hostOutput& o, hostOutput& e) {
      base::IgnoreError(o.Write(base::AsBytes(text)));
      base::IgnoreError(e.Write(base::AsBytes("err:" + text)));
      return r;
    };
  };
  // Blocks until the attempt's context ends. The outer context here is Background, which has no
  // deadline, so only the per-attempt timeout can release it.
  auto stalls = [](const base::Context& ctx, hostOutput&, hostOutput&) -> base::Result<int32_t> {
    ctx.Wait();
    return 0;  // the attempt's own answer after its deadline still fails
  };
  struct Case {
    std::string name;
    std::vector<std::function<base::Result<int32_t>(const base::Context&, hostOutput&, hostOutput&)>>
        steps;
    std::vector<bool> relay_only;
    // Expected standard output; for a success the expected standard error is derived from it as
    // "err:" plus this text.
    std::string out;
    std::string error;
  } cases[] = {
      {"eof then success", {writes("first", base::ErrEOF), writes("second", 4)}, {false, true},
       "second", ""},
      {"permission", {writes("first", base::Error("permission denied"))}, {false}, "",
       "permission denied"},
      {"stall", {stalls, writes("second", 0)}, {false, true}, "second", ""},
      {"two failures", {writes("a", base::ErrEOF), writes("b", base::ErrClosed)}, {false, true}, "",
       "use of closed network connection"},
      {"success", {writes("only", 0)}, {false}, "only", ""},
  };
  for (Case& c : cases) {
    ScriptedAttempts a{.steps = c.steps, .relay_only = {}};
    hostOutput out, err;
    // The 20 ms replace the 15 s default, so the stall case ends quickly.
    auto r = runSnapshotWithRecovery(base::Context::Background(), out, err, a.Attempt(), 20ms);
    EXPECT_EQ(a.relay_only, c.relay_only) << c.name;
    EXPECT_EQ(out.text(), c.out) << c.name;
    if (c.error.empty()) {
      // An exit code other than zero is still a success at this level: the second step of "eof
      // then success" returns 4 and no error is reported.
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(err.text(), "err:" + c.out) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // After two failures the caller sees the last one: the text belongs to ErrClosed from step
      // "b", not to the EOF from step "a".
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      EXPECT_EQ(err.text(), "") << c.name;
    }
  }
  // An outer context that has ended stops the retry.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, yet the first attempt still runs and is recorded. Its EOF would
  // normally earn a retry, so the single entry shows that the ended outer context is what prevents
  // the second.
  cancel();
  ScriptedAttempts a{.steps = {writes("x", base::ErrEOF)}, .relay_only = {}};
  hostOutput out, err;
  EXPECT_FALSE(runSnapshotWithRecovery(ended, out, err, a.Attempt(), 20ms));
  EXPECT_EQ(a.relay_only.size(), 1u);
}

}  // namespace
}  // namespace quarrix::desktop

namespace quarrix::desktop {
namespace {

// Builds a collector record of a chosen shape: 2 columns and 1 row give "columns":["name","load"]
// and "rows":[{"name":"r"}]. The extra text lands just before the closing brace, so it must bring
// its own leading comma.
std::string Record(std::string_view section, int columns, int rows, std::string_view extra = "") {
  std::string cols, rws;
  // Thirteen names, one more than a panel may have, so that the test can cross the limit. A larger
  // columns argument would read past the end of this array.
  const char* names[] = {"name",  "load",  "state", "detail", "description", "preset", "mode",
                         "image", "status", "ports", "id",    "kind",        "address"};
  for (int i = 0; i < columns; i++) cols += std::string(i ? "," : "") + "\"" + names[i] + "\"";
  for (int i = 0; i < rows; i++) rws += std::string(i ? "," : "") + R"({"name":"r"})";
  return R"({"schema":"quarrix.host-panel/v1","section":")" + std::string(section) +
         R"(","backend":"systemd","columns":[)" + cols + "],\"rows\":[" + rws + "]" +
         std::string(extra) + "}";
}

// Exit code and truncation are judged before the record, so a valid record still gives the
// collection failure. Next comes parsing: a non-string value, a second record or deep nesting is
// unrecognized. Only a record that parses reaches the schema checks, with inclusive limits of 12
// columns and 5000 rows.
TEST(HostPanel, DecodingTable) {
  const std::string failed = "Collection failed or output exceeded its limit. See original output.";
  const std::string unrecognized = "Unrecognized host response. See original output.";
  const std::string invalid = "Invalid host panel schema";
  struct Case {
    std::string name;
    std::string out;
    int exit = 0;
    bool truncated = false;
    std::string error;
    // Rows the panel should hold; it stays 0 for refused records, whose rows must not be kept even
    // when they parsed.
    size_t rows = 0;
  } cases[] = {
      {"valid", Record("host-services", 2, 3), 0, false, "", 3},
      {"bom", "\xEF\xBB\xBF" + Record("host-services", 1, 1), 0, false, "", 1},
      {"twelve by five thousand", Record("host-services", 12, 5000), 0, false, "", 5000},
      {"thirteen columns", Record("host-services", 13, 1), 0, false, invalid},
      {"no columns", Record("host-services", 0, 1), 0, false, invalid},
      {"5001 rows", Record("host-services", 1, 5001), 0, false, invalid},
      {"other kind", Record("host-logs", 1, 1), 0, false, invalid},
      {"unknown column",
       R"({"schema":"quarrix.host-panel/v1","section":"host-services","columns":["name","colour"],"rows":[]})",
       0, false, "Unknown host panel column"},
      {"wrong schema", R"({"schema":"v2","section":"host-services","columns":["name"]})", 0, false,
       invalid},
      {"number as value",
       R"({"schema":"quarrix.host-panel/v1","section":"host-services","columns":["name"],"rows":[{"name":1}]})",
       0, false, unrecognized},
      {"two records", Record("host-services", 1, 1) + Record("host-services", 1, 1), 0, false,
       unrecognized},
      {"nested", std::string(100000, '['), 0, false, unrecognized},
      {"invalid utf-8", "{\"schema\":\"\xff\"}", 0, false, invalid},
      {"own result", Record("host-services", 1, 1, R"(,"result":"forged")"), 0, false, "", 1},
      {"own result record", Record("host-services", 1, 1, R"(,"result":{"stdout":"forged"})"), 0,
       false, "", 1},
      {"collector's own error",
       R"({"schema":"quarrix.host-panel/v1","section":"host-services","columns":["detail"],"rows":[],"error":"Native command unavailable"})",
       0, false, "Native command unavailable"},
      {"exit 1", Record("host-services", 1, 1), 1, false, failed},
      {"truncated", Record("host-services", 1, 1), 0, true, failed},
  };
  for (const Case& c : cases) {
    HostCommandResult result{.Instance = "d", .Stdout = c.out, .ExitCode = c.exit,
                             .Truncated = c.truncated, .ExecutionMode = "agent"};
    HostPanel p = decodeHostPanel("host-services", result);
    EXPECT_EQ(p.Error, c.error) << c.name;
    EXPECT_EQ(p.Rows.size(), c.rows) << c.name;
    // The result is the caller's own, even when the record brings a "result" key of its own:
    // neither the string nor the object form can replace it.
    EXPECT_EQ(p.Result, result) << c.name;
    // The section comes from the argument, so it is set even when the output does not parse or
    // names "host-logs".
    EXPECT_EQ(p.Section, "host-services") << c.name;
    // The collector's own error is exempt because its record is accepted: the message is passed on
    // and the "detail" column stays.
    if (!c.error.empty() && c.error != "Native command unavailable") {
      EXPECT_TRUE(p.Columns.empty()) << c.name;
    }
    // The page always gets one valid JSON answer that carries the raw output.
    const std::string json = base::ToJSON(p);
    EXPECT_TRUE(base::ParseJSON(json)) << c.name;
  }
}

// The section is judged before the platform, so "plan9" with "host-nothing" reports the unknown
// panel and only a known section gets as far as the platform error.
TEST(HostPanel, Commands) {
  struct Case {
    std::string platform, section, prefix, error;
  } cases[] = {
      {"linux", "host-services", "LC_ALL=C python3 -c '", ""},
      {"linux", "host-resources", "", "unknown host panel"},
      {"darwin", "host-logs", "LC_ALL=C python3 -c '", ""},
      {"windows", "host-logs", "$section='host-logs'; ", ""},
      {"plan9", "host-logs", "", "unsupported target platform"},
      {"plan9", "host-nothing", "", "unknown host panel"},
  };
  for (const Case& c : cases) {
    auto r = hostPanelCommand(c.platform, c.section);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.platform << c.section;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.platform << ": " << r.error().Message();
    EXPECT_TRUE(r->starts_with(c.prefix)) << r->substr(0, 80);
    // On Linux and Darwin the section is the last quoted argument of the Python command. Windows
    // sets it as a variable at the front instead, which its prefix already checks.
    if (c.platform != "windows") EXPECT_TRUE(r->ends_with("' '" + c.section + "'"));
    // Every assembled command fits the device command's limit.
    EXPECT_TRUE(hostCommand(c.platform, *r)) << c.platform << " " << r->size();
  }
}

}  // namespace
}  // namespace quarrix::desktop

namespace quarrix::desktop {
namespace {

// Names and ports are checked before the action or backend: "nonsense" on "a\nb" reports the
// service name, and port 0 on nft reports the port, while 22 on nft is merely unsupported. Ports
// are parsed and printed again, so "+22" becomes 22/tcp. Service names may contain a space,
// container names may not.
TEST(HostAction, CommandTable) {
  const std::string bad = "unsupported host action or invalid value";
  struct Case {
    std::string platform, section, action, target, value;
    std::string command;  // or the error's text
    bool ok;
  } cases[] = {
      {"linux", "host-services", "restart", "nginx", "", "systemctl restart -- 'nginx'", true},
      {"linux", "host-startup", "enable", "my svc", "", "systemctl enable -- 'my svc'", true},
      {"linux", "host-services", "manual", "nginx", "", bad, false},
      {"linux", "host-services", "stop", "-x", "", "invalid service name", false},
      {"linux", "host-services", "nonsense", "a\nb", "", "invalid service name", false},
      {"windows", "host-services", "automatic", "Spooler", "",
       "Set-Service -Name 'Spooler' -StartupType Automatic -ErrorAction Stop", true},
      {"windows", "host-startup", "enable", "Spooler", "", bad, false},
      {"linux", "host-docker", "restart", "web", "", "docker restart -- 'web'", true},
      {"windows", "host-docker", "restart-policy", "web", "always",
       "docker.exe update --restart always -- 'web'; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }",
       true},
      {"linux", "host-docker", "restart-policy", "web", "sometimes", bad, false},
      {"linux", "host-docker", "stop", "my web", "", "invalid container name", false},
      {"linux", "host-firewall", "allow-tcp", "ufw", "65535", "ufw allow 65535/tcp", true},
      {"linux", "host-firewall", "allow-tcp", "ufw", "+22", "ufw allow 22/tcp", true},
      {"linux", "host-firewall", "allow-tcp", "firewall-cmd", "443",
       "firewall-cmd --add-port=443/tcp --permanent && firewall-cmd --add-port=443/tcp", true},
      {"windows", "host-firewall", "allow-tcp", "windows", "3389",
       "New-NetFirewallRule -DisplayName 'Quarrix TCP 3389' -Direction Inbound -Action Allow "
       "-Protocol TCP -LocalPort 3389 -ErrorAction Stop",
       true},
      {"linux", "host-firewall", "allow-tcp", "nft", "22", bad, false},
      {"linux", "host-firewall", "allow-tcp", "nft", "0", "invalid TCP port", false},
      {"linux", "host-firewall", "allow-tcp", "ufw", "65536", "invalid TCP port", false},
      {"linux", "host-firewall", "allow-tcp", "ufw", "22a", "invalid TCP port", false},
      {"linux", "host-firewall", "allow-tcp", "ufw", "", "invalid TCP port", false},
      {"linux", "host-firewall", "enable", "rule", "", bad, false},
      {"windows", "host-firewall", "disable", "{abc-1}", "",
       "Disable-NetFirewallRule -Name '{abc-1}' -ErrorAction Stop", true},
      {"linux", "host-settings", "timezone", "", "Europe/Paris",
       "timedatectl set-timezone -- 'Europe/Paris'", true},
      {"linux", "host-settings", "timezone", "", "a..b", bad, false},
      {"linux", "host-settings", "hostname", "", "web-1.example", "hostnamectl set-hostname -- 'web-1.example'", true},
      {"linux", "host-settings", "hostname", "", "web-", bad, false},
      {"linux", "host-settings", "hostname", "", " ", bad, false},
      {"windows", "host-settings", "hostname", "", "WEB1",
       "Rename-Computer -NewName 'WEB1' -Force -ErrorAction Stop", true},
      {"linux", "host-logs", "restart", "x", "", bad, false},
      {"darwin", "host-services", "restart", "nginx", "", "unsupported target platform", false},
  };
  for (const Case& c : cases) {
    auto r = hostActionCommand(c.platform, c.section, c.action, c.target, c.value);
    const std::string what = c.platform + " " + c.section + " " + c.action + " " + c.value;
    if (c.ok) {
      // The streamed message is evaluated only when the assertion fails, so r.error() is not
      // touched on a result that holds a value. The ASSERT_FALSE below relies on the same for *r.
      ASSERT_TRUE(r) << what << ": " << r.error().Message();
      EXPECT_EQ(*r, c.command) << what;
    } else {
      ASSERT_FALSE(r) << what << ": " << *r;
      EXPECT_EQ(r.error().Message(), c.command) << what;
    }
  }
  // No pattern lets a quote through; the quoting itself keeps one intact.
  EXPECT_FALSE(hostActionCommand("linux", "host-services", "stop", "a'b", ""));
  // A POSIX single-quoted string cannot contain a single quote, so it is closed, the quote is
  // added inside double quotes, and it is opened again. PowerShell doubles the quote instead.
  EXPECT_EQ(ownerssh::ShellQuote("a'b"), "'a'\"'\"'b'");
  EXPECT_EQ(powerShellQuote("a'b"), "'a''b'");
}

TEST(HostAction, BindingCoversEveryString) {
  const std::string base = hostActionBinding("i", "linux", "alias", "user", "cmd", "acct");
  // SHA-256 gives 32 bytes, two hex digits each.
  EXPECT_EQ(base.size(), 64u);
  // An empty account still takes its place in the hashed array, so it gives a different binding
  // than "acct".
  EXPECT_NE(base, hostActionBinding("i", "linux", "alias", "user", "cmd", ""));
  EXPECT_NE(base, hostActionBinding("i", "linux", "alias", "other", "cmd", "acct"));
  EXPECT_NE(base, hostActionBinding("i", "linux", "alias2", "user", "cmd", "acct"));
  // Equal inputs must give an equal binding, so nothing like a clock or a random value may enter
  // the hash.
  EXPECT_EQ(base, hostActionBinding("i", "linux", "alias", "user", "cmd", "acct"));
}

}  // namespace
}  // namespace quarrix::desktop
