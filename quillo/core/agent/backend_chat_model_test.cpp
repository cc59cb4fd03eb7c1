#include "quillo/core/agent/backend_chat_model.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/chan.h"
#include "base/fmt.h"
#include "quillo/core/agent/network_errors.h"
#include "quillo/core/telemetry/recording_recorder.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/request_bytes_testing.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "quillo/core/agent/agent_testing.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"

namespace quillo::core::agent {
namespace {

using namespace std::chrono_literals;
using namespace quillo::core::agent::agenttest;

class BackendChatModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<BackendChatModel> model(const std::string& path, std::string name = "pro") {
    auto m = NewBackendChatModel(backend.URL(path), "", std::move(name));
    m->SetClock(clock);
    m->SetTelemetryRecorder(recorder);
    m->SetClientType("quillo_perch");
    return m;
  }
  // drain reads the stream to its end: the texts, and the error that ended it.
  static std::pair<std::string, base::Error> drain(llm::ChatStreamPtr s) {
    std::string text;
    for (;;) {
      auto p = s->Delta();
      if (p.Err) {
        (void)s->Close();
        return {text, p.Err};
      }
      text += p.Message.Text();
    }
  }
  std::vector<llm::Message> hello() { return {llm::UserMessage("hi")}; }

  FakeBackend backend;
  base::FakeClock clock;
  std::shared_ptr<telemetry::RecordingRecorder> recorder = std::make_shared<telemetry::RecordingRecorder>();
};

TEST_F(BackendChatModelTest, OneStreamingPostWithTheIdentityAndRunHeaders) {
  auto m = NewBackendChatModel(backend.URL("/sse?x_cc_region=us&k=v"), "tok", "  ");
  m->SetClock(clock);
  m->SetTelemetryRecorder(recorder);
  m->SetXCCRegion(" cn ");
  m->SetCredentialProvider([] { return std::make_shared<credentials::VeloSid>("sid-1"); });
  EXPECT_EQ(m->Name(), "pro");
  EXPECT_EQ(m->Vender(), "quillo_backend");

  const auto ctx = adk::sandbox::runmeta::WithMetadata(base::Context::Background(), {.SessionID = "s1", .RunID = "r1"});
  llm::Parameters params;
  params.AgentType = "general";
  params.ProductName = "prod";
  params.IntentionCode = "intent";
  params.Language = "en-US";
  std::pair<std::string, base::Error> got;
  const std::string log = testsupport::CaptureLog([&] { got = drain(m->Generate(ctx, hello(), params)); });
  EXPECT_EQ(got.first, "Hello");
  auto finish = llm::FindFinishError(got.second);
  ASSERT_NE(finish, nullptr) << got.second.Text();
  EXPECT_EQ(finish->ReasonText(), "stop");
  EXPECT_EQ(finish->ExternalID, "ext-1");
  EXPECT_NE(log.find(R"(backend chat model \"pro\" client type=\"\"; using default \"quillo_perch\")"), std::string::npos)
      << log;

  auto seen = backend.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.Target, "/sse?k=v&x_cc_region=cn");
  EXPECT_EQ(r.Body,
            R"({"stream":true,"model":"pro","messages":[{"role":"user","content":"hi"}],)"
            R"("base_llm_arguments":{"max_tokens":8192},"sec_text":{}})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_EQ(r.Header("X-Client-Type"), "quillo_perch");
  EXPECT_EQ(r.Header("X-Cc-Agent-Type"), "general");
  EXPECT_EQ(r.Header("AI-Gateway-Product-Name"), "prod");
  EXPECT_EQ(r.Header("AI-Gateway-Intention-Code"), "intent");
  EXPECT_EQ(r.Header("X-Client-Lang"), "en-US");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.Header("Cookie"), "velo_sid=sid-1");
  EXPECT_EQ(r.Header("X-Cc-Session-Id"), "s1");
  EXPECT_EQ(r.Header("X-Cc-Run-Id"), "r1");
  EXPECT_TRUE(testsupport::Matches(r.Header("X-Request-Id"), "[0-9a-f-]{36}")) << r.Header("X-Request-Id");

