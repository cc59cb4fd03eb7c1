// The framework object as a host sees it: libemberframework.so opened at run time, with the tests'
// own account library as app.prebuildsPath.
#include "emberframework/core/ember_framework.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emberframework/log/bridge_log_testing.h"
#include "emberframework/testing/framework_host.h"
#include "emberframework/testing/test_account_library.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace emberframeworkspace {
namespace {

using testing::FrameworkHost;
using testing::RecordingCallback;
using testing::TestAccountLibrary;
using testing::TextSink;

class EmberFrameworkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that failed half-way leaves no application for the next.
    (void)host_->uninit();
  }

  // Valid init parameters, with app members replaced, added or (an empty value) left out: each
  // override is {member, its JSON value}.
  std::string Params(const std::vector<std::pair<std::string, std::string>>& overrides = {}) const {
    std::map<std::string, std::string> app{{"appName", "\"embertest\""},
                                           {"productName", "\"Ember\""},
                                           {"version", "\"1.0\""},
                                           {"localStoragePath", "\"" + dir_.path() + "\""},
                                           {"prebuildsPath", "\"" + testing::testAccountLibraryDir() + "\""}};
    for (const auto& [key, value] : overrides) {
      if (value.empty()) {
        app.erase(key);
      } else {
        app[key] = value;
      }
    }
    std::string members;
    for (const auto& [key, value] : app) members += (members.empty() ? "\"" : ",\"") + key + "\":" + value;
    return R"({"app":{)" + members + "}}";
  }

  // The run-log records of an application, from its files under the test's data folder.
  std::vector<bridgelog::testing::RunLogRecord> Records(const std::string& app = "embertest") const {
    return bridgelog::testing::readRunLog(bridgelog::testing::runLogFolder(dir_.path() + "/data", app));
  }
  // The data texts of the records of module, each prefixed with its level.
  std::vector<std::string> Lines(const std::string& module, const std::string& app = "embertest") const {
    std::vector<std::string> lines;
    for (const auto& record : Records(app)) {
      if (record.module == module) lines.push_back(record.level + " " + record.data);
    }
    return lines;
  }

  std::string Call(const char* method, const char* params = "{}") {
    TextSink sink;
    EXPECT_TRUE(host_->call(method, params, &sink)) << method;
    EXPECT_EQ(sink.calls, 1);
    return sink.text;
  }

  testsupport::TempDir dir_{"ember-framework-"};
  testsupport::ScopedEnv home_{"HOME", dir_.path().c_str()};
  testsupport::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() + "/data").c_str()};
  TestAccountLibrary account_;
  FrameworkHost host_;
};

TEST_F(EmberFrameworkTest, ExportsOneObject) {
  auto create = reinterpret_cast<CreateElectronFrameworkObjectFunc>(
      ::dlsym(host_.handle(), kCreateElectronFrameworkObjectName));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(), host_.get());
  EXPECT_EQ(create(), create());
}

TEST_F(EmberFrameworkTest, RefusesEverythingBeforeInit) {
  TextSink sink;
  RecordingCallback callback;
  EXPECT_FALSE(host_->call("account.logout", "{}", &sink));
  EXPECT_EQ(sink.calls, 0);
  EXPECT_FALSE(host_->asynCall("account.logout", "{}", &callback));
  EXPECT_EQ(host_->addListener("account.cookieUpdated", &callback), 0u);
  EXPECT_FALSE(host_->registerCallbackFunc("accountInfoCollectTask", &callback));
  host_->removeListener(1);
  EXPECT_FALSE(host_->uninit());
  EXPECT_FALSE(host_->init(nullptr));
  EXPECT_TRUE(callback.Texts().empty());
}

TEST_F(EmberFrameworkTest, InitLoadsTheAccountLibraryWithTheWholeMapAndTheLogProxy) {
  ASSERT_TRUE(host_->init(Params({{"international", "true"}}).c_str()));
  const std::string state = account_.State();
  EXPECT_NE(state.find(R"("initCalls":1)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("initInterfaceCalls":1)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("logProxy":true)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("international":true)"), std::string::npos) << state;

  // A second init answers at once: no second application, no second account library init.
  EXPECT_TRUE(host_->init(Params().c_str()));
  EXPECT_NE(account_.State().find(R"("initCalls":1)"), std::string::npos);

  EXPECT_TRUE(host_->uninit());
  const std::string after = account_.State();
  EXPECT_NE(after.find(R"("uninitCalls":1)"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("uninitInterfaceCalls":1)"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("kernel":false)"), std::string::npos) << after;
  EXPECT_FALSE(host_->uninit());
}

