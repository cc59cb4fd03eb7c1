#include "tallylite/src/service/kauthorization_service.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>
#include <QtNetwork/QNetworkRequest>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "gatelite/src/signature_testing.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "tallylite/common/account/crypto/ecdsa_crypto.h"
#include "tallylite/src/accessbase/gatebase_testing.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

QJsonObject part(const QByteArray& token, int index) {
  return QJsonDocument::fromJson(QByteArray::fromBase64(token.split('.').value(index), QByteArray::Base64UrlEncoding))
      .object();
}

// What the fake account service saw of one request.
struct Seen {
  std::string path, body, csrf, cookie, popToken;
};

class AuthorizationTest : public ::testing::Test {
 protected:
  AuthorizationTest() {
    server.srv().Post("/pfx/passport/secure/api/grant_authorize_code",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        {
                          std::lock_guard lock(mu);
                          seen.push_back({req.path, req.body, req.get_header_value("X-CSRFToken"),
                                          req.get_header_value("Cookie"), req.get_header_value("X-Pop-Token")});
                        }
                        if (holdReplies) (void)release.Wait();
                        res.set_content(reply, "application/json");
                      });
    server.Start();
    kernel = std::make_unique<testing::LoggingKernel>(
        QString::fromStdString(dir.path()),
        QVariantMap{{"network", QVariantMap{{"domain", QVariantMap{{"account", QString::fromStdString(server.URL("/pfx"))}}}}},
                    {"app", QVariantMap{{"productName", "prod"}}}},
        KAccountKernelOptions{.gateBase = &device.manager()});
  }
  ~AuthorizationTest() override {
    kernel.reset();
    release.Open();
    server.Stop();
  }
  KAuthorizationService* auth() {
    return static_cast<KAuthorizationService*>(kernel->kernel()->getAuthorizationService());
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  testsupport::TempDir dir{"tallylite-auth-"};
  testing::ScopedFakeDeviceLibrary device;
  LocalServer server;
  std::atomic<bool> holdReplies{false};  // set: the service answers once release opens
  testsupport::Gate release;
  std::string reply = R"({"result":"ok","data":{"authorization_code":"X"}})";
  std::mutex mu;
  std::vector<Seen> seen;
  std::unique_ptr<testing::LoggingKernel> kernel;
};

TEST_F(AuthorizationTest, SignTable) {
  QVariantMap results{{"other", 1}};
  // Not signed in: no token of the account's.
  EXPECT_FALSE(auth()->sign({{"method", "get"}, {"uri", "/x"}}, results));
  EXPECT_EQ(results.value("result").toString(), "NotLogined");
  EXPECT_EQ(results.value("signature").toByteArray(), "");
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7", {{"cv", "CV"}}));

  ASSERT_TRUE(auth()->sign({{"method", "post"}, {"uri", "/a/b?c"}}, results));
  const QByteArray token = results.value("signature").toByteArray();
  EXPECT_EQ(results.value("result").toString(), "");
  EXPECT_EQ(results.value("other").toInt(), 1);  // other entries stay
  EXPECT_EQ(QJsonDocument(part(token, 0)).toJson(QJsonDocument::Compact), R"({"alg":"ES256","typ":"JWT"})");
  const QJsonObject payload = part(token, 1);
  EXPECT_EQ(payload.keys(), (QStringList{"cv", "htm", "htu", "iat"}));
  EXPECT_EQ(payload.value("htm").toString(), "POST");
  EXPECT_EQ(payload.value("htu").toString(), "/a/b?c");
  EXPECT_EQ(payload.value("cv").toString(), "CV");
  EXPECT_NEAR(payload.value("iat").toDouble(), QDateTime::currentSecsSinceEpoch(), 60);
  const int dot = token.lastIndexOf('.');
  EXPECT_TRUE(gatelite::testing::VerifyDeviceSignature(auth()->getPublicKey().toStdString(),
                                                       token.left(dot).toStdString(), token.mid(dot + 1).toStdString()));

  struct Case {
    QVariantMap params;
    bool ok;
    const char* result;
  };
  const Case cases[] = {
      {{{"type", "message"}, {"message", QByteArray()}}, false, "MissingMessage"},
      {{{"type", "message"}, {"message", QByteArray("m")}}, true, ""},
      {{{"type", "Message"}, {"message", QByteArray("m")}}, false, "UnknownType"},
      {{{"type", "pop_token"}, {"uri", "/x"}}, false, "MissingMethod"},
      {{{"method", "GET"}}, false, "MissingUri"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    QVariantMap out;
    EXPECT_EQ(auth()->sign(c.params, out), c.ok);
    EXPECT_EQ(out.value("result").toString(), c.result);
    if (QString(c.result) != "UnknownType") {
      EXPECT_EQ(out.value("signature").toByteArray().isEmpty(), !c.ok);
    }
  }
  EXPECT_TRUE(kernel->log.Has("warning", " method=, uri=/x, errorString=MissingMethod"));
}

TEST_F(AuthorizationTest, TokenOfAnAccountWithoutChallengeStillVerifies) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  QByteArray token = "untouched";
  EXPECT_FALSE(auth()->signPopToken("", "/x", "", token));
  EXPECT_EQ(token, "untouched");
  ASSERT_TRUE(auth()->signPopToken("get", "/x", "", token));
  EXPECT_EQ(part(token, 1).value("cv").toString(), "");
  ASSERT_TRUE(auth()->signPopToken("get", "/x", "given", token));
  EXPECT_EQ(part(token, 1).value("cv").toString(), "given");
}

