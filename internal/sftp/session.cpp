/*
 * Runs the client side of an SFTP session over one reader and one writer. The calling thread
 * registers a request under a fresh id and writes it, then sleeps until a single reader thread has
 * matched the reply by that id, so requests can overlap. The table of calls, the version and the
 * end reason are shared under one mutex, and a condition variable announces their changes. The
 * first fatal error stays as the end reason, which later requests and those still without a reply
 * return. The version exchange must finish before any other request, and a file must be destroyed
 * before its session.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/sftp/internal.h"

namespace quarrix::sftp {

using wire::Encoder;
using wire::Expect;
using wire::Reply;

// The lock order is write_mu before mu: Send and Open call Fail, which takes mu, while they hold
// write_mu. Taking write_mu with mu held would risk a deadlock.
struct Session::State {
  State(base::Reader& i, base::Writer& o, Options op) : in(i), out(o), opts(std::move(op)) {}

  struct PendingCall {
    Expect expect = Expect::kStatus;
    // The length a read asked for, which bounds its data reply; 0 for other requests.
    uint32_t max_data = 0;
    bool discard = false;  // nobody waits: the reply is dropped
    // Set by the reader thread and moved out by Await. While it is set, another reply with the
    // same id counts as repeated.
    std::optional<Reply> reply;
  };

  base::Reader& in;
  base::Writer& out;
  const Options opts;

  std::mutex write_mu;  // one packet at a time on out
  // Guards next_id, calls, version, err and aborted. It is not recursive, so it must be released
  // before Fail is called.
  mutable std::mutex mu;
  std::condition_variable cv;
  uint32_t next_id = 1;
  // An entry leaves when Await extracts it or, for a discarded call, when Dispatch sees its reply.
  std::unordered_map<uint32_t, PendingCall> calls;
  std::optional<wire::Version> version;
  std::optional<base::Error> err;
  bool aborted = false;
  std::jthread reader;

  // Ends the session with e (the first reason stays) and stops the streams.
  void Fail(const base::Error& e) {
    // Abort runs without mu and at most once, as exchange yields false to the first caller alone.
    // It can run on the reader thread, or under write_mu after a failed write, so it must neither
    // send a request nor destroy the session.
    bool abort = false;
    {
      std::lock_guard lk(mu);
      if (!err) err = e;
      abort = !std::exchange(aborted, true);
    }
    cv.notify_all();
    if (abort && opts.Abort) opts.Abort();
  }

  // Needs an earlier Fail, as err must hold a value. The result can differ from the error just
  // passed to Fail: when Close came first, a write that breaks because of it still reports
  // ErrSessionClosed.
  base::Error Ended() const {
    std::lock_guard lk(mu);
    return *err;
  }

  void ReadLoop() {
    base::Bytes header(4);
    for (;;) {
      // An input that ends between packets is a plain end of the session; one that ends inside a
      // body, below, is a protocol error.
      if (auto st = base::ReadFull(in, header); !st) {
        Fail(base::Is(st.error(), base::ErrEOF) ? base::Error("sftp: the server ended the session")
                                                : base::Errorf("sftp: read: %w", st.error()));
        return;
      }
      // The length is checked before the body is allocated, so a header cannot make the reader
      // reserve more than kMaxPacket bytes.
      auto n = wire::PacketLength(header);
      if (!n) return Fail(n.error());
      base::Bytes body(*n);
      if (auto st = base::ReadFull(in, body); !st) {
        return Fail(base::Errorf("%w: packet cut short: %w", ErrProtocol, st.error()));
      }
      if (auto st = Dispatch(body); !st) return Fail(st.error());
      // Stops once another thread has ended the session, even if the input still yields packets.
      std::lock_guard lk(mu);
      if (err) return;
    }
  }

  // Errors are returned, not passed to Fail here, because some arise with mu held; ReadLoop calls
  // Fail once the lock is gone.
  base::Status Dispatch(base::ByteView body) {
    bool have_version = false;
    {
      std::lock_guard lk(mu);
      have_version = version.has_value();
    }
    // The first packet must be the version reply. It carries no request id, so it cannot go
    // through the lookup below.
    if (!have_version) {
      auto v = TRY(wire::DecodeVersion(body));
      std::lock_guard lk(mu);
      version = std::move(v);
      cv.notify_all();
      return base::Ok();
    }
    const auto [type, id] = TRY(wire::ReplyHeader(body));
    Expect expect;
    uint32_t max_data = 0;
    {
      std::lock_guard lk(mu);
      auto it = calls.find(id);
      if (it == calls.end()) {
        return base::Errorf("%w: reply to unknown request id %d", ErrProtocol, id);
      }
      if (it->second.reply) return base::Errorf("%w: repeated reply id %d", ErrProtocol, id);
      // Copied out so that decoding runs without mu. The entry may vanish meanwhile, hence the
      // second lookup afterwards.
      expect = it->second.expect;
      max_data = it->second.max_data;
    }
    auto reply = TRY(wire::DecodeReply(body, expect, max_data));
    std::lock_guard lk(mu);
    auto it = calls.find(id);
    // A caller that gave up meanwhile has ended the session.
    if (it == calls.end()) return base::Ok();
    // A discarded reply has still been decoded, so a malformed one ends the session like any
    // other.
    if (it->second.discard) {
      calls.erase(it);
    } else {
      it->second.reply = std::move(reply);
      cv.notify_all();
    }
    return base::Ok();
  }

  // Registers a call and sends its packet; fields adds what follows the id.
  template <class F>
  base::Result<uint32_t> Send(uint8_t type, Expect expect, uint32_t max_data, F fields,
                              bool discard = false) {
    // The call is registered before its packet is written, because the reply can arrive before
    // WriteAll returns and would then count as an unknown id. Two threads may write their ids out
    // of order, which matching by id allows.
    uint32_t id = 0;
    {
      std::lock_guard lk(mu);
      if (err) return *err;
      id = next_id++;
      calls[id] =
          PendingCall{.expect = expect, .max_data = max_data, .discard = discard, .reply = {}};
    }
    Encoder e(type);
    e.U32(id);
    fields(e);
    // The packet holds its own copy of the fields, so a caller may reuse its buffers once Send
    // returns.
    const base::Bytes packet = std::move(e).Finish();
    std::lock_guard wl(write_mu);
    if (auto st = base::WriteAll(out, packet); !st) {
      Fail(base::Errorf("sftp: write: %w", st.error()));
      return Ended();
    }
    return id;
  }

  // Waits for the reply to id; a failure status becomes its error.
  base::Result<Reply> Await(const base::Context& ctx, uint32_t id) {
    // Taking mu before the notify closes a gap: without it the context could end after the waiter
    // checked its condition but before it slept, and the wake-up would be lost.
    auto wake = ctx.AfterFunc([this] {
      { std::lock_guard lk(mu); }
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return calls[id].reply.has_value() || err || ctx.Err(); });
    // A reply that has arrived wins over an ended session or context. Extracting removes the id,
    // so each id can be awaited only once.
    auto node = calls.extract(id);
    if (node.mapped().reply) {
      Reply r = std::move(*node.mapped().reply);
      if (r.Type == wire::kStatus && r.Code != wire::kOK)
        return wire::StatusError(r.Code, r.Message);
      return r;
    }
    if (err) return *err;
    const base::Error cause = *ctx.Err();
    // Fail takes mu itself, so it must be free by now.
    lk.unlock();
    Fail(base::Errorf("sftp: request abandoned: %w", cause));
    return cause;
  }

  template <class F>
  base::Result<Reply> Call(const base::Context& ctx, uint8_t type, Expect expect, F fields,
                           uint32_t max_data = 0) {
    const uint32_t id = TRY(Send(type, expect, max_data, fields));
    return Await(ctx, id);
  }

  template <class F>
  base::Status CallStatus(const base::Context& ctx, uint8_t type, F fields) {
    TRY(Call(ctx, type, Expect::kStatus, fields));
    return base::Ok();
  }

  // Waits for every id, keeping none of the answers.
  void Drain(const base::Context& ctx, std::deque<uint32_t>& ids) {
    // If ctx has ended, the first Await without a reply ends the session, and the remaining ones
    // then return without blocking.
    for (uint32_t id : ids) base::IgnoreError(Await(ctx, id));
    ids.clear();
  }
};

Session::Session(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Assigning an empty jthread joins the old one, which must happen before State is freed because
// the thread uses it through a plain pointer. The join returns only once the input has ended or
// yielded a last packet, which is what Abort is for.
Session::~Session() {
  Close();
  s_->reader = std::jthread();  // joins: the abort ended the input
}

void Session::Close() { s_->Fail(ErrSessionClosed); }

std::optional<base::Error> Session::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

base::Result<std::unique_ptr<Session>> Session::Open(const base::Context& ctx, base::Reader& in,
                                                     base::Writer& out, Options opts) {
  std::unique_ptr<Session> s(new Session(std::make_unique<State>(in, out, std::move(opts))));
  State* st = s->s_.get();
  // From here on an early return relies on destroying s, which ends the session and joins this
  // thread.
  st->reader = std::jthread([st] { st->ReadLoop(); });
  {
    Encoder e(wire::kInit);
    e.U32(wire::kVersion3);
    const base::Bytes init = std::move(e).Finish();
    std::lock_guard wl(st->write_mu);
    if (auto w = base::WriteAll(out, init); !w) {
      st->Fail(base::Errorf("sftp: write: %w", w.error()));
      return st->Ended();
    }
  }
  {
    auto wake = ctx.AfterFunc([st] {
      { std::lock_guard lk(st->mu); }
      st->cv.notify_all();
    });
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->version || st->err || ctx.Err(); });
    // Unlike in Await, the error comes first: a session that has already ended is not handed out
    // even if its version arrived.
    if (st->err) return *st->err;
    if (!st->version) {
      const base::Error cause = *ctx.Err();
      lk.unlock();
      st->Fail(cause);
      return cause;
    }
  }
  for (std::string_view want : {wire::kPosixRename, wire::kHardlink}) {
    // Read without mu, since version is set once and the wait above saw it set under the lock.
    const auto& ext = st->version->Extensions;
    if (std::none_of(ext.begin(), ext.end(), [&](const auto& e) { return e.first == want; })) {
      base::Error e = base::Errorf("sftp: the server lacks the %q extension", want);
      st->Fail(e);
      return e;
    }
  }
  return s;
}

// Asks for batches of names until the server reports the end or max entries are held; names of the
// last batch beyond max are dropped. With max 0 the directory is just opened and closed.
base::Result<std::vector<Entry>> Session::ReadDir(const base::Context& ctx, std::string_view path,
                                                  size_t max) {
  const Reply h =
      TRY(s_->Call(ctx, wire::kOpendir, Expect::kHandle, [&](Encoder& e) { e.Str(path); }));
  std::vector<Entry> out;
  base::Status read_st = base::Ok();
  uint32_t dots = 0;
  while (out.size() < max) {
    auto r = s_->Call(ctx, wire::kReaddir, Expect::kNames, [&](Encoder& e) { e.Str(h.Handle); });
    if (!r) {
      if (!base::Is(r.error(), base::ErrEOF)) read_st = r.error();
      break;
    }
    // Only "." and ".." again and again would never end the listing.
    dots += r->Dropped;
    // One full listing drops at most two names, one "." and one "..", so a third means a repeat.
    if (dots > 2) {
      const base::Error e = base::Errorf("%w: \".\" or \"..\" listed twice", ErrProtocol);
      s_->Fail(e);
      return e;
    }
    for (auto& n : r->Names) {
      if (out.size() == max) break;
      out.push_back(std::move(n));
    }
  }
  // The handle is closed after a failed read too, and the read's error is the one reported first.
  const base::Status close_st =
      s_->CallStatus(ctx, wire::kClose, [&](Encoder& e) { e.Str(h.Handle); });
  TRY(read_st);
  TRY(close_st);
  return out;
}

base::Result<Attrs> Session::Lstat(const base::Context& ctx, std::string_view path) {
  const Reply r =
      TRY(s_->Call(ctx, wire::kLstat, Expect::kAttrs, [&](Encoder& e) { e.Str(path); }));
  return r.Attributes;
}

base::Result<Attrs> Session::Stat(const base::Context& ctx, std::string_view path) {
  const Reply r = TRY(s_->Call(ctx, wire::kStat, Expect::kAttrs, [&](Encoder& e) { e.Str(path); }));
  return r.Attributes;
}

base::Result<std::unique_ptr<File>> Session::OpenFile(const base::Context& ctx,
                                                      std::string_view path, uint32_t flags,
                                                      const Attrs& attrs) {
  const Reply r = TRY(s_->Call(ctx, wire::kOpen, Expect::kHandle,
                               [&](Encoder& e) { e.Str(path).U32(flags).Attributes(attrs); }));
  return std::unique_ptr<File>(new File(*this, r.Handle));
}

base::Status Session::SetStat(const base::Context& ctx, std::string_view path, const Attrs& attrs) {
  return s_->CallStatus(ctx, wire::kSetstat, [&](Encoder& e) { e.Str(path).Attributes(attrs); });
}

base::Status Session::Remove(const base::Context& ctx, std::string_view path) {
  return s_->CallStatus(ctx, wire::kRemove, [&](Encoder& e) { e.Str(path); });
}

base::Status Session::Mkdir(const base::Context& ctx, std::string_view path, const Attrs& attrs) {
  return s_->CallStatus(ctx, wire::kMkdir, [&](Encoder& e) { e.Str(path).Attributes(attrs); });
}

base::Status Session::Rmdir(const base::Context& ctx, std::string_view path) {
  return s_->CallStatus(ctx, wire::kRmdir, [&](Encoder& e) { e.Str(path); });
}

base::Status Session::Rename(const base::Context& ctx, std::string_view from, std::string_view to) {
  return s_->CallStatus(ctx, wire::kRename, [&](Encoder& e) { e.Str(from).Str(to); });
}

base::Status Session::PosixRename(const base::Context& ctx, std::string_view from,
                                  std::string_view to) {
  // An extended request carries the extension's name as its first string, ahead of the arguments.
  return s_->CallStatus(ctx, wire::kExtended,
                        [&](Encoder& e) { e.Str(wire::kPosixRename).Str(from).Str(to); });
}

base::Status Session::Hardlink(const base::Context& ctx, std::string_view from,
                               std::string_view to) {
  return s_->CallStatus(ctx, wire::kExtended,
                        [&](Encoder& e) { e.Str(wire::kHardlink).Str(from).Str(to); });
}

base::Result<std::string> Session::RealPath(const base::Context& ctx, std::string_view path) {
  Reply r =
      TRY(s_->Call(ctx, wire::kRealpath, Expect::kRealpath, [&](Encoder& e) { e.Str(path); }));
  // Expect::kRealpath admits exactly one name, so index 0 exists.
  return std::move(r.Names[0].Name);
}

// Uses the session through a reference, so an unclosed file must be destroyed before its session.
File::~File() {
  if (closed_) return;
  // Nobody waits for the answer; a session that has ended sends nothing.
  base::IgnoreError(s_.s_->Send(
      wire::kClose, Expect::kStatus, 0, [&](Encoder& e) { e.Str(handle_); }, true));
}

base::Status File::Close(const base::Context& ctx) {
  // Set before sending, so the destructor does not send a second close even when this one fails.
  closed_ = true;
  return s_.s_->CallStatus(ctx, wire::kClose, [&](Encoder& e) { e.Str(handle_); });
}

base::Status File::SetStat(const base::Context& ctx, const Attrs& attrs) {
  return s_.s_->CallStatus(ctx, wire::kFsetstat,
                           [&](Encoder& e) { e.Str(handle_).Attributes(attrs); });
}

// Keeps a sliding window of reads and awaits them oldest first, so w gets the bytes in file order
// whatever order the replies take. next is the offset to ask for, pos the count already written to
// w.
base::Result<uint64_t> File::ReadTo(const base::Context& ctx, base::Writer& w, uint64_t limit) {
  auto& st = *s_.s_;
  struct Pending {
    uint32_t id;
    uint64_t offset;
    uint32_t len;
  };
  std::deque<Pending> inflight;
  std::deque<uint32_t> rest;
  // Collects the replies still due, so that they do not stay behind in calls when the loop returns
  // or restarts its window.
  const auto drain = [&] {
    for (const auto& p : inflight) rest.push_back(p.id);
    inflight.clear();
    st.Drain(ctx, rest);
  };
  uint64_t next = 0, pos = 0;
  bool eof = false;
  for (;;) {
    while (!eof && inflight.size() < st.opts.MaxInFlight && next < limit) {
      // The last request is cut to the limit: with limit 1000 and chunks of 32768 a single read of
      // 1000 bytes goes out.
      const auto len = static_cast<uint32_t>(std::min<uint64_t>(st.opts.ChunkSize, limit - next));
      auto id = st.Send(wire::kRead, Expect::kData, len,
                        [&](Encoder& e) { e.Str(handle_).U64(next).U32(len); });
      if (!id) {
        drain();
        return id.error();
      }
      inflight.push_back({*id, next, len});
      next += len;
    }
    if (inflight.empty()) return pos;
    const Pending p = inflight.front();
    inflight.pop_front();
    auto r = st.Await(ctx, p.id);
    if (!r) {
      if (base::Is(r.error(), base::ErrEOF)) {
        // Everything after the end answers the same.
        eof = true;
        drain();
        continue;
      }
      drain();
      return r.error();
    }
    if (auto ws = base::WriteAll(w, r->Data); !ws) {
      drain();
      return ws.error();
    }
    pos += r->Data.size();
    // If 32768 bytes were asked at offset 0 and 100 came, the later reads left a gap from 100 on;
    // their data is dropped and reading resumes at 100.
    if (r->Data.size() < p.len) {
      // A short read: what was asked beyond it is asked again.
      drain();
      next = pos;
    }
  }
}

// Keeps a window of writes in flight. After the first failure nothing more is read or sent, but
// the loop still collects the outstanding replies before it returns that failure.
base::Result<uint64_t> File::WriteFrom(const base::Context& ctx, base::Reader& r) {
  auto& st = *s_.s_;
  std::deque<uint32_t> inflight;
  std::optional<base::Error> failed;
  base::Bytes buf(st.opts.ChunkSize);
  uint64_t offset = 0;
  bool done = false;
  for (;;) {
    while (!done && !failed && inflight.size() < st.opts.MaxInFlight) {
      auto n = r.Read(buf);
      if (!n) {
        if (!base::Is(n.error(), base::ErrEOF)) failed = n.error();
        done = true;
        break;
      }
      const base::ByteView chunk(buf.data(), *n);
      auto id = st.Send(wire::kWrite, Expect::kStatus, 0,
                        [&](Encoder& e) { e.Str(handle_).U64(offset).Str(chunk); });
      if (!id) {
        failed = id.error();
        break;
      }
      inflight.push_back(*id);
      // Advances by what Read returned, not by the chunk size, so short reads from r leave no
      // holes in the file.
      offset += *n;
    }
    if (inflight.empty()) break;
    auto s = st.Await(ctx, inflight.front());
    inflight.pop_front();
    if (!s && !failed) failed = s.error();
  }
  if (failed) return *failed;
  // Reached only when every write was acknowledged with OK.
  return offset;
}

}  // namespace quarrix::sftp
