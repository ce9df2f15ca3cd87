// The console's half against a scripted device on an in-memory stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/forwarding_conn.h"
#include "internal/filetransfer/filetransfer.h"
#include "internal/filetransfer/steps.h"
#include "internal/protocol/frame.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::filetransfer {
namespace {

using namespace std::chrono_literals;

// The digest is copied into a Bytes, the type the tests put in a request's or entry's Hash, so
// digests can be compared, joined and sent directly.
base::Bytes Sha(base::ByteView b) {
  auto d = tls::cryptoutil::Sha256(b);
  return base::Bytes(d.begin(), d.end());
}

// Multiplying by 131 alone would repeat every 256 bytes; adding i / 977 shifts the sequence by one
// every 977 bytes. Byte 256 is 0 like byte 0, but byte 977 is 244 where the plain product would
// give 243. Data written at a wrong offset therefore tends to show up in a comparison.
base::Bytes Pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + i / 977);
  return b;
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array, and the name is
    // copied to dir_ after the call.
    char tmpl[] = "/tmp/filetransfer-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto p = base::Pipe().value();
    console_ = std::move(p.first);
    device_ = std::move(p.second);
  }
  void TearDown() override {
    // The console end closes first so that a device thread still blocked in a read gets released.
    // Joining before that could hang, and removing the directory before the join would pull files
    // from under a thread that may still use them.
    base::IgnoreError(console_->Close());
    if (peer_.joinable()) peer_.join();
    std::filesystem::remove_all(dir_);
  }
  // A fresh directory and stream for the next case of a table.
  void Reset() {
    // Teardown joins the previous device thread before SetUp replaces the two ends it works on.
    // Paths and descriptors taken before the call belong to the deleted directory.
    TearDown();
    SetUp();
  }
  std::string Path(std::string_view n) const { return dir_ + "/" + std::string(n); }
  void Write(const std::string& path, base::ByteView data, mode_t mode = 0600) {
    // A failed ASSERT here leaves this helper, not the test that called it. The 0600 default
    // matters to the resume tests, where a staging file with mode 0644 is refused.
    ASSERT_TRUE(base::WriteFileAtomic(path, data, {.mode = mode}));
  }
  // A read error comes back as empty bytes, so a missing file and an empty one look alike. The
  // tests compare with non-empty content, which makes either of them fail. The cap is 1 << 27, or
  // 134217728 bytes.
  base::Bytes ReadBack(const std::string& path) {
    return base::ReadFileLimited(path, {.limit = 1 << 27, .require_private = false})
        .value_or(base::Bytes{});
  }
  // The device's side runs on its own thread.
  void Device(std::function<void(base::Conn&)> fn) {
    // The function is copied into the thread, but whatever it captured by reference must outlive
    // the thread, which runs until it is joined in a test or in TearDown.
    peer_ = std::jthread([this, fn] {
      fn(*device_);
      // An ASSERT that fails inside fn only returns from fn. Closing here then ends the stream, so
      // the console is not left waiting for a reply that nobody will send.
      base::IgnoreError(device_->Close());
    });
  }
  // The target is always out/f, and SetUp does not create "out", so a test that needs files there
  // makes the directory first. A limit of 0 sets no caller limit: the 300000-byte downloads run
  // with it.
  base::Result<Result> Download(int64_t limit = 0,
                                base::Context ctx = base::Context::Background()) {
    return DownloadFile(ctx, *console_, limit, "req", "", "/srv/f", Path("out/f"), nullptr);
  }

  std::string dir_;
  std::unique_ptr<base::Conn> console_, device_;
  // Declared after the two stream ends, so it is destroyed, and thereby joined, before they are.
  std::jthread peer_;
};

