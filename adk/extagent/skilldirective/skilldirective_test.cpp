#include "adk/extagent/skilldirective/skilldirective.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "testsupport/ok.h"

namespace adk::extagent::skilldirective {
namespace {

// recordedLatency notes each observation as "label,label=value".
class recordedLatency final : public rer_over::pkg::metrics::api::LatencyRawMetric {
 public:
  void Collect(double value, rer_over::pkg::metrics::api::LabelValues labels) const override {
    std::string line;
    for (const auto& l : labels) line += (line.empty() ? "" : ",") + l;
    std::lock_guard lock(mu);
    seen.push_back(line + "=" + base::Sprintf("%v", value));
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> seen;
};

// directiveFixture is a bridge over the default registry that records what it sends and observes.
struct directiveFixture {
  base::FakeClock clock;
  std::shared_ptr<recordedLatency> runs = std::make_shared<recordedLatency>();
  std::shared_ptr<recordedLatency> stages = std::make_shared<recordedLatency>();
  std::vector<agui::ComponentStart> sent;
  bool accept = true;
  int ids = 0;
  std::shared_ptr<Bridge> bridge = NewBridge(DefaultRegistry(), BridgeOptions{
                                                                    .ParentID = "run-1",
                                                                    .GroupID = "run-1",
                                                                    .NewID = [this] { return "c" + std::to_string(++ids); },
                                                                    .Send =
                                                                        [this](const agui::ComponentStart& s) {
                                                                          if (accept) sent.push_back(s);
                                                                          return accept;
                                                                        },
                                                                    .Clock = &clock,
                                                                    .RunDuration = runs,
                                                                    .StageDuration = stages,
                                                                });
  void metric(std::string_view kind, std::string_view stage, int64_t ts) {
    bridge->Emit(Directive{.Type = "metric",
                           .Payload = base::Sprintf(R"({"kind":%q,"skill":"template_ppt","ts":%d,"stage":%q})", kind,
                                                    ts, stage)});
  }
};

std::string payloadOf(const agui::Value& v) {
  const auto* raw = std::get_if<agui::RawJSON>(&v);
  return raw ? raw->Bytes : std::string("<not raw>");
}

TEST(SkillDirectiveBridge, OneComponentPerIdentityEndedWithTheRunsReason) {
  directiveFixture f;
  f.bridge->Emit({.Type = "c_canvas_edit", .Payload = R"({"file_id":"f1","doc_type":"docx","extra":1})"});
  f.bridge->Emit({.Type = "c_canvas_edit", .Payload = R"({"file_id":"f1","doc_type":"docx"})"});
  f.bridge->Emit({.Type = "c_canvas_edit", .Payload = R"({"link_id":"l1","doc_type":"docx"})"});
  f.bridge->Emit({.Type = "c_canvas_edit", .Payload = R"({"doc_type":"docx"})"});
  f.bridge->Emit({.Type = "c_unknown", .Payload = "{}"});
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].ID, "c1");
  EXPECT_EQ(f.sent[0].ParentID, "run-1");
  EXPECT_EQ(f.sent[0].GroupID, "run-1");
  EXPECT_EQ(payloadOf(f.sent[0].Payload), R"({"file_id":"f1","link_id":"","doc_type":"docx"})");
  EXPECT_EQ(payloadOf(f.sent[1].Payload), R"({"link_id":"l1","doc_type":"docx"})");

  auto ends = f.bridge->FinalizeOpen(RunTerminal::failed);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].ID, "c1");
  EXPECT_EQ(ends[0].Type, "c_canvas_edit");
  EXPECT_EQ(payloadOf(ends[0].FullContent), R"({"file_id":"f1","link_id":"","doc_type":"docx","reason":"error"})");
  EXPECT_TRUE(f.bridge->FinalizeOpen(RunTerminal::failed).empty());
  // The identity stays seen for the rest of the run.
  f.bridge->Emit({.Type = "c_canvas_edit", .Payload = R"({"file_id":"f1","doc_type":"docx"})"});
  EXPECT_EQ(f.sent.size(), 2u);
}

TEST(SkillDirectiveBridge, RefusedSendIsRetriedAndClosedBridgeDropsAll) {
  directiveFixture f;
  f.accept = false;
  f.bridge->Emit({.Type = "c_canvas_edit", .Payload = R"({"file_id":"f","doc_type":"pptx"})"});
  f.accept = true;
  f.bridge->Emit({.Type = "c_canvas_edit", .Payload = R"({"file_id":"f","doc_type":"pptx"})"});
  EXPECT_EQ(f.sent.size(), 1u);
  f.bridge->Close();
  f.bridge->Emit({.Type = "c_canvas_edit", .Payload = R"({"file_id":"g","doc_type":"pptx"})"});
  f.metric("stage", "plan", 1000);
  EXPECT_EQ(f.sent.size(), 1u);
  f.bridge->SettleRun(RunTerminal::completed);
  EXPECT_TRUE(f.runs->seen.empty());
}

