// The file operations over the boundary rows: every object the sandbox treats apart gets the one
// verdict the session's access map gives it, whichever operation reaches it (a read, a write the
// user approved, the stat share_file judges a path by).
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "adk/sandbox/accessmap/road_rows_testing.h"
#include "adk/sandbox/confined/helper.h"
#include "adk/sandbox/exec/fileops.h"
#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/policy/policy.h"
#include "base/context.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::exec {
namespace {

TEST(FileOpsRoads, EveryRowGetsTheMapsVerdict) {
  accessmap::testing::RoadRows rows;
  FileOps files(rows.Workspace());
  files.SetProtectedFiles(rows.Protected);
  files.SetAccessMap(rows.Map);
  for (const auto& row : rows.Rows()) {
    SCOPED_TRACE(row.Name);
    const std::string before = base::fs::ReadFile(row.Path).value_or("");
    auto read = files.ReadFileDetailed(base::Context::Background(), row.Path, std::nullopt, std::nullopt);
    if (row.Read) {
      EXPECT_EQ(read.Err, "");
      EXPECT_NE(read.Content.find(before.substr(0, before.size() - 1)), std::string::npos);
    } else {
      EXPECT_EQ(read.Err, "Read not allowed: " + row.Path);
      EXPECT_EQ(read.Content, "");
    }
    auto stat = files.StatDetailed(base::Context::Background(), row.Path);
    EXPECT_EQ(stat.Err, row.Read ? "" : "Read not allowed: " + row.Path);
    auto write = files.WriteFileDetailed(base::Context::Background(), row.Path, "changed\n", "write");
    auto append = files.WriteFileDetailed(base::Context::Background(), row.Path, "more\n", "append");
    if (row.Write) {
      EXPECT_EQ(write.Err, "");
      EXPECT_EQ(append.Err, "");
      EXPECT_EQ(base::fs::ReadFile(row.Path).value_or(""), "changed\nmore\n");
    } else {
      EXPECT_NE(write.Err, "");
      EXPECT_NE(append.Err, "");
      EXPECT_EQ(base::fs::ReadFile(row.Path).value_or(""), before) << "nothing outside changes";
    }
  }
}

// Through the session's confined helper the kernel judges, as it judges a confined command: with
// the home as the workspace, what a plant would need (a start-up folder the sandbox holds while it
// is missing) is refused in the kernel's words though the map, which sees only the home, would let
// it be made; what a confined command may write is written, /tmp being the session's own. A write
// the user approved acts on the host, where the map still keeps the held parts.
class FileOpsThroughTheSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    home = tmp.Join("home");
    for (const char* d : {"/.config", "/.local", "/.aws", "/Documents"}) ASSERT_OK(base::fs::MkdirAll(home + d));
    ASSERT_OK(base::fs::WriteFile(home + "/.aws/credentials", "aws-key\n"));
    ASSERT_OK(base::fs::WriteFile(home + "/notes.md", "notes\n"));
    ASSERT_OK(base::fs::MkdirAll(tmp.Join("confined/tmp")));
    ASSERT_OK(base::fs::MkdirAll(home + "/keys.vault"));
    ASSERT_OK(base::fs::WriteFile(home + "/keys.vault/a.txt", "vaulted\n"));
    ASSERT_OK(base::fs::WriteFile(home + "/token.vault", "token-secret\n"));
    auto made = policy::Build({.WritableRoots = {home},
                               .HiddenGlobs = {home + "/*.vault"},
                               .GlobScanMaxDepth = 1,
                               .ConfinedDir = tmp.Join("confined"),
                               .PrivateTmp = tmp.Join("confined/tmp")},
                              policy::GatherFacts({.Home = home}));
    ASSERT_OK(made);
    // The session's folders at the host's temporary roots, as the runtime makes them.
    for (const auto& dir : made->TemporaryFolders()) ASSERT_OK(base::fs::MkdirAll(dir));
    auto map = accessmap::New(
        {.FileSystem = made->Whole().FileSystem, .Cwd = home, .ReadOnly = made->ReadOnlyEverywhere()});
    ASSERT_OK(map);
    helper = std::make_shared<confined::Helper>(confined::Options{.StartHelper = confined::SandboxStart(made->Whole(), home)});
    files.SetAccessMap(*map);
    files.SetConfined(helper);
  }
  void TearDown() override {
    if (helper) {
      EXPECT_OK(helper->Close());
    }
  }

  const manager::testing::BwrapSupport& support = manager::testing::ProbeBwrap();
  testsupport::TempDir tmp;
  std::string home;
  std::shared_ptr<confined::Helper> helper;
  FileOps files{tmp.Join("home")};
  const base::Context ctx = base::Context::Background();
};

