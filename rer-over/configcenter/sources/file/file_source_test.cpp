#include "rer-over/configcenter/sources/file/file_source.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rer-over/configcenter/configs/account.h"
#include "rer-over/configcenter/configs/codec.h"
#include "rer-over/configcenter/configs/configs_testing.h"
#include "rer-over/configcenter/configs/credit.h"
#include "rer-over/configcenter/configs/drive.h"
#include "rer-over/configcenter/configs/i18n.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/configcenter/configs/model_registry.h"
#include "rer-over/configcenter/configs/objectstorage.h"
#include "rer-over/configcenter/configs/privilegecenter.h"
#include "rer-over/configcenter/configs/publicapi.h"
#include "rer-over/configcenter/configs/redis.h"
#include "rer-over/configcenter/configs/websearch.h"
#include "rer-over/objectstorage/errs/errs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace rer_over::configcenter::sources::file {

class appSettings : public configs::DefaultValue {
  CONFIG_RECORD(appSettings)
  std::string Mode;
  int64_t Limit = 0;
  static constexpr std::string_view kTypeName = "file.appSettings";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v(configs::F("Mode"), s.Mode);
    v(configs::F("Limit"), s.Limit);
  }
};
appSettings appSettings::Defaults() { return appSettings(); }
CONFIG_RECORD_IMPL(appSettings)

namespace {

using configs::testing::LogCapture;

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::fs::MakeTempDir("file-source-");
    ASSERT_OK(d);
    dir = *d;
  }
  void TearDown() override { (void)base::fs::RemoveAll(dir); }
  void write(const std::string& name, std::string_view text) {
    ASSERT_OK(base::fs::WriteFile(base::fs::Join({dir, name}), text));
  }
  std::string dir;
};

TEST_F(FileSourceTest, MissingFilesGiveEachRecordsFallback) {
  for (const bool missingDir : {false, true}) {
    LogCapture log;
    FileSource src(missingDir ? dir + "/absent" : dir);
    EXPECT_TRUE(src.GetRedisConfig()->IsEmpty());
    EXPECT_TRUE(src.GetAccountConfig()->IsEmpty());
    EXPECT_TRUE(src.GetDriveConfig()->IsEmpty());
    EXPECT_TRUE(src.GetPrivilegeCenterConfig()->IsEmpty());
    EXPECT_TRUE(src.GetObjectStorageConfig()->IsEmpty());
    EXPECT_EQ(src.GetLLMConfig()->Gateway.ProductName, "velocloud-quillo-web");
    EXPECT_EQ(src.GetCreditConfig()->CreditsPerYuan, 80);
    EXPECT_EQ(src.GetI18NConfig()->GetSupportedLanguages().size(), 5u);
    const auto errors = log.Messages("error");
    ASSERT_EQ(errors.size(), 8u);
    if (!missingDir) {
      EXPECT_EQ(errors[0], "get redis_config failed:config not exist");
      EXPECT_EQ(errors[7], "get i18n config failed:config not exist");
    }
  }
  FileSource src(dir);
  EXPECT_TRUE(src.GetWebsearchConfig()->IsEmpty());
  EXPECT_TRUE(src.GetModelRegistryConfig()->IsEmpty());
  EXPECT_EQ(src.GetPublicAPIConfig()->Host, std::string(configs::DefaultPublicAPIHost));
}

TEST_F(FileSourceTest, FieldsMissingFromAFileAreZero) {
  write("redis_config.toml", "Server = \"h:6379\"\n");
  auto r = FileSource(dir).GetRedisConfig();
  EXPECT_EQ(r->Server, "h:6379");
  auto rest = *r;
  rest.Server = "";
  EXPECT_TRUE(rest.IsEmpty());

  write("llm_config.json", R"({"Gateway":{"ProductName":"p"}})");
  auto llm = FileSource(dir).GetLLMConfig();
  EXPECT_EQ(llm->Gateway.ProductName, "p");
  EXPECT_TRUE(llm->CandidateModels.empty()) << "no defaults for missing fields";
}

TEST_F(FileSourceTest, FileChoiceByBaseNameInByteOrder) {
  write("redis_config.toml", "Server = \"from-toml\"\n");
  write("redis_config.json", R"({"server":"from-json"})");
  write("Redis_config.json", R"({"server":"wrong-case"})");
  EXPECT_EQ(FileSource(dir).GetRedisConfig()->Server, "from-json");

  ASSERT_OK(base::fs::RemoveAll(base::fs::Join({dir, "redis_config.json"})));
  EXPECT_EQ(FileSource(dir).GetRedisConfig()->Server, "from-toml");
  ASSERT_OK(base::fs::MkdirAll(base::fs::Join({dir, "redis_config.d"}), 0755));
  EXPECT_EQ(FileSource(dir).GetRedisConfig()->Server, "from-toml") << "directories are skipped";

  LogCapture log;
  write("redis_config", "Server = \"bare\"\n");
  EXPECT_TRUE(FileSource(dir).GetRedisConfig()->IsEmpty()) << "a name without extension comes first";
  EXPECT_EQ(log.Messages("error"),
            (std::vector<std::string>{
                "unsupported config file type:",
                "get redis_config failed:result: InvalidArgument, message: unsupported config "
                "file type, caused by: <nil> "}));
}

