#include "quillo/core/connectors/doctext/confine.h"

#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/seccomp.h"
#include "base/strings.h"

namespace quillo::core::connectors::doctext::reader {

namespace {

namespace sc = base::seccomp;
static_assert(sc::kNativeArch != 0, "the document reader's system call filter knows x86-64 and AArch64");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the filter reads the low word of an argument first");

// Where the new root is put together before it becomes "/": a folder every system has, covered by
// a file system of our own in our own mount namespace, so nothing of the host's changes.
constexpr const char* kStage = "/tmp";

// A path is followed through at most this many symbolic links.
constexpr int kMaxLinks = 16;

base::Error lastErrno(std::string_view what) { return base::Errorf("%s: %w", what, base::Errno(errno)); }

base::Error writeFile(const char* path, std::string_view data) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return lastErrno(base::Sprintf("open %s", path));
  const ssize_t n = ::write(fd, data.data(), data.size());
  base::Error err;
  if (n != static_cast<ssize_t>(data.size())) err = lastErrno(base::Sprintf("write %s", path));
  ::close(fd);
  return err;
}

// The system calls that reading a document needs, in the reader and in the loader and libraries of
// the program it may start (catdoc): reading and writing the descriptors it holds, looking at files
// of the read-only tree, memory, signals to itself, time, waiting for its child, its own end. A
// pipe reaches nothing outside the process.
constexpr long kAllowed[] = {
    SYS_read,
    SYS_write,
    SYS_readv,
    SYS_writev,
    SYS_pread64,
    SYS_lseek,
    SYS_close,
    SYS_fstat,
    SYS_newfstatat,
    SYS_statx,
    SYS_faccessat,
    SYS_readlinkat,
    SYS_getdents64,
    SYS_fcntl,
    SYS_dup,
    SYS_dup3,
    SYS_getcwd,
    SYS_mmap,
    SYS_munmap,
    SYS_mremap,
    SYS_mprotect,
    SYS_brk,
    SYS_madvise,
    SYS_futex,
    SYS_set_robust_list,
    SYS_set_tid_address,
    SYS_rseq,
    SYS_prlimit64,
    SYS_getrlimit,
    SYS_sched_yield,
    SYS_sched_getaffinity,
    SYS_rt_sigaction,
    SYS_rt_sigprocmask,
    SYS_rt_sigreturn,
    SYS_sigaltstack,
    SYS_tgkill,
    SYS_kill,
    SYS_getpid,
    SYS_gettid,
    SYS_getppid,
    SYS_getuid,
    SYS_geteuid,
    SYS_getgid,
    SYS_getegid,
    SYS_uname,
    SYS_getrandom,
    SYS_clock_gettime,
    SYS_clock_getres,
    SYS_gettimeofday,
    SYS_clock_nanosleep,
    SYS_nanosleep,
    SYS_wait4,
    SYS_restart_syscall,
    SYS_exit,
    SYS_exit_group,
    // The sanitizers' runtime tells readable memory by writing it to a pipe of its own.
    SYS_pipe2,
#ifdef SYS_faccessat2
    SYS_faccessat2,
#endif
#if defined(__x86_64__)
    SYS_stat,
    SYS_lstat,
    SYS_access,
    SYS_readlink,
    SYS_dup2,
    SYS_time,
    SYS_arch_prctl,
#endif
};

// Opening for anything but reading is refused; so is a file made on open.
constexpr uint32_t kOpenWriteFlags =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

sc::Program systemCallFilter(const char* exec) {
  sc::Program f;
  // Calls of another machine's numbering would mean other calls: the process ends.
  f.Stmt(sc::kLoad, sc::kArch);
  f.Jump(sc::kEq, sc::kNativeArch, 1, 0);
  f.Stmt(sc::kRet, SECCOMP_RET_KILL_PROCESS);
  f.Stmt(sc::kLoad, sc::kNr);
#if defined(__x86_64__)
  f.Jump(sc::kGe, 0x40000000u, 0, 1);  // the x32 numbering
  f.Stmt(sc::kRet, SECCOMP_RET_KILL_PROCESS);
#endif
  for (long nr : kAllowed) {
    f.Jump(sc::kEq, static_cast<uint32_t>(nr), 0, 1);
    f.Stmt(sc::kRet, SECCOMP_RET_ALLOW);
  }
  // An open is allowed when its flags ask to read only; each block returns either way.
  auto openForReading = [&](long nr, int flagsArg) {
    f.Jump(sc::kEq, static_cast<uint32_t>(nr), 0, 4);
    f.Stmt(sc::kLoad, sc::ArgLow(flagsArg));
    f.Jump(sc::kSet, kOpenWriteFlags, 1, 0);
    f.Stmt(sc::kRet, SECCOMP_RET_ALLOW);
    f.Stmt(sc::kRet, SECCOMP_RET_ERRNO | EACCES);
  };
  openForReading(SYS_openat, 2);
#if defined(__x86_64__)
  openForReading(SYS_open, 1);
#endif
  if (exec) {
    // The one program, named by the string whose address is compared: a program name written
    // elsewhere (as a hostile document would have to) is refused.
    const auto at = reinterpret_cast<uint64_t>(exec);
    f.Jump(sc::kEq, SYS_execve, 0, 6);
    f.Stmt(sc::kLoad, sc::ArgLow(0));
    f.Jump(sc::kEq, static_cast<uint32_t>(at), 0, 3);
    f.Stmt(sc::kLoad, sc::ArgHigh(0));
    f.Jump(sc::kEq, static_cast<uint32_t>(at >> 32), 0, 1);
    f.Stmt(sc::kRet, SECCOMP_RET_ALLOW);
    f.Stmt(sc::kRet, SECCOMP_RET_ERRNO | EPERM);
  }
  // Anything else does not exist for the reader: libraries that probe a call take the answer
  // they know.
  f.Stmt(sc::kRet, SECCOMP_RET_ERRNO | ENOSYS);
  return f;
}

// ---- the file system

// Tree is the read-only tree as steps to take on the stage: folders, links as the host has them,
// and binds of host files and folders held open (so that what the stage covers stays reachable).
class Tree {
 public:
  ~Tree() {
    for (const auto& s : steps_)
      if (s.fd >= 0) ::close(s.fd);
  }

