#include "gatelite/linux/linux_sys_info.h"

#include <dirent.h>
#include <net/if.h>
#include <openssl/md5.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "gatelite/src/files.h"

namespace gatelite {
namespace {

struct SystemRoot {
  std::mutex mu;
  std::string root;
};

SystemRoot& systemRoot() {
  static SystemRoot r;
  return r;
}

std::string underRoot(const char* path) {
  auto& r = systemRoot();
  std::lock_guard lock(r.mu);
  return r.root + path;
}

}  // namespace

KLinuxSysInfo& KLinuxSysInfo::instance() {
  static KLinuxSysInfo info;
  return info;
}

std::string KLinuxSysInfo::getDiskSerialNumber() {
  const std::string block = underRoot("/sys/block");
  DIR* dir = ::opendir(block.c_str());
  if (dir == nullptr) return "";
  std::string serial;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream file(block + "/" + name + "/device/serial");
    if (!file.is_open()) continue;
    std::string word;
    file >> word;
    if (!word.empty()) {
      serial = word;
      break;
    }
  }
  ::closedir(dir);
  return serial;
}

std::string KLinuxSysInfo::getDiskUuids() {
  const std::string byUuid = underRoot("/dev/disk/by-uuid");
  std::set<std::string> names;
  if (DIR* dir = ::opendir(byUuid.c_str())) {
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
  }
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

std::string KLinuxSysInfo::getMacAddress() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string mac;
  struct if_nameindex* list = ::if_nameindex();
  for (struct if_nameindex* i = list; i != nullptr && i->if_index != 0; ++i) {
    struct ifreq req {};
    std::strncpy(req.ifr_name, i->if_name, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) continue;
    const auto flags = req.ifr_flags & (IFF_UP | IFF_LOOPBACK | IFF_RUNNING);
    if (flags != (IFF_UP | IFF_RUNNING)) continue;
    if (::ioctl(fd, SIOCGIFHWADDR, &req) != 0) continue;
    const auto* b = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    // A wireless interface is never the machine's: its address may be randomised.
    if (std::strncmp(i->if_name, "wlan", 4) == 0) continue;
    mac = text;
    break;
  }
  if (list != nullptr) ::if_freenameindex(list);
  ::close(fd);
  return mac;
}

std::string KLinuxSysInfo::getMachineId() { return readWholeFile(underRoot("/etc/machine-id")).value_or(""); }

std::string KLinuxSysInfo::md5Hex(const std::string& text) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string KLinuxSysInfo::getHomePath() { return homeFolder(); }

std::string trimText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t from = text.find_first_not_of(kSpace);
  if (from == std::string_view::npos) return "";
  const size_t to = text.find_last_not_of(kSpace);
  return std::string(text.substr(from, to - from + 1));
}

namespace internal {
void setSystemRootForTesting(const std::string& root) {
  auto& r = systemRoot();
  std::lock_guard lock(r.mu);
  r.root = root;
}
}  // namespace internal

}  // namespace gatelite
