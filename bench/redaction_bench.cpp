// Cost of redacting texts before they are logged: every error and URL in a log record pays it.
#include <benchmark/benchmark.h>

#include <string>

#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"

namespace {

namespace dl = rer_over::pkg::diagnosticlog;

void BM_SafeTextPlain(benchmark::State& state) {
  const std::string text = "rollout: append group 7301942856123456789: write failed: no space left on device";
  for (auto _ : state) benchmark::DoNotOptimize(dl::SafeText(text));
}
BENCHMARK(BM_SafeTextPlain);

void BM_SafeTextSecrets(benchmark::State& state) {
  const std::string text =
      "request failed: Authorization: Bearer eyJhbGciOi.abc.def; cookie=velo_sid=123456; "
      "GET https://user:pw@api.example.test/v1/sessions?access_token=abc&page=2#frag returned 401";
  for (auto _ : state) benchmark::DoNotOptimize(dl::SafeText(text));
}
BENCHMARK(BM_SafeTextSecrets);

void BM_SafeTextLong(benchmark::State& state) {
  std::string text;
  while (text.size() < 16384) text += "token usage report line without secrets but quite long; ";
  for (auto _ : state) benchmark::DoNotOptimize(dl::SafeText(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_SafeTextLong);

}  // namespace
