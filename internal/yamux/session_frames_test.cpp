// The session against hand-built frames: what it writes, byte for byte, and
// how it answers a peer that breaks the framing.
#include <gtest/gtest.h>

#include <thread>

#include "internal/yamux/errors.h"
#include "internal/yamux/session.h"
#include "internal/yamux/test_peer.h"

namespace quarrix::yamux {
namespace {

using testing::Bounded;
using testing::H;
using testing::QuietConfig;
using testing::RawPeer;
using testing::Soon;

constexpr auto kData = FrameType::kData;
constexpr auto kUpdate = FrameType::kWindowUpdate;
constexpr auto kPing = FrameType::kPing;
constexpr auto kGoAway = FrameType::kGoAway;

// Runs a real session, with its threads, on one end of a pipe while the test plays the peer on the
// other through RawPeer. Tests compare the session's frames in the order it wrote them, so an
// unexpected extra frame makes the next comparison fail.
class RawPeerTest : public ::testing::Test {
 protected:
  void Start(bool client, const Config& cfg = QuietConfig()) {
    auto pipe = base::Pipe();
    ASSERT_TRUE(pipe) << pipe.error().Message();
    auto s = client ? Session::Client(std::move(pipe->first), cfg)
                    : Session::Server(std::move(pipe->first), cfg);
    ASSERT_TRUE(s) << s.error().Message();
    // When a test calls Start again, this assignment destroys the previous session, which closes
    // it and joins its threads, before the old peer is replaced.
    session_ = std::move(*s);
    peer_ = std::make_unique<RawPeer>(std::move(pipe->second));
  }

  // Peer opens `id` and the session accepts it (answering with an ACK).
  std::unique_ptr<Stream> PeerOpens(uint32_t id) {
    // The ACK is expected with a zero delta, so this suits only configurations that leave the
    // receive window at kInitialWindow.
    peer_->Send(kUpdate, kFlagSYN, id, 0);
    auto st = session_->Accept(Bounded());
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagACK, id, 0));
    return st ? std::move(*st) : nullptr;
  }

  // The session ended for `reason` and closed its connection.
  void ExpectShutdown(const base::Error& reason) {
    // Accept is the probe: with no stream to hand out it blocks until the session ends, then
    // returns an error that must match both ErrSessionShutdown and the reason. The caller reads
    // any go-away frame first, ahead of the end of stream.
    auto st = session_->Accept(Bounded());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrSessionShutdown)) << st.error().Message();
    EXPECT_TRUE(base::Is(st.error(), reason)) << st.error().Message();
    EXPECT_TRUE(session_->IsClosed());
    peer_->ExpectEOF();
  }

  std::unique_ptr<Session> session_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(RawPeerTest, OpenSendsSynWithWindowBeyondInitial) {
  // A stream's own bound on unread bytes lies between the initial window
  // and the session's.
  struct Case {
    bool client;
    uint32_t window;
    uint32_t stream_window;
    // The window the session ends up granting. The SYN carries only the part above the 256 KiB
    // each stream has from the start: 1 MiB gives a delta of 786432, 256 KiB gives 0.
    uint32_t granted;
    uint32_t first_id;
  };
  // A stream window of 0 takes the session's. The last three rows show 512 KiB kept under a 1 MiB
  // session, 1 byte raised to 256 KiB, and 4 MiB cut to 512 KiB.
  for (const Case c : {
           Case{true, kInitialWindow, 0, kInitialWindow, 1},
           Case{true, 1 << 20, 0, 1 << 20, 1},
           Case{false, kInitialWindow, 0, kInitialWindow, 2},
           Case{false, 1 << 20, 0, 1 << 20, 2},
           Case{true, 1 << 20, 512 << 10, 512 << 10, 1},
           Case{true, 1 << 20, 1, kInitialWindow, 1},
           Case{true, 512 << 10, 4 << 20, 512 << 10, 1},
       }) {
    SCOPED_TRACE(::testing::Message() << "client=" << c.client << " window=" << c.window
                                      << " stream window=" << c.stream_window);
    Config cfg = QuietConfig();
    cfg.max_stream_window_size = c.window;
    Start(c.client, cfg);
    auto a = session_->Open(Bounded(), c.stream_window);
    auto b = session_->Open(Bounded(), c.stream_window);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->ID(), c.first_id);
    EXPECT_EQ((*b)->ID(), c.first_id + 2);
    EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagSYN, c.first_id, c.granted - kInitialWindow));
    EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagSYN, c.first_id + 2, c.granted - kInitialWindow));
    EXPECT_EQ(session_->NumStreams(), 2u);
    session_.reset();
  }
}

