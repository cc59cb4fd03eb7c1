// Whole-program test of the prompt templates quillo parses at start-up: a set whose start-up
// template does not parse stops the program before it serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

using ::testing::HasSubstr;

class PromptTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-e2e-prompt");
    ASSERT_OK(dir);
    home_ = *dir;
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  ChildResult Run(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess child(BinaryPath(program), args, {{"HOME", home_}});
    EXPECT_TRUE(child.Started()) << BinaryPath(program);
    child.WriteStdin(std::string(kInitialize) + "\n");
    child.CloseStdin();
    return child.Wait();
  }

  std::string home_;
};

TEST_F(PromptTemplatesTest, ABrokenStartupTemplateStopsTheProgram) {
  ChildResult broken = Run("quillo_broken_templates", {"--stdin"});
  ASSERT_TRUE(broken.exited) << broken.err;
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_THAT(broken.err, HasSubstr("parse template"));
  EXPECT_THAT(broken.err, HasSubstr("messages/task_subagent.tmpl"));
  EXPECT_EQ(broken.out, "");  // it never answered initialize

  // The shipped set parses: the same input is answered.
  ChildResult shipped = Run("quillo", {"--stdin"});
  ASSERT_TRUE(shipped.exited) << shipped.err;
  EXPECT_EQ(shipped.exitCode, 0) << shipped.err;
  EXPECT_THAT(shipped.out, HasSubstr("\"id\":1"));
}

}  // namespace
}  // namespace tests::e2e
