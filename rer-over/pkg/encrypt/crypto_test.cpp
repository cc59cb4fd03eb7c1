#include "rer-over/pkg/encrypt/crypto.h"

#include <gtest/gtest.h>

#include "testsupport/bytes.h"

namespace rer_over::pkg::encrypt {
namespace {

TEST(Hashes, KnownAnswers) {
  EXPECT_EQ(HexEncode(MD5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HexDecode("00fFa1").value(), std::string("\x00\xff\xa1", 3));
  EXPECT_EQ(HexDecode("0g").error().Text(), R"(invalid hexadecimal digit "g" at byte 1)");
  EXPECT_EQ(HexDecode("abc").error().Text(), "odd number of hexadecimal digits");
  EXPECT_EQ(HexEncode(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(PBKDF2HMACSHA256("password", "salt", 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(HexEncode(PBKDF2HMACSHA256("password", "salt", 2, 32)),
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
}

TEST(Hashes, HKDFKnownAnswers) {
  // The first and third test cases of the HKDF definition: with salt and info, and with neither.
  auto a = HKDFSHA256(testsupport::Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                      testsupport::Unhex("000102030405060708090a0b0c"),
                      testsupport::Unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(a);
  EXPECT_EQ(HexEncode(*a),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto c = HKDFSHA256(testsupport::Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "", 42);
  ASSERT_TRUE(c);
  EXPECT_EQ(HexEncode(*c),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_FALSE(HKDFSHA256("k", "", "", 255 * 32 + 1));
}

TEST(RandomBytes, DrawsFreshBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(Base64, EncodesTheFourForms) {
  const std::string bytes = testsupport::Unhex("fbff01");
  EXPECT_EQ(StdEncode(bytes), "+/8B");
  EXPECT_EQ(RawURLEncode(bytes), "-_8B");
  struct Case {
    std::string in, std, raw;
  } cases[] = {{"", "", ""},
               {"a", "YQ==", "YQ"},
               {"ab", "YWI=", "YWI"},
               {"abc", "YWJj", "YWJj"},
               {"{}", "e30=", "e30"}};
  for (const auto& c : cases) {
    EXPECT_EQ(StdEncode(c.in), c.std) << c.in;
    EXPECT_EQ(RawStdEncode(c.in), c.raw) << c.in;
    EXPECT_EQ(StdDecode(c.std).value_or("?"), c.in) << c.std;
    EXPECT_EQ(RawStdDecode(c.raw).value_or("?"), c.in) << c.raw;
  }
  EXPECT_EQ(RawURLDecode("-_8B").value_or("?"), bytes);
  EXPECT_EQ(StdDecode("YW\r\nJj\n").value_or("?"), "abc");
  // The URL-safe alphabet with padding.
  EXPECT_EQ(URLEncode(testsupport::Unhex("fbff")), "-_8=");
  EXPECT_EQ(URLDecode("-_8=").value_or("?"), testsupport::Unhex("fbff"));
  EXPECT_FALSE(URLDecode("-_8"));
}

TEST(Base64, RefusesMalformedInputNamingTheByte) {
  struct Case {
    std::string in;
    bool padded;
    std::string err;
  } cases[] = {
      {"abc", true, "illegal base64 data at input byte 0"},    // padding missing
      {"YWJj!", true, "illegal base64 data at input byte 4"},  // bad character
      {"YQ=", true, "illegal base64 data at input byte 3"},    // half the padding
      {"=QQQ", true, "illegal base64 data at input byte 0"},
      {"YQ==YQ==", true, "illegal base64 data at input byte 4"},  // data after padding
      {"Y", false, "illegal base64 data at input byte 0"},
      {"YQ==", false, "illegal base64 data at input byte 2"},  // no padding in the raw form
      {"-_8B", true, "illegal base64 data at input byte 0"},   // URL alphabet is not standard
  };
  for (const auto& c : cases) {
    auto got = c.padded ? StdDecode(c.in) : RawStdDecode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace rer_over::pkg::encrypt