TEST(SkillDirectiveMetrics, StagesAndRunResults) {
  {
    directiveFixture f;
    f.metric("stage", "plan", 1000);
    f.metric("stage", "edit", 3000);
    f.metric("stage", "plan", 3500);  // stages only move forward
    f.metric("stage", "assemble", 6000);
    f.metric("end", "", 10000);
    f.metric("end", "", 20000);
    EXPECT_EQ(f.stages->seen,
              (std::vector<std::string>{"template_ppt,plan=2", "template_ppt,edit=3", "template_ppt,assemble=4"}));
    EXPECT_EQ(f.runs->seen, (std::vector<std::string>{"template_ppt,success=9"}));
  }
  {
    directiveFixture f;
    f.metric("stage", "edit", 1000);
    f.metric("end", "", 2500);
    EXPECT_EQ(f.runs->seen, (std::vector<std::string>{"template_ppt,resumed=1.5"}));
  }
  struct Case {
    RunTerminal rt;
    std::string label;
  } settled[] = {{RunTerminal::completed, "unfinished"},
                 {RunTerminal::interrupted, "interrupted"},
                 {RunTerminal::failed, "failed"},
                 {RunTerminal::pending, "pending"}};
  for (const auto& c : settled) {
    directiveFixture f;
    f.metric("stage", "gen", 1000);
    f.clock.Advance(std::chrono::seconds(42));
    f.bridge->SettleRun(c.rt);
    f.bridge->SettleRun(c.rt);
    f.metric("end", "", 9000);  // already ended
    EXPECT_EQ(f.runs->seen, (std::vector<std::string>{"template_ppt," + c.label + "=42"})) << c.label;
  }
  directiveFixture f;
  f.metric("stage", "polish", 1000);
  f.bridge->Emit({.Type = "metric", .Payload = R"({"kind":"stage","skill":"other","ts":1,"stage":"plan"})"});
  f.bridge->Emit({.Type = "metric", .Payload = R"({"kind":"begin","skill":"template_ppt","ts":1})"});
  f.bridge->Emit({.Type = "metric", .Payload = R"("not an object")"});
  f.bridge->SettleRun(RunTerminal::completed);
  EXPECT_TRUE(f.runs->seen.empty());
  EXPECT_TRUE(f.stages->seen.empty());
}

TEST(SkillDirectiveTerminal, NamesAndEndsWithoutABridge) {
  EXPECT_EQ(String(RunTerminal::pending), "pending");
  EXPECT_EQ(String(static_cast<RunTerminal>(7)), "RunTerminal(7)");
  EXPECT_EQ(internal::runResult(static_cast<RunTerminal>(7)), "unfinished");
  EXPECT_EQ(internal::canvasEditReason(static_cast<RunTerminal>(7)), "run_end");
  agui::ComponentStart start;
  start.Type = "c_canvas_edit";
  start.ID = "x";
  start.ParentID = "p";
  start.GroupID = "g";
  start.Payload = agui::RawJSON{R"({"link_id":"l","doc_type":"xlsx"})"};
  const auto registry = DefaultRegistry();
  const ComponentSpec* spec = registry->Lookup("c_canvas_edit");
  ASSERT_NE(spec, nullptr);
  auto end = EndFor(start, *spec, RunTerminal::interrupted);
  EXPECT_EQ(end.ID, "x");
  EXPECT_EQ(end.GroupID, "g");
  EXPECT_EQ(payloadOf(end.FullContent), R"({"link_id":"l","doc_type":"xlsx","reason":"interrupt"})");
}

// recordingSink notes the directives it is handed.
struct recordingSink final : adk::sandbox::shell::Sink {
  std::vector<Directive> got;
  void Emit(const Directive& d) override { got.push_back(d); }
};

TEST(SkillDirectivePython, ResultLosesItsDirectivesWhichReachTheSink) {
  auto sink = std::make_shared<recordingSink>();
  const auto ctx = adk::sandbox::shell::WithSink(base::Context::Background(), sink);
  auto result = *base::json::Parse(
      R"({"output":"ok","directives":[{"type":"metric","payload":{"kind":"end"}},{"type":"","payload":1}]})");
  EmitPythonResult(ctx, result);
  EXPECT_EQ(base::json::Marshal(result), R"({"output":"ok"})");
  ASSERT_EQ(sink->got.size(), 1u);
  EXPECT_EQ(sink->got[0].Payload, R"({"kind":"end"})");

  auto malformed = *base::json::Parse(R"({"output":"ok","directives":"nope"})");
  EmitPythonResult(ctx, malformed);
  EXPECT_EQ(base::json::Marshal(malformed), R"({"output":"ok"})");
  EXPECT_EQ(sink->got.size(), 1u);

  auto noSink = *base::json::Parse(R"({"directives":[{"type":"metric"}]})");
  EmitPythonResult(base::Context::Background(), noSink);
  EXPECT_EQ(base::json::Marshal(noSink), "{}");
}

}  // namespace
}  // namespace adk::extagent::skilldirective
