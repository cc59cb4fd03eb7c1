// Hashids: short, reversible texts for lists of non-negative integers, shuffled by a salt. The
// encoding is the published algorithm as its common libraries implement it, so that texts made
// here and by the other parties decode on either side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qvo::internal::formater {

// DefaultAlphabet is the 62 letters and digits.
inline constexpr std::string_view DefaultAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

class Hashids {
 public:
  // New fails for an alphabet of fewer than 16 distinct characters or one holding a space.
  static base::Result<Hashids> New(std::string salt, size_t minLength = 0,
                                   std::string_view alphabet = DefaultAlphabet);
  // Encode fails for no numbers and for a negative one.
  base::Result<std::string> Encode(const std::vector<int64_t>& numbers) const;
  // Decode fails for a character outside the alphabet, a number past 64 bits, and a text that is
  // not the encoding of what it decodes to.
  base::Result<std::vector<int64_t>> Decode(std::string_view hash) const;

 private:
  Hashids() = default;
  std::string salt_;
  size_t minLength_ = 0;
  std::string alphabet_, seps_, guards_;
};

}  // namespace qvo::internal::formater