TEST(TransferIDTest, DerivedFromWhatIsTransferred) {
  const base::Bytes h1 = Sha(base::AsBytes("a")), h2 = Sha(base::AsBytes("b"));
  // The id must be repeatable, because equal arguments have to name the same transfer again, and
  // is 32 characters whatever the length of the hash argument.
  const std::string id = TransferID("upload", "/x", 1, h1);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id, TransferID("upload", "/x", 1, h1));
  // An expected hash is passed by appending it to the content hash, giving 64 bytes. An upload
  // that names the content it replaces thus gets a different id from one that doesn't.
  base::Bytes with_expected = h1;
  with_expected.insert(with_expected.end(), h2.begin(), h2.end());
  for (const std::string& other :
       {TransferID("upload", "/y", 1, h1), TransferID("upload", "/x", 1, h2),
        TransferID("upload", "/x", 2, h1), TransferID("upload", "/x", 1, with_expected),
        TransferID("download", "/x", 1, h1)}) {
    EXPECT_NE(other, id);
  }
  // The size is part of the text, so "/x" of size 12 and "/x1" of size 2 differ.
  EXPECT_NE(TransferID("list", "/x", 12, {}), TransferID("list", "/x1", 2, {}));
}

TEST(DirectoryPathTest, OnlyDrivePathsLoseTrailingSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/C:/Users/", "/C:/Users"}, {"/C:/", "/C:"}, {"/d:///", "/d:"}, {"/", "/"}, {"/C:", "/C:"},
      {"/home/x/", "/home/x/"},    {"/1:/", "/1:/"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(DirectoryPath(in), want) << in;
}

TEST(RequestCheckTest, EachOperationRefusesWhatItDoesNotCarry) {
  // The request is acceptable as it stands for a plain list. It has no destination and no hash,
  // which is why an unchanged rename is refused and the upload cases must set a hash themselves.
  auto base_req = [](std::string op) {
    Request r;
    r.Version = 1;
    r.Operation = std::move(op);
    r.RequestID = "req";
    r.TransferID = std::string(32, 'a');
    r.Path = "/srv/x";
    return r;
  };
  struct Case {
    std::string op;
    std::function<void(Request&)> change;
    std::string want;  // empty: accepted
  };
  const base::Bytes h(32, 1);
  // Cases come in near pairs that differ in one field, so the refusal can be pinned to it. An
  // upload with an expected hash fails until Overwrite is also set; a download may start at
  // kMaxFileSize but not at -1; a transfer id of 32 'A's fails where 32 'a's pass.
  const std::vector<Case> cases = {
      {"list", [](Request&) {}, ""},
      {"list", [](Request& r) { r.Version = 2; }, "invalid file transfer request"},
      {"list", [](Request& r) { r.RequestID = std::string(129, 'r'); },
       "invalid file transfer request"},
      {"list", [](Request& r) { r.Path = "srv"; }, "invalid file transfer request"},
      {"list", [](Request& r) { r.Path = "/a\nb"; }, "invalid file transfer request"},
      {"list", [](Request& r) { r.TransferID = std::string(32, 'A'); }, "invalid transfer id"},
      {"list", [](Request& r) { r.Overwrite = true; }, "invalid file metadata operation"},
      {"mkdir", [](Request& r) { r.IncludeHash = true; }, "invalid file metadata operation"},
      {"stat", [](Request& r) { r.IncludeHash = true; }, ""},
      {"stat", [](Request& r) { r.Offset = 1; }, "invalid stat operation"},
      {"cancel", [](Request& r) { r.Destination = "/y"; }, "invalid cancel metadata"},
      {"rename", [](Request& r) { r.Destination = "/y"; }, ""},
      {"rename", [](Request& r) { r.Destination = "y"; }, "invalid rename operation"},
      {"rename", [](Request&) {}, "invalid rename operation"},
      {"upload", [&](Request& r) { r.Hash = h; }, ""},
      {"upload", [&](Request& r) { r.Hash = h, r.ExpectedHash = h; }, "invalid upload metadata"},
      {"upload", [&](Request& r) { r.Hash = h, r.ExpectedHash = h, r.Overwrite = true; }, ""},
      {"upload", [&](Request& r) { r.Hash = h, r.Size = kMaxFileSize + 1; },
       "invalid upload metadata"},
      {"download", [](Request& r) { r.Offset = kMaxFileSize; }, ""},
      {"download", [](Request& r) { r.Offset = -1; }, "invalid download metadata"},
      {"download", [](Request& r) { r.Overwrite = true; }, "invalid download metadata"},
      {"copy", [](Request&) {}, "unsupported file operation"},
  };
  for (const Case& c : cases) {
    Request r = base_req(c.op);
    c.change(r);
    auto st = validateRequest(r);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success here.
      EXPECT_TRUE(st) << c.op << ": " << st.error().Message();
    } else {
      // This has to be an ASSERT, since the next line reads an error that an accepted request does
      // not have. Comparing the message also catches a request refused for some other reason.
      ASSERT_FALSE(st) << c.op << " accepted, wanted " << c.want;
      EXPECT_EQ(st.error().Message(), c.want) << c.op;
    }
  }
}

