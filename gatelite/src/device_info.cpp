#include "gatelite/src/device_info.h"

#include <json/json.h>

#include <cctype>
#include <mutex>
#include <optional>

#include "gatelite/src/base64url.h"

namespace gatelite::DeviceInfo {
namespace {

struct PlatformVersionCache {
  std::mutex mu;
  std::optional<std::string> value;
};

PlatformVersionCache& platformVersionCache() {
  static PlatformVersionCache cache;
  return cache;
}

}  // namespace

std::string getPlatformVersion() {
  auto& cache = platformVersionCache();
  // Concurrent first callers wait for the one that reads it.
  std::lock_guard lock(cache.mu);
  if (!cache.value) cache.value = readPlatformVersion();
  return *cache.value;
}

std::string deviceNameFromHostName(std::string_view hostName) {
  std::string name(hostName);
  if (name.size() >= 8) {
    std::string head = name.substr(0, 8);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == "desktop-") name.erase(0, 8);
  }
  if (name.empty()) return "";
  return toBase64Url(StdByteArray("(" + name + ")"));
}

std::string getDeviceName() { return deviceNameFromHostName(readHostName()); }

std::string mapToJson(const DeviceInfoMap& map, const std::function<bool(const std::string&)>& isArrayKey) {
  try {
    Json::Value root;
    for (const auto& [key, values] : map) {
      if (values.empty()) {
        root[key] = "";
      } else if (values.size() >= 2 || (isArrayKey && isArrayKey(key))) {
        Json::Value array(Json::arrayValue);
        for (const auto& v : values) array.append(v);
        root[key] = array;
      } else {
        root[key] = values.front();
      }
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, root);
  } catch (...) {
    return "";
  }
}

std::vector<std::string> splitText(std::string_view text, std::string_view delim) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (delim.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t from = 0;
  while (from <= text.size()) {
    const size_t at = text.find(delim, from);
    const size_t end = at == std::string_view::npos ? text.size() : at;
    if (end > from) pieces.emplace_back(text.substr(from, end - from));
    if (at == std::string_view::npos) break;
    from = at + delim.size();
  }
  return pieces;
}

std::string joinTexts(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(texts[i]);
  }
  return out;
}

std::string normalizeMacAddress(const std::string& mac) {
  if (mac.empty()) return mac;
  std::vector<std::string> pieces = splitText(mac, ":");
  if (pieces.size() != 6) return mac;
  for (auto& p : pieces) {
    if (p.empty() || p.size() > 2) return mac;
    if (p.size() == 1) p.insert(0, "0");
  }
  return joinTexts(pieces, ":");
}

namespace internal {
void resetPlatformVersionForTesting() {
  auto& cache = platformVersionCache();
  std::lock_guard lock(cache.mu);
  cache.value.reset();
}
}  // namespace internal

}  // namespace gatelite::DeviceInfo
