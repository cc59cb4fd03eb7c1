// quillo-file-helper opens, makes, renames and stats files for the server inside a session's
// sandbox (adk/sandbox/confined): the server starts it as it starts a confined command, with the
// same bubblewrap arguments and start program made from the session's policy, and hands it one end
// of a socket pair:
//
//   quillo-file-helper <descriptor>
//
// Each request it reads there (adk/sandbox/confined/wire.h) it carries out with the sandbox's view
// and rights, and answers with the kernel's verdict and the descriptors it opened (SCM_RIGHTS): the
// server reads and writes only what it is handed, so what no confined command may reach, no road
// of the server's reaches either. It ends when the server closes its end (the session ended), or
// with the server. No command can signal or trace it: it runs in namespaces of its own, where none
// can name it. It uses the C library alone, linked in, and holds no more than one request and one
// answer.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "adk/sandbox/confined/wire.h"

namespace {

namespace wire = adk::sandbox::confined::wire;

void say(const char* text) {
  for (size_t left = ::strlen(text); left > 0;) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

char request[wire::MaxRequest];
char path[wire::MaxPath + 1], other[wire::MaxPath + 1];
char resolved[PATH_MAX + wire::MaxPath + 2];

void fillStatus(wire::Reply& r, const struct stat& st) {
  r.Dev = st.st_dev;
  r.Ino = st.st_ino;
  r.Mode = st.st_mode;
  r.Nlink = static_cast<uint32_t>(st.st_nlink);
  r.Size = st.st_size;
  r.MtimeSec = st.st_mtim.tv_sec;
  r.MtimeNsec = st.st_mtim.tv_nsec;
}

// answer sends r, the first r.Fds of fds and, for a resolve, the path in resolved; then closes
// the descriptors.
bool answer(int sock, wire::Reply& r, const int* fds, const char* text) {
  struct iovec iov[2] = {{&r, sizeof r}, {const_cast<char*>(text), r.ResolvedLen}};
  union {
    char buf[CMSG_SPACE(2 * sizeof(int))];
    struct cmsghdr align;
  } control;
  struct msghdr msg {};
  msg.msg_iov = iov;
  msg.msg_iovlen = r.ResolvedLen > 0 ? 2 : 1;
  if (r.Fds > 0) {
    ::memset(&control, 0, sizeof control);
    msg.msg_control = control.buf;
    msg.msg_controllen = CMSG_SPACE(r.Fds * sizeof(int));
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(r.Fds * sizeof(int));
    ::memcpy(CMSG_DATA(c), fds, r.Fds * sizeof(int));
  }
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  for (uint32_t i = 0; i < r.Fds; ++i) ::close(fds[i]);
  return n >= 0;
}

// openPath opens path's folder, then its last element in it.
void openPath(wire::Reply& r, int fds[2], uint32_t flags, uint32_t mode) {
  char* slash = ::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  int folder = -1;
  if (*name == '\0' || ::strcmp(name, ".") == 0 || ::strcmp(name, "..") == 0) {
    // The root, or a path that names a folder by its last element: opened whole.
    name = path;
  } else if (slash) {
    const char keep = slash[1];
    slash[1] = '\0';
    folder = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    slash[1] = keep;
    if (folder < 0) {
      r.Err = errno;
      return;
    }
  }
  int fd;
  do {
    fd = ::openat(folder < 0 ? AT_FDCWD : folder, name, static_cast<int>(flags) | O_CLOEXEC | O_NOCTTY,
                  static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    r.Err = errno;
    if (folder >= 0) ::close(folder);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) fillStatus(r, st);
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0) r.FsType = static_cast<int64_t>(fs.f_type);
  fds[0] = fd;
  r.Fds = 1;
  if (folder >= 0) {
    fds[1] = folder;
    r.Fds = 2;
  }
}

// mkdirs makes path and, with FlagParents, every missing folder above it.
int mkdirs(uint32_t flags, uint32_t mode) {
  if ((flags & wire::FlagParents) == 0) return ::mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  for (char* at = path + 1;; ++at) {
    const bool end = *at == '\0';
    if (!end && *at != '/') continue;
    const char keep = *at;
    *at = '\0';
    int err = ::mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    if (err == EEXIST) {
      struct stat st {};
      err = ::stat(path, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    *at = keep;
    if (err != 0) return err;
    if (end) return 0;
  }
}

// resolve writes where path leads into resolved: the real path of its deepest existing part, the
// rest as written.
int resolve(uint32_t& length) {
  size_t cut = ::strlen(path);
  for (;;) {
    const char keep = path[cut];
    path[cut] = '\0';
    char real[PATH_MAX];
    const bool found = ::realpath(cut == 0 ? "/" : path, real) != nullptr;
    const int err = errno;
    path[cut] = keep;
    if (found) {
      size_t n = ::strlen(real);
      ::memcpy(resolved, real, n);
      const char* rest = path + cut;
      if (*rest == '/' && n == 1) ++rest;  // the root's "/" is already there
      const size_t restLen = ::strlen(rest);
      ::memcpy(resolved + n, rest, restLen);
      n += restLen;
      if (n > wire::MaxPath) return ENAMETOOLONG;
      length = static_cast<uint32_t>(n);
      return 0;
    }
    if ((err != ENOENT && err != ENOTDIR) || cut == 0) return err;
    while (cut > 0 && path[cut - 1] != '/') --cut;
    while (cut > 0 && path[cut - 1] == '/') --cut;
  }
}

// take copies one path of the request, NUL-ended; false when it is empty or too long.
bool take(char* out, const char* from, uint32_t length) {
  if (length == 0 || length > wire::MaxPath || ::memchr(from, '\0', length) != nullptr) return false;
  ::memcpy(out, from, length);
  out[length] = '\0';
  return true;
}

// serve answers one request; false when the answer could not be sent.
bool serve(int sock, size_t got) {
  wire::Reply r;
  int fds[2] = {-1, -1};
  wire::RequestHeader h;
  if (got < sizeof h) {
    r.Err = EINVAL;
    return answer(sock, r, fds, nullptr);
  }
  ::memcpy(&h, request, sizeof h);
  const char* body = request + sizeof h;
  if (got != sizeof h + size_t(h.PathLen) + size_t(h.OtherLen) || !take(path, body, h.PathLen) ||
      (h.Op == wire::OpRename) != (h.OtherLen > 0) || (h.OtherLen > 0 && !take(other, body + h.PathLen, h.OtherLen))) {
    r.Err = EINVAL;
    return answer(sock, r, fds, nullptr);
  }
  struct stat st {};
  switch (h.Op) {
    case wire::OpOpen:
      openPath(r, fds, h.Flags, h.Mode);
      break;
    case wire::OpMkdir:
      r.Err = mkdirs(h.Flags, h.Mode);
      break;
    case wire::OpRename:
      r.Err = ::syscall(SYS_renameat2, AT_FDCWD, path, AT_FDCWD, other, h.Flags) == 0 ? 0 : errno;
      break;
    case wire::OpUnlink:
      r.Err = ::unlinkat(AT_FDCWD, path, static_cast<int>(h.Flags & AT_REMOVEDIR)) == 0 ? 0 : errno;
      break;
    case wire::OpStat:
      if (::fstatat(AT_FDCWD, path, &st, static_cast<int>(h.Flags & AT_SYMLINK_NOFOLLOW)) == 0) {
        fillStatus(r, st);
        struct statfs fs {};
        if (!S_ISLNK(st.st_mode) && ::statfs(path, &fs) == 0) r.FsType = static_cast<int64_t>(fs.f_type);
      } else {
        r.Err = errno;
      }
      break;
    case wire::OpResolve:
      r.Err = resolve(r.ResolvedLen);
      if (r.Err != 0) r.ResolvedLen = 0;
      break;
    default:
      r.Err = EINVAL;
  }
  return answer(sock, r, fds, resolved);
}

int parseDescriptor(const char* text) {
  char* end = nullptr;
  const long n = ::strtol(text, &end, 10);
  return end && end != text && *end == '\0' && n >= 3 && n < 1024 ? static_cast<int>(n) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (::strcmp(argv[1], "--help") == 0 || ::strcmp(argv[1], "-h") == 0)) {
    const char* usage =
        "usage: quillo-file-helper <descriptor>\n"
        "\n"
        "Opens, makes, renames and stats files for quillo inside a session's sandbox, answering each\n"
        "request on the socket at <descriptor> with the descriptors it opened. quillo starts it; it\n"
        "ends when quillo closes the socket.\n";
    (void)!::write(STDOUT_FILENO, usage, ::strlen(usage));
    return 0;
  }
  const int sock = argc == 2 ? parseDescriptor(argv[1]) : -1;
  int type = 0;
  socklen_t len = sizeof type;
  if (sock < 0 || ::getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    say("usage: quillo-file-helper <descriptor of a SOCK_SEQPACKET socket>\n");
    return 2;
  }
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // Nothing else of what it was started with stays open.
  (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != sock) (void)::close(fd);
  for (;;) {
    ssize_t got;
    do {
      got = ::recv(sock, request, sizeof request, MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return 0;  // the server closed its end
    if (got < 0) {
      say("quillo-file-helper: read a request: ");
      say(::strerror(errno));
      say("\n");
      return 1;
    }
    // A request longer than any is refused whole.
    if (!serve(sock, static_cast<size_t>(got) > sizeof request ? 0 : static_cast<size_t>(got))) return 1;
  }
}
