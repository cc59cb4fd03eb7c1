// The task market over the in-process channel: contexts, groups, the white list, the task server's
// methods, and submissions that run tasks of other "processes".
#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <memory>
#include <vector>

#include "tallylite/src/ipc/ipc_testing.h"
#include "tallylite/src/task/task_context.h"
#include "tallylite/src/task/task_policy.h"
#include "tallylite/src/task/task_scheduler.h"
#include "tallylite/src/task/task_server.h"
#include "tallylite/tallylite_testing.h"

namespace tallylite {
namespace {

using testing::KLoopbackBus;
using testing::LoopbackIpc;

const QString kGroup = QStringLiteral("notifyElectronMsg");

TEST(TaskContext, ResumeAndCancelAreOneShotAndIndependent) {
  int resumed = 0, cancelled = 0;
  KTaskContext context({{"p", 1}}, [&] { return ++resumed > 0; }, [&] { return ++cancelled > 0; });
  EXPECT_TRUE(context.resume());  // never suspended: nothing runs
  EXPECT_EQ(resumed, 0);
  EXPECT_TRUE(context.suspend());
  EXPECT_TRUE(context.resume());
  EXPECT_FALSE(context.resume());
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(context.isSuspend());
  EXPECT_TRUE(context.cancel());
  EXPECT_FALSE(context.cancel());
  EXPECT_EQ(cancelled, 1);
  context.addResult("k", 1);
  context.addResult("k", 2);
  EXPECT_EQ(context.getResult(), (QVariantMap{{"k", 2}}));
  EXPECT_EQ(context.getParams(), (QVariantMap{{"p", 1}}));
}

TEST(TaskGroup, NamesAreUniqueOrderedAndFollowTheirOwners) {
  QTemporaryDir storage;
  tallylite::testing::LoggingKernel kernel(storage.path());
  KTaskGroup group(nullptr);
  auto* owner = new QObject;
  int firstCalls = 0;
  EXPECT_TRUE(group.addTask("b", owner, [&](ITaskContextPtr) { return ++firstCalls > 0; }));
  EXPECT_FALSE(group.addTask("b", nullptr, [](ITaskContextPtr) { return false; }));
  EXPECT_TRUE(group.addTask("a", nullptr, [](ITaskContextPtr) { return false; }));
  EXPECT_TRUE(kernel.log.Has("info", "object is nullptr"));
  EXPECT_EQ(group.getTaskList(), (QStringList{"a", "b"}));
  EXPECT_TRUE(group.callTask("b", {}));
  EXPECT_EQ(firstCalls, 1);
  delete owner;
  EXPECT_EQ(group.getTaskList(), QStringList{"a"});
  EXPECT_FALSE(group.callTask("b", {}));
  EXPECT_TRUE(kernel.log.Has("info", "not exists: b"));
}

TEST(TaskPolicy, WhiteListAdmitsItsSixGroupsExactly) {
  for (const char* group : {"grantAuthorizeCode", "grantAuthorizeCodeOffice", "getAuthorizedUserInfo",
                            "getAuthorizedUserInfoOffice", "notifyElectronMsg", "notifyOfficeMsg"}) {
    EXPECT_TRUE(KTaskPolicy::isEnableSubmit(group)) << group;
    EXPECT_TRUE(KTaskPolicy::isEnableRegister(group, "anyTask")) << group;
    EXPECT_FALSE(KTaskPolicy::isEnableRegister(group, "")) << group;
  }
  for (const char* group : {"notifyelectronmsg", "other", ""}) {
    EXPECT_FALSE(KTaskPolicy::isEnableSubmit(group)) << group;
    EXPECT_FALSE(KTaskPolicy::isEnableRegister(group, "anyTask")) << group;
  }
  QList<TaskInfo> none;
  KTaskPolicy::sortTaskList(kGroup, none);
  EXPECT_TRUE(none.isEmpty());
  QList<TaskInfo> two{{"c1", "x"}, {"c2", "y"}};
  KTaskPolicy::sortTaskList(kGroup, two);  // equal ranks: two keep their places
  EXPECT_EQ(two[0].connId, "c1");
}

// Process is one "process" of the market: its IPC, task server and scheduler.
struct Process {
  Process(KLoopbackBus* bus, const QString& name)
      : ipc(bus, name), server(nullptr, &ipc.ipc), scheduler(nullptr, &ipc.ipc, &server) {}
  LoopbackIpc ipc;
  KTaskServer server;
  KTaskScheduler scheduler;
};

struct Step {
  int code;
  QVariantMap map;
};

class TaskMarketTest : public ::testing::Test {
 protected:
  TaskMarketTest() {
    tallylite::testing::EnsureQtApp();
    a = std::make_unique<Process>(&bus, "electronFramework@A");
    b = std::make_unique<Process>(&bus, "electronFramework@B");
  }

