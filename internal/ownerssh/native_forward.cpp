// Native owner forwards: each accepted local connection is relayed by a
// small program run on the device under the owner account, its standard
// input and output carrying the connection's bytes.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/strings.h"
#include "internal/ownerssh/internal.h"
#include "internal/terminal/client.h"

namespace quarrix::ownerssh {

namespace {

// Bounds the whole probe run, including reaching the device; the probe script's own connect gives
// up after 10 seconds.
constexpr auto kProbeLimit = std::chrono::seconds(35);
constexpr size_t kNativeSlots = 16;

constexpr std::string_view kWindowsRelay =
    "C:\\Program Files\\Quarrix\\native-tcp\\100\\quarrix-sessiond.exe";

// Exits 0 once the connection is made. A failed connect raises, so Python exits with a non-zero
// status and its traceback on the error output becomes the text of the probe's error.
constexpr std::string_view kProbeScript =
    "import socket,sys; socket.create_connection((sys.argv[1],int(sys.argv[2])),10).close()";

// Connects with 15 s, then moves up to 64 KiB at a time each way; the end
// of input half-closes the socket, the socket's end ends the relay.
constexpr std::string_view kRelayScript = R"(import os,selectors,socket,sys
s=socket.create_connection((sys.argv[1],int(sys.argv[2])),15)
s.settimeout(None)
w=selectors.DefaultSelector()
try:
    w.register(0,selectors.EVENT_READ)
    w.register(s,selectors.EVENT_READ)
    while True:
        for k,_ in w.select():
            if k.fileobj==0:
                d=os.read(0,65536)
                if d:
                    s.sendall(d)
                else:
                    w.unregister(0)
                    s.shutdown(socket.SHUT_WR)
            else:
                d=s.recv(65536)
                if not d:
                    sys.exit(0)
                v=memoryview(d)
                while v:
                    v=v[os.write(1,v):]
finally:
    w.close()
    s.close()
)";

class Discard final : public base::Writer {
 public:
  // Claims the whole buffer as written, so the sender never sees a short write.
  base::Result<size_t> Write(base::ByteView buf) override { return buf.size(); }
};

// A local connection as a relay's input: the session ends a blocked read
// by expiring the connection's read deadline.
class ConnInput final : public terminal::InterruptibleInput {
 public:
  explicit ConnInput(base::Conn& conn) : conn_(conn) {}
  base::Result<size_t> Read(base::MutableByteView buf) override { return conn_.Read(buf); }
  // A deadline of now fails a read that is already blocked as well as later ones, while the write
  // side of the connection stays usable.
  void Interrupt() override { base::IgnoreError(conn_.SetReadDeadline(base::MonoClock::now())); }

 private:
  base::Conn& conn_;
};

// What the forward's tasks share; it outlives whichever ends last.
struct nativeState {
  base::Context ctx;
  base::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  base::Status err;  // the first error of any task
  size_t busy = 0;   // connection slots in use
  bool done = false;

  // err starts as Ok and only the first failure replaces it, so errors that follow from the
  // shutdown cannot hide its cause.
  void record(const base::Error& e) {
    std::lock_guard lk(mu);
    if (err) err = e;
  }
};

class nativeForwardService final : public admincore::ManagedTunnel {
 public:
  nativeForwardService(admincore::TunnelInfo info, std::shared_ptr<nativeState> st)
      : info_(std::move(info)), st_(std::move(st)) {}
  // Close returns once done is set, but the accept thread may still be leaving its last lines.
  // Assigning empty threads joins both, so neither outlives the service.
  ~nativeForwardService() override {
    base::IgnoreError(Close());
    accept_ = {};
    guard_ = {};
  }

  admincore::TunnelInfo Info() const override { return info_; }
  // Cancels and then waits for all connections to finish. It reports Ok even after a failure; the
  // recorded error comes from Wait, which blocks in the same way but does not cancel.
  base::Status Close() override {
    st_->cancel();
    waitDone();
    return base::Ok();
  }
  base::Status Wait() override {
    waitDone();
    std::lock_guard lk(st_->mu);
    return st_->err;
  }

  std::jthread accept_, guard_;

 private:
  void waitDone() {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->done; });
  }

  const admincore::TunnelInfo info_;
  const std::shared_ptr<nativeState> st_;
};

