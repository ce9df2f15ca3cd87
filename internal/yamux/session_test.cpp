// Two sessions talking to each other: concurrency, flow control, half-close,
// deadlines and shutdown.
#include "internal/yamux/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/yamux/errors.h"
#include "internal/yamux/test_peer.h"

namespace quarrix::yamux {
namespace {

using testing::Bounded;
using testing::QuietConfig;
using testing::Soon;

// Owns both ends of one connection. The tests declare it before the threads that use it; a jthread
// joins when destroyed, so the sessions are still there while those threads finish, even after an
// early ASSERT return.
struct Pair {
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
};

// Wraps the two ends of a pipe in a client and a server session. Both get the same cfg, so a
// window size set by a test holds in either direction.
Pair MakePair(const Config& cfg = QuietConfig()) {
  auto pipe = base::Pipe();
  EXPECT_TRUE(pipe);
  auto c = Session::Client(std::move(pipe->first), cfg);
  auto s = Session::Server(std::move(pipe->second), cfg);
  EXPECT_TRUE(c && s);
  return {std::move(*c), std::move(*s)};
}

// Gives bytes that depend on position and seed, so lost, shifted or mixed-up data shows in a
// comparison. With seed 7 the first values are 7>>3 = 0, 38>>3 = 4 and 69>>3 = 8.
base::Bytes Pattern(size_t n, uint32_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed) >> 3);
  return b;
}

