// KDeviceHeaderGenerator: the signed device values ("x-qvo-..." headers) that accompany the account
// library's requests. It adds the device's own headers and public key to the caller's and signs a
// fixed selection of them with the thread's ES256 key; a signature is reused for the same values
// for ten minutes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "gatelite/src/crypto.h"
#include "gatelite/src/device_info.h"

namespace gatelite::DeviceInfo {

// SignatureCache keeps the last signature made, under the signed text; one entry at most.
class SignatureCache {
 public:
  std::string get(const std::string& key) const;
  void put(const std::string& key, const std::string& value);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> entries_;
};

class KDeviceHeaderGenerator {
 public:
  struct Options {
    // The device query (owned; null is answered with "get deviceQuery failed").
    KDeviceInfoQueryInterface* query = nullptr;
    // Whole seconds since the Unix epoch.
    std::function<int64_t()> nowSeconds;
    // Where the thread's ES256 key comes from (default: the process-wide provider).
    ICryptoProvider* provider = nullptr;
  };

  // getInstance is the process-wide generator over this platform's query and the system clock.
  static KDeviceHeaderGenerator* getInstance();

  explicit KDeviceHeaderGenerator(Options options);
  virtual ~KDeviceHeaderGenerator();
  KDeviceHeaderGenerator(const KDeviceHeaderGenerator&) = delete;
  KDeviceHeaderGenerator& operator=(const KDeviceHeaderGenerator&) = delete;

  // generate answers the result record {"data":{...},"errorCode":n,"errorMsg":"..."} for a request
  // {"forceSign":bool,"header":{...}}; empty only when the JSON writer fails.
  std::string generate(const std::string& request);

 private:
  using HeaderMap = std::map<std::string, std::string>;
  struct CallStatus {
    int errorCode = 0;
    std::string errorMsg;
  };

  bool _preCheckHeaderMap(const HeaderMap& headers);
  bool _calculateSignature(const HeaderMap& headers, bool force, CallStatus& status, std::string& signature);
  bool _sign(const std::string& joined, bool force, CallStatus& status, std::string& signature);
  ICryptoProvider* provider();

  KDeviceInfoQueryInterface* m_deviceQuery;
  std::function<int64_t()> m_nowSeconds;
  ICryptoProvider* m_provider;
  // One generator per process, so this is the process's one cache.
  SignatureCache m_cache;
};

namespace internal {
// The pieces of a request, open to tests.
struct HeaderRequest {
  std::map<std::string, std::string> headers;
  bool forceSign = false;
};
HeaderRequest parseHeaderRequest(const std::string& request);
// textToInt64 is the text's leading signed decimal number, or fallback.
int64_t textToInt64(const std::string& text, int64_t fallback);
}  // namespace internal

}  // namespace gatelite::DeviceInfo
