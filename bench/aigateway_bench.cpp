// The gateway's media models under load, each against a local peer in this process:
//   - image generation: one v2 image-to-image request carrying four 5 MB input images, sent to a
//     fake gateway that reads and drops the body; the time of a request and the peak heap it used
//     above what the caller already held (the images), next to the size of the body sent: a
//     request should hold the body about once, not a copy per step;
//   - streaming speech recognition: SendAudio of a 50 MB source over a loopback WebSocket to a peer
//     that answers the upgrade and drops what it receives; the throughput and the peak heap of the
//     call, which should stay at about one frame buffer whatever the size of the source.
// A program of its own: it counts every heap allocation (bench/heap_counting.h).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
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

namespace aigateway_asr_bench {

namespace llm = rer_over::ollmagent::llm;
namespace aigateway = rer_over::ollmagent::llm::aigateway;

constexpr int64_t sourceBytes = 50 << 20;

// sinkPeer accepts one WebSocket connection at a time, answers the upgrade and reads everything
// that follows until the client goes.
class sinkPeer {
 public:
  sinkPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~sinkPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1 << 16];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const auto at = head.find("Sec-WebSocket-Key: ");
      const std::string key =
          head.substr(at + 19, head.find("\r\n", at) - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char sum[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sum);
      unsigned char accept[64] = {};
      EVP_EncodeBlock(accept, sum, sizeof sum);
      const std::string answer =
          std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
          "Sec-WebSocket-Accept: " + reinterpret_cast<char*>(accept) + "\r\n\r\n";
      (void)!::write(c, answer.data(), answer.size());
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// patternSource reads n bytes of a repeated pattern without holding them.
class patternSource final : public base::Reader {
 public:
  explicit patternSource(int64_t n) : left_(n) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return std::unexpected(base::ErrEOF);
    const size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::memset(buf.data(), 'a', k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
};

void BM_ASRSendAudio50MB(benchmark::State& state) {
  sinkPeer peer;
  auto cli = std::make_shared<aigateway::Client>(
      aigateway::ClientOptions{.Endpoint = peer.Endpoint(), .Token = "t"});
  llm::ModelConfigFields f{.kind = "asr", .name = "asr", .provider = "p"};
  f.buildASRParametersFunc = [](llm::JSONMap&, const llm::ASRParameters&) {};
  f.parseASRResultFactory = [] {
    return llm::ParseASRResultFunc(
        [](std::string_view) { return base::Result<std::vector<llm::ASRFrameResultPtr>>(); });
  };
  auto model = cli->ASRModel(llm::ModelConfig(std::move(f)));
  int64_t peak = 0;
  for (auto _ : state) {
    auto stream = model->RecognizeStream(base::Context::Background(), {});
    if (!stream) {
      state.SkipWithError("the handshake failed");
      break;
    }
    patternSource source(sourceBytes);
    {
      benchheap::heapScope heap;
      if ((*stream)->SendAudio(source)) state.SkipWithError("sending failed");
      peak = std::max(peak, heap.Peak());
    }
    (void)(*stream)->Close();
  }
  state.SetBytesProcessed(state.iterations() * sourceBytes);
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_ASRSendAudio50MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace aigateway_asr_bench
