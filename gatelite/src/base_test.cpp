// The base of the device library: wiping holders, base64url, log lines, device-fact texts, the JSON
// writer, and the file steps of the key stores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "gatelite/src/base64url.h"
#include "gatelite/src/device_info.h"
#include "gatelite/src/files.h"
#include "gatelite/src/gatelite_testing.h"
#include "gatelite/src/std_types.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace gatelite {
namespace {

using gatelite::testing::Log;

int fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(StdStringTest, DroppedTextLeavesNoCopyInItsStorage) {
  // A short text lives inside the object: after the destructor its storage holds no byte of it.
  alignas(StdString) unsigned char storage[sizeof(StdString)];
  auto* text = new (storage) StdString("key=s3cr3t");
  text->~StdString();
  EXPECT_EQ(std::search(storage, storage + sizeof storage, "s3cr3t", "s3cr3t" + 6), storage + sizeof storage);
}

TEST(StdStringTest, MoveWipesTheSource) {
  alignas(StdString) unsigned char storage[sizeof(StdString)];
  auto* source = new (storage) StdString("s3cr3t");
  StdString target(std::move(*source));
  EXPECT_EQ(target, "s3cr3t");
  EXPECT_TRUE(source->empty());
  EXPECT_EQ(std::search(storage, storage + sizeof storage, "s3cr3t", "s3cr3t" + 6), storage + sizeof storage);
  source->~StdString();
}

TEST(Base64UrlTest, EncodesWithPaddingAndUrlAlphabet) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"\xfb\xff", "-_8="}, {"\xfb\xef\xbe", "----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toBase64Url(StdByteArray(c.bytes)), c.text) << c.text;
    EXPECT_EQ(fromBase64Url(c.text).text(), c.bytes) << c.text;
  }
}

TEST(Base64UrlTest, DecodesLeniently) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"Zm8", "fo"},         // padding removed
      {"Zg", "f"},           //
      {"Z m\n9v", "foo"},    // characters outside the alphabet skipped
      {"+/8=", "\xfb\xff"},  // the standard alphabet too
      {"Zm9vY", "foo"},      // a lone last character makes no byte
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fromBase64Url(c.text).text(), c.bytes) << c.text;
}

TEST(LogTest, LinesAreTagAndTextUnderTheModuleName) {
  Log().Clear();
  logInfo("create", "create ES256Crypto success");
  logWarning("_sign", "sign failed");
  logError("verifyInternal", "ECDSA_do_verify failed");
  EXPECT_EQ(Log().Lines(),
            (std::vector<std::string>{"info gatelite create create ES256Crypto success",
                                      "warning gatelite _sign sign failed",
                                      "error gatelite verifyInternal ECDSA_do_verify failed"}));
}

TEST(LogTest, Utf8BecomesWideCharacters) {
  EXPECT_EQ(toWide("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
            std::wstring(L"a\u00e9\u20ac") + wchar_t(0x1F600));
  // A broken sequence and an overlong form are one replacement character a byte.
  EXPECT_EQ(toWide("\xc3x\xc0\xaf"), std::wstring(L"\ufffdx\ufffd\ufffd"));
}

TEST(DeviceTextTest, DeviceNameDropsTheDesktopPrefix) {
  const struct {
    std::string host;
    std::string name;
  } cases[] = {
      {"DESKTOP-ab", "(ab)"}, {"Desktop-Lab1", "(Lab1)"}, {"desktop-", ""},
      {"pc", "(pc)"},         {"desktop", "(desktop)"},   {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceInfo::deviceNameFromHostName(c.host),
              c.name.empty() ? "" : toBase64Url(StdByteArray(c.name)))
        << c.host;
  }
}

TEST(DeviceTextTest, SplitJoinAndMacAddresses) {
  using DeviceInfo::splitText;
  EXPECT_EQ(splitText("a::b:", ":"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitText("", ":"), std::vector<std::string>{});
  EXPECT_EQ(splitText("a:b", ""), std::vector<std::string>{"a:b"});
  EXPECT_EQ(splitText("k=>v=>", "=>"), (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ(DeviceInfo::joinTexts({"a", "b", "c"}, "&"), "a&b&c");
  EXPECT_EQ(DeviceInfo::joinTexts({}, "&"), "");

  const struct {
    std::string in, out;
  } macs[] = {
      {"a:0:1b:c:d:e", "0a:00:1b:0c:0d:0e"},
      {"0a:00:1b:0c:0d:0e", "0a:00:1b:0c:0d:0e"},
      {"a:0:1b:c:d", "a:0:1b:c:d"},          // five pieces
      {"a:0:1b:c:d:eee", "a:0:1b:c:d:eee"},  // a piece of three
      {"", ""},
  };
  for (const auto& m : macs) EXPECT_EQ(DeviceInfo::normalizeMacAddress(m.in), m.out) << m.in;
}

TEST(DeviceTextTest, MapToJsonWritesOneValueAsStringSeveralAsArray) {
  const DeviceInfo::DeviceInfoMap map{
      {"system", {"mac"}}, {"none", {}}, {"two", {"a", "b"}}, {"hard_disk_uuid", {"S1"}}, {"B", {"x"}}};
  EXPECT_EQ(DeviceInfo::mapToJson(map),
            R"({"B":"x","hard_disk_uuid":"S1","none":"","system":"mac","two":["a","b"]})");
  EXPECT_EQ(DeviceInfo::mapToJson(map, [](const std::string& k) { return k == "hard_disk_uuid"; }),
            R"({"B":"x","hard_disk_uuid":["S1"],"none":"","system":"mac","two":["a","b"]})");
}

TEST(FilesTest, AtomicWriteReplacesWithAPrivateFile) {
  testsupport::TempDir dir("gatelite-files-");
  const std::string path = dir.Join("a.plist");
  ASSERT_TRUE(writeFileAtomically(path, "one"));
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeFileAtomically(path, "two"));
  EXPECT_EQ(readWholeFile(path), "two");
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_FALSE(writeFileAtomically(dir.Join("missing/a.plist"), "x"));
  EXPECT_FALSE(readWholeFile(dir.Join("missing")).has_value());
}

TEST(FilesTest, MadeFoldersArePrivateAndExistingOnesKept) {
  testsupport::TempDir dir("gatelite-files-");
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(makePrivateDirectories(dir.Join("a/b/c")));
  EXPECT_EQ(fileMode(dir.Join("a")), 0700);
  EXPECT_EQ(fileMode(dir.Join("a/b/c")), 0700);
  EXPECT_EQ(fileMode(dir.path()), 0755);
  ASSERT_TRUE(writeFileAtomically(dir.Join("file"), "x"));
  EXPECT_FALSE(makePrivateDirectories(dir.Join("file/sub")));
}

TEST(FilesTest, HomeWithoutHomeVariableIsThePasswordDatabases) {
  {
    testsupport::ScopedEnv home("HOME", "/somewhere/else");
    EXPECT_EQ(homeFolder(), "/somewhere/else");
  }
  testsupport::ScopedEnv unset("HOME", nullptr);
  const std::string home = homeFolder();
  EXPECT_FALSE(home.empty());
  EXPECT_EQ(home.front(), '/');
}

TEST(FilesTest, KeyUseLockHoldsTheFileAgainstOtherProcessesAndNests) {
  testsupport::TempDir dir("gatelite-lock-");
  const std::string path = dir.Join("keys/gatelite.lock");
  {
    KeyUseLock outer(path);
    KeyUseLock inner(path);  // the same thread again: no wait
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_EQ(fileMode(dir.Join("keys")), 0700);
    // Another open file description stands for another process.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace gatelite