TEST_F(AuthorizationTest, AttachedHeaderSignsThePathAlone) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  QNetworkRequest request;
  EXPECT_FALSE(auth()->attachAuthHeadersToRequest(&request, "GET", QUrl("https://acct.test")));
  EXPECT_FALSE(request.hasRawHeader("X-Pop-Token"));
  EXPECT_FALSE(auth()->attachAuthHeadersToRequest(nullptr, "GET", QUrl("https://acct.test/a")));
  ASSERT_TRUE(auth()->attachAuthHeadersToRequest(&request, "get", QUrl("https://acct.test/a%20b?q=1#f")));
  EXPECT_EQ(part(request.rawHeader("X-Pop-Token"), 1).value("htu").toString(), "/a b");
  // Another host gets no account cookie; the header is still written through appendCookies.
  QNetworkRequest other;
  other.setRawHeader("Cookie", "a=1");
  EXPECT_TRUE(auth()->attachAuthCookiesToRequest(&other, QUrl("https://elsewhere.test/")));
  EXPECT_EQ(other.rawHeader("Cookie"), "a=1;");
  EXPECT_TRUE(auth()->attachAuthCookiesAndHeadersToRequest(&other, "GET", QUrl("https://elsewhere.test")));
}

TEST_F(AuthorizationTest, AnUnsafeAccountCookieIsLeftOut) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7", {{"cv", "a;uid=1"}, {"_ku", "K"}}));
  QNetworkRequest request;
  ASSERT_TRUE(auth()->attachAuthCookiesToRequest(&request, QUrl(QString::fromStdString(server.URL("/pfx/x")))));
  EXPECT_TRUE(request.rawHeader("Cookie").contains("_ku=K;"));
  EXPECT_FALSE(request.rawHeader("Cookie").contains("cv="));
  EXPECT_TRUE(kernel->log.Has("warning", " cookie cv left out: its value holds \";\" or a control character"));
}

TEST_F(AuthorizationTest, ThreadsShareOnePairAndAFailedThreadStaysWithout) {
  // Several threads' first uses at once on an empty store: one pair for all.
  std::vector<QByteArray> keys(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] { keys[i] = auth()->getPublicKey(); });
  for (std::thread& t : threads) t.join();
  for (const QByteArray& key : keys) {
    EXPECT_FALSE(key.isEmpty());
    EXPECT_EQ(key, keys[0]);
  }
  EXPECT_EQ(auth()->getPublicKey(), keys[0]);
  EXPECT_TRUE(kernel->log.Has("info", " KECDSACrypto init success"));

  // A thread whose key cannot be stored keeps failing, while this one signs (a service of its own,
  // whose key store is over an empty folder).
  testing::FakeDeviceLibrary::rsaWorks = testing::FakeDeviceLibrary::aesWorks = false;
  testsupport::TempDir empty("tallylite-auth-empty-");
  testing::InitContext(QString::fromStdString(empty.path()));
  KAuthorizationService fresh(nullptr, &device.manager());
  std::thread([&] {
    EXPECT_TRUE(fresh.getPublicKey().isEmpty());
    testing::FakeDeviceLibrary::rsaWorks = testing::FakeDeviceLibrary::aesWorks = true;
    QByteArray signature;
    EXPECT_FALSE(fresh.signMessage("m", signature));
    EXPECT_TRUE(fresh.getPublicKey().isEmpty());
  }).join();
  EXPECT_TRUE(kernel->log.Has("info", " KECDSACrypto init failed, error:importKeyPair failed"));
  EXPECT_TRUE(kernel->log.Has("warning", " errorString=InvalidCrypto"));
  QByteArray signature;
  EXPECT_TRUE(fresh.signMessage("m", signature));
  EXPECT_NE(fresh.getPublicKey(), keys[0]) << "a pair of the empty folder's own";
  testing::InitContext(QString::fromStdString(dir.path()));
}

