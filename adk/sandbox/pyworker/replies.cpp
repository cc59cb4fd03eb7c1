// A worker's pipes on the process loop: its standard output read and put together into lines as
// the loop reads it, handed to whoever waits for the worker's replies; a write to its input that
// goes on as the pipe takes more.
#include <algorithm>

#include "adk/sandbox/pyworker/worker_internal.h"

namespace adk::sandbox::pyworker::internal {

// ---- lines from chunks

lineAssembler::lineAssembler(size_t maxLine, base::Error tooLong) : maxLine_(maxLine), tooLong_(std::move(tooLong)) {}

base::Error lineAssembler::Feed(std::string_view chunk, std::deque<std::string>& out) {
  if (err_) return err_;
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
    if (maxLine_ > 0 && partial_.size() + take > maxLine_) {
      if (tooLong_) {
        // What is held of the line goes; nothing more is taken from this stream.
        err_ = tooLong_;
        partial_.clear();
        partial_.shrink_to_fit();
        return err_;
      }
      take = maxLine_ - partial_.size();
    }
    partial_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (partial_.back() == '\n' || (maxLine_ > 0 && !tooLong_ && partial_.size() >= maxLine_))
      out.push_back(std::exchange(partial_, {}));
  }
  return {};
}

void lineAssembler::Finish(std::deque<std::string>& out) {
  if (!partial_.empty()) out.push_back(std::exchange(partial_, {}));
}

// ---- the reader on the loop

namespace {
// A read of a pipe returns at most what the pipe holds (64 KiB unless made larger); a few reads a
// turn, so that one noisy worker does not hold the loop.
constexpr size_t kReplyReadChunk = 64 << 10;
constexpr int kReplyReadsPerTurn = 4;
const base::Error ErrRepliesNotOnLoop = base::New("the worker's output cannot be read on the process loop");
}  // namespace

struct replyReader::state {
  std::unique_ptr<base::ReadCloser> stream;
  pty::ReadyReader* ready = nullptr;
  lineAssembler lines;
  std::mutex mu;  // guards what follows
  std::deque<std::string> taken;  // read, not yet taken
  std::optional<base::Error> end;
  std::function<void()> wake;
  pty::ProcessWatcher::Handle watch = 0;
  bool reading = true;  // the watch's interest is Read
  bool closed = false;

  state(std::unique_ptr<base::ReadCloser> s, pty::ReadyReader* r, size_t maxLine, base::Error tooLong)
      : stream(std::move(s)), ready(r), lines(maxLine, std::move(tooLong)) {}

  // syncLocked reads on while someone listens and nothing read waits to be taken.
  void syncLocked() {
    const bool want = wake && taken.empty() && !end && !closed;
    if (want == reading || watch == 0) return;
    reading = want;
    (void)pty::ProcessWatcher::Default().Want(watch, want ? pty::ProcessWatcher::Interest::Read
                                                          : pty::ProcessWatcher::Interest::None);
  }

  // pump is the watch's turn on the loop: false once the stream has ended.
  bool pump() {
    std::function<void()> tell;
    bool keep = true;
    {
      std::lock_guard g(mu);
      if (closed || end) return false;
      char buf[kReplyReadChunk];
      for (int round = 0; round < kReplyReadsPerTurn && wake && taken.empty() && !end; ++round) {
        auto n = ready->ReadReady(std::span<char>(buf, sizeof buf));
        if (!n) {
          lines.Finish(taken);
          end = n.error();
          break;
        }
        if (*n == 0) break;
        if (base::Error err = lines.Feed(std::string_view(buf, *n), taken)) end = err;
      }
      if (end) {
        keep = false;
        reading = false;
      } else {
        syncLocked();
      }
      if (!taken.empty() || end) tell = wake;
    }
    if (tell) tell();
    return keep;
  }
};

replyReader::replyReader(std::unique_ptr<base::ReadCloser> stream, pty::ReadyReader* ready, size_t maxLine,
                         base::Error tooLong)
    : s_(std::make_shared<state>(std::move(stream), ready, maxLine, std::move(tooLong))) {
  const int fd = ready && s_->stream ? ready->Fd() : -1;
  pty::ProcessWatcher::Handle h = 0;
  if (fd >= 0) {
    std::weak_ptr<state> weak = s_;
    h = pty::ProcessWatcher::Default().Watch(fd, [weak] {
      auto s = weak.lock();
      return s && s->pump();
    });
  }
  std::lock_guard g(s_->mu);
  if (h == 0) {
    s_->end = s_->stream ? ErrRepliesNotOnLoop : base::ErrClosed;
    return;
  }
  s_->watch = h;
  s_->syncLocked();  // nobody listens yet
}

