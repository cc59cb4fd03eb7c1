// The tracing SDK's content costs: the personal-data sanitizer over 1 MB of clean text and of text
// dense with hits, on both regular-expression engines, the compression codec in each size band
// (compress, and decompress with its checks), in MB/s, and the content processor's encoding of a
// chat's input history at stage 3 with the default value budget, whole and phase by phase.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "unified-tracing/sdk/compress/compress.h"
#include "unified-tracing/sdk/pipeline/budget.h"
#include "unified-tracing/sdk/sanitize/sanitize.h"

namespace {

namespace utsanitize = ::unified_tracing::sdk::sanitize;
namespace utcompress = ::unified_tracing::sdk::compress;
namespace utpipeline = ::unified_tracing::sdk::pipeline;
namespace utconv = ::unified_tracing::sdk::conventions;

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

// history is a chat's input of about n bytes of JSON: alternating user and assistant turns of
// prose, one in twenty carrying a phone number and an e-mail address.
utconv::InputMessages history(size_t n) {
  const std::string prose = cleanText(64 << 10);
  std::mt19937 rng(3);
  utconv::InputMessages out;
  size_t total = 2;
  for (int i = 0; total < n; ++i) {
    const size_t at = rng() % (prose.size() - 2048);
    std::string text = prose.substr(at, 600 + rng() % 1400);
    if (i % 20 == 7) text += " call 138-1234-5678 or ann.lee@example.com";
    utconv::ChatMessage m{.Role = i % 2 ? "assistant" : "user",
                          .Parts = std::vector<utconv::Part>{utconv::TextPart{.Content = std::move(text)}}};
    total += utconv::Marshal(m)->size() + 1;
    out.push_back(std::move(m));
  }
  return out;
}

// The whole call, as the export client pays it on the agent loop's thread at every model call.
void BM_EncodeInputMessagesStage3(benchmark::State& state) {
  const utconv::InputMessages msgs = history(static_cast<size_t>(state.range(0)));
  utpipeline::ProcessorPtr p = utpipeline::NewProcessorFromEnv();
  size_t wire = 0;
  bool truncated = false;
  for (auto _ : state) {
    auto attrs = utpipeline::EncodeInputMessages(p.get(), msgs, "u1", 3, nullptr);
    if (!attrs) state.SkipWithError(attrs.error().Text().c_str());
    wire = attrs ? std::get<std::string>(attrs->front().Value).size() : 0;
    truncated = attrs && attrs->size() > 1;
  }
  state.counters["wire_KB"] = static_cast<double>(wire) / 1024;
  state.counters["truncated"] = truncated;
}
BENCHMARK(BM_EncodeInputMessagesStage3)->Arg(100 << 10)->Arg(1 << 20)->Arg(2 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// The same call phase by phase: what the fast path's estimate costs, the masking of the whole
// list, its compression (in the band of its size), and the fit of the records to the first trial's
// plain limit with the masking and compression of what is left.
void BM_EncodeInputMessagesPhases(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const utconv::InputMessages msgs = history(static_cast<size_t>(state.range(0)));
  utpipeline::ProcessorPtr p = utpipeline::NewProcessorFromEnv();
  const auto budget = utpipeline::ValueBudgetConfigOf(p.get());
  const auto target = static_cast<int64_t>(budget.PlaintextRatio * static_cast<double>(budget.WireLimit));
  double marshalMs = 0, estimateMs = 0, sanitizeMs = 0, compressMs = 0, fitMs = 0, fitSanitizeMs = 0, fitCompressMs = 0;
  auto ms = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::string plain;
  bool worth = false;
  for (auto _ : state) {
    auto t0 = clock::now();
    plain = *utconv::Marshal(msgs);
    auto t1 = clock::now();
    worth = utpipeline::internal::untruncatedWorthTrying(plain, budget.WireLimit, 3);
    auto t2 = clock::now();
    auto masked = utpipeline::internal::encodeInputMessagesSelective(msgs, p->sanitizer.get(), {});
    auto t3 = clock::now();
    auto z = utcompress::CompressBytes(*masked);
    auto t4 = clock::now();
    utpipeline::internal::messagesBudgeter b(msgs);
    auto fitted = b.fit(target);
    auto t5 = clock::now();
    auto fittedMasked = utpipeline::internal::encodeInputMessagesSelective(fitted.first, p->sanitizer.get(), {});
    auto t6 = clock::now();
    benchmark::DoNotOptimize(utcompress::CompressBytes(*fittedMasked));
    auto t7 = clock::now();
    benchmark::DoNotOptimize(z);
    marshalMs += ms(t0, t1);
    estimateMs += ms(t1, t2);
    sanitizeMs += ms(t2, t3);
    compressMs += ms(t3, t4);
    fitMs += ms(t4, t5);
    fitSanitizeMs += ms(t5, t6);
    fitCompressMs += ms(t6, t7);
  }
  const double n = static_cast<double>(state.iterations());
  state.SetLabel("json " + std::to_string(plain.size() >> 10) + " KB, code " + std::to_string(utcompress::AutoAlgo(plain.size())) +
                 (worth ? ", fast path tried" : ", fast path skipped"));
  state.counters["marshal_ms"] = marshalMs / n;
  state.counters["estimate_ms"] = estimateMs / n;
  state.counters["mask_all_ms"] = sanitizeMs / n;
  state.counters["compress_all_ms"] = compressMs / n;
  state.counters["fit_ms"] = fitMs / n;
  state.counters["mask_fit_ms"] = fitSanitizeMs / n;
  state.counters["compress_fit_ms"] = fitCompressMs / n;
}
BENCHMARK(BM_EncodeInputMessagesPhases)->Arg(100 << 10)->Arg(1 << 20)->Arg(2 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
