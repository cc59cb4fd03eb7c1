// view_image over large files: one call of a multimodal model over one and over five images of
// about 40 MiB (noise, so nothing compresses them away), read raw from a host in memory. Reports
// the time a call takes and the peak heap of a call (the program's own allocations: raw Base64
// text, file bytes, results; the image library's pixel buffers are its own). The images are read
// and prepared one after another, so five stay well under 1.5 times the peak of one.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "adk/extagent/hostops/files.h"
#include "adk/extagent/toolpack/media/view_image.h"
#include "bench/heap_counting.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/imageutil/codec.h"

namespace {

namespace media = adk::extagent::toolpack::media;
namespace iu = rer_over::pkg::imageutil;
namespace agents = rer_over::ollmagent::agents;

// noisePNG is a PNG of random RGB pixels, just under 40 MiB (the most a raw read gives).
const std::string& noisePNG() {
  static const std::string png = [] {
    iu::RGBA8 px{.Width = 3480, .Height = 3480};
    px.Pix.resize(size_t(px.Width) * px.Height * 4);
    std::mt19937 rng(7);
    for (size_t i = 0; i < px.Pix.size(); ++i) px.Pix[i] = (i % 4 == 3) ? 255 : uint8_t(rng());
    auto img = iu::fromRGBA8(px);
    if (!img) return std::string();
    auto enc = iu::encodePNG(*img);
    return enc ? std::string(enc->View()) : std::string();
  }();
  return png;
}

// memoryHost reads every path as the noise image, as the local host does: Base64 in the answer.
class memoryHost final
    : public media::ImageContext,
      public adk::extagent::common::Implements<memoryHost, adk::extagent::common::FileExecutor> {
 public:
  std::string ID() override { return "id"; }
  std::optional<adk::extagent::common::HostUser> CurrentUser() override { return std::nullopt; }
  rer_over::ollmagent::llm::GatewayParameters GetGatewayParams(const base::Context&, const std::string&,
                                                               const std::string&, const std::string&) override {
    return {};
  }
  base::Result<adk::runtime::desktop::DocumentPtr> CreateDocument(const base::Context&, const std::string&,
                                                                  const adk::runtime::desktop::DocumentOrigin&) override {
    return std::unexpected(base::New("none"));
  }
  // Do answers every read with the noise image, raw; no other file operation is used.
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context&, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, adk::extagent::common::ReadFileOp>) {
      adk::extagent::common::ReadFileResult r;
      r.Path = p.Path;
      r.Raw = true;
      r.Content = rer_over::pkg::encrypt::StdEncode(noisePNG());
      return r;
    } else {
      return std::unexpected(base::New("not used"));
    }
  }
};

class discardChannel final : public agents::Channel {
 public:
  base::Context Context() const override { return base::Context(); }
  void Send(agents::Message) override {}
};

void BM_ViewLargeImages(benchmark::State& state) {
  const int images = int(state.range(0));
  if (noisePNG().empty()) {
    state.SkipWithError("no test image");
    return;
  }
  media::ViewImageTool tool;
  auto host = std::make_shared<memoryHost>();
  tool.CtxMgr = host;
  tool.Files = host;
  tool.SupportMultimodal = true;
  std::string args = R"({"paths":[)";
  for (int i = 0; i < images; ++i) args += (i ? "," : "") + std::string("\"/ws/") + std::to_string(i) + ".png\"";
  args += "]}";
  auto arguments = agents::ToolArguments::Decode(args).value();
  discardChannel ch;
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope scope;
    auto out = tool.Call(ch, arguments);
    benchmark::DoNotOptimize(out);
    peak = std::max(peak, scope.Peak());
  }
  state.counters["file_MiB"] = double(noisePNG().size()) / (1 << 20);
  state.counters["peak_heap_MiB"] = double(peak) / (1 << 20);
}
BENCHMARK(BM_ViewLargeImages)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
