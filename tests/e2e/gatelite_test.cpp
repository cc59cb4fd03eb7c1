// Whole-program tests of the device library: a variant of libgatelite loaded by its test host
// (gatelite-host, as the account library loads it) under a home folder of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "gatelite/src/signature_testing.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

using gatelite::testing::DecodeBase64Url;
using gatelite::testing::JwkMember;
using gatelite::testing::VerifyDeviceSignature;

std::string LibraryPath(const std::string& file) {
  const char* dir = std::getenv("QUILLO_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/lib/" + file;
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

}  // namespace
}  // namespace tests::e2e
