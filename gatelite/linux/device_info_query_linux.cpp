#include "gatelite/linux/device_info_query_linux.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "gatelite/linux/linux_sys_info.h"

namespace gatelite::DeviceInfo {
namespace {

struct LinuxFacts {
  std::mutex mu;
  std::optional<std::vector<NetworkAdapterInfo>> adapters;
  std::optional<std::vector<DiskInfo>> disks;
  std::optional<std::vector<ProcessorInfo>> processors;
};

LinuxFacts& linuxFacts() {
  static LinuxFacts facts;
  return facts;
}

}  // namespace

std::vector<NetworkAdapterInfo> KDeviceInfoQuery::getNetworkAdapters() {
  auto& facts = linuxFacts();
  std::lock_guard lock(facts.mu);
  if (!facts.adapters) {
    facts.adapters.emplace();
    NetworkAdapterInfo adapter;
    adapter.macAddress = KLinuxSysInfo::instance().getMacAddress();
    adapter.status = UINT32_MAX;
    if (!adapter.macAddress.empty()) facts.adapters->push_back(adapter);
  }
  return *facts.adapters;
}

std::vector<DiskInfo> KDeviceInfoQuery::getDisks() {
  auto& facts = linuxFacts();
  std::lock_guard lock(facts.mu);
  if (!facts.disks) {
    facts.disks.emplace();
    DiskInfo disk;
    disk.serialNumber = KLinuxSysInfo::instance().getDiskSerialNumber();
    if (!disk.serialNumber.empty()) facts.disks->push_back(disk);
  }
  return *facts.disks;
}

std::vector<ProcessorInfo> KDeviceInfoQuery::getProcessors() {
  auto& facts = linuxFacts();
  std::lock_guard lock(facts.mu);
  if (!facts.processors) {
    facts.processors.emplace();
    ProcessorInfo processor;
    processor.cpuId = KLinuxSysInfo::instance().getCpuId();
    if (!processor.cpuId.empty()) facts.processors->push_back(processor);
  }
  return *facts.processors;
}

DeviceInfoMap KDeviceInfoQuery::collectDeviceInfo() {
  DeviceInfoMap map;
  map["system"].push_back("linux");
  for (const auto& adapter : getNetworkAdapters()) {
    if (adapter.macAddress.empty()) continue;
    map["mac_addr"].push_back(adapter.macAddress);
    map["network_status"].push_back(std::to_string(adapter.status));
  }
  for (const auto& disk : getDisks()) {
    if (!disk.serialNumber.empty()) map["hard_disk_uuid"].push_back(disk.serialNumber);
  }
  for (const auto& processor : getProcessors()) {
    if (!processor.cpuId.empty()) map["cpu_id"].push_back(processor.cpuId);
  }
  return map;
}

std::string KDeviceInfoQuery::getDeviceJsonInfo() {
  DeviceInfoMap map = collectDeviceInfo();
  map.erase("network_status");
  return mapToJson(map, [](const std::string& key) { return key == "hard_disk_uuid"; });
}

std::string platformVersionFromHostnamectl(std::string_view output) {
  static constexpr std::string_view kKey = "Operating System";
  for (const std::string& line : splitText(output, "\n")) {
    const std::vector<std::string> pieces = splitText(line, ":");
    if (pieces.size() < 2) continue;
    const std::string key = trimText(pieces[0]);
    // The key matches as far as it goes: an empty key (spaces only) matches too.
    if (key.size() > kKey.size() || ::strncasecmp(key.c_str(), kKey.data(), key.size()) != 0) continue;
    std::string value = trimText(pieces[1]);
    for (char& c : value) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7F || c == '(' || c == ')' || c == '/' || c == ':' || c == ';') c = '_';
    }
    return value;
  }
  return "";
}

KDeviceInfoQueryInterface* newDeviceInfoQuery() { return new KDeviceInfoQuery(); }

std::string getPlatformType() { return "linux"; }

std::string readPlatformVersion() {
  std::string output;
  // Its complaints (no system bus, say) are not the host's to show.
  if (FILE* pipe = ::popen("hostnamectl 2>/dev/null", "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    ::pclose(pipe);
  }
  return platformVersionFromHostnamectl(output);
}

std::string readHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace internal {
void resetLinuxFactsForTesting() {
  auto& facts = linuxFacts();
  std::lock_guard lock(facts.mu);
  facts.adapters.reset();
  facts.disks.reset();
  facts.processors.reset();
}
}  // namespace internal

}  // namespace gatelite::DeviceInfo
