#include <gtest/gtest.h>

#include <mutex>

#include "base/json_record.h"
#include "quillo/core/dw/dw.h"
#include "testsupport/ok.h"

namespace quillo::core::dw {
namespace {

// recordingReporter keeps every batch it was handed, or fails each with err.
class recordingReporter final : public Reporter {
 public:
  base::Result<BatchResponse> ReportDWBatch(const base::Context&, const std::string& schemaVersion,
                                            const std::string& batchID, const std::string& source,
                                            const std::string& reportMode,
                                            const std::vector<EventEnvelope>& events) override {
    std::lock_guard g(mu);
    batches.push_back({schemaVersion, batchID, source, reportMode, events});
    if (err) return std::unexpected(err);
    return BatchResponse{.BatchID = batchID};
  }
  std::mutex mu;
  std::vector<BatchRequest> batches;
  base::Error err;
};

std::string eventsJSON(const std::vector<EventEnvelope>& events) {
  auto out = base::record::Marshal(events);
  return out ? *out : out.error().Text();
}

RunDWMetadata envRun() {
  return RunDWMetadata{.RunID = "run-1", .SessionID = "s1", .ClientType = "quillo_perch", .ExecEnv = "local",
                       .HostModel = "pro", .ReportMode = "proxy", .RequestFrom = "home", .RequestModel = "pro",
                       .FileNum = 1, .FileSuffix = {"a.pdf"}, .SessionType = "tandem_client",
                       .RequestContent = "hi"};
}

SpanDTO generation(std::string finish = "stop") {
  return SpanDTO{.TraceID = "t1", .SpanID = "g1", .ParentSpanID = "p1", .Kind = "llm_generate", .Name = "chat",
                 .StartTimeMS = 1000, .EndTimeMS = 1250, .Status = "ok", .Model = "m1", .InputTokens = 3,
                 .OutputTokens = 4, .TotalTokens = 7, .FinishReason = std::move(finish)};
}

TEST(DWEnvelopesTest, OneGenerationInProxyModeGivesRequestResultAndConsumption) {
  auto acc = NewRunDWAccumulator(envRun());
  ASSERT_TRUE(acc->Append(generation()));
  ASSERT_TRUE(acc->Append(SpanDTO{.TraceID = "t1", .SpanID = "tc", .Kind = "tool_call", .ToolName = "bash"}));
  EXPECT_EQ(
      eventsJSON(acc->Snapshot().Events),
      R"([{"type":"quai_perch_server_request","biz":"tandem","params":{"_client_type":"perch_app","ai_request_content":"hi","exec_env":"local","file_num":"1","file_suffix":"pdf","host_model":"pro","message_id":"run-1","open_position":"home","quai_trace_id":"t1","request_from":"home","request_model":"pro","session_id":"s1","session_type":"tandem_client"}},)"
      R"({"type":"quai_perch_server_result","biz":"tandem","params":{"_client_type":"perch_app","cached_tokens":"0","create_cache_tokens":"0","duration_ms":"250","exec_env":"local","file_num":"1","file_suffix":"pdf","input_tokens":"3","intention_code":"velocloud_quillo_normal","is_success":"success","message_id":"run-1","model":"m1","open_position":"home","output_tokens":"4","parent_id":"p1","quai_trace_id":"t1","request_from":"home","request_id":"g1","request_model":"pro","scene":"user_query","session_id":"s1","span_id":"g1","tool_name":"chat","tool_name_extra":"","total_tokens":"7"}},)"
      R"({"type":"quai_perch_resource_consume","biz":"tandem","params":{"_client_type":"perch_app","cached_tokens":"0","create_cache_tokens":"0","exec_env":"local","file_num":"1","file_suffix":"pdf","input_tokens":"3","intention_code":"velocloud_quillo_normal","message_id":"run-1","model":"m1","open_position":"home","output_tokens":"4","privilege_type":"","request_from":"home","request_id":"g1","request_model":"pro","scene":"user_query","session_id":"s1","tool_name":"host_agent","tool_name_extra":"","tool_result":"OK","total_tokens":"7"}}])");
}

// The events' types and their tool rows, for the cases below.
std::vector<std::string> shape(const std::vector<EventEnvelope>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string s = e.Type + "/" + e.Biz;
    if (auto it = e.Params.find("tool_name"); it != e.Params.end()) s += " " + it->second;
    if (auto it = e.Params.find("tool_name_extra"); it != e.Params.end()) s += "[" + it->second + "]";
    out.push_back(s);
  }
  return out;
}

TEST(DWEnvelopesTest, TheRowsFamiliesAndModes) {
  SpanDTO tools = generation("tool_calls");
  tools.ToolNames = {"file", "bash"};
  tools.ToolExtras = {{"pdf"}, {}};
  SpanDTO unnamed = generation("tool_calls");
  struct Case {
    std::string name;
    RunDWMetadata md;
    std::vector<SpanDTO> spans;
    std::vector<std::string> want;
  };
  RunDWMetadata direct = envRun();
  direct.ReportMode = "direct";
  RunDWMetadata velo = envRun();
  velo.ClientType = "pc_velo";
  RunDWMetadata biz = velo;
  biz.BusinessType = "custom";
  RunDWMetadata expert = envRun();
  expert.EventType = "quillo";
  const std::vector<Case> cases = {
      {"no records", envRun(), {}, {"quai_perch_server_request/tandem"}},
      {"tool-call records only",
       envRun(),
       {SpanDTO{.TraceID = "t", .SpanID = "x", .Kind = "tool_call"}},
       {"quai_perch_server_request/tandem"}},
      {"direct mode has no consumption",
       direct,
       {generation()},
       {"quai_perch_server_request/tandem", "quai_perch_server_result/tandem chat[]"}},
      {"tool_calls without names",
       envRun(),
       {unnamed},
       {"quai_perch_server_request/tandem", "quai_perch_server_result/tandem tool_calls[]",
        "quai_perch_resource_consume/tandem host_agent[]"}},
      {"file with an extra and bash",
       envRun(),
       {tools},
       {"quai_perch_server_request/tandem", "quai_perch_server_result/tandem file[pdf]",
        "quai_perch_server_result/tandem bash[]", "quai_perch_resource_consume/tandem host_agent[pdf]"}},
      {"assistant client type",
       velo,
       {generation()},
       {"quai_server_request/smartdesk", "quai_server_result/smartdesk chat[]",
        "quai_resource_consume/smartdesk host_agent[]"}},
      {"business type is every event's biz", biz, {}, {"quai_server_request/custom"}},
      {"event type quillo", expert, {}, {"quai_server_request/smartdesk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acc = NewRunDWAccumulator(c.md);
    for (const auto& s : c.spans) ASSERT_TRUE(acc->Append(s));
    EXPECT_EQ(shape(acc->Snapshot().Events), c.want);
  }
}

TEST(DWEnvelopesTest, ClientTypeIsTrimmedForTheTableButNotForTheFamily) {
  RunDWMetadata md = envRun();
  md.ClientType = " pc_velo";
  auto events = NewRunDWAccumulator(md)->Snapshot().Events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "quai_perch_server_request");
  EXPECT_EQ(events[0].Params.at("_client_type"), "velo_embed");
  md.ClientType = "mystery";
  md.EventType = "perch";
  events = NewRunDWAccumulator(md)->Snapshot().Events;
  EXPECT_EQ(events[0].Params.at("_client_type"), "mystery");
}

TEST(DWEnvelopesTest, FailuresTimesAndLongSuffixLists) {
  SpanDTO failed = generation();
  failed.Status = "error";
  failed.Scene = "context_compress";
  RunDWMetadata md = envRun();
  md.FileSuffix.clear();
  for (int i = 0; i < 16; ++i) md.FileSuffix.push_back(std::string(31, 'a' + i) + std::to_string(i % 10));
  auto acc = NewRunDWAccumulator(md);
  ASSERT_TRUE(acc->Append(failed));
  auto events = acc->Snapshot().Events;
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Params.at("file_suffix").size(), 512u) << "527 bytes joined";
  EXPECT_EQ(events[1].Params.at("is_success"), "fail");
  EXPECT_EQ(events[1].Params.count("fail_reason"), 0u);
  EXPECT_EQ(events[1].Params.count("ttft_ms"), 0u);
  EXPECT_EQ(events[1].Params.at("scene"), "context_compress");
  EXPECT_EQ(events[2].Params.at("tool_result"), "");
  failed.FailReason = "boom";
  failed.SpanID = "g2";
  failed.TTFTMS = 12;
  ASSERT_TRUE(acc->Append(failed));
  events = acc->Snapshot().Events;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3].Params.at("fail_reason"), "boom");
  EXPECT_EQ(events[3].Params.at("ttft_ms"), "12");
  EXPECT_EQ(events[4].Params.at("tool_result"), "boom");
}