TEST_F(RawPeerTest, AcceptAcknowledgesWithWindowBeyondInitial) {
  Config cfg = QuietConfig();
  cfg.max_stream_window_size = 1 << 20;
  Start(/*client=*/true, cfg);
  // The session is the client, so a stream from its peer must have an even identifier.
  peer_->Send(kUpdate, kFlagSYN, 2, 0);
  auto st = session_->Accept(Bounded());
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->ID(), 2u);
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagACK, 2, (1 << 20) - kInitialWindow));
}

TEST_F(RawPeerTest, DataFinAndEndOfStream) {
  Start(/*client=*/false);
  // Opening with data in the SYN frame itself.
  peer_->Send(kData, kFlagSYN, 1, 5, base::AsBytes("hello"));
  // The reader queues the stream before it reads the frame's payload, so Accept may return before
  // "hello" is stored; Read below waits for it.
  auto accepted = session_->Accept(Bounded());
  ASSERT_TRUE(accepted);
  auto& st = **accepted;
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagACK, 1, 0));

  ASSERT_EQ(st.Write(base::AsBytes("world!")).value_or(0), 6u);
  EXPECT_EQ(peer_->Next(), H(kData, 0, 1, 6));
  EXPECT_EQ(base::AsString(peer_->Payload(6)), "world!");

  // Data and FIN together: the data is read before the end of stream.
  peer_->Send(kData, kFlagFIN, 1, 3, base::AsBytes("bye"));
  uint8_t buf[16];
  std::string got;
  // Read may return the two payloads in one call or in several, so the loop joins them until end
  // of stream and only the whole is compared.
  while (true) {
    auto n = st.Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
      break;
    }
    got.append(base::AsString(base::ByteView(buf, *n)));
  }
  EXPECT_EQ(got, "hellobye");
  EXPECT_EQ(session_->NumStreams(), 1u);  // our side is still open

  ASSERT_TRUE(st.CloseWrite());
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagFIN, 1, 0));
  // Both sides have now sent FIN, so the stream leaves the session's map; with the peer's FIN
  // alone it stayed.
  EXPECT_EQ(session_->NumStreams(), 0u);
  auto w = st.Write(base::AsBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrClosed));
}

TEST_F(RawPeerTest, ReadingHalfTheWindowSendsOneUpdate) {
  Start(/*client=*/false);
  auto st = PeerOpens(1);
  const base::Bytes chunk(32 * 1024, 'a');
  // Four chunks of 32 KiB make 128 KiB, exactly half of the 256 KiB window, so the last of them
  // brings the update.
  for (int i = 0; i < 4; ++i) peer_->Send(kData, 0, 1, chunk.size(), chunk);

  // 128 KiB of 256 KiB consumed: exactly one update, for all of it.
  base::Bytes buf(48 * 1024);
  size_t total = 0;
  while (total < 128 * 1024) {
    auto n = st->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    total += *n;
  }
  EXPECT_EQ(peer_->Next(), H(kUpdate, 0, 1, 128 * 1024));
  // Nothing else was queued before this ping's answer.
  peer_->Send(kPing, kFlagSYN, 0, 42);
  EXPECT_EQ(peer_->Next(), H(kPing, kFlagACK, 0, 42));
}

