// The Linux device key's texts: rsaEncodeString and rsaDecodeString per call, each of which reads
// its key file, AES-decrypts it and parses a 4096-bit PEM text. The pair is made once, before.
#include <benchmark/benchmark.h>

#include <string>

#include "gatelite/src/c_interface.h"

namespace {

const std::string kText(200, 't');

void BM_RsaEncodeString(benchmark::State& state) {
  gatelite::cinterface::deletePtr(gatelite::cinterface::rsaEncodeString("make the key"));
  for (auto _ : state) {
    char* coded = gatelite::cinterface::rsaEncodeString(kText.c_str());
    benchmark::DoNotOptimize(coded);
    gatelite::cinterface::deletePtr(coded);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RsaDecodeString(benchmark::State& state) {
  char* coded = gatelite::cinterface::rsaEncodeString(kText.c_str());
  for (auto _ : state) {
    char* plain = gatelite::cinterface::rsaDecodeString(coded);
    benchmark::DoNotOptimize(plain);
    gatelite::cinterface::deletePtr(plain);
  }
  gatelite::cinterface::deletePtr(coded);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RsaEncodeString);
BENCHMARK(BM_RsaDecodeString);

}  // namespace
