#include "qvoframework/ember_framework_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvoframework/ember_framework.h"
#include "qvoframework/kelectron_callback.h"
#include "tallylite/common/klibrary/klibrary.h"

namespace emberframeworkspace {
namespace {

TEST(KElectronCallResult, KeepsACopyUpToTheFirstZeroByte) {
  struct Case {
    const char* name;
    const char* data;
    std::size_t length;
    const char* want;  // null: the sink holds nothing
  };
  const Case cases[] = {
      {"whole text", "abc", 3, "abc"},
      {"shorter length cuts", "abcdef", 3, "abc"},
      {"stops at a zero byte", "ab\0cd", 5, "ab"},
      {"null data", nullptr, 4, nullptr},
      {"zero length", "abc", 0, nullptr},
  };
  for (const Case& c : cases) {
    KElectronCallResult sink;
    sink.setResult(c.data, c.length);
    if (c.want == nullptr) {
      EXPECT_EQ(sink.result(), nullptr) << c.name;
    } else {
      ASSERT_NE(sink.result(), nullptr) << c.name;
      EXPECT_STREQ(sink.result(), c.want) << c.name;
    }
  }
}

TEST(KElectronCallResult, ANewTextReplacesTheOldAndAnEmptyOneKeepsIt) {
  KElectronCallResult sink;
  sink.setResult("a longer first answer", 21);
  sink.setResult("x", 1);
  EXPECT_STREQ(sink.result(), "x");
  sink.setResult(nullptr, 0);
  sink.setResult("", 0);
  EXPECT_STREQ(sink.result(), "x");
}

// A framework object whose answers the test sets; it calls callbacks from threads of its own.
class FakeFramework : public IElectronFramework {
 public:
  bool init(const char*) override { return true; }
  bool uninit() override {
    ++uninits;
    return true;
  }
  bool call(const char* method, const char* params, IKElectronCallResult* result) override {
    lastMethod = method;
    lastParams = params;
    if (!answer.empty() && result != nullptr) result->setResult(answer.data(), answer.size());
    return true;
  }
  bool asynCall(const char*, const char*, IElectronCallback* callback) override {
    if (!acceptAsyn) return false;
    asynCallbacks.push_back(callback);
    return true;
  }
  std::uint64_t addListener(const char*, IElectronCallback* callback) override {
    if (listenerId != 0) listeners[listenerId] = callback;
    return listenerId;
  }
  void removeListener(std::uint64_t id) override {
    removed.push_back(id);
    // The add-on deletes the callback object only after this returned: it is still alive here.
    auto found = listeners.find(id);
    if (found != listeners.end()) found->second->callback("last");
    listeners.erase(id);
  }
  bool registerCallbackFunc(const char*, IElectronCallback* callback) override {
    if (!acceptCallbackFunc) return false;
    callbackFuncs.push_back(callback);
    return true;
  }

