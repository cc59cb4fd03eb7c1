#include "adk/sandbox/shell/collector.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "adk/sandbox/shell/output_text.h"
#include "adk/sandbox/shell/leftovers.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace adk::sandbox::shell {

namespace internal {

base::Result<std::pair<int, std::string>> createUnique(const std::string& dir, std::string_view prefix,
                                                        std::string_view suffix) {
  std::string tmpl = base::fs::Join({dir, std::string(prefix) + "XXXXXX" + std::string(suffix)});
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = base::fs::RetryEINTR(
      [&] { return ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC); });
  if (fd < 0) return std::unexpected(base::PathErr("open", tmpl, errno));
  return std::pair<int, std::string>{fd, std::string(name.data())};
}

base::Error checkPrivateDir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::PathErr("lstat", dir, errno);
  if (S_ISLNK(st.st_mode)) return base::Errorf("%s is a symbolic link", dir);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%s is not a directory", dir);
  if (st.st_uid != ::geteuid()) return base::Errorf("%s belongs to another user", dir);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return base::PathErr("chmod", dir, errno);
  char resolved[PATH_MAX];
  if (!::realpath(dir.c_str(), resolved)) return base::PathErr("realpath", dir, errno);
  for (std::string p = base::fs::Dir(resolved);; p = base::fs::Dir(p)) {
    if (::stat(p.c_str(), &st) != 0) return base::PathErr("stat", p, errno);
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return base::Errorf("%s belongs to another user", p);
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
      return base::Errorf("%s can be changed by other users", p);
    if (p == "/") break;
  }
  return {};
}

}  // namespace internal

