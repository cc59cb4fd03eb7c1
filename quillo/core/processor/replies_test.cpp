// Replies and run metadata, called directly on a processor.
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/tracing/tracing.h"
#include "rer-over/pkg/logs/logs.h"
#include "testsupport/log_capture.h"

namespace quillo::core::processor {
namespace {

using testing::Harness;

TEST(RepliesTest, LocalizedAndBusinessErrorsMapCodesAndNames) {
  struct Case {
    const char* name;
    std::function<void(MessageProcessor&)> send;
    int code;
    const char* result;
  };
  const Case cases[] = {
      {"-32601 is NoImpl", [](MessageProcessor& p) { p.NewResponder("1", "").FailCode(-32601); }, -32601, "NoImpl"},
      {"-32000 is not accepted", [](MessageProcessor& p) { p.NewResponder("1", "").FailCode(-32000); }, -32603,
       "InternalError"},
      {"-32600 is InvalidArgument", [](MessageProcessor& p) { p.NewResponder("1", "").FailCode(-32600); }, -32600,
       "InvalidArgument"},
      {"-32602 is InvalidArgument", [](MessageProcessor& p) { p.NewResponder("1", "").FailCode(-32602, dispatch::Delivery::Try); }, -32602,
       "InvalidArgument"},
      {"-32700 is JsonSyntaxError", [](MessageProcessor& p) { p.NewResponder("1", "").FailCode(-32700); }, -32700,
       "JsonSyntaxError"},
      {"-32041 is UserUnauthorized", [](MessageProcessor& p) { p.NewResponder("1", "").FailCode(-32041); }, -32041,
       "UserUnauthorized"},
      {"-32001 is RateLimiter", [](MessageProcessor& p) { p.NewResponder("1", "").FailCode(-32001); }, -32001,
       "RateLimiter"},
      {"business name kept",
       [](MessageProcessor& p) { p.NewResponder("1", "").FailBusiness(-32600, "SessionNotExisted"); }, -32600,
       "SessionNotExisted"},
      {"business name dropped with a foreign code",
       [](MessageProcessor& p) { p.NewResponder("1", "").FailBusiness(-32099, "SessionNotExisted", dispatch::Delivery::Try); }, -32603,
       "InternalError"},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(h.P());
    auto j = base::json::Parse(h.Next()).value();
    EXPECT_EQ(j["id"], 1);
    EXPECT_EQ(j["error"]["code"], c.code);
    EXPECT_EQ(j["error"]["data"]["result"], c.result);
  }
}

TEST(RepliesTest, AnErrorForARequestWithoutIDCarriesNull) {
  Harness h;
  h.P().NewResponder("", "").FailCode(-32601);
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"NoImpl（40303）",)"
                      R"("data":{"v7code":403433003,"result":"NoImpl","msg":"NoImpl（40303）"}}})");
}

TEST(RepliesTest, ResponsesKeepTheRawID) {
  Harness h;
  h.P().NewResponder("1.50", "").Send(std::string("ok"));
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":1.50,"result":"ok"})");
}

TEST(RepliesTest, NonBlockingFormsDropWhenTheQueueIsFull) {
  Harness h;
  auto note = testing::Parse(R"({"jsonrpc":"2.0","method":"n"})");
  for (size_t i = 0; i < QueueCapacity; ++i) ASSERT_TRUE(h.P().PublishNotification(note));
  h.P().NewResponder("1", "").FailSpec(internal::errors::NewBusinessErrorSpec(-32600, "ResourceConflict"), dispatch::Delivery::Try);
  h.P().NewResponder("2", "").Send(1, dispatch::Delivery::Try);
  EXPECT_FALSE(h.P().PublishNotification(note));
  EXPECT_EQ(h.Pending(), QueueCapacity);
  for (size_t i = 0; i < QueueCapacity; ++i) EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","method":"n"})");
  EXPECT_EQ(h.Pending(), 0u);
}

TEST(RepliesTest, ClassifiedErrorsUseTheCatalog) {
  Harness h;
  h.P().NewResponder("3", "").Fail(base::New("something unrecognised"));
  auto j = base::json::Parse(h.Next()).value();
  EXPECT_EQ(j["error"]["code"], -32603);
  EXPECT_EQ(j["error"]["data"]["result"], "Unavailable");
}

class fakeTracer : public tracing::ClientTracer {};