  auto lines = recorder->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "counter app_server_outbound_requests_total llm chat_completions POST success 200 2xx none");
  EXPECT_EQ(lines[1], "histogram app_server_outbound_duration_seconds llm chat_completions POST success 2xx");
}

TEST_F(BackendChatModelTest, AKnownClientTypeIsSentWithoutALogLine) {
  auto m = model("/sse");
  const std::string log = testsupport::CaptureLog([&] { (void)drain(m->Generate(base::Context::Background(), hello(), {})); });
  EXPECT_EQ(log.find("using default"), std::string::npos) << log;
  EXPECT_EQ(backend.Seen().at(0).Header("X-Client-Type"), "quillo_perch");
  EXPECT_EQ(backend.Seen().at(0).Header("X-Request-Id"), "") << "no run metadata, no run headers";
}

TEST_F(BackendChatModelTest, HTTPFailuresBecomeTheirErrors) {
  struct Case {
    std::string path;
    std::string text;
    std::string metric;
  };
  const std::vector<Case> cases = {
      {"/empty503", "backend API HTTP error 503", "failure 503 5xx other"},
      {"/json200", "code:X message:m taskid:t requestid:", "failure 200 2xx other"},
      {"/oops400", "backend chat completion API error 400: oops", "failure 400 4xx other"},
      {"/limit429", "code:RateLimited.User message:slow down taskid: requestid:", "failure 429 4xx other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [text, err] = drain(model(c.path)->Generate(base::Context::Background(), hello(), {}));
    EXPECT_EQ(err.Text(), c.text);
    if (c.path == "/empty503") {
      const auto* e = base::As<quillo::internal::backendapi::HTTPStatusError>(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->HTTPStatus(), 503);
    }
    if (const auto* e = base::As<llm::Error>(err)) {
      EXPECT_EQ(e->HTTPCode, c.path == "/json200" ? 200 : 429);
      EXPECT_EQ(e->RetryAfterMs, c.path == "/json200" ? 0 : 3000);
    }
    auto lines = recorder->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "counter app_server_outbound_requests_total llm chat_completions POST " + c.metric);
  }
}

TEST_F(BackendChatModelTest, LateHeadersAreTheNetworkTimeOut) {
  auto m = model("/late");
  // The call's whole-request timer and the header timer wait on the clock; then 60 s pass.
  std::jthread advance([&] {
    if (clock.BlockUntilWaiters(2, testsupport::kWaitBound)) clock.Advance(60s);
  });
  auto [text, err] = drain(m->Generate(base::Context::Background(), hello(), {}));
  const auto* e = base::As<llm::Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Code, "AIError");
  EXPECT_EQ(e->Message, "model network request timed out");
  EXPECT_TRUE(base::Is(err, errBackendChatResponseHeaderTimeout));
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded));
  EXPECT_NE(e->InnerErr.Text().find("backend chat completion response header timeout after 1m0s"), std::string::npos)
      << e->InnerErr.Text();
  EXPECT_EQ(recorder->Lines().at(0), "counter app_server_outbound_requests_total llm chat_completions POST failure 0 0 timeout");
}

TEST_F(BackendChatModelTest, SilenceEndsTheStreamWithTheIdleTimeOut) {
  backend.pauseAt = 1;
  auto m = model("/sse");
  m->SetLimits({.Idle = 250ms});
  auto stream = m->Generate(base::Context::Background(), hello(), {});
  auto first = stream->Delta();
  ASSERT_OK(first.Err);
  EXPECT_EQ(first.Message.Text(), "Hel");
  // The next read waits: its idle timer joins the whole-request timer on the clock.
  std::jthread advance([&] {
    if (clock.BlockUntilWaiters(2, testsupport::kWaitBound)) clock.Advance(250ms);
  });
  auto next = stream->Delta();
  const auto* e = base::As<llm::Error>(next.Err);
  ASSERT_NE(e, nullptr) << next.Err.Text();
  EXPECT_EQ(e->Code, "AIError");
  EXPECT_EQ(e->Message, "model network request timed out");
  EXPECT_TRUE(base::Is(next.Err, errBackendChatIdleReadTimeout)) << next.Err.Text();
  (void)testsupport::CaptureLog([&] { (void)stream->Close(); });
}

