// The Linux device RSA key through the exports, under a home folder of each test and machine facts
// of the test: its texts, its files, what happens when they are missing or damaged, and the ES256
// pair kept in files protected by it. The key files are made once for the process and copied.
#include "gatelite/linux/rsa_crypto_linux.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "gatelite/linux/enhance_crypt.h"
#include "gatelite/linux/key_storage_linux.h"
#include "gatelite/linux/linux_testing.h"
#include "gatelite/src/base64url.h"
#include "gatelite/src/c_interface.h"
#include "gatelite/src/crypto_provider.h"

namespace gatelite {
namespace {

using testing::Log;
using testing::Logged;
using testing::OnNewThread;

std::string Call(char* (*fn)(const char*), const std::string& arg) {
  char* out = fn(arg.c_str());
  const std::string text = out == nullptr ? "(null)" : out;
  cinterface::deletePtr(out);
  return text;
}
std::string RsaEncode(const std::string& text) { return Call(cinterface::rsaEncodeString, text); }
std::string RsaDecode(const std::string& text) { return Call(cinterface::rsaDecodeString, text); }

int KeyFileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class LinuxRsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::StandardFacts(facts_);
    (void)testing::DeviceKeyHome();  // made before this test's facts and home are in place
    root_ = std::make_unique<testing::ScopedSystemRoot>(facts_.path());
    env_ = std::make_unique<testsupport::ScopedEnv>("HOME", home_.path().c_str());
  }
  void TearDown() override {
    env_.reset();
    root_.reset();
  }

  // KeyFiles are the paths of the device key files under the current facts.
  std::pair<std::string, std::string> KeyFiles() {
    std::pair<std::string, std::string> paths;
    OnNewThread([&] {
      KRSACryptoLinux* rsa = createDeviceRSACrypto();
      ASSERT_NE(rsa, nullptr);
      paths = {rsa->publicKeyPath(), rsa->privateKeyPath()};
      delete rsa;
    });
    return paths;
  }
  std::string Data(const std::string& rel) const { return home_.Join(".local/share/Orvane/" + rel); }

  testing::FactsTree facts_;
  testsupport::TempDir home_{"gatelite-home-"};
  std::unique_ptr<testing::ScopedSystemRoot> root_;
  std::unique_ptr<testsupport::ScopedEnv> env_;
};

TEST_F(LinuxRsaTest, TextsRoundTripInRandomlyPaddedBlocks) {
  testing::CopyDeviceKey(home_.path());
  OnNewThread([] {
    const std::string text = "a text \xe2\x82\xac\x01 with bytes";
    EXPECT_EQ(RsaDecode(RsaEncode(text)), text);
    const struct {
      size_t bytes, chars;
      std::string ending;
    } cases[] = {{501, 684, "="}, {502, 1368, "=="}};
    for (const auto& c : cases) {
      const std::string coded = RsaEncode(std::string(c.bytes, 'x'));
      EXPECT_EQ(coded.size(), c.chars) << c.bytes;
      EXPECT_TRUE(coded.ends_with(c.ending) && !coded.ends_with(c.ending + "=")) << c.bytes;
      EXPECT_EQ(RsaDecode(coded), std::string(c.bytes, 'x'));
    }
    EXPECT_NE(RsaEncode(text), RsaEncode(text));
    Log().Clear();
    EXPECT_EQ(RsaEncode(""), "(null)");
    EXPECT_TRUE(Logged("warning gatelite encrytInternal rsa encrypt failed"));
    Log().Clear();
    const std::string coded = RsaEncode("x");
    EXPECT_EQ(RsaDecode(coded.substr(0, 600)), "(null)");  // not whole blocks
    EXPECT_TRUE(Logged("warning gatelite decrytInternal rsa decrypt failed"));
  });
}

