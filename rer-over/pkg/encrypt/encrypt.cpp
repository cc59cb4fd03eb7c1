#include "rer-over/pkg/encrypt/encrypt.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/fmt.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace rer_over::pkg::encrypt {

const base::Error ErrOpen = base::New("cipher: message authentication failed");
const base::Error ErrGCMShort = base::New("cipher: sealed data shorter than nonce");
const base::Error ErrOFBShort = base::New("invalid cipher secret, length less than 128 bit");
const base::Error ErrSmallBuffer = base::New("p is too small");
const base::Error ErrInvalidIV = base::New("invalid iv");

std::string KeySizeError::Text() const { return base::Sprintf("aes: invalid key size %d", size_); }

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

base::Error keySizeError(size_t n) { return base::Error(std::make_shared<KeySizeError>(n)); }

base::Error opensslError(std::string_view what) {
  return base::Errorf("aes: %s: %s", what, ERR_error_string(ERR_get_error(), nullptr));
}

const EVP_CIPHER* gcmCipher(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

const EVP_CIPHER* ofbCipher(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_ofb();
    case 24:
      return EVP_aes_192_ofb();
    case 32:
      return EVP_aes_256_ofb();
    default:
      return nullptr;
  }
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }

// ofbStream is the OFB key stream started from one iv. OFB encrypts and decrypts alike, so one
// type serves both directions.
class ofbStream {
 public:
  static base::Result<ofbStream> Make(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(opensslError("new cipher context"));
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, u8(key), u8(iv)) != 1) {
      return std::unexpected(opensslError("init ofb"));
    }
    return ofbStream(std::move(ctx));
  }
  // XORKeyStream writes src XOR key stream to dst; dst and src may be the same bytes.
  base::Error XORKeyStream(char* dst, const char* src, size_t n) {
    while (n > 0) {
      const int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
      int outLen = 0;
      if (EVP_EncryptUpdate(ctx_.get(), u8(dst), &outLen, reinterpret_cast<const unsigned char*>(src),
                            chunk) != 1) {
        return opensslError("ofb stream");
      }
      dst += chunk;
      src += chunk;
      n -= static_cast<size_t>(chunk);
    }
    return {};
  }

 private:
  explicit ofbStream(CipherCtx ctx) : ctx_(std::move(ctx)) {}
  CipherCtx ctx_;
};

class encryptionReader : public base::Reader {
 public:
  encryptionReader(std::shared_ptr<base::Reader> reader, ofbStream stream, std::string iv)
      : reader_(std::move(reader)), stream_(std::move(stream)), iv_(std::move(iv)) {}

  base::Result<size_t> Read(std::span<char> p) override {
    if (p.empty()) return std::unexpected(ErrSmallBuffer);
    if (index_ < iv_.size()) {
      const size_t n = std::min(p.size(), iv_.size() - index_);
      std::memcpy(p.data(), iv_.data() + index_, n);
      index_ += n;
      return n;
    }
    auto n = reader_->Read(p);
    if (!n) return n;
    if (auto err = stream_.XORKeyStream(p.data(), p.data(), *n)) return std::unexpected(err);
    return n;
  }

 private:
  std::shared_ptr<base::Reader> reader_;
  ofbStream stream_;
  std::string iv_;
  size_t index_ = 0;
};

class decryptionReader : public base::Reader {
 public:
  decryptionReader(std::shared_ptr<base::Reader> reader, ofbStream stream)
      : reader_(std::move(reader)), stream_(std::move(stream)) {}

  base::Result<size_t> Read(std::span<char> p) override {
    auto n = reader_->Read(p);
    if (!n) return n;
    if (auto err = stream_.XORKeyStream(p.data(), p.data(), *n)) return std::unexpected(err);
    return n;
  }

 private:
  std::shared_ptr<base::Reader> reader_;
  ofbStream stream_;
};

}  // namespace

base::Result<std::string> AESGCMEncrypt(std::string_view data, std::string_view key) {
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  if (!cipher) return std::unexpected(keySizeError(key.size()));
  auto nonce = RandomBytes(GCMNonceSize);
  if (!nonce) return std::unexpected(nonce.error());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(opensslError("new cipher context"));
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, GCMNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(*nonce)) != 1) {
    return std::unexpected(opensslError("init gcm"));
  }
  std::string out = std::move(*nonce);
  out.resize(GCMNonceSize + data.size() + GCMTagSize);
  int n = 0;
  if (!data.empty() && EVP_EncryptUpdate(ctx.get(), u8(out.data() + GCMNonceSize), &n, u8(data),
                                         static_cast<int>(data.size())) != 1) {
    return std::unexpected(opensslError("seal"));
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), u8(out.data() + GCMNonceSize + n), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCMTagSize,
                          out.data() + GCMNonceSize + data.size()) != 1) {
    return std::unexpected(opensslError("seal"));
  }
  return out;
}

