// The collector's side of the envelope cipher, for tests: an RSA key pair and the opening.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rer-over/pkg/encrypt/crypto.h"

namespace unified_tracing::sdk::client::envelope::testing {

struct RSAKeyPair {
  std::string PublicPEM;   // SubjectPublicKeyInfo
  std::string PrivatePEM;  // PKCS #8
};

namespace detail {
inline std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}
}  // namespace detail

// TestRSAKey is one 2048-bit key pair made once per process (making one costs a noticeable time).
inline const RSAKeyPair& TestRSAKey() {
  static const RSAKeyPair kp = [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* pub = BIO_new(BIO_s_mem());
    BIO* priv = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(pub, key);
    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
    RSAKeyPair out{detail::bioText(pub), detail::bioText(priv)};
    BIO_free(pub);
    BIO_free(priv);
    EVP_PKEY_free(key);
    return out;
  }();
  return kp;
}

// Open returns the plaintext of "base64(wrapped key)|base64(ciphertext)", or none.
inline std::optional<std::string> Open(std::string_view privatePEM, std::string_view iv,
                                       std::string_view sealed) {
  const size_t bar = sealed.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto wrapped = rer_over::pkg::encrypt::StdDecode(sealed.substr(0, bar));
  auto cipher = rer_over::pkg::encrypt::StdDecode(sealed.substr(bar + 1));
  if (!wrapped || !cipher || iv.size() != 16) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(privatePEM.data(), static_cast<int>(privatePEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return std::nullopt;
  std::optional<std::string> out;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  unsigned char aesKey[512];
  size_t keyLen = sizeof aesKey;
  if (EVP_PKEY_decrypt_init(pctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(pctx, aesKey, &keyLen, reinterpret_cast<const unsigned char*>(wrapped->data()),
                       wrapped->size()) == 1 &&
      keyLen == 32) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    std::string plain(cipher->size() + 16, '\0');
    int n = 0, fin = 0;
    if (EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, aesKey,
                           reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
        EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n,
                          reinterpret_cast<const unsigned char*>(cipher->data()),
                          static_cast<int>(cipher->size())) == 1 &&
        EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) == 1) {
      plain.resize(static_cast<size_t>(n + fin));
      out = std::move(plain);
    }
    EVP_CIPHER_CTX_free(c);
  }
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return out;
}

}  // namespace unified_tracing::sdk::client::envelope::testing
