// The local service on Boost.Beast: a few I/O threads serve the connections
// asynchronously, each thread with a context of its own, so a connection's
// handlers run in order on one thread without a strand; calls that go past
// their early refusals run on workers, so a slow step never holds an I/O
// thread.
#include "internal/aiauth/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/aiauth/internal.h"
#include "internal/base/files.h"
#include "internal/base/sys/sys.h"

namespace quarrix::aiauth {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<Local, Executor>;
using Acceptor = asio::basic_socket_acceptor<Local, Executor>;
using Timer = asio::basic_waitable_timer<base::MonoClock, asio::wait_traits<base::MonoClock>, Executor>;

constexpr auto kProbeTimeout = std::chrono::milliseconds(200);
constexpr std::string_view kRunning = "another Sorvenet AI authorization service is running";

// True when something answers at e within the probe time.
bool Answers(const Endpoint& e) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProbeTimeout);
  auto conn = dialEndpoint(ctx, e);
  cancel();
  if (!conn) return false;
  base::IgnoreError((*conn)->Close());
  return true;
}

const std::string& FixedReply() {
  static const std::string reply = [] {
    Response r;
    r.Schema = kSchema;
    r.Error = Error{"", "invalid_request", "Invalid or ambiguous AI request", false};
    return base::ToJSON(r) + "\n";
  }();
  return reply;
}

// Bodies up to this size are read on the I/O thread; larger ones on a
// worker, so a long parse never holds the connections of an I/O thread.
constexpr size_t kInlineBody = 64 * 1024;

}  // namespace

class Session;

class Server::Impl {
 public:
  Impl(Manager& m, ServerLimits l, Endpoint e, std::string endpoint_path, base::LockFile lock)
      : manager(m),
        limits(l),
        endpoint(std::move(e)),
        path(std::move(endpoint_path)),
        lock_(std::move(lock)),
        ioc_(MakeContexts(l.io_threads)),
        acceptor(ioc_[0]->get_executor()),
        workers(l.slots) {
    for (auto& c : ioc_) work_.push_back(asio::make_work_guard(*c));
  }

  ~Impl() {
    base::IgnoreError(Close());
    // Calls still running post their answers to closed connections; the
    // I/O threads stay until those have run.
    workers.join();
    work_.clear();
    for (std::thread& t : io_) t.join();
  }

  base::Status Start(base::UniqueFd listener) {
    boost::system::error_code ec;
    acceptor.assign(Local(), listener.Get(), ec);
    if (ec) return base::Error("listen on AI socket: " + ec.message());
    listener.Release();
    Accept();
    for (auto& c : ioc_) io_.emplace_back([ctx = c.get()] { ctx->run(); });
    return base::Ok();
  }

  bool TakeSlot() {
    size_t n = in_use_.load();
    while (n < limits.slots) {
      if (in_use_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  void ReleaseSlot() { in_use_.fetch_sub(1); }

  // Requests between their headers and their written reply, for Drain.
  void Busy(bool begin) {
    {
      std::lock_guard g(mu_);
      busy_ += begin ? 1 : -1;
    }
    cv_.notify_all();
  }

  std::string Answer(const base::Context& ctx, const std::string& body) {
    Envelope env;
    if (!StrictJSON(base::AsBytes(body), env)) return FixedReply();
    return Answer(ctx, env);
  }
  std::string Answer(const base::Context& ctx, const Envelope& env) {
    return base::ToJSON(manager.Call(ctx, env.Code, env.Request)) + "\n";
  }

  // False once the server stops taking connections.
  bool Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s) {
    std::lock_guard g(mu_);
    sessions_.erase(s);
  }
  // Stops accepting and, on their strands, closes every connection (all of
  // them, or only those not serving a request).
  void StopAccepting(bool only_idle);

  base::Status Close();
  base::Status Drain(const base::Context& ctx);

  Manager& manager;
  const ServerLimits limits;
  const Endpoint endpoint;
  const std::string path;
  std::atomic<bool> draining{false};
  std::atomic<bool> done{false};
  base::Context::AfterFuncHandle watcher;

 private:
  void Accept();

  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < std::max(1, n); i++) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  base::LockFile lock_;  // held while serving; the files are only touched under it
  // One per I/O thread, which alone runs it; the first also accepts.
  std::vector<std::unique_ptr<asio::io_context>> ioc_;
  std::vector<asio::executor_work_guard<Executor>> work_;
  Acceptor acceptor;
  size_t next_ = 0;  // the context of the next connection; on the acceptor's thread

 public:
  asio::thread_pool workers;

 private:
  std::vector<std::thread> io_;
  std::atomic<size_t> in_use_{0};
  std::mutex mu_;  // guards sessions_, busy_ and closed_
  std::condition_variable cv_;
  std::map<Session*, std::weak_ptr<Session>> sessions_;
  int busy_ = 0;
  bool closed_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, Socket s)
      : srv_(srv), socket_(std::move(s)), timer_(socket_.get_executor()) {}

