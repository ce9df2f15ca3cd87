// Boost.Beast stays inside this file: the stream runs synchronously over
// the shared Beast adapter, whose carrier steps are Impl's.
//
// Beast's synchronous stream is not safe for concurrent use, yet a byte
// stream needs one reader and one writer at once. So every Beast call runs
// under ws_mu, and nobody blocks while holding it: frames Beast writes are
// queued and sent after the call by one sending thread at a time (in
// order), and the reader drops ws_mu while it waits on the carrier, where
// Beast's state is between steps. A reader never waits for a stalled
// sender: its pongs go out with the sender's next batch.
#include "internal/transport/wss/websocket.h"

#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/transport/httpclient/beast_stream.h"
#include "internal/transport/httpclient/httpclient.h"

namespace quarrix::transport::wss::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr auto kCloseFrameTimeout = std::chrono::seconds(5);

beast::error_code IOError() {
  return boost::system::errc::make_error_code(boost::system::errc::io_error);
}

// A client close frame (masked, as RFC 6455 demands of clients).
base::Result<base::Bytes> CloseFrame(uint16_t code, std::string_view reason) {
  reason = reason.substr(0, 123);
  base::Bytes payload{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  payload.insert(payload.end(), reason.begin(), reason.end());
  const base::Bytes mask = TRY(base::RandomBytes(4));
  base::Bytes frame{0x88, static_cast<uint8_t>(0x80 | payload.size())};
  frame.insert(frame.end(), mask.begin(), mask.end());
  for (size_t i = 0; i < payload.size(); i++) frame.push_back(payload[i] ^ mask[i % 4]);
  return frame;
}

}  // namespace

using ConnStream = httpclient::BeastStream<WebSocketConn::Impl>;

struct WebSocketConn::Impl {
  explicit Impl(std::unique_ptr<base::Conn> c);

  // The carrier as seen from inside Beast calls (BeastStream's steps).
  size_t ReadSome(base::MutableByteView buf, beast::error_code& ec);
  void WriteAll(base::ByteView data, beast::error_code& ec);
  // Sends what Beast wrote unless another thread is sending it; with wait,
  // returns once everything queued before the call left or sending failed.
  // Drops lk while the carrier works or while waiting.
  base::Status FlushLocked(std::unique_lock<std::mutex>& lk, bool wait);
  void FailRead(const beast::error_code& ec);

  std::unique_ptr<base::Conn> carrier;

  std::mutex read_mu;   // one reader at a time
  std::mutex write_mu;  // one writer at a time
  std::mutex ws_mu;     // ws and everything below
  std::condition_variable flushed;
  base::Bytes out;       // frames not yet sent (after the upgrade)
  base::Bytes spare;     // an empty buffer that keeps its capacity
  uint64_t queued = 0;   // bytes ever put in out
  uint64_t sent = 0;     // of those, bytes the carrier took
  bool sending = false;  // a thread is writing to the carrier
  bool upgraded = false;
  std::unique_lock<std::mutex>* held = nullptr;  // the reader's lock on ws_mu, inside Beast
  std::optional<base::Error> io_err;             // the carrier's failure in the current call
  bool closed = false;
  std::optional<base::Error> read_err, write_err;  // sticky
  std::string subprotocol;
  std::unique_ptr<websocket::stream<ConnStream, false>> ws;
};

WebSocketConn::Impl::Impl(std::unique_ptr<base::Conn> c)
    : carrier(std::move(c)), ws(std::make_unique<websocket::stream<ConnStream, false>>(*this)) {}

size_t WebSocketConn::Impl::ReadSome(base::MutableByteView buf, beast::error_code& ec) {
  base::Result<size_t> n = 0;
  if (held) {
    // Pongs and close replies go out before the wait.
    if (base::Status s = FlushLocked(*held, false); !s) {
      io_err = s.error();
      ec = IOError();
      return 0;
    }
    held->unlock();
    n = carrier->Read(buf);
    held->lock();
  } else {
    n = carrier->Read(buf);
  }
  if (!n) {
    io_err = n.error();
    ec = base::Is(n.error(), base::ErrEOF) ? beast::error_code(asio::error::eof) : IOError();
    return 0;
  }
  ec = {};
  return *n;
}

