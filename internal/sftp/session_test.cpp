/*
 * Tests the client against real and simulated servers over an in-memory connection. StartPeer
 * wires one end to a child process or a server thread and opens a session on the other, and the
 * tests then use only the session's public calls. They cover the full set of requests, replies
 * that break the protocol, refused handshakes, stalled replies, an endless listing and the number
 * of writes in flight. A peer's teardown has a fixed order: the session ends first, which closes
 * the connection and lets the server side finish.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/conn.h"
#include "internal/base/process.h"
#include "internal/sftp/sftp.h"
#include "testing/services/sftp_server.h"

namespace quarrix::sftp {
namespace {

using namespace std::chrono_literals;
using testing::SftpFault;
using testing::SftpFaultPlan;

constexpr const char* kDebianServer = "/usr/lib/openssh/sftp-server";

// A session to Debian's server (a child process) or to ours (a thread),
// over an in-memory connection whose far end the server holds.
struct Peer {
  // Members are destroyed in reverse order, so the server thread is joined before the connections
  // it uses go away.
  std::unique_ptr<base::Conn> mine, theirs;
  std::optional<base::Process> proc;
  std::jthread server;
  std::unique_ptr<Session> session;
  std::optional<base::Error> open_err;

  ~Peer() {
    session.reset();  // its abort closes mine: the far end reads its end
    // Covers a peer whose session never opened. The far end must see its input end before Wait, or
    // the child would keep running and Wait would block.
    if (mine) base::IgnoreError(mine->Close());
    if (proc) base::IgnoreError(proc->Wait());
  }
};

std::unique_ptr<Peer> StartPeer(bool debian, SftpFaultPlan plan = {}, Options opts = {},
                                std::function<void(base::Conn&)> serve = nullptr) {
  auto p = std::make_unique<Peer>();
  auto pipe = base::Pipe();
  EXPECT_TRUE(pipe);
  p->mine = std::move(pipe->first);
  p->theirs = std::move(pipe->second);
  if (debian) {
    // One connection serves as both the child's input and its output.
    auto proc = base::Process::Start(
        base::Context::Background(),
        base::Command{.Path = kDebianServer, .Stdin = p->theirs.get(), .Stdout = p->theirs.get()});
    EXPECT_TRUE(proc) << proc.error().Message();
    p->proc.emplace(std::move(*proc));
  } else if (serve) {
    // serve is copied into the thread because the parameter ends with StartPeer, while the
    // connection is passed as a pointer that the Peer keeps valid.
    p->server = std::jthread([c = p->theirs.get(), serve] { serve(*c); });
  } else {
    p->server = std::jthread([c = p->theirs.get(), plan] { testing::ServeSftp(*c, *c, plan); });
  }
  // Replaces any Abort the caller set. Closing our end makes the session's reader return, without
  // which the session's destructor would wait for it.
  opts.Abort = [c = p->mine.get()] { base::IgnoreError(c->Close()); };
  auto s = Session::Open(base::Context::Background(), *p->mine, *p->mine, opts);
  if (s) {
    p->session = std::move(*s);
  } else {
    // A failed Open is recorded rather than asserted, since some tests expect it.
    p->open_err = s.error();
  }
  return p;
}

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quarrix-sftp-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the whole tree, so files left by a test that stopped early go too.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Gives the same bytes for the same n, so a result can be compared without a stored copy. Byte 1,
// for example, is 7919 >> 3 = 989, cut to 8 bits: 221.
base::Bytes Pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i * 7919) >> 3);
  return b;
}

// Every request on Debian's server and on ours, which must agree.
TEST(SessionTest, RoundTrip) {
  for (bool debian : {true, false}) {
    SCOPED_TRACE(debian ? "Debian's server" : "our server");
    // Skipped where that server is not installed; ours still runs.
    if (debian && access(kDebianServer, X_OK) != 0) continue;
    auto peer = StartPeer(debian);
    ASSERT_TRUE(peer->session) << peer->open_err->Message();
    Session& s = *peer->session;
    const auto ctx = base::Context::Background();
    TempDir tmp;
    const std::string dir = tmp.Path() + "/d";
    ASSERT_TRUE(s.Mkdir(ctx, dir));

    // Larger than 32 chunks, and not a multiple of one.
    const base::Bytes content = Pattern(3 * 1024 * 1024 + 123);
    // The content is 3145851 bytes: 96 chunks of 32768 and 123 bytes more, so the last write is a
    // short one.
    const std::string f = dir + "/f";
    {
      auto file = s.OpenFile(ctx, f, kOpenWrite | kOpenCreate | kOpenExclusive,
                             Attrs{.Flags = Attrs::kPermissions, .Permissions = 0600});
      ASSERT_TRUE(file) << file.error().Message();
      base::BufferReader src(content);
      auto n = (*file)->WriteFrom(ctx, src);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, content.size());
      // Changes the mode through the open handle; the Lstat below must show 0640, not the 0600
      // given at creation.
      ASSERT_TRUE((*file)->SetStat(ctx, Attrs{.Flags = Attrs::kPermissions, .Permissions = 0640}));
      ASSERT_TRUE((*file)->Close(ctx));
    }
    auto st = s.Lstat(ctx, f);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Size, content.size());
    EXPECT_EQ(st->Permissions & 07777, 0640u);
    EXPECT_TRUE(S_ISREG(st->Permissions));

    // An exclusive create of an existing name must fail, and its error must not pass for a missing
    // file.
    auto again = s.OpenFile(ctx, f, kOpenWrite | kOpenCreate | kOpenExclusive);
    ASSERT_FALSE(again);
    EXPECT_FALSE(base::Is(again.error(), base::ErrNotExist));

    // The first limit lies far beyond the file, so reading stops at its end after a short last
    // chunk. The second fits in one request, and the third returns 0 without sending a read.
    for (uint64_t limit : {uint64_t{1} << 40, uint64_t{1000}, uint64_t{0}}) {
      auto file = s.OpenFile(ctx, f, kOpenRead);
      ASSERT_TRUE(file);
      base::BufferWriter got;
      auto n = (*file)->ReadTo(ctx, got, limit);
      ASSERT_TRUE(n) << n.error().Message();
      const size_t want = std::min<uint64_t>(limit, content.size());
      EXPECT_EQ(*n, want);
      EXPECT_TRUE(std::equal(got.Data().begin(), got.Data().end(), content.begin()));
      EXPECT_EQ(got.Data().size(), want);
      ASSERT_TRUE((*file)->Close(ctx));
    }

    // A hard link fails once its name exists; the POSIX rename replaces,
    // the plain one does not.
    ASSERT_TRUE(s.Hardlink(ctx, f, dir + "/g"));
    EXPECT_FALSE(s.Hardlink(ctx, f, dir + "/g"));
    ASSERT_TRUE(s.Mkdir(ctx, dir + "/sub"));
    EXPECT_FALSE(s.Rename(ctx, f, dir + "/g"));
    ASSERT_TRUE(s.PosixRename(ctx, dir + "/g", dir + "/h"));
    ASSERT_TRUE(s.Rename(ctx, dir + "/h", dir + "/i"));

    // The link g became h and then i, so f, i and sub remain. The names are sorted first because
    // the listing keeps the server's own order.
    auto all = s.ReadDir(ctx, dir, 100);
    ASSERT_TRUE(all) << all.error().Message();
    std::vector<std::string> names;
    for (const auto& e : *all) names.push_back(e.Name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f", "i", "sub"}));
    // Three entries exist, so a limit of 2 must cut the listing.
    auto two = s.ReadDir(ctx, dir, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);

    auto missing = s.Lstat(ctx, dir + "/nothing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();
    // Here the open of the directory fails, before any names are asked for.
    EXPECT_TRUE(base::Is(s.ReadDir(ctx, dir + "/nothing", 10).error(), base::ErrNotExist));

    auto real = s.RealPath(ctx, dir + "/sub/..");
    ASSERT_TRUE(real) << real.error().Message();
    EXPECT_EQ(*real, dir);
    ASSERT_TRUE(s.SetStat(ctx, f, Attrs{.Flags = Attrs::kPermissions, .Permissions = 0604}));
    EXPECT_EQ(s.Stat(ctx, f)->Permissions & 07777, 0604u);
    ASSERT_TRUE(s.Remove(ctx, f));
    ASSERT_TRUE(s.Remove(ctx, dir + "/i"));
    ASSERT_TRUE(s.Rmdir(ctx, dir + "/sub"));
    ASSERT_TRUE(s.Rmdir(ctx, dir));
    // The refused requests above were answered with failure statuses, which fail one request but
    // leave the session running.
    EXPECT_FALSE(s.Err());
  }
}

// Each way a server can break the protocol fails the request with a clear
// error and ends the session: the next request fails at once.
TEST(SessionTest, ProtocolFaultsEndTheSession) {
  TempDir tmp;
  const std::string file = tmp.Path() + "/file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("some text", f);
    std::fclose(f);
  }
  const auto ctx = base::Context::Background();
  using Op = std::function<base::Status(Session&)>;
  const Op lstat = [&](Session& s) -> base::Status {
    TRY(s.Lstat(ctx, file));
    return base::Ok();
  };
  const Op list = [&](Session& s) -> base::Status {
    TRY(s.ReadDir(ctx, tmp.Path(), 100));
    return base::Ok();
  };
  // The limit of 1048576 bytes is 32 chunks of 32768, so a full window of reads is out when the
  // first reply is handled.
  const Op read = [&](Session& s) -> base::Status {
    auto f = TRY(s.OpenFile(ctx, file, kOpenRead));
    base::BufferWriter w;
    TRY(f->ReadTo(ctx, w, 1 << 20));
    return f->Close(ctx);
  };
  // 200000 bytes make 6 full chunks and one of 3392, so the broken reply meets several writes in
  // flight. Truncating instead of creating exclusively lets more than one case write the same
  // file.
  const Op write = [&](Session& s) -> base::Status {
    auto f = TRY(s.OpenFile(ctx, tmp.Path() + "/new", kOpenWrite | kOpenCreate | kOpenTruncate));
    const base::Bytes data = Pattern(200000);
    base::BufferReader r(data);
    TRY(f->WriteFrom(ctx, r));
    return f->Close(ctx);
  };
  struct Case {
    SftpFaultPlan plan;
    Op op;
    std::string want;  // part of the message
  };
  // The oversized case claims 262145 bytes, one above the limit of 256 * 1024 = 262144. The
  // repeated id is matched only by the general protocol error: the second reply is called repeated
  // if the first is still uncollected, but unknown once Await has taken it.
  const Case cases[] = {
      {{SftpFault::kOversized, testing::kSftpLstat},
       lstat,
       "packet of 262145 bytes exceeds 262144"},
      {{SftpFault::kShort, testing::kSftpLstat}, lstat, "attributes shorter than their fields"},
      {{SftpFault::kShort, testing::kSftpOpen}, read, "handle beyond the packet"},
      {{SftpFault::kCountBeyond, testing::kSftpReaddir}, list, "beyond the packet"},
      {{SftpFault::kCountBeyond, testing::kSftpRead}, read, "data beyond the packet"},
      {{SftpFault::kUnknownID, testing::kSftpLstat}, lstat, "reply to unknown request id"},
      {{SftpFault::kRepeatedID, testing::kSftpWrite}, write, "sftp protocol error"},
      {{SftpFault::kForeignType, testing::kSftpWrite}, write, "handle reply to a request"},
      {{SftpFault::kForeignType, testing::kSftpLstat}, lstat, "handle reply to a request"},
      {{SftpFault::kMoreData, testing::kSftpRead}, read, "bytes of data where"},
      {{SftpFault::kSlashName, testing::kSftpReaddir}, list, "entry name \"a/b\""},
      {{SftpFault::kNulName, testing::kSftpReaddir}, list, "entry name \"a\\x00b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::FormatSftpFault(c.plan));
    // Each case needs its own peer, as the fault ends the session.
    auto peer = StartPeer(false, c.plan);
    ASSERT_TRUE(peer->session) << peer->open_err->Message();
    const base::Status st = c.op(*peer->session);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrProtocol)) << st.error().Message();
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    ASSERT_TRUE(peer->session->Err());
    // This request is never sent: Send returns the stored reason, so it still matches ErrProtocol.
    const base::Status next = lstat(*peer->session);
    ASSERT_FALSE(next);
    EXPECT_TRUE(base::Is(next.error(), ErrProtocol));
  }
}

TEST(SessionTest, OpenRefusesOldVersionsAndMissingExtensions) {
  struct Case {
    SftpFault fault;
    std::string want;
  };
  // The two refusals take different paths. The version error arises on the reader thread and
  // reaches Open as the session's end reason, while the missing extension is found by Open itself
  // after a valid version reply.
  const Case cases[] = {
      {SftpFault::kOldVersion, "sftp protocol error: server speaks version 2, not 3"},
      {SftpFault::kNoHardlink, "sftp: the server lacks the \"hardlink@openssh.com\" extension"},
  };
  for (const auto& c : cases) {
    auto peer = StartPeer(false, {c.fault, 0});
    ASSERT_FALSE(peer->session);
    EXPECT_EQ(peer->open_err->Message(), c.want);
  }
}

// A stalled reply holds a request only as long as its context; that ends
// the session, as does Close from another thread.
TEST(SessionTest, StallEndsWithTheContextOrClose) {
  {
    auto peer = StartPeer(false, {SftpFault::kStall, testing::kSftpLstat});
    ASSERT_TRUE(peer->session);
    // No reply will come, so only this deadline can end the wait. Lstat returns the context's own
    // error, and the session keeps one that wraps it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    auto st = peer->session->Lstat(ctx, "/");
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrContextDeadline)) << st.error().Message();
    EXPECT_TRUE(peer->session->Err());
  }
  {
    auto peer = StartPeer(false, {SftpFault::kStall, testing::kSftpLstat});
    ASSERT_TRUE(peer->session);
    // Close may run before the request is registered, while it is written or while it waits. Each
    // way the result is ErrSessionClosed, because the first end reason stays and is the one
    // returned.
    std::jthread closer([&] { peer->session->Close(); });
    auto st = peer->session->Lstat(base::Context::Background(), "/");
    closer.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrSessionClosed)) << st.error().Message();
  }
}

TEST(SessionTest, EndlessListingStopsAtItsLimit) {
  auto peer = StartPeer(false, {SftpFault::kEndlessList, testing::kSftpReaddir});
  ASSERT_TRUE(peer->session);
  // The server never reports an end, so the entry limit alone stops the loop. The handle is then
  // closed normally, which is why the session must still be running.
  auto names = peer->session->ReadDir(base::Context::Background(), "/", 10001);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(names->size(), 10001u);
  EXPECT_FALSE(peer->session->Err());
}

// Our server, holding its answers to writes until 32 are waiting: a client
// that keeps fewer in flight never gets an answer, one that sends more is
// seen with more than 32 unanswered.
void ServeHoldingWrites(base::Conn& c, size_t& max_unanswered) {
  // Replies are collected here instead of going straight to the connection, so that they can be
  // held back.
  base::BufferWriter replies;
  testing::SftpPeer peer(replies, {});
  std::vector<base::Bytes> held;
  base::Bytes header(4);
  for (;;) {
    if (!base::ReadFull(c, header)) return;
    // The packet length is big-endian: the bytes 0, 0, 1, 2 give 258.
    const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                       (uint32_t{header[2]} << 8) | header[3];
    base::Bytes body(n);
    if (!base::ReadFull(c, body)) return;
    peer.Handle(body);
    base::Bytes reply = replies.Take();
    // The first byte of the body is the packet type.
    if (body[0] == testing::kSftpWrite) {
      held.push_back(std::move(reply));
      max_unanswered = std::max(max_unanswered, held.size());
      if (held.size() < 32) continue;
    } else {
      // A reply to any other request is sent at once, after the held ones, so the replies keep the
      // order of their requests.
      held.push_back(std::move(reply));
    }
    for (const auto& r : held) {
      if (!base::WriteAll(c, r)) return;
    }
    held.clear();
  }
}

TEST(SessionTest, ThirtyTwoWritesInFlight) {
  // Declared before the peer, as the server thread writes to it until the peer is gone.
  size_t max_unanswered = 0;
  auto peer =
      StartPeer(false, {}, {}, [&](base::Conn& c) { ServeHoldingWrites(c, max_unanswered); });
  ASSERT_TRUE(peer->session) << peer->open_err->Message();
  TempDir tmp;
  // With a window below 32 both sides would wait for each other; the deadline turns that into a
  // failed test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto f = peer->session->OpenFile(ctx, tmp.Path() + "/f", kOpenWrite | kOpenCreate);
  ASSERT_TRUE(f) << f.error().Message();
  // 64 chunks: two windows of 32.
  const base::Bytes data = Pattern(64 * 32768);
  // The number of chunks must be a multiple of 32. With 65, the last reply would be held until
  // another request came, but the client sends its close only after that reply.
  base::BufferReader r(data);
  auto n = (*f)->WriteFrom(ctx, r);
  ASSERT_TRUE(n) << n.error().Message();
  // Needed before the reset below: f outlives the session, and only a closed file's destructor
  // leaves the session alone.
  ASSERT_TRUE((*f)->Close(ctx));
  // Joins the server thread, so the count can be read without a lock.
  peer.reset();
  EXPECT_EQ(max_unanswered, 32u);
  EXPECT_EQ(std::filesystem::file_size(tmp.Path() + "/f"), data.size());
}

}  // namespace
}  // namespace quarrix::sftp
