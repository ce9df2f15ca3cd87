// The stand-in's own promises, seen from a bare TLS client: the dialer's
// reach, the chains it builds, its framing knobs and its held answers.
#include "testing/updatefeed/updatefeed.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "internal/base/io.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "testing/eventually.h"

namespace quarrix::testing {
namespace {

// The whole answer, head and body as they came, until the server closes.
base::Result<std::string> RawGet(const UpdateFeed& feed, std::string_view host,
                                 std::string_view path) {
  const base::Context ctx = base::Context::Background();
  // The port is fixed at 443 because the feed's dialer refuses others, such as the 8443 tried in
  // the first test.
  auto tcp = TRY(feed.Dialer()(ctx, "tcp", std::string(host) + ":443"));
  auto conn = TRY(tls::tlsclient::Client(
      ctx, std::move(tcp), {.server_name = std::string(host), .roots = feed.Roots()}));
  // The request does not ask for the connection to be closed, so the loop below relies on the
  // server closing after its answer, even when that answer declares a Content-Length.
  TRY(base::WriteAll(*conn, base::AsBytes("GET " + std::string(path) + " HTTP/1.1\r\nHost: " +
                                          std::string(host) + "\r\n\r\n")));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = conn->Read(buf);
    if (!n) {
      // Only ErrEOF counts as the end; another error drops the bytes already in out. A cut
      // connection can therefore come back as an error instead of a short answer.
      if (base::Is(n.error(), base::ErrEOF)) break;
      return n.error();
    }
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// Needs an answer that holds the blank line ending the head. Nothing is decoded, so a chunked
// answer keeps its chunk sizes.
std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(UpdateFeed, AnswersAsScripted) {
  auto feed = UpdateFeed::Start();
  ASSERT_TRUE(feed) << feed.error().Message();
  UpdateFeed& f = **feed;
  const std::string body = "0123456789";
  struct Case {
    const char* name;
    FeedAnswer answer;
    std::string head_has;
    std::string body;
  };
  // The one more and one less cases change only the declared size: all ten bytes still arrive,
  // under 11 or 9. In the three byte cases the head agrees with the changed body. The chunk size a
  // is ten in hex, and the changed byte is index 5, where 5 becomes 4.
  const Case cases[] = {
      {"exact", {.body = body}, "Content-Length: 10\r\n", body},
      {"absent", {.body = body, .length = FeedAnswer::Length::kAbsent}, "Connection: close\r\n", body},
      {"chunked", {.body = body, .length = FeedAnswer::Length::kChunked}, "Transfer-Encoding: chunked",
       "a\r\n" + body + "\r\n0\r\n\r\n"},
      {"one more", {.body = body, .length = FeedAnswer::Length::kOneMore}, "Content-Length: 11\r\n", body},
      {"one less", {.body = body, .length = FeedAnswer::Length::kOneLess}, "Content-Length: 9\r\n", body},
      {"byte long", {.body = body, .change = FeedAnswer::Body::kByteLong}, "Content-Length: 11\r\n", body + "+"},
      {"byte short", {.body = body, .change = FeedAnswer::Body::kByteShort}, "Content-Length: 9\r\n", "012345678"},
      {"byte changed", {.body = body, .change = FeedAnswer::Body::kByteChanged}, "Content-Length: 10\r\n", "0123446789"},
      {"status", {.status = 500, .body = "no"}, "HTTP/1.1 500 ", "no"},
  };
  for (const Case& c : cases) {
    f.Set(kUpdateFeedHost, "/k", c.answer);
    auto got = RawGet(f, kUpdateFeedHost, "/k");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_NE(got->find(c.head_has), std::string::npos) << c.name << ": " << *got;
    EXPECT_EQ(Body(*got), c.body) << c.name;
  }
  // Answers are keyed by host as well as path: /k was set for kUpdateFeedHost alone, so the other
  // host gets a 404, and the request is still recorded.
  auto missing = RawGet(f, "ops.sorvenet.app", "/k");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("HTTP/1.1 404 ")) << *missing;
  EXPECT_EQ(f.Requests().back().host, "ops.sorvenet.app");
  // Only the update hosts, and only on 443.
  for (const char* address : {"update.sorvenet.app:8443", "example.com:443", "127.0.0.1:443"}) {
    EXPECT_FALSE(f.Dialer()(base::Context::Background(), "tcp", address)) << address;
  }
}

TEST(UpdateFeed, ChainsStallsAndCuts) {
  auto feed = UpdateFeed::Start();
  ASSERT_TRUE(feed) << feed.error().Message();
  UpdateFeed& f = **feed;
  f.Chain(kUpdateFeedHost, "/start", 3, "https://update.sorvenet.app/end");
  std::string host(kUpdateFeedHost), path = "/start";
  int hops = 0;
  // The bound of 10 keeps a redirect loop from hanging the test. The break skips the increment, so
  // three 302 answers followed by another status leave hops at 3.
  for (; hops < 10; hops++) {
    auto got = RawGet(f, host, path);
    ASSERT_TRUE(got);
    if (!got->starts_with("HTTP/1.1 302 ")) break;
    // The 18 is the length of the searched text, 10 for the header name and space plus 8 for the
    // scheme, so url starts at the host.
    const size_t at = got->find("Location: https://") + 18;
    const std::string url = got->substr(at, got->find("\r\n", at) - at);
    host = url.substr(0, url.find('/'));
    path = url.substr(url.find('/'));
  }
  EXPECT_EQ(hops, 3);
  EXPECT_EQ(path, "/end");

  f.Set(kUpdateFeedHost, "/stall", {.body = "abcdef", .stallAfter = 2});
  // RawGet blocks until the feed lets the answer go, so it runs on its own thread. Release must
  // wait for Held to reach 1, or it could come before the stall.
  auto held = std::async(std::launch::async, [&] { return RawGet(f, kUpdateFeedHost, "/stall"); });
  ASSERT_TRUE(Eventually([&] { return f.Held() == 1; }));
  f.Release();
  auto got = held.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(Body(*got), "abcdef");

  f.Set(kUpdateFeedHost, "/cut", {.body = "abcdef", .cutAfter = 3});
  auto cut = RawGet(f, kUpdateFeedHost, "/cut");
  // The carrier ends without a TLS close: a clean end never comes.
  if (cut) {
    EXPECT_EQ(Body(*cut), "abc");
  } else {
    EXPECT_TRUE(base::Is(cut.error(), base::ErrUnexpectedEOF)) << cut.error().Message();
  }
}

}  // namespace
}  // namespace quarrix::testing
