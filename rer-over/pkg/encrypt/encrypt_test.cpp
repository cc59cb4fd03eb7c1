#include "rer-over/pkg/encrypt/encrypt.h"

#include <gtest/gtest.h>

#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/bytes.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::encrypt {
namespace {

const std::string kKey16(16, 'k');
const std::string kKey24(24, 'k');
const std::string kKey32(32, 'k');

// ChunkReader hands out its text at most `chunk` bytes a read, to show that readers keep state.
class ChunkReader : public base::Reader {
 public:
  ChunkReader(std::string s, size_t chunk) : s_(std::move(s)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= s_.size()) return std::unexpected(base::ErrEOF);
    const size_t n = std::min({buf.size(), chunk_, s_.size() - pos_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t chunk_;
  size_t pos_ = 0;
};

class FailingReader : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<char>) override { return std::unexpected(base::New("disk gone")); }
};

std::string ReadAllWith(base::Reader& r, size_t bufSize) {
  std::string out;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Text();
      return out;
    }
    out.append(buf.data(), *n);
  }
}

TEST(AESGCM, KnownAnswerOpens) {
  // AES-128 GCM test vector: key, nonce, plaintext, ciphertext, tag.
  const std::string key = testsupport::Unhex("feffe9928665731c6d6a8f9467308308");
  const std::string nonce = testsupport::Unhex("cafebabefacedbaddecaf888");
  const std::string plain = testsupport::Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
      "f5aa0de6"
      "57ba637b391aafd255");
  const std::string cipher = testsupport::Unhex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b"
      "396a0aac"
      "973d58e091473f5985");
  const std::string tag = testsupport::Unhex("4d5c2af327cd64a62cf35abd2ba6fab4");
  auto got = AESGCMDecrypt(nonce + cipher + tag, key);
  ASSERT_OK(got);
  EXPECT_EQ(*got, plain);
}

TEST(AESOFB, KnownAnswerOpens) {
  const std::string key = testsupport::Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string iv = testsupport::Unhex("000102030405060708090a0b0c0d0e0f");
  auto got =
      AESOFBDecrypt(key, iv + testsupport::Unhex("3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"));
  ASSERT_OK(got);
  EXPECT_EQ(HexEncode(*got), "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
}

TEST(AES, RoundTripsEveryKeySizeAndLength) {
  for (const std::string* key : {&kKey16, &kKey24, &kKey32}) {
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 1000u}) {
      const std::string data(len, 'x');
      auto gcm = AESGCMEncrypt(data, *key);
      ASSERT_OK(gcm);
      EXPECT_EQ(gcm->size(), len + 28);
      EXPECT_EQ(AESGCMDecrypt(*gcm, *key).value_or("?"), data);

      auto ofb = AESOFBEncrypt(*key, data);
      ASSERT_OK(ofb);
      EXPECT_EQ(ofb->size(), len + 16);
      EXPECT_EQ(AESOFBDecrypt(*key, *ofb).value_or("?"), data);
    }
  }
}

TEST(AES, EachEncryptionUsesAFreshNonce) {
  EXPECT_NE(AESGCMEncrypt("same", kKey16).value(), AESGCMEncrypt("same", kKey16).value());
  EXPECT_NE(AESOFBEncrypt(kKey16, "same").value(), AESOFBEncrypt(kKey16, "same").value());
}

TEST(AES, WrongKeySizeFailsEveryOperation) {
  const std::string key(20, 'k');
  const std::string sealed(64, 's');
  std::vector<base::Error> errs = {
      AESGCMEncrypt("d", key).error(),
      AESGCMDecrypt(sealed, key).error(),
      AESOFBEncrypt(key, "d").error(),
      AESOFBDecrypt(key, sealed).error(),
      AESOFBEncryptReader(key, std::make_shared<base::StringReader>("d")).error(),
      // The key is checked before the input, so even a short one names the key size.
      AESOFBDecryptReader(key, std::make_shared<base::StringReader>("")).error(),
      AESGCMDecrypt("", key).error(),
      AESOFBDecrypt(key, "").error(),
  };
  for (const auto& err : errs) {
    EXPECT_EQ(err.Text(), "aes: invalid key size 20");
    ASSERT_NE(base::As<KeySizeError>(err), nullptr);
    EXPECT_EQ(base::As<KeySizeError>(err)->Size(), 20u);
  }
}

TEST(AESGCM, RefusesWrongKeyChangedByteAndShortInput) {
  auto sealed = AESGCMEncrypt("secret", kKey32).value();
  EXPECT_EQ(AESGCMDecrypt(sealed, std::string(32, 'K')).error(), ErrOpen);
  for (size_t i : {size_t{0}, size_t{12}, sealed.size() - 1}) {
    std::string changed = sealed;
    changed[i] ^= 1;
    EXPECT_EQ(AESGCMDecrypt(changed, kKey32).error(), ErrOpen) << i;
  }
  EXPECT_EQ(AESGCMDecrypt(std::string(11, 'n'), kKey32).error(), ErrGCMShort);
  EXPECT_EQ(AESGCMDecrypt(std::string(12 + 15, 'n'), kKey32).error(), ErrOpen);
}

