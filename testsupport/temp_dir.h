// TempDir is a fresh private directory for one test, removed with everything in it when the test
// ends: the fixture of tests that work on real files.
//
//   testsupport::TempDir dir("rollout-");
//   std::string path = dir.Join("a/b.json");
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/fs.h"

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quillo-test-") {
    auto dir = base::fs::MakeTempDir(prefix);
    if (!dir) ADD_FAILURE() << "make temp dir: " << dir.error().Text();
    path_ = dir.value_or("");
  }
  ~TempDir() {
    if (!path_.empty()) (void)base::fs::RemoveAll(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Join names a path below the directory.
  std::string Join(std::string_view rel) const { return base::fs::Join({path_, rel}); }

 private:
  std::string path_;
};

}  // namespace testsupport
