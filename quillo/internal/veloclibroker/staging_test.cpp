#include "quillo/internal/veloclibroker/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "quillo/internal/veloclibroker/access_testing.h"
#include "quillo/internal/veloclibroker/proxy.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::internal::veloclibroker {
namespace {

// A root "w" the session writes, a folder "o" outside it, and a protected folder "p" inside it
// (as the data folder lies in a home workspace): what a test opens stands for what the session's
// sandbox opened and passed, which follows the links the sandbox sees.
class BrokerStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"w/sub", "w/p", "o", "stages"}) ASSERT_OK(base::fs::MkdirAll(dir_.Join(d)));
    ASSERT_OK(base::fs::WriteFile(dir_.Join("w/sub/in.docx"), "doc"));
    ASSERT_OK(base::fs::WriteFile(dir_.Join("w/p/secret.docx"), "secret"));
    ASSERT_OK(base::fs::WriteFile(dir_.Join("o/secret.docx"), "secret"));
    ASSERT_OK(base::fs::Symlink(dir_.Join("w/p"), dir_.Join("w/plink")));  // a folder link to it
    entries_ = {{dir_.Join("w"), "write"}, {dir_.Join("w/p"), "deny"}};
    auto stage = runStage::Make(dir_.Join("stages"));
    ASSERT_OK(stage);
    stage_ = std::move(*stage);
  }
  void TearDown() override {
    for (int f : fds_) ::close(f);
  }
  // opened is path opened as the sandbox's proxy opens it; -1 when it cannot be.
  int opened(const std::string& rel, int flags = O_RDONLY | O_NONBLOCK) {
    const int fd = ::open(dir_.Join(rel).c_str(), flags | O_CLOEXEC);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  outputTarget target(const std::string& parent, const std::string& name, bool folder = false) {
    return {.parentFd = opened(parent, O_RDONLY | O_DIRECTORY),
            .name = name,
            .dirFd = folder ? opened(parent + "/" + name, O_RDONLY | O_DIRECTORY) : -1,
            .path = dir_.Join(parent + "/" + name)};
  }
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : base::fs::ReadDir(dir).value_or(std::vector<base::fs::FileInfo>{})) out.push_back(e.name);
    return out;
  }
  // access judges by the map the session's entries make, as its parts lie now.
  sessionAccess access() const { return sessionAccess(testing::PolicyMap(entries_)); }
  // install hands back what the stage holds for out and places it as the proxy does, with the
  // test's own rights: whatever the broker's judgement lets through is written.
  static base::Error install(const runStage& stage, const outputTarget& out, const sessionAccess& access) {
    auto entries = stage.HandBack(out, access);
    if (!entries) return entries.error();
    outputPlacer placer(out.parentFd, out.dirFd);
    for (const auto& e : *entries) {
      int fd = -1;
      if (e.Kind == "file") {
        auto made = stage.HandOut(e, "", {});
        if (!made) return made.error();
        fd = *made;
      }
      base::Error err = placer.Place(e, fd);
      if (fd >= 0) ::close(fd);
      if (err) return err;
    }
    return {};
  }

  testsupport::TempDir dir_{"vstage-"};
  std::vector<std::pair<std::string, std::string>> entries_;  // the session's policy
  std::unique_ptr<runStage> stage_;
  std::vector<int> fds_;
};

