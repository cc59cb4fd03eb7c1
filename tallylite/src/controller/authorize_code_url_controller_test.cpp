#include "tallylite/src/controller/authorize_code_url_controller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tallylite/src/accessbase/gatebase_testing.h"
#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/service/kauthorization_service.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

// The account service: the target area's sign-in host, and authorize codes.
class UrlControllerTest : public ::testing::Test {
 protected:
  UrlControllerTest() {
    server.srv().Get("/api/authorization/get_dst_sso_url", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      targets.push_back(req.get_param_value("dst_url"));
      paramCount = req.params.size();
      res.status = areaStatus;
      res.set_content(areaReply, "application/json");
    });
    server.srv().Post("/passport/secure/api/grant_authorize_code", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"result":"ok","data":{"authorization_code":"X"}})", "application/json");
    });
    server.Start();
    kernel = std::make_unique<testing::LoggingKernel>(
        QString::fromStdString(dir.path()),
        QVariantMap{{"network", QVariantMap{{"domain", QVariantMap{{"account", QString::fromStdString(server.URL(""))}}}}}},
        KAccountKernelOptions{.gateBase = &device.manager()});
  }
  ~UrlControllerTest() override {
    kernel.reset();
    server.Stop();
  }
  // Run starts the controller with params through the kernel's manager and waits for its answer.
  QVariantMap Run(QVariantMap params, bool* started = nullptr) {
    QVariantMap answer;
    int calls = 0;
    params.insert("callbackTask", QVariant::fromValue(CallbackFunction([&](const QVariantMap& result) {
                    ++calls;
                    answer = result;
                  })));
    const bool ok = getAccountControllerMgr()->start(GetUrlWithAuthorizeCodeControl, params);
    if (started != nullptr) *started = ok;
    EXPECT_TRUE(testing::WaitFor([&] { return calls > 0; }));
    testing::Drain();
    EXPECT_EQ(calls, 1);
    return answer;
  }
  std::string lastTarget() {
    std::lock_guard lock(mu);
    return targets.empty() ? "" : targets.back();
  }

  testsupport::TempDir dir{"tallylite-url-controller-"};
  testing::ScopedFakeDeviceLibrary device;
  LocalServer server;
  std::mutex mu;
  std::vector<std::string> targets;
  size_t paramCount = 0;
  int areaStatus = 200;
  std::string areaReply = R"({"dst_sso_url":"https://area.test/"})";
  std::unique_ptr<testing::LoggingKernel> kernel;
};

TEST_F(UrlControllerTest, MissingUrlFirstThenTheSignIn) {
  bool started = true;
  EXPECT_EQ(Run({}, &started), (QVariantMap{{"result", "invalidParams"}, {"msg", "invalidParams"}}));
  EXPECT_FALSE(started);
  EXPECT_EQ(Run({{"url", "https://docs.test/"}}, &started),
            (QVariantMap{{"result", "userNotLogined"}, {"msg", "userNotLogined"}}));
  EXPECT_FALSE(started);
  EXPECT_TRUE(targets.empty());
}

TEST_F(UrlControllerTest, SignInAddressOnTheTargetsAreaHost) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  struct Case {
    std::string area;
    QString base;  // of the check-in address
  };
  const Case cases[] = {{R"({"dst_sso_url":"https://area.test/"})", "https://area.test"},
                        {R"({"dst_sso_url":"https://area.test/x//"})", "https://area.test/x/"}};
  const QString target = "https://docs.test/a?b=1&c=/d";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area);
    areaReply = c.area;
    bool started = false;
    const QVariantMap answer = Run({{"url", target}, {"source", "apiCall"}}, &started);
    EXPECT_TRUE(started);
    EXPECT_EQ(answer.value("result").toString(), "ok");
    EXPECT_TRUE(answer.value("url").toString().startsWith(c.base + "/passport/checkin?code=X&cb=https%3A%2F%2Fdocs.test%2Fa%3Fb%3D1%26c%3D%2Fd&uid=7&codeverifier="))
        << answer.value("url").toString().toStdString();
    // "?", "&", "=" and "/" of the target stay inside the one dst_url value.
    EXPECT_EQ(lastTarget(), target.toStdString());
    EXPECT_EQ(paramCount, 1u);
  }
}

TEST_F(UrlControllerTest, AreaFailuresAnswerWithTheServicesWords) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  struct Case {
    int status;
    std::string reply;
    QVariantMap answer;
  };
  const Case cases[] = {
      {500, R"({"x":1})", {{"result", "resopnse empty"}, {"msg", "resopnse empty"}, {"code", 500}}},
      {200, R"({"result":"ok","msg":"m"})", {{"result", "ok"}, {"msg", "m"}, {"code", 200}}},
      {200, R"({"result":"Bad","msg":"m","dst_sso_url":"http://[bad"})", {{"result", "Bad"}, {"msg", "m"}, {"code", 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    areaStatus = c.status;
    areaReply = c.reply;
    EXPECT_EQ(Run({{"url", "https://docs.test/"}}), c.answer);
  }
  EXPECT_TRUE(kernel->log.Has("info", " get dst url error"));
  EXPECT_TRUE(kernel->log.Has("info", " get dst url is invalid, url:http://[bad"));
}

TEST_F(UrlControllerTest, ClearCacheEmptiesOneUsersRecords) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  KAccountControllerManager* manager = getAccountControllerMgr();
  EXPECT_FALSE(manager->start(ClearCacheControl, {{"userId", ""}}));
  EXPECT_TRUE(kernel->log.Has("warning", " param=userId is empty"));
  // A user the library did not hold yet.
  EXPECT_TRUE(manager->start(ClearCacheControl, {{"userId", "8"}}));
  KAccountData* other = kernel->kernel()->getDataManager()->getAccountByUserId("8");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->getAuthInfo().qvoSid.isEmpty());
  // The current user is signed in no longer.
  ASSERT_TRUE(kernel->kernel()->getAccount()->isLoggedIn());
  EXPECT_TRUE(manager->start(ClearCacheControl, {{"userId", "7"}}));
  EXPECT_TRUE(kernel->log.Has("info", " clear cache userid:7"));
  EXPECT_FALSE(kernel->kernel()->getAccount()->isLoggedIn());
  EXPECT_TRUE(kernel->kernel()->getAccount()->getAuthInfo().qvoSid.isEmpty());
}

}  // namespace
}  // namespace tallylite