// Reads until end of stream; each read is bounded, not the whole transfer.
base::Result<base::Bytes> ReadAll(base::Conn& c) {
  base::Bytes out;
  base::Bytes buf(16 * 1024);
  while (true) {
    TRY(c.SetReadDeadline(Soon()));
    auto n = c.Read(buf);
    if (!n) {
      // End of stream is the normal way out and yields what was collected. Another error, a passed
      // deadline included, is returned and the partial data dropped.
      if (base::Is(n.error(), base::ErrEOF)) return out;
      return n.error();
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// Writes everything, each piece within the test's wait.
base::Status WriteAllBounded(base::Conn& c, base::ByteView data) {
  constexpr size_t kPiece = 64 * 1024;
  // The last piece may be short: 150,000 bytes go out as 65,536, 65,536 and 18,928. Empty data
  // skips the loop and succeeds.
  for (size_t at = 0; at < data.size(); at += kPiece) {
    TRY(c.SetWriteDeadline(Soon()));
    TRY(base::WriteAll(c, data.subspan(at, std::min(kPiece, data.size() - at))));
  }
  return base::Ok();
}

// Echoes each accepted stream back until the client's FIN, then closes.
class EchoServer {
 public:
  // Starts the accept loop on its own thread, which keeps a reference to the session, so the
  // session must outlive this object. Accept gets a context that is never cancelled; the loop ends
  // only when Accept fails. The session therefore has to be closed before the destructor runs, or
  // joining the acceptor would block.
  explicit EchoServer(Session& s) {
    acceptor_ = std::jthread([this, &s] {
      while (true) {
        auto st = s.Accept(base::Context::Background());
        if (!st) return;
        handlers_.emplace_back([st = std::shared_ptr<Stream>(std::move(*st))] {
          base::Bytes buf(32 * 1024);
          while (true) {
            if (!st->SetDeadline(Soon())) break;
            auto n = st->Read(buf);
            // The client's FIN arrives here as an error too, so a finished stream and a failed one
            // both leave the loop and reach Close, which lets the client's ReadAll end.
            if (!n) break;
            if (!base::WriteAll(*st, base::ByteView(buf.data(), *n))) break;
          }
          base::IgnoreError(st->Close());
        });
      }
    });
  }

 private:
  // Members are destroyed in reverse order, so acceptor_ has to stay declared last: it is the
  // thread that appends here, and it must have stopped before the vector goes away.
  std::vector<std::jthread> handlers_;  // joined after the acceptor
  std::jthread acceptor_;
};

TEST(SessionTest, ManyConcurrentStreamsEcho) {
  for (uint32_t window : {kInitialWindow, 1u << 20}) {
    SCOPED_TRACE(window);
    Config cfg = QuietConfig();
    cfg.max_stream_window_size = window;
    auto p = MakePair(cfg);
    EchoServer echo(*p.server);

    constexpr int kStreams = 24;
    constexpr size_t kSize = 600 * 1024;  // over two windows each way
    std::vector<std::jthread> clients;
    for (int i = 0; i < kStreams; ++i) {
      // The index is captured by value because the loop variable changes while the threads run. It
      // also seeds the pattern, so bytes delivered to the wrong stream would not match.
      clients.emplace_back([&, i] {
        auto opened = p.client->Open(Bounded());
        ASSERT_TRUE(opened) << opened.error().Message();
        auto& st = **opened;
        const base::Bytes sent = Pattern(kSize, i);
        // Writing runs beside reading because the echo handler stops reading while its own writes
        // wait for window. A client that sent everything first could fill both directions and
        // stall. The thread joins at the end of the lambda, before sent is destroyed.
        std::jthread writer([&] {
          EXPECT_TRUE(WriteAllBounded(st, sent));
          EXPECT_TRUE(st.CloseWrite());
        });
        auto got = ReadAll(st);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_TRUE(*got == sent);
      });
    }
    // Clearing the vector joins every client, so the checks below see the sessions after all
    // streams have finished.
    clients.clear();
    EXPECT_FALSE(p.client->IsClosed());
    EXPECT_FALSE(p.server->IsClosed());
    // Ends the server's Accept loop, which the EchoServer destructor waits for at the end of each
    // round.
    EXPECT_TRUE(p.client->Close());
  }
}

TEST(SessionTest, LargeOneWayTransfer) {
  Config cfg = QuietConfig();
  cfg.max_stream_window_size = 1 << 20;
  auto p = MakePair(cfg);
  constexpr size_t kSize = 16 << 20;
  std::jthread sender([&] {
    auto st = p.client->Open(Bounded());
    ASSERT_TRUE(st);
    const base::Bytes block = Pattern(1 << 20, 7);
    // 16 MiB goes out as 16 equal blocks of 1 MiB, so the receiver can check against one block
    // instead of holding the whole transfer.
    for (size_t sent = 0; sent < kSize; sent += block.size()) {
      ASSERT_TRUE(WriteAllBounded(**st, block));
    }
    ASSERT_TRUE((*st)->Close());
  });
  auto st = p.server->Accept(Bounded());
  ASSERT_TRUE(st);
  const base::Bytes block = Pattern(1 << 20, 7);
  // The size does not divide the 64 KiB frame limit, so reads end inside chunks and can span two
  // of them, which exercises the offset kept in a partly read chunk.
  base::Bytes buf(100 * 1000);
  size_t total = 0;
  bool same = true;
  while (true) {
    ASSERT_TRUE((*st)->SetReadDeadline(Soon()));
    auto n = (*st)->Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
      break;
    }
    // The position wraps at the block size: with total at 1,000,000, i = 48,576 is byte 1,048,576
    // of the stream and compares with block[0]. total must grow only after this loop.
    for (size_t i = 0; i < *n; ++i) same &= buf[i] == block[(total + i) % block.size()];
    total += *n;
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(same);
}

TEST(SessionTest, HalfCloseRequestResponse) {
  auto p = MakePair();
  std::jthread server([&] {
    auto st = p.server->Accept(Bounded());
    ASSERT_TRUE(st);
    // Returns only once the client's CloseWrite has delivered FIN; the other direction is still
    // open for the response.
    auto req = ReadAll(**st);
    ASSERT_TRUE(req);
    EXPECT_EQ(base::AsString(*req), "request");
    ASSERT_TRUE(base::WriteAll(**st, base::AsBytes("response")));
    ASSERT_TRUE((*st)->Close());
    // The client's FIN was read before Close, so Close removes the stream at once instead of
    // waiting for the peer.
    EXPECT_EQ(p.server->NumStreams(), 0u);
  });
  auto st = p.client->Open(Bounded());
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->SetDeadline(Soon()));
  ASSERT_TRUE(base::WriteAll(**st, base::AsBytes("request")));
  ASSERT_TRUE((*st)->CloseWrite());
  auto resp = ReadAll(**st);
  ASSERT_TRUE(resp);
  EXPECT_EQ(base::AsString(*resp), "response");
  // Both FINs seen: the session forgot the stream.
  EXPECT_EQ(p.client->NumStreams(), 0u);
}

TEST(SessionTest, DroppedStreamEndsWithFin) {
  auto p = MakePair();
  {
    // Leaving this scope destroys the stream, and its destructor sends the FIN. The server accepts
    // only afterwards and must still get the data, followed by a normal end.
    auto st = p.client->Open(Bounded());
    ASSERT_TRUE(st);
    ASSERT_TRUE(base::WriteAll(**st, base::AsBytes("last words")));
  }
  auto st = p.server->Accept(Bounded());
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->SetReadDeadline(Soon()));
  auto got = ReadAll(**st);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::AsString(*got), "last words");
}

TEST(SessionTest, ReadDeadlines) {
  auto p = MakePair();
  auto c = p.client->Open(Bounded());
  ASSERT_TRUE(c);
  auto s = p.server->Accept(Bounded());
  ASSERT_TRUE(s);
  auto& st = **s;
  uint8_t buf[8];

  ASSERT_TRUE(st.SetReadDeadline(base::MonoClock::now() + std::chrono::milliseconds(20)));
  auto r = st.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));

  // A deadline moved into the past wakes a blocked read.
  ASSERT_TRUE(st.SetReadDeadline(std::nullopt));
  // The thread may reach Read before or after the deadline changes. Both orders give the same
  // error, since a deadline equal to the current time already counts as passed.
  std::jthread blocked([&] {
    auto r2 = st.Read(buf);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(base::Is(r2.error(), base::ErrDeadlineExceeded));
  });
  ASSERT_TRUE(st.SetReadDeadline(base::MonoClock::now()));
  // Must finish before the deadline is set anew, or the read could miss the expired one and go on
  // waiting. Both reads also share buf.
  blocked.join();

  // Cleared again, the stream works.
  ASSERT_TRUE(st.SetReadDeadline(Soon()));
  ASSERT_TRUE(base::WriteAll(**c, base::AsBytes("ok")));
  auto n = st.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(base::AsString(base::ByteView(buf, *n)), "ok");
}

