/*
 * Pins down two sides of the SSH master forward: the helpers that only build or keep text, and the
 * refusals of StartForward. The first test works on values alone. The second builds a client from
 * the fixture's written configuration and walks a table of cases, each of which must fail with a
 * message that starts with the expected text.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/conn.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/test_support.h"

namespace quarrix::ownerssh {
namespace {

TEST(MasterForwardTest, ErrorTailAndArguments) {
  ForwardErrors tail;
  const std::string head(5000, 'h');
  // Write reports the full 5,000 bytes although only the last 4,096 stay, so the writer never sees
  // a short write.
  ASSERT_EQ(*tail.Write(base::AsBytes(head)), 5000u);
  ASSERT_EQ(*tail.Write(base::AsBytes("  the end \n")), 11u);
  // 5,011 bytes went in and the last 4,096 remain: 4,085 times 'h' and the 11 bytes just written.
  // Trimming comes after the cut and takes the final space and line feed, which leaves 4,094
  // characters; the two spaces before "the" are inside the text and stay.
  EXPECT_TRUE(tail.Text() == std::string(4096 - 11, 'h') + "  the end") << tail.Text().size();
  ForwardErrors blank;
  // A tail of nothing but white space trims to an empty string.
  ASSERT_TRUE(blank.Write(base::AsBytes(" \n")));
  EXPECT_EQ(blank.Text(), "");

  // With /dev/null as its configuration, ssh reads neither the user's nor the system's file, so
  // these options decide alone. HostKeyAlias has the host key looked up under "web" instead of the
  // loopback address. ExitOnForwardFailure ends ssh when it cannot set up the listening port,
  // rather than leaving a master without its forward. Two unanswered keepalives 15 seconds apart
  // end a dead connection after about 30 seconds.
  const std::vector<std::string> want = {"-F",
                                         "/dev/null",
                                         "-M",
                                         "-N",
                                         "-S",
                                         "/tmp/f/control",
                                         "-o",
                                         "ControlPersist=no",
                                         "-o",
                                         "StrictHostKeyChecking=yes",
                                         "-o",
                                         "BatchMode=yes",
                                         "-o",
                                         "PasswordAuthentication=no",
                                         "-o",
                                         "KbdInteractiveAuthentication=no",
                                         "-o",
                                         "ForwardAgent=no",
                                         "-o",
                                         "HostKeyAlias=web",
                                         "-o",
                                         "HostName=127.0.0.1",
                                         "-o",
                                         "ProxyCommand=none",
                                         "-o",
                                         "ProxyJump=none",
                                         "-o",
                                         "ConnectTimeout=15",
                                         "-o",
                                         "ServerAliveInterval=15",
                                         "-o",
                                         "ServerAliveCountMax=2",
                                         "-o",
                                         "ExitOnForwardFailure=yes",
                                         "-p",
                                         "2022",
                                         "-L",
                                         "127.0.0.1:15432:10.0.0.5:5432",
                                         "admin@127.0.0.1"};
  EXPECT_EQ(ForwardSSHArgs("/tmp/f/control", "web", 2022, "127.0.0.1:15432:10.0.0.5:5432", "admin"),
            want);
  // Two for -F, two for -M and -N, two for -S, 28 for the fourteen -o pairs, two each for -p and
  // -L, and the destination: 39.
  EXPECT_EQ(want.size(), 39u);
}

// Refusals before anything is recorded or started.
TEST(MasterForwardTest, StartRefusals) {
  testing::Fixture f;
  f.Write();
  auto cfg = adminconfig::Load(f.ConfigPath);
  ASSERT_TRUE(cfg);
  auto client = admincore::New(cfg->Resolve(f.Devices[0].Instance())->Client);
  ASSERT_TRUE(client);
  // Port 0 lets the system choose a free port. The listener has to stay open until the loop ends,
  // or the last case would find its port free again.
  auto taken = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string taken_addr = (*taken)->LocalAddr().address;
  // Valid options, so that a case using them can only fail for its duration or its listen address.
  const ForwardOptions good{.Enabled = true, .HostAlias = "web", .User = "root"};
  const std::string pin = "owner-unavailable: valid SSH host pin alias and Owner account required";
  const std::string duration = "tunnel duration must be between zero and 30 minutes";
  struct Case {
    std::string name, listen;
    base::Duration d;
    ForwardOptions opts;
    // Only the start of the message is compared, because the port conflict goes on with further
    // text after the colon.
    std::string want;
  };
  // Each case breaks a single condition and leaves the others valid. The second one is a
  // nanosecond over the limit, which shows that the bound is exact and not rounded to whole
  // seconds or minutes. The guard's own message must come through with nothing put in front of it.
  const Case cases[] = {
      {"zero duration", "127.0.0.1:0", base::Duration::zero(), good, duration},
      {"30 minutes and a nanosecond", "127.0.0.1:0",
       std::chrono::minutes(30) + std::chrono::nanoseconds(1), good, duration},
      {"bad alias",
       "127.0.0.1:0",
       std::chrono::minutes(1),
       {.Enabled = true, .HostAlias = "-x", .User = "root"},
       pin},
      {"bad user",
       "127.0.0.1:0",
       std::chrono::minutes(1),
       {.Enabled = true, .HostAlias = "web", .User = ""},
       pin},
      {"guard",
       "127.0.0.1:0",
       std::chrono::minutes(1),
       {.Enabled = true,
        .HostAlias = "web",
        .User = "root",
        .Guard = [] { return base::Status(base::Error("settings changed")); }},
       "settings changed"},
      {"taken port", taken_addr, std::chrono::minutes(1), good, "local-port-conflict: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = StartForward(base::Context::Background(), *client, c.listen, "10.0.0.5:5432", c.d,
                            c.opts, std::chrono::seconds(35));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

}  // namespace
}  // namespace quarrix::ownerssh
