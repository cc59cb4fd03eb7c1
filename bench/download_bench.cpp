// A 500 MB download into the workspace from a server on 127.0.0.1: throughput, and the peak heap of
// the download, which stays flat (the body streams to the file) however large the body is. The
// server writes from one static buffer on a thread of its own, so that its work adds no heap.
#define BENCHHEAP_COUNTERS_ONLY
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

#include "adk/sandbox/exec/fileops.h"
#include "base/fs.h"
#include "bench/heap_counting.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace {

constexpr int64_t kDownloadBytes = 500LL << 20;

// bodyServer answers every connection with one 200 response of n bytes, until it is closed.
class bodyServer {
 public:
  explicit bodyServer(int64_t n) : n_(n) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~bodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin"; }

 private:
  void serve() {
    static std::array<char, 1 << 20> chunk;
    chunk.fill('d');
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::array<char, 4096> req{};
      (void)::read(c, req.data(), req.size());  // one small GET
      char head[160];
      const int h = std::snprintf(head, sizeof head,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                  "Content-Length: %lld\r\nConnection: close\r\n\r\n",
                                  static_cast<long long>(n_));
      bool ok = ::write(c, head, size_t(h)) == h;
      for (int64_t left = n_; ok && left > 0;) {
        const ssize_t w = ::write(c, chunk.data(), size_t(std::min<int64_t>(left, int64_t(chunk.size()))));
        ok = w > 0;
        if (ok) left -= w;
      }
      ::close(c);
    }
  }
  int64_t n_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void BM_DownloadLargeBody(benchmark::State& state) {
  auto dir = base::fs::MakeTempDir("download-bench-");
  if (!dir) {
    state.SkipWithError(dir.error().Text().c_str());
    return;
  }
  bodyServer server(kDownloadBytes);
  adk::sandbox::exec::FileOps ops(*dir);
  ops.SetHTTPClient(rer_over::pkg::httpclient::NewClient());  // the public-only client refuses 127.0.0.1
  {
    // The client's first request loads its transport: not part of what a download costs.
    bodyServer small(4096);
    auto warm = ops.DownloadFileDetailedContext(base::Context::Background(), small.URL(), "warm.bin");
    if (!warm.Err.empty()) {
      state.SkipWithError(("download: " + warm.Err).c_str());
      return;
    }
  }
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope scope;
    auto r = ops.DownloadFileDetailedContext(base::Context::Background(), server.URL(), "big.bin");
    peak = std::max(peak, scope.Peak());
    state.PauseTiming();
    if (!r.Err.empty() || r.Size != kDownloadBytes) {
      state.SkipWithError(("download: " + r.Err).c_str());
      break;
    }
    (void)base::fs::Remove(r.Path);
    state.ResumeTiming();
  }
  state.counters["peak_heap_bytes"] = double(peak);
  state.SetBytesProcessed(int64_t(state.iterations()) * kDownloadBytes);
  (void)base::fs::RemoveAll(*dir);
}
BENCHMARK(BM_DownloadLargeBody)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
