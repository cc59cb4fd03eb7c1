#include "tallylite/src/network/knetworkrequestbuilder.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <functional>

#include "gatelite/src/signature_testing.h"
#include "tallylite/include/iauthorization_service.h"
#include "tallylite/src/accessbase/gatebase_testing.h"
#include "tallylite/src/network/domain/domain_mgr.h"
#include "tallylite/src/service/kauthorization_service.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

const QString kDomain = QStringLiteral("https://acct.test/pfx");

QVariantMap params(const QVariantMap& account = {}) {
  return {{"network", QVariantMap{{"domain", QVariantMap{{"account", kDomain + "/"}}}}}, {"account", account}};
}

// The cookie pieces of a request, in order, as "name=value".
QStringList pieces(const KNetworkRequestPtr& request) {
  return QString::fromUtf8(request->rawHeader("Cookie")).split(';', Qt::SkipEmptyParts);
}

QStringList names(const QStringList& list) {
  QStringList out;
  for (const QString& piece : list) out << piece.section('=', 0, 0);
  return out;
}

class RequestBuilderTest : public ::testing::Test {
 protected:
  IAuthorizationService* auth() { return kernel.kernel()->getAuthorizationService(); }

  testsupport::TempDir dir{"tallylite-builder-"};
  testing::ScopedFakeDeviceLibrary device;
  testing::LoggingKernel kernel{QString::fromStdString(dir.path()), params({{"veloua", "UA1"}}),
                                KAccountKernelOptions{.gateBase = &device.manager()}};
};

TEST_F(RequestBuilderTest, EveryBuilderHasItsWireForm) {
  struct Case {
    const char* name;
    std::function<KNetworkRequestPtr()> build;
    const char* method;  // the request's method name
    const char* operation;
    const char* pathAndQuery;
    const char* body;  // signatures as <sig>, the public key as <pk>
  };
  const Case cases[] = {
      {"grant token", [] { return KNetworkRequestBuilder::buildGrantTokenRequest("C", "V", {}); }, "GrantToken",
       "POST", "/passport/secure/api/grant_token",
       R"({"code":"C","code_sign":"<sig>","code_verifier":"V","grant_type":"authorization_code","public_key":"<pk>"})"},
      {"grant authorize code", [] { return KNetworkRequestBuilder::buildGrantAuthorizeCodeRequest("append", "CH", "session"); },
       "GrantAuthorizeCode", "POST", "/passport/secure/api/grant_authorize_code",
       R"({"code_challenge":"CH","mode":"append","persistent":"session"})"},
      {"grant authorize code, no persistence",
       [] { return KNetworkRequestBuilder::buildGrantAuthorizeCodeRequest("duplicate", "CH", ""); },
       "GrantAuthorizeCode", "POST", "/passport/secure/api/grant_authorize_code",
       R"({"code_challenge":"CH","mode":"duplicate"})"},
      {"logout", [] { return KNetworkRequestBuilder::buildLogoutRequest(); }, "Logout", "POST",
       "/passport/secure/api/logout", R"({"mode":"none"})"},
      {"user info", [] { return KNetworkRequestBuilder::buildGetUserInfoRequest(); }, "GetUserInfo", "POST",
       "/p/auth/check", ""},
      {"company", [] { return KNetworkRequestBuilder::buildCompanyInfoRequest(); }, "GetCompanyInfo", "GET",
       "/api/v3/mine/corp", ""},
      {"refresh", [] { return KNetworkRequestBuilder::buildRefreshTokenRequest(); }, "RefreshToken", "POST",
       "/passport/secure/api/grant_token", R"({"grant_type":"refresh_token"})"},
      {"account list", [] { return KNetworkRequestBuilder::buildAccountListInfoRequest(); }, "GetAccountList", "GET",
       "/passport/api/switch_users", ""},
      {"switch", [] { return KNetworkRequestBuilder::buildSwitchAccountRequest("9007199254740993"); },
       "SwitchAccount", "POST", "/passport/secure/api/switch_user", R"({"dst_user":9007199254740993,"mode":"hangup"})"},
      {"switch to no number", [] { return KNetworkRequestBuilder::buildSwitchAccountRequest("x"); }, "SwitchAccount",
       "POST", "/passport/secure/api/switch_user", R"({"dst_user":0,"mode":"hangup"})"},
      {"remove one", [] { return KNetworkRequestBuilder::buildRemoveAccountRequest("12"); }, "Logout", "POST",
       "/passport/secure/api/logout", R"({"mode":"others","user_id":12})"},
      {"remove all", [] { return KNetworkRequestBuilder::buildRemoveAllAccountRequest(); }, "Logout", "POST",
       "/passport/secure/api/logout", R"({"mode":"all"})"},
      {"upgrade", [] { return KNetworkRequestBuilder::buildGetUpgradeAuthInfoRequest("CH", "PK", ""); },
       "UpgradeAuthInfo", "POST", "/passport/secure/api/upgrade", R"({"challenge":"CH","public_key":"PK","sign":null})"},
      {"downgrade", [] { return KNetworkRequestBuilder::buildDowngradeAuthInfoRequest(false, "a&b=c"); },
       "DowngradeAuthInfo", "GET", "/p/session/correlate?use_downgrade=true&keeponline=false&velosids=a%26b%3Dc", ""},
      {"exchange", [] { return KNetworkRequestBuilder::buildExchangeLoginInfo("c/d?e"); }, "ExchangeLoginInfo",
       "GET", "/api/v3/session/app_exchange/c%2Fd%3Fe", ""},
      {"secure login", [] { return KNetworkRequestBuilder::buildSecureLoginRequest({"3", "2", "1"}, "SS", {}); },
       "SecureLogin", "POST", "/passport/secure/api/login",
       R"({"public_key":"<pk>","ssid":"SS","ssid_sign":"<sig>","user_ids":[1,2,3]})"},
      {"target area", [] { return KNetworkRequestBuilder::buildGetTargetUrlAreaHostRequest("https%3A%2F%2Fx%2Fy%3Fa%3Db"); },
       "ExchangeLoginInfo", "GET", "/api/authorization/get_dst_sso_url?dst_url=https%3A%2F%2Fx%2Fy%3Fa%3Db", ""},
  };
  const QByteArray publicKey = auth()->getPublicKey();
  ASSERT_FALSE(publicKey.isEmpty());
  const QRegularExpression signature(R"re("(code_sign|ssid_sign)":"([A-Za-z0-9_-]{86})")re");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KNetworkRequestPtr request = c.build();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->getMethodName(), c.method);
    EXPECT_EQ(request->getOperationName(), c.operation);
    EXPECT_EQ(request->url().toString(QUrl::FullyEncoded), kDomain + c.pathAndQuery);
    EXPECT_EQ(request->rawHeader("Content-Type"),
              QByteArray(c.operation) == "POST" ? QByteArray("application/json") : QByteArray("text"));
    QString body = QString::fromUtf8(request->getBodyData());
    const QRegularExpressionMatch signed_ = signature.match(body);
    if (signed_.hasMatch()) {
      const std::string data = signed_.captured(1) == "code_sign" ? "C" : "SS";
      EXPECT_TRUE(gatelite::testing::VerifyDeviceSignature(publicKey.toStdString(), data,
                                                           signed_.captured(2).toStdString()));
      body.replace(signed_.captured(2), "<sig>");
    }
    body.replace(QString::fromLatin1(publicKey), "<pk>");
    EXPECT_EQ(body.toStdString(), c.body);
  }
}

