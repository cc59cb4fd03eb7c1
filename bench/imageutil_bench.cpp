// Shrinking a camera-sized photo for a model: a 4000x3000 JPEG decoded, resampled to 2000x1500
// and encoded again, as the image-viewing path does; and the general mode on the same photo.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "rer-over/pkg/imageutil/imageutil.h"

namespace {

namespace iu = rer_over::pkg::imageutil;

// A photo-like picture: smooth colour changes, some edges and a little sensor noise.
const std::string& photo() {
  static const std::string jpeg = [] {
    if (VIPS_INIT("imageutil_bench") != 0) throw std::runtime_error("image library did not start");
    constexpr int kW = 4000, kH = 3000;
    std::vector<uint8_t> px(size_t(kW) * kH * 3);
    std::mt19937 rng(7);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        uint8_t* p = &px[(size_t(y) * kW + x) * 3];
        const int n = int(rng() % 9) - 4;
        const bool edge = (x % 211) < 3 || (y % 173) < 3;
        p[0] = uint8_t(edge ? 30 : std::clamp(255 * x / kW + n, 0, 255));
        p[1] = uint8_t(edge ? 30 : std::clamp(255 * y / kH + n, 0, 255));
        p[2] = uint8_t(edge ? 30 : std::clamp(128 + (x / 40 + y / 30) % 96 + n, 0, 255));
      }
    }
    VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), kW, kH, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t len = 0;
    const int rc = img ? vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr) : -1;
    if (img) g_object_unref(img);
    if (rc != 0) throw std::runtime_error("cannot encode the test photo");
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
  }();
  return jpeg;
}

void BM_CompressImageModelDelivery4000x3000(benchmark::State& state) {
  const std::string& in = photo();
  for (auto _ : state) {
    auto r = iu::CompressImage(in, {iu::WithModelDelivery(std::nullopt)});
    if (!r || r->Width != 2000) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_CompressImageModelDelivery4000x3000)->Unit(benchmark::kMillisecond);

void BM_CompressImageGeneral4000x3000(benchmark::State& state) {
  const std::string& in = photo();
  for (auto _ : state) {
    auto r = iu::CompressImage(in);
    if (!r) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_CompressImageGeneral4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace
