#include "rer-over/configcenter/configs/codec.h"

#include <gtest/gtest.h>

#include <optional>

#include "rer-over/configcenter/configs/configs_testing.h"
#include "testsupport/ok.h"

namespace rer_over::configcenter::configs {
namespace {

using testing::LogCapture;

struct Inner {
  std::string Host;
  std::string Secret;
  std::string EncryptedSecret;
  int64_t Port = 0;

  static constexpr std::string_view kTypeName = "configs.Inner";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Host", "host"), s.Host);
    v(F("Secret", "secret"), s.Secret);
    v(F("EncryptedSecret", "encrypted_secret").Decrypt("Secret"), s.EncryptedSecret);
    v(F("Port", "port"), s.Port);
  }
};

struct Marker {
  std::string Note;
  static constexpr std::string_view kTypeName = "configs.Marker";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Note"), s.Note);
  }
};

// A record of every field kind the tables support, declared the way a library defines its own.
class Sample : public DefaultValue {
  CONFIG_RECORD(Sample)
  Marker Embedded;
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  double Factor = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Limits;
  std::map<std::string, AnyValue> Extra;
  Inner Main;
  std::optional<Inner> Backup;
  std::vector<Inner> Pool;
  std::string Ignored;
  std::string TomlKeyed;
  std::string Password;
  std::string EncryptedPassword;
  std::string Orphan;

  static constexpr std::string_view kTypeName = "configs.Sample";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Embedded").Embed(), s.Embedded);
    v(F("Name", "name"), s.Name);
    v(F("Count", "count"), s.Count);
    v(F("On", "on"), s.On);
    v(F("Factor", "factor"), s.Factor);
    v(F("Tags", "tags"), s.Tags);
    v(F("Limits", "limits"), s.Limits);
    v(F("Extra", "extra"), s.Extra);
    v(F("Main", "main"), s.Main);
    v(F("Backup", "backup"), s.Backup);
    v(F("Pool", "pool"), s.Pool);
    v(F("Ignored", "-").WithTOML("-").WithJSON("-"), s.Ignored);
    v(F("TomlKeyed", "toml_keyed").WithTOML("toml_key").WithJSON("json_key"), s.TomlKeyed);
    v(F("Password", "password"), s.Password);
    v(F("EncryptedPassword", "encrypted_password").Decrypt("Password"), s.EncryptedPassword);
    v(F("Orphan").Decrypt("Missing"), s.Orphan);
  }
};

Sample Sample::Defaults() {
  Sample s;
  s.Name = "default";
  s.Count = 7;
  return s;
}
CONFIG_RECORD_IMPL(Sample)

TEST(FieldTableDecoding, TOMLMatchesNamesWithoutCaseAndHonoursKeys) {
  Sample s = Sample::Defaults();
  ASSERT_FALSE(s.DecodeTOML(R"(
NAME = "n"
on = true
factor = 1.5
tags = ["a", "b"]
Ignored = "never"
toml_key = "by key"
TomlKeyed = "by name"
note = "flattened"
unknown = 1
[limits]
x = 3
[extra]
obj = {k = [1, 2]}
[main]
host = "h"
Port = 80
[backup]
host = "b"
[[pool]]
host = "p1"
[[pool]]
host = "p2"
)"));
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.Count, 7) << "a field the document does not name keeps its value";
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Factor, 1.5);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Limits, (std::map<std::string, int64_t>{{"x", 3}}));
  EXPECT_EQ(s.Extra.at("obj").JSON, R"({"k":[1,2]})");
  EXPECT_EQ(s.Main.Host, "h");
  EXPECT_EQ(s.Main.Port, 80);
  ASSERT_TRUE(s.Backup.has_value());
  EXPECT_EQ(s.Backup->Host, "b");
  ASSERT_EQ(s.Pool.size(), 2u);
  EXPECT_EQ(s.Pool[1].Host, "p2");
  EXPECT_EQ(s.Ignored, "");
  EXPECT_EQ(s.TomlKeyed, "by key");
  EXPECT_EQ(s.Embedded.Note, "flattened");
}

