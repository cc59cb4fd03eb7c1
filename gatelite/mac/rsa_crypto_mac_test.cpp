// The macOS device RSA key: its block form, its key file and what it does with texts it cannot read.
// Every case runs on a thread of its own: the RSA object is the thread's.
#include "gatelite/mac/rsa_crypto_mac.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <memory>

#include "gatelite/mac/fake_mac_platform_testing.h"
#include "gatelite/mac/plist_xml.h"
#include "gatelite/src/base64url.h"
#include "gatelite/src/c_interface.h"
#include "gatelite/src/files.h"
#include "gatelite/src/gatelite_testing.h"

namespace gatelite {
namespace {

using gatelite::testing::Log;
using gatelite::testing::Logged;
using gatelite::testing::OnNewThread;
using mac::testing::ScopedFakeMacPlatform;

// Export runs one export on the calling thread and hands back its text ("(null)" for no answer).
std::string Export(char* (*fn)(const char*), const std::string& arg) {
  char* out = fn(arg.c_str());
  const std::string text = out == nullptr ? "(null)" : out;
  cinterface::deletePtr(out);
  return text;
}
std::string Encode(const std::string& text) { return Export(cinterface::rsaEncodeString, text); }
std::string Decode(const std::string& text) { return Export(cinterface::rsaDecodeString, text); }

int rsaFileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

mac::Dictionary KeyFile(const ScopedFakeMacPlatform& platform) {
  auto d =
      mac::decodePlistXml(readWholeFile(platform.Home("Library/StorageAccess/abstorage.plist")).value_or(""));
  return d.value_or(mac::Dictionary{});
}

TEST(MacRsaCryptoTest, TextsAreWholeBlocksOfThePrivateKey) {
  ScopedFakeMacPlatform platform;
  OnNewThread([] {
    const struct {
      size_t bytes;
      size_t chars;
      std::string ending;
    } cases[] = {{1, 344, "=="}, {245, 344, "=="}, {246, 684, "="}, {490, 684, "="}, {491, 1024, ""}};
    for (const auto& c : cases) {
      const std::string plain(c.bytes, 'p');
      const std::string coded = Encode(plain);
      EXPECT_EQ(coded.size(), c.chars) << c.bytes;
      EXPECT_TRUE(coded.ends_with(c.ending) && !coded.ends_with(c.ending + "=")) << coded;
      EXPECT_EQ(Decode(coded), plain);
      // No random padding: the same text gives the same protected text.
      EXPECT_EQ(Encode(plain), coded);
    }
  });
}

TEST(MacRsaCryptoTest, KeyIsMadeOnceWithExponentThreeAndKeptPrivate) {
  ScopedFakeMacPlatform platform;
  std::string first;
  OnNewThread([&] { first = Encode("hello"); });
  const mac::Dictionary file = KeyFile(platform);
  ASSERT_EQ(file.size(), 2u);
  const std::string pub = fromBase64Url(file.at("rsa_pub")).text();
  const std::string pri = fromBase64Url(file.at("rsa_pri")).text();
  EXPECT_TRUE(pub.starts_with("-----BEGIN PUBLIC KEY-----")) << pub;
  EXPECT_TRUE(pri.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_EQ(testing::RsaPublicKeyShape(pub), (std::pair<int, unsigned long>{2048, 3}));
  EXPECT_EQ(rsaFileMode(platform.Home("Library/StorageAccess/abstorage.plist")), 0600);
  EXPECT_EQ(rsaFileMode(platform.Home("Library/StorageAccess")), 0700);
  EXPECT_EQ(rsaFileMode(platform.Home("Library")), 0700);
  // Another thread loads the same key.
  OnNewThread([&] { EXPECT_EQ(Encode("hello"), first); });
  EXPECT_EQ(KeyFile(platform), file);
}

TEST(MacRsaCryptoTest, TextsItCannotReadGiveNoAnswer) {
  ScopedFakeMacPlatform platform;
  OnNewThread([&] {
    const std::string coded = Encode(std::string(300, 'x'));
    Log().Clear();
    EXPECT_EQ(Encode(""), "(null)");
    EXPECT_TRUE(Logged("warning gatelite rsaPriEncrypt strInput is empty"));
    // One whole block and a piece of another.
    StdByteArray blocks = fromBase64Url(coded);
    blocks.bytes().resize(300);
    Log().Clear();
    EXPECT_EQ(Decode(toBase64Url(blocks)), "(null)");
    EXPECT_TRUE(Logged("warning gatelite rsaPubDecrypt RSA_public_decrypt failed, error code: -1"))
        << testing::LogText();
    EXPECT_EQ(Decode(""), "(null)");
  });
  // Under another key pair the first block does not decrypt.
  std::string fromOther;
  {
    ScopedFakeMacPlatform other;
    OnNewThread([&] { fromOther = Encode("secret"); });
  }
  ScopedFakeMacPlatform again;
  OnNewThread([&] { EXPECT_EQ(Decode(fromOther), "(null)"); });
}

TEST(MacRsaCryptoTest, HalfAKeyFileIsReplacedByANewPair) {
  ScopedFakeMacPlatform platform;
  std::string before;
  OnNewThread([&] { before = Encode("secret"); });
  mac::Dictionary file = KeyFile(platform);
  file.erase("rsa_pri");
  ASSERT_TRUE(
      writeFileAtomically(platform.Home("Library/StorageAccess/abstorage.plist"), mac::encodePlistXml(file)));
  Log().Clear();
  OnNewThread([&] {
    EXPECT_NE(Encode("secret"), before);
    EXPECT_EQ(Decode(before), "(null)");
  });
  EXPECT_TRUE(Logged("warning gatelite loadKeyPair pubValue/priValue is empty"));
  EXPECT_TRUE(Logged("info gatelite create create KRSACryptoMac success"));
  EXPECT_EQ(KeyFile(platform).size(), 2u);
}

TEST(MacRsaCryptoTest, PublicKeyInPkcs1FormIsRead) {
  RSA* rsa = RSA_new();
  BIGNUM* e = BN_new();
  BN_set_word(e, 3);
  ASSERT_EQ(RSA_generate_key_ex(rsa, 1024, e, nullptr), 1);
  BIO* pri = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_RSAPrivateKey(pri, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_RSAPublicKey(pub, rsa);
  char* p = nullptr;
  long n = BIO_get_mem_data(pri, &p);
  const StdString privatePem(p, static_cast<size_t>(n));
  n = BIO_get_mem_data(pub, &p);
  const StdString pkcs1Pem(p, static_cast<size_t>(n));
  ASSERT_TRUE(pkcs1Pem.starts_with("-----BEGIN RSA PUBLIC KEY-----"));
  StdString blocks;
  ASSERT_TRUE(internal::rsaPriEncrypt("text", blocks, privatePem));
  StdString plain;
  EXPECT_TRUE(internal::rsaPubDecrypt(blocks, plain, pkcs1Pem));
  EXPECT_EQ(plain, "text");
  Log().Clear();
  EXPECT_FALSE(internal::rsaPubDecrypt(blocks, plain, "not a key"));
  EXPECT_TRUE(Logged("warning gatelite rsaPubDecrypt PEM_read_bio_RSA_PUBKEY failed"));
  BIO_free(pri);
  BIO_free(pub);
  BN_free(e);
  RSA_free(rsa);
}

TEST(MacRsaCryptoTest, ObjectNeedsInitialisation) {
  KRSACryptoMac rsa;
  StdString out;
  Log().Clear();
  EXPECT_FALSE(rsa.encryt("x", out));
  EXPECT_EQ(rsa.m_errorString, "check env failed");
  EXPECT_FALSE(rsa.decryt("x", out));
  EXPECT_EQ(Log().Lines(), (std::vector<std::string>{"warning gatelite encryt check env failed",
                                                     "warning gatelite decryt check env failed"}));
  EXPECT_EQ(rsa.getAlgorithmType(), "RSA");
}

}  // namespace
}  // namespace gatelite
