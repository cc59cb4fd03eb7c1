#include "unified-tracing/sdk/pipeline/processor.h"

#include <gtest/gtest.h>

#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "unified-tracing/sdk/compress/compress.h"
#include "unified-tracing/sdk/encrypt/encrypt_testing.h"
#include "unified-tracing/sdk/log/log_testing.h"

namespace unified_tracing::sdk::pipeline {
namespace {

namespace pcv = ::unified_tracing::sdk::conventions;

// procEnv clears every variable the processor reads, then sets the given ones.
struct procEnv {
  explicit procEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* k : {"ZEB_KEY_SERVER_URL", "KEY_SERVER_URL", "ZEB_DERIVE_AUTH_TOKEN", "DERIVE_AUTH_TOKEN",
                          "ZEB_ENC_SERVICE_NAME", "ENC_SERVICE_NAME", "ZEB_ENC_KEY_VERSION", "ENC_KEY_VERSION",
                          "ZEB_ATTR_BUDGET", "ZEB_ATTR_BUDGET_FASTPATH", "OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT",
                          "ZEB_MESSAGE_TRIM"}) {
      env.Set(k, std::nullopt);
    }
    for (const auto& [k, v] : vars) env.Set(k, std::string(v));
  }
  testsupport::ScopedEnvSet env;
};

// pseudoRandomText is text no compressor shrinks much: lower-case letters from a fixed generator.
std::string pseudoRandomText(size_t n, uint32_t seed = 7) {
  std::string out(n, 'a');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return out;
}

TEST(ProcessorEnvTest, BuildsTheSanitizerAndBudgetWithoutAKeyServer) {
  procEnv env({});
  ProcessorPtr p = NewProcessorFromEnv();
  EXPECT_NE(Sanitizer(p.get()), nullptr);
  EXPECT_EQ(Encryptor(p.get()), nullptr);
  EXPECT_EQ(SnipRegistrar(p.get()), nullptr);
  EXPECT_EQ(DefaultStage(p.get()), 3);
  EXPECT_EQ(ValueBudgetConfigOf(p.get()),
            (ValueBudgetConfig{.WireLimit = 1048576, .PlaintextRatio = 0.85, .CorrectionFactor = 0.9, .MaxEncodeTrials = 3}));
  EXPECT_EQ(DefaultStage(nullptr), 0);
  EXPECT_EQ(ValueBudgetConfigOf(nullptr), ValueBudgetConfig{});
}

TEST(ProcessorEnvTest, TheKeyServerCountsOnlyOnceTheNativeCipherInitialises) {
  {
    // The native cipher is absent: whatever the environment says, no sealing and no snipping.
    procEnv env({{"ZEB_KEY_SERVER_URL", "http://keys.test"}, {"ZEB_DERIVE_AUTH_TOKEN", "t"}});
    ProcessorPtr p = NewProcessorFromEnv();
    EXPECT_EQ(Encryptor(p.get()), nullptr);
    EXPECT_EQ(SnipRegistrar(p.get()), nullptr);
    EXPECT_EQ(DefaultStage(p.get()), 3);
  }
  encrypt::testing::ScopedCipher cipher;
  procEnv env({{"ZEB_KEY_SERVER_URL", ""}, {"KEY_SERVER_URL", "http://keys.test/"}, {"DERIVE_AUTH_TOKEN", "t"},
               {"ZEB_ENC_SERVICE_NAME", "svc"}});
  ProcessorPtr p = NewProcessorFromEnv();
  ASSERT_NE(Encryptor(p.get()), nullptr);
  EXPECT_EQ(DefaultStage(p.get()), 7);
  auto keys = std::dynamic_pointer_cast<encrypt::KeyServerProvider>(Encryptor(p.get())->Provider());
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->BaseURL, "http://keys.test/");  // the empty ZEB_ name fell back
  EXPECT_EQ(keys->BearerToken, "t");
  auto snip = std::dynamic_pointer_cast<HTTPPromptSnipRegistrar>(SnipRegistrar(p.get()));
  ASSERT_NE(snip, nullptr);
  EXPECT_EQ(snip->BaseURL, "http://keys.test/");
  EXPECT_EQ(snip->BearerToken, "t");
  // The caller's options come last.
  EXPECT_EQ(Encryptor(NewProcessorFromEnv({WithEncryptor(nullptr)}).get()), nullptr);
}

