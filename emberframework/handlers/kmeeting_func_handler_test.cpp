// The callback functions of the front end and the meeting relay: registrations queued onto the
// application thread, the office suite's pushes and the answers to the relay's own queries, each
// reaching the front end's callback as {"dataType", "data"} or not at all.
#include "emberframework/handlers/kmeeting_func_handler.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <memory>

#include "emberframework/core/kelectron_application.h"
#include "emberframework/handlers/handler_testing.h"
#include "emberframework/handlers/kcallback_func_manager.h"
#include "emberframework/handlers/khelper.h"
#include "tallylite/src/task/task_context.h"

namespace emberframeworkspace {
namespace {

using testing::FakeInfoCollectHandler;
using testing::FakeScheduler;
using testing::FakeTaskService;
using testing::ScopedAccountServices;

using testing::jsonOf;

// RelayReceived collects what the front end's callback got, as JSON texts.
struct RelayReceived {
  QList<QByteArray> got;
  CallBackFunc callback() {
    return [this](const QVariantMap& map) { got.append(jsonOf(map)); };
  }
};

// Drain runs what the event loop has queued so far.
void drainRelayEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

class MeetingRelayTest : public ::testing::Test {
 protected:
  RelayReceived received_;
  KElectronApplication app_;
  FakeScheduler scheduler_;
  FakeTaskService tasks_;
  FakeInfoCollectHandler infoCollect_;
  ScopedAccountServices services_{
      {.taskScheduler = &scheduler_, .taskService = &tasks_, .infoCollectHandler = &infoCollect_}};
  std::unique_ptr<KCallbackFuncManager> manager_ = std::make_unique<KCallbackFuncManager>(nullptr);

  void TearDown() override { manager_.reset(); }

