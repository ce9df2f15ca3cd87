/*
 * In checked builds, keeps a list of the ranks each thread holds and aborts the process before a
 * wait that breaks the order. Locking tests the list, waits for the mutex and then records the
 * rank; a successful try only records it; unlocking removes the record before it frees the mutex.
 * In other builds the helpers are empty and only the mutex remains.
 */
#include "internal/desktop/lockorder.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace quarrix::desktop {
namespace {

#ifdef QUARRIX_CHECK_LOCK_ORDER
// Nothing to destroy, so a lock taken after the thread's storage is torn
// down (an object with static lifetime ending at exit) still finds it.
struct heldRanks {
  LockRank ranks[32];
  int n = 0;
};
thread_local heldRanks held;

void CheckBeforeWait(LockRank rank) {
  // Looks at every entry, not just the newest, because tried locks can leave the list unsorted.
  for (int i = 0; i < held.n; i++) {
    if (held.ranks[i] >= rank) {
      std::fprintf(stderr, "lock order violation: waiting for rank %d while holding rank %d\n",
                   static_cast<int>(rank), static_cast<int>(held.ranks[i]));
      std::abort();
    }
  }
}
void Held(LockRank rank) {
  if (held.n == static_cast<int>(std::size(held.ranks))) {
    std::fprintf(stderr, "lock order check: more than %zu ranked locks held\n",
                 std::size(held.ranks));
    std::abort();
  }
  held.ranks[held.n++] = rank;
}
// Locks may be released in any order, so the newest match is taken out and the rest moved down: 2,
// 7, 14 without 7 becomes 2, 14.
void Released(LockRank rank) {
  for (int i = held.n - 1; i >= 0; i--) {
    if (held.ranks[i] == rank) {
      for (int j = i + 1; j < held.n; j++) held.ranks[j - 1] = held.ranks[j];
      held.n--;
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