TEST_F(LinuxRsaTest, KeyFilesAreEncryptedPemBlobsNamedByTheDeviceCode) {
  testing::CopyDeviceKey(home_.path());
  const auto [pub, pri] = KeyFiles();
  const std::regex name(".*/\\.local/share/Orvane/[0-9a-f]{32}_p(ub|ri)\\.pem");
  EXPECT_TRUE(std::regex_match(pub, name)) << pub;
  EXPECT_EQ(pub.substr(0, pub.size() - 8), pri.substr(0, pri.size() - 8));
  EXPECT_TRUE(pub.starts_with(home_.path() + "/"));
  const StdString key = internal::keyFileKey(KEnhanceCrypt::instance());
  for (const auto& [path, label] : {std::pair{pub, std::string("-----BEGIN RSA PUBLIC KEY-----")},
                                    std::pair{pri, std::string("-----BEGIN RSA PRIVATE KEY-----")}}) {
    const StdString blob = readWholeFile(path).value_or("");
    StdString pem;
    ASSERT_TRUE(internal::aesCbcDecrypt(blob, pem, key)) << path;
    EXPECT_TRUE(pem.starts_with(label));
    EXPECT_EQ(pem.back(), '\0');  // the PEM text and one zero byte
    EXPECT_EQ(blob.size(), 16 + 16 * (pem.size() / 16 + 1));
  }
  StdString pem;
  ASSERT_TRUE(internal::aesCbcDecrypt(readWholeFile(pub).value_or(""), pem, key));
  EXPECT_EQ(testing::RsaPublicKeyShape(std::string(pem.c_str())), (std::pair<int, unsigned long>{4096, 3}));
}

TEST_F(LinuxRsaTest, FreshHomeGetsItsDataFolderAndAPairMadeOnce) {
  // The key made for the process came from a home like this one: no data folder at first.
  const std::string home = testing::DeviceKeyHome();
  EXPECT_EQ(KeyFileMode(home + "/.local/share/Orvane"), 0700);
  EXPECT_EQ(KeyFileMode(home + "/.local/share"), 0700);
  int pemFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home + "/.local/share/Orvane")) {
    if (entry.path().string().ends_with(".pem")) {
      ++pemFiles;
      EXPECT_EQ(KeyFileMode(entry.path()), 0600) << entry.path();
    }
  }
  EXPECT_EQ(pemFiles, 2);
}

TEST_F(LinuxRsaTest, ThreadsShareTheFilesAndReadEachOthersTexts) {
  testing::CopyDeviceKey(home_.path());
  std::string fromA, fromB;
  std::thread a([&] { fromA = RsaEncode("from a"); });
  std::thread b([&] { fromB = RsaEncode("from b"); });
  a.join();
  b.join();
  std::thread c([&] {
    EXPECT_EQ(RsaDecode(fromB), "from b");
    EXPECT_EQ(RsaDecode(fromA), "from a");
  });
  c.join();
}

TEST_F(LinuxRsaTest, OneFileMissingMakesANewPairOnceForFirstUsesAtOnce) {
  testing::CopyDeviceKey(home_.path());
  const auto [pub, pri] = KeyFiles();
  std::string before;
  OnNewThread([&] { before = RsaEncode("old"); });
  ASSERT_EQ(::unlink(pri.c_str()), 0);
  const std::string oldPublic = readWholeFile(pub).value_or("");
  Log().Clear();
  std::string fromA, fromB;
  std::thread a([&] { fromA = RsaEncode("from a"); });
  std::thread b([&] { fromB = RsaEncode("from b"); });
  a.join();
  b.join();
  // One of the two made the pair, the other loaded it.
  size_t made = 0;
  size_t missing = 0;
  for (const auto& line : Log().Lines()) {
    made += line == "info gatelite create create KRSACryptoLinux success";
    missing += line == "warning gatelite loadKeyPair open file failed";
  }
  EXPECT_EQ(made, 2u);
  EXPECT_EQ(missing, 1u);
  EXPECT_NE(readWholeFile(pub).value_or(""), oldPublic);
  EXPECT_TRUE(readWholeFile(pri).has_value());
  OnNewThread([&] {
    EXPECT_EQ(RsaDecode(fromA), "from a");
    EXPECT_EQ(RsaDecode(fromB), "from b");
    EXPECT_EQ(RsaDecode(before), "(null)");
  });
}

TEST_F(LinuxRsaTest, DamagedFilesMakeEveryCallFail) {
  testing::CopyDeviceKey(home_.path());
  const auto [pub, pri] = KeyFiles();
  ASSERT_TRUE(writeFileAtomically(pub, "damaged"));
  ASSERT_TRUE(writeFileAtomically(pri, std::string(4096, 'z')));
  OnNewThread([] {
    Log().Clear();
    EXPECT_EQ(RsaEncode("x"), "(null)");
    EXPECT_TRUE(Logged("info gatelite create create KRSACryptoLinux success"));
    EXPECT_TRUE(Logged("warning gatelite encrytInternal rsa encrypt failed"));
    EXPECT_EQ(RsaDecode(std::string(684, 'A')), "(null)");
    EXPECT_TRUE(Logged("warning gatelite decrytInternal rsa decrypt failed"));
  });
}

