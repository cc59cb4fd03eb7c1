// Taking in client messages: small requests through ParseMessage, and one line of the full
// 100,000,000-byte limit through the line scanner and ParseMessage. The large case reports the
// process's peak resident size too; run it alone (--benchmark_filter=HugeLine) for a clean figure.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "quillo/protocol/message.h"

namespace {

using quillo::protocol::MaxMessageBytes;

void BM_ParseSmallRequest(benchmark::State& state) {
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":17,"method":"session/list","params":{"limit":20,"offset":0}})",
      R"({"jsonrpc":"2.0","id":"a1b2","method":"run/start","params":{"session_id":"7301942856123456789",)"
      R"("agent_input":{"text":"summarise the attached report","files":[{"id":"f1","name":"q3.pdf"}]},)"
      R"("model":{"provider":"gateway","model_name":"m-large"}}})",
      R"({"jsonrpc":"2.0","id":9,"result":{"granted":true}})",
      R"({"jsonrpc":"2.0","method":"cancel","params":{"id":17}})",
  };
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto parsed = quillo::protocol::ParseMessage(l);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lines.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_ParseSmallRequest);

// hugeLineReader writes one request whose params text fills the line to exactly `size` bytes,
// then "\n", without holding the line itself.
class hugeLineReader : public base::Reader {
 public:
  explicit hugeLineReader(size_t size) : size_(size) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    static constexpr std::string_view kHead =
        R"({"jsonrpc":"2.0","id":1,"method":"run/start","params":{"text":")";
    static constexpr std::string_view kTail = "\"}}\n";
    const size_t total = size_ + 1;
    if (pos_ >= total) return std::unexpected(base::ErrEOF);
    size_t n = 0;
    while (n < buf.size() && pos_ < total) {
      char* out = buf.data() + n;
      const size_t room = buf.size() - n;
      size_t k;
      if (pos_ < kHead.size()) {
        k = std::min(room, kHead.size() - pos_);
        std::memcpy(out, kHead.data() + pos_, k);
      } else if (pos_ < total - kTail.size()) {
        k = std::min(room, total - kTail.size() - pos_);
        std::memset(out, 'a', k);
      } else {
        const size_t off = pos_ - (total - kTail.size());
        k = std::min(room, kTail.size() - off);
        std::memcpy(out, kTail.data() + off, k);
      }
      n += k;
      pos_ += k;
    }
    return n;
  }

 private:
  size_t size_;
  size_t pos_ = 0;
};

void BM_ParseHugeLine(benchmark::State& state) {
  const size_t size = static_cast<size_t>(MaxMessageBytes);
  for (auto _ : state) {
    hugeLineReader r(size);
    auto sc = quillo::protocol::NewMessageScanner(r);
    if (!sc.Scan()) {
      state.SkipWithError("scan failed");
      break;
    }
    auto parsed = quillo::protocol::ParseMessage(sc.Bytes());
    if (!parsed) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(parsed->Message.Params.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = double(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ParseHugeLine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
