#include "adk/sandbox/pty/watcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pty/streams.h"
#include "base/detached.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/thread_name.h"

namespace adk::sandbox::pty {

namespace {

// guardMain is the guard process: it keeps the set of process groups the server names on its
// socket (a positive number adds one, a negative one removes it) and, once the socket ends (the
// server is gone, however it ended), kills every group still in the set. It runs in a child
// forked from a threaded process, so it calls nothing but the system and allocates nothing.
[[noreturn]] void guardMain(int in) {
  static int groups[1 << 16];
  size_t n = 0;
  for (;;) {
    int msg[256];
    ssize_t got = ::read(in, msg, sizeof msg);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(int)); ++i) {
      const int v = msg[i];
      if (v > 0) {
        if (n < sizeof groups / sizeof groups[0]) groups[n++] = v;
      } else {
        for (size_t j = 0; j < n; ++j) {
          if (groups[j] == -v) {
            groups[j] = groups[--n];
            break;
          }
        }
      }
    }
  }
  for (size_t j = 0; j < n; ++j) (void)::kill(-groups[j], SIGKILL);
  ::_exit(0);
}

}  // namespace

struct ProcessWatcher::Impl {
  struct entry {
    int fd = -1;
    std::function<bool()> fn;
    std::function<void()> after;
    bool running = false;
    bool removed = false;
    bool inSet = true;  // false while its interest is None
  };

  int ep = -1;
  int wake = -1;
  std::thread thread;  // never joined: the watcher is never destroyed
  std::thread::id loopID;
  mutable std::mutex mu;
  std::condition_variable idle;  // a running callback finished
  std::unordered_map<Handle, entry> entries;
  Handle next = 1;  // 0 is the wake descriptor's mark
  std::deque<std::function<void()>> jobs;

  std::mutex guardMu;
  int guardFd = -1;
  bool guardTried = false;
  size_t guarded = 0;

  // removeLocked takes the entry out of the set and gives its after function, to run unlocked.
  std::function<void()> removeLocked(std::unordered_map<Handle, entry>::iterator it) {
    if (it->second.inSet) (void)::epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
    std::function<void()> after = std::move(it->second.after);
    entries.erase(it);
    idle.notify_all();
    return after;
  }

