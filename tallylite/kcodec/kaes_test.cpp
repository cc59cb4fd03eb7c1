#include "tallylite/kcodec/kaes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace tallylite::kcodec {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes aesHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string aesHexOf(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

struct BlockVector {
  const char* name;
  AES_MODE mode;
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS-197 appendix C and SP 800-38A F.1.1/F.1.5 (ECB).
const BlockVector kBlockVectors[] = {
    {"fips197 C.1 AES-128", AES_MODE_128, "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"fips197 C.3 AES-256", AES_MODE_256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"sp800-38a F.1.1 ECB-AES128", AES_MODE_128, "2b7e151628aed2a6abf7158809cf4f3c",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"sp800-38a F.1.5 ECB-AES256", AES_MODE_256,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
};

TEST(Aes, StandardVectorsEncryptAndDecrypt) {
  for (const BlockVector& v : kBlockVectors) {
    SCOPED_TRACE(v.name);
    const Bytes key = aesHex(v.key), plain = aesHex(v.plain);
    Bytes out(plain.size());
    ASSERT_TRUE(_aes_crypt(true, key.data(), v.mode, plain.data(), out.data(), plain.size()));
    EXPECT_EQ(aesHexOf(out.data(), out.size()), v.cipher);
    Bytes back(out.size());
    ASSERT_TRUE(_aes_crypt(false, key.data(), v.mode, out.data(), back.data(), out.size()));
    EXPECT_EQ(aesHexOf(back.data(), back.size()), v.plain);
  }
}

TEST(Aes, KeyScheduleRecordsRoundKeyWordsAndIgnoresOtherLengths) {
  const Bytes key = aesHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  for (auto [length, words] : {std::pair<size_t, int>{16, 44}, {24, 52}, {32, 60}}) {
    aes_context ctx;
    __aes_key(key.data(), length, &ctx);
    EXPECT_EQ(ctx.blockSize, 16);
    EXPECT_EQ(ctx.keyWords, words);
  }
  // FIPS-197 A.3: the last word of the AES-256 expansion of 603deb10...
  aes_context expanded;
  __aes_key(aesHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4").data(), 32, &expanded);
  EXPECT_EQ(expanded.encryptKeys[59], 0x706c631eu);
  aes_context untouched;
  __aes_key(key.data(), 20, &untouched);
  EXPECT_EQ(untouched.blockSize, 0);
  EXPECT_EQ(untouched.keyWords, 0);
}

TEST(Aes, PartBlocksAreLeftAlone) {
  const Bytes key(32, 7);
  Bytes in(20, 1), out(20, 0xee);
  ASSERT_TRUE(_aes_crypt(true, key.data(), AES_MODE_256, in.data(), out.data(), in.size()));
  EXPECT_NE(Bytes(out.begin(), out.begin() + 16), Bytes(16, 0xee));
  EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(4, 0xee));
  Bytes small(15, 0xee);
  ASSERT_TRUE(_aes_crypt(true, key.data(), AES_MODE_256, in.data(), small.data(), 15));
  EXPECT_EQ(small, Bytes(15, 0xee));
}

TEST(Aes, PaddedLength) {
  for (auto [n, want] :
       {std::pair<size_t, size_t>{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}}) {
    EXPECT_EQ(get_aes_encrypt_result_len(n), want) << n;
  }
}

Bytes opensslEcb(bool encrypt, const Bytes& key, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

TEST(Aes, PaddedEcbMatchesOpenSslOnRandomBuffers) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE(n);
    Bytes key(32), plain(n);
    for (auto& b : key) b = static_cast<unsigned char>(byte(rng));
    for (auto& b : plain) b = static_cast<unsigned char>(byte(rng));
    Bytes cipher(get_aes_encrypt_result_len(n));
    ASSERT_TRUE(aes256_ecb_pkcs5padding_encrypt(key.data(), plain.data(), cipher.data(), n));
    EXPECT_EQ(cipher, opensslEcb(true, key, plain));
    Bytes back(cipher.size());
    size_t backSize = 0;
    ASSERT_TRUE(
        aes256_ecb_pkcs5padding_decrypt(key.data(), cipher.data(), back.data(), cipher.size(), &backSize));
    back.resize(backSize);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(opensslEcb(false, key, cipher), plain);
  }
}

TEST(Aes, SixteenBytesGetAWholeBlockOfPadding) {
  const Bytes key(32, 3), plain(16, 'x');
  Bytes cipher(32);
  ASSERT_TRUE(aes256_ecb_pkcs5padding_encrypt(key.data(), plain.data(), cipher.data(), plain.size()));
  const Bytes pad(16, 16);
  Bytes padBlock(16);
  ASSERT_TRUE(_aes_crypt(true, key.data(), AES_MODE_256, pad.data(), padBlock.data(), 16));
  EXPECT_EQ(Bytes(cipher.begin() + 16, cipher.end()), padBlock);
}

// blockEndingIn is one cipher block whose plain text is fifteen bytes of 'p' and then last.
Bytes blockEndingIn(const Bytes& key, unsigned char last) {
  Bytes plain(16, 'p');
  plain[15] = last;
  Bytes cipher(16);
  EXPECT_TRUE(_aes_crypt(true, key.data(), AES_MODE_256, plain.data(), cipher.data(), 16));
  return cipher;
}

TEST(Aes, DecryptReadsOnlyTheLastByteAsPadding) {
  const Bytes key(32, 9);
  struct Case {
    unsigned char last;
    bool ok;
    size_t length;
  };
  for (const Case& c : {Case{16, true, 0}, Case{0, true, 16}, Case{1, true, 15}, Case{17, false, 99}}) {
    SCOPED_TRACE(int{c.last});
    const Bytes cipher = blockEndingIn(key, c.last);
    Bytes out(16, 0);
    size_t length = 99;
    EXPECT_EQ(aes256_ecb_pkcs5padding_decrypt(key.data(), cipher.data(), out.data(), 16, &length), c.ok);
    EXPECT_EQ(length, c.length);
  }
}

TEST(Aes, DecryptRefusesWhatIsNoWholeBlocks) {
  const Bytes key(32, 1), in(32, 5);
  Bytes out(32, 0xee);
  size_t length = 99;
  for (size_t n : {size_t{0}, size_t{15}, size_t{17}, size_t{31}}) {
    EXPECT_FALSE(aes256_ecb_pkcs5padding_decrypt(key.data(), in.data(), out.data(), n, &length)) << n;
  }
  EXPECT_FALSE(aes256_ecb_pkcs5padding_decrypt(key.data(), nullptr, out.data(), 16, &length));
  EXPECT_FALSE(aes256_ecb_pkcs5padding_decrypt(key.data(), in.data(), nullptr, 16, &length));
  EXPECT_EQ(out, Bytes(32, 0xee));
  EXPECT_EQ(length, 99u);
}

}  // namespace
}  // namespace tallylite::kcodec
