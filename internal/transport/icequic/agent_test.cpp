#include "internal/transport/icequic/agent.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace quarrix::transport::icequic {
namespace {

const Options kLoopback{.Version = 1, .IncludeLoopback = true};

// Port 0 lets the system pick a free port, so tests read the real one back through LocalAddr.
std::unique_ptr<udpMux> LoopbackMux() {
  auto s = ListenPlainUDP({*base::ParseIP("127.0.0.1"), 0});
  EXPECT_TRUE(s);
  return std::make_unique<udpMux>(std::move(*s));
}

// Gathers and returns the candidates the handler saw before the empty call.
std::vector<Candidate> Gather(iceAgent& a) {
  // Shared pointers because the handler stays stored in the agent after this function returns, and
  // because std::function needs a copyable callable while std::promise can only be moved.
  auto done = std::make_shared<std::promise<std::vector<Candidate>>>();
  auto got = std::make_shared<std::vector<Candidate>>();
  a.OnCandidate([done, got](const std::optional<Candidate>& c) {
    if (c) {
      got->push_back(*c);
    } else {
      // A promise takes a value once, so a second empty call would throw here.
      done->set_value(*got);
    }
  });
  auto f = done->get_future();
  EXPECT_TRUE(a.GatherCandidates());
  return f.get();
}

// The order of the members matters: the agent holds a raw pointer to the mux, and reverse
// destruction ends the agent first. The mux's initializer has also run before the constructor body
// asks for its address.
struct Side {
  std::unique_ptr<udpMux> mux = LoopbackMux();
  std::unique_ptr<iceAgent> agent;
  explicit Side(bool controlling, AgentTimings t = {}) {
    agent = std::make_unique<iceAgent>(iceAgent::Config{.controlling = controlling,
                                                        .host = {mux.get()},
                                                        .reflexive = mux.get(),
                                                        .opts = kLoopback,
                                                        .timings = t});
  }
};

TEST(Agent, ConnectsOverLoopbackAndCarriesDatagrams) {
  Side a(true), b(false);
  auto ca = Gather(*a.agent), cb = Gather(*b.agent);
  // One socket and no STUN servers leave exactly one host candidate.
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(ca[0].type, CandidateType::kHost);
  EXPECT_EQ(ca[0].Endpoint(), a.mux->LocalAddr().String());
  ASSERT_TRUE(a.agent->AddRemoteCandidate(cb[0]));
  ASSERT_TRUE(b.agent->AddRemoteCandidate(ca[0]));

  std::vector<std::string> selected;
  a.agent->OnSelectedPair([&](const Candidate& l, const Candidate& r) {
    selected.push_back(l.Endpoint() + "/" + r.Endpoint());
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  // Accept gets its own thread because neither side can finish until the other takes part in the
  // checks.
  auto accepted = std::async(std::launch::async, [&, ctx = ctx] {
    return b.agent->Accept(ctx, a.agent->LocalUfrag(), a.agent->LocalPassword());
  });
  auto ac = a.agent->Dial(ctx, b.agent->LocalUfrag(), b.agent->LocalPassword());
  ASSERT_TRUE(ac) << ac.error().Message();
  auto bc = accepted.get();
  ASSERT_TRUE(bc) << bc.error().Message();
  EXPECT_EQ(selected, (std::vector<std::string>{a.mux->LocalAddr().String() + "/" +
                                                b.mux->LocalAddr().String()}));
  EXPECT_EQ((*ac)->RemoteAddr(), b.mux->LocalAddr());

  // Non-STUN datagrams reach the pair's connection in order, those sent
  // before a receiver was set included; STUN never does. Closing is heard.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  bool closed = false;
  // Sent while the other end has no receiver, so it must be held and delivered first. Its first
  // byte '@' is 0x40, whose top bits 01 set it apart from STUN, which starts with 00.
  ASSERT_TRUE((*ac)->Write(base::AsBytes("@early")));
  // If the indication leaked through, it would show up in got between the two datagrams and break
  // the final comparison.
  stun::Message ind;
  ind.type = stun::kBindingIndication;
  ASSERT_TRUE(a.mux->Send(stun::Encode(ind, {}, true), b.mux->LocalAddr()));
  ASSERT_TRUE((*ac)->Write(base::AsBytes("\x40quic-ish")));
  auto arrived = [&](size_t n) {
    std::unique_lock lock(mu);
    // Closing also ends the wait, so a lost connection does not use up the five seconds; the
    // comparison at the end then catches what is missing.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n || closed; });
  };
  (*bc)->SetReceiver([&](std::span<const base::ByteView> batch) {
    std::lock_guard lock(mu);
    if (batch.empty()) closed = true;
    for (const auto& d : batch) got.emplace_back(base::AsString(d));
    cv.notify_all();
  });
  ASSERT_TRUE(arrived(2));
  // 3610 bytes cut at 1200 make datagrams of 1200, 1200, 1200 and 10 bytes, so with the two before
  // them six are expected.
  const base::Bytes burst(3 * 1200 + 10, 0x41);
  ASSERT_TRUE((*ac)->WriteBatch(burst, 1200));
  ASSERT_TRUE(arrived(6));
  (*bc)->Close();
  // Locked only after Close, since the closing batch runs the receiver, which takes mu itself.
  // Nothing waits for closed, so that batch must have been delivered by the time Close returns.
  std::lock_guard lock(mu);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, (std::vector<std::string>{"@early", "\x40quic-ish", std::string(1200, 'A'),
                                           std::string(1200, 'A'), std::string(1200, 'A'),
                                           std::string(10, 'A')}));
}

// A peer written from the wire, on loopback sockets of its own: it answers
// every check it gets and notes which socket each reached and whether it
// carried USE-CANDIDATE. As controlling side it sends checks itself.
struct WirePeer {
  const std::string ufrag = "wire", password = std::string(22, 'w');
  std::vector<std::unique_ptr<UDPSocket>> socks;
  // Guards seen, which the reader threads append to while a test copies it.
  std::mutex mu;
  std::vector<std::pair<size_t, bool>> seen;  // socket, nominated
  std::vector<std::thread> readers;

  explicit WirePeer(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto s = ListenPlainUDP({*base::ParseIP("127.0.0.1"), 0});
      EXPECT_TRUE(s);
      socks.push_back(std::move(*s));
    }
    // A loop of its own, so that no reader indexes socks while push_back may still move its
    // storage.
    for (size_t i = 0; i < n; ++i) readers.emplace_back([this, i] { Serve(i); });
  }
  ~WirePeer() {
    // Closing first makes the blocked ReadFrom fail and Serve return; joining before that would
    // hang.
    for (auto& s : socks) (void)s->Close();
    for (auto& t : readers) t.join();
  }
  Candidate Cand(size_t i) const {
    const base::IPPort a = socks[i]->LocalAddr();
    return Candidate{
        .foundation = std::to_string(i + 1),
        .priority = CandidatePriority(CandidateType::kHost, static_cast<uint16_t>(65535 - i), 1),
        .address = a.ip.String(),
        .port = a.port};
  }
  std::vector<std::pair<size_t, bool>> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  // A check from socket i to `to` as the controlling side, nominating.
  void Nominate(size_t i, const base::IPPort& to, const iceAgent& controlled) {
    stun::Message req;
    req.type = stun::kBindingRequest;
    // Only the first byte differs, 1 for socket 0 and 2 for socket 1, which keeps the IDs of the
    // two nominations distinct.
    req.id = stun::TransactionID{static_cast<uint8_t>(i + 1)};
    // The receiver's ufrag comes first, because the mux routes a request by the part before the
    // colon. The message is likewise keyed with the receiver's password.
    req.Add(stun::kUsername, base::AsBytes(controlled.LocalUfrag() + ":" + ufrag));
    req.AddUint64(stun::kIceControlling, 1);
    req.Add(stun::kUseCandidate, {});
    ASSERT_TRUE(
        socks[i]->WriteTo(stun::Encode(req, base::AsBytes(controlled.LocalPassword()), true), to));
  }

 private:
  void Serve(size_t i) {
    uint8_t buf[1500];
    for (;;) {
      auto d = socks[i]->ReadFrom(buf);
      if (!d) return;
      const base::ByteView raw(buf, d->size);
      auto m = stun::Parse(raw);
      // Answers to checks sent by Nominate arrive on this socket too and are dropped here.
      if (!m || m->type != stun::kBindingRequest) continue;
      const stun::Attribute* u = m->Find(stun::kUsername);
      if (!u || !base::AsString(u->value).starts_with(ufrag + ":") ||
          !stun::CheckIntegrity(raw, *m, base::AsBytes(password))) {
        continue;
      }
      {
        // Logged before the answer goes out, because the answer can let Dial return and the test
        // read the log at once. It also puts an ordinary check ahead of the nomination it leads
        // to.
        std::lock_guard lock(mu);
        seen.emplace_back(i, m->Find(stun::kUseCandidate) != nullptr);
      }
      stun::Message resp;
      resp.type = stun::kBindingSuccess;
      // The agent matches a response to its check by this ID.
      resp.id = m->id;
      resp.AddXorAddress(d->from);
      (void)socks[i]->WriteTo(stun::Encode(resp, base::AsBytes(password), true), d->from);
    }
  }
};

TEST(Agent, NominatesOneValidPairAfterItsCheckSucceeded) {
  const AgentTimings fast{.check_interval = std::chrono::milliseconds(20)};
  Side a(true, fast);
  WirePeer device(2);
  // One local socket and two remote candidates give two pairs, both of which will be answered, so
  // the agent has a real choice to make.
  ASSERT_TRUE(a.agent->AddRemoteCandidate(device.Cand(0)));
  ASSERT_TRUE(a.agent->AddRemoteCandidate(device.Cand(1)));
  std::vector<std::string> selected;
  a.agent->OnSelectedPair(
      [&](const Candidate&, const Candidate& r) { selected.push_back(r.Endpoint()); });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto conn = a.agent->Dial(ctx, device.ufrag, device.password);
  ASSERT_TRUE(conn) << conn.error().Message();

  // Every nomination names the one pair the agent selected, and only after
  // an ordinary check on it was answered.
  const auto seen = device.Seen();
  std::optional<size_t> nominated;
  std::vector<bool> answered(2);
  for (const auto& [socket, nominating] : seen) {
    if (!nominating) {
      // Serve answers each check it logs, so a logged ordinary check counts as answered.
      answered[socket] = true;
      continue;
    }
    EXPECT_TRUE(answered[socket]) << "nominated socket " << socket << " before checking it";
    if (!nominated) nominated = socket;
    // A repeated nomination of the same socket passes; the log (0, no), (1, no), (0, yes), (1,
    // yes) fails at its last entry.
    EXPECT_EQ(socket, *nominated) << "a second pair was nominated";
  }
  ASSERT_TRUE(nominated) << "no check carried USE-CANDIDATE";
  EXPECT_EQ((*conn)->RemoteAddr(), device.socks[*nominated]->LocalAddr());
  EXPECT_EQ(selected, std::vector<std::string>{device.Cand(*nominated).Endpoint()});
}

TEST(Agent, ControlledSideFollowsTheLatestNomination) {
  Side b(false);
  WirePeer console(2);
  ASSERT_TRUE(b.agent->AddRemoteCandidate(console.Cand(0)));
  ASSERT_TRUE(b.agent->AddRemoteCandidate(console.Cand(1)));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> selected;
  b.agent->OnSelectedPair([&](const Candidate&, const Candidate& r) {
    std::lock_guard lock(mu);
    selected.push_back(r.Endpoint());
    cv.notify_all();
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto accepted = std::async(std::launch::async, [&, ctx = ctx] {
    return b.agent->Accept(ctx, console.ufrag, console.password);
  });
  auto wait_for = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return selected.size() >= n; });
  };
  console.Nominate(0, b.mux->LocalAddr(), *b.agent);
  ASSERT_TRUE(wait_for(1));
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr(), console.socks[0]->LocalAddr());
  // Accept has already returned, so this requires the agent to go on handling requests and to
  // replace its selected pair.
  console.Nominate(1, b.mux->LocalAddr(), *b.agent);
  ASSERT_TRUE(wait_for(2));
  std::lock_guard lock(mu);
  EXPECT_EQ(selected,
            (std::vector<std::string>{console.Cand(0).Endpoint(), console.Cand(1).Endpoint()}));
}

