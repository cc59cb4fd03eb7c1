// Streaming tool-argument previews: arguments of 1 and 10 MB fed in 7-byte fragments, as a model
// streams them; the time per byte must stay flat as the argument grows. Image marks: the implicit
// mark of a camera-sized JPEG (a segment inserted, nothing decoded) and the visible watermark of a
// 2000x1600 PNG.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "adk/extagent/argparse/args_parser.h"
#include "adk/extagent/images/image_mark.h"
#include "base/utf8.h"
#include "rer-over/pkg/imageutil/codec.h"

namespace {

namespace common = adk::extagent::common;

// codeArgs is a python_cell_exec argument of about n bytes: a brief, then code with escapes.
std::string codeArgs(size_t n) {
  std::string s = R"({"brief":"处理数据","code":")";
  const std::string_view line = R"(for i in range(10):\n    print(\"行\", i, \"\u4e2d\")\n)";
  while (s.size() < n) s += line;
  s += R"("})";
  return s;
}

std::string fileArgs(size_t n) {
  std::string s = R"({"action":"write","path":"/w/out.md","brief":"写报告","content":")";
  const std::string_view line = R"(# 标题\n正文 text with \"quotes\" and \\ slashes\t…\n)";
  while (s.size() < n) s += line;
  s += R"("})";
  return s;
}

template <class Parser>
void feedInFragments(benchmark::State& state, const std::string& args) {
  for (auto _ : state) {
    Parser p;
    size_t delta = 0;
    std::string_view rest = args;
    while (!rest.empty()) {
      std::string_view frag = base::utf8::CutAtBoundary(rest, 7);
      if (frag.empty()) frag = rest.substr(0, base::utf8::DecodeRune(rest).size);
      auto r = p.Feed(frag);
      if constexpr (requires { r.CodeDelta; }) {
        delta += r.CodeDelta.size();
      } else {
        delta += r.ContentDelta.size();
      }
      rest.remove_prefix(frag.size());
    }
    benchmark::DoNotOptimize(delta);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(args.size()));
}

void BM_ExecuteCodeArgsParser7ByteFragments(benchmark::State& state) {
  static const std::string small = codeArgs(1 << 20), large = codeArgs(10 << 20);
  feedInFragments<common::ExecuteCodeArgsParser>(state, state.range(0) == 1 ? small : large);
}
BENCHMARK(BM_ExecuteCodeArgsParser7ByteFragments)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_FileArgsParser7ByteFragments(benchmark::State& state) {
  static const std::string small = fileArgs(1 << 20), large = fileArgs(10 << 20);
  feedInFragments<common::FileArgsParser>(state, state.range(0) == 1 ? small : large);
}
BENCHMARK(BM_FileArgsParser7ByteFragments)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// photoLike encodes a w×h picture of smooth colour changes as "png" or "jpeg".
std::string photoLike(int w, int h, bool png) {
  namespace iu = rer_over::pkg::imageutil;
  iu::RGBA8 px{w, h, {}};
  px.Pix.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px.Pix[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(255 * x / w);
      p[1] = uint8_t(255 * y / h);
      p[2] = uint8_t((x / 40 + y / 30) % 256);
      p[3] = 255;
    }
  }
  auto img = iu::fromRGBA8(px);
  if (!img) return {};
  auto enc = png ? iu::encodePNG(*img) : iu::encodeJPEG(*img, 90);
  return enc ? std::string(enc->View()) : std::string();
}

void BM_ImplicitMarkJPEG4000x3000(benchmark::State& state) {
  static const std::string jpeg = photoLike(4000, 3000, false);
  for (auto _ : state) {
    auto r = common::AddImplicitMarkBytesWithOptions(jpeg, "1234567890", true);
    if (!r || r->Ext != "jpg") state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(jpeg.size()));
}
BENCHMARK(BM_ImplicitMarkJPEG4000x3000)->Unit(benchmark::kMillisecond);

void BM_WatermarkPNG2000x1600(benchmark::State& state) {
  static const std::string png = photoLike(2000, 1600, true);
  for (auto _ : state) {
    auto r = common::AddWaterMarkToImageWithOptions(png, false);
    if (!r || r->Ext != "png") state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WatermarkPNG2000x1600)->Unit(benchmark::kMillisecond);

}  // namespace
