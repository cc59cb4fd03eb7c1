#include "quillo/core/telemetry/outbound.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "quillo/core/telemetry/recording_recorder.h"
#include "quillo/internal/errors/errors.h"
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

TEST(RecordOutbound, RetryCountsTheKindOfItsCause) {
  namespace http = ::rer_over::pkg::httpclient::core;
  struct Case {
    base::Error err;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {base::DeadlineExceeded, "timeout"},
      {http::NewOpError("dial", "127.0.0.1:1", base::New("connection refused")), "network"},
      {base::New("HTTP 401"), "other"},
      {{}, "http"},  // a retried status, not an error
  };
  for (const auto& c : cases) {
    RecordingRecorder r;
    RecordOutboundRetry(&r, "runtime_api", "search_web", "POST", c.err);
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"counter app_server_outbound_retries_total runtime_api search_web POST " +
                                                   c.reason}));
  }
  RecordOutboundRetry(nullptr, "runtime_api", "search_web", "POST", {});  // nothing, and no crash
  EXPECT_NE(OrNoop(nullptr), nullptr);
}

TEST(RecordRPCResponse, LabelsTheAnswerAndItsWrite) {
  namespace errors = ::quillo::internal::errors;
  const errors::RPCError noImpl = errors::NewRPCError(errors::CodeMethodNotFound, "NoImpl", nullptr);
  const errors::RPCError unauthorized = errors::NewRPCError(errors::CodeUnauthorized, "UserUnauthorized", nullptr);
  struct Case {
    const char* what;
    std::string method;
    const errors::RPCError* err;
    bool writeFailed;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a result", "initialize", nullptr, false,
       {"counter app_server_rpc_requests_total 1 initialize success none",
        "histogram app_server_rpc_duration_seconds 1.5 initialize success none",
        "histogram app_server_rpc_send_duration_seconds 0.25 initialize stdio success"}},
      {"an unknown method's error", "no/such", &noImpl, false,
       {"counter app_server_rpc_requests_total 1 other failure rpc",
        "histogram app_server_rpc_duration_seconds 1.5 other failure rpc",
        "counter app_server_rpc_errors_total 1 other NoImpl",
        "histogram app_server_rpc_send_duration_seconds 0.25 other stdio success"}},
      {"an error whose write failed", "run/start", &unauthorized, true,
       {"counter app_server_rpc_requests_total 1 run/start failure rpc",
        "histogram app_server_rpc_duration_seconds 1.5 run/start failure rpc",
        "counter app_server_rpc_errors_total 1 run/start UserUnauthorized",
        "histogram app_server_rpc_send_duration_seconds 0.25 run/start stdio failure"}},
      {"a result whose write failed", "session/list", nullptr, true,
       {"counter app_server_rpc_requests_total 1 session/list success none",
        "histogram app_server_rpc_duration_seconds 1.5 session/list success none",
        "histogram app_server_rpc_send_duration_seconds 0.25 session/list stdio failure"}},
  };
  for (const auto& c : cases) {
    RecordingRecorder r;
    RecordRPCResponse(&r, c.method, "stdio", std::chrono::milliseconds(1500), std::chrono::milliseconds(250), c.err,
                      c.writeFailed);
    EXPECT_EQ(r.Lines(true), c.lines) << c.what;
  }
  RecordRPCResponse(nullptr, "initialize", "stdio", {}, {}, nullptr, false);  // nothing, and no crash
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
