#include "adk/sandbox/exec/connector_skill.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "adk/sandbox/exec/zip_testing.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::exec {
namespace {

using testing::MakeZip;
using testing::ZipEntry;

// declareSize writes n as the unpacked size of every entry in both of the archive's headers.
void declareSize(std::string& archive, uint32_t n) {
  auto patch = [&](std::string_view sig, size_t offset) {
    for (size_t at = archive.find(sig); at != std::string::npos; at = archive.find(sig, at + 4)) {
      std::memcpy(archive.data() + at + offset, &n, 4);
    }
  };
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
}

const std::string skillMD = "---\nname: feishu\ndescription: talks to feishu\n---\n";

class ConnectorSkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Get("/a.zip", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads;
      res.status = status;
      res.set_content(served.empty() ? archive : served, "application/zip");
    });
    server.Start();
  }
  ConnectorSkillManifest manifest() {
    return {.Name = "Feishu",
            .Directory = "feishu",
            .DownloadURL = server.URL("/a.zip"),
            .SHA256 = rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256(archive)),
            .SizeBytes = static_cast<int64_t>(archive.size())};
  }
  base::Error install(const ConnectorSkillManifest& m) { return manager.InstallAt(base::Context::Background(), root, m); }
  base::Error install() { return install(manifest()); }
  std::vector<std::string> rootEntries() {
    std::vector<std::string> out;
    for (const auto& e : base::fs::ReadDir(root).value_or(std::vector<base::fs::FileInfo>{})) out.push_back(e.name);
    return out;
  }

  rer_over::pkg::httpclient::testing::LocalServer server;
  std::atomic<int> downloads{0};
  int status = 200;
  std::string archive = MakeZip({{"feishu/SKILL.md", skillMD}, {"feishu/bin/cli", "#!/bin/sh"}});
  std::string served;  // when set, served instead of the archive
  testsupport::TempDir tmp;
  const std::string root = tmp.Join("target/connector_skills");
  ConnectorSkillManagerOptions opts;
  ConnectorSkillManager manager{opts};
};

TEST_F(ConnectorSkillTest, AnUpperCaseDigestInstallsAndACurrentSkillIsNotDownloadedAgain) {
  auto m = manifest();
  m.SHA256 = base::ToUpper(m.SHA256);
  ASSERT_OK(install(m));
  EXPECT_EQ(base::fs::ReadFile(root + "/feishu/SKILL.md").value_or(""), skillMD);
  EXPECT_EQ(base::fs::Stat(root + "/feishu/bin/cli")->mode & 0777, 0644u) << "no unpacked file is executable";
  EXPECT_EQ(base::fs::ReadFile(root + "/.feishu.manifest.json").value_or(""),
            R"({"sha256":")" + manifest().SHA256 + R"(","size_bytes":)" + std::to_string(archive.size()) + "}");
  EXPECT_EQ(rootEntries(), (std::vector<std::string>{".feishu.manifest.json", "feishu"})) << "no staging left";
  ASSERT_OK(install(manifest()));
  ASSERT_OK(install(m));
  EXPECT_EQ(downloads.load(), 1);

  // A current record over a broken SKILL.md installs again.
  ASSERT_OK(base::fs::WriteFile(root + "/feishu/SKILL.md", "broken"));
  ASSERT_OK(install());
  EXPECT_EQ(downloads.load(), 2);
  EXPECT_EQ(base::fs::ReadFile(root + "/feishu/SKILL.md").value_or(""), skillMD);
}