TEST_F(BrokerStageTest, AnInputIsCopiedFromTheDescriptorOnlyAsAnOrdinaryFileOfTheSessions) {
  auto staged = stage_->CopyIn(opened("w/sub/in.docx"), -1, dir_.Join("w/sub/in.docx"), access(), {});
  ASSERT_OK(staged);
  EXPECT_EQ(*staged, stage_->Dir() + "/in/input.docx");
  EXPECT_EQ(base::fs::ReadFile(*staged).value_or(""), "doc");

  ASSERT_EQ(::mkfifo(dir_.Join("w/fifo.docx").c_str(), 0600), 0);
  ASSERT_EQ(::link(dir_.Join("w/p/secret.docx").c_str(), dir_.Join("w/hard.docx").c_str()), 0);
  const sessionAccess hiddenFolder = access(),
                      secretFile(testing::PolicyMap({{dir_.Join("w"), "write"}},
                                                    {.Files = {dir_.Join("w/p/secret.docx")}}));
  struct Case {
    std::string rel;
    const sessionAccess* access;
  } refused[] = {
      {"w/plink/secret.docx", &hiddenFolder},  // through a folder link to the protected folder
      {"w/p/secret.docx", &hiddenFolder},
      {"w/hard.docx", &secretFile},    // a protected file under another name
      {"w/fifo.docx", &hiddenFolder},  // no regular file (and no wait for a writer)
      {"w/sub", &hiddenFolder},
  };
  for (const auto& c : refused) {
    auto other = runStage::Make(dir_.Join("stages"));
    ASSERT_OK(other);
    const int fd = opened(c.rel);
    ASSERT_GE(fd, 0) << c.rel;
    EXPECT_FALSE((*other)->CopyIn(fd, -1, dir_.Join(c.rel), *c.access, {}).has_value()) << c.rel;
    EXPECT_FALSE(base::fs::Exists((*other)->Dir() + "/in")) << c.rel << ": nothing was copied";
  }
}

TEST_F(BrokerStageTest, AnInputOverTheBoundIsRefusedBeforeAnythingIsCopied) {
  // A sparse file: its size is over the bound, its blocks are not.
  {
    const int fd = ::open(dir_.Join("w/big.docx").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{5} << 30), 0);
    ::close(fd);
  }
  ASSERT_OK(base::fs::WriteFile(dir_.Join("w/small.docx"), std::string(4096, 'x')));
  struct Case {
    std::string rel;
    int64_t bound;
  } cases[] = {{"w/big.docx", int64_t{1} << 30}, {"w/small.docx", 4095}};
  for (const auto& c : cases) {
    auto staged = stage_->CopyIn(opened(c.rel), -1, dir_.Join(c.rel), access(), {.maxBytes = c.bound});
    ASSERT_FALSE(staged.has_value()) << c.rel;
    EXPECT_EQ(staged.error(), errInputTooLarge) << c.rel;
    EXPECT_EQ(staged.error().Text(), "velocli input exceeded broker staging limit");
    EXPECT_FALSE(base::fs::Exists(stage_->Dir() + "/in")) << c.rel;
  }
  EXPECT_OK(
      stage_->CopyIn(opened("w/small.docx"), -1, dir_.Join("w/small.docx"), access(), {.maxBytes = 4096}));
}

TEST_F(BrokerStageTest, ACopyStopsWhenItsRunEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto staged =
      stage_->CopyIn(opened("w/sub/in.docx"), -1, dir_.Join("w/sub/in.docx"), access(), {.ctx = &ctx});
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(base::Is(staged.error(), base::Canceled)) << staged.error().Text();

  // The peer's end: its connection turns readable.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  auto other = runStage::Make(dir_.Join("stages"));
  ASSERT_OK(other);
  staged =
      (*other)->CopyIn(opened("w/sub/in.docx"), -1, dir_.Join("w/sub/in.docx"), access(), {.peerFd = sv[0]});
  ::close(sv[0]);
  ASSERT_FALSE(staged.has_value());
  EXPECT_TRUE(base::Is(staged.error(), base::Canceled)) << staged.error().Text();
}