TEST_F(BackendChatModelTest, TransportFailuresAndBadSettings) {
  auto blank = NewBackendChatModel("  ", "", "pro");
  blank->SetTelemetryRecorder(recorder);
  EXPECT_EQ(drain(blank->Generate(base::Context::Background(), hello(), {})).second.Text(),
            "backend chat completion endpoint is required");
  EXPECT_TRUE(recorder->Lines().empty()) << "nothing was sent";

  auto closed = NewBackendChatModel("http://127.0.0.1:1/chat", "", "pro");
  closed->SetTelemetryRecorder(recorder);
  auto err = drain(closed->Generate(base::Context::Background(), hello(), {})).second;
  const auto* e = base::As<llm::Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Code, "NetworkError.External");
  EXPECT_EQ(e->Message, "model network request failed");
  EXPECT_EQ(recorder->Lines().at(0), "counter app_server_outbound_requests_total llm chat_completions POST failure 0 0 network");
}

// spanKeeper keeps the ended spans.
class spanKeeper final : public rer_over::ollmagent::tracing::Collector {
 public:
  base::Error Collect(const base::Context&, const rer_over::ollmagent::tracing::SpanData& span) override {
    std::lock_guard g(mu);
    spans.push_back(span);
    return {};
  }
  base::Error Shutdown(const base::Context&) override { return {}; }
  std::mutex mu;
  std::vector<rer_over::ollmagent::tracing::SpanData> spans;
};

TEST_F(BackendChatModelTest, EachCallIsOneLLMGenerateSpan) {
  namespace tracing = rer_over::ollmagent::tracing;
  auto keeper = std::make_shared<spanKeeper>();
  tracing::SetGlobalTracer(tracing::NewTracer(keeper, &clock));
  (void)drain(model("/sse")->Generate(base::Context::Background(), hello(), {}));
  (void)drain(model("/oops400")->Generate(base::Context::Background(), hello(), {}));
  tracing::SetGlobalTracer(nullptr);
  std::lock_guard g(keeper->mu);
  ASSERT_EQ(keeper->spans.size(), 2u);
  for (const auto& s : keeper->spans) {
    EXPECT_EQ(s.Name, "LLMGenerate");
    EXPECT_EQ(s.Kind, "llm_generate");
    EXPECT_EQ(tracing::GetString(&s.Attributes, "llm.model"), "pro");
    EXPECT_EQ(tracing::GetString(&s.Attributes, "llm.provider"), "quillo_backend");
  }
  EXPECT_FALSE(keeper->spans[0].Error) << keeper->spans[0].Error.Text();
  EXPECT_EQ(keeper->spans[1].Error.Text(), "backend chat completion API error 400: oops");
}

// dumpRecorder keeps what it was given and signals each clean-up.
class dumpRecorder final : public BackendRequestDumper, public BackendRequestDumpCleaner {
 public:
  base::Error Dump(const base::Context&, const http::Request& req, std::string_view model,
                   std::string_view body) override {
    std::lock_guard g(mu);
    dumped.push_back(std::string(model) + " " + req.Headers.Get("Cookie") + " " + std::string(body.substr(0, 14)));
    return fail ? base::New("disk full") : base::Error{};
  }
  base::Error Cleanup() override {
    (void)cleanups.Send(base::Context::Background(), 1);
    return base::New("cleanup broke");
  }
  BackendRequestDumpCleaner* Cleaner() override { return this; }
  std::mutex mu;
  std::vector<std::string> dumped;
  bool fail = false;
  base::Chan<int> cleanups{8};
};

