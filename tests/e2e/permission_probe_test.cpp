// Whole-program tests of permission-probe, whose states on Linux live in a private file under the
// user's configuration folder (a temporary directory here).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace tests::e2e {
namespace {

class PermissionProbeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(base::fs::MkdirAll(dir_.Join("home"))); }

  ChildResult probe(const std::vector<std::string>& args) {
    ChildProcess child(BinaryPath("permission-probe"), args,
                       {{"HOME", dir_.Join("home")}, {"XDG_CONFIG_HOME", dir_.Join("config")}});
    EXPECT_TRUE(child.Started());
    return child.Wait();
  }
  std::string state(const std::vector<std::string>& args) {
    const ChildResult got = probe(args);
    EXPECT_EQ(got.exitCode, 0) << ::testing::PrintToString(args) << got.err;
    EXPECT_EQ(got.err, "");
    return got.out;
  }
  std::string statesFile() const { return dir_.Join("config/permission-probe/permissions.json"); }

  testsupport::TempDir dir_{"permission-e2e-"};
};

TEST_F(PermissionProbeE2ETest, WrongCommandLinesPrintTheUsageAndEndWith64) {
  const std::vector<std::vector<std::string>> cases{
      {},
      {"verify", "apple_calendar"},
      {"status", "apple_calendar", "again"},
      {"status", "apple_contacts"},
      {"ask", "apple_notes"},
  };
  for (const auto& args : cases) {
    const ChildResult got = probe(args);
    EXPECT_TRUE(got.exited) << ::testing::PrintToString(args);
    EXPECT_EQ(got.exitCode, 64) << ::testing::PrintToString(args);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Usage: permission-probe <status|request|verify> <permission-id>\n");
  }
}

TEST_F(PermissionProbeE2ETest, NotesThatDoNotRunAreReportedAndCannotBeStarted) {
  EXPECT_EQ(state({"status", "apple_notes"}), "{\"state\":\"target-not-running\"}\n");
  EXPECT_EQ(state({"verify", "apple_notes"}), "{\"state\":\"unavailable\"}\n");
  EXPECT_EQ(state({"request", "apple_notes"}), "{\"state\":\"unavailable\"}\n");
  EXPECT_FALSE(base::fs::Exists(statesFile()));
}

TEST_F(PermissionProbeE2ETest, ARequestIsGrantedAndKeptInAPrivateFile) {
  EXPECT_EQ(state({"status", "apple_calendar"}), "{\"state\":\"not-determined\"}\n");
  EXPECT_EQ(state({"request", "apple_calendar"}), "{\"state\":\"granted\"}\n");
  auto text = base::fs::ReadFile(statesFile());
  ASSERT_OK(text);
  EXPECT_EQ(*text, "{\"apple_calendar\":\"granted\"}\n");
  auto info = base::fs::Stat(statesFile());
  ASSERT_OK(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_EQ(state({"status", "apple_calendar"}), "{\"state\":\"granted\"}\n");
  EXPECT_EQ(state({"status", "apple_reminders"}), "{\"state\":\"not-determined\"}\n");
}

TEST_F(PermissionProbeE2ETest, TheFileDecidesStatesAndWhetherNotesRuns) {
  ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(statesFile())));
  ASSERT_OK(base::fs::WriteFile(
      statesFile(), R"({"apple_calendar":"limited","apple_reminders":"limited","notes_running":true})"));
  EXPECT_EQ(state({"status", "apple_calendar"}), "{\"state\":\"limited\"}\n");
  EXPECT_EQ(state({"status", "apple_reminders"}), "{\"state\":\"unknown\"}\n");
  EXPECT_EQ(state({"status", "apple_notes"}), "{\"state\":\"not-determined\"}\n");
  EXPECT_EQ(state({"request", "apple_notes"}), "{\"state\":\"granted\"}\n");
  EXPECT_EQ(state({"verify", "apple_notes"}), "{\"state\":\"granted\"}\n");
}

}  // namespace
}  // namespace tests::e2e