  // Expose adds path and the links on the way to it.
  base::Error Expose(const std::string& path, int links = 0) {
    if (links > kMaxLinks) return base::Errorf("expose %s: too many symbolic links", path);
    const std::string clean = base::fs::Clean(path);
    if (!base::fs::IsAbs(clean) || clean == "/") return {};
    for (size_t pos = 1;;) {
      const size_t slash = clean.find('/', pos);
      const bool last = slash == std::string::npos;
      const std::string here = clean.substr(0, slash);
      if (bound_.contains(here)) return {};  // a bound folder shows all below it
      struct stat st {};
      if (::lstat(here.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return lastErrno(base::Sprintf("expose %s", here));
      }
      if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(here.c_str(), target, sizeof target);
        if (n < 0 || n == sizeof target) return lastErrno(base::Sprintf("expose %s", here));
        const std::string to(target, static_cast<size_t>(n));
        if (seen_.insert(here).second) steps_.push_back({Step::Link, here, to});
        const std::string rest = last ? "" : clean.substr(slash);
        return Expose((to.starts_with('/') ? to : base::fs::Dir(here) + "/" + to) + rest, links + 1);
      }
      if (last) {
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return {};  // no device, no socket
        if (!seen_.insert(here).second) return {};
        const int fd = ::open(here.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return lastErrno(base::Sprintf("expose %s", here));
        steps_.push_back({Step::Bind, here, "", fd, S_ISDIR(st.st_mode)});
        bound_.insert(here);
        return {};
      }
      if (!S_ISDIR(st.st_mode)) return {};
      if (seen_.insert(here).second) steps_.push_back({Step::Dir, here});
      pos = slash + 1;
    }
  }

  // ExposeRootLinks makes again the links at the top of the host's tree (lib -> usr/lib), which
  // say nothing but where the system keeps its folders.
  base::Error ExposeRootLinks() {
    auto entries = base::fs::ReadDir("/");
    if (!entries) return base::Errorf("read /: %w", entries.error());
    for (const auto& e : *entries) {
      const std::string path = "/" + e.name;
      auto to = base::fs::Readlink(path);
      if (to && seen_.insert(path).second) steps_.push_back({Step::Link, path, *to});
    }
    return {};
  }

  // Build takes the steps under stage.
  base::Error Build(const std::string& stage) const {
    for (const auto& s : steps_) {
      const std::string at = stage + s.path;
      switch (s.kind) {
        case Step::Dir:
          if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
            return lastErrno(base::Sprintf("mkdir %s", s.path));
          break;
        case Step::Link:
          if (::symlink(s.target.c_str(), at.c_str()) != 0 && errno != EEXIST)
            return lastErrno(base::Sprintf("link %s", s.path));
          break;
        case Step::Bind:
          if (auto err = bind(s, at)) return err;
          break;
      }
    }
    return {};
  }

 private:
  struct Step {
    enum Kind { Dir, Link, Bind } kind;
    std::string path, target;
    int fd = -1;
    bool dir = false;
  };

  static base::Error bind(const Step& s, const std::string& at) {
    if (s.dir) {
      if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
        return lastErrno(base::Sprintf("mkdir %s", s.path));
    } else {
      const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return lastErrno(base::Sprintf("create %s", s.path));
      ::close(fd);
    }
    const std::string from = base::Sprintf("/proc/self/fd/%d", s.fd);
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return lastErrno(base::Sprintf("bind %s", s.path));
    // A mount inherited from a more privileged namespace keeps its flags (they are locked): they
    // are asked for again with read-only.
    struct statvfs vfs {};
    if (::fstatvfs(s.fd, &vfs) != 0) return lastErrno(base::Sprintf("statvfs %s", s.path));
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV;
    static constexpr std::pair<unsigned long, unsigned long> kCarried[] = {{ST_NOEXEC, MS_NOEXEC},
                                                                           {ST_NOATIME, MS_NOATIME},
                                                                           {ST_NODIRATIME, MS_NODIRATIME},
                                                                           {ST_RELATIME, MS_RELATIME}};
    for (auto [st, ms] : kCarried) {
      if (vfs.f_flag & st) flags |= ms;
    }
    if (::mount(nullptr, at.c_str(), nullptr, flags, nullptr) != 0)
      return lastErrno(base::Sprintf("make %s read-only", s.path));
    return {};
  }

  std::vector<Step> steps_;
  std::set<std::string> seen_, bound_;
};

// enterNamespaces puts this process in new namespaces, itself root of none: its user and group
// inside are those it has outside (for an ordinary user as for root), mapped alone.
base::Error enterNamespaces() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS |
                CLONE_NEWCGROUP) != 0) {
    return lastErrno("unshare");
  }
  if (::access("/proc/self/setgroups", F_OK) == 0) {
    if (auto err = writeFile("/proc/self/setgroups", "deny")) return err;
  }
  if (auto err = writeFile("/proc/self/uid_map", base::Sprintf("%d %d 1\n", uid, uid))) return err;
  if (auto err = writeFile("/proc/self/gid_map", base::Sprintf("%d %d 1\n", gid, gid))) return err;
  return {};
}

