// The system-prompt guard's stream on a long answer: 1 MB of answer text in 3-byte deltas read
// through spGuardChatStream, against the same deltas read straight from the model's stream.
// "held_max" is the most answer text the guard held back at any moment (at most 10 bytes for the
// 11-byte marker); bytes_per_second compares the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "adk/extagent/promptguard/promptguard.h"
#include "rer-over/ollmagent/llm/chat.h"

namespace promptguard_bench {

namespace llm = rer_over::ollmagent::llm;
namespace pg = adk::extagent::promptguard;

constexpr size_t answerBytes = 1 << 20;
constexpr size_t deltaBytes = 3;

// The answer keeps running into the marker's first bytes without ever completing it.
const std::string& answer() {
  static const std::string text = [] {
    const std::string unit = "see QG-7K2M9X and QG-7 here; ";
    std::string s;
    while (s.size() < answerBytes) s += unit;
    s.resize(answerBytes);
    return s;
  }();
  return text;
}

class deltaStream final : public llm::ChatStream {
 public:
  base::Error Close() override { return {}; }
  llm::Piece Delta() override {
    const std::string& a = answer();
    if (at_ >= a.size()) return {{}, base::ErrEOF};
    llm::Piece p;
    p.Message.Role = llm::Role::Assistant;
    p.Message.Content = llm::MakeContent<llm::TextContent>(a.substr(at_, deltaBytes));
    at_ += deltaBytes;
    return p;
  }

 private:
  size_t at_ = 0;
};

size_t drain(llm::ChatStream& s, size_t* heldMax) {
  size_t fed = 0, passed = 0;
  for (;;) {
    llm::Piece p = s.Delta();
    if (p.Err) break;
    if (p.Message.Content) passed += p.Message.Content->Text().size();
    fed = std::min(fed + deltaBytes, answerBytes);
    if (heldMax) *heldMax = std::max(*heldMax, fed - std::min(fed, passed));
  }
  return passed;
}

void BM_PlainStream(benchmark::State& state) {
  for (auto _ : state) {
    deltaStream s;
    benchmark::DoNotOptimize(drain(s, nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answerBytes));
}
BENCHMARK(BM_PlainStream)->Unit(benchmark::kMillisecond);

void BM_GuardStream(benchmark::State& state) {
  size_t heldMax = 0;
  size_t passed = 0;
  for (auto _ : state) {
    auto guarded = pg::NewGuardStream(std::make_unique<deltaStream>(), pg::CanaryMarker,
                                      std::make_shared<adk::extagent::common::PromptGuardState>());
    passed = drain(*guarded, &heldMax);
  }
  if (passed != answerBytes) state.SkipWithError("the guard lost or added text");
  state.counters["held_max"] = static_cast<double>(heldMax);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answerBytes));
}
BENCHMARK(BM_GuardStream)->Unit(benchmark::kMillisecond);

}  // namespace promptguard_bench
