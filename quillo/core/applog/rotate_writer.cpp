#include "quillo/core/applog/rotate_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/sync.h"
#include "base/time.h"
#include "rer-over/pkg/logs/rotate_writer.h"

namespace quillo::core::applog {

namespace {

base::Error writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// nextMidnightPlusOneSecond is the next local day's 00:00:01 after now.
base::Time nextMidnightPlusOneSecond(base::Time now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 1;
  tm.tm_isdst = -1;
  std::time_t next = mktime(&tm);
  return std::chrono::system_clock::from_time_t(next);
}

// compressDay gzips one day's file next to it with the logs package's archiver: the original goes
// only once the archive is complete, and a failure leaves the day's file in place.
void compressDay(const std::string& path) { (void)rer_over::pkg::logs::CompressFile(path, path + ".gz"); }

}  // namespace

std::string LogFileName(std::string_view name, std::string_view date) {
  return base::Sprintf("%s_%s.log", name, date);
}

struct RotateWriter::Impl {
  const base::Clock* clock;
  std::string dir;
  std::string name;
  int retentionDays;

  std::mutex mu;  // guards currentDate, fd and closed
  std::string currentDate;
  int fd = -1;
  bool closed = false;

  // The rotation task and its wake-ups. Timer callbacks hold the wake state, never the writer, so
  // one that fires while the writer closes touches nothing freed.
  struct wakeState {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    uint64_t due = 0;
  };
  std::shared_ptr<wakeState> wake = std::make_shared<wakeState>();
  std::thread task;
  std::once_flag closeOnce;

  std::string pathFor(std::string_view date) const { return base::fs::Join({dir, LogFileName(name, date)}); }

  // Compressions of finished days and the clean-ups after them, off the write lock. Last, so that
  // they are joined before the rest goes.
  base::TaskGroup compressions;

  // openToday switches to today's file; mu must not be held. The finished day is compressed and
  // old files deleted in the background, so that writes never wait for it.
  base::Error openToday() {
    std::string finished;
    base::Error err;
    {
      std::lock_guard lk(mu);
      err = openTodayLocked(&finished);
    }
    if (!finished.empty()) {
      (void)compressions.Go([this, finished] {
        compressDay(finished);
        deleteExpired();
      });
    }
    return err;
  }

  // openTodayLocked switches files; finished is set to the path of a day that just ended.
  base::Error openTodayLocked(std::string* finished) {
    if (closed) return {};
    std::string today = base::FormatDate(clock->Now());
    if (today == currentDate && fd >= 0) return {};
    std::string path = pathFor(today);
    int nfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (nfd < 0) return base::Errorf("open log file: %w", base::PathErr("open", path, errno));
    int old = fd;
    std::string oldDate = currentDate;
    fd = nfd;
    currentDate = today;
    if (old >= 0) {
      ::close(old);
      if (!oldDate.empty() && oldDate != today) *finished = pathFor(oldDate);
    }
    return {};
  }

  void deleteExpired() const {
    base::Time limit = clock->Now() - std::chrono::hours(24) * retentionDays;
    auto entries = base::fs::ReadDir(dir);
    if (!entries) return;
    std::string prefix = name + "_";
    for (const auto& e : *entries) {
      if (!e.name.starts_with(prefix)) continue;
      std::string path = base::fs::Join({dir, e.name});
      auto info = base::fs::Stat(path);
      if (!info) continue;
      if (info->mod_time < limit) (void)base::fs::Remove(path);
    }
  }

  void runTask() {
    for (;;) {
      base::Time now = clock->Now();
      base::Time next = nextMidnightPlusOneSecond(now);
      uint64_t want;
      {
        std::lock_guard lk(wake->mu);
        if (wake->stop) return;
        want = wake->due + 1;
      }
      base::Timer timer = clock->AfterFunc(next - now, [w = wake, want] {
        std::lock_guard lk(w->mu);
        if (w->due < want) w->due = want;
        w->cv.notify_all();
      });
      {
        std::unique_lock lk(wake->mu);
        wake->cv.wait(lk, [&] { return wake->stop || wake->due >= want; });
        if (wake->stop) {
          lk.unlock();
          timer.Stop();
          return;
        }
      }
      // A failure is left for the next write to retry.
      (void)openToday();
    }
  }
};

RotateWriter::RotateWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RotateWriter::~RotateWriter() { (void)Close(); }

base::Result<std::shared_ptr<RotateWriter>> NewRotateWriter(std::string name, std::string dir,
                                                            int retentionDays, const base::Clock* clock) {
  if (auto err = base::fs::MkdirAll(dir, 0755))
    return std::unexpected(base::Errorf("create log dir: %w", err));
  auto impl = std::make_unique<RotateWriter::Impl>();
  impl->clock = clock ? clock : &base::RealClock();
  impl->dir = std::move(dir);
  impl->name = std::move(name);
  impl->retentionDays = retentionDays > 0 ? retentionDays : DefaultRetentionDays;
  if (auto err = impl->openToday()) return std::unexpected(err);
  impl->deleteExpired();
  auto* raw = impl.get();
  auto w = std::make_shared<RotateWriter>(std::move(impl));
  raw->task = std::thread([raw] { raw->runTask(); });
  return w;
}

base::Error RotateWriter::Write(std::string_view bytes) {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  if (!s.closed && base::FormatDate(s.clock->Now()) != s.currentDate) {
    lk.unlock();
    if (auto err = s.openToday()) {
      // Records are not lost while today's file cannot be opened.
      return writeAllFd(STDERR_FILENO, bytes);
    }
    lk.lock();
  }
  return writeAllFd(s.fd >= 0 ? s.fd : STDERR_FILENO, bytes);
}

base::Error RotateWriter::Close() {
  Impl& s = *impl_;
  base::Error result;
  std::call_once(s.closeOnce, [&] {
    {
      std::lock_guard lk(s.wake->mu);
      s.wake->stop = true;
      s.wake->cv.notify_all();
    }
    if (s.task.joinable()) s.task.join();
    s.compressions.Wait();
    std::lock_guard lk(s.mu);
    s.closed = true;
    if (s.fd >= 0) {
      if (::close(s.fd) != 0) result = base::PathErr("close", s.pathFor(s.currentDate), errno);
      s.fd = -1;
    }
  });
  return result;
}

void RotateWriter::WaitCompressions() { impl_->compressions.Wait(); }

std::string RotateWriter::CurrentPath() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->fd < 0) return "";
  return impl_->pathFor(impl_->currentDate);
}

}  // namespace quillo::core::applog