  CallbackTask Record(std::vector<Step>* steps) {
    return [steps](CallbackTaskResult result, const QVariantMap& map) {
      steps->push_back({result, map});
      return true;
    };
  }
  static bool Final(const std::vector<Step>& steps) {
    return !steps.empty() && (steps.back().code >= 100 || steps.back().code == TaskCanceled);
  }
  // A task of b that adds its parameter "say" as the result "said" and finishes.
  void AddFinishing(Process& p, const QString& name, int* calls = nullptr) {
    ASSERT_TRUE(p.server.addTask(kGroup, name, nullptr, [calls](ITaskContextPtr weak) {
      if (calls) ++*calls;
      weak.toStrongRef()->addResult("said", weak.toStrongRef()->getParams().value("say"));
      return true;
    }));
  }
  // A task that suspends and keeps its context in *held.
  void AddSuspending(Process& p, const QString& name, QList<QSharedPointer<ITaskContext>>* held) {
    ASSERT_TRUE(p.server.addTask(kGroup, name, nullptr, [held](ITaskContextPtr weak) {
      const auto context = weak.toStrongRef();
      context->suspend();
      context->addResult("stage", "waiting");
      held->append(context);
      return true;
    }));
  }
  QList<QVariantMap> SentParams(const QString& method) const {
    QList<QVariantMap> out;
    for (const auto& sent : bus.sent) {
      if (sent.type == AccountMessageHeader::Request && sent.method == method) out.append(sent.params);
    }
    return out;
  }

  KLoopbackBus bus;
  QObject receiver;
  std::unique_ptr<Process> a, b;
};

TEST_F(TaskMarketTest, SubmissionToAnApplicationEndsWithItsTasksResult) {
  AddFinishing(*b, "t");
  std::vector<Step> steps;
  ASSERT_TRUE(a->scheduler.submitTo("electronFramework@B", kGroup, {{"say", "hi"}}, &receiver, Record(&steps)));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return Final(steps); }));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].code, TaskFinished);
  EXPECT_EQ(steps[0].map, (QVariantMap{{"groupName", kGroup}, {"taskName", "t"}, {"taskResult", QVariantMap{{"said", "hi"}}}}));
}

TEST_F(TaskMarketTest, SuspendedTaskResumesOrCancelsTheSubmission) {
  struct Case {
    bool twoTasks;
    bool resume;
    std::vector<int> codes;
    int secondCalls;
  };
  const Case cases[] = {
      {false, true, {TaskSuspended, TaskFinished}, 0},
      {true, true, {TaskSuspended, TaskResumed, TaskFinished}, 1},
      {true, false, {TaskSuspended, TaskCanceled}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "twoTasks=" << c.twoTasks << " resume=" << c.resume);
    b.reset();
    b = std::make_unique<Process>(&bus, "electronFramework@B");
    QList<QSharedPointer<ITaskContext>> held;
    int secondCalls = 0;
    AddSuspending(*b, "t1", &held);
    if (c.twoTasks) AddFinishing(*b, "t2", &secondCalls);
    std::vector<Step> steps;
    ASSERT_TRUE(a->scheduler.submitTo("electronFramework@B", kGroup, {}, &receiver, Record(&steps)));
    ASSERT_TRUE(tallylite::testing::WaitFor([&] { return !steps.empty(); }));
    EXPECT_EQ(steps[0].map.value("needToSuspend"), true);
    EXPECT_EQ(b->server.getTaskContext(kGroup).toStrongRef(), held.value(0));
    held[0]->addResult("stage", "done");
    EXPECT_TRUE(c.resume ? held[0]->resume() : held[0]->cancel());
    EXPECT_TRUE(b->server.getTaskContext(kGroup).isNull());
    ASSERT_TRUE(tallylite::testing::WaitFor([&] { return Final(steps); }));
    std::vector<int> codes;
    for (const Step& s : steps) codes.push_back(s.code);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(secondCalls, c.secondCalls);
    // What the task reported last reaches the submitter.
    if (!c.twoTasks || !c.resume) {
      EXPECT_EQ(steps.back().map.value("taskResult"), (QVariantMap{{"stage", "done"}}));
    }
  }
}

