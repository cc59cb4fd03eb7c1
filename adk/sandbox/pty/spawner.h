// The lowest layer of starting a host command: Spawn starts a program as the leader of a process
// group of its own, with pipes for its output and, on request, its input, and returns the handle to
// wait for it, signal it and kill its whole process domain. No pseudo-terminal is allocated: the
// streams are plain pipes and Resize does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/pty/streams.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/signal.h"

namespace adk::sandbox::pty {

struct SpawnRequest {
  std::string Program;  // a name without "/" is looked up on the server's own PATH
  std::vector<std::string> Args;
  std::string Cwd;
  // Env is the child's whole environment; absent, the child inherits the server's.
  std::optional<std::map<std::string, std::string>> Env;
  std::string Arg0;  // the name the child sees as its first argument, when set
  bool TTY = false;  // not used here
  bool OpenStdin = false;
  // InheritStdin gives a child without an input pipe the server's own standard input instead of
  // the null device.
  bool InheritStdin = false;
  // MergeStderr gives the child one pipe for its output and its error stream, in the order they
  // were written; Stderr stays empty.
  bool MergeStderr = false;
  // StderrTo sends the error stream (when not merged) to a pipe of its own (Stderr), to the null
  // device or to the server's own error stream; Stderr stays empty but for a pipe.
  enum class ErrorStream { Pipe, Null, Inherit };
  ErrorStream StderrTo = ErrorStream::Pipe;
  uint16_t Cols = 0, Rows = 0;  // ignored
  // ExtraFiles are descriptors the child gets as 3, 4, ...; the caller keeps and closes its own.
  std::vector<int> ExtraFiles;
  // PidNamespace starts the child under a small init of its own as the first process of a new
  // pid namespace (with a user namespace around it when the server is not root), so that its
  // every descendant, one that left the process group too, ends with it: when the child exits,
  // when its domain is killed, and when the server ends, a kill -9 too. Where the system makes
  // no such namespace, or the init program (InitProgramName, installed beside the server) is not
  // there, the child starts without one. For what a user's command or a connector starts outside
  // the sandbox (the sandbox's wrapper makes a namespace of its own); the server's own helpers,
  // which leave nothing behind, go without. The init is a program of its own: it shares no memory
  // with the server, holds none of its descriptors, cannot be traced or have its memory written by
  // the command (it is undumpable, and the command has no CAP_SYS_PTRACE), and ends when the
  // server ends.
  bool PidNamespace = false;
  // ProgramFd, when not -1, is the program itself, opened once (O_PATH): the child is started from
  // it (execveat), never by Program's path, which only names it. Not with PidNamespace. The caller
  // keeps and closes it.
  int ProgramFd = -1;
  // LandlockRuleset, when not -1, is a Landlock ruleset the child enforces on itself, with no new
  // privileges, before it runs the program: the program and all it starts stay in that domain. The
  // caller keeps and closes it.
  int LandlockRuleset = -1;
};

// ExitError is the error of a child that did not exit with status 0: "exit status 3" or
// "signal: killed".
class ExitError : public base::ErrorValue {
 public:
  explicit ExitError(int waitStatus) : status_(waitStatus) {}
  int WaitStatus() const { return status_; }
  std::string Text() const override;
  std::string TypeName() const override { return "pty::ExitError"; }

 private:
  int status_;
};

// InitProgramName is the init of a PidNamespace start, a program installed beside the server's.
inline constexpr std::string_view InitProgramName = "quillo-process-init";

// ErrProcessDone: "os: process already finished".
extern const base::Error ErrProcessDone;

// SpawnedProcess is a started child. Its owner reads the output streams, writes the input and
// releases them with CloseStdin and CloseStreams. The operations are fields so that a sandbox layer
// can put its own around them.
class SpawnedProcess {
 public:
  int PID = 0;
  // Stdin is shared with the terminal responder, which answers queries on it.
  std::shared_ptr<WriteCloser> Stdin;  // only with OpenStdin; absent after CloseStdin
  std::unique_ptr<base::ReadCloser> Stdout;
  // StdoutReady is Stdout as the process loop reads it (Spawn's pipe, or a filter over it); null
  // for an output the loop cannot read. Whoever puts another stream in Stdout's place sets it too.
  ReadyReader* StdoutReady = nullptr;
  std::unique_ptr<base::ReadCloser> Stderr;
  std::function<void()> AbortOutput;  // called first by CloseStreams when set

  // Wait waits for the child once; later and concurrent calls return the same error. It returns the
  // context's error when the context ends first (the child keeps running).
  std::function<base::Error(const base::Context&)> Wait;
  // Kill sends SIGKILL to the child's process domain.
  std::function<base::Error()> Kill;
  // ExitCode is the exit status (-1 after a signal) once Wait has seen the end.
  std::function<std::optional<int>()> ExitCode;
  // Signal sends a signal to the child's process group, else to the child alone.
  std::function<base::Error(int)> Signal;
  std::function<base::Error(uint16_t cols, uint16_t rows)> Resize;
  // Exited fires once the child has been reaped, on the process loop that watches it (Spawn's
  // children all are); a handle made elsewhere fires it from its Wait, if at all.
  base::Signal Exited;
  // LoopWatched: Exited fires without anyone calling Wait.
  bool LoopWatched = false;

  // Descriptors is how many descriptors the server holds for the child: its streams and, for a
  // child the process loop watches, the process's own (its pidfd, until it is reaped).
  int64_t Descriptors() const;

  // CloseStdin closes the input once; later calls do nothing.
  base::Error CloseStdin();
  // CloseStreams calls AbortOutput, closes input, output and error, and clears them; it returns
  // the first failure.
  base::Error CloseStreams();

 private:
  mutable std::mutex stdinMu_;
  bool stdinClosed_ = false;
};

// Spawn starts req. A failed Spawn leaves no pipe end open and no child behind. The child is
// forked by the process loop (ProcessWatcher), which reaps it: it gets SIGKILL when the server
// ends, and its process group is killed by the loop's guard then. With PidNamespace, PID is the
// namespace's init, which leads the group the program and its pipelines run in: a signal to
// the group reaches them (the init takes none but SIGKILL, which ends the namespace), and the
// exit status is the program's.
base::Result<std::unique_ptr<SpawnedProcess>> Spawn(const SpawnRequest& req);

// LookPath finds an executable on the server's PATH as the command look-up does; a name holding
// "/" is checked as it stands.
base::Result<std::string> LookPath(const std::string& file);

namespace internal {
// KillDomain kills the process domain of a child that has not been reaped (see the .cpp).
base::Error KillDomain(int pid, bool reaped);
// RefuseUserNamespaceMapForTest(true) makes the next starts meet a system that makes a user
// namespace but refuses its map (they go on without one); false forgets what starts found out.
void RefuseUserNamespaceMapForTest(bool refuse);
}  // namespace internal

}  // namespace adk::sandbox::pty
