#include "rer-over/pkg/kms/workkey/workkey.h"

#include "base/fmt.h"
#include "base/signal.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::pkg::kms::workkey {

namespace enc = rer_over::pkg::encrypt;

struct LoadingKeyLoader::flight {
  base::Signal done;
  base::Result<std::string> result = std::unexpected(base::Canceled);  // set before done fires
};

base::Result<std::string> LoadingKeyLoader::Load(const base::Context& ctx) {
  for (;;) {
    if (auto k = Key.load()) return *k;
    std::shared_ptr<flight> f;
    bool lead = false;
    {
      std::lock_guard l(mu);
      if (auto k = Key.load()) return *k;
      if (!inFlight_) {
        inFlight_ = std::make_shared<flight>();
        lead = true;
      }
      f = inFlight_;
    }
    if (lead) {
      f->result = fetch(ctx);
      {
        std::lock_guard l(mu);
        inFlight_.reset();
      }
      f->done.Fire();
      return f->result;
    }
    // Another caller loads: wait for it, as long as this caller's context lasts.
    base::Signal either;
    base::Subscription a = f->done.OnFire([either] { either.Fire(); });
    base::Subscription b = ctx.Done().OnFire([either] { either.Fire(); });
    either.Wait();
    if (!f->done.Fired()) return std::unexpected(ctx.Err());
    if (f->result) return f->result;
    // The load ended because its caller's context did: this caller, still waiting, tries itself.
    const base::Error& err = f->result.error();
    if (!(base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded)) || ctx.Err())
      return f->result;
  }
}

base::Result<std::string> LoadingKeyLoader::fetch(const base::Context& ctx) {
  base::Error last;
  for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    auto [actx, cancel] = base::WithTimeout(ctx, AttemptTimeout);
    auto key = loadingFunc_(actx);
    cancel();
    if (key) {
      Key.store(std::make_shared<const std::string>(*key));
      return key;
    }
    last = key.error();
    // The text, not the error value, keeps g++ 12 from a false maybe-uninitialized warning in the
    // logging header.
    logs::WithContext(ctx)->Error("load key from kms failed:", last.Text());
  }
  return std::unexpected(
      base::Errorf("load key from kms failed: retried %d times, last err: %v", MaxAttempts, last));
}

void LoadingKeyLoader::SetKey(std::string key) {
  Key.store(std::make_shared<const std::string>(std::move(key)));
}

std::shared_ptr<LoadingKeyLoader> NewLoadingKeyLoader(LoadingFunc loadingFunc) {
  return std::make_shared<LoadingKeyLoader>(std::move(loadingFunc));
}

base::Result<std::string> EncryptBase64::EncryptToBase64(const base::Context& ctx,
                                                         std::string_view data) const {
  auto out = fn_(ctx, data);
  if (!out) return out;
  return enc::StdEncode(*out);
}

base::Result<std::string> DecryptBase64::DecryptFromBase64(const base::Context& ctx,
                                                           std::string_view data) const {
  auto raw = enc::StdDecode(data);
  if (!raw) return std::unexpected(raw.error());
  return fn_(ctx, *raw);
}

LoadingReaderEncryptor::LoadingReaderEncryptor(std::shared_ptr<workkey::KeyLoader> loader)
    : KeyLoader(std::move(loader)),
      EncryptBase64([this](const base::Context& ctx, std::string_view d) { return Encrypt(ctx, d); }),
      DecryptBase64([this](const base::Context& ctx, std::string_view d) { return Decrypt(ctx, d); }) {}

base::Result<std::string> LoadingReaderEncryptor::Decrypt(const base::Context& ctx, std::string_view data) {
  auto key = KeyLoader->Load(ctx);
  if (!key) return std::unexpected(key.error());
  return enc::AESOFBDecrypt(*key, data);
}

base::Result<std::string> LoadingReaderEncryptor::DecryptFromBase64(const base::Context& ctx,
                                                                    std::string_view data) {
  return DecryptBase64.DecryptFromBase64(ctx, data);
}

