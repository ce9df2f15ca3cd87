// quarrix-test-enrollmailbox --root DIR [--port N] [--ca-out FILE]
// Serves the enrollment mailbox stand-in until standard input ends; prints
// its base URL once it listens.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/base/files.h"
#include "testing/enrollmailbox/enrollmailbox.h"

int main(int argc, char** argv) {
  using namespace quarrix;
  testing::EnrollMailboxOptions opts;
  std::string ca_out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--root") {
      opts.root = value;
    } else if (flag == "--port") {
      opts.port = static_cast<uint16_t>(std::stoi(value));
    } else if (flag == "--ca-out") {
      ca_out = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  // A missing --root is refused in Start and ends with 1, while an unknown flag ends with 2.
  auto box = testing::EnrollMailbox::Start(opts);
  if (!box) {
    std::fprintf(stderr, "%s\n", box.error().Message().c_str());
    return 1;
  }
  // Written before the URL is printed, so whoever waits for that line finds the certificate in
  // place.
  if (!ca_out.empty()) {
    if (auto st = base::WriteFileAtomic(ca_out, base::AsBytes((*box)->CAPEM()), {.mode = 0644});
        !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  std::printf("%s\n", (*box)->URL().c_str());
  // Standard output to a pipe is buffered in full, and the reader would wait for the line until
  // exit.
  std::fflush(stdout);
  char buf[256];
  // Input is thrown away; the loop ends when the parent closes its end or exits.
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  (*box)->Stop();
  return 0;
}
