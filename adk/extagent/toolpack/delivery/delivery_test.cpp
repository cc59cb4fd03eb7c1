#include "adk/extagent/toolpack/delivery/delivery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/accessmap/road_rows_testing.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/exec/fileops.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::toolpack::delivery {
namespace {

namespace prompt = adk::extagent::prompt;
using cards::testing::Args;
using cards::testing::Described;
using cards::testing::TextOf;

// recordingUploader uploads every path as a document named after it; cancel, when set, is called
// after the first upload.
class recordingUploader final : public CloudDocUploader {
 public:
  std::vector<std::string> Seen;
  std::function<void()> AfterFirst;
  base::Result<CloudDoc> UploadAsCloudDocMetadata(const base::Context&, const std::string& path) override {
    Seen.push_back(path);
    if (Seen.size() == 1 && AfterFirst) AfterFirst();
    if (path.ends_with(".bad")) return std::unexpected(base::New("upload refused"));
    return CloudDoc{.URL = "https://docs/" + base::fs::Base(path), .FileName = base::fs::Base(path)};
  }
};

TEST(ValidateShareFilePath, AbsoluteAndWithoutTraversal) {
  const struct {
    std::string path, want;
  } cases[] = {
      {" ", "路径不能为空"},
      {"out/r.pdf", "路径必须是绝对路径"},
      {"C:", "路径必须是绝对路径"},
      {"1:\\x", "路径必须是绝对路径"},
      {"C:\\out\\r.docx", ""},
      {"d:/out/r.docx", ""},
      {"/out/a/../r.pdf", ""},
      {"/out/r..old.pdf", "路径不允许包含 .. 遍历"},
      {"C:\\out\\..\\r.pdf", "路径不允许包含 .. 遍历"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::validateShareFilePath(c.path), c.want) << c.path;
}

class ShareFileToolTest : public ::testing::Test {
 protected:
  ShareFileToolTest() {
    state_.CurrentParentID = "P";
    tool_.CtxMgr = std::make_shared<cards::testing::CountingIDs>();
    tool_.State = &state_;
  }
  common::SharedState state_;
  ShareFileTool tool_;
};

TEST_F(ShareFileToolTest, LocalModeAnnouncesTheAcceptedPaths) {
  extagent::testing::EventChannel ch;
  auto out = tool_.Call(ch, Args(R"({"paths":["/out/a/../r.pdf","rel.txt"],"message":"给你"})"));
  EXPECT_EQ(TextOf(out), prompt::ShareFilePartialSuccessResp(2, 1, 1));
  EXPECT_EQ(Described(ch),
            (std::vector<std::string>{
                R"(start c_share_file 1 P {"paths":["/out/a/../r.pdf"],"message":"给你"})",
                R"(end c_share_file 1 {"results":[{"path":"/out/a/../r.pdf","status":"success"},{"path":"rel.txt","status":"failed","err":"路径必须是绝对路径"}]})"}));
  extagent::testing::EventChannel none;
  EXPECT_EQ(TextOf(tool_.Call(none, Args(R"({"paths":["a","b"]})"))), prompt::ShareFileAllFailedResp(2));
  EXPECT_TRUE(none.Events().empty());
  EXPECT_EQ(TextOf(tool_.Call(none, Args(R"({"paths":["/a"]})"))), prompt::ShareFileSuccessResp(1));
  EXPECT_EQ(TextOf(tool_.Call(none, Args(R"({"paths":[]})"))), prompt::ShareFileMissingPathsResp());
  EXPECT_NE(TextOf(tool_.Call(none, Args(R"({"paths":"/a"})"))).find("got a string"), std::string::npos);
}

TEST_F(ShareFileToolTest, CloudModeUploadsUntilTheRunIsCancelled) {
  auto uploader = std::make_shared<recordingUploader>();
  tool_.AsCloudDoc = true;
  tool_.Uploader = uploader;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  uploader->AfterFirst = cancel;
  extagent::testing::EventChannel ch(ctx);
  auto out = tool_.Call(ch, Args(R"({"paths":["/o/a.docx","/o/b.docx","/o/c.docx"]})"));
  EXPECT_EQ(TextOf(out), prompt::ShareFileCloudDocPartialResp(3, 1, 2));
  EXPECT_EQ(uploader->Seen, (std::vector<std::string>{"/o/a.docx"}));
  EXPECT_EQ(Described(ch),
            (std::vector<std::string>{
                R"(start c_share_file 1 P {"delivery_mode":"cloud_doc","paths":["/o/a.docx","/o/b.docx","/o/c.docx"]})",
                R"(end c_share_file 1 {"results":[{"file_name":"a.docx","url":"https://docs/a.docx","path":"/o/a.docx","status":"success"},)"
                R"({"path":"/o/b.docx","status":"failed","err":"context canceled"},{"path":"/o/c.docx","status":"failed","err":"context canceled"}]})"}));
}

TEST_F(ShareFileToolTest, CloudModeFailures) {
  tool_.AsCloudDoc = true;
  extagent::testing::EventChannel ch;
  EXPECT_EQ(TextOf(tool_.Call(ch, Args(R"({"paths":["/o/a.docx"]})"))), prompt::ShareFileCloudDocUnavailableResp());
  EXPECT_TRUE(ch.Events().empty());
  auto uploader = std::make_shared<recordingUploader>();
  tool_.Uploader = uploader;
  EXPECT_EQ(TextOf(tool_.Call(ch, Args(R"({"paths":["/o/a.bad","x"]})"))), prompt::ShareFileCloudDocAllFailedResp(2));
  EXPECT_TRUE(ch.Events().empty());
  EXPECT_EQ(uploader->Seen, (std::vector<std::string>{"/o/a.bad"}));
  EXPECT_EQ(TextOf(tool_.Call(ch, Args(R"({"paths":["/o/a.docx"]})"))), prompt::ShareFileCloudDocSuccessResp(1));
}

// A second name of a kept file is the file: a hard link made inside the workspace is refused as
// the file itself, and so is one to a file of a kept folder.
TEST(DenyProtectedFiles, RefusesKeptFilesByAnyName) {
  testsupport::TempDir dir;
  const std::string secrets = dir.path() + "/secrets", ws = dir.path() + "/ws";
  ASSERT_OK(base::fs::MkdirAll(secrets));
  ASSERT_OK(base::fs::MkdirAll(ws));
  const std::string cred = dir.path() + "/auth.json";
  ASSERT_OK(base::fs::WriteFile(cred, "{}"));
  ASSERT_OK(base::fs::WriteFile(secrets + "/key", "k"));
  ASSERT_OK(base::fs::WriteFile(ws + "/report.pdf", "%PDF"));
  ASSERT_EQ(::link(cred.c_str(), (ws + "/hard.pdf").c_str()), 0);
  ASSERT_EQ(::link((secrets + "/key").c_str(), (ws + "/key.txt").c_str()), 0);
  ASSERT_OK(base::fs::Symlink(cred, ws + "/soft.pdf"));
  auto guard = DenyProtectedFiles(sandbox::protectedfiles::New({.Files = {cred}, .Folders = {secrets}}));
  ASSERT_TRUE(guard);
  const struct {
    std::string path;
    bool refused;
  } cases[] = {
      {ws + "/report.pdf", false}, {ws + "/missing.pdf", false}, {cred, true},          {ws + "/hard.pdf", true},
      {ws + "/soft.pdf", true},    {ws + "/key.txt", true},      {secrets + "/key", true}, {secrets + "/later", true},
  };
  for (const auto& c : cases) EXPECT_EQ(guard(c.path) != "", c.refused) << c.path;
  EXPECT_FALSE(DenyProtectedFiles(nullptr));
}

TEST(DenyRealPaths, RefusesKeptFilesAndLinksToThem) {
  testsupport::TempDir dir;
  const std::string secrets = dir.path() + "/data";
  const std::string ws = dir.path() + "/ws";
  ASSERT_OK(base::fs::MkdirAll(secrets));
  ASSERT_OK(base::fs::MkdirAll(ws));
  ASSERT_OK(base::fs::WriteFile(secrets + "/auth.json", "{}"));
  ASSERT_OK(base::fs::WriteFile(ws + "/report.pdf", "%PDF"));
  ASSERT_OK(base::fs::Symlink(secrets + "/auth.json", ws + "/innocent.pdf"));
  ASSERT_OK(base::fs::Symlink(secrets, ws + "/dir"));
  auto guard = DenyRealPaths({secrets + "/auth.json"});
  EXPECT_EQ(guard(ws + "/report.pdf"), "");
  EXPECT_EQ(guard(ws + "/new.pdf"), "");
  EXPECT_EQ(guard("C:\\x.pdf"), "");
  for (const std::string& p : {secrets + "/auth.json", ws + "/innocent.pdf", ws + "/dir/auth.json"})
    EXPECT_NE(guard(p), "") << p;
  EXPECT_NE(DenyRealPaths({secrets})(ws + "/dir/missing.txt"), "");

  ShareFileTool tool;
  tool.Guard = guard;
  extagent::testing::EventChannel ch;
  auto out = tool.Call(ch, Args(R"({"paths":[")" + ws + R"(/innocent.pdf"]})"));
  EXPECT_EQ(TextOf(out), prompt::ShareFileAllFailedResp(1));
  EXPECT_TRUE(ch.Events().empty());
}

// sessionFiles serves the stat of the session's file operations, which judge by its access map.
class sessionFiles final : public common::Implements<sessionFiles, common::FileExecutor> {
 public:
  // reportsHostPaths false: a host that does not tell the host's path of what the sandbox sees.
  explicit sessionFiles(const sandbox::exec::FileOps& files, bool reportsHostPaths = true)
      : files_(files), reportsHostPaths_(reportsHostPaths) {}
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context&, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, common::StatOp>) {
      auto st = files_.StatDetailed(p.Path);
      common::StatResult out;
      out.Err = st.Err;
      out.Path = st.Path;
      out.HostPath = reportsHostPaths_ ? st.HostPath : "";
      out.Exists = st.Exists;
      return out;
    } else {
      return std::unexpected(base::Errorf("%s not served", Op::Kind));
    }
  }

