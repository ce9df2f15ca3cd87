/*
 * Answers broker requests on a Unix socket, with one thread per connection. Start binds core.sock
 * and launches an accept thread, which hands each connection to Serve; Serve records the request,
 * answers it from a copy of the knobs, and echoes bytes on a stream it accepted. mu_ guards the
 * knobs, the records, the connections and their threads, so a test may change knobs or read
 * records while the broker runs. ForeignBroker stands apart: it forks a child that listens under
 * another user id.
 */
#include "testing/network/broker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/files.h"
#include "internal/base/forwarding_conn.h"
#include "internal/base/unix_conn.h"
#include "internal/codec/codec.h"
#include "internal/protocol/frame.h"

namespace quarrix::testing {

namespace {

// The peer's own copy of the broker records: shared code would hide the console's mistakes.
struct Request {
  uint64_t version = 0;
  // Serve never looks inside the config, and the entry it adds to seen_ leaves it out.
  codec::RawCBOR config;
  std::string stream;
  int64_t deadline = 0;
  std::string control;
  uint32_t idle_seconds = 0;
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    return base::FieldList(F(1, "", &Request::version), F(2, "", &Request::config),
                           F(3, "", &Request::stream), F(4, "", &Request::deadline),
                           F(5, "", &Request::control, kOmitEmpty),
                           F(6, "", &Request::idle_seconds, kOmitEmpty));
  }
};

struct Info {
  std::string session_id, curve, profile, stream_type;
  static constexpr bool kTextKeys = true;
  static constexpr auto Fields() {
    using base::TF;
    return base::FieldList(TF("SessionID", "SessionID", &Info::session_id),
                           TF("Curve", "Curve", &Info::curve),
                           TF("Profile", "Profile", &Info::profile),
                           TF("StreamType", "StreamType", &Info::stream_type));
  }
};

// Serve fills this record by position, so swapping two fields of one type would still compile and
// send the values under the wrong keys.
struct Traffic {
  uint64_t sent = 0, received = 0;
  std::string at, source, since;
  int64_t active = 0;
  uint64_t disconnects = 0;
  static constexpr bool kTextKeys = true;
  static constexpr auto Fields() {
    using base::TF;
    return base::FieldList(TF("sent_bytes", "", &Traffic::sent),
                           TF("received_bytes", "", &Traffic::received), TF("at", "", &Traffic::at),
                           TF("source", "", &Traffic::source), TF("since", "", &Traffic::since),
                           TF("active", "", &Traffic::active),
                           TF("disconnects", "", &Traffic::disconnects));
  }
};

// info carries no omit flag, so the answer to a control request has it too, with empty strings.
struct Response {
  uint64_t version = 0;
  Info info;
  std::string error;
  uint64_t parents = 0;
  std::optional<Traffic> traffic;
  uint32_t idle_seconds = 0;
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    return base::FieldList(F(1, "", &Response::version), F(2, "", &Response::info),
                           F(3, "", &Response::error, kOmitEmpty),
                           F(4, "", &Response::parents, kOmitEmpty),
                           F(5, "", &Response::traffic, kOmitEmpty),
                           F(6, "", &Response::idle_seconds, kOmitEmpty));
  }
};

}  // namespace

base::Result<std::unique_ptr<TestBroker>> TestBroker::Start(const std::string& dir,
                                                            BrokerKnobs knobs) {
  TRY(base::MkdirAllPrivate(dir));
  // Sets exactly 0700 whatever mode an existing directory had.
  if (::chmod(dir.c_str(), 0700) != 0) return base::PathError("chmod", dir, errno);
  std::unique_ptr<TestBroker> b(new TestBroker());
  b->path_ = base::JoinPath(dir, "core.sock");
  b->knobs_ = std::move(knobs);
  // bind creates the socket file under this mask, so group and others have no access from the
  // first moment; a chmod afterwards would leave a gap. The mask belongs to the whole process, so
  // files that other threads create meanwhile get it too.
  const mode_t old = ::umask(077);
  auto listener = base::ListenUnix(b->path_);
  ::umask(old);
  b->listener_ = TRY(std::move(listener));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  b->stop_ctx_ = ctx;
  b->stop_ = cancel;
  TestBroker* self = b.get();
  b->accept_ = std::jthread([self] {
    for (;;) {
      auto conn = self->listener_->Accept(self->stop_ctx_);
      // Any accept error ends the loop, not just the cancel from the destructor.
      if (!conn) return;
      std::shared_ptr<base::Conn> shared = std::move(*conn);
      std::lock_guard lk(self->mu_);
      self->live_.push_back(shared);
      self->threads_.emplace_back([self, shared] {
        // Serve takes ownership of a view that shares the connection; the
        // copy in live_ keeps it open until Stop.
        struct View final : base::ForwardingConn {
          explicit View(std::shared_ptr<base::Conn> c) : ForwardingConn(std::move(c)) {}
        };
        self->Serve(std::make_unique<View>(shared));
      });
    }
  });
  return b;
}

