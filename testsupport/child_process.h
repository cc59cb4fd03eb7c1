// Runs a built program as a child process with pipes on its standard streams, for whole-program
// tests. Every wait is bounded; a child still running at the end is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {
struct ChildResult {
  bool exited = false;  // ended by exit (not by a signal or the time limit)
  int exitCode = -1;
  int signal = 0;         // the signal that ended it, if any
  bool timedOut = false;  // killed because it outlived the bound
  std::string out, err;
};

class ChildProcess {
 public:
  // Start runs path with args (without the program name). The environment is the test's own,
  // less the variables the programs of this tree read for their configuration (the server's, and
  // the command-line client's endpoints, tokens and session ids), plus env; it starts in cwd (the
  // test's own working folder when empty).
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& cwd = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // StdoutEnded: the child closed its standard output (or ended), and all of it has been read.
  bool StdoutEnded() const { return out_ < 0; }
  pid_t Pid() const { return pid_; }
  void WriteStdin(const std::string& data);
  void CloseStdin();
  // CloseStdout closes the test's end of the child's standard output: the child's next write
  // fails (EPIPE). What was read before stays in Stdout.
  void CloseStdout();
  void Signal(int sig);
  // WaitForStderr reads the child's output until its standard error contains text; false when
  // the bound passes or the child closes its streams first.
  bool WaitForStderr(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60));
  // WaitForStdout is WaitForStderr for the standard output.
  bool WaitForStdout(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60));
  // WaitForStdoutFrom is WaitForStdout for what the child wrote from offset from of its output on,
  // so that a text already seen earlier is waited for again.
  bool WaitForStdoutFrom(const std::string& text, size_t from,
                         std::chrono::seconds bound = std::chrono::seconds(60));
  // WaitForMoreStdout reads the child's output until its standard output grows past what was read
  // before the call; false when the bound passes or the child closes its streams first.
  bool WaitForMoreStdout(std::chrono::milliseconds bound);
  // Stdout is what the child has written to its standard output so far.
  const std::string& Stdout() const { return outText_; }
  // Stderr is what the child has written to its standard error so far.
  const std::string& Stderr() const { return errText_; }
  // Wait reads both output streams to their end and reaps the child, within the bound.
  ChildResult Wait(std::chrono::seconds bound = std::chrono::seconds(60));

 private:
  // pump reads whatever is available, waiting at most until deadline; false when both streams
  // have ended.
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int sent_ = 0;  // the last signal Signal sent
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outText_, errText_;
};

// Lines splits a program's output into its lines.
std::vector<std::string> Lines(const std::string& text);

// BinaryPath is the path of a program built by this build ($QUILLO_BUILD_DIR/bin/<name>).
std::string BinaryPath(const std::string& name);

// SanitizerRuntime is the path of the AddressSanitizer runtime this process runs with ("" for
// none): what a library preloaded into a sanitized program must follow in LD_PRELOAD.
std::string SanitizerRuntime();

}  // namespace testsupport