TEST_F(BrokerStageTest, AFileOutputReplacesTheNameItLandsOnThroughATemporaryFile) {
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/dir")));
  auto out = stage_->PrepareOutput(dir_.Join("w/dir/out.png"), false);
  ASSERT_OK(out);
  EXPECT_EQ(*out, stage_->Dir() + "/out/output.png");
  EXPECT_FALSE(base::fs::Exists(*out));
  ASSERT_OK(base::fs::WriteFile(*out, "png"));
  ASSERT_OK(install(*stage_, target("w/dir", "out.png"), access()));
  EXPECT_EQ(base::fs::ReadFile(dir_.Join("w/dir/out.png")).value_or(""), "png");

  // A link put in the output's place is replaced itself; what it pointed at is left alone.
  ASSERT_OK(base::fs::Remove(dir_.Join("w/dir/out.png")));
  ASSERT_OK(base::fs::Symlink(dir_.Join("o/secret.docx"), dir_.Join("w/dir/out.png")));
  ASSERT_OK(install(*stage_, target("w/dir", "out.png"), access()));
  auto st = base::fs::Lstat(dir_.Join("w/dir/out.png"));
  ASSERT_OK(st);
  EXPECT_TRUE(S_ISREG(st->mode));
  EXPECT_EQ(base::fs::ReadFile(dir_.Join("o/secret.docx")).value_or(""), "secret");
  EXPECT_EQ(names(dir_.Join("w/dir")), std::vector<std::string>{"out.png"}) << "no temporary file is left";
}

TEST_F(BrokerStageTest, AnOutputIntoAProtectedOrReadOnlyFolderIsRefused) {
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/ro/deep")));
  entries_.push_back({dir_.Join("w/ro"), "read"});
  struct Case {
    std::string parent;
    bool folder;
  } refused[] = {
      {"w/plink", false},  // the output's folder a link to the protected folder
      {"w/p", false},
      {"w/ro", false},
      {"w/ro/deep", false},  // below a read-only part
      {"w/plink", true},
      {"w/ro", true},
  };
  for (const auto& c : refused) {
    auto other = runStage::Make(dir_.Join("stages"));
    ASSERT_OK(other);
    auto out = (*other)->PrepareOutput(dir_.Join(c.parent + "/out"), c.folder);
    ASSERT_OK(out);
    if (c.folder) {
      ASSERT_OK(base::fs::WriteFile(*out + "/page1.png", "1"));
    } else {
      ASSERT_OK(base::fs::WriteFile(*out, "png"));
    }
    EXPECT_TRUE(install(*(*other), target(c.parent, "out"), access())) << c.parent;
  }
  EXPECT_EQ(names(dir_.Join("w/p")), std::vector<std::string>{"secret.docx"});
  EXPECT_EQ(names(dir_.Join("w/ro")), std::vector<std::string>{"deep"});
  EXPECT_TRUE(names(dir_.Join("w/ro/deep")).empty());
}

TEST_F(BrokerStageTest, AStagedOutputSwappedForALinkIsNotPlaced) {
  auto out = stage_->PrepareOutput(dir_.Join("w/out.png"), false);
  ASSERT_OK(out);
  ASSERT_OK(base::fs::Symlink(dir_.Join("o/secret.docx"), *out));
  EXPECT_TRUE(install(*stage_, target("w", "out.png"), access()));
  EXPECT_FALSE(base::fs::Exists(dir_.Join("w/out.png")));

  auto other = runStage::Make(dir_.Join("stages"));
  ASSERT_OK(other);
  auto folder = (*other)->PrepareOutput(dir_.Join("w/pages"), false);
  ASSERT_OK(folder);
  ASSERT_OK(base::fs::MkdirAll(*folder));
  ASSERT_OK(base::fs::Symlink(dir_.Join("o/secret.docx"), *folder + "/page1.png"));
  EXPECT_OK(install(*(*other), target("w", "pages"), access()));
  EXPECT_TRUE(names(dir_.Join("w/pages")).empty()) << "a link velocli left in a folder is passed over";
}