TEST_F(RawPeerTest, WriteWaitsForWindowAndHonoursDeadline) {
  Start(/*client=*/true);
  auto opened = session_->Open(Bounded());
  ASSERT_TRUE(opened);
  auto& st = **opened;
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagSYN, 1, 0));

  const base::Bytes big(kInitialWindow, 'z');
  // Writes from its own thread, because the test thread has to take the frames off the pipe
  // meanwhile. No credit is sent, so the whole of big must fit the initial window.
  std::jthread fill([&] { EXPECT_EQ(st.Write(big).value_or(0), big.size()); });
  size_t seen = 0;
  while (seen < big.size()) {
    const Header h = peer_->Next();
    ASSERT_EQ(h.type, static_cast<uint8_t>(kData));
    ASSERT_LE(h.length, 64u * 1024);
    peer_->Payload(h.length);
    seen += h.length;
  }
  EXPECT_EQ(seen, big.size());
  fill.join();

  // The window is spent: the write blocks until its deadline.
  ASSERT_TRUE(st.SetWriteDeadline(base::MonoClock::now() + std::chrono::milliseconds(50)));
  auto w = st.Write(base::AsBytes("more"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::ErrDeadlineExceeded));

  // Credit from the peer lets it through.
  ASSERT_TRUE(st.SetWriteDeadline(std::nullopt));
  std::jthread writer([&] { EXPECT_EQ(st.Write(base::AsBytes("more")).value_or(0), 4u); });
  // A window update adds its delta whatever flags it carries, so this ACK also grants 2 bytes:
  // "mo" goes out and the write waits again. The later 100 bytes of credit release "re".
  peer_->Send(kUpdate, kFlagACK, 1, 2);
  EXPECT_EQ(peer_->Next(), H(kData, 0, 1, 2));
  EXPECT_EQ(base::AsString(peer_->Payload(2)), "mo");
  peer_->Send(kUpdate, 0, 1, 100);
  EXPECT_EQ(peer_->Next(), H(kData, 0, 1, 2));
  EXPECT_EQ(base::AsString(peer_->Payload(2)), "re");
}

TEST_F(RawPeerTest, PingsBothWays) {
  Start(/*client=*/true);
  peer_->Send(kPing, kFlagSYN, 0, 0xDEADBEEF);
  EXPECT_EQ(peer_->Next(), H(kPing, kFlagACK, 0, 0xDEADBEEF));

  // Ping blocks until it is answered, so another thread plays the peer. The answer has to repeat
  // the length field, by which HandlePing finds the waiting call.
  std::jthread answer([&] {
    const Header h = peer_->Next();
    EXPECT_EQ(h.type, static_cast<uint8_t>(kPing));
    EXPECT_EQ(h.flags, kFlagSYN);
    peer_->Send(kPing, kFlagACK, 0, h.length);
  });
  auto rtt = session_->Ping(Bounded());
  EXPECT_TRUE(rtt) << rtt.error().Message();
}

TEST_F(RawPeerTest, PingWithoutAnswerTimesOut) {
  Config cfg = QuietConfig();
  cfg.connection_write_timeout = std::chrono::milliseconds(50);
  Start(/*client=*/true, cfg);
  auto rtt = session_->Ping(Bounded());
  ASSERT_FALSE(rtt);
  EXPECT_TRUE(base::Is(rtt.error(), ErrPingTimeout)) << rtt.error().Message();
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(RawPeerTest, LocalGoAwayRefusesNewStreams) {
  Start(/*client=*/false);
  ASSERT_TRUE(session_->GoAway());
  EXPECT_EQ(peer_->Next(), H(kGoAway, 0, 0, kGoAwayNormal));
  // Identifier 1 is valid and the accept queue is empty, so the reset can come only from the
  // go-away.
  peer_->Send(kData, kFlagSYN, 1, 3, base::AsBytes("abc"));
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagRST, 1, 0));
  // The refused stream's payload was skipped: the next frame parses.
  peer_->Send(kPing, kFlagSYN, 0, 7);
  EXPECT_EQ(peer_->Next(), H(kPing, kFlagACK, 0, 7));
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(RawPeerTest, RemoteGoAway) {
  Start(/*client=*/true);
  peer_->Send(kGoAway, 0, 0, kGoAwayNormal);
  // Answering a ping proves the go-away was processed.
  peer_->Send(kPing, kFlagSYN, 0, 1);
  EXPECT_EQ(peer_->Next(), H(kPing, kFlagACK, 0, 1));
  auto st = session_->Open(Bounded());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRemoteGoAway));
  EXPECT_FALSE(session_->IsClosed());

  // A go-away that reports an error ends the session, and HandleGoAway asks for no go-away in
  // reply, so the peer sees only the end of the connection.
  peer_->Send(kGoAway, 0, 0, kGoAwayProtocolError);
  ExpectShutdown(ErrRemoteProtocolError);
}

