// The pieces of a worker that its request, start-up and lifecycle code share.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pty/watcher.h"
#include "adk/sandbox/pyworker/worker.h"
#include "base/io.h"
#include "base/kept_descriptors.h"

namespace adk::sandbox::pyworker::internal {

// lineAssembler puts a stream's lines together from chunks of any size as they come. Without a
// limit a line is given whole however long it is; with one, a longer line comes in pieces of the
// limit, so that the stream keeps being drained, or, when tooLong is given, ends the assembly with
// that error.
class lineAssembler {
 public:
  explicit lineAssembler(size_t maxLine = 0, base::Error tooLong = {});
  // Feed adds a chunk: each line it completes goes to out with its line feed. Once a line has
  // grown past the limit with tooLong given, what is held goes and Feed answers tooLong, then and
  // on every later call.
  base::Error Feed(std::string_view chunk, std::deque<std::string>& out);
  // Finish is the stream's end: a last line without its line feed goes to out.
  void Finish(std::deque<std::string>& out);

 private:
  std::string partial_;
  size_t maxLine_;
  base::Error tooLong_;
  base::Error err_;
};

// replyReader is a worker's standard output, read on the process loop: the pipe is non-blocking,
// its lines are put together as the loop reads them, and whoever waits for them is woken. It reads
// only while someone listens and every line read so far has been taken, so a listener that is busy
// with a line (a permission question the user has not answered) holds the worker back as a full
// pipe would, and the lines of a worker nobody waits for stay where they are for the next request.
class replyReader {
 public:
  // stream is the output, ready the same stream as the loop reads it (null: it cannot be, and the
  // first Take answers so).
  replyReader(std::unique_ptr<base::ReadCloser> stream, pty::ReadyReader* ready, size_t maxLine,
              base::Error tooLong);
  ~replyReader();
  replyReader(const replyReader&) = delete;
  replyReader& operator=(const replyReader&) = delete;

  // Listen makes wake the one function told (on the loop, or in Listen itself) whenever a line or
  // the end is there to take; null stops the listening and the reading.
  void Listen(std::function<void()> wake);
  // Ready: Take has something to give.
  bool Ready();
  // Take gives the next line (with its line feed; the last one may lack it), or the reason the
  // stream ended (base::ErrEOF at its end) from then on, or nothing for now.
  std::optional<base::Result<std::string>> Take();
  // Close ends the reading for good and closes the stream; a second Close does nothing.
  base::Error Close();

  struct state;

 private:
  std::shared_ptr<state> s_;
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
  // writeOnLoop starts writing data to the worker's input on the process loop: what the pipe
  // takes now, the rest each time it takes more, never waiting. wake is told once the write has
  // ended (writeResult). False, and nothing started, for an input the loop cannot wait on (no pipe
  // of Spawn's). One write at a time; closing the streams ends it first.
  bool writeOnLoop(std::string data, std::function<void()> wake);
  // writeResult is nothing while the write goes on, then its error (none: all was written).
  std::optional<base::Error> writeResult();
  // stopWrite ends a write that goes on: the loop no longer waits on the input when it returns.
  void stopWrite();

  std::shared_ptr<replyReader> out;

  struct loopWrite;

 private:
  void stopPump();

  std::unique_ptr<pty::SpawnedProcess> rt_;
  std::mutex pumpMu_;  // guards errPump_ and pumpClosed_
  std::unique_ptr<pty::StreamPump> errPump_;
  bool pumpClosed_ = false;
  std::shared_ptr<loopWrite> write_;  // guarded by pumpMu_
  std::once_flag waitOnce_, killOnce_, streamsOnce_;
  base::Error waitErr_, killErr_;
  // A worker stands between runs, idle, until it is reaped for idleness (minutes): what the server
  // holds for it is counted as kept until it has been waited for.
  base::DescriptorHold kept_;
};

// requestWait is what the caller of one request waits on beside its replies: the time-out and the
// interrupt's grace.
struct requestWait {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t timerGen = 0;
  bool timerFired = false;
  bool graceFired = false;

  void notify() {
    std::lock_guard g(mu);
    cv.notify_all();
  }
};

// listening makes a request's wait the listener of its replies for as long as it lives.
class listening {
 public:
  listening(std::shared_ptr<replyReader> replies, const std::shared_ptr<requestWait>& wait) : replies_(std::move(replies)) {
    replies_->Listen([wait] { wait->notify(); });
  }
  ~listening() { replies_->Listen(nullptr); }
  listening(const listening&) = delete;
  listening& operator=(const listening&) = delete;

 private:
  std::shared_ptr<replyReader> replies_;
};

// idOf is a message's id as an integer; 0 when it is missing or not a number.
int64_t idOf(const Json& m);
// goText writes a decoded value as the peers' default formatting does (map[k:v ...]).
std::string goText(const Json& v);
// parseLine decodes a trimmed line as a JSON object; nothing for anything else.
std::optional<Json> parseObject(std::string_view line);

inline constexpr size_t kStderrMaxLine = 64 * 1024;

}  // namespace adk::sandbox::pyworker::internal
