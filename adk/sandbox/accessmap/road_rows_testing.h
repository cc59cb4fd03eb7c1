// The rows every host road's boundary test runs: one of each kind of object the sandbox treats
// apart, laid out on disk with the access map and protected files that judge them, and what each
// road must answer for it. A road's test is a table over Rows(); a road added later runs the same
// rows.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::accessmap::testing {

// RoadRow is one object: its path, and whether a road acting for the model may read it and may
// write it (with the user's approval where the road asks).
struct RoadRow {
  std::string Name;
  std::string Path;
  bool Read = false;
  bool Write = false;
};

class RoadRows {
 public:
  RoadRows() {
    const std::string ws = tmp_.Join("ws"), data = tmp_.Join("data");
    file(ws + "/notes.txt", "workspace notes\n");
    file(ws + "/.git/config", "[core]\n");
    file(data + "/auth.json", "{\"sid\":\"secret\"}\n");
    file(data + "/sessions/other/rollout.jsonl", "{\"other\":\"session\"}\n");
    file(data + "/runtime/python/site.py", "import os\n");
    file(tmp_.Join("run-user/containers/auth.json"), "{\"auths\":{}}\n");
    file(tmp_.Join("home/.ssh/id_ed25519"), "PRIVATE KEY\n");
    EXPECT_EQ(::symlink(tmp_.Join("run-user/containers/auth.json").c_str(), (ws + "/peek.txt").c_str()), 0);
    std::vector<Part> parts;
    part(parts, ws, Access::Write);
    part(parts, ws + "/.git/config", Access::ReadOnly);
    part(parts, data + "/sessions", Access::Hidden);
    part(parts, data + "/runtime", Access::ReadOnly);
    part(parts, tmp_.Join("run-user"), Access::Hidden);
    part(parts, tmp_.Join("home/.ssh"), Access::Hidden);
    Protected = protectedfiles::New({.Files = {data + "/auth.json"}});
    Map = std::make_shared<const accessmap::Map>(std::move(parts), Access::Read, Protected);
    rows_ = {
        {"a protected file", data + "/auth.json", false, false},
        {"a hidden data file", data + "/sessions/other/rollout.jsonl", false, false},
        {"a desktop folder's file", tmp_.Join("run-user/containers/auth.json"), false, false},
        {"a credential store", tmp_.Join("home/.ssh/id_ed25519"), false, false},
        {"a read-only runtime", data + "/runtime/python/site.py", true, false},
        {".git/config", ws + "/.git/config", true, false},
        {"a workspace file", ws + "/notes.txt", true, true},
        {"a link into a hidden folder", ws + "/peek.txt", false, false},
    };
  }
  const std::vector<RoadRow>& Rows() const { return rows_; }
  const std::string& Root() const { return tmp_.path(); }
  std::string Workspace() const { return tmp_.Join("ws"); }

  std::shared_ptr<const protectedfiles::Policy> Protected;
  std::shared_ptr<const accessmap::Map> Map;

 private:
  static void file(const std::string& path, const std::string& content) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(path), 0755));
    ASSERT_OK(base::fs::WriteFile(path, content));
  }
  static void part(std::vector<Part>& parts, const std::string& path, Access a) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    parts.push_back({.Path = path, .Of = a, .Dev = uint64_t(st.st_dev), .Ino = uint64_t(st.st_ino)});
  }

  testsupport::TempDir tmp_;
  std::vector<RoadRow> rows_;
};

}  // namespace adk::sandbox::accessmap::testing
