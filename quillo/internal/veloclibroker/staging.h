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

namespace adk::sandbox::accessmap {
class Map;
}  // namespace adk::sandbox::accessmap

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

// sessionAccess judges what a session's requests reach by the session's access map (made from its
// one sandbox policy), each object as it was opened, never by its name: what the map hides is
// neither read nor written, and only what the map lets the session's commands write is written.
// Without a map nothing is refused here (a session whose sandbox could not be built: the roots
// registered for it alone bound its requests).
class sessionAccess {
 public:
  explicit sessionAccess(std::shared_ptr<const adk::sandbox::accessmap::Map> map = nullptr)
      : map_(std::move(map)) {}
  // Readable refuses what fd is open on (opened in the folder dir; -1: the folder the kernel names)
  // when the map hides it: "<path> is protected".
  base::Error Readable(int fd, int dir, const std::string& path) const;
  // Writable refuses what fd is open on (a file to replace, a folder to write in) unless the
  // session's commands may write it: "<path> is protected" for what the map hides, "<path> is
  // read-only for the session" for the rest.
  base::Error Writable(int fd, int dir, const std::string& path) const;
  // FolderWritable refuses the folder fd as a whole output: as Writable does, and when it holds a
  // hidden part or a protected file.
  base::Error FolderWritable(int fd, const std::string& path) const;
  // EntryWritable refuses the entry name of the folder dir, there or still to be made, as Writable
  // does (a name the map keeps hidden or read-only, missing now, too).
  base::Error EntryWritable(int dir, const std::string& name, const std::string& path) const;
  // Writes: the session's commands may write what fd is open on (opened in dir, or -1).
  bool Writes(int fd, int dir = -1) const;

 private:
  std::shared_ptr<const adk::sandbox::accessmap::Map> map_;
};

// isKind: fd is open on an object of that kind (S_IFREG, S_IFDIR, ...).
bool isKind(int fd, mode_t kind);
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
  // CopyIn copies the input, read through fd (opened by the session's sandbox; it lies in the
  // folder dir, or -1: the one the kernel names) into the stage and returns the copy's path; path
  // is the input's canonical path. What the session's map hides, anything but a regular file, or
  // one over the bound (by its size or its blocks: errInputTooLarge) is refused.
  base::Result<std::string> CopyIn(int fd, int dir, const std::string& path, const sessionAccess& access,
                                   const copyBounds& bounds);
  // PrepareOutput returns the path velocli is to write the output at path to; a folder there
  // when the session's output is a folder already (folder), as velocli would have found it.
  base::Result<std::string> PrepareOutput(const std::string& path, bool folder);
  // DropInput removes the staged input, once velocli has ended.
  void DropInput();
  // HandBack lists what velocli left at the output path for the proxy to place below out's
  // folder (parents first, the first component of each path the output's name); none when it
  // made nothing. Where each entry goes is judged first by the session's map, as it stands now:
  // the output in its folder, or the output folder, as the sandbox opened them, then each entry's
  // place by what stands on its way (a link or mount point there, or a part the session may not
  // write, fails it: nothing is handed back then). More than bounds allow fails with
  // errHandBackTooLarge.
  base::Result<std::vector<brokerHandBack>> HandBack(const outputTarget& out, const sessionAccess& access,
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
