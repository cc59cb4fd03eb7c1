#include "quillo/core/telemetry/outbound.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "quillo/core/telemetry/recording_recorder.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"

namespace quillo::core::telemetry {
namespace {

namespace http = ::rer_over::pkg::httpclient::core;

TEST(RecordOutbound, OutcomeStatusAndErrorKind) {
  struct Case {
    int status;
    base::Error err;
    std::string counter;
    std::string histogram;
  };
  const std::vector<Case> cases = {
      {200, {}, "llm chat_completions POST success 200 2xx none", "llm chat_completions POST success 2xx"},
      {0, {}, "llm chat_completions POST success 0 0 none", "llm chat_completions POST success 0"},
      {503, {}, "llm chat_completions POST failure 503 5xx http", "llm chat_completions POST failure 5xx"},
      {400, base::New("bad"), "llm chat_completions POST failure 400 4xx other", "llm chat_completions POST failure 4xx"},
      {0, base::Errorf("wait: %w", base::DeadlineExceeded), "llm chat_completions POST failure 0 0 timeout",
       "llm chat_completions POST failure 0"},
      {0, http::NewOpError("dial", "127.0.0.1:1", base::New("connection refused")),
       "llm chat_completions POST failure 0 0 network", "llm chat_completions POST failure 0"},
      {0, http::NewOpError("read", "127.0.0.1:1", base::New("i/o timeout"), true),
       "llm chat_completions POST failure 0 0 timeout", "llm chat_completions POST failure 0"},
      {700, {}, "llm chat_completions POST failure 0 0 http", "llm chat_completions POST failure 0"},
      {99, {}, "llm chat_completions POST failure 0 0 http", "llm chat_completions POST failure 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    RecordingRecorder r;
    RecordOutbound(&r, "llm", "chat_completions", "POST", std::chrono::milliseconds(1500), c.status, c.err);
    auto calls = r.Take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Line, "counter app_server_outbound_requests_total " + c.counter);
    EXPECT_EQ(calls[0].Value, 1);
    EXPECT_EQ(calls[1].Line, "histogram app_server_outbound_duration_seconds " + c.histogram);
    EXPECT_DOUBLE_EQ(calls[1].Value, 1.5);
  }
  RecordOutbound(nullptr, "llm", "x", "GET", {}, 200, {});  // nothing, and no crash
}

TEST(RecordOutbound, RetryCountsTheErrorKind) {
  RecordingRecorder r;
  RecordOutboundRetry(&r, "runtime_api", "call", "POST", base::DeadlineExceeded);
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"counter app_server_outbound_retries_total runtime_api call POST timeout"}));
  EXPECT_NE(OrNoop(nullptr), nullptr);
}

TEST(SDKRecorder, ForwardsToTheHeldRecorderOrDropsWithoutOne) {
  auto held = std::make_shared<RecordingRecorder>();
  SDKRecorder sdk(held);
  sdk.SetGauge("g", 2, {"a"});
  adk::sandbox::telemetry::RecordOutbound(&sdk, "download", "file_download", "GET", {}, 200, {});
  EXPECT_EQ(held->Lines(), (std::vector<std::string>{
                               "gauge g a",
                               "counter app_server_outbound_requests_total download file_download GET success 200 2xx none",
                               "histogram app_server_outbound_duration_seconds download file_download GET success 2xx"}));
  SDKRecorder none(std::shared_ptr<Recorder>{});
  none.AddCounter("c", 1, {});  // dropped, no crash
}

}  // namespace
}  // namespace quillo::core::telemetry
