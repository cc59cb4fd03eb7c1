// OutsideDir is a fresh folder outside every folder a policy treats specially: a session's sandbox
// lets every command write the temporary folders (the system's, /var/tmp and $TMPDIR), and the
// Python policy takes what lies in them as disposable. So the folder lies beside the running test
// program when that is not in one (a clone in /tmp is) and the folder is the user's own (never in
// another user's build), else in the user's home folder. It is removed, with everything in it,
// when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace testsupport {

class OutsideDir {
 public:
  explicit OutsideDir(std::string_view name) {
    std::vector<std::string> temporary = {"/tmp", "/var/tmp"};
    if (const char* t = std::getenv("TMPDIR"); t && *t) temporary.push_back(t);
    for (auto& t : temporary) t = real(t);
    auto inTemporary = [&](const std::string& dir) {
      const std::string real = OutsideDir::real(dir);
      for (const auto& t : temporary)
        if (real == t || real.starts_with(t + "/")) return true;
      return false;
    };
    std::vector<std::string> candidates;
    if (auto exe = base::fs::Executable()) {
      const std::string dir = base::fs::Dir(*exe);
      if (struct stat st {}; ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid()) candidates.push_back(dir);
    }
    if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) candidates.push_back(pw->pw_dir);
    for (const auto& c : candidates) {
      if (!base::fs::Exists(c) || inTemporary(c)) continue;
      auto made = base::fs::MkdirTemp(c, std::string(name) + "-outside-");
      if (made) {
        path_ = *made;
        return;
      }
    }
    ADD_FAILURE() << "no folder outside the temporary folders to make " << name << " in";
  }
  ~OutsideDir() {
    if (!path_.empty()) (void)base::fs::RemoveAll(path_);
  }
  OutsideDir(const OutsideDir&) = delete;
  OutsideDir& operator=(const OutsideDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view rel) const { return base::fs::Join({path_, rel}); }

 private:
  static std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
  }
  std::string path_;
};

}  // namespace testsupport
