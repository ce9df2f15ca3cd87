// Host commands without a device: the argument vector, the capped sink, the
// network-failure judgement and the snapshot's retry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/host/records.h"
#include "internal/desktop/host/host_metrics.h"
#include "internal/desktop/telemetry/network.h"
#include "internal/ownerssh/exec.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/session/dual_identity.h"
#include "internal/yamux/errors.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;

// The size limit is met exactly from both sides: 16 KiB is 16384 bytes, so 16384 x's pass and
// 16385 fail. A script of nothing but blanks counts as missing, and platform names are matched by
// case, so "Linux" is refused while "linux" passes.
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
  // An accepted script must arrive as one element, byte for byte, with /bin/sh -c in front.
  // Trimming or splitting it on the way would break the vector comparison.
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
  // The script is the last of five elements, at index 4. Other tests here read argv[4] on the
  // strength of this layout, so an added or moved option has to be followed there too.
  ASSERT_EQ(w->size(), 5u);
  EXPECT_EQ((*w)[0], "powershell.exe");
  // "Get-Date" is 8 characters, and 174 is the length of the fixed text before it, the "; "
  // separator included. Any edit to that fixed text changes the number.
  EXPECT_EQ((*w)[4].size(), 174u + 8u);
  EXPECT_TRUE((*w)[4].ends_with("; Get-Date"));
  // Inside a PowerShell single-quoted string a quote is written twice, so the 4 characters of it's
  // become 'it''s', which is 7 with the outer quotes.
  EXPECT_EQ(ownerssh::PowerShellQuote("it's"), "'it''s'");
}

// Two blocks of 200000 bytes go in, 400000 in all, which is more than the sink keeps. Write still
// reports the whole block both times, so a caller sees no short write and goes on sending while
// the surplus is dropped.
TEST(HostCommand, OutputKeepsDrainingPastItsCap) {
  hostOutput out;
  const std::string block(200000, 'a');
  for (int i = 0; i < 2; i++) {
    auto n = out.Write(base::AsBytes(block));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, block.size());
  }
  EXPECT_EQ(out.text().size(), kHostOutputLimit);
  EXPECT_TRUE(out.truncated());
  // Filling the sink to the last byte is not a cut. The flag needs at least one byte beyond the
  // limit, otherwise complete output of exactly that size would be reported as partial.
  hostOutput exact;
  ASSERT_TRUE(exact.Write(base::AsBytes(std::string(kHostOutputLimit, 'b'))));
  EXPECT_FALSE(exact.truncated());
}