// enterTree makes tree the whole file system of this mount namespace, read-only.
base::Error enterTree(const Tree& tree) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return lastErrno("make / private");
  if (::mount("tmpfs", kStage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m,nr_inodes=4096") != 0)
    return lastErrno("mount the new root");
  if (auto err = tree.Build(kStage)) return err;
  // The old root goes under the new one and is let go from there.
  if (::chdir(kStage) != 0) return lastErrno("enter the new root");
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return lastErrno("pivot_root");
  if (::umount2(".", MNT_DETACH) != 0) return lastErrno("let go of the old root");
  if (::chdir("/") != 0) return lastErrno("chdir /");
  if (::mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
    return lastErrno("make the new root read-only");
  return {};
}

// endAs ends this process as status says its child ended: with its exit status, or by its signal.
[[noreturn]] void endAs(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int waitFor(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(-1, &status, 0);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return W_EXITCODE(1, 0);
  }
}

// The outer process: in the server's pid namespace, it is what the server started and waits for.
// Pid 1 tells it how the reading process ended; should pid 1 end without a word, it was killed,
// and so it ends.
[[noreturn]] void outer(pid_t init, int fromInit) {
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(3);
  (void)RestrictSystemCalls(nullptr);
  int status = 0;
  size_t got = 0;
  while (got < sizeof status) {
    const ssize_t n = ::read(fromInit, reinterpret_cast<char*>(&status) + got, sizeof status - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const int initStatus = waitFor(init);
  endAs(got == sizeof status ? status : initStatus);
}

// Pid 1 of the new pid namespace waits for the reading process and tells the outer one how it
// ended; as it ends, the kernel ends whatever is left in the namespace. The reading process is
// not pid 1 itself, which would keep signals such as the CPU limit's from ending it.
[[noreturn]] void init(pid_t reading, int toOuter) {
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(3);
  (void)RestrictSystemCalls(nullptr);
  const int status = waitFor(reading);
  (void)::write(toOuter, &status, sizeof status);
  ::_exit(0);
}

}  // namespace

base::Error RestrictSystemCalls(const char* exec) {
  // The capabilities held in the new user namespace go, the bounding set first, so that no
  // program started later gets them back.
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
  }
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return lastErrno("drop capabilities");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return lastErrno("set no_new_privs");
  const sc::Program filter = systemCallFilter(exec);
  const sock_fprog prog = filter.Prog();
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0)
    return lastErrno("install the system call filter");
  return {};
}

base::Error Confine(const Confinement& c) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return lastErrno("socketpair");
  if (auto err = enterNamespaces()) return err;
  {
    // The tree is found in the new mount namespace (what is bound must be of it), before the
    // stage covers anything; the descriptors it holds, which reach beyond it, close with it.
    Tree tree;
    if (auto err = tree.ExposeRootLinks()) return err;
    for (const auto& path : c.ReadOnly) {
      if (auto err = tree.Expose(path)) return err;
    }
    if (auto err = enterTree(tree)) return err;
  }

  const pid_t first = ::fork();
  if (first < 0) return lastErrno("fork");
  if (first > 0) {
    ::close(pair[1]);
    outer(first, pair[0]);
  }
  ::close(pair[0]);
  // Pid 1 dies with the outer process; an outer process gone before that was asked shows as the
  // end of its socket.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd gone{.fd = pair[1], .events = POLLIN, .revents = 0};
  if (::poll(&gone, 1, 0) > 0) ::_exit(1);
  const pid_t reading = ::fork();
  if (reading < 0) ::_exit(1);
  if (reading > 0) init(reading, pair[1]);
  ::close(pair[1]);
  return RestrictSystemCalls(c.Exec.empty() ? nullptr : c.Exec.c_str());
}

