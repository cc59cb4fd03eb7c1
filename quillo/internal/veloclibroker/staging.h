// Where the broker's velocli works: a folder of the broker's own for each run, out of every
// sandbox's reach. The input is copied in from the descriptor the session's sandbox passed, and
// what velocli leaves there is handed back, judged, for the sandbox's proxy to place: the broker
// creates, renames or writes nothing in a session's folders. Neither velocli nor the suite it
// starts is ever handed a name in a session's folders, which a sandboxed command could point
// elsewhere by the time it is used.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/internal/veloclibroker/frames.h"

namespace quillo::internal::veloclibroker {

// policyRoot is a registered root: its canonical path and a descriptor of the folder itself,
// opened when it was registered.
struct policyRoot {
  policyRoot(std::string p, int f) : path(std::move(p)), fd(f) {}
  ~policyRoot();
  policyRoot(const policyRoot&) = delete;
  policyRoot& operator=(const policyRoot&) = delete;
  std::string path;
  int fd;
};

// placedPath is a path a request names, inside one of its session's roots.
struct placedPath {
  std::shared_ptr<const policyRoot> root;
  std::string path;  // canonical
  std::string rel;   // below the root, no "." or ".." in it; "." for the root itself
};

// protectedFiles are the files no request reads or writes (the credential and the configuration
// file): by their canonical paths, and by what they are (device and inode) when a request's file
// is opened, so that a hard link to one is refused too.
class protectedFiles {
 public:
  protectedFiles() = default;
  // shown are paths below the protected ones that are not (what the sandbox shows of a hidden
  // folder): neither covered nor touched, at or below their names.
  explicit protectedFiles(const std::vector<std::string>& paths, const std::vector<std::string>& shown = {});
  // Touches: path (canonical) is a protected path, lies below one or holds one below it.
  bool Touches(const std::string& path) const;
  // Covers: path (canonical) is a protected path or lies below one.
  bool Covers(const std::string& path) const;
  // Is: st is a protected file as it is now.
  bool Is(const struct stat& st) const;
  // Holds: the folder dirFd is a protected one or lies below one, as its ".." chain tells.
  bool Holds(int dirFd) const;
  bool Empty() const { return paths_.empty(); }

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> shown_;
};

// openBeneath opens rel below dirFd (O_CLOEXEC added): no symbolic link is followed and no step
// leads out of dirFd, whatever rel's components are by now.
base::Result<int> openBeneath(int dirFd, const std::string& rel, int flags, mode_t mode = 0);
// openNoLinks opens the absolute path (O_CLOEXEC added) with no symbolic link followed on its way.
base::Result<int> openNoLinks(const std::string& path, int flags);
// openInside opens name in dirFd as openBeneath does, crossing no mount point either.
base::Result<int> openInside(int dirFd, const std::string& name, int flags);

// copyBounds bound a copy into or out of a stage: its bytes, its time, and when it gives up (its
// context ends, the peer's connection turns readable, or the peer process ends).
struct copyBounds {
  int64_t maxBytes = INT64_MAX;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const base::Context* ctx = nullptr;
  int peerFd = -1;
  int peerPidFd = -1;
};
// copyFile copies the file from (read by offset from its start, its own offset left alone) to the
// end of to, within bounds: errInputTooLarge past its bytes, DeadlineExceeded past its deadline,
// Canceled when it gives up.
base::Error copyFile(int from, int to, const copyBounds& bounds);
// errInputTooLarge is the refusal of an input over the staging bound.
extern const base::Error errInputTooLarge;
// errHandBackTooLarge is what an export whose output is over the hand-back's bounds ends with.
extern const base::Error errHandBackTooLarge;

// handBackBounds bound what one export hands back: its entries, and the bytes of its files.
struct handBackBounds {
  size_t maxEntries = SIZE_MAX;
  int64_t maxBytes = INT64_MAX;
};

// outputTarget is where an output goes, as the session's sandbox opened it: its folder and its
// name there, and the output itself when it is a folder already.
struct outputTarget {
  int parentFd = -1;
  std::string name;
  int dirFd = -1;
  std::string path;  // canonical, for messages and names
};

// objectLimits are what the descriptors a request passed are judged against.
struct objectLimits {
  const protectedFiles* hidden = nullptr;    // neither read nor written
  const protectedFiles* readOnly = nullptr;  // not written
};

// grantConfirmation is the line velocli prints for a folder it was granted.
std::string grantConfirmation(const std::string& dir);

// runStage is one run's folder, removed with the object.
class runStage {
 public:
  static base::Result<std::unique_ptr<runStage>> Make(const std::string& parent);
  ~runStage();
  runStage(const runStage&) = delete;
  runStage& operator=(const runStage&) = delete;

  const std::string& Dir() const { return dir_; }
  // CopyIn copies the input, read through fd (opened by the session's sandbox) into the stage
  // and returns the copy's path; path is the input's canonical path. A protected or hidden file,
  // anything but a regular file, or one over the bound (by its size or its blocks:
  // errInputTooLarge) is refused.
  base::Result<std::string> CopyIn(int fd, const std::string& path, const objectLimits& limits,
                                   const copyBounds& bounds);
  // PrepareOutput returns the path velocli is to write the output at path to; a folder there
  // when the session's output is a folder already (folder), as velocli would have found it.
  base::Result<std::string> PrepareOutput(const std::string& path, bool folder);
  // DropInput removes the staged input, once velocli has ended.
  void DropInput();
  // HandBack lists what velocli left at the output path for the proxy to place below out's
  // folder (parents first, the first component of each path the output's name); none when it
  // made nothing. Where each entry goes is judged first, as it stands now: the output's folder and
  // the output folder as the sandbox opened them, then each entry's place by its name and by the
  // folders on its way (a link or mount point there, or a protected, hidden or read-only part,
  // fails it: nothing is handed back then). More than bounds allow fails with errHandBackTooLarge.
  base::Result<std::vector<brokerHandBack>> HandBack(const outputTarget& out, const objectLimits& limits,
                                                     const handBackBounds& bounds = {}) const;
  // HandOut opens the file of a "file" entry of HandBack, no link followed, and copies it within
  // bounds into a file of no name in the folder anonDir (else into memory): the copy, opened for
  // reading, is what is handed back, and its link names nothing of the broker's.
  base::Result<int> HandOut(const brokerHandBack& entry, const std::string& anonDir, const copyBounds& bounds) const;
  // Drop removes the file of a "file" entry from the stage, once it is handed out.
  void Drop(const brokerHandBack& entry) const;
  // Rewrite gives velocli's output the session's names in place of the stage's.
  std::string Rewrite(std::string_view text) const;

 private:
  explicit runStage(std::string dir) : dir_(std::move(dir)) {}
  // madeRel is where a HandBack entry lies below the staged output's folder.
  std::string madeRel(const brokerHandBack& entry) const;
  std::string dir_;
  std::string stagedOut_;
  std::vector<std::pair<std::string, std::string>> names_;  // staged, session's: both as JSON text
};

}  // namespace quillo::internal::veloclibroker
