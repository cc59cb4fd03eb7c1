// The Python runtime's start cost: one preparation of a warm runtime (policy module rewritten and
// validated by a probe run of the interpreter), and a worker from spawn to its "ready" line,
// unconfined (arg 0) and under bubblewrap (arg 1). The runtime is a copied virtual environment of
// the system's Python, made once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pyruntime/environment.h"
#include "adk/sandbox/pyruntime/policy.h"
#include "adk/sandbox/pyruntime/prepare.h"
#include "adk/sandbox/pyruntime/program.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"
#include "bench/python_venv.h"

namespace {

namespace pyr = adk::sandbox::pyruntime;
namespace sbx = adk::sandbox;

const benchpython::Venv& runtime() { return benchpython::MadeVenv("quillo-pyruntime-bench-", true); }

void BM_PreparePythonRuntime(benchmark::State& state) {
  const auto& rt = runtime();
  if (!rt.error.empty()) {
    state.SkipWithError(rt.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto got = pyr::preparePythonRuntime(base::Context::Background(), rt.exe, rt.root);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      break;
    }
    got->Lease->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparePythonRuntime)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WorkerSpawnToReady(benchmark::State& state) {
  const auto& rt = runtime();
  if (!rt.error.empty()) {
    state.SkipWithError(rt.error.c_str());
    return;
  }
  const std::string mode(state.range(0) == 1 ? pyr::PolicyModeApplyACL : pyr::PolicyModeStatic);
  auto prepared = pyr::preparePythonRuntime(base::Context::Background(), rt.exe, rt.root, {.Mode = mode});
  if (!prepared) {
    state.SkipWithError(prepared.error().Text().c_str());
    return;
  }
  prepared->Lease->Release();
  const auto& r = prepared->Runtime;
  sbx::domain::PermissionProfile profile;
  if (state.range(0) == 1) {
    auto restricted = sbx::domain::WorkspaceWriteProfile({r.root}, {}, {}, "restricted");
    if (!restricted) {
      state.SkipWithError(restricted.error().Text().c_str());
      return;
    }
    profile = *restricted;
  }
  const std::string line = pyr::pythonBootstrapLine(pyr::renderedPythonBootstrap(r.root).value()) + "\n";
  const auto env = pyr::pythonSpawnEnv(mode, r.exe, r.root);
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto p = sbx::manager::Spawn(ctx, {.Profile = profile,
                                  .Program = r.exe,
                                  .Args = pyr::pythonWorkerArgs(r.purelib, mode),
                                  .Cwd = r.purelib,
                                  .Env = env,
                                  .OpenStdin = true});
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      break;
    }
    auto& proc = **p;
    if (auto err = proc.Stdin->Write(line)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    std::string first;
    char c;
    while (first.empty() || first.back() != '\n') {
      auto n = proc.Stdout->Read({&c, 1});
      if (!n) break;
      if (*n == 1) first.push_back(c);
    }
    if (!base::Contains(first, "\"type\":\"ready\"")) {
      state.SkipWithError(("no ready line: " + first).c_str());
      (void)proc.Kill();
      (void)proc.Wait(ctx);
      break;
    }
    (void)proc.Kill();  // the worker has answered; it is not used further
    (void)proc.Wait(ctx);
    (void)proc.CloseStreams();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkerSpawnToReady)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
