// The processor stops running project previews when their connection goes, while the execution
// queues drain, when the account gate closes and at its close, and refuses new ones meanwhile.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/store/memory_store.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::processor {
namespace {

using testing::Harness;

// blockingPreviews replaces the preview's handler: each preview says it started and holds on
// until its context ends, then answers whether it was stopped.
struct blockingPreviews {
  std::mutex mu;
  std::vector<std::shared_ptr<testsupport::Gate>> started;
  std::shared_ptr<testsupport::Gate> gate(size_t i) {
    std::lock_guard g(mu);
    while (started.size() <= i) started.push_back(std::make_shared<testsupport::Gate>());
    return started[i];
  }
  std::atomic<size_t> count{0};
  dispatch::Handler handler() {
    return [this](const base::Context& ctx, const dispatch::Request&, dispatch::Responder rsp) {
      gate(count++)->Open();
      const bool stopped = ctx.Done().WaitFor(testing::kBound);
      rsp.SendEncoded(stopped ? R"({"stopped":true})" : R"({"stopped":false})");
    };
  }
};

std::string preview(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"project/version/preview","params":{"project_path":"/p"}})";
}

class ProcessorPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { build({}); }
  void build(ProcessorOptions opts) {
    opts.Handlers[std::string("project/version/preview")] = previews_.handler();
    h_ = std::make_unique<Harness>("", std::move(opts));
    h_->Start();
    h_->Handshake();
  }
  // answerOf waits for the answer of id among the next messages; answers that come first, in either
  // order, are kept for the call that asks for them.
  std::string answerOf(const std::string& id) {
    auto isAnswer = [&](const std::string& m) {
      auto doc = base::json::Parse(m);
      return doc && doc->contains("id") && base::json::Marshal((*doc)["id"]) == id;
    };
    for (auto it = early_.begin(); it != early_.end(); ++it) {
      if (!isAnswer(*it)) continue;
      std::string m = std::move(*it);
      early_.erase(it);
      return m;
    }
    for (int i = 0; i < 4; ++i) {
      std::string m = h_->Next();
      if (isAnswer(m)) return m;
      if (!m.empty()) early_.push_back(std::move(m));
    }
    return "";
  }
  std::vector<std::string> early_;
  // run sends a preview from a connection and waits until it runs.
  void run(const std::string& id, const std::string& conn = "conn-1") {
    auto m = testing::Parse(preview(id));
    m.OriginConnectionID = conn;
    const size_t n = previews_.count;
    ASSERT_FALSE(h_->P().Incoming().Send(base::Context::Background(), std::move(m)));
    ASSERT_TRUE(previews_.gate(n)->Wait());
  }
  // expectStopped: the next reply is the stopped answer of id.
  void expectStopped(const std::string& id) {
    EXPECT_EQ(h_->Next(), R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"stopped":true}})");
  }

  blockingPreviews previews_;
  std::unique_ptr<Harness> h_;
};

TEST_F(ProcessorPreviewTest, AGoneConnectionStopsItsPreviewsOnly) {
  run("2", "conn-1");
  run("3", "conn-2");
  h_->P().FailServerRequestsForConnection("conn-1", base::New("gone"));
  expectStopped("2");
  EXPECT_EQ(h_->Pending(), 0u) << "the other connection's preview runs on";
  // A later preview of the gone connection is refused at once.
  run("4", "conn-1");
  expectStopped("4");
  ASSERT_FALSE(h_->P().CloseContext(base::Context::Background()));
  expectStopped("3");
}

TEST_F(ProcessorPreviewTest, TheQueueDrainAndTheAccountGateStopPreviewsUntilTheyAreOver) {
  run("2");
  ASSERT_FALSE(h_->P().DrainExecutionQueues(base::Context::Background()));
  expectStopped("2");
  // The drain is over: previews run again.
  run("3");
  EXPECT_EQ(h_->Pending(), 0u);

  ASSERT_FALSE(h_->P().CloseGate());
  expectStopped("3");
  run("4");
  expectStopped("4");
  ASSERT_FALSE(h_->P().InstallPersistenceBinding(std::make_shared<store::InMemoryConversationStore>(),
                                                 sessions::AccountIdentity{"u"}));
  run("5");
  EXPECT_EQ(h_->Pending(), 0u);
  ASSERT_FALSE(h_->P().CloseContext(base::Context::Background()));
  expectStopped("5");
}

TEST_F(ProcessorPreviewTest, ALoginAndALogoutStopRunningPreviews) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", nullptr);
  testsupport::TempDir dir("quillo-preview-auth-");
  auto mgr = core::auth::AuthManager::New(dir.Join("cred"), "runtime");
  ASSERT_FALSE(mgr->SetVeloSid("x"));
  h_.reset();
  build({.Auth = mgr});

  run("2");
  h_->Send(R"({"jsonrpc":"2.0","id":3,"method":"account/login/start","params":{"velo_sid":"y"}})");
  EXPECT_EQ(answerOf("2"), R"({"jsonrpc":"2.0","id":2,"result":{"stopped":true}})");
  EXPECT_NE(answerOf("3").find(R"("result":{"logged_in":true)"), std::string::npos);

  run("4");
  h_->Send(R"({"jsonrpc":"2.0","id":5,"method":"account/logout","params":{}})");
  EXPECT_EQ(answerOf("4"), R"({"jsonrpc":"2.0","id":4,"result":{"stopped":true}})");
  EXPECT_NE(answerOf("5").find(R"("result":{"logged_in":false)"), std::string::npos);
}

}  // namespace
}  // namespace quillo::core::processor
