// papyra-cli's reply path: a 32 MiB reply of a loopback gateway, as one JSON object and as 10,000
// event-stream events, from the body on the wire to the printed (indented) output: the time of one
// call and the peak heap it used. And what every run pays for the catalog: reading its index and
// the global help, and the first lookup of an action in the largest service.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "bench/heap_counting.h"
#include "papyra-cli/catalog/catalog.h"
#include "papyra-cli/client/client.h"
#include "papyra-cli/help/help.h"
#include "papyra-cli/keychain/keychain.h"
#include "papyra-cli/sys/system.h"

namespace papyra_cli::catalog::internal {
const base::embed::Tree& EmbeddedData();
}  // namespace papyra_cli::catalog::internal

namespace papyra_cli_bench {
namespace {

namespace client = papyra_cli::client;
namespace sys = papyra_cli::sys;

constexpr size_t kBody = 32u << 20;
constexpr int kEvents = 10000;

std::string plainBody() {
  std::string b = R"({"code":0,"data":{"items":[)";
  for (int i = 0; b.size() < kBody; ++i) {
    if (i) b += ',';
    b += R"({"id":)" + std::to_string(10000000000000000000ull + static_cast<uint64_t>(i)) +
         R"(,"name":"file-)" + std::to_string(i) + R"(.docx","size":12345})";
  }
  return b + "]}}";
}

std::string eventBody() {
  const size_t each = kBody / kEvents;
  std::string b;
  for (int i = 0; i < kEvents; ++i) {
    const bool last = i == kEvents - 1;
    std::string pad(each - 80, 'x');
    b += last ? "data: {\"code\":0,\"data\":{\"text\":\"" + pad + "\"}}\n\n"
              : "data: {\"type\":\"heartbeat\",\"pad\":\"" + pad + "\"}\n\n";
  }
  return b;
}

struct gateway {
  explicit gateway(std::string body) : body_(std::move(body)) {
    srv_.Post("/skill_depot/api/v1/tool", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "text/event-stream");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~gateway() {
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::string body_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

class noKeychain : public papyra_cli::keychain::Keychain {
 public:
  base::Result<std::string> Get(std::string_view, std::string_view) override {
    return std::unexpected(papyra_cli::keychain::ErrNotFound);
  }
  base::Error Set(std::string_view, std::string_view, std::string_view) override { return {}; }
  base::Error Delete(std::string_view, std::string_view) override { return {}; }
};

void replyToOutput(benchmark::State& state, const std::string& body) {
  gateway gw(body);
  sys::Settings settings{.RequestSourceProofDisabled = "1", .ToolEndpoint = gw.URL()};
  sys::Environment env;
  base::StringWriter out, err;
  noKeychain keys;
  sys::System s;
  s.S = &settings;
  s.Env = &env;
  s.Out = &out;
  s.Err = &err;
  s.Clock = &base::RealClock();
  s.Random = [](size_t n) -> base::Result<std::string> { return std::string(n, '\1'); };
  s.Keys = &keys;
  s.Transport = rer_over::pkg::httpclient::NewPlatformTransport({});
  s.Ctx = base::Context::Background();
  client::Client c(s);
  int64_t peak = 0;
  size_t printed = 0;
  for (auto _ : state) {
    benchheap::heapScope heap;
    auto got = c.CallTool({.Endpoint = gw.URL(), .Tool = "search_files", .Args = "{}"});
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      break;
    }
    std::string text = client::FormatOutput(*got, false, false, "");
    printed = text.size();
    benchmark::DoNotOptimize(text.data());
    peak = std::max(peak, heap.Peak());
  }
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["printed_MiB"] = static_cast<double>(printed) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_PapyraPlainReply32MiB(benchmark::State& state) { replyToOutput(state, plainBody()); }
BENCHMARK(BM_PapyraPlainReply32MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PapyraEventReply32MiB(benchmark::State& state) { replyToOutput(state, eventBody()); }
BENCHMARK(BM_PapyraEventReply32MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PapyraCatalogIndexAndGlobalHelp(benchmark::State& state) {
  sys::Settings settings{.UpgradeDisabled = "1", .AuthLoginDisabled = "1"};
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope heap;
    papyra_cli::catalog::Catalog c(papyra_cli::catalog::internal::EmbeddedData());
    std::string page = papyra_cli::help::RenderGlobalHelp(settings, c.Services(), {});
    benchmark::DoNotOptimize(page.data());
    peak = std::max(peak, heap.Peak());
  }
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_PapyraCatalogIndexAndGlobalHelp)->Unit(benchmark::kMicrosecond);

void BM_PapyraCatalogFirstLookup(benchmark::State& state) {
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope heap;
    papyra_cli::catalog::Catalog c(papyra_cli::catalog::internal::EmbeddedData());
    const auto* velo = c.Service("velo");
    const auto* a = velo ? c.Action(*velo, "tables.cell_content") : nullptr;
    if (!a) state.SkipWithError("no action");
    benchmark::DoNotOptimize(a);
    peak = std::max(peak, heap.Peak());
  }
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_PapyraCatalogFirstLookup)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace papyra_cli_bench
