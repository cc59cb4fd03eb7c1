#include "rer-over/pkg/encrypt/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "base/fmt.h"

namespace rer_over::pkg::encrypt {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) {
      out += alphabet[(v >> 6) & 63];
      if (pad) out += '=';
    } else if (pad) {
      out += "==";
    }
  }
  return out;
}

base::Error corrupt(size_t offset) { return base::Errorf("illegal base64 data at input byte %d", offset); }

// decode follows the usual lenient reading: line breaks anywhere are skipped, padding must be
// complete when the form has it, and nothing but line breaks may follow the padding.
base::Result<std::string> decode(std::string_view src, std::string_view alphabet, bool pad) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k)
    rev[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  auto isBreak = [](char c) { return c == '\n' || c == '\r'; };

  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  for (;;) {
    uint32_t quantum = 0;
    int j = 0;
    bool end = false;
    for (; j < 4;) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || pad) return std::unexpected(corrupt(si - j));
        end = true;
        break;
      }
      const char in = src[si++];
      if (isBreak(in)) continue;
      const int v = rev[static_cast<unsigned char>(in)];
      if (v >= 0) {
        quantum = (quantum << 6) | static_cast<uint32_t>(v);
        ++j;
        continue;
      }
      if (pad && in == '=') {
        if (j == 0 || j == 1) return std::unexpected(corrupt(si - 1));
        if (j == 2) {
          while (si < src.size() && isBreak(src[si])) ++si;
          if (si == src.size()) return std::unexpected(corrupt(src.size()));
          if (src[si] != '=') return std::unexpected(corrupt(si - 1));
          ++si;
        }
        while (si < src.size() && isBreak(src[si])) ++si;
        if (si < src.size()) return std::unexpected(corrupt(si));
        end = true;
        break;
      }
      return std::unexpected(corrupt(si - 1));
    }
    // Emit the j decoded sextets as bytes.
    const uint32_t v = quantum << (6 * (4 - j));
    if (j >= 2) out += static_cast<char>((v >> 16) & 0xff);
    if (j >= 3) out += static_cast<char>((v >> 8) & 0xff);
    if (j >= 4) out += static_cast<char>(v & 0xff);
    if (end) return out;
  }
}

}  // namespace

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(
        base::Errorf("random source failed: %s", ERR_error_string(ERR_get_error(), nullptr)));
  }
  return out;
}

std::string MD5(std::string_view data) { return digest(EVP_md5(), data); }
std::string SHA1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string SHA256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string PBKDF2HMACSHA256(std::string_view password, std::string_view salt, int iterations,
                             size_t keyLen) {
  std::string out(keyLen, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    iterations, EVP_sha256(), static_cast<int>(keyLen),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

base::Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     size_t keyLen) {
  constexpr size_t kHashLen = 32;
  if (keyLen > 255 * kHashLen)
    return std::unexpected(base::Errorf("hkdf: output length %d too large", keyLen));
  // An absent salt is a string of hash-length zeros.
  const std::string prk = HMACSHA256(salt.empty() ? std::string(kHashLen, '\0') : std::string(salt), ikm);
  std::string out;
  out.reserve(keyLen + kHashLen);
  std::string block;
  for (unsigned char i = 1; out.size() < keyLen; ++i) {
    std::string msg = block;
    msg.append(info);
    msg.push_back(static_cast<char>(i));
    block = HMACSHA256(prk, msg);
    out += block;
  }
  out.resize(keyLen);
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

base::Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const size_t at = hi < 0 ? i : i + 1;
      return std::unexpected(base::Errorf("invalid hexadecimal digit %q at byte %d", std::string(1, hex[at]),
                                          static_cast<int64_t>(at)));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (hex.size() % 2 != 0) return std::unexpected(base::New("odd number of hexadecimal digits"));
  return out;
}

std::string StdEncode(std::string_view data) { return encode(data, kStdAlphabet, true); }
base::Result<std::string> StdDecode(std::string_view text) { return decode(text, kStdAlphabet, true); }
std::string RawStdEncode(std::string_view data) { return encode(data, kStdAlphabet, false); }
base::Result<std::string> RawStdDecode(std::string_view text) { return decode(text, kStdAlphabet, false); }
std::string RawURLEncode(std::string_view data) { return encode(data, kURLAlphabet, false); }
base::Result<std::string> RawURLDecode(std::string_view text) { return decode(text, kURLAlphabet, false); }
std::string URLEncode(std::string_view data) { return encode(data, kURLAlphabet, true); }
base::Result<std::string> URLDecode(std::string_view text) { return decode(text, kURLAlphabet, true); }

}  // namespace rer_over::pkg::encrypt
