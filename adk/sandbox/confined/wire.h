// The messages between the server and the confined file helper (quillo-file-helper), in the C
// library's terms alone: the helper program includes this header without the rest of the tree.
//
// The two ends are a SOCK_SEQPACKET socket pair, one message a request or an answer. A request is a
// RequestHeader followed by its path (PathLen bytes) and, for a rename, the second path (OtherLen
// bytes), neither ending in a NUL. An answer is a Reply followed by ResolvedLen bytes of a path; the
// descriptors it hands back (Fds of them) come with it as SCM_RIGHTS: the object, then the folder
// it was opened in.
#pragma once

#include <stdint.h>

namespace adk::sandbox::confined::wire {

// Op is what the helper is asked to do, in the sandbox's own view of the file system, with the
// sandbox's own rights: whatever the kernel refuses a confined command it refuses the helper.
enum Op : uint32_t {
  // OpOpen opens Path with Flags (open(2)'s, O_CLOEXEC and O_NOCTTY added) and Mode: the folder
  // of its last element first (O_PATH, links on the way followed as the sandbox follows them), then
  // the element in it. Both come back (the object first; a path of "/" comes back once).
  OpOpen = 1,
  // OpMkdir makes the folder Path with Mode; with FlagParents every missing folder above it too,
  // and a folder that exists already is no failure.
  OpMkdir = 2,
  // OpRename renames Path to Other (renameat2's Flags).
  OpRename = 3,
  // OpUnlink removes Path (unlinkat's Flags).
  OpUnlink = 4,
  // OpStat answers the status of Path, its last link followed unless Flags holds
  // AT_SYMLINK_NOFOLLOW.
  OpStat = 5,
  // OpResolve answers where Path leads in the sandbox: the real path of its deepest existing
  // folder or object, the elements below it appended as written.
  OpResolve = 6,
};

// FlagParents: OpMkdir makes the missing folders above Path too.
inline constexpr uint32_t FlagParents = 1;

// MaxPath bounds each path of a request (the kernel's own bound, PATH_MAX).
inline constexpr uint32_t MaxPath = 4096;

struct RequestHeader {
  uint32_t Op = 0;
  uint32_t Flags = 0;
  uint32_t Mode = 0;
  uint32_t PathLen = 0;
  uint32_t OtherLen = 0;
};

struct Reply {
  int32_t Err = 0;   // 0, or the errno value of the failed step
  uint32_t Fds = 0;  // descriptors handed back with this answer
  // The object's status (OpStat, and OpOpen's object).
  uint64_t Dev = 0, Ino = 0;
  uint32_t Mode = 0, Nlink = 0;
  int64_t Size = 0;
  int64_t MtimeSec = 0, MtimeNsec = 0;
  uint32_t ResolvedLen = 0;  // OpResolve: the bytes of the path that follow
  uint32_t Reserved = 0;
  int64_t FsType = 0;  // the object's file system (statfs's f_type)
};

// MaxRequest is the largest request: its header and two paths.
inline constexpr uint32_t MaxRequest = sizeof(RequestHeader) + 2 * MaxPath;
// MaxReply is the largest answer: its record and a path.
inline constexpr uint32_t MaxReply = sizeof(Reply) + MaxPath;

}  // namespace adk::sandbox::confined::wire
