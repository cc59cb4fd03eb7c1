// Whole-program tests of the device library: a variant of libgatelite loaded by its test host
// (gatelite-host, as the account library loads it) under a home folder of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "gatelite/src/signature_testing.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/thread_data.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

using gatelite::testing::DecodeBase64Url;
using gatelite::testing::JwkMember;
using gatelite::testing::VerifyDeviceSignature;

// The shipped variant is in the build's lib/; the macOS one, built for the tests alone, in tests/lib/.
std::string LibraryPath(const std::string& file) {
  const char* dir = std::getenv("QUILLO_BUILD_DIR");
  return std::string(dir ? dir : ".") + (file == "libgatelite.so" ? "/lib/" : "/tests/lib/") + file;
}

int GateMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::string Decoded(const std::string& base64url) {
  const auto bytes = DecodeBase64Url(base64url);
  return std::string(bytes.begin(), bytes.end());
}

// GateHost is one gatelite-host process over a library variant.
class GateHost {
 public:
  GateHost(const std::string& library, const std::map<std::string, std::string>& env,
           std::vector<std::string> extra = {})
      : child_(BinaryPath("gatelite-host"), Args(library, std::move(extra)), env) {
    EXPECT_TRUE(child_.Started());
    EXPECT_TRUE(child_.WaitForStdout("loaded\n")) << child_.Stdout();
  }

