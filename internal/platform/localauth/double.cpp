/*
 * Plays the owner's part from a script. Contexts made by the factory keep a plain pointer to one
 * ScriptedOwner and share its script, counters and list of open prompts under its mutex, so the
 * owner must outlive them. An evaluation either replies at once or parks its reply, which
 * Invalidate or Release may later take. Replies run after the mutex is released, so they can call
 * back into the owner or context.
 */
#include "internal/platform/localauth/double.h"

#include <algorithm>

namespace quarrix::platform::localauth {

class ScriptedContext final : public Context {
 public:
  explicit ScriptedContext(ScriptedOwner* owner) : owner_(owner) {}
  ~ScriptedContext() override { Forget(); }

  bool CanEvaluate() override {
    std::lock_guard lock(owner_->mu_);
    return owner_->available_;
  }

  void Evaluate(std::string, std::function<void(bool)> reply) override {
    ScriptedOwner::Outcome outcome;
    {
      std::lock_guard lock(owner_->mu_);
      outcome = owner_->script_.front();
      // The last outcome stays in place: {Fail, Succeed} fails the first prompt and passes all
      // later ones. It also means front() always has an element.
      if (owner_->script_.size() > 1) owner_->script_.pop_front();
      owner_->prompts_++;
      if (outcome == ScriptedOwner::Outcome::Hold ||
          outcome == ScriptedOwner::Outcome::NeverReply) {
        // A never-replying prompt ignores even its withdrawal.
        pending_ = std::make_shared<ScriptedOwner::Pending>(
            ScriptedOwner::Pending{std::move(reply), outcome == ScriptedOwner::Outcome::Hold});
        // Context and owner share the same entry, so whichever of Invalidate and Release comes
        // first takes the reply and the other finds none.
        owner_->open_.push_back(pending_);
      }
      // Signalled after the prompt is counted and listed, so a test woken from WaitPrompts already
      // sees a held prompt in Open.
      owner_->cv_.notify_all();
    }
    if (outcome == ScriptedOwner::Outcome::Succeed) reply(true);
    if (outcome == ScriptedOwner::Outcome::Fail || outcome == ScriptedOwner::Outcome::Cancel) {
      reply(false);
    }
  }

  void Invalidate() override {
    std::function<void(bool)> reply;
    {
      std::lock_guard lock(owner_->mu_);
      owner_->invalidations_++;
      if (pending_ && pending_->honours_invalidate) reply = std::move(pending_->reply);
      // A moved-from std::function has an unspecified value, so it is cleared explicitly; Open and
      // Release test it.
      if (pending_) pending_->reply = nullptr;
    }
    if (reply) reply(false);
    Forget();
  }

 private:
  void Forget() {
    std::lock_guard lock(owner_->mu_);
    if (!pending_) return;
    std::erase(owner_->open_, pending_);
    pending_.reset();
  }

  ScriptedOwner* owner_;
  std::shared_ptr<ScriptedOwner::Pending> pending_;
};

void ScriptedOwner::Script(std::deque<Outcome> outcomes) {
  std::lock_guard lock(mu_);
  // An empty list is ignored, since Evaluate reads the front without checking.
  if (!outcomes.empty()) script_ = std::move(outcomes);
}

void ScriptedOwner::SetAvailable(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

int ScriptedOwner::Prompts() const {
  std::lock_guard lock(mu_);
  return prompts_;
}

int ScriptedOwner::Open() const {
  std::lock_guard lock(mu_);
  // An answered entry stays listed until its context forgets it, so only those still holding a
  // reply count.
  return int(std::count_if(open_.begin(), open_.end(), [](auto& p) { return bool(p->reply); }));
}

int ScriptedOwner::Invalidations() const {
  std::lock_guard lock(mu_);
  return invalidations_;
}

void ScriptedOwner::WaitPrompts(int n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return prompts_ >= n; });
}

void ScriptedOwner::Release(bool ok) {
  std::vector<std::function<void(bool)>> replies;
  {
    std::lock_guard lock(mu_);
    for (auto& p : open_) {
      // A NeverReply prompt loses its reply here without running it, and no longer counts as open.
      if (p->honours_invalidate && p->reply) replies.push_back(std::move(p->reply));
      p->reply = nullptr;
    }
  }
  for (auto& r : replies) r(ok);
}

std::function<std::unique_ptr<Context>()> ScriptedOwner::Factory() {
  return [this]() -> std::unique_ptr<Context> { return std::make_unique<ScriptedContext>(this); };
}

}  // namespace quarrix::platform::localauth
