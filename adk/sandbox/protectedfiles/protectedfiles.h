// The files the host keeps from every tool that reads or sends a path a model chose: the server's
// configuration and credential files, its key files and the secret folders of its data directory.
// One policy is built for the process and handed to every such road (the file tool, the folder and
// whole-disk connectors, mail attachments, skill installation and inspection).
//
// A road opens the path the way it always does and then asks the policy about the open file. The
// answer goes by the file's device and inode, not by its name, so a symbolic link, a hard link or a
// path through ".." that reaches a protected file is that file:
//
//   auto policy = protectedfiles::New({.Files = {configPath, authPath}, .Folders = {secretsDir}});
//   int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
//   if (protectedfiles::Protects(policy.get(), fd)) return refusal;   // then read fd, never path
//
// A protected file is looked up again at every check, so one made after the start (the credential
// of a later login) is protected from then on; the identities it had before stay protected too,
// so a hard link made to a credential that was replaced since still counts. An identity is the
// file's device and inode with its birth time where the file system keeps one: an inode number
// given again to a new file, once the old one is gone, is not the old file. A folder protects
// everything below it, reached by any path or by a hard link to a file inside it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace adk::sandbox::protectedfiles {

struct Options {
  // Files are protected files by path (links followed); one that does not exist yet is protected
  // once it does.
  std::vector<std::string> Files;
  // Folders are protected with everything below them.
  std::vector<std::string> Folders;
};

class Policy {
 public:
  explicit Policy(Options opts);
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // Protects: fd is open on a protected file, on a protected folder or on anything below one. An
  // open file that cannot be examined counts as protected.
  bool Protects(int fd) const;
  // Files and Folders are the protected paths as given (cleaned, made absolute, blanks left out):
  // the sandbox's deny entries name them.
  const std::vector<std::string>& Files() const { return files_; }
  const std::vector<std::string>& Folders() const { return folders_; }

 private:
  using identity = std::pair<uint64_t, uint64_t>;  // device, inode
  // fileIdentity is a protected file as it was seen: its identity and its birth time in
  // nanoseconds (0 where the file system keeps none).
  struct fileIdentity {
    identity id;
    int64_t born = 0;
    // sameFile: the two are one file; without both birth times the identity alone decides.
    bool sameFile(const fileIdentity& o) const {
      return id == o.id && (born == 0 || o.born == 0 || born == o.born);
    }
    bool operator==(const fileIdentity&) const = default;
  };
  bool knownFile(const fileIdentity& id) const;
  bool insideFolder(int fd, const struct stat& st) const;
  void remember(const fileIdentity& id) const;

  std::vector<std::string> files_;
  std::vector<std::string> folders_;
  // Every identity a protected file was seen with, the oldest dropped beyond a bound.
  mutable std::mutex mu_;
  mutable std::deque<fileIdentity> seen_;
};

// New builds the policy of opts.
std::shared_ptr<const Policy> New(Options opts);

// Protects is false without a policy.
inline bool Protects(const Policy* p, int fd) { return p && p->Protects(fd); }

// MaxLinkSearchEntries bounds the entries OtherNames looks at.
inline constexpr size_t MaxLinkSearchEntries = 200000;

// OtherNames lists the other names (hard links) the file at path has below the folders roots,
// found by its device and inode, links not followed and no other file system entered: what a
// sandbox that hides path must hide too. A file of one link costs one stat and has none; a path
// that is not a regular file has none. A search that would look at more than budget entries
// before it found every other name fails, naming the file.
base::Result<std::vector<std::string>> OtherNames(const std::string& path, const std::vector<std::string>& roots,
                                                  size_t budget = MaxLinkSearchEntries);

}  // namespace adk::sandbox::protectedfiles
