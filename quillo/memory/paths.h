// Where one account's memory data lies.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::memory {

// AccountPaths are the roots of one account's memory data, all absolute and cleaned.
struct AccountPaths {
  std::string StateRoot;      // the server's state data directory
  std::string MemoryRoot;     // the server's memory data directory
  std::string AccountRoot;    // <MemoryRoot>/accounts/<account id>: memory.db lies here
  std::string WorkspaceRoot;  // <AccountRoot>/memories: the memory workspace
  std::string RolloutRoot;    // <StateRoot>/accounts/<account id>/sessions
  friend bool operator==(const AccountPaths&, const AccountPaths&) = default;
};

// ResolveAccountPaths composes the paths of one account; it touches nothing on disk. The account
// id must be a single path element.
base::Result<AccountPaths> ResolveAccountPaths(std::string_view stateRoot, std::string_view memoryRoot,
                                               std::string_view accountID);

// DatabaseFileNames are the files of the memory database (and of its former stage-1 file) that
// the memory workspace's version history never records.
inline constexpr std::array<std::string_view, 6> DatabaseFileNames = {
    "memory.db", "memory.db-wal", "memory.db-shm", "stage1.db", "stage1.db-wal", "stage1.db-shm"};

// DatabaseFileName is the memory database's file in an account root.
inline constexpr std::string_view DatabaseFileName = "memory.db";

}  // namespace quillo::memory