TEST(ProcessorEnvTest, TheBudgetFollowsTheEnvironment) {
  struct Case {
    const char* budget;
    const char* limit;
    int64_t want;
  } cases[] = {{nullptr, "2000", 2000}, {nullptr, " 12 ", 12},   {nullptr, "abc", 1048576},
               {nullptr, "0", 1048576}, {"OFF ", "2000", 0},     {"false", nullptr, 0},
               {"0", nullptr, 0},       {"on", "2000", 2000}};
  for (const auto& c : cases) {
    procEnv env({});
    if (c.budget) env.env.Set("ZEB_ATTR_BUDGET", std::string(c.budget));
    if (c.limit) env.env.Set("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", std::string(c.limit));
    EXPECT_EQ(ValueBudgetConfigOf(NewProcessorFromEnv().get()).WireLimit, c.want)
        << (c.budget ? c.budget : "-") << "/" << (c.limit ? c.limit : "-");
  }
  EXPECT_EQ(ValueBudgetConfigOf(NewProcessor({WithValueBudget({.WireLimit = 0, .PlaintextRatio = 0.5})}).get()),
            ValueBudgetConfig{});
  EXPECT_EQ(ValueBudgetConfigOf(NewProcessor({WithValueBudget({.WireLimit = 9, .PlaintextRatio = 1, .CorrectionFactor = 1})}).get()),
            (ValueBudgetConfig{.WireLimit = 9, .PlaintextRatio = 1, .CorrectionFactor = 0.9, .MaxEncodeTrials = 3}));
}

TEST(ProcessorStageTest, NamesAndMasks) {
  struct Case {
    Stage s;
    std::string want;
  } cases[] = {{0, "none"}, {1, "sanitize"}, {5, "sanitize|encrypt"}, {7, "sanitize|compress|encrypt"},
               {9, "sanitize"}, {8, "Stage(8)"}};
  for (const auto& c : cases) EXPECT_EQ(String(c.s), c.want);
  EXPECT_EQ(MaskSanitize(7), 6);
  EXPECT_EQ(MaskSanitize(2), 2);
}

TEST(ProcessorFIFOMapTest, ForgetsTheOldestKeyFirst) {
  FIFOBoundedMap m(2);
  m.Put("a", "1");
  m.Put("b", "2");
  m.Put("a", "3");  // a new value, not a younger key
  m.Put("c", "4");
  EXPECT_FALSE(m.Has("a"));
  EXPECT_EQ(m.Get("b"), "2");
  EXPECT_EQ(m.Get("c"), "4");
  EXPECT_EQ(m.Len(), 2);
  m.Put("", "x");
  EXPECT_EQ(m.Get(""), std::nullopt);
  FIFOBoundedMap one(0);
  one.Put("a", "1");
  one.Put("b", "2");
  EXPECT_EQ(one.Len(), 1);
  EXPECT_TRUE(one.Has("b"));
}

struct tagSanitizer final : sanitize::Sanitizer {
  std::string Sanitize(std::string_view text) const override { return "<" + std::string(text) + ">"; }
};

