// Mutexes that know their place in the application's lock order. Checked
// builds (sanitizers) abort when a thread waits for a lock ranked at or
// below one it already holds; tried locks never wait, so they may be taken
// out of order, but what is taken after them is still checked.
#pragma once

#include <mutex>

namespace quarrix::desktop {

enum class LockRank : int {
  kAccess = 1,  // Access's own lock, held through Unlock
  kUpdate = 2,
  kUpdateActivity = 3,
  kOnboarding = 4,  // only ever tried where anything else is held
  kTransfer = 5,    // only ever tried
  kSave = 6,        // one settings save at a time; the two above are tried inside it
  kWorkspaceFile = 7,  // a device's file lock, taken before the main lock
  // Conversation history takes its lock, then the conversations', then the
  // history key's, then the main lock; the conversation start reads
  // configuration under the conversations' lock.
  kAIHistory = 8,
  kAI = 9,
  // Saved fleet task files: a write takes the history key's lock and the
  // main lock inside it.
  kTaskHistory = 10,
  kHistoryKey = 11,
  // The operations account: its file and secret are read with the main
  // lock taken briefly inside it; never held with kOnboarding.
  kAccount = 12,
  // The outside-AI Manager's own lock (in its package, unranked here) sits
  // after kUpdateActivity and before kMain: its Enabled hook copies the
  // configuration under the main lock, so nothing calls the Manager with
  // the main lock held.
  kSnapshot = 13,  // the host snapshot cache; its path is read under the main lock
  kMain = 14,
  kExternalAI = 15,  // held alone
  kTraffic = 16,     // held alone
};

class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  LockRank rank() const { return rank_; }

 private:
  std::mutex mu_;
  LockRank rank_;
};

// True in builds that check the order.
bool LockOrderChecked();

}  // namespace quarrix::desktop
