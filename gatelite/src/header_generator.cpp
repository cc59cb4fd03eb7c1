#include "gatelite/src/header_generator.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "gatelite/src/base64url.h"
#include "gatelite/src/crypto_provider.h"
#include "gatelite/src/log.h"

namespace gatelite::DeviceInfo {
namespace {

constexpr int64_t kSignatureReuseSeconds = 600;

const std::vector<std::string>& signatureFactorNames() {
  // Sorted in ascending byte order once; the signed text lists the factors in this order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n{"x-qvo-app-name",           "x-qvo-app-version",
                               "x-qvo-device-code",        "x-qvo-device-id",
                               "x-qvo-device-report-code", "x-qvo-device-security-code",
                               "x-qvo-device-trademark",   "x-qvo-device-version",
                               "x-qvo-platform-type",      "x-qvo-platform-version"};
    std::sort(n.begin(), n.end());
    return n;
  }();
  return names;
}

std::string headerValueToText(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return std::to_string(value.asInt64());
    case Json::uintValue:
      return std::to_string(value.asUInt64());
    case Json::realValue:
      return std::to_string(value.asDouble());
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    case Json::objectValue: {
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "";
      builder["commentStyle"] = "None";
      return Json::writeString(builder, value);
    }
    case Json::nullValue:
    case Json::arrayValue:
      break;
  }
  return "";
}

