// Host commands without a device: the argument vector, the capped sink, the
// network-failure judgement and the snapshot's retry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/base/error.h"
#include "internal/desktop/host.h"
#include "internal/session/dual_identity.h"
#include "internal/transport/yamux/errors.h"

namespace quarrix::desktop {
namespace {

using namespace std::chrono_literals;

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
  ASSERT_EQ(w->size(), 5u);
  EXPECT_EQ((*w)[0], "powershell.exe");
  EXPECT_EQ((*w)[4].size(), 174u + 8u);
  EXPECT_TRUE((*w)[4].ends_with("; Get-Date"));
  EXPECT_EQ(powerShellQuote("it's"), "'it''s'");
}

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
  hostOutput exact;
  ASSERT_TRUE(exact.Write(base::AsBytes(std::string(kHostOutputLimit, 'b'))));
  EXPECT_FALSE(exact.truncated());
}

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
  for (const Case& c : cases) {
    EXPECT_EQ(snapshotNetworkFailure(c.err, c.expired), c.want) << c.name;
  }
  EXPECT_TRUE(admincore::LogicalSessionFailureCause(admincore::logicalSessionOpenError(auth)));
  EXPECT_FALSE(admincore::LogicalSessionFailureCause(auth));
}

// Attempts that answer from a script, each one recorded.
struct ScriptedAttempts {
  std::vector<std::function<base::Result<int32_t>(const base::Context&, hostOutput&, hostOutput&)>>
      steps;
  std::vector<bool> relay_only;
  snapshotAttempt Attempt() {
    return [this](const base::Context& ctx, bool relay, hostOutput& o, hostOutput& e) {
      relay_only.push_back(relay);
      return steps.at(relay_only.size() - 1)(ctx, o, e);
    };
  }
};

TEST(HostCommand, SnapshotRecovery) {
  auto writes = [](std::string text, base::Result<int32_t> r) {
    return [text, r](const base::Context&, hostOutput& o, hostOutput& e) {
      base::IgnoreError(o.Write(base::AsBytes(text)));
      base::IgnoreError(e.Write(base::AsBytes("err:" + text)));
      return r;
    };
  };
  auto stalls = [](const base::Context& ctx, hostOutput&, hostOutput&) -> base::Result<int32_t> {
    ctx.Wait();
    return 0;  // the attempt's own answer after its deadline still fails
  };
  struct Case {
    std::string name;
    std::vector<std::function<base::Result<int32_t>(const base::Context&, hostOutput&, hostOutput&)>>
        steps;
    std::vector<bool> relay_only;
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
    auto r = runSnapshotWithRecovery(base::Context::Background(), out, err, a.Attempt(), 20ms);
    EXPECT_EQ(a.relay_only, c.relay_only) << c.name;
    EXPECT_EQ(out.text(), c.out) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(err.text(), "err:" + c.out) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      EXPECT_EQ(err.text(), "") << c.name;
    }
  }
  // An outer context that has ended stops the retry.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ScriptedAttempts a{.steps = {writes("x", base::ErrEOF)}, .relay_only = {}};
  hostOutput out, err;
  EXPECT_FALSE(runSnapshotWithRecovery(ended, out, err, a.Attempt(), 20ms));
  EXPECT_EQ(a.relay_only.size(), 1u);
}

}  // namespace
}  // namespace quarrix::desktop