TEST(RunMetadataTest, AddsTheTraceIDOnlyWhenTracingIsOnAndTheResultIsAnObject) {
  const std::string trace = "0123456789abcdef0123456789ABCDEF";
  base::Context withTrace = tracing::WithTraceID(base::Context::Background(), "  " + trace + " ");
  ASSERT_EQ(tracing::TraceIDFromContext(withTrace), "0123456789abcdef0123456789abcdef");

  EXPECT_EQ(withRunMetadata(withTrace, R"({"a":1})"), R"({"a":1})");  // no tracer installed
  tracing::SetTracer(std::make_shared<fakeTracer>());
  struct Case {
    const char* name;
    base::Context ctx;
    std::string in, want;
  };
  const Case cases[] = {
      {"empty object", withTrace, "{}", R"({"metadata":{"trace_id":"0123456789abcdef0123456789abcdef"}})"},
      {"members", withTrace, R"({"a":1,"b":"x"})",
       R"({"a":1,"b":"x","metadata":{"trace_id":"0123456789abcdef0123456789abcdef"}})"},
      {"array", withTrace, "[1]", "[1]"},
      {"null", withTrace, "null", "null"},
      {"no trace id", base::Context::Background(), R"({"a":1})", R"({"a":1})"},
      {"malformed trace id", tracing::WithTraceID(base::Context::Background(), "xyz"), "{}", "{}"},
      {"all-zero trace id", tracing::WithTraceID(base::Context::Background(), std::string(32, '0')), "{}",
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withRunMetadata(c.ctx, c.in), c.want);
  }
  tracing::SetTracer(nullptr);
}

}  // namespace
}  // namespace quillo::core::processor

namespace quillo::core::processor {
namespace {

// fieldsOf reads the one JSON record logged and drops the fields every record carries.
nlohmann::json fieldsOf(const std::string& logged) {
  auto j = base::json::Parse(logged).value_or(nlohmann::json());
  EXPECT_TRUE(j.is_object()) << logged;
  if (!j.is_object()) return {};
  for (auto k : {"file", "func", "level", "timestamp"}) j.erase(k);
  return j;
}

TEST(FailureLogTest, RequestFailureWritesExactlyItsFields) {
  auto got = fieldsOf(testsupport::CaptureLog([] {
    logRequestFailure(base::Context::Background(), "session", "session.start", "parse_params", "", "",
                      base::New("bad input"));
  }));
  EXPECT_EQ(got, base::json::Parse(R"({"msg":"request operation failed","component":"session",)"
                                   R"("operation":"session.start","stage":"parse_params",)"
                                   R"("error_kind":"internal","err":"bad input"})")
                     .value());
}

TEST(FailureLogTest, OperationFailureCutsLongIdentifiers) {
  auto got = fieldsOf(testsupport::CaptureLog([] {
    logOperationFailure(base::Context::Background(), "run.start", "start", R"("req-7")",
                        std::string(200, 's'), std::string(130, 'r'), base::New("x"));
  }));
  nlohmann::json want = {{"msg", "run operation failed"},
                         {"component", "run"},
                         {"operation", "run.start"},
                         {"stage", "start"},
                         {"error_kind", "internal"},
                         {"err", "x"},
                         {"rpc_request_id", "req-7"},
                         {"session_id", std::string(128, 's') + "...[truncated]"},
                         {"run_id", std::string(128, 'r') + "...[truncated]"}};
  EXPECT_EQ(got, want);
}

TEST(FailureLogTest, ProtocolMismatchLogsItsStageAndTheVersionsAndTheDroppedReply) {
  Harness h;
  h.Start();
  std::string logged = testsupport::CaptureLog([&] {
    h.Send(R"({"jsonrpc":"2.0","id":"x","method":"initialize","params":{"protocol_version":"2026-08-14"}})");
    EXPECT_NE(h.Next().find("-32602"), std::string::npos);
    auto note = testing::Parse(R"({"jsonrpc":"2.0","method":"n"})");
    for (size_t i = 0; i < QueueCapacity; ++i) h.P().PublishNotification(note);
    h.P().NewResponder("5", "").FailCode(-32603, dispatch::Delivery::Try);
  });
  std::vector<nlohmann::json> records;
  std::istringstream in(logged);
  for (std::string line; std::getline(in, line);) {
    auto j = base::json::Parse(line).value_or(nlohmann::json());
    if (j.is_object()) records.push_back(fieldsOf(line));
  }
  auto find = [&](const char* msg) {
    for (const auto& r : records) {
      if (r.value("msg", "") == msg) return r;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(find("request operation failed"),
            base::json::Parse(
                R"({"msg":"request operation failed","component":"protocol","operation":"initialize",)"
                R"("stage":"protocol_version_mismatch","error_kind":"internal",)"
                R"j("err":"unsupported protocol_version \"2026-08-14\" (expected \"2026-08-13\")",)j"
                R"("rpc_request_id":"x"})")
                .value());
  EXPECT_EQ(find("drop response: outgoing channel unconsumed"),
            base::json::Parse(R"({"msg":"drop response: outgoing channel unconsumed","id":"5"})").value());
}

}  // namespace
}  // namespace quillo::core::processor