TEST_F(TaskMarketTest, BusyEngineQueuesElevenSubmissionsAndRunsThemInTurn) {
  AddFinishing(*b, "t");
  b->ipc.channel()->setHolding(true);
  std::vector<std::vector<Step>> steps(12);
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(a->scheduler.submitTo("electronFramework@B", kGroup, {{"say", i}}, &receiver, Record(&steps[i]))) << i;
  }
  std::vector<Step> refused;
  EXPECT_FALSE(a->scheduler.submitTo("electronFramework@B", kGroup, {}, &receiver, Record(&refused)));
  b->ipc.channel()->setHolding(false);
  b->ipc.channel()->release();
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return Final(steps[11]); }));
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(steps[i].size(), 1u) << i;
    EXPECT_EQ(steps[i][0].code, TaskFinished);
    EXPECT_EQ(steps[i][0].map.value("taskResult").toMap().value("said"), i);
  }
  EXPECT_TRUE(refused.empty());
}

TEST_F(TaskMarketTest, NoTaskAnywhereEndsOnceWithNone) {
  int localCalls = 0;
  AddFinishing(*a, "local", &localCalls);
  std::vector<Step> steps;
  // The broadcast set is empty here; local tasks are not added for it.
  ASSERT_TRUE(a->scheduler.submitToAll(kGroup, {}, &receiver, Record(&steps)));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return Final(steps); }));
  tallylite::testing::Drain();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].code, TaskNone);
  EXPECT_TRUE(steps[0].map.isEmpty());
  EXPECT_EQ(localCalls, 0);
  // An application without tasks of the group.
  steps.clear();
  ASSERT_TRUE(a->scheduler.submitTo("electronFramework@B", kGroup, {}, &receiver, Record(&steps)));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return Final(steps); }));
  EXPECT_EQ(steps.back().code, TaskNone);
}

TEST_F(TaskMarketTest, EmptyTargetAsksTheBroadcastSetAndAddsLocalTasksAfter) {
  int localCalls = 0, remoteCalls = 0;
  AddFinishing(*a, "local", &localCalls);
  AddFinishing(*b, "remote", &remoteCalls);
  bus.broadcastSet = QStringList{b->ipc.connId()};
  std::vector<Step> steps;
  ASSERT_TRUE(a->scheduler.submit(QString(), kGroup, {}, &receiver, Record(&steps)));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return Final(steps); }));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].code, TaskConsumed);
  EXPECT_EQ(steps[0].map.value("taskName"), "remote");
  EXPECT_EQ(steps[1].code, TaskFinished);
  EXPECT_EQ(steps[1].map.value("taskName"), "local");
  EXPECT_EQ(localCalls + remoteCalls, 2);
}

TEST_F(TaskMarketTest, IpcTimeoutReachesTheTaskListRequestOnlyWhenPositive) {
  AddFinishing(*b, "t");
  for (const QVariant& timeout : {QVariant(2000), QVariant(0), QVariant(-5), QVariant()}) {
    bus.sent.clear();
    std::vector<Step> steps;
    QVariantMap params;
    if (timeout.isValid()) params.insert("ipcTimeout", timeout);
    ASSERT_TRUE(a->scheduler.submitTo("electronFramework@B", kGroup, params, &receiver, Record(&steps)));
    ASSERT_TRUE(tallylite::testing::WaitFor([&] { return Final(steps); }));
    const QList<QVariantMap> requests = SentParams("getTaskList");
    ASSERT_EQ(requests.size(), 1);
    if (timeout.toInt() > 0) {
      EXPECT_EQ(requests[0], (QVariantMap{{"groupName", kGroup}, {"ipcTimeout", 2000}}));
    } else {
      EXPECT_EQ(requests[0], (QVariantMap{{"groupName", kGroup}})) << timeout.toInt();
    }
    // The task gets the whole map.
    EXPECT_EQ(SentParams("callTask").value(0).value("taskParams").toMap(), params);
  }
}

TEST_F(TaskMarketTest, GroupsOutsideTheWhiteListAreRefused) {
  QTemporaryDir storage;
  tallylite::testing::LoggingKernel kernel(storage.path());
  std::vector<Step> steps;
  EXPECT_FALSE(a->scheduler.submitTo("electronFramework@B", "stealToken", {}, &receiver, Record(&steps)));
  EXPECT_TRUE(kernel.log.Has("info", "unknown task, groupName=stealToken"));
  EXPECT_FALSE(b->server.addTask("stealToken", "t", nullptr, [](ITaskContextPtr) { return true; }));
  tallylite::testing::Drain();
  EXPECT_TRUE(steps.empty());
}