std::vector<std::string> LoadedFiles() {
  std::vector<std::string> files;
  auto maps = base::fs::ReadFile("/proc/self/maps");
  if (!maps) return files;
  std::set<std::string> seen;
  for (const std::string& entry : base::Split(*maps, "\n")) {
    std::string_view line = entry;
    // address, permissions, offset, device, inode, then the path (which may hold blanks)
    for (int field = 0; field < 5 && !line.empty(); ++field) {
      const size_t end = line.find(' ');
      line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
      line = base::TrimLeft(line, " ");
    }
    if (!line.starts_with('/') || line.ends_with(" (deleted)")) continue;
    std::string path(line);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // a memory file, a device
    if (seen.insert(path).second) files.push_back(std::move(path));
  }
  // The C library's character set converters, which it loads as a conversion asks for them (the
  // PDF reader gives its text in UTF-8 through them).
  for (size_t i = 0, n = files.size(); i < n; ++i) {
    if (base::fs::Base(files[i]).starts_with("libc.so")) files.push_back(base::fs::Dir(files[i]) + "/gconv");
  }
  return files;
}

std::string ProgramInterpreter() {
  std::string interp;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *static_cast<std::string*>(out) =
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
        }
        return 1;  // the program is the first object; the libraries name no loader
      },
      &interp);
  return interp;
}

}  // namespace quillo::core::connectors::doctext::reader
