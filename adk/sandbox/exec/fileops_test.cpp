#include "adk/sandbox/exec/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "adk/sandbox/domain/shared_profile.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::exec {
namespace {

std::string slurp(const std::string& p) { return base::fs::ReadFile(p).value_or("<missing>"); }

class FileOpsTest : public ::testing::Test {
 protected:
  testsupport::TempDir ws_;
  FileOps ops_{ws_.path()};
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(FileOpsTest, WriteModesAndCounts) {
  auto w = ops_.WriteFileDetailed(ctx_, "sub/a.txt", "ab\n", "");
  EXPECT_EQ(w.Err, "");
  EXPECT_EQ(w.Path, ws_.Join("sub/a.txt"));
  auto a = ops_.WriteFileDetailed(ctx_, "sub/a.txt", "x", "append");
  EXPECT_EQ(a.Err, "");
  EXPECT_EQ(slurp(ws_.Join("sub/a.txt")), "ab\nx");
  EXPECT_EQ(a.TotalChars, 4);
  EXPECT_EQ(a.TotalLines, 2);

  auto empty = ops_.WriteFileDetailed(ctx_, "new.txt", "", "write");
  EXPECT_EQ(empty.Err, "");
  EXPECT_EQ(empty.TotalChars, 0);
  EXPECT_EQ(empty.TotalLines, 1);
  EXPECT_EQ(slurp(ws_.Join("new.txt")), "");
  struct stat st {};
  ASSERT_EQ(::stat(ws_.Join("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto bad = ops_.WriteFileDetailed(ctx_, "b.txt", "x", "Write");
  EXPECT_EQ(bad.Err, "Invalid mode: Write. Must be 'write' or 'append'");
  EXPECT_EQ(bad.Path, ws_.Join("b.txt"));
  EXPECT_FALSE(base::fs::Exists(ws_.Join("b.txt")));
}

TEST_F(FileOpsTest, WriteRefusesMediaAndBinaryExtensions) {
  struct Case {
    std::string path, err;
  };
  for (const Case& c : std::vector<Case>{{"a.PNG", "Unsupported file type: .png"},
                                         {"b.zip", "Unsupported file type: .zip"},
                                         {"c.mp3", "Unsupported file type: .mp3"},
                                         {"Makefile", ""},
                                         {"dir.old/notes", ""}}) {
    auto r = ops_.WriteFileDetailed(ctx_, c.path, "all:\n", "write");
    EXPECT_EQ(r.Err, c.err) << c.path;
    EXPECT_EQ(base::fs::Exists(ws_.Join(c.path)), c.err.empty()) << c.path;
  }
}

TEST_F(FileOpsTest, AReplacementKeepsPermissionsAndWritesThroughALink) {
  testsupport::TempDir other;
  ASSERT_OK(base::fs::WriteFile(other.Join("real.txt"), "old", 0600));
  ASSERT_OK(base::fs::Symlink(other.Join("real.txt"), ws_.Join("link.txt")));
  auto w = ops_.WriteFileDetailed(ctx_, "link.txt", "new", "write");
  EXPECT_EQ(w.Err, "");
  EXPECT_EQ(slurp(other.Join("real.txt")), "new");
  auto li = base::fs::Lstat(ws_.Join("link.txt"));
  ASSERT_OK(li);
  EXPECT_TRUE(li->IsSymlink());
  auto e = ops_.EditFileDetailed(ctx_, "link.txt", {{.Find = "new", .Replace = "newer"}});
  EXPECT_EQ(e.Err, "");
  EXPECT_EQ(slurp(other.Join("real.txt")), "newer");
  struct stat st {};
  ASSERT_EQ(::stat(other.Join("real.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With the session's access map a write judges where it lands: a link made by a confined command
// leads a write only where the sandbox could write itself; the read-only and hidden parts and the
// protected files are never written, by any name; a file outside the roots named as it is (as an
// approved write names it) is written.
TEST_F(FileOpsTest, AWriteLandsOnlyWhereTheAccessMapAllows) {
  testsupport::TempDir home, data;
  ASSERT_OK(base::fs::WriteFile(home.Join(".profile"), "PROFILE"));
  ASSERT_OK(base::fs::WriteFile(home.Join("cred.json"), "CRED"));
  ASSERT_OK(base::fs::MkdirAll(ws_.Join("runtime")));
  ASSERT_OK(base::fs::WriteFile(ws_.Join("runtime/python"), "RUNTIME"));
  ASSERT_OK(base::fs::MkdirAll(data.Join("accounts")));
  ASSERT_OK(base::fs::WriteFile(ws_.Join("mine.txt"), "mine"));
  ASSERT_OK(base::fs::Symlink(home.Join(".profile"), ws_.Join("notes.md")));
  ASSERT_OK(base::fs::Symlink(home.path(), ws_.Join("home")));
  ASSERT_OK(base::fs::Symlink("mine.txt", ws_.Join("inside.md")));
  ASSERT_EQ(::link(home.Join("cred.json").c_str(), ws_.Join("cred-hard.txt").c_str()), 0);
  domain::FileSystemSandboxPolicy fs{.Kind = std::string(domain::KindRestricted)};
  fs.Entries = {{.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "read"}};
  for (auto [path, access] : {std::pair{ws_.path(), "write"}, std::pair{ws_.Join("runtime"), "read"},
                              std::pair{data.Join("accounts"), "deny"}}) {
    auto e = domain::PathEntries({path}, access, "path");
    ASSERT_OK(e);
    fs.Entries.insert(fs.Entries.end(), e->begin(), e->end());
  }
  auto map = accessmap::New({.FileSystem = fs, .Cwd = ws_.path(),
                             .Protected = protectedfiles::New({.Files = {home.Join("cred.json")}})});
  ASSERT_OK(map);
  ops_.SetAccessMap(*map);
  ops_.SetProtectedFiles(protectedfiles::New({.Files = {home.Join("cred.json")}}));
  struct {
    std::string path, mode, err;
  } cases[] = {
      {"notes.md", "write", "Write not allowed: notes.md leads through a symbolic link to " + home.Join(".profile")},
      {"notes.md", "append", "Write not allowed: notes.md leads through a symbolic link to " + home.Join(".profile")},
      {"home/.profile", "write", "Write not allowed: home/.profile leads through a symbolic link to " + home.Join(".profile")},
      {"runtime/python", "write", "Write not allowed: runtime/python"},
      {"runtime/new/x.txt", "write", "Write not allowed: runtime/new/x.txt"},
      {data.Join("accounts/a/rollout.jsonl"), "append", "Write not allowed: " + data.Join("accounts/a/rollout.jsonl")},
      {"cred-hard.txt", "write", "Write not allowed: cred-hard.txt"},
      {"cred-hard.txt", "append", "Write not allowed: cred-hard.txt"},
      {home.Join("cred.json"), "append", "Write not allowed: " + home.Join("cred.json")},
      {"inside.md", "append", ""},
      {home.Join("approved.txt"), "write", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    EXPECT_EQ(ops_.WriteFileDetailed(ctx_, c.path, "X", c.mode).Err, c.err);
  }
  EXPECT_EQ(ops_.EditFileDetailed(ctx_, "notes.md", {{.Find = "PROFILE", .Replace = "X"}}).Err,
            "Write not allowed: notes.md leads through a symbolic link to " + home.Join(".profile"));
  EXPECT_EQ(ops_.EditFileDetailed(ctx_, "cred-hard.txt", {{.Find = "CRED", .Replace = "X"}}).Err,
            "Read not allowed: cred-hard.txt");
  EXPECT_EQ(slurp(home.Join(".profile")), "PROFILE");
  EXPECT_EQ(slurp(home.Join("cred.json")), "CRED");
  EXPECT_EQ(slurp(ws_.Join("runtime/python")), "RUNTIME");
  EXPECT_FALSE(base::fs::Exists(ws_.Join("runtime/new")));
  EXPECT_FALSE(base::fs::Exists(data.Join("accounts/a")));
  EXPECT_EQ(slurp(ws_.Join("mine.txt")), "mineX");
  EXPECT_EQ(slurp(home.Join("approved.txt")), "X");
}

TEST_F(FileOpsTest, AFailedStepOfAReplacementLeavesTheOldFileWhole) {
  for (std::string step : {"create", "write", "sync", "chmod", "close", "rename"}) {
    SCOPED_TRACE(step);
    ASSERT_OK(base::fs::WriteFile(ws_.Join("f.txt"), "original\n"));
    ops_.SetReplaceStepForTest([step](std::string_view s) { return s == step ? ENOSPC : 0; });
    auto w = ops_.WriteFileDetailed(ctx_, "f.txt", "replacement", "write");
    EXPECT_NE(w.Err.find("no space left on device"), std::string::npos) << w.Err;
    EXPECT_EQ(w.TotalChars, 0);
    auto e = ops_.EditFileDetailed(ctx_, "f.txt", {{.Find = "original", .Replace = "edited"}});
    EXPECT_NE(e.Err.find("no space left on device"), std::string::npos) << e.Err;
    EXPECT_TRUE(e.EditDetails.empty());
    EXPECT_EQ(slurp(ws_.Join("f.txt")), "original\n");
    auto names = base::fs::ReadDir(ws_.path());
    ASSERT_OK(names);
    EXPECT_EQ(names->size(), 1u) << "no temporary file is left behind";
  }
}

TEST_F(FileOpsTest, EditsApplyInOrderAndReportEachOne) {
  ASSERT_OK(base::fs::WriteFile(ws_.Join("a.txt"), "one two one\n"));
  const std::string longFind(40, 'z');
  auto r = ops_.EditFileDetailed(ctx_, "a.txt", {{.Find = "one", .Replace = "1", .All = true},
                                           {.Find = "1 two", .Replace = "x\ny"},
                                           {.Find = ""},
                                           {.Find = longFind}});
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(slurp(ws_.Join("a.txt")), "x\ny 1\n");
  EXPECT_EQ(r.ChangesMade, 3);
  EXPECT_EQ(r.LineCount, 3);
  EXPECT_EQ(r.LineDelta, 1);
  EXPECT_EQ(r.CharCount, 6);
  EXPECT_EQ(r.CharDelta, -6);
  ASSERT_EQ(r.EditDetails.size(), 4u);
  EXPECT_EQ(r.EditDetails[0].Summary, "Replaced 2 occurrence(s) of 'one'");
  EXPECT_EQ(r.EditDetails[0].Count, 2);
  EXPECT_EQ(r.EditDetails[1].Summary, "Replaced 1 occurrence(s) of '1 two'");
  EXPECT_EQ(r.EditDetails[2].Status, "not_found");
  EXPECT_EQ(r.EditDetails[2].Summary, "Skipped (empty find text)");
  EXPECT_EQ(r.EditDetails[3].Summary, "'" + std::string(30, 'z') + "' not found");
  EXPECT_EQ(r.EditDetails[3].Index, 4);
}

TEST_F(FileOpsTest, EditsCountBytesAndCutSummariesAtACharacter) {
  ASSERT_OK(base::fs::WriteFile(ws_.Join("u.txt"), "é-é"));
  auto r = ops_.EditFileDetailed(ctx_, "u.txt", {{.Find = "é", .Replace = "e", .All = true}});
  EXPECT_EQ(r.CharDelta, -2);
  EXPECT_EQ(slurp(ws_.Join("u.txt")), "e-e");
  // 29 ASCII bytes and a two-byte character: the 30-byte cut would split it.
  const std::string find = std::string(29, 'a') + "é" + "zzz";
  auto miss = ops_.EditFileDetailed(ctx_, "u.txt", {{.Find = find}});
  ASSERT_EQ(miss.EditDetails.size(), 1u);
  EXPECT_EQ(miss.EditDetails[0].Summary, "'" + std::string(29, 'a') + "' not found");
}

TEST_F(FileOpsTest, EditsThatAllMissLeaveTheFileUntouched) {
  ASSERT_OK(base::fs::WriteFile(ws_.Join("a.txt"), "keep"));
  auto before = base::fs::Stat(ws_.Join("a.txt"));
  auto r = ops_.EditFileDetailed(ctx_, "a.txt", {{.Find = "x"}, {.Find = "y"}});
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ChangesMade, 0);
  for (const auto& d : r.EditDetails) EXPECT_EQ(d.Status, "not_found");
  EXPECT_EQ(base::fs::Stat(ws_.Join("a.txt"))->mod_time, before->mod_time);
}

TEST_F(FileOpsTest, EditFailures) {
  ASSERT_OK(base::fs::MkdirAll(ws_.Join("d")));
  EXPECT_EQ(ops_.EditFileDetailed(ctx_, "x.txt", {}).Err, "Edits list is required");
  EXPECT_EQ(ops_.EditFileDetailed(ctx_, "x.txt", {{.Find = "a"}}).Err, "File not found: x.txt");
  auto dir = ops_.EditFileDetailed(ctx_, "d", {{.Find = "a"}});
  EXPECT_EQ(dir.Err, "Cannot edit a directory: d");
  EXPECT_EQ(dir.Path, ws_.Join("d"));
}

TEST_F(FileOpsTest, ListingFiltersSortsAndHidesDotNames) {
  ASSERT_OK(base::fs::WriteFile(ws_.Join("changelog.md"), "12345"));
  ASSERT_OK(base::fs::WriteFile(ws_.Join("b.md"), "123"));
  ASSERT_OK(base::fs::WriteFile(ws_.Join("c.txt"), "123"));
  ASSERT_OK(base::fs::WriteFile(ws_.Join("app.log"), "1"));
  ASSERT_OK(base::fs::WriteFile(ws_.Join(".env"), "secret"));
  ASSERT_OK(base::fs::MkdirAll(ws_.Join("dir")));
  auto names = [](const base::Result<std::vector<DirEntry>>& r) {
    std::vector<std::string> out;
    if (r)
      for (const auto& e : *r) out.push_back(e.Name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(ops_.ListDirDetailed(ctx_, ".", {})), (V{"app.log", "b.md", "c.txt", "changelog.md", "dir"}));
  EXPECT_EQ(names(ops_.ListDirDetailed(ctx_, "", {.Pattern = "log"})), (V{"app.log", "changelog.md"}));
  EXPECT_EQ(names(ops_.ListDirDetailed(ctx_, "", {.Pattern = "*.md"})), (V{"b.md", "changelog.md"}));
  EXPECT_EQ(names(ops_.ListDirDetailed(ctx_, "", {.Pattern = "[*.md"})), V{});
  EXPECT_EQ(ops_.ListDirDetailed(ctx_, "", {.Pattern = "["}).error().Text(), "invalid regex pattern: [");
  EXPECT_EQ(names(ops_.ListDirDetailed(ctx_, "", {.SortBy = "size", .SortOrder = "desc"})),
            (V{"changelog.md", "b.md", "c.txt", "app.log", "dir"}));
  EXPECT_EQ(names(ops_.ListDirDetailed(ctx_, "", {.SortBy = "size"})), (V{"dir", "app.log", "b.md", "c.txt", "changelog.md"}));
  EXPECT_EQ(ops_.ListDirDetailed(ctx_, "none", {}).error().Text(), "directory not found: none");
  EXPECT_EQ(ops_.ListDirDetailed(ctx_, "b.md", {}).error().Text(), "not a directory: b.md");
  // The simple listing shows hidden names, directories first.
  EXPECT_EQ(names(ops_.ListDir(".")), (V{"dir", ".env", "app.log", "b.md", "c.txt", "changelog.md"}));
}

TEST_F(FileOpsTest, StatReportsInUTCWholeSeconds) {
  ASSERT_OK(base::fs::WriteFile(ws_.Join("a.txt"), "abc"));
  const struct timespec times[2] = {{1772352900, 500}, {1772352900, 500}};  // 2026-03-01T08:15:00Z
  ASSERT_EQ(::utimensat(AT_FDCWD, ws_.Join("a.txt").c_str(), times, 0), 0);
  auto st = ops_.StatDetailed(ctx_, "a.txt");
  EXPECT_EQ(st.Err, "");
  EXPECT_TRUE(st.Exists);
  EXPECT_EQ(st.Size, 3);
  EXPECT_EQ(st.ModTime, "2026-03-01T08:15:00Z");
  auto missing = ops_.StatDetailed(ctx_, "none");
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(missing.Err, "");
  auto root = ops_.StatDetailed(ctx_, "");
  EXPECT_EQ(root.Path, ws_.path());
  EXPECT_TRUE(root.IsDir);
}

TEST_F(FileOpsTest, SimpleFormsKeepTheirLimitsAndRules) {
  ops_.SetMaxFileSize(4);
  EXPECT_EQ(ops_.WriteFile("a.txt", "12345").Text(), "content size 5 exceeds max 4");
  EXPECT_OK(ops_.WriteFile("d/a.txt", "1\n2"));
  EXPECT_EQ(ops_.ReadFile("d/a.txt").value_or("<error>"), "1\n2");
  ASSERT_OK(base::fs::WriteFile(ws_.Join("big.txt"), "12345"));
  EXPECT_EQ(ops_.ReadFile("big.txt").error().Text(), "file size 5 exceeds max 4");
  EXPECT_OK(ops_.EditFile("d/a.txt", {{.Find = "1", .Replace = "x", .All = true}}));
  EXPECT_EQ(slurp(ws_.Join("d/a.txt")), "x\n2");
  EXPECT_EQ(ops_.EditFile("d/a.txt", {{.Find = "q"}}).Text(), "find string not found: q");
  EXPECT_EQ(ops_.EditFile("d/a.txt", {{.Find = ""}}).Text(), "find string is empty");
  EXPECT_EQ(ops_.ListDir("big.txt").error().Text(), ws_.Join("big.txt") + " is not a directory");
}

TEST(FileOpsSetUp, SkillRoots) {
  FileOps ops("/ws");
  ops.SetSkillRoots({"/a", "", "/b", "/a"});
  EXPECT_EQ(ops.SkillRoots(), (std::vector<std::string>{"/a", "/b", "/a"}));
  ops.AddSkillRoot("/b");
  ops.AddSkillRoot("");
  ops.AddSkillRoot("/c");
  EXPECT_EQ(ops.SkillRoots(), (std::vector<std::string>{"/a", "/b", "/a", "/c"}));
  ops.SetSkillsDir("");
  EXPECT_TRUE(ops.SkillRoots().empty());
  EXPECT_EQ(ops.contentLengthForPath("/ws/x"), TextCharLimit);
  ops.SetSkillsDir("/ws/skills");
  EXPECT_EQ(ops.contentLengthForPath("/ws/skills/a/SKILL.md"), SkillTextCharLimit);
}

}  // namespace
}  // namespace adk::sandbox::exec