TEST(FieldTableDecoding, JSONUsesJSONKeysAndMergesMaps) {
  Sample s;
  s.Limits = {{"keep", 1}, {"x", 9}};
  s.Tags = {"old"};
  ASSERT_FALSE(
      s.DecodeJSON(R"({"name":"j","json_key":"k","toml_key":"no","limits":{"x":2},"tags":["new"]})"));
  EXPECT_EQ(s.Name, "j");
  EXPECT_EQ(s.TomlKeyed, "k");
  EXPECT_EQ(s.Limits, (std::map<std::string, int64_t>{{"keep", 1}, {"x", 2}}));
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"new"}));
}

TEST(FieldTableDecoding, WrongTypesAndBadDocumentsFail) {
  struct Case {
    const char* doc;
    bool toml;
  };
  for (const auto& c : std::vector<Case>{{"count = \"x\"", true},
                                         {"count = 1.5", true},
                                         {"[main\nhost=1", true},
                                         {"tags = \"a\"", true},
                                         {R"({"count":"7"})", false},
                                         {R"({"main":[1]})", false},
                                         {"{", false},
                                         {"[1]", false}}) {
    Sample s;
    base::Error err = c.toml ? s.DecodeTOML(c.doc) : s.DecodeJSON(c.doc);
    EXPECT_TRUE(err) << c.doc;
  }
}

TEST(FieldTableBinding, KeysAreDottedLowerCaseAndSkipUnboundFields) {
  Sample s;
  EXPECT_EQ(s.BindingKeys(),
            (std::vector<std::string>{"name", "count", "on", "factor", "tags", "limits", "extra", "main.host",
                                      "main.secret", "main.encrypted_secret", "main.port", "backup", "pool",
                                      "toml_keyed", "password", "encrypted_password"}));
}

TEST(FieldTableBinding, TextsDecodeWithWeakTyping) {
  Sample s;
  ASSERT_FALSE(s.DecodeStrings({{"name", "n"},
                                {"count", "0x1f"},
                                {"on", "T"},
                                {"factor", "2.5"},
                                {"tags", "a, b,"},
                                {"main.port", "010"},
                                {"main.host", "h"}}));
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.Count, 31);
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Factor, 2.5);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", " b", ""}));
  EXPECT_EQ(s.Main.Port, 8);
  EXPECT_EQ(s.Main.Host, "h");
}

TEST(FieldTableBinding, IntegerBasesAndConversionFailures) {
  const std::vector<std::pair<std::string, int64_t>> ok = {{"42", 42},  {"0b101", 5},   {"0o17", 15},
                                                           {"017", 15}, {"-0x10", -16}, {"0", 0}};
  for (const auto& [text, want] : ok) EXPECT_EQ(codec::ParseIntAuto(text).value_or(-999), want) << text;
  for (const char* bad : {"abc", "0x", "12a", "9223372036854775808"})
    EXPECT_FALSE(codec::ParseIntAuto(bad)) << bad;

  struct Case {
    std::string key, text;
  };
  for (const auto& c :
       std::vector<Case>{{"count", "many"}, {"on", "yes"}, {"limits", "a=1"}, {"pool", "x"}}) {
    Sample s;
    EXPECT_TRUE(s.DecodeStrings({{c.key, c.text}})) << c.key;
  }
}

TEST(FieldTableEmptiness, ZeroOnlyWhenEveryFieldIsZero) {
  EXPECT_TRUE(Sample().IsEmpty());
  Sample nested;
  nested.Main.Port = 1;
  EXPECT_FALSE(nested.IsEmpty());
  Sample present;
  present.Backup.emplace();
  EXPECT_FALSE(present.IsEmpty()) << "a present optional record is not zero";
  Sample derived;
  derived.Ignored = "x";
  EXPECT_FALSE(derived.IsEmpty()) << "fields never read from documents still count";
}

