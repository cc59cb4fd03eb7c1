#include "tallylite/src/service/kdata_bridge_service.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <memory>
#include <mutex>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tallylite/src/accessbase/gatebase_testing.h"
#include "tallylite/src/controller/controller_testing.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/service/kauthorization_service.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

// FakeTaskContext is the context of one call from another process.
class FakeTaskContext : public ITaskContext {
 public:
  explicit FakeTaskContext(QVariantMap params) : params_(std::move(params)) {}
  bool isSuspend() const override { return suspended; }
  bool suspend() override {
    suspended = true;
    return true;
  }
  bool resume() override {
    ++resumed;
    return true;
  }
  bool cancel() override { return false; }
  const QVariantMap& getParams() const override { return params_; }
  void addResult(const QString& key, const QVariant& value) override { results.insert(key, value); }
  const QVariantMap& getResult() const override { return results; }

  bool suspended = false;
  int resumed = 0;
  QVariantMap results;

 private:
  QVariantMap params_;
};

class DataBridgeTest : public ::testing::Test {
 protected:
  DataBridgeTest() {
    server.srv().Post("/passport/secure/api/grant_authorize_code", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        bodies.push_back(req.body);
      }
      res.set_content(reply, "application/json");
    });
    server.Start();
    Restart();
  }
  ~DataBridgeTest() override {
    kernel.reset();
    server.Stop();
  }
  // Restart makes the kernel again, its controllers on manager (null: its own); what the start-up
  // renewal started on manager is left out.
  void Restart(testing::RecordingManager* manager = nullptr) {
    kernel.reset();
    kernel = std::make_unique<testing::LoggingKernel>(
        QString::fromStdString(dir.path()),
        QVariantMap{{"network", QVariantMap{{"domain", QVariantMap{{"account", QString::fromStdString(server.URL(""))}}}}},
                    {"app", QVariantMap{{"productName", "prod"}}}},
        KAccountKernelOptions{.controllerManager = manager, .gateBase = &device.manager()});
    if (manager != nullptr) manager->starts.clear();
  }
  // call runs a task of the data bridge as another process's call does.
  bool call(const char* group, QSharedPointer<FakeTaskContext> context) {
    return kernel->kernel()->getTaskService()->callTask(group, "KDataBridgeService",
                                                        context.staticCast<ITaskContext>().toWeakRef());
  }
  size_t infoLines(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : kernel->log.Lines()) n += line.rfind("info ", 0) == 0 && line.find(text) != std::string::npos;
    return n;
  }
  QJsonObject lastBody() {
    std::lock_guard lock(mu);
    return QJsonDocument::fromJson(QByteArray::fromStdString(bodies.back())).object();
  }

  testsupport::TempDir dir{"tallylite-bridge-"};
  testing::ScopedFakeDeviceLibrary device;
  LocalServer server;
  std::string reply = R"({"result":"ok","data":{"authorization_code":"X"}})";
  std::mutex mu;
  std::vector<std::string> bodies;
  std::unique_ptr<testing::LoggingKernel> kernel;
};

TEST_F(DataBridgeTest, BothTasksAreRegistered) {
  ITaskService* tasks = kernel->kernel()->getTaskService();
  EXPECT_EQ(tasks->getTaskList("grantAuthorizeCode"), QStringList{"KDataBridgeService"});
  EXPECT_EQ(tasks->getTaskList("getAuthorizedUserInfo"), QStringList{"KDataBridgeService"});
}

TEST_F(DataBridgeTest, CodeOnlyForThisProcesssUser) {
  auto context = QSharedPointer<FakeTaskContext>::create(QVariantMap{{"userId", "8"}});
  EXPECT_FALSE(call("grantAuthorizeCode", context));  // nobody signed in
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  EXPECT_FALSE(call("grantAuthorizeCode", context));
  EXPECT_EQ(infoLines("login userId not match! quick login userid:8, current userid:7"), 1u);
  auto empty = QSharedPointer<FakeTaskContext>::create(QVariantMap{});
  EXPECT_FALSE(call("grantAuthorizeCode", empty));
  EXPECT_EQ(infoLines("login userId not match! quick login userid:, current userid:7"), 1u);
  EXPECT_TRUE(context->results.isEmpty());
  EXPECT_FALSE(context->suspended);
  std::lock_guard lock(mu);
  EXPECT_TRUE(bodies.empty());
}