  void runJobs() {
    uint64_t count;
    (void)!::read(wake, &count, sizeof count);
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard g(mu);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  void dispatch(Handle h) {
    std::function<bool()>* fn = nullptr;
    {
      std::lock_guard g(mu);
      auto it = entries.find(h);
      if (it == entries.end() || it->second.removed) return;
      it->second.running = true;
      fn = &it->second.fn;  // stays put: an entry is erased only while not running
    }
    const bool keep = (*fn)();
    std::function<void()> after;
    {
      std::lock_guard g(mu);
      auto it = entries.find(h);
      it->second.running = false;
      if (!keep || it->second.removed) after = removeLocked(it);
      idle.notify_all();
    }
    if (after) after();
  }

  void loop() {
    base::SetThreadName("proc-watcher");
    struct epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep, evs, 64, -1);
      if (n < 0) continue;  // EINTR
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == 0) {
          runJobs();
        } else {
          dispatch(evs[i].data.u64);
        }
      }
    }
  }

  void startGuardLocked() {
    guardTried = true;
    // A socket, not a pipe: a send to a guard that was killed fails instead of raising SIGPIPE.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid == 0) {
      // Its own group, so that a signal to the server's group leaves it to do its work, and
      // nothing of the server held open (the client's pipes above all) but its own socket.
      (void)::setpgid(0, 0);
      int in = fds[0];
      if (in != 3) {
        (void)::dup2(in, 3);
        in = 3;
      }
      (void)::syscall(SYS_close_range, 4U, ~0U, 0U);
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) {
        if (null >= 0) (void)::dup2(null, fd);
      }
      if (null > 3) ::close(null);
      sigset_t none;
      sigemptyset(&none);
      (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
      guardMain(in);
    }
    ::close(fds[0]);
    guardFd = fds[1];
  }

  void send(int v) {
    std::lock_guard g(guardMu);
    if (!guardTried) startGuardLocked();
    if (v > 0) ++guarded;
    if (v < 0 && guarded > 0) --guarded;
    if (guardFd < 0) return;
    ssize_t w;
    do {
      w = ::send(guardFd, &v, sizeof v, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
  }
};

ProcessWatcher::ProcessWatcher() : impl_(std::make_unique<Impl>()) {
  Impl* s = impl_.get();
  s->ep = ::epoll_create1(EPOLL_CLOEXEC);
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  (void)::epoll_ctl(s->ep, EPOLL_CTL_ADD, s->wake, &ev);
  // The loop's thread lives as long as the process: children forked from it keep their
  // parent-death signal until the server itself ends.
  // The guard is forked first, while the process is small: it keeps a copy of every page the
  // server has changed since, so the earlier, the less it holds.
  {
    std::lock_guard g(s->guardMu);
    s->startGuardLocked();
  }
  s->thread = std::thread([s] { s->loop(); });
  s->loopID = s->thread.get_id();
}

ProcessWatcher& ProcessWatcher::Default() {
  static ProcessWatcher* w = new ProcessWatcher();  // never destroyed: the loop runs to the exit
  return *w;
}

ProcessWatcher::Handle ProcessWatcher::Watch(int fd, std::function<bool()> fn, std::function<void()> after) {
  std::lock_guard g(impl_->mu);
  const Handle h = impl_->next++;
  impl_->entries[h] = Impl::entry{.fd = fd, .fn = std::move(fn), .after = std::move(after)};
  struct epoll_event ev {};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = h;
  if (::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    impl_->entries.erase(h);
    return 0;
  }
  return h;
}

bool ProcessWatcher::Want(Handle h, Interest interest) {
  uint32_t events = 0;
  if (interest == Interest::Read || interest == Interest::ReadWrite) events |= EPOLLIN | EPOLLRDHUP;
  if (interest == Interest::Write || interest == Interest::ReadWrite) events |= EPOLLOUT;
  std::lock_guard g(impl_->mu);
  auto it = impl_->entries.find(h);
  if (it == impl_->entries.end() || it->second.removed) return false;
  Impl::entry& e = it->second;
  if (events == 0) {
    if (e.inSet) (void)::epoll_ctl(impl_->ep, EPOLL_CTL_DEL, e.fd, nullptr);
    e.inSet = false;
    return true;
  }
  struct epoll_event ev {};
  ev.events = events;
  ev.data.u64 = h;
  if (::epoll_ctl(impl_->ep, e.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e.fd, &ev) != 0) return false;
  e.inSet = true;
  return true;
}

void ProcessWatcher::Unwatch(Handle h) {
  std::function<void()> after;
  {
    std::unique_lock g(impl_->mu);
    auto it = impl_->entries.find(h);
    if (it == impl_->entries.end()) return;
    it->second.removed = true;
    if (!it->second.running) {
      after = impl_->removeLocked(it);
    } else if (OnLoop()) {
      return;  // its own callback, or one it runs: the loop removes it when it returns
    } else {
      impl_->idle.wait(g, [&] { return !impl_->entries.contains(h); });
    }
  }
  if (after) after();
}

void ProcessWatcher::Run(const std::function<void()>& fn) {
  if (OnLoop()) {
    fn();
    return;
  }
  struct done {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
  };
  auto d = std::make_shared<done>();
  {
    std::lock_guard g(impl_->mu);
    impl_->jobs.push_back([d, &fn] {
      fn();
      std::lock_guard g2(d->mu);
      d->ran = true;
      d->cv.notify_all();
    });
  }
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
  std::unique_lock l(d->mu);
  d->cv.wait(l, [&] { return d->ran; });
}

bool ProcessWatcher::OnLoop() const { return std::this_thread::get_id() == impl_->loopID; }

void ProcessWatcher::Guard(int pgid) {
  if (pgid > 0) impl_->send(pgid);
}
void ProcessWatcher::Unguard(int pgid) {
  if (pgid > 0) impl_->send(-pgid);
}
size_t ProcessWatcher::GuardedGroups() const {
  std::lock_guard g(impl_->guardMu);
  return impl_->guarded;
}

// ---- the stream pump

struct StreamPump::State {
  DataFunc onData;
  std::function<void()> onEnd;
  std::mutex mu;
  std::vector<ProcessWatcher::Handle> handles;
  int open = 0;
  bool ended = false;
  std::atomic<bool> stopped{false};
  std::optional<base::TaskGroup> readers;  // streams that are not pipes of Spawn's

  // endOne counts a stream off; the last one runs onEnd.
  void endOne() {
    std::function<void()> fn;
    DataFunc spent;
    {
      std::lock_guard g(mu);
      if (--open > 0) return;
      // Every stream has ended, so no read can still call onData: what it holds goes now, not
      // when the pump's owner lets the pump go.
      spent = std::move(onData);
      onData = nullptr;
      if (ended) return;
      ended = true;
      fn = std::move(onEnd);
    }
    spent = nullptr;  // before onEnd, which may tell the owner that all is over
    if (fn) fn();
  }
};

StreamPump::StreamPump(std::vector<base::Reader*> streams, DataFunc onData, std::function<void()> onEnd)
    : s_(std::make_shared<State>()) {
  s_->onData = std::move(onData);
  s_->onEnd = std::move(onEnd);
  s_->open = static_cast<int>(streams.size());
  if (streams.empty()) {
    s_->open = 1;
    s_->endOne();
    return;
  }
  auto& w = ProcessWatcher::Default();
  auto onTask = [this](size_t i, base::Reader* r) {
    if (!s_->readers) s_->readers.emplace(base::Detached());
    s_->readers->Go([st = s_, r, i] {
      std::string buf(32 * 1024, '\0');
      for (;;) {
        auto n = r->Read(buf);
        if (!n || *n == 0 || st->stopped.load()) break;
        st->onData(i, std::string_view(buf.data(), *n));
      }
      st->endOne();
    });
  };
  for (size_t i = 0; i < streams.size(); ++i) {
    auto* pipe = dynamic_cast<ReadyReader*>(streams[i]);
    const int fd = pipe ? pipe->Fd() : -1;
    if (pipe && fd < 0) {  // closed already
      s_->endOne();
      continue;
    }
    ProcessWatcher::Handle h = 0;
    if (pipe) {
      std::weak_ptr<State> weak = s_;
      h = w.Watch(
          fd,
          [weak, pipe, i]() -> bool {
            auto st = weak.lock();
            if (!st) return false;
            char buf[64 * 1024];
            // A few reads at a time, so that one noisy child does not hold the loop.
            for (int round = 0; round < 4; ++round) {
              auto n = pipe->ReadReady(std::span<char>(buf, sizeof buf));
              if (!n) return false;
              if (*n == 0) return true;  // nothing more for now
              st->onData(i, std::string_view(buf, *n));
            }
            return true;
          },
          // Counted off once the loop no longer watches it: the owner may close it from onEnd.
          [weak] {
            if (auto st = weak.lock()) st->endOne();
          });
    }
    if (h == 0) {
      onTask(i, streams[i]);
      continue;
    }
    std::lock_guard g(s_->mu);
    s_->handles.push_back(h);
  }
}

StreamPump::~StreamPump() { Stop(); }

void StreamPump::Stop() {
  std::vector<ProcessWatcher::Handle> hs;
  {
    std::lock_guard g(s_->mu);
    hs.swap(s_->handles);
  }
  for (auto h : hs) ProcessWatcher::Default().Unwatch(h);
  std::function<void()> fn;
  {
    std::lock_guard g(s_->mu);
    s_->stopped = true;
    if (!s_->ended) {
      s_->ended = true;
      fn = std::move(s_->onEnd);
    }
  }
  if (fn) fn();
}

// ---- capture

CapturedRun Capture(const base::Context& ctx, SpawnedProcess& p, CaptureOptions opts) {
  CapturedRun out;
  out.PID = p.PID;
  std::vector<base::Reader*> streams;
  std::vector<std::string*> dst;
  std::vector<size_t> limits;
  if (p.Stdout) {
    streams.push_back(p.Stdout.get());
    dst.push_back(&out.Stdout);
    limits.push_back(opts.MaxStdout);
  }
  if (p.Stderr && p.Stderr != p.Stdout) {
    streams.push_back(p.Stderr.get());
    dst.push_back(&out.Stderr);
    limits.push_back(opts.MaxStderr);
  }
  base::Signal ended;
  std::mutex mu;  // the pump writes on the loop, we read after ended
  {
    StreamPump pump(
        streams,
        [&](size_t i, std::string_view data) {
          std::lock_guard g(mu);
          std::string& s = *dst[i];
          if (s.size() < limits[i]) s.append(data.substr(0, limits[i] - s.size()));
        },
        [ended] { ended.Fire(); });
    base::Subscription sub = ctx.Done().OnFire([&p] {
      if (p.Kill) (void)p.Kill();
    });
    ended.Wait();  // the streams end at the child's exit, or when the kill above ends the domain
    out.Err = p.Wait ? p.Wait(ctx) : base::Error();
    if (ctx.Err() && p.Wait) {
      // Killed for the context: the exit collected tells how it ended, and nothing is left behind.
      if (p.Kill) (void)p.Kill();
      out.Err = p.Wait(base::Detached());
      if (!out.Err) out.Err = ctx.Err();
    }
    sub.Cancel();
    pump.Stop();
  }
  if (p.ExitCode) out.ExitCode = p.ExitCode();
  (void)p.CloseStreams();
  std::lock_guard g(mu);
  return out;
}

base::Result<CapturedRun> RunCaptured(const base::Context& ctx, const SpawnRequest& req,
                                      CaptureOptions opts) {
  auto p = Spawn(req);
  if (!p) return std::unexpected(p.error());
  return Capture(ctx, **p, opts);
}

}  // namespace adk::sandbox::pty
