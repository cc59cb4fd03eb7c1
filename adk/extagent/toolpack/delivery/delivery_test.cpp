#include "adk/extagent/toolpack/delivery/delivery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "adk/sandbox/accessmap/road_rows_testing.h"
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
  explicit sessionFiles(const sandbox::exec::FileOps& files) : files_(files) {}
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context&, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, common::StatOp>) {
      auto st = files_.StatDetailed(p.Path);
      common::StatResult out;
      out.Err = st.Err;
      out.Path = st.Path;
      out.Exists = st.Exists;
      return out;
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

}  // namespace
}  // namespace adk::extagent::toolpack::delivery