  // Call sends one command and returns what the host wrote for it: the log lines before its answer
  // and the answer line, whose text Answer gives.
  std::string Call(const std::string& command) {
    const std::string name = command.substr(0, command.find(' '));
    const std::string function = name == "thread" ? command.substr(7, command.find(' ', 7) - 7) : name;
    const size_t from = child_.Stdout().size();
    child_.WriteStdin(command + "\n");
    const std::string marker = "\n" + function + " ";
    if (!child_.WaitForStdoutFrom(marker, from - 1)) {
      ADD_FAILURE() << "no answer to " << command << " in:\n" << child_.Stdout();
      return "";
    }
    const std::string& out = child_.Stdout();
    const size_t at = out.find(marker, from - 1) + 1;
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) {
      // The line is still coming.
      EXPECT_TRUE(child_.WaitForStdoutFrom("\n", at));
    }
    const std::string& all = child_.Stdout();
    return all.substr(from, all.find('\n', at) + 1 - from);
  }
  // Answer is the text of the answer to command ("null" for no answer).
  std::string Answer(const std::string& command) {
    const std::string out = Call(command);
    const size_t line = out.rfind('\n', out.size() - 2);
    const std::string last = out.substr(line == std::string::npos ? 0 : line + 1);
    const size_t space = last.find(' ');
    return last.substr(space + 1, last.size() - space - 2);
  }
  int Pid() const { return child_.Pid(); }
  ChildResult Quit() {
    child_.WriteStdin("quit\n");
    return child_.Wait();
  }

 private:
  static std::vector<std::string> Args(const std::string& library, std::vector<std::string> extra) {
    std::vector<std::string> args{"--lib", LibraryPath(library)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  ChildProcess child_;
};

class GateliteMacE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("gatelite-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }
  std::map<std::string, std::string> Env() const { return {{"HOME", home_}}; }

  std::string home_;
};

constexpr const char* kHeaderRequest =
    R"({"header":{"x-qvo-app-name":"a","x-qvo-app-version":"1","x-qvo-device-code":"c"}})";

TEST_F(GateliteMacE2ETest, DeviceHeadersAreSignedWithTheAdvertisedKey) {
  GateHost host("libgatelite-macos.so", Env());
  const std::string answer = host.Answer(std::string("getDeviceHeader ") + kHeaderRequest);
  ASSERT_TRUE(
      answer.starts_with(R"({"data":{"x-qvo-app-name":"a","x-qvo-app-version":"1","x-qvo-device-code":"c",)"))
      << answer;
  ASSERT_TRUE(answer.ends_with(R"(},"errorCode":0,"errorMsg":"success"})")) << answer;
  // Members in byte order.
  const std::vector<std::string> names{
      "x-qvo-app-name",         "x-qvo-app-version",          "x-qvo-device-code",
      "x-qvo-device-name",      "x-qvo-device-security-code", "x-qvo-device-signature",
      "x-qvo-device-trademark", "x-qvo-device-version",       "x-qvo-platform-type",
      "x-qvo-platform-version"};
  size_t last = 0;
  for (const auto& n : names) {
    const size_t at = answer.find("\"" + n + "\":");
    ASSERT_NE(at, std::string::npos) << n;
    EXPECT_GT(at, last) << n;
    last = at;
  }
  EXPECT_EQ(JwkMember(answer, "x-qvo-platform-type"), "mac");
  EXPECT_EQ(JwkMember(answer, "x-qvo-device-trademark"), "YXBwbGU=");
  const std::string securityCode = JwkMember(answer, "x-qvo-device-security-code");
  const std::string signature = JwkMember(answer, "x-qvo-device-signature");
  const size_t colon = signature.find(':');
  ASSERT_NE(colon, std::string::npos) << signature;
  const std::string seconds = signature.substr(0, colon);
  EXPECT_EQ(signature.size() - colon - 1, 88u);
  EXPECT_GT(std::stoll(seconds), 1600000000);
  const std::string factors =
      "x-qvo-app-name=a&x-qvo-app-version=1&x-qvo-device-code=c&x-qvo-device-security-code=" + securityCode +
      "&x-qvo-device-trademark=apple&x-qvo-device-version=" +
      Decoded(JwkMember(answer, "x-qvo-device-version")) + "&x-qvo-platform-type=mac" +
      "&x-qvo-platform-version=" + JwkMember(answer, "x-qvo-platform-version");
  EXPECT_TRUE(VerifyDeviceSignature(securityCode, seconds + factors, signature.substr(colon + 1))) << answer;

  // The same request again: the same signature. An empty report code and the device name stay
  // out of the signed text, so they do not change it either.
  EXPECT_EQ(
      JwkMember(host.Answer(std::string("getDeviceHeader ") + kHeaderRequest), "x-qvo-device-signature"),
      signature);
  const std::string withReport =
      R"({"header":{"x-qvo-app-name":"a","x-qvo-app-version":"1","x-qvo-device-code":"c","x-qvo-device-report-code":""}})";
  EXPECT_EQ(JwkMember(host.Answer("thread getDeviceHeader " + withReport), "x-qvo-device-signature"),
            signature);
#if defined(__SANITIZE_ADDRESS__)
  // The host, checked for leaks at its exit, opened no library with thread-local data: the variant
  // it was given is linked into it.
  const std::vector<std::string> openedLate =
      ThreadDataOpenedSince(host.Pid(), ThreadDataLinkedInto(BinaryPath("gatelite-host")));
  EXPECT_TRUE(openedLate.empty()) << "opened after the start: " << base::Join(openedLate, ", ");
#endif
  EXPECT_TRUE(host.Quit().exited);

  // The key pair lives in the user's private files and is the next process's too.
  EXPECT_EQ(GateMode(home_ + "/Library/Preferences/velo.gatebase.plist"), 0600);
  EXPECT_EQ(GateMode(home_ + "/Library/StorageAccess/abstorage.plist"), 0600);
  EXPECT_EQ(GateMode(home_ + "/Library/Preferences"), 0700);
  EXPECT_EQ(GateMode(home_ + "/Library/StorageAccess"), 0700);
  GateHost next("libgatelite-macos.so", Env());
  const std::string again =
      next.Answer("getDeviceHeader {\"forceSign\":true," + std::string(kHeaderRequest + 1));
  EXPECT_EQ(JwkMember(again, "x-qvo-device-security-code"), securityCode);
  EXPECT_NE(JwkMember(again, "x-qvo-device-signature"), signature);
  const ChildResult r = next.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(GateliteMacE2ETest, RequestWithoutDeviceCodeIsRefused) {
  GateHost host("libgatelite-macos.so", Env());
  const std::string answer =
      host.Answer(R"(getDeviceHeader {"header":{"x-qvo-app-name":"a","x-qvo-app-version":"1"}})");
  EXPECT_TRUE(answer.ends_with(R"(,"errorCode":2,"errorMsg":"precheck header map failed"})")) << answer;
  EXPECT_EQ(answer.find("x-qvo-device-signature"), std::string::npos);
  for (const char* notAnObject : {"[1]", "2", "not json"}) {
    EXPECT_TRUE(host.Answer(std::string("getDeviceHeader ") + notAnObject)
                    .ends_with(R"(,"errorCode":2,"errorMsg":"precheck header map failed"})"))
        << notAnObject;
  }
  EXPECT_TRUE(host.Quit().exited);
}

TEST_F(GateliteMacE2ETest, DeviceAnswersAndTextExports) {
  GateHost host("libgatelite-macos.so", Env());
  const std::string info = host.Answer("getDeviceInfo");
  EXPECT_TRUE(info.starts_with(R"({"device_manufacturer":"YXBwbGU=","device_model":")")) << info;
  EXPECT_TRUE(info.ends_with(R"(,"system":"mac"})")) << info;
  EXPECT_NE(info.find(R"("serial_number":")"), std::string::npos);
  const std::string status = host.Answer("getDeviceNetworkStatus");
  EXPECT_TRUE(status == "online" || status == "offline") << status;

  const std::string plain(245, 'x');
  const std::string coded = host.Answer("rsaEncodeString " + plain);
  EXPECT_EQ(coded.size(), 344u);
  EXPECT_TRUE(coded.ends_with("=="));
  EXPECT_EQ(host.Answer("rsaEncodeString " + plain), coded);
  EXPECT_EQ(host.Answer("thread rsaDecodeString " + coded), plain);
  EXPECT_EQ(host.Answer("rsaDecodeString " + coded.substr(0, 100)), "null");
  EXPECT_EQ(host.Answer("rsaEncodeString "), "null");
  EXPECT_EQ(host.Answer("aesEncodeString hello"), "null");
  EXPECT_EQ(host.Answer("aesDecodeString hello"), "null");
  EXPECT_EQ(host.Call("deletePtr null"), "deletePtr done\n");
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(GateliteMacE2ETest, LinesGoToTheLoggerOnceInstalledAndStay) {
  GateHost host("libgatelite-macos.so", Env(), {"--no-logger"});
  EXPECT_EQ(host.Call("rsaEncodeString "), "rsaEncodeString null\n");
  EXPECT_EQ(host.Call("setElectronLogger"), "setElectronLogger done\n");
  EXPECT_EQ(host.Call("rsaEncodeString "),
            "log warning gatelite rsaPriEncrypt strInput is empty\nrsaEncodeString null\n");
  EXPECT_EQ(host.Call("setElectronLogger null"), "setElectronLogger done\n");
  EXPECT_EQ(host.Call("rsaEncodeString "),
            "log warning gatelite rsaPriEncrypt strInput is empty\nrsaEncodeString null\n");
  EXPECT_TRUE(host.Quit().exited);
}

// The Linux build (libgatelite.so, the one shipped) in network and mount namespaces of its own
// (util-linux unshare; in a user namespace when not root): links made with iproute2, fixture trees
// bound over /sys/block, /dev/disk/by-uuid and /etc/machine-id, a stub hostnamectl first on PATH.
class GateliteLinuxE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("gatelite-linux-e2e");
    ASSERT_OK(dir);
    dir_ = *dir;
    home_ = dir_ + "/home";
    ASSERT_OK(base::fs::MkdirAll(home_, 0700));
    ASSERT_OK(base::fs::MkdirAll(dir_ + "/block/loop0/", 0755));
    ASSERT_OK(base::fs::MkdirAll(dir_ + "/block/vda/device/", 0755));
    ASSERT_OK(base::fs::WriteFile(dir_ + "/block/vda/device/serial", "S1\n"));
    ASSERT_OK(base::fs::MkdirAll(dir_ + "/by-uuid/", 0755));
    ASSERT_OK(base::fs::WriteFile(dir_ + "/by-uuid/A-1", ""));
    ASSERT_OK(base::fs::WriteFile(dir_ + "/machine-id", "0123456789abcdef0123456789abcdef\n"));
    ASSERT_OK(base::fs::MkdirAll(dir_ + "/bin/", 0755));
    ASSERT_OK(base::fs::WriteFile(dir_ + "/bin/hostnamectl",
                                  "#!/bin/sh\necho ' Static hostname: box'\n"
                                  "echo 'Operating System: Debian GNU/Linux 12 (bookworm)'\n"));
    ::chmod((dir_ + "/bin/hostnamectl").c_str(), 0755);
    // Whether this machine lets the test make namespaces at all.
    ChildProcess probe("/usr/bin/unshare", UnshareArgs({"true"}), {});
    const ChildResult r = probe.Wait();
    if (!r.exited || r.exitCode != 0) GTEST_SKIP() << "no network and mount namespaces here: " << r.err;
  }
  void TearDown() override { (void)base::fs::RemoveAll(dir_); }

  static std::vector<std::string> UnshareArgs(std::vector<std::string> command) {
    std::vector<std::string> args;
    if (::geteuid() != 0) args = {"--user", "--map-root-user"};
    args.insert(args.end(), {"--net", "--mount", "--propagation", "private"});
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  // Host starts gatelite-host on libgatelite.so in new namespaces, after links (shell commands,
  // "link NAME MAC" making an up and running ethernet link) and the fixture mounts.
  std::unique_ptr<ChildProcess> Host(const std::string& links) {
    const std::string script =
        "set -e\n"
        "T=\"$1\"; shift\n"
        // A dummy link where the kernel has them; else a VXLAN link, also up and running alone.
        "link() { ip link add \"$1\" type dummy 2>/dev/null || ip link add \"$1\" type vxlan id $3 dstport "
        "4789;"
        " ip link set \"$1\" address \"$2\" up; }\n" +
        links +
        "\nmount --bind \"$T/block\" /sys/block\n"
        "mkdir -p \"$T/olddev\"; mount --rbind /dev \"$T/olddev\"; mount -t tmpfs -o mode=755 tmpfs /dev\n"
        "for n in null zero full random urandom tty; do\n"
        "  if [ -e \"$T/olddev/$n\" ]; then touch /dev/$n; mount --bind \"$T/olddev/$n\" /dev/$n; fi\n"
        "done\n"
        "ln -s /proc/self/fd /dev/fd; mkdir -p /dev/disk/by-uuid; mount --bind \"$T/by-uuid\" "
        "/dev/disk/by-uuid\n"
        "if [ -e /etc/machine-id ]; then mount --bind \"$T/machine-id\" /etc/machine-id\n"
        "else cp -a /etc \"$T/etc\"; cp \"$T/machine-id\" \"$T/etc/machine-id\"; mount --bind \"$T/etc\" "
        "/etc; fi\n"
        "exec \"$@\"\n";
    EXPECT_OK(base::fs::WriteFile(dir_ + "/setup.sh", script));
    const char* path = std::getenv("PATH");
    auto child = std::make_unique<ChildProcess>(
        "/usr/bin/unshare",
        UnshareArgs({"/bin/sh", dir_ + "/setup.sh", dir_, BinaryPath("gatelite-host"), "--lib",
                     LibraryPath("libgatelite.so")}),
        std::map<std::string, std::string>{{"HOME", home_},
                                           {"PATH", dir_ + "/bin:" + (path ? path : "/usr/bin:/bin")}});
    EXPECT_TRUE(child->WaitForStdout("loaded\n")) << child->Stdout() << child->Wait().err;
    return child;
  }

  // Ask sends one command and returns its answer's text.
  static std::string Ask(ChildProcess& host, const std::string& command) {
    const std::string inner = command.starts_with("thread ") ? command.substr(7) : command;
    const std::string function = inner.substr(0, inner.find(' '));
    const size_t from = host.Stdout().size();
    host.WriteStdin(command + "\n");
    if (!host.WaitForStdoutFrom("\n" + function + " ", from - 1) ||
        !host.WaitForStdoutFrom("\n", host.Stdout().find("\n" + function + " ", from - 1) + 1)) {
      ADD_FAILURE() << "no answer to " << command << " in:\n" << host.Stdout();
      return "";
    }
    const std::string& out = host.Stdout();
    const size_t at = out.find("\n" + function + " ", from - 1) + 2 + function.size();
    return out.substr(at, out.find('\n', at) - at);
  }

  std::string dir_;
  std::string home_;
};

constexpr const char* kTwoLinks = "link wlan0 02:00:00:00:00:01 11\nlink eth0 02:00:00:00:00:02 12";

TEST_F(GateliteLinuxE2ETest, DeviceInfoHeadersAndKeysOfTheLinuxBuild) {
  auto host = Host(kTwoLinks);
  EXPECT_EQ(Ask(*host, "getDeviceInfo"),
            R"({"hard_disk_uuid":["S1"],"mac_addr":"02:00:00:00:00:02","system":"linux"})");
  EXPECT_EQ(Ask(*host, "getDeviceNetworkStatus"), "unknown");

  const std::string answer = Ask(*host, std::string("getDeviceHeader ") + kHeaderRequest);
  EXPECT_TRUE(answer.ends_with(R"(,"errorCode":0,"errorMsg":"success"})")) << answer << host->Stdout();
  EXPECT_EQ(JwkMember(answer, "x-qvo-platform-type"), "linux");
  EXPECT_EQ(JwkMember(answer, "x-qvo-platform-version"), "Debian GNU_Linux 12 _bookworm_");
  EXPECT_EQ(answer.find("x-qvo-device-trademark"), std::string::npos);
  const std::string securityCode = JwkMember(answer, "x-qvo-device-security-code");
  const std::string signature = JwkMember(answer, "x-qvo-device-signature");
  const size_t colon = signature.find(':');
  ASSERT_NE(colon, std::string::npos) << answer;
  EXPECT_TRUE(VerifyDeviceSignature(
      securityCode,
      signature.substr(0, colon) +
          "x-qvo-app-name=a&x-qvo-app-version=1&x-qvo-device-code=c&"
          "x-qvo-device-security-code=" +
          securityCode + "&x-qvo-platform-type=linux&x-qvo-platform-version=Debian GNU_Linux 12 _bookworm_",
      signature.substr(colon + 1)));

  const std::string text = "a text to protect";
  const std::string coded = Ask(*host, "rsaEncodeString " + text);
  EXPECT_NE(coded, "null");
  EXPECT_NE(Ask(*host, "rsaEncodeString " + text), coded);
  EXPECT_EQ(Ask(*host, "thread rsaDecodeString " + coded), text);
  EXPECT_EQ(Ask(*host, "aesEncodeString " + text), "null");
  host->WriteStdin("quit\n");
  const ChildResult r = host->Wait();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;

  // Four files in the private data folder: the device key pair and the ES256 pair it protects.
  int pem = 0;
  auto entries = base::fs::ReadDir(home_ + "/.local/share/Orvane");
  ASSERT_OK(entries);
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".pem")) continue;
    ++pem;
    EXPECT_EQ(GateMode(home_ + "/.local/share/Orvane/" + e.name), 0600) << e.name;
  }
  EXPECT_EQ(pem, 4);
  EXPECT_EQ(GateMode(home_ + "/.local/share/Orvane"), 0700);
}

TEST_F(GateliteLinuxE2ETest, InterfaceThatNamesTheMachine) {
  const struct {
    std::string name;
    std::string links;
    std::string info;
  } cases[] = {
      {"wlan0 listed before eth0", kTwoLinks,
       R"({"hard_disk_uuid":["S1"],"mac_addr":"02:00:00:00:00:02","system":"linux"})"},
      {"only loopback and wlan0", "ip link set lo up\nlink wlan0 02:00:00:00:00:01 11",
       R"({"hard_disk_uuid":["S1"],"system":"linux"})"},
      {"an up link without carrier",
       "ip link add veth0 type veth peer name veth1\nip link set veth0 address 02:00:00:00:00:09 up\n"
       "link eth0 02:00:00:00:00:02 12",
       R"({"hard_disk_uuid":["S1"],"mac_addr":"02:00:00:00:00:02","system":"linux"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = Host(c.links);
    EXPECT_EQ(Ask(*host, "getDeviceInfo"), c.info) << host->Stdout();
    host->WriteStdin("quit\n");
    EXPECT_TRUE(host->Wait().exited);
  }
}

}  // namespace
}  // namespace tests::e2e