// Both the cause and the text decide. ErrEOF wrapped as "read frame" counts as a network failure,
// but the same cause wrapped as "certificate check" or "port mapping" does not. A joined error
// counts when both parts are network errors, and one authorization error in the join turns the
// answer to no.
TEST(HostCommand, NetworkFailures) {
  const base::Error auth("device authorization revoked");
  struct Case {
    std::string name;
    base::Status err;
    // Tells the judgement whether the attempt's deadline has passed. It matters for ErrCanceled:
    // with false the cancel came from elsewhere and is no network failure, with true the same
    // error is taken as the deadline's effect.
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
      {"mux reset", yamux::ErrStreamReset, false, true},
      {"mux shutdown", yamux::ErrSessionShutdown, false, true},
      {"mux write timeout", yamux::ErrConnectionWriteTimeout, false, true},
      {"mux keepalive", yamux::ErrKeepAliveTimeout, false, true},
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
  for (const Case& c : cases) {
    EXPECT_EQ(snapshotNetworkFailure(c.err, c.expired), c.want) << c.name;
  }
  // The marker belongs to errors built by logicalSessionOpenError, whatever cause they carry: the
  // authorization error has it once passed through that function and lacks it when bare. The table
  // shows that carrying the marker is not enough to be a network failure, since the proof mismatch
  // is still refused.
  EXPECT_TRUE(admincore::LogicalSessionFailureCause(admincore::logicalSessionOpenError(auth)));
  EXPECT_FALSE(admincore::LogicalSessionFailureCause(auth));
}

// Attempts that answer from a script, each one recorded.
struct ScriptedAttempts {
  // One answer per expected attempt, taken in order. An attempt beyond the end makes at() throw,
  // so an unwanted retry fails the test instead of reading past the vector.
  std::vector<std::function<base::Result<int32_t>(const base::Context&, hostOutput&, hostOutput&)>>
      steps;
  // The relay flag of each attempt made so far. Its length doubles as the attempt counter, which
  // is why a test starts with it empty.
  std::vector<bool> relay_only;
  // The returned callable holds a pointer to this object, so the object must stay in place and
  // alive until the run under test has finished.
  snapshotAttempt Attempt() {
    return [this](const base::Context& ctx, bool relay, hostOutput& o, hostOutput& e) {
      // Recording comes before the lookup: after the push the size is 1 for the first attempt, and
      // size minus one gives step 0. With the two lines swapped the first lookup would use an
      // index below zero, wrapped round to a huge number.
      relay_only.push_back(relay);
      return steps.at(relay_only.size() - 1)(ctx, o, e);
    };
  }
};

// The first attempt runs with the relay flag false and the one retry with it true. A retry follows
// a network failure or a stall, not a refusal such as "permission denied". Only the kept attempt's
// output may reach the caller's sinks.
TEST(HostCommand, SnapshotRecovery) {
  // Builds a step that writes its text to both sinks and then answers with r. Text and result are
  // captured by value because the step runs long after this call has returned. The "err:" prefix
  // makes swapped sinks show up.
  auto writes = [](std::string text, base::Result<int32_t> r) {
    return [text, r](const base::Context&, hostOutput& o, hostOutput& e) {
      base::IgnoreError(o.Write(base::AsBytes(text)));
      base::IgnoreError(e.Write(base::AsBytes("err:" + text)));
      return r;
    };
  };
  // Blocks until the attempt's own context ends, so its row sets a 1 s deadline. Under the default
  // of 60 s this one row would hold the test for a minute.
  auto stalls = [](const base::Context& ctx, hostOutput&, hostOutput&) -> base::Result<int32_t> {
    ctx.Wait();
    return 0;  // the attempt's own answer after its deadline still fails
  };
  struct Case {
    std::string name;
    std::vector<std::function<base::Result<int32_t>(const base::Context&, hostOutput&, hostOutput&)>>
        steps;
    std::vector<bool> relay_only;
    // The text expected in the output sink. On success the error sink must hold "err:" and the
    // same text; on failure both must be empty, so a row with an error leaves this blank.
    std::string out;
    std::string error;
    // Each attempt's deadline: one that answers must never meet it.
    base::Duration attempt = 60s;
  } cases[] = {
      {"eof then success", {writes("first", base::ErrEOF), writes("second", 4)}, {false, true},
       "second", ""},
      {"permission", {writes("first", base::Error("permission denied"))}, {false}, "",
       "permission denied"},
      // The retry after the stall has the same deadline, so not a tiny one.
      {"stall", {stalls, writes("second", 0)}, {false, true}, "second", "", 1s},
      {"two failures", {writes("a", base::ErrEOF), writes("b", base::ErrClosed)}, {false, true}, "",
       "use of closed network connection"},
      {"success", {writes("only", 0)}, {false}, "only", ""},
  };
  for (Case& c : cases) {
    // A fresh script and fresh sinks for each row, since the attempt counter and the captured text
    // both carry over from one call to the next.
    ScriptedAttempts a{.steps = c.steps, .relay_only = {}};
    hostOutput out, err;
    auto r = runSnapshotWithRecovery(base::Context::Background(), out, err, a.Attempt(), c.attempt);
    // Compares number, order and flag of the attempts together: {false} proves that no retry took
    // place, {false, true} that exactly one did.
    EXPECT_EQ(a.relay_only, c.relay_only) << c.name;
    // In the first row "first" was written before the EOF, yet the sink must read "second" alone.
    // An attempt therefore cannot write straight into the caller's sinks, or the two texts would
    // run together as "firstsecond". The retry's answer of 4 is still a success, because a Result
    // holding any number is not an error.
    EXPECT_EQ(out.text(), c.out) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(err.text(), "err:" + c.out) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // With two failures the message is that of the last attempt: the EOF of the first is
      // replaced by the closed connection of the second.
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      EXPECT_EQ(err.text(), "") << c.name;
    }
  }
  // A capped stream of the kept attempt stays marked as cut.
  {
    // The output stream gets 300000 bytes and the error stream 300004 with its prefix, both above
    // the limit. Handing over the kept text alone would lose the flag, since text of exactly the
    // limit's size does not count as cut.
    ScriptedAttempts big{.steps = {writes(std::string(300000, 'x'), 0)}, .relay_only = {}};
    hostOutput out, err;
    ASSERT_TRUE(runSnapshotWithRecovery(base::Context::Background(), out, err, big.Attempt(), 60s));
    EXPECT_EQ(out.text().size(), kHostOutputLimit);
    EXPECT_TRUE(out.truncated());
    EXPECT_TRUE(err.truncated());
  }
  // An outer context that has ended stops the retry.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the run starts. The first attempt is still made, and its EOF would normally
  // earn a retry, but the ended context prevents it.
  cancel();
  ScriptedAttempts a{.steps = {writes("x", base::ErrEOF)}, .relay_only = {}};
  hostOutput out, err;
  EXPECT_FALSE(runSnapshotWithRecovery(ended, out, err, a.Attempt(), 60s));
  // One recorded attempt shows that the run stopped by itself. The script has a single step, so a
  // second attempt would have thrown in at().
  EXPECT_EQ(a.relay_only.size(), 1u);
}

}  // namespace
}  // namespace quarrix::desktop

