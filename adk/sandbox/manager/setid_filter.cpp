#include "adk/sandbox/manager/setid_filter.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/seccomp.h"

namespace adk::sandbox::manager {

namespace {

#if defined(__x86_64__) || defined(__aarch64__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads the low word of an argument");

constexpr uint32_t kSetID = S_ISUID | S_ISGID;
// An open makes a file (and takes its mode) with either flag; the values are those of every ABI here.
constexpr uint32_t kCreates = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);

using base::seccomp::ArgLow, base::seccomp::kArch, base::seccomp::kEq, base::seccomp::kGe,
    base::seccomp::kLoad, base::seccomp::kNativeArch, base::seccomp::kNr, base::seccomp::kRet,
    base::seccomp::kSet, base::seccomp::Program;

// call is one system call the filter looks at: the argument of its mode, and of its flags when the
// mode counts only for a create; or none, for a call that does not exist inside.
struct call {
  uint32_t nr;
  int mode = -1;   // -1: refused whole (ENOSYS)
  int flags = -1;  // -1: the mode always counts
};

// The numbers by ABI, from the kernel's tables (fchmodat2 is newer than some C libraries' headers).
#if defined(__x86_64__)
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

// section is one ABI's checks, with the number already loaded; each block ends in a return, and
// a call none of them names is allowed.
Program section(const std::vector<call>& calls, bool x32) {
  Program p;
  p.Stmt(kLoad, kNr);
  if (x32) {
    // The x32 numbering names the same calls again: not offered inside.
    p.Jump(kGe, 0x40000000u, 0, 1);
    p.Stmt(kRet, SECCOMP_RET_ERRNO | ENOSYS);
  }
  for (const call& c : calls) {
    if (c.mode < 0) {
      p.Jump(kEq, c.nr, 0, 1);
      p.Stmt(kRet, SECCOMP_RET_ERRNO | ENOSYS);
    } else if (c.flags < 0) {
      p.Jump(kEq, c.nr, 0, 4);
      p.Stmt(kLoad, ArgLow(c.mode));
      p.Jump(kSet, kSetID, 0, 1);
      p.Stmt(kRet, SECCOMP_RET_ERRNO | EPERM);
      p.Stmt(kRet, SECCOMP_RET_ALLOW);
    } else {
      p.Jump(kEq, c.nr, 0, 6);
      p.Stmt(kLoad, ArgLow(c.flags));
      p.Jump(kSet, kCreates, 0, 3);
      p.Stmt(kLoad, ArgLow(c.mode));
      p.Jump(kSet, kSetID, 0, 1);
      p.Stmt(kRet, SECCOMP_RET_ERRNO | EPERM);
      p.Stmt(kRet, SECCOMP_RET_ALLOW);
    }
  }
  p.Stmt(kRet, SECCOMP_RET_ALLOW);
  return p;
}

Program build() {
  Program p;
  p.Stmt(kLoad, kArch);
  const Program native = section(kNative, kNativeArch == AUDIT_ARCH_X86_64);
  p.Jump(kEq, kNativeArch, 0, static_cast<uint8_t>(native.size()));
  p.Append(native);
  if (!kForeign.empty()) {
    const Program foreign = section(kForeign, false);
    p.Jump(kEq, kForeignArch, 0, static_cast<uint8_t>(foreign.size()));
    p.Append(foreign);
  }
  // Another numbering would mean other calls.
  p.Stmt(kRet, SECCOMP_RET_ERRNO | ENOSYS);
  return p;
}
#endif

}  // namespace

const sock_fprog* SetIDFilter() {
#if defined(__x86_64__) || defined(__aarch64__)
  // Never destroyed: starts while the process ends still read it.
  struct filter {
    Program code;
    sock_fprog prog;
  };
  static const filter* made = [] {
    auto* f = new filter{build(), {}};
    f->prog = f->code.Prog();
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
  auto file = base::MemoryFile(
      "quillo-setid-filter",
      std::string_view(reinterpret_cast<const char*>(prog->filter), prog->len * sizeof(sock_filter)));
  if (!file) return std::unexpected(base::Errorf("the set-id filter's file: %w", file.error()));
  return file;
}

}  // namespace adk::sandbox::manager
