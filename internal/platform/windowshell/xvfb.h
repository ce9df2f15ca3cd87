// Tests only: a private X server that the test program starts and stops,
// never the user's display.
#pragma once

#include <sys/types.h>

namespace quarrix::platform::windowshell {

// Starts the server, waits until it accepts clients and points this
// process's display at it; its process id, or -1 (with a message on
// standard error) when it did not start. It ends with this process.
pid_t StartXvfb();
void StopXvfb(pid_t pid);

}  // namespace quarrix::platform::windowshell
