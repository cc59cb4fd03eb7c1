// AES (FIPS-197) and the two routines the account library encrypts its settings values and its
// cross-process messages with: AES-256 in ECB mode, PKCS#5 padding to whole 16-byte blocks. The
// caller owns every buffer: an encryption's output holds at least get_aes_encrypt_result_len(n)
// bytes, a decryption's at least its input length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallylite::kcodec {

// The key length of _aes_crypt: 0 for AES-128, 1 for AES-256.
enum AES_MODE { AES_MODE_128 = 0, AES_MODE_256 = 1 };

// aes_context is a key schedule: the cipher's round keys and those of the equivalent inverse cipher.
struct aes_context {
  int blockSize = 0;  // 16 once a key is set
  int keyWords = 0;   // round-key words: 44, 52 or 60
  uint32_t encryptKeys[60] = {};
  uint32_t decryptKeys[60] = {};
};

// The padded length of n bytes: n with its low four bits cleared, plus 16 (0 -> 16, 16 -> 32).
size_t get_aes_encrypt_result_len(size_t n);

// Pads the n input bytes to get_aes_encrypt_result_len(n) and encrypts them block by block into
// output. Always true.
bool aes256_ecb_pkcs5padding_encrypt(const unsigned char* key, const unsigned char* input,
                                     unsigned char* output, size_t n);

// Decrypts n bytes (a whole number of blocks, at least one) into output and sets outLength to n less
// the padding count, the last byte: only that byte is examined, 0 counts as no padding. False,
// outLength untouched, for n 0 or not a multiple of 16, a null buffer, or a last byte over 16.
bool aes256_ecb_pkcs5padding_decrypt(const unsigned char* key, const unsigned char* input,
                                     unsigned char* output, size_t n, size_t* outLength);

// Encrypts or decrypts the whole blocks of size bytes under a 16-byte (AES_MODE_128) or 32-byte
// (AES_MODE_256) key; a trailing part block is left alone. Always true.
bool _aes_crypt(bool encrypt, const unsigned char* key, AES_MODE mode, const unsigned char* input,
                unsigned char* output, size_t size);

// The key schedule of a 16, 24 or 32-byte key; another length leaves ctx as it was.
void __aes_key(const unsigned char* key, size_t keyLength, aes_context* ctx);

// One 16-byte block through the cipher (encrypt) or the equivalent inverse cipher.
void __aes_crypt(bool encrypt, const aes_context* ctx, const unsigned char input[16],
                 unsigned char output[16]);

}  // namespace tallylite::kcodec