  std::string answer;
  std::string lastMethod, lastParams;
  bool acceptAsyn = true;
  bool acceptCallbackFunc = true;
  std::uint64_t listenerId = 0;
  int uninits = 0;
  std::vector<IElectronCallback*> asynCallbacks;
  std::map<std::uint64_t, IElectronCallback*> listeners;
  std::vector<std::uint64_t> removed;
  std::vector<IElectronCallback*> callbackFuncs;
};

struct Delivered {
  std::vector<std::string> texts;
  std::vector<std::function<void()>> releases;
  KElectronCallback::Delivery delivery() {
    return [this](std::string text, std::function<void()> release) {
      texts.push_back(std::move(text));
      releases.push_back(std::move(release));
    };
  }
};

TEST(EmberFrameworkObject, WithoutAFrameworkNothingIsForwarded) {
  EmberFrameworkObject object;
  Delivered delivered;
  std::string output = "stale";
  EXPECT_FALSE(object.call("account.x", "{}", output));
  EXPECT_EQ(output, "");
  EXPECT_FALSE(object.asynCall("account.x", "{}", delivered.delivery()));
  EXPECT_EQ(object.addListener("account.cookieUpdated", delivered.delivery()), 0u);
  EXPECT_FALSE(object.registerCallbackFunc("f", delivered.delivery()));
  object.removeListener(5);
  EXPECT_FALSE(object.uninit());
  EXPECT_TRUE(delivered.texts.empty());
}

TEST(EmberFrameworkObject, CallHandsBackTheSinksTextOrNothing) {
  FakeFramework fake;
  EmberFrameworkObject object;
  object.setFrameworkForTesting(&fake);
  std::string output;
  fake.answer = R"({"msg":"","result":"ok"})";
  EXPECT_TRUE(object.call("utils.a", R"({"k":1})", output));
  EXPECT_EQ(output, fake.answer);
  EXPECT_EQ(fake.lastMethod, "utils.a");
  EXPECT_EQ(fake.lastParams, R"({"k":1})");
  fake.answer.clear();
  EXPECT_TRUE(object.call("utils.b", "{}", output));
  EXPECT_EQ(output, "");
}

// The one-shot object of an answer: delivered once from the answering thread, deleted by its
// release (the leak checker sees one that is not, the address checker one deleted twice).
TEST(EmberFrameworkObject, AnAnswerIsDeliveredOnceAndItsCallbackGoesWithTheRelease) {
  FakeFramework fake;
  EmberFrameworkObject object;
  object.setFrameworkForTesting(&fake);
  Delivered delivered;
  ASSERT_TRUE(object.asynCall("account.x", "{}", delivered.delivery()));
  ASSERT_EQ(fake.asynCallbacks.size(), 1u);
  IElectronCallback* callback = fake.asynCallbacks[0];
  std::thread([callback] {
    callback->callback(R"({"result":"ok"})");
    callback->callback("a second answer finds nothing to deliver");
  }).join();
  ASSERT_EQ(delivered.texts, std::vector<std::string>{R"({"result":"ok"})"});
  delivered.releases[0]();
}

TEST(EmberFrameworkObject, ARefusedAnswerCallbackIsDeletedAtOnce) {
  FakeFramework fake;
  fake.acceptAsyn = false;
  EmberFrameworkObject object;
  object.setFrameworkForTesting(&fake);
  Delivered delivered;
  EXPECT_FALSE(object.asynCall("account.x", "{}", delivered.delivery()));
  EXPECT_TRUE(delivered.texts.empty());
}

TEST(EmberFrameworkObject, ListenersLiveUntilTheFrameworkRemovedThem) {
  FakeFramework fake;
  EmberFrameworkObject object;
  object.setFrameworkForTesting(&fake);
  Delivered delivered;
  fake.listenerId = 0;
  EXPECT_EQ(object.addListener("account.nope", delivered.delivery()), 0u);
  EXPECT_EQ(object.listenerCallbackCount(), 0u);

  fake.listenerId = (std::uint64_t{1} << 40) + 3;
  ASSERT_EQ(object.addListener("account.cookieUpdated", delivered.delivery()), fake.listenerId);
  EXPECT_EQ(object.listenerCallbackCount(), 1u);
  IElectronCallback* callback = fake.listeners[fake.listenerId];
  std::thread([callback] {
    callback->callback("{}");
    callback->callback(R"({"n":2})");
  }).join();
  // A listener's release does nothing: the object stays for the next event.
  for (auto& release : delivered.releases) release();
  object.removeListener(fake.listenerId);
  EXPECT_EQ(fake.removed, std::vector<std::uint64_t>{fake.listenerId});
  EXPECT_EQ(delivered.texts, (std::vector<std::string>{"{}", R"({"n":2})", "last"}));
  EXPECT_EQ(object.listenerCallbackCount(), 0u);
  // An id that was never handed out is only passed on.
  object.removeListener(99);
  EXPECT_EQ(fake.removed.back(), 99u);
}

TEST(EmberFrameworkObject, AcceptedCallbackFunctionsStayRefusedOnesGo) {
  FakeFramework fake;
  EmberFrameworkObject object;
  object.setFrameworkForTesting(&fake);
  Delivered delivered;
  fake.acceptCallbackFunc = false;
  EXPECT_FALSE(object.registerCallbackFunc("meetingDataChangeTask", delivered.delivery()));
  fake.acceptCallbackFunc = true;
  ASSERT_TRUE(object.registerCallbackFunc("meetingDataChangeTask", delivered.delivery()));
  fake.callbackFuncs[0]->callback("a");
  fake.callbackFuncs[0]->callback("b");
  EXPECT_EQ(delivered.texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(object.uninit());
  EXPECT_EQ(fake.uninits, 1);
  EXPECT_FALSE(object.hasFramework());
  // Kept for the rest of the process: owned by the object, which a test frees itself.
  for (IElectronCallback* callback : fake.callbackFuncs) delete callback;
}

// The process-wide state over real library files: a folder without the bridge, a library without
// the entry; init stays refused until uninit.
TEST(EmberFramework, InitFailsOnAMissingBridgeAndStaysRefusedUntilUninit) {
  EmberFramework framework;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(framework.init(R"({"app":{}})", std::string(QUILLO_TEST_BUILD_DIR) + "/no-such-folder"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to load KLibrary instance.\n");
  EXPECT_TRUE(framework.isInitialised());
  EXPECT_FALSE(framework.init(R"({"app":{}})", std::string(QUILLO_TEST_BUILD_DIR) + "/lib"));
  framework.uninit();
  EXPECT_FALSE(framework.isInitialised());
  framework.uninit();  // idle: nothing to do

  // A library without the entry: refused without a message.
  KLibrary gatelite("libgatelite.so");
  ASSERT_TRUE(gatelite.load(std::string(QUILLO_TEST_BUILD_DIR) + "/lib"));
  EmberFrameworkObject object;
  EXPECT_FALSE(object.init(&gatelite, "{}"));
  EXPECT_FALSE(object.hasFramework());
}

}  // namespace
}  // namespace emberframeworkspace