TEST_F(BackendChatModelTest, EveryRequestIsDumpedAndCleanedUpAfter) {
  auto dumper = std::make_shared<dumpRecorder>();
  dumper->fail = true;
  auto m = model("/sse");
  m->SetRequestDumper(dumper);
  m->SetCredentialProvider([] { return std::make_shared<credentials::VeloSid>("sid-1"); });
  std::pair<std::string, base::Error> got;
  std::string log = testsupport::CaptureLog([&] {
    got = drain(m->Generate(base::Context::Background(), hello(), {}));
    auto [waitCtx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
    EXPECT_OK(dumper->cleanups.Recv(waitCtx)) << "the clean-up runs after the stream ends";
    cancel();
    m.reset();  // joins the clean-up task, so its warning is in the log
  });
  EXPECT_EQ(got.first, "Hello") << "a failing dump does not stop the request";
  EXPECT_NE(log.find("write LLM request debug dump failed"), std::string::npos) << log;
  EXPECT_NE(log.find("disk full"), std::string::npos) << log;
  EXPECT_NE(log.find("clean LLM request debug dumps failed"), std::string::npos) << log;
  std::lock_guard g(dumper->mu);
  EXPECT_EQ(dumper->dumped, (std::vector<std::string>{R"(pro velo_sid=sid-1 {"stream":true)"}));
}

// ---- the body

class BackendRequestBodyTest : public ::testing::Test {
 protected:
  std::string body(const std::vector<llm::Message>& ms, const llm::Parameters& p = {}) {
    auto b = model->buildRequest(ms, p);
    EXPECT_OK(b);
    return b.value_or("");
  }
  static llm::Message msg(llm::Role role, llm::ContentPtr content) {
    llm::Message m;
    m.Role = role;
    m.Content = std::move(content);
    return m;
  }
  std::shared_ptr<BackendChatModel> model = NewBackendChatModel("http://b.test/chat", "", "pro");
};

TEST_F(BackendRequestBodyTest, ToolsAndArgumentsAreSentExactly) {
  llm::Parameters p;
  p.Tools = {rer_over::ollmagent::llm::testing::declaredTool()};
  p.LLMArguments = rer_over::ollmagent::llm::testing::freeArguments();
  const std::string b = body({llm::UserMessage("q")}, p);
  const std::string tools = R"("tools":[)" + std::string(rer_over::ollmagent::llm::testing::kSentTool) + "]";
  EXPECT_NE(b.find(tools), std::string::npos) << b;
  const std::string args =
      R"("llm_arguments":)" + std::string(rer_over::ollmagent::llm::testing::kSentArguments) + "}";
  ASSERT_GE(b.size(), args.size());
  EXPECT_EQ(b.substr(b.size() - args.size()), args);
}

TEST_F(BackendRequestBodyTest, EveryToolIsSentInItsOrderAndOneThatCannotBeWrittenFailsTheBody) {
  namespace fixture = rer_over::ollmagent::llm::testing;
  llm::Parameters p;
  p.Tools = {fixture::declaredTool(), fixture::declaredTool()};
  p.Tools[1].Function.Name = "second";
  std::string second(fixture::kSentTool);
  second.replace(second.find(R"("name":"pick")"), 13, R"("name":"second")");
  const std::string b = body({llm::UserMessage("q")}, p);
  const std::string tools = R"("tools":[)" + std::string(fixture::kSentTool) + "," + second + R"(],"sec_text":)";
  EXPECT_NE(b.find(tools), std::string::npos) << b;

  // A schema value that JSON cannot hold fails the whole body rather than sending part of it.
  auto& props = *p.Tools[1].Function.Parameters.Properties;
  auto [zeta, found] = props.Get("zeta");
  ASSERT_TRUE(found);
  zeta.Items = std::numeric_limits<double>::quiet_NaN();
  props.Set("zeta", std::move(zeta));
  EXPECT_FALSE(model->buildRequest({llm::UserMessage("q")}, p));
}

TEST_F(BackendRequestBodyTest, AToolChangedBetweenRequestsIsSentAsItIsNow) {
  namespace fixture = rer_over::ollmagent::llm::testing;
  llm::Parameters p;
  p.Tools = {fixture::declaredTool()};
  const std::string sent = R"("tools":[)" + std::string(fixture::kSentTool) + "]";
  ASSERT_NE(body({llm::UserMessage("q")}, p).find(sent), std::string::npos);

  // The next run declares the same tool anew with another description and a property changed in its map.
  llm::Parameters next;
  next.Tools = {fixture::declaredTool()};
  next.Tools[0].Function.Description = "Pick one";
  auto& props = *next.Tools[0].Function.Parameters.Properties;
  auto [zeta, found] = props.Get("zeta");
  ASSERT_TRUE(found);
  zeta.Enum = {"a"};
  props.Set("zeta", std::move(zeta));
  const std::string b = body({llm::UserMessage("q")}, next);
  EXPECT_NE(b.find(R"("description":"Pick one","parameters")"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("enum":["a"]})"), std::string::npos) << b;
  EXPECT_EQ(b.find("Pick \\u003cone"), std::string::npos) << b;

  // Both declarations of the name in one request, and the first again on another model: each as it is.
  llm::Parameters both;
  both.Tools = {next.Tools[0], fixture::declaredTool()};
  auto want = base::record::Marshal(next.Tools[0]);
  ASSERT_OK(want);
  EXPECT_NE(body({llm::UserMessage("q")}, both).find(R"("tools":[)" + *want + "," + std::string(fixture::kSentTool) + "]"),
            std::string::npos);
  auto other = NewBackendChatModel("http://b.test/chat", "", "pro");
  auto again = other->buildRequest({llm::UserMessage("q")}, p);
  ASSERT_OK(again);
  EXPECT_NE(again->find(sent), std::string::npos) << *again;
}

TEST_F(BackendRequestBodyTest, MessagesContextAndContents) {
  llm::Message assistant = msg(llm::Role::Assistant, llm::MakeContent<llm::TextContent>(""));
  assistant.ReasoningContent = "think";
  assistant.ToolCalls = {{.Type = "function", .ID = "c1", .Function = {.Name = "echo", .Arguments = R"({"a":1})"}}};
  llm::Message tool = msg(llm::Role::Tool, llm::MakeContent<llm::TextContent>("done"));
  tool.ToolCallID = "c1";
  llm::Message noContent;
  noContent.Role = llm::Role::Assistant;
  const std::string data = "data:image/png;base64,AAAA";
  std::vector<llm::Message> ms = {
      msg(llm::Role::System, llm::MakeContent<llm::TextContent>("one")),
      msg(llm::Role::System, llm::MakeContent<llm::TextContent>("")),
      msg(llm::Role::System, llm::MakeContent<llm::TextContent>("two")),
      msg(llm::Role::User, llm::MakeContent<llm::ImageContent>(data)),
      msg(llm::Role::User, llm::MakeContent<llm::ImageDetailContent>(data, "high")),
      msg(llm::Role::User, llm::MakeContent<llm::ImageContent>("https://i.test/a.png")),
      msg(llm::Role::User, llm::MakeContent<llm::ImageDetailContent>("https://i.test/b.png", "")),
      msg(llm::Role::User, llm::MakeContent<llm::MultimodalContent>(std::vector<llm::ContentPtr>{
                               llm::MakeContent<llm::TextContent>("look"), llm::MakeContent<llm::TextContent>(""),
                               llm::MakeContent<llm::ImageRefContent>("https://i.test/c.png", "parley-asset:1"),
                               llm::MakeContent<llm::ImageRefContent>("file:///c.png", "parley-asset:2"),
                               llm::MakeContent<llm::ImageRefContent>("", "obj/key"),
                               llm::MakeContent<llm::ImageRefContent>("https://i.test/d.png", ""),
                               llm::MakeContent<llm::DocumentContent>("a.pdf", "doc text")})),
      assistant,
      tool,
      noContent,
  };
  const std::string lost = std::string(LostImagePlaceholder);
  EXPECT_EQ(body(ms),
            R"({"stream":true,"model":"pro","context":"one\ntwo","messages":[)"
            R"({"role":"user","content":[{"type":"text","content":")" + lost + R"("}]},)"
            R"({"role":"user","content":[{"type":"image","content":")" + data + R"("}]},)"
            R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"https://i.test/a.png","detail":"auto"}}]},)"
            R"({"role":"user","content":[{"type":"image_url","content":"https://i.test/b.png"}]},)"
            R"({"role":"user","content":[{"type":"text","content":"look"},)"
            R"({"type":"image_url","image_url":{"url":"https://i.test/c.png","detail":"auto"}},)"
            R"({"type":"text","content":")" + lost + R"("},{"type":"image","key":"obj/key"},)"
            R"({"type":"text","content":")" + lost + R"("},{"type":"text","content":"doc text"}]},)"
            R"({"role":"assistant","content":"","reasoning_content":"think",)"
            R"("tool_calls":[{"type":"function","id":"c1","index":0,"function":{"name":"echo","arguments":"{\"a\":1}"}}]},)"
            R"({"role":"tool","name":"tool","content":"done","tool_call_id":"c1"},)"
            R"({"role":"assistant"}],"base_llm_arguments":{"max_tokens":8192},"sec_text":{}})");
  EXPECT_EQ(body({msg(llm::Role::System, llm::MakeContent<llm::TextContent>(""))}),
            R"({"stream":true,"model":"pro","messages":[],"base_llm_arguments":{"max_tokens":8192},"sec_text":{}})");
}

