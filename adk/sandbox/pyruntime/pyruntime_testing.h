// What the tests of the Python runtime share: one runtime per test program (a copied virtual
// environment of the system's Python whose site-packages names the distribution's packages), a
// scratch folder outside the temporary directory (the policy lets user code delete anything in
// the temporary directory, so files it must protect live elsewhere), a direct run of the
// interpreter under the controlled policy command, and a line driver that speaks to the worker
// program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pyruntime/environment.h"
#include "adk/sandbox/pyruntime/policy.h"
#include "adk/sandbox/pyruntime/prepare.h"
#include "adk/sandbox/pyruntime/program.h"
#include "base/chan.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "testsupport/outside_dir.h"
#include "testsupport/wait.h"

namespace adk::sandbox::pyruntime::testing {

inline constexpr const char* kSystemPython = "/usr/bin/python3";

struct RunResult {
  std::string out, err;
  base::Error exit;
};

// Run runs a program to its end.
inline RunResult Run(const std::string& program, const std::vector<std::string>& args,
                     std::optional<std::map<std::string, std::string>> env = std::nullopt,
                     const std::string& cwd = "/") {
  auto p = pty::Spawn({.Program = program, .Args = args, .Cwd = cwd, .Env = std::move(env)});
  if (!p) return {.exit = p.error()};
  RunResult r;
  std::jthread errReader([&] { r.err = base::ReadAll(*(*p)->Stderr).value_or(""); });
  r.out = base::ReadAll(*(*p)->Stdout).value_or("");
  errReader.join();
  r.exit = (*p)->Wait(base::Context::Background());
  return r;
}

inline std::map<std::string, std::string> EnvMap(const Environment& env) {
  std::map<std::string, std::string> m;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && eq > 0) m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

// Scratch is this process's folder outside the temporary folders (testsupport::OutsideDir: beside
// the test program when that is the user's own, else in the home folder), removed at exit.
class Scratch {
 public:
  static const Scratch& Get() {
    static Scratch s;
    return s;
  }
  const std::string& path() const { return dir_.path(); }
  std::string Join(std::string_view rel) const { return dir_.Join(rel); }
  // Fresh is a new empty folder below the scratch folder.
  std::string Fresh(std::string_view stem) const {
    static int n = 0;
    std::string dir = Join(std::string(stem) + "-" + std::to_string(++n));
    EXPECT_FALSE(base::fs::MkdirAll(dir));
    return dir;
  }

