#include "quillo/internal/veloclibroker/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::internal::veloclibroker {
namespace {

// A root "w" whose names a test points elsewhere after they were placed, and a folder "o" outside
// it that must stay as it is.
class BrokerStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/sub")));
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("o")));
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("stages")));
    ASSERT_OK(base::fs::WriteFile(dir_.Join("w/sub/in.docx"), "doc"));
    ASSERT_OK(base::fs::WriteFile(dir_.Join("o/secret.docx"), "secret"));
    auto fd = openNoLinks(dir_.Join("w"), O_PATH | O_DIRECTORY);
    ASSERT_OK(fd);
    root_ = std::make_shared<const policyRoot>(dir_.Join("w"), *fd);
    auto stage = runStage::Make(dir_.Join("stages"));
    ASSERT_OK(stage);
    stage_ = std::move(*stage);
  }
  placedPath at(const std::string& rel) { return {.root = root_, .path = dir_.Join("w/" + rel), .rel = rel}; }
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : base::fs::ReadDir(dir).value_or(std::vector<base::fs::FileInfo>{})) out.push_back(e.name);
    return out;
  }

  testsupport::TempDir dir_{"vstage-"};
  std::shared_ptr<const policyRoot> root_;
  std::unique_ptr<runStage> stage_;
};

TEST_F(BrokerStageTest, AnInputIsCopiedInOnlyAsTheRegularFileItWasNamedAs) {
  auto staged = stage_->CopyIn(at("sub/in.docx"), protectedFiles());
  ASSERT_OK(staged);
  EXPECT_EQ(*staged, stage_->Dir() + "/in/input.docx");
  EXPECT_EQ(base::fs::ReadFile(*staged).value_or(""), "doc");

  ASSERT_OK(base::fs::Symlink(dir_.Join("o/secret.docx"), dir_.Join("w/link.docx")));
  ASSERT_OK(base::fs::Symlink(dir_.Join("o"), dir_.Join("w/away")));
  ASSERT_EQ(::mkfifo(dir_.Join("w/fifo.docx").c_str(), 0600), 0);
  ASSERT_EQ(::link(dir_.Join("w/sub/in.docx").c_str(), dir_.Join("w/hard.docx").c_str()), 0);
  const protectedFiles prot({dir_.Join("w/sub/in.docx")});
  struct Case {
    std::string rel;
    protectedFiles prot;
  } refused[] = {
      {"link.docx", {}},        // the file a link
      {"away/secret.docx", {}},  // a folder on the way a link
      {"fifo.docx", {}},         // no regular file (and no wait for a writer)
      {"sub", {}},
      {"missing.docx", {}},
      {"hard.docx", prot},  // a protected file under another name
  };
  for (const auto& c : refused) {
    auto other = runStage::Make(dir_.Join("stages"));
    ASSERT_OK(other);
    EXPECT_FALSE((*other)->CopyIn(at(c.rel), c.prot).has_value()) << c.rel;
  }
}

TEST_F(BrokerStageTest, AFileOutputReplacesTheNameItLandsOnAndFollowsNoLink) {
  auto out = stage_->PrepareOutput(at("new/dir/out.png"));
  ASSERT_OK(out);
  EXPECT_EQ(*out, stage_->Dir() + "/out/output.png");
  EXPECT_FALSE(base::fs::Exists(*out));
  ASSERT_OK(base::fs::WriteFile(*out, "png"));
  ASSERT_OK(stage_->Install(at("new/dir/out.png")));
  EXPECT_EQ(base::fs::ReadFile(dir_.Join("w/new/dir/out.png")).value_or(""), "png");

  // A link put in the output's place is replaced itself; what it pointed at is left alone.
  ASSERT_OK(base::fs::Remove(dir_.Join("w/new/dir/out.png")));
  ASSERT_OK(base::fs::Symlink(dir_.Join("o/secret.docx"), dir_.Join("w/new/dir/out.png")));
  ASSERT_OK(stage_->Install(at("new/dir/out.png")));
  auto st = base::fs::Lstat(dir_.Join("w/new/dir/out.png"));
  ASSERT_OK(st);
  EXPECT_TRUE(S_ISREG(st->mode));
  EXPECT_EQ(base::fs::ReadFile(dir_.Join("o/secret.docx")).value_or(""), "secret");
  EXPECT_EQ(names(dir_.Join("w/new/dir")), std::vector<std::string>{"out.png"}) << "no temporary file is left";
}

TEST_F(BrokerStageTest, AFolderOutputIsMergedAndAFolderSwappedForALinkFailsTheStep) {
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/out")));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("w/out/keep.txt"), "k"));
  auto out = stage_->PrepareOutput(at("out"));
  ASSERT_OK(out);
  auto st = base::fs::Stat(*out);
  ASSERT_OK(st);
  EXPECT_TRUE(S_ISDIR(st->mode)) << "velocli finds a folder where the session has one";
  ASSERT_OK(base::fs::MkdirAll(*out + "/deep"));
  ASSERT_OK(base::fs::WriteFile(*out + "/page1.png", "1"));
  ASSERT_OK(base::fs::WriteFile(*out + "/deep/page2.png", "2"));
  ASSERT_OK(stage_->Install(at("out")));
  EXPECT_EQ(names(dir_.Join("w/out")), (std::vector<std::string>{"deep", "keep.txt", "page1.png"}));
  EXPECT_EQ(base::fs::ReadFile(dir_.Join("w/out/deep/page2.png")).value_or(""), "2");

  for (const std::string& swapped : {std::string("out"), std::string("out/deep")}) {
    ASSERT_OK(base::fs::RemoveAll(dir_.Join("w/" + swapped)));
    ASSERT_OK(base::fs::Symlink(dir_.Join("o"), dir_.Join("w/" + swapped)));
    EXPECT_TRUE(stage_->Install(at("out"))) << swapped;
    EXPECT_EQ(names(dir_.Join("o")), std::vector<std::string>{"secret.docx"}) << swapped;
    ASSERT_OK(base::fs::Remove(dir_.Join("w/" + swapped)));
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/out")));
  }
}

TEST_F(BrokerStageTest, NothingMadeIsNothingToPlace) {
  ASSERT_OK(stage_->PrepareOutput(at("out")));
  EXPECT_OK(stage_->Install(at("out")));
  EXPECT_FALSE(base::fs::Exists(dir_.Join("w/out")));
}

TEST_F(BrokerStageTest, VeloclisOutputNamesTheSessionsFiles) {
  ASSERT_OK(base::fs::WriteFile(dir_.Join("w/a\"<b.docx"), "x"));
  auto in = stage_->CopyIn(at("a\"<b.docx"), protectedFiles());
  ASSERT_OK(in);
  auto out = stage_->PrepareOutput(at("pages"));
  ASSERT_OK(out);
  const std::string text = R"({"file":")" + *in + R"(","files":[")" + *out + R"(/page1.png"]})";
  EXPECT_EQ(stage_->Rewrite(text), R"({"file":")" + dir_.Join("w/a\\\"\\u003cb.docx") + R"(","files":[")" +
                                       dir_.Join("w/pages") + R"(/page1.png"]})");
}

TEST_F(BrokerStageTest, TheStageGoesWithItsObject) {
  const std::string dir = stage_->Dir();
  ASSERT_OK(stage_->CopyIn(at("sub/in.docx"), protectedFiles()));
  stage_.reset();
  EXPECT_FALSE(base::fs::Exists(dir));
}

}  // namespace
}  // namespace quillo::internal::veloclibroker