  void Start() { BeginHeader(); }
  aiauth::Executor Executor() { return socket_.get_executor(); }

  // Ends the connection at once (on its thread).
  void Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
    if (calling_) {
      call_cancel_();  // the answer, when it comes, releases the slot
    } else {
      EndRequest();
    }
    srv_.Unregister(this);
  }
  // Closes a connection that is not serving a request.
  void CloseIfIdle() {
    if (!busy_) Close();
  }

 private:
  // The connection's one deadline; passing it closes the connection. One
  // wait is live, set no later than the deadline: one that fires early (the
  // deadline moved on) waits again, so most requests move the deadline
  // without touching the timer.
  void Arm(base::Duration d) {
    deadline_ = base::MonoClock::now() + d;
    if (armed_ && timer_.expiry() <= deadline_) return;
    timer_.expires_at(deadline_);
    Wait();
  }
  void Disarm() { deadline_ = base::MonoTime::max(); }
  void Wait() {
    armed_ = true;
    timer_.async_wait([self = shared_from_this(), gen = ++gen_](boost::system::error_code ec) {
      if (gen != self->gen_) return;  // replaced by a sooner one
      self->armed_ = false;
      if (ec || self->closed_) return;
      if (base::MonoClock::now() >= self->deadline_) return self->Close();
      if (self->deadline_ == base::MonoTime::max()) return;
      self->timer_.expires_at(self->deadline_);
      self->Wait();
    });
  }

  void WaitNext() {
    if (closed_) return;
    if (srv_.draining.load()) return Close();
    if (buffer_.size() > 0) return BeginHeader();
    // Kept alive: the next request's first bytes within the idle time. A
    // read, not a readiness wait, so bytes that came already are seen.
    Arm(srv_.limits.idle_timeout);
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](
                                                       boost::system::error_code ec, size_t n) {
      if (ec || self->closed_) return self->Close();
      self->buffer_.commit(n);
      self->BeginHeader();
    });
  }

  void BeginHeader() {
    start_ = base::MonoClock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_.limits.header_bytes));
    // The body's limit is set once the headers are known (see OnHeader).
    parser_->body_limit(boost::none);
    Arm(srv_.limits.header_timeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(boost::system::error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit) {
      busy_ = true;
      srv_.Busy(true);
      return Reply(http::status::request_header_fields_too_large, "request headers exceed limit",
                   false, true);
    }
    if (ec) return Close();
    busy_ = true;
    srv_.Busy(true);
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    // The body of a refused request is not read, so the connection ends.
    if (req.method() != http::verb::post || req.target() != "/v1/call") {
      return Reply(http::status::not_found, "invalid AI operation endpoint", false, true);
    }
    if (!srv_.TakeSlot()) {
      return Reply(http::status::too_many_requests, "too many AI operations", false, true);
    }
    slot_ = true;
    const uint64_t limit = srv_.limits.body_bytes;
    if (auto length = parser_->content_length(); length && *length > limit) {
      return Reply(http::status::payload_too_large, "request exceeds limit", false, true);
    }
    parser_->body_limit(limit);
    const auto left = start_ + srv_.limits.request_timeout - base::MonoClock::now();
    Arm(std::max(left, base::Duration::zero()));
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code e, size_t) {
                       self->OnBody(e);
                     });
  }

  void OnBody(boost::system::error_code ec) {
    if (closed_) return;
    if (ec) return Reply(http::status::payload_too_large, "request exceeds limit", false, true);
    Disarm();
    std::string& body = parser_->get().body();
    std::optional<Envelope> env;
    if (body.size() <= kInlineBody) {
      // Refused at once when the envelope does not read or its first checks
      // refuse it by what is published: nothing here waits.
      env.emplace();
      if (!StrictJSON(base::AsBytes(body), *env)) {
        return Reply(http::status::ok, FixedReply(), true, false);
      }
      if (auto refused = srv_.manager.EarlyRefusal(env->Code, env->Request)) {
        return Reply(http::status::ok, base::ToJSON(*refused) + "\n", true, false);
      }
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    call_cancel_ = cancel;
    calling_ = true;
    WatchPeer();
    auto self = shared_from_this();
    std::string unread = env ? std::string() : std::move(body);
    asio::post(srv_.workers, [self, ctx = ctx, env = std::move(env),
                              body = std::move(unread)]() mutable {
      std::string reply = env ? self->srv_.Answer(ctx, *env) : self->srv_.Answer(ctx, body);
      env.reset();
      body.clear();
      asio::post(self->socket_.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->OnAnswer(std::move(reply)); });
    });
  }

  // A client that hangs up ends its call's context. Bytes that come first
  // are the next request's: kept, and the client is still there. End of
  // file alone is a half-close (nc -N, socat and HTTP libraries send the
  // request, then close their sending side and wait for the reply): the
  // call goes on.
  void WatchPeer() {
    socket_.async_read_some(asio::buffer(peek_), [self = shared_from_this()](
                                                     boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted || self->closed_) return;
      if (ec == asio::error::eof) return self->WatchHangUp();
      if (ec) {
        if (self->calling_) self->call_cancel_();
        return;
      }
      self->buffer_.commit(asio::buffer_copy(self->buffer_.prepare(n), asio::buffer(self->peek_, n)));
    });
  }

  // After a half-close only the socket's hang-up (the client closed whole
  // or shut its reading side too) or an error ends the call; a client that
  // merely stops reading is left to the write-stall limit.
  void WatchHangUp() {
    keep_alive_ = false;  // no further request can come
    socket_.async_wait(Socket::wait_error,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (ec == asio::error::operation_aborted || self->closed_) return;
                         if (self->calling_) self->call_cancel_();
                       });
  }

  void OnAnswer(std::string reply) {
    calling_ = false;
    call_cancel_();
    if (closed_) return EndRequest();
    boost::system::error_code ec;
    socket_.cancel(ec);  // the peer watch's read or wait
    Reply(http::status::ok, std::move(reply), true, false);
  }

  // The reply's head is written here, as the HTTP library writes it, with
  // none of its per-field work.
  void Reply(http::status status, std::string body, bool json, bool close_after) {
    keep_alive_ = keep_alive_ && !close_after && !srv_.draining.load();
    if (!json) body += "\n";
    head_ = "HTTP/1.1 ";
    head_ += std::to_string(static_cast<unsigned>(status));
    head_ += ' ';
    head_ += http::obsolete_reason(status);
    head_ += "\r\nCache-Control: no-store\r\n";
    head_ += json ? "Content-Type: application/json\r\n"
                  : "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
    if (!keep_alive_) head_ += "Connection: close\r\n";
    head_ += "Content-Length: ";
    head_ += std::to_string(body.size());
    head_ += "\r\n\r\n";
    body_ = std::move(body);
    written_ = 0;
    WriteSome();
  }

  // One write at a time, so a client that stops reading is noticed.
  void WriteSome() {
    Arm(srv_.limits.write_stall);
    std::array<asio::const_buffer, 2> out;
    if (written_ < head_.size()) {
      out = {asio::buffer(head_) + written_, asio::buffer(body_)};
    } else {
      out = {asio::buffer(body_) + (written_ - head_.size()), asio::const_buffer()};
    }
    socket_.async_write_some(out, [self = shared_from_this()](boost::system::error_code ec,
                                                              size_t n) {
      if (self->closed_) return;
      if (ec) return self->Close();
      self->written_ += n;
      if (self->written_ < self->head_.size() + self->body_.size()) return self->WriteSome();
      self->Disarm();
      const bool keep = self->keep_alive_;
      self->EndRequest();
      // Nothing of this request is in use any more.
      self->body_ = std::string();
      self->parser_.reset();
      if (!keep) return self->Close();
      self->WaitNext();
    });
  }

  // Gives back the request's slot and its count. The parser and the reply
  // stay: an operation ending on a closed socket still touches them, and
  // they go with the session.
  void EndRequest() {
    if (slot_) {
      slot_ = false;
      srv_.ReleaseSlot();
    }
    if (busy_) {
      busy_ = false;
      srv_.Busy(false);
    }
  }

  Server::Impl& srv_;
  Socket socket_;
  Timer timer_;
  base::MonoTime deadline_ = base::MonoTime::max();
  uint64_t gen_ = 0;
  bool armed_ = false;
  beast::flat_buffer buffer_;
  std::array<char, 4096> peek_{};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string head_, body_;  // the reply
  size_t written_ = 0;
  base::MonoTime start_;
  base::CancelFunc call_cancel_;
  bool closed_ = false;
  bool busy_ = false;
  bool slot_ = false;
  bool calling_ = false;
  bool keep_alive_ = false;
};

