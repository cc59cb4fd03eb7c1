#include "adk/sandbox/pyruntime/own_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "adk/sandbox/pyruntime/pyruntime_testing.h"
#include "base/clock.h"
#include "base/fs.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::pyruntime {
namespace {

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : base::fs::ReadDir(dir).value_or(std::vector<base::fs::FileInfo>{})) out.push_back(e.name);
  return out;
}

size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OwnPythonRuntimeTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"own-python-"};
  std::string root_ = dir_.Join("python/runtime");
};

TEST_F(OwnPythonRuntimeTest, MakesARuntimeThatPassesThePreparationAndSeesTheSystemsPackages) {
  OwnPythonRuntime own({.Root = root_});
  EXPECT_EQ(own.Executable(), root_ + "/bin/python");
  ASSERT_OK(own.Ensure(base::Context::Background()));
  // Only the runtime and its lock file stand beside each other: no build folder is left.
  EXPECT_EQ(entriesOf(dir_.Join("python")), (std::vector<std::string>{std::string(OwnRuntimeLockName), "runtime"}));
  // Its interpreter is its own (inside the root once links are followed), so the preparation of a
  // configured runtime takes it as it is.
  auto prepared = preparePythonRuntime(base::Context::Background(), own.Executable(), own.Root());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  prepared->Lease->Release();
  // The workers' road (no site machinery, then the runtime's site-packages) sees the system's
  // packages, and so does a plain run of its python.
  const pythonRuntime& rt = prepared->Runtime;
  auto cell = testing::RunPolicy(rt, PolicyModeStatic, "import numpy;print(numpy.arange(3).sum())");
  EXPECT_EQ(cell.out, "3\n") << cell.err;
  auto plain = testing::Run(own.Executable(), {"-c", "import numpy;print(numpy.arange(3).sum())"});
  EXPECT_EQ(plain.out, "3\n") << plain.err;
  // Nothing names the build folder it was made in.
  EXPECT_EQ(base::fs::ReadFile(root_ + "/pyvenv.cfg").value_or("").find(std::string(OwnRuntimeBuildPrefix)),
            std::string::npos);
  EXPECT_EQ(base::fs::ReadFile(root_ + "/bin/activate").value_or("").find(std::string(OwnRuntimeBuildPrefix)),
            std::string::npos);
}

TEST_F(OwnPythonRuntimeTest, AMadeRuntimeIsReusedAndOneWhoseInterpreterIsGoneIsMadeAgain) {
  ASSERT_OK(OwnPythonRuntime({.Root = root_}).Ensure(base::Context::Background()));
  ASSERT_OK(base::fs::WriteFile(root_ + "/marker", "kept"));
  std::string log = testsupport::CaptureLog([&] {
    OwnPythonRuntime again({.Root = root_});
    EXPECT_OK(again.Ensure(base::Context::Background()));
  });
  EXPECT_TRUE(base::fs::Exists(root_ + "/marker")) << "a runtime that runs is used as it is";
  EXPECT_EQ(occurrences(log, "made the server's python runtime"), 0u) << log;

  // The interpreter deleted: the same object notices at its next call and makes the runtime anew.
  OwnPythonRuntime own({.Root = root_});
  ASSERT_OK(own.Ensure(base::Context::Background()));
  ASSERT_OK(base::fs::Remove(own.Executable()));
  // While the new one takes its place the folder never stands missing, for a sandbox that binds it
  // meanwhile.
  std::atomic<bool> done = false;
  std::atomic<int> missing = 0;
  std::jthread watch([&] {
    struct stat st;
    while (!done)
      if (::lstat(root_.c_str(), &st) != 0) ++missing;
  });
  log = testsupport::CaptureLog([&] { EXPECT_OK(own.Ensure(base::Context::Background())); });
  done = true;
  watch.join();
  EXPECT_EQ(missing, 0) << "the runtime's folder was missing while it was replaced";
  EXPECT_EQ(occurrences(log, "made the server's python runtime"), 1u) << log;
  EXPECT_FALSE(base::fs::Exists(root_ + "/marker"));
  EXPECT_EQ(testing::Run(own.Executable(), {"-c", "print(7)"}).out, "7\n");
  EXPECT_EQ(entriesOf(dir_.Join("python")), (std::vector<std::string>{std::string(OwnRuntimeLockName), "runtime"}));
}

// The reserved folder stands, empty and private, before the runtime is made; the runtime is then
// made in its place, and a runtime that stands is left as it is.
TEST_F(OwnPythonRuntimeTest, AReservedFolderStandsUntilTheRuntimeIsMadeInItsPlace) {
  OwnPythonRuntime own({.Root = root_});
  ASSERT_OK(own.Reserve());
  auto st = base::fs::Stat(root_);
  ASSERT_TRUE(st && st->IsDir());
  EXPECT_EQ(st->mode & 0777, 0700u);
  EXPECT_TRUE(entriesOf(root_).empty());
  ASSERT_OK(own.Ensure(base::Context::Background()));
  EXPECT_EQ(testing::Run(own.Executable(), {"-c", "print(7)"}).out, "7\n");
  EXPECT_EQ(entriesOf(dir_.Join("python")), (std::vector<std::string>{std::string(OwnRuntimeLockName), "runtime"}));

  ASSERT_OK(base::fs::WriteFile(root_ + "/marker", "kept"));
  ASSERT_OK(OwnPythonRuntime({.Root = root_}).Reserve());
  EXPECT_TRUE(base::fs::Exists(root_ + "/marker"));
  EXPECT_EQ(OwnPythonRuntime({.Root = "python/runtime"}).Reserve().Text(),
            "the server's python runtime folder \"python/runtime\" is not absolute");
}