TEST_F(RequestBuilderTest, EveryRequestGetsDateUserAgentAndItsOwnCsrfToken) {
  const KNetworkRequestPtr first = KNetworkRequestBuilder::buildLogoutRequest();
  const KNetworkRequestPtr second = KNetworkRequestBuilder::buildLogoutRequest();
  const QByteArray token = first->rawHeader("X-CSRFToken");
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromLatin1(token)).hasMatch());
  EXPECT_NE(second->rawHeader("X-CSRFToken"), token);
  EXPECT_EQ(pieces(first).mid(0, 2), (QStringList{"veloua=UA1", "csrf=" + QString::fromLatin1(token)}));
  EXPECT_TRUE(QRegularExpression(R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)")
                  .match(QString::fromLatin1(first->rawHeader("Date")))
                  .hasMatch())
      << first->rawHeader("Date").toStdString();
  EXPECT_FALSE(first->rawHeader("User-Agent").isEmpty());
}

TEST(HttpDate, EnglishNamesWhateverTheLocale) {
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(internal::httpDate(QDateTime(QDate(2026, 3, 6), QTime(8, 5, 9), Qt::UTC)),
            "Fri, 06 Mar 2026 08:05:09 GMT");
  // Local time is written as UTC.
  EXPECT_EQ(internal::httpDate(QDateTime(QDate(2026, 3, 6), QTime(9, 5, 9), Qt::OffsetFromUTC, 3600)),
            "Fri, 06 Mar 2026 08:05:09 GMT");
  QLocale::setDefault(before);
}

