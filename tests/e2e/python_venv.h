// The Python runtimes of the whole-program tests: virtual environments of the system's Python
// (their own copies) for the sessions' workers, made once per test program and name in a private
// temporary folder of the program's own (never beside the built programs, which may be another
// user's and not writable) and removed when the program ends.
#pragma once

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

  // SandboxKeys are the sandbox section's keys that make it the sessions' runtime (no comma
  // around them).
  std::string SandboxKeys() const {
    return R"("python_executable_path":")" + exe + R"(","python_runtime_root":")" + root + R"(")";
  }
};

// E2EPythonRuntime is the runtime named name of this test program; distPackages names the
// distribution's packages (Pillow) in its site-packages, as the worker starts Python without its
// own site machinery.
inline const E2EPython& E2EPythonRuntime(const std::string& name, bool distPackages) {
  static std::mutex mu;
  static struct made {
    base::Result<std::string> dir = base::fs::MakeTempDir("quillo-e2e-python-");
    std::map<std::string, E2EPython> byName;
    ~made() {
      if (dir) (void)base::fs::RemoveAll(*dir);  // best effort at exit
    }
  } all;
  std::lock_guard l(mu);
  if (auto it = all.byName.find(name); it != all.byName.end()) return it->second;
  if (!all.dir) return all.byName.emplace(name, E2EPython{.error = all.dir.error().Text()}).first->second;
  E2EPython r{.root = *all.dir + "/" + name};
  r.exe = r.root + "/bin/python3";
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
