#include "adk/extagent/aguicallback/aguicallback.h"

#include <gtest/gtest.h>

#include <atomic>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/runctx/runctx.h"
#include "rer-over/ollmagent/llm/llm_testing.h"

namespace adk::extagent::aguicallback {
namespace {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;
using testing::EventChannel;

struct seqIDs : extensionmanager::Identifier {
  std::atomic<int> n{0};
  std::string ID() override { return std::to_string(++n); }
};

struct cbFixture {
  runctx::RunContextPtr rc = runctx::New(std::make_shared<seqIDs>(), "root");
  EventChannel ch{runctx::WithRunContext(base::Context::Background(), rc)};
  extensionmanager::ExtensionManager em;
  std::shared_ptr<agents::Callback> cb;
  explicit cbFixture(std::shared_ptr<const UsageSnapshotProvider> usage = nullptr) {
    cb = NewWithUsage(&em, nullptr, std::move(usage));
  }
  agents::ToolCallBatchCallback& batch() { return *cb->ToolCallBatches(); }
};

TEST(AGUICallback, ComponentsChainAndToolCallsComeAsOneBatch) {
  cbFixture f;
  f.cb->OnReasoningStart(f.ch);
  f.cb->OnReasoningProgress(f.ch, "hm");
  f.cb->OnReasoningComplete(f.ch, "hm", "");
  f.cb->OnContentStart(f.ch);
  f.cb->OnContentProgress(f.ch, "hi");
  f.cb->OnContentComplete(f.ch, "hi");
  const std::vector<llm::ToolCall> calls = {llm::testing::Fragment(0, "a", "t1", "{}"),
                                            llm::testing::Fragment(1, "b", "t2", "{}")};
  f.batch().OnToolCallsGenerated(f.ch, calls);
  f.cb->OnToolCallStart(f.ch, calls[0]);
  f.cb->OnToolCallStart(f.ch, calls[1]);
  f.cb->OnToolCallEnd(f.ch, {.Call = calls[1], .Content = llm::MakeContent<llm::TextContent>("r2")});
  f.cb->OnToolCallEnd(f.ch, {.Call = calls[0], .Content = llm::MakeContent<llm::TextContent>("r1")});
  f.cb->OnFinish(f.ch);
  EXPECT_EQ(f.ch.Lines(), (std::vector<std::string>{
                              "start c_reasoning 1 root", "content c_reasoning 1", "end c_reasoning 1",
                              "start c_text 2 1", "content c_text 2", "end c_text 2", "start c_tool_call 3 2",
                              "start c_tool_call 4 3", "end c_tool_call 4", "end c_tool_call 3"}));
  auto second = v3::As<v3::ComponentStart>(f.ch.Events()[7].get());
  EXPECT_EQ(
      testing::RawOf(second->Payload),
      R"({"type":"","id":"b","index":1,"function":{"name":"t2","arguments":"{}"},"history_batch_id":"3","history_batch_index":1})");
  // Bound calls resolve their parent through the call id; unbound after their end.
  EXPECT_FALSE(f.rc->ToolParent("a").has_value());
}

TEST(AGUICallback, SameIDInOneBatchStaysUnboundAndEndsInStartOrder) {
  cbFixture f;
  const std::vector<llm::ToolCall> calls = {llm::testing::Fragment(0, "dup", "t", "{\"n\":1}"),
                                            llm::testing::Fragment(1, "dup", "t", "{\"n\":2}")};
  f.batch().OnToolCallsGenerated(f.ch, calls);
  EXPECT_FALSE(f.rc->ToolParent("dup").has_value());
  f.cb->OnToolCallStart(f.ch, calls[0]);
  EXPECT_EQ(f.rc->ParentID(), "1");
  f.cb->OnToolCallStart(f.ch, calls[1]);
  EXPECT_EQ(f.rc->ParentID(), "2");
  f.cb->OnToolCallEnd(f.ch, {.Call = calls[1]});
  f.cb->OnToolCallEnd(f.ch, {.Call = calls[0]});
  f.cb->OnToolCallEnd(f.ch, {.Call = calls[0]});  // nothing open any more: warning only
  EXPECT_EQ(f.ch.Lines(), (std::vector<std::string>{"start c_tool_call 1 root", "start c_tool_call 2 1",
                                                    "end c_tool_call 1", "end c_tool_call 2"}));
}

TEST(AGUICallback, SkippedBatchCallEndsTheComponentThatNeverStarted) {
  cbFixture f;
  const auto call = llm::testing::Fragment(0, "x", "t", "{}");
  f.batch().OnToolCallsGenerated(f.ch, {call});
  f.cb->OnToolCallEnd(f.ch, {.Call = call, .Status = std::string(agents::ToolStatusSkipped)});
  EXPECT_EQ(f.ch.Lines(), (std::vector<std::string>{"start c_tool_call 1 root", "end c_tool_call 1"}));
}

// A retry ends what the attempt streamed as interrupted (no full content); a finish ends it with
// what came so far.
TEST(AGUICallback, FinishAndRetryCloseWhatIsOpen) {
  struct fixedUsage : UsageSnapshotProvider {
    std::optional<v3::UsageSummary> Snapshot() const override {
      return v3::UsageSummary{.Tools = {{"t", 2}}};
    }
  };
  cbFixture f(std::make_shared<fixedUsage>());
  f.cb->OnReasoningStart(f.ch);
  f.cb->OnReasoningProgress(f.ch, "part");
  f.cb->OnContentStart(f.ch);
  f.cb->OnContentProgress(f.ch, "half");
  f.cb->Retries()->OnRetry(f.ch, base::New("x"));
  auto events = f.ch.Events();
  ASSERT_EQ(events.size(), 6u);
  auto reasoningEnd = v3::As<v3::ComponentEnd>(events[4].get());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(reasoningEnd->FullContent));
  EXPECT_EQ(reasoningEnd->Usages->Tools.at("t"), 2);
  auto textEnd = v3::As<v3::ComponentEnd>(events[5].get());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(textEnd->FullContent));
  f.cb->OnFinish(f.ch);
  EXPECT_EQ(f.ch.Events().size(), 6u);