namespace quarrix::desktop {
namespace {

// Builds a panel record by plain joining. With 2 columns and 3 rows the columns are
// ["name","load"] and the rows three times {"name":"r"}. At most 13 columns may be asked for, the
// length of the name list. The extra text lands just before the closing brace, so it has to begin
// with a comma.
std::string Record(std::string_view section, int columns, int rows, std::string_view extra = "") {
  std::string cols, rws;
  const char* names[] = {"name",  "load",  "state", "detail", "description", "preset", "mode",
                         "image", "status", "ports", "id",    "kind",        "address"};
  // The comma goes in front of every item but the first, so zero columns gives an empty list and
  // still valid JSON, which the "no columns" row relies on.
  for (int i = 0; i < columns; i++) cols += std::string(i ? "," : "") + "\"" + names[i] + "\"";
  for (int i = 0; i < rows; i++) rws += std::string(i ? "," : "") + R"({"name":"r"})";
  return R"({"schema":"quarrix.host-panel/v1","section":")" + std::string(section) +
         R"(","backend":"systemd","columns":[)" + cols + "],\"rows\":[" + rws + "]" +
         std::string(extra) + "}";
}

// A panel has 1 to 12 columns and at most 5000 rows, and must name the section that was asked for.
// Output that does not decode as one record of the right types is "unrecognized"; output that
// decodes but breaks one of these rules is "invalid". A leading byte order mark is skipped.
TEST(HostPanel, DecodingTable) {
  const std::string failed = "Collection failed or output exceeded its limit. See original output.";
  const std::string unrecognized = "Unrecognized host response. See original output.";
  const std::string invalid = "Invalid host panel schema";
  struct Case {
    std::string name;
    std::string out;
    // A non-zero exit or a truncated stream overrules the content: both rows carry a record that
    // would decode, and both must report the failed collection with no rows.
    int exit = 0;
    bool truncated = false;
    std::string error;
    // Left at zero in the error rows, so they also check that no partly decoded rows remain in the
    // panel.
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
    // There is no separate error return: the decoder hands back a panel in every case, and a
    // failure shows in its Error field.
    HostPanel p = decodeHostPanel("host-services", result);
    EXPECT_EQ(p.Error, c.error) << c.name;
    EXPECT_EQ(p.Rows.size(), c.rows) << c.name;
    // The result attached to the panel must be the one passed in. The two "own result" rows put a
    // "result" key in the collector's JSON, as text and as an object, and neither may replace it
    // or spoil the decoding.
    EXPECT_EQ(p.Result, result) << c.name;
    EXPECT_EQ(p.Section, "host-services") << c.name;
    // The collector's own error comes in a record that met the schema, so its columns are not
    // required to be empty. The other errors must leave none behind.
    if (!c.error.empty() && c.error != "Native command unavailable") {
      EXPECT_TRUE(p.Columns.empty()) << c.name;
    }
    // The page always gets one valid JSON answer that carries the raw output.
    const std::string json = base::ToJSON(p);
    EXPECT_TRUE(base::ParseJSON(json)) << c.name;
  }
}

// Shell quoting lengthens a script, as one single quote becomes five characters, so the limit is
// tested on the quoted text with its prefix and arguments. A collector can outgrow the limit
// through added quotes even if its file is below 16384 bytes.
TEST(HostPanel, HostCollectorsFitTheCommandLimit) {
  for (const char* name : {"host_linux.py", "host_darwin.py"}) {
    auto text = collectorFile(name);
    ASSERT_TRUE(text) << name;
    EXPECT_TRUE(hostCommand("linux", "LC_ALL=C python3 -c " + ownerssh::ShellQuote(*text) + " ''"))
        << name;
  }
  auto windows = collectorFile("host_windows.ps1");
  ASSERT_TRUE(windows);
  EXPECT_TRUE(hostCommand("windows", std::string(*windows) + "\n$r | ConvertTo-Json -Compress -Depth 5"));
  // The lookup does not offer whatever lies beside the collectors: asking for their test file must
  // fail.
  EXPECT_FALSE(collectorFile("collectors_test.py"));
}

// The section is judged before the platform: "plan9" with an unknown section reports the section,
// and reports the platform once the section is a known one.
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
    // The message is cut to 80 characters because the assembled command contains a whole
    // collector.
    EXPECT_TRUE(r->starts_with(c.prefix)) << r->substr(0, 80);
    if (c.platform != "windows") {
      // The first quote closes the script and the section follows as its own quoted argument, for
      // example ' 'host-logs'. On Windows the section is instead assigned to $section at the
      // front, which the prefix check covers.
      EXPECT_TRUE(r->ends_with("' '" + c.section + "'"));
    }
    // Every assembled command fits the device command's limit.
    EXPECT_TRUE(hostCommand(c.platform, *r)) << c.platform << " " << r->size();
  }
}

}  // namespace
}  // namespace quarrix::desktop