TEST_F(RawPeerTest, DataForUnknownStreamIsSkipped) {
  Start(/*client=*/false);
  // Neither frame has a SYN, so no stream comes into being. The ping's answer is the first frame
  // read back, which shows that they were skipped without a reset.
  peer_->Send(kData, 0, 7, 10, base::AsBytes("0123456789"));
  peer_->Send(kUpdate, 0, 9, 1000);
  peer_->Send(kPing, kFlagSYN, 0, 3);
  EXPECT_EQ(peer_->Next(), H(kPing, kFlagACK, 0, 3));
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(RawPeerTest, ProtocolViolationsEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::vector<Header> frames;
    const base::Error& reason;
  };
  // The session is a server, so a peer's identifiers are odd: 1 is valid, 2 has the server's own
  // parity and 0 is refused for both roles. The second FIN still finds its stream, because the
  // server has not sent its own FIN and the stream stays in the map. The last case sends a header
  // without payload, as the length is checked before any payload is read: 262145 is one byte over
  // the window.
  const Case cases[] = {
      {"version 1", {Header{1, 2, kFlagSYN, 0, 0}}, ErrInvalidVersion},
      {"unknown type", {Header{0, 4, 0, 0, 0}}, ErrInvalidFrameType},
      {"duplicate SYN",
       {H(kUpdate, kFlagSYN, 1, 0), H(kUpdate, kFlagSYN, 1, 0)},
       ErrDuplicateStream},
      {"server-parity SYN to a server", {H(kUpdate, kFlagSYN, 2, 0)}, ErrInvalidStreamID},
      {"SYN on stream 0", {H(kData, kFlagSYN, 0, 0)}, ErrInvalidStreamID},
      {"second FIN",
       {H(kUpdate, kFlagSYN, 1, 0), H(kUpdate, kFlagFIN, 1, 0), H(kUpdate, kFlagFIN, 1, 0)},
       ErrUnexpectedFlag},
      {"data beyond the window",
       {H(kUpdate, kFlagSYN, 1, 0), H(kData, 0, 1, kInitialWindow + 1)},
       ErrRecvWindowExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(/*client=*/false);
    for (const auto& f : c.frames) peer_->Send(f);
    // No stream was accepted, so no ACK comes ahead of the go-away.
    EXPECT_EQ(peer_->Next(), H(kGoAway, 0, 0, kGoAwayProtocolError));
    ExpectShutdown(c.reason);
    EXPECT_TRUE(base::Is(*session_->Err(), ErrProtocol));
  }
}

TEST_F(RawPeerTest, WindowCountsUnreadAndReadBytes) {
  // The window is what the peer may still send, not what sits unread: data
  // that was read but not yet credited back still counts.
  Start(/*client=*/false);
  auto st = PeerOpens(1);
  const base::Bytes chunk(64 * 1024, 'q');
  for (int i = 0; i < 3; ++i) peer_->Send(kData, 0, 1, chunk.size(), chunk);
  base::Bytes buf(64 * 1024);
  ASSERT_TRUE(st->Read(buf));  // 64 KiB read: below half, no update yet
  // 192 KiB have come in, so 64 KiB of credit remain, whatever was read. A header announcing 65537
  // bytes is one too many, and its payload need not follow.
  peer_->Send(kData, 0, 1, chunk.size() + 1);
  EXPECT_EQ(peer_->Next(), H(kGoAway, 0, 0, kGoAwayProtocolError));
  ExpectShutdown(ErrRecvWindowExceeded);
  auto r = st->Read(buf);
  EXPECT_TRUE(r);  // buffered data stays readable
}

TEST_F(RawPeerTest, BacklogOverflowResetsTheNinthStream) {
  Start(/*client=*/false);
  // Identifiers 1, 3 and so on up to 17. The first eight fill the accept queue, as nothing is
  // accepted yet, and the ninth, 1 + 2 * 8 = 17, is refused.
  for (uint32_t i = 0; i < 9; ++i) peer_->Send(kUpdate, kFlagSYN, 1 + 2 * i, 0);
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagRST, 17, 0));
  peer_->Send(kData, 0, 17, 4, base::AsBytes("lost"));
  EXPECT_EQ(session_->NumStreams(), 8u);
  std::vector<std::unique_ptr<Stream>> accepted;
  for (uint32_t i = 0; i < 8; ++i) {
    auto st = session_->Accept(Bounded());
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->ID(), 1 + 2 * i);
    EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagACK, 1 + 2 * i, 0));
    accepted.push_back(std::move(*st));
  }
}