// A message is encoded once for the content it carries (a session's every request sends its
// history again), but sent from that encoding only while every member the body holds is the same:
// a message of the same content with any of them changed is sent as it is now.
TEST_F(BackendRequestBodyTest, AMessageSentBeforeIsSentAsItIsNow) {
  const auto shared = llm::MakeContent<llm::TextContent>("答案 <b>");
  const llm::Message sent = msg(llm::Role::Assistant, shared);
  const std::string first = body({msg(llm::Role::User, llm::MakeContent<llm::TextContent>("q")), sent});
  EXPECT_EQ(first, R"({"stream":true,"model":"pro","messages":[{"role":"user","content":"q"},)"
                   R"({"role":"assistant","content":"答案 \u003cb\u003e"}],)"
                   R"("base_llm_arguments":{"max_tokens":8192},"sec_text":{}})");
  EXPECT_EQ(body({msg(llm::Role::User, llm::MakeContent<llm::TextContent>("q")), sent}), first);

  struct Case {
    std::string name;
    std::function<void(llm::Message&)> change;
  };
  const std::vector<Case> cases = {
      {"role", [](llm::Message& m) { m.Role = llm::Role::User; }},
      {"tool role", [](llm::Message& m) { m.Role = llm::Role::Tool; }},
      {"name", [](llm::Message& m) { m.Name = "bash"; }},
      {"reasoning", [](llm::Message& m) { m.ReasoningContent = "think"; }},
      {"tool call id", [](llm::Message& m) { m.ToolCallID = "c1"; }},
      {"tool calls", [](llm::Message& m) { m.ToolCalls = {{.Type = "function", .ID = "c2", .Function = {.Name = "echo", .Arguments = "{}"}}}; }},
  };
  for (const auto& c : cases) {
    llm::Message changed = sent;
    c.change(changed);
    llm::Message anew = changed;
    anew.Content = llm::MakeContent<llm::TextContent>(shared->Text());
    const std::string got = body({changed});
    EXPECT_EQ(got, body({anew})) << c.name;
    EXPECT_EQ(body({changed}), got) << c.name << ": sent again";
    EXPECT_EQ(body({sent}), body({msg(llm::Role::Assistant, llm::MakeContent<llm::TextContent>(shared->Text()))}))
        << c.name << ": the first form is still sent as it is";
  }
}