struct ParamsCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> overrides;
  bool ok;
};

class InitParamsTest : public EmberFrameworkTest, public ::testing::WithParamInterface<ParamsCase> {};

TEST_P(InitParamsTest, ChecksTheRequiredAppMembers) {
  std::string params = Params(GetParam().overrides);
  EXPECT_EQ(host_->init(params.c_str()), GetParam().ok) << params;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitParamsTest,
    ::testing::Values(ParamsCase{"valid", {}, true},
                      // Only a text must not be empty: a number passes.
                      ParamsCase{"numericVersion", {{"version", "2"}}, true},
                      ParamsCase{"nullProductName", {{"productName", "null"}}, true},
                      ParamsCase{"emptyVersion", {{"version", R"("")"}}, false},
                      ParamsCase{"emptyAppName", {{"appName", R"("")"}}, false},
                      ParamsCase{"noLocalStoragePath", {{"localStoragePath", ""}}, false},
                      // The account library is looked for at the root without a folder.
                      ParamsCase{"noPrebuildsPath", {{"prebuildsPath", ""}}, false},
                      ParamsCase{"accountInitFails", {{"testAccount", R"("initFails")"}}, false}),
    [](const ::testing::TestParamInfo<ParamsCase>& info) { return std::string(info.param.name); });

TEST_F(EmberFrameworkTest, AFailedInitStaysFailedUntilUninitThenStartsAfresh) {
  EXPECT_FALSE(host_->init("{}"));
  // The application runs on with what it made, and answers the same.
  EXPECT_FALSE(host_->init(Params().c_str()));
  TextSink sink;
  EXPECT_FALSE(host_->call("x", "{}", &sink));  // no dispatcher was made
  EXPECT_TRUE(host_->uninit());

  ASSERT_TRUE(host_->init(Params().c_str()));
  EXPECT_EQ(Call("x"), R"({"msg":"Wrong number of arguments","result":"fail"})");
}

TEST_F(EmberFrameworkTest, AFailedAccountLibraryInitIsUndoneByUninit) {
  EXPECT_FALSE(host_->init(Params({{"testAccount", R"("initFails")"}}).c_str()));
  EXPECT_TRUE(host_->uninit());
  const std::string state = account_.State();
  EXPECT_NE(state.find(R"("uninitCalls":1)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("uninitInterfaceCalls":1)"), std::string::npos) << state;
}

TEST_F(EmberFrameworkTest, SynchronousCallsAnswerIntoTheSink) {
  ASSERT_TRUE(host_->init(Params().c_str()));
  EXPECT_EQ(Call("x"), R"({"msg":"Wrong number of arguments","result":"fail"})");
  EXPECT_EQ(Call("nope.m"), R"({"msg":"nope not found","result":"fail"})");
  EXPECT_EQ(Call("account.logout"), R"({"msg":"method:logout not support thread safe","result":"fail"})");
  EXPECT_EQ(Call("account.zzz.logout", "not json"), R"({"msg":"method:zzz not support thread safe","result":"fail"})");
  EXPECT_EQ(Call(nullptr, nullptr), R"({"msg":"Wrong number of arguments","result":"fail"})");
  // A null sink: the call runs and answers true.
  EXPECT_TRUE(host_->call("account.logout", "{}", nullptr));
}

TEST_F(EmberFrameworkTest, AsynchronousFailuresComeOnceOnTheApplicationThread) {
  ASSERT_TRUE(host_->init(Params().c_str()));
  RecordingCallback answers;
  EXPECT_TRUE(host_->asynCall("account.zzz", "{}", &answers));
  EXPECT_TRUE(host_->asynCall("nope.m", "{}", &answers));
  ASSERT_TRUE(answers.WaitFor(2));
  // Both came in the order asked; a duplicate would have been queued behind them.
  RecordingCallback last;
  EXPECT_TRUE(host_->asynCall("x", "{}", &last));
  ASSERT_TRUE(last.WaitFor(1));
  EXPECT_EQ(answers.Texts(), (std::vector<std::string>{R"({"msg":"method:zzz asynCall failed","result":"fail"})",
                                                       R"({"msg":"nope not found","result":"fail"})"}));
  const std::thread::id app = answers.Threads().at(0);
  EXPECT_NE(app, std::this_thread::get_id());
  EXPECT_EQ(answers.Threads().at(1), app);
  EXPECT_EQ(last.Threads().at(0), app);
}

struct ListenerCase {
  const char* name;
  bool accepted;
};

