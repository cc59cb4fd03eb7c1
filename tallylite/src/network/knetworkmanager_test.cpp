#include "tallylite/src/network/knetworkmanager.h"

#include <gtest/gtest.h>

#include <QtNetwork/QNetworkReply>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

struct Answer {
  int calls = 0;
  int error = -1;
  int status = -1;
  QString result;
  QVariantMap body;
  QList<QNetworkCookie> cookies;
};

class NetworkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "uid=42; Path=/; HttpOnly");
      res.set_content(R"({"result":"ok","data":{"n":1}})", "application/json");
    });
    server.srv().Get("/array", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"([1,2])", "application/json");
    });
    server.srv().Post("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"result":"ServerError","msg":"m"})", "application/json");
    });
    server.srv().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      (void)release.Wait();
      res.set_content(R"({"result":"ok"})", "application/json");
    });
    server.srv().Get("/cookies", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seenCookie.push_back(req.get_header_value("Cookie"));
      res.set_content(R"({"result":"ok"})", "application/json");
    });
    server.Start();
  }
  void TearDown() override {
    release.Open();
    server.Stop();
  }

  KNetworkRequestPtr request(const std::string& path, QNetworkAccessManager::Operation op) {
    auto r = KNetworkRequestPtr::create(QStringLiteral("Probe"));
    r->setUrl(QUrl(QString::fromStdString(server.URL(path))));
    r->setSource(QStringLiteral("test"));
    r->setOperation(op);
    return r;
  }
  NetworkCallback recorder(Answer* answer) {
    return [answer](int error, KNetworkReply* reply) {
      ++answer->calls;
      answer->error = error;
      answer->status = reply->getHttpStatusCode();
      answer->result = reply->getResult();
      answer->body = reply->getByteDataMap();
      answer->cookies = reply->getCookies();
      // The body is read once: a second read gives the same.
      EXPECT_EQ(reply->getResult(), answer->result);
    };
  }

  testsupport::TempDir dir{"tallylite-network-"};
  testing::LoggingKernel kernel{QString::fromStdString(dir.path())};
  LocalServer server;
  testsupport::Gate release;
  std::mutex mu;
  std::vector<std::string> seenCookie;
  KNetworkManager manager{nullptr};
  QObject receiver;
};

