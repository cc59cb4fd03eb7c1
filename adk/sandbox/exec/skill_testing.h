// What the skill tests of this package share: skill folders on disk and a log that keeps lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/exec/skill_folders.h"
#include "base/fs.h"
#include "testsupport/ok.h"

namespace adk::sandbox::exec::testing {

// WriteSkill makes dir a skill folder whose SKILL.md has the name (none when empty) and the
// description.
inline void WriteSkill(const std::string& dir, std::string_view name, std::string_view description = "does things") {
  ASSERT_OK(base::fs::MkdirAll(dir, 0755));
  std::string md = "---\n";
  if (!name.empty()) md += "name: " + std::string(name) + "\n";
  md += "description: " + std::string(description) + "\n---\nbody\n";
  ASSERT_OK(base::fs::WriteFile(base::fs::Join({dir, "SKILL.md"}), md));
}

// MapHiding is an access map that hides the objects at paths (folders with what they hold) and
// lets the sandbox read everything else.
inline std::shared_ptr<const accessmap::Map> MapHiding(const std::vector<std::string>& paths) {
  std::vector<accessmap::Part> parts;
  for (const auto& path : paths) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    parts.push_back({.Path = path, .Of = accessmap::Access::Hidden, .Dev = uint64_t(st.st_dev), .Ino = uint64_t(st.st_ino)});
  }
  return std::make_shared<const accessmap::Map>(std::move(parts), accessmap::Access::Read, nullptr);
}

// LinkTarget is what the link at path names, "" when it is no link.
inline std::string LinkTarget(const std::string& path) { return base::fs::Readlink(path).value_or(""); }

// LogLines keeps the plain log lines a component writes.
class LogLines {
 public:
  PlainLog Log() {
    return [this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  // Count is the number of lines that contain text.
  int Count(std::string_view text) const {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace adk::sandbox::exec::testing
