#include "helpers/permission-probe/linux/file_permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/clock.h"
#include "base/fs.h"
#include "helpers/permission-probe/probe.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace helpers::permission_probe::linux {
namespace {

mode_t permissionBits(const std::string& path) {
  auto info = base::fs::Stat(path);
  return info ? (info->mode & 0777) : 0;
}

std::string askProbe(Permissions& system, Action action, Permission permission) {
  return std::string(
      StateText(Answer(system, base::RealClock(), {.action = action, .permission = permission})));
}

TEST(LinuxPermissionFile, AMissingFileIsUndecidedAndARequestGrantsPrivately) {
  testsupport::TempDir dir("probe-");
  const std::string path = dir.Join("config/permission-probe/permissions.json");
  auto system = NewFilePermissions(path);
  EXPECT_EQ(askProbe(*system, Action::Status, Permission::Calendar), "not-determined");
  EXPECT_EQ(askProbe(*system, Action::Status, Permission::Notes), "target-not-running");
  EXPECT_FALSE(base::fs::Exists(path));

  EXPECT_EQ(askProbe(*system, Action::Request, Permission::Calendar), "granted");
  auto text = base::fs::ReadFile(path);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "{\"apple_calendar\":\"granted\"}\n");
  EXPECT_EQ(permissionBits(path), 0600u);
  EXPECT_EQ(permissionBits(base::fs::Dir(path)), 0700u);
  EXPECT_EQ(askProbe(*system, Action::Status, Permission::Reminders), "not-determined");
}

TEST(LinuxPermissionFile, ADecidedStateStaysAndEveryStateReadsBack) {
  testsupport::TempDir dir("probe-");
  const std::string path = dir.Join("permissions.json");
  ASSERT_OK(base::fs::WriteFile(path, R"({"apple_calendar":"limited","apple_reminders":"denied"})"));
  auto system = NewFilePermissions(path);
  EXPECT_EQ(askProbe(*system, Action::Status, Permission::Calendar), "limited");
  EXPECT_EQ(askProbe(*system, Action::Request, Permission::Reminders), "denied");
  EXPECT_EQ(*base::fs::ReadFile(path), R"({"apple_calendar":"limited","apple_reminders":"denied"})");

  // Reminders know no write-only access, and a text that is no state is unknown.
  ASSERT_OK(base::fs::WriteFile(path, R"({"apple_calendar":"sometimes","apple_reminders":"limited"})"));
  EXPECT_EQ(askProbe(*system, Action::Status, Permission::Calendar), "unknown");
  EXPECT_EQ(askProbe(*system, Action::Status, Permission::Reminders), "unknown");
}

TEST(LinuxPermissionFile, AnUnreadableFileIsUnknownAndLeftAsItIs) {
  testsupport::TempDir dir("probe-");
  const std::string path = dir.Join("permissions.json");
  const std::string broken = R"({"apple_calendar":"granted",)";
  ASSERT_OK(base::fs::WriteFile(path, broken));
  auto system = NewFilePermissions(path);
  EXPECT_EQ(askProbe(*system, Action::Status, Permission::Calendar), "unknown");
  EXPECT_EQ(askProbe(*system, Action::Request, Permission::Reminders), "unknown");
  EXPECT_EQ(*base::fs::ReadFile(path), broken);
}

TEST(LinuxPermissionFile, NotesRunsWhenTheFileSaysSoAndCannotBeStarted) {
  testsupport::TempDir dir("probe-");
  const std::string path = dir.Join("permissions.json");
  auto system = NewFilePermissions(path);
  EXPECT_EQ(askProbe(*system, Action::Verify, Permission::Notes), "unavailable");
  EXPECT_EQ(askProbe(*system, Action::Request, Permission::Notes), "unavailable");

  ASSERT_OK(base::fs::WriteFile(path, R"({"notes_running":true})"));
  EXPECT_EQ(askProbe(*system, Action::Status, Permission::Notes), "not-determined");
  EXPECT_EQ(askProbe(*system, Action::Verify, Permission::Notes), "not-determined");
  EXPECT_EQ(askProbe(*system, Action::Request, Permission::Notes), "granted");
  EXPECT_EQ(*base::fs::ReadFile(path), "{\"apple_notes\":\"granted\",\"notes_running\":true}\n");

  ASSERT_OK(base::fs::WriteFile(path, R"({"apple_notes":"denied","notes_running":true})"));
  EXPECT_EQ(askProbe(*system, Action::Request, Permission::Notes), "denied");
}

TEST(LinuxPermissionFile, TheFileLivesInTheUsersConfigurationFolder) {
  testsupport::ScopedEnvSet env;
  env.Set("HOME", "/home/someone");
  env.Set("XDG_CONFIG_HOME", "/tmp/xdg");
  EXPECT_EQ(DefaultFilePath(), "/tmp/xdg/permission-probe/permissions.json");
  env.Set("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
  EXPECT_EQ(DefaultFilePath(), "/home/someone/.config/permission-probe/permissions.json");
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(DefaultFilePath(), "/home/someone/.config/permission-probe/permissions.json");
}

}  // namespace
}  // namespace helpers::permission_probe::linux
