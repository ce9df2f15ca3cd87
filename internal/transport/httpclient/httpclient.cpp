// Beast's HTTP reader and writer stay inside this file.
#include "internal/transport/httpclient/httpclient.h"

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/transport/httpclient/beast_stream.h"
#include "internal/transport/httpproxy/httpproxy.h"

namespace quarrix::transport::httpclient {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace tlsclient = tls::tlsclient;

// Read-ahead beyond what the parser asked for stays within this.
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kBodyChunk = 16 * 1024;

// Both the proxy and the origin are dialed through here, so a caller's Dial replaces the system's
// dialing in either case.
base::Result<std::unique_ptr<base::Conn>> DialTCP(const ConnectOptions& opts,
                                                  const base::Context& ctx,
                                                  std::string_view address) {
  if (opts.Dial) return opts.Dial(ctx, "tcp", address);
  return base::DialTCP(ctx, address);
}

}  // namespace

bool ValidHeaderValue(std::string_view v) {
  for (char c : v) {
    // Without the cast, a byte such as 0xC3 from UTF-8 text would be negative where char is
    // signed, compare below 0x20 and be refused.
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

base::Result<std::unique_ptr<base::Conn>> Connect(const base::Context& ctx, std::string_view scheme,
                                                  std::string_view address,
                                                  const ConnectOptions& opts) {
  std::optional<httpproxy::Proxy> proxy;
  if (!opts.Direct) {
    proxy = TRY(httpproxy::Config::FromEnvironment().ProxyFor(scheme, address));
  }
  std::unique_ptr<base::Conn> tcp;
  if (proxy) {
    auto conn = DialTCP(opts, ctx, proxy->Address());
    if (!conn) return base::Errorf("proxyconnect: %w", conn.error());
    tcp = std::move(*conn);
    if (proxy->tls) {
      auto secured = tlsclient::Client(
          ctx, std::move(tcp),
          tlsclient::Options{.server_name = proxy->host, .roots = opts.ProxyRoots});
      if (!secured) return base::Errorf("proxyconnect: %w", secured.error());
      tcp = std::move(*secured);
    }
    // CONNECT names the origin, not the proxy. Once it succeeds, what is written to tcp goes to
    // the origin, so the steps below are the same with and without a proxy.
    TRY(httpproxy::Connect(ctx, *tcp, *proxy, address));
  } else {
    tcp = TRY(DialTCP(opts, ctx, address));
  }
  // Runs after a proxy has accepted the tunnel, so a refused CONNECT reports no peer.
  if (opts.OnConnected) opts.OnConnected(tcp->RemoteAddr());
  if (!opts.TLS) return tcp;
  if (opts.TLSHandshakeTimeout == base::Duration::zero()) {
    return std::unique_ptr<base::Conn>(TRY(tlsclient::Client(ctx, std::move(tcp), *opts.TLS)));
  }
  auto [hctx, hcancel] = base::WithTimeout(ctx, opts.TLSHandshakeTimeout);
  auto secured = tlsclient::Client(hctx, std::move(tcp), *opts.TLS);
  // Ends the handshake's timer on success and failure alike, before the result is looked at.
  hcancel();
  if (!secured) return secured.error();
  return std::unique_ptr<base::Conn>(std::move(*secured));
}

// The order of the fields matters: io is built from conn, and stream keeps a reference to io. An
// Impl must therefore stay where it was built, which Exchange's unique_ptr ensures.
struct Exchange::Impl {
  explicit Impl(base::Conn& c) : conn(c), io{c, std::nullopt}, stream(io), buf(kReadBuffer) {
    parser.body_limit(boost::none);  // ReadBody applies the caller's limit
  }

  // The failure behind a Beast error: the context's end, the connection's
  // own error, or Beast's.
  base::Error Failure(const base::Context& ctx, std::string_view step,
                      const beast::error_code& ec) const {
    // The context is asked first because its end may surface as a mere connection error, and
    // callers match on base::ErrCanceled. A header_deadline is not part of ctx, so its expiry is
    // reported as the connection's error.
    if (auto e = ctx.Err()) return *e;
    if (io.err) {
      // A close-delimited body may end at EOF, and Beast then completes the parser without an
      // error. An EOF that gets here cut the message short.
      if (base::Is(*io.err, base::ErrEOF))
        return base::Errorf("%s: %w", step, base::ErrUnexpectedEOF);
      return base::Errorf("%s: %w", step, *io.err);
    }
    return base::Errorf("%s: %s", step, ec.message());
  }

  base::Conn& conn;
  ConnIo io;
  BeastStream<ConnIo> stream;
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  bool started = false;
  std::optional<base::Error> pending;  // ReadBodySome's failure after the bytes it returned
};

Exchange::Exchange(base::Conn& conn) : impl_(std::make_unique<Impl>(conn)) {}
Exchange::~Exchange() = default;

// Method and header values are checked before the first write, so a refused request puts nothing
// on the connection. The started flag is set only once the header has been read, which is what the
// body readers require.
base::Status Exchange::Start(const base::Context& ctx, const Request& req,
                             std::optional<base::MonoTime> header_deadline) {
  Impl& m = *impl_;
  if (m.started) return base::Error("http: exchange already started");
  for (const auto& [name, value] : req.Headers) {
    if (!ValidHeaderValue(value)) return base::Errorf("invalid header field value for %q", name);
  }
  const http::verb verb = http::string_to_verb(req.Method);
  // Beast matches method names by case, so "get" is refused while "GET" passes.
  if (verb == http::verb::unknown) return base::Errorf("http: unknown method %q", req.Method);
  http::request<http::string_body> r{verb, req.Target, 11};
  r.set(http::field::host, req.Host);
  // set replaces a field of the same name: a Host entry in Headers overrides req.Host, and of a
  // repeated name the last value is sent.
  for (const auto& [name, value] : req.Headers) r.set(name, value);
  // A POST with an empty body still sends Content-Length: 0; a GET without one sends no length.
  if (!req.Body.empty() || verb == http::verb::post) {
    r.body() = req.Body;
    r.prepare_payload();
  }

  base::DeadlineGuard guard(m.conn, ctx, header_deadline);
  beast::error_code ec;
  http::write(m.stream, r, ec);
  if (ec) return m.Failure(ctx, "write request", ec);
  // The read may take in the start of the body too. Those bytes stay in m.buf, so the body readers
  // must go on with the same buffer and parser.
  http::read_header(m.stream, m.buf, m.parser, ec);
  if (ec) return m.Failure(ctx, "read response header", ec);
  m.started = true;
  return base::Ok();
}

int Exchange::Status() const { return static_cast<int>(impl_->parser.get().result_int()); }

// Names match without regard to case. An absent field and one with an empty value look the same to
// the caller.
std::string Exchange::Header(std::string_view name) const {
  const auto& h = impl_->parser.get();
  auto it = h.find(beast::string_view(name.data(), name.size()));
  if (it == h.end()) return "";
  return std::string(it->value());
}

// Judged from the answer's version and Connection field; it does not tell whether the body has
// been read to its end.
bool Exchange::KeepAlive() const { return impl_->parser.get().keep_alive(); }

base::Result<Exchange::Body> Exchange::ReadBody(const base::Context& ctx, size_t max_body) {
  Impl& m = *impl_;
  if (!m.started) return base::Error("http: no response header read");
  Body out;
  std::array<char, kBodyChunk> chunk;
  base::DeadlineGuard guard(m.conn, ctx);
  while (!m.parser.is_done()) {
    // Beast moves data and size on as it fills the chunk, so both are set anew in each round.
    m.parser.get().body().data = chunk.data();
    m.parser.get().body().size = chunk.size();
    beast::error_code ec;
    http::read(m.stream, m.buf, m.parser, ec);
    // need_buffer only says that the chunk is full while the body goes on.
    if (ec == http::error::need_buffer) ec = {};
    const size_t n = chunk.size() - m.parser.get().body().size;
    // The one byte over the limit proves the excess. With max_body 1000 and a first chunk of 16384
    // bytes, room is 1001, Data gets 1001 bytes and TooLarge is set. Data never exceeds max_body
    // at this point, so room is at least 1.
    const size_t room = max_body + 1 - out.Data.size();
    out.Data.append(chunk.data(), std::min(n, room));
    if (out.Data.size() > max_body) {
      out.TooLarge = true;
      return out;
    }
    if (ec) return m.Failure(ctx, "read response body", ec);
  }
  return out;
}

base::Result<size_t> Exchange::ReadBodySome(const base::Context& ctx, base::MutableByteView buf) {
  Impl& m = *impl_;
  if (!m.started) return base::Error("http: no response header read");
  // pending is not cleared, so later calls give the same failure again.
  if (m.pending) return *m.pending;
  // This 0 looks like the end of the body, so a caller must pass a buffer with room.
  if (buf.empty()) return size_t{0};
  base::DeadlineGuard guard(m.conn, ctx);
  // A read may carry only framing (a chunk's size line): go on until body
  // bytes, the end or a failure.
  while (!m.parser.is_done()) {
    m.parser.get().body().data = buf.data();
    m.parser.get().body().size = buf.size();
    beast::error_code ec;
    // Unlike read in ReadBody, read_some does not wait for a full buffer, so bytes are handed on
    // as they arrive.
    http::read_some(m.stream, m.buf, m.parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    const size_t n = buf.size() - m.parser.get().body().size;
    if (ec) {
      base::Error failure = m.Failure(ctx, "read response body", ec);
      // With 300 bytes and a failure from one read, this call returns 300 and the next one the
      // failure; with no bytes the failure is returned at once.
      if (n == 0) return failure;
      m.pending = std::move(failure);
    }
    if (n > 0) return n;
  }
  return size_t{0};
}

}  // namespace quarrix::transport::httpclient