TEST(AESOFB, HasNoIntegrityCheckAndNeedsOneBlock) {
  auto sealed = AESOFBEncrypt(kKey16, "plain text").value();
  auto garbage = AESOFBDecrypt(std::string(16, 'K'), sealed);
  ASSERT_OK(garbage);
  EXPECT_EQ(garbage->size(), 10u);
  EXPECT_NE(*garbage, "plain text");

  EXPECT_EQ(AESOFBDecrypt(kKey16, std::string(16, 'i')).value_or("?"), "");
  auto short15 = AESOFBDecrypt(kKey16, std::string(15, 'i'));
  ASSERT_FALSE(short15);
  EXPECT_EQ(short15.error().Text(), "invalid cipher secret, length less than 128 bit");
}

TEST(AESOFBReader, EncryptingReaderAgreesWithOneShotDecrypt) {
  std::string source;
  for (int i = 0; i < 5000; ++i) source += static_cast<char>(i * 7);
  for (size_t buf : {1u, 5u, 16u, 4096u}) {
    auto r = AESOFBEncryptReader(kKey24, std::make_shared<ChunkReader>(source, 333));
    ASSERT_OK(r);
    const std::string sealed = ReadAllWith(**r, buf);
    ASSERT_EQ(sealed.size(), source.size() + 16) << buf;
    EXPECT_EQ(AESOFBDecrypt(kKey24, sealed).value_or("?"), source) << buf;
  }
}

TEST(AESOFBReader, HandsOutTheIVFirstOneByteAtATime) {
  auto r = AESOFBEncryptReader(kKey16, std::make_shared<base::StringReader>("ab")).value();
  std::string iv;
  char c;
  for (int i = 0; i < 16; ++i) {
    auto n = r->Read(std::span<char>(&c, 1));
    ASSERT_OK(n);
    ASSERT_EQ(*n, 1u);
    iv += c;
  }
  // The 17th read is the first encrypted byte; the key stream starts from the iv handed out.
  std::string rest;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(r->Read(std::span<char>(&c, 1)).value_or(0), 1u);
    rest += c;
  }
  EXPECT_TRUE(base::Is(r->Read(std::span<char>(&c, 1)).error(), base::ErrEOF));
  EXPECT_EQ(AESOFBDecrypt(kKey16, iv + rest).value_or("?"), "ab");
}

TEST(AESOFBReader, IVReadsReturnNoStreamBytes) {
  auto r = AESOFBEncryptReader(kKey16, std::make_shared<base::StringReader>("data")).value();
  char buf[20];
  EXPECT_EQ(r->Read(std::span<char>(buf, 10)).value_or(0), 10u);
  EXPECT_EQ(r->Read(std::span<char>(buf, 20)).value_or(0), 6u);  // rest of the iv only
  EXPECT_EQ(r->Read(std::span<char>(buf, 20)).value_or(0), 4u);
}

TEST(AESOFBReader, EmptyBufferAndSourceErrors) {
  auto r = AESOFBEncryptReader(kKey16, std::make_shared<FailingReader>()).value();
  EXPECT_EQ(r->Read(std::span<char>()).error().Text(), "p is too small");
  char buf[32];
  EXPECT_EQ(r->Read(buf).value_or(0), 16u);
  EXPECT_EQ(r->Read(buf).error().Text(), "disk gone");
}

TEST(AESOFBReader, DecryptingReaderReadsOneShotOutput) {
  const std::string source(3000, 'z');
  const std::string sealed = AESOFBEncrypt(kKey32, source).value();
  auto r = AESOFBDecryptReader(kKey32, std::make_shared<ChunkReader>(sealed, 700));
  ASSERT_OK(r);
  EXPECT_EQ(ReadAllWith(**r, 7), source);
}

TEST(AESOFBReader, DecryptingReaderNeedsTheWholeIVInOneRead) {
  struct Case {
    std::shared_ptr<base::Reader> src;
    std::string err;
  } cases[] = {
      {std::make_shared<ChunkReader>(std::string(40, 'x'), 10), "invalid iv"},
      {std::make_shared<base::StringReader>(std::string(15, 'x')), "invalid iv"},
      {std::make_shared<base::StringReader>(""), "EOF"},
      {std::make_shared<FailingReader>(), "disk gone"},
  };
  for (auto& c : cases) {
    auto r = AESOFBDecryptReader(kKey16, c.src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // Exactly the iv: an empty plaintext.
  auto r = AESOFBDecryptReader(kKey16, std::make_shared<base::StringReader>(std::string(16, 'x')));
  ASSERT_OK(r);
  EXPECT_EQ(ReadAllWith(**r, 8), "");
}

}  // namespace
}  // namespace rer_over::pkg::encrypt