replyReader::~replyReader() { (void)Close(); }

void replyReader::Listen(std::function<void()> wake) {
  std::function<void()> tell;
  {
    std::lock_guard g(s_->mu);
    s_->wake = std::move(wake);
    if (s_->wake && (!s_->taken.empty() || s_->end)) tell = s_->wake;
    s_->syncLocked();
  }
  if (tell) tell();
}

bool replyReader::Ready() {
  std::lock_guard g(s_->mu);
  return !s_->taken.empty() || s_->end;
}

std::optional<base::Result<std::string>> replyReader::Take() {
  std::lock_guard g(s_->mu);
  if (!s_->taken.empty()) {
    std::string line = std::move(s_->taken.front());
    s_->taken.pop_front();
    s_->syncLocked();
    return line;
  }
  if (s_->end) return std::unexpected(*s_->end);
  return std::nullopt;
}

base::Error replyReader::Close() {
  pty::ProcessWatcher::Handle h;
  {
    std::lock_guard g(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
    if (!s_->end) s_->end = base::ErrClosed;
    h = std::exchange(s_->watch, 0);
  }
  // Out of the loop's set before the descriptor goes: the loop never reads one that was closed.
  if (h != 0) pty::ProcessWatcher::Default().Unwatch(h);
  std::function<void()> tell;
  {
    std::lock_guard g(s_->mu);
    tell = s_->wake;
  }
  base::Error err = s_->stream ? s_->stream->Close() : base::Error();
  if (tell) tell();
  return err;
}

// ---- a write on the loop

struct pythonProcess::loopWrite {
  std::shared_ptr<pty::WriteCloser> in;
  std::string data;
  size_t at = 0;
  std::mutex mu;  // guards what follows
  std::optional<base::Error> result;
  std::function<void()> wake;
  pty::ProcessWatcher::Handle watch = 0;

  // stepLocked writes what the pipe takes now; true once the write has ended. The text is let go
  // then: the process keeps its last write for its result, and a worker's first one is its whole
  // program (some 180 KB, held for the worker's life otherwise).
  bool stepLocked() {
    auto n = in->WriteReady(std::string_view(data).substr(at));
    if (!n) {
      result = n.error();
      std::string().swap(data);
      return true;
    }
    at += *n;
    if (at < data.size()) return false;
    result = base::Error();
    std::string().swap(data);
    return true;
  }
  // turn is the watch's turn on the loop: the input takes more, or failed.
  bool turn() {
    std::function<void()> tell;
    {
      std::lock_guard g(mu);
      if (result) return false;
      if (!stepLocked()) return true;
      tell = wake;
    }
    if (tell) tell();
    return false;
  }
};

bool pythonProcess::writeOnLoop(std::string data, std::function<void()> wake) {
  std::shared_ptr<pty::WriteCloser> in = stdinWriter();
  const int fd = in ? in->Fd() : -1;
  if (fd < 0) return false;
  auto w = std::make_shared<loopWrite>();
  w->in = in;
  w->data = std::move(data);
  w->wake = std::move(wake);
  {
    std::lock_guard g(pumpMu_);
    if (pumpClosed_) return false;
    write_ = w;
  }
  std::function<void()> tell;
  {
    std::lock_guard g(w->mu);
    if (w->result || w->stepLocked()) {  // stopped already (the streams are closing), or all written
      tell = w->wake;
    } else {
      auto& loop = pty::ProcessWatcher::Default();
      std::weak_ptr<loopWrite> weak = w;
      w->watch = loop.Watch(fd, [weak] {
        auto s = weak.lock();
        return s && s->turn();
      });
      if (w->watch == 0 || !loop.Want(w->watch, pty::ProcessWatcher::Interest::Write)) {
        w->result = base::New("the worker's input cannot be waited on");
        tell = w->wake;
      }
    }
  }
  if (tell) tell();
  return true;
}

std::optional<base::Error> pythonProcess::writeResult() {
  std::shared_ptr<loopWrite> w;
  {
    std::lock_guard g(pumpMu_);
    w = write_;
  }
  if (!w) return base::ErrClosed;
  std::lock_guard g(w->mu);
  return w->result;
}

void pythonProcess::stopWrite() {
  std::shared_ptr<loopWrite> w;
  {
    std::lock_guard g(pumpMu_);
    w = write_;
  }
  if (!w) return;
  pty::ProcessWatcher::Handle h;
  {
    std::lock_guard g(w->mu);
    if (!w->result) w->result = base::ErrClosed;
    h = std::exchange(w->watch, 0);
  }
  if (h != 0) pty::ProcessWatcher::Default().Unwatch(h);
}

}  // namespace adk::sandbox::pyworker::internal