  f.cb->OnReasoningStart(f.ch);
  f.cb->OnReasoningProgress(f.ch, "more");
  f.cb->OnContentStart(f.ch);
  f.cb->OnContentProgress(f.ch, "rest");
  f.cb->OnFinish(f.ch);
  events = f.ch.Events();
  ASSERT_EQ(events.size(), 12u);
  reasoningEnd = v3::As<v3::ComponentEnd>(events[10].get());
  EXPECT_EQ(std::get<v3::ReasoningEndPayload>(reasoningEnd->FullContent).Content, "more");
  textEnd = v3::As<v3::ComponentEnd>(events[11].get());
  EXPECT_EQ(std::get<std::string>(textEnd->FullContent), "rest");
}

TEST(AGUICallback, ExtensionEventsAreCheckedAndFinishSeesTheLastAnswer) {
  cbFixture f;
  std::string seen;
  f.em.Add(extensionmanager::Answer(
      extensionmanager::HookFinishAGUI,
      [&](const base::Context&, const extensionmanager::AgentContext&,
          extensionmanager::FinishEvent& ev) -> base::Result<std::optional<extensionmanager::EventList>> {
        seen = ev.FinalText;
        v3::Component text("e1", "", "c_text"), own("e2", "", "c_note"), bad("e3", "", "note");
        return extensionmanager::EventList{text.Start(std::monostate{}), own.Start(std::monostate{}),
                                           bad.Start(std::monostate{}), nullptr, std::make_shared<v3::RunStart>()};
      }));
  f.cb->OnContentComplete(f.ch, "answer");
  f.cb->OnFinish(f.ch);
  EXPECT_EQ(seen, "answer");
  EXPECT_EQ(f.ch.Lines(), (std::vector<std::string>{"start c_note e2 "}));

  struct row {
    extensionmanager::EventPtr ev;
    std::string reason;
  };
  v3::Component text("1", "", "c_text"), plain("2", "", "note"), bare("3", "", "c_");
  for (const auto& c :
       std::vector<row>{{nullptr, "nil event"},
                        {text.End(std::monostate{}), "reserved platform component c_text"},
                        {plain.Start(std::monostate{}), "component type must use c_ prefix: note"},
                        {std::make_shared<v3::RunStart>(), "non-component event run.start"},
                        {bare.Start(std::monostate{}), ""}}) {
    EXPECT_EQ(ValidateExtensionEvent(c.ev).first, c.reason);
  }
}

}  // namespace
}  // namespace adk::extagent::aguicallback