TEST_F(EmberFrameworkTest, ListenersAreAddedForAccountEventsOnly) {
  ASSERT_TRUE(host_->init(Params().c_str()));
  RecordingCallback callback;
  const ListenerCase cases[] = {
      {"account.cookieUpdated", true},   {"account.initFinished", true},
      {"account.cookieUpdated.more", true}, {"Account.cookieUpdated", false},
      {"account", false},                {"account.nope", false},
      {"network.cookieUpdated", false},  {"account.collectInfoChanged", false},
      {"", false},
  };
  for (const ListenerCase& c : cases) {
    const std::uint64_t id = host_->addListener(c.name, &callback);
    EXPECT_EQ(id != 0, c.accepted) << c.name;
    host_->removeListener(id);
  }
}

TEST_F(EmberFrameworkTest, EveryListenerGetsEachEventUntilRemoved) {
  ASSERT_TRUE(host_->init(Params().c_str()));
  RecordingCallback first, second, witness;
  const std::uint64_t a = host_->addListener("account.cookieUpdated", &first);
  const std::uint64_t b = host_->addListener("account.cookieUpdated.ignored", &second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);

  // Emitted on this thread, delivered on the application thread.
  ASSERT_TRUE(account_.Emit("cookieUpdated"));
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(first.Texts(), std::vector<std::string>{"{}"});
  EXPECT_NE(first.Threads().at(0), std::this_thread::get_id());

  host_->removeListener(a);
  host_->removeListener(a);  // a second time: nothing
  const std::uint64_t w = host_->addListener("account.cookieUpdated", &witness);
  ASSERT_TRUE(account_.Emit("cookieUpdated"));
  // The witness was connected last: when it has the event, every earlier listener had its turn.
  ASSERT_TRUE(witness.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(2));
  EXPECT_EQ(first.Texts().size(), 1u);
  host_->removeListener(b);
  host_->removeListener(w);
}

