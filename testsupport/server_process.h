// What the launchers of real local servers (etcd, dovecot) share: finding the program, a free
// loopback port, starting the server as a child that dies with the thread that started it, and
// stopping it by its pid. Test code only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport::internal {

// FindProgram is the executable name on PATH, else in one of alsoIn; "" when there is none.
std::string FindProgram(const std::string& name, const std::vector<std::string>& alsoIn = {});
// FreeLoopbackPort asks the kernel for an unused port of 127.0.0.1; 0 when it cannot. Another
// process may take it before the server binds it: launchers try again with new ports.
int FreeLoopbackPort();
// CanConnect reports whether a TCP connection to 127.0.0.1:port is accepted.
bool CanConnect(int port);
// SpawnServer starts args (args[0] is the program's path) with standard input from /dev/null and
// its output appended to logFile. The child is killed when the starting thread ends, so a crashed
// test leaves no server behind. -1 when it could not be started.
pid_t SpawnServer(const std::vector<std::string>& args, const std::string& logFile);
// Reaped reports whether the child has ended (and reaps it).
bool Reaped(pid_t pid);
// StopServer ends the child: SIGTERM, then SIGKILL when it has not ended within 10 seconds.
void StopServer(pid_t pid);

}  // namespace testsupport::internal
