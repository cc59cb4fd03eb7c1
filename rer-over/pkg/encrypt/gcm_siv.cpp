// AES-256-GCM-SIV as RFC 8452 builds it from the AES block: per-nonce keys derived with the
// key-generating key, POLYVAL over the padded plaintext and its length, the tag as the encryption
// of the masked POLYVAL result, and a counter mode whose 32-bit little-endian counter starts from
// the tag. POLYVAL is computed through GHASH's multiplication (the RFC's appendix A), bit by bit:
// the inputs here are a few blocks, so a table-free form is fast enough and has no secret-dependent
// memory access.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "base/fmt.h"
#include "rer-over/pkg/encrypt/encrypt.h"

namespace rer_over::pkg::encrypt {

namespace {

using block = std::array<uint8_t, 16>;

struct sivCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

base::Error sivOpensslError(std::string_view what) {
  return base::Errorf("aes-gcm-siv: %s: %s", what, ERR_error_string(ERR_get_error(), nullptr));
}

// aesBlocks encrypts whole blocks with AES-256 in ECB form: the raw block function.
class aesBlocks {
 public:
  static base::Result<aesBlocks> Make(const uint8_t* key) {
    std::unique_ptr<EVP_CIPHER_CTX, sivCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(sivOpensslError("new cipher context"));
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
      return std::unexpected(sivOpensslError("init aes"));
    }
    return aesBlocks(std::move(ctx));
  }
  base::Error Encrypt(uint8_t* out, const uint8_t* in, size_t blocks) {
    int n = 0;
    if (EVP_EncryptUpdate(ctx_.get(), out, &n, in, static_cast<int>(blocks * 16)) != 1 ||
        static_cast<size_t>(n) != blocks * 16) {
      return sivOpensslError("encrypt block");
    }
    return {};
  }

 private:
  explicit aesBlocks(std::unique_ptr<EVP_CIPHER_CTX, sivCtxFree> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<EVP_CIPHER_CTX, sivCtxFree> ctx_;
};

// gf128 is a GHASH field element: hi holds bytes 0..7 and lo bytes 8..15, each big-endian, so bit 0
// of the element (the coefficient of x^0) is the top bit of hi.
struct gf128 {
  uint64_t hi = 0, lo = 0;
};

gf128 loadBE(const block& b) {
  gf128 v;
  for (int i = 0; i < 8; ++i) v.hi = (v.hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) v.lo = (v.lo << 8) | b[i];
  return v;
}

block storeBE(const gf128& v) {
  block b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(v.lo >> (56 - 8 * i));
  return b;
}

block reversed(const block& b) {
  block r{};
  for (int i = 0; i < 16; ++i) r[i] = b[15 - i];
  return r;
}

// mulX multiplies by x in GHASH's field (a right shift of the bit string, reduced by R).
gf128 mulX(gf128 v) {
  const bool carry = v.lo & 1;
  v.lo = (v.lo >> 1) | (v.hi << 63);
  v.hi >>= 1;
  if (carry) v.hi ^= 0xE100000000000000ULL;
  return v;
}

// ghashMul is the product of two field elements (SP 800-38D, algorithm 1), with masks instead of
// branches on the bits.
gf128 ghashMul(const gf128& x, gf128 v) {
  gf128 z;
  for (int i = 0; i < 128; ++i) {
    const uint64_t bit = i < 64 ? (x.hi >> (63 - i)) & 1 : (x.lo >> (127 - i)) & 1;
    const uint64_t mask = 0 - bit;
    z.hi ^= v.hi & mask;
    z.lo ^= v.lo & mask;
    const uint64_t carry = 0 - (v.lo & 1);
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (0xE100000000000000ULL & carry);
  }
  return z;
}

// polyval is POLYVAL(h, blocks of data zero-padded, length block) by way of GHASH.
block polyval(const block& h, std::string_view data) {
  const gf128 hg = mulX(loadBE(reversed(h)));
  gf128 y;
  auto absorb = [&](const block& x) {
    const gf128 xr = loadBE(reversed(x));
    y.hi ^= xr.hi;
    y.lo ^= xr.lo;
    y = ghashMul(y, hg);
  };
  for (size_t off = 0; off < data.size(); off += 16) {
    block x{};
    std::memcpy(x.data(), data.data() + off, std::min<size_t>(16, data.size() - off));
    absorb(x);
  }
  block lengths{};  // bit length of the (absent) associated data, then of the plaintext, little-endian
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  absorb(lengths);
  return reversed(storeBE(y));
}

struct sivKeys {
  block auth{};
  std::array<uint8_t, 32> enc{};
};

base::Result<sivKeys> deriveKeys(std::string_view key, std::string_view nonce) {
  auto aes = aesBlocks::Make(reinterpret_cast<const uint8_t*>(key.data()));
  if (!aes) return std::unexpected(aes.error());
  std::array<uint8_t, 6 * 16> in{}, out{};
  for (int i = 0; i < 6; ++i) {
    in[i * 16] = static_cast<uint8_t>(i);
    std::memcpy(in.data() + i * 16 + 4, nonce.data(), GCMSIVNonceSize);
  }
  if (auto err = aes->Encrypt(out.data(), in.data(), 6)) return std::unexpected(err);
  sivKeys k;
  std::memcpy(k.auth.data(), out.data(), 8);
  std::memcpy(k.auth.data() + 8, out.data() + 16, 8);
  for (int i = 0; i < 4; ++i) std::memcpy(k.enc.data() + 8 * i, out.data() + (2 + i) * 16, 8);
  return k;
}

// tagFor is the encryption of POLYVAL's result with the nonce mixed in and the top bit cleared.
base::Result<block> tagFor(aesBlocks& aes, const sivKeys& k, std::string_view nonce,
                           std::string_view plaintext) {
  block s = polyval(k.auth, plaintext);
  for (size_t i = 0; i < GCMSIVNonceSize; ++i) s[i] ^= static_cast<uint8_t>(nonce[i]);
  s[15] &= 0x7f;
  block tag{};
  if (auto err = aes.Encrypt(tag.data(), s.data(), 1)) return std::unexpected(err);
  return tag;
}

// ctrXor XORs data with the key stream that starts at the tag with its top bit set; the first four
// bytes count up as a little-endian number that wraps.
base::Error ctrXor(aesBlocks& aes, const block& tag, std::string_view in, char* out) {
  block counter = tag;
  counter[15] |= 0x80;
  uint32_t c = static_cast<uint32_t>(counter[0]) | static_cast<uint32_t>(counter[1]) << 8 |
               static_cast<uint32_t>(counter[2]) << 16 | static_cast<uint32_t>(counter[3]) << 24;
  block stream{};
  for (size_t off = 0; off < in.size(); off += 16) {
    for (int i = 0; i < 4; ++i) counter[i] = static_cast<uint8_t>(c >> (8 * i));
    if (auto err = aes.Encrypt(stream.data(), counter.data(), 1)) return err;
    const size_t n = std::min<size_t>(16, in.size() - off);
    for (size_t i = 0; i < n; ++i) out[off + i] = static_cast<char>(in[off + i] ^ stream[i]);
    ++c;
  }
  return {};
}

base::Error checkSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) return base::Error(std::make_shared<KeySizeError>(key.size()));
  if (nonce.size() != GCMSIVNonceSize)
    return base::Errorf("aes-gcm-siv: nonce of %d bytes, want 12", nonce.size());
  return {};
}

}  // namespace

