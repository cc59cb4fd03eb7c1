// Work keys: named keys that encrypt and decrypt byte strings, base64 texts and streams. Every kind
// of key management hands out these types; a work key loads its key at its first use and keeps it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace rer_over::pkg::kms::workkey {

using ReaderPtr = std::shared_ptr<base::Reader>;

class WorkKey {
 public:
  virtual ~WorkKey() = default;
  virtual base::Result<std::string> Decrypt(const base::Context& ctx, std::string_view data) = 0;
  // DecryptFromBase64 decodes standard base64 (with padding) and decrypts.
  virtual base::Result<std::string> DecryptFromBase64(const base::Context& ctx, std::string_view data) = 0;
  virtual base::Result<ReaderPtr> DecryptReader(const base::Context& ctx, ReaderPtr reader) = 0;
  virtual base::Result<std::string> Encrypt(const base::Context& ctx, std::string_view data) = 0;
  virtual base::Result<ReaderPtr> EncryptReader(const base::Context& ctx, ReaderPtr reader) = 0;
  // EncryptToBase64 encrypts and writes the result as standard base64 (with padding).
  virtual base::Result<std::string> EncryptToBase64(const base::Context& ctx, std::string_view data) = 0;
};
using WorkKeyPtr = std::shared_ptr<WorkKey>;

class KeyLoader {
 public:
  virtual ~KeyLoader() = default;
  virtual base::Result<std::string> Load(const base::Context& ctx) = 0;
};

using LoadingFunc = std::function<base::Result<std::string>(const base::Context& ctx)>;

// LoadingKeyLoader runs its loading function until it succeeds once and keeps the key for good.
// A load tries up to three times in a row, each attempt under a 3-second deadline; other callers of
// the same loader wait meanwhile. A failed load keeps nothing, so the next use tries again.
class LoadingKeyLoader : public KeyLoader {
 public:
  static constexpr int MaxAttempts = 3;
  static constexpr auto AttemptTimeout = std::chrono::seconds(3);

  explicit LoadingKeyLoader(LoadingFunc loadingFunc) : loadingFunc_(std::move(loadingFunc)) {}
  base::Result<std::string> Load(const base::Context& ctx) override;
  // SetKey stores a key so that it never loads (a key known at start-up).
  void SetKey(std::string key);

 private:
  struct flight;
  base::Result<std::string> fetch(const base::Context& ctx);

  LoadingFunc loadingFunc_;
  std::atomic<std::shared_ptr<const std::string>> Key;
  // mu guards inFlight_, the one load under way; a caller that finds one waits for it under its
  // own context, never under the lock.
  std::mutex mu;
  std::shared_ptr<flight> inFlight_;
};
std::shared_ptr<LoadingKeyLoader> NewLoadingKeyLoader(LoadingFunc loadingFunc);

using CipherFunc = std::function<base::Result<std::string>(const base::Context& ctx, std::string_view data)>;

// EncryptBase64 is an encryption whose result is written as standard base64.
class EncryptBase64 {
 public:
  explicit EncryptBase64(CipherFunc fn) : fn_(std::move(fn)) {}
  base::Result<std::string> EncryptToBase64(const base::Context& ctx, std::string_view data) const;

 private:
  CipherFunc fn_;
};

// DecryptBase64 is a decryption of standard base64 input.
class DecryptBase64 {
 public:
  explicit DecryptBase64(CipherFunc fn) : fn_(std::move(fn)) {}
  base::Result<std::string> DecryptFromBase64(const base::Context& ctx, std::string_view data) const;

 private:
  CipherFunc fn_;
};

// LoadingReaderEncryptor is AES-OFB under the key of its loader.
class LoadingReaderEncryptor : public WorkKey {
 public:
  explicit LoadingReaderEncryptor(std::shared_ptr<workkey::KeyLoader> loader);
  LoadingReaderEncryptor(const LoadingReaderEncryptor&) = delete;
  LoadingReaderEncryptor& operator=(const LoadingReaderEncryptor&) = delete;

  base::Result<std::string> Decrypt(const base::Context& ctx, std::string_view data) override;
  base::Result<std::string> DecryptFromBase64(const base::Context& ctx, std::string_view data) override;
  base::Result<ReaderPtr> DecryptReader(const base::Context& ctx, ReaderPtr reader) override;
  base::Result<std::string> Encrypt(const base::Context& ctx, std::string_view data) override;
  base::Result<ReaderPtr> EncryptReader(const base::Context& ctx, ReaderPtr reader) override;
  base::Result<std::string> EncryptToBase64(const base::Context& ctx, std::string_view data) override;

  std::shared_ptr<workkey::KeyLoader> KeyLoader;
  workkey::EncryptBase64 EncryptBase64;
  workkey::DecryptBase64 DecryptBase64;
};
std::shared_ptr<LoadingReaderEncryptor> NewLoadingReaderEncryptor(std::shared_ptr<KeyLoader> loader);

// Encryptor is a one-shot cipher a work key can be built around.
class Encryptor {
 public:
  virtual ~Encryptor() = default;
  virtual base::Result<std::string> Decrypt(const base::Context& ctx, std::string_view data) = 0;
  virtual base::Result<std::string> Encrypt(const base::Context& ctx, std::string_view data) = 0;
};

// NewReaderEncryptorWrapper makes a work key of a one-shot cipher; its reader forms read the whole
// source and hand out a reader over the result.
WorkKeyPtr NewReaderEncryptorWrapper(std::shared_ptr<Encryptor> encryptor);

// NoopKms passes everything through unchanged (the base64 forms neither encode nor decode).
class NoopKms : public WorkKey {
 public:
  base::Result<std::string> Decrypt(const base::Context&, std::string_view data) override {
    return std::string(data);
  }
  base::Result<std::string> DecryptFromBase64(const base::Context&, std::string_view data) override {
    return std::string(data);
  }
  base::Result<ReaderPtr> DecryptReader(const base::Context&, ReaderPtr reader) override { return reader; }
  base::Result<std::string> Encrypt(const base::Context&, std::string_view data) override {
    return std::string(data);
  }
  base::Result<ReaderPtr> EncryptReader(const base::Context&, ReaderPtr reader) override { return reader; }
  base::Result<std::string> EncryptToBase64(const base::Context&, std::string_view data) override {
    return std::string(data);
  }
};

}  // namespace rer_over::pkg::kms::workkey
