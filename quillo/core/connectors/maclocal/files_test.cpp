#include "quillo/core/connectors/maclocal/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "adk/sandbox/accessmap/open_read.h"
#include "adk/sandbox/accessmap/road_rows_testing.h"
#include "base/fs.h"
#include "base/json.h"
#include "quillo/core/connectors/maclocal/native.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors::maclocal {
namespace {

using nlohmann::json;

// folderFixture is a temporary HOME whose Documents folder the XDG file moves to "Docs".
class FolderTools : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    env_.Set("XDG_CONFIG_HOME", home_.Join("cfg"));
    ASSERT_OK(base::fs::MkdirAll(home_.Join("cfg")));
    ASSERT_OK(base::fs::WriteFile(home_.Join("cfg/user-dirs.dirs"),
                                  "# written by the user\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"));
    docs_ = home_.Join("Docs");
    ASSERT_OK(base::fs::MkdirAll(docs_));
  }

  // call is a call of a session whose road acts on the host (full access).
  base::Result<json> call(const std::string& connector, const std::string& tool, const json& args) {
    return ServeFiles(adk::sandbox::confined::WithRoad(base::Context::Background(), {}), opts_, connector, tool, args);
  }
  std::string fails(const std::string& connector, const std::string& tool, const json& args) {
    auto got = call(connector, tool, args);
    return got ? "ok: " + base::json::Marshal(*got) : got.error().Text();
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    auto entries = base::fs::ReadDir(docs_);
    if (entries) {
      for (const auto& e : *entries)
        if (e.name.starts_with(".quillo-")) out.push_back(e.name);
    }
    return out;
  }

  testsupport::TempDir home_;
  testsupport::ScopedEnvSet env_;
  std::string docs_;
  FilesOptions opts_;
};

TEST_F(FolderTools, TheFolderIsTheXDGUserFolder) {
  EXPECT_EQ(*StandardDirectory("mac_documents"), docs_);
  EXPECT_EQ(*StandardDirectory("mac_desktop"), home_.Join("Desktop"));
  EXPECT_EQ(StandardDirectory("mac_photos").error().Text(), "未知的目录连接器");
}