base::Result<ReaderPtr> LoadingReaderEncryptor::DecryptReader(const base::Context& ctx, ReaderPtr reader) {
  auto key = KeyLoader->Load(ctx);
  if (!key) return std::unexpected(key.error());
  return enc::AESOFBDecryptReader(*key, std::move(reader));
}

base::Result<std::string> LoadingReaderEncryptor::Encrypt(const base::Context& ctx, std::string_view data) {
  auto key = KeyLoader->Load(ctx);
  if (!key) return std::unexpected(key.error());
  return enc::AESOFBEncrypt(*key, data);
}

base::Result<ReaderPtr> LoadingReaderEncryptor::EncryptReader(const base::Context& ctx, ReaderPtr reader) {
  auto key = KeyLoader->Load(ctx);
  if (!key) return std::unexpected(key.error());
  return enc::AESOFBEncryptReader(*key, std::move(reader));
}

base::Result<std::string> LoadingReaderEncryptor::EncryptToBase64(const base::Context& ctx,
                                                                  std::string_view data) {
  return EncryptBase64.EncryptToBase64(ctx, data);
}

std::shared_ptr<LoadingReaderEncryptor> NewLoadingReaderEncryptor(
    std::shared_ptr<workkey::KeyLoader> loader) {
  return std::make_shared<LoadingReaderEncryptor>(std::move(loader));
}

namespace {

class readerEncryptorWrapper : public WorkKey {
 public:
  explicit readerEncryptorWrapper(std::shared_ptr<Encryptor> encryptor)
      : encryptor_(std::move(encryptor)),
        EncryptBase64(
            [e = encryptor_](const base::Context& ctx, std::string_view d) { return e->Encrypt(ctx, d); }),
        DecryptBase64(
            [e = encryptor_](const base::Context& ctx, std::string_view d) { return e->Decrypt(ctx, d); }) {}

  base::Result<std::string> Decrypt(const base::Context& ctx, std::string_view data) override {
    return encryptor_->Decrypt(ctx, data);
  }
  base::Result<std::string> DecryptFromBase64(const base::Context& ctx, std::string_view data) override {
    return DecryptBase64.DecryptFromBase64(ctx, data);
  }
  base::Result<ReaderPtr> DecryptReader(const base::Context& ctx, ReaderPtr reader) override {
    return whole(ctx, *reader, &Encryptor::Decrypt);
  }
  base::Result<std::string> Encrypt(const base::Context& ctx, std::string_view data) override {
    return encryptor_->Encrypt(ctx, data);
  }
  base::Result<ReaderPtr> EncryptReader(const base::Context& ctx, ReaderPtr reader) override {
    return whole(ctx, *reader, &Encryptor::Encrypt);
  }
  base::Result<std::string> EncryptToBase64(const base::Context& ctx, std::string_view data) override {
    return EncryptBase64.EncryptToBase64(ctx, data);
  }

 private:
  using Op = base::Result<std::string> (Encryptor::*)(const base::Context&, std::string_view);
  base::Result<ReaderPtr> whole(const base::Context& ctx, base::Reader& reader, Op op) {
    auto data = base::ReadAll(reader);
    if (!data) return std::unexpected(data.error());
    auto out = ((*encryptor_).*op)(ctx, *data);
    if (!out) return std::unexpected(out.error());
    return std::make_shared<base::StringReader>(std::move(*out));
  }

  std::shared_ptr<Encryptor> encryptor_;
  workkey::EncryptBase64 EncryptBase64;
  workkey::DecryptBase64 DecryptBase64;
};

}  // namespace

WorkKeyPtr NewReaderEncryptorWrapper(std::shared_ptr<Encryptor> encryptor) {
  return std::make_shared<readerEncryptorWrapper>(std::move(encryptor));
}

}  // namespace rer_over::pkg::kms::workkey
