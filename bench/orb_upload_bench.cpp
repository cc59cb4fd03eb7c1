// The document engine's upload: time and peak heap of UploadFile for a 200 MB file, sent to an
// engine and storage in the process that answer at once and read the stored body as a server would,
// so the figure is the client's own work: the digest pass, the request-upload and commit calls, and
// streaming the body to storage.
//
// A program of its own, because it counts every heap allocation (operator new below): "peak_heap"
// is the most bytes held at once above what was held when the call began. The upload reads its
// stream twice and never holds it, so the peak stays flat whatever the file's size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/io.h"
#include "bench/heap_counting.h"
#include "rer-over/qvoclients/internal/orb/orb.h"

namespace {

namespace orb = rer_over::qvoclients::orb;
namespace http = rer_over::pkg::httpclient;
using benchheap::heapScope;

constexpr int64_t kFileBytes = 200LL * 1000 * 1000;

// patternStream is a file of n bytes made on the fly, so that the disk is not what is measured.
class patternStream final : public orb::ReadSeeker {
 public:
  explicit patternStream(int64_t n) : n_(n) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (pos_ >= n_) return std::unexpected(base::ErrEOF);
    const size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), n_ - pos_));
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (pos_ + static_cast<int64_t>(i)) % 26);
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  base::Error SeekStart() override {
    pos_ = 0;
    return {};
  }

 private:
  int64_t n_;
  int64_t pos_ = 0;
};

void BM_UploadFile200MB(benchmark::State& state) {
  int64_t stored = 0;
  auto transport = std::make_shared<http::TransportFunc>([&stored](http::Request& req)
                                                             -> base::Result<http::Response> {
    http::Response resp;
    resp.StatusCode = 200;
    const std::string path = req.URL.path;
    if (path.ends_with("/request_upload")) {
      resp.Body = http::core::StringBody(
          R"({"code":0,"data":{"upload_id":"u1","store_request":{"method":"PUT","url":"http://127.0.0.1:1/store/o"}}})");
    } else if (path == "/store/o") {
      std::string buf(256 * 1024, '\0');
      stored = 0;
      while (req.Body) {
        auto n = req.Body->Read(buf);
        if (!n) break;
        stored += static_cast<int64_t>(*n);
      }
      resp.StatusCode = 204;
      resp.Body = http::core::StringBody("");
    } else {
      resp.Body = http::core::StringBody(R"({"code":0,"data":{"id":"f1","name":"big.bin"}})");
    }
    return resp;
  });
  auto client = std::make_shared<http::HTTPClient>(transport, base::Duration(0), nullptr);
  orb::ORBClient engine({.BaseEndpoint = "http://127.0.0.1:1"}, {.HTTPClient = client});
  auto cred = rer_over::qvoclients::credentials::NewCredential(
      std::make_shared<rer_over::qvoclients::credentials::VeloSid>("s"), "zh");
  const base::Context ctx = base::Context::Background();
  int64_t peakHeap = 0;
  for (auto _ : state) {
    orb::OrbUploadFileArgs args{.DriveID = "d",
                                .ParentID = "p",
                                .Name = "big.bin",
                                .Content = std::make_shared<patternStream>(kFileBytes)};
    heapScope heap;
    auto got = engine.UploadFile(ctx, *cred, args);
    if (!got || stored != kFileBytes) {
      state.SkipWithError(got ? "storage got a short body" : got.error().Text().c_str());
      break;
    }
    peakHeap = std::max(peakHeap, heap.Peak());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
  state.counters["peak_heap"] = benchmark::Counter(
      static_cast<double>(peakHeap), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}
BENCHMARK(BM_UploadFile200MB)->Unit(benchmark::kMillisecond);

}  // namespace