bool Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard g(mu_);
  if (closed_ || draining.load()) return false;
  sessions_.emplace(s.get(), s);
  return true;
}

void Server::Impl::Accept() {
  Executor on = ioc_[next_++ % ioc_.size()]->get_executor();
  acceptor.async_accept(on, [this](boost::system::error_code ec, Socket socket) {
    if (!acceptor.is_open() || done.load()) return;
    if (!ec) {
      // Only this user's processes are served.
      uint32_t uid = 0;
      if (base::sys::PeerUID(socket.native_handle(), &uid) != 0 || uid != ::geteuid()) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        auto s = std::make_shared<Session>(*this, std::move(socket));
        if (Register(s)) asio::post(s->Executor(), [s] { s->Start(); });
      }
    }
    Accept();
  });
}

void Server::Impl::StopAccepting(bool only_idle) {
  if (io_.empty()) {
    // Start failed before any I/O thread ran: nothing would run a posted close.
    boost::system::error_code ec;
    acceptor.close(ec);
  } else {
    std::promise<void> stopped;
    asio::post(acceptor.get_executor(), [&] {
      boost::system::error_code ec;
      acceptor.close(ec);
      stopped.set_value();
    });
    stopped.get_future().wait();
  }
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard g(mu_);
    for (auto& [p, w] : sessions_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    asio::post(s->Executor(), [s, only_idle] { only_idle ? s->CloseIfIdle() : s->Close(); });
  }
}

