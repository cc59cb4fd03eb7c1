// ScriptProcess is a helper program of the tests (a python3 script) with pipes to its standard
// input and output: it ends when its input closes, which the destructor does, killing it when it
// has not ended within kWaitBound. Test code only; the peers of testsupport are built on it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport::internal {

class ScriptProcess {
 public:
  ScriptProcess() = default;
  ~ScriptProcess();
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  // Start runs args (args[0] is the program's path); false when it could not be started.
  bool Start(std::vector<std::string> args);
  // ReadLine waits (kWaitBound at most) for the next line of its output; false when none comes.
  bool ReadLine(std::string* line);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace testsupport::internal
