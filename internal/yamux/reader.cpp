// The session's reader thread: decodes frames and routes them to streams.
#include <algorithm>

#include "internal/yamux/core.h"
#include "internal/yamux/errors.h"

namespace quarrix::yamux::detail {

namespace {
constexpr size_t kDiscardChunk = 64 * 1024;
}  // namespace

Core::ReadFailure Core::ProtocolFailure(const base::Error& err) {
  return ReadFailure{err.Tagged(ErrProtocol), kGoAwayProtocolError};
}

void Core::ReaderLoop() {
  RawHeader raw;
  while (true) {
    auto st = base::ReadFull(*conn_, raw);
    ReadStatus r;
    if (!st) {
      r = std::unexpected(ReadFailure{base::Errorf("read frame header: %w", st.error()), {}});
    } else {
      r = HandleFrame(DecodeHeader(raw));
    }
    if (!r) {
      Lock lk(mu);
      Shutdown(lk, r.error().err, r.error().goaway);
      break;
    }
  }
  ThreadDone();
}

Core::ReadStatus Core::HandleFrame(const Header& h) {
  if (h.version != kProtocolVersion) return std::unexpected(ProtocolFailure(ErrInvalidVersion));
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return HandleStreamFrame(h);
    case FrameType::kPing:
      return HandlePing(h);
    case FrameType::kGoAway:
      return HandleGoAway(h);
  }
  return std::unexpected(ProtocolFailure(ErrInvalidFrameType));
}

Core::ReadStatus Core::HandleStreamFrame(const Header& h) {
  const bool is_data = h.type == static_cast<uint8_t>(FrameType::kData);
  std::shared_ptr<StreamState> st;
  base::Bytes payload;
  {
    Lock lk(mu);
    if (h.flags & kFlagSYN) TRY(IncomingStream(lk, h.stream_id));
    if (auto it = streams.find(h.stream_id); it != streams.end()) st = it->second;
    if (st) st->last_peer_frame = base::MonoClock::now();
    // A FIN takes effect after the frame's payload, so a reader never sees
    // the end of the stream before the data that came with it.
    if (st) TRY(ProcessFlags(lk, *st, static_cast<uint16_t>(h.flags & ~kFlagFIN)));
    if (!is_data) {
      if (st) {
        st->send_window += h.length;
        st->cv.notify_all();
        TRY(ProcessFlags(lk, *st, h.flags & kFlagFIN));
      }
      return {};
    }
    if (st && h.length > st->recv_window) {
      return std::unexpected(ProtocolFailure(ErrRecvWindowExceeded));
    }
    if (st && h.length == 0) return ProcessFlags(lk, *st, h.flags & kFlagFIN);
    if (st && !spare_chunks.empty()) {
      payload = std::move(spare_chunks.back());
      spare_chunks.pop_back();
    }
  }
  // Frames for streams we no longer know (reset, refused, closed) are
  // normal while the peer catches up; their payload is skipped.
  if (!st) return Discard(h.length);

  // Bounded: the length fits in the window we granted. Every byte is read
  // over, so a recycled buffer keeps nothing of its last use.
  payload.resize(h.length);
  if (auto r = base::ReadFull(*conn_, payload); !r) {
    return std::unexpected(ReadFailure{base::Errorf("read frame payload: %w", r.error()), {}});
  }
  Lock lk(mu);
  // Only the reader lowers the window, so the check above still holds.
  st->recv_window -= h.length;
  if (!st->user_closed && !st->reset) {
    st->buffered += payload.size();
    st->chunks.push_back(std::move(payload));
    st->cv.notify_all();
  }
  return ProcessFlags(lk, *st, h.flags & kFlagFIN);
}

Core::ReadStatus Core::Discard(uint32_t n) {
  base::Bytes scratch(std::min<size_t>(n, kDiscardChunk));
  while (n > 0) {
    const size_t chunk = std::min<size_t>(n, scratch.size());
    if (auto r = base::ReadFull(*conn_, base::MutableByteView(scratch.data(), chunk)); !r) {
      return std::unexpected(ReadFailure{base::Errorf("read frame payload: %w", r.error()), {}});
    }
    n -= static_cast<uint32_t>(chunk);
  }
  return {};
}

Core::ReadStatus Core::IncomingStream(Lock& lk, uint32_t id) {
  // Each side opens streams of its own parity; anything else would
  // collide with ours.
  const bool peer_parity = client ? (id % 2 == 0) : (id % 2 == 1);
  if (id == 0 || !peer_parity) return std::unexpected(ProtocolFailure(ErrInvalidStreamID));
  if (streams.contains(id)) return std::unexpected(ProtocolFailure(ErrDuplicateStream));
  if (local_goaway || accept_queue.size() >= cfg.accept_backlog) {
    // Refused: the peer sees a reset; its frames for the id are skipped.
    auto st = QueueControl(lk, OutFrame{EncodeHeader(FrameType::kWindowUpdate, kFlagRST, id, 0)});
    if (!st) return std::unexpected(ReadFailure{st.error(), {}});
    return {};
  }
  auto st = std::make_shared<StreamState>(id);
  st->in_map = true;
  streams.emplace(id, st);
  accept_queue.push_back(std::move(st));
  session_cv.notify_all();
  return {};
}

Core::ReadStatus Core::ProcessFlags(Lock& lk, StreamState& st, uint16_t flags) {
  if (flags & kFlagACK) {
    if (st.syn_inflight) {
      st.syn_inflight = false;
      --syns_inflight;
      session_cv.notify_all();
    }
  }
  if (flags & kFlagFIN) {
    if (st.fin_received) return std::unexpected(ProtocolFailure(ErrUnexpectedFlag));
    st.fin_received = true;
    if (st.fin_sent) RemoveStream(st);
    st.cv.notify_all();
  }
  if (flags & kFlagRST) {
    st.reset = true;
    st.chunks.clear();
    st.buffered = 0;
    RemoveStream(st);
  }
  return {};
}

Core::ReadStatus Core::HandlePing(const Header& h) {
  Lock lk(mu);
  if (h.flags & kFlagSYN) {
    auto st = QueueControl(lk, OutFrame{EncodeHeader(FrameType::kPing, kFlagACK, 0, h.length)});
    if (!st) return std::unexpected(ReadFailure{st.error(), {}});
    return {};
  }
  if (h.flags & kFlagACK) {
    if (keepalive_outstanding_ && h.length == keepalive_ping_id_) {
      keepalive_outstanding_ = false;
    } else if (auto it = pings.find(h.length); it != pings.end()) {
      it->second->acked = true;
      session_cv.notify_all();
    }
  }
  return {};
}

Core::ReadStatus Core::HandleGoAway(const Header& h) {
  Lock lk(mu);
  switch (h.length) {
    case kGoAwayNormal:
      remote_goaway = true;
      session_cv.notify_all();
      return {};
    case kGoAwayProtocolError:
      return std::unexpected(ReadFailure{ErrRemoteProtocolError, {}});
    case kGoAwayInternalError:
      return std::unexpected(ReadFailure{ErrRemoteInternalError, {}});
  }
  return std::unexpected(
      ReadFailure{base::Errorf("yamux go-away with unknown code %d", h.length), {}});
}

}  // namespace quarrix::yamux::detail
