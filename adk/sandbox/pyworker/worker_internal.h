// The pieces of a worker that its request, start-up and lifecycle code share.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <stop_token>
#include <thread>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pty/watcher.h"
#include "adk/sandbox/pyworker/worker.h"
#include "base/io.h"
#include "base/json_box.h"

namespace adk::sandbox::pyworker::internal {

// lineReader reads lines of a stream that another task may close under it. Without a limit a
// line is returned whole however long it is; with one, a longer line comes back in pieces of the
// limit, so that the stream keeps being drained, or, when tooLong is given, ends the reading with
// that error.
class lineReader {
 public:
  lineReader(std::shared_ptr<base::ReadCloser> r, size_t bufSize, size_t maxLine = 0, base::Error tooLong = {});
  // ReadLine returns the next line with its line feed (the last one may lack it), or the read error
  // (base::ErrEOF at the end).
  base::Result<std::string> ReadLine();
  base::Error Close() { return r_ ? r_->Close() : base::Error(); }

 private:
  std::mutex mu_;  // one reader at a time
  std::shared_ptr<base::ReadCloser> r_;
  std::string buf_;
  size_t pos_ = 0;
  size_t bufSize_;
  size_t maxLine_;
  base::Error tooLong_;
  base::Error err_;
};

// pythonProcess is one spawned worker process; kill, wait and the closing of its pipes each happen
// once, whoever asks.
class pythonProcess {
 public:
  explicit pythonProcess(std::unique_ptr<pty::SpawnedProcess> p);
  ~pythonProcess();
  int PID() const;
  bool hasRuntime() const { return rt_ != nullptr; }
  std::shared_ptr<pty::WriteCloser> stdinWriter() const;
  // signal delivers sig to the process group; false when it could not.
  bool signal(int sig);
  base::Error kill();
  // wait waits for the process, closes its pipes, then kills what is left of its domain.
  base::Error wait();
  void closeStreams();
  base::Error killAndWait();
  // pumpStderr hands the worker's standard error to onLine line by line (without the line feed;
  // a line longer than kStderrMaxLine comes in pieces), read on the process loop rather than by a
  // thread of its own; onEnd runs once the stream has ended or the streams were closed. At most
  // one pump per process: a second call only runs its onEnd.
  void pumpStderr(std::function<void(std::string)> onLine, std::function<void()> onEnd);

  std::shared_ptr<lineReader> out;

 private:
  void stopPump();

  std::unique_ptr<pty::SpawnedProcess> rt_;
  std::mutex pumpMu_;  // guards errPump_ and pumpClosed_
  std::unique_ptr<pty::StreamPump> errPump_;
  bool pumpClosed_ = false;
  std::once_flag waitOnce_, killOnce_, streamsOnce_;
  base::Error waitErr_, killErr_;
};

// requestWait is what one request's loop waits on: the reply (or failure), the time-out timer and
// the permission questions its reader hands over.
struct permissionEvent {
  base::json::Box<Json> message;
  bool started = false;                 // the loop paused the request clock
  std::optional<base::Duration> done;   // how long the question took
};
struct requestResult {
  std::optional<base::json::Box<Json>> val;
  base::Error err;
};
struct requestWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<requestResult> result;
  std::deque<std::shared_ptr<permissionEvent>> permissions;
  uint64_t timerGen = 0;
  bool timerFired = false;
  bool graceFired = false;

  void notify() {
    std::lock_guard g(mu);
    cv.notify_all();
  }
  // post keeps the first result only.
  void post(requestResult r) {
    std::lock_guard g(mu);
    if (!result) result = std::move(r);
    cv.notify_all();
  }
};

// idOf is a message's id as an integer; 0 when it is missing or not a number.
int64_t idOf(const Json& m);
// goText writes a decoded value as the peers' default formatting does (map[k:v ...]).
std::string goText(const Json& v);
// parseLine decodes a trimmed line as a JSON object; nothing for anything else.
std::optional<Json> parseObject(std::string_view line);

// A read of a pipe returns at most what the pipe holds (64 KiB unless made larger): a larger
// buffer only stays resident for as long as the worker lives.
inline constexpr size_t kStdoutBuffer = 64 << 10;
inline constexpr size_t kStderrMaxLine = 64 * 1024;

}  // namespace adk::sandbox::pyworker::internal
