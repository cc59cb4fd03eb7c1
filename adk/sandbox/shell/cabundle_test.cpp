#include "adk/sandbox/shell/cabundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::shell {
namespace cabundle_test {

using ::testing::ElementsAre;

// A Python runtime in a temporary folder (root/bin/python3) with a counted file reader, a system
// PEM file and a writer that can be made to fail.
class CABundleTest : public ::testing::Test {
 protected:
  CABundleTest() {
    EXPECT_OK(base::fs::MkdirAll(root.Join("bin")));
    EXPECT_OK(base::fs::WriteFile(system, "SYSTEM\n"));
  }
  CombinedCABundle bundle(std::vector<std::string> systemFiles = {}) {
    if (systemFiles.empty()) systemFiles = {system};
    return CombinedCABundle({.Clock = &clock,
                             .SystemFiles = systemFiles,
                             .ReadFile =
                                 [this](const std::string& p) {
                                   ++reads;
                                   return base::fs::ReadFile(p);
                                 },
                             .Write = [this](const std::string& p, std::string_view data) -> base::Error {
                               ++writes;
                               if (failWrites) return base::New("disk full");
                               return writeCombinedCABundleAtomic(p, data);
                             }});
  }
  void certifi(const std::string& under, std::string_view pem) {
    const std::string dir = base::fs::Join({under, "lib/python3.12/site-packages/certifi"});
    ASSERT_OK(base::fs::MkdirAll(dir));
    ASSERT_OK(base::fs::WriteFile(dir + "/cacert.pem", pem));
  }

  testsupport::TempDir root;
  std::string python = root.Join("bin/python3");
  std::string path = root.Join("combined-ca-bundle.pem");
  std::string system = root.Join("system.pem");
  base::FakeClock clock{base::FromUnixMilli(1700000000000)};
  int reads = 0, writes = 0;
  bool failWrites = false;
};

TEST_F(CABundleTest, CertifiThenTheSystemWithOneLineFeedBetween) {
  certifi(root.path(), "CERTIFI");  // no final line feed
  auto b = bundle();
  EXPECT_EQ(b.Build(python), path);
  EXPECT_EQ(base::fs::ReadFile(path).value_or(""), "CERTIFI\nSYSTEM\n");
  auto st = base::fs::Stat(path);
  ASSERT_OK(st);
  EXPECT_EQ(st->mode & 0777, 0644u);
}

TEST_F(CABundleTest, CertifiUnderTheExecutablesOwnFolderIsFoundToo) {
  certifi(root.Join("bin"), "OWN\n");
  EXPECT_EQ(detectCertifiBundle(python), root.Join("bin/lib/python3.12/site-packages/certifi/cacert.pem"));
  EXPECT_EQ(bundle().Build(python), path);
  EXPECT_EQ(base::fs::ReadFile(path).value_or(""), "OWN\nSYSTEM\n");
}

TEST_F(CABundleTest, TheEnvironmentKeepsWhatItSetsAndNamesCompareUpperCased) {
  auto b = bundle();
  EXPECT_THAT(b.EnvWith({"REQUESTS_CA_BUNDLE=/a", "SSL_CERT_FILE=/b"}, python),
              ElementsAre("REQUESTS_CA_BUNDLE=/a", "SSL_CERT_FILE=/b"));
  EXPECT_EQ(reads + writes, 0) << "both set: nothing is built";
  EXPECT_THAT(b.EnvWith({"ssl_cert_file=/b"}, python), ElementsAre("ssl_cert_file=/b", "REQUESTS_CA_BUNDLE=" + path));
  EXPECT_THAT(b.EnvWith({"PATH=/bin"}, python),
              ElementsAre("PATH=/bin", "REQUESTS_CA_BUNDLE=" + path, "SSL_CERT_FILE=" + path));
}

TEST_F(CABundleTest, ABundleIsReusedForAMinuteThenBuiltAgain) {
  auto b = bundle();
  ASSERT_EQ(b.Build(python), path);
  ASSERT_EQ(writes, 1);
  const int readsAfterFirst = reads;
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(b.Build(python), path);
  EXPECT_EQ(reads, readsAfterFirst) << "30 s old: nothing read";
  EXPECT_EQ(writes, 1);
  clock.Advance(std::chrono::seconds(90));
  EXPECT_EQ(b.Build(python), path);
  EXPECT_EQ(writes, 2) << "two minutes old: built again";

  // A bundle file that went away is built again at once.
  ASSERT_OK(base::fs::Remove(path));
  EXPECT_EQ(b.Build(python), path);
  EXPECT_EQ(writes, 3);
}

TEST_F(CABundleTest, NothingFoundIsRememberedForFiveMinutes) {
  auto b = bundle({root.Join("none.pem")});
  EXPECT_EQ(b.Build(python), "");
  EXPECT_THAT(b.EnvWith({"PATH=/bin"}, python), ElementsAre("PATH=/bin"));
  const int readsAfter = reads;
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(b.Build(python), "");
  EXPECT_EQ(reads, readsAfter) << "a fresh failure reads nothing";
  clock.Advance(std::chrono::minutes(2));
  ASSERT_OK(base::fs::WriteFile(root.Join("none.pem"), "LATE\n"));
  EXPECT_EQ(b.Build(python), path);
  EXPECT_EQ(writes, 1);
}

TEST_F(CABundleTest, AFailedRewriteKeepsHandingOutTheEarlierFile) {
  auto b = bundle();
  ASSERT_EQ(b.Build(python), path);
  clock.Advance(std::chrono::minutes(2));
  failWrites = true;
  EXPECT_EQ(b.Build(python), path) << "the earlier bundle is still there";
  EXPECT_EQ(base::fs::ReadFile(path).value_or(""), "SYSTEM\n");
  const int writesAfter = writes;
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(b.Build(python), path);
  EXPECT_EQ(writes, writesAfter) << "for five minutes without another try";
}

}  // namespace cabundle_test
}  // namespace adk::sandbox::shell
