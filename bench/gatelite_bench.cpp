// The device library's header generation: getDeviceHeader answered from the signature cache, and
// signed anew every call ("forceSign"). The key pair is made once, under a home folder of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "gatelite/src/c_interface.h"

namespace {

constexpr const char* kCached =
    R"({"header":{"x-qvo-app-name":"bench","x-qvo-app-version":"1.0","x-qvo-device-code":"code","x-qvo-device-id":"id"}})";
constexpr const char* kForced =
    R"({"forceSign":true,"header":{"x-qvo-app-name":"bench","x-qvo-app-version":"1.0","x-qvo-device-code":"code","x-qvo-device-id":"id"}})";

void runHeader(benchmark::State& state, const char* request) {
  gatelite::cinterface::deletePtr(gatelite::cinterface::getDeviceHeader(request));  // the thread's key
  for (auto _ : state) {
    char* answer = gatelite::cinterface::getDeviceHeader(request);
    benchmark::DoNotOptimize(answer);
    gatelite::cinterface::deletePtr(answer);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DeviceHeaderCached(benchmark::State& state) { runHeader(state, kCached); }
void BM_DeviceHeaderForceSign(benchmark::State& state) { runHeader(state, kForced); }
BENCHMARK(BM_DeviceHeaderCached);
BENCHMARK(BM_DeviceHeaderForceSign);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the key files go to a home folder of the run.
  char home[] = "/tmp/gatelite-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("HOME", home, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
