// A library the whole-program tests preload into a server (LD_PRELOAD) to make its disk refuse
// writes, as a full or failing disk does, for the user a test runs as, root or not: while the
// file that QUILLO_TEST_WRITE_FAULT names exists and holds an errno number and a folder
// ("28 /home/u/.quillo"), every write and sync of a file directly in that folder fails with that
// errno; everything else goes through untouched, straight to the system. Test program only.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// faulted answers whether a write to fd fails now, and with which errno. The control file is read
// again at every call, so that a test turns the fault on and off while the server runs.
bool faulted(int fd, int* err) {
  const char* control = getenv("QUILLO_TEST_WRITE_FAULT");
  if (control == nullptr || *control == '\0') return false;
  const int cfd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, control, O_RDONLY | O_CLOEXEC));
  if (cfd < 0) return false;
  char spec[4096];
  const ssize_t n = syscall(SYS_read, cfd, spec, sizeof spec - 1);
  syscall(SYS_close, cfd);
  if (n <= 0) return false;
  spec[n] = '\0';
  char* folder = nullptr;
  const long code = strtol(spec, &folder, 10);
  while (*folder == ' ') ++folder;
  folder[strcspn(folder, "\n")] = '\0';
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t m = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
  if (m <= 0 || code <= 0) return false;
  path[m] = '\0';
  const size_t len = strlen(folder);
  // Directly in the folder: a file below it (a log folder inside) is not refused.
  if (len == 0 || strncmp(path, folder, len) != 0 || path[len] != '/' || strchr(path + len + 1, '/') != nullptr)
    return false;
  *err = static_cast<int>(code);
  return true;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
  int err = 0;
  if (faulted(fd, &err)) {
    errno = err;
    return -1;
  }
  return syscall(SYS_write, fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  int err = 0;
  if (faulted(fd, &err)) {
    errno = err;
    return -1;
  }
  return syscall(SYS_pwrite64, fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) { return pwrite(fd, buf, count, offset); }

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  int err = 0;
  if (faulted(fd, &err)) {
    errno = err;
    return -1;
  }
  return syscall(SYS_writev, fd, iov, iovcnt);
}

int fsync(int fd) {
  int err = 0;
  if (faulted(fd, &err)) {
    errno = err;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  int err = 0;
  if (faulted(fd, &err)) {
    errno = err;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

}  // extern "C"