TEST_F(ProtocolTest, AListingFailsAsAWholeOnOneBadEntry) {
  struct Case {
    std::function<void(Entry&)> change;
    std::string want;
  };
  // Each change spoils one property of an otherwise valid entry. A name of 256 characters is one
  // over the 255 limit, and 0100644 carries the regular-file type bits on top of the permission
  // bits 0644.
  const std::vector<Case> cases = {
      {[](Entry& e) { e.Name = "a/b"; }, "invalid remote file entry"},
      {[](Entry& e) { e.Name = ".."; }, "invalid remote file entry"},
      {[](Entry& e) { e.Name = std::string(256, 'n'); }, "invalid remote file entry"},
      {[](Entry& e) { e.Mode = 0100644; }, "invalid remote file entry"},
      {[](Entry& e) { e.Size = -1; }, "invalid remote file entry"},
      {[](Entry& e) { e.Kind = "socket"; }, "invalid remote file entry kind"},
      {[](Entry& e) { e.Kind = "directory", e.Hash = base::Bytes(32, 1); },
       "non-file entry includes a hash"},
  };
  for (const Case& c : cases) {
    Result r{.Version = 1, .OK = true};
    // The valid entry comes first, so code that returned the entries gathered before the bad one
    // would not pass.
    r.Entries.push_back(Entry{"good", "file", 1, 0644, 1, base::Bytes(32, 1)});
    Entry bad{"bad", "file", 1, 0644, 1, {}};
    c.change(bad);
    r.Entries.push_back(bad);
    // The listing goes through the real framing and codec, so the check sees entries as they
    // arrive from a device, including the decoding limits used for directories.
    base::BufferWriter frames;
    ASSERT_TRUE(protocol::Write(frames, r));
    base::BufferReader in(frames.Take());
    // The lambda returns a value, and ASSERT macros need a void function, hence the EXPECT inside
    // it.
    auto got = directoryEntries([&] {
      Result back;
      EXPECT_TRUE(
          codec::UnmarshalWithLimits(protocol::ReadPayload(in).value(), back, kDirectoryLimits));
      return back;
    }());
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Counts the bytes the console has written, to see how far it got before it
// read an acknowledgement.
class WriteCounter final : public base::ForwardingConn {
 public:
  explicit WriteCounter(base::Conn& c) : ForwardingConn(c) {}
  base::Result<size_t> Write(base::ByteView b) override {
    auto n = Below().Write(b);
    // Counts what the stream below accepted, not what was asked for, so a failed write adds
    // nothing.
    if (n) written += *n;
    return n;
  }
  std::atomic<size_t> written{0};
};

TEST_F(ProtocolTest, UploadWaitsForAnAcknowledgementEveryMiBAndAtTheEnd) {
  const base::Bytes data = Pattern(3145728);
  Write(Path("src"), data);
  std::vector<int64_t> acked;
  size_t request_bytes = 0;  // the request frame, as the device read it
  Device([&](base::Conn& c) {
    // The payload is read undecoded because its length is needed: header plus payload is what the
    // request adds to the console's byte count, and that part must be allowed for at the end.
    auto payload = protocol::ReadPayload(c);
    ASSERT_TRUE(payload);
    request_bytes = protocol::kFrameHeaderSize + payload->size();
    Request req;
    ASSERT_TRUE(codec::Unmarshal(*payload, req));
    ASSERT_TRUE(protocol::Write(c, Response{1, true, 0, req.Size, req.Hash, ""}));
    // baseline is the last acknowledged position. The interval is measured from there and not from
    // multiples of 1 MiB, so acknowledgements drift by whatever the last chunk overshot.
    int64_t pos = 0, baseline = 0;
    while (pos < req.Size) {
      Chunk ch;
      ASSERT_TRUE(protocol::Read(c, ch));
      pos += static_cast<int64_t>(ch.Data.size());
      if (pos - baseline >= kAckInterval || pos == req.Size) {
        acked.push_back(pos);
        ASSERT_TRUE(protocol::Write(c, Response{1, true, pos, req.Size, req.Hash, ""}));
        baseline = pos;
      }
    }
    // Finish comes after the final acknowledgement, and the device's Result repeats its size and
    // hash. Reading it earlier would take a chunk frame for it.
    Finish fin;
    ASSERT_TRUE(protocol::Read(c, fin));
    ASSERT_TRUE(
        protocol::Write(c, Result{.Version = 1, .OK = true, .Size = fin.Size, .Hash = fin.Hash}));
  });
  // The bytes of the chunk frames up to each position.
  auto frames_up_to = [&](int64_t end) {
    // Every chunk is encoded again instead of using a fixed overhead, since the offset is part of
    // the encoded data and may change its length. The last chunk is cut to what is left before
    // end.
    size_t n = 0;
    for (int64_t at = 0; at < end; at += kMaxChunk) {
      const size_t len = static_cast<size_t>(std::min<int64_t>(kMaxChunk, end - at));
      n += protocol::kFrameHeaderSize +
           codec::Marshal(Chunk{at, base::Bytes(data.begin() + at, data.begin() + at + len)})
               ->size();
    }
    return n;
  };
  WriteCounter counted(*console_);
  std::vector<int64_t> progress;
  std::vector<size_t> written_at;
  // The callback samples the byte counter at the moment progress is reported, which pairs each
  // acknowledged position with what had been written by then.
  auto r = UploadFile(base::Context::Background(), counted, Path("src"), "req", "", "/srv/f", false,
                      {}, [&](int64_t done, int64_t) {
                        progress.push_back(done);
                        written_at.push_back(counted.written);
                      });
  ASSERT_TRUE(r) << r.error().Message();
  // acked and request_bytes are written by the device thread, so it must have ended before they
  // are read.
  peer_.join();
  // The first position is 32768 past 1 MiB because a chunk is never split to hit the interval. The
  // second is another 1081344 on. The last step is 983040, less than 1 MiB, and is acknowledged
  // because it reaches the end.
  const std::vector<int64_t> want = {1081344, 2162688, 3145728};
  EXPECT_EQ(acked, want);
  EXPECT_EQ(progress, want);
  // Nothing past an acknowledged position went out before its acknowledgement
  // was read: at most 1 MiB plus one chunk is in flight.
  ASSERT_EQ(written_at.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(written_at[i], request_bytes + frames_up_to(want[i])) << want[i];
  }
  EXPECT_EQ(r->Hash, Sha(data));
}

TEST_F(ProtocolTest, UploadSendsNoMoreThanTheSizeItHashed) {
  const base::Bytes data = Pattern(200000);
  Write(Path("src"), data);
  int64_t received = 0;
  Device([&](base::Conn& c) {
    Request req;
    // Once this read returns, the request already holds the size and hash of the 200000 bytes, so
    // growing the file now cannot change what was announced.
    ASSERT_TRUE(protocol::Read(c, req));
    // The file grows after it was hashed.
    std::ofstream(Path("src"), std::ios::app) << std::string(100000, 'x');
    ASSERT_TRUE(protocol::Write(c, Response{1, true, 0, req.Size, req.Hash, ""}));
    while (received < req.Size) {
      Chunk ch;
      ASSERT_TRUE(protocol::Read(c, ch));
      received += static_cast<int64_t>(ch.Data.size());
    }
    // One acknowledgement is enough, as 200000 bytes stay below the interval and only the end of
    // the data calls for one.
    ASSERT_TRUE(protocol::Write(c, Response{1, true, received, req.Size, req.Hash, ""}));
    Finish fin;
    ASSERT_TRUE(protocol::Read(c, fin));
    ASSERT_TRUE(
        protocol::Write(c, Result{.Version = 1, .OK = true, .Size = fin.Size, .Hash = fin.Hash}));
  });
  auto r = UploadFile(base::Context::Background(), *console_, Path("src"), "req", "", "/srv/f",
                      false, {}, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  peer_.join();
  // Were the appended bytes read into the last chunk, the count would exceed 200000.
  EXPECT_EQ(received, 200000);
}

TEST_F(ProtocolTest, UploadRefusesABadResumeOffsetOrAcknowledgement) {
  const base::Bytes data = Pattern(1000);
  struct Case {
    std::function<Response(const Request&)> first;
    bool bad_ack;
    std::string want;
  };
  // With 1000 bytes of data the first two cases offer to resume at 1001 and at -1, just outside
  // the valid range at either end. The third checks that the device's own message reaches the
  // caller behind a prefix.
  const std::vector<Case> cases = {
      {[](const Request& r) { return Response{1, true, r.Size + 1, r.Size, r.Hash, ""}; }, false,
       "invalid upload resume offset"},
      {[](const Request& r) { return Response{1, true, -1, r.Size, r.Hash, ""}; }, false,
       "invalid upload resume offset"},
      {[](const Request& r) { return Response{1, false, 0, r.Size, r.Hash, "exists"}; }, false,
       "upload rejected: exists"},
      {[](const Request& r) { return Response{1, true, 0, r.Size, r.Hash, ""}; }, true,
       "invalid upload progress acknowledgement"},
  };
  for (const Case& c : cases) {
    // A refused upload leaves the stream in the middle of an exchange, so the next case needs a
    // new one.
    Reset();
    Write(Path("src"), data);
    Device([&](base::Conn& conn) {
      Request req;
      ASSERT_TRUE(protocol::Read(conn, req));
      ASSERT_TRUE(protocol::Write(conn, c.first(req)));
      if (!c.bad_ack) return;
      // All 1000 bytes fit in one chunk, so an acknowledgement of the full size is due right after
      // it. Offset and size are correct and one bit of the hash is flipped, which leaves the hash
      // as the reason for the refusal.
      Chunk ch;
      ASSERT_TRUE(protocol::Read(conn, ch));
      base::Bytes other = req.Hash;
      other[0] ^= 1;
      ASSERT_TRUE(protocol::Write(conn, Response{1, true, req.Size, req.Size, other, ""}));
    });
    auto r = UploadFile(base::Context::Background(), *console_, Path("src"), "req", "", "/srv/f",
                        false, {}, nullptr);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// A device that answers a download with the given metadata and chunks.
struct Serving {
  base::Bytes data;
  // Runs on the finished default response just before it is sent, so a case overrides only the
  // fields it cares about.
  std::function<void(Response&)> meta = [](Response&) {};
  // Left empty, the data is cut into regular chunks from the offset in the metadata. If set, it
  // gets the data and that offset and supplies the exact chunks to send.
  std::function<std::vector<Chunk>(const base::Bytes&, int64_t)> chunks;
  // Where to store the offset the console asked for; null skips it. The target must outlive the
  // device thread.
  int64_t* seen_offset = nullptr;
};

void ServeDownload(base::Conn& c, const Serving& s) {
  Request req;
  // Read and write failures end the function quietly, because many tests expect the console to
  // give up midway. Those tests judge the console's error, not the device.
  if (!protocol::Read(c, req)) return;
  if (s.seen_offset) *s.seen_offset = req.Offset;
  // By default the device agrees to whatever offset was asked for, without knowing which bytes the
  // console holds.
  Response meta{1, true, req.Offset, static_cast<int64_t>(s.data.size()), Sha(s.data), ""};
  s.meta(meta);
  if (!protocol::Write(c, meta)) return;
  std::vector<Chunk> chunks;
  if (s.chunks) {
    chunks = s.chunks(s.data, meta.Offset);
  } else {
    for (int64_t p = meta.Offset; p < meta.Size; p += kMaxChunk) {
      const int64_t n = std::min<int64_t>(kMaxChunk, meta.Size - p);
      chunks.push_back(Chunk{p, base::Bytes(s.data.begin() + p, s.data.begin() + p + n)});
    }
  }
  // Counting starts at the resume offset, matching the console: after resuming at 10, an
  // acknowledgement is due at the first chunk end at or beyond 1048586, or at the end of the file.
  int64_t baseline = meta.Offset;
  for (const Chunk& ch : chunks) {
    if (!protocol::Write(c, ch)) return;
    const int64_t pos = ch.Offset + static_cast<int64_t>(ch.Data.size());
    if (pos - baseline >= kAckInterval || pos == meta.Size) {
      Response ack;
      if (!protocol::Read(c, ack)) return;
      baseline = pos;
    }
  }
  if (!protocol::Write(c, Result{.Version = 1, .OK = true, .Size = meta.Size, .Hash = meta.Hash}))
    return;
  // Returning makes Device close the stream, so the console's closing response is read first;
  // otherwise its write could meet a closed stream.
  Response done;
  base::IgnoreError(protocol::Read(c, done));
}

TEST_F(ProtocolTest, DownloadRefusesBadChunks) {
  const base::Bytes data = Pattern(100000);
  const std::vector<
      std::pair<std::string, std::function<std::vector<Chunk>(const base::Bytes&, int64_t)>>>
      cases = {
          {"oversized",
           [](const base::Bytes& d, int64_t) {
             // The offset is right and the data genuine, but the chunk is one byte over the limit.
             return std::vector<Chunk>{{0, base::Bytes(d.begin(), d.begin() + kMaxChunk + 1)}};
           }},
          {"empty",
           [](const base::Bytes&, int64_t) {
             // An empty chunk at the right offset would move nothing forward, so a device could
             // send them without end.
             return std::vector<Chunk>{{0, {}}};
           }},
          {"skipped",
           [](const base::Bytes& d, int64_t) {
             // Nothing is held yet, so the first chunk must begin at 0. Accepting 10 would leave a
             // gap in the file.
             return std::vector<Chunk>{{10, base::Bytes(d.begin() + 10, d.begin() + 20)}};
           }},
          {"past the end",
           [](const base::Bytes& d, int64_t) {
             return std::vector<Chunk>{{0, base::Bytes(d.begin(), d.begin() + 40000)},
                                       {40000, base::Bytes(kMaxChunk, 1)},
                                       {88152, base::Bytes(kMaxChunk, 1)}};
           }},
      };
  for (const auto& [name, chunks] : cases) {
    Reset();
    Device([&, chunks = chunks](base::Conn& c) {
      ServeDownload(c, Serving{.data = data, .chunks = chunks});
    });
    auto r = Download();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "invalid download chunk") << name;
    EXPECT_FALSE(std::filesystem::exists(Path("out/f"))) << name;
  }
}

TEST_F(ProtocolTest, DownloadResumesFromAPrivateStagingFileOnly) {
  const base::Bytes data = Pattern(300000);
  ASSERT_TRUE(base::MkdirAllPrivate(Path("out")));
  // A staging file with group or other bits, or a link in its place, is
  // refused before anything is sent.
  Write(Path("out/f.quarrix-part"), base::ByteView(data).first(10), 0644);
  // No device thread is running at this point, so the refusal has to come from the local check and
  // not from a reply.
  auto r = Download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "local download staging file is unsafe");
  ASSERT_EQ(unlink(Path("out/f.quarrix-part").c_str()), 0);
  // The link's target is itself private and holds the right first bytes, so the link is the one
  // thing wrong with it.
  Write(Path("elsewhere"), base::ByteView(data).first(10));
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("out/f.quarrix-part").c_str()), 0);
  r = Download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "local download staging file is unsafe");
  ASSERT_EQ(unlink(Path("out/f.quarrix-part").c_str()), 0);

  // Ten private bytes: the request asks from 10 and the rest completes it.
  Write(Path("out/f.quarrix-part"), base::ByteView(data).first(10));
  // Starting at -1 tells "never asked" apart from a request for offset 0.
  int64_t offset = -1;
  Device([&](base::Conn& c) { ServeDownload(c, Serving{.data = data, .seen_offset = &offset}); });
  r = Download();
  ASSERT_TRUE(r) << r.error().Message();
  // No join is needed: the device stores the offset before it sends the metadata, and the download
  // cannot have completed without reading that.
  EXPECT_EQ(offset, 10);
  EXPECT_EQ(ReadBack(Path("out/f")), data);
  EXPECT_FALSE(std::filesystem::exists(Path("out/f.quarrix-part")));
}

