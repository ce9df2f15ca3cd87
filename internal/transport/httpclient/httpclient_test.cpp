/*
 * Runs Exchange and Connect over real loopback TCP against a small server that serves one
 * connection with a canned answer. Each test builds the raw answer text, connects past any proxy
 * settings, and checks what the client made of it or what the server received. The server works on
 * its own thread and passes the request head back through a future. The cases cover body limits
 * under the three ways HTTP/1.1 marks a body's end, the exact request text, refused header values,
 * cut and cancelled reads, and bodies read in pieces.
 */
#include "internal/transport/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/io.h"

namespace quarrix::transport::httpclient {
namespace {

// Accepts one connection, reads one request head and answers with `answer`;
// with hold, keeps the connection open until the test ends.
class OneShotServer {
 public:
  OneShotServer(std::string answer, bool hold = false) {
    // Port 0 lets the system pick a free port, which Address then reports.
    auto l = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::jthread([this, answer = std::move(answer), hold] {
      auto c = listener_->Accept(base::Context::Background());
      if (!c) return;
      conn_ = std::move(*c);
      std::string head;
      uint8_t b = 0;
      // Reading byte by byte stops exactly at the blank line, which leaves the body for the
      // ReadFull below.
      while (!head.ends_with("\r\n\r\n")) {
        if (!base::ReadFull(*conn_, base::MutableByteView(&b, 1))) return;
        head.push_back(static_cast<char>(b));
      }
      // The body too: closing with unread bytes would reset the connection.
      if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
        // "Content-Length: " is 16 characters long, and stoul stops at the line's CR.
        std::string body(std::stoul(head.substr(at + 16)), '\0');
        if (!base::ReadFull(*conn_, base::MutableByteView(reinterpret_cast<uint8_t*>(body.data()),
                                                          body.size()))) {
          return;
        }
      }
      // Only the head is handed over; the body was read and dropped. This comes before the answer
      // is written, so a test can wait for the request by itself.
      request_.set_value(head);
      base::IgnoreError(base::WriteAll(*conn_, base::AsBytes(answer)));
      if (hold) {
        released_.get_future().wait();
      }
      // For an answer without a length this close marks the end of the body, and for one with a
      // larger length it makes the cut.
      base::IgnoreError(conn_->Close());
    });
  }
  // Releases a held connection first, then closes the listener so that an Accept still waiting can
  // end. The join follows when the members are destroyed.
  ~OneShotServer() {
    released_.set_value();
    base::IgnoreError(listener_->Close());
  }
  std::string Address() const { return listener_->LocalAddr().address; }
  // May be called once per server, since a promise gives out its future a single time.
  std::future<std::string> Request() { return request_.get_future(); }

 private:
  std::unique_ptr<base::Listener> listener_;
  std::unique_ptr<base::Conn> conn_;
  std::promise<std::string> request_;
  std::promise<void> released_;
  // Declared last so that it is destroyed, and thereby joined, first: the thread uses the members
  // above until it ends.
  std::jthread thread_;
};

// Direct keeps the proxy settings of the machine running the tests out of them.
base::Result<std::unique_ptr<base::Conn>> Plain(const std::string& address) {
  return Connect(base::Context::Background(), "http", address, ConnectOptions{.Direct = true});
}

// The same limit must hold with a length, with chunks and with a body ended by the close. The
// sizes lie at 1000, one over it and far over it, since an error by one would show at 1000 or
// 1001.
TEST(Exchange, BodyIsReadThroughTheLimitWhateverItsFraming) {
  constexpr size_t kMax = 1000;
  struct Case {
    const char* name;
    std::string framing;  // header lines before the blank line
    size_t size;
    bool chunked;
    bool too_large;
  };
  const Case cases[] = {
      {"length at limit", "Content-Length: 1000\r\n", 1000, false, false},
      {"length one over", "Content-Length: 1001\r\n", 1001, false, true},
      {"length far over", "Content-Length: 3000\r\n", 3000, false, true},
      {"close-delimited at limit", "Connection: close\r\n", 1000, false, false},
      {"close-delimited far over", "Connection: close\r\n", 300000, false, true},
      {"chunked one over", "Transfer-Encoding: chunked\r\n", 1001, true, true},
      {"chunked at limit", "Transfer-Encoding: chunked\r\n", 1000, true, false},
  };
  for (const Case& c : cases) {
    std::string body(c.size, 'b');
    std::string answer = "HTTP/1.1 500 Internal Server Error\r\n" + c.framing + "\r\n";
    if (c.chunked) {
      // One chunk holds the whole body, with its size in hex: 1001 becomes "3e9". The chunk of
      // size 0 ends the body.
      answer += base::Sprintf("%x\r\n", c.size) + body + "\r\n0\r\n\r\n";
    } else {
      answer += body;
    }
    OneShotServer server(answer);
    auto conn = Plain(server.Address());
    ASSERT_TRUE(conn.has_value()) << c.name;
    Exchange ex(**conn);
    // The two-byte body makes the server take its Content-Length branch. The 500 in the answer
    // shows that an error status does not stop the body from being read.
    ASSERT_TRUE(ex.Start(base::Context::Background(),
                         Request{.Method = "POST", .Target = "/x", .Host = "h", .Body = "{}"}))
        << c.name;
    EXPECT_EQ(ex.Status(), 500) << c.name;
    auto got = ex.ReadBody(base::Context::Background(), kMax);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->TooLarge, c.too_large) << c.name;
    // A body of 3000 bytes yields 1001, the limit and the byte that proves the excess; one of 1000
    // yields all its 1000.
    EXPECT_EQ(got->Data.size(), std::min(c.size, kMax + 1)) << c.name;
  }
}

