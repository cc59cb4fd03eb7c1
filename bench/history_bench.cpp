// The history rebuild over a long stored session: BuildHistoryMessagesV2 of n stored events (turns
// of a user input, a text, two calls of one response with their results, and an answer; a hidden
// environment context and a compaction now and then), n from 1,000 to 100,000. The time per event
// stays flat: the rebuild is one pass, and no step looks back further than the open turn.
// And a run's read of its session's history after n turns (the conversation store over a local
// rollout log, the records adapted into the history's events), one turn stored before each of 30
// reads: kept=1 reads as the runs of one session do, each taking what the last read made of the
// records stored before; kept=0 adapts every record again.
#include <benchmark/benchmark.h>

#include <string>

#include "adk/extagent/history/history.h"
#include "base/fs.h"
#include "bench/stored_events.h"
#include "quillo/core/runs/history_adapt.h"
#include "quillo/core/store/rollout/local_store.h"
#include "quillo/core/store/rollout_store.h"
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

namespace store = quillo::core::store;

// noDirectory answers the session operations a history read never makes.
class noDirectory : public store::SessionRepository {
 public:
  base::Result<store::Session> GetSession(const base::Context&, const std::string&) override { return none(); }
  base::Result<store::SessionPage> ListSessions(const base::Context&, const store::SessionQuery&) override {
    return std::unexpected(base::New("no directory"));
  }
  base::Result<store::RunPreparation> PrepareSessionForRun(const base::Context&, const std::string&) override {
    return std::unexpected(base::New("no directory"));
  }
  base::Result<store::Session> StartSession(const base::Context&, const store::StartSessionRequest&) override {
    return none();
  }
  base::Error SetSessionPinned(const base::Context&, const std::string&, bool) override { return {}; }
  base::Error DeleteSession(const base::Context&, const std::string&) override { return {}; }

 private:
  static base::Result<store::Session> none() { return std::unexpected(base::New("no directory")); }
};

// storeTurn commits one run's group of records as the run pipeline stores them.
base::Error storeTurn(store::ConversationStore& st, int64_t t) {
  const base::Context ctx = base::Context::Background();
  const std::string group = std::to_string(1000 + t), k = std::to_string(t);
  auto rec = [](const char* type, std::string data) { return store::EventRecord{.EventType = type, .Data = std::move(data)}; };
  const std::string run = R"("run_id":")" + group + R"(")";
  const std::vector<store::EventRecord> records = {
      rec("user.input", R"({"text":"question )" + k + R"("})"),
      rec("run.start", "{" + run + "}"),
      rec("component.start", R"({"type":"c_text","id":"t)" + k + R"(",)" + run + "}"),
      rec("component.end", R"({"type":"c_text","id":"t)" + k + R"(","full_content":"looking",)" + run + "}"),
      rec("component.start", R"({"type":"c_tool_call","id":"c)" + k + R"(","payload":{"type":"function","id":"call-)" +
                                 k + R"(","function":{"name":"lookup","arguments":"{}"}},)" + run + "}"),
      rec("component.end", R"({"type":"c_tool_call","id":"c)" + k + R"(","full_content":"found it",)" + run + "}"),
      rec("component.end", R"({"type":"c_text","id":"a)" + k + R"(","full_content":"the answer",)" + run + "}"),
      rec("component.end", R"({"type":"c_token_usage","id":"u)" + k +
                               R"(","full_content":{"context":{"tokens":100,"compaction_limit":1000}},)" + run + "}"),
      rec("run.end", "{" + run + "}"),
  };
  if (base::Error err = st.BeginGroup(ctx, "s", group)) return err;
  for (const auto& r : records)
    if (base::Error err = st.AppendEvent(ctx, "s", group, r)) return err;
  return st.CommitGroup(ctx, "s", group, store::EventRecord{});
}

void BM_SessionHistoryReadAfterTurns(benchmark::State& state) {
  const int64_t turns = state.range(0);
  const bool kept = state.range(1) != 0;
  const bool lists = state.range(2) != 0;
  const std::string root = *base::fs::MakeTempDir("history-read-bench-");
  {
    auto st = store::NewRolloutConversationStore(
        {.Sessions = std::make_shared<noDirectory>(),
         .Rollout = std::shared_ptr<quillo::core::store::rollout::RolloutStore>(
             std::move(*quillo::core::store::rollout::NewLocalRolloutStore(root)))});
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    int64_t t = 0;
    for (; t < turns; ++t)
      if (base::Error err = storeTurn(**st, t)) return state.SkipWithError(err.Text().c_str());
    auto decoded = std::make_shared<quillo::core::runs::DecodedEvents>();
    size_t events = 0;
    // As a run reads it (shared lists that go on from the last read), or as a caller that takes
    // the whole lists; with kept, the session was read once before, as by its last run.
    auto readHistory = [&] {
      auto adaptRead = [&](const auto& records, const auto& adapt) {
        auto usage = quillo::core::runs::latestSharedTokenUsageContext(records, decoded.get());
        auto history = adapt(records);
        decoded->EndRead();
        if (!history) {
          state.SkipWithError(history.error().Text().c_str());
          return false;
        }
        events = history->size();
        benchmark::DoNotOptimize(usage);
        return true;
      };
      if (lists) {
        auto records = (*st)->ReadSharedRecordList(base::Context::Background(), "s");
        if (!records) {
          state.SkipWithError(records.error().Text().c_str());
          return false;
        }
        return adaptRead(*records, [&](const store::SharedRecordList& r) {
          return quillo::core::runs::adaptSharedRecordList("s", r, decoded.get());
        });
      }
      auto records = (*st)->ReadSharedContinuation(base::Context::Background(), "s");
      if (!records) {
        state.SkipWithError(records.error().Text().c_str());
        return false;
      }
      return adaptRead(*records, [&](const std::vector<store::RecordPtr>& r) {
        return quillo::core::runs::adaptSharedHistoryRecords("s", r, decoded.get());
      });
    };
    if (kept && !readHistory()) return;
    for (auto _ : state) {
      state.PauseTiming();
      if (base::Error err = storeTurn(**st, t++)) return state.SkipWithError(err.Text().c_str());
      if (!kept) decoded = std::make_shared<quillo::core::runs::DecodedEvents>();
      state.ResumeTiming();
      if (!readHistory()) return;
    }
    state.counters["events"] = static_cast<double>(events);
    (void)(*st)->Close();
  }
  (void)base::fs::RemoveAll(root);
}
BENCHMARK(BM_SessionHistoryReadAfterTurns)
    ->ArgNames({"turns", "kept", "lists"})
    ->ArgsProduct({{1, 60, 600, 1000}, {1, 0}, {1, 0}})
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond);

}  // namespace history_bench
