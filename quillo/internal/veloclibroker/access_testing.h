// The access map a session's policy makes, for tests of what the broker lets a request reach.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "testsupport/ok.h"

namespace quillo::internal::veloclibroker::testing {

// PolicyMap is the access map of a session whose policy has the entries given (absolute paths:
// "write", "read" or "deny"; "read-only" for a part of the server's own, read-only wherever it
// lies) on a disk readable as a whole, and the protected files and folders, made as the server
// makes a session's map.
inline std::shared_ptr<const adk::sandbox::accessmap::Map> PolicyMap(
    const std::vector<std::pair<std::string, std::string>>& entries,
    adk::sandbox::protectedfiles::Options protectedFiles = {}) {
  namespace domain = adk::sandbox::domain;
  domain::FileSystemSandboxPolicy fs{.Kind = std::string(domain::KindRestricted)};
  fs.Entries.push_back({.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "read"});
  std::vector<std::string> readOnly;
  for (const auto& [path, access] : entries) {
    if (access == "read-only") {
      readOnly.push_back(path);
      continue;
    }
    auto e = domain::PathEntries({path}, access, "path");
    EXPECT_OK(e);
    if (e) fs.Entries.insert(fs.Entries.end(), e->begin(), e->end());
  }
  auto m =
      adk::sandbox::accessmap::New({.FileSystem = fs,
                                    .Cwd = "/",
                                    .Protected = adk::sandbox::protectedfiles::New(std::move(protectedFiles)),
                                    .ReadOnly = std::move(readOnly)});
  EXPECT_OK(m);
  return m.value_or(nullptr);
}

}  // namespace quillo::internal::veloclibroker::testing