TEST(FieldTableDecryption, OpensTargetsKeepsCiphertextAndWalksNestedRecords) {
  LogCapture log;
  Sample s;
  s.EncryptedPassword = "c:pw";
  s.Main.EncryptedSecret = "c:main";
  s.Main.Secret = "overwritten";
  s.Pool = {Inner{"", "", "c:list", 0}};
  Inner b;
  b.Secret = "plain";
  s.Backup = b;  // empty ciphertext: the plain value stays
  auto open = [](std::string_view c) -> base::Result<std::string> {
    if (c.starts_with("c:")) return std::string("plain-") + std::string(c.substr(2));
    return std::unexpected(base::New("bad ciphertext"));
  };
  ASSERT_OK(s.DecryptFields(open));
  EXPECT_EQ(s.Password, "plain-pw");
  EXPECT_EQ(s.EncryptedPassword, "c:pw");
  EXPECT_EQ(s.Main.Secret, "plain-main");
  EXPECT_EQ(s.Backup->Secret, "plain");
  EXPECT_EQ(s.Pool[0].Secret, "plain-list") << "records in lists are opened too";
  EXPECT_EQ(log.Logged(),
            (testing::Records{{"warning", "configs.Sample: target field Missing does not exist"}}));
}

TEST(FieldTableDecryption, AFailedFieldIsLoggedReportedAndTheWalkGoesOn) {
  LogCapture log;
  Sample s;
  s.Main.EncryptedSecret = "broken";
  s.EncryptedPassword = "c:pw";
  auto open = [](std::string_view c) -> base::Result<std::string> {
    if (c.starts_with("c:")) return std::string(c.substr(2));
    return std::unexpected(base::New("illegal base64 data at input byte 0"));
  };
  base::Error err = s.DecryptFields(open);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "configs.Inner: target field Secret Decrypt error: illegal base64 data at input byte 0");
  EXPECT_EQ(s.Main.Secret, "");
  EXPECT_EQ(s.Password, "pw") << "fields after the failure are still opened";
  EXPECT_EQ(
      log.Messages("error"),
      (std::vector<std::string>{
          "configs.Inner: target field Secret Decrypt error: illegal base64 data at input byte 0",
          "configs.Sample: decrypt struct fail: configs.Inner: target field Secret Decrypt error: illegal "
          "base64 data at input byte 0"}));
}

// A table whose encrypted fields name targets that are not plain texts: a list or a number is
// reported and left alone, a target of another type than its source ends the walk of the record.
class Misdeclared : public DefaultValue {
  CONFIG_RECORD(Misdeclared)
  std::vector<std::string> Keys;
  std::vector<std::string> KeysPlain;
  int64_t Code = 0;
  int64_t CodePlain = 0;
  std::string Token;
  int64_t Port = 0;
  std::string Secret;
  std::string SecretPlain;

  static constexpr std::string_view kTypeName = "configs.Misdeclared";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(F("Keys").Decrypt("KeysPlain"), s.Keys);
    v(F("KeysPlain"), s.KeysPlain);
    v(F("Code").Decrypt("CodePlain"), s.Code);
    v(F("CodePlain"), s.CodePlain);
    v(F("Token").Decrypt("Port"), s.Token);
    v(F("Port"), s.Port);
    v(F("Secret").Decrypt("SecretPlain"), s.Secret);
    v(F("SecretPlain"), s.SecretPlain);
  }
};

Misdeclared Misdeclared::Defaults() { return Misdeclared(); }
CONFIG_RECORD_IMPL(Misdeclared)

TEST(FieldTableDecryption, TargetsOfOtherKindsAreReportedAndATypeMismatchEndsTheWalk) {
  LogCapture log;
  Misdeclared m;
  m.Keys = {"c:k"};
  m.Code = 1;
  m.Token = "c:t";
  m.Secret = "c:s";
  auto open = [](std::string_view c) -> base::Result<std::string> { return std::string(c); };
  base::Error err = m.DecryptFields(open);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "configs.Misdeclared: target field type mismatch: string != int64");
  EXPECT_TRUE(m.KeysPlain.empty());
  EXPECT_EQ(m.CodePlain, 0);
  EXPECT_EQ(m.Port, 0);
  EXPECT_EQ(m.SecretPlain, "") << "fields after the mismatch are not opened";
  EXPECT_EQ(log.Logged(),
            (testing::Records{
                {"warning", "configs.Misdeclared: target field KeysPlain is not []byte type"},
                {"warning", "configs.Misdeclared: target field CodePlain is not supported to Decrypt"}}));
}

}  // namespace
}  // namespace rer_over::configcenter::configs