void WebSocketConn::Impl::WriteAll(base::ByteView data, beast::error_code& ec) {
  if (upgraded) {
    out.insert(out.end(), data.begin(), data.end());
    queued += data.size();
    return;
  }
  if (base::Status s = base::WriteAll(*carrier, data); !s) {
    io_err = s.error();
    ec = IOError();
  }
}

base::Status WebSocketConn::Impl::FlushLocked(std::unique_lock<std::mutex>& lk, bool wait) {
  const uint64_t target = queued;
  for (;;) {
    if (write_err) return *write_err;
    if (sent >= target) return base::Ok();
    if (sending) {
      if (!wait) return base::Ok();
      if (closed) return base::ErrClosed;
      flushed.wait(lk);
      continue;
    }
    sending = true;
    while (!out.empty() && !write_err) {
      base::Bytes data;
      data.swap(out);
      out.swap(spare);
      lk.unlock();
      base::Status s = base::WriteAll(*carrier, data);
      lk.lock();
      if (s) {
        sent += data.size();
      } else {
        write_err = s.error();
      }
      // Keep the buffer's capacity: freeing it after every write made the
      // heap shrink and grow per frame, which dominated bulk transfers.
      data.clear();
      spare.swap(data);
    }
    sending = false;
    flushed.notify_all();
  }
}

void WebSocketConn::Impl::FailRead(const beast::error_code& ec) {
  base::Error e("");
  if (closed) {
    e = base::ErrClosed;
  } else if (ec == websocket::error::closed) {
    const websocket::close_reason& cr = ws->reason();
    if (cr.code == websocket::close_code::normal || cr.code == websocket::close_code::going_away ||
        cr.code == websocket::close_code::none) {
      e = base::ErrEOF;
    } else {
      e = base::Errorf("websocket closed with status %d: %q", static_cast<int>(cr.code),
                       std::string_view(cr.reason.data(), cr.reason.size()));
    }
    if (!write_err) write_err = base::Error("websocket closed by peer");
  } else if (io_err) {
    e = *io_err;
  } else {
    e = base::Errorf("websocket: %s", ec.message());
  }
  read_err = e;
  if (!write_err) write_err = e;
}

WebSocketConn::WebSocketConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConn::~WebSocketConn() {
  bool closed;
  {
    std::lock_guard lk(impl_->ws_mu);
    closed = impl_->closed;
  }
  if (!closed) base::IgnoreError(Close());
}

const std::string& WebSocketConn::Subprotocol() const { return impl_->subprotocol; }

base::Result<size_t> WebSocketConn::Read(base::MutableByteView buf) {
  if (buf.empty()) return 0;
  Impl& m = *impl_;
  std::lock_guard r(m.read_mu);
  std::unique_lock lk(m.ws_mu);
  for (;;) {
    if (m.closed) return base::ErrClosed;
    if (m.read_err) return *m.read_err;
    m.io_err.reset();
    beast::error_code ec;
    m.held = &lk;
    size_t n = m.ws->read_some(asio::buffer(buf.data(), buf.size()), ec);
    m.held = nullptr;
    if (!ec && m.ws->got_text()) {
      m.read_err = base::Error("websocket: text message received; the stream takes binary only");
      if (!m.write_err) m.write_err = m.read_err;
      if (auto frame = CloseFrame(1003, "binary messages only")) {
        m.out.insert(m.out.end(), frame->begin(), frame->end());
        m.queued += frame->size();
        base::IgnoreError(m.FlushLocked(lk, false));
      }
      return *m.read_err;
    }
    if (ec) {
      m.FailRead(ec);
      base::IgnoreError(m.FlushLocked(lk, false));  // the close reply
      return *m.read_err;
    }
    base::IgnoreError(m.FlushLocked(lk, false));
    if (n > 0) return n;
    // An empty message: read on.
  }
}