int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace internal {

HeaderRequest parseHeaderRequest(const std::string& request) {
  HeaderRequest out;
  Json::Value root;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["strictRoot"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // A parse error is not reported: what was read before it counts.
  try {
    (void)reader->parse(request.data(), request.data() + request.size(), &root, &errors);
  } catch (...) {
  }
  if (root.isNull()) return out;
  try {
    const Json::Value& top = root;
    const Json::Value& force = top["forceSign"];
    out.forceSign = force.isBool() && force.asBool();
    const Json::Value& header = top["header"];
    for (const std::string& name : header.getMemberNames()) {
      if (name.empty()) continue;
      out.headers[name] = headerValueToText(header[name]);
    }
  } catch (...) {
    // A root or "header" that is not an object ends the reading; what was gathered stays.
  }
  return out;
}

int64_t textToInt64(const std::string& text, int64_t fallback) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return fallback;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value > (INT64_MAX - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace internal

std::string SignatureCache::get(const std::string& key) const {
  if (key.empty()) return "";
  std::shared_lock lock(mu_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? "" : it->second;
}

void SignatureCache::put(const std::string& key, const std::string& value) {
  if (key.empty()) return;
  std::unique_lock lock(mu_);
  entries_.clear();
  entries_.emplace(key, value);
}

KDeviceHeaderGenerator* KDeviceHeaderGenerator::getInstance() {
  static KDeviceHeaderGenerator generator(
      Options{.query = newDeviceInfoQuery(), .nowSeconds = systemSeconds});
  return &generator;
}

KDeviceHeaderGenerator::KDeviceHeaderGenerator(Options options)
    : m_deviceQuery(options.query),
      m_nowSeconds(options.nowSeconds ? std::move(options.nowSeconds)
                                      : std::function<int64_t()>(systemSeconds)),
      m_provider(options.provider) {}

KDeviceHeaderGenerator::~KDeviceHeaderGenerator() { delete m_deviceQuery; }

ICryptoProvider* KDeviceHeaderGenerator::provider() {
  return m_provider != nullptr ? m_provider : KCryptoProvider::getInstance();
}

std::string KDeviceHeaderGenerator::generate(const std::string& request) {
  CallStatus status;
  HeaderMap headers;
  IES256Crypto* crypto = provider()->getES256Crypto();
  if (crypto == nullptr) {
    logWarning("generate", "crypto is nullptr");
    status = {3, "get crypto failed"};
  } else if (m_deviceQuery == nullptr) {
    logWarning("generate", "m_deviceQuery is nullptr");
    status = {3, "get deviceQuery failed"};
  } else {
    internal::HeaderRequest parsed = internal::parseHeaderRequest(request);
    headers = std::move(parsed.headers);
    const std::vector<ComputerSystemInfo> systems = m_deviceQuery->getComputerSystems();
    if (!systems.empty()) {
      headers["x-qvo-device-trademark"] = systems.front().manufacturer;
      headers["x-qvo-device-version"] = systems.front().model;
    }
    headers["x-qvo-platform-type"] = getPlatformType();
    headers["x-qvo-platform-version"] = getPlatformVersion();
    headers["x-qvo-device-name"] = getDeviceName();
    if (!_preCheckHeaderMap(headers)) {
      status = {2, "precheck header map failed"};
    } else {
      headers["x-qvo-device-security-code"] = crypto->getJWKPublicKey();
      std::string signature;
      if (_calculateSignature(headers, parsed.forceSign, status, signature)) {
        headers["x-qvo-device-signature"] = signature;
        status = {0, "success"};
      }
    }
  }

  try {
    Json::Value record(Json::objectValue);
    if (headers.empty()) {
      record["data"] = Json::Value(Json::nullValue);
    } else {
      Json::Value data(Json::objectValue);
      for (const auto& [name, value] : headers) data[name] = value;
      record["data"] = data;
    }
    record["errorCode"] = status.errorCode;
    record["errorMsg"] = status.errorMsg;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, record);
  } catch (...) {
    return "";
  }
}

bool KDeviceHeaderGenerator::_preCheckHeaderMap(const HeaderMap& headers) {
  for (const char* name : {"x-qvo-app-name", "x-qvo-app-version", "x-qvo-device-code"}) {
    const auto it = headers.find(name);
    if (it == headers.end() || it->second.empty()) {
      logWarning("_preCheckHeaderMap", "precheck header map failed");
      return false;
    }
  }
  return true;
}

bool KDeviceHeaderGenerator::_calculateSignature(const HeaderMap& headers, bool force, CallStatus& status,
                                                 std::string& signature) {
  std::vector<std::string> factors;
  for (const std::string& name : signatureFactorNames()) {
    const auto it = headers.find(name);
    if (it == headers.end()) continue;
    std::string value = it->second;
    if (name == "x-qvo-device-report-code" && value.empty()) continue;
    if (name == "x-qvo-device-trademark" || name == "x-qvo-device-version") {
      const StdByteArray decoded = fromBase64Url(value);
      const auto* bytes = reinterpret_cast<const char*>(decoded.data());
      value.assign(bytes, decoded.empty() ? 0 : strnlen(bytes, decoded.size()));
    }
    factors.push_back(name + "=" + value);
  }
  if (factors.empty()) {
    logWarning("_calculateSignature", "header factorVec is empty");
    status = {2, "header factorVec is empty"};
    return false;
  }
  return _sign(joinTexts(factors, "&"), force, status, signature);
}

bool KDeviceHeaderGenerator::_sign(const std::string& joined, bool force, CallStatus& status,
                                   std::string& signature) {
  IES256Crypto* crypto = provider()->getES256Crypto();
  if (crypto == nullptr) {
    logWarning("_sign", "crypto is nullptr");
    status = {3, "crypto is null"};
    return false;
  }
  const int64_t now = m_nowSeconds();
  if (!force) {
    const std::string cached = m_cache.get(joined);
    const size_t colon = cached.find(':');
    // A time stamp that is not a number counts as expired (0).
    if (colon != std::string::npos &&
        now < internal::textToInt64(cached.substr(0, colon), 0) + kSignatureReuseSeconds) {
      signature = cached;
      return true;
    }
  }
  const std::string seconds = std::to_string(now);
  StdString input(seconds + joined);
  StdString output;
  if (!crypto->sign(input, output)) {
    logWarning("_sign", "sign failed");
    status = {4, crypto->m_errorString};
    return false;
  }
  signature = seconds + ":" + output;
  m_cache.put(joined, signature);
  return true;
}

}  // namespace gatelite::DeviceInfo
