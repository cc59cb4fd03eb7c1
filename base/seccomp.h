// Seccomp programs put together a statement at a time: classic BPF over the kernel's seccomp_data,
// for the filters confined processes run under. Linux only.
//
//   base::seccomp::Program p;
//   p.Stmt(base::seccomp::kLoad, base::seccomp::kNr);
//   p.Jump(base::seccomp::kEq, SYS_openat, 0, 1);
//   p.Stmt(base::seccomp::kRet, SECCOMP_RET_ERRNO | EPERM);
//   p.Stmt(base::seccomp::kRet, SECCOMP_RET_ALLOW);
//   const sock_fprog prog = p.Prog();  // valid while p lives, unchanged
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base::seccomp {

// kNativeArch is the machine's own numbering as seccomp_data.arch names it; 0 on a machine the
// filters do not know.
#if defined(__x86_64__)
inline constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr uint32_t kNativeArch = 0;
#endif

// Where a program loads the architecture, the call's number and an argument's words from. The
// low word of an argument comes first on the little-endian machines the filters know.
inline constexpr uint32_t kArch = offsetof(seccomp_data, arch);
inline constexpr uint32_t kNr = offsetof(seccomp_data, nr);
constexpr uint32_t ArgLow(int i) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i); }
constexpr uint32_t ArgHigh(int i) { return ArgLow(i) + 4; }

// The instructions the filters use.
inline constexpr uint16_t kLoad = BPF_LD | BPF_W | BPF_ABS;
inline constexpr uint16_t kEq = BPF_JMP | BPF_JEQ | BPF_K;
inline constexpr uint16_t kGe = BPF_JMP | BPF_JGE | BPF_K;
inline constexpr uint16_t kSet = BPF_JMP | BPF_JSET | BPF_K;
inline constexpr uint16_t kRet = BPF_RET | BPF_K;

class Program {
 public:
  void Stmt(uint16_t code, uint32_t k) { code_.push_back(BPF_STMT(code, k)); }
  // Jump goes on jt instructions past the next one when the test holds, else jf past it.
  void Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { code_.push_back(BPF_JUMP(code, k, jt, jf)); }
  void Append(const Program& more) { code_.insert(code_.end(), more.code_.begin(), more.code_.end()); }
  size_t size() const { return code_.size(); }
  // Prog is the program as the kernel (and bwrap's --seccomp, as bytes) takes it.
  sock_fprog Prog() const {
    return {static_cast<unsigned short>(code_.size()), const_cast<sock_filter*>(code_.data())};
  }

 private:
  std::vector<sock_filter> code_;
};

}  // namespace base::seccomp