namespace {

// readAt reads up to n bytes at off; a short result means the end of the file.
base::Result<std::string> readAt(int fd, int64_t off, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = base::fs::RetryEINTR(
        [&] { return ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(off + got)); });
    if (r < 0) return std::unexpected(base::Errno(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

OutputCollector::OutputCollector(int64_t limit) : maxBytes_(limit), headSize_(limit / 4), tailSize_(limit / 4) {}

OutputCollector::~OutputCollector() {
  if (persistedFd_ >= 0) ::close(persistedFd_);
}

std::unique_ptr<OutputCollector> OutputCollector::newOutputCollectorWithDir(int64_t limit, std::string_view dir,
                                                                            base::Error* errOut) {
  auto c = std::make_unique<OutputCollector>(limit);
  c->persistedDir_ = std::string(dir);
  auto fail = [&](base::Error err) {
    c->initErr_ = err;
    *errOut = std::move(err);
    return std::move(c);
  };
  if (base::TrimSpace(dir).empty()) return fail(base::New("prepare bash output directory: empty directory"));
  const std::string d(dir);
  if (auto err = base::fs::MkdirAll(d, 0700)) return fail(base::Errorf("prepare bash output directory %q: %w", d, err));
  if (auto err = internal::checkPrivateDir(d))
    return fail(base::Errorf("prepare bash output directory %q: %w", d, err));
  auto f = internal::createUnique(d, CommandFolderPrefix(kOutputFilePrefix), ".log");
  if (!f) return fail(base::Errorf("create bash output file in %q: %w", d, f.error()));
  c->persistedFd_ = f->first;
  c->persistedPath_ = f->second;
  return c;
}

base::Result<std::unique_ptr<OutputCollector>> OutputCollector::NewOutputCollectorWithDirE(int64_t limit,
                                                                                           std::string_view dir) {
  base::Error err;
  auto c = newOutputCollectorWithDir(limit, dir, &err);
  if (err) return std::unexpected(err);
  return c;
}

base::Error OutputCollector::Write(std::string_view data) {
  std::function<void(size_t)> onWrite;
  {
    std::unique_lock l(mu_);
    if (initErr_) return initErr_;
    if (persistedFd_ >= 0) {
      if (auto err = base::WriteFull(persistedFd_, data)) return err;
    }
    totalBytes_ += static_cast<int64_t>(data.size());
    // The output is kept as long as its process's record, minutes after the process ended.
    base::KeptScope kept;
    if (totalBytes_ <= maxBytes_) {
      buf_.append(data);
    } else {
      if (!truncated_) {
        truncated_ = true;
        if (!persistedDir_.empty() && persistedFd_ < 0 && !base::fs::MkdirAll(persistedDir_, 0700) &&
            !internal::checkPrivateDir(persistedDir_)) {
          // Best effort: the output so far is kept in a file of its own when no persisted file is open.
          if (auto f = internal::createUnique(persistedDir_, "output-", ".txt")) {
            if (!base::WriteFull(f->first, buf_) && !base::WriteFull(f->first, data))
              persistedPath_ = f->second;
            ::close(f->first);
          }
        }
        buf_.resize(std::min<size_t>(buf_.size(), static_cast<size_t>(std::max<int64_t>(headSize_, 0))));
        buf_.append(TruncationMarker);
        buf_.shrink_to_fit();
      }
      const size_t tail = static_cast<size_t>(std::max<int64_t>(tailSize_, 0));
      if (data.size() >= tail) {
        tailBuf_.assign(data.substr(data.size() - tail));
      } else {
        tailBuf_.append(data);
        if (tailBuf_.size() > tail) tailBuf_.erase(0, tailBuf_.size() - tail);
      }
    }
    onWrite = onWrite_;
  }
  if (onWrite) onWrite(data.size());
  return {};
}

void OutputCollector::SetOnWrite(std::function<void(size_t)> fn) {
  std::unique_lock l(mu_);
  onWrite_ = std::move(fn);
}

std::string OutputCollector::bytesLocked() const {
  if (truncated_ && !tailBuf_.empty()) return buf_ + tailBuf_;
  return buf_;
}

std::string OutputCollector::Bytes() const {
  std::shared_lock l(mu_);
  return bytesLocked();
}

std::optional<std::string> OutputCollector::HeadAvailable(int64_t n) const {
  std::string path, view;
  {
    std::shared_lock l(mu_);
    path = persistedPath_;
    view = bytesLocked();
  }
  if (n <= 0 || path.empty()) return view;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    auto got = readAt(fd, 0, n);
    ::close(fd);
    if (got) return std::move(*got);
  }
  {
    std::shared_lock l(mu_);
    if (persistedFd_ >= 0) {
      if (auto got = readAt(persistedFd_, 0, n)) return std::move(*got);
    }
  }
  if (!view.empty()) return view;
  return std::nullopt;
}

std::string OutputCollector::Tail(int64_t n) const {
  std::string path, view;
  {
    std::shared_lock l(mu_);
    path = persistedPath_;
    view = bytesLocked();
  }
  if (n <= 0) return {};
  if (auto size = fileSize(path)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      int64_t off = std::max<int64_t>(0, *size - n);
      auto got = readAt(fd, off, *size - off);
      ::close(fd);
      if (got) return std::move(*got);
    }
  }
  if (static_cast<size_t>(n) >= view.size()) return view;
  return view.substr(view.size() - static_cast<size_t>(n));
}

int64_t OutputCollector::InlineReadLimit() const {
  std::shared_lock l(mu_);
  return maxBytes_ > 0 && maxBytes_ <= InlineReadCeiling ? maxBytes_ : InlineReadCeiling;
}

int64_t OutputCollector::TotalBytes() const {
  int64_t total;
  std::string path;
  {
    std::shared_lock l(mu_);
    total = totalBytes_;
    path = persistedPath_;
  }
  if (auto size = fileSize(path); size && *size > total) return *size;
  return total;
}

bool OutputCollector::IsTruncated() const {
  int64_t max;
  std::string path;
  {
    std::shared_lock l(mu_);
    if (truncated_) return true;
    max = maxBytes_;
    path = persistedPath_;
  }
  if (path.empty() || max <= 0) return false;
  return TotalBytes() > max;
}

bool OutputCollector::ShouldRetainPersistedOutputWithHead(std::string_view head) const {
  if (IsTruncated()) return true;
  if (TotalBytes() > InlineReadCeiling) return true;
  return runeCountLoose(base::utf8::Valid(head) ? head : normalizeOutputText(head)) > RetainCharacterThreshold;
}

bool OutputCollector::ShouldRetainPersistedOutput() const {
  return ShouldRetainPersistedOutputWithHead(HeadAvailable(InlineReadCeiling).value_or(""));
}

std::string OutputCollector::PersistedFilePath() const {
  std::shared_lock l(mu_);
  return persistedPath_;
}

int OutputCollector::File() const {
  std::shared_lock l(mu_);
  return persistedFd_;
}

base::Result<std::string> OutputCollector::PersistToTempFile() const {
  std::shared_lock l(mu_);
  std::string dir = persistedDir_;
  if (dir.empty()) {
    // As the process manager's output: the server reads the file back, so no sandboxed command
    // may write where it lies.
    auto priv = base::fs::PrivateTempSubdir("bash-output");
    if (!priv) return std::unexpected(base::Errorf("create temp file: %w", priv.error()));
    dir = *priv;
  }
  auto f = internal::createUnique(dir, CommandFolderPrefix(kOutputFilePrefix), ".txt");
  if (!f) return std::unexpected(base::Errorf("create temp file: %w", f.error()));
  if (auto err = base::WriteFull(f->first, bytesLocked())) {
    ::close(f->first);
    return std::unexpected(base::Errorf("write temp file: %w", err));
  }
  if (::close(f->first) != 0) return std::unexpected(base::Errorf("close temp file: %w", base::Errno(errno)));
  return f->second;
}

void OutputCollector::ClosePersisted() {
  std::unique_lock l(mu_);
  if (persistedFd_ >= 0) ::close(persistedFd_);
  persistedFd_ = -1;
}

void OutputCollector::RemovePersisted() {
  std::unique_lock l(mu_);
  if (persistedFd_ >= 0) ::close(persistedFd_);
  persistedFd_ = -1;
  if (!persistedPath_.empty()) (void)::unlink(persistedPath_.c_str());  // best effort, as documented
  persistedPath_.clear();
}

void OutputCollector::Reset() {
  std::unique_lock l(mu_);
  buf_.clear();
  tailBuf_.clear();
  totalBytes_ = 0;
  truncated_ = false;
  persistedPath_.clear();
}

}  // namespace adk::sandbox::shell
