#include "velocli/discovery/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"
#include "base/utf8.h"

#ifndef VELOCLI_DEFAULT_SUITE_PATH
#define VELOCLI_DEFAULT_SUITE_PATH "/opt/velooffice/velooffice"
#endif

namespace velocli::discovery {

namespace {

// exists: the file-system metadata can be read, following links; anything that is there counts.
bool exists(const std::string& path, struct stat* st = nullptr) {
  struct stat local {};
  return ::stat(path.c_str(), st ? st : &local) == 0;
}

std::optional<std::string> variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

const char* DefaultSuitePath() { return VELOCLI_DEFAULT_SUITE_PATH; }

namespace internal {

std::optional<ExeLocation> Find(const Sources& s) {
  // A suite velocli starts is the user's own or the system's: a file that someone else may have
  // put there or may change is passed over (a sandboxed command's, say, in a folder it may write).
  auto trusted = [&s](const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == s.user) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  struct stat found {};
  if (s.velocli_path && base::utf8::Valid(*s.velocli_path) && exists(*s.velocli_path, &found) && trusted(found)) {
    return ExeLocation{.path = *s.velocli_path, .infocode = 1};
  }
  if (exists(s.default_path, &found) && trusted(found)) return ExeLocation{.path = s.default_path, .infocode = 3};
  if (!s.path || !base::utf8::Valid(*s.path)) return std::nullopt;
  struct stat self {};
  const bool knowSelf = exists(s.self_exe, &self);
  // Only absolute entries count: an empty one (a trailing ":" too) or a relative one names a folder
  // of the working directory, which may be a workspace whose files anyone could have put there.
  for (const std::string& dir : base::Split(*s.path, ":")) {
    if (!dir.starts_with('/')) continue;
    std::string candidate = dir.ends_with('/') ? dir + "velocli" : dir + "/velocli";
    struct stat st {};
    if (!exists(candidate, &st) || !trusted(st)) continue;
    // velocli is itself named velocli: finding its own file is finding no suite.
    if (knowSelf && st.st_dev == self.st_dev && st.st_ino == self.st_ino) continue;
    return ExeLocation{.path = std::move(candidate), .infocode = 5};
  }
  return std::nullopt;
}

}  // namespace internal

std::optional<ExeLocation> find_velocli_exe() {
  return internal::Find({.velocli_path = variable("VELOCLI_PATH"),
                         .default_path = DefaultSuitePath(),
                         .path = variable("PATH")});
}

}  // namespace velocli::discovery
