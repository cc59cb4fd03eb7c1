// File previews in a managed Python worker under bubblewrap with a headless Chromium: the first
// preview of a worker (the worker starts, loads the renderer module and launches the browser) and
// the later ones (the browser stays), for a page and for an image. The runtime is a copied virtual
// environment of the system's Python that sees the distribution's packages (Pillow), made once.
#include <benchmark/benchmark.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "adk/sandbox/preview/worker.h"
#include "adk/sandbox/pyworker/executor.h"
#include "base/fs.h"
#include "bench/python_venv.h"

namespace {

namespace sbx = adk::sandbox;

// previewRuntime is the program's environment, with a page and an image beside it.
const benchpython::Venv& previewRuntime() {
  const benchpython::Venv& r = benchpython::MadeVenv("quillo-preview-bench-", true);
  static std::once_flag once;
  std::call_once(once, [&] {
    if (!r.error.empty()) return;
    (void)base::fs::WriteFile(r.dir + "/page.html",
                              "<!doctype html><h1>季度报告</h1><table><tr><th>a</th><th>b</th></tr>"
                              "<tr><td>1</td><td>2</td></tr></table>");
    // A 24-bit BMP of 640 x 480 written by hand: the image route without a browser.
    std::string bmp = "BM";
    auto le = [&](uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) bmp += char((v >> (8 * i)) & 0xFF);
    };
    const uint32_t pixels = 640 * 3 * 480;
    for (auto [v, n] : std::initializer_list<std::pair<uint32_t, int>>{
             {54 + pixels, 4}, {0, 4}, {54, 4}, {40, 4}, {640, 4}, {480, 4}, {1, 2}, {24, 2},
             {0, 4}, {pixels, 4}, {2835, 4}, {2835, 4}, {0, 4}, {0, 4}}) {
      le(v, n);
    }
    for (uint32_t i = 0; i < pixels; ++i) bmp += char(i * 7 % 251);
    (void)base::fs::WriteFile(r.dir + "/photo.bmp", bmp);
  });
  return r;
}

std::shared_ptr<sbx::preview::Worker> newWorker(const benchpython::Venv& rt) {
  const sbx::pyworker::ExecutorOptions opts{.PythonExe = rt.exe,
                                            .RuntimeRoot = rt.root,
                                            .Workdir = rt.dir,
                                            .ManagedProfile = benchpython::ConfinedTo({rt.dir, "/tmp"})};
  struct managed final : sbx::preview::Executor {
    explicit managed(sbx::pyworker::ExecutorOptions o) : exec(std::move(o)) {}
    base::Result<sbx::preview::Json> Execute(const base::Context& ctx, const std::string& program,
                                             const sbx::preview::Env& env) override {
      return exec.ExecuteManaged(ctx, program, env);
    }
    base::Error Close() override { return exec.Close(); }
    sbx::pyworker::PythonExecutor exec;
  };
  return sbx::preview::NewWorker([opts] { return std::make_shared<managed>(opts); });
}

bool render(benchmark::State& state, const std::shared_ptr<sbx::preview::Worker>& w, const std::string& path) {
  auto got = sbx::preview::Render(
      base::Context::Background(),
      [w](const base::Context& c, const std::string& p, const sbx::preview::Env& e) { return w->Run(c, p, e); }, path,
      {.FullPage = true}, {});
  if (!got) state.SkipWithError(got.error().Text().c_str());
  return bool(got);
}

// Arg 0: a page, arg 1: an image.
void BM_PreviewFirstOfAWorker(benchmark::State& state) {
  const benchpython::Venv& rt = previewRuntime();
  if (!rt.error.empty()) return state.SkipWithError(rt.error.c_str());
  const std::string path = rt.dir + (state.range(0) == 0 ? "/page.html" : "/photo.bmp");
  for (auto _ : state) {
    auto w = newWorker(rt);
    if (!render(state, w, path)) break;
    state.PauseTiming();
    (void)w->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PreviewFirstOfAWorker)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PreviewLaterOfAWorker(benchmark::State& state) {
  const benchpython::Venv& rt = previewRuntime();
  if (!rt.error.empty()) return state.SkipWithError(rt.error.c_str());
  const std::string path = rt.dir + (state.range(0) == 0 ? "/page.html" : "/photo.bmp");
  auto w = newWorker(rt);
  if (!render(state, w, rt.dir + "/page.html")) return;  // started, with its browser
  for (auto _ : state) {
    if (!render(state, w, path)) break;
  }
  (void)w->Close();
}
BENCHMARK(BM_PreviewLaterOfAWorker)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
