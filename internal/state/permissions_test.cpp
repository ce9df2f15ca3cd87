/*
 * Runs ValidatePermissions over a table of records and compares the whole error text. Each list or
 * owner helper fills one field and leaves the rest empty, which is valid, so a refusal can be
 * traced to that field. Numbered and Ports build sorted lists of a given length for the cases on
 * either side of a limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/state/state.h"

namespace quarrix::state {
namespace {

using List = std::vector<std::string>;

struct Case {
  Permission p;
  std::string error;  // empty: valid
};

// Takes the account as it is, so invalid ones can be built too.
Permission Owner(std::string a) {
  Permission p;
  p.OwnerAccount = std::move(a);
  return p;
}
Permission Roots(List l) {
  Permission p;
  p.FileRoots = std::move(l);
  return p;
}
Permission Targets(List l) {
  Permission p;
  p.TCPTargets = std::move(l);
  return p;
}
Permission Actions(List l) {
  Permission p;
  p.PrivilegedActions = std::move(l);
  return p;
}
// Sets switches only; with no owner and empty lists there is nothing for the validator to refuse.
Permission Flags() {
  Permission p;
  p.Diagnostic = p.Shell = true;
  return p;
}

// Zero padding keeps text order equal to number order. Without it "/r10" would sort before "/r2",
// and the list of 16 would fail for its order instead of passing.
List Numbered(std::string_view prefix, int n) {
  List out;
  for (int i = 0; i < n; i++) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d", i);
    out.push_back(std::string(prefix) + buf);
  }
  return out;
}

// Counting from 1000 keeps the ports at four digits, so the list is sorted as text: 64 entries run
// from 1000 to 1063.
List Ports(int n) {
  List out;
  for (int i = 0; i < n; i++) out.push_back("10.0.0.1:" + std::to_string(1000 + i));
  return out;
}

TEST(ValidatePermissions, Table) {
  const std::string owner = "invalid native Owner account";
  const std::string limit = "permission list exceeds limit";
  const std::string sorted = "permission lists must be sorted";
  const std::string root = "invalid file transfer root";
  const std::string target = "invalid exact TCP target";
  const std::string action = "invalid privileged action permission";
  // Entries in the order cases are valid by themselves, so only their order can be refused. The
  // long roots count the slash: 1 + 4095 is the 4096 allowed. Repeated entries expect the error of
  // their own list, not the one about sorting, because equal neighbours pass the order check.
  const Case cases[] = {
      {Flags(), ""},
      // Owner accounts.
      {Owner("NT AUTHORITY\\SYSTEM"), ""},
      {Owner("_svc"), ""},
      {Owner("a.b-1"), ""},
      {Owner(std::string(32, 'u')), ""},
      {Owner("9user"), owner},
      {Owner("-x"), owner},
      {Owner(std::string(33, 'u')), owner},
      {Owner("nt authority\\system"), owner},
      {Owner("us er"), owner},
      // Limits, then order.
      {Roots(Numbered("/r", 16)), ""},
      {Roots(Numbered("/r", 17)), limit},
      {Targets(Ports(64)), ""},
      {Targets(Ports(65)), limit},
      {Actions(Numbered("a", 16)), ""},
      {Actions(Numbered("a", 17)), limit},
      {Roots({"/b", "/a"}), sorted},
      {Targets({"127.0.0.2:22", "127.0.0.1:22"}), sorted},
      {Actions({"b", "a"}), sorted},
      // File roots.
      {Roots({"/a", "/a/b", "/srv"}), ""},
      {Roots({"/"}), root},
      {Roots({"/data/"}), root},
      {Roots({"/a/../b"}), root},
      {Roots({"/a/./b"}), root},
      {Roots({"//a"}), root},
      {Roots({"data"}), root},
      {Roots({""}), root},
      {Roots({"/" + std::string(4095, 'x')}), ""},
      {Roots({"/" + std::string(4096, 'x')}), root},
      {Roots({"/a", "/a"}), root},
      // TCP targets.
      {Targets({"127.0.0.1:22", "[::1]:22"}), ""},
      {Targets({"[fe80::1%en0]:5900"}), ""},
      {Targets({"[::ffff:10.0.0.1]:80"}), ""},
      {Targets({"[2001:db8::1:0:0:1]:443"}), ""},
      {Targets({"10.0.0.1:65535"}), ""},
      {Targets({"localhost:22"}), target},
      {Targets({"127.0.0.1:0"}), target},
      {Targets({"127.0.0.1:65536"}), target},
      {Targets({"127.0.0.1:022"}), target},
      {Targets({"127.0.0.1"}), target},
      {Targets({"127.000.0.1:22"}), target},
      {Targets({"[0:0::1]:22"}), target},
      {Targets({"[::FFFF:10.0.0.1]:80"}), target},
      {Targets({"[2001:db8:0:0:1:0:0:1]:443"}), target},
      {Targets({"::1:22"}), target},
      {Targets({"[127.0.0.1]:22"}), target},
      {Targets({"127.0.0.1%eth0:22"}), target},
      {Targets({"[fe80::1%]:22"}), target},
      {Targets({"[fe80::1%a\nb]:22"}), target},
      {Targets({"127.0.0.1:22", "127.0.0.1:22"}), target},
      // Privileged actions.
      {Actions({std::string(64, 'a')}), ""},
      {Actions({std::string(65, 'a')}), action},
      {Actions({""}), action},
      {Actions({"restart\n"}), action},
      {Actions({"re\rstart"}), action},
      {Actions({"restart", "restart"}), action},
  };
  for (const auto& c : cases) {
    auto st = ValidatePermissions(c.p);
    // The table has no case names, so the record's own contents label a failure. Entries are cut
    // to 40 characters to keep the 4096-byte roots out of the output.
    std::string what = c.p.OwnerAccount;
    for (const auto* l : {&c.p.FileRoots, &c.p.TCPTargets, &c.p.PrivilegedActions}) {
      for (const auto& s : *l) what += " " + s.substr(0, 40);
    }
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << what << ": " << st.error().Message();
    } else {
      // An ASSERT, because the next line reads the error and needs one to be there.
      ASSERT_FALSE(st) << what;
      EXPECT_EQ(st.error().Message(), c.error) << what;
    }
  }
}

}  // namespace
}  // namespace quarrix::state
