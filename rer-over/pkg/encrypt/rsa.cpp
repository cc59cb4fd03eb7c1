#include "rer-over/pkg/encrypt/rsa.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace rer_over::pkg::encrypt {
namespace {

struct keyFree {
  void operator()(void* k) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }
};
struct ctxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using ctxPtr = std::unique_ptr<EVP_PKEY_CTX, ctxFree>;

// setOAEP makes ctx pad with OAEP, SHA-256 for both digests and the given label. OpenSSL takes
// ownership of the label copy it is handed.
bool setOAEP(EVP_PKEY_CTX* ctx, std::string_view label) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0) return false;
  if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0) return false;
  if (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0) return false;
  if (label.empty()) return true;
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(label.size()));
  if (!copy) return false;
  std::memcpy(copy, label.data(), label.size());
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) <= 0) {
    OPENSSL_free(copy);
    return false;
  }
  return true;
}

}  // namespace

bool PublicKey::IsRSA() const {
  return key_ && EVP_PKEY_get_base_id(static_cast<EVP_PKEY*>(key_.get())) == EVP_PKEY_RSA;
}

int PublicKey::Bits() const { return key_ ? EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(key_.get())) : 0; }

base::Result<PublicKey> ParsePKIXPublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = der.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  // Bytes after the structure are refused as well: the text was meant to be one key.
  if (!k || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    EVP_PKEY_free(k);
    return std::unexpected(base::New("malformed DER public key"));
  }
  PublicKey out;
  out.key_ = std::shared_ptr<void>(k, keyFree{});
  return out;
}

base::Result<std::string> EncryptOAEPSHA256(const PublicKey& key, std::string_view msg,
                                            std::string_view label) {
  if (!key.IsRSA()) return std::unexpected(base::New("crypto/rsa: not an RSA public key"));
  ctxPtr ctx(EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key.key_.get()), nullptr));
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(msg.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setOAEP(ctx.get(), label) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, msg.size()) <= 0) {
    ERR_clear_error();
    return std::unexpected(base::New("crypto/rsa: cannot set up OAEP encryption"));
  }
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, msg.size()) <= 0) {
    ERR_clear_error();
    return std::unexpected(base::New("crypto/rsa: message too long for RSA key size"));
  }
  out.resize(n);
  return out;
}

base::Result<std::string> DecryptOAEPSHA256(std::string_view privateKeyPEM, std::string_view ciphertext,
                                            std::string_view label) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())), &BIO_free);
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(k, &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return std::unexpected(base::New("crypto/rsa: not an RSA private key"));
  }
  ctxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  std::string out;
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) > 0 && setOAEP(ctx.get(), label) &&
            EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, ciphertext.size()) > 0;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in,
                          ciphertext.size()) > 0;
  }
  ERR_clear_error();
  if (!ok) return std::unexpected(base::New("crypto/rsa: decryption error"));
  out.resize(n);
  return out;
}

}  // namespace rer_over::pkg::encrypt
