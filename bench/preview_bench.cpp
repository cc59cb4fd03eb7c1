// File previews in a managed Python worker under bubblewrap with a headless Chromium: the first
// preview of a worker (the worker starts, loads the renderer module and launches the browser) and
// the later ones (the browser stays), for a page and for an image. The runtime is a copied virtual
// environment of the system's Python that sees the distribution's packages (Pillow), made once.
#include <benchmark/benchmark.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "adk/sandbox/domain/path_uri.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/preview/worker.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pyworker/executor.h"
#include "base/fs.h"

namespace {

namespace sbx = adk::sandbox;

struct previewBenchRuntime {
  std::string dir, root, exe, error;
  ~previewBenchRuntime() {
    if (!dir.empty()) (void)base::fs::RemoveAll(dir);
  }
};

const previewBenchRuntime& previewRuntime() {
  static previewBenchRuntime r;
  static std::once_flag once;
  std::call_once(once, [] {
    auto dir = base::fs::MakeTempDir("quillo-preview-bench-");
    if (!dir) {
      r.error = dir.error().Text();
      return;
    }
    r.dir = *dir;
    r.root = *dir + "/venv";
    auto p = sbx::pty::Spawn({.Program = "/usr/bin/python3",
                              .Args = {"-m", "venv", "--copies", "--without-pip", r.root},
                              .Cwd = "/"});
    if (!p || (*p)->Wait(base::Context::Background())) {
      r.error = "python3 -m venv failed";
      return;
    }
    r.exe = r.root + "/bin/python3";
    for (const auto& lib : base::fs::ReadDir(r.root + "/lib").value_or(std::vector<base::fs::FileInfo>{})) {
      if (lib.name.starts_with("python3")) {
        (void)base::fs::WriteFile(r.root + "/lib/" + lib.name + "/site-packages/dist.pth",
                                  "/usr/lib/python3/dist-packages\n");
      }
    }
    (void)base::fs::WriteFile(r.dir + "/page.html",
                              "<!doctype html><h1>季度报告</h1><table><tr><th>a</th><th>b</th></tr>"
                              "<tr><td>1</td><td>2</td></tr></table>");
    // A 16-colour BMP of 640 x 480 written by hand: the image route without a browser.
    std::string bmp = "BM";
    auto le32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) bmp += char((v >> (8 * i)) & 0xFF);
    };
    auto le16 = [&](uint16_t v) {
      bmp += char(v & 0xFF);
      bmp += char(v >> 8);
    };
    const uint32_t rowBytes = 640 * 3, pixels = rowBytes * 480;
    le32(54 + pixels);
    le32(0);
    le32(54);
    le32(40);
    le32(640);
    le32(480);
    le16(1);
    le16(24);
    le32(0);
    le32(pixels);
    le32(2835);
    le32(2835);
    le32(0);
    le32(0);
    for (uint32_t i = 0; i < pixels; ++i) bmp += char(i * 7 % 251);
    (void)base::fs::WriteFile(r.dir + "/photo.bmp", bmp);
  });
  return r;
}

std::shared_ptr<sbx::preview::Worker> newWorker(const previewBenchRuntime& rt) {
  auto tmp = base::fs::Abs("/tmp");
  sbx::pyworker::ExecutorOptions opts{
      .PythonExe = rt.exe,
      .RuntimeRoot = rt.root,
      .Workdir = rt.dir,
      .ManagedProfile = {.Enforcement = "managed",
                         .FileSystem = {.Kind = "restricted",
                                        .Entries = {{.Path = sbx::domain::SpecialOf("root"), .Access = "read"},
                                                    {.Path = sbx::domain::PathOf(
                                                         sbx::domain::NewHostPathURI(rt.dir).value()),
                                                     .Access = "write"},
                                                    {.Path = sbx::domain::PathOf(
                                                         sbx::domain::NewHostPathURI(*tmp).value()),
                                                     .Access = "write"}}},
                         .Network = "restricted"}};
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
  const previewBenchRuntime& rt = previewRuntime();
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
  const previewBenchRuntime& rt = previewRuntime();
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
