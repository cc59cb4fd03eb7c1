#include "adk/sandbox/preview/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pyruntime/pyruntime_testing.h"
#include "adk/sandbox/pyworker/executor.h"
#include "base/fs.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace adk::sandbox::preview {
namespace {

// fakeExecutor answers each program with its text as output; "block" waits for its context.
class fakeExecutor final : public Executor {
 public:
  base::Result<Json> Execute(const base::Context& ctx, const std::string& program, const Env&) override {
    ++runs;
    hadDeadline = ctx.Deadline().has_value();
    if (program == "block") {
      started.Open();
      (void)ctx.Done().WaitFor(testsupport::kWaitBound);
      return std::unexpected(ctx.Err());
    }
    return Json{{"output", program}};
  }
  base::Error Close() override {
    ++closes;
    return closeErrs > 0 && closes <= closeErrs ? base::New("busy") : base::Error();
  }
  std::atomic<int> runs{0}, closes{0};
  int closeErrs = 0;
  std::atomic<bool> hadDeadline{false};
  testsupport::Gate started;
};

base::Context bg() { return base::Context::Background(); }

TEST(PreviewWorker, TheFactoryMakesOneExecutorOnTheFirstRun) {
  int made = 0;
  auto exec = std::make_shared<fakeExecutor>();
  auto w = NewWorker([&]() -> std::shared_ptr<Executor> {
    ++made;
    return made < 3 ? nullptr : exec;  // the first two attempts fail
  });
  EXPECT_EQ(made, 0) << "nothing starts before the first preview";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(w->Run(bg(), "p", {}).error().Text(), "preview executor factory returned nil");
  auto got = w->Run(bg(), "p", {});
  ASSERT_OK(got);
  EXPECT_EQ((*got)["output"], "p");
  ASSERT_OK(w->Run(bg(), "q", {}));
  EXPECT_EQ(made, 3);
  EXPECT_EQ(exec->runs.load(), 2);
  EXPECT_TRUE(exec->hadDeadline.load()) << "a run is bounded";

  auto [ended, cancel] = base::WithCancel(bg());
  cancel();
  EXPECT_TRUE(base::Is(w->Run(ended, "p", {}).error(), base::Canceled));
  EXPECT_EQ(exec->runs.load(), 2);

  EXPECT_EQ(NewWorker(nullptr)->Run(bg(), "p", {}).error().Text(), "preview executor factory is missing");
}

TEST(PreviewWorker, CloseCancelsARunAndRefusesTheNext) {
  auto exec = std::make_shared<fakeExecutor>();
  auto w = NewWorker([&] { return exec; });
  auto running = std::async(std::launch::async, [&] { return w->Run(bg(), "block", {}); });
  ASSERT_TRUE(exec->started.Wait());
  EXPECT_OK(w->Close());
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled));
  EXPECT_EQ(exec->closes.load(), 1);
  EXPECT_EQ(w->Run(bg(), "p", {}).error().Text(), "preview worker is closed");
  EXPECT_OK(w->Close());
  EXPECT_EQ(exec->closes.load(), 1) << "a closed executor is not closed again";
}

TEST(PreviewWorker, AFailedCloseIsTriedAgain) {
  auto exec = std::make_shared<fakeExecutor>();
  exec->closeErrs = 1;
  auto w = NewWorker([&] { return exec; });
  ASSERT_OK(w->Run(bg(), "p", {}));
  EXPECT_EQ(w->Close().Text(), "busy");
  EXPECT_EQ(w->Run(bg(), "p", {}).error().Text(), "preview worker is closed");
  EXPECT_OK(w->Close());
  EXPECT_EQ(exec->closes.load(), 2);
  EXPECT_OK(NewWorker([&] { return exec; })->Close()) << "a worker that never ran closes nothing";
  EXPECT_EQ(exec->closes.load(), 2);
}

// ---- a real preview worker: the managed Python worker under the sandbox, with a real Chromium

// managedPair runs previews in the managed worker of a pair and opens a gate when a run starts.
class managedPair final : public Executor {
 public:
  explicit managedPair(pyworker::ExecutorOptions opts) : exec_(std::move(opts)) {}
  base::Result<Json> Execute(const base::Context& ctx, const std::string& program, const Env& env) override {
    if (++runs_ == 2) secondStarted.Open();
    return exec_.ExecuteManaged(ctx, program, env);
  }
  base::Error Close() override { return exec_.Close(); }
  testsupport::Gate secondStarted;

 private:
  pyworker::PythonExecutor exec_;
  std::atomic<int> runs_{0};
};

class RealPreviewWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt_.error.empty()) GTEST_SKIP() << rt_.error;
    const auto& support = manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    if (::access("/usr/lib/chromium/chromium", X_OK) != 0) GTEST_SKIP() << "no Chromium on this machine";
    dir_ = pyruntime::testing::Scratch::Get().Fresh("preview");
  }
  pyworker::ExecutorOptions options() const {
    auto tmp = base::fs::Abs(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp");
    domain::PermissionProfile managed{
        .Enforcement = "managed",
        .FileSystem = {.Kind = "restricted",
                       .Entries = {{.Path = domain::SpecialOf("root"), .Access = "read"},
                                   {.Path = domain::PathOf(domain::NewHostPathURI(dir_).value()), .Access = "write"},
                                   {.Path = domain::PathOf(domain::NewHostPathURI(*tmp).value()), .Access = "write"}}},
        .Network = "restricted"};
    return {.PythonExe = rt_.exe, .RuntimeRoot = rt_.root, .Workdir = dir_, .ManagedProfile = std::move(managed)};
  }
  const pyruntime::testing::Runtime& rt_ = pyruntime::testing::TestRuntime();
  std::string dir_;
};

TEST_F(RealPreviewWorkerTest, APageRendersAndCloseCancelsTheRenderInProgress) {
  auto pair = std::make_shared<managedPair>(options());
  auto w = NewWorker([&] { return pair; });
  const ExecutorFunc exec = [w](const base::Context& c, const std::string& p, const Env& e) { return w->Run(c, p, e); };
  const std::string page = dir_ + "/page.html", stuck = dir_ + "/stuck.html";
  ASSERT_OK(base::fs::WriteFile(page, "<!doctype html><p>预览</p>"));
  // A page whose script never ends never finishes loading: its render waits until it is stopped.
  ASSERT_OK(base::fs::WriteFile(stuck, "<!doctype html><script>for (;;) {}</script>"));

  auto first = Render(base::Context::Background(), exec, page, {.Width = 320, .Height = 200}, {});
  ASSERT_OK(first);
  EXPECT_EQ(first->MimeType, "image/png");
  EXPECT_GT(first->Bytes, 0);

  auto pending = std::async(std::launch::async,
                            [&] { return Render(base::Context::Background(), exec, stuck, {.Width = 320}, {}); });
  ASSERT_TRUE(pair->secondStarted.Wait());
  EXPECT_OK(w->Close());
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Text().starts_with("渲染预览: ")) << cancelled.error().Text();
  EXPECT_EQ(w->Run(base::Context::Background(), PreviewProgram(), {}).error().Text(), "preview worker is closed");
}

}  // namespace
}  // namespace adk::sandbox::preview
