// What an inline Python program starts, read by Python's own parser: PythonReader is the seam the
// command lister asks for each program a line hands python (python3 -c TEXT, a here-document fed
// to python3 -, ...); PythonAstWorker is the one the server uses, a python3 that only parses
// (its ast module), confined (no writes, no network, bounded memory and time), kept running and
// asked again for every program. The server's assembly owns its one worker and hands it to the
// checker of each session's bash tool. Where none is handed, or it cannot answer, the lister
// reads the program with its own reader, which asks where it is unsure.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace adk::sandbox::pty {
class SpawnedProcess;
}

namespace adk::extagent::toolpack::bash {

// PythonCall is a call of a Python program that starts a process: its argument list when the
// call gives one of string literals (Argv), the command line it hands a shell (Shell), or neither
// (Dynamic: what it runs is known only as the program runs).
// Its record is also the worker's answer for each call.
struct PythonCall {
  std::vector<std::string> Argv;
  std::optional<std::string> Shell;
  bool Dynamic = false;
  static constexpr std::string_view kRecordName = "PythonCall";
  static constexpr std::string_view kRecordPackage = "bash";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("argv", s.Argv);
    v("shell", s.Shell);
    v("dynamic", s.Dynamic);
  }
};
// PythonReading is what a program starts; Opaque: it may start a process in a way not read.
struct PythonReading {
  std::vector<PythonCall> Calls;
  bool Opaque = false;
};

class PythonReader {
 public:
  virtual ~PythonReader() = default;
  // Read answers what source starts, or nothing when this reader cannot tell (the program is not
  // Python this reader parses, the reader is not there or too slow).
  virtual std::optional<PythonReading> Read(const base::Context& ctx, std::string_view source) = 0;
};
using PythonReaderPtr = std::shared_ptr<PythonReader>;

struct PythonAstWorkerOptions {
  // Python is the interpreter, by absolute path outside every place a command may write.
  std::string Python = "/usr/bin/python3";
  // AnswerLimit bounds each answer (the caller's nearer deadline wins): a worker that does not
  // answer by then is ended, and the next program starts another.
  base::Duration AnswerLimit = std::chrono::seconds(2);
};

// PythonAstWorker starts its process on the first program it is asked about and keeps it; one
// that ended, crashed or was too slow is started again by the next. Where the process cannot be
// confined (the kernel offers no Landlock that handles writes and the network) or not started at
// all, it answers nothing, from then on. Programs are read one at a time.
class PythonAstWorker final : public PythonReader {
 public:
  explicit PythonAstWorker(PythonAstWorkerOptions opts = {});
  ~PythonAstWorker() override;
  PythonAstWorker(const PythonAstWorker&) = delete;
  PythonAstWorker& operator=(const PythonAstWorker&) = delete;

  std::optional<PythonReading> Read(const base::Context& ctx, std::string_view source) override;
  // PID is the running worker's process id, 0 when none runs.
  int PID();

 private:
  bool startLocked();
  void stopLocked();

  PythonAstWorkerOptions opts_;
  std::mutex mu_;
  std::unique_ptr<sandbox::pty::SpawnedProcess> proc_;
  int channel_ = -1;  // our end of the socket pair; -1 when no worker runs
  std::string pending_;  // bytes read past the last answer
  bool unavailable_ = false;
  int failures_ = 0;  // answers missed in a row
  static constexpr int kMaxFailures = 3;
};

}  // namespace adk::extagent::toolpack::bash