TEST(Agent, ChecksFailWithoutAnAnsweringPeer) {
  // 36 checks 2 ms apart run out in roughly 72 ms, which keeps the failure quick.
  const AgentTimings fast{.check_interval = std::chrono::milliseconds(2),
                          .max_binding_requests = 36};
  struct Case {
    std::string name;
    bool wrong_password;
  } cases[] = {{"nobody answers", false}, {"wrong password", true}};
  for (const auto& c : cases) {
    Side a(true, fast), b(false, fast);
    auto cb = Gather(*b.agent);
    // With its socket closed b cannot reply; in the other case it stays open and the checks carry
    // the wrong key.
    if (!c.wrong_password) b.mux->Close();
    ASSERT_TRUE(a.agent->AddRemoteCandidate(cb[0]));
    // This context never ends, so Dial can return only through the agent's own limit on checks.
    auto got = a.agent->Dial(base::Context::Background(), b.agent->LocalUfrag(),
                             c.wrong_password ? std::string(22, 'x') : b.agent->LocalPassword());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "all candidate pairs failed") << c.name;
  }
}

TEST(Agent, ContextEndsChecks) {
  Side a(true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Dial starts, so the outcome does not depend on timing.
  cancel();
  // No remote candidate yet: only the context can end the wait.
  auto got = a.agent->Dial(ctx, "abcd", std::string(22, 'p'));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace quarrix::transport::icequic
