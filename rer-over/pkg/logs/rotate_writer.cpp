#include "rer-over/pkg/logs/rotate_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/sync.h"
#include "base/time.h"

namespace rer_over::pkg::logs {

const base::Error ErrLogTooLarge = base::New("log too large to Rotate");

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void complainToStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

// writeFile writes every byte or fails with the errno of the failing write.
base::Error writeFile(int fd, const std::string& name, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("write", name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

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

}  // namespace

struct RotateWriter::Impl {
  std::mutex lock;
  int fd = -1;          // the active file's descriptor; -1 once closed
  bool active = false;  // a file is recorded as active (it may already be closed)
  std::string activeName;
  int64_t logCount = 0;
  int64_t size = 0;
  int64_t maxSize = 0;
  std::string dir;
  std::string basename;
  const base::Clock* clock = nullptr;

  std::mutex taskMu;
  base::CancelFunc cancel;
  std::thread daily;
  // Compression tasks; Stop and tests wait for them, and the writer's end joins them. Last, so
  // that they are joined before the rest goes.
  base::TaskGroup compressions;

  base::Error rotate();
  void startCompression(std::string source, std::string archive);
  void dailyTask(base::Context ctx);
};

void RotateWriter::Impl::startCompression(std::string source, std::string archive) {
  (void)compressions.Go([source = std::move(source), archive = std::move(archive)] {
    if (base::Error err = CompressFile(source, archive)) {
      complainToStderr(base::Sprintf("compress prelog failed: %v\n", err));
    }
  });
}

base::Error RotateWriter::Impl::rotate() {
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
  const std::string path =
      base::fs::Join({dir, basename + base::Sprintf(".%s.log", base::FormatDate(clock->Now()))});
  const int nfd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (nfd < 0) return base::PathErr("open", path, errno);
  fd = nfd;
  active = true;
  activeName = path;
  struct stat st;
  if (::fstat(nfd, &st) != 0) return base::PathErr("stat", path, errno);
  size = st.st_size;
  return {};
}

void RotateWriter::Impl::dailyTask(base::Context ctx) {
  for (;;) {
    const int64_t secs = base::LocalSecondsOfDay(clock->Now());
    const base::Duration untilMidnight = std::chrono::hours(24) - std::chrono::seconds(secs);
    if (clock->Sleep(ctx, untilMidnight)) return;
    std::lock_guard l(lock);
    if (base::Error err = rotate()) {
      complainToStderr(base::Sprintf("log rotate failed: %v\n", err));
    } else {
      logCount = 0;
    }
  }
}

RotateWriter::~RotateWriter() {
  if (!impl_) return;
  Stop();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

base::Error RotateWriter::Write(std::string_view bytes) {
  Impl& w = *impl_;
  std::lock_guard l(w.lock);
  const auto len = static_cast<int64_t>(bytes.size());
  if (len > w.maxSize) return ErrLogTooLarge;
  auto fallback = [&](const base::Error& err) {
    writeAll(STDOUT_FILENO, bytes);
    complainToStderr(err.Text() + "\n");
    return err;
  };
  if (!w.active || w.size + len > w.maxSize) {
    if (base::Error err = w.rotate()) return fallback(err);
    ++w.logCount;
  }
  if (w.fd < 0) {
    return fallback(base::Error(std::make_shared<base::PathError>("write", w.activeName, base::ErrClosed)));
  }
  if (base::Error err = writeFile(w.fd, w.activeName, bytes)) return fallback(err);
  w.size += len;
  return {};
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

void RotateWriter::WaitCompressions() { impl_->compressions.Wait(); }

std::string RotateWriter::ActivePath() const {
  std::lock_guard l(impl_->lock);
  return impl_->active ? impl_->activeName : std::string();
}

base::Result<std::shared_ptr<RotateWriter>> NewRotateWriter(std::string dir, std::string basename,
                                                            int64_t maxSize, const base::Clock* clock) {
  std::shared_ptr<RotateWriter> w(new RotateWriter());
  w->impl_ = std::make_unique<RotateWriter::Impl>();
  RotateWriter::Impl& impl = *w->impl_;
  impl.dir = std::move(dir);
  impl.basename = std::move(basename);
  impl.maxSize = maxSize;
  impl.clock = clock ? clock : &base::RealClock();
  if (base::Error err = CheckZIMLogDir(impl.dir)) {
    return std::unexpected(base::Errorf("failed to setup log directory: %w", err));
  }
  if (base::Error err = w->Rotate()) {
    return std::unexpected(base::Errorf("failed to initialize log rotation: %w", err));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::lock_guard l(impl.taskMu);
  impl.cancel = cancel;
  impl.daily = std::thread([&impl, ctx = ctx] { impl.dailyTask(ctx); });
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
      if (base::Error err = writeFile(out, archive, {reinterpret_cast<char*>(outBuf.data()), have}))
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