TEST_F(RawPeerTest, PeerResetFailsStreamCalls) {
  Start(/*client=*/false);
  auto st = PeerOpens(1);
  peer_->Send(kData, 0, 1, 2, base::AsBytes("hi"));
  std::jthread reader([&] {
    uint8_t buf[8];
    // Either the data or the reset, then the reset for good.
    auto r = st->Read(buf);
    if (r) r = st->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrStreamReset)) << r.error().Message();
  });
  // The reset discards unread data, so the reader gets "hi" only if it runs before this frame is
  // handled; both orders must pass.
  peer_->Send(kUpdate, kFlagRST, 1, 0);
  reader.join();
  auto w = st->Write(base::AsBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrStreamReset));
  EXPECT_EQ(session_->NumStreams(), 0u);
  EXPECT_TRUE(st->Close());
}

TEST_F(RawPeerTest, CloseResetsWhenPeerNeverFinishes) {
  Config cfg = QuietConfig();
  // The peer sends no FIN, so after 30 ms of silence the session gives the stream up, resets it
  // and forgets it.
  cfg.stream_close_timeout = std::chrono::milliseconds(30);
  Start(/*client=*/false, cfg);
  auto st = PeerOpens(1);
  ASSERT_TRUE(st->Close());
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagFIN, 1, 0));
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagRST, 1, 0));
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(RawPeerTest, CloseCompletesOnPeerFin) {
  Start(/*client=*/false);
  auto st = PeerOpens(1);
  ASSERT_TRUE(st->Close());
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagFIN, 1, 0));
  peer_->Send(kData, kFlagFIN, 1, 3, base::AsBytes("abc"));  // late data is dropped
  // Frames are handled in order, so the ping's answer proves that the FIN was processed before the
  // streams are counted.
  peer_->Send(kPing, kFlagSYN, 0, 5);
  EXPECT_EQ(peer_->Next(), H(kPing, kFlagACK, 0, 5));
  EXPECT_EQ(session_->NumStreams(), 0u);
  uint8_t b;
  auto r = st->Read(base::MutableByteView(&b, 1));
  ASSERT_FALSE(r);
  // The local close wins over the peer's FIN: the error is ErrClosed, not ErrEOF.
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed));
}

// The close time-out counts from the peer's last frame: a peer that goes on
// sending after our FIN keeps the stream for as long as it keeps sending,
// and is reset once it has been quiet for the time-out.
TEST_F(RawPeerTest, CloseTimeoutCountsFromThePeersLastFrame) {
  Config cfg = QuietConfig();
  cfg.stream_close_timeout = std::chrono::seconds(1);
  Start(/*client=*/false, cfg);
  auto st = PeerOpens(1);
  ASSERT_TRUE(st->Close());
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagFIN, 1, 0));
  base::MonoTime last;
  // Frames a fifth of the time-out apart, for well past the time-out.
  for (int i = 0; i < 8; ++i) {
    // Eight pauses of 200 ms make 1.6 s, so a time-out counted from our FIN would reset the stream
    // after 1 s, in the middle of the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Taken before Send, so it is no later than the session's own record of the frame, and the gap
    // measured below cannot come out shorter than the one the session observed.
    last = base::MonoClock::now();
    peer_->Send(kData, 0, 1, 1, base::AsBytes("x"));
  }
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagRST, 1, 0));
  EXPECT_GE(base::MonoClock::now() - last, cfg.stream_close_timeout);
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(RawPeerTest, KeepAlivePingsAndEndsSessionWhenUnanswered) {
  Config cfg;
  cfg.keep_alive_interval = std::chrono::milliseconds(20);
  cfg.connection_write_timeout = std::chrono::milliseconds(200);
  Start(/*client=*/true, cfg);
  Header h = peer_->Next();
  EXPECT_EQ(h.type, static_cast<uint8_t>(kPing));
  EXPECT_EQ(h.flags, kFlagSYN);
  EXPECT_EQ(h.stream_id, 0u);
  // Answering the first ping lets the session go on to the next, whose value is one higher. That
  // one gets no answer, and the session ends.
  peer_->Send(kPing, kFlagACK, 0, h.length);
  const Header again = peer_->Next();
  EXPECT_EQ(again, H(kPing, kFlagSYN, 0, h.length + 1));
  ExpectShutdown(ErrKeepAliveTimeout);
}

