// The key-file crypto of the Linux build: AES-256-CBC blobs, RSA blocks with a key read from such
// a blob, the generated pair and the device code.
#include "gatelite/linux/enhance_crypt.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "gatelite/linux/linux_testing.h"

namespace gatelite {
namespace {

using testing::FactsTree;
using testing::ScopedSystemRoot;

const StdString kKey = "0123456789abcdef0123456789abcdef";

// PemPair is one 4096-bit pair for the process (a generation takes seconds).
const std::pair<StdString, StdString>& PemPair() {
  static const auto* pair = [] {
    auto* p = new std::pair<StdString, StdString>();
    EXPECT_TRUE(internal::generateRSAPemPair(4096, p->first, p->second));
    return p;
  }();
  return *pair;
}

TEST(AesCbcTest, BlobIsIvAndWholeBlocks) {
  for (const size_t n : {1u, 15u, 16u, 31u, 32u, 1000u}) {
    const StdString plain(n, 'p');
    StdString blob;
    ASSERT_TRUE(internal::aesCbcEncrypt(plain, blob, kKey));
    EXPECT_EQ(blob.size(), 16 + 16 * (n / 16 + 1)) << n;
    StdString again;
    ASSERT_TRUE(internal::aesCbcEncrypt(plain, again, kKey));
    EXPECT_NE(again, blob);  // a fresh IV each time
    StdString back;
    ASSERT_TRUE(internal::aesCbcDecrypt(blob, back, kKey));
    EXPECT_EQ(back, plain);
  }
}

TEST(AesCbcTest, RefusesWhatItCannotUse) {
  StdString out;
  EXPECT_FALSE(internal::aesCbcEncrypt("", out, kKey));
  EXPECT_FALSE(internal::aesCbcEncrypt("x", out, "short key"));
  StdString blob;
  ASSERT_TRUE(internal::aesCbcEncrypt("a text of some length", blob, kKey));
  // Another key gives a last block of noise: its padding is refused, but for the odd blob whose
  // noise ends like padding (about one in 250). Either way the text never comes back.
  int refused = 0;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(internal::aesCbcEncrypt("a text of some length", blob, kKey));
    StdString wrong;
    const bool opened = internal::aesCbcDecrypt(blob, wrong, "fedcba9876543210fedcba9876543210");
    refused += opened ? 0 : 1;
    EXPECT_FALSE(opened && wrong == "a text of some length");
  }
  EXPECT_GE(refused, 48);
  EXPECT_FALSE(internal::aesCbcDecrypt(blob.substr(0, 20), out, kKey));  // shorter than IV and a block
  EXPECT_FALSE(internal::aesCbcDecrypt(blob.substr(0, 16), out, kKey));
  EXPECT_FALSE(internal::aesCbcDecrypt("", out, kKey));
  // A changed byte of the next-to-last block changes the padding byte of the last.
  StdString damaged = blob;
  damaged[damaged.size() - 17] ^= 0x55;
  EXPECT_FALSE(internal::aesCbcDecrypt(damaged, out, kKey));
}

TEST(RsaBlocksTest, PiecesOfKMinusElevenBytesMakeBlocksOfK) {
  const auto& [pri, pub] = PemPair();
  EXPECT_TRUE(pub.starts_with("-----BEGIN RSA PUBLIC KEY-----"));
  EXPECT_EQ(pub.back(), '\0');
  EXPECT_EQ(pri.back(), '\0');
  const StdString plain(1002, 'x');
  StdString blocks;
  ASSERT_TRUE(internal::rsaPubEncrypt(plain, blocks, pub));
  EXPECT_EQ(blocks.size(), 1024u);
  StdString back;
  ASSERT_TRUE(internal::rsaPriDecrypt(blocks, back, pri));
  EXPECT_EQ(back, plain);
  EXPECT_FALSE(internal::rsaPubEncrypt("", blocks, pub));
  EXPECT_FALSE(internal::rsaPriDecrypt(blocks.substr(0, 700), back, pri));  // not whole blocks
  EXPECT_FALSE(internal::rsaPubEncrypt("x", blocks, "no key"));
}

TEST(RsaBlocksTest, GeneratedPairHasExponentThree) {
  const auto& [pri, pub] = PemPair();
  EXPECT_EQ(testing::RsaPublicKeyShape(pub), (std::pair<int, unsigned long>{4096, 3}));
}

TEST(EnhanceCryptTest, GeneratedPairIsEncryptedUnderTheKeyGivenOrMade) {
  KEnhanceCrypt& crypt = KEnhanceCrypt::instance();
  StdString pub, pri;
  StdString key;
  ASSERT_TRUE(crypt.generateEncryptedKeyPair(1024, pub, pri, key));
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  StdString pem;
  ASSERT_TRUE(internal::aesCbcDecrypt(pub, pem, key));
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PUBLIC KEY-----"));
  ASSERT_TRUE(internal::aesCbcDecrypt(pri, pem, key));
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  StdString given = kKey;
  ASSERT_TRUE(crypt.generateEncryptedKeyPair(1024, pub, pri, given));
  EXPECT_EQ(given, kKey);
  EXPECT_TRUE(internal::aesCbcDecrypt(pub, pem, kKey));

  // Texts go through the files of the pair.
  testsupport::TempDir dir("gatelite-enhance-");
  ASSERT_TRUE(writeFileAtomically(dir.Join("pub"), pub));
  ASSERT_TRUE(writeFileAtomically(dir.Join("pri"), pri));
  StdString blocks, back;
  ASSERT_TRUE(crypt.encryptWithPublicKeyFile("a text", dir.Join("pub"), kKey, blocks));
  ASSERT_TRUE(crypt.decryptWithPrivateKeyFile(blocks, dir.Join("pri"), kKey, back));
  EXPECT_EQ(back, "a text");
  EXPECT_FALSE(
      crypt.encryptWithPublicKeyFile("a text", dir.Join("pub"), "fedcba9876543210fedcba9876543210", blocks));
  EXPECT_FALSE(crypt.decryptWithPrivateKeyFile(blocks, dir.Join("missing"), kKey, back));
  EXPECT_FALSE(crypt.encryptWithPublicKeyFile("a text", "", kKey, blocks));
}

TEST(EnhanceCryptTest, DeviceCodeFollowsTheMachineFacts) {
  FactsTree tree;
  testing::StandardFacts(tree);
  ScopedSystemRoot root(tree.path());
  KEnhanceCrypt& crypt = KEnhanceCrypt::instance();
  const StdString code = crypt.generateDeviceCode("gatebase_ES256");
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(crypt.generateDeviceCode("gatebase_ES256"), code);
  EXPECT_NE(crypt.generateDeviceCode("gatebase_other"), code);
  tree.Uuid("B-2");
  EXPECT_NE(crypt.generateDeviceCode("gatebase_ES256"), code);
  // The machine id, line feed included, is part of it.
  tree.MachineId("0123456789abcdef0123456789abcdef");
  const StdString withoutLineFeed = crypt.generateDeviceCode("gatebase_ES256");
  tree.MachineId("0123456789abcdef0123456789abcdef\n");
  EXPECT_NE(crypt.generateDeviceCode("gatebase_ES256"), withoutLineFeed);
}

}  // namespace
}  // namespace gatelite
