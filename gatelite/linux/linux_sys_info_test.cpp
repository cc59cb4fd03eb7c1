// The Linux machine facts over a tree of the test, the operating system's name from hostnamectl,
// and the device JSON of the Linux query.
#include "gatelite/linux/linux_sys_info.h"

#include <gtest/gtest.h>

#include "gatelite/linux/device_info_query_linux.h"
#include "gatelite/linux/linux_testing.h"

namespace gatelite {
namespace {

using testing::FactsTree;
using testing::ScopedSystemRoot;

TEST(LinuxSysInfoTest, DiskSerialIsTheFirstWordOfTheFirstDiskThatHasOne) {
  FactsTree tree;
  tree.Disk("loop0", nullptr);
  tree.Disk("loop1", " \t\n");
  tree.Disk("sda", "  AB12 CD\n");
  ScopedSystemRoot root(tree.path());
  EXPECT_EQ(KLinuxSysInfo::instance().getDiskSerialNumber(), "AB12");
}

TEST(LinuxSysInfoTest, FactsWithoutTheirSourcesAreEmpty) {
  FactsTree tree;
  tree.Disk("loop0", nullptr);
  tree.Disk("sdb", "");
  ScopedSystemRoot root(tree.Join("nowhere"));
  EXPECT_EQ(KLinuxSysInfo::instance().getDiskSerialNumber(), "");
  EXPECT_EQ(KLinuxSysInfo::instance().getDiskUuids(), "");
  EXPECT_EQ(KLinuxSysInfo::instance().getMachineId(), "");
  ScopedSystemRoot within(tree.path());
  EXPECT_EQ(KLinuxSysInfo::instance().getDiskSerialNumber(), "");
  EXPECT_EQ(KLinuxSysInfo::instance().getCpuId(), "");
}

TEST(LinuxSysInfoTest, DiskUuidsInByteOrderAndMachineIdWhole) {
  FactsTree tree;
  tree.Uuid("b-2");
  tree.Uuid("A-1");
  tree.MachineId("0123456789abcdef0123456789abcdef\n");
  ScopedSystemRoot root(tree.path());
  EXPECT_EQ(KLinuxSysInfo::instance().getDiskUuids(), "A-1 b-2 ");
  EXPECT_EQ(KLinuxSysInfo::instance().getMachineId().size(), 33u);
}

TEST(LinuxSysInfoTest, Md5HexAndFolders) {
  EXPECT_EQ(KLinuxSysInfo::instance().md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(KLinuxSysInfo::instance().md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  testsupport::ScopedEnv unset("HOME", nullptr);
  // Without HOME the password database's home folder, never nothing at all on this machine.
  EXPECT_FALSE(KLinuxSysInfo::instance().getHomePath().empty());
  EXPECT_EQ(KLinuxSysInfo::instance().getDataFolder(), ".local/share/Orvane");
}

TEST(LinuxSysInfoTest, TrimText) {
  EXPECT_EQ(trimText(" \t\r\n inner text \n\r\t "), "inner text");
  EXPECT_EQ(trimText(" \t\r\n"), "");
  EXPECT_EQ(trimText(""), "");
  EXPECT_EQ(trimText("a"), "a");
}

TEST(LinuxSysInfoTest, PlatformVersionFromHostnamectl) {
  const struct {
    std::string name, output, version;
  } cases[] = {
      {"debian",
       " Static hostname: box\n       Icon name: computer-vm\nOperating System: Debian GNU/Linux 12 "
       "(bookworm)\n"
       "          Kernel: Linux 6.1.0-18-amd64\n",
       "Debian GNU_Linux 12 _bookworm_"},
      {"key alone is passed over", "Operating System:\noperating system: Later;One\n", "Later_One"},
      {"a key of spaces matches", "   : Spaces OS\nOperating System: Not This\n", "Spaces OS"},
      {"a shorter key matches", "Operat: Short\n", "Short"},
      {"a longer key does not", "Operating Systems: No\n", ""},
      {"text after a second colon is dropped", "Operating System: A:B\n", "A"},
      {"one underscore a byte", "Operating System: Ub\xc3\xbcntu \x7f x\n", "Ub__ntu _ x"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeviceInfo::platformVersionFromHostnamectl(c.output), c.version) << c.name;
}

TEST(LinuxDeviceQueryTest, DeviceJsonHasTheDiskSerialAsArrayAndNoNetworkStatus) {
  FactsTree tree;
  tree.Disk("sda", "S1\n");
  ScopedSystemRoot root(tree.path());
  DeviceInfo::internal::resetLinuxFactsForTesting();
  DeviceInfo::KDeviceInfoQuery query;
  const std::string json = query.getDeviceJsonInfo();
  const std::string mac = KLinuxSysInfo::instance().getMacAddress();
  EXPECT_EQ(json, R"({"hard_disk_uuid":["S1"],)" + (mac.empty() ? "" : R"("mac_addr":")" + mac + R"(",)") +
                      R"("system":"linux"})");
  EXPECT_EQ(query.getNetworkStatus(), "");
  EXPECT_TRUE(query.getComputerSystems().empty());
  EXPECT_TRUE(query.getProcessors().empty());
  // Read once: a later change of the disks is not seen by this process.
  tree.Disk("sda", "S2\n");
  EXPECT_EQ(query.getDisks().front().serialNumber, "S1");
  DeviceInfo::internal::resetLinuxFactsForTesting();
}

}  // namespace
}  // namespace gatelite
