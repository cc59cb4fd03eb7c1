// The execution-context adapter over a real operator and the local stores.
#include "adk/extagent/common/exec_context.h"
#include "quillo/core/agent/local_operator_testing.h"
#include "quillo/core/agent/local_stores.h"

namespace quillo::core::agent::testing {
namespace {

namespace common = adk::extagent::common;

// sessionHost is the least session context: the operator creates operations, the stores keep
// pages and the parent id.
class sessionHost : public common::LocalExecutionContextManager, public common::ContextManager {
 public:
  sessionHost(LocalOperator* op, const base::Clock* clock) : op_(op), wiki_(clock), parent_("run-1") {}
  base::Result<std::unique_ptr<common::Operation>> NewOperation(const base::Context& ctx,
                                                                const common::OperationType& kind) override {
    return op_->NewOperation(ctx, kind);
  }
  base::Error AddPage(const base::Context& ctx, const std::string& p, const std::string& c) override {
    return wiki_.AddPage(ctx, p, c);
  }
  base::Result<common::PageListing> ListPages(const base::Context& ctx) override { return wiki_.ListPages(ctx); }
  base::Error PatchPage(const base::Context& ctx, const std::string& p, const std::string& o, const std::string& n,
                        const std::vector<bool>& f) override {
    return wiki_.PatchPage(ctx, p, o, n, f);
  }
  base::Result<common::PageContent> ReadPage(const base::Context& ctx, const std::string& p,
                                             const std::vector<bool>& f) override {
    return wiki_.ReadPage(ctx, p, f);
  }
  base::Result<common::PageContent> RemovePage(const base::Context& ctx, const std::string& p) override {
    return wiki_.RemovePage(ctx, p);
  }
  base::Result<std::vector<common::PageMeta>> SearchPages(const base::Context& ctx, const std::string& q,
                                                          int64_t limit) override {
    return wiki_.SearchPages(ctx, q, limit);
  }
  std::string GetParentID() override { return parent_.GetParentID(); }
  std::string ClientType() override { return "desktop"; }
  void Close() override {}
  std::string GetObjectKey(const std::string& n) override { return n; }
  std::string ID() override { return "S"; }
  std::string Language() override { return "zh"; }
  std::string Mode() override { return "normal"; }
  std::string SessionID() override { return "S"; }
  std::string SourceType() override { return ""; }
  common::URLContents URLFetch(const base::Context&, const std::vector<std::string>&) override { return {}; }

 private:
  LocalOperator* op_;
  LocalWikiPageStore wiki_;
  LocalParentIDProvider parent_;
};

class LocalOperatorAdapterTest : public operatorFixture {
 protected:
  LocalOperatorAdapterTest() {
    host = std::make_shared<sessionHost>(op.get(), &clock);
    adapter = *common::ExecutionContextManagerWrapper(base::Context::Background(), host);
  }
  std::shared_ptr<sessionHost> host;
  std::shared_ptr<common::ExecutionContextManager> adapter;
};

TEST_F(LocalOperatorAdapterTest, ExecBashThroughTheOperator) {
  bash->OnExec = [&](const base::Context&, const std::string& cmd, const BashCommandOptions&) {
    clock.Advance(std::chrono::milliseconds(42));
    if (cmd == "boom") return base::Result<std::optional<BashResult>>(BashResult{.ExitCode = 1, .Error = "  boom "});
    return base::Result<std::optional<BashResult>>(BashResult{.ExitCode = 0, .Output = "hello\n"});
  };
  auto got = adapter->ExecBash(WithRun("S", "run-1", "R"), {.Command = "echo hello"});
  ASSERT_OK(got);
  EXPECT_EQ(got->Output, "hello\n");
  EXPECT_EQ(got->ExitCode, 0);
  EXPECT_EQ(got->Error(), "");
  EXPECT_EQ(LogLine(1),
            "[tool-call] tool=bash_exec duration_ms=42 ok=true code=0 detail=\"\" request_id=R session_id=S tool_calls=1");
  auto m = recorder->Got();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].labels, (std::vector<std::string>{"bash_exec", "success", "none"}));
  EXPECT_EQ(m[1].labels, m[0].labels);

  auto boom = adapter->ExecBash(WithRun("S", "run-1", "R2"), {.Command = "boom"});
  ASSERT_OK(boom);
  EXPECT_EQ(boom->Err, "  boom ");
  EXPECT_EQ(boom->ExitCode, 1);
  EXPECT_EQ(sink->WaitFor("request_id=R2"),
            "[tool-call] tool=bash_exec duration_ms=42 ok=false code=biz_error detail=\"boom\" request_id=R2 "
            "session_id=S tool_calls=2");
}

TEST_F(LocalOperatorAdapterTest, UndecodableAnswerAndCancellation) {
  bash->OnSandbox = [] { return base::Result<OpValue>(OpValue(json{{"exit_code", "0"}})); };
  auto bad = adapter->ExecBashSandbox(base::Context::Background(), {.Command = "ls"});
  ASSERT_OK(bad);
  EXPECT_TRUE(bad->Err.starts_with("操作响应解析失败: ")) << bad->Err;

  testsupport::Gate entered, release;
  bash->OnExec = [&](const base::Context&, const std::string&, const BashCommandOptions&) {
    entered.Open();
    release.Wait();
    return base::Result<std::optional<BashResult>>(BashResult{});
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup canceller;
  canceller.Go([&, cancel = cancel] {
    entered.Wait();
    cancel();
  });
  auto got = adapter->ExecBash(ctx, {.Command = "sleep 100"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled));
  release.Open();
  EXPECT_NE(sink->WaitFor("code=canceled").find("tool=bash_exec duration_ms=0 ok=false code=canceled"),
            std::string::npos);
}

TEST_F(LocalOperatorAdapterTest, StoresThroughTheAdapter) {
  const base::Context bg = base::Context::Background();
  ASSERT_OK(adapter->AddPage(bg, "a", "x"));
  EXPECT_EQ(adapter->AddPage(bg, "a", "y"), common::ErrWikiPageConflict);
  EXPECT_EQ(adapter->GetParentID(), "run-1");
  auto pip = adapter->PipInstall(bg, {"numpy"}, true, "");
  ASSERT_FALSE(pip);
  EXPECT_EQ(pip.error().Text(), "operation pip_install not supported in local mode");
}

}  // namespace
}  // namespace quillo::core::agent::testing