TEST(DWEnvelopesTest, FlushSendsTheBatchOnceAndClosesTheAccumulator) {
  auto reporter = std::make_shared<recordingReporter>();
  auto acc = NewRunDWAccumulator(envRun(), reporter);
  EXPECT_EQ(acc->Snapshot().Events.size(), 1u);
  EXPECT_FALSE(acc->Flushed()) << "a snapshot leaves the accumulator open";
  ASSERT_TRUE(acc->Append(generation()));
  acc->SetOutcome("success", 5, "");
  EXPECT_OK(acc->Flush(base::Context::Background()));
  EXPECT_TRUE(acc->Flushed());
  EXPECT_OK(acc->Flush(base::Context::Background()));
  EXPECT_FALSE(acc->Append(SpanDTO{.TraceID = "t1", .SpanID = "late", .Kind = "llm_generate"}));
  EXPECT_EQ(acc->SpanCount(), 1u);
  ASSERT_EQ(reporter->batches.size(), 1u);
  const BatchRequest& b = reporter->batches[0];
  EXPECT_EQ(b.SchemaVersion, "dw_batch_v2");
  EXPECT_EQ(b.BatchID, "run-1");
  EXPECT_EQ(b.Source, "quillo_app_server");
  EXPECT_EQ(b.ReportMode, "proxy");
  EXPECT_EQ(b.Events.size(), 3u);

  // A failed send is returned and not repeated; without a reporter the batch is dropped.
  reporter->err = base::New("backend down");
  auto failing = NewRunDWAccumulator(envRun(), reporter);
  EXPECT_EQ(failing->Flush(base::Context::Background()).Text(), "backend down");
  EXPECT_OK(failing->Flush(base::Context::Background()));
  EXPECT_EQ(reporter->batches.size(), 2u);
  auto none = NewRunDWAccumulator(envRun());
  EXPECT_OK(none->Flush(base::Context::Background()));
  EXPECT_TRUE(none->Flushed());
}

}  // namespace
}  // namespace quillo::core::dw
