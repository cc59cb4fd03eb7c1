// Whole-program test of scripts/try, the README's conversation without an account: the script, over
// the built quillo and quillo-test-backend, prints the conversation line by line, and in it the bash
// command's output, the Python cell's output and the model's answer; the log it leaves holds what
// the README says it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "tests/e2e/child_process.h"
#include "testsupport/pattern.h"
#include "testsupport/temp_dir.h"

namespace tests::e2e {
namespace {

TEST(TryScriptE2ETest, TheConversationShowsTheCommandTheCellAndTheAnswer) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  testsupport::TempDir dir("quillo-try-e2e-");
  // The programs of this build, and a folder of the test's own for what the conversation leaves.
  ChildProcess script(std::string(QUILLO_TEST_SOURCE_DIR) + "/scripts/try", {},
                      {{"QUILLO_TRY_BIN", base::fs::Dir(BinaryPath("quillo"))}, {"QUILLO_TRY_DIR", dir.Join("try")}});
  ASSERT_TRUE(script.Started());
  script.CloseStdin();
  const ChildResult done = script.Wait(std::chrono::seconds(300));
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;

  // The two settings it points quillo at, the lines either way, and what the turn did.
  const std::vector<std::string> lines = Lines(done.out);
  auto has = [&](const std::string& prefix, const std::string& part) {
    for (const auto& l : lines)
      if (l.starts_with(prefix) && l.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("#   runtime_api.base_url  http://127.0.0.1:", "")) << done.out;
  EXPECT_TRUE(has("#   llm.backend.endpoint  http://127.0.0.1:", "/api/public/v1/agent-runtime/chat/completions"))
      << done.out;
  EXPECT_TRUE(has("> ", R"("method":"run/start")")) << done.out;
  EXPECT_TRUE(has("< ", R"("full_content":{"output":"hello from bash","exit_code":0)")) << done.out;
  EXPECT_TRUE(has("< ", R"("output":"45\n"})")) << done.out;
  EXPECT_TRUE(has("< ", R"("method":"run.end")")) << done.out;
  EXPECT_TRUE(has("# The bash command printed:  hello from bash", "")) << done.out;
  EXPECT_TRUE(has("# The Python cell printed:   45", "")) << done.out;
  EXPECT_TRUE(has("# The model answered:        bash printed \"hello from bash\"", "range(10): 45.")) << done.out;
  // Its configuration names the backend's two addresses as a reader would set them.
  auto cfg = base::fs::ReadFile(dir.Join("try/config.json"));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_NE(cfg->find(R"("runtime_api":{"base_url":"http://127.0.0.1:)"), std::string::npos) << *cfg;
  EXPECT_NE(cfg->find(R"("llm":{"backend":{"endpoint":"http://127.0.0.1:)"), std::string::npos) << *cfg;

  // Its log holds the warnings the README names for it, each in the README's words: the four every
  // conversation of it leaves, and the two of an upload cut short by the end (the history is
  // uploaded as the turn ends, and the backend's answer is one the upload reads).
  auto readme = base::fs::ReadFile(std::string(QUILLO_TEST_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.has_value());
  std::replace(readme->begin(), readme->end(), '\n', ' ');  // its lines are filled
  const std::set<std::string> always = {"unsupported billing client type",
                                        "memory orchestration was not admitted",
                                        "trigger session title generation failed", "DW batch report failed"};
  const std::set<std::string> cutShort = {"rollout: async flush terminal group failed",
                                          "rollout group chunk upload failed"};
  EXPECT_NE(readme->find("`scripts/try`'s log holds four."), std::string::npos);
  for (const auto& w : always) EXPECT_NE(readme->find("\"" + w + "\""), std::string::npos) << w;
  for (const auto& w : cutShort) EXPECT_NE(readme->find("\"" + w + "\""), std::string::npos) << w;
  const std::string logDir = dir.Join("try/logs/app-server");
  auto logs = base::fs::ReadDir(logDir);
  ASSERT_TRUE(logs.has_value() && logs->size() == 1) << logDir;
  auto log = base::fs::ReadFile(base::fs::Join({logDir, (*logs)[0].name}));
  ASSERT_TRUE(log.has_value());
  std::set<std::string> warned;
  for (const auto& found : testsupport::FindAll(*log, R"re(level=warning msg="([^"]*)")re"))
    warned.insert(found[0]);
  for (const auto& w : always) EXPECT_TRUE(warned.contains(w)) << w << "\n" << *log;
  for (const auto& w : warned) EXPECT_TRUE(always.contains(w) || cutShort.contains(w)) << w << "\n" << *log;
  EXPECT_EQ(log->find("decode UploadGroupToChunkResp"), std::string::npos) << *log;
}

}  // namespace
}  // namespace tests::e2e