TEST_F(ConnectorSkillTest, RefusesABadManifestBeforeAnyRequest) {
  struct Case {
    std::function<void(ConnectorSkillManifest&, std::string&)> change;
    std::string err;
  };
  const std::vector<Case> cases = {
      {[](auto& m, auto&) { m.SizeBytes = 209715201; }, "connector skill archive exceeds size limit of 209715200 bytes"},
      {[](auto&, auto& r) { r = " "; }, "connector skill root directory is not configured"},
      {[](auto& m, auto&) { m.Directory = "../up"; }, "invalid connector skill directory: invalid skill name: ../up"},
      {[](auto& m, auto&) { m.Directory = " "; }, "invalid connector skill directory: invalid skill name: "},
      {[](auto& m, auto&) { m.DownloadURL = ""; }, "connector skill download url is empty"},
      {[](auto& m, auto&) { m.SHA256 = "  "; }, "connector skill sha256 is empty"},
      {[](auto& m, auto&) { m.SizeBytes = 0; }, "connector skill size is invalid"},
  };
  for (const auto& c : cases) {
    auto m = manifest();
    std::string r = root;
    c.change(m, r);
    auto err = manager.InstallAt(base::Context::Background(), r, m);
    EXPECT_EQ(err ? err.Text() : "", c.err);
  }
  EXPECT_EQ(downloads.load(), 0);
  EXPECT_FALSE(base::fs::Exists(root));
  ConnectorSkillManager small({.MaxBytes = 10});
  EXPECT_EQ(small.InstallAt(base::Context::Background(), root, manifest()).Text(),
            "connector skill archive exceeds size limit of 10 bytes");
}

TEST_F(ConnectorSkillTest, TheDownloadMustBeTheManifestsBytes) {
  const std::string good = archive;
  struct Case {
    int status;
    std::string body, err;
  };
  const std::vector<Case> cases = {
      {200, good + "x", "connector skill size mismatch: expected " + std::to_string(good.size()) + ", got " +
                            std::to_string(good.size() + 1)},
      {200, good.substr(1), "connector skill size mismatch: expected " + std::to_string(good.size()) + ", got " +
                                std::to_string(good.size() - 1)},
      {200, std::string(good.size(), 'x'), "connector skill sha256 mismatch"},
      {404, good, "download connector skill: HTTP 404"},
  };
  for (const auto& c : cases) {
    status = c.status;
    served = c.body;
    auto err = install();
    EXPECT_EQ(err ? err.Text() : "", c.err);
  }
  EXPECT_FALSE(base::fs::Exists(root + "/feishu"));
}

TEST_F(ConnectorSkillTest, TakesTheSkillFolderOrATopLevelSkillFile) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {{{"./feishu/SKILL.md", skillMD}, {"./feishu/scripts/run.py", "print()"}, {"other/x", "y"}, {"feishu/", ""}},
       {"SKILL.md", "scripts"}},
      {{{"SKILL.md", skillMD}}, {"SKILL.md"}},
      {{{"SKILL.md", skillMD}, {"scripts/run.py", "print()"}}, {"SKILL.md"}},
  };
  for (const auto& c : cases) {
    archive = MakeZip(c.entries);
    ASSERT_OK(install());
    std::vector<std::string> got;
    auto entries = base::fs::ReadDir(root + "/feishu");
    ASSERT_OK(entries);
    for (const auto& e : *entries) got.push_back(e.name);
    EXPECT_EQ(got, c.files);
  }
}

