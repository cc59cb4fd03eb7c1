// The Python runtimes of the whole-program tests: virtual environments of the system's Python
// (their own copies) for the sessions' workers, made once per test program and name beside the
// programs and removed when the program ends.
#pragma once

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/fs.h"

namespace tests::e2e {

struct E2EPython {
  std::string root, exe;
  std::string error;  // why it could not be made, else empty
};

// E2EPythonBeside is the runtime named name beside the program beside; distPackages names the
// distribution's packages (Pillow) in its site-packages, as the worker starts Python without
// its own site machinery.
inline const E2EPython& E2EPythonBeside(const std::string& beside, const std::string& name, bool distPackages) {
  static std::mutex mu;
  static struct made {
    std::map<std::string, E2EPython> byName;
    ~made() {
      for (const auto& [_, rt] : byName) (void)base::fs::RemoveAll(rt.root);
    }
  } all;
  std::lock_guard l(mu);
  if (auto it = all.byName.find(name); it != all.byName.end()) return it->second;
  E2EPython r{.root = beside + "-" + name + "-e2e-" + std::to_string(::getpid())};
  r.exe = r.root + "/bin/python3";
  (void)base::fs::RemoveAll(r.root);
  auto p = adk::sandbox::pty::Spawn(
      {.Program = "/usr/bin/python3", .Args = {"-m", "venv", "--without-pip", "--copies", r.root}, .Cwd = "/"});
  if (!p) {
    r.error = p.error().Text();
  } else {
    std::string err = adk::sandbox::pty::testing::ReadAllText(*(*p)->Stderr);
    if (base::Error exit = (*p)->Wait(base::Context::Background())) r.error = exit.Text() + ": " + err;
  }
  if (r.error.empty() && distPackages) {
    for (const auto& lib : base::fs::ReadDir(r.root + "/lib").value_or(std::vector<base::fs::FileInfo>{})) {
      if (!lib.name.starts_with("python3")) continue;
      if (auto e = base::fs::WriteFile(r.root + "/lib/" + lib.name + "/site-packages/debian-dist-packages.pth",
                                       "/usr/lib/python3/dist-packages\n")) {
        r.error = e.Text();
      }
    }
  }
  return all.byName.emplace(name, std::move(r)).first->second;
}

}  // namespace tests::e2e