base::Result<std::string> AESGCMSIVSeal(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext) {
  if (auto err = checkSizes(key, nonce)) return std::unexpected(err);
  auto keys = deriveKeys(key, nonce);
  if (!keys) return std::unexpected(keys.error());
  auto aes = aesBlocks::Make(keys->enc.data());
  if (!aes) return std::unexpected(aes.error());
  auto tag = tagFor(*aes, *keys, nonce, plaintext);
  if (!tag) return std::unexpected(tag.error());
  std::string out(plaintext.size() + GCMSIVTagSize, '\0');
  if (auto err = ctrXor(*aes, *tag, plaintext, out.data())) return std::unexpected(err);
  std::memcpy(out.data() + plaintext.size(), tag->data(), GCMSIVTagSize);
  OPENSSL_cleanse(keys->enc.data(), keys->enc.size());
  return out;
}

base::Result<std::string> AESGCMSIVOpen(std::string_view key, std::string_view nonce,
                                        std::string_view sealed) {
  if (auto err = checkSizes(key, nonce)) return std::unexpected(err);
  if (sealed.size() < GCMSIVTagSize) return std::unexpected(ErrOpen);
  auto keys = deriveKeys(key, nonce);
  if (!keys) return std::unexpected(keys.error());
  auto aes = aesBlocks::Make(keys->enc.data());
  if (!aes) return std::unexpected(aes.error());
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - GCMSIVTagSize);
  block tag{};
  std::memcpy(tag.data(), sealed.data() + ciphertext.size(), GCMSIVTagSize);
  std::string plaintext(ciphertext.size(), '\0');
  if (auto err = ctrXor(*aes, tag, ciphertext, plaintext.data())) return std::unexpected(err);
  auto want = tagFor(*aes, *keys, nonce, plaintext);
  OPENSSL_cleanse(keys->enc.data(), keys->enc.size());
  if (!want) return std::unexpected(want.error());
  if (CRYPTO_memcmp(want->data(), tag.data(), GCMSIVTagSize) != 0) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(ErrOpen);
  }
  return plaintext;
}

}  // namespace rer_over::pkg::encrypt
