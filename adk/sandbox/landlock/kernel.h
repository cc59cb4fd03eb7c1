// The kernel's Landlock interface as the Linux sandbox uses it, in the C library's terms alone: the
// in-sandbox start program (quillo-sandbox-start) includes it without the rest of the tree.
//
// The system headers of older distributions lack the newer members and flags, so the values used
// here are declared below; they are part of the kernel's stable interface. Whether the running
// kernel offers one is asked of the kernel itself (a ruleset handling it is made or refused), not
// read from its ABI number.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace adk::sandbox::landlock {

// The kernel's access rights, each with the first Landlock ABI version that offers it. A ruleset
// handles the rights it names (a right it handles is refused but where a rule grants it); a
// kernel refuses a ruleset that handles a right it does not know.
//
// File-system rights (struct landlock_ruleset_attr's handled_access_fs), ABI 1:
inline constexpr uint64_t AccessFSExecute = 1ULL << 0;
inline constexpr uint64_t AccessFSWriteFile = 1ULL << 1;
inline constexpr uint64_t AccessFSReadFile = 1ULL << 2;
inline constexpr uint64_t AccessFSReadDir = 1ULL << 3;
inline constexpr uint64_t AccessFSRemoveDir = 1ULL << 4;
inline constexpr uint64_t AccessFSRemoveFile = 1ULL << 5;
inline constexpr uint64_t AccessFSMakeChar = 1ULL << 6;
inline constexpr uint64_t AccessFSMakeDir = 1ULL << 7;
inline constexpr uint64_t AccessFSMakeReg = 1ULL << 8;
inline constexpr uint64_t AccessFSMakeSock = 1ULL << 9;
inline constexpr uint64_t AccessFSMakeFifo = 1ULL << 10;
inline constexpr uint64_t AccessFSMakeBlock = 1ULL << 11;
inline constexpr uint64_t AccessFSMakeSym = 1ULL << 12;
// ABI 2: AccessFSRefer is the right to link or rename a file into another folder. Unlike every
// other right, a ruleset that handles any file-system right refuses it even where it does not
// handle it: a ruleset that means to refuse nothing but its own right handles it and grants it
// everywhere.
inline constexpr uint64_t AccessFSRefer = 1ULL << 13;
inline constexpr int ReferABI = 2;
// ABI 3: to truncate a file (truncate, O_TRUNC).
inline constexpr uint64_t AccessFSTruncate = 1ULL << 14;
inline constexpr int TruncateABI = 3;
// ABI 5: ioctl on a device file.
inline constexpr uint64_t AccessFSIoctlDev = 1ULL << 15;
inline constexpr int IoctlDevABI = 5;
// AccessFSResolveUnix is the right to reach a UNIX socket by its path: to connect to it, or to send
// to it, where it is named in a folder the rule covers (or is itself the rule's file). Whether the
// kernel offers it is asked of the kernel (a ruleset handling it is made or refused).
inline constexpr uint64_t AccessFSResolveUnix = 1ULL << 16;

// Network rights (handled_access_net), ABI 4: to bind a TCP port, to connect to one.
inline constexpr uint64_t AccessNetBindTCP = 1ULL << 0;
inline constexpr uint64_t AccessNetConnectTCP = 1ULL << 1;
inline constexpr int NetworkABI = 4;

// The scopes (scoped), ABI 6: abstract UNIX sockets and signals out of the process's domain.
inline constexpr uint64_t ScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr uint64_t ScopeSignal = 1ULL << 1;
inline constexpr int ScopesABI = 6;

// AccessFSOf is every file-system right a kernel of Landlock ABI abi offers (AccessFSResolveUnix,
// which is asked of the kernel, aside); AccessNetOf every network right.
constexpr uint64_t AccessFSOf(int abi) {
  if (abi < 1) return 0;
  uint64_t rights = AccessFSExecute | AccessFSWriteFile | AccessFSReadFile | AccessFSReadDir |
                    AccessFSRemoveDir | AccessFSRemoveFile | AccessFSMakeChar | AccessFSMakeDir |
                    AccessFSMakeReg | AccessFSMakeSock | AccessFSMakeFifo | AccessFSMakeBlock |
                    AccessFSMakeSym;
  if (abi >= ReferABI) rights |= AccessFSRefer;
  if (abi >= TruncateABI) rights |= AccessFSTruncate;
  if (abi >= IoctlDevABI) rights |= AccessFSIoctlDev;
  return rights;
}
constexpr uint64_t AccessNetOf(int abi) {
  return abi >= NetworkABI ? AccessNetBindTCP | AccessNetConnectTCP : 0;
}

inline constexpr unsigned CreateRulesetVersion = 1U << 0;  // LANDLOCK_CREATE_RULESET_VERSION
inline constexpr int RulePathBeneath = 1;                   // LANDLOCK_RULE_PATH_BENEATH

// RulesetAttr is the kernel's struct landlock_ruleset_attr as of ABI 6; an older kernel refuses
// the larger size.
struct RulesetAttr {
  uint64_t HandledAccessFS = 0;
  uint64_t HandledAccessNet = 0;
  uint64_t Scoped = 0;
};

// PathBeneathAttr is the kernel's struct landlock_path_beneath_attr (packed, as the kernel's is).
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t AllowedAccess = 0;
  int32_t ParentFd = -1;
};

// CreateRuleset makes a ruleset of attr; -errno when the kernel refuses it (an access right or
// scope it does not know: EINVAL).
inline int CreateRuleset(const RulesetAttr& attr) {
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

// AddPathRule grants access at and below path (a folder, or a file alone) in ruleset: 0, or -errno
// (the open's where path cannot be opened: -ENOENT where it does not exist).
inline int AddPathRule(int ruleset, const char* path, uint64_t access) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return -errno;
  PathBeneathAttr rule{.AllowedAccess = access, .ParentFd = fd};
  const int added = ::syscall(SYS_landlock_add_rule, ruleset, RulePathBeneath, &rule, 0) == 0 ? 0 : -errno;
  ::close(fd);
  return added;
}

// PathSocketRuleset makes the ruleset that lets a process reach path UNIX sockets only at or below
// the count places given (absolute paths, each a folder or a socket, as the process sees them) and
// refuses it nothing else: it handles AccessFSResolveUnix and AccessFSRefer, grants AccessFSRefer
// at the root and AccessFSResolveUnix at each place. A place that does not exist is passed over.
// Returns the ruleset's descriptor (close-on-exec), or -errno; *failed is then the index of the
// place that could not be opened or ruled, or count when the ruleset itself could not be made.
inline int PathSocketRuleset(const char* const* places, size_t count, size_t* failed) {
  *failed = count;
  const int ruleset = CreateRuleset({.HandledAccessFS = AccessFSResolveUnix | AccessFSRefer});
  if (ruleset < 0) return ruleset;
  auto grant = [ruleset](const char* path, uint64_t access) {
    const int err = AddPathRule(ruleset, path, access);
    return err == -ENOENT ? 0 : err;
  };
  int err = grant("/", AccessFSRefer);
  for (size_t i = 0; err == 0 && i < count; ++i) {
    err = grant(places[i], AccessFSResolveUnix);
    if (err != 0) *failed = i;
  }
  if (err != 0) {
    ::close(ruleset);
    return err;
  }
  return ruleset;
}

}  // namespace adk::sandbox::landlock