// A body writes the messages it shares with the last body of its conversation from what that one
// wrote, and the rest as they are now: each body of a conversation that grows, changes a message
// in its middle, has a message without content, or goes on after another conversation's body, is
// the body of the same messages never sent before.
TEST_F(BackendRequestBodyTest, ABodySharingMessagesWithAnEarlierOneIsWrittenAsANewOne) {
  auto text = [](const std::string& t) { return llm::MakeContent<llm::TextContent>(t); };
  // anew is the same messages with contents never sent.
  auto anew = [&](std::vector<llm::Message> ms) {
    for (auto& m : ms)
      if (m.Content) m.Content = text(m.Content->Text());
    return ms;
  };
  llm::Message call = msg(llm::Role::Assistant, text(""));
  call.ToolCalls = {{.Type = "function", .ID = "c1", .Function = {.Name = "echo", .Arguments = "{}"}}};
  llm::Message result = msg(llm::Role::Tool, text("done"));
  result.ToolCallID = "c1";
  llm::Message bare;
  bare.Role = llm::Role::Assistant;
  const std::vector<llm::Message> one{msg(llm::Role::User, text("q1")), msg(llm::Role::Assistant, text("a1")), call,
                                      result, msg(llm::Role::User, text("q2"))};
  auto grown = one;
  grown.push_back(msg(llm::Role::Assistant, text("a2")));
  grown.push_back(msg(llm::Role::User, text("q3")));
  auto changed = grown;
  changed[1].ReasoningContent = "thought";
  auto argsChanged = grown;
  argsChanged[2].ToolCalls[0].Function.Arguments = R"({"x":1})";
  auto withBare = grown;
  withBare.insert(withBare.begin() + 1, bare);
  const std::vector<llm::Message> other{msg(llm::Role::User, text("elsewhere")), msg(llm::Role::Assistant, text("b"))};
  struct Case {
    std::string name;
    std::vector<llm::Message> messages;
  };
  const std::vector<Case> cases = {
      {"first", one},          {"again", one},          {"grown", grown},        {"changed inside", changed},
      {"grown again", grown},  {"a call's arguments changed", argsChanged}, {"grown once more", grown},
      {"another conversation", other}, {"back", grown}, {"a message without content", withBare},
      {"after it", withBare},  {"shorter", one},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.messages), body(anew(c.messages))) << c.name;
}