TEST_F(OwnPythonRuntimeTest, RuntimesOfOneFolderEnsuredAtOnceMakeItOnce) {
  std::string log = testsupport::CaptureLog([&] {
    OwnPythonRuntime a({.Root = root_}), b({.Root = root_});
    base::Error ea, eb;
    std::jthread ta([&] { ea = a.Ensure(base::Context::Background()); });
    std::jthread tb([&] { eb = b.Ensure(base::Context::Background()); });
    ta.join();
    tb.join();
    EXPECT_OK(ea);
    EXPECT_OK(eb);
  });
  EXPECT_EQ(occurrences(log, "made the server's python runtime"), 1u) << log;
  EXPECT_EQ(entriesOf(dir_.Join("python")), (std::vector<std::string>{std::string(OwnRuntimeLockName), "runtime"}));
}

TEST_F(OwnPythonRuntimeTest, WhatABrokenBuildLeftIsReplaced) {
  // A killed build's folder and a runtime folder that does not run.
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("python/.runtime-build-dead/bin")));
  ASSERT_OK(base::fs::MkdirAll(root_ + "/bin"));
  ASSERT_OK(base::fs::WriteFile(root_ + "/bin/python", "#!/bin/sh\nexit 1\n", 0755));
  OwnPythonRuntime own({.Root = root_});
  ASSERT_OK(own.Ensure(base::Context::Background()));
  EXPECT_EQ(testing::Run(own.Executable(), {"-c", "print(7)"}).out, "7\n");
  EXPECT_EQ(entriesOf(dir_.Join("python")), (std::vector<std::string>{std::string(OwnRuntimeLockName), "runtime"}));
}

TEST_F(OwnPythonRuntimeTest, TheFirstInterpreterThatRunsIsTakenAndNoneThatRunsIsAClearError) {
  OwnPythonRuntime own({.Root = root_, .Interpreters = {dir_.Join("missing/python3"), "/bin/false",
                                                        testing::kSystemPython}});
  ASSERT_OK(own.Ensure(base::Context::Background()));
  EXPECT_EQ(testing::Run(own.Executable(), {"-c", "print(7)"}).out, "7\n");

  const std::string other = dir_.Join("other/runtime");
  OwnPythonRuntime none({.Root = other, .Interpreters = {dir_.Join("missing/python3"), "/bin/false"}});
  base::Error err = none.Ensure(base::Context::Background());
  EXPECT_EQ(err.Text(), "no python3 interpreter runs here (tried " + dir_.Join("missing/python3") + ", /bin/false)");
  EXPECT_EQ(entriesOf(dir_.Join("other")), std::vector<std::string>{std::string(OwnRuntimeLockName)});
}

// Many callers waiting behind a build that fails get its error, without each trying again in turn;
// once the retry time has passed the next call tries again.
TEST_F(OwnPythonRuntimeTest, AFailedBuildAnswersTheCallsBehindItUntilItsRetryTime) {
  const std::string tries = dir_.Join("tries");
  const std::string python = dir_.Join("bin/python3");
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("bin")));
  ASSERT_OK(base::fs::WriteFile(python, "#!/bin/sh\necho try >> '" + tries + "'\nexit 1\n", 0755));
  base::FakeClock clock;
  OwnPythonRuntime own(
      {.Root = root_, .Interpreters = {python}, .RetryAfter = std::chrono::seconds(30), .Clock = &clock});
  const std::string failure = "no python3 interpreter runs here (tried " + python + ")";
  std::vector<base::Error> errs(8);
  {
    std::vector<std::jthread> callers;
    for (auto& err : errs)
      callers.emplace_back([&own, &err] { err = own.Ensure(base::Context::Background()); });
  }
  for (const auto& err : errs) EXPECT_EQ(err.Text(), failure);
  EXPECT_EQ(occurrences(base::fs::ReadFile(tries).value_or(""), "try"), 1u);

  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(own.Ensure(base::Context::Background()).Text(), failure);
  EXPECT_EQ(occurrences(base::fs::ReadFile(tries).value_or(""), "try"), 1u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(own.Ensure(base::Context::Background()).Text(), failure);
  EXPECT_EQ(occurrences(base::fs::ReadFile(tries).value_or(""), "try"), 2u);
}

TEST_F(OwnPythonRuntimeTest, AnEndedContextStopsTheWait) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  OwnPythonRuntime own({.Root = root_});
  EXPECT_TRUE(base::Is(own.Ensure(ctx), base::Canceled));
  EXPECT_FALSE(base::fs::Exists(root_));
}

}  // namespace
}  // namespace adk::sandbox::pyruntime