base::Result<std::string> AESGCMDecrypt(std::string_view data, std::string_view key) {
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  if (!cipher) return std::unexpected(keySizeError(key.size()));
  if (data.size() < GCMNonceSize) return std::unexpected(ErrGCMShort);
  const std::string_view nonce = data.substr(0, GCMNonceSize);
  const std::string_view sealed = data.substr(GCMNonceSize);
  // Input too short to hold a tag cannot be authentic.
  if (sealed.size() < GCMTagSize) return std::unexpected(ErrOpen);
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - GCMTagSize);
  std::string tag(sealed.substr(ciphertext.size()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(opensslError("new cipher context"));
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, GCMNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1) {
    return std::unexpected(opensslError("init gcm"));
  }
  std::string out(ciphertext.size(), '\0');
  int n = 0;
  if (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), u8(out.data()), &n, u8(ciphertext),
                                               static_cast<int>(ciphertext.size())) != 1) {
    return std::unexpected(ErrOpen);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCMTagSize, tag.data()) != 1) {
    return std::unexpected(opensslError("set tag"));
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), u8(out.data() + n), &fin) != 1) {
    // Nothing of an unauthenticated plaintext is handed out.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(ErrOpen);
  }
  return out;
}

base::Result<std::string> AESOFBEncrypt(std::string_view key, std::string_view data) {
  const EVP_CIPHER* cipher = ofbCipher(key.size());
  if (!cipher) return std::unexpected(keySizeError(key.size()));
  auto iv = RandomBytes(BlockSize);
  if (!iv) return std::unexpected(iv.error());
  auto stream = ofbStream::Make(cipher, key, *iv);
  if (!stream) return std::unexpected(stream.error());
  std::string out = std::move(*iv);
  out.resize(BlockSize + data.size());
  if (auto err = stream->XORKeyStream(out.data() + BlockSize, data.data(), data.size())) {
    return std::unexpected(err);
  }
  return out;
}

base::Result<std::string> AESOFBDecrypt(std::string_view key, std::string_view data) {
  const EVP_CIPHER* cipher = ofbCipher(key.size());
  if (!cipher) return std::unexpected(keySizeError(key.size()));
  if (data.size() < BlockSize) return std::unexpected(ErrOFBShort);
  auto stream = ofbStream::Make(cipher, key, data.substr(0, BlockSize));
  if (!stream) return std::unexpected(stream.error());
  std::string out(data.size() - BlockSize, '\0');
  if (auto err = stream->XORKeyStream(out.data(), data.data() + BlockSize, out.size())) {
    return std::unexpected(err);
  }
  return out;
}

base::Result<std::shared_ptr<base::Reader>> AESOFBEncryptReader(std::string_view key,
                                                                std::shared_ptr<base::Reader> reader) {
  const EVP_CIPHER* cipher = ofbCipher(key.size());
  if (!cipher) return std::unexpected(keySizeError(key.size()));
  auto iv = RandomBytes(BlockSize);
  if (!iv) return std::unexpected(iv.error());
  auto stream = ofbStream::Make(cipher, key, *iv);
  if (!stream) return std::unexpected(stream.error());
  return std::make_shared<encryptionReader>(std::move(reader), std::move(*stream), std::move(*iv));
}

base::Result<std::shared_ptr<base::Reader>> AESOFBDecryptReader(std::string_view key,
                                                                std::shared_ptr<base::Reader> reader) {
  const EVP_CIPHER* cipher = ofbCipher(key.size());
  if (!cipher) return std::unexpected(keySizeError(key.size()));
  char iv[BlockSize];
  auto n = reader->Read(iv);
  if (!n) return std::unexpected(n.error());
  if (*n != BlockSize) return std::unexpected(ErrInvalidIV);
  auto stream = ofbStream::Make(cipher, key, std::string_view(iv, BlockSize));
  if (!stream) return std::unexpected(stream.error());
  return std::make_shared<decryptionReader>(std::move(reader), std::move(*stream));
}

}  // namespace rer_over::pkg::encrypt