TEST_F(BrokerStageTest, AFailedInstallLeavesNoTemporaryFile) {
  // The name is a folder with a file in it: the rename over it fails.
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/dir/out.png")));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("w/dir/out.png/keep"), "k"));
  auto out = stage_->PrepareOutput(dir_.Join("w/dir/out.png"), false);
  ASSERT_OK(out);
  ASSERT_OK(base::fs::WriteFile(*out, "png"));
  base::Error err = install(*stage_, target("w/dir", "out.png"), access());
  EXPECT_TRUE(err);
  EXPECT_EQ(names(dir_.Join("w/dir")), std::vector<std::string>{"out.png"}) << err.Text();
}

TEST_F(BrokerStageTest, AFolderOutputIsMergedAndAFolderSwappedForALinkFailsTheStep) {
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/out")));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("w/out/keep.txt"), "k"));
  auto out = stage_->PrepareOutput(dir_.Join("w/out"), true);
  ASSERT_OK(out);
  auto st = base::fs::Stat(*out);
  ASSERT_OK(st);
  EXPECT_TRUE(S_ISDIR(st->mode)) << "velocli finds a folder where the session has one";
  ASSERT_OK(base::fs::MkdirAll(*out + "/deep"));
  ASSERT_OK(base::fs::WriteFile(*out + "/page1.png", "1"));
  ASSERT_OK(base::fs::WriteFile(*out + "/deep/page2.png", "2"));
  ASSERT_OK(install(*stage_, target("w", "out", true), access()));
  EXPECT_EQ(names(dir_.Join("w/out")), (std::vector<std::string>{"deep", "keep.txt", "page1.png"}));
  EXPECT_EQ(base::fs::ReadFile(dir_.Join("w/out/deep/page2.png")).value_or(""), "2");

  // A missing folder is made in its folder.
  ASSERT_OK(install(*stage_, target("w", "made"), access()));
  EXPECT_EQ(names(dir_.Join("w/made")), (std::vector<std::string>{"deep", "page1.png"}));

  // A folder on the way swapped for a link: to a folder outside, or to the protected folder
  // beside it.
  for (const std::string& to : {dir_.Join("o"), std::string("../p")}) {
    ASSERT_OK(base::fs::RemoveAll(dir_.Join("w/out/deep")));
    ASSERT_OK(base::fs::Symlink(to, dir_.Join("w/out/deep")));
    EXPECT_TRUE(install(*stage_, target("w", "out", true), access())) << to;
  }
  // The output the root itself, whose protected folder a link below it names.
  ASSERT_OK(base::fs::Symlink("p", dir_.Join("w/deep")));
  EXPECT_TRUE(install(*stage_, target(".", "w", true), access()));
  EXPECT_EQ(names(dir_.Join("o")), std::vector<std::string>{"secret.docx"});
  EXPECT_EQ(names(dir_.Join("w/p")), std::vector<std::string>{"secret.docx"});
}

// The road's last judgements, made when velocli has ended: where the output goes is judged as it
// stands then, by the folders the sandbox passed, whatever names they have by now.
TEST_F(BrokerStageTest, AnOutputFolderMovedIntoAReadOnlyFolderDuringTheRunGetsNothing) {
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/ro")));
  entries_.push_back({dir_.Join("w/ro"), "read"});
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/out")));
  auto out = stage_->PrepareOutput(dir_.Join("w/out"), true);
  ASSERT_OK(out);
  ASSERT_OK(base::fs::WriteFile(*out + "/page1.png", "1"));
  const outputTarget t = target("w", "out", true);
  ASSERT_EQ(::rename(dir_.Join("w/out").c_str(), dir_.Join("w/ro/out").c_str()), 0);
  base::Error err = install(*stage_, t, access());
  EXPECT_TRUE(err);
  EXPECT_TRUE(names(dir_.Join("w/ro/out")).empty()) << err.Text();
}

