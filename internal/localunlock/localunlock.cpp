#include "internal/localunlock/localunlock.h"

#include <condition_variable>
#include <mutex>

namespace quarrix::localunlock {

constinit const base::Error ErrAuthenticationFailed{
    base::Sentinel{},
    "local-authentication-failed: authentication was cancelled, unavailable or timed out; "
    "Desktop remains locked"};

namespace {

// The reply may come after the asker has given up, so its target is shared.
struct Wait {
  std::mutex mu;
  std::condition_variable cv;
  bool replied = false;
  bool ok = false;
};

}  // namespace

int AuthenticateOwner(const Options& options) {
  std::unique_ptr<platform::localauth::Context> ctx =
      options.new_context ? options.new_context() : platform::localauth::NewSystemContext();
  if (!ctx || !ctx->CanEvaluate()) return 0;
  auto w = std::make_shared<Wait>();
  ctx->Evaluate(std::string(kReason), [w](bool ok) {
    std::lock_guard lock(w->mu);
    if (w->replied) return;
    w->replied = true;
    w->ok = ok;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  if (w->cv.wait_for(lock, options.wait, [&] { return w->replied; })) return w->ok ? 1 : 0;
  lock.unlock();
  ctx->Invalidate();
  // A withdrawn prompt must still answer, but a lost answer must not hold
  // the caller (and the console's lock) forever.
  lock.lock();
  w->cv.wait_for(lock, options.withdraw_wait, [&] { return w->replied; });
  return 0;
}

base::Status Authenticate(const Options& options) {
  if (AuthenticateOwner(options) == 1) return base::Ok();
  return ErrAuthenticationFailed;
}

base::Status Authenticate() {
  if (quarrix_authenticate_desktop() == 1) return base::Ok();
  return ErrAuthenticationFailed;
}

}  // namespace quarrix::localunlock

extern "C" int quarrix_authenticate_desktop(void) {
  return quarrix::localunlock::AuthenticateOwner(quarrix::localunlock::Options{});
}
