// The connector router: routes per second on a cache hit with a 1 KB configuration (the router's
// own cost, with its debug records dropped and with them written by the text logger), and the peak
// heap of starting a stdio connector whose child writes 100 MB to its standard error first, which
// the 64 KiB ring buffer must keep flat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/json.h"
#include "bench/heap_counting.h"
#include "quillo/core/connectors/router.h"
#include "quillo/core/connectors/stdio.h"

namespace {

namespace conn = quillo::core::connectors;

// quietConnector answers every call at once.
class quietConnector final : public conn::Connector {
 public:
  base::Result<conn::CallToolResult> CallTool(const base::Context&, const std::string&,
                                              const nlohmann::json&) override {
    return conn::TextResult("ok");
  }
  base::Error Close() override { return {}; }
  std::string ID() const override { return "c1"; }
  base::Result<std::vector<conn::ToolInfo>> ListTools(const base::Context&) override {
    return std::vector<conn::ToolInfo>{};
  }
  bool IsStdioProcess() const override { return true; }
};

conn::RouteInput kiloConfigInput() {
  std::string config = R"({"mode":"stdio","command":"mcp-server --port 0","env":{)";
  for (int i = 0; config.size() < 1000; ++i) {
    if (i > 0) config += ",";
    config += "\"VAR_" + std::to_string(i) + "\":\"value-" + std::to_string(i * 7919) + "\"";
  }
  config += "}}";
  return {.ID = "c1",
          .Name = "bench",
          .Type = "custom",
          .Config = config,
          .Action = "call",
          .Tool = "t",
          .Arguments = R"({"q":"x"})"};
}

void runHits(benchmark::State& state, std::shared_ptr<conn::Logger> log) {
  auto router = conn::NewRouter(
      {.Log = std::move(log),
       .Endpoints = conn::OfficialEndpoints{},
       .NewStdio = [](const base::Context&, const std::string&, const std::string&, std::function<void()>,
                      std::shared_ptr<conn::Logger>, const std::string&,
                      const std::vector<std::string>&) -> base::Result<std::shared_ptr<conn::Connector>> {
         return std::shared_ptr<conn::Connector>(std::make_shared<quietConnector>());
       }});
  const conn::RouteInput in = kiloConfigInput();
  const base::Context ctx = base::Context::Background();
  if (!router->Route(ctx, in)) state.SkipWithError("route failed");
  for (auto _ : state) benchmark::DoNotOptimize(router->Route(ctx, in));
  state.SetItemsProcessed(state.iterations());
  state.counters["config_bytes"] = static_cast<double>(in.Config.size());
}

void BM_RouteCacheHit(benchmark::State& state) { runHits(state, conn::NopLogger()); }
BENCHMARK(BM_RouteCacheHit);

void BM_RouteCacheHitTextLogger(benchmark::State& state) {
  // The records go to the process's plain log, standard error here: sent to /dev/null.
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  runHits(state, nullptr);
  ::dup2(saved, 2);
  ::close(null);
  ::close(saved);
}
BENCHMARK(BM_RouteCacheHitTextLogger);

void BM_StdioChildFloodsStandardError(benchmark::State& state) {
  const std::string command = "head -c 104857600 /dev/zero | tr '\\0' e >&2; exec /usr/bin/python3 -u " +
                              std::string(QUILLO_SOURCE_DIR) + "/testsupport/fake_mcp_server.py";
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope heap;
    auto c = conn::NewStdioConnector(base::Context::Background(), "flood", command, nullptr,
                                     conn::NopLogger(), "", {});
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize((*c)->ErrorDetail());
    (void)(*c)->Close();
    peak = std::max(peak, heap.Peak());
  }
  state.counters["stderr_MB"] = 100;
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_StdioChildFloodsStandardError)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