// A folder deeper than the kernel spells out a path for tells nothing by its name: the folders
// above it do.
TEST_F(BrokerStageTest, AnOutputFolderMovedDeepBelowAHiddenFolderGetsNothing) {
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/out")));
  auto out = stage_->PrepareOutput(dir_.Join("w/out"), true);
  ASSERT_OK(out);
  ASSERT_OK(base::fs::WriteFile(*out + "/page1.png", "1"));
  const outputTarget t = target("w", "out", true);
  // 18 folders of 240 bytes below the hidden folder: more than a page of path.
  const std::string name(240, 'd');
  std::vector<int> chain{::open(dir_.Join("w/p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int i = 0; i < 18; ++i) {
    ASSERT_EQ(::mkdirat(chain.back(), name.c_str(), 0700), 0);
    chain.push_back(::openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(chain.back(), 0);
  }
  const int w = ::open(dir_.Join("w").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::renameat(w, "out", chain.back(), "out"), 0);
  char link[64];
  EXPECT_LT(::readlink(("/proc/self/fd/" + std::to_string(t.dirFd)).c_str(), link, sizeof link), 0)
      << "the kernel names the folder after all: the case shows nothing";
  base::Error err = install(*stage_, t, access());
  EXPECT_TRUE(err);
  struct stat st {};
  EXPECT_NE(::fstatat(t.dirFd, "page1.png", &st, 0), 0) << "placed below the hidden folder: " << err.Text();
  // Taken apart from the bottom, the names being too long for a path.
  (void)::unlinkat(t.dirFd, "page1.png", 0);
  ASSERT_EQ(::renameat(chain.back(), "out", w, "out"), 0);
  for (size_t i = chain.size() - 1; i > 0; --i) {
    ::close(chain[i]);
    EXPECT_EQ(::unlinkat(chain[i - 1], name.c_str(), AT_REMOVEDIR), 0);
  }
  ::close(chain[0]);
  ::close(w);
}

TEST_F(BrokerStageTest, AFolderEntryLandingInAReadOnlyPartOfTheOutputIsNotHandedBack) {
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("w/out/data")));
  entries_.push_back({dir_.Join("w/out/data"), "read"});
  auto out = stage_->PrepareOutput(dir_.Join("w/out"), true);
  ASSERT_OK(out);
  ASSERT_OK(base::fs::MkdirAll(*out + "/data"));
  ASSERT_OK(base::fs::WriteFile(*out + "/data/zz.pth", "import os"));
  ASSERT_OK(base::fs::WriteFile(*out + "/page1.png", "1"));
  EXPECT_FALSE(stage_->HandBack(target("w", "out", true), access()).has_value());
  EXPECT_TRUE(names(dir_.Join("w/out/data")).empty());
}

// An output file whose name is another name (a hard link) of a hidden or read-only file is not
// handed back: the file is judged as what it is, not by its name.
TEST_F(BrokerStageTest, AnOutputAtAHardLinkOfAHiddenOrReadOnlyFileIsNotHandedBack) {
  ASSERT_OK(base::fs::WriteFile(dir_.Join("o/runtime.py"), "import os"));
  entries_.push_back({dir_.Join("o/secret.docx"), "deny"});
  entries_.push_back({dir_.Join("o/runtime.py"), "read-only"});  // the server's own, outside the root
  for (const char* of : {"o/secret.docx", "o/runtime.py"}) {
    SCOPED_TRACE(of);
    ASSERT_EQ(::link(dir_.Join(of).c_str(), dir_.Join("w/out.png").c_str()), 0);
    auto out = stage_->PrepareOutput(dir_.Join("w/out.png"), false);
    ASSERT_OK(out);
    ASSERT_OK(base::fs::WriteFile(*out, "png"));
    EXPECT_FALSE(stage_->HandBack(target("w", "out.png"), access()).has_value());
    ASSERT_OK(base::fs::Remove(dir_.Join("w/out.png")));
  }
  ASSERT_OK(base::fs::WriteFile(dir_.Join("w/out.png"), "old"));
  auto entries = stage_->HandBack(target("w", "out.png"), access());
  ASSERT_OK(entries);
  EXPECT_EQ(entries->size(), 1u) << "an ordinary file there is replaced";
}

TEST_F(BrokerStageTest, ThePlacerTakesNoNameThatIsNotFreeUnlessItMayReplaceIt) {
  ASSERT_OK(base::fs::WriteFile(dir_.Join("w/keep.png"), "keep"));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("o/new.png"), "new"));
  const int from = opened("o/new.png");
  const int parent = opened("w", O_RDONLY | O_DIRECTORY);
  outputPlacer placer(parent, -1);
  EXPECT_TRUE(placer.Place({.Kind = "file", .Path = "keep.png"}, from));
  EXPECT_EQ(base::fs::ReadFile(dir_.Join("w/keep.png")).value_or(""), "keep");
  EXPECT_OK(placer.Place({.Kind = "file", .Path = "keep.png", .Replace = true}, from));
  EXPECT_EQ(base::fs::ReadFile(dir_.Join("w/keep.png")).value_or(""), "new");
  EXPECT_OK(placer.Place({.Kind = "file", .Path = "fresh.png"}, from));
  EXPECT_EQ(base::fs::ReadFile(dir_.Join("w/fresh.png")).value_or(""), "new");

  // Paths that leave the output's folder, or whose folder came not before them, place nothing.
  ASSERT_OK(base::fs::Symlink(dir_.Join("o"), dir_.Join("w/olink")));
  const brokerHandBack refused[] = {
      {.Kind = "file", .Path = "../o/x.png"}, {.Kind = "file", .Path = "a//b.png"},
      {.Kind = "file", .Path = "/x.png"},     {.Kind = "file", .Path = "sub/x.png"},
      {.Kind = "folder", .Path = "olink"},    {.Kind = "link", .Path = "x"},
  };
  for (const auto& e : refused) EXPECT_TRUE(placer.Place(e, from)) << e.Path;
  EXPECT_EQ(names(dir_.Join("o")), (std::vector<std::string>{"new.png", "secret.docx"}));
  EXPECT_EQ(names(dir_.Join("w")), (std::vector<std::string>{"fresh.png", "keep.png", "olink", "p", "plink", "sub"}));
}

