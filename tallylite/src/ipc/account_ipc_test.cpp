#include "tallylite/src/ipc/account_ipc.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <optional>

#include "tallylite/src/ipc/ipc_testing.h"
#include "tallylite/tallylite_testing.h"

namespace tallylite {
namespace {

using testing::KLoopbackBus;
using testing::KLoopbackChannel;
using testing::LoopbackIpc;

class IpcTest : public ::testing::Test {
 protected:
  IpcTest() { tallylite::testing::EnsureQtApp(); }

  // Call sends method from a to b and waits for its one answer.
  QVariantMap Call(LoopbackIpc& from, LoopbackIpc& to, const QString& method, const QVariantMap& params = {}) {
    std::optional<QVariantMap> answer;
    EXPECT_TRUE(from.ipc.client()->send(to.connId(), method, params, &receiver,
                                        [&answer](const QVariantMap& result) { answer = result; }));
    EXPECT_TRUE(tallylite::testing::WaitFor([&] { return answer.has_value(); }));
    return answer.value_or(QVariantMap());
  }

  KLoopbackBus bus;
  QObject receiver;
};

class EchoHandler : public IMethodHandler {
 public:
  QMap<QString, MethodTask> getMethods() override {
    return {{"echo",
             [](const QVariantMap& params, IAccountIpcResponePtr responder) {
               responder->addParam("params", params);
               return responder->notifyResult(true, {});
             }},
            {"refuse", [](const QVariantMap&, IAccountIpcResponePtr) { return false; }},
            {"twice", [](const QVariantMap&, IAccountIpcResponePtr responder) {
               EXPECT_TRUE(responder->notifyResult(false, "first"));
               EXPECT_FALSE(responder->notifyResult(true, "second"));
               return true;
             }}};
  }
};

TEST_F(IpcTest, ServedMethodsAnswerOnceWithTheirResultMaps) {
  LoopbackIpc a(&bus, "A"), b(&bus, "B");
  EchoHandler handler;
  ASSERT_TRUE(b.ipc.server()->registerMethods(&handler));

  EXPECT_EQ(Call(a, b, "getAppInfo"),
            (QVariantMap{{"result", "ok"},
                         {"data", QVariantMap{{"appInfo", QVariantMap{{"appName", QCoreApplication::applicationName()},
                                                                      {"pid", QCoreApplication::applicationPid()}}}}}}));
  // The parameters reach the method unchanged, ipcTimeout included.
  EXPECT_EQ(Call(a, b, "echo", {{"x", "1"}, {"ipcTimeout", 3000}}),
            (QVariantMap{{"result", "ok"}, {"data", QVariantMap{{"params", QVariantMap{{"x", "1"}, {"ipcTimeout", 3000}}}}}}));

  struct Case {
    QString method;
    QVariantMap answer;
  };
  const Case cases[] = {
      {"x", {{"result", "fail"}, {"errMsg", "not found method=x"}}},
      {"refuse", {{"result", "fail"}, {"errMsg", "unknown error, methodName=refuse"}}},
      {"twice", {{"result", "fail"}, {"errMsg", "first"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(a, b, c.method), c.answer) << c.method.toStdString();
  // Only one answer went back for "twice".
  int answers = 0;
  for (const auto& sent : bus.sent) answers += sent.type == AccountMessageHeader::Response ? 1 : 0;
  EXPECT_EQ(answers, 5);
}

TEST_F(IpcTest, MessageIdsIncreaseAndAnswersCarryTheirRequestsId) {
  LoopbackIpc a(&bus, "A"), b(&bus, "B");
  (void)Call(a, b, "getAppInfo");
  (void)Call(a, b, "getAppInfo");
  ASSERT_EQ(bus.sent.size(), 4);
  EXPECT_EQ(bus.sent[2].mid, bus.sent[0].mid + 1);
  EXPECT_EQ(bus.sent[1].mid, bus.sent[0].mid);
  EXPECT_EQ(bus.sent[1].to, a.connId());
}

TEST_F(IpcTest, RegisteringIsAllOrNothingAndFollowsTheHandlersLife) {
  LoopbackIpc a(&bus, "A"), b(&bus, "B");
  auto* handler = new EchoHandler;
  ASSERT_TRUE(b.ipc.server()->registerMethods(handler));
  EXPECT_FALSE(b.ipc.server()->registerMethods(handler));
  EXPECT_FALSE(b.ipc.server()->registerMethods(nullptr));
  EXPECT_EQ(Call(a, b, "echo").value("result"), "ok");
  delete handler;
  EXPECT_EQ(Call(a, b, "echo"), (QVariantMap{{"result", "fail"}, {"errMsg", "not found method=echo"}}));
  // getAppInfo stays.
  EXPECT_EQ(Call(a, b, "getAppInfo").value("result"), "ok");
}

TEST_F(IpcTest, SilentPeerTimesOutOnceAndALateAnswerIsDropped) {
  LoopbackIpc a(&bus, "A"), b(&bus, "B");
  a.channel()->setHolding(true);  // B's answer waits until released
  QElapsedTimer clock;
  clock.start();
  const QVariantMap answer = Call(a, b, "getAppInfo", {{"ipcTimeout", 500}});
  EXPECT_EQ(answer, (QVariantMap{{"result", "timeout"}}));
  EXPECT_GE(clock.elapsed(), 400);
  int calls = 0;
  EXPECT_TRUE(a.ipc.client()->send(b.connId(), "getAppInfo", {{"ipcTimeout", 200}}, &receiver,
                                   [&calls](const QVariantMap&) { ++calls; }));
  EXPECT_TRUE(tallylite::testing::WaitFor([&] { return calls == 1; }));
  a.channel()->setHolding(false);
  a.channel()->release();
  tallylite::testing::Drain();
  EXPECT_EQ(calls, 1);
}

TEST_F(IpcTest, AnswerForAGoneReceiverIsNotDelivered) {
  LoopbackIpc a(&bus, "A"), b(&bus, "B");
  auto* gone = new QObject;
  bool called = false;
  ASSERT_TRUE(a.ipc.client()->send(b.connId(), "getAppInfo", {}, gone, [&called](const QVariantMap&) { called = true; }));
  delete gone;
  // A second request behind it shows the first answer has come.
  (void)Call(a, b, "getAppInfo");
  EXPECT_FALSE(called);
}

TEST_F(IpcTest, FanOutCompletesOnceWithEveryTargetsMap) {
  LoopbackIpc a(&bus, "A"), b(&bus, "B"), c(&bus, "C");
  std::optional<QList<QVariantMap>> results;
  ASSERT_TRUE(a.ipc.client()->sendTo(QStringList{"B", "C"}, "getAppInfo", {}, &receiver,
                                     [&results](const QList<QVariantMap>& r) { results = r; }));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return results.has_value(); }));
  EXPECT_EQ(results->size(), 2);

  // No target reachable: false, and the callback never runs.
  bool called = false;
  EXPECT_FALSE(a.ipc.client()->sendTo(QStringList{"nobody"}, "getAppInfo", {}, &receiver,
                                      [&called](const QList<QVariantMap>&) { called = true; }));
  EXPECT_FALSE(a.ipc.client()->broadcast("getAppInfo", {}, &receiver, [&called](const QList<QVariantMap>&) { called = true; }));
  // A broadcast set with a deaf member completes when that one times out.
  bus.broadcastSet = QStringList{b.connId(), c.connId()};
  c.channel()->setDeaf(true);
  results.reset();
  ASSERT_TRUE(a.ipc.client()->broadcast("getAppInfo", {{"ipcTimeout", 100}}, &receiver,
                                        [&results](const QList<QVariantMap>& r) { results = r; }));
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return results.has_value(); }));
  ASSERT_EQ(results->size(), 2);
  EXPECT_EQ(results->at(0).value("result"), "ok");
  EXPECT_EQ(results->at(1), (QVariantMap{{"result", "timeout"}}));
  tallylite::testing::Drain();
  EXPECT_FALSE(called);
}

