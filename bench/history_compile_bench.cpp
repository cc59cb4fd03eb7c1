// The main agent's history compiler over long stored sessions: one compilation (baseline, decoder,
// passes, current input, rendering) of n stored events, n from 1,000 to 100,000 with 10,000 the
// figure of note; the time and the peak heap against the events' stored size; and the count of
// cloud-document lookups, each file id asked for once per compilation however many turns name it.
// Turns hold a user input naming one of 20 cloud files, a reasoning and a text, two parallel calls
// with their results, a shell card, and now and then a hidden context and a todo card.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "adk/quillo-harness/agents/quilloperch/history.h"
#include "bench/heap_counting.h"
#include "bench/stored_events.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace history_compile_bench {

namespace v3 = rer_over::ollmagent::agui::v3;
namespace ec = adk::extagent::common;
namespace qp = adk::quillo_harness::agents::quilloperch;

using benchevents::component;
using benchevents::stored;

struct session {
  ec::EventList events;
  int64_t bytes = 0;
};

session storedSession(int64_t n) {
  session s;
  auto add = [&](const char* type, const std::string& body) {
    s.bytes += int64_t(body.size());
    s.events.push_back(stored(type, body));
  };
  for (int64_t t = 0; int64_t(s.events.size()) < n; ++t) {
    const std::string k = std::to_string(t);
    add("user.input", R"({"text":"question )" + k + R"(","file_ids":["file-)" + std::to_string(t % 20) + R"("]})");
    add("component.end", component("c_reasoning", "r" + k, "full_content", R"({"content":"thinking it over"})"));
    add("component.end", component("c_text", "t" + k, "full_content", R"("looking")"));
    for (int i = 0; i < 2; ++i) {
      const std::string id = "c" + k + "-" + std::to_string(i);
      add("component.start", component("c_tool_call", id, "payload",
                                       R"({"type":"function","id":"call-)" + id + R"(","index":)" + std::to_string(i) +
                                           R"(,"function":{"name":"bash","arguments":"{\"command\":\"ls\"}"}})"));
    }
    add("component.end", component("c_bash", "b" + k, "full_content", R"({"tool_response":"a b c","exit_code":0})"));
    for (int i = 0; i < 2; ++i) {
      const std::string id = "c" + k + "-" + std::to_string(i);
      add("component.end", component("c_tool_call", id, "full_content", R"("a b c")"));
    }
    add("component.end", component("c_text", "a" + k, "full_content", R"("the answer")"));
    if (t % 50 == 0)
      add("component.end", component("c_custom", "h" + k, "full_content",
                                     R"({"type":"envContext","context":"<environment_context><cwd>/w</cwd></environment_context>"})"));
    if (t % 100 == 0)
      add("component.start", component("c_todo", "d" + k, "payload",
                                       R"({"todos":[{"id":"1","content":"step","status":"pending"}]})"));
  }
  return s;
}

// countingDocs answers every lookup with the ids' metadata and counts what it is asked.
struct countingDocs {
  int64_t lookups = 0;
  std::set<std::string> asked;
  bool repeated = false;
  qp::messages::history::CloudDocResolver resolver() {
    return [this](const base::Context&, const rer_over::qvoclients::credentials::CredentialPtr&,
                  const std::vector<std::string>& ids) {
      std::vector<ec::CloudDocMeta> out;
      for (const auto& id : ids) {
        ++lookups;
        repeated = repeated || !asked.insert(id).second;
        out.push_back({.FileID = id, .Name = "doc " + id, .DriveID = "d", .LinkURL = "https://d/" + id});
      }
      return out;
    };
  }
};

void BM_CompileHistory(benchmark::State& state) {
  const session s = storedSession(state.range(0));
  auto cred = rer_over::qvoclients::credentials::NewCredential(nullptr, "zh");
  int64_t peak = 0;
  size_t messages = 0;
  countingDocs docs;
  for (auto _ : state) {
    docs.asked.clear();
    qp::CompileDeps deps;
    deps.Input.Text = "and now?";
    deps.Cred = cred;
    deps.ResolveCloudDocs = docs.resolver();
    qp::HistoryCompileReducer r(s.events, std::move(deps));
    benchheap::heapScope scope;
    auto out = r.ReduceWith(base::Context::Background(), {}, nullptr);
    peak = std::max(peak, scope.Peak());
    messages = out.size();
    benchmark::DoNotOptimize(out);
  }
  if (docs.repeated) state.SkipWithError("a cloud file id was looked up twice in one compilation");
  state.SetItemsProcessed(state.iterations() * int64_t(s.events.size()));
  state.SetComplexityN(int64_t(s.events.size()));
  state.counters["events"] = double(s.events.size());
  state.counters["stored_bytes"] = double(s.bytes);
  state.counters["peak_heap_bytes"] = double(peak);
  state.counters["peak_heap_per_stored_byte"] = double(peak) / double(s.bytes);
  state.counters["messages"] = double(messages);
  state.counters["lookups_per_compilation"] = double(docs.lookups) / double(state.iterations());
}
BENCHMARK(BM_CompileHistory)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace history_compile_bench
