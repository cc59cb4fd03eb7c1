#include "tallylite/src/service/kcookiefactory.h"

#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>

#include "tallylite/src/network/domain/domain_mgr.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

QString names(const QList<QNetworkCookie>& cookies) {
  QStringList out;
  for (const QNetworkCookie& c : cookies) out << QString::fromUtf8(c.name());
  return out.join(',');
}

const QNetworkCookie* find(const QList<QNetworkCookie>& cookies, const char* name) {
  for (const QNetworkCookie& c : cookies)
    if (c.name() == name) return &c;
  return nullptr;
}

// Every sign-in cookie with a value of its own but "velo_sid" and "coa_id".
const QList<QPair<QString, QString>> kSignIn{
    {"itk", "IT"},    {"rtk", "RT"},    {"rtk_p", "RP"}, {"rtk_s", "RS"}, {"rtk_c", "RC"},
    {"cid", "CID"},   {"cv", "CV"},     {"_ku", "KU"}};

class CookieFactoryTest : public ::testing::Test {
 protected:
  explicit CookieFactoryTest(const QString& domain = "https://acct.test/Pfx")
      : kernel(QString::fromStdString(dir.path()),
               {{"network", QVariantMap{{"domain", QVariantMap{{"account", domain}}}}}}) {}
  ICookieFactory* factory() { return kernel.kernel()->getCookieFactory(); }
  QString request(const QString& url) { return names(factory()->queryCookies(QUrl(url))); }
  QString webview(const QString& url) { return names(factory()->queryWebviewCookies(QUrl(url))); }

  testsupport::TempDir dir{"tallylite-cookies-"};
  testing::LoggingKernel kernel;
};

TEST_F(CookieFactoryTest, RequestCookiesByEndpoint) {
  ASSERT_TRUE(testing::SignIn(kernel.kernel(), "7", kSignIn));
  const QString general = "kwtid,qvo_sid,cid,rtk_s,uid,cv,_ku,rtk_c";
  struct Case {
    const char* url;
    QString cookies;
  };
  const Case cases[] = {
      {"https://acct.test/Pfx/passport/secure/api/grant_token", "itk,appv,rtk,rtk_p," + general},
      {"https://acct.test/Pfx/passport/api/switch_users", "itk,appv,rtk_p," + general},
      {"https://acct.test/Pfx/passport/secure/api/logout", "itk,appv,rtk_p," + general},
      {"https://acct.test/Pfx/passport/other", "itk,appv," + general},
      {"https://acct.test/Pfx/p/auth/check", general},
      // Upper-case letters as their lower-case form.
      {"https://ACCT.test/PFX/PASSPORT/SECURE/API/GRANT_TOKEN", "itk,appv,rtk,rtk_p," + general},
      // The default host of the build: the account's whatever its path, the endpoints under the
      // cookie path.
      {"https://account.quillo.example/pfx/passport/secure/api/grant_token", "itk,appv,rtk,rtk_p," + general},
      {"https://account.quillo.example/other", general},
      // A cookie domain's host under the cookie path.
      {"https://a.quillo.example/pfx/passport/api/switch_users", "itk,appv,rtk_p," + general},
      {"https://a.quillo365.example/other", general},
      // Credentials never go to another host.
      {"https://elsewhere.test/pfx/passport/secure/api/grant_token", ""},
      {"https://evilquillo.example/pfx/passport", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(request(c.url), c.cookies);
  }
  const QList<QNetworkCookie> cookies =
      factory()->queryCookies(QUrl("https://ACCT.test/PFX/Passport/secure/api/grant_token"));
  ASSERT_FALSE(cookies.isEmpty());
  EXPECT_EQ(cookies[0].domain(), "acct.test");
  EXPECT_EQ(cookies[0].path(), "/pfx/passport/secure/api/grant_token");
  EXPECT_TRUE(cookies[0].isHttpOnly());
  EXPECT_TRUE(cookies[0].isSecure());
  EXPECT_EQ(find(cookies, "rtk_p")->value(), "RP");
}

TEST_F(CookieFactoryTest, WebViewCookies) {
  ASSERT_TRUE(testing::SignIn(kernel.kernel(), "7", kSignIn));
  EXPECT_EQ(webview("https://account.quillo.example/x"), "itk,appv");
  EXPECT_EQ(webview("https://acct.test/x"), "itk,appv");
  EXPECT_EQ(webview("https://elsewhere.test/x"), "");
  EXPECT_EQ(webview("https://evilquillo.example/x"), "");
  const QList<QNetworkCookie> sub = factory()->queryWebviewCookies(QUrl("https://Docs.Quillo.example/x"));
  EXPECT_EQ(names(sub), "itk,appv,kwtid,qvo_sid,cid,rtk_s,uid,cv,_ku,velo_sid,rtk_c,coa_id");
  EXPECT_EQ(find(sub, "itk")->domain(), "docs.quillo.example");
  EXPECT_EQ(find(sub, "itk")->path(), "/Pfx/passport");
  EXPECT_EQ(find(sub, "uid")->domain(), "quillo.example");
  EXPECT_EQ(find(sub, "uid")->path(), "/");
  // Empty values too, and only the three session cookies kept from scripts.
  EXPECT_EQ(find(sub, "velo_sid")->value(), "");
  for (const char* name : {"qvo_sid", "rtk_s", "velo_sid"}) EXPECT_TRUE(find(sub, name)->isHttpOnly()) << name;
  for (const char* name : {"kwtid", "cid", "uid", "cv", "_ku", "rtk_c", "coa_id"})
    EXPECT_FALSE(find(sub, name)->isHttpOnly()) << name;
  for (const QNetworkCookie& c : sub) EXPECT_TRUE(c.isSecure());
  // No velo_sid request cookie for an empty value.
  EXPECT_EQ(find(factory()->queryCookies(QUrl("https://acct.test/Pfx/x")), "velo_sid"), nullptr);
}

TEST_F(CookieFactoryTest, NoSignedInAccountNoCookiesAndChangesAreAnnounced) {
  QSignalSpy updated(kernel.kernel(), &KAccountKernel::cookieUpdated);
  // The null account: nobody is signed in; only the application's version and the record's id.
  EXPECT_EQ(request("https://acct.test/Pfx/passport/secure/api/grant_token"), "appv,kwtid");
  ASSERT_TRUE(testing::SignIn(kernel.kernel(), "7", kSignIn));
  EXPECT_GE(updated.count(), 1);
  const int before = updated.count();
  ASSERT_TRUE(testing::SignIn(kernel.kernel(), "7", {{"itk", "NEW"}}));
  EXPECT_GT(updated.count(), before);
  EXPECT_EQ(find(factory()->queryCookies(QUrl("https://acct.test/Pfx/passport")), "itk")->value(), "NEW");
  kernel.kernel()->uninit();
  // Without a current account: no list at all.
  KCookieFactory alone(nullptr);
  QList<QNetworkCookie> list;
  EXPECT_FALSE(alone.queryWebviewAuthCookies(QUrl("https://acct.test/x"), list));
  EXPECT_TRUE(list.isEmpty());
  EXPECT_TRUE(alone.queryCookies(QUrl("https://acct.test/Pfx/passport")).isEmpty());
}

}  // namespace
}  // namespace tallylite
