// The extension hook bus on the hottest point, "message_update", which the agent loop reaches once
// per streamed delta: dispatches per second with 0, 1 and 10 observe handlers, straight through
// the extension manager and through the extension interceptor's OnMessageUpdate (which builds the
// hook's record from the loop's update), and the heap allocations of one dispatch
// ("allocs_per_dispatch"). With no handler a dispatch must allocate nothing.
//
// A program of its own, because it counts every heap allocation (operator new below); the counting
// would slow the other benchmarks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "adk/extagent/extension_interceptor.h"
#include "adk/extagent/extensionmanager/hooks.h"
#include "rer-over/ollmagent/agents/interceptor.h"

namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

namespace agents = rer_over::ollmagent::agents;
namespace em = adk::extagent::extensionmanager;

// addHandlers gives the manager n observe handlers at "message_update", each adding the delta's length to a
// sum.
void addHandlers(em::ExtensionManager& m, int n, std::atomic<int64_t>* sum) {
  for (int i = 0; i < n; ++i) {
    m.Add(em::Observe<em::MessageUpdateEvent>(
        em::HookMessageUpdate,
        [sum](const base::Context&, const em::AgentContext&, em::MessageUpdateEvent& ev) {
          sum->fetch_add(int64_t(ev.Delta.size()), std::memory_order_relaxed);
          return base::Error();
        }));
  }
}

// A delta as a model streams it: a few dozen bytes of text.
const std::string kDelta = "The quarterly figures show a steady rise in ";

// allocsPerDispatch counts the heap allocations of 1000 dispatches made outside the timed loop
// (the benchmark's own bookkeeping allocates at the loop's end).
template <class F>
double allocsPerDispatch(F&& dispatch) {
  constexpr int kRounds = 1000;
  const int64_t before = allocations.load();
  for (int i = 0; i < kRounds; ++i) dispatch();
  return double(allocations.load() - before) / kRounds;
}

void BM_MessageUpdateDispatch(benchmark::State& state) {
  em::ExtensionManager m;
  std::atomic<int64_t> sum{0};
  addHandlers(m, int(state.range(0)), &sum);
  const em::AgentContext ag;
  const base::Context ctx;
  em::MessageUpdateEvent ev{.Role = "assistant", .Kind = "content", .Delta = kDelta};
  auto dispatch = [&] {
    auto r = m.Dispatch(ctx, em::HookMessageUpdate, ag, ev);
    benchmark::DoNotOptimize(r);
  };
  state.counters["allocs_per_dispatch"] = allocsPerDispatch(dispatch);
  for (auto _ : state) dispatch();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageUpdateDispatch)->Arg(0)->Arg(1)->Arg(10);

void BM_MessageUpdateThroughInterceptor(benchmark::State& state) {
  em::ExtensionManager m;
  std::atomic<int64_t> sum{0};
  addHandlers(m, int(state.range(0)), &sum);
  const em::AgentContext ag;
  auto bridge = adk::extagent::NewExtensionInterceptor(&m, &ag);
  agents::RunningAgent view(nullptr, nullptr);
  const base::Context ctx;
  const agents::MessageUpdateEvent update{.Kind = "content", .Delta = kDelta};
  auto dispatch = [&] { bridge->OnMessageUpdate(ctx, view, update); };
  state.counters["allocs_per_dispatch"] = allocsPerDispatch(dispatch);
  for (auto _ : state) dispatch();
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(sum.load());
}
BENCHMARK(BM_MessageUpdateThroughInterceptor)->Arg(0)->Arg(1)->Arg(10);

}  // namespace