TEST_F(NetworkManagerTest, RequestIsAnsweredOnceWithItsParsedBody) {
  Answer answer;
  ASSERT_TRUE(manager.asyncRequest(request("/json", QNetworkAccessManager::GetOperation), &receiver, recorder(&answer)));
  ASSERT_TRUE(testing::WaitFor([&] { return answer.calls > 0; }));
  testing::Drain();
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.error, 0);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.result, "ok");
  EXPECT_EQ(answer.body.value("data").toMap().value("n").toInt(), 1);
  // The reply's cookie is parsed for the caller and not kept by the HTTP client.
  ASSERT_EQ(answer.cookies.size(), 1);
  EXPECT_EQ(answer.cookies[0].name(), "uid");
  EXPECT_EQ(answer.cookies[0].value(), "42");
  Answer again;
  ASSERT_TRUE(manager.asyncRequest(request("/cookies", QNetworkAccessManager::GetOperation), &receiver,
                                   recorder(&again)));
  ASSERT_TRUE(testing::WaitFor([&] { return again.calls > 0; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(seenCookie.size(), 1u);
  EXPECT_EQ(seenCookie[0], "");
  EXPECT_TRUE(KNetworkCookieJar().cookiesForUrl(QUrl(QString::fromStdString(server.URL("/")))).isEmpty());
}

TEST_F(NetworkManagerTest, AnArrayBodyGivesAnEmptyMap) {
  Answer answer;
  ASSERT_TRUE(manager.asyncRequest(request("/array", QNetworkAccessManager::GetOperation), &receiver, recorder(&answer)));
  ASSERT_TRUE(testing::WaitFor([&] { return answer.calls > 0; }));
  EXPECT_EQ(answer.error, 0);
  EXPECT_TRUE(answer.body.isEmpty());
  EXPECT_EQ(answer.result, "");
}

TEST_F(NetworkManagerTest, HttpErrorKeepsStatusAndBodyAndWritesOneErrorLine) {
  Answer answer;
  auto r = request("/fail?secret=1", QNetworkAccessManager::PostOperation);
  ASSERT_TRUE(manager.asyncRequest(r, &receiver, recorder(&answer)));
  ASSERT_TRUE(testing::WaitFor([&] { return answer.calls > 0; }));
  EXPECT_NE(answer.error, 0);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.result, "ServerError");
  EXPECT_TRUE(kernel.log.Has("error", " request source:test, url:" + server.URL("/fail") +
                                          ", httpcode:500, detail:ServerError"));
}

TEST_F(NetworkManagerTest, TimeOutAnswersOnceWithFourAndNothingElse) {
  Answer slow, other;
  auto r = request("/slow", QNetworkAccessManager::GetOperation);
  internal::setRequestInterval(*r, 50);
  ASSERT_TRUE(manager.asyncRequest(r, &receiver, recorder(&slow)));
  ASSERT_TRUE(manager.asyncRequest(request("/json", QNetworkAccessManager::GetOperation), &receiver, recorder(&other)));
  ASSERT_TRUE(testing::WaitFor([&] { return slow.calls > 0 && other.calls > 0; }));
  release.Open();
  testing::Drain();
  EXPECT_EQ(slow.calls, 1);
  EXPECT_EQ(slow.error, QNetworkReply::TimeoutError);
  EXPECT_EQ(slow.status, 0);
  EXPECT_EQ(slow.result, "");
  EXPECT_TRUE(slow.body.isEmpty());
  // The other request was not ended by that time-out.
  EXPECT_EQ(other.calls, 1);
  EXPECT_EQ(other.error, 0);
  EXPECT_TRUE(kernel.log.Has("error", " request source:test, url:" + server.URL("/slow") + ", httpcode:0, detail:"));
}

TEST_F(NetworkManagerTest, DestroyedReceiverIsNeverCalledBack) {
  Answer answer;
  auto owner = std::make_unique<QObject>();
  ASSERT_TRUE(manager.asyncRequest(request("/slow", QNetworkAccessManager::GetOperation), owner.get(),
                                   recorder(&answer)));
  owner.reset();
  release.Open();
  // A later request on the same manager is answered: the dropped one has gone.
  Answer later;
  ASSERT_TRUE(manager.asyncRequest(request("/json", QNetworkAccessManager::GetOperation), &receiver, recorder(&later)));
  ASSERT_TRUE(testing::WaitFor([&] { return later.calls > 0; }));
  testing::Drain();
  EXPECT_EQ(answer.calls, 0);
}

TEST_F(NetworkManagerTest, RequestsThatCannotGoOutAreRefused) {
  Answer answer;
  auto unset = KNetworkRequestPtr::create(QStringLiteral("Probe"));
  unset->setUrl(QUrl(QString::fromStdString(server.URL("/json"))));
  EXPECT_FALSE(manager.asyncRequest(unset, &receiver, recorder(&answer)));
  EXPECT_FALSE(manager.asyncRequest(request("/json", QNetworkAccessManager::HeadOperation), &receiver,
                                    recorder(&answer)));
  EXPECT_FALSE(manager.asyncRequest(request("/json", QNetworkAccessManager::GetOperation), nullptr, recorder(&answer)));
  EXPECT_FALSE(manager.asyncRequest(KNetworkRequestPtr(), &receiver, recorder(&answer)));
  // An empty callback: the request is sent and dropped at once.
  EXPECT_FALSE(manager.asyncRequest(request("/json", QNetworkAccessManager::GetOperation), &receiver, {}));
  testing::Drain();
  EXPECT_EQ(answer.calls, 0);
}

TEST(KNetworkRequest, HeadersOfConstructionAndOperation) {
  testsupport::TempDir dir("tallylite-request-");
  testing::LoggingKernel kernel(QString::fromStdString(dir.path()),
                                {{"account", QVariantMap{{"authDebug", true}}}});
  KNetworkRequest request(QStringLiteral("Probe"));
  EXPECT_EQ(request.getInterval(), 15000);
  EXPECT_EQ(request.rawHeader("x-auth-debug"), "true");
  EXPECT_EQ(request.attribute(QNetworkRequest::CookieSaveControlAttribute).toInt(), QNetworkRequest::Manual);
  EXPECT_EQ(request.getOperationName(), "");
  request.setContentType(QStringLiteral("text"));
  request.setOperation(QNetworkAccessManager::PostOperation);
  EXPECT_EQ(request.rawHeader("Content-Type"), "application/json");
  EXPECT_EQ(request.getOperationName(), "POST");
  request.setOperation(QNetworkAccessManager::GetOperation);
  EXPECT_EQ(request.rawHeader("Content-Type"), "text");
  request.setBodyData(QVariantMap{{"b", 1}, {"a", QByteArray()}, {"id", Q_INT64_C(9007199254740993)}});
  EXPECT_EQ(request.getBodyData(), R"({"a":null,"b":1,"id":9007199254740993})");
  // The exchange code never shows in a log.
  request.setUrl(QUrl("https://h/pfx/api/v3/session/app_exchange/SECRET?x=1#f"));
  EXPECT_EQ(request.getUrlForLog().toString(), "https://h/pfx/api/v3/session/app_exchange");
}

}  // namespace
}  // namespace tallylite
