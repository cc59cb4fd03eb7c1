// The idle bound of a custom model's calls, on the fake clock: a model that says nothing for longer
// than the bound, before its answer or between two of its parts, ends the attempt with an error the
// agent retries; one that keeps talking, or a call the user cancels, is left alone.
#include "quillo/core/agent/idle_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "base/chan.h"
#include "rer-over/ollmagent/agents/retrier.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/openai/user_endpoint.h"
#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

// idleFakeCall is what the test sees of one call of the fake model: the context it was made
// with, the parts the test feeds it, whether its stream was closed.
struct idleFakeCall {
  base::Context ctx = base::Context::Background();
  base::Chan<llm::Piece> parts{8};
  std::atomic<bool> closed{false};
};

// idleFakeStream waits for its parts on the call's context, as a read of the network does.
class idleFakeStream final : public llm::ChatStream {
 public:
  explicit idleFakeStream(std::shared_ptr<idleFakeCall> call) : call_(std::move(call)) {}
  llm::Piece Delta() override {
    auto p = call_->parts.Recv(call_->ctx);
    if (!p) return {.Message = {}, .Err = p.error()};
    return std::move(*p);
  }
  base::Error Close() override {
    call_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<idleFakeCall> call_;
};

// idleFakeModel answers each Generate with the call's stream; with a head wait, Generate first
// waits for a part of the head channel, as an adapter waits for the answer's head.
class idleFakeModel final : public llm::ChatModel {
 public:
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>&,
                              const llm::Parameters&) override {
    call->ctx = ctx;
    if (waitHead) (void)head.Recv(ctx);
    return std::make_unique<idleFakeStream>(call);
  }
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return 1000; }
  int64_t MaxNewTokens() const override { return 100; }
  std::string Name() const override { return "m"; }
  llm::ReasoningContentMode ReasoningContentMode() const override { return "discard_all"; }
  bool SupportMultimodal() const override { return false; }
  bool SupportReasoningInHistory() const override { return false; }
  std::string Vender() const override { return "v"; }

  std::shared_ptr<idleFakeCall> call = std::make_shared<idleFakeCall>();
  bool waitHead = false;
  base::Chan<int> head{1};
};

llm::Piece idleText(std::string t) {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.Content = llm::MakeContent<llm::TextContent>(std::move(t));
  return {.Message = std::move(m), .Err = {}};
}

class IdleBoundTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  std::shared_ptr<idleFakeModel> inner = std::make_shared<idleFakeModel>();
  llm::ChatModelPtr model = NewIdleBoundChatModel(inner, std::chrono::seconds(300), "OpenAIError", &clock);
};

void expectIdleError(const base::Error& err) {
  ASSERT_TRUE(err);
  const auto* e = base::As<llm::Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Code, "OpenAIError");
  EXPECT_EQ(e->Message, "no data from the model for 300 s");
  EXPECT_FALSE(base::Is(err, base::Canceled)) << "no cancellation in its chain, so that it is retried";
  EXPECT_FALSE(base::Is(err, llm::ErrNotWorthRepeating));
  EXPECT_TRUE(rer_over::ollmagent::agents::IsRetryableError(err, {"*"}, {"InvalidArgument"}));
}

