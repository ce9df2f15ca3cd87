/*
 * Serves each forwarded stream by reading one request, checking it, dialing the target, recording
 * the outcome and answering, then copying bytes both ways until both directions end. The serving
 * thread carries target to console while a second thread carries console to target. One mutex
 * guards the faults, remaps, request log and active count, and a condition variable wakes tests
 * waiting on the last two.
 */
#include "testing/device/tunnel.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/base/ipaddr.h"
#include "internal/protocol/frame.h"

namespace quarrix::testing {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr size_t kCopyBuffer = 64 * 1024;

void HalfClose(base::Conn& c) {
  // A connection that cannot half-close is closed whole, so the peer still sees an end.
  if (!base::CloseWrite(c)) base::IgnoreError(c.Close());
}

}  // namespace

AgentStreamHandler DeviceTunnel::Handler() {
  // The handler holds a plain pointer, so this object must outlive every stream served through it.
  return [this](const AgentSession& s, base::Conn& stream) { Serve(s, stream); };
}

void DeviceTunnel::SetFaults(const DeviceTunnelFaults& faults) {
  std::lock_guard lk(mu_);
  faults_ = faults;
}

std::vector<DeviceTunnelRequest> DeviceTunnel::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool DeviceTunnel::WaitRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

size_t DeviceTunnel::Active() const {
  std::lock_guard lk(mu_);
  return active_;
}

bool DeviceTunnel::WaitIdle(base::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return active_ == 0; });
}

std::string DeviceTunnel::Check(const tunnelwire::Request& req) const {
  // Version 1 must carry no idle interval and version 2 needs 1 to 7200 seconds; version 2 with 0
  // is a bad request.
  const bool idle_ok = (req.version == 1 && req.idle_seconds == 0) ||
                       (req.version == 2 && req.idle_seconds >= 1 && req.idle_seconds <= 7200);
  if (!idle_ok || req.request_id.empty() || req.request_id.size() > 128) return "bad-request";
  auto addr = base::ParseIPPort(req.target);
  // Printing the parsed address back must give the same text, so only one spelling of a target is
  // accepted and the grant lookup can compare strings.
  if (!addr || addr->String() != req.target) return "bad-target";
  if (std::find(targets_.begin(), targets_.end(), req.target) == targets_.end()) {
    return "target-not-authorized";
  }
  // This device reaches nothing but its own loopback.
  if (!addr->ip.IsLoopback()) return "target-not-loopback";
  return "";
}

void DeviceTunnel::Remap(std::string requested, std::string actual) {
  std::lock_guard lk(mu_);
  remap_[std::move(requested)] = std::move(actual);
}

void DeviceTunnel::Serve(const AgentSession& s, base::Conn& stream) {
  {
    std::lock_guard lk(mu_);
    ++active_;
  }
  // Declared first and so destroyed last: on every return the count drops only after the target
  // connection is gone.
  struct Done {
    DeviceTunnel* t;
    ~Done() {
      std::lock_guard lk(t->mu_);
      --t->active_;
      t->cv_.notify_all();
    }
  } done{this};

  tunnelwire::Request req;
  // An unreadable request gets no answer and no entry in the log.
  if (!protocol::Read(stream, req)) return;
  std::string code = Check(req);
  std::unique_ptr<base::Conn> target;
  if (code.empty()) {
    std::string address = req.target;
    {
      std::lock_guard lk(mu_);
      if (auto it = remap_.find(address); it != remap_.end()) address = it->second;
    }
    auto ctx = base::WithTimeout(base::Context::Background(), kDialTimeout).first;
    auto dialed = base::DialTCP(ctx, address);
    if (dialed) {
      target = std::move(*dialed);
    } else {
      code = "connect-failed";
    }
  }
  DeviceTunnelFaults faults;
  {
    std::lock_guard lk(mu_);
    faults = faults_;
    // Recorded after the dial, so a test woken by WaitRequests already sees the final code,
    // connect-failed included.
    requests_.push_back({req, s.session_id, code});
    cv_.notify_all();
  }
  if (faults.stall_before_response) {
    base::Bytes buf(4096);
    while (stream.Read(buf)) {
    }
    return;
  }

  tunnelwire::Response resp{
      .version = req.version, .ok = code.empty(), .code = code, .idle_seconds = req.idle_seconds};
  if (faults.mismatched_answer) {
    // A version 1 request with idle 0 is answered as version 2 with 60; version 2 with 300 becomes
    // version 1 with 0.
    resp.version = req.version == 1 ? 2 : 1;
    resp.idle_seconds = req.idle_seconds == 0 ? 60 : 0;
  }
  // Refusals are written too before returning; past this line target is set.
  if (!protocol::Write(stream, resp) || !code.empty()) return;

  // A direction that ends cleanly half-closes its destination; a failure
  // ends both.
  std::atomic<bool> failed{false};
  // Whichever direction fails first closes both connections, which also ends the other direction's
  // blocked read.
  auto fail = [&] {
    if (failed.exchange(true)) return;
    base::IgnoreError(stream.Close());
    base::IgnoreError(target->Close());
  };
  std::jthread up([&] {
    base::Bytes buf(kCopyBuffer);
    for (;;) {
      auto n = stream.Read(buf);
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF)) return HalfClose(*target);
        return fail();
      }
      if (!base::WriteAll(*target, base::ByteView(buf).first(*n))) return fail();
    }
  });
  base::Bytes buf(kCopyBuffer);
  int64_t sent = 0;
  for (;;) {
    auto n = target->Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) {
        HalfClose(stream);
      } else {
        fail();
      }
      break;
    }
    size_t len = *n;
    if (faults.close_after_bytes) {
      // With a limit of 10 and 7 bytes sent, a read of 5 is cut to 3, and the stream then closes
      // at exactly 10.
      len = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(len), *faults.close_after_bytes - sent));
    }
    if (!base::WriteAll(stream, base::ByteView(buf).first(len))) {
      fail();
      break;
    }
    sent += static_cast<int64_t>(len);
    if (faults.close_after_bytes && sent >= *faults.close_after_bytes) {
      fail();
      break;
    }
  }
  // The thread uses target and locals by reference, so it must end before they go. After a clean
  // end from the target, this waits for the console to finish sending.
  up.join();
  base::IgnoreError(target->Close());
}

}  // namespace quarrix::testing