TEST(ProcessorSanitizeTest, OnlyContentKeysAreMasked) {
  ProcessorPtr p = NewProcessor({WithSanitizer(std::make_shared<tagSanitizer>()), WithExemptPiiTools({"calc"})});
  EXPECT_EQ(SanitizeString(p.get(), "gen_ai.tool.input", "x"), "<x>");
  EXPECT_EQ(SanitizeString(p.get(), "gen_ai.system_instructions", "x"), "x");
  ProcessorPtr extra = NewProcessor({WithSanitizer(std::make_shared<tagSanitizer>()),
                                     WithSanitizeKeys({"gen_ai.system_instructions"})});
  EXPECT_EQ(SanitizeString(extra.get(), "gen_ai.system_instructions", "x"), "<x>");
  EXPECT_EQ(SanitizeString(nullptr, "gen_ai.tool.input", "x"), "x");
  EXPECT_EQ(SanitizeText(p.get(), "y"), "<y>");
  EXPECT_TRUE(IsExemptPiiTool(p.get(), "calc"));
  EXPECT_FALSE(IsExemptPiiTool(p.get(), ""));
  EXPECT_FALSE(IsExemptPiiTool(extra.get(), "calc"));
}

TEST(ProcessorEncodeTest, StagesSuffixesAndTheToolOutputCap) {
  procEnv env({});
  ProcessorPtr p = NewProcessorFromEnv();
  const std::string small(100, 'a');
  EXPECT_EQ(Encode(p.get(), "gen_ai.tool.input", small, "u", StageCompress), otel::StringAttribute("gen_ai.tool.input", small));
  const std::string big = pseudoRandomText(10000);
  otel::Attribute z = Encode(p.get(), "gen_ai.tool.input", big, "u", StageCompress);
  EXPECT_EQ(z.Key, "gen_ai.tool.input.z");
  auto back = compress::Decompress(std::get<std::string>(z.Value));
  ASSERT_OK(back);
  EXPECT_EQ(*back, big);
  EXPECT_EQ(Encode(p.get(), "gen_ai.tool.input", big, "u", StageNone), otel::StringAttribute("gen_ai.tool.input", big));

  // The tool output is capped whatever the processor and stage.
  const std::string huge(300000, 'x');
  for (const Processor* proc : {static_cast<const Processor*>(nullptr), p.get()}) {
    otel::Attribute capped = Encode(proc, "gen_ai.tool.output", huge, "u", StageNone);
    const std::string& v = std::get<std::string>(capped.Value);
    EXPECT_EQ(v.size(), 200000u);
    EXPECT_EQ(v.substr(99986, 14), "…[truncated]");
  }
  EXPECT_EQ(Encode(nullptr, "gen_ai.tool.input", huge, "u", StageCompress).Key, "gen_ai.tool.input");
}

TEST(ProcessorEncodeTest, DecodeTranscodeAndLateSealing) {
  procEnv env({});
  ProcessorPtr p = NewProcessorFromEnv();
  const std::string big = pseudoRandomText(5000);
  EXPECT_EQ(Decode("gen_ai.tool.input.z.s", "x"), std::nullopt);
  EXPECT_EQ(Transcode(p.get(), "gen_ai.tool.input.z.s", "x", "u", StageCompress), otel::StringAttribute("gen_ai.tool.input.z.s", "x"));
  auto plain = Decode("gen_ai.tool.input", big);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Stage, StageNone);
  otel::Attribute z = Transcode(p.get(), "gen_ai.tool.input", big, "u", StageCompress);
  EXPECT_EQ(z.Key, "gen_ai.tool.input.z");
  auto opened = Decode(z.Key, std::get<std::string>(z.Value));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Key, "gen_ai.tool.input");
  EXPECT_EQ(opened->Value, big);
  EXPECT_EQ(opened->Stage, StageCompress);
  EXPECT_EQ(Decode("k.z", "not base64!"), std::nullopt);

  // Without an encryptor the bytes stay as they came: base64 under a ".z" key.
  EXPECT_EQ(AppendEncrypt(p.get(), "k.z", "\x01\x02", "u"), otel::StringAttribute("k.z", "AQI="));
  EXPECT_EQ(AppendEncrypt(p.get(), "k", "raw", "u"), otel::StringAttribute("k", "raw"));
}