TEST_F(IdleBoundTest, ASilenceBetweenTwoPartsEndsTheAttempt) {
  auto stream = model->Generate(base::Context::Background(), {}, {});
  ASSERT_OK(inner->call->parts.Send(base::Context::Background(), idleText("Hello ")));
  llm::Piece first = stream->Delta();
  ASSERT_FALSE(first.Err);
  EXPECT_EQ(first.Message.Text(), "Hello ");
  EXPECT_EQ(clock.Waiters(), 0u) << "the bound of a part that came is stopped";

  auto next = std::async(std::launch::async, [&] { return stream->Delta(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  llm::Piece silent = next.get();
  expectIdleError(silent.Err);
  EXPECT_TRUE(base::Is(inner->call->ctx.Err(), base::Canceled)) << "the request itself ended";
  // The error sticks, and closing closes the stream underneath.
  EXPECT_EQ(stream->Delta().Err, silent.Err);
  EXPECT_OK(stream->Close());
  EXPECT_TRUE(inner->call->closed);
}

TEST_F(IdleBoundTest, AModelThatKeepsTalkingIsNeverCut) {
  auto stream = model->Generate(base::Context::Background(), {}, {});
  for (int i = 0; i < 5; ++i) {
    auto next = std::async(std::launch::async, [&] { return stream->Delta(); });
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(std::chrono::seconds(250));  // 1250 s in all, never 300 in a row
    ASSERT_OK(inner->call->parts.Send(base::Context::Background(), idleText(std::to_string(i))));
    llm::Piece p = next.get();
    ASSERT_FALSE(p.Err) << p.Err.Text();
    EXPECT_EQ(p.Message.Text(), std::to_string(i));
  }
  EXPECT_FALSE(inner->call->ctx.Err());
  EXPECT_OK(stream->Close());
  EXPECT_TRUE(base::Is(inner->call->ctx.Err(), base::Canceled)) << "a closed stream ends its request";
}

// idleBytes is the body of an answer that sends keep-alive comments while its model thinks.
class idleBytes final : public base::ReadCloser {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    const std::string_view ping = ": ping\n\n";
    const size_t n = std::min(buf.size(), ping.size());
    std::copy_n(ping.data(), n, buf.data());
    return n;
  }
  base::Error Close() override { return {}; }
};

// keepAlive reads one keep-alive comment through the call's body, as an adapter reads it.
void keepAlive(const base::Context& callCtx) {
  auto body = rer_over::ollmagent::llm::userendpoint::NewActivityReader(callCtx, std::make_unique<idleBytes>());
  char buf[16];
  ASSERT_TRUE(body->Read(std::span<char>(buf, sizeof buf)).has_value());
}

// Every byte of the answer counts, a keep-alive comment too: an endpoint that sends comments while
// its model thinks is not cut; once the comments stop, the bound counts from the last one.
TEST_F(IdleBoundTest, KeepAliveBytesKeepTheCallAlive) {
  auto stream = model->Generate(base::Context::Background(), {}, {});
  auto next = std::async(std::launch::async, [&] { return stream->Delta(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  for (int i = 0; i < 4; ++i) {
    clock.Advance(std::chrono::seconds(250));
    keepAlive(inner->call->ctx);
  }
  clock.Advance(std::chrono::seconds(250));  // 1250 s in all, never 300 without a byte
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_OK(inner->call->parts.Send(base::Context::Background(), idleText("thought")));
  llm::Piece p = next.get();
  ASSERT_FALSE(p.Err) << p.Err.Text();
  EXPECT_EQ(p.Message.Text(), "thought");

  auto silent = std::async(std::launch::async, [&] { return stream->Delta(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(200));
  keepAlive(inner->call->ctx);
  clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(silent.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  expectIdleError(silent.get().Err);
  EXPECT_OK(stream->Close());
}

// A line kept alive without an answer still ends at the whole answer's bound, which asking again
// would only wait out again.
TEST_F(IdleBoundTest, TheWholeAnswerHasItsOwnBound) {
  ASSERT_EQ(AnswerBound(std::chrono::seconds(300)), std::chrono::hours(1));
  auto stream = model->Generate(base::Context::Background(), {}, {});
  auto next = std::async(std::launch::async, [&] { return stream->Delta(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  for (int i = 0; i < 14; ++i) {
    clock.Advance(std::chrono::seconds(250));
    keepAlive(inner->call->ctx);
  }
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "3500 s in";
  clock.Advance(std::chrono::seconds(100));
  llm::Piece p = next.get();
  ASSERT_TRUE(p.Err);
  const auto* e = base::As<llm::Error>(p.Err);
  ASSERT_NE(e, nullptr) << p.Err.Text();
  EXPECT_EQ(e->Code, "OpenAIError");
  EXPECT_EQ(e->Message, "no whole answer from the model within 3600 s");
  EXPECT_TRUE(base::Is(p.Err, llm::ErrNotWorthRepeating));
  EXPECT_TRUE(base::Is(inner->call->ctx.Err(), base::Canceled)) << "the request itself ended";
  EXPECT_OK(stream->Close());
}

TEST_F(IdleBoundTest, AnAnswerThatNeverStartsEndsTheAttempt) {
  inner->waitHead = true;
  auto generated =
      std::async(std::launch::async, [&] { return model->Generate(base::Context::Background(), {}, {}); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(300));
  auto stream = generated.get();
  expectIdleError(stream->Delta().Err);
  EXPECT_OK(stream->Close());
}

TEST_F(IdleBoundTest, ACancelledCallStaysCancelled) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = model->Generate(ctx, {}, {});
  auto next = std::async(std::launch::async, [&] { return stream->Delta(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  cancel();
  llm::Piece p = next.get();
  EXPECT_TRUE(base::Is(p.Err, base::Canceled)) << p.Err.Text();
  EXPECT_EQ(base::As<llm::Error>(p.Err), nullptr);
  EXPECT_OK(stream->Close());
}

class idleKeepProcessor final : public llm::MessageProcessor {
 public:
  llm::ProcessedMessages PostProcess(const base::Context&, std::vector<llm::Message> m) const override {
    return {.Messages = std::move(m), .Err = {}};
  }
  llm::ProcessedMessages PreProcess(const base::Context&, std::vector<llm::Message> m) const override {
    return {.Messages = std::move(m), .Err = {}};
  }
};

// idleProcessorModel has a message processor of its own, which the agent loop asks for.
class idleProcessorModel final : public llm::ForwardingChatModel, public llm::MessageProcessorSource {
 public:
  using ForwardingChatModel::ForwardingChatModel;
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& m,
                              const llm::Parameters& p) override {
    return inner_->Generate(ctx, m, p);
  }
  llm::MessageProcessorPtr GetMessageProcessor() const override { return processor; }
  const llm::MessageProcessorSource* MessageProcessors() const override { return this; }
  llm::MessageProcessorPtr processor = std::make_shared<idleKeepProcessor>();
};

TEST(IdleBound, TheInnerModelsMessageProcessorStaysInSight) {
  auto inner = std::make_shared<idleProcessorModel>(std::make_shared<idleFakeModel>());
  auto bounded = NewIdleBoundChatModel(inner, std::chrono::seconds(1), "OpenAIError");
  ASSERT_NE(bounded->MessageProcessors(), nullptr);
  EXPECT_EQ(bounded->MessageProcessors()->GetMessageProcessor(), inner->processor);
  EXPECT_EQ(bounded->Name(), "m");
}

TEST(IdleBound, NoBoundLeavesTheModelAsItIs) {
  auto inner = std::make_shared<idleFakeModel>();
  EXPECT_EQ(NewIdleBoundChatModel(inner, base::Duration::zero(), "OpenAIError"), inner);
  EXPECT_EQ(IdleMessage(std::chrono::seconds(90)), "no data from the model for 90 s");
}

}  // namespace
}  // namespace quillo::core::agent