TEST_F(TaskMarketTest, TaskServerMethodsAnswerAsPeersExpect) {
  AddFinishing(*b, "t");
  const auto call = [&](const QString& method, const QVariantMap& params) {
    std::optional<QVariantMap> answer;
    EXPECT_TRUE(a->ipc.ipc.client()->send(b->ipc.connId(), method, params, &receiver,
                                          [&answer](const QVariantMap& r) { answer = r; }));
    EXPECT_TRUE(tallylite::testing::WaitFor([&] { return answer.has_value(); }));
    return answer.value_or(QVariantMap());
  };
  EXPECT_EQ(call("getTaskList", {{"groupName", "grantAuthorizeCode"}}),
            (QVariantMap{{"result", "ok"}, {"data", QVariantMap{{"taskList", QStringList()}, {"responeId", b->ipc.connId()}}}}));
  EXPECT_EQ(call("getTaskList", {}), (QVariantMap{{"result", "fail"}, {"errMsg", "params error"}}));
  EXPECT_EQ(call("callTask", {{"groupName", kGroup}, {"taskName", "t"}, {"taskParams", QVariantMap{{"say", 1}}}}),
            (QVariantMap{{"result", "ok"},
                         {"data", QVariantMap{{"groupName", kGroup}, {"taskName", "t"}, {"taskResult", QVariantMap{{"said", 1}}}}}}));
  EXPECT_EQ(call("callTask", {{"groupName", kGroup}, {"taskName", "missing"}}).value("data").toMap().value("taskResult"),
            QVariantMap());
  EXPECT_EQ(call("resume", {{"notifyId", 12345}}), (QVariantMap{{"result", "fail"}, {"errMsg", "not found notifier"}}));
  EXPECT_EQ(call("cancel", {{"notifyId", 12345}}), (QVariantMap{{"result", "fail"}, {"errMsg", "not found notifier"}}));
}

TEST_F(TaskMarketTest, TwoSuspensionsInOneGroupEachReportTheirOwnResults) {
  QList<QSharedPointer<ITaskContext>> held;
  AddSuspending(*b, "s", &held);
  // Two submitters in A (schedulers of their own), both suspended in B's one group.
  KTaskScheduler other(nullptr, &a->ipc.ipc, &a->server);
  std::vector<Step> first, second;
  ASSERT_TRUE(a->scheduler.submitTo("electronFramework@B", kGroup, {}, &receiver, Record(&first)));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return !first.empty(); }));
  ASSERT_TRUE(other.submitTo("electronFramework@B", kGroup, {}, &receiver, Record(&second)));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return !second.empty(); }));
  ASSERT_EQ(held.size(), 2);
  EXPECT_EQ(b->server.getTaskContext(kGroup).toStrongRef(), held[1]);  // the latest

  held[0]->addResult("who", "first");
  held[1]->addResult("who", "second");
  EXPECT_TRUE(held[0]->resume());
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return Final(first); }));
  EXPECT_EQ(first.back().code, TaskFinished);
  EXPECT_EQ(first.back().map.value("taskResult").toMap().value("who"), "first");
  EXPECT_EQ(b->server.getTaskContext(kGroup).toStrongRef(), held[1]);
  EXPECT_FALSE(Final(second));

  EXPECT_TRUE(held[1]->cancel());
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return Final(second); }));
  EXPECT_EQ(second.back().code, TaskCanceled);
  EXPECT_EQ(second.back().map.value("taskResult").toMap().value("who"), "second");
  EXPECT_TRUE(b->server.getTaskContext(kGroup).isNull());
}

TEST_F(TaskMarketTest, SuspendedSubmissionReplacedByANewOneEndsCanceled) {
  QList<QSharedPointer<ITaskContext>> held;
  AddSuspending(*b, "s", &held);
  std::vector<Step> first, second;
  ASSERT_TRUE(a->scheduler.submitTo("electronFramework@B", kGroup, {}, &receiver, Record(&first)));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return !first.empty(); }));
  ASSERT_TRUE(a->scheduler.submitTo("electronFramework@B", kGroup, {}, &receiver, Record(&second)));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].code, TaskCanceled);
  EXPECT_TRUE(first[1].map.isEmpty());
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return !second.empty(); }));
  EXPECT_EQ(second[0].code, TaskSuspended);
  EXPECT_EQ(first.size(), 2u);
}

TEST_F(TaskMarketTest, GoneReceiverGetsNothingAndTheNextSubmissionRuns) {
  AddFinishing(*b, "t");
  b->ipc.channel()->setHolding(true);
  auto* gone = new QObject;
  std::vector<Step> lost, next;
  ASSERT_TRUE(a->scheduler.submitTo("electronFramework@B", kGroup, {}, gone, Record(&lost)));
  ASSERT_TRUE(a->scheduler.submitTo("electronFramework@B", kGroup, {}, &receiver, Record(&next)));
  delete gone;
  b->ipc.channel()->setHolding(false);
  b->ipc.channel()->release();
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return Final(next); }));
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(next.back().code, TaskFinished);
}

}  // namespace
}  // namespace tallylite
