#include "rer-over/qvoclients/internal/unique_id/unique_id.h"

#include <array>
#include <utility>

#include "base/fmt.h"

namespace rer_over::qvoclients::internal::unique_id {

// The issuing service's values.
const std::string_view Alphabet = "DmBgraWH1LRC9VzsNfPYKodwnyhJXt2xqF8pjckGuTU63EZveQ7b54iSAM";
const uint64_t Mask = 0x5A3C96E1F00DULL;

namespace internal {

namespace {

constexpr size_t blockLen = 11;
constexpr int invalidDigit = -1;

// blockValue reads a block, last character first, as base-58 digits.
base::Result<uint64_t> blockValue(std::string_view block, const std::array<int, 123>& table) {
  uint64_t v = 0;
  for (size_t i = block.size(); i-- > 0;) {
    const unsigned char c = static_cast<unsigned char>(block[i]);
    if (c >= table.size() || table[c] == invalidDigit)
      return std::unexpected(base::Errorf("decode unique ID error, illegal character %c", static_cast<int>(c)));
    v = v * 58 + static_cast<uint64_t>(table[c]);  // wraps around, as the issuer's arithmetic does
  }
  return v;
}

void appendLE(std::string& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

base::Result<Decoded> decodeUniqueIDCompatible(std::string_view text, std::string_view alphabet, uint64_t mask) {
  if (text.size() < 24 || text.size() > 256)
    return std::unexpected(base::Errorf("decode unique ID error, unique ID invalid length: %d", text.size()));
  std::array<int, 123> table;
  table.fill(invalidDigit);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(alphabet[i]);
    if (c < table.size()) table[c] = static_cast<int>(i);
  }

  Decoded d;
  const size_t full = text.size() / blockLen;
  for (size_t b = 0; b < full; ++b) {
    auto v = blockValue(text.substr(b * blockLen, blockLen), table);
    if (!v) return std::unexpected(v.error());
    appendLE(d.Bytes, *v ^ mask, 8);
  }
  const size_t m = d.Bytes.size();
  for (size_t j = 0; j < m / 2; j += 2) std::swap(d.Bytes[j], d.Bytes[m - 1 - j]);
  if (std::string_view rest = text.substr(full * blockLen); !rest.empty()) {
    auto v = blockValue(rest, table);
    if (!v) return std::unexpected(v.error());
    size_t n = 8;
    while (n > 0 && ((*v >> (8 * (n - 1))) & 0xff) == 0) --n;
    appendLE(d.Bytes, *v, n);
  }

  for (size_t i = 0; i < 8; ++i) d.ID |= static_cast<uint64_t>(static_cast<unsigned char>(d.Bytes[i])) << (8 * i);
  const size_t length = static_cast<unsigned char>(d.Bytes[8]);
  const size_t remaining = d.Bytes.size() - 9;
  if (length > remaining)
    return std::unexpected(base::Errorf(
        "decode unique ID error, embedded text length %d exceeds %d remaining bytes", length, remaining));
  d.Text = d.Bytes.substr(9, length);
  return d;
}

}  // namespace internal

base::Result<Decoded> DecodeFileIDLinkIDCompatible(std::string_view fileID) {
  return internal::decodeUniqueIDCompatible(fileID, Alphabet, Mask);
}

}  // namespace rer_over::qvoclients::internal::unique_id
