// ProcessWatcher is the server's one loop over its child processes: an epoll set holding the
// pidfd of every child Spawn starts and the output pipes their owners hand it, served by one
// thread ("proc-watcher") that lives as long as the process. The loop reaps children and tells
// their owners of the exit; it reads pipes and hands their bytes to the owner's callback; it
// forks every child itself, so that the child's parent-death signal (which fires when the thread
// that forked it ends) fires only when the server ends. A guard process, forked once, kills the
// process group of every child still running when the server goes, also after a kill -9.
//
// Callbacks run on the loop thread: they must be short and never wait for another callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace adk::sandbox::pty {

class ReadyReader;

class ProcessWatcher {
 public:
  using Handle = uint64_t;

  // Default is the process's watcher; its thread starts at the first call.
  static ProcessWatcher& Default();

  // Watch calls fn on the loop whenever fd is readable, its writer is gone or it failed, until fn
  // answers false. The caller keeps fd open until Unwatch has returned (or fn said false). 0: fd
  // cannot be watched (not a pipe, socket or pidfd).
  // after, when given, runs once the watch has ended for good (fd is then out of the set and may
  // be closed), on the loop or in the Unwatch that ended it.
  Handle Watch(int fd, std::function<bool()> fn, std::function<void()> after = {});
  // Interest is what a watch waits for. Read is what Watch starts with; Write calls fn when fd
  // takes more to write (or failed); None takes fd out of the set while the watch lives on, so
  // that an end or a failure nobody waits for now (a socket whose peer hung up, read to its end)
  // does not wake the loop again and again.
  enum class Interest : uint8_t { None, Read, Write, ReadWrite };
  // Want sets what h waits for from now on; false when h is no live watch or the set refused fd.
  // A call made before fn's next run counts for it; one already taken from the set may still run
  // once.
  bool Want(Handle h, Interest interest);
  // Unwatch stops the watch: once it returns fn is not running and never runs again. Called from
  // fn itself it only marks the watch ended.
  void Unwatch(Handle h);
  // Run runs fn on the loop thread and waits for it; on the loop itself it runs fn at once.
  void Run(const std::function<void()>& fn);
  bool OnLoop() const;

  // Guard and Unguard add and remove a process group that the guard process kills when the
  // server ends; Spawn guards every child it starts until it is reaped.
  void Guard(int pgid);
  void Unguard(int pgid);
  // GuardedGroups: the groups guarded now; for diagnostics and tests.
  size_t GuardedGroups() const;

  struct Impl;

 private:
  ProcessWatcher();
  std::unique_ptr<Impl> impl_;
};

// StreamPump reads the output streams of one child on the process loop: each chunk goes to
// onData with the index of its stream, and onEnd runs once, on the loop or in Stop, when every
// stream has ended (end of file, a read error) or the pump was stopped. A stream the loop cannot
// read (no ReadyReader: not a pipe of Spawn's nor a filter over one) is read by a task of its own
// instead.
class StreamPump {
 public:
  using DataFunc = std::function<void(size_t stream, std::string_view data)>;
  StreamPump(std::vector<base::Reader*> streams, DataFunc onData, std::function<void()> onEnd);
  ~StreamPump();
  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;

  // Stop ends the reads that are still watched; onEnd has run when it returns (once, ever). A
  // stream read by a task of its own ends when its owner closes it.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

struct SpawnRequest;
class SpawnedProcess;

// CaptureOptions bound what RunCaptured keeps of each stream; what goes past is dropped, the
// child still read to its end so that it never blocks on a full pipe.
struct CaptureOptions {
  size_t MaxStdout = size_t{16} << 20;
  size_t MaxStderr = size_t{1} << 20;
};

struct CapturedRun {
  std::string Stdout;
  std::string Stderr;
  // Err is the child's exit error (an ExitError for a status other than 0) or a wait failure;
  // when the context ends first the child's process domain is killed and Err tells that end
  // ("signal: killed"), or is the context's error for a child that exited all the same.
  base::Error Err;
  std::optional<int> ExitCode;
  int PID = 0;
};

// Capture reads p's output and error to their ends on the process loop and waits for p's exit,
// without a thread of its own; p's streams are closed when it returns.
CapturedRun Capture(const base::Context& ctx, SpawnedProcess& p, CaptureOptions opts = {});
// RunCaptured starts req and captures it; only a failed start is an error.
base::Result<CapturedRun> RunCaptured(const base::Context& ctx, const SpawnRequest& req,
                                      CaptureOptions opts = {});

}  // namespace adk::sandbox::pty