// A staging file another download holds is left alone: nothing is asked
// of the device and its bytes stay. Without replace, a file at the
// destination stays and nothing is left to resume.
TEST_F(ProtocolTest, DownloadLeavesALockedStagingFileAndAFileItMayNotReplace) {
  const base::Bytes data = Pattern(300000);
  ASSERT_TRUE(base::MkdirAllPrivate(Path("out")));
  Write(Path("out/f.quarrix-part"), base::ByteView(data).first(10));
  {
    // flock locks belong to an open file description, so a lock taken through this descriptor
    // conflicts with the download's own open of the same file, even within one process.
    base::UniqueFd held(::open(Path("out/f.quarrix-part").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
    std::atomic<bool> asked{false};
    Device([&](base::Conn& c) {
      Request req;
      asked = protocol::Read(c, req).has_value();
    });
    auto r = Download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "local download staging file is in use");
    // Closing makes the device's pending read fail, and the join then settles the value of asked.
    base::IgnoreError(console_->Close());
    peer_.join();
    EXPECT_FALSE(asked);
    EXPECT_EQ(ReadBack(Path("out/f.quarrix-part")), base::Bytes(data.begin(), data.begin() + 10));
  }

  Reset();
  ASSERT_TRUE(base::MkdirAllPrivate(Path("out")));
  Write(Path("out/f"), base::AsBytes("mine"));
  // The descriptor is opened after Reset, since the earlier directory is gone. The false in the
  // Destination below is what forbids replacing "mine".
  base::UniqueFd dir(::open(Path("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  Device([&](base::Conn& c) { ServeDownload(c, Serving{.data = data}); });
  auto r = DownloadFileAt(base::Context::Background(), *console_, 0, "req", "", "/srv/f",
                          Destination{dir.Get(), "f", Path("out/f"), false}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDestinationExists)) << r.error().Message();
  EXPECT_EQ(ReadBack(Path("out/f")), base::ToBytes("mine"));
  EXPECT_FALSE(std::filesystem::exists(Path("out/f.quarrix-part")));
}

// Every legal name downloads; the documented staging name stays wherever
// it fits and a long name's staging file is one a repeat finds again.
TEST_F(ProtocolTest, DownloadsToNamesUpToTheLimit) {
  const base::Bytes data = Pattern(70000);
  // The suffix ".quarrix-part" has 13 characters: 242 + 13 = 255 just fits the name limit, 243 +
  // 13 = 256 does not. From 243 on, the staging file needs another name in the same directory.
  for (size_t n : {242u, 243u, 255u}) {
    SCOPED_TRACE(n);
    Reset();
    ASSERT_TRUE(base::MkdirAllPrivate(Path("out")));
    const std::string dest = Path("out/" + std::string(n, 'n'));
    const std::string staging = StagingPath(dest);
    EXPECT_EQ(staging == dest + ".quarrix-part", n <= 242);
    EXPECT_EQ(base::DirName(staging), Path("out"));
    EXPECT_LE(base::BaseName(staging).size(), 255u);
    // The name must come out the same each time, or bytes kept by an interrupted download would
    // not be found by the next one.
    EXPECT_EQ(StagingPath(dest), staging);
    // Ten bytes held from an earlier attempt are continued.
    Write(staging, base::ByteView(data).first(10));
    int64_t offset = -1;
    Device([&](base::Conn& c) { ServeDownload(c, Serving{.data = data, .seen_offset = &offset}); });
    auto r = DownloadFile(base::Context::Background(), *console_, 0, "req", "", "/srv/f", dest,
                          nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(offset, 10);
    EXPECT_EQ(ReadBack(dest), data);
    EXPECT_FALSE(std::filesystem::exists(staging));
  }
}

TEST_F(ProtocolTest, DownloadStartsCleanAfterTheDeviceOrTheBytesDisagree) {
  const base::Bytes data = Pattern(300000);
  struct Case {
    std::string name;
    Serving serving;
    std::string want;  // empty: completes
  };
  // The console holds 10 bytes and so asks from 10. An answer of 0 means start over; 5 matches
  // neither 0 nor 10; and a file of 5 bytes is shorter than what is already held.
  const std::vector<Case> cases = {
      // The device restarted: it answers 0, and the download starts over.
      {"offset 0", {.data = data, .meta = [](Response& m) { m.Offset = 0; }}, ""},
      {"other offset",
       {.data = data, .meta = [](Response& m) { m.Offset = 5; }},
       "invalid download metadata"},
      {"smaller than held",
       {.data = base::Bytes(data.begin(), data.begin() + 5)},
       "invalid download metadata"},
  };
  for (const Case& c : cases) {
    Reset();
    ASSERT_TRUE(base::MkdirAllPrivate(Path("out")));
    Write(Path("out/f"), base::AsBytes("old"));
    // Because these bytes are wrong, the "offset 0" case can only match the data if they are
    // thrown away and not kept under the new ones.
    Write(Path("out/f.quarrix-part"), base::Bytes(10, 0xee));  // not the file's first bytes
    Serving s = c.serving;
    // s is copied into the lambda because it goes out of scope with this iteration, while the
    // thread may run until the next Reset joins it.
    Device([&, s](base::Conn& conn) { ServeDownload(conn, s); });
    auto r = Download();
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(ReadBack(Path("out/f")), data) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
      EXPECT_EQ(ReadBack(Path("out/f")), base::ToBytes("old")) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("out/f.quarrix-part"))) << c.name;
  }
}

TEST_F(ProtocolTest, DownloadRemovesStagingBytesThatDoNotHashToTheFile) {
  const base::Bytes data = Pattern(300000);
  ASSERT_TRUE(base::MkdirAllPrivate(Path("out")));
  Write(Path("out/f"), base::AsBytes("old"));
  // Ten wrong bytes the device continues from.
  Write(Path("out/f.quarrix-part"), base::Bytes(10, 0xee));
  // The device agrees to continue from 10, so the result has the right length but begins with ten
  // 0xee bytes. Only the hash over the whole file can reveal that.
  Device([&](base::Conn& c) { ServeDownload(c, Serving{.data = data}); });
  auto r = Download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "download whole-file hash mismatch");
  EXPECT_EQ(ReadBack(Path("out/f")), base::ToBytes("old"));
  EXPECT_FALSE(std::filesystem::exists(Path("out/f.quarrix-part")));
  // So the next attempt starts clean and completes.
  base::IgnoreError(console_->Close());
  peer_.join();
  auto p = base::Pipe().value();
  console_ = std::move(p.first);
  device_ = std::move(p.second);
  Device([&](base::Conn& c) { ServeDownload(c, Serving{.data = data}); });
  r = Download();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadBack(Path("out/f")), data);
}

