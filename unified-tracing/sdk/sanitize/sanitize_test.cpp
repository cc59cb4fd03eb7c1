#include "unified-tracing/sdk/sanitize/sanitize.h"

#include <gtest/gtest.h>

#include <thread>

namespace unified_tracing::sdk::sanitize {
namespace {

constexpr RegexEngine kSanitizeEngines[] = {RegexEngineRE2, RegexEngineStdlib};

struct sanitizeCase {
  std::string name;
  std::string in;
  std::string want;
};

// One table, run on both engines.
const std::vector<sanitizeCase>& sanitizeCases() {
  static const std::vector<sanitizeCase> cases = {
      {"empty", "", ""},
      {"plain prose", "The weather is nice today, said Ann.", "The weather is nice today, said Ann."},
      {"JSON password of any case", R"({"Password":"correct horse battery staple","user":"ann"})",
       R"({"Password":"******","user":"ann"})"},
      {"JSON Chinese secret key", R"({"验证码" : "493021"})", R"({"验证码" : "******"})"},
      {"secret in JSON inside JSON", R"({"args":"{\"password\":\"hunter2\"}"})",
       R"({"args":"{\"password\":\"******\"}"})"},
      {"secret in JSON serialised twice",
       R"({"payload":"{\"args\":\"{\\\"token\\\":\\\"abc\\\"}\"}"})",
       R"({"payload":"{\"args\":\"{\\\"token\\\":\\\"******\\\"}\"}"})"},
      {"key=value", "login with pwd=Hunter2! now", "login with pwd=****** now"},
      {"secret word, blank, value with a digit", "my pin 4921 ok", "my pin ****** ok"},
      {"Chinese secret", "密码是abc123", "密码是******"},
      {"Chinese secret glued", "提取码8dj2", "提取码******"},
      {"URL credentials", "https://bob:s3cret@host/path", "https://bob:******@host/path"},
      {"bearer token and its JWT",
       "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc-_DEF",
       "Authorization: ****** ******"},
      {"opaque bearer token", "header bearer abc.def~ghi+jk/l== sent", "header bearer ****** sent"},
      {"JWT on its own", "see eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_part here", "see ****** here"},
      {"mobile with +86, blank and hyphens", "tel +86 138-1234-5678", "tel 138****5678"},
      {"mobile bare", "call 13912345678 please", "call 139****5678 please"},
      {"landline with a 3-digit area", "office 010-12345678 desk", "office 010****5678 desk"},
      {"landline with a 4-digit area", "office 0571 8765432 desk", "office 0571***5432 desk"},
      {"identity number", "id 110101199003074578 end", "id 110***********4578 end"},
      {"16-digit card", "number 6222021234567890 ok", "number 6222********7890 ok"},
      {"14 digits are no card", "ref 12345678901234 ok", "ref 12345678901234 ok"},
      {"card label", "卡号：6222", "卡号：******"},
      {"e-mail with a 2-character local part", "mail ab@example.com", "mail a***@example.com"},
      {"e-mail with a 7-character local part", "mail abcdefg@example.com", "mail a******@example.com"},
      {"IPv4", "host 10.0.0.25 up", "host 10.0.0.*** up"},
      {"WeChat id", "微信号：wxid_abc123", "微信号：wx*******23"},
      {"QQ number", "QQ 123456789", "QQ 12*****89"},
      {"social handle", "twitter: @ann_smith", "twitter: @an*****th"},
      {"social account id", "tiktok id: ann.smith.9", "tiktok id: an*******.9"},
      {"a trigger word beside a 6-digit run", "Card 123456 on file", "Card ****** on file"},
      {"a 6-digit run alone", "ref 123456 on file", "ref 123456 on file"},
  };
  return cases;
}

TEST(PIISanitizerTest, OneTableOnBothEngines) {
  for (RegexEngine e : kSanitizeEngines) {
    SanitizerPtr s = NewPIISanitizer({WithRegexEngine(e)});
    for (const auto& c : sanitizeCases()) {
      EXPECT_EQ(s->Sanitize(c.in), c.want) << "engine " << e << ": " << c.name;
    }
  }
}

TEST(PIISanitizerTest, SwitchesAndOptions) {
  for (RegexEngine e : kSanitizeEngines) {
    SCOPED_TRACE(e);
    // Without the password rules the URL's credentials stay too.
    auto noPassword = NewPIISanitizer({WithRegexEngine(e), [](piiConfig& c) { c.disablePassword = true; }});
    EXPECT_EQ(noPassword->Sanitize("https://bob:s3cret@host/path"), "https://bob:s3cret@host/path");
    auto noContext = NewPIISanitizer({WithRegexEngine(e), [](piiConfig& c) { c.contextNumberMaskEnabled = false; }});
    EXPECT_EQ(noContext->Sanitize("Card 123456 on file"), "Card 123456 on file");
    auto hashes = NewPIISanitizer({WithRegexEngine(e), WithMaskChar(U'#')});
    EXPECT_EQ(hashes->Sanitize("host 10.0.0.25 up"), "host 10.0.0.### up");
    auto wide = NewPIISanitizer({WithRegexEngine(e), WithMaskChar(U'•')});
    EXPECT_EQ(wide->Sanitize("mail ab@example.com"), "mail a•••@example.com");
  }
}

TEST(PIISanitizerTest, TriggerWordsAndSocialTest) {
  const auto words = internal::dedupeTriggerWords(internal::defaultContextTriggerWords());
  EXPECT_EQ(internal::defaultContextTriggerWords().size(), 114u);
  EXPECT_EQ(words.size(), 113u);
  EXPECT_EQ(internal::dedupeTriggerWords({" Pin ", "pin", "", "  ", "PIN code"}),
            (std::vector<std::string>{"Pin", "PIN code"}));
  for (RegexEngine e : kSanitizeEngines) {
    auto s = NewPIISanitizer({WithRegexEngine(e)});
    // Any letter x is a trigger word: its digit runs are masked.
    EXPECT_EQ(s->Sanitize("box 654321"), "box ******") << e;
    // "x user" passes the social platform test; an x inside a word such as box does not.
    EXPECT_EQ(s->Sanitize("x user ann_9999"), "x user an****99") << e;
    EXPECT_EQ(s->Sanitize("box ann_9999"), "box ann_9999") << e;
  }
}

TEST(PIISanitizerTest, ConcurrentUseOfOneSanitizer) {
  auto s = NewPIISanitizer({WithRegexEngine(RegexEngineStdlib)});
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (s->Sanitize("tel +86 138-1234-5678") != "tel 138****5678") ++wrong;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace unified_tracing::sdk::sanitize
