/*
 * Checks two sides of tunnels without a device: that the serving loop ends its context when the
 * listener fails, and that bad arguments are refused with the right message. The loop runs
 * directly against a listener that yields no connection, while the argument cases go through a
 * Client set up on a temporary directory. Arguments that pass the checks still fail there, at a
 * later step.
 */
#include <gtest/gtest.h>

#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/state/test_util.h"

namespace quarrix::admincore {
namespace {

using namespace std::chrono_literals;

// Fails every Accept with the error given, or ErrClosed once closed.
class FailingListener final : public base::Listener {
 public:
  explicit FailingListener(base::Error err) : err_(std::move(err)) {}
  base::Result<std::unique_ptr<base::Conn>> Accept(const base::Context&) override {
    ++accepts;
    return err_;
  }
  // Counts the call and no more; Accept goes on returning the stored error.
  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  int accepts = 0;
  int closes = 0;

 private:
  base::Error err_;
};

// Serving that stops for any reason ends the tunnel's context; only a
// failure other than a closed listener is the tunnel's error.
TEST(ServeTunnel, EndsItsContextWhateverStopsIt) {
  const base::Error too_many("accept tcp 127.0.0.1:1: too many open files");
  struct Case {
    base::Error accept_err;
    bool want_err;
  };
  // One failure that the tunnel must report, and one that it must take as an ordinary end.
  for (const Case& c : {Case{too_many, true}, Case{base::ErrClosed, false}}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    FailingListener l(c.accept_err);
    int forwarded = 0;
    base::Status st =
        serveTunnel(ctx, cancel, l, [&](const base::Context&, base::Conn&) { ++forwarded; });
    EXPECT_EQ(!st, c.want_err);
    if (!st) {
      EXPECT_EQ(st.error().Message(), too_many.Message());
    }
    // Nothing in the test calls cancel, so a context that is done proves that serveTunnel
    // cancelled it.
    EXPECT_TRUE(ctx.Done());
    // A single accept shows that the first failure ends the loop and is not tried again.
    EXPECT_EQ(l.accepts, 1);
    EXPECT_EQ(forwarded, 0);
  }
}

TEST(Tunnels, ArgumentsAreCheckedBeforeAnythingElse) {
  state::testing::TempDir dir;
  Config cfg;
  cfg.StatePath = dir.Path() + "/state.json";
  cfg.KeyDir = dir.Path() + "/keys";
  cfg.KeyStore = "file";
  const Client client = New(cfg).value();
  const std::string listen_msg = "listen address must be a canonical loopback IP:port";
  const std::string target_msg = "target must be a canonical exact IP:port";
  const std::string duration_msg = "tunnel duration must be between zero and 30 minutes";
  struct Case {
    std::string listen, target;
    base::Duration duration;
    std::string want;  // empty: passes the checks (and fails at loading the node)
  };
  // Each refused row breaks just one argument, so the message shows which check caught it. The
  // duration rows cover both edges: zero and one nanosecond over the limit fail, while the limit
  // itself passes.
  const Case cases[] = {
      {"0.0.0.0:8080", "127.0.0.1:22", 1min, listen_msg},
      {"127.0.0.1:08080", "127.0.0.1:22", 1min, listen_msg},
      {"localhost:0", "127.0.0.1:22", 1min, listen_msg},
      {"192.0.2.1:0", "127.0.0.1:22", 1min, listen_msg},
      {"127.0.0.1:0", "10.0.0.5:022", 1min, target_msg},
      {"127.0.0.1:0", "db.internal:5432", 1min, target_msg},
      {"127.0.0.1:0", "127.0.0.1:22", 0s, duration_msg},
      {"127.0.0.1:0", "127.0.0.1:22", kMaxTunnelDuration + 1ns, duration_msg},
      {"127.0.0.1:0", "127.0.0.1:22", -1s, duration_msg},
      {"127.0.0.1:0", "127.0.0.1:22", kMaxTunnelDuration, ""},
      {"[::1]:0", "[::1]:22", 1min, ""},
  };
  for (const Case& c : cases) {
    auto t = client.StartTunnel(base::Context::Background(), c.listen, c.target, c.duration);
    ASSERT_FALSE(t);
    if (c.want.empty()) {
      // Only the three argument messages are ruled out, because this test does not fix the text of
      // the later error.
      EXPECT_NE(t.error().Message(), listen_msg);
      EXPECT_NE(t.error().Message(), target_msg);
      EXPECT_NE(t.error().Message(), duration_msg);
    } else {
      EXPECT_EQ(t.error().Message(), c.want) << c.listen << " " << c.target;
    }
  }

  // The three calls below are refused on their arguments before forward is reached, so they can
  // share one end of a pipe that carries no data.
  auto pipe = base::Pipe().value();
  const std::string forward_msg = "invalid exact TCP target or duration";
  EXPECT_EQ(client.ForwardTCP(base::Context::Background(), *pipe.first, "127.0.0.1:022", 1min)
                .error()
                .Message(),
            forward_msg);
  EXPECT_EQ(client.ForwardTCP(base::Context::Background(), *pipe.first, "127.0.0.1:22", 0s)
                .error()
                .Message(),
            forward_msg);
  EXPECT_EQ(client.ForwardTCPIdle(base::Context::Background(), *pipe.first, "[::1]:0022")
                .error()
                .Message(),
            "invalid exact TCP target");
}

}  // namespace
}  // namespace quarrix::admincore
