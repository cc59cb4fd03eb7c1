// Whole-program tests of the allocator tuning the server starts with: it starts itself again, once,
// with glibc's tunables set (its own added to the user's, unless the user chose the per-thread
// caches' size), and gives the environment back as the user had it, so that what it runs never
// sees its own setting.
#include <cstdlib>
#include <optional>

#include "tests/e2e/runner_host_test_support.h"

namespace tests::e2e {
namespace {

struct tuningCase {
  const char* name;
  std::optional<std::string> user;  // GLIBC_TUNABLES as the server is started with it; none: unset
  std::string mark;                 // what the server's second start was told of the user's setting
  std::string seen;                 // what a command the server runs sees of it and of the mark
};

class AllocatorTuningE2ETest : public RunnerHostTest, public ::testing::WithParamInterface<tuningCase> {
 protected:
  void SetUp() override {
    RunnerHostTest::SetUp();
    if (GetParam().user) {
      env_["GLIBC_TUNABLES"] = *GetParam().user;
    } else {
      ::unsetenv("GLIBC_TUNABLES");  // the server inherits this process's environment
    }
  }
};

// startedWith is the variable name in the environment pid's running image was started with;
// "absent" when it holds none.
std::string startedWith(pid_t pid, std::string_view name) {
  auto environ = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!environ) return "unreadable";
  std::string_view rest = *environ;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(name) && entry.substr(name.size()).starts_with('='))
      return std::string(entry.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "absent";
}

TEST_P(AllocatorTuningE2ETest, TheServerRunsTunedAndWhatItRunsSeesTheUsersSetting) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  // The running image is the second start, told the user's setting ("=" and it, or "-" for none),
  // unless the user chose the caches' size.
  EXPECT_EQ(startedWith(child->Pid(), "QUILLO_ALLOCATOR_TUNED"), GetParam().mark);
  json out = host(*child, 3, sid, "bash_exec",
                  {{"command", R"(echo "[${GLIBC_TUNABLES-unset}] [${QUILLO_ALLOCATOR_TUNED-unset}]")"}});
  EXPECT_EQ(out.value("output", ""), GetParam().seen) << out;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A bundle that starts its programs through the dynamic loader (`ld.so quillo --stdin ...`) makes
// /proc/self/exe the loader: starting that again would hand the loader the server's arguments. Such
// a server starts once, untuned, and serves.
class AllocatorTuningThroughALoaderE2ETest : public RunnerHostTest {};

TEST_F(AllocatorTuningThroughALoaderE2ETest, AServerStartedThroughTheDynamicLoaderStartsOnceAndServes) {
  std::string loader;
  for (const char* l : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"})
    if (base::fs::Exists(l)) loader = l;
  if (loader.empty()) GTEST_SKIP() << "no dynamic loader of a known name";
  ::unsetenv("GLIBC_TUNABLES");
  std::vector<std::string> args = RunnerHostTest::args();
  args.insert(args.begin(), BinaryPath(program_));
  auto child = std::make_unique<ChildProcess>(loader, args, env_, cwd_);
  ASSERT_TRUE(child->Started());
  child->WriteStdin(std::string(kInitializeWithBashApproval) + "\n");
  ASSERT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout() << child->Stderr();
  child->WriteStdin(std::string(kInitialized) + "\n");
  const std::string sid = session(*child, 2);
  EXPECT_EQ(startedWith(child->Pid(), "QUILLO_ALLOCATOR_TUNED"), "absent");
  json out = host(*child, 3, sid, "bash_exec", {{"command", "echo served"}});
  EXPECT_EQ(out.value("output", ""), "served") << out;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Users, AllocatorTuningE2ETest,
                         ::testing::Values(tuningCase{"none", std::nullopt, "-", "[unset] [unset]"},
                                           tuningCase{"empty", "", "=", "[] [unset]"},
                                           tuningCase{"another", "glibc.malloc.trim_threshold=262144",
                                                      "=glibc.malloc.trim_threshold=262144",
                                                      "[glibc.malloc.trim_threshold=262144] [unset]"},
                                           tuningCase{"caches", "glibc.malloc.tcache_count=2", "absent",
                                                      "[glibc.malloc.tcache_count=2] [unset]"}),
                         [](const ::testing::TestParamInfo<tuningCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace tests::e2e
