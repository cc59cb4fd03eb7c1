// What the Python benchmarks share: a copied virtual environment of the system's Python in a fresh
// folder of its own, made once per program and removed at exit, and the managed profile that
// confines a worker to a few writable folders.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "adk/sandbox/domain/path_uri.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/fs.h"

namespace benchpython {

struct Venv {
  std::string dir, root, exe, error;  // dir: the folder it lives in; error: why it could not be made
  ~Venv() {
    if (!dir.empty()) (void)base::fs::RemoveAll(dir);
  }
};

// MadeVenv is the program's environment; distPackages names the distribution's packages (Pillow,
// numpy) in its site-packages.
inline const Venv& MadeVenv(const std::string& prefix, bool distPackages) {
  static Venv r;
  static std::once_flag once;
  std::call_once(once, [&] {
    auto dir = base::fs::MakeTempDir(prefix);
    if (!dir) {
      r.error = dir.error().Text();
      return;
    }
    r.dir = *dir;
    r.root = *dir + "/venv";
    auto p = adk::sandbox::pty::Spawn({.Program = "/usr/bin/python3",
                                       .Args = {"-m", "venv", "--copies", "--without-pip", r.root},
                                       .Cwd = "/"});
    if (!p || (*p)->Wait(base::Context::Background())) {
      r.error = "python3 -m venv failed";
      return;
    }
    r.exe = r.root + "/bin/python3";
    if (!distPackages) return;
    for (const auto& e : base::fs::ReadDir(r.root + "/lib").value_or(std::vector<base::fs::FileInfo>{})) {
      (void)base::fs::WriteFile(r.root + "/lib/" + e.name + "/site-packages/debian-dist-packages.pth",
                                "/usr/lib/python3/dist-packages\n");  // checked by the first preparation
    }
  });
  return r;
}

// ConfinedTo reads everywhere and writes only in the folders given.
inline adk::sandbox::domain::PermissionProfile ConfinedTo(const std::vector<std::string>& writable) {
  namespace domain = adk::sandbox::domain;
  adk::sandbox::domain::PermissionProfile p{.Enforcement = "managed", .Network = "restricted"};
  p.FileSystem.Kind = "restricted";
  p.FileSystem.Entries.push_back({.Path = domain::SpecialOf("root"), .Access = "read"});
  for (const auto& dir : writable) {
    p.FileSystem.Entries.push_back({.Path = domain::PathOf(domain::NewHostPathURI(dir).value()), .Access = "write"});
  }
  return p;
}

}  // namespace benchpython
