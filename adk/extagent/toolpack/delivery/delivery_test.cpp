#include "adk/extagent/toolpack/delivery/delivery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "adk/extagent/hostops/test_fakes.h"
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

// The host's files hand out a copy of each path under /shared.
class ShareFileToolTest : public ::testing::Test {
 protected:
  ShareFileToolTest() {
    state_.CurrentParentID = "P";
    tool_.CtxMgr = std::make_shared<cards::testing::CountingIDs>();
    tool_.State = &state_;
    files_->On<common::ShareCopyOp>([](const base::Context&, const common::ShareCopyParams& p) {
      return common::ShareCopyResult{.Path = p.Path, .Copy = "/shared" + p.Path};
    });
    tool_.Files = files_;
  }
  common::SharedState state_;
  std::shared_ptr<common::testing::FakeFiles> files_ = std::make_shared<common::testing::FakeFiles>();
  ShareFileTool tool_;
};

TEST_F(ShareFileToolTest, LocalModeAnnouncesTheAcceptedPaths) {
  extagent::testing::EventChannel ch;
  auto out = tool_.Call(ch, Args(R"({"paths":["/out/a/../r.pdf","rel.txt"],"message":"给你"})"));
  EXPECT_EQ(TextOf(out), prompt::ShareFilePartialSuccessResp(2, 1, 1));
  EXPECT_EQ(Described(ch),
            (std::vector<std::string>{
                R"(start c_share_file 1 P {"paths":["/shared/out/a/../r.pdf"],"message":"给你"})",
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
  EXPECT_EQ(uploader->Seen, (std::vector<std::string>{"/shared/o/a.docx"})) << "what is uploaded is the copy";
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
  EXPECT_EQ(uploader->Seen, (std::vector<std::string>{"/shared/o/a.bad"}));
  EXPECT_EQ(TextOf(tool_.Call(ch, Args(R"({"paths":["/o/a.docx"]})"))), prompt::ShareFileCloudDocSuccessResp(1));
}

// Without the session's file operations nothing judges a path: none is handed out (a drive path,
// which names no file of this machine, is handed on as given).
TEST(ShareFileTool, WithoutTheSessionsFilesNoPathIsHandedOut) {
  ShareFileTool tool;
  tool.CtxMgr = std::make_shared<cards::testing::CountingIDs>();
  extagent::testing::EventChannel ch;
  auto out = tool.Call(ch, Args(R"({"paths":["/ws/report.pdf","C:\\out\\r.docx"]})"));
  EXPECT_EQ(TextOf(out), prompt::ShareFilePartialSuccessResp(2, 1, 1));
  EXPECT_EQ(Described(ch),
            (std::vector<std::string>{
                R"(start c_share_file 1  {"paths":["C:\\out\\r.docx"]})",
                R"(end c_share_file 1 {"results":[{"path":"/ws/report.pdf","status":"failed","err":"无法确定该路径在本机上的位置，不允许发送"},{"path":"C:\\out\\r.docx","status":"success"}]})"}));
}

// sessionFiles serves the share copies of the session's file operations, which judge by its
// access map.
class sessionFiles final : public common::Implements<sessionFiles, common::FileExecutor> {
 public:
  explicit sessionFiles(const sandbox::exec::FileOps& files) : files_(files) {}
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, common::ShareCopyOp>) {
      auto got = files_.ShareCopyDetailed(ctx, p.Path);
      return common::ShareCopyResult{{.Err = got.Err}, got.Path, got.Copy, got.Size};
    } else {
      return std::unexpected(base::Errorf("%s not served", Op::Kind));
    }
  }

 private:
  const sandbox::exec::FileOps& files_;
};

// share_file hands the client only what the session's sandbox may read: every row gets the map's
// verdict, and the client never sees a refused path in the card's start.
TEST(ShareFileRoads, EveryRowGetsTheSessionsMapsVerdict) {
  sandbox::accessmap::testing::RoadRows rows;
  testsupport::TempDir out;
  sandbox::exec::FileOps files(rows.Workspace());
  files.SetProtectedFiles(rows.Protected);
  files.SetAccessMap(rows.Map);
  files.SetShareFolder(out.Join("shared"));
  ShareFileTool tool;
  tool.Files = std::make_shared<sessionFiles>(files);
  for (const auto& row : rows.Rows()) {
    SCOPED_TRACE(row.Name);
    extagent::testing::EventChannel ch;
    auto got = tool.Call(ch, Args(R"({"paths":[")" + row.Path + R"("]})"));
    if (row.Read) {
      EXPECT_EQ(TextOf(got), prompt::ShareFileSuccessResp(1));
      EXPECT_EQ(ch.Events().size(), 2u);
    } else {
      EXPECT_EQ(TextOf(got), prompt::ShareFileAllFailedResp(1));
      EXPECT_TRUE(ch.Events().empty());
    }
  }
}

// The client is handed a copy of what was judged, in the session's share folder: with a /tmp of the
// session's own ("t" stands for /tmp, "own" is the session's folder seen there, "t/ws" the
// workspace), a path of the session's /tmp is copied from the session's folder, never the host's
// file of that name; a link a confined command swaps in after the card changes nothing the client
// reads; a second name of a kept file is the file.
TEST(ShareFileRoads, TheClientIsHandedACopyOfWhatWasJudged) {
  testsupport::TempDir tmp;
  const std::string t = tmp.Join("t"), own = tmp.Join("own"), ws = tmp.Join("t/ws"),
                    cred = tmp.Join("keep/auth.json");
  for (const auto& d : {ws, own, tmp.Join("keep")}) ASSERT_OK(base::fs::MkdirAll(d));
  ASSERT_OK(base::fs::WriteFile(cred, "{\"sid\":\"secret\"}"));
  ASSERT_OK(base::fs::WriteFile(own + "/note.txt", "session"));
  ASSERT_OK(base::fs::WriteFile(t + "/note.txt", "another program's"));
  ASSERT_OK(base::fs::WriteFile(ws + "/report.txt", "report"));
  ASSERT_EQ(::link(cred.c_str(), (ws + "/hard.txt").c_str()), 0);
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
  files.SetShareFolder(tmp.Join("out/shared"));
  const std::string protectedText = "路径指向受保护的文件，不允许发送";
  const struct {
    std::string name, path;
    std::string content, err;  // content: what the client's copy holds ("" when refused)
  } cases[] = {
      {"a file of the session's /tmp", t + "/note.txt", "session", ""},
      {"a workspace file", ws + "/report.txt", "report", ""},
      {"a workspace link into /tmp", ws + "/to-tmp.txt", "session", ""},
      {"a protected file through the session's /tmp", t + "/cred.txt", "", protectedText},
      {"a protected file's second name", ws + "/hard.txt", "", protectedText},
      {"a protected file's name in the host's /tmp", t + "/auth.json", "", protectedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShareFileTool tool;
    tool.Files = std::make_shared<sessionFiles>(files);
    tool.Names = DenyProtectedNames(kept);
    extagent::testing::EventChannel ch;
    auto out = tool.Call(ch, Args(R"({"paths":[")" + c.path + R"("]})"));
    if (c.content.empty()) {
      EXPECT_EQ(TextOf(out), prompt::ShareFileAllFailedResp(1));
      EXPECT_TRUE(ch.Events().empty());
      continue;
    }
    EXPECT_EQ(TextOf(out), prompt::ShareFileSuccessResp(1));
    ASSERT_EQ(ch.Events().size(), 2u);
    const std::string start = Described(ch)[0];
    const std::string prefix = R"({"paths":[")", at = start.substr(start.find(prefix) + prefix.size());
    const std::string handed = at.substr(0, at.find('"'));
    EXPECT_TRUE(handed.starts_with(tmp.Join("out/shared/"))) << handed;
    EXPECT_EQ(base::fs::ReadFile(handed).value_or("<missing>"), c.content);
    EXPECT_NE(Described(ch)[1].find(R"({"path":")" + c.path + R"(","status":"success"})"), std::string::npos);
  }
  // A name swapped for a link to the credential once the card was sent: the client reads the copy.
  ShareFileTool tool;
  tool.Files = std::make_shared<sessionFiles>(files);
  extagent::testing::EventChannel ch;
  ASSERT_EQ(TextOf(tool.Call(ch, Args(R"({"paths":[")" + ws + R"(/report.txt"]})"))), prompt::ShareFileSuccessResp(1));
  ASSERT_OK(base::fs::Remove(ws + "/report.txt"));
  ASSERT_OK(base::fs::Symlink(cred, ws + "/report.txt"));
  const std::string start = Described(ch)[0];
  const std::string prefix = R"({"paths":[")", at = start.substr(start.find(prefix) + prefix.size());
  EXPECT_EQ(base::fs::ReadFile(at.substr(0, at.find('"'))).value_or("<missing>"), "report");
}

}  // namespace
}  // namespace adk::extagent::toolpack::delivery