TEST_F(IpcTest, ClientTimeoutIsTakenOnlyAbove5000AndNegativeRequestTimeoutsUseIt) {
  KAccountIpcClient client(nullptr);
  EXPECT_EQ(client.timeout(), 5000);
  client.setTimeout(5000);
  EXPECT_EQ(client.timeout(), 5000);
  client.setTimeout(5001);
  EXPECT_EQ(client.timeout(), 5001);
  // KAccountIpc gives its client 15000 ms.
  LoopbackIpc a(&bus, "A");
  EXPECT_EQ(static_cast<KAccountIpcClient*>(a.ipc.client())->timeout(), 15000);

  // A negative ipcTimeout arms the default time-out rather than none: the request still ends.
  LoopbackIpc b(&bus, "B");
  b.channel()->setDeaf(true);
  std::optional<QVariantMap> answer;
  KAccountIpcClient shortClient(a.ipc.channel());
  ASSERT_TRUE(shortClient.send(b.connId(), "getAppInfo", {{"ipcTimeout", -1}}, &receiver,
                               [&answer](const QVariantMap& r) { answer = r; }));
  // Its default is 5000 ms, within the tests' bound.
  ASSERT_TRUE(tallylite::testing::WaitFor([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, (QVariantMap{{"result", "timeout"}}));
}

TEST_F(IpcTest, DispatcherRoutesByTypeAndReportsTheRest) {
  LoopbackIpc a(&bus, "A");
  QTemporaryDir storage;
  tallylite::testing::LoggingKernel kernel(storage.path());
  IMessageDispatcher* dispatcher = a.ipc.dispatcher();
  dispatcher->onMessage("peer", 3, "bytes");
  EXPECT_TRUE(kernel.log.Has("warning", "unknown message, connId=peer, messageType=3, message=bytes"));
  // Bytes that do not decode, and a request sent as an answer.
  dispatcher->onMessage("peer", 1, "junk");
  AccountRequestMessage request;
  request.method = "getAppInfo";
  dispatcher->onMessage("peer", 2, request.toByteArray());
  int unknown = 0;
  for (const std::string& line : kernel.log.Lines()) unknown += line.ends_with("unknown message, connId=peer") ? 1 : 0;
  EXPECT_EQ(unknown, 1);
  EXPECT_TRUE(kernel.log.Has("warning", "unknown message, connId="));

  // onError completes a pending request with its map.
  std::optional<QVariantMap> answer;
  LoopbackIpc b(&bus, "B");
  b.channel()->setDeaf(true);
  ASSERT_TRUE(a.ipc.client()->send(b.connId(), "getAppInfo", {}, &receiver, [&answer](const QVariantMap& r) { answer = r; }));
  dispatcher->onError(bus.sent.last().mid, "fail", "gone");
  EXPECT_EQ(answer, (QVariantMap{{"result", "fail"}, {"errMsg", "gone"}}));
}

}  // namespace
}  // namespace tallylite