 private:
  const sandbox::exec::FileOps& files_;
  bool reportsHostPaths_;
};

// share_file hands the client only what the session's sandbox may read: every row gets the map's
// verdict, and the client never sees a refused path in the card's start.
TEST(ShareFileRoads, EveryRowGetsTheSessionsMapsVerdict) {
  sandbox::accessmap::testing::RoadRows rows;
  sandbox::exec::FileOps files(rows.Workspace());
  files.SetProtectedFiles(rows.Protected);
  files.SetAccessMap(rows.Map);
  ShareFileTool tool;
  tool.Files = std::make_shared<sessionFiles>(files);
  for (const auto& row : rows.Rows()) {
    SCOPED_TRACE(row.Name);
    extagent::testing::EventChannel ch;
    auto out = tool.Call(ch, Args(R"({"paths":[")" + row.Path + R"("]})"));
    if (row.Read) {
      EXPECT_EQ(TextOf(out), prompt::ShareFileSuccessResp(1));
      EXPECT_EQ(ch.Events().size(), 2u);
    } else {
      EXPECT_EQ(TextOf(out), prompt::ShareFileAllFailedResp(1));
      EXPECT_TRUE(ch.Events().empty());
    }
  }
}

// With a /tmp of the session's own ("t" stands for /tmp, "own" is the session's folder seen there,
// "t/ws" the workspace, a root below it seen where it lies), the client reads on the host what was
// judged in the sandbox: a path in the session's /tmp is handed out as the session folder's file,
// never the host's file of that name, and the guard judges that file. A host that does not tell
// the host's path of what the sandbox sees hands out nothing where the two differ.
TEST(ShareFileRoads, TheClientIsHandedTheHostsPathOfWhatWasJudged) {
  testsupport::TempDir tmp;
  const std::string t = tmp.Join("t"), own = tmp.Join("own"), ws = tmp.Join("t/ws"),
                    cred = tmp.Join("keep/auth.json");
  for (const auto& d : {ws, own, tmp.Join("keep")}) ASSERT_OK(base::fs::MkdirAll(d));
  ASSERT_OK(base::fs::WriteFile(cred, "{}"));
  ASSERT_OK(base::fs::WriteFile(own + "/note.txt", "session"));
  ASSERT_OK(base::fs::WriteFile(t + "/note.txt", "another program's"));
  ASSERT_OK(base::fs::WriteFile(t + "/other.txt", "another program's"));
  ASSERT_OK(base::fs::WriteFile(ws + "/report.txt", "report"));
  ASSERT_OK(base::fs::WriteFile(own + "/shadow.txt", "session"));
  ASSERT_EQ(::link(cred.c_str(), (t + "/shadow.txt").c_str()), 0);  // the host's file of the name is kept
  ASSERT_OK(base::fs::Symlink(cred, own + "/cred.txt"));
  ASSERT_OK(base::fs::Symlink(t + "/note.txt", ws + "/to-tmp.txt"));
  // A kept file named in the host's /tmp: the model's name of it is refused wherever it leads.
  ASSERT_OK(base::fs::WriteFile(t + "/auth.json", "{}"));
  ASSERT_OK(base::fs::WriteFile(own + "/auth.json", "session"));
  auto kept = sandbox::protectedfiles::New({.Files = {cred, t + "/auth.json"}});
  const std::vector<sandbox::domain::Mount> mounts = {{.Path = t, .Source = own}, {.Path = ws, .Source = ws}};
  auto map = std::make_shared<const sandbox::accessmap::Map>(std::vector<sandbox::accessmap::Part>{},
                                                             sandbox::accessmap::Access::Read, kept, mounts);
  sandbox::exec::FileOps files(ws);
  files.SetProtectedFiles(kept);
  files.SetAccessMap(map);
  const std::string protectedText = "路径指向受保护的文件，不允许发送",
                    unknown = "无法确定该路径在本机上的位置，不允许发送";
  const struct {
    std::string name, path;
    bool reports;
    std::string handed, err;  // handed: the path the client is given ("" when refused)
  } cases[] = {
      {"a file of the session's /tmp", t + "/note.txt", true, own + "/note.txt", ""},
      {"a name only the host's /tmp has", t + "/other.txt", true, own + "/other.txt", ""},
      {"a workspace file", ws + "/report.txt", true, ws + "/report.txt", ""},
      {"a workspace link into /tmp", ws + "/to-tmp.txt", true, own + "/note.txt", ""},
      {"the host's kept file of the name", t + "/shadow.txt", true, own + "/shadow.txt", ""},
      {"a protected file through the session's /tmp", t + "/cred.txt", true, "", protectedText},
      {"a protected file's name in the host's /tmp", t + "/auth.json", true, "", protectedText},
      {"a file of the session's /tmp, not told", t + "/note.txt", false, "", unknown},
      {"a workspace file, not told", ws + "/report.txt", false, ws + "/report.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShareFileTool tool;
    tool.Files = std::make_shared<sessionFiles>(files, c.reports);
    tool.Guard = DenyProtectedFiles(kept);
    tool.Names = DenyProtectedNames(kept);
    for (const auto& m : mounts) tool.View.push_back({.Path = m.Path, .Host = m.Source});
    // Each path is shared with a workspace file, so that the card also shows a refusal's reason.
    const std::string report = ws + "/report.txt";
    extagent::testing::EventChannel ch;
    auto out = tool.Call(ch, Args(R"({"paths":[")" + c.path + R"(",")" + report + R"("]})"));
    const std::vector<std::string> events = Described(ch);
    ASSERT_EQ(events.size(), 2u);
    if (!c.handed.empty()) {
      EXPECT_EQ(TextOf(out), prompt::ShareFileSuccessResp(2));
      EXPECT_NE(events[0].find(R"({"paths":[")" + c.handed + R"(",")" + report + R"("]})"), std::string::npos)
          << events[0];
      EXPECT_NE(events[1].find(R"({"path":")" + c.path + R"(","status":"success"})"), std::string::npos)
          << events[1];
    } else {
      EXPECT_EQ(TextOf(out), prompt::ShareFilePartialSuccessResp(2, 1, 1));
      EXPECT_NE(events[0].find(R"({"paths":[")" + report + R"("]})"), std::string::npos) << events[0];
      EXPECT_NE(events[1].find(R"({"path":")" + c.path + R"(","status":"failed","err":")" + c.err + R"("})"),
                std::string::npos)
          << events[1];
    }
  }
}

}  // namespace
}  // namespace adk::extagent::toolpack::delivery