TEST_F(ConnectorSkillTest, AnUnsafeArchiveIsRefusedWholeAndThePreviousInstallStays) {
  ASSERT_OK(install());
  const std::string record = base::fs::ReadFile(root + "/.feishu.manifest.json").value();
  std::string oversized = MakeZip({{"feishu/SKILL.md", skillMD}, {"feishu/big.bin", "small"}});
  declareSize(oversized, 104857601);
  struct Case {
    std::string archive, err;
  };
  const std::vector<Case> cases = {
      {MakeZip({{"feishu/SKILL.md", skillMD}, {"feishu/../../evil", "x"}}), "unsafe connector skill archive path: feishu/../../evil"},
      {MakeZip({{"feishu/SKILL.md", skillMD}, {"feishu\\evil", "x"}}), "unsafe connector skill archive path: feishu\\evil"},
      {MakeZip({{"feishu/SKILL.md", skillMD}, {"/etc/evil", "x"}}), "unsafe connector skill archive path: /etc/evil"},
      {MakeZip({{"feishu/SKILL.md", skillMD}, {"elsewhere/../x", "x"}}), "unsafe connector skill archive path: elsewhere/../x"},
      {MakeZip({{"feishu/SKILL.md", skillMD}, {"feishu/link", "/etc/passwd", true}}),
       "connector skill archive contains symlink: feishu/link"},
      {oversized, "connector skill archive exceeds extracted size limit of 104857600 bytes"},
      {MakeZip({{"feishu/README.md", "no skill"}}),
       "validate connector SKILL.md: read SKILL.md: open " + std::string("@STAGING@")},
      {"not a zip at all", "open connector skill archive: "},
  };
  for (const auto& c : cases) {
    archive = c.archive;
    auto err = install();
    ASSERT_TRUE(err) << c.err;
    const std::string want = c.err.substr(0, c.err.find("@STAGING@"));
    EXPECT_TRUE(err.Text().starts_with(want)) << err.Text();
    EXPECT_EQ(base::fs::ReadFile(root + "/feishu/SKILL.md").value_or(""), skillMD);
    EXPECT_EQ(base::fs::ReadFile(root + "/.feishu.manifest.json").value_or(""), record);
    EXPECT_EQ(rootEntries(), (std::vector<std::string>{".feishu.manifest.json", "feishu"}));
  }
  EXPECT_FALSE(base::fs::Exists(tmp.Join("evil")));
}

TEST(ConnectorSkillExtract, AnEntryThatInflatesPastTheBudgetFails) {
  testsupport::TempDir tmp;
  std::string z = MakeZip({{"d/SKILL.md", std::string(5000, 'a')}});
  declareSize(z, 10);
  auto err = internal::extractConnectorSkillWithLimit(z, tmp.path(), "d", 1000);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "connector skill archive exceeds extracted size limit of 1000 bytes");
  // Within the budget the whole of two entries is written.
  z = MakeZip({{"d/a", std::string(400, 'a')}, {"d/b", std::string(600, 'b')}});
  ASSERT_OK(internal::extractConnectorSkillWithLimit(z, tmp.Join("ok"), "d", 1000));
  EXPECT_EQ(base::fs::Stat(tmp.Join("ok/d/b"))->size, 600);
  EXPECT_EQ(internal::extractConnectorSkillWithLimit(z, tmp.Join("no"), "d", 999).Text(),
            "connector skill archive exceeds extracted size limit of 999 bytes");
  EXPECT_EQ(internal::extractConnectorSkillWithLimit(z, tmp.Join("no"), "d", 0).Text(),
            "connector skill extract size limit is invalid");
}

TEST_F(ConnectorSkillTest, AFailedSwapPutsThePreviousFolderAndRecordBack) {
  ASSERT_OK(install());
  const std::string record = base::fs::ReadFile(root + "/.feishu.manifest.json").value();
  archive = MakeZip({{"feishu/SKILL.md", "---\ndescription: newer\n---\n"}});
  for (std::string failing : {"/feishu", "/.feishu.manifest.json"}) {
    ConnectorSkillManager broken({.Rename = [&](const std::string& from, const std::string& to) {
      if (to == root + failing && !from.ends_with(".old")) return base::New("disk says no");
      return base::fs::Rename(from, to);
    }});
    auto err = broken.InstallAt(base::Context::Background(), root, manifest());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), failing == "/feishu" ? "activate connector skill: disk says no"
                                               : "activate connector skill metadata: disk says no");
    EXPECT_EQ(base::fs::ReadFile(root + "/feishu/SKILL.md").value_or(""), skillMD);
    EXPECT_EQ(base::fs::ReadFile(root + "/.feishu.manifest.json").value_or(""), record);
    EXPECT_EQ(rootEntries(), (std::vector<std::string>{".feishu.manifest.json", "feishu"}));
  }
}

TEST_F(ConnectorSkillTest, InstallsOfOneSkillRunOneAfterTheOther) {
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { failed += bool(install()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(downloads.load(), 1) << "the later ones found the skill current";
}

}  // namespace
}  // namespace adk::sandbox::exec
