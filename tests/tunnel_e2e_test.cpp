// Tunnels end to end on loopback: the console's tunnel and forwards over
// the test relay (and one forward over a logical stream), the test device's
// "tcp-forward" half bridging to loopback targets run by the test, and the
// audit records read back with the log's own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/session/diagnostic.h"
#include "internal/session/dual_identity.h"
#include "internal/state/test_util.h"
#include "internal/streamlife/idle.h"
#include "internal/transport/wss/wss.h"
#include "internal/tunnel/tunnel.h"
#include "internal/yamux/session.h"
#include "testing/device/agent.h"
#include "testing/device/tunnel.h"
#include "testing/network/relay.h"
#include "tests/rig/console_test.h"

namespace quarrix {
namespace {

using admincore::Client;
using admincore::Config;
using namespace std::chrono_literals;

const std::string kRoute = "tunnels";
const std::string kToken(40, 't');
constexpr auto kWait = 20s;

base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

std::string ReadToEnd(base::Conn& c) {
  auto all = base::ReadAllLimited(c, 64 << 20);
  EXPECT_TRUE(all) << all.error().Message();
  return all ? std::string(base::AsString(*all)) : std::string();
}

void HalfClose(base::Conn& c) { ASSERT_TRUE(dynamic_cast<base::HalfCloser&>(c).CloseWrite()); }

// A loopback service the device forwards to; each connection runs the
// handler of the moment on a thread of its own.
class Target {
 public:
  using Handler = std::function<void(base::Conn&)>;
  Target() {
    listener_ = base::ListenTCP("127.0.0.1:0").value();
    address_ = listener_->LocalAddr().address;
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        if (!c) return;
        std::shared_ptr<base::Conn> conn = std::move(*c);
        base::IgnoreError(conn->SetDeadline(base::MonoClock::now() + kWait));
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([h = handler_, conn] {
          h(*conn);
          base::IgnoreError(conn->Close());
        });
      }
    });
  }
  ~Target() {
    base::IgnoreError(listener_->Close());
    accept_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) base::IgnoreError(c->Close());
    threads_.clear();
  }
  void Set(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  const std::string& Address() const { return address_; }

 private:
  std::unique_ptr<base::Listener> listener_;
  std::string address_;
  std::mutex mu_;
  Handler handler_ = [](base::Conn& c) { (void)ReadToEnd(c); };
  std::vector<std::shared_ptr<base::Conn>> conns_;
  std::vector<std::jthread> threads_;
  std::jthread accept_;
};

// Echoes what it reads; ends once the client has.
void Echo(base::Conn& c) {
  base::Bytes buf(64 * 1024);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || !base::WriteAll(c, base::ByteView(buf).first(*n))) return;
  }
}