TEST_F(ProtocolTest, DownloadRefusesOversizeAnnouncementsBeforeCreatingAnything) {
  struct Case {
    int64_t size;
    int64_t limit;
    std::string want;
  };
  // The first size breaks the protocol's own maximum with no caller limit set. The second is well
  // within that but one byte over the caller's 4999.
  for (const Case& c : std::vector<Case>{{kMaxFileSize + 1, 0, "invalid download metadata"},
                                         {5000, 4999, "download exceeds caller byte limit"}}) {
    Reset();
    Device([&](base::Conn& conn) {
      Request req;
      ASSERT_TRUE(protocol::Read(conn, req));
      ASSERT_TRUE(protocol::Write(conn, Response{1, true, 0, c.size, base::Bytes(32, 1), ""}));
    });
    auto r = Download(c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // Not even the parent directory may appear, so the size has to be judged before any local path
    // is created.
    EXPECT_FALSE(std::filesystem::exists(Path("out"))) << c.want;
  }
}

TEST_F(ProtocolTest, ASilentDeviceEndsWithTheContext) {
  Device([&](base::Conn& c) {
    Request req;
    ASSERT_TRUE(protocol::Read(c, req));
    base::Bytes buf(64);
    // Reading on keeps the stream open but silent until the console closes it. If the function
    // returned, Device would close the stream and the console could fail on that instead of on its
    // deadline.
    while (c.Read(buf)) {
    }
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto r = Download(0, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrContextDeadline)) << r.error().Message();
}

}  // namespace
}  // namespace quarrix::filetransfer
