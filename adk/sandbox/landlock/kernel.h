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

// ScopeAbstractUnixSocket and ScopeSignal are the kernel's scope flags (Landlock ABI 6).
inline constexpr uint64_t ScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr uint64_t ScopeSignal = 1ULL << 1;
// ScopesABI is the first Landlock ABI version that offers the scopes.
inline constexpr int ScopesABI = 6;

// AccessFSRefer is the right to link or rename a file into another folder. Unlike every other
// right, a ruleset that handles any file-system right refuses it even where it does not handle it:
// a ruleset that means to refuse nothing but its own right handles it and grants it everywhere.
inline constexpr uint64_t AccessFSRefer = 1ULL << 13;
// AccessFSResolveUnix is the right to reach a UNIX socket by its path: to connect to it, or to send
// to it, where it is named in a folder the rule covers (or is itself the rule's file).
inline constexpr uint64_t AccessFSResolveUnix = 1ULL << 16;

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
    const int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -errno;
    PathBeneathAttr rule{.AllowedAccess = access, .ParentFd = fd};
    const int added = ::syscall(SYS_landlock_add_rule, ruleset, RulePathBeneath, &rule, 0) == 0 ? 0 : -errno;
    ::close(fd);
    return added;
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