class TunnelE2ETest : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        StartConsole({kRoute}, kRoute, kToken, [this](Config& c) { c.Reuse = reuse_; }));
    ASSERT_NO_FATAL_FAILURE(Pair({target_.Address(), std::string(kUnreachable)}));
    ASSERT_NO_FATAL_FAILURE(StartAgent());
  }

  void TearDown() override {
    if (reuse_) admincore::CurrentPackage()->Pool().Close();
  }

  // The four-message exchange through files, granting TCP forwarding to
  // targets.
  void Pair(std::vector<std::string> targets) {
    state::Permission grant;
    grant.Diagnostic = true;
    grant.TCPTargets = targets;
    auto paired = testing::PairDevice(*client_, Path("x"), "edge", grant);
    ASSERT_TRUE(paired) << paired.error().Message();
    agent_opts_ = paired->Options();
    device_ = std::make_unique<testing::DeviceTunnel>(targets);
    agent_opts_.handlers["tcp-forward"] = device_->Handler();
    agent_opts_.offer_direct = direct_;
  }

  // The device waiting on the relay, and listening directly when it offers
  // to.
  void StartAgent() {
    agent_ = std::make_unique<testing::Agent>(std::move(agent_opts_));
    if (direct_) {
      ASSERT_TRUE(agent_->ListenDirect("127.0.0.1:0"));
    }
    ASSERT_TRUE(testing::ServeOnRelay(*agent_, *relay_, kRoute, kToken));
  }

  std::unique_ptr<admincore::TunnelService> Start(base::Duration duration = 5min,
                                                  const base::Context& ctx = Bounded()) {
    auto t = client_->StartTunnel(ctx, "127.0.0.1:0", target_.Address(), duration);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? std::move(*t) : nullptr;
  }

  static std::unique_ptr<base::Conn> Dial(const admincore::TunnelService& t) {
    auto c = base::DialTCP(Bounded(), t.Info().Listen).value();
    EXPECT_TRUE(c->SetDeadline(base::MonoClock::now() + kWait));
    return c;
  }

  // A connection the tunnel forwards: one it closes at once (all slots
  // taken, or the one just freed not yet handed back) is tried again.
  static std::unique_ptr<base::Conn> DialForwarded(const admincore::TunnelService& t) {
    const base::MonoTime until = base::MonoClock::now() + kWait;
    while (base::MonoClock::now() < until) {
      auto c = Dial(t);
      uint8_t b = 0;
      if (base::WriteAll(*c, base::AsBytes("?")) && c->Read(base::MutableByteView(&b, 1))) {
        return c;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no slot came free";
    return nullptr;
  }

  // The tcp-forward records, in order.
  std::vector<audit::Record> Forwards() const {
    std::vector<audit::Record> out;
    auto entries = client_->Audit(1000);
    if (!entries && base::Is(entries.error(), base::ErrNotExist)) return out;
    EXPECT_TRUE(entries) << entries.error().Message();
    for (auto& r : entries.value_or(std::vector<audit::Record>{})) {
      if (r.Type == "tcp-forward") out.push_back(r);
    }
    return out;
  }
  size_t Count(std::string_view result) const {
    size_t n = 0;
    for (const auto& r : Forwards()) n += r.Result == result;
    return n;
  }

  // A connection's final record follows the end that the test observes, and
  // closing the tunnel cancels forwards still finishing: wait until every
  // started forward has its final record.
  void AwaitFinalRecords() const {
    const base::MonoTime until = base::MonoClock::now() + kWait;
    for (;;) {
      const auto records = Forwards();
      const auto started = static_cast<size_t>(std::count_if(
          records.begin(), records.end(), [](const auto& r) { return r.Result == "started"; }));
      if (records.size() >= 2 * started || base::MonoClock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static constexpr std::string_view kUnreachable = "127.0.0.1:1";

  // Set before SetUp: streams come from the reuse pool, and the device
  // offers its direct listener for the pool to adopt.
  bool reuse_ = false;
  bool direct_ = false;

  Target target_;
  testing::AgentOptions agent_opts_;
  std::unique_ptr<testing::DeviceTunnel> device_;
  std::unique_ptr<testing::Agent> agent_;  // stops before the relay and the target
};

// Each side may finish sending first and still hear the other out.
TEST_F(TunnelE2ETest, HalfCloseBothWaysOverTheRelay) {
  auto tunnel = Start();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->Info().Mode, "agent");
  EXPECT_EQ(tunnel->Info().Target, target_.Address());
  EXPECT_TRUE(tunnel->Info().Listen.starts_with("127.0.0.1:"));
  EXPECT_NE(tunnel->Info().Listen, "127.0.0.1:0");

  // The client ends its request first; the answer comes after.
  target_.Set([](base::Conn& c) {
    const std::string req = ReadToEnd(c);
    ASSERT_TRUE(base::WriteAll(c, base::AsBytes("answer to " + req)));
  });
  auto c = Dial(*tunnel);
  ASSERT_TRUE(base::WriteAll(*c, base::AsBytes("request")));
  ASSERT_NO_FATAL_FAILURE(HalfClose(*c));
  EXPECT_EQ(ReadToEnd(*c), "answer to request");

  // The target ends first; the client's reply still reaches it.
  std::promise<std::string> heard;
  target_.Set([&heard](base::Conn& conn) {
    ASSERT_TRUE(base::WriteAll(conn, base::AsBytes("greeting")));
    ASSERT_NO_FATAL_FAILURE(HalfClose(conn));
    heard.set_value(ReadToEnd(conn));
  });
  auto d = Dial(*tunnel);
  EXPECT_EQ(ReadToEnd(*d), "greeting");
  ASSERT_TRUE(base::WriteAll(*d, base::AsBytes("reply")));
  ASSERT_NO_FATAL_FAILURE(HalfClose(*d));
  auto reply = heard.get_future();
  ASSERT_EQ(reply.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(reply.get(), "reply");

  ASSERT_TRUE(device_->WaitIdle(kWait));
  AwaitFinalRecords();
  EXPECT_TRUE(tunnel->Close());
  EXPECT_TRUE(tunnel->Wait());

  // Each connection has its two records, the final one counting both
  // directions, under the request and session the device saw.
  const auto records = Forwards();
  ASSERT_EQ(records.size(), 4u);
  std::multiset<int64_t> bytes;
  for (const auto& done : records) {
    if (done.Result == "started") continue;
    EXPECT_EQ(done.Result, "completed");
    EXPECT_EQ(done.ReasonCode, "");
    bytes.insert(done.Bytes);
    EXPECT_EQ(done.RequestID.size(), 32u);
    size_t started = 0;
    for (const auto& r : records) {
      started += r.Result == "started" && r.RequestID == done.RequestID &&
                 r.SessionID == done.SessionID && r.Bytes == 0;
    }
    EXPECT_EQ(started, 1u);
    size_t seen = 0;
    for (const auto& req : device_->Requests()) {
      seen += req.request.request_id == done.RequestID && req.session_id == done.SessionID;
    }
    EXPECT_EQ(seen, 1u);
  }
  EXPECT_EQ(bytes, (std::multiset<int64_t>{7 + 17, 8 + 5}));
}

// A target that answers seconds after the client finished sending, over a
// logical stream of a multiplexed parent: the late answer arrives whole.
TEST_F(TunnelE2ETest, SlowAnswerAfterHalfCloseOverALogicalStream) {
  target_.Set([](base::Conn& c) {
    const std::string req = ReadToEnd(c);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(base::WriteAll(c, base::AsBytes("late answer to " + req)));
  });
  auto parent = client_->Open(Bounded(), "diagnostic");
  ASSERT_TRUE(parent) << parent.error().Message();
  auto caps = session::DiagnosticCapabilities(*parent->Secure);
  ASSERT_TRUE(caps) << caps.error().Message();
  auto mux =
      yamux::Session::ClientSharing(parent->Secure, session::MultiplexAdminConfig())
          .value();
  auto stream =
      session::LogicalConnection(mux->Open(Bounded()).value(), parent->Secure, parent->Info);
  auto info =
      session::OpenAuthenticatedClient(Bounded(), *stream, "tcp-forward", parent->Local.Data.Local,
                                       parent->Local.Secrets, parent->Pairing.Peer);
  ASSERT_TRUE(info) << info.error().Message();

  auto [app, local] = base::Pipe().value();
  ASSERT_TRUE(app->SetDeadline(base::MonoClock::now() + kWait));
  auto run = std::async(std::launch::async, [&, l = local.get()] {
    return tunnel::Client(Bounded(), *l, *stream, "logical-1", target_.Address());
  });
  ASSERT_TRUE(base::WriteAll(*app, base::AsBytes("question")));
  ASSERT_NO_FATAL_FAILURE(HalfClose(*app));
  EXPECT_EQ(ReadToEnd(*app), "late answer to question");
  tunnel::Transfer t = run.get();
  EXPECT_TRUE(t.Status) << t.Status.error().Message();
  EXPECT_EQ(t.Sent, 8);
  EXPECT_EQ(t.Received, 23);
  base::IgnoreError(stream->Close());
  base::IgnoreError(mux->Close());
}

// Refusals before anything is listened on, and the device's own refusals
// and faults, each ending its forward with a failed record.
TEST_F(TunnelE2ETest, RefusalsAndDeviceFaults) {
  auto refused = client_->StartTunnel(Bounded(), "127.0.0.1:0", "127.0.0.1:2", 1min);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "target-not-authorized: device edge does not authorize 127.0.0.1:2 for direct Agent "
            "forwarding; use an authorized target or an enabled Owner SSH forward; the global "
            "Owner switch does not change Agent pairing permissions");

  struct Case {
    std::string target;
    testing::DeviceTunnelFaults faults;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:2", {}, "TCP forward rejected: target-not-authorized"},
      {std::string(kUnreachable), {}, "TCP forward rejected: connect-failed"},
      {target_.Address(), {.mismatched_answer = true}, "TCP forward rejected: "},
  };
  for (const Case& c : cases) {
    device_->SetFaults(c.faults);
    auto [app, local] = base::Pipe().value();
    auto st = client_->ForwardTCP(Bounded(), *local, c.target, 1min);
    ASSERT_FALSE(st) << c.target;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  const auto records = Forwards();
  ASSERT_EQ(records.size(), 6u);
  for (size_t i = 1; i < records.size(); i += 2) {
    EXPECT_EQ(records[i].Result, "failed");
    EXPECT_EQ(records[i].ReasonCode, "forward-failed");
    EXPECT_EQ(records[i].Bytes, 0);
  }

  // A device that drops the stream part way: the client gets what came
  // before and the end, and the forward finishes.
  device_->SetFaults({.close_after_bytes = 1000});
  target_.Set([](base::Conn& c) {
    // The device drops this connection part way; how it ends is not at issue.
    if (base::WriteAll(c, base::Bytes(256 * 1024, 'z'))) {
      base::IgnoreError(base::ReadAllLimited(c, 1 << 20));
    }
  });
  auto tunnel = Start();
  ASSERT_TRUE(tunnel);
  auto d = Dial(*tunnel);
  EXPECT_EQ(ReadToEnd(*d), std::string(1000, 'z'));
  ASSERT_TRUE(d->Close());
  ASSERT_TRUE(device_->WaitIdle(kWait));
  AwaitFinalRecords();
  EXPECT_TRUE(tunnel->Close());
  EXPECT_TRUE(tunnel->Wait());
  EXPECT_EQ(Forwards().back().Bytes, 1000);
}

TEST_F(TunnelE2ETest, FifthConnectionIsClosedAtOnceAndNotAudited) {
  target_.Set(Echo);
  auto tunnel = Start();
  ASSERT_TRUE(tunnel);
  std::vector<std::unique_ptr<base::Conn>> held;
  for (int i = 0; i < admincore::kTunnelSlots; ++i) {
    held.push_back(DialForwarded(*tunnel));
    ASSERT_TRUE(held.back());
  }
  ASSERT_TRUE(device_->WaitRequests(4, kWait));

  auto fifth = Dial(*tunnel);
  EXPECT_EQ(ReadToEnd(*fifth), "");

  // One of the four ends; its slot serves the next connection.
  ASSERT_NO_FATAL_FAILURE(HalfClose(*held[0]));
  EXPECT_EQ(ReadToEnd(*held[0]), "");
  held.erase(held.begin());
  auto next = DialForwarded(*tunnel);
  ASSERT_TRUE(next);

  held.push_back(std::move(next));
  for (auto& c : held) ASSERT_NO_FATAL_FAILURE(HalfClose(*c));
  ASSERT_TRUE(device_->WaitIdle(kWait));
  AwaitFinalRecords();
  EXPECT_TRUE(tunnel->Close());
  EXPECT_TRUE(tunnel->Wait());
  // Only forwarded connections reach the device and the log.
  EXPECT_EQ(device_->Requests().size(), 5u);
  EXPECT_EQ(Count("started"), 5u);
  EXPECT_EQ(Count("completed"), 5u);
}

// Both directions of each connection draw on one budget; concurrent
// forwards each stop at theirs.
TEST_F(TunnelE2ETest, ByteBudgetHoldsUnderConcurrentForwards) {
  constexpr int64_t kBudget = 256 * 1024;
  target_.Set(Echo);
  auto tunnel = Start(5min, tunnel::WithByteLimit(Bounded(), kBudget));
  ASSERT_TRUE(tunnel);
  // Opened one after another (the relay pairs one waiting console at a
  // time), then all pumping at once.
  std::vector<std::unique_ptr<base::Conn>> conns;
  for (int i = 0; i < admincore::kTunnelSlots; ++i) {
    conns.push_back(DialForwarded(*tunnel));
    ASSERT_TRUE(conns.back());
  }
  std::vector<std::jthread> clients;
  for (auto& conn : conns) {
    clients.emplace_back([c = conn.get()] {
      std::jthread reader([&] { (void)base::ReadAllLimited(*c, 64 << 20); });
      const base::Bytes chunk(16 * 1024, 'b');
      for (int k = 0; k < 64 && base::WriteAll(*c, chunk); ++k) {
      }
      base::IgnoreError(dynamic_cast<base::HalfCloser&>(*c).CloseWrite());
    });
  }
  clients.clear();
  ASSERT_TRUE(device_->WaitIdle(kWait));
  AwaitFinalRecords();
  EXPECT_TRUE(tunnel->Close());
  EXPECT_TRUE(tunnel->Wait());

  size_t failed = 0;
  for (const auto& r : Forwards()) {
    if (r.Result != "failed") continue;
    ++failed;
    EXPECT_EQ(r.ReasonCode, "forward-failed");
    EXPECT_GT(r.Bytes, 0);
    EXPECT_LE(r.Bytes, kBudget);
  }
  EXPECT_EQ(failed, 4u);
  EXPECT_EQ(Count("started"), 4u);
}

TEST_F(TunnelE2ETest, IdleInterval) {
  // A silent forward under an idle interval ends with the idle time-out.
  auto [app, local] = base::Pipe().value();
  auto st =
      client_->ForwardTCP(streamlife::WithIdle(Bounded(), 1s), *local, target_.Address(), 1min);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), streamlife::ErrIdleTimeout)) << st.error().Message();
  ASSERT_EQ(device_->Requests().size(), 1u);
  EXPECT_EQ(device_->Requests()[0].request.version, 2);
  EXPECT_EQ(device_->Requests()[0].request.idle_seconds, 1u);
  EXPECT_EQ(Forwards().back().Result, "failed");

  // The session setting 0 asks the device for an hour, and sets no time-out.
  target_.Set(Echo);
  auto [app2, local2] = base::Pipe().value();
  ASSERT_TRUE(app2->SetDeadline(base::MonoClock::now() + kWait));
  auto run = std::async(std::launch::async, [&, l = local2.get()] {
    return client_->ForwardTCPIdle(Bounded(), *l, target_.Address());
  });
  ASSERT_TRUE(base::WriteAll(*app2, base::AsBytes("ping")));
  base::Bytes back(4);
  ASSERT_TRUE(base::ReadFull(*app2, back));
  ASSERT_NO_FATAL_FAILURE(HalfClose(*app2));
  EXPECT_EQ(ReadToEnd(*app2), "");
  EXPECT_TRUE(run.get());
  ASSERT_EQ(device_->Requests().size(), 2u);
  EXPECT_EQ(device_->Requests()[1].request.version, 2);
  EXPECT_EQ(device_->Requests()[1].request.idle_seconds, 3600u);
}

// A device that never answers holds neither the slots nor the tunnel: the
// connections' time-out, or the tunnel's Close, ends the wait well before
// the response time-out would.
TEST_F(TunnelE2ETest, StalledDeviceReleasesSlotsAndWait) {
  target_.Set(Echo);
  device_->SetFaults({.stall_before_response = true});
  {
    auto tunnel = Start(3s);
    ASSERT_TRUE(tunnel);
    const base::MonoTime start = base::MonoClock::now();
    std::vector<std::unique_ptr<base::Conn>> stalled;
    for (int i = 0; i < admincore::kTunnelSlots; ++i) stalled.push_back(Dial(*tunnel));
    for (auto& c : stalled) EXPECT_EQ(ReadToEnd(*c), "");
    EXPECT_LT(base::MonoClock::now() - start, 12s);
    EXPECT_GE(device_->Requests().size(), 1u);
    device_->SetFaults({});
    auto next = DialForwarded(*tunnel);
    ASSERT_TRUE(next);
    ASSERT_NO_FATAL_FAILURE(HalfClose(*next));
    EXPECT_EQ(ReadToEnd(*next), "");
    AwaitFinalRecords();
    EXPECT_TRUE(tunnel->Close());
    EXPECT_TRUE(tunnel->Wait());
  }
  {
    device_->SetFaults({.stall_before_response = true});
    const size_t before = device_->Requests().size();
    auto tunnel = Start(admincore::kMaxTunnelDuration);
    ASSERT_TRUE(tunnel);
    std::vector<std::unique_ptr<base::Conn>> stalled;
    for (int i = 1; i <= admincore::kTunnelSlots; ++i) {
      stalled.push_back(Dial(*tunnel));
      ASSERT_TRUE(device_->WaitRequests(before + static_cast<size_t>(i), kWait));
    }
    const base::MonoTime start = base::MonoClock::now();
    EXPECT_TRUE(tunnel->Close());
    EXPECT_TRUE(tunnel->Wait());
    EXPECT_LT(base::MonoClock::now() - start, 10s);
    for (auto& c : stalled) EXPECT_EQ(ReadToEnd(*c), "");
  }
  ASSERT_TRUE(device_->WaitIdle(kWait));
  // Every request the device saw has its final record.
  EXPECT_EQ(Count("started"), device_->Requests().size());
  EXPECT_EQ(Count("completed"), 1u);
  EXPECT_EQ(Count("failed"), device_->Requests().size() - 1);
}

// The parent a pooled stream runs on: the relay's, or the device's direct
// listener once the pool has adopted it.
enum class Parent { kRelay, kDirect };
void PrintTo(Parent p, std::ostream* os) { *os << (p == Parent::kDirect ? "direct" : "relay"); }

class PooledTunnelE2ETest : public TunnelE2ETest, public ::testing::WithParamInterface<Parent> {
 protected:
  PooledTunnelE2ETest() {
    reuse_ = true;
    direct_ = GetParam() == Parent::kDirect;
  }

  // The parent session that new streams now open on, once it is the one
  // this case asks for.
  std::string AwaitParent() {
    const std::string want = GetParam() == Parent::kDirect ? "direct-tcp" : "relay-wss";
    const base::MonoTime until = base::MonoClock::now() + kWait;
    while (base::MonoClock::now() < until) {
      auto s = client_->Open(Bounded(), "diagnostic");
      if (!s) {
        ADD_FAILURE() << s.error().Message();
        return "";
      }
      base::IgnoreError(s->Close());
      if (s->Info.Transport == want) return s->Info.ParentSessionID;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the pool never opened on " << want;
    return "";
  }
};

// Sends payload and half-closes from one thread while reading the echo to
// its end on this one.
std::string EchoedAfterHalfClose(base::Conn& c, const std::string& payload) {
  auto send = std::async(std::launch::async, [&] {
    return base::WriteAll(c, base::AsBytes(payload)) &&
           dynamic_cast<base::HalfCloser&>(c).CloseWrite();
  });
  std::string back = ReadToEnd(c);
  EXPECT_TRUE(send.get());
  return back;
}

// A client that finishes sending first still hears the whole answer over a
// pooled stream, in a tunnel's forward (request version 1) and in a forward
// under the session idle interval (version 2), and the final records count
// every byte.
TEST_P(PooledTunnelE2ETest, HalfClosingClientGetsTheWholeAnswer) {
  const std::string parent = AwaitParent();
  ASSERT_FALSE(parent.empty());
  target_.Set(Echo);
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  payload += "tail";

  auto tunnel = Start();
  ASSERT_TRUE(tunnel);
  auto c = Dial(*tunnel);
  const std::string forwarded = EchoedAfterHalfClose(*c, payload);
  EXPECT_EQ(forwarded.size(), payload.size());
  EXPECT_TRUE(forwarded == payload);

  auto [app, local] = base::Pipe().value();
  ASSERT_TRUE(app->SetDeadline(base::MonoClock::now() + kWait));
  auto idle = std::async(std::launch::async, [&, l = local.get()] {
    return client_->ForwardTCPIdle(Bounded(), *l, target_.Address());
  });
  const std::string idle_forwarded = EchoedAfterHalfClose(*app, payload);
  EXPECT_EQ(idle_forwarded.size(), payload.size());
  EXPECT_TRUE(idle_forwarded == payload);
  auto st = idle.get();
  EXPECT_TRUE(st) << st.error().Message();

  ASSERT_TRUE(device_->WaitIdle(kWait));
  AwaitFinalRecords();
  EXPECT_TRUE(tunnel->Close());
  EXPECT_TRUE(tunnel->Wait());

  std::vector<int> versions;
  for (const auto& req : device_->Requests()) versions.push_back(req.request.version);
  EXPECT_EQ(versions, (std::vector<int>{1, 2}));
  for (const auto& s : agent_->Sessions()) {
    if (s.stream_type != "tcp-forward") continue;
    ASSERT_TRUE(s.scope);
    EXPECT_TRUE(s.scope->starts_with(parent + "/")) << *s.scope;
  }
  const auto records = Forwards();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) {
    if (r.Result == "started") continue;
    EXPECT_EQ(r.Result, "completed");
    EXPECT_EQ(r.Bytes, 2 * static_cast<int64_t>(payload.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Parents, PooledTunnelE2ETest,
                         ::testing::Values(Parent::kRelay, Parent::kDirect), [](const auto& p) {
                           return p.param == Parent::kDirect ? "Direct" : "Relay";
                         });

}  // namespace
}  // namespace quarrix
