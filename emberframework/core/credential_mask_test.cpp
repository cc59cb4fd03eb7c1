#include "emberframework/core/credential_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace emberframeworkspace {
namespace {

struct MaskCase {
  const char* name;
  const char* in;
  const char* out;
};

class MaskCredentialsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskCredentialsTest, HidesCredentialValuesAndKeepsTheRest) {
  EXPECT_EQ(maskCredentials(QString::fromUtf8(GetParam().in)).toStdString(), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskCredentialsTest,
    ::testing::Values(
        // A text without credentials is left exactly as it was, formatting included.
        MaskCase{"untouched", R"({ "a" : 1.50, "url":"https://h/p?x=1" })",
                 R"({ "a" : 1.50, "url":"https://h/p?x=1" })"},
        MaskCase{"proxyPassword", R"({"network":{"proxy":{"proxyPassWord":"hunter2","proxyUser":"u"}}})",
                 R"({"network":{"proxy":{"proxyPassWord":"******","proxyUser":"u"}}})"},
        MaskCase{"emptyPasswordStays", R"({"password":""})", R"({"password":""})"},
        MaskCase{"tokensAndSessionIds",
                 R"({"refresh_token":"R","qvoSid":"Q","velo_sids":"VS","ssid":"S","userId":"7"})",
                 R"({"qvoSid":"******","refresh_token":"******","ssid":"******","userId":"7","velo_sids":"******"})"},
        // "code" is an authorisation code as text, the status of an answer as a number.
        MaskCase{"textCode", R"({"code":"AUTH","keepOnline":true})", R"({"code":"******","keepOnline":true})"},
        MaskCase{"numericCodeStays", R"({"code":200,"result":"ok"})", R"({"code":200,"result":"ok"})"},
        MaskCase{"pkceVerifier",
                 R"({"data":{"data":{"code_challenge":"CH","code_verifier":"V"},"result":"ok"},"msg":"success","result":"ok"})",
                 R"({"data":{"data":{"code_challenge":"CH","code_verifier":"******"},"result":"ok"},"msg":"success","result":"ok"})"},
        // Cookie records held as JSON texts in a list: their values, whatever the cookie's name.
        MaskCase{"cookieList",
                 R"({"data":{"cookieList":["{\"domain\":\".a.example\",\"name\":\"uid\",\"value\":\"7\"}"]},"result":"ok"})",
                 R"({"data":{"cookieList":["{\"domain\":\".a.example\",\"name\":\"uid\",\"value\":\"******\"}"]},"result":"ok"})"},
        MaskCase{"accountListInfo",
                 R"({"data":{"accountListInfo":["{\"nickname\":\"n\",\"userid\":\"7\",\"velo_sid\":\"V\"}"]}})",
                 R"({"data":{"accountListInfo":["{\"nickname\":\"n\",\"userid\":\"7\",\"velo_sid\":\"******\"}"]}})"},
        MaskCase{"urlQuery",
                 R"({"data":{"url":"https://h/passport/checkin?code=C1&cb=x&uid=7&codeverifier=CV"}})",
                 R"({"data":{"url":"https://h/passport/checkin?code=******&cb=x&uid=7&codeverifier=******"}})"},
        MaskCase{"downgradeQuery", R"({"u":"https://h/p/session/correlate?use_downgrade=true&keeponline=true&velosids=VS"})",
                 R"({"u":"https://h/p/session/correlate?use_downgrade=true&keeponline=true&velosids=******"})"},
        // The downgrade's session map: every member but the user id.
        MaskCase{"downgradeSession",
                 R"({"code":200,"data":{"session":{"extra":"E","userid":"7","velo_sid":"A","velo_sids":"B"}},"result":"ok"})",
                 R"({"code":200,"data":{"session":{"extra":"******","userid":"7","velo_sid":"******","velo_sids":"******"}},"result":"ok"})"},
        // Texts that are no JSON: query pairs and cookie headers, and members of cut-off JSON.
        MaskCase{"cookieHeader", "velo_sid=A;velo_sids=B; lang=en", "velo_sid=******;velo_sids=******; lang=en"},
        MaskCase{"cutOffJson", R"({"password":"p\"q","x":)", R"({"password":"******","x":)"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST(MaskCredentials, MasksAMapAndLeavesOneWithoutCredentialsAsItIs) {
  const QVariantMap proxy{{QStringLiteral("proxyPassWord"), QStringLiteral("p")},
                          {QStringLiteral("proxyPort"), 8080}};
  const QVariantMap masked = maskCredentials(QVariantMap{{QStringLiteral("proxy"), proxy}});
  EXPECT_EQ(masked.value(QStringLiteral("proxy")).toMap().value(QStringLiteral("proxyPassWord")).toString(),
            QStringLiteral("******"));
  EXPECT_EQ(masked.value(QStringLiteral("proxy")).toMap().value(QStringLiteral("proxyPort")).toInt(), 8080);
  const QVariantMap plain{{QStringLiteral("bytes"), QByteArray("x")}};
  EXPECT_EQ(maskCredentials(plain), plain);
}

TEST(MaskCallAnswer, HidesTheWholePayloadOfSignatures) {
  const QString signed_ = QStringLiteral(R"({"data":{"data":"SIG","result":"ok"},"msg":"success","result":"ok"})");
  EXPECT_EQ(maskCallAnswer(QStringLiteral("account.signLoginData"), signed_).toStdString(),
            R"({"data":"******","msg":"success","result":"ok"})");
  // A failure has no payload to hide; other calls are masked by member name only.
  const QString failed = QStringLiteral(R"({"msg":"sign failed","result":"fail"})");
  EXPECT_EQ(maskCallAnswer(QStringLiteral("account.signLoginData"), failed), failed);
  EXPECT_EQ(maskCallAnswer(QStringLiteral("account.getJwkPublicKeyStr"), signed_), signed_);
}

}  // namespace
}  // namespace emberframeworkspace
