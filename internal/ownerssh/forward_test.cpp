/*
 * Tests the owner forward from three sides: which listen and target addresses are accepted, which
 * relay command is built for an account, and how a running forward limits, ends and reports its
 * connections. The serving tests pass in the handler of HeldConnections, so the test decides how
 * long a connection stays there. Ping connects and sends one byte, the handler echoes it, and
 * Answered reads the echo, which proves that a handler has taken that connection. Release then
 * lets one held handler finish.
 */
#include "internal/ownerssh/forward.h"
#include "internal/ownerssh/internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/conn.h"

namespace quarrix::ownerssh {
namespace {

TEST(ForwardAddressesTest, OnlyCanonicalLoopbackListensAndReachableTargets) {
  const std::string listen_error = "listen address must be a canonical loopback IP:port";
  const std::string target_error = "target must be a canonical reachable IP:port";
  struct Case {
    const char* listen;
    const char* target;
    std::string error;  // empty: accepted
  };
  // Each refused row breaks one rule: a name instead of an IP, a leading zero, a listen address
  // off loopback, a long or upper-case IPv6 form, target port 0, or an unspecified or multicast
  // target. Port 0 is fine for listening, where the system picks a free port.
  const Case cases[] = {
      {"127.0.0.1:0", "10.0.0.5:5432", ""},
      {"[::1]:8080", "[2001:db8::1]:443", ""},
      {"localhost:8080", "10.0.0.5:5432", listen_error},
      {"0127.0.0.1:80", "10.0.0.5:5432", listen_error},
      {"10.0.0.1:8080", "10.0.0.5:5432", listen_error},
      {"127.0.0.1:080", "10.0.0.5:5432", listen_error},
      {"[0:0:0:0:0:0:0:1]:80", "10.0.0.5:5432", listen_error},
      {"127.0.0.1:0", "10.0.0.5:0", target_error},
      {"127.0.0.1:0", "0.0.0.0:80", target_error},
      {"127.0.0.1:0", "[::]:80", target_error},
      {"127.0.0.1:0", "224.0.0.1:80", target_error},
      {"127.0.0.1:0", "[2001:DB8::1]:443", target_error},
      {"127.0.0.1:0", "example.com:443", target_error},
  };
  for (const Case& c : cases) {
    base::Status got = forwardAddresses(c.listen, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.listen << " " << c.target << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.listen << " " << c.target;
      EXPECT_EQ(got.error().Message(), c.error) << c.listen << " " << c.target;
    }
  }
}

TEST(NativeForwardCommandTest, PosixAndWindowsPrograms) {
  const std::string windows = "C:\\Program Files\\Quarrix\\native-tcp\\100\\quarrix-sessiond.exe";
  struct Case {
    const char* account;
    const char* target;
    bool probe;
    std::vector<std::string> want;  // the script's place left empty
  };
  // With Python, host and port are separate arguments, so [fe80::1] loses its brackets; the
  // Windows relay takes the address whole. A probe adds --probe there, while in Python it drops -u
  // and shortens the connect timeout from 15 to 10 seconds.
  const Case cases[] = {
      {"root", "10.0.0.5:5432", true, {"python3", "-c", "", "10.0.0.5", "5432"}},
      {"root", "[fe80::1]:22", false, {"python3", "-u", "-c", "", "fe80::1", "22"}},
      {"NT AUTHORITY\\SYSTEM", "10.0.0.5:5432", true,
       {windows, "tcp-relay", "--probe", "10.0.0.5:5432"}},
      {"NT AUTHORITY\\SYSTEM", "[2001:db8::1]:443", false,
       {windows, "tcp-relay", "[2001:db8::1]:443"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = nativeForwardCommand(c.account, c.target, c.probe);
    ASSERT_EQ(got.size(), c.want.size()) << c.account << " " << c.target;
    for (size_t i = 0; i < got.size(); i++) {
      if (c.want[i].empty()) {
        EXPECT_NE(got[i].find("socket.create_connection((sys.argv[1],int(sys.argv[2]))," +
                              std::string(c.probe ? "10)" : "15)")),
                  std::string::npos);
      } else {
        EXPECT_EQ(got[i], c.want[i]) << i;
      }
    }
  }
}

// Connections that a test holds in the handler until it lets them go.
struct HeldConnections {
  // Guards all the counters below and is the mutex that cv waits with.
  std::mutex mu;
  std::condition_variable cv;
  // most is the highest value active has had; released counts permits from Release that no handler
  // has used yet.
  int active = 0, most = 0, calls = 0, ended = 0, released = 0;

  // The handler captures this, so the object must outlive the forward. The tests declare held
  // before the tunnel, which makes the tunnel go first.
  NativeHandler Handler() {
    return [this](const base::Context& ctx, base::Conn& conn) -> base::Status {
      {
        std::lock_guard lk(mu);
        calls++;
        most = std::max(most, ++active);
      }
      base::Bytes b(1);
      if (conn.Read(b) && base::WriteAll(conn, b)) {
        // The end of the context changes the wait condition without touching cv, so it needs its
        // own wake-up. Taking mu first keeps that notification from falling between the check of
        // the condition and the sleep.
        auto wake = ctx.AfterFunc([this] {
          std::lock_guard lk(mu);
          cv.notify_all();
        });
        // This lock must end with the block, because the counts after it lock the same mutex
        // again.
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return released > 0 || ctx.Done(); });
        if (released > 0) released--;
      }
      std::lock_guard lk(mu);
      active--;
      ended++;
      // An error even after a normal release, so the tests can see what the forward does with it.
      return base::Error("handler ended");
    };
  }
  int Get(int HeldConnections::*field) {
    std::lock_guard lk(mu);
    return this->*field;
  }
  // Permits are counted, so one given before a handler waits is kept for it.
  void Release() {
    std::lock_guard lk(mu);
    released++;
    cv.notify_all();
  }
};

// Null if dialling or sending fails. The deadline keeps a later read from hanging the test when no
// echo comes.
std::unique_ptr<base::Conn> Ping(const std::string& address) {
  auto c = base::DialTCP(base::Context::Background(), address);
  if (!c) return nullptr;
  base::IgnoreError((*c)->SetDeadline(base::MonoClock::now() + std::chrono::seconds(30)));
  const uint8_t x = 'x';
  if (!base::WriteAll(**c, base::ByteView(&x, 1))) return nullptr;
  return std::move(*c);
}

bool Answered(base::Conn& c) {
  base::Bytes b(1);
  return base::ReadFull(c, b) && b[0] == 'x';
}

TEST(ServeNativeForwardTest, SixteenAtOnceTheSeventeenthWaitsAccepted) {
  HeldConnections held;
  auto t = serveNativeForward(base::Context::Background(), "127.0.0.1:0", "10.0.0.5:80",
                              std::chrono::minutes(1), {}, held.Handler());
  ASSERT_TRUE(t) << t.error().Message();
  std::vector<std::unique_ptr<base::Conn>> conns;
  // The seventeenth can connect and send too, since its byte waits in the socket buffer until a
  // handler reads it.
  for (int i = 0; i < 17; i++) {
    conns.push_back(Ping((*t)->Info().Listen));
    ASSERT_TRUE(conns.back());
  }
  for (int i = 0; i < 16; i++) ASSERT_TRUE(Answered(*conns[i])) << i;
  EXPECT_EQ(held.Get(&HeldConnections::calls), 16);
  held.Release();
  ASSERT_TRUE(Answered(*conns[16]));
  EXPECT_EQ(held.Get(&HeldConnections::most), 16);
  // A handler's error is recorded; the forward goes on. Close ends every
  // connection before it returns.
  ASSERT_TRUE((*t)->Close());
  EXPECT_EQ(held.Get(&HeldConnections::active), 0);
  // One handler ended through Release and sixteen through Close, which makes 17.
  EXPECT_EQ(held.Get(&HeldConnections::ended), 17);
  base::Status waited = (*t)->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "handler ended");
}

TEST(ServeNativeForwardTest, AFailingGuardEndsTheForwardWithItsError) {
  HeldConnections held;
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto t = serveNativeForward(base::Context::Background(), "127.0.0.1:0", "10.0.0.5:80",
                              std::chrono::minutes(1),
                              [failing]() -> base::Status {
                                if (failing->load()) return base::Error("settings changed");
                                return base::Ok();
                              },
                              held.Handler());
  ASSERT_TRUE(t) << t.error().Message();
  auto open = Ping((*t)->Info().Listen);
  ASSERT_TRUE(open);
  ASSERT_TRUE(Answered(*open));
  // The guard passed at the start, so this takes effect when the running forward calls it again;
  // Wait blocks until then.
  failing->store(true);
  base::Status waited = (*t)->Wait();
  ASSERT_FALSE(waited);
  // The held handler also returns an error as it ends, but the guard's error is the one reported.
  EXPECT_EQ(waited.error().Message(), "settings changed");
  EXPECT_EQ(held.Get(&HeldConnections::ended), 1);
  base::Bytes rest(1);
  // A closed connection may show up as a read error or as end of stream with 0 bytes.
  auto after = open->Read(rest);
  EXPECT_TRUE(!after || *after == 0) << "the connection stayed open";
  EXPECT_FALSE(base::DialTCP(base::Context::Background(), (*t)->Info().Listen));

  // Refused before listening: a bad address, an ended context, a failing guard.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(serveNativeForward(ended, "127.0.0.1:0", "10.0.0.5:80", std::chrono::minutes(1),
                                  {}, held.Handler()));
  EXPECT_FALSE(serveNativeForward(base::Context::Background(), "0.0.0.0:0", "10.0.0.5:80",
                                  std::chrono::minutes(1), {}, held.Handler()));
  auto refused = serveNativeForward(base::Context::Background(), "127.0.0.1:0", "10.0.0.5:80",
                                    std::chrono::minutes(1),
                                    [] { return base::Status(base::Error("no")); }, held.Handler());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no");
}

}  // namespace
}  // namespace quarrix::ownerssh
