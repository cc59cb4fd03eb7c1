// The nine exports (their work; exports.cpp only names them), here over the macOS variant and a
// fake platform: texts handed out and back, the AES pair, the logger and the device answers.
#include "gatelite/src/c_interface.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gatelite/mac/fake_mac_platform_testing.h"
#include "gatelite/src/gatelite_testing.h"

namespace gatelite::cinterface {
namespace {

using gatelite::testing::Log;
using gatelite::testing::Logged;
using gatelite::testing::OnNewThread;
using mac::testing::ScopedFakeMacPlatform;

std::string Take(char* text) {
  const std::string out = text == nullptr ? "(null)" : text;
  deletePtr(text);
  return out;
}

TEST(CInterfaceTest, TextsAreCopiedUpToTheirFirstNul) {
  char* empty = copyOut("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  deletePtr(empty);
  char* cut = copyOut(std::string_view("ab\0cd", 5));
  EXPECT_EQ(std::strlen(cut), 2u);
  EXPECT_STREQ(cut, "ab");
  deletePtr(cut);
  deletePtr(nullptr);
}

TEST(CInterfaceTest, AesFunctionsAnswerNullForEveryText) {
  for (const char* text : {"", "hello", "aGVsbG8="}) {
    EXPECT_EQ(aesEncodeString(text), nullptr);
    EXPECT_EQ(aesDecodeString(text), nullptr);
  }
}

TEST(CInterfaceTest, NullLoggerKeepsTheInstalledOne) {
  Log().Clear();
  setElectronLogger(nullptr);
  ScopedFakeMacPlatform platform;
  OnNewThread([] { EXPECT_EQ(Take(rsaEncodeString("")), "(null)"); });
  EXPECT_TRUE(Logged("warning gatelite rsaPriEncrypt strInput is empty")) << testing::LogText();
}

TEST(CInterfaceTest, DeviceAnswers) {
  ScopedFakeMacPlatform platform;
  platform.fake.serial.reset();
  EXPECT_EQ(Take(getDeviceInfo()), R"({"device_manufacturer":"YXBwbGU=","device_model":"TWFjMTQsMg==",)"
                                   R"("serial_number":"","system":"mac"})");
  EXPECT_EQ(Take(getDeviceNetworkStatus()), "online");
  platform.fake.reachable = false;
  EXPECT_EQ(Take(getDeviceNetworkStatus()), "offline");
}

TEST(CInterfaceTest, RsaTextsRoundTripThroughTheExports) {
  ScopedFakeMacPlatform platform;
  OnNewThread([] {
    const std::string coded = Take(rsaEncodeString("a text \xe2\x82\xac"));
    EXPECT_EQ(Take(rsaDecodeString(coded.c_str())), "a text \xe2\x82\xac");
    EXPECT_EQ(Take(rsaDecodeString("")), "(null)");
  });
}

}  // namespace
}  // namespace gatelite::cinterface