TEST_F(FileSourceTest, UnsupportedExtension) {
  LogCapture log;
  write("redis_config.yaml", "server: h\n");
  EXPECT_TRUE(FileSource(dir).GetRedisConfig()->IsEmpty());
  EXPECT_EQ(log.Messages("error")[0], "unsupported config file type:.yaml");
}

TEST_F(FileSourceTest, UndecodableDocumentsGiveTheDefault) {
  LogCapture log;
  write("drive_config.toml", "not = [toml");
  auto drive = FileSource(dir).GetDriveConfig();
  EXPECT_EQ(drive->DriveCommon.VeloUA, std::string(configs::DefaultVeloUA))
      << "the default, not a zero record";
  const auto errors = log.Messages("error");
  ASSERT_EQ(errors.size(), 1u) << "the getter adds no message of its own";
  EXPECT_TRUE(errors[0].starts_with("unmarshal failed:toml: ")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(", use default value")) << errors[0];

  write("account_config.json", "{");
  LogCapture log2;
  EXPECT_EQ(FileSource(dir).GetAccountConfig()->InternalGateway,
            configs::AccountConfig::Defaults().InternalGateway);
  EXPECT_EQ(log2.Messages("error"),
            (std::vector<std::string>{"unmarshal failed: unexpected end of JSON input, use default value"}));
}

TEST_F(FileSourceTest, CreditAndI18NFiles) {
  write("credit_v2_config.toml", "CreditsPerYuan = 100\nGrantSource = \"g\"\n");
  auto credit = FileSource(dir).GetCreditConfig();
  EXPECT_EQ(credit->CreditsPerYuan, 100);
  EXPECT_EQ(credit->GrantSource, "g");
  EXPECT_EQ(credit->SearchPriceCents, 0) << "fields missing from the file are zero";

  testsupport::ScopedEnv env("SOLUTION_ENV", nullptr);
  write("i18n.toml", "[ConfigMap.default]\nDefaultLanguage = \"ja-JP\"\nSupportedLanguages = [\"ja-JP\"]\n");
  EXPECT_EQ(FileSource(dir).GetI18NConfig()->GetDefaultLanguage().Text, "ja-JP");

  LogCapture log;
  write("i18n.toml", "[ConfigMap.prod]\nDefaultLanguage = \"ja-JP\"\n");
  EXPECT_EQ(FileSource(dir).GetI18NConfig()->GetDefaultLanguage().Text, "zh-CN");
  EXPECT_EQ(log.Messages("error"),
            (std::vector<std::string>{"i18n config validate failed: i18n config missing default entry"}));
}

TEST_F(FileSourceTest, CustomerConfigs) {
  FileSource src(dir);
  auto missing = src.GetCustomerConfig("app", appSettings());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "config not exist");

  write("app.json", R"({"mode":"fast","limit":3})");
  auto var = src.GetCustomerConfig("app", appSettings());
  ASSERT_OK(var);
  auto rec = std::dynamic_pointer_cast<const appSettings>((*var)->Latest());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Mode, "fast");
  EXPECT_EQ(rec->Limit, 3);

  LogCapture log;
  write("app.json", R"({"limit":"three"})");
  auto bad = src.GetCustomerConfig("app", appSettings());
  ASSERT_FALSE(bad) << "no default stands in for a customer record";
  EXPECT_EQ(bad.error().Text(), "json: cannot decode string into field \"Limit\" of type int64");

  write("other.ini", "x");
  auto ini = src.GetCustomerConfig("other", appSettings());
  ASSERT_FALSE(ini);
  EXPECT_TRUE(base::Is(ini.error(), objectstorage::errs::InvalidArgument));
}

TEST(FindFileWithName, MatchesTheNameUpToItsLastDot) {
  auto entry = [](std::string name) {
    base::fs::FileInfo f;
    f.name = std::move(name);
    f.mode = S_IFREG | 0644;
    return f;
  };
  const std::vector<base::fs::FileInfo> entries = {entry(".hidden"), entry("a.b.toml"), entry("x.json")};
  EXPECT_EQ(findFileWithName(entries, ".hidden").value_or(""), ".hidden");
  EXPECT_EQ(findFileWithName(entries, "a.b").value_or(""), "a.b.toml");
  EXPECT_EQ(findFileWithName(entries, "x").value_or(""), "x.json");
  EXPECT_EQ(findFileWithName(entries, "a").error().Text(), "config not exist");
}

}  // namespace
}  // namespace rer_over::configcenter::sources::file
