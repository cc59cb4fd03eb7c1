#include "gatelite/mac/linux_mac_platform.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "gatelite/mac/plist_xml.h"
#include "gatelite/src/files.h"

namespace gatelite::mac {
namespace {

std::optional<std::string> firmwareText(const char* path) {
  std::optional<std::string> text = readWholeFile(path);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

}  // namespace

bool LinuxMacPlatform::interfaceAddresses(std::vector<InterfaceAddress>& out) {
  out.clear();
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (struct ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    InterfaceAddress entry;
    entry.name = e->ifa_name != nullptr ? e->ifa_name : "";
    entry.up = (e->ifa_flags & IFF_UP) != 0;
    entry.running = (e->ifa_flags & IFF_RUNNING) != 0;
    entry.loopback = (e->ifa_flags & IFF_LOOPBACK) != 0;
    if (e->ifa_addr == nullptr) {
      entry.family = InterfaceAddress::Family::None;
    } else if (e->ifa_addr->sa_family == AF_INET) {
      entry.family = InterfaceAddress::Family::IPv4;
    } else if (e->ifa_addr->sa_family == AF_INET6) {
      entry.family = InterfaceAddress::Family::IPv6;
    } else if (e->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(e->ifa_addr);
      entry.family = InterfaceAddress::Family::Link;
      entry.linkType = ll->sll_hatype == ARPHRD_ETHER ? kLinkTypeEthernet : 0;
      const size_t len = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
      entry.linkAddress.assign(ll->sll_addr, ll->sll_addr + len);
    } else {
      entry.family = InterfaceAddress::Family::Other;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return true;
}

bool LinuxMacPlatform::hostName(std::string& out) {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return false;
  out = buf;
  return true;
}

std::optional<std::string> LinuxMacPlatform::sysctlValue(const std::string& name) {
  if (name != "hw.model") return std::nullopt;
  std::optional<std::string> model = firmwareText("/sys/class/dmi/id/product_name");
  if (!model) return std::nullopt;
  model->push_back('\0');
  return model;
}

std::optional<std::string> LinuxMacPlatform::platformSerialNumber() {
  return firmwareText("/sys/class/dmi/id/product_serial");
}

std::optional<OsVersion> LinuxMacPlatform::processOsVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  OsVersion v;
  if (std::sscanf(u.release, "%" SCNd64 ".%" SCNd64 ".%" SCNd64, &v.major, &v.minor, &v.patch) < 2)
    return std::nullopt;
  return v;
}

std::optional<std::string> LinuxMacPlatform::commandLine(const std::string& command, size_t bufferSize) {
  if (bufferSize < 2) return std::nullopt;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string buf(bufferSize, '\0');
  const bool got = std::fgets(buf.data(), static_cast<int>(bufferSize), pipe) != nullptr;
  ::pclose(pipe);
  if (!got) return std::nullopt;
  buf.resize(buf.find('\0'));
  return buf;
}

std::string LinuxMacPlatform::homeDirectory() { return homeFolder(); }

bool LinuxMacPlatform::pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool LinuxMacPlatform::createDirectories(const std::string& path) { return makePrivateDirectories(path); }

bool LinuxMacPlatform::createEmptyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string LinuxMacPlatform::expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  return homeDirectory() + path.substr(1);
}

std::optional<Dictionary> LinuxMacPlatform::readDictionary(const std::string& path) {
  const std::optional<std::string> text = readWholeFile(path);
  if (!text || text->empty()) return std::nullopt;
  return decodePlistXml(*text);
}

bool LinuxMacPlatform::writeDictionary(const std::string& path, const Dictionary& dictionary) {
  return writeFileAtomically(path, encodePlistXml(dictionary));
}

bool LinuxMacPlatform::isNetworkReachable() {
  std::vector<InterfaceAddress> list;
  if (!interfaceAddresses(list)) return false;
  for (const auto& e : list) {
    const bool ip = e.family == InterfaceAddress::Family::IPv4 || e.family == InterfaceAddress::Family::IPv6;
    if (ip && e.up && e.running && !e.loopback) return true;
  }
  return false;
}

}  // namespace gatelite::mac
