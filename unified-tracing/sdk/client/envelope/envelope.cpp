#include "unified-tracing/sdk/client/envelope/envelope.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/fmt.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace unified_tracing::sdk::client::envelope {

namespace {

std::string opensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct bioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct cipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct pkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

namespace internal {

std::string pkcs7Pad(std::string_view plaintext) {
  const size_t n = kIVBytes - plaintext.size() % kIVBytes;
  std::string out(plaintext);
  out.append(n, static_cast<char>(n));
  return out;
}

}  // namespace internal

base::Result<CipherPtr> NewCipher(std::string_view publicKeyPEM, std::string_view iv) {
  std::unique_ptr<BIO, bioDeleter> bio(
      BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int read = bio ? PEM_read_bio(bio.get(), &name, &header, &data, &len) : 0;
  OPENSSL_free(name);
  OPENSSL_free(header);
  ERR_clear_error();
  if (read != 1 || !data) {
    OPENSSL_free(data);
    return std::unexpected(base::New("envelope: no PEM block in public key"));
  }
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(data);
  if (!key) return std::unexpected(base::Errorf("envelope: parse public key: %w", base::New(opensslError())));
  std::shared_ptr<void> owned(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return std::unexpected(base::New("envelope: not an RSA public key"));
  if (iv.empty()) return std::unexpected(base::New("envelope: IV is required"));
  if (iv.size() != kIVBytes) {
    return std::unexpected(base::Errorf("envelope: IV must be %d bytes, got %d",
                                        static_cast<int64_t>(kIVBytes), static_cast<int64_t>(iv.size())));
  }
  auto c = std::shared_ptr<Cipher>(new Cipher());
  c->pub_ = std::move(owned);
  c->iv_ = std::string(iv);
  return CipherPtr(std::move(c));
}

base::Result<std::string> Cipher::Seal(std::string_view plaintext) const {
  if (!pub_) return std::unexpected(base::New("envelope: nil cipher"));
  auto aesKey = rer_over::pkg::encrypt::RandomBytes(32);
  if (!aesKey) return std::unexpected(base::Errorf("envelope: aes key: %w", aesKey.error()));

  const std::string padded = internal::pkcs7Pad(plaintext);
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxDeleter> cctx(EVP_CIPHER_CTX_new());
  std::string cipher(padded.size(), '\0');
  int outLen = 0, finLen = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(aesKey->data());
  const auto* iv = reinterpret_cast<const unsigned char*>(iv_.data());
  if (!cctx || EVP_EncryptInit_ex(cctx.get(), EVP_aes_256_cbc(), nullptr, k, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(cctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(cctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &outLen,
                        reinterpret_cast<const unsigned char*>(padded.data()),
                        static_cast<int>(padded.size())) != 1 ||
      EVP_EncryptFinal_ex(cctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + outLen, &finLen) !=
          1) {
    return std::unexpected(base::Errorf("envelope: aes cipher: %w", base::New(opensslError())));
  }
  cipher.resize(static_cast<size_t>(outLen + finLen));

  auto* pkey = static_cast<EVP_PKEY*>(pub_.get());
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxDeleter> pctx(EVP_PKEY_CTX_new(pkey, nullptr));
  size_t wrappedLen = 0;
  if (!pctx || EVP_PKEY_encrypt_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(pctx.get(), nullptr, &wrappedLen, k, aesKey->size()) != 1) {
    return std::unexpected(base::Errorf("envelope: rsa wrap: %w", base::New(opensslError())));
  }
  std::string wrapped(wrappedLen, '\0');
  if (EVP_PKEY_encrypt(pctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &wrappedLen, k,
                       aesKey->size()) != 1) {
    return std::unexpected(base::Errorf("envelope: rsa wrap: %w", base::New(opensslError())));
  }
  wrapped.resize(wrappedLen);
  return rer_over::pkg::encrypt::StdEncode(wrapped) + "|" + rer_over::pkg::encrypt::StdEncode(cipher);
}

}  // namespace unified_tracing::sdk::client::envelope