// A callback that holds its delivery until released, and tells when it has begun.
class HoldingCallback : public IElectronCallback {
 public:
  void callback(const char*) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    order_.push_back("delivered");
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kWaitBound, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Note(const char* what) {
    std::lock_guard lock(mu_);
    order_.push_back(what);
    cv_.notify_all();
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
  std::vector<std::string> order_;
};

TEST_F(EmberFrameworkTest, RemoveListenerWaitsForADeliveryUnderWay) {
  ASSERT_TRUE(host_->init(Params().c_str()));
  HoldingCallback holding;
  const std::uint64_t id = host_->addListener("account.userInfoChanged", &holding);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(account_.Emit("userInfoChanged"));
  ASSERT_TRUE(holding.WaitEntered());

  // The remover releases the delivery and removes at once: a removal that did not wait would be
  // done before the delivery, woken only now, has ended.
  std::thread remover([&] {
    holding.Release();
    host_->removeListener(id);
    holding.Note("removed");
  });
  remover.join();
  EXPECT_EQ(holding.Order(), (std::vector<std::string>{"delivered", "removed"}));

  // And nothing starts afterwards.
  RecordingCallback witness;
  const std::uint64_t w = host_->addListener("account.userInfoChanged", &witness);
  ASSERT_TRUE(account_.Emit("userInfoChanged"));
  ASSERT_TRUE(witness.WaitFor(1));
  EXPECT_EQ(holding.Order().size(), 2u);
  host_->removeListener(w);
}

// A listener that removes itself while it is being called.
class SelfRemovingCallback : public IElectronCallback {
 public:
  void callback(const char*) override {
    framework->removeListener(id);
    ++calls;
  }
  IElectronFramework* framework = nullptr;
  std::uint64_t id = 0;
  std::atomic<int> calls{0};
};

TEST_F(EmberFrameworkTest, AListenerMayRemoveItself) {
  ASSERT_TRUE(host_->init(Params().c_str()));
  SelfRemovingCallback self;
  self.framework = host_.get();
  self.id = host_->addListener("account.authInfoChanged", &self);
  ASSERT_NE(self.id, 0u);
  RecordingCallback witness;
  const std::uint64_t w = host_->addListener("account.authInfoChanged", &witness);
  ASSERT_TRUE(account_.Emit("authInfoChanged"));
  ASSERT_TRUE(account_.Emit("authInfoChanged"));
  ASSERT_TRUE(witness.WaitFor(2));
  EXPECT_EQ(self.calls.load(), 1);
  host_->removeListener(w);
}

TEST_F(EmberFrameworkTest, UninitThenInitStartsAFreshApplication) {
  ASSERT_TRUE(host_->init(Params().c_str()));
  RecordingCallback before;
  EXPECT_TRUE(host_->asynCall("x", "{}", &before));
  ASSERT_TRUE(before.WaitFor(1));
  RecordingCallback listener;
  ASSERT_NE(host_->addListener("account.cookieUpdated", &listener), 0u);
  ASSERT_TRUE(host_->uninit());
  // The listeners went with the application.
  EXPECT_FALSE(account_.Emit("cookieUpdated"));

  ASSERT_TRUE(host_->init(Params().c_str()));
  RecordingCallback after;
  EXPECT_TRUE(host_->asynCall("x", "{}", &after));
  ASSERT_TRUE(after.WaitFor(1));
  EXPECT_NE(account_.State().find(R"("initInterfaceCalls":2)"), std::string::npos) << account_.State();
  RecordingCallback witness;
  ASSERT_NE(host_->addListener("account.cookieUpdated", &witness), 0u);
  ASSERT_TRUE(account_.Emit("cookieUpdated"));
  ASSERT_TRUE(witness.WaitFor(1));
  EXPECT_TRUE(listener.Texts().empty());
}

TEST_F(EmberFrameworkTest, TheParameterCheckWritesWhatIsMissing) {
  EXPECT_FALSE(host_->init("{}"));
  ASSERT_TRUE(host_->uninit());
  // Without an application name the run log is the default application's.
  EXPECT_EQ(Lines("emberframework", "electronApp"),
            std::vector<std::string>{"Error checkParamsValid init param lack appName key"});

  EXPECT_FALSE(host_->init(Params({{"version", R"("")"}}).c_str()));
  ASSERT_TRUE(host_->uninit());
  EXPECT_EQ(Lines("emberframework"), std::vector<std::string>{"Error checkParamsValid init param key version is empty"});
  EXPECT_TRUE(Lines("tallylite").empty());  // the account library was never loaded
}

TEST_F(EmberFrameworkTest, RecordsCallsWithTheirCredentialsMasked) {
  ASSERT_TRUE(host_->init(Params().c_str()));
  EXPECT_EQ(Call("account.logout", R"({"password":"hunter2","user":"u"})"),
            R"({"msg":"method:logout not support thread safe","result":"fail"})");
  // Without a sink, and for the signature of a token, nothing is written.
  EXPECT_TRUE(host_->call("account.queryWebviewCookies", R"({"url":"x"})", nullptr));
  Call("account.signPopToken", R"({"method":"GET","uri":"/u","cv":"C"})");
  RecordingCallback listener;
  const std::uint64_t id = host_->addListener("account.cookieUpdated", &listener);
  host_->removeListener(id);
  // The answer's record follows the answer, on the application thread: this is the last call.
  RecordingCallback answer;
  EXPECT_TRUE(host_->asynCall("account.zzz", R"({"code":"AUTH","keepOnline":true})", &answer));
  ASSERT_TRUE(answer.WaitFor(1));
  ASSERT_TRUE(host_->uninit());  // the answer's own record is written before uninit runs

  EXPECT_EQ(Lines("emberframework"),
            (std::vector<std::string>{
                "Info init init account success",
                R"(Info call call method:account.logout, params:{"password":"******","user":"u"}, )"
                R"(result:{"msg":"method:logout not support thread safe","result":"fail"})",
                "Info addListener addListener, eventName:account.cookieUpdated",
                R"(Info asynCall asynCall method:account.zzz, params:{"code":"******","keepOnline":true})",
                R"(Info operator() asynCall result:{"msg":"method:zzz asynCall failed","result":"fail"})",
            }));
  // The account library writes through the same proxy, under its own module name.
  EXPECT_EQ(Lines("tallylite"), std::vector<std::string>{"Info test account library init"});
}

TEST_F(EmberFrameworkTest, ARunAfterUninitWritesItsRecordsAgain) {
  ASSERT_TRUE(host_->init(Params().c_str()));
  ASSERT_TRUE(host_->uninit());
  ASSERT_TRUE(host_->init(Params({{"appName", R"("embersecond")"}}).c_str()));
  Call("x");
  ASSERT_TRUE(host_->uninit());
  EXPECT_EQ(Lines("emberframework", "embersecond"),
            (std::vector<std::string>{"Info init init account success",
                                      R"(Info call call method:x, params:{}, result:{"msg":"Wrong number of arguments","result":"fail"})"}));
}

}  // namespace
}  // namespace emberframeworkspace