base::Result<size_t> WebSocketConn::Write(base::ByteView buf) {
  if (buf.empty()) return 0;
  Impl& m = *impl_;
  std::lock_guard w(m.write_mu);
  std::unique_lock lk(m.ws_mu);
  if (m.closed) return base::ErrClosed;
  if (m.write_err) return *m.write_err;
  m.io_err.reset();
  beast::error_code ec;
  m.ws->write(asio::buffer(buf.data(), buf.size()), ec);
  if (ec) {
    m.write_err = m.io_err ? *m.io_err : base::Errorf("websocket: %s", ec.message());
    return *m.write_err;
  }
  TRY(m.FlushLocked(lk, true));
  return buf.size();
}

base::Status WebSocketConn::CloseWith(uint16_t code, std::string_view reason) {
  Impl& m = *impl_;
  std::unique_lock lk(m.ws_mu);
  if (m.closed) return base::ErrClosed;
  m.closed = true;
  // A sender stuck on the carrier is freed only by closing the carrier, so
  // the close frame is skipped then.
  if (m.upgraded && !m.read_err && !m.write_err && !m.sending) {
    m.sending = true;  // nothing else reaches the carrier after the close frame
    base::Bytes data;
    data.swap(m.out);
    if (auto frame = CloseFrame(code, reason)) data.insert(data.end(), frame->begin(), frame->end());
    lk.unlock();
    base::IgnoreError(m.carrier->SetWriteDeadline(base::MonoClock::now() + kCloseFrameTimeout));
    base::IgnoreError(base::WriteAll(*m.carrier, data));
  } else {
    lk.unlock();
  }
  m.flushed.notify_all();
  return m.carrier->Close();
}

base::Addr WebSocketConn::LocalAddr() const { return impl_->carrier->LocalAddr(); }
base::Addr WebSocketConn::RemoteAddr() const { return impl_->carrier->RemoteAddr(); }
base::Status WebSocketConn::SetReadDeadline(std::optional<base::MonoTime> t) {
  return impl_->carrier->SetReadDeadline(t);
}
base::Status WebSocketConn::SetWriteDeadline(std::optional<base::MonoTime> t) {
  return impl_->carrier->SetWriteDeadline(t);
}

std::expected<std::unique_ptr<WebSocketConn>, UpgradeError> Upgrade(
    const base::Context& ctx, std::unique_ptr<base::Conn> carrier, const UpgradeRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if (!httpclient::ValidHeaderValue(value)) {
      return std::unexpected(
          UpgradeError{0, base::Errorf("invalid header field value for %q", name)});
    }
  }
  auto impl = std::make_unique<WebSocketConn::Impl>(std::move(carrier));
  auto& ws = *impl->ws;
  beast::error_code ec;
  websocket::response_type res;
  {
    base::DeadlineGuard guard(*impl->carrier, ctx);
    ws.set_option(websocket::stream_base::decorator([&req](websocket::request_type& r) {
      r.erase(http::field::user_agent);
      for (const auto& [name, value] : req.headers) r.set(name, value);
      r.set(http::field::sec_websocket_protocol, req.subprotocol);
    }));
    ws.read_message_max(0);  // messages are read in pieces, never whole
    ws.auto_fragment(false);
    ws.binary(true);
    ws.handshake(res, req.host, req.target, ec);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  }
  if (ec) {
    // Beast's own errors mean a response arrived and was judged.
    if (ec.category() == beast::error_code(websocket::error::upgrade_declined).category()) {
      // A status line holds three digits, so it fits.
      const int status = static_cast<int>(res.result_int());
      base::Error cause =
          status != 101
              ? base::Errorf("expected handshake response status code 101 but got %d", status)
              : base::Errorf("invalid handshake response: %s", ec.message());
      return std::unexpected(UpgradeError{status, cause});
    }
    if (auto e = ctx.Err()) return std::unexpected(UpgradeError{0, *e});
    if (impl->io_err) return std::unexpected(UpgradeError{0, *impl->io_err});
    return std::unexpected(UpgradeError{0, base::Errorf("websocket handshake: %s", ec.message())});
  }
  impl->subprotocol = std::string(res[http::field::sec_websocket_protocol]);
  impl->upgraded = true;
  return std::unique_ptr<WebSocketConn>(new WebSocketConn(std::move(impl)));
}

}  // namespace quarrix::transport::wss::detail
