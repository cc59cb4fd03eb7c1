#include "gatelite/src/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

namespace gatelite {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::mutex& keyUseMutex() {
  static std::mutex mu;
  return mu;
}

thread_local int keyUseDepth = 0;
thread_local int keyUseFd = -1;

}  // namespace

bool makePrivateDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  if (isDirectory(dir)) return true;
  std::vector<std::string> missing;
  std::string at = dir;
  while (!at.empty() && at != "/" && at != "." && !isDirectory(at)) {
    missing.push_back(at);
    at = parentOf(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return isDirectory(dir);
}

bool writeFileAtomically(const std::string& path, std::string_view data) {
  if (path.empty()) return false;
  const std::string folder = parentOf(path);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

KeyUseLock::KeyUseLock(const std::string& lockPath) {
  if (keyUseDepth++ > 0) return;
  outermost_ = true;
  keyUseMutex().lock();
  if (lockPath.empty() || !makePrivateDirectories(parentOf(lockPath))) return;
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return;
    }
  }
  keyUseFd = fd;
}

KeyUseLock::~KeyUseLock() {
  --keyUseDepth;
  if (!outermost_) return;
  if (keyUseFd >= 0) {
    ::flock(keyUseFd, LOCK_UN);
    ::close(keyUseFd);
    keyUseFd = -1;
  }
  keyUseMutex().unlock();
}

}  // namespace gatelite