namespace quarrix::desktop {
namespace {

// The target's form is judged before the action, so "nonsense" on a name with a line break reports
// the name. The port is likewise judged before the firewall tool: nft with port 0 reports the
// port, nft with port 22 the unsupported tool. Ports run from 1 to 65535 and are written back from
// the parsed number, so "+22" becomes 22/tcp.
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
    // The name rules differ by section: "my svc" is accepted as a service and quoted, while "my
    // web" is refused as a container. A leading dash is refused in a service name even though the
    // command also puts -- before it.
    auto r = hostActionCommand(c.platform, c.section, c.action, c.target, c.value);
    const std::string what = c.platform + " " + c.section + " " + c.action + " " + c.value;
    if (c.ok) {
      ASSERT_TRUE(r) << what << ": " << r.error().Message();
      EXPECT_EQ(*r, c.command) << what;
    } else {
      ASSERT_FALSE(r) << what << ": " << *r;
      EXPECT_EQ(r.error().Message(), c.command) << what;
    }
  }
  // No pattern lets a quote through; the quoting itself keeps one intact.
  EXPECT_FALSE(hostActionCommand("linux", "host-services", "stop", "a'b", ""));
  // A POSIX single-quoted string cannot contain its own quote, so the text is closed, the quote is
  // added inside double quotes, and the text is opened again: 'a' then "'" then 'b'.
  EXPECT_EQ(ownerssh::ShellQuote("a'b"), "'a'\"'\"'b'");
  EXPECT_EQ(ownerssh::PowerShellQuote("a'b"), "'a''b'");
}

// The calls after the first change one argument at a time, so a difference can come from that
// argument alone.
TEST(HostAction, BindingCoversEveryString) {
  const std::string base = hostActionBinding("i", "linux", "alias", "user", "cmd", "acct");
  EXPECT_EQ(base.size(), 64u);
  // An empty last argument is allowed and still counts: it gives a different binding from "acct".
  EXPECT_NE(base, hostActionBinding("i", "linux", "alias", "user", "cmd", ""));
  EXPECT_NE(base, hostActionBinding("i", "linux", "alias", "other", "cmd", "acct"));
  EXPECT_NE(base, hostActionBinding("i", "linux", "alias2", "user", "cmd", "acct"));
  // The same arguments must give the same binding again. Without this check a value that changed
  // on each call would satisfy all the inequalities above.
  EXPECT_EQ(base, hostActionBinding("i", "linux", "alias", "user", "cmd", "acct"));
}

}  // namespace
}  // namespace quarrix::desktop

