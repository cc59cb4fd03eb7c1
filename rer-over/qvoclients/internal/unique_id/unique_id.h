// Decoding of the cloud documents' long file ids into their numeric id: a base-58 text in the
// service's own alphabet order, cut into blocks of 11 characters, each full block mixed with a
// 64-bit mask. The decoded bytes hold the numeric id (8 bytes, least significant first), a length
// byte and an embedded text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::qvoclients::internal::unique_id {

// The service's alphabet (58 characters, each below code 123) and block mask (48 bits).
extern const std::string_view Alphabet;
extern const uint64_t Mask;

struct Decoded {
  uint64_t ID = 0;
  std::string Text;   // the embedded text
  std::string Bytes;  // all decoded bytes
};

// DecodeFileIDLinkIDCompatible decodes a file id of 24 to 256 characters. Failures read
// "decode unique ID error, unique ID invalid length: %d", "decode unique ID error, illegal
// character %c" and, for a length byte past the end, "decode unique ID error, embedded text length
// %d exceeds %d remaining bytes".
base::Result<Decoded> DecodeFileIDLinkIDCompatible(std::string_view fileID);

namespace internal {
// decodeUniqueIDCompatible is the decoding over a given alphabet and mask.
base::Result<Decoded> decodeUniqueIDCompatible(std::string_view text, std::string_view alphabet, uint64_t mask);
}  // namespace internal

}  // namespace rer_over::qvoclients::internal::unique_id