TEST_F(RawPeerTest, OpenTimesOutWithoutAck) {
  Config cfg = QuietConfig();
  cfg.stream_open_timeout = std::chrono::milliseconds(30);
  Start(/*client=*/true, cfg);
  // Open succeeds without an ACK, since it waits only for the SYN to be sent. The missing ACK then
  // ends the whole session, not just this stream.
  auto st = session_->Open(Bounded());
  ASSERT_TRUE(st);
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagSYN, 1, 0));
  ExpectShutdown(ErrStreamOpenTimeout);
  uint8_t b;
  auto r = (*st)->Read(base::MutableByteView(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStreamOpenTimeout));
}

TEST_F(RawPeerTest, OpenWaitsWhileBacklogOfOpensIsUnacknowledged) {
  Config cfg = QuietConfig();
  cfg.accept_backlog = 2;
  Start(/*client=*/true, cfg);
  auto a = session_->Open(Bounded());
  auto b = session_->Open(Bounded());
  ASSERT_TRUE(a && b);
  // Streams 1 and 3 fill both slots, so a third Open can only wait; its context ends that after 30
  // ms.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(30));
  auto c = session_->Open(ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrContextDeadline)) << c.error().Message();

  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagSYN, 1, 0));
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagSYN, 3, 0));
  peer_->Send(kUpdate, kFlagACK, 1, 0);
  auto d = session_->Open(Bounded());
  ASSERT_TRUE(d);
  // 5 and not 7: the Open that gave up was still waiting for a slot, and an identifier is taken
  // only after that wait.
  EXPECT_EQ((*d)->ID(), 5u);
  // A refused open frees its slot too.
  peer_->Send(kUpdate, kFlagRST, 3, 0);
  // Streams 3 and 5 were in flight; the reset of 3 leaves room for one more.
  EXPECT_TRUE(session_->Open(Bounded()));
}

TEST_F(RawPeerTest, EndOfConnectionEndsSession) {
  Start(/*client=*/true);
  auto st = session_->Open(Bounded());
  ASSERT_TRUE(st);
  EXPECT_EQ(peer_->Next(), H(kUpdate, kFlagSYN, 1, 0));
  ASSERT_TRUE(peer_->conn().Close());
  uint8_t b;
  ASSERT_TRUE((*st)->SetReadDeadline(Soon()));
  auto r = (*st)->Read(base::MutableByteView(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSessionShutdown)) << r.error().Message();
  // The reader wraps the end of stream it met while reading a header, so the cause stays visible
  // behind ErrSessionShutdown.
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().Message();
}

TEST(ConfigTest, RejectsInvalidSettings) {
  auto with = [](auto edit) {
    Config c;
    edit(c);
    return VerifyConfig(c).has_value();
  };
  EXPECT_TRUE(with([](Config&) {}));
  EXPECT_FALSE(with([](Config& c) { c.accept_backlog = 0; }));
  EXPECT_FALSE(with([](Config& c) { c.keep_alive_interval = {}; }));
  EXPECT_TRUE(with([](Config& c) {
    c.enable_keep_alive = false;
    c.keep_alive_interval = {};
  }));
  EXPECT_FALSE(with([](Config& c) { c.connection_write_timeout = {}; }));
  // One byte below the credit every stream starts with; Session::Open also relies on this bound
  // when it clamps a stream's window.
  EXPECT_FALSE(with([](Config& c) { c.max_stream_window_size = kInitialWindow - 1; }));
}

}  // namespace
}  // namespace quarrix::yamux
