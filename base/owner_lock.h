// OwnerLock: a file of a folder that its live owner keeps locked, so that any other process can
// tell whether the owner still runs: an advisory lock holds across processes, pid namespaces and
// user namespaces, and goes with its process however it ends (a kill -9 included). A pid, by
// contrast, means nothing in another pid namespace and may be reused.
//
//   auto lock = base::OwnerLock::Take(dir);            // dir/<32 hex digits>, locked for its life
//   if (base::CheckOwner(dir, name) == base::OwnerState::Gone) { /* what it left is no one's */ }
//
// A file takes its name only once locked (it is made under ".new-<name>" first), so nobody finds
// it free while its owner lives; the owner removes it when it lets the lock go, and a file found
// free is removed by whoever found it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class OwnerLock {
 public:
  // Take makes dir (0700) when missing, removes the files of owners that have ended, and makes and
  // locks a new file (0600).
  static Result<std::unique_ptr<OwnerLock>> Take(const std::string& dir);
  ~OwnerLock();  // the lock goes, and the file with it
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

  // Name is the file's name in its folder: 32 lower-case hex digits.
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  // HandOver closes this process's descriptor and keeps the file: for a lock a forked child took
  // over (it shares the lock, which then lasts as long as the child).
  void HandOver();

 private:
  OwnerLock(int fd, std::string path, std::string name) : fd_(fd), path_(std::move(path)), name_(std::move(name)) {}
  int fd_;
  std::string path_;
  std::string name_;
};

enum class OwnerState {
  Alive,    // its owner holds the lock (this process included)
  Gone,     // the file is free (it is removed) or missing: its owner has ended
  Unknown,  // not an owner's name, or the file could not be tried
};
OwnerState CheckOwner(const std::string& dir, std::string_view name);

// IsOwnerName: name is one an OwnerLock gives (32 lower-case hex digits).
bool IsOwnerName(std::string_view name);

// PrivateTempOwnersDir is the folder of owner locks in the private temporary folder
// (fs::PrivateTempDirPath): "owners".
std::string PrivateTempOwnersDir();
// PrivateTempOwner is this process's owner name in the private temporary folder TMPDIR names now,
// taken on first use there (one per folder) and held for the process's life (the file goes at a clean exit); empty where it cannot be taken. What the process
// leaves in the private temporary folder carries it in its name, so that a later start can tell
// what a process that has ended left (and never touches what a live one has).
const std::string& PrivateTempOwner();
// PrivateTempOwnedPrefix is prefix, this process's owner name and "-" (prefix alone where the
// process has no owner name): the start of a name in the private temporary folder whose owner a
// later start's sweep can tell.
std::string PrivateTempOwnedPrefix(std::string_view prefix);

}  // namespace base
