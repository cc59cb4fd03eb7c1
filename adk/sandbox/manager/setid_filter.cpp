#include "adk/sandbox/manager/setid_filter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace adk::sandbox::manager {

namespace {

#if defined(__x86_64__) || defined(__aarch64__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads the low word of an argument");

constexpr uint32_t kSetID = S_ISUID | S_ISGID;
// An open makes a file (and takes its mode) with either flag; the values are those of every ABI here.
constexpr uint32_t kCreates = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);

constexpr uint32_t argLow(int i) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i); }

// call is one system call the filter looks at: the argument of its mode, and of its flags when the
// mode counts only for a create; or none, for a call that does not exist inside.
struct call {
  uint32_t nr;
  int mode = -1;   // -1: refused whole (ENOSYS)
  int flags = -1;  // -1: the mode always counts
};

// The numbers by ABI, from the kernel's tables (fchmodat2 is newer than some C libraries' headers).
#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
const std::vector<call> kNative = {
    {90, 1},      // chmod
    {91, 1},      // fchmod
    {268, 2},     // fchmodat
    {452, 2},     // fchmodat2
    {85, 1},      // creat
    {2, 2, 1},    // open
    {257, 3, 2},  // openat
    {133, 1},     // mknod
    {259, 2},     // mknodat
    {437},        // openat2
    {425},        // io_uring_setup
};
// 32-bit programs run on the same kernel under numbers of their own.
constexpr uint32_t kForeignArch = AUDIT_ARCH_I386;
const std::vector<call> kForeign = {
    {15, 1}, {94, 1}, {306, 2}, {452, 2}, {8, 1}, {5, 2, 1}, {295, 3, 2}, {14, 1}, {297, 2}, {437}, {425},
};
#else
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
const std::vector<call> kNative = {
    {52, 1},     // fchmod
    {53, 2},     // fchmodat
    {452, 2},    // fchmodat2
    {56, 3, 2},  // openat
    {33, 2},     // mknodat
    {437},       // openat2
    {425},       // io_uring_setup
};
constexpr uint32_t kForeignArch = 0;  // none: 32-bit calls are not looked at, and refused
const std::vector<call> kForeign;
#endif

using program = std::vector<sock_filter>;

void stmt(program& p, uint16_t code, uint32_t k) { p.push_back(BPF_STMT(code, k)); }
void jump(program& p, uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  p.push_back(BPF_JUMP(code, k, jt, jf));
}

constexpr uint16_t kLoad = BPF_LD | BPF_W | BPF_ABS, kEq = BPF_JMP | BPF_JEQ | BPF_K,
                   kSet = BPF_JMP | BPF_JSET | BPF_K, kRet = BPF_RET | BPF_K;

// section is one ABI's checks, with the number already loaded; each block ends in a return, and
// a call none of them names is allowed.
program section(const std::vector<call>& calls, bool x32) {
  program p;
  stmt(p, kLoad, offsetof(seccomp_data, nr));
  if (x32) {
    // The x32 numbering names the same calls again: not offered inside.
    jump(p, BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
    stmt(p, kRet, SECCOMP_RET_ERRNO | ENOSYS);
  }
  for (const call& c : calls) {
    if (c.mode < 0) {
      jump(p, kEq, c.nr, 0, 1);
      stmt(p, kRet, SECCOMP_RET_ERRNO | ENOSYS);
    } else if (c.flags < 0) {
      jump(p, kEq, c.nr, 0, 4);
      stmt(p, kLoad, argLow(c.mode));
      jump(p, kSet, kSetID, 0, 1);
      stmt(p, kRet, SECCOMP_RET_ERRNO | EPERM);
      stmt(p, kRet, SECCOMP_RET_ALLOW);
    } else {
      jump(p, kEq, c.nr, 0, 6);
      stmt(p, kLoad, argLow(c.flags));
      jump(p, kSet, kCreates, 0, 3);
      stmt(p, kLoad, argLow(c.mode));
      jump(p, kSet, kSetID, 0, 1);
      stmt(p, kRet, SECCOMP_RET_ERRNO | EPERM);
      stmt(p, kRet, SECCOMP_RET_ALLOW);
    }
  }
  stmt(p, kRet, SECCOMP_RET_ALLOW);
  return p;
}

program build() {
  program p;
  stmt(p, kLoad, offsetof(seccomp_data, arch));
  const program native = section(kNative, kNativeArch == AUDIT_ARCH_X86_64);
  jump(p, kEq, kNativeArch, 0, static_cast<uint8_t>(native.size()));
  p.insert(p.end(), native.begin(), native.end());
  if (!kForeign.empty()) {
    const program foreign = section(kForeign, false);
    jump(p, kEq, kForeignArch, 0, static_cast<uint8_t>(foreign.size()));
    p.insert(p.end(), foreign.begin(), foreign.end());
  }
  // Another numbering would mean other calls.
  stmt(p, kRet, SECCOMP_RET_ERRNO | ENOSYS);
  return p;
}
#endif

}  // namespace

const sock_fprog* SetIDFilter() {
#if defined(__x86_64__) || defined(__aarch64__)
  // Never destroyed: starts while the process ends still read it.
  struct filter {
    program code;
    sock_fprog prog;
  };
  static const filter* made = [] {
    auto* f = new filter{build(), {}};
    f->prog = {static_cast<unsigned short>(f->code.size()), f->code.data()};
    return f;
  }();
  return &made->prog;
#else
  return nullptr;
#endif
}

base::Result<int> SetIDFilterFile() {
  const sock_fprog* prog = SetIDFilter();
  if (!prog) return -1;
  const int fd = ::memfd_create("quillo-setid-filter", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Errorf("memfd_create: %w", base::Errno(errno)));
  const char* at = reinterpret_cast<const char*>(prog->filter);
  size_t left = prog->len * sizeof(sock_filter);
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(base::Errorf("write the set-id filter: %w", base::Errno(err)));
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(base::Errorf("seek the set-id filter: %w", base::Errno(err)));
  }
  return fd;
}

}  // namespace adk::sandbox::manager