TEST_F(FileOpsThroughTheSandbox, APlantTheHostWouldRunIsRefusedInTheKernelsWords) {
  const std::vector<std::string> plants = {".config/git/config", ".config/systemd/user/x.service",
                                           ".local/lib/python3.11/site-packages/x.pth", ".config/autostart/x.desktop"};
  for (const auto& p : plants) {
    SCOPED_TRACE(p);
    const std::string path = home + "/" + p;
    EXPECT_EQ(files.WriteFileDetailed(ctx, path, "planted\n", "write").Err,
              "Write not allowed: " + path + ": read-only file system");
    EXPECT_EQ(files.WriteFileDetailed(ctx, path, "planted\n", "append").Err,
              "Write not allowed: " + path + ": read-only file system");
  }
  EXPECT_EQ(files.ReadFileDetailed(ctx, home + "/.aws/credentials", std::nullopt, std::nullopt).Err,
            "Read not allowed: " + home + "/.aws/credentials");
  EXPECT_OK(helper->Close());
  // Nothing of them is on the disk once the sandbox that held the folders ended.
  for (const char* gone : {".config/git", ".config/systemd", ".local/lib", ".config/autostart"})
    EXPECT_FALSE(base::fs::Exists(home + "/" + gone)) << gone;
}

TEST_F(FileOpsThroughTheSandbox, WhatTheSandboxMayWriteIsWrittenReadAndEdited) {
  EXPECT_EQ(files.WriteFileDetailed(ctx, "notes.md", "more\n", "append").Err, "");
  EXPECT_EQ(files.WriteFileDetailed(ctx, "new/deep/a.md", "a\n", "write").Err, "");
  auto edit = files.EditFileDetailed(ctx, "notes.md", {{.Find = "more", .Replace = "less"}});
  EXPECT_EQ(edit.Err, "");
  EXPECT_EQ(edit.ChangesMade, 1);
  EXPECT_EQ(base::fs::ReadFile(home + "/notes.md").value_or(""), "notes\nless\n");
  EXPECT_EQ(base::fs::ReadFile(home + "/new/deep/a.md").value_or(""), "a\n");
  auto read = files.ReadFileDetailed(ctx, "notes.md", std::nullopt, std::nullopt);
  EXPECT_EQ(read.Err, "");
  EXPECT_EQ(read.Content, "notes\nless\n");
  // /tmp is the session's own.
  const std::string name = "quillo-roads-" + std::to_string(::getpid()) + ".txt";
  EXPECT_EQ(files.WriteFileDetailed(ctx, "/tmp/" + name, "mine\n", "write").Err, "");
  EXPECT_EQ(base::fs::ReadFile(tmp.Join("confined/tmp/" + name)).value_or(""), "mine\n");
  EXPECT_FALSE(base::fs::Exists("/tmp/" + name));
}

