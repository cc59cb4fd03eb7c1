// The gateway's image generation: one v2 image-to-image request carrying four 5 MB input images,
// sent to a local fake gateway that reads and drops the body. Reports the time of a request and
// the peak heap it used above what the caller already held (the images), next to the size of the
// body sent: a request should hold the body about once, not a copy per step.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "bench/heap_counting.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"

namespace aigateway_image_bench {

namespace llm = rer_over::ollmagent::llm;
namespace aigateway = rer_over::ollmagent::llm::aigateway;

constexpr size_t imageBytes = 5 << 20;

// fakeGateway answers every POST with one generated image, reading the body in chunks and keeping
// only its size.
class fakeGateway {
 public:
  fakeGateway() {
    srv_.Post(
        ".*", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
          size_t n = 0;
          read([&n](const char*, size_t len) {
            n += len;
            return true;
          });
          received_.store(n);
          res.set_content(R"({"code":"Success","artifacts":[{"code":"Success","url":"https://img/1"}]})",
                          "application/json");
        });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~fakeGateway() {
    srv_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t Received() const { return received_.load(); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<size_t> received_{0};
};

// jpegLike is an image of n bytes that sniffs as JPEG; random bytes keep it incompressible.
std::string jpegLike(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  s[0] = '\xff';
  s[1] = '\xd8';
  s[2] = '\xff';
  return s;
}

void BM_ImageV2FourFiveMBInputs(benchmark::State& state) {
  fakeGateway gw;
  auto cli =
      std::make_shared<aigateway::Client>(aigateway::ClientOptions{.Endpoint = gw.Endpoint(), .Token = "t"});
  auto model = cli->ImageModel(llm::ModelConfig(
      llm::ModelConfigFields{.kind = "image", .name = "img", .provider = "p", .supportImage2Image = true}));
  llm::ImageParameters p;
  p.Prompt = "make them one";
  p.Image = jpegLike(imageBytes, 1);
  for (uint32_t i = 2; i <= 4; ++i) p.Images.push_back(jpegLike(imageBytes, i));

  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope heap;
    auto got = model->Image2Image(base::Context::Background(), p);
    if (!got || got->size() != 1) state.SkipWithError("the request failed");
    peak = std::max(peak, heap.Peak());
  }
  const double sent = static_cast<double>(gw.Received());
  state.counters["body_MiB"] = sent / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_per_body"] = sent > 0 ? static_cast<double>(peak) / sent : 0;
}
BENCHMARK(BM_ImageV2FourFiveMBInputs)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace aigateway_image_bench
