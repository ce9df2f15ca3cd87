// The test SFTP server as an sshd subsystem:
//   quarrix-test-sftp-server FAULT_FILE
// serves on its standard input and output; FAULT_FILE (read at start, may
// be missing) names the fault, as "more-data:5".
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "testing/services/sftp_server.h"

namespace {

class FdIO final : public quarrix::base::Reader, public quarrix::base::Writer {
 public:
  quarrix::base::Result<size_t> Read(quarrix::base::MutableByteView buf) override {
    for (;;) {
      const ssize_t n = ::read(0, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return quarrix::base::ErrnoError(errno);
      if (n == 0) return quarrix::base::ErrEOF;
      return static_cast<size_t>(n);
    }
  }
  quarrix::base::Result<size_t> Write(quarrix::base::ByteView buf) override {
    for (;;) {
      const ssize_t n = ::write(1, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return quarrix::base::ErrnoError(errno);
      return static_cast<size_t>(n);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  if (argc > 1) {
    std::ifstream f(argv[1]);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  const auto plan = quarrix::testing::ParseSftpFault(text);
  if (!plan) return 2;
  FdIO io;
  quarrix::testing::ServeSftp(io, io, *plan);
  return 0;
}