// A listing and a stat look as a confined ls does: a deny glob's matches, which the access map
// knows nothing of, are refused (a folder the sandbox shows empty and closed, a file it shows as the
// null device) and listed as the sandbox shows them, not as they lie on the host.
TEST_F(FileOpsThroughTheSandbox, AListingAndAStatSeeWhatTheSandboxSees) {
  auto refusal = [this](const std::string& path) {
    auto listed = files.ListDirDetailed(ctx, path, {});
    return listed ? std::string("(listed)") : listed.error().Text();
  };
  EXPECT_EQ(refusal("keys.vault"), "Read not allowed: keys.vault");
  EXPECT_EQ(files.StatDetailed(ctx, "keys.vault/a.txt").Err, "Read not allowed: keys.vault/a.txt");
  EXPECT_EQ(files.StatDetailed(ctx, "token.vault").Err, "Read not allowed: token.vault");
  auto listed = files.ListDirDetailed(ctx, "", {});
  ASSERT_OK(listed);
  std::map<std::string, DirEntry> byName;
  for (const auto& e : *listed) byName[e.Name] = e;
  ASSERT_TRUE(byName.contains("token.vault") && byName.contains("notes.md"));
  EXPECT_EQ(byName["token.vault"].Size, 0) << "the sandbox's stand-in, not the file";
  EXPECT_EQ(byName["notes.md"].Size, 6);
  auto notes = files.StatDetailed(ctx, "notes.md");
  EXPECT_EQ(notes.Err, "");
  EXPECT_TRUE(notes.Exists);
  EXPECT_EQ(notes.Size, 6);
  EXPECT_FALSE(files.StatDetailed(ctx, "none.md").Exists);
  EXPECT_EQ(refusal("none"), "directory not found: none");
  EXPECT_EQ(refusal("notes.md"), "not a directory: notes.md");
  EXPECT_NE(helper->PID(), 0) << "the helper looked";
}

// A listing judges the folder the sandbox opened, by what it is and by the name the kernel gives
// it there, never the name opened again on the host: what the sandbox shows in a hidden folder's
// place (its own /dev) is refused however the path reaches it, a link included, so a folder that a
// confined command swaps for such a link before the helper opens it is refused too, and what it
// leads to elsewhere is judged as that.
TEST_F(FileOpsThroughTheSandbox, AListingJudgesTheFolderTheSandboxOpened) {
  ASSERT_EQ(::symlink("/dev", (home + "/Documents/devices").c_str()), 0);
  ASSERT_EQ(::symlink((home + "/keys.vault").c_str(), (home + "/Documents/vault").c_str()), 0);
  ASSERT_OK(base::fs::MkdirAll(home + "/Documents/plain"));
  ASSERT_EQ(::symlink((home + "/Documents/plain").c_str(), (home + "/Documents/alias").c_str()), 0);
  struct {
    std::string path, want;
  } cases[] = {
      {"/dev", "Read not allowed: /dev"},
      {"Documents/devices", "Read not allowed: Documents/devices"},
      {"Documents/vault", "Read not allowed: Documents/vault"},
      {"Documents/alias", "(listed)"},
      {"/tmp", "(listed)"},
  };
  for (const auto& c : cases) {
    auto listed = files.ListDirDetailed(ctx, c.path, {});
    EXPECT_EQ(listed ? std::string("(listed)") : listed.error().Text(), c.want) << c.path;
  }
}

TEST_F(FileOpsThroughTheSandbox, AnApprovedWriteActsOnTheHostButNeverInAHeldPart) {
  const accessmap::HostViewScope approved(true);
  EXPECT_EQ(files.WriteFileDetailed(ctx, home + "/Documents/report.md", "report\n", "write").Err, "");
  EXPECT_EQ(base::fs::ReadFile(home + "/Documents/report.md").value_or(""), "report\n");
  EXPECT_EQ(files.WriteFileDetailed(ctx, home + "/.config/git/config", "planted\n", "write").Err,
            "Write not allowed: " + home + "/.config/git/config");
  EXPECT_FALSE(base::fs::Exists(home + "/.config/git")) << "the folder it would have made stays unmade";
  EXPECT_EQ(helper->PID(), 0) << "the host's view asks nothing of the helper";
}

}  // namespace
}  // namespace adk::sandbox::exec