TEST_F(AuthorizationTest, GrantAuthorizeCodeAsksTheServiceAndAnswersOnce) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7", {{"itk", "IT"}}));
  struct Case {
    std::string reply;
    bool success;
    QString code;
  };
  const Case cases[] = {{R"({"result":"ok","data":{"authorization_code":"X"}})", true, "X"},
                        {R"({"result":"OK","data":{"authorization_code":"X"}})", false, ""},
                        {R"({"result":"ok","data":{}})", false, ""},
                        {"not json", false, ""}};
  QObject receiver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    reply = c.reply;
    int calls = 0;
    bool success = !c.success;
    QString code = "unset";
    ASSERT_TRUE(auth()->grantAuthorizeCode("append", "CH", "persistent", &receiver, [&](bool ok, const QString& text) {
      ++calls;
      success = ok;
      code = text;
    }));
    ASSERT_TRUE(testing::WaitFor([&] { return calls > 0; }));
    testing::Drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(success, c.success);
    EXPECT_EQ(code, c.code);
  }
  const Seen first = requests().at(0);
  EXPECT_EQ(first.path, "/pfx/passport/secure/api/grant_authorize_code");
  EXPECT_EQ(first.body, R"({"code_challenge":"CH","mode":"append","persistent":"persistent"})");
  EXPECT_NE(first.cookie.find("csrf=" + first.csrf + ";"), std::string::npos);
  EXPECT_NE(first.cookie.find("itk=IT;"), std::string::npos);
  EXPECT_NE(first.cookie.find("uid=7;"), std::string::npos);
  EXPECT_FALSE(first.popToken.empty());
  EXPECT_TRUE(kernel->log.Has("warning", " code=0, result=OK"));

  // Refused before sending: no receiver, no callback.
  EXPECT_FALSE(auth()->grantAuthorizeCode("append", "CH", "", nullptr, [](bool, const QString&) {}));
  EXPECT_FALSE(auth()->grantAuthorizeCode("append", "CH", "", &receiver, {}));
}

TEST_F(AuthorizationTest, GrantForADestroyedReceiverIsNeverAnswered) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  holdReplies = true;
  int calls = 0;
  auto receiver = std::make_unique<QObject>();
  ASSERT_TRUE(auth()->grantAuthorizeCode("append", "CH", "session", receiver.get(), [&](bool, const QString&) { ++calls; }));
  ASSERT_TRUE(testing::WaitFor([&] { return !requests().empty(); }));
  receiver.reset();
  release.Open();
  testing::Drain();
  EXPECT_EQ(calls, 0);
}

TEST_F(AuthorizationTest, UrlWithAuthorizeCode) {
  QVariantMap answer;
  int calls = 0;
  const CallbackFunction callback = [&](const QVariantMap& map) {
    ++calls;
    answer = map;
  };
  // Failures before the grant answer at once.
  EXPECT_FALSE(auth()->getUrlWithAuthorizeCode("", "https://sso.test", callback));
  EXPECT_EQ(answer, (QVariantMap{{"result", "MissingUrl"}}));
  EXPECT_FALSE(auth()->getUrlWithAuthorizeCode("https://docs.test/", "https://sso.test", callback));
  EXPECT_EQ(answer, (QVariantMap{{"result", "NotLogined"}}));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(kernel->log.Has("warning", " url=https://docs.test/, errorString=NotLogined"));

  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  calls = 0;
  ASSERT_TRUE(auth()->getUrlWithAuthorizeCode("https://docs.test/a b?x=1&y=%C3%A9", "https://sso.test", callback));
  ASSERT_TRUE(testing::WaitFor([&] { return calls > 0; }));
  EXPECT_EQ(answer.value("result").toString(), "ok");
  const QString url = answer.value("url").toString();
  const QString prefix = "https://sso.test/passport/checkin?code=X&cb=https%3A%2F%2Fdocs.test%2Fa%2520b%3Fx%3D1%26y%3D%25C3%25A9&uid=7&codeverifier=";
  ASSERT_TRUE(url.startsWith(prefix)) << url.toStdString();
  const QString verifier = url.mid(prefix.size());
  EXPECT_GE(verifier.size(), 43);
  // The grant's challenge is the verifier's.
  const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(requests().back().body)).object();
  EXPECT_EQ(body.value("code_challenge").toString().toLatin1(),
            QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  EXPECT_EQ(body.value("mode").toString(), "append");
  EXPECT_EQ(body.value("persistent").toString(), "persistent");

  // A grant that delivers no code.
  reply = R"({"result":"fail"})";
  calls = 0;
  ASSERT_TRUE(auth()->getUrlWithAuthorizeCode("https://docs.test/", "https://sso.test", callback));
  ASSERT_TRUE(testing::WaitFor([&] { return calls > 0; }));
  EXPECT_EQ(answer, (QVariantMap{{"result", "grantAuthorizeCode failed"}}));
}

TEST_F(AuthorizationTest, SessionSignInAsksForASessionCode) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7", {}, /*session=*/true));
  int calls = 0;
  ASSERT_TRUE(auth()->getUrlWithAuthorizeCode("https://docs.test/", "https://sso.test", [&](const QVariantMap&) { ++calls; }));
  ASSERT_TRUE(testing::WaitFor([&] { return calls > 0; }));
  EXPECT_NE(requests().back().body.find(R"("persistent":"session")"), std::string::npos);
}

TEST(PassPhrase, IsBuiltFromTheTable) {
  const QByteArray phrase = internal::keyPairPassPhrase();
  EXPECT_EQ(phrase.size(), 36);
  EXPECT_EQ(phrase, internal::keyPairPassPhrase());
}

}  // namespace
}  // namespace tallylite