TEST_F(LinuxRsaTest, FileThatCannotBeOpenedIsKept) {
  // A key file there but not to be opened (a link to itself stands for EACCES or EMFILE): the pair
  // may be good, so nothing is deleted or made, and this thread has no RSA object.
  testing::CopyDeviceKey(home_.path());
  const auto [pub, pri] = KeyFiles();
  const std::string privateBlob = readWholeFile(pri).value_or("");
  ASSERT_EQ(::unlink(pub.c_str()), 0);
  ASSERT_EQ(::symlink(pub.c_str(), pub.c_str()), 0);
  OnNewThread([&] {
    Log().Clear();
    EXPECT_EQ(RsaEncode("x"), "(null)");
    EXPECT_TRUE(Logged("warning gatelite loadKeyPair open file failed"));
    EXPECT_FALSE(Logged("info gatelite create create KRSACryptoLinux success"));
  });
  EXPECT_EQ(readWholeFile(pri).value_or(""), privateBlob);
  struct stat st {};
  EXPECT_EQ(::lstat(pub.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(LinuxRsaTest, ChangedMachineFactsMakeNewFilesAndANewPair) {
  testing::CopyDeviceKey(home_.path());
  const auto before = KeyFiles();
  std::string coded;
  OnNewThread([&] { coded = RsaEncode("old"); });
  facts_.Uuid("C-3");
  const auto after = KeyFiles();
  EXPECT_NE(after.first, before.first);
  EXPECT_NE(after.second, before.second);
  EXPECT_TRUE(readWholeFile(before.first).has_value());  // the old files stay, unused
  OnNewThread([&] { EXPECT_EQ(RsaDecode(coded), "(null)"); });
}

TEST_F(LinuxRsaTest, ES256PairIsKeptInFilesProtectedByTheDeviceKey) {
  testing::CopyDeviceKey(home_.path());
  std::string jwk;
  OnNewThread([&] {
    IES256Crypto* crypto = KCryptoProvider::getInstance()->getES256Crypto();
    ASSERT_NE(crypto, nullptr);
    jwk = crypto->getJWKPublicKey();
  });
  std::string stem;
  OnNewThread([&] { stem = getStorageFilePath("ES256"); });
  EXPECT_TRUE(std::regex_match(stem, std::regex(".*/\\.local/share/Orvane/[0-9a-f]{32}"))) << stem;
  for (const char* suffix : {"_pub.pem", "_pri.pem"}) {
    const std::string content = readWholeFile(stem + suffix).value_or("");
    EXPECT_FALSE(content.empty()) << suffix;
    EXPECT_EQ(content.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos)
        << suffix;
    EXPECT_EQ(KeyFileMode(stem + suffix), 0600);
  }
  // A new thread loads the same pair; the pair of other names is untouched by it.
  OnNewThread([&] { EXPECT_EQ(KCryptoProvider::getInstance()->getES256Crypto()->getJWKPublicKey(), jwk); });
  // Through the exports: the Linux platform and a signature.
  OnNewThread([] {
    char* answer = cinterface::getDeviceHeader(
        R"({"header":{"x-qvo-app-name":"a","x-qvo-app-version":"1","x-qvo-device-code":"c"}})");
    ASSERT_NE(answer, nullptr);
    const std::string text = answer;
    cinterface::deletePtr(answer);
    EXPECT_NE(text.find(R"("x-qvo-platform-type":"linux")"), std::string::npos) << text;
    EXPECT_EQ(text.find("x-qvo-device-trademark"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("errorCode":0,"errorMsg":"success"})")) << text;
  });
}

TEST_F(LinuxRsaTest, KeyStoreFilesRoundTripAndFailWhenGone) {
  testing::CopyDeviceKey(home_.path());
  OnNewThread([] {
    KKeyStorageLinux store;
    ASSERT_TRUE(store.importKeyPair("A", "public text", "private text"));
    ASSERT_TRUE(store.importKeyPair("B", "other", "pair"));
    StdString pub, pri;
    ASSERT_TRUE(store.exportKeyPair("A", pub, pri));
    EXPECT_EQ(pub, "public text");
    EXPECT_EQ(pri, "private text");
    ASSERT_EQ(::unlink((getStorageFilePath("A") + "_pri.pem").c_str()), 0);
    Log().Clear();
    EXPECT_FALSE(store.exportKeyPair("A", pub, pri));
    EXPECT_EQ(Log().Lines(),
              (std::vector<std::string>{"warning gatelite readFromFile open file failed!",
                                        "warning gatelite exportKeyPair read from file failed!"}));
    EXPECT_TRUE(store.exportKeyPair("B", pub, pri));
  });
}

}  // namespace
}  // namespace gatelite
