// An in-memory keyring for tests: items by service and account, plus a way
// to plant any password text and to make the next calls fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/secretservice/keyring.h"

namespace quarrix::platform::secretservice {

// Every public method takes the mutex, so a test may share one keyring between threads. Failures
// set by the hooks are tested before the items are looked at.
class FakeKeyring final : public Keyring {
 public:
  base::Result<std::string> Lookup(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    // The error stays set, so each later call returns it too, whether or not the item exists.
    if (fail_) return *fail_;
    auto it = items_.find(Key(service, account));
    if (it == items_.end()) return ErrNotFound;
    return it->second;
  }
  base::Status Store(std::string_view service, std::string_view account,
                     std::string_view text) override {
    std::lock_guard lock(mu_);
    // Tested first, so it wins over the general failure when both are set; Lookup and Delete do
    // not look at it.
    if (fail_store_) return *fail_store_;
    if (fail_) return *fail_;
    // try_emplace leaves an existing entry untouched, which keeps the rule that Store never
    // replaces an item.
    if (!items_.try_emplace(Key(service, account), text).second) return ErrExists;
    // Reached only after an insertion: duplicates and forced failures are not counted.
    stores_++;
    return base::Ok();
  }
  base::Status Delete(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    if (fail_) return *fail_;
    // erase returns how many entries went, here 0 or 1.
    if (items_.erase(Key(service, account)) == 0) return ErrNotFound;
    return base::Ok();
  }

  // Test hooks.
  void Plant(std::string_view service, std::string_view account, std::string_view text) {
    std::lock_guard lock(mu_);
    // Overwrites an existing text, and neither the forced failures nor the store count apply.
    items_[Key(service, account)] = std::string(text);
  }
  // Ignores the forced failures, so a test can inspect what is held even after FailAll.
  std::optional<std::string> Text(std::string_view service, std::string_view account) {
    std::lock_guard lock(mu_);
    auto it = items_.find(Key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void FailAll(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  void FailStore(base::Error err) {
    std::lock_guard lock(mu_);
    fail_store_ = std::move(err);
  }
  int Stores() {
    std::lock_guard lock(mu_);
    return stores_;
  }

 private:
  // A pair keeps the two parts apart: "a" with "bc" and "ab" with "c" would collide if simply
  // joined.
  static std::pair<std::string, std::string> Key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<base::Error> fail_;
  std::optional<base::Error> fail_store_;
  int stores_ = 0;
};

}  // namespace quarrix::platform::secretservice