TEST(SessionTest, CloseWakesEveryBlockedCall) {
  auto p = MakePair();
  auto reading = p.client->Open(Bounded());
  auto writing = p.client->Open(Bounded());
  ASSERT_TRUE(reading && writing);
  // The server never reads, so the second stream's window runs out.
  auto expect_shutdown = [](const base::Status& st) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrSessionShutdown)) << st.error().Message();
  };
  std::jthread reader([&] {
    uint8_t b;
    auto r = (*reading)->Read(base::MutableByteView(&b, 1));
    expect_shutdown(r ? base::Status() : base::Status(std::unexpected(r.error())));
  });
  std::jthread writer([&] {
    // Twice the initial window, with nobody reading, cannot all be sent, so the writer is left
    // waiting for credit.
    const base::Bytes big(2 * kInitialWindow, 1);
    expect_shutdown(base::WriteAll(**writing, big));
  });
  std::jthread opener([&] {
    // Accepting on the client side waits for server-opened streams.
    auto a = p.client->Accept(base::Context::Background());
    ASSERT_FALSE(a);
    EXPECT_TRUE(base::Is(a.error(), ErrSessionShutdown));
  });
  std::jthread server_accept([&] {
    // Accepted streams are kept alive on purpose. Dropping one would close it and send FIN, and
    // the client's blocked read would end with ErrEOF instead of the shutdown error.
    std::vector<std::unique_ptr<Stream>> keep;
    while (true) {
      auto a = p.server->Accept(base::Context::Background());
      if (!a) {
        EXPECT_TRUE(base::Is(a.error(), ErrSessionShutdown));
        return;
      }
      keep.push_back(std::move(*a));
    }
  });
  // The answer comes after both SYNs, so the server holds both streams.
  ASSERT_TRUE(p.client->Ping(Bounded()));
  // A thread that has not blocked yet is no problem: Read and Write check for shutdown before they
  // wait, so a late call reports the same error.
  ASSERT_TRUE(p.client->Close());
  EXPECT_TRUE(p.client->IsClosed());
  ASSERT_TRUE(p.client->Close());  // idempotent
  reader.join();
  writer.join();
  opener.join();
  server_accept.join();  // the server saw the connection end
  EXPECT_TRUE(p.server->IsClosed());
  auto o = p.client->Open(Bounded());
  ASSERT_FALSE(o);
  EXPECT_TRUE(base::Is(o.error(), ErrSessionShutdown));
}

TEST(SessionTest, AcceptHonoursContext) {
  auto p = MakePair();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling may come before or during Accept; either order has to end in ErrCanceled.
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto a = p.server->Accept(ctx);
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), base::ErrCanceled)) << a.error().Message();
  // Cancelling one Accept gives up that call only, not the session.
  EXPECT_FALSE(p.server->IsClosed());
}

TEST(SessionTest, PingRoundTripAndStreamsOverTCP) {
  auto listener = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  std::unique_ptr<Session> server;
  // Accepting runs on its own thread while this one dials. server is written there and read here
  // only after the join, which orders the two accesses.
  std::jthread accept([&] {
    auto conn = (*listener)->Accept(Bounded());
    ASSERT_TRUE(conn);
    auto s = Session::Server(std::move(*conn), QuietConfig());
    ASSERT_TRUE(s);
    server = std::move(*s);
  });
  auto conn = base::DialTCP(Bounded(), (*listener)->LocalAddr().String());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto client = Session::Client(std::move(*conn), QuietConfig());
  ASSERT_TRUE(client);
  accept.join();
  // A failed ASSERT in the thread only leaves its lambda, so an unset pointer is caught here
  // before it is dereferenced.
  ASSERT_TRUE(server);
  EchoServer echo(*server);

  auto rtt = (*client)->Ping(Bounded());
  ASSERT_TRUE(rtt) << rtt.error().Message();
  auto st = (*client)->Open(Bounded());
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->RemoteAddr(), (*client)->RemoteAddr());
  ASSERT_TRUE((*st)->SetDeadline(Soon()));
  ASSERT_TRUE(base::WriteAll(**st, base::AsBytes("over tcp")));
  ASSERT_TRUE((*st)->CloseWrite());
  auto got = ReadAll(**st);
  ASSERT_TRUE(got);
  EXPECT_EQ(base::AsString(*got), "over tcp");
  // Lets the echo acceptor stop; echo is destroyed before the sessions and joins it.
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace quarrix::yamux
