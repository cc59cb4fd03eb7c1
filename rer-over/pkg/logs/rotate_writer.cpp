#include "rer-over/pkg/logs/rotate_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/thread_name.h"
#include "base/time.h"

namespace rer_over::pkg::logs {

const base::Error ErrLogTooLarge = base::New("log too large to Rotate");

namespace {

void complainToStderr(std::string_view text) { (void)base::WriteFull(STDERR_FILENO, text); }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// renameNoReplace renames without replacing an existing target; EEXIST says the name is taken.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse a replacement itself; the caller checked the name is free.
  if (exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// nextLocalMidnight is the local midnight after t.
base::Time nextLocalMidnight(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

base::Error defaultFallback(std::string_view record, const base::Error& why) {
  (void)base::WriteFull(STDOUT_FILENO, record);
  complainToStderr(why.Text() + "\n");
  return why;
}

}  // namespace

struct RotateWriter::Impl {
  explicit Impl(const base::Context& lifetime) : compressions(lifetime) {}
  RotateOptions opts;
  const base::Clock* clock = nullptr;

  std::mutex lock;
  int fd = -1;          // the active file's descriptor; -1 once closed
  bool active = false;  // a file is recorded as active (it may already be closed)
  bool shut = false;    // Shutdown ran: records go to the fallback
  std::string activeName;
  base::Time dayEnds;   // the local midnight that ends the active file's day
  int64_t logCount = 0;
  int64_t size = 0;

  std::mutex taskMu;
  base::CancelFunc cancel;
  std::thread daily;
  std::once_flag shutOnce;
  base::Error shutErr;
  // Compressions and the clean-ups after them, under the writer's lifetime; Stop and tests wait
  // for them, and the writer's end joins them. Last, so that they are joined before the rest goes.
  base::TaskGroup compressions;

  bool numbered() const { return opts.MaxSize >= 0; }
  std::string dayFile(std::string_view date) const {
    return base::fs::Join({opts.Dir, opts.BaseName + opts.Separator + std::string(date) + ".log"});
  }
  base::Error fallback(std::string_view record, const base::Error& why) const {
    return opts.Fallback ? opts.Fallback(record, why) : defaultFallback(record, why);
  }

  base::Error openToday();
  base::Error rotate();
  base::Error switchDay();
  void startCompression(std::string source, std::string archive);
  void deleteExpired() const;
  void dailyTask(const base::Context& lifetime, base::Context ctx);
};

base::Error RotateWriter::Impl::openToday() {
  const base::Time now = clock->Now();
  const std::string path = dayFile(base::FormatDate(now));
  const int nfd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (nfd < 0) return base::PathErr("open", path, errno);
  if (fd >= 0) ::close(fd);
  fd = nfd;
  active = true;
  activeName = path;
  dayEnds = nextLocalMidnight(now);
  struct stat st;
  if (::fstat(nfd, &st) != 0) return base::PathErr("stat", path, errno);
  size = st.st_size;
  return {};
}

void RotateWriter::Impl::startCompression(std::string source, std::string archive) {
  (void)compressions.Go([this, source = std::move(source), archive = std::move(archive)] {
    if (base::Error err = CompressFile(source, archive)) {
      complainToStderr(base::Sprintf("compress prelog failed: %v\n", err));
    }
    deleteExpired();
  });
}

void RotateWriter::Impl::deleteExpired() const {
  if (opts.RetentionDays <= 0) return;
  const base::Time limit = clock->Now() - std::chrono::hours(24) * opts.RetentionDays;
  auto entries = base::fs::ReadDir(opts.Dir);
  if (!entries) return;
  const std::string prefix = opts.BaseName + opts.Separator;
  for (const auto& e : *entries) {
    if (!e.name.starts_with(prefix)) continue;
    const std::string path = base::fs::Join({opts.Dir, e.name});
    auto info = base::fs::Stat(path);
    if (info && info->mod_time < limit) (void)base::fs::Remove(path);
  }
}

base::Error RotateWriter::Impl::rotate() {
  if (!numbered()) return switchDay();
  if (active) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    const std::string noExt = activeName.substr(0, activeName.size() - base::fs::Ext(activeName).size());
    // A number whose archive or hidden file is already there belongs to an earlier run (or a
    // failed compression); take the next free one instead of replacing it.
    int64_t n = logCount;
    for (;;) {
      const std::string archiveLog = base::Sprintf("%s.%d.log", noExt, n);
      const std::string archive = archiveLog + ".gz";
      const std::string hidden =
          base::fs::Join({base::fs::Dir(archiveLog), "." + base::fs::Base(archiveLog) + ".tmp"});
      if (exists(archive) || exists(hidden)) {
        ++n;
        continue;
      }
      const int e = renameNoReplace(activeName, hidden);
      if (e == EEXIST) {
        ++n;
        continue;
      }
      if (e != 0) {
        return base::Errorf("rename %s %s: %w", activeName, hidden, base::Errno(e));
      }
      logCount = n;
      // The old file is gone from its name; should the open below fail, the next write opens
      // afresh instead of renaming a file that is no longer there.
      active = false;
      activeName.clear();
      startCompression(hidden, archive);
      break;
    }
  }
  return openToday();
}

base::Error RotateWriter::Impl::switchDay() {
  if (numbered()) {
    base::Error err = rotate();
    if (!err) logCount = 0;
    return err;
  }
  // The new day's file is opened first: while it cannot be, the old one stays as it is.
  const std::string finished = active && clock->Now() >= dayEnds ? activeName : std::string();
  if (base::Error err = openToday()) return err;
  if (!finished.empty() && finished != activeName) startCompression(finished, finished + ".gz");
  return {};
}

void RotateWriter::Impl::dailyTask(const base::Context& lifetime, base::Context ctx) {
  for (;;) {
    const base::Time now = clock->Now();
    if (clock->Sleep(ctx, nextLocalMidnight(now) + opts.SwitchDelay - now)) return;
    // A switch that came due as the lifetime ended is left to the next write.
    if (lifetime.Err()) return;
    std::lock_guard l(lock);
    if (shut || !active || clock->Now() < dayEnds) continue;
    if (base::Error err = switchDay()) complainToStderr(base::Sprintf("log rotate failed: %v\n", err));
  }
}

RotateWriter::~RotateWriter() {
  if (!impl_) return;
  Stop();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

base::Error RotateWriter::Write(std::string_view bytes) {
  Impl& w = *impl_;
  base::Error failed;
  {
    std::lock_guard l(w.lock);
    const auto len = static_cast<int64_t>(bytes.size());
    if (w.shut) {
      failed = base::Error(std::make_shared<base::PathError>("write", w.activeName, base::ErrClosed));
    } else if (w.numbered() && len > w.opts.MaxSize) {
      return ErrLogTooLarge;
    } else {
      if (w.active && w.clock->Now() >= w.dayEnds) failed = w.switchDay();
      if (!failed && (!w.active || (w.numbered() && w.size + len > w.opts.MaxSize))) {
        failed = w.rotate();
        if (!failed && w.numbered()) ++w.logCount;
      }
    }
    if (!failed && w.fd < 0)
      failed = base::Error(std::make_shared<base::PathError>("write", w.activeName, base::ErrClosed));
    if (!failed) failed = base::WriteFull(w.fd, bytes, w.activeName);
    if (!failed) {
      w.size += len;
      return {};
    }
  }
  return w.fallback(bytes, failed);
}

base::Error RotateWriter::Rotate() {
  std::lock_guard l(impl_->lock);
  base::Error err = impl_->rotate();
  if (!err) impl_->logCount = 0;
  return err;
}

base::Error RotateWriter::Close() {
  std::lock_guard l(impl_->lock);
  if (!impl_->active) return {};
  impl_->active = false;
  const int fd = impl_->fd;
  impl_->fd = -1;
  if (fd >= 0 && ::close(fd) != 0) return base::PathErr("close", impl_->activeName, errno);
  return {};
}

void RotateWriter::Stop() {
  std::thread daily;
  {
    std::lock_guard l(impl_->taskMu);
    if (impl_->cancel) impl_->cancel();
    daily = std::move(impl_->daily);
  }
  if (daily.joinable()) daily.join();
  WaitCompressions();
}

base::Error RotateWriter::Shutdown() {
  std::call_once(impl_->shutOnce, [&] {
    Stop();
    std::lock_guard l(impl_->lock);
    impl_->shut = true;
    if (impl_->fd >= 0 && ::close(impl_->fd) != 0)
      impl_->shutErr = base::PathErr("close", impl_->activeName, errno);
    impl_->fd = -1;
    impl_->active = false;
  });
  return impl_->shutErr;
}

void RotateWriter::WaitCompressions() { impl_->compressions.Wait(); }

std::string RotateWriter::ActivePath() const {
  std::lock_guard l(impl_->lock);
  return impl_->active ? impl_->activeName : std::string();
}

base::Result<std::shared_ptr<RotateWriter>> OpenRotateWriter(const base::Context& lifetime, RotateOptions opts) {
  std::shared_ptr<RotateWriter> w(new RotateWriter());
  w->impl_ = std::make_unique<RotateWriter::Impl>(lifetime);
  RotateWriter::Impl& impl = *w->impl_;
  impl.clock = opts.Clock ? opts.Clock : &base::RealClock();
  impl.opts = std::move(opts);
  {
    std::lock_guard l(impl.lock);
    if (base::Error err = impl.openToday()) return std::unexpected(err);
  }
  impl.deleteExpired();
  // The daily task ends with the lifetime its maker gave, or at Stop.
  auto [ctx, cancel] = base::WithCancel(lifetime);
  std::lock_guard l(impl.taskMu);
  impl.cancel = cancel;
  impl.daily = std::thread([&impl, lifetime, ctx = ctx] {
    base::SetThreadName("log-rotate");
    impl.dailyTask(lifetime, ctx);
  });
  return w;
}

base::Result<std::shared_ptr<RotateWriter>> NewRotateWriter(const base::Context& lifetime, std::string dir,
                                                            std::string basename, int64_t maxSize,
                                                            const base::Clock* clock) {
  if (base::Error err = CheckZIMLogDir(dir)) {
    return std::unexpected(base::Errorf("failed to setup log directory: %w", err));
  }
  // A negative limit refuses every record, as a limit of 0 does.
  auto w = OpenRotateWriter(
      lifetime, {.Dir = std::move(dir), .BaseName = std::move(basename), .MaxSize = std::max<int64_t>(maxSize, 0), .Clock = clock});
  if (!w) return std::unexpected(base::Errorf("failed to initialize log rotation: %w", w.error()));
  return w;
}

base::Error CheckZIMLogDir(const std::string& dir) {
  const char* env = std::getenv("ZIM_APP_LOG_DIR");
  const std::string target = env ? env : "";
  if (target.empty()) {
    if (base::Error err = base::fs::MkdirAll(dir, 0755)) {
      return base::Errorf("failed to create log directory %s: %w", dir, err);
    }
    return {};
  }
  auto symlink = [&]() -> base::Error {
    for (;;) {
      if (::symlink(target.c_str(), dir.c_str()) == 0) return {};
      if (errno == EINTR) continue;
      return base::Errorf("symlink %s %s: %w", target, dir, base::Errno(errno));
    }
  };
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::Errorf("failed to stat log directory %s: %w", dir, base::PathErr("lstat", dir, errno));
    }
    if (base::Error err = symlink()) {
      return base::Errorf("failed to create symlink from %s to %s: %w", dir, target, err);
    }
    return {};
  }
  if (!S_ISLNK(st.st_mode)) return {};
  std::array<char, 4096> buf;
  const ssize_t n = ::readlink(dir.c_str(), buf.data(), buf.size());
  if (n >= 0 && std::string_view(buf.data(), static_cast<size_t>(n)) == target) return {};
  base::Error err;
  if (::unlink(dir.c_str()) != 0) {
    err = base::PathErr("remove", dir, errno);
  } else {
    err = symlink();
  }
  if (err) return base::Errorf("failed to recreate symlink from %s to %s: %w", dir, target, err);
  return {};
}

base::Error CompressFile(const std::string& source, const std::string& archive) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return base::Errorf("failed to open prelog file %s: %w", source, base::PathErr("open", source, errno));
  }
  // Exclusive creation: an archive that is already there is never truncated.
  const int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return base::Errorf("failed to create prelog gz file %s: %w", archive, base::PathErr("open", archive, e));
  }
  auto fail = [&](base::Error err) {
    ::close(out);
    ::unlink(archive.c_str());  // ours, made above, and incomplete
    ::close(in);
    return err;
  };

  z_stream zs{};
  if (int rc = deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return fail(base::Errorf("failed to create prelog gz writer: %w", base::New(zError(rc))));
  }
  gz_header header{};
  header.os = 255;  // unknown, and neither a name nor a time
  deflateSetHeader(&zs, &header);

  std::array<unsigned char, 64 * 1024> inBuf;
  std::array<unsigned char, 64 * 1024> outBuf;
  auto pump = [&](int flush) -> base::Error {
    do {
      zs.next_out = outBuf.data();
      zs.avail_out = outBuf.size();
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return base::New(zError(rc));
      const size_t have = outBuf.size() - zs.avail_out;
      if (base::Error err = base::WriteFull(out, {reinterpret_cast<char*>(outBuf.data()), have}, archive))
        return err;
    } while (zs.avail_out == 0);
    return {};
  };
  for (;;) {
    const ssize_t n = ::read(in, inBuf.data(), inBuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      deflateEnd(&zs);
      return fail(base::Errorf("failed to write gz prelog: %w", base::PathErr("read", source, e)));
    }
    if (n == 0) break;
    zs.next_in = inBuf.data();
    zs.avail_in = static_cast<uInt>(n);
    if (base::Error err = pump(Z_NO_FLUSH)) {
      deflateEnd(&zs);
      return fail(base::Errorf("failed to write gz prelog: %w", err));
    }
  }
  base::Error err = pump(Z_FINISH);
  deflateEnd(&zs);
  if (err) return fail(base::Errorf("failed to write gz prelog: %w", err));
  // The source goes only once the archive is on disk.
  if (::fsync(out) != 0) return fail(base::PathErr("sync", archive, errno));
  if (::close(out) != 0) {
    const int e = errno;
    ::unlink(archive.c_str());
    ::close(in);
    return base::PathErr("close", archive, e);
  }
  ::unlink(source.c_str());
  ::close(in);
  return {};
}

}  // namespace rer_over::pkg::logs
