#include "gatelite/src/c_interface.h"

#include <cstring>
#include <memory>
#include <new>

#include "gatelite/src/crypto_provider.h"
#include "gatelite/src/device_info.h"
#include "gatelite/src/header_generator.h"
#include "gatelite/src/log.h"

extern "C" {
#include <safe_mem_lib.h>
}

namespace gatelite::cinterface {
namespace {

// A null argument counts as the empty text.
std::string_view argumentText(const char* text) { return text == nullptr ? std::string_view() : text; }

template <typename Operation>
char* runCrypto(ICrypto* crypto, const char* text, Operation operation) {
  if (crypto == nullptr) return nullptr;
  StdString input(argumentText(text));
  StdString output;
  const bool ok = operation(input, output);
  input.wipe();
  char* result = ok ? copyOut(output) : nullptr;
  output.wipe();
  return result;
}

}  // namespace

char* copyOut(std::string_view text) {
  const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size());
  const size_t n =
      nul == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(nul) - text.data());
  char* out = new (std::nothrow) char[n + 1];
  if (out == nullptr) return nullptr;
  if (n > 0 && memcpy_s(out, n + 1, text.data(), n) != EOK) {
    delete[] out;
    return nullptr;
  }
  out[n] = '\0';
  return out;
}

char* getDeviceInfo() {
  const std::unique_ptr<DeviceInfo::KDeviceInfoQueryInterface> query(DeviceInfo::newDeviceInfoQuery());
  const std::string json = query ? query->getDeviceJsonInfo() : std::string();
  return json.empty() ? nullptr : copyOut(json);
}

char* getDeviceNetworkStatus() {
  const std::unique_ptr<DeviceInfo::KDeviceInfoQueryInterface> query(DeviceInfo::newDeviceInfoQuery());
  const std::string status = query ? query->getNetworkStatus() : std::string();
  return copyOut(status.empty() ? "unknown" : status);
}

char* getDeviceHeader(const char* request) {
  const std::string answer =
      DeviceInfo::KDeviceHeaderGenerator::getInstance()->generate(std::string(argumentText(request)));
  return answer.empty() ? nullptr : copyOut(answer);
}

void deletePtr(char* text) { delete[] text; }

char* rsaEncodeString(const char* text) {
  KCryptoProvider* provider = KCryptoProvider::getInstance();
  if (provider == nullptr) return nullptr;
  IRSACrypto* rsa = provider->getRSACrypto();
  return runCrypto(rsa, text, [rsa](const StdString& in, StdString& out) { return rsa->encryt(in, out); });
}

char* rsaDecodeString(const char* text) {
  KCryptoProvider* provider = KCryptoProvider::getInstance();
  if (provider == nullptr) return nullptr;
  IRSACrypto* rsa = provider->getRSACrypto();
  return runCrypto(rsa, text, [rsa](const StdString& in, StdString& out) { return rsa->decryt(in, out); });
}

char* aesEncodeString(const char* text) {
  KCryptoProvider* provider = KCryptoProvider::getInstance();
  if (provider == nullptr) return nullptr;
  IEnhancedCrypto* aes = provider->getEnhancedCrypt();
  return runCrypto(aes, text, [aes](const StdString& in, StdString& out) { return aes->encrypt(in, out); });
}

char* aesDecodeString(const char* text) {
  KCryptoProvider* provider = KCryptoProvider::getInstance();
  if (provider == nullptr) return nullptr;
  IEnhancedCrypto* aes = provider->getEnhancedCrypt();
  return runCrypto(aes, text, [aes](const StdString& in, StdString& out) { return aes->decrypt(in, out); });
}

void setElectronLogger(IBridgeLogProxy* logger) { setLogger(logger); }

}  // namespace gatelite::cinterface
