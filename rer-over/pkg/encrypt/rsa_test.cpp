#include "rer-over/pkg/encrypt/rsa.h"

#include <gtest/gtest.h>

#include "rer-over/pkg/encrypt/crypto.h"

namespace rer_over::pkg::encrypt {
namespace {

// A 1024-bit test key: small enough to keep the test quick, the same code path as 2048 bits.
constexpr const char* kRSATestPrivatePEM = R"(-----BEGIN PRIVATE KEY-----
MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAK7k43JHX0w4zoKj
5YclDX/pwb0SugcfHof+IhmjKdX4FM3q57L0tDIu7pEed4m5KTaZKaj4s9MDnUub
9Rbb4URLe/zPiX8QMLVQPoLDNND3l2/b1BtI2GSqy9q6oWwN3tYyPkDUdBFDZ+/T
aMZBCMw5zxCSxZruLuCnm+BYsNVtAgMBAAECgYBrZ4dCbBBbJ9uyoOJZT2jt7+kZ
qwFxVCwUyf25DtmnXHWyS5tE7EApPWcm2bYBbyOfMwpBiZIteV/Eyh8GjbvVh4FF
TdhB4OnRL8awL2W8k/CZJ9uCB209ZZMn3ZNmDr3tBu4+zpkgYVRhT2nYNmYOCYW/
6dIPTvPLiHBqy62oAQJBAOQhFzf18zfAevHzJ7TbgOnZkqQ6LIScauFgfr7gHp89
z5NqVxnx6CKhuJEvQ5D4F7NR4LoBTRqBVyAZciMd0gECQQDEQtQ+5D8bzoZrcvoU
dkeTr0QCitOh0jERqtSFVFh61djF82tZLVWOBW5WZl5itFaeSs0EPhXo4KR9rrf+
OGttAkEAls+dZtxMTnYLkPmbLT/TKEUyYSkoFv7E1XuSLqNA+yrEmAK71CYMvSBG
QIyLUUIBgQVG2BBWJYiNzWWlA7wKAQJBALdgAdQpi1W96BapPUS1Jze0QQVnFUpT
jImHZj6Vin5rJLoAMMMH+rJSHMAZsgLjoTMRjPFz2SDYFJliEIQ1zxkCQQClr6su
HO4XlFAent3mOyNzM9bPvDDyo73zl8CoOSheFZA6jY/6O4iZAkM0uRA/dETRQUlx
dKvFWsKqR56rODDv
-----END PRIVATE KEY-----
)";
constexpr const char* kRSATestPublicDER64 =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCu5ONyR19MOM6Co+WHJQ1/6cG9EroHHx6H/"
    "iIZoynV+BTN6uey9LQyLu6RHneJuSk2mSmo+LPTA51Lm/UW2+FES3v8z4l/"
    "EDC1UD6CwzTQ95dv29QbSNhkqsvauqFsDd7WMj5A1HQRQ2fv02jGQQjMOc8QksWa7i7gp5vgWLDVbQIDAQAB";
constexpr const char* kRSAOtherPrivatePEM = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBANE7Fn8XMcTh55x7
Fjf8aPS3mk3mDhyvkN2/eCwdK0Pg+JB+nn1uGhZ2aKSFDpUIMMXzhS9MCwri/zDR
J6fInNRKi6gnnVZGFAwhvp/KPLijw8ieImGJyeDssyHH9laXulr7keNVwcjlovRm
bbseKHugepiY1ehBfLufim0ONSpzAgMBAAECgYEAvbVTmnxPVfJ2bH12EeE80NZA
hG0ZUo0lTsoyjd0Mw4kSFwGXdqcD5GYMT0+Nfzdj8bfxhIbwZDiZpYue5xSQjJAh
H6bbyklHbmfLs4RMg4v/lrNYWV7YWQofNpZ3O6iRp6SD0Pu0WY5/rVY6nJEnxuCX
tWp/v09JVHM76R8c1PECQQDriol0KVQ4l9difc2qBKCdeGYzA1756br/X5gQ1yZj
ouox2cYSgkDPHt+XVS9+r2znr10BSiXovn7NEgatpUTdAkEA42eEdcM4wNF3T8ZK
c/hDwkfkTkKv6uZYAwVrT0UXTZlQT/Au15Ka2cYpIqPePvofGZQjz1uIyy67zqtA
gznPjwJAZ6BWou1/6Tocf297qT5J753F0NG92lOTesDy5Q3TDOjjAjWeaAw4OSeL
FUhcEe9aCYBkeanGjeQpY0139LOOXQJAOVCv/BZ2SXMCBWNPBKfAPElua6M3P5dK
+4f0Igih9Pb9XQiGZeMXkGf3mjl/HJRiHkpONEc31S40O8TB/9EkVQJBAMFAfnS9
KgO+PXV3k/aq5iod3agyZk/bulBVZy5Zw8Z8CgjbZD9BSwO/R75Fec6GiygDzbTz
nisGQ+0Y7V2opz8=
-----END PRIVATE KEY-----
)";
constexpr const char* kECPublicDER64 =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE559DwIaB9t2V9VIICMnwovC6CGeiOsuRCRG+BdEKgbcg27mBUeT3HwWforQXzLSb/"
    "IrJsdgZ7FdViWSjG3npRA==";