TEST_F(BackendRequestBodyTest, ToolCallsOfTheHistoryAreSentAsTheirMessagesEncodeThem) {
  struct Case {
    std::string name;
    std::vector<llm::ToolCall> calls;
    std::string want;  // the message's "tool_calls" member
  };
  auto call = [](std::string id, std::string name, std::string args) {
    return llm::ToolCall{.Type = "function", .ID = std::move(id), .Function = {.Name = std::move(name), .Arguments = std::move(args)}};
  };
  llm::ToolCall signed_ = call("c9", "read", R"({"p":"a"})");
  signed_.Index = 2;
  signed_.ThoughtSignature = "sig==";
  const std::vector<Case> cases = {
      {"arguments that are no object", {call("c1", "echo", R"([1,"x"])"), call("c2", "echo", "42")},
       R"([{"type":"function","id":"c1","index":0,"function":{"name":"echo","arguments":"[1,\"x\"]"}},)"
       R"({"type":"function","id":"c2","index":0,"function":{"name":"echo","arguments":"42"}}])"},
      {"arguments cut short", {call("c1", "write", R"({"path":"a)")},
       R"([{"type":"function","id":"c1","index":0,"function":{"name":"write","arguments":"{\"path\":\"a"}}])"},
      {"empty members", {call("", "", "")},
       R"([{"type":"function","id":"","index":0,"function":{"name":"","arguments":""}}])"},
      {"escaped text", {call("c1", "写文件", "a\"b\\c\n\t<&>\x01\u2028")},
       R"([{"type":"function","id":"c1","index":0,"function":{"name":"写文件","arguments":"a\"b\\c\n\t\u003c\u0026\u003e\u0001\u2028"}}])"},
      {"bytes that are no UTF-8", {call("c1", "echo", "x\xff")},
       R"([{"type":"function","id":"c1","index":0,"function":{"name":"echo","arguments":"x\ufffd"}}])"},
      {"index and signature", {signed_},
       R"([{"type":"function","id":"c9","index":2,"function":{"name":"read","arguments":"{\"p\":\"a\"}"},"thought_signature":"sig=="}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm::Message assistant = msg(llm::Role::Assistant, nullptr);
    assistant.ToolCalls = c.calls;
    EXPECT_EQ(llm::MarshalToolCalls(c.calls), c.want);
    EXPECT_EQ(body({llm::UserMessage("q"), assistant}),
              R"({"stream":true,"model":"pro","messages":[{"role":"user","content":"q"},)"
              R"({"role":"assistant","tool_calls":)" + c.want +
                  R"(}],"base_llm_arguments":{"max_tokens":8192},"sec_text":{}})");
  }
}

