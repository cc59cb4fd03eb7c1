#include "adk/sandbox/exec/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/time.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::exec {
namespace {

TEST(TrashDir, IsTheAbsoluteWorkspaceFoldersElseTheWorkingFolders) {
  EXPECT_EQ(TrashDir("/Users/a/ws", "/tmp/w"), "/Users/a/ws/.trash");
  EXPECT_EQ(TrashDir(" /Users/a/ws/ ", ""), "/Users/a/ws/.trash");
  EXPECT_EQ(TrashDir("relative/ws", " /tmp/w "), "/tmp/w/.trash");
  EXPECT_EQ(TrashDir("", "/tmp/w"), "/tmp/w/.trash");
  EXPECT_EQ(TrashDir(" ", " "), "");
  EXPECT_EQ(TrashDir("relative", ""), "");
}

TEST(TrashDir, PrepareCreatesTheFolder) {
  testsupport::TempDir tmp;
  EXPECT_EQ(PrepareTrashDir(tmp.Join("ws"), "/nowhere"), tmp.Join("ws/.trash"));
  EXPECT_TRUE(base::fs::Stat(tmp.Join("ws/.trash"))->IsDir());
  EXPECT_EQ(PrepareTrashDir("", ""), "");
}

// The shared trash is made with no link on the way: where one stands there (a session that could
// write a folder above the trash moved it away and left a link), the trash is the working folder's,
// and nothing is made where the link leads.
TEST(TrashDir, PrepareFollowsNoLinkToTheSharedTrash) {
  struct linkCase {
    std::string name;
    std::vector<std::string> links;  // below the folder, each a link to <folder>/elsewhere
    bool leadsNowhere = false;       // elsewhere is missing
    std::string want;                // the trash given, below the folder ("" none)
  };
  const std::vector<linkCase> cases = {
      {"no link", {}, false, "docs/out/.trash"},
      {"the workspace folder a link", {"docs/out"}, false, "ws/.trash"},
      {"a folder above it a link", {"docs"}, false, "ws/.trash"},
      {"the trash itself a link", {"docs/out/.trash"}, false, "ws/.trash"},
      {"a link that leads nowhere", {"docs/out"}, true, "ws/.trash"},
      {"the working folder's trash a link too", {"docs/out", "ws/.trash"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    ASSERT_OK(base::fs::MkdirAll(tmp.Join("ws")));
    if (!c.leadsNowhere) {
      ASSERT_OK(base::fs::MkdirAll(tmp.Join("elsewhere")));
    }
    for (const auto& l : c.links) {
      ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(tmp.Join(l))));
      ASSERT_OK(base::fs::Symlink(tmp.Join("elsewhere"), tmp.Join(l)));
    }
    const std::string got = PrepareTrashDir(tmp.Join("docs/out"), tmp.Join("ws"));
    EXPECT_EQ(got, c.want.empty() ? "" : tmp.Join(c.want));
    if (!got.empty()) {
      EXPECT_TRUE(base::fs::Lstat(got)->IsDir());
    }
    auto left = base::fs::ReadDir(tmp.Join("elsewhere"));
    EXPECT_TRUE(!left || left->empty()) << "made where the link leads";
  }
}

class TrashMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", home.path());
    env.Set("XDG_DATA_HOME", std::nullopt);
    ASSERT_OK(base::fs::MkdirAll(parent, 0755));
  }
  // item makes a folder named name holding one file that says what it is.
  std::string item(const std::string& name, const std::string& content) {
    const std::string dir = work.Join("items-" + std::to_string(made++) + "/" + name);
    EXPECT_OK(base::fs::MkdirAll(dir, 0755));
    EXPECT_OK(base::fs::WriteFile(dir + "/f", content));
    return dir;
  }
  testsupport::ScopedTimeZone tz{"UTC"};
  testsupport::ScopedEnvSet env;
  testsupport::TempDir home, work;
  const std::string parent = work.Join("user-skills");
  base::FakeClock clock{base::ParseRFC3339("2026-03-15T14:25:30Z").value()};
  int made = 0;
};

TEST_F(TrashMoveTest, TheSameNameThriceInOneSecondGetsStampedNames) {
  for (const char* content : {"one", "two", "three"}) ASSERT_OK(internal::moveToTrash(item("x", content), parent, clock));
  const std::string trash = home.Join(".local/share/Trash");
  EXPECT_EQ(base::fs::ReadFile(trash + "/files/x/f").value_or(""), "one");
  EXPECT_EQ(base::fs::ReadFile(trash + "/files/x 20260315_142530/f").value_or(""), "two");
  EXPECT_EQ(base::fs::ReadFile(trash + "/files/x 20260315_142530_1/f").value_or(""), "three");
  EXPECT_EQ(base::fs::ReadFile(trash + "/info/x 20260315_142530.trashinfo").value_or(""),
            "[Trash Info]\nPath=" + work.Join("items-1/x") + "\nDeletionDate=2026-03-15T14:25:30\n");
  EXPECT_FALSE(base::fs::Exists(parent + "/.trash"));
}

TEST_F(TrashMoveTest, AnUnusableSystemTrashSendsTheMoveToTheFallback) {
  ASSERT_OK(base::fs::WriteFile(home.Join(".local"), "not a folder"));
  const std::string a = item("my skill", "a");
  ASSERT_OK(internal::moveToTrash(a, parent, clock));
  EXPECT_FALSE(base::fs::Exists(a));
  EXPECT_EQ(base::fs::ReadFile(parent + "/.trash/my skill/f").value_or(""), "a");
}

