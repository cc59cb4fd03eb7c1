// The tracing SDK's content costs: the personal-data sanitizer over 1 MB of clean text and of text
// dense with hits, on both regular-expression engines, and the compression codec in each size band
// (compress, and decompress with its checks), in MB/s.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "unified-tracing/sdk/compress/compress.h"
#include "unified-tracing/sdk/sanitize/sanitize.h"

namespace {

namespace utsanitize = ::unified_tracing::sdk::sanitize;
namespace utcompress = ::unified_tracing::sdk::compress;

constexpr size_t kSanitizeBytes = 1 << 20;

// cleanText is prose of common words: nothing any rule or trigger word looks for.
std::string cleanText(size_t n) {
  static const char* words[] = {"the", "model", "answered", "with", "a", "short", "summary", "of", "report",
                                "and", "then", "asked", "about", "next", "steps", "for", "team", "review"};
  std::mt19937 rng(1);
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) {
    out += words[rng() % std::size(words)];
    out += (rng() % 12 == 0) ? ". " : " ";
  }
  out.resize(n);
  return out;
}

// denseText repeats lines that each carry several hits: a JSON secret, a phone, an e-mail, an
// address, a card number and a bearer token.
std::string denseText(size_t n) {
  static const std::string line =
      R"({"password":"hunter2"} call +86 138-1234-5678 or mail ann.lee@example.com from 10.0.0.25, card )"
      "6222021234567890, Authorization: Bearer abc.def-123\n";
  std::string out;
  out.reserve(n + line.size());
  while (out.size() < n) out += line;
  out.resize(n);
  return out;
}

void sanitizeBench(benchmark::State& state, utsanitize::RegexEngine engine, const std::string& text) {
  auto s = utsanitize::NewPIISanitizer({utsanitize::WithRegexEngine(engine)});
  for (auto _ : state) benchmark::DoNotOptimize(s->Sanitize(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_SanitizeClean1MB_RE2(benchmark::State& state) {
  sanitizeBench(state, utsanitize::RegexEngineRE2, cleanText(kSanitizeBytes));
}
void BM_SanitizeClean1MB_PCRE2(benchmark::State& state) {
  sanitizeBench(state, utsanitize::RegexEngineStdlib, cleanText(kSanitizeBytes));
}
void BM_SanitizeDense1MB_RE2(benchmark::State& state) {
  sanitizeBench(state, utsanitize::RegexEngineRE2, denseText(kSanitizeBytes));
}
void BM_SanitizeDense1MB_PCRE2(benchmark::State& state) {
  sanitizeBench(state, utsanitize::RegexEngineStdlib, denseText(kSanitizeBytes));
}
BENCHMARK(BM_SanitizeClean1MB_RE2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeClean1MB_PCRE2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeDense1MB_RE2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeDense1MB_PCRE2)->Unit(benchmark::kMillisecond);

// contentPayload is message-list JSON of n bytes: repetitive in structure, varied in its words and
// numbers, as conversation content is.
std::string contentPayload(size_t n) {
  std::mt19937 rng(2);
  const std::string clean = cleanText(4096);
  std::string out = "[";
  while (out.size() < n) {
    out += R"({"role":"user","parts":[{"type":"text","content":")";
    const size_t at = rng() % (clean.size() - 300);
    out += clean.substr(at, 80 + rng() % 200);
    out += " #" + std::to_string(rng() % 100000) + R"("}]},)";
  }
  out.resize(n);
  return out;
}

// The payload size of each band: the code AutoAlgo picks for it.
void BM_CompressBand(benchmark::State& state) {
  const std::string payload = contentPayload(static_cast<size_t>(state.range(0)));
  state.SetLabel("code " + std::to_string(utcompress::AutoAlgo(payload.size())));
  size_t frame = 0;
  for (auto _ : state) {
    auto z = utcompress::CompressBytes(payload);
    if (!z) state.SkipWithError(z.error().Text().c_str());
    frame = z ? z->size() : 0;
    benchmark::DoNotOptimize(z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
  state.counters["ratio"] = frame ? static_cast<double>(payload.size()) / static_cast<double>(frame) : 0;
}
BENCHMARK(BM_CompressBand)
    ->Arg(4 << 10)     // LZ4
    ->Arg(32 << 10)    // zstd
    ->Arg(256 << 10)   // brotli 6
    ->Arg(768 << 10)   // brotli 8
    ->Arg(2 << 20)     // brotli 11
    ->Arg(8 << 20)     // gzip
    ->Unit(benchmark::kMillisecond);

void BM_DecompressBand(benchmark::State& state) {
  const std::string payload = contentPayload(static_cast<size_t>(state.range(0)));
  state.SetLabel("code " + std::to_string(utcompress::AutoAlgo(payload.size())));
  auto z = utcompress::Compress(payload);
  if (!z) {
    state.SkipWithError(z.error().Text().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(utcompress::Decompress(*z));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_DecompressBand)
    ->Arg(4 << 10)
    ->Arg(32 << 10)
    ->Arg(256 << 10)
    ->Arg(768 << 10)
    ->Arg(2 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
