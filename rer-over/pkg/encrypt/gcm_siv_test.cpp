#include <gtest/gtest.h>

#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "testsupport/bytes.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::encrypt {
namespace {

using testsupport::Unhex;

struct sivVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* sealed;  // ciphertext | tag
};

// The AES-256 vectors of RFC 8452 without associated data (appendix C.2), and its two vectors
// whose counter wraps around (appendix C.3).
const sivVector kSivVectors[] = {
    {"empty", "0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000",
     "", "07f5f4169bbf55a8400cd47ea6fd400f"},
    {"eight bytes", "0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    {"twelve bytes", "0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "010000000000000000000000",
     "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
    {"one block", "0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "01000000000000000000000000000000",
     "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
    {"counter wraps, two blocks", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "000000000000000000000000000000004db923dc793ee6497c76dcc03a98e108",
     "f3f80f2cf0cb2dd9c5984fcda908456cc537703b5ba70324a6793a7bf218d3eaffffffff000000000000000000000000"},
    {"counter wraps, partial block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "eb3640277c7ffd1303c7a542d02d3e4c0000000000000000",
     "18ce4f0b8cb4d0cac65fea8f79257b20888e53e72299e56dffffffff000000000000000000000000"},
};

TEST(AESGCMSIV, SealsAndOpensTheRFCVectors) {
  for (const auto& v : kSivVectors) {
    SCOPED_TRACE(v.name);
    auto sealed = AESGCMSIVSeal(Unhex(v.key), Unhex(v.nonce), Unhex(v.plaintext));
    ASSERT_OK(sealed);
    EXPECT_EQ(HexEncode(*sealed), v.sealed);
    auto opened = AESGCMSIVOpen(Unhex(v.key), Unhex(v.nonce), Unhex(v.sealed));
    ASSERT_OK(opened);
    EXPECT_EQ(HexEncode(*opened), v.plaintext);
  }
}

TEST(AESGCMSIV, OpenRefusesAnyChangedByteWrongKeyOrNonce) {
  const std::string key = Unhex(kSivVectors[3].key);
  const std::string nonce = Unhex(kSivVectors[3].nonce);
  const std::string sealed = Unhex(kSivVectors[3].sealed);
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto got = AESGCMSIVOpen(key, nonce, changed);
    ASSERT_FALSE(got) << "byte " << i;
    EXPECT_TRUE(base::Is(got.error(), ErrOpen));
  }
  std::string otherKey = key;
  otherKey[31] = 1;
  EXPECT_FALSE(AESGCMSIVOpen(otherKey, nonce, sealed));
  std::string otherNonce = nonce;
  otherNonce[11] = 1;
  EXPECT_FALSE(AESGCMSIVOpen(key, otherNonce, sealed));
  auto tooShort = AESGCMSIVOpen(key, nonce, sealed.substr(0, 15));
  ASSERT_FALSE(tooShort);
  EXPECT_TRUE(base::Is(tooShort.error(), ErrOpen));
}

TEST(AESGCMSIV, RefusesKeysOtherThan32BytesAndNoncesOtherThan12) {
  const std::string nonce(12, '\0');
  for (size_t n : {0, 16, 24, 31, 33}) {
    auto got = AESGCMSIVSeal(std::string(n, 'k'), nonce, "x");
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error().Text(), "aes: invalid key size " + std::to_string(n));
  }
  EXPECT_FALSE(AESGCMSIVSeal(std::string(32, 'k'), std::string(11, '\0'), "x"));
  EXPECT_FALSE(AESGCMSIVOpen(std::string(32, 'k'), std::string(13, '\0'), std::string(16, '\0')));
}

TEST(AESGCMSIV, LongPlaintextRoundTrips) {
  const std::string key(32, '\x5a'), nonce(12, '\x33');
  std::string text;
  for (int i = 0; i < 1000; ++i) text.push_back(static_cast<char>(i * 7));
  auto sealed = AESGCMSIVSeal(key, nonce, text);
  ASSERT_OK(sealed);
  ASSERT_EQ(sealed->size(), text.size() + GCMSIVTagSize);
  EXPECT_NE(sealed->substr(0, text.size()), text);
  auto opened = AESGCMSIVOpen(key, nonce, *sealed);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, text);
}

}  // namespace
}  // namespace rer_over::pkg::encrypt