namespace quarrix::desktop {
namespace {

// A valid record with one part replaced: "addresses":[...] and so on.
std::string Metrics(std::string_view extra = "", std::string_view addresses = "[]",
                    std::string_view disks = "[]") {
  // The extra text comes last and may repeat a key already present, in which case the later value
  // counts. With "memory_used_bytes":101 added, the record holds 50 and then 101, and 101 exceeds
  // the total of 100. Extra text has to start with a comma.
  return R"({"hostname":"h","cpu_cores":2,"cpu_usage_percent":12.5,"cpu_load_1m":0.5,)"
         R"("memory_total_bytes":100,"memory_used_bytes":50,"disk_total_bytes":10,)"
         R"("disk_used_bytes":5,"addresses":)" +
         std::string(addresses) + R"(,"disks":)" + std::string(disks) + std::string(extra) + "}";
}

// For n = 3 the result is [item,item,item], and for n = 0 it is an empty list. The items are
// identical, so the tests using it also show that duplicates count towards a limit and are not
// refused.
std::string Repeat(std::string_view item, int n) {
  std::string out = "[";
  for (int i = 0; i < n; i++) out += std::string(i ? "," : "") + std::string(item);
  return out + "]";
}

// The limits are inclusive: 100 percent, used memory equal to the total, 128 addresses and 256
// disks all pass, and the next step up fails. Integers must be written as such, so 1e1 is refused
// for the core count although it equals 10. Blanks may follow the record, a second value may not.
TEST(HostMetrics, ParserTable) {
  const std::string invalid = "invalid Windows host metric response";
  const std::string bounds = "host inventory exceeds bounded limits";
  const std::string addr = R"({"interface":"eth0","address":"192.0.2.1"})";
  const std::string disk = R"({"device":"/dev/a","mount":"/","total_bytes":10,"used_bytes":1})";
  struct Case {
    std::string name, output, error;
  } cases[] = {
      {"valid", Metrics(), ""},
      {"100 percent", Metrics(R"(,"cpu_usage_percent":100)"), ""},
      {"100.1 percent", Metrics(R"(,"cpu_usage_percent":100.1)"), invalid},
      {"memory equal", Metrics(R"(,"memory_used_bytes":100)"), ""},
      {"memory above", Metrics(R"(,"memory_used_bytes":101)"), invalid},
      {"no disk total", R"({"cpu_cores":1,"memory_total_bytes":1})", invalid},
      {"128 addresses", Metrics("", Repeat(addr, 128)), ""},
      {"129 addresses", Metrics("", Repeat(addr, 129)), bounds},
      {"256 disks", Metrics("", "[]", Repeat(disk, 256)), ""},
      {"257 disks", Metrics("", "[]", Repeat(disk, 257)), bounds},
      {"exponent integer", Metrics(R"(,"cpu_cores":1e1)"), "decode Windows host metrics"},
      {"trailing object", Metrics() + "{}", "invalid trailing Windows host metrics"},
      {"trailing blanks", Metrics() + " \n", ""},
      {"leading zero", Metrics("", R"([{"interface":"e","address":"010.0.0.1"}])"),
       "invalid host IP address"},
      {"zone", Metrics("", R"([{"interface":"en0","address":"fe80::1%en0"}])"), ""},
      {"disk used above total",
       Metrics("", "[]", R"([{"device":"d","mount":"/","total_bytes":1,"used_bytes":2}])"),
       "invalid disk inventory capacity"},
      {"text for number", Metrics(R"(,"cpu_cores":"2")"), "decode Windows host metrics"},
  };
  for (const Case& c : cases) {
    auto r = parseWindowsMetrics("dev", c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      // The sample record contains neither instance nor platform, so both values checked here are
      // filled in by the parser.
      EXPECT_EQ(r->Instance, "dev");
      EXPECT_EQ(r->Platform, "windows");
    } else {
      ASSERT_FALSE(r) << c.name;
      // Compared by its beginning, which leaves room for detail after the fixed text, such as a
      // decoder's own message.
      EXPECT_TRUE(r.error().Message().starts_with(c.error))
          << c.name << ": " << r.error().Message();
    }
  }
}

TEST(HostMetrics, ScopesAndPublicAddress) {
  auto r = parseWindowsMetrics(
      "dev", Metrics(R"(,"public_ip":"192.168.1.10","public_ip_source":"relay-egress-observation")",
                     R"([{"interface":"lo","address":"127.0.0.1","scope":"public"},)"
                     R"({"interface":"e","address":"fe80::1%e"},{"interface":"e","address":"10.1.2.3"},)"
                     R"({"interface":"e","address":"203.0.113.9"},{"interface":"e","address":"ff02::1"}])"));
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> scopes;
  for (const HostAddress& a : r->Addresses) scopes.push_back(a.Scope);
  // One scope per address in input order. The zone in fe80::1%e does not hinder the match, and the
  // multicast address ff02::1 falls through to "other".
  EXPECT_EQ(scopes, (std::vector<std::string>{"loopback", "link-local", "private", "public", "other"}));
  EXPECT_EQ(r->PublicIP, "203.0.113.9");
  EXPECT_EQ(r->PublicIPSource, "host-interface");
  EXPECT_EQ(r->PublicIPError, "Observer did not return a public IP");

  auto quiet = parseWindowsMetrics("dev", Metrics());
  ASSERT_TRUE(quiet);
  const std::string json = base::ToJSON(*quiet);
  // One search covers the address, its source and its error, because the three keys share this
  // beginning. With no addresses and no observed one, all three are empty and left out.
  EXPECT_EQ(json.find("public_ip"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("instance":"dev")"), std::string::npos);
}

// A usable relay URL keeps its host and port while path, query and fragment are replaced. The
// scheme is matched without regard to case, and an IPv6 host keeps its brackets, without which its
// colons could not be told from the port's.
TEST(HostMetricsTest, RelayAddressURL) {
  struct Case {
    const char* relay;
    const char* want;
  } cases[] = {
      {"wss://relay.test:8443/v1/connect?x=1#f", "https://relay.test:8443/quarrix-net/v1/address"},
      {"WSS://relay.test/v1/connect", "https://relay.test/quarrix-net/v1/address"},
      {"wss://[::1]:9/v1/connect", "https://[::1]:9/quarrix-net/v1/address"},
      {"ws://relay.test/v1/connect", ""},
      {"wss://user@relay.test/v1/connect", ""},
      {"wss:///v1/connect", ""},
      {"wss://relay test/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(relayAddressURL(c.relay), c.want) << c.relay;
}

// The Python form has four elements with the observer URL last, present even when it is empty. An
// unknown platform such as "Plan9" gets this form too instead of an error.
TEST(HostMetrics, InventoryCommands) {
  EXPECT_EQ(hostInventoryCommand("linux", "")[0], "python3");
  EXPECT_EQ(hostInventoryCommand("linux", "").size(), 4u);
  EXPECT_EQ(hostInventoryCommand("Plan9", "https://r")[3], "https://r");
  auto windows = hostInventoryCommand("windows", "https://relay.example/it's");
  ASSERT_EQ(windows.size(), 5u);
  // The quote in the URL is doubled so that it stays inside the PowerShell string. Left single, it
  // would end the string after "it".
  EXPECT_NE(windows[4].find("-Uri 'https://relay.example/it''s'"), std::string::npos);
  EXPECT_TRUE(windows[4].ends_with("\n$r | ConvertTo-Json -Compress -Depth 5"));
  // A URL of 20000 characters pushes the script over the 16384-byte limit. This function has no
  // error return, so the refusal shows as an empty vector, and a caller has to test for that
  // before reading an element.
  EXPECT_TRUE(hostInventoryCommand("windows", std::string(20000, 'u')).empty());
}

}  // namespace
}  // namespace quarrix::desktop

namespace quarrix::desktop {
namespace {

// The instance must be exactly 32 hexadecimal digits in either case: 31, 33 or a final g fail. The
// query holds at most 48 characters and may not begin with a dot or a dash or contain a blank or a
// slash. Platform and layer are matched by case.
TEST(SoftwareProbe, Validation) {
  const std::string id(32, 'a');
  const std::string target = "invalid software probe target/query";
  struct Case {
    std::string instance, platform, query, layer, error;
  } cases[] = {
      {id, "linux", std::string(48, 'q'), "packages", ""},
      {std::string(32, 'A'), "windows", "nginx", "paths", ""},
      {id, "linux", std::string(49, 'q'), "packages", target},
      {id, "linux", ".hidden", "packages", target},
      {id, "linux", "-x", "packages", target},
      {id, "linux", "a b", "packages", target},
      {id, "linux", "a/b", "packages", target},
      {std::string(31, 'a'), "linux", "nginx", "packages", target},
      {std::string(33, 'a'), "linux", "nginx", "packages", target},
      {std::string(31, 'a') + "g", "linux", "nginx", "packages", target},
      {id, "Linux", "nginx", "packages", "unsupported software probe platform"},
      {id, "linux", "nginx", "Packages", "unsupported software probe layer"},
  };
  for (const Case& c : cases) {
    auto s = validateSoftwareProbe(c.instance, c.platform, c.query, c.layer);
    // A success is turned into an empty string, so accepted and refused rows go through one
    // comparison.
    EXPECT_EQ(s ? std::string() : s.error().Message(), c.error) << c.query << " " << c.platform;
  }
  auto windows = softwareProbeCommand(id, "windows", "nginx", "paths");
  ASSERT_TRUE(windows);
  EXPECT_TRUE(windows->starts_with("$query='nginx';$layer='paths';"));
  EXPECT_TRUE(hostCommand("windows", *windows));
  // Uses the longest query allowed, so the size check below meets the largest command that the
  // query can cause. Query and layer follow the script as separate quoted arguments, whereas the
  // Windows form assigns them to variables at its start.
  auto unix_command = softwareProbeCommand(id, "linux", std::string(48, 'q'), "containers");
  ASSERT_TRUE(unix_command);
  EXPECT_TRUE(unix_command->ends_with(" '" + std::string(48, 'q') + "' 'containers'"));
  EXPECT_TRUE(hostCommand("linux", *unix_command));
}

}  // namespace
}  // namespace quarrix::desktop

namespace quarrix::desktop {
namespace {

// Values with every character PowerShell takes for a single quote (U+0027,
// U+2018 to U+201B), alone, doubled and among others that matter to it.
const std::vector<std::string> kQuoteSamples = {"it's",
                                                "‘left’",
                                                "right’s",
                                                "‚low‛",
                                                "relay’$(calc.exe)’.example",
                                                "'‘’‚‛",
                                                "''",
                                                "a“b”c„d‟",
                                                "$env:PATH `n \"x\" @(1)",
                                                ""};

// One PowerShell script as the console hands it to a Windows device
// (hostCommand's argument vector), with the values that must reach
// PowerShell as string literals unchanged.
struct PowerShellCommand {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> literals;
};

// Every PowerShell script the console sends: the collectors, the snapshot
// catalogue, the panels, the software probes, the network probe, the host
// actions and a page's own command, with sample inputs.
std::vector<PowerShellCommand> consolePowerShellCommands() {
  std::vector<PowerShellCommand> out;
  // Takes a finished argument vector. One that is refused or does not have five elements fails the
  // test and is left out, so later code can read argv[4] of whatever was kept. EXPECT is used
  // since ASSERT cannot return from a function with a value.
  auto add = [&](std::string name, const base::Result<std::vector<std::string>>& argv,
                 std::vector<std::string> literals = {}) {
    EXPECT_TRUE(argv && argv->size() == 5) << name;
    if (argv && argv->size() == 5) out.push_back({std::move(name), *argv, std::move(literals)});
  };
  // For sources that give script text: it is wrapped by hostCommand first, so the list holds the
  // same five-element form throughout and the size limit applies here as well.
  auto script = [&](std::string name, const base::Result<std::string>& text,
                    std::vector<std::string> literals = {}) {
    EXPECT_TRUE(text) << name << ": " << text.error().Message();
    if (text) add(std::move(name), hostCommand("windows", *text), std::move(literals));
  };
  add("host collector", hostInventoryCommand("windows", ""));
  const std::string observer = "https://relay.example/quarrix-net/v1/address";
  add("host collector with its observer", hostInventoryCommand("windows", observer), {observer});
  add("network probe", networkProbeCommand(true, observer), {observer});
  for (const std::string& v : kQuoteSamples) {
    std::string url = "https://relay.example/";
    // Blanks become %20 and other bytes are copied unchanged, so multi-byte quotes stay whole and
    // dollar signs and backticks reach the quoting as they are. The empty sample leaves the bare
    // URL with its slash.
    for (char c : v) url += c == ' ' ? std::string("%20") : std::string(1, c);
    add("host collector, observer " + url, hostInventoryCommand("windows", url), {url});
    add("network probe, observer " + url, networkProbeCommand(true, url), {url});
    script("page command with " + v, "Write-Output " + ownerssh::PowerShellQuote(v), {v});
  }
  std::map<std::string, hostOperation> catalogue;
  auto file = collectorFile("operations.json");
  // If the catalogue cannot be read the test is marked as failed but the list is still built,
  // without the snapshot scripts.
  EXPECT_TRUE(file && base::FromJSON(*file, catalogue));
  for (const auto& [section, op] : catalogue) script("snapshot " + section, op.Windows);
  for (const char* kind : {"host-services", "host-startup", "host-docker", "host-network",
                           "host-firewall", "host-logs", "host-settings"}) {
    // The section name is listed as a literal because the Windows panel script assigns it to
    // $section as a quoted string.
    script(std::string("panel ") + kind, hostPanelCommand("windows", kind), {kind});
  }
  for (const char* layer : {"packages", "processes", "containers", "paths"}) {
    script(std::string("software probe ") + layer,
           softwareProbeCommand(std::string(32, 'a'), "windows", "nginx", layer), {"nginx", layer});
  }
  const struct {
    const char *section, *action, *target, *value;
  } actions[] = {
      {"host-services", "stop", "Spooler", ""},
      {"host-services", "start", "Spooler", ""},
      {"host-services", "restart", "my svc\\x", ""},
      {"host-startup", "manual", "Spooler", ""},
      {"host-startup", "disabled", "Spooler", ""},
      {"host-startup", "automatic", "Spooler", ""},
      {"host-docker", "restart", "web", ""},
      {"host-docker", "restart-policy", "web", "unless-stopped"},
      {"host-firewall", "allow-tcp", "windows", "3389"},
      {"host-firewall", "enable", "{abc-1}", ""},
      {"host-firewall", "disable", "{abc-1}", ""},
      {"host-settings", "hostname", "", "WEB1"},
      {"host-settings", "timezone", "", "W. Europe Standard Time"},
  };
  for (const auto& a : actions) {
    script(std::string("action ") + a.section + " " + a.action,
           hostActionCommand("windows", a.section, a.action, a.target, a.value));
  }
  return out;
}

// Over owner SSH each script goes to the device on standard input, once,
// behind a short fixed command line, so every collector fits cmd.exe's
// 8,191 characters (it took 26,000 to 33,000 when the line carried each
// script encoded twice).
TEST(PowerShellTexts, OwnerSSHCommandLinesFitWindows) {
  const std::vector<PowerShellCommand> commands = consolePowerShellCommands();
  // Guards against a list that has lost a source. Without the catalogue there are 57 entries: 3
  // fixed ones, 30 from the ten quote samples, 7 panels, 4 probe layers and 13 actions. Losing the
  // catalogue would therefore fail here.
  ASSERT_GE(commands.size(), 60u);
  // The command line for a one-letter script serves as the pattern. The loop requires the same
  // line for the real scripts, so a single length check stands for them all.
  const std::string line = ownerssh::RemoteArgv({"powershell.exe", "-Command", "x"}, true)->Line;
  EXPECT_LE(line.size(), 8191u);
  for (const PowerShellCommand& c : commands) {
    SCOPED_TRACE(c.name);
    auto remote = ownerssh::RemoteArgv(c.argv, true);
    ASSERT_TRUE(remote) << remote.error().Message();
    EXPECT_EQ(remote->Line, line);
    // The script, quoted, is in the input exactly once.
    const std::string quoted = ownerssh::PowerShellQuote(c.argv[4]).substr(1);
    const size_t at = remote->Input.find(quoted);
    ASSERT_NE(at, std::string::npos);
    // The search resumes one byte after the first match, so it would also find a second copy that
    // overlaps the first.
    EXPECT_EQ(remote->Input.find(quoted, at + 1), std::string::npos);
    // The wrapper may add fewer than 1500 bytes to the quoted script. A copy in some other
    // encoding would escape the search above, but for a long script it would break this bound.
    EXPECT_LT(remote->Input.size(), quoted.size() + 1500) << "the wrapper's own text";
  }
}

// Writes every PowerShell text the console sends, as sent, into the folder
// that QUARRIX_POWERSHELL_TEXTS names: each script as powershell.exe gets
// it, and over owner SSH the command line and the standard input (a plain
// program's wrapper too). The parse gate (testing/powershell) reads them.
TEST(PowerShellTexts, WrittenForTheParseGate) {
  const char* dir = std::getenv("QUARRIX_POWERSHELL_TEXTS");
  if (dir == nullptr) GTEST_SKIP() << "run by the PowerShell parse gate";
  std::vector<base::JsonValue> manifest;
  // The number in the name is the count of finished entries, so files of one entry share it and
  // differ by kind: 0-command.ps1, then 1-line.txt and 1-stdin.ps1. Two files of the same kind in
  // one entry would overwrite each other. The name is returned without the folder, as the manifest
  // lies beside the files.
  auto write = [&](std::string_view kind, std::string_view text) {
    const std::string name = std::to_string(manifest.size()) + "-" + std::string(kind);
    EXPECT_TRUE(base::WriteFileAtomic(std::string(dir) + "/" + name, base::AsBytes(text)));
    return base::JsonValue::String(name);
  };
  // Adds one manifest object: the name first, then the files already written, then the literals.
  // Its files must be written before the push, since the push moves the number on. Passing the
  // write calls as arguments ensures that order.
  auto entry = [&](const std::string& name, std::vector<base::JsonMember> files,
                   const std::vector<std::string>& literals) {
    std::vector<base::JsonValue> values;
    for (const std::string& l : literals) values.push_back(base::JsonValue::String(l));
    files.insert(files.begin(), {"name", base::JsonValue::String(name)});
    files.push_back({"literals", base::JsonValue::Array(std::move(values))});
    manifest.push_back(base::JsonValue::Object(std::move(files)));
  };
  auto ssh = [&](const std::string& name, const std::vector<std::string>& argv,
                 const std::vector<std::string>& literals) {
    auto remote = ownerssh::RemoteArgv(argv, true);
    // ASSERT returns from this lambda only. A command that cannot be wrapped fails the test and
    // gets no entry, while the loop carries on with the next one.
    ASSERT_TRUE(remote) << name << ": " << remote.error().Message();
    entry(
        name,
        {{"line", write("line.txt", remote->Line)}, {"script", write("stdin.ps1", remote->Input)}},
        literals);
  };
  for (const PowerShellCommand& c : consolePowerShellCommands()) {
    // A command yields two entries with the same expected literals, so the values are checked in
    // the plain script and again after the SSH wrapper has quoted the whole script once more.
    entry(c.name, {{"script", write("command.ps1", c.argv[4])}}, c.literals);
    ssh(c.name + " over owner SSH", c.argv, c.literals);
  }
  for (const std::string& v : kQuoteSamples) {
    // The argument string as the Windows parser reads it (no sample holds a
    // backslash): double quotes escaped.
    std::string arg;
    // A double quote becomes a backslash and a quote, so "x" in the sample turns into \"x\". Other
    // characters are copied.
    for (char c : v) arg += c == '"' ? std::string("\\\"") : std::string(1, c);
    // The wrapper is expected to hold two literals, the program and one string with all its
    // arguments, each in double quotes. For the empty sample that string is "/c" "", which keeps
    // the empty argument from vanishing.
    ssh("a program's argument " + v + " over owner SSH", {"cmd.exe", "/c", v},
        {"cmd.exe", "\"/c\" \"" + arg + "\""});
  }
  // Written last, when the files it names have been attempted and the list is complete. The list
  // is moved from here, so nothing may add an entry afterwards.
  ASSERT_TRUE(base::WriteFileAtomic(
      std::string(dir) + "/manifest.json",
      base::AsBytes(base::EncodeJSON(base::JsonValue::Array(std::move(manifest))))));
}

}  // namespace
}  // namespace quarrix::desktop