// One connection: closed when the forward ends, guarded, relayed, and
// signed off on every way out.
void serveConnection(nativeState& st, base::Conn& conn, const std::function<base::Status()>& guard,
                     const NativeHandler& handler) {
  {
    // Closing the connection frees a handler that is blocked reading or writing it when the
    // forward ends.
    auto closer = st.ctx.AfterFunc([&conn] { base::IgnoreError(conn.Close()); });
    // The guard is asked again for each connection, since the periodic check may be up to a second
    // old. Its failure ends the whole forward, while a handler's error is only recorded and other
    // connections go on. A handler error after ctx has ended is taken as part of the shutdown and
    // dropped.
    base::Status guarded = guard ? guard() : base::Ok();
    if (!guarded) {
      st.record(guarded.error());
      st.cancel();
    } else if (base::Status handled = handler(st.ctx, conn); !handled && !st.ctx.Done()) {
      st.record(handled.error());
    }
  }
  base::IgnoreError(conn.Close());
  std::lock_guard lk(st.mu);
  // The slot is given back under the lock, and the notice wakes the accept loop if it is waiting
  // for one.
  st.busy--;
  st.cv.notify_all();
}

// A connection task and whether it has signed off.
struct connectionTask {
  // Held by pointer because the flag is shared with the running thread and must stay in place when
  // the task moves within its vector.
  std::shared_ptr<std::atomic<bool>> ended;
  std::jthread thread;
};

}  // namespace

std::vector<std::string> nativeForwardCommand(std::string_view account, std::string_view target,
                                              bool probe) {
  // A backslash marks a Windows account, as in PC\ann, and selects the installed relay program;
  // other accounts get the Python scripts.
  if (account.find('\\') != std::string_view::npos) {
    std::vector<std::string> argv = {std::string(kWindowsRelay), "tcp-relay"};
    if (probe) argv.push_back("--probe");
    argv.push_back(std::string(target));
    return argv;
  }
  auto hp = base::SplitHostPort(target);
  const std::string host = hp ? hp->first : std::string(target);
  const std::string port = hp ? hp->second : "";
  if (probe) return {"python3", "-c", std::string(kProbeScript), host, port};
  return {"python3", "-u", "-c", std::string(kRelayScript), host, port};
}

