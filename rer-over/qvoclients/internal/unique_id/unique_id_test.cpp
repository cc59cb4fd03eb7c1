#include "rer-over/qvoclients/internal/unique_id/unique_id.h"

#include <gtest/gtest.h>

#include <utility>

#include "testsupport/ok.h"

namespace rer_over::qvoclients::internal::unique_id {
namespace {

// Test values; the shipped constants are the issuing service's.
constexpr std::string_view testAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr uint64_t testMask = 0x0000A1B2C3D4E5F6ULL;

// digits writes v as n base-58 characters, least significant first.
std::string digits(uint64_t v, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i, v /= 58) out += testAlphabet[v % 58];
  return out;
}

uint64_t le(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}

// encode is the issuer's side: full 8-byte blocks (byte order mirrored at even places, masked) and a
// tail block of the rest written in tailChars characters.
std::string encode(std::string bytes, size_t tailChars) {
  const size_t full = bytes.size() / 8 * 8;
  std::string head = bytes.substr(0, full);
  for (size_t j = 0; j < full / 2; j += 2) std::swap(head[j], head[full - 1 - j]);
  std::string out;
  for (size_t b = 0; b < full; b += 8) out += digits(le(head.substr(b, 8)) ^ testMask, 11);
  if (tailChars) out += digits(le(bytes.substr(full)), tailChars);
  return out;
}

std::string payload(uint64_t id, std::string_view text) {
  std::string b;
  for (int i = 0; i < 8; ++i) b += static_cast<char>((id >> (8 * i)) & 0xff);
  b += static_cast<char>(text.size());
  b += text;
  return b;
}

TEST(UniqueID, DecodesTheIdAndTheEmbeddedText) {
  // 16 bytes in two full blocks and a two-character tail holding one more byte: 24 characters.
  const std::string bytes = payload(0x0123456789ABCDEFULL, "abcdefg") + "h";
  const std::string id = encode(bytes, 2);
  ASSERT_EQ(id.size(), 24u);
  auto got = internal::decodeUniqueIDCompatible(id, testAlphabet, testMask);
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, 0x0123456789ABCDEFULL);
  EXPECT_EQ(got->Text, "abcdefg");
  EXPECT_EQ(got->Bytes, bytes);

  // A longer id, no tail.
  const std::string longBytes = payload(42, "file-link-0123456789abcdefghijkl");
  ASSERT_EQ(longBytes.size() % 8, 1u);
  const std::string longID = encode(longBytes + "xyzuvw0", 0);
  auto got2 = internal::decodeUniqueIDCompatible(longID, testAlphabet, testMask);
  ASSERT_OK(got2);
  EXPECT_EQ(got2->ID, 42u);
  EXPECT_EQ(got2->Text, "file-link-0123456789abcdefghijkl");
}

TEST(UniqueID, RefusesBadIds) {
  const std::string good = encode(payload(7, "abcdefg") + "h", 2);
  std::string tilde = good;
  tilde[5] = '~';
  std::string zero = good;
  zero[3] = '0';  // not in the alphabet
  // The length byte says 20 where 7 bytes follow.
  std::string lying = payload(7, "abcdefg") + "h";
  lying[8] = 20;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(23, '1'), "decode unique ID error, unique ID invalid length: 23"},
      {std::string(257, '1'), "decode unique ID error, unique ID invalid length: 257"},
      {tilde, "decode unique ID error, illegal character ~"},
      {zero, "decode unique ID error, illegal character 0"},
      {encode(lying, 2), "decode unique ID error, embedded text length 20 exceeds 8 remaining bytes"},
  };
  for (const auto& [text, want] : cases) {
    auto got = internal::decodeUniqueIDCompatible(text, testAlphabet, testMask);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(UniqueID, TheShippedAlphabetHoldsFiftyEightDistinctCharacters) {
  EXPECT_EQ(Alphabet.size(), 58u);
  EXPECT_EQ(std::string(Alphabet).find_first_of("~{|}"), std::string::npos);
  for (size_t i = 0; i < Alphabet.size(); ++i) EXPECT_EQ(Alphabet.find(Alphabet[i]), i) << Alphabet[i];
  EXPECT_EQ(Mask >> 48, 0u);
}

}  // namespace
}  // namespace rer_over::qvoclients::internal::unique_id
