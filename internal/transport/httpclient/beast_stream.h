// Beast's synchronous stream over one of our connections, for the few source
// files that run Beast (HTTP requests, the WebSocket upgrade). Include it
// only from .cpp files: it pulls in Asio.
//
// Io supplies the two carrier steps, each reporting failure through ec:
//   size_t ReadSome(base::MutableByteView buf, beast::error_code& ec);
//   void WriteAll(base::ByteView data, beast::error_code& ec);
// ConnIo does this for a plain base::Conn.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <optional>

#include "internal/base/conn.h"
#include "internal/base/io.h"

namespace quarrix::transport::httpclient {

// Beast wants an executor; nothing ever runs on this one.
inline boost::asio::io_context& IdleContext() {
  static boost::asio::io_context ctx;
  return ctx;
}

template <class Io>
class BeastStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  explicit BeastStream(Io& io) : io_(io) {}
  executor_type get_executor() { return IdleContext().get_executor(); }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) {
        return io_.ReadSome(base::MutableByteView(static_cast<uint8_t*>(b.data()), b.size()), ec);
      }
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    size_t total = 0;
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      io_.WriteAll(base::ByteView(static_cast<const uint8_t*>(b.data()), b.size()), ec);
      if (ec) return total;
      total += b.size();
    }
    return total;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

 private:
  Io& io_;
};

// Found by argument-dependent lookup. Whoever owns the carrier closes it.
template <class Io>
void teardown(boost::beast::role_type, BeastStream<Io>&, boost::beast::error_code& ec) {
  ec = {};
}
template <class Io, class TeardownHandler>
void async_teardown(boost::beast::role_type, BeastStream<Io>&, TeardownHandler&&) {}

// The carrier steps over a plain connection; the connection's own failure
// is kept in err.
struct ConnIo {
  base::Conn& conn;
  std::optional<base::Error> err;

  size_t ReadSome(base::MutableByteView buf, boost::beast::error_code& ec) {
    auto n = conn.Read(buf);
    if (!n) {
      err = n.error();
      ec = base::Is(n.error(), base::ErrEOF)
               ? boost::beast::error_code(boost::asio::error::eof)
               : boost::beast::error_code(boost::asio::error::connection_aborted);
      return 0;
    }
    ec = {};
    return *n;
  }
  void WriteAll(base::ByteView data, boost::beast::error_code& ec) {
    ec = {};
    if (data.empty()) return;
    if (base::Status s = base::WriteAll(conn, data); !s) {
      err = s.error();
      ec = boost::asio::error::connection_aborted;
    }
  }
};

}  // namespace quarrix::transport::httpclient
