// KLinuxSysInfo: the machine facts of the Linux build, read afresh on every call: the first block
// device's serial number, the file-system identifiers of /dev/disk/by-uuid, the MAC address of the
// chosen interface, the machine id, and the user's home and data folders.
#pragma once

#include <string>
#include <string_view>

namespace gatelite {

class IKSysInfoBase {
 public:
  virtual std::string getDiskSerialNumber() = 0;
  virtual std::string getDiskUuids() = 0;
  virtual std::string getMacAddress() = 0;
  virtual std::string getCpuId() = 0;
  virtual std::string getMachineId() = 0;
  virtual std::string md5Hex(const std::string& text) = 0;
  virtual std::string getHomePath() = 0;
  virtual std::string getDataFolder() = 0;
  virtual std::string getSelfSysUuidPath() = 0;

 protected:
  ~IKSysInfoBase() = default;
};

class KLinuxSysInfo : public IKSysInfoBase {
 public:
  // The process's one instance.
  static KLinuxSysInfo& instance();

  // The first word of the first /sys/block/<entry>/device/serial that has one (directory order).
  std::string getDiskSerialNumber() override;
  // The names in /dev/disk/by-uuid in byte order, each followed by a space.
  std::string getDiskUuids() override;
  // The hardware address ("%02x:..") of the first interface that is up and running, not loopback
  // and not named "wlan...", in the system's order; "" when there is none.
  std::string getMacAddress() override;
  std::string getCpuId() override { return ""; }
  // The whole of /etc/machine-id, line feed included.
  std::string getMachineId() override;
  std::string md5Hex(const std::string& text) override;
  // $HOME; without it, the password database's home folder.
  std::string getHomePath() override;
  std::string getDataFolder() override { return ".local/share/Orvane"; }
  std::string getSelfSysUuidPath() override { return ".local/share/Orvane/selfsysuuid.pem"; }
};

// trimText drops leading and trailing spaces, tabs, carriage returns and line feeds.
std::string trimText(std::string_view text);

namespace internal {
// setSystemRootForTesting reads /sys/block, /dev/disk/by-uuid and /etc/machine-id under root ("":
// the machine's own).
void setSystemRootForTesting(const std::string& root);
}  // namespace internal

}  // namespace gatelite
