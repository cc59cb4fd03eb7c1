// Hashes, key derivation, the random source and base64 forms shared by key management. Thin
// wrappers so no OpenSSL header reaches a caller.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::pkg::encrypt {

// RandomBytes draws n bytes from the system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);

std::string MD5(std::string_view data);                               // 16 bytes
std::string SHA1(std::string_view data);                              // 20 bytes
std::string SHA256(std::string_view data);                            // 32 bytes
std::string HMACSHA256(std::string_view key, std::string_view data);  // 32 bytes
std::string PBKDF2HMACSHA256(std::string_view password, std::string_view salt, int iterations, size_t keyLen);
// HKDFSHA256 is HKDF with SHA-256 (extract, then expand to keyLen bytes, at most 8,160).
base::Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     size_t keyLen);

// HexEncode writes lower-case hexadecimal.
std::string HexEncode(std::string_view data);
// HexDecode reads pairs of hexadecimal digits (either case): "invalid hexadecimal digit "g" at
// byte 3", "odd number of hexadecimal digits".
base::Result<std::string> HexDecode(std::string_view hex);

// Base64 forms: standard alphabet with padding (Std), standard without padding (RawStd),
// URL-safe without padding (RawURL) and URL-safe with padding (URL). Decoding skips carriage returns and line
// feeds and fails with "illegal base64 data at input byte N".
std::string StdEncode(std::string_view data);
base::Result<std::string> StdDecode(std::string_view text);
std::string RawStdEncode(std::string_view data);
base::Result<std::string> RawStdDecode(std::string_view text);
std::string RawURLEncode(std::string_view data);
base::Result<std::string> RawURLDecode(std::string_view text);
std::string URLEncode(std::string_view data);
base::Result<std::string> URLDecode(std::string_view text);

}  // namespace rer_over::pkg::encrypt