TEST(ProcessorEncodeTest, ContentAskedToBeSealedIsNeverSentInTheClear) {
  auto keys = std::make_shared<encrypt::testing::FixedKeyProvider>();
  ProcessorPtr p = NewProcessor({WithEncryptor(encrypt::NewEncryptor(keys, "svc", "1"))});
  const std::string big = pseudoRandomText(10000);
  {
    log::testing::ScopedBusinessLog logs;
    EXPECT_EQ(Encode(p.get(), "gen_ai.tool.input", big, "u", StageCompress | StageEncrypt),
              otel::StringAttribute("gen_ai.tool.input", "[redacted: encryption failed]"));
    EXPECT_EQ(Encode(p.get(), "gen_ai.tool.input", "short", "u", StageEncrypt),
              otel::StringAttribute("gen_ai.tool.input", "[redacted: encryption failed]"));
    EXPECT_EQ(AppendEncrypt(p.get(), "k.z", "frame", "u"), otel::StringAttribute("k", "[redacted: encryption failed]"));
    auto msgs = logs.Messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_TRUE(msgs[0].starts_with(R"(processMessageAttr: encrypt after compress failed for "gen_ai.tool.input": zebsec: )"));
    EXPECT_TRUE(msgs[1].starts_with(R"(processMessageAttr: encrypt failed for "gen_ai.tool.input": zebsec: )"));
    EXPECT_TRUE(msgs[2].starts_with(R"(AppendEncrypt: encrypt failed for "k.z": zebsec: )"));
  }
  // With a working cipher the sealed plaintext is the raw frame.
  encrypt::testing::ScopedCipher cipher;
  otel::Attribute sealed = Encode(p.get(), "gen_ai.tool.input", big, "u", StageCompress | StageEncrypt);
  EXPECT_EQ(sealed.Key, "gen_ai.tool.input.z.s");
  auto env = rer_over::pkg::encrypt::StdDecode(std::get<std::string>(sealed.Value));
  ASSERT_OK(env);
  const size_t at = env->find("sealed(32):");
  ASSERT_NE(at, std::string::npos);
  auto frame = compress::DecompressBytes(rer_over::pkg::encrypt::StdEncode(env->substr(at + 11)));
  ASSERT_OK(frame);
  EXPECT_EQ(*frame, big);
  EXPECT_EQ(AppendEncrypt(p.get(), "k.z", "frame", "u").Key, "k.z.s");
}

TEST(ProcessorEncodeTest, MessageListsAndTheTruncatedTag) {
  procEnv env({});
  ProcessorPtr p = NewProcessorFromEnv();
  for (const Processor* proc : {static_cast<const Processor*>(nullptr), p.get()}) {
    auto none = EncodeOutputMessages(proc, {}, "u", 3);
    ASSERT_OK(none);
    EXPECT_EQ(*none, std::vector<otel::Attribute>{otel::StringAttribute("gen_ai.output.messages", "[]")});
    auto noInput = EncodeInputMessages(proc, {}, "u", 3, nullptr);
    ASSERT_OK(noInput);
    EXPECT_TRUE(noInput->empty());
    EXPECT_EQ(*MarshalOutputMessagesForWire(proc, {}), "");
  }
  pcv::InputMessages history;
  for (int i = 0; i < 5; ++i) {
    history.push_back({.Role = "user", .Parts = std::vector<pcv::Part>{pcv::TextPart{.Content = pseudoRandomText(200, i)}}});
  }
  ProcessorPtr tight = NewProcessor({WithValueBudget({.WireLimit = 500})});
  auto got = EncodeInputMessages(tight.get(), history, "u", StageNone, nullptr);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_LE(std::get<std::string>((*got)[0].Value).size(), 500u);
  EXPECT_EQ((*got)[1], otel::BoolAttribute("gen_ai.storage.value_truncated", true));
  ProcessorPtr roomy = NewProcessor({WithValueBudget({.WireLimit = 1048576})});
  auto whole = EncodeInputMessages(roomy.get(), history, "u", StageNone, nullptr);
  ASSERT_OK(whole);
  EXPECT_EQ(*whole, std::vector<otel::Attribute>{otel::StringAttribute("gen_ai.input.messages", *pcv::Marshal(history))});
}

}  // namespace
}  // namespace unified_tracing::sdk::pipeline