TEST(Exchange, WritesTheRequestAsGiven) {
  OneShotServer server(
      "HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\nContent-Length: 0\r\n\r\n");
  auto req = server.Request();
  auto conn = Plain(server.Address());
  ASSERT_TRUE(conn.has_value());
  Exchange ex(**conn);
  ASSERT_TRUE(ex.Start(base::Context::Background(),
                       Request{.Method = "POST",
                               .Target = "/v1/chat/completions",
                               .Host = "model.test:8080",
                               .Headers = {{"Content-Type", "application/json"}},
                               .Body = "{\"a\":1}"}));
  // get waits until the server has read the whole request. Host comes first, then the caller's
  // fields, then the length that Start works out: {"a":1} is 7 bytes. The body is missing because
  // the server passes on the head alone.
  EXPECT_EQ(req.get(),
            "POST /v1/chat/completions HTTP/1.1\r\nHost: model.test:8080\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n");
  // The redirect comes back as it is, with its target left for the caller to read.
  EXPECT_EQ(ex.Status(), 302);
  // The answer spells it "Location"; the lower-case name must find it too.
  EXPECT_EQ(ex.Header("location"), "https://elsewhere/");
  EXPECT_EQ(ex.Header("Retry-After"), "");
}

TEST(Connect, TellsThePeerOfTheCarryingConnection) {
  OneShotServer server("HTTP/1.1 204 No Content\r\n\r\n");
  std::vector<base::Addr> told;
  auto conn = Connect(base::Context::Background(), "http", server.Address(),
                      ConnectOptions{.Direct = true,
                                     .OnConnected = [&](const base::Addr& a) { told.push_back(a); }});
  ASSERT_TRUE(conn.has_value());
  // One call is expected for the connection, even though no request has been sent on it.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].address, server.Address());
  // The server is still waiting for a request head; the close ends that wait so its thread can be
  // joined.
  base::IgnoreError((*conn)->Close());
}

TEST(Exchange, RefusesHeaderValuesThatWouldEndTheirLine) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto conn = Plain(server.Address());
  ASSERT_TRUE(conn.has_value());
  Exchange ex(**conn);
  // Written as given, this value would end the Authorization line after "Bearer k" and add an
  // X-Injected field.
  auto st = ex.Start(base::Context::Background(),
                     Request{.Method = "GET",
                             .Target = "/",
                             .Host = "h",
                             .Headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid header field value for \"Authorization\"");
}

TEST(Exchange, CutAndStalledBodies) {
  {
    // Five of the promised 100 bytes arrive before the server closes, so the end of the stream
    // must read as an error and not as a short body.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    auto conn = Plain(server.Address());
    ASSERT_TRUE(conn.has_value());
    Exchange ex(**conn);
    ASSERT_TRUE(ex.Start(base::Context::Background(),
                         Request{.Method = "GET", .Target = "/", .Host = "h"}));
    auto got = ex.ReadBody(base::Context::Background(), 1000);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::ErrUnexpectedEOF)) << got.error().Message();
  }
  {
    // The same short body with the connection held open: no end of stream comes, so only the
    // cancellation can end the read.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", /*hold=*/true);
    auto conn = Plain(server.Address());
    ASSERT_TRUE(conn.has_value());
    Exchange ex(**conn);
    ASSERT_TRUE(ex.Start(base::Context::Background(),
                         Request{.Method = "GET", .Target = "/", .Host = "h"}));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto read = std::async(std::launch::async, [&, c = ctx] { return ex.ReadBody(c, 1000); });
    // This may come before the read starts or while it waits. Either way the error must be the
    // context's, since Impl::Failure asks ctx before the connection.
    cancel();
    auto got = read.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
  }
}

// A body read in pieces gives exactly its bytes whatever its framing, then
// 0; a cut gives the bytes that came and then the failure.
TEST(Exchange, BodyReadInPieces) {
  // Longer than Exchange's 64 KiB read buffer and than the 8192-byte pieces, so no single read can
  // deliver it.
  const std::string body(70000, 'k');
  struct Case {
    const char* name;
    std::string answer;
    // The bytes expected before the end or the failure. The cut case promises 70001 bytes and
    // sends 70000, so it must deliver 70000 and then fail.
    size_t want;
    bool fails;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + body, 70000, false},
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, 70000, false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           base::Sprintf("%x\r\n", 30000) + body.substr(0, 30000) + "\r\n" +
           base::Sprintf("%x\r\n", 40000) + body.substr(30000) + "\r\n0\r\n\r\n",
       70000, false},
      {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 70001\r\n\r\n" + body, 70000, true},
  };
  for (const Case& c : cases) {
    OneShotServer server(c.answer);
    auto conn = Plain(server.Address());
    ASSERT_TRUE(conn.has_value()) << c.name;
    Exchange ex(**conn);
    ASSERT_TRUE(ex.Start(base::Context::Background(),
                         Request{.Method = "GET", .Target = "/", .Host = "h"}));
    // At 8192 bytes a call, 70000 bytes take at least nine calls.
    std::vector<uint8_t> buf(8192);
    size_t total = 0;
    std::optional<base::Error> failure;
    for (;;) {
      auto n = ex.ReadBodySome(base::Context::Background(), buf);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      // An assertion rather than an expectation, because the next line would read past buf if n
      // were larger.
      ASSERT_LE(*n, buf.size());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)),
                std::string(*n, 'k'));
      total += *n;
    }
    EXPECT_EQ(total, c.want) << c.name;
    // The count alone cannot tell the cut body from a complete one, as both give 70000; the
    // failure does.
    EXPECT_EQ(failure.has_value(), c.fails) << c.name;
  }
}

}  // namespace
}  // namespace quarrix::transport::httpclient