base::Status Server::Impl::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
  }
  done.store(true);
  manager.CancelAll();
  StopAccepting(false);
  // Only files that still name this server are removed.
  if (auto current = readEndpoint(path); current && *current == endpoint) {
    ::unlink(path.c_str());
    ::unlink(endpoint.Address.c_str());
  }
  lock_ = base::LockFile();
  cv_.notify_all();
  return base::Ok();
}

base::Status Server::Impl::Drain(const base::Context& ctx) {
  {
    std::lock_guard g(mu_);
    if (closed_) return base::Ok();
    draining.store(true);
  }
  StopAccepting(true);
  auto wake = ctx.AfterFunc([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return busy_ == 0 || ctx.Done() || closed_; });
    if (busy_ != 0 && !closed_) return *ctx.Err();
  }
  return Close();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // A close started by the context's end finishes before anything goes.
  impl_->watcher.Stop();
  impl_.reset();
}

base::Status Server::Close() { return impl_->Close(); }
base::Status Server::Drain(const base::Context& ctx) { return impl_->Drain(ctx); }
const std::string& Server::SocketPath() const { return impl_->endpoint.Address; }

base::Result<std::unique_ptr<Server>> StartServer(const base::Context& ctx,
                                                  const std::string& endpoint_path,
                                                  Manager& manager, ServerLimits limits) {
  const std::string dir = base::DirName(endpoint_path);
  TRY(privateDir(dir));
  Endpoint ep = TRY(localEndpoint(endpoint_path));
  // One serving instance per folder: the lock decides, so two consoles
  // starting together cannot both take over the socket.
  base::LockFile lock = TRY(base::LockFile::Open(base::JoinPath(dir, "access.lock")));
  if (!TRY(lock.TryLock())) return base::Error(std::string(kRunning));
  if (auto existing = readEndpoint(endpoint_path); existing && Answers(*existing)) {
    return base::Error(std::string(kRunning));
  }
  struct stat st {};
  if (::lstat(ep.Address.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || (st.st_mode & 077) != 0) {
      return base::Error("unsafe existing AI socket");
    }
    if (Answers(ep)) return base::Error("AI service already running");
    if (::unlink(ep.Address.c_str()) != 0 && errno != ENOENT) {
      return base::PathError("remove", ep.Address, errno);
    }
  } else if (errno != ENOENT) {
    return base::PathError("lstat", ep.Address, errno);
  }
  base::UniqueFd listener = TRY(listenEndpoint(ep));
  auto fail = [&](base::Error err) -> base::Error {
    listener = base::UniqueFd();
    ::unlink(ep.Address.c_str());
    return err;
  };
  if (::chmod(ep.Address.c_str(), 0600) != 0) return fail(base::PathError("chmod", ep.Address, errno));
  if (auto w = writePrivate(endpoint_path, ep); !w) return fail(w.error());

  auto impl = std::make_unique<Server::Impl>(manager, limits, ep, endpoint_path, std::move(lock));
  if (auto s = impl->Start(std::move(listener)); !s) {
    base::IgnoreError(impl->Close());
    return s.error();
  }
  Server::Impl* raw = impl.get();
  impl->watcher = ctx.AfterFunc([raw] { base::IgnoreError(raw->Close()); });
  return std::make_unique<Server>(std::move(impl));
}

}  // namespace quarrix::aiauth
