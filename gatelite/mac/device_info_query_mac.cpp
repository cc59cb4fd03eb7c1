#include "gatelite/mac/device_info_query_mac.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <optional>

#include "gatelite/mac/mac_platform.h"
#include "gatelite/src/base64url.h"

namespace gatelite::DeviceInfo {
namespace {

struct MacFacts {
  std::mutex mu;
  std::optional<std::string> serialNumber;
  std::optional<std::string> modelIdentifier;
  bool monitorStarted = false;
};

MacFacts& macFacts() {
  static MacFacts facts;
  return facts;
}

std::string readSerialNumber() {
  const std::optional<std::string> serial = mac::Platform().platformSerialNumber();
  // The value is taken into a 100-byte buffer: a longer one does not fit and counts as unreadable.
  if (!serial || serial->size() > 99) return "";
  return *serial;
}

std::string readModelIdentifier() {
  const std::optional<std::string> value = mac::Platform().sysctlValue("hw.model");
  if (!value || value->empty()) return "unknown";
  return value->substr(0, value->find('\0'));
}

}  // namespace

std::vector<NetworkAdapterInfo> KDeviceInfoQuery::getNetworkAdapters() {
  NetworkAdapterInfo adapter;
  adapter.macAddress = getMacAddress();
  adapter.status = UINT32_MAX;  // macOS never determines a status
  return {adapter};
}

std::vector<DiskInfo> KDeviceInfoQuery::getDisks() { return {DiskInfo{}}; }
std::vector<ThreeTextRecord> KDeviceInfoQuery::getThreeTextRecords() { return {ThreeTextRecord{}}; }
std::vector<ProcessorInfo> KDeviceInfoQuery::getProcessors() { return {ProcessorInfo{}}; }
std::vector<std::string> KDeviceInfoQuery::getSingleTextRecords() { return {std::string()}; }

std::vector<ComputerSystemInfo> KDeviceInfoQuery::getComputerSystems() {
  ComputerSystemInfo system;
  system.manufacturer = toBase64Url(StdByteArray("apple"));
  system.model = toBase64Url(StdByteArray(getModelIdentifier()));
  return {system};
}

DeviceInfoMap KDeviceInfoQuery::collectDeviceInfo() {
  DeviceInfoMap map;
  map["system"].push_back("mac");
  map["serial_number"].push_back(getSerialNumber());
  for (const auto& adapter : getNetworkAdapters()) {
    if (adapter.macAddress.empty()) continue;
    map["mac_addr"].push_back(adapter.macAddress);
    map["network_status"].push_back(std::to_string(adapter.status));
  }
  for (const auto& system : getComputerSystems()) {
    if (system.inDomain) {
      map["pc_domain"].push_back(system.pcDomain);
      map["domain_pc_name"].push_back(system.domainPcName);
    }
    map["device_manufacturer"].push_back(system.manufacturer);
    map["device_model"].push_back(system.model);
  }
  return map;
}

std::string KDeviceInfoQuery::getDeviceJsonInfo() {
  return mapToJson(collectDeviceInfo(), [](const std::string& key) { return key == "hard_disk_uuid"; });
}

std::string KDeviceInfoQuery::getNetworkStatus() {
  std::string status = "unknown";
  startReachabilityMonitor();
  status = isNetworkReachable() ? "online" : "offline";
  return status;
}

std::string getSerialNumber() {
  auto& facts = macFacts();
  std::lock_guard lock(facts.mu);
  if (!facts.serialNumber) facts.serialNumber = readSerialNumber();
  return *facts.serialNumber;
}

std::string getModelIdentifier() {
  auto& facts = macFacts();
  std::lock_guard lock(facts.mu);
  if (!facts.modelIdentifier) facts.modelIdentifier = readModelIdentifier();
  return *facts.modelIdentifier;
}

std::string getPrimaryInterfaceName() {
  std::vector<mac::InterfaceAddress> list;
  if (!mac::Platform().interfaceAddresses(list)) return "";
  for (const auto& e : list) {
    if (e.family == mac::InterfaceAddress::Family::IPv4 && e.up && !e.loopback) return e.name;
  }
  return "";
}

std::string getMacAddress() {
  const std::string primary = getPrimaryInterfaceName();
  std::vector<mac::InterfaceAddress> list;
  if (!mac::Platform().interfaceAddresses(list)) return "";
  std::string text;
  for (const auto& e : list) {
    if (e.family != mac::InterfaceAddress::Family::Link || e.linkType != mac::kLinkTypeEthernet ||
        e.linkAddress.size() != 6 || e.name != primary) {
      continue;
    }
    for (size_t i = 0; i < 6; ++i) {
      char piece[4];
      std::snprintf(piece, sizeof piece, "%x", e.linkAddress[i]);
      if (i > 0) text += ':';
      text += piece;
    }
    break;
  }
  return normalizeMacAddress(text);
}

void startReachabilityMonitor() {
  auto& facts = macFacts();
  std::lock_guard lock(facts.mu);
  if (facts.monitorStarted) return;
  mac::Platform().startReachabilityMonitor();
  facts.monitorStarted = true;
}

bool isNetworkReachable() { return mac::Platform().isNetworkReachable(); }

KDeviceInfoQueryInterface* newDeviceInfoQuery() { return new KDeviceInfoQuery(); }

std::string getPlatformType() { return "mac"; }

std::string readPlatformVersion() {
  std::string version;
  if (const std::optional<mac::OsVersion> v = mac::Platform().processOsVersion()) {
    char buf[96];
    if (v->patch != 0) {
      std::snprintf(buf, sizeof buf, "%" PRId64 ".%" PRId64 ".%" PRId64, v->major, v->minor, v->patch);
    } else {
      std::snprintf(buf, sizeof buf, "%" PRId64 ".%" PRId64, v->major, v->minor);
    }
    version = buf;
  }
  if (version.empty()) {
    // The line without its last character, the line feed.
    if (std::optional<std::string> line = mac::Platform().commandLine("sw_vers -productVersion", 128)) {
      if (!line->empty()) line->pop_back();
      version = *line;
    }
  }
  return version;
}

std::string readHostName() {
  std::string name;
  if (!mac::Platform().hostName(name)) return "";
  return name;
}

namespace internal {
void resetMacFactsForTesting() {
  auto& facts = macFacts();
  std::lock_guard lock(facts.mu);
  facts.serialNumber.reset();
  facts.modelIdentifier.reset();
  facts.monitorStarted = false;
}
}  // namespace internal

}  // namespace gatelite::DeviceInfo
