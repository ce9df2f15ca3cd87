// Stands in for a terminal emulator and for a command-line program in
// tests. Each run appends its argv (argv[0] included) as one JSON array line
// to $QUARRIX_RECORDER_LOG. Run as "<name> -e program args...", it starts
// program in a new session of the private tmux server at
// $QUARRIX_RECORDER_TMUX (configuration $QUARRIX_RECORDER_TMUX_CONF), so
// the test can read the window with capture-pane. $QUARRIX_RECORDER_EXIT
// makes it fail with that status instead.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/json.h"

int main(int argc, char** argv) {
  std::string line = "[";
  for (int i = 0; i < argc; i++) {
    if (i > 0) line += ",";
    quarrix::base::AppendJSONString(line, argv[i]);
  }
  line += "]\n";
  if (const char* log = std::getenv("QUARRIX_RECORDER_LOG")) {
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return 70;
    }
    ::close(fd);
  }
  if (const char* code = std::getenv("QUARRIX_RECORDER_EXIT")) return std::atoi(code);
  if (argc < 3 || std::string(argv[1]) != "-e") return 0;
  const char* sock = std::getenv("QUARRIX_RECORDER_TMUX");
  if (sock == nullptr) return 71;
  const char* conf = std::getenv("QUARRIX_RECORDER_TMUX_CONF");
  std::vector<std::string> args = {"tmux", "-S", sock, "-f", conf ? conf : "/dev/null",
                                   "new-session", "-d", "-x", "200", "-y", "50"};
  for (int i = 2; i < argc; i++) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execvp("tmux", cargs.data());
  return 72;
}
