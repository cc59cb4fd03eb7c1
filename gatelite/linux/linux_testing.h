// What the Linux build's tests share: a tree of machine facts (/sys/block, /dev/disk/by-uuid,
// /etc/machine-id) that KLinuxSysInfo reads in place of the machine's, and the device RSA key made
// once per test process (4096 bits take seconds) whose files each test copies into its home.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "gatelite/linux/linux_sys_info.h"
#include "gatelite/linux/rsa_crypto_linux.h"
#include "gatelite/src/files.h"
#include "gatelite/src/gatelite_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace gatelite::testing {

// FactsTree is a directory laid out as the machine-fact sources are; ScopedSystemRoot reads it.
class FactsTree {
 public:
  FactsTree() : dir_("gatelite-facts-") {
    std::filesystem::create_directories(dir_.Join("sys/block"));
    std::filesystem::create_directories(dir_.Join("dev/disk/by-uuid"));
    std::filesystem::create_directories(dir_.Join("etc"));
  }
  // Disk adds /sys/block/name, with device/serial holding serial unless it is null.
  void Disk(const std::string& name, const char* serial) {
    std::filesystem::create_directories(dir_.Join("sys/block/" + name + "/device"));
    if (serial != nullptr) {
      EXPECT_TRUE(writeFileAtomically(dir_.Join("sys/block/" + name + "/device/serial"), serial));
    }
  }
  void Uuid(const std::string& name) {
    EXPECT_TRUE(writeFileAtomically(dir_.Join("dev/disk/by-uuid/" + name), ""));
  }
  void MachineId(const std::string& content) {
    EXPECT_TRUE(writeFileAtomically(dir_.Join("etc/machine-id"), content));
  }
  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }

 private:
  testsupport::TempDir dir_;
};

class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(const std::string& root) { internal::setSystemRootForTesting(root); }
  ~ScopedSystemRoot() { internal::setSystemRootForTesting(""); }
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;
};

// StandardFacts is the facts tree the key tests run over.
inline void StandardFacts(FactsTree& tree) {
  tree.Disk("loop0", nullptr);
  tree.Disk("sda", "S1\n");
  tree.Uuid("A-1");
  tree.MachineId("0123456789abcdef0123456789abcdef\n");
}

// DeviceKeyHome is a home folder holding the device RSA key files of the standard facts, made on
// first use (by createDeviceRSACrypto on a thread of its own) and kept for the process: the process
// that made it removes it when it ends (a child forked from it leaves it be).
inline const std::string& DeviceKeyHome() {
  struct keyHome {
    pid_t owner = ::getpid();
    std::string path;
    ~keyHome() {
      if (!path.empty() && ::getpid() == owner) (void)base::fs::RemoveAll(path);
    }
  };
  static const keyHome home{.path = [] {
    auto dir = base::fs::MakeTempDir("gatelite-keys-");
    if (!dir) {
      ADD_FAILURE() << "make temp dir: " << dir.error().Text();
      return std::string();
    }
    FactsTree facts;  // read while the key is made only
    StandardFacts(facts);
    ScopedSystemRoot root(facts.path());
    testsupport::ScopedEnv env("HOME", dir->c_str());
    OnNewThread([] { delete createDeviceRSACrypto(); });
    return *dir;
  }()};
  return home.path;
}

// CopyDeviceKey puts the process's device key files into home.
inline void CopyDeviceKey(const std::string& home) {
  const std::string from = DeviceKeyHome() + "/.local/share/Orvane";
  const std::string to = home + "/.local/share/Orvane";
  ASSERT_TRUE(makePrivateDirectories(to));
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    if (!entry.path().string().ends_with(".pem")) continue;
    std::filesystem::copy_file(entry.path(), to + "/" + entry.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace gatelite::testing