TEST_F(FolderTools, WritesANewFileOwnerOnlyAndReadsItBack) {
  auto got = call("mac_documents", "write_file", {{"path", "notes.md"}, {"data", "# 标题\n"}});
  ASSERT_OK(got);
  EXPECT_EQ(*got, (json{{"bytesWritten", 9}, {"path", docs_ + "/notes.md"}}));
  struct stat st {};
  ASSERT_EQ(::stat((docs_ + "/notes.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*call("mac_documents", "read_file", {{"path", docs_ + "/notes.md"}}), json("# 标题\n"));
  EXPECT_EQ(*call("mac_documents", "write_file", {{"path", "empty.txt"}, {"data", ""}}),
            (json{{"bytesWritten", 0}, {"path", docs_ + "/empty.txt"}}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FolderTools, AReplacementNeedsOverwriteAndKeepsTheMode) {
  ASSERT_OK(base::fs::WriteFile(docs_ + "/a.txt", "old", 0640));
  ASSERT_EQ(::chmod((docs_ + "/a.txt").c_str(), 0640), 0);
  EXPECT_EQ(fails("mac_documents", "write_file", {{"path", "a.txt"}, {"data", "new"}}),
            "文件已存在；修改时必须传 overwrite=true");
  EXPECT_EQ(*base::fs::ReadFile(docs_ + "/a.txt"), "old");
  ASSERT_OK(call("mac_documents", "write_file", {{"path", "a.txt"}, {"data", "new"}, {"overwrite", true}}));
  EXPECT_EQ(*base::fs::ReadFile(docs_ + "/a.txt"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((docs_ + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Binary content is never overwritten.
  ASSERT_OK(base::fs::WriteFile(docs_ + "/b.txt", std::string("\xff\xfe", 2)));
  EXPECT_EQ(fails("mac_documents", "write_file", {{"path", "b.txt"}, {"data", "x"}, {"overwrite", true}}),
            "现有文件不是 UTF-8 文本，拒绝覆盖");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FolderTools, NothingOutsideTheFolderIsReached) {
  ASSERT_OK(base::fs::WriteFile(home_.Join("secret.txt"), "secret"));
  ASSERT_OK(base::fs::WriteFile(docs_ + "/inside.txt", "inside"));
  ASSERT_OK(base::fs::Symlink(home_.Join("secret.txt"), docs_ + "/out-link"));
  ASSERT_OK(base::fs::Symlink("inside.txt", docs_ + "/in-link"));
  ASSERT_OK(base::fs::Symlink(home_.path(), docs_ + "/up"));
  EXPECT_EQ(fails("mac_documents", "read_file", {{"path", home_.Join("secret.txt")}}), "文件路径不在连接器授权目录内");
  EXPECT_EQ(fails("mac_documents", "read_file", {{"path", "../secret.txt"}}), "文件路径不在连接器授权目录内");
  EXPECT_NE(fails("mac_documents", "read_file", {{"path", "out-link"}}).find("cross-device"), std::string::npos);
  EXPECT_NE(fails("mac_documents", "read_file", {{"path", "up/secret.txt"}}).find("cross-device"), std::string::npos);
  EXPECT_NE(fails("mac_documents", "write_file", {{"path", "up/new.txt"}, {"data", "x"}}).find("cross-device"),
            std::string::npos);
  EXPECT_FALSE(base::fs::Exists(home_.Join("new.txt")));
  EXPECT_EQ(*call("mac_documents", "read_file", {{"path", "in-link"}}), json("inside"));
  EXPECT_EQ(fails("mac_documents", "write_file", {{"path", "in-link"}, {"data", "x"}, {"overwrite", true}}),
            "只能修改普通文件，不写入符号链接、目录或设备");
  EXPECT_EQ(*base::fs::ReadFile(docs_ + "/inside.txt"), "inside");
}

TEST_F(FolderTools, ListsTheFolderSortedWithAbsolutePaths) {
  EXPECT_EQ(*call("mac_documents", "list_files", json::object()), json::array());
  ASSERT_OK(base::fs::MkdirAll(docs_ + "/sub"));
  ASSERT_OK(base::fs::WriteFile(docs_ + "/b.txt", ""));
  ASSERT_OK(base::fs::WriteFile(docs_ + "/.hidden", ""));
  json want = {docs_ + "/.hidden", docs_ + "/b.txt", docs_ + "/sub"};
  EXPECT_EQ(*call("mac_documents", "list_files", json::object()), want);
  EXPECT_EQ(*call("mac_documents", "list_files", {{"path", docs_}}), want);
  EXPECT_EQ(*call("mac_documents", "list_files", {{"path", "sub/../sub"}}), json::array());
}

TEST_F(FolderTools, ListingAndReadingAreBounded) {
  ASSERT_OK(base::fs::MkdirAll(docs_ + "/many"));
  for (int i = 0; i < 10000; ++i) {
    int f = ::open((docs_ + "/many/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ::close(f);
  }
  auto listed = call("mac_documents", "list_files", {{"path", "many"}});
  ASSERT_OK(listed);
  EXPECT_EQ(listed->size(), 10000u);
  ASSERT_OK(base::fs::WriteFile(docs_ + "/many/one-more", ""));
  EXPECT_EQ(fails("mac_documents", "list_files", {{"path", "many"}}), "结果过大，请缩小目录范围");

  ASSERT_OK(base::fs::WriteFile(docs_ + "/big.txt", std::string(MaxFileBytes, 'a')));
  auto whole = call("mac_documents", "read_file", {{"path", "big.txt"}});
  ASSERT_OK(whole);
  EXPECT_EQ(whole->get_ref<const std::string&>().size(), MaxFileBytes);
  ASSERT_OK(base::fs::WriteFile(docs_ + "/big.txt", std::string(MaxFileBytes + 1, 'a')));
  EXPECT_EQ(fails("mac_documents", "read_file", {{"path", "big.txt"}}), "文件过大，请选择较小文件");
}

TEST_F(FolderTools, OnlyTextFilesAreRead) {
  ASSERT_EQ(::mkfifo((docs_ + "/pipe").c_str(), 0600), 0);
  // No writer ever comes: the read must not wait for one.
  EXPECT_EQ(fails("mac_documents", "read_file", {{"path", "pipe"}}), "只能读取普通文件，不读取目录或设备");
  EXPECT_EQ(fails("mac_documents", "read_file", {{"path", "."}}), "只能读取普通文件，不读取目录或设备");
  ASSERT_OK(base::fs::WriteFile(docs_ + "/utf16.txt", std::string("\xff\xfeh\0i\0", 6)));
  EXPECT_EQ(fails("mac_documents", "read_file", {{"path", "utf16.txt"}}), "不支持该文件格式或编码");
  ASSERT_OK(base::fs::WriteFile(docs_ + "/empty.txt", ""));
  EXPECT_EQ(*call("mac_documents", "read_file", {{"path", "empty.txt"}}), json(""));
}

TEST_F(FolderTools, AFailedWriteLeavesNothingBehind) {
  EXPECT_NE(fails("mac_documents", "write_file", {{"path", "missing/a.txt"}, {"data", "x"}}), "");
  EXPECT_FALSE(base::fs::Exists(docs_ + "/missing"));
  ASSERT_OK(base::fs::MkdirAll(docs_ + "/dir.txt"));
  EXPECT_EQ(fails("mac_documents", "write_file", {{"path", "dir.txt"}, {"data", "x"}, {"overwrite", true}}),
            "只能修改普通文件，不写入符号链接、目录或设备");
  EXPECT_EQ(fails("mac_documents", "write_file", {{"path", ".bashrc"}, {"data", "x"}}),
            "write_file 仅支持文本文件，不支持该文件格式");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FolderTools, TheWholeDiskOnlyReadsAndSearchesRegularFiles) {
  const std::string tree = home_.Join("tree");
  ASSERT_OK(base::fs::MkdirAll(tree + "/b/report-dir"));
  ASSERT_OK(base::fs::WriteFile(tree + "/b/report.txt", "r"));
  ASSERT_OK(base::fs::WriteFile(tree + "/a-report.md", "a"));
  ASSERT_OK(base::fs::Symlink(tree + "/a-report.md", tree + "/report-link"));
  EXPECT_EQ(*call("mac_local_files", "search_files", {{"path", tree}, {"name", "report"}}),
            (json{tree + "/a-report.md", tree + "/b/report.txt"}));
  EXPECT_EQ(*call("mac_local_files", "search_files", {{"path", tree}, {"name", "nothing"}}), json::array());
  EXPECT_EQ(fails("mac_local_files", "search_files", {{"path", tree + "/a-report.md"}, {"name", "x"}}),
            "搜索路径必须是目录");
  EXPECT_EQ(fails("mac_local_files", "write_file", {{"path", tree + "/x.txt"}, {"data", "x"}}),
            "全部文件连接器仅提供读取能力");
  EXPECT_EQ(fails("mac_documents", "search_files", {{"path", "."}, {"name", "x"}}), "目录连接器不提供递归搜索工具");
  EXPECT_EQ(*call("mac_local_files", "read_file", {{"path", tree + "/b/report.txt"}}), json("r"));
}

// The server's protected files, with the Documents folder at the home folder that holds them: no
// connector reads them by any path, nor replaces them.
TEST_F(FolderTools, NoConnectorReadsOrReplacesAProtectedFile) {
  ASSERT_OK(base::fs::WriteFile(home_.Join("cfg/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME\"\n"));
  const std::string secret = home_.Join("auth.json");
  ASSERT_OK(base::fs::WriteFile(secret, "{\"token\":\"t\"}"));
  // A link that stays inside the folder reaches its target (one that leaves it fails beneath it).
  ASSERT_OK(base::fs::Symlink("auth.json", home_.Join("innocent.txt")));
  ASSERT_EQ(::link(secret.c_str(), home_.Join("hard.txt").c_str()), 0);
  ASSERT_OK(base::fs::WriteFile(home_.Join("plain.txt"), "plain"));
  opts_.Protected = adk::sandbox::protectedfiles::New({.Files = {secret}});
  const std::string outside = "文件路径不在连接器授权目录内";
  for (const std::string& name : {std::string("auth.json"), std::string("innocent.txt"), std::string("hard.txt")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fails("mac_local_files", "read_file", {{"path", home_.Join(name)}}), "Read not allowed: " + home_.Join(name));
    EXPECT_EQ(fails("mac_documents", "read_file", {{"path", name}}), outside);
    EXPECT_EQ(fails("mac_documents", "read_file", {{"path", home_.Join(name)}}), outside);
    if (name != "innocent.txt") {  // a link is never written through
      EXPECT_EQ(fails("mac_documents", "write_file", {{"path", name}, {"data", "x"}, {"overwrite", true}}), outside);
    }
  }
  EXPECT_EQ(base::fs::ReadFile(secret).value_or(""), "{\"token\":\"t\"}");
  EXPECT_EQ(*call("mac_documents", "read_file", {{"path", "plain.txt"}}), json("plain"));
  EXPECT_EQ(*call("mac_local_files", "read_file", {{"path", home_.Join("plain.txt")}}), json("plain"));
}

// The whole disk is read as the session's sandbox sees it (the map its call carries): what it
// hides (the desktop session's folders, other sessions' histories, credential stores, links into
// them) is neither read nor listed nor searched.
TEST_F(FolderTools, TheWholeDiskReadsEveryRowAsTheSessionsMapSays) {
  adk::sandbox::accessmap::testing::RoadRows rows;
  opts_.Protected = rows.Protected;
  const base::Context ctx = adk::sandbox::confined::WithRoad(base::Context::Background(), {.Map = rows.Map});
  for (const auto& row : rows.Rows()) {
    SCOPED_TRACE(row.Name);
    auto got = ServeFiles(ctx, opts_, "mac_local_files", "read_file", {{"path", row.Path}});
    if (row.Read) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "Read not allowed: " + row.Path);
    }
    // A call that carries no session's road reads nothing.
    auto bare = ServeFiles(base::Context::Background(), opts_, "mac_local_files", "read_file", {{"path", row.Path}});
    ASSERT_FALSE(bare.has_value());
    EXPECT_TRUE(base::Is(bare.error(), adk::sandbox::confined::ErrNoRoad));
  }
  const std::string hidden = base::fs::Dir(rows.Rows()[2].Path);  // the desktop folder's
  auto listed = ServeFiles(ctx, opts_, "mac_local_files", "list_files", {{"path", hidden}});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Text(), "Read not allowed: " + hidden);
  auto found = ServeFiles(ctx, opts_, "mac_local_files", "search_files", {{"path", rows.Root()}, {"name", "auth"}});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  // The desktop folder's auth.json is not found; the protected file's name is in a folder the
  // sandbox lists.
  EXPECT_EQ(*found, json{rows.Root() + "/data/auth.json"});
  found = ServeFiles(ctx, opts_, "mac_local_files", "search_files", {{"path", rows.Root()}, {"name", "rollout"}});
  EXPECT_EQ(*found, json::array());
}

// A folder connector's write, approved by the user, lands only where the session's map lets it:
// never in a part it keeps read-only (the server's runtime) or hides.
TEST_F(FolderTools, AWriteLandsOnlyWhereTheSessionsMapLetsIt) {
  adk::sandbox::accessmap::testing::RoadRows rows;
  opts_.Protected = rows.Protected;
  const base::Context ctx = adk::sandbox::confined::WithRoad(base::Context::Background(), {.Map = rows.Map});
  const struct {
    std::string folder;
    bool written;
  } cases[] = {{rows.Workspace(), true},
               {rows.Root() + "/data/runtime/python", false},
               {rows.Root() + "/data/sessions/other", false},
               {rows.Root() + "/home/.ssh", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ASSERT_OK(base::fs::WriteFile(home_.Join("cfg/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"" + c.folder + "\"\n"));
    auto got = ServeFiles(ctx, opts_, "mac_documents", "write_file", {{"path", "new.md"}, {"data", "# new\n"}});
    EXPECT_EQ(got.has_value(), c.written) << (got ? base::json::Marshal(*got) : got.error().Text());
    if (!got) {
      EXPECT_EQ(got.error().Text(), "文件路径不在连接器授权目录内");
    }
    EXPECT_EQ(base::fs::Exists(c.folder + "/new.md"), c.written);
  }
}

// A proc file says it is regular and never ends, or holds the server's environment.
TEST_F(FolderTools, TheWholeDiskReadsNoKernelFile) {
  EXPECT_EQ(fails("mac_local_files", "read_file", {{"path", "/proc/self/environ"}}), "Not a regular file: /proc/self/environ");
}

}  // namespace
}  // namespace quillo::core::connectors::maclocal
