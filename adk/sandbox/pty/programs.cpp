#include "adk/sandbox/pty/programs.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace adk::sandbox::pty {

namespace {

constexpr std::string_view systemFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                              "/usr/bin",        "/sbin",           "/bin"};

std::optional<std::string> realPathOf(const std::string& path, int* err) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) {
    *err = errno;
    return std::nullopt;
  }
  return std::string(real);
}

base::Error rootsAlone(const struct stat& st) {
  if (st.st_uid != 0) return base::Errorf("it is owned by uid %d, not by root", static_cast<int>(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::New("others may write it");
  return {};
}

}  // namespace

base::Error UntrustedPath(const std::string& path) {
  int err = 0;
  auto real = realPathOf(path, &err);
  if (!real) return base::PathErr("resolve", path, err);
  for (std::string at = *real;; at = base::fs::Dir(at)) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return base::PathErr("lstat", at, errno);
    if (base::Error why = rootsAlone(st)) return base::Errorf("%s: %v", at, why);
    if (at == "/") return {};
  }
}

std::vector<std::string> SystemProgramFolders() {
  std::vector<std::string> out, reals;
  for (std::string_view folder : systemFolders) {
    const std::string f(folder);
    int err = 0;
    auto real = realPathOf(f, &err);
    struct stat st {};
    if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::find(reals.begin(), reals.end(), *real) != reals.end() || UntrustedPath(*real)) continue;
    reals.push_back(*real);
    out.push_back(f);
  }
  return out;
}

base::Result<std::string> LookSystemPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::unexpected(base::Errorf("%q is not a program's name", name));
  for (const auto& folder : SystemProgramFolders()) {
    const std::string candidate = base::fs::Join({folder, name});
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    if (UntrustedPath(candidate)) continue;
    return candidate;
  }
  return std::unexpected(base::Errorf("exec: %q: executable file not found in the system's program folders", name));
}

namespace {

base::Result<std::string> pin(const std::string& setting, std::string_view name) {
  if (setting.empty()) return LookSystemPath(name);
  if (setting.find('/') == std::string::npos) return LookSystemPath(setting);
  if (!setting.starts_with('/')) return std::unexpected(base::Errorf("the program %s is not an absolute path", setting));
  int err = 0;
  auto real = realPathOf(setting, &err);
  if (!real) return std::unexpected(base::PathErr("resolve", setting, err));
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return std::unexpected(base::Errorf("the program %s is no program", setting));
  return *real;
}

}  // namespace

base::Result<std::string> ProgramPins::Pin(std::string_view setting, std::string_view name) {
  const std::string key(base::TrimSpace(setting));
  std::lock_guard l(mu_);
  auto it = pins_.find({key, std::string(name)});
  if (it == pins_.end()) {
    it = pins_.emplace(std::pair{key, std::string(name)}, pin(key, name)).first;
  } else if (!it->second) {
    it->second = pin(key, name);
  }
  return it->second;
}

}  // namespace adk::sandbox::pty