// The order matters: the accept thread is joined first, so nothing can be added to live_ or
// threads_ afterwards. Closing the connections then ends the blocking reads in Serve, without
// which the joins could wait forever.
TestBroker::~TestBroker() {
  stop_();
  base::IgnoreError(listener_->Close());
  if (accept_.joinable()) accept_.join();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& c : live_) base::IgnoreError(c->Close());
    // The threads are joined outside mu_, because Serve may still need the lock to finish.
    threads.swap(threads_);
  }
  threads.clear();
  ::unlink(path_.c_str());
}

// Serve copies the knobs once it has read a request, so a change reaches later requests but not a
// connection already being answered.
void TestBroker::SetKnobs(BrokerKnobs knobs) {
  std::lock_guard lk(mu_);
  knobs_ = std::move(knobs);
}

std::vector<BrokerSeen> TestBroker::Seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

// A request that cannot be read is dropped without an answer or an entry in seen_. An empty
// control asks for a stream; any other value is answered once and the connection is not echoed.
void TestBroker::Serve(std::unique_ptr<base::Conn> conn) {
  Request req;
  if (!protocol::Read(*conn, req)) return;
  BrokerKnobs k;
  {
    std::lock_guard lk(mu_);
    seen_.push_back({req.version, req.stream, req.deadline, req.control, req.idle_seconds});
    k = knobs_;
  }
  // Keeps reading without answering until the client hangs up or the destructor closes the
  // connection.
  if (k.stall) {
    base::Bytes buf(1);
    while (conn->Read(buf)) {
    }
    return;
  }
  Response resp;
  resp.version = k.version.value_or(req.version);
  resp.idle_seconds = k.idle_seconds.value_or(req.idle_seconds);
  resp.error = k.error;
  if (req.control.empty()) {
    resp.info = Info{k.session_id, k.curve, k.profile, req.stream};
  } else {
    resp.parents = k.parents;
    // Just "status" can carry a sample, and an empty traffic_source leaves it out. Both times are
    // constants, so the answer does not depend on the clock.
    if (req.control == "status" && !k.traffic_source.empty()) {
      resp.traffic = Traffic{k.traffic_sent, 0, "2026-01-01T00:00:00Z", k.traffic_source,
                             "2026-01-01T00:00:00Z", 0, 0};
    }
  }
  if (!protocol::Write(*conn, resp)) return;
  if (!req.control.empty() || !k.error.empty()) return;
  base::Bytes buf(4096);
  for (;;) {
    auto n = conn->Read(buf);
    if (!n || !base::WriteAll(*conn, base::ByteView(buf).first(*n))) return;
  }
}

base::Result<int> ForeignBroker(const std::string& dir, uint32_t uid) {
  TRY(base::MkdirAllPrivate(dir));
  const std::string path = base::JoinPath(dir, "core.sock");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::chmod(path.c_str(), 0600) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return base::ErrnoError(err);
  }
  // The child reports through this pipe that it is listening, so the caller cannot connect too
  // early.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(fd);
    return base::ErrnoError(errno);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    return base::ErrnoError(errno);
  }
  if (pid == 0) {
    // The kernel records the listener's credentials at listen().
    ::close(ready[0]);
    // The group changes before the user, since a process that has given up root may no longer set
    // its group. listen comes last, so the recorded credentials are those of uid.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0 || ::listen(fd, 1) != 0) ::_exit(1);
    const char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(1);
    // Holds the one connection until the client sends a byte or closes, then leaves through _exit,
    // which skips the exit handlers inherited from the test.
    int c = ::accept(fd, nullptr, nullptr);
    char b;
    if (c >= 0 && ::read(c, &b, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fd);
  ::close(ready[1]);
  char got = 0;
  // The parent closed its own write end above, so a child that dies early yields end of file here,
  // not an endless wait.
  const ssize_t n = ::read(ready[0], &got, 1);
  ::close(ready[0]);
  if (n != 1) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return base::Error("foreign broker did not start listening");
  }
  // The caller owns the child and has to reap this pid.
  return static_cast<int>(pid);
}

}  // namespace quarrix::testing
