// The rules of a Permission record.
#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/ipaddr.h"
#include "internal/state/state.h"

namespace quarrix::state {

namespace {

// The limits are inclusive: 16 roots pass and 17 are refused.
constexpr size_t kMaxFileRoots = 16;
constexpr size_t kMaxTCPTargets = 64;
constexpr size_t kMaxPrivilegedActions = 16;
constexpr std::string_view kWindowsSystemAccount = "NT AUTHORITY\\SYSTEM";

// Compares ASCII ranges directly, so the answer does not depend on the locale.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A root must already be in its cleaned form: "/data/" and "/a/../b" are refused, so a directory
// has one spelling here. The bare "/" is refused as well.
bool ValidFileRoot(const std::string& root, const std::string* previous) {
  return !root.empty() && root.size() <= 4096 && root[0] == '/' && root != "/" &&
         base::CleanPath(root) == root && (previous == nullptr || *previous != root);
}

// An IP address and port, written exactly in the standard form, so that a
// grant matches the one text a connection to it produces.
bool ValidTCPTarget(const std::string& target, const std::string* previous) {
  if (HasLineBreak(target) || (previous != nullptr && *previous == target)) return false;
  auto parsed = base::ParseIPPort(target);
  // Parsing alone is not enough: "[0:0::1]:22" would print as "[::1]:22", which differs from the
  // text given.
  return parsed && parsed->port != 0 && parsed->String() == target;
}

bool ValidPrivilegedAction(const std::string& action, const std::string* previous) {
  return !action.empty() && action.size() <= 64 && !HasLineBreak(action) &&
         (previous == nullptr || *previous != action);
}

// Hands each entry its predecessor, or null for the first. Comparing neighbours finds every
// duplicate only in a sorted list.
template <class Check>
bool AllValid(const std::vector<std::string>& list, Check check) {
  for (size_t i = 0; i < list.size(); i++) {
    if (!check(list[i], i > 0 ? &list[i - 1] : nullptr)) return false;
  }
  return true;
}

}  // namespace

bool ValidOwnerAccount(std::string_view a) {
  // Compared first and exactly, since the space and backslash would fail the rules below.
  if (a == kWindowsSystemAccount) return true;
  if (a.empty() || a.size() > 32) return false;
  if (!IsLetter(a[0]) && a[0] != '_') return false;
  return std::all_of(a.begin() + 1, a.end(), [](char c) {
    return IsLetter(c) || IsDigit(c) || c == '_' || c == '-' || c == '.';
  });
}

// An empty owner is allowed. The first rule broken decides the error.
base::Status ValidatePermissions(const Permission& p) {
  if (!p.OwnerAccount.empty() && !ValidOwnerAccount(p.OwnerAccount)) {
    return base::Error("invalid native Owner account");
  }
  if (p.FileRoots.size() > kMaxFileRoots || p.TCPTargets.size() > kMaxTCPTargets ||
      p.PrivilegedActions.size() > kMaxPrivilegedActions) {
    return base::Error("permission list exceeds limit");
  }
  for (const auto* list : {&p.FileRoots, &p.TCPTargets, &p.PrivilegedActions}) {
    // Must come before the checks of single entries, which rely on equal entries being adjacent.
    // Equal neighbours count as sorted, so duplicates are left to those checks.
    if (!std::is_sorted(list->begin(), list->end())) {
      return base::Error("permission lists must be sorted");
    }
  }
  if (!AllValid(p.FileRoots, ValidFileRoot)) return base::Error("invalid file transfer root");
  if (!AllValid(p.TCPTargets, ValidTCPTarget)) return base::Error("invalid exact TCP target");
  if (!AllValid(p.PrivilegedActions, ValidPrivilegedAction)) {
    return base::Error("invalid privileged action permission");
  }
  return base::Ok();
}

}  // namespace quarrix::state