TEST_F(BackendRequestBodyTest, ParametersAndReasoningEffort) {
  struct Case {
    std::string name;
    std::function<void(llm::Parameters&)> set;
    std::string want;  // the body after "messages":[]
  };
  const std::vector<Case> cases = {
      {"effort high alone", [](llm::Parameters& p) { p.ReasoningEffort = "high"; },
       R"("base_llm_arguments":{"max_tokens":8192},"sec_text":{},"llm_arguments":{"reasoning_effort":"high"},"reasoning_effort":"high"})"},
      {"the caller's effort stays", [](llm::Parameters& p) {
         p.ReasoningEffort = "high";
         p.LLMArguments = {{"reasoning_effort", "low"}, {"a", 1}};
       },
       R"("base_llm_arguments":{"max_tokens":8192},"sec_text":{},"llm_arguments":{"a":1,"reasoning_effort":"low"},"reasoning_effort":"high"})"},
      {"tool choice without tools", [](llm::Parameters& p) { p.ToolChoice = "auto"; },
       R"("base_llm_arguments":{"max_tokens":8192},"sec_text":{}})"},
      {"everything", [](llm::Parameters& p) {
         p.Agent = "session_memory_phase2";
         p.TopP = 0.5;
         p.TopK = 3;
         p.MaxTokens = 100;
         p.Temperature = 0.7;
         p.Stop = {"x"};
         p.ToolChoice = "auto";
         p.Tools = {llm::FunctionTool{.Function = {.Name = "echo", .Description = "d"}}};
         p.From = "f";
         p.Scene = "s";
         p.ExtraText = {"e"};
         p.AnswerFlag = 2;
         p.NonStream = true;
       },
       R"("base_llm_arguments":{"top_p":0.5,"top_k":3,"max_tokens":100,"temperature":0.7,"stop":["x"]},)"
       R"("tool_choice":"auto","tools":[{"type":"function","function":{"name":"echo","description":"d","parameters":{"type":"object","properties":null,"required":null}}}],)"
       R"("sec_text":{"from":"f","scene":"s","extra_text":["e"],"answer_flag":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm::Parameters p;
    c.set(p);
    const auto before = p.LLMArguments;
    std::string got = body({}, p);
    const std::string memory = p.Agent.empty() ? "" : R"("memory_phase":"session_memory_phase2",)";
    EXPECT_EQ(got, R"({"stream":true,"model":"pro",)" + memory + R"("messages":[],)" + c.want);
    EXPECT_EQ(p.LLMArguments.size(), before.size()) << "the caller's map is not changed";
  }
}

TEST_F(BackendRequestBodyTest, SettersKeepTheirDefaults) {
  model->SetMaxTokens(0, -1);
  EXPECT_EQ(model->MaxNewTokens(), 8192);
  EXPECT_EQ(model->MaxContextTokens(), 128000);
  model->SetMaxTokens(100, 2000);
  EXPECT_EQ(model->MaxNewTokens(), 100);
  EXPECT_EQ(model->MaxContextTokens(), 2000);
  EXPECT_EQ(model->ReasoningContentMode(), "keep_all");
  EXPECT_TRUE(model->SupportReasoningInHistory());
  EXPECT_NE(model->GetToolCallsProcessor(), nullptr);
}

TEST(BackendChatHTTPClient, InstalledOnce) {
  EXPECT_EQ(SetBackendChatHTTPClient(nullptr).Text(), "backend chat HTTP client must not be nil");
  auto c = NewBackendChatClient();
  ASSERT_OK(SetBackendChatHTTPClient(c));
  EXPECT_OK(SetBackendChatHTTPClient(c));
  EXPECT_EQ(SetBackendChatHTTPClient(NewBackendChatClient()).Text(),
            "backend chat HTTP client already set to a different client");
}

}  // namespace
}  // namespace quillo::core::agent
