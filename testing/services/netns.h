// Network namespaces that a test makes for itself, joined by veth pairs with
// private or documentation addresses, so that peer-to-peer paths, NAT and a
// real STUN server run without a packet leaving the test's own namespaces.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarrix::testing {

class NetnsLab {
 public:
  // Fails (and the caller skips) where namespaces cannot be made.
  static base::Result<std::unique_ptr<NetnsLab>> Make();
  // Stops every process started here and deletes every namespace.
  ~NetnsLab();

  // A new namespace with its loopback up; the result is its full name.
  base::Result<std::string> Add(std::string_view short_name);
  // A veth pair between two namespaces, with an address ("10.0.0.1/24") on each end.
  base::Status Link(const std::string& ns_a, const std::string& addr_a, const std::string& ns_b,
                    const std::string& addr_b);
  // Runs argv inside ns to completion; its output is in the error.
  base::Status Exec(const std::string& ns, const std::vector<std::string>& argv);
  // Starts argv inside ns in the background; stopped by the destructor.
  base::Status Start(const std::string& ns, const std::vector<std::string>& argv);
  // Makes ns a masquerading router: forwarding on, and traffic leaving its
  // interface towards `outside_addr`'s link rewritten to that address.
  base::Status Masquerade(const std::string& ns, const std::string& outside_cidr);

  // Moves the calling thread into ns; threads it starts later inherit it.
  static base::Status Enter(const std::string& ns);

 private:
  NetnsLab() = default;
  std::string prefix_;
  std::vector<std::string> namespaces_;
  std::vector<pid_t> processes_;
  int links_ = 0;
  std::string log_;
};

}  // namespace quarrix::testing
