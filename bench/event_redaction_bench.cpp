// Cost of the agent's event path glue: Send through the redacting channel (a text delta, a record
// payload, each with nothing to redact and with something to redact), and ID of the event-seeded
// identifier from 8 threads at once (over the time-ordered generator, and on the fixed step alone).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "adk/extagent/identifier/identifier.h"
#include "adk/extagent/redaction/redaction.h"

namespace event_redaction_bench {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;

// maskSecret replaces every "secret" by "[X]", as a simple real redactor would scan its input.
struct maskSecret final : llm::Redactor {
  std::string Redact(const base::Context&, std::string_view t) const override {
    std::string s(t);
    for (size_t at; (at = s.find("secret")) != std::string::npos;) s.replace(at, 6, "[X]");
    return s;
  }
};

// sink counts what reaches it.
struct sink final : agents::Channel {
  base::Context Context() const override { return ctx; }
  void Send(agents::Message msg) override { benchmark::DoNotOptimize(msg); }
  base::Context ctx;
};

std::shared_ptr<const v3::Event> delta(std::string text) {
  auto e = std::make_shared<v3::ComponentContent>();
  e->Type = "c_text";
  e->ID = "7301942856123456789";
  e->ParentID = "7301942856123456788";
  e->Delta = std::move(text);
  return e;
}

std::shared_ptr<const v3::Event> recordStart(bool withSecret) {
  std::string payload =
      R"({"name":"bash","arguments":{"command":"ls -la /tmp/project && cat notes.txt"},"files":[)";
  for (int i = 0; i < 20; ++i)
    payload +=
        (i ? "," : "") + std::string(R"({"path":"src/file_)") + std::to_string(i) + R"(.cpp","size":1024})";
  payload += withSecret ? R"(],"note":"the secret"})" : R"(],"note":"nothing"})";
  auto e = std::make_shared<v3::ComponentStart>();
  e->Type = "c_tool_call";
  e->ID = "7301942856123456790";
  e->Payload = v3::RawJSON{std::move(payload)};
  return e;
}

void sendLoop(benchmark::State& state, const std::shared_ptr<const v3::Event>& ev) {
  sink inner;
  auto ch = adk::extagent::redaction::WrapChannel(&inner, std::make_shared<maskSecret>());
  for (auto _ : state) ch->Send(agents::Message(ev));
}

void BM_RedactingSendTextDelta(benchmark::State& state) {
  sendLoop(state, delta("Here is the next part of the answer, "));
}
BENCHMARK(BM_RedactingSendTextDelta);

void BM_RedactingSendTextDeltaRedacted(benchmark::State& state) {
  sendLoop(state, delta("and the secret is "));
}
BENCHMARK(BM_RedactingSendTextDeltaRedacted);

void BM_RedactingSendRecordPayload(benchmark::State& state) { sendLoop(state, recordStart(false)); }
BENCHMARK(BM_RedactingSendRecordPayload);

void BM_RedactingSendRecordPayloadRedacted(benchmark::State& state) { sendLoop(state, recordStart(true)); }
BENCHMARK(BM_RedactingSendRecordPayloadRedacted);

// The same record payload sent without the wrapper: what the redaction adds.
void BM_PlainSendRecordPayload(benchmark::State& state) {
  sink inner;
  const auto ev = recordStart(false);
  for (auto _ : state) inner.Send(agents::Message(ev));
}
BENCHMARK(BM_PlainSendRecordPayload);

std::shared_ptr<adk::extagent::identifier::IDIdentifier>& sharedIDs() {
  static std::shared_ptr<adk::extagent::identifier::IDIdentifier> ids;
  return ids;
}

void idLoop(benchmark::State& state, adk::extagent::identifier::Generator gen) {
  if (state.thread_index() == 0)
    sharedIDs() = adk::extagent::identifier::NewIDIdentifierWithBacking({}, nullptr, gen);
  // Threads start their loops together, after the first one made the identifier.
  for (auto _ : state) benchmark::DoNotOptimize(sharedIDs()->ID());
  state.SetItemsProcessed(state.iterations());  // summed over the threads: ids per second in all
}

void BM_IDFromThreadsGenerator(benchmark::State& state) { idLoop(state, {}); }
BENCHMARK(BM_IDFromThreadsGenerator)->Threads(1)->Threads(8)->UseRealTime();

void BM_IDFromThreadsStepOnly(benchmark::State& state) {
  idLoop(state, [] { return base::Result<int64_t>(std::unexpected(base::New("over the time limit"))); });
}
BENCHMARK(BM_IDFromThreadsStepOnly)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace event_redaction_bench
