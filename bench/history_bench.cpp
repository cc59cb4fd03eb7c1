// The history rebuild over a long stored session: BuildHistoryMessagesV2 of n stored events (turns
// of a user input, a text, two calls of one response with their results, and an answer; a hidden
// environment context and a compaction now and then), n from 1,000 to 100,000. The time per event
// stays flat: the rebuild is one pass, and no step looks back further than the open turn.
#include <benchmark/benchmark.h>

#include <string>

#include "adk/extagent/history/history.h"
#include "bench/stored_events.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace history_bench {

namespace v3 = rer_over::ollmagent::agui::v3;
namespace history = adk::extagent::history;

using benchevents::component;
using benchevents::stored;

// storedSession makes at least n events of whole turns.
adk::extagent::common::EventList storedSession(int64_t n) {
  adk::extagent::common::EventList out;
  for (int64_t t = 0; static_cast<int64_t>(out.size()) < n; ++t) {
    const std::string k = std::to_string(t);
    out.push_back(stored("user.input", R"({"text":"question )" + k + R"("})"));
    out.push_back(stored("component.end", component("c_text", "t" + k, "full_content", R"("looking")")));
    for (int i = 0; i < 2; ++i) {
      const std::string id = "c" + k + "-" + std::to_string(i);
      out.push_back(stored("component.start",
                           component("c_tool_call", id, "payload",
                                     R"({"type":"function","id":"call-)" + id + R"(","index":)" + std::to_string(i) +
                                         R"(,"function":{"name":"lookup","arguments":"{}"},"history_batch_id":"b)" + k +
                                         R"(","history_batch_index":)" + std::to_string(i) + "}")));
    }
    for (int i = 0; i < 2; ++i) {
      const std::string id = "c" + k + "-" + std::to_string(i);
      out.push_back(stored("component.end", component("c_tool_call", id, "full_content", R"("found it")")));
    }
    out.push_back(stored("component.end", component("c_text", "a" + k, "full_content", R"("the answer")")));
    if (t % 50 == 0) {
      // A hidden environment context kept as a raw input: no JSON, so it is held as its bytes.
      out.push_back(std::make_shared<v3::UserInput>("<environment_context><cwd>/w</cwd></environment_context>"));
    }
    if (t % 500 == 499) {
      out.push_back(stored("component.end", component("c_compact", "k" + k, "full_content",
                                                      R"({"executed":true,"summary":"so far","original_tokens":9,"compacted_tokens":1})")));
    }
  }
  return out;
}

void BM_BuildHistoryMessagesV2(benchmark::State& state) {
  const auto events = storedSession(state.range(0));
  size_t messages = 0;
  for (auto _ : state) {
    auto built = history::BuildHistoryMessagesV2(base::Context::Background(), events, {.ExtensionReplay = true});
    messages = built.size();
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.SetComplexityN(static_cast<int64_t>(events.size()));
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_BuildHistoryMessagesV2)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace history_bench
