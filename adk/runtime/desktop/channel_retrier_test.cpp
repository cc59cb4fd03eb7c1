#include "adk/runtime/desktop/channel_retrier.h"

#include <gtest/gtest.h>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/retry/retry.h"
#include "rer-over/ollmagent/llm/errors.h"

namespace adk::runtime::desktop {
namespace {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
using namespace std::chrono_literals;

// channelRetrierSource is a host whose NewRetrier answers what it is given.
class channelRetrierSource final : public SessionContext, public RetrierFactory {
 public:
  explicit channelRetrierSource(agents::RetrierPtr r) : r_(std::move(r)) {}
  agents::RetrierPtr NewRetrier() override { return r_; }
  std::string ClientType() override { return ""; }
  void Close() override {}
  std::string ID() override { return "id"; }
  std::string Language() override { return ""; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return ""; }
  std::string SourceType() override { return ""; }

 private:
  agents::RetrierPtr r_;
};

// noRetrierHost offers no RetrierFactory at all.
class noRetrierHost final : public SessionContext {
 public:
  std::string ClientType() override { return ""; }
  void Close() override {}
  std::string ID() override { return "id"; }
  std::string Language() override { return ""; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return ""; }
  std::string SourceType() override { return ""; }
};

base::Error codedModelError(std::string code) {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = "failed";
  return llm::NewError(std::move(e));
}

// cancellingChannel ends the retry's wait as soon as the notice starts.
class cancellingChannel final : public extagent::testing::EventChannel {
 public:
  explicit cancellingChannel(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  void Send(agents::Message msg) override {
    EventChannel::Send(std::move(msg));
    cancel_();
  }

 private:
  std::function<void()> cancel_;
};

TEST(NewChannelRetrier, TheSourcesOwnRetrierWins) {
  auto own = agents::NopRetrier();
  channelRetrierSource source(own);
  EXPECT_EQ(NewChannelRetrier(&source, [] { return std::string("x"); }), own);
}

TEST(NewChannelRetrier, WithoutOneTheDefaultBackoffSettings) {
  channelRetrierSource givesNone(nullptr);
  noRetrierHost offersNone;
  for (SessionContext* source :
       {static_cast<SessionContext*>(&givesNone), static_cast<SessionContext*>(&offersNone),
        static_cast<SessionContext*>(nullptr)}) {
    auto r = std::dynamic_pointer_cast<extagent::retry::BackoffChannelRetrier>(
        NewChannelRetrier(source, [] { return std::string("n1"); }));
    ASSERT_NE(r, nullptr);
    const agents::BackoffRetryConfig& c = r->Config();
    EXPECT_EQ(c.MaxRetries, 3);
    EXPECT_EQ(c.RetryDelay, 1s);
    EXPECT_EQ(c.MaxRetryDelay, 10s);
    EXPECT_EQ(c.JitterFactor, 0);
    EXPECT_FALSE(c.RespectServerDelay);
    EXPECT_EQ(*c.RetryableCodes,
              (std::vector<std::string>{"GateWayLimitError", "ModelLimitError", "ModelInnerError",
                                        "RateLimited.User", "RateLimited.TokenId", "RateLimited.queueTimeout",
                                        "EmptyToolCalls", "DSMLLeakClosed"}));
    EXPECT_EQ(*c.NonRetryableCodes,
              (std::vector<std::string>{"InvalidArgument", "InvalidParameter", "InvalidParameters",
                                        "BadRequest", "InvalidRequestParameter.*", "ModelParamsError",
                                        "ToolInvalidArgument", "InvalidModel"}));
    EXPECT_TRUE(r->Notifies());
  }
}

TEST(NewChannelRetrier, TheDefaultRetrierClassifiesByTheCodesAndNamesItsNoticeByTheIDs) {
  int ids = 0;
  auto r = std::dynamic_pointer_cast<extagent::retry::BackoffChannelRetrier>(
      NewChannelRetrier(nullptr, [&ids] { return "notice-" + std::to_string(++ids); }));
  ASSERT_NE(r, nullptr);
  struct codeCase {
    const char* code;
    bool retryable;
  };
  const codeCase cases[] = {{"ModelLimitError", true},          {"DSMLLeakClosed", true},
                            {"RateLimited.User", true},         {"InvalidArgument", false},
                            {"InvalidRequestParameter", false}, {"InvalidRequestParameter.Size", false},
                            {"SomethingElse", false},           {"ContextCanceled", false}};
  for (const auto& c : cases) EXPECT_EQ(r->IsRetryable(codedModelError(c.code)), c.retryable) << c.code;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancellingChannel ch(cancel);
  r->SetChannel(ch);
  EXPECT_FALSE(r->Retry(ctx, {}, codedModelError("ModelLimitError")).Retry);  // the wait was cut short
  EXPECT_EQ(ch.Lines(), (std::vector<std::string>{"start c_retry notice-1 ", "end c_retry notice-1"}));
}

}  // namespace
}  // namespace adk::runtime::desktop