TEST_F(BrokerStageTest, NothingMadeIsNothingToPlace) {
  ASSERT_OK(stage_->PrepareOutput(dir_.Join("w/out"), false));
  EXPECT_OK(install(*stage_, target("w", "out"), access()));
  EXPECT_FALSE(base::fs::Exists(dir_.Join("w/out")));
}

TEST_F(BrokerStageTest, VeloclisOutputNamesTheSessionsFiles) {
  ASSERT_OK(base::fs::WriteFile(dir_.Join("w/a\"<b.docx"), "x"));
  auto in = stage_->CopyIn(opened("w/a\"<b.docx"), -1, dir_.Join("w/a\"<b.docx"), access(), {});
  ASSERT_OK(in);
  auto out = stage_->PrepareOutput(dir_.Join("w/pages"), false);
  ASSERT_OK(out);
  const std::string text = R"({"file":")" + *in + R"(","files":[")" + *out + R"(/page1.png"]})";
  EXPECT_EQ(stage_->Rewrite(text), R"({"file":")" + dir_.Join("w/a\\\"\\u003cb.docx") + R"(","files":[")" +
                                       dir_.Join("w/pages") + R"(/page1.png"]})");
}

TEST_F(BrokerStageTest, TheStageGoesWithItsObject) {
  const std::string dir = stage_->Dir();
  ASSERT_OK(stage_->CopyIn(opened("w/sub/in.docx"), -1, dir_.Join("w/sub/in.docx"), access(), {}));
  stage_.reset();
  EXPECT_FALSE(base::fs::Exists(dir));
}

}  // namespace
}  // namespace quillo::internal::veloclibroker
