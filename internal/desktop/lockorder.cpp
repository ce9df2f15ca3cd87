#include "internal/desktop/lockorder.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quarrix::desktop {
namespace {

#ifdef QUARRIX_CHECK_LOCK_ORDER
thread_local std::vector<LockRank> held;

void CheckBeforeWait(LockRank rank) {
  for (LockRank h : held) {
    if (h >= rank) {
      std::fprintf(stderr, "lock order violation: waiting for rank %d while holding rank %d\n",
                   static_cast<int>(rank), static_cast<int>(h));
      std::abort();
    }
  }
}
void Held(LockRank rank) { held.push_back(rank); }
void Released(LockRank rank) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (*it == rank) {
      held.erase(std::next(it).base());
      return;
    }
  }
}
#else
void CheckBeforeWait(LockRank) {}
void Held(LockRank) {}
void Released(LockRank) {}
#endif

}  // namespace

bool LockOrderChecked() {
#ifdef QUARRIX_CHECK_LOCK_ORDER
  return true;
#else
  return false;
#endif
}

void RankedMutex::lock() {
  CheckBeforeWait(rank_);
  mu_.lock();
  Held(rank_);
}

bool RankedMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  Held(rank_);
  return true;
}

void RankedMutex::unlock() {
  Released(rank_);
  mu_.unlock();
}

}  // namespace quarrix::desktop