PublicKey rsaTestKey() {
  auto der = StdDecode(kRSATestPublicDER64);
  EXPECT_TRUE(der.has_value());
  auto key = ParsePKIXPublicKey(der.value_or(""));
  EXPECT_TRUE(key.has_value());
  return key.value_or(PublicKey());
}

TEST(RSAOAEP, SealsForTheKeyOwnerUnderTheLabel) {
  PublicKey key = rsaTestKey();
  EXPECT_TRUE(key.IsRSA());
  EXPECT_EQ(key.Bits(), 1024);
  auto a = EncryptOAEPSHA256(key, R"({"v":1})", "label-25-bytes-long......");
  auto b = EncryptOAEPSHA256(key, R"({"v":1})", "label-25-bytes-long......");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 128u);
  EXPECT_NE(*a, *b) << "each seal draws fresh randomness";
  EXPECT_EQ(DecryptOAEPSHA256(kRSATestPrivatePEM, *a, "label-25-bytes-long......").value_or("?"),
            R"({"v":1})");
  // Another label, another key or a changed byte does not open it.
  std::string changed = *a;
  changed[10] ^= 1;
  for (auto got : {DecryptOAEPSHA256(kRSATestPrivatePEM, *a, "other label"),
                   DecryptOAEPSHA256(kRSAOtherPrivatePEM, *a, "label-25-bytes-long......"),
                   DecryptOAEPSHA256(kRSATestPrivatePEM, changed, "label-25-bytes-long......")}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "crypto/rsa: decryption error");
  }
}

TEST(RSAOAEP, RefusesWhatItCannotSeal) {
  EXPECT_FALSE(EncryptOAEPSHA256(rsaTestKey(), std::string(100, 'x'), "").has_value())
      << "longer than 128 - 66 bytes";
  auto ec = ParsePKIXPublicKey(StdDecode(kECPublicDER64).value_or(""));
  ASSERT_TRUE(ec.has_value()) << "an EC key parses";
  EXPECT_FALSE(ec->IsRSA());
  auto sealed = EncryptOAEPSHA256(*ec, "x", "");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().Text(), "crypto/rsa: not an RSA public key");
}

TEST(ParsePKIXPublicKey, RefusesMalformedDER) {
  const std::string der = StdDecode(kRSATestPublicDER64).value_or("");
  for (const std::string& bad :
       {std::string(), std::string("not der"), der.substr(0, der.size() - 1), der + "x"}) {
    auto got = ParsePKIXPublicKey(bad);
    ASSERT_FALSE(got.has_value()) << bad.size();
    EXPECT_EQ(got.error().Text(), "malformed DER public key");
  }
}

}  // namespace
}  // namespace rer_over::pkg::encrypt