 private:
  Scratch() : dir_("pyruntime-scratch") {}
  testsupport::OutsideDir dir_;
};

struct Runtime {
  std::string root, exe, purelib;
  std::string error;  // why the runtime could not be made
};

// MakeVenv makes a virtual environment of the system's Python (copied when copies) whose
// site-packages names the distribution's packages.
inline Runtime MakeVenv(const std::string& root, bool copies) {
  std::vector<std::string> args = {"-m", "venv", "--without-pip"};
  if (copies) args.push_back("--copies");
  args.push_back(root);
  auto r = Run(kSystemPython, args);
  if (r.exit) return {.error = "python3 -m venv: " + r.exit.Text() + ": " + r.err};
  auto minor = Run(root + "/bin/python3", {"-c", "import sys;print('%d.%d'%sys.version_info[:2])"});
  std::string version(base::TrimSpace(minor.out));
  Runtime rt{.root = root,
             .exe = root + "/bin/python3",
             .purelib = root + "/lib/python" + version + "/site-packages"};
  if (auto err = base::fs::WriteFile(rt.purelib + "/debian-dist-packages.pth", "/usr/lib/python3/dist-packages\n"))
    rt.error = err.Text();
  return rt;
}

// TestRuntime is the program's one runtime, made on first use.
inline const Runtime& TestRuntime() {
  static const Runtime rt = MakeVenv(Scratch::Get().Join("venv"), true);
  return rt;
}

// PreparedTestRuntime is the test runtime with the policy module installed.
inline const pythonRuntime& PreparedTestRuntime(std::string_view mode = PolicyModeStatic) {
  static std::map<std::string, pythonRuntime, std::less<>> prepared;
  static std::mutex mu;
  std::lock_guard g(mu);
  if (auto it = prepared.find(mode); it != prepared.end()) return it->second;
  const auto& rt = TestRuntime();
  auto got = preparePythonRuntime(base::Context::Background(), rt.exe, rt.root, {.Mode = std::string(mode)});
  if (!got) {
    ADD_FAILURE() << "prepare: " << got.error().Text();
    static pythonRuntime none;
    return none;
  }
  got->Lease->Release();
  return prepared.emplace(std::string(mode), got->Runtime).first->second;
}

// RunPolicy runs code under the controlled policy command in purelib, as the probes and workers do.
inline RunResult RunPolicy(const pythonRuntime& rt, std::string_view mode, std::string_view code,
                           const std::vector<std::string>& extraEnv = {}) {
  Environment env = pythonSpawnEnv(mode, rt.exe, rt.root);
  env = shell::mergeEnvironment(env, extraEnv);
  return Run(rt.exe, pythonControlledPolicyArgs(rt.purelib, code, mode), EnvMap(env),
             rt.purelib);
}

// Worker is a running worker program, spoken to line by line.
class Worker {
 public:
  Worker(const pythonRuntime& rt, std::string_view mode, const std::string& workdir,
         const std::vector<std::string>& extraEnv = {}) {
    Environment env = shell::mergeEnvironment(pythonSpawnEnv(mode, rt.exe, rt.root), extraEnv);
    auto p = pty::Spawn({.Program = rt.exe,
                         .Args = pythonWorkerArgs(rt.purelib, mode),
                         .Cwd = rt.purelib,
                         .Env = EnvMap(env),
                         .OpenStdin = true});
    if (!p) {
      ADD_FAILURE() << "spawn worker: " << p.error().Text();
      lines_.Close();  // Next answers at once
      return;
    }
    proc_ = std::move(*p);
    reader_ = std::jthread([this] { readLines(); });
    errReader_ = std::jthread([this] { stderr_ = base::ReadAll(*proc_->Stderr).value_or(""); });
    auto program = renderedPythonBootstrap(workdir);
    if (!program) {
      ADD_FAILURE() << program.error().Text();
      return;
    }
    EXPECT_FALSE(proc_->Stdin->Write(pythonBootstrapLine(*program) + "\n"));
    Ready = Next();
  }
  ~Worker() {
    if (!proc_) return;
    (void)proc_->Kill();  // the test is done with it
    (void)proc_->Wait(base::Context::Background());
    reader_.join();
    errReader_.join();
    (void)proc_->CloseStreams();
  }

  // Next is the next message the worker writes; null after the bound or at the end.
  nlohmann::json Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
    auto line = lines_.Recv(ctx);
    cancel();
    if (!line) {
      ADD_FAILURE() << "no line from the worker; stderr: " << stderr_;
      return nullptr;
    }
    auto j = base::json::Parse(*line);
    if (!j) {
      ADD_FAILURE() << "not JSON: " << *line;
      return nullptr;
    }
    return *j;
  }
  // Send writes one request line.
  void Send(const nlohmann::json& request) {
    if (!proc_) {
      ADD_FAILURE() << "no worker to send to";
      return;
    }
    EXPECT_FALSE(proc_->Stdin->Write(base::json::Marshal(request) + "\n"));
  }
  // Call sends a request and returns the answer of type answer, keeping the messages before it.
  nlohmann::json Call(nlohmann::json request, std::string_view answer, std::vector<nlohmann::json>* before = nullptr) {
    request["id"] = ++seq_;
    Send(request);
    for (;;) {
      nlohmann::json m = Next();
      if (m.is_null()) return m;
      if (m.value("type", "") == answer) return m;
      if (before) before->push_back(m);
    }
  }
  nlohmann::json Exec(std::string_view code, std::vector<nlohmann::json>* before = nullptr) {
    return Call({{"type", "exec"}, {"code", code}}, "exec_result", before);
  }

  nlohmann::json Ready;

 private:
  void readLines() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      auto n = proc_->Stdout->Read(chunk);
      if (!n) break;
      buf.append(chunk, *n);
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        (void)lines_.Send(base::Context::Background(), buf.substr(0, nl));  // ends only when closed
        buf.erase(0, nl + 1);
      }
    }
    lines_.Close();
  }

  std::unique_ptr<pty::SpawnedProcess> proc_;
  base::Chan<std::string> lines_{4096};
  std::jthread reader_, errReader_;
  std::string stderr_;
  int seq_ = 0;
};

}  // namespace adk::sandbox::pyruntime::testing
