// The repetition measure on the streaming hot path: 1 MB of model text fed delta by delta.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "rer-over/pkg/suffix_automaton/suffix_automaton.h"

namespace {

namespace sa = rer_over::pkg::suffix_automaton;

// A text that looks like a model answer: words from a small vocabulary, some of them CJK, so the
// automaton sees both repeats and a wide alphabet.
std::string makeText(size_t bytes) {
  static const char* const words[] = {"the ",     "model ", "answer ",
                                      "streams ", "token ", "delta ",
                                      "of ",      "text ",  "\xE4\xB8\xAD\xE6\x96\x87 ",
                                      "data ",    "json ",  "\xE6\xB5\x8B\xE8\xAF\x95 ",
                                      "loop ",    "\n"};
  std::mt19937 rng(42);
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) out += words[rng() % std::size(words)];
  out.resize(bytes);
  return out;
}

void BM_SuffixAutomatonStream1MB(benchmark::State& state) {
  const std::string text = makeText(1 << 20);
  constexpr size_t kDelta = 24;  // a typical streamed delta
  auto automaton = sa::NewSuffixAutomaton();
  for (auto _ : state) {
    for (size_t pos = 0; pos < text.size(); pos += kDelta) {
      automaton->AddString(std::string_view(text).substr(pos, kDelta));
    }
    benchmark::DoNotOptimize(automaton->GetRepeatness());
    state.PauseTiming();
    automaton->Clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SuffixAutomatonStream1MB)->Unit(benchmark::kMillisecond);

// The pool makes a fresh stream after Clear allocate almost nothing: the same run without pausing.
void BM_SuffixAutomatonStreamWithClear(benchmark::State& state) {
  const std::string text = makeText(1 << 20);
  auto automaton = sa::NewSuffixAutomaton();
  for (auto _ : state) {
    automaton->AddString(text);
    benchmark::DoNotOptimize(automaton->CountSubString());
    automaton->Clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SuffixAutomatonStreamWithClear)->Unit(benchmark::kMillisecond);

}  // namespace