base::Result<std::unique_ptr<admincore::ManagedTunnel>> serveNativeForward(
    const base::Context& ctx, std::string_view listen, std::string_view target,
    base::Duration duration, const std::function<base::Status()>& guard, NativeHandler handler) {
  TRY(forwardAddresses(listen, target));
  if (auto err = ctx.Err()) return *err;
  if (guard) TRY(guard());
  auto st = std::make_shared<nativeState>();
  // The duration starts to count here, before the port is open. Every later way to stop, by Close,
  // guard or accept failure, goes through this one cancel.
  std::tie(st->ctx, st->cancel) = base::WithTimeout(ctx, duration);
  auto listened = base::ListenTCP(listen);
  if (!listened) {
    st->cancel();
    return listened.error();
  }
  std::shared_ptr<base::Listener> listener = std::move(*listened);
  // Listen is the address actually bound, so a request for port 0 reports the port the system
  // chose.
  auto service = std::make_unique<nativeForwardService>(
      admincore::TunnelInfo{.Mode = "owner-native",
                            .Listen = listener->LocalAddr().address,
                            .Target = std::string(target)},
      st);
  if (guard) {
    service->guard_ = std::jthread([st, guard] {
      // The wait ends early when the context does, which lets the destructor join this thread
      // without waiting out the second.
      while (!st->ctx.WaitFor(kGuardEvery)) {
        if (base::Status g = guard(); !g) {
          st->record(g.error());
          st->cancel();
          return;
        }
      }
    });
  }
  service->accept_ = std::jthread([st, listener, guard, handler = std::move(handler)] {
    auto closer = st->ctx.AfterFunc([listener] { base::IgnoreError(listener->Close()); });
    // The slot wait below sleeps on cv, which knows nothing of the context. Taking the lock before
    // notifying keeps the wake-up from falling between the waiter's test and its sleep, where it
    // would be lost.
    auto wake = st->ctx.AfterFunc([st] {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
    std::vector<connectionTask> tasks;
    for (;;) {
      auto accepted = listener->Accept(st->ctx);
      if (!accepted) {
        // When the context has ended, a failed accept is the normal way out and not an error of
        // the forward.
        if (!st->ctx.Done()) st->record(accepted.error());
        break;
      }
      std::shared_ptr<base::Conn> conn = std::move(*accepted);
      {
        // Accepted already, the connection waits here for a free slot.
        std::unique_lock lk(st->mu);
        // With 16 relays running, the seventeenth connection is held here and no further one is
        // accepted until a slot is free. The context is tested again afterwards because either
        // condition ends the wait.
        st->cv.wait(lk, [&] { return st->busy < kNativeSlots || st->ctx.Done(); });
        if (st->ctx.Done()) {
          lk.unlock();
          base::IgnoreError(conn->Close());
          break;
        }
        st->busy++;
      }
      // Drops finished tasks so that the list does not grow with every connection served. Erasing
      // joins the thread, which is quick because setting the flag is the last thing it does.
      std::erase_if(tasks, [](const connectionTask& t) { return t.ended->load(); });
      auto ended = std::make_shared<std::atomic<bool>>(false);
      // guard and handler are borrowed from the accept thread's own copies. That holds only
      // because tasks.clear() joins these threads before the accept thread returns.
      tasks.push_back({ended, std::jthread([st, conn, ended, &guard, &handler] {
                         serveConnection(*st, *conn, guard, handler);
                         ended->store(true);
                       })});
    }
    // Cancelling must come before the join below: after an accept failure the relays are still
    // running and would otherwise hold it up. done is set last, so Close and Wait return only when
    // no handler is running any more.
    st->cancel();
    closer.Stop();
    base::IgnoreError(listener->Close());
    tasks.clear();  // joins each: all have signed off once their threads end
    std::lock_guard lk(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
  return std::unique_ptr<admincore::ManagedTunnel>(std::move(service));
}

base::Result<std::unique_ptr<admincore::ManagedTunnel>> startNativeForward(
    const base::Context& ctx, const admincore::Client& client, std::string_view listen,
    std::string_view target, base::Duration duration, const ForwardOptions& opts,
    std::string_view account) {
  // Exactly 30 minutes is allowed; zero and negative durations are not.
  if (duration <= base::Duration::zero() || duration > admincore::kMaxTunnelDuration) {
    return base::Error("tunnel duration must be between zero and 30 minutes");
  }
  if (opts.Guard) TRY(opts.Guard());
  TRY(forwardAddresses(listen, target));
  {
    auto [probe_ctx, end_probe] = base::WithTimeout(ctx, kProbeLimit);
    ForwardErrors tail;
    // Empty input gives the probe an immediate end of file.
    base::BufferReader none(base::Bytes{});
    Discard out;
    const admincore::ShellOutcome probed =
        client.Exec(admincore::WithOwnerAccount(probe_ctx, std::string(account)),
                    nativeForwardCommand(account, target, true), &none, &out, &tail);
    end_probe();
    // Err is a Status, so false means that the run itself failed. A run that worked can still
    // report an unreachable target through its exit code or signal, which is checked next.
    if (!probed.Err) {
      return base::Errorf("native-owner-forward-unavailable: %w", probed.Err.error());
    }
    if (probed.Exit.Code != 0 || probed.Exit.Signal != 0) {
      return base::Errorf(
          "native-owner-forward-unavailable: destination check exited %d signal %d: %s",
          int64_t(probed.Exit.Code), int64_t(probed.Exit.Signal), tail.Text());
    }
  }
  // The handler runs after this function has returned, so it keeps its own client and turns the
  // account and target views into strings.
  return serveNativeForward(
      ctx, listen, target, duration, opts.Guard,
      [client, account = std::string(account), target = std::string(target)](
          const base::Context& fctx, base::Conn& conn) -> base::Status {
        ForwardErrors tail;
        ConnInput input(conn);
        const admincore::ShellOutcome relayed =
            client.Exec(admincore::WithOwnerAccount(fctx, account),
                        nativeForwardCommand(account, target, false), &input, &conn, &tail);
        if (!relayed.Err) {
          return base::Errorf("native-owner-forward-unavailable: %w", relayed.Err.error());
        }
        // This ends only the one connection. The error is recorded as the forward's result if it
        // is the first, and the listener goes on accepting.
        if (relayed.Exit.Code != 0 || relayed.Exit.Signal != 0) {
          return base::Errorf(
              "native-owner-forward-unavailable: TCP helper exited %d signal %d: %s",
              int64_t(relayed.Exit.Code), int64_t(relayed.Exit.Signal), tail.Text());
        }
        return base::Ok();
      });
}

}  // namespace quarrix::ownerssh