TEST(RequestBuilderWithoutUserAgentValue, CookieHeaderStartsWithTheCsrfToken) {
  testsupport::TempDir dir("tallylite-builder-");
  testing::LoggingKernel kernel(QString::fromStdString(dir.path()));
  const KNetworkRequestPtr request = KNetworkRequestBuilder::buildAccountListInfoRequest();
  EXPECT_TRUE(request->rawHeader("Cookie").startsWith("csrf=" + request->rawHeader("X-CSRFToken") + ";"));
  // Without a domain of the host's: the build's default origin.
  EXPECT_EQ(request->url().toString(), KDomainMgr::defaultAccountDomain() + "/passport/api/switch_users");
}

TEST_F(RequestBuilderTest, DeviceValuesGoLastInTheirOrder) {
  QVariantMap values;
  for (const QString& name : KNetworkRequestBuilder::deviceValueNames()) values.insert(name, "v-" + name.mid(6));
  values.insert("x-qvo-unknown", "u");
  const KNetworkRequestPtr all = KNetworkRequestBuilder::buildGrantTokenRequest("C", "V", values);
  const QStringList allNames = names(pieces(all));
  ASSERT_GE(allNames.size(), 13);
  EXPECT_EQ(allNames.mid(allNames.size() - 13), KNetworkRequestBuilder::deviceValueNames());
  EXPECT_EQ(KNetworkRequestBuilder::deviceValueNames().size(), 13);
  EXPECT_EQ(KNetworkRequestBuilder::deviceValueNames().last(), "x-qvo-device-name");

  values.remove("x-qvo-device-name");
  const QStringList twelve = names(pieces(KNetworkRequestBuilder::buildSecureLoginRequest({"1"}, "S", values)));
  EXPECT_EQ(twelve.mid(twelve.size() - 12), KNetworkRequestBuilder::deviceValueNames().mid(0, 12));
  EXPECT_FALSE(twelve.contains("x-qvo-unknown"));

  const QStringList none = names(pieces(KNetworkRequestBuilder::buildGrantTokenRequest("C", "V", {})));
  EXPECT_FALSE(none.contains("x-qvo-app-name"));

  // A value that would end its piece early is left out, and named in the log.
  const KNetworkRequestPtr unsafe = KNetworkRequestBuilder::buildGrantTokenRequest(
      "C", "V", {{"x-qvo-app-name", "a;uid=1"}, {"x-qvo-device-id", "d\r\nX-Evil: 1"}, {"x-qvo-app-version", "2"}});
  const QStringList kept = pieces(unsafe);
  EXPECT_TRUE(kept.contains("x-qvo-app-version=2"));
  EXPECT_FALSE(unsafe->rawHeader("Cookie").contains("uid=1"));
  EXPECT_FALSE(unsafe->rawHeader("Cookie").contains("Evil"));
  EXPECT_TRUE(kernel.log.Has("warning", " device value x-qvo-app-name left out: it holds \";\" or a control character"));
  EXPECT_TRUE(kernel.log.Has("warning", " device value x-qvo-device-id left out: it holds \";\" or a control character"));
}

TEST_F(RequestBuilderTest, SignedInRequestsCarryTheAccountsTokenAndCookies) {
  ASSERT_TRUE(testing::SignIn(kernel.kernel(), "7", {{"itk", "IT"}, {"rtk", "RT"}, {"cv", "CV"}}));
  const KNetworkRequestPtr request = KNetworkRequestBuilder::buildRefreshTokenRequest();
  const QStringList list = pieces(request);
  EXPECT_TRUE(list.contains("rtk=RT"));
  EXPECT_TRUE(list.contains("qvo_sid=QS-7"));
  EXPECT_TRUE(list.contains("uid=7"));
  const QList<QByteArray> token = request->rawHeader("X-Pop-Token").split('.');
  ASSERT_EQ(token.size(), 3);
  const QJsonObject payload =
      QJsonDocument::fromJson(QByteArray::fromBase64(token[1], QByteArray::Base64UrlEncoding)).object();
  EXPECT_EQ(payload.value("htu").toString(), "/pfx/passport/secure/api/grant_token");
  EXPECT_EQ(payload.value("htm").toString(), "POST");
  EXPECT_EQ(payload.value("cv").toString(), "CV");
  // The upgrade sends the token but none of the account's cookies.
  const KNetworkRequestPtr upgrade = KNetworkRequestBuilder::buildGetUpgradeAuthInfoRequest("CH", "PK", "S");
  EXPECT_FALSE(upgrade->rawHeader("X-Pop-Token").isEmpty());
  EXPECT_FALSE(upgrade->rawHeader("Cookie").contains("uid="));
  EXPECT_TRUE(upgrade->rawHeader("Cookie").endsWith("appv=" + KAccountContext::getInstance().getAppVersion().toUtf8() + ";"));
}

}  // namespace
}  // namespace tallylite