// A confined command may write the system trash: a link it plants at one of the trash's folders
// (or at the trash itself) makes the move fall back to the caller's trash, and nothing reaches
// where the link leads.
TEST_F(TrashMoveTest, ALinkPlantedInTheSystemTrashLeadsNowhere) {
  const std::string trash = home.Join(".local/share/Trash");
  struct Case {
    std::string name, link;  // link: what is planted, relative to the trash
  };
  const std::vector<Case> cases = {{"files linked to the home", "files"},
                                   {"info linked to the home", "info"},
                                   {"the trash linked to the home", ""}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(base::fs::RemoveAll(home.Join(".local")));
    ASSERT_OK(base::fs::MkdirAll(trash + "/files", 0700));
    ASSERT_OK(base::fs::MkdirAll(trash + "/info", 0700));
    const std::string planted = c.link.empty() ? trash : trash + "/" + c.link;
    ASSERT_OK(base::fs::RemoveAll(planted));
    ASSERT_OK(base::fs::Symlink(home.path(), planted));
    const std::string name = "bin" + std::to_string(n++);
    const std::string moved = item(name, c.name);
    ASSERT_OK(internal::moveToTrash(moved, parent, clock));
    EXPECT_FALSE(base::fs::Lstat(moved)) << "the entry was moved";
    EXPECT_FALSE(base::fs::Lstat(home.Join(name))) << "nothing went through the link";
    EXPECT_FALSE(base::fs::Lstat(home.Join(name + ".trashinfo")));
    EXPECT_EQ(base::fs::ReadFile(parent + "/.trash/" + name + "/f").value_or(""), c.name);
  }
}

// The caller's fallback trash is reached the same way: a ".trash" that is a link is refused.
TEST_F(TrashMoveTest, AFallbackTrashThatIsALinkIsRefused) {
  env.Set("HOME", std::nullopt);
  ASSERT_OK(base::fs::Symlink(home.path(), parent + "/.trash"));
  const std::string moved = item("x", "kept");
  EXPECT_TRUE(internal::moveToTrash(moved, parent, clock));
  EXPECT_EQ(base::fs::ReadFile(moved + "/f").value_or(""), "kept");
  EXPECT_FALSE(base::fs::Lstat(home.Join("x")));
  // Cleaning follows no such link either.
  EXPECT_FALSE(internal::cleanExpiredTrash(parent, clock.Now() + std::chrono::hours(24 * 365)).has_value());
  EXPECT_TRUE(base::fs::Exists(home.path()));
}

TEST_F(TrashMoveTest, NamesCountOnPastTenAndNothingInTheTrashIsReplaced) {
  env.Set("HOME", std::nullopt);  // no system trash at all
  const std::string trash = parent + "/.trash";
  for (int n = 0; n <= 11; ++n) {  // x, the stamped name, then _1 to _10
    const std::string name = internal::uniqueTrashDestination("x", "20260315_142530", n);
    ASSERT_OK(base::fs::MkdirAll(trash + "/" + name, 0755));
    ASSERT_OK(base::fs::WriteFile(trash + "/" + name + "/f", name));
  }
  ASSERT_OK(base::fs::Remove(trash + "/x 20260315_142530_10/f"));  // an empty folder is no free name either
  ASSERT_OK(internal::moveToTrash(item("x", "new"), parent, clock));
  EXPECT_EQ(base::fs::ReadFile(trash + "/x 20260315_142530_9/f").value_or(""), "x 20260315_142530_9");
  EXPECT_EQ(base::fs::ReadFile(trash + "/x 20260315_142530_11/f").value_or(""), "new");
  EXPECT_EQ(base::fs::ReadFile(trash + "/x/f").value_or(""), "x");
  EXPECT_TRUE(base::fs::Stat(trash + "/x 20260315_142530_10")->IsDir());
}

TEST_F(TrashMoveTest, AMissingPathFailsAndMovesNothing) {
  auto err = internal::moveToTrash(work.Join("nothing"), parent, clock);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Text();
  EXPECT_FALSE(base::fs::Exists(home.Join(".local")));
  EXPECT_FALSE(base::fs::Exists(parent + "/.trash"));
}

void setModTime(const std::string& path, base::Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts{.tv_sec = static_cast<time_t>(ns / 1000000000), .tv_nsec = static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(CleanExpiredTrash, RemovesWhatIsOlderThanSevenDays) {
  testsupport::TempDir tmp;
  EXPECT_EQ(internal::cleanExpiredTrash(tmp.path(), base::Time{}).value_or(-1), 0);
  const base::Time now = base::ParseRFC3339("2026-03-15T14:25:30Z").value();
  ASSERT_OK(base::fs::MkdirAll(tmp.Join(".trash/kept/inner"), 0755));
  ASSERT_OK(base::fs::MkdirAll(tmp.Join(".trash/old/inner"), 0755));
  ASSERT_OK(base::fs::WriteFile(tmp.Join(".trash/old/inner/f"), "x"));
  ASSERT_OK(base::fs::WriteFile(tmp.Join(".trash/old file"), "x"));
  setModTime(tmp.Join(".trash/kept"), now - TrashExpiry);
  setModTime(tmp.Join(".trash/old"), now - TrashExpiry - std::chrono::seconds(1));
  setModTime(tmp.Join(".trash/old file"), now - std::chrono::hours(24 * 30));
  EXPECT_EQ(internal::cleanExpiredTrash(tmp.path(), now).value_or(-1), 2);
  EXPECT_TRUE(base::fs::Exists(tmp.Join(".trash/kept/inner")));
  EXPECT_FALSE(base::fs::Exists(tmp.Join(".trash/old")));
  EXPECT_FALSE(base::fs::Exists(tmp.Join(".trash/old file")));
}

}  // namespace
}  // namespace adk::sandbox::exec