  // The registered meeting relay, after a first registration.
  KMeetingFuncHandler* registerMeeting(const CallBackFunc& callback) {
    EXPECT_TRUE(manager_->registerMeetingDataChangeTask(callback));
    return manager_->meetingFuncHandler();
  }
  // What an office process's call of "meetingDataChanged" hands the push task.
  bool push(const QVariantMap& params) {
    EXPECT_EQ(tasks_.tasks.size(), 1);
    if (tasks_.tasks.isEmpty()) return false;
    auto context = QSharedPointer<tallylite::ITaskContext>(new tallylite::KTaskContext(
        params, [] { return true; }, [] { return true; }));
    return tasks_.tasks.first().task(context.toWeakRef());
  }
  QStringList queries() const {
    QStringList types;
    for (const testing::Submission& s : scheduler_.submissions)
      types.append(s.params.value("msgType").toString());
    return types;
  }
  const testing::Submission& query(const char* msgType) const {
    for (const testing::Submission& s : scheduler_.submissions) {
      if (s.params.value("msgType") == msgType) return s;
    }
    ADD_FAILURE() << "no query " << msgType;
    return scheduler_.submissions.first();
  }
};

TEST_F(MeetingRelayTest, RegistrationIsQueuedAndOnlyKnownTypesWithACallbackAreTaken) {
  EXPECT_FALSE(manager_->registerCallbackFunc("meetingDataChangeTask", CallBackFunc()));
  EXPECT_FALSE(manager_->registerCallbackFunc("MeetingDataChangeTask", received_.callback()));
  EXPECT_FALSE(manager_->registerCallbackFunc("other", received_.callback()));
  drainRelayEvents();
  EXPECT_EQ(manager_->meetingFuncHandler(), nullptr);

  EXPECT_TRUE(manager_->registerCallbackFunc("meetingDataChangeTask", received_.callback()));
  EXPECT_EQ(manager_->meetingFuncHandler(), nullptr);  // made on a later turn of the event loop
  EXPECT_TRUE(manager_->registerCallbackFunc("accountInfoCollectTask", received_.callback()));
  EXPECT_TRUE(infoCollect_.collectors.isEmpty());
  drainRelayEvents();
  ASSERT_NE(manager_->meetingFuncHandler(), nullptr);
  ASSERT_EQ(infoCollect_.collectors.size(), 1);
  infoCollect_.collectors.first()({{"eventname", "rpcmonitor"}});
  EXPECT_EQ(received_.got, QList<QByteArray>{R"({"eventname":"rpcmonitor"})"});
}

TEST_F(MeetingRelayTest, FirstRegistrationServesPushesAndAsksTheOfficeOnce) {
  KMeetingFuncHandler* relay = registerMeeting(received_.callback());
  ASSERT_NE(relay, nullptr);
  ASSERT_EQ(tasks_.tasks.size(), 1);
  EXPECT_EQ(tasks_.tasks.first().groupName, "notifyElectronMsg");
  EXPECT_EQ(tasks_.tasks.first().taskName, "meetingDataChanged");
  EXPECT_EQ(tasks_.tasks.first().owner.data(), relay);
  EXPECT_EQ(queries(), (QStringList{"setLang", "enterMeeting", "showInvite"}));
  for (const testing::Submission& s : scheduler_.submissions) {
    EXPECT_EQ(s.groupName, "notifyOfficeMsg");
    EXPECT_EQ(s.appNames, KAccountServices::officeChannelNames());
    EXPECT_EQ(s.params.size(), 1);
  }

  // A second registration keeps the relay, its task, its queries and the first callback.
  RelayReceived second;
  EXPECT_EQ(registerMeeting(second.callback()), relay);
  EXPECT_EQ(tasks_.tasks.size(), 1);
  EXPECT_EQ(scheduler_.submissions.size(), 3);
  EXPECT_TRUE(push({{"msgType", "getMeetingStatus"}}));
  EXPECT_EQ(received_.got, QList<QByteArray>{R"({"dataType":"getMeetingStatus"})"});
  EXPECT_TRUE(second.got.isEmpty());
}

TEST_F(MeetingRelayTest, OfficePushes) {
  (void)registerMeeting(received_.callback());
  const QVariantMap invite{
      {"caller", QVariantMap{{"name", "c"}}}, {"meetingInfo", QVariantMap{{"accessCode", "42"}}}, {"x", 1}};
  struct Case {
    const char* name;
    QVariantMap push;
    QByteArray callback;  // empty: no call
  };
  const QList<Case> cases{
      {"meeting URL only",
       {{"msgType", "enterMeeting"}, {"meetingUrl", "https://m.example/j/1"}},
       R"({"data":{"accessCode":"","meetingUrl":"https://m.example/j/1"},"dataType":"enterMeeting"})"},
      {"access code only",
       {{"msgType", "enterMeeting"}, {"accessCode", "42"}},
       R"({"data":{"accessCode":"42","meetingUrl":""},"dataType":"enterMeeting"})"},
      {"neither", {{"msgType", "enterMeeting"}}, ""},
      {"invitation",
       {{"msgType", "showInvite"}, {"inviteData", invite}},
       R"({"data":{"caller":{"name":"c"},"meetingInfo":{"accessCode":"42"},"x":1},"dataType":"showInvite"})"},
      {"invitation without caller",
       {{"msgType", "showInvite"},
        {"inviteData", QVariantMap{{"meetingInfo", QVariantMap{{"accessCode", "42"}}}}}},
       ""},
      {"invitation without access code",
       {{"msgType", "showInvite"},
        {"inviteData", QVariantMap{{"caller", QVariantMap{{"name", "c"}}}, {"meetingInfo", QVariantMap{}}}}},
       ""},
      {"meeting status asked",
       {{"msgType", "getMeetingStatus"}, {"extra", 1}},
       R"({"dataType":"getMeetingStatus"})"},
      {"close without logoutAccount",
       {{"msgType", "closeMeetingApp"}},
       R"({"data":{"logoutAccount":false},"dataType":"closeMeetingApp"})"},
      {"close with logoutAccount",
       {{"msgType", "closeMeetingApp"}, {"logoutAccount", true}},
       R"({"data":{"logoutAccount":true},"dataType":"closeMeetingApp"})"},
      {"language",
       {{"msgType", "setLang"}, {"lang", "de"}},
       R"({"data":{"lang":"de"},"dataType":"setLang"})"},
      {"empty language", {{"msgType", "setLang"}, {"lang", ""}}, ""},
      {"unknown type", {{"msgType", "dance"}}, ""},
      {"no type", {{"meetingUrl", "u"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    received_.got.clear();
    EXPECT_EQ(push(c.push), !c.callback.isEmpty());
    if (c.callback.isEmpty()) {
      EXPECT_TRUE(received_.got.isEmpty());
    } else {
      EXPECT_EQ(received_.got, QList<QByteArray>{c.callback});
    }
  }
}

TEST_F(MeetingRelayTest, PushWithAContextThatIsGoneChangesNothing) {
  (void)registerMeeting(received_.callback());
  ASSERT_EQ(tasks_.tasks.size(), 1);
  EXPECT_FALSE(tasks_.tasks.first().task(tallylite::ITaskContextPtr()));
  auto context = QSharedPointer<tallylite::ITaskContext>(new tallylite::KTaskContext(
      {{"msgType", "getMeetingStatus"}}, [] { return true; }, [] { return true; }));
  const tallylite::ITaskContextPtr weak = context.toWeakRef();
  context.reset();
  EXPECT_FALSE(tasks_.tasks.first().task(weak));
  EXPECT_TRUE(received_.got.isEmpty());
}

TEST_F(MeetingRelayTest, QueryAnswers) {
  (void)registerMeeting(received_.callback());
  const auto finished = [](const QVariantMap& taskResult) { return QVariantMap{{"taskResult", taskResult}}; };
  const QVariantMap inviteNoCaller{{"meetingInfo", QVariantMap{{"accessCode", "42"}}}};
  struct Case {
    const char* name;
    const char* query;
    tallylite::CallbackTaskResult result;
    QVariantMap map;
    QByteArray callback;  // empty: no call
  };
  const QList<Case> cases{
      {"meeting data, both empty", "enterMeeting", tallylite::TaskFinished, finished({{"bResult", true}}),
       R"({"data":{"accessCode":"","meetingUrl":""},"dataType":"enterMeeting"})"},
      {"meeting data failed", "enterMeeting", tallylite::TaskFinished,
       finished({{"bResult", false}, {"meetingUrl", "u"}}), ""},
      {"earlier office task's answer", "enterMeeting", tallylite::TaskConsumed,
       finished({{"bResult", true}, {"meetingUrl", "u"}}), ""},
      {"no office application", "enterMeeting", tallylite::TaskNone, {}, ""},
      {"next task could not be called", "enterMeeting", tallylite::TaskError, {}, ""},
      // The query does not look at "caller", unlike a push.
      {"invitation without caller", "showInvite", tallylite::TaskFinished,
       finished({{"bResult", true}, {"inviteData", inviteNoCaller}}),
       R"({"data":{"meetingInfo":{"accessCode":"42"}},"dataType":"showInvite"})"},
      {"invitation empty", "showInvite", tallylite::TaskFinished, finished({{"bResult", true}}), ""},
      {"invitation without access code", "showInvite", tallylite::TaskFinished,
       finished({{"bResult", true}, {"inviteData", QVariantMap{{"meetingInfo", QVariantMap{{"id", 1}}}}}}),
       ""},
      {"empty language", "setLang", tallylite::TaskFinished, finished({{"bResult", true}, {"lang", ""}}),
       R"({"data":{"lang":""},"dataType":"setLang"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    received_.got.clear();
    EXPECT_EQ(query(c.query).deliver(c.result, c.map), !c.callback.isEmpty());
    if (c.callback.isEmpty()) {
      EXPECT_TRUE(received_.got.isEmpty());
    } else {
      EXPECT_EQ(received_.got, QList<QByteArray>{c.callback});
    }
  }
}

TEST_F(MeetingRelayTest, WithoutTaskServiceOrSchedulerTheRelayStillRelaysWhatReachesIt) {
  ScopedAccountServices none({});
  KMeetingFuncHandler* relay = registerMeeting(received_.callback());
  ASSERT_NE(relay, nullptr);
  EXPECT_FALSE(relay->getMeetingData());
  EXPECT_TRUE(relay->triggerTask("enterMeeting", {{"meetingUrl", "u"}}));
  EXPECT_FALSE(relay->triggerTask("somethingElse", {}));
  EXPECT_EQ(received_.got, QList<QByteArray>{R"({"data":{"meetingUrl":"u"},"dataType":"enterMeeting"})"});
}

TEST_F(MeetingRelayTest, ARelayThatWentIsMadeAgainByTheNextRegistration) {
  KMeetingFuncHandler* first = registerMeeting(received_.callback());
  ASSERT_NE(first, nullptr);
  delete first;
  EXPECT_EQ(manager_->meetingFuncHandler(), nullptr);
  // Results for the relay that went are dropped.
  EXPECT_FALSE(scheduler_.submissions.first().deliver(tallylite::TaskFinished, {}));
  KMeetingFuncHandler* second = registerMeeting(received_.callback());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(tasks_.tasks.size(), 2);
  EXPECT_EQ(scheduler_.submissions.size(), 6);
}

TEST_F(MeetingRelayTest, RunLogShowsNeitherTheAccessCodeNorTheMeetingLinksQuery) {
  testing::ScopedRunLog log;
  EXPECT_FALSE(manager_->registerCallbackFunc("meetingdatachangetask", received_.callback()));
  (void)registerMeeting(received_.callback());
  EXPECT_TRUE(push({{"msgType", "enterMeeting"},
                    {"meetingUrl", "https://m.example/j/123?pwd=k3y"},
                    {"accessCode", "9876"}}));
  EXPECT_FALSE(push({{"msgType", "dance"}}));
  EXPECT_FALSE(query("enterMeeting").deliver(tallylite::TaskNone));
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Error registerCallbackFunc typeName is not supported",
                "Info operator() meeting data changed meetingUrl:https://m.example/j/123, accessCode:******",
                "Info triggerTask trigger task: enterMeeting",
                "Info operator() msgType: dance not support",
                "Info operator() OfficeAppNotExist",
            }));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("9876"), std::string::npos) << line;
    EXPECT_EQ(line.find("k3y"), std::string::npos) << line;
  }
}

TEST(MeetingUrlForLog, LeavesOutQueryAndFragment) {
  EXPECT_EQ(meetingUrlForLog("https://m.example/j/123?pwd=secret&x=1"), "https://m.example/j/123");
  EXPECT_EQ(meetingUrlForLog("https://m.example/j/123#pwd=secret"), "https://m.example/j/123");
  EXPECT_EQ(meetingUrlForLog("https://m.example/j/123"), "https://m.example/j/123");
  EXPECT_EQ(meetingUrlForLog(""), "");
}

}  // namespace
}  // namespace emberframeworkspace
