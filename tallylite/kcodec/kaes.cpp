#include "tallylite/kcodec/kaes.h"

#include <array>
#include <cstring>
#include <vector>

namespace tallylite::kcodec {

namespace {

constexpr std::array<uint8_t, 256> kSbox = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,  //
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,  //
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,  //
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,  //
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,  //
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,  //
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,  //
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,  //
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,  //
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,  //
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,  //
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,  //
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,  //
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,  //
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,  //
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

constexpr std::array<uint8_t, 256> invertSbox() {
  std::array<uint8_t, 256> inv{};
  for (int i = 0; i < 256; ++i) inv[kSbox[i]] = static_cast<uint8_t>(i);
  return inv;
}
constexpr std::array<uint8_t, 256> kInvSbox = invertSbox();

constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Multiplication in GF(2^8) modulo the AES polynomial.
constexpr uint8_t xtime(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

uint32_t subWord(uint32_t w) {
  return (uint32_t{kSbox[w >> 24]} << 24) | (uint32_t{kSbox[(w >> 16) & 0xff]} << 16) |
         (uint32_t{kSbox[(w >> 8) & 0xff]} << 8) | kSbox[w & 0xff];
}

uint32_t invMixWord(uint32_t w) {
  const uint8_t a0 = w >> 24, a1 = (w >> 16) & 0xff, a2 = (w >> 8) & 0xff, a3 = w & 0xff;
  const uint8_t b0 = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
  const uint8_t b1 = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
  const uint8_t b2 = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
  const uint8_t b3 = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
  return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | b3;
}

// The state is 16 bytes, column by column: byte r of column c at 4c + r.
void addRoundKey(uint8_t* s, const uint32_t* w) {
  for (int c = 0; c < 4; ++c) {
    s[4 * c] ^= w[c] >> 24;
    s[4 * c + 1] ^= (w[c] >> 16) & 0xff;
    s[4 * c + 2] ^= (w[c] >> 8) & 0xff;
    s[4 * c + 3] ^= w[c] & 0xff;
  }
}

void subBytes(uint8_t* s, const std::array<uint8_t, 256>& box) {
  for (int i = 0; i < 16; ++i) s[i] = box[s[i]];
}

// Row r moves r columns to the left (shiftRows) or to the right (invShiftRows).
void shiftRows(uint8_t* s, bool inverse) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      const int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      t[4 * c + r] = s[4 * from + r];
    }
  }
  std::memcpy(s, t, 16);
}

void mixColumns(uint8_t* s, bool inverse) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    if (!inverse) {
      col[0] = gmul(a0, 2) ^ gmul(a1, 3) ^ a2 ^ a3;
      col[1] = a0 ^ gmul(a1, 2) ^ gmul(a2, 3) ^ a3;
      col[2] = a0 ^ a1 ^ gmul(a2, 2) ^ gmul(a3, 3);
      col[3] = gmul(a0, 3) ^ a1 ^ a2 ^ gmul(a3, 2);
    } else {
      const uint32_t w = invMixWord((uint32_t{a0} << 24) | (uint32_t{a1} << 16) | (uint32_t{a2} << 8) | a3);
      col[0] = w >> 24;
      col[1] = (w >> 16) & 0xff;
      col[2] = (w >> 8) & 0xff;
      col[3] = w & 0xff;
    }
  }
}

}  // namespace

size_t get_aes_encrypt_result_len(size_t n) { return (n & ~size_t{15}) + 16; }

bool aes256_ecb_pkcs5padding_encrypt(const unsigned char* key, const unsigned char* input,
                                     unsigned char* output, size_t n) {
  const size_t padded = get_aes_encrypt_result_len(n);
  std::vector<unsigned char> work(padded, static_cast<unsigned char>(padded - n));
  if (n > 0) std::memcpy(work.data(), input, n);
  return _aes_crypt(true, key, AES_MODE_256, work.data(), output, padded);
}

bool aes256_ecb_pkcs5padding_decrypt(const unsigned char* key, const unsigned char* input,
                                     unsigned char* output, size_t n, size_t* outLength) {
  if (n == 0 || n % 16 != 0 || input == nullptr || output == nullptr) return false;
  (void)_aes_crypt(false, key, AES_MODE_256, input, output, n - 16);
  unsigned char last[16];
  (void)_aes_crypt(false, key, AES_MODE_256, input + n - 16, last, 16);
  const unsigned pad = last[15];
  if (pad > 16) return false;
  std::memcpy(output + n - 16, last, 16 - pad);
  if (outLength) *outLength = n - pad;
  return true;
}

bool _aes_crypt(bool encrypt, const unsigned char* key, AES_MODE mode, const unsigned char* input,
                unsigned char* output, size_t size) {
  if (size < 16) return true;
  aes_context ctx;
  __aes_key(key, mode == AES_MODE_256 ? 32 : 16, &ctx);
  for (size_t i = 0; i + 16 <= size; i += 16) __aes_crypt(encrypt, &ctx, input + i, output + i);
  return true;
}

void __aes_key(const unsigned char* key, size_t keyLength, aes_context* ctx) {
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return;
  const int nk = static_cast<int>(keyLength / 4);
  const int words = static_cast<int>(keyLength) + 28;
  const int rounds = nk + 6;
  uint32_t* w = ctx->encryptKeys;
  for (int i = 0; i < nk; ++i) {
    w[i] = (uint32_t{key[4 * i]} << 24) | (uint32_t{key[4 * i + 1]} << 16) | (uint32_t{key[4 * i + 2]} << 8) |
           key[4 * i + 3];
  }
  for (int i = nk; i < words; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = subWord((t << 8) | (t >> 24)) ^ (uint32_t{kRcon[i / nk - 1]} << 24);
    } else if (nk > 6 && i % nk == 4) {
      t = subWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  // The equivalent inverse cipher takes the round keys in reverse order, all but the first and the
  // last through InvMixColumns.
  uint32_t* d = ctx->decryptKeys;
  for (int round = 0; round <= rounds; ++round) {
    for (int c = 0; c < 4; ++c) {
      const uint32_t k = w[4 * (rounds - round) + c];
      d[4 * round + c] = (round == 0 || round == rounds) ? k : invMixWord(k);
    }
  }
  ctx->blockSize = 16;
  ctx->keyWords = words;
}

void __aes_crypt(bool encrypt, const aes_context* ctx, const unsigned char input[16],
                 unsigned char output[16]) {
  const int rounds = ctx->keyWords / 4 - 1;
  uint8_t s[16];
  std::memcpy(s, input, 16);
  const uint32_t* keys = encrypt ? ctx->encryptKeys : ctx->decryptKeys;
  addRoundKey(s, keys);
  for (int round = 1; round <= rounds; ++round) {
    subBytes(s, encrypt ? kSbox : kInvSbox);
    shiftRows(s, !encrypt);
    if (round != rounds) mixColumns(s, !encrypt);
    addRoundKey(s, keys + 4 * round);
  }
  std::memcpy(output, s, 16);
}

}  // namespace tallylite::kcodec