TEST_F(DataBridgeTest, CodeTaskSuspendsAndAnswersWithTheVerifier) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  struct Case {
    const char* name;
    QVariantMap params;
    std::string reply;
    const char* persistent;
    bool success;
  };
  const Case cases[] = {
      {"no keepOnline", {{"userId", "7"}}, R"({"result":"ok","data":{"authorization_code":"X"}})", "session", true},
      {"keepOnline", {{"userId", "7"}, {"keepOnline", true}}, R"({"result":"ok","data":{"authorization_code":"X"}})",
       "persistent", true},
      {"grant refused", {{"userId", "7"}}, R"({"result":"fail"})", "session", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    auto context = QSharedPointer<FakeTaskContext>::create(c.params);
    ASSERT_TRUE(call("grantAuthorizeCode", context));
    EXPECT_TRUE(context->suspended);
    ASSERT_TRUE(testing::WaitFor([&] { return context->resumed > 0; }));
    EXPECT_EQ(context->resumed, 1);
    EXPECT_EQ(context->results.value("bResult").toBool(), c.success);
    EXPECT_EQ(context->results.value("authCode").toString(), c.success ? "X" : "");
    const QString verifier = context->results.value("codeVerifier").toString();
    const QJsonObject body = lastBody();
    EXPECT_EQ(body.value("mode").toString(), "duplicate");
    EXPECT_EQ(body.value("persistent").toString(), c.persistent);
    EXPECT_EQ(body.value("code_challenge").toString().toLatin1(),
              QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  }
}

TEST_F(DataBridgeTest, ADroppedContextIsLeftAlone) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  auto context = QSharedPointer<FakeTaskContext>::create(QVariantMap{{"userId", "7"}});
  ASSERT_TRUE(call("grantAuthorizeCode", context));
  context.reset();
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard lock(mu);
    return !bodies.empty();
  }));
  testing::Drain();
}

TEST_F(DataBridgeTest, UserInfoTask) {
  auto* manager = new testing::RecordingManager({}, "ok", /*answerAll=*/true);
  Restart(manager);
  auto context = QSharedPointer<FakeTaskContext>::create(QVariantMap{});
  // Nobody signed in.
  const size_t startup = infoLines(" not logined");
  EXPECT_FALSE(call("getAuthorizedUserInfo", context));
  EXPECT_EQ(infoLines(" not logined"), startup + 1);

  // Signed in for the session only: the product, and that it is no automatic sign-in.
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7", {}, /*session=*/true));
  EXPECT_FALSE(call("getAuthorizedUserInfo", context));
  EXPECT_EQ(context->results, (QVariantMap{{"productName", "prod"}, {"autoLogin", false}}));
  EXPECT_EQ(infoLines(" not auto login"), 1u);

  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  auto international = QSharedPointer<FakeTaskContext>::create(QVariantMap{{"international", true}});
  EXPECT_FALSE(call("getAuthorizedUserInfo", international));
  EXPECT_TRUE(international->results.isEmpty());
  EXPECT_EQ(infoLines(" International version does not match"), 1u);
  EXPECT_TRUE(manager->starts.empty());

  auto* account = kernel->kernel()->getDataManager()->getCurrentAccount();
  account->updateUserInfo({{"userid", "7"}, {"nickname", "Ann"}, {"pic", "p.png"}, {"companyid", "C1"}});
  account->updateCompanyInfo({{"name", "Corp"}});
  account->updateAccountListInfo({QVariantMap{{"userid", "7"}, {"company_logo", "logo.png"}}}, 5);
  auto asked = QSharedPointer<FakeTaskContext>::create(QVariantMap{{"international", false}});
  ASSERT_TRUE(call("getAuthorizedUserInfo", asked));
  ASSERT_EQ(manager->starts.size(), 1u);
  EXPECT_EQ(manager->starts[0].type, UpdateAccountInfoControl);
  EXPECT_EQ(manager->starts[0].params.value("updateAccountInfoOption"), QVariant(14));
  EXPECT_EQ(asked->resumed, 1);
  EXPECT_EQ(asked->results, (QVariantMap{{"bResult", true},
                                         {"autoLogin", true},
                                         {"userId", "7"},
                                         {"nickName", "Ann"},
                                         {"pic", "p.png"},
                                         {"companyId", "C1"},
                                         {"companyName", "Corp"},
                                         {"companyLogo", "logo.png"},
                                         {"productName", "prod"}}));
  // A user not in the account list: no logo, the rest filled.
  account->updateAccountListInfo({}, 5);
  auto again = QSharedPointer<FakeTaskContext>::create(QVariantMap{});
  ASSERT_TRUE(call("getAuthorizedUserInfo", again));
  EXPECT_EQ(again->results.value("companyLogo").toString(), "");
  EXPECT_EQ(again->results.value("nickName").toString(), "Ann");
}

TEST_F(DataBridgeTest, UserInfoTaskWhoseRefreshDoesNotStartIsAnsweredAtOnce) {
  // A manager whose update controller refuses every start.
  auto* manager = new testing::RecordingManager({{FillRequired, QMetaType::QString, "absent"}});
  Restart(manager);
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  auto context = QSharedPointer<FakeTaskContext>::create(QVariantMap{});
  EXPECT_FALSE(call("getAuthorizedUserInfo", context));
  EXPECT_FALSE(context->suspended);
  EXPECT_EQ(context->resumed, 0);
  EXPECT_EQ(infoLines(" update account info fail"), 1u);
}

}  // namespace
}  // namespace tallylite
