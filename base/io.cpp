#include "base/io.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Error WriteFull(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of some bytes that writes none is an error without a number of its own.
      const int code = n < 0 ? errno : EIO;
      return path.empty() ? Errno(code) : PathErr("write", std::string(path), code);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<int> MemoryFile(const char* name, std::string_view data) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno(errno));
  Error err = WriteFull(fd, data);
  if (!err && ::lseek(fd, 0, SEEK_SET) != 0) err = Errno(errno);
  if (err) {
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

}  // namespace base
