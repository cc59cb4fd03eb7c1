// Whole-program tests of the account library's cross-process channel and task market: processes of
// the suite on the channel (tallylite-ipc-peer, the library's IPC and task market linked in) and
// the built library in its test host (tallylite-host), which opens the channel in its init. Each
// test runs its processes under names of its own and a temporary folder of its own (where the
// sockets and the alive markers live; the lock files are in /tmp under those names), so that
// tests running at the same time never see each other.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

#include "base/fs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/ipc_peer.h"
#include "tests/e2e/tally_host.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

class TallyliteIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the sockets' paths are limited to 107 bytes.
    auto dir = base::fs::MakeTempDir("tlipc");
    ASSERT_OK(dir);
    tmp_ = *dir;
    ASSERT_LT(tmp_.size(), 40u) << tmp_;
    static int counter = 0;
    prefix_ = "p" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
  }
  void TearDown() override { (void)base::fs::RemoveAll(tmp_); }

  // Name is an application name of this test alone.
  std::string Name(const std::string& base) const { return base + prefix_; }
  // Ipc is the IPC name of the application Name(base).
  std::string Ipc(const std::string& base) const { return "electronFramework@" + Name(base); }
  std::unique_ptr<IpcPeer> Start(const std::string& base) {
    return std::make_unique<IpcPeer>(Name(base), std::map<std::string, std::string>{{"TMPDIR", tmp_}});
  }
  std::string Params() const {
    // The account service is a closed port of this machine: nothing is looked up by name.
    return R"({"app":{"localStoragePath":")" + tmp_ +
           R"(","appName":"demo","version":"2.0"},"network":{"domain":{"account":"http://127.0.0.1:9"}}})";
  }

  std::string tmp_, prefix_;
};

TEST_F(TallyliteIpcTest, PeersFindEachOtherAndServeGetAppInfo) {
  auto a = Start("A");
  auto b = Start("B");
  ASSERT_EQ(a->ConnId(), "__#_ACCOUNTSDK WINIPC CHANNEL NAME_#__.electronFramework@" + Name("A"));
  EXPECT_EQ(a->Run("names"), "names " + Name("B") + "\n");
  EXPECT_EQ(b->Run("names"), "names " + Name("A") + "\n");

  (void)a->Run("send " + Ipc("B") + " getAppInfo {}");
  const std::string answer = a->WaitForLine("answer getAppInfo ");
  const std::string pid = std::to_string(b->Child().Pid());
  EXPECT_EQ(answer, R"(answer getAppInfo {"data":{"appInfo":{"appName":")" + Name("B") + R"(","pid":)" + pid +
                        R"(}},"result":"ok"})");
  // The first request of a process has message id 0.
  EXPECT_EQ(b->WaitForLine("recv "), "recv 1 0 getAppInfo {}");

  (void)a->Run("send " + Ipc("B") + " x {}");
  EXPECT_EQ(a->WaitForLine("answer x "), R"(answer x {"errMsg":"not found method=x","result":"fail"})");
  EXPECT_EQ(b->WaitForLine("recv "), "recv 1 1 x {}");
}

TEST_F(TallyliteIpcTest, SilentPeerTimesOutAndItsLateAnswerIsDropped) {
  auto a = Start("A");
  auto b = Start("B");
  b->Child().Signal(SIGSTOP);
  (void)a->Run("send " + Ipc("B") + R"( getAppInfo {"ipcTimeout":500})");
  EXPECT_EQ(a->WaitForLine("answer getAppInfo "), R"(answer getAppInfo {"result":"timeout"})");
  b->Child().Signal(SIGCONT);
  // B answers the first request late, then the second one.
  (void)a->Run("send " + Ipc("B") + " getAppInfo {}");
  EXPECT_NE(a->WaitForLine("answer getAppInfo ").find(R"("result":"ok")"), std::string::npos);
  (void)a->Run("names");
  EXPECT_EQ(a->Count("answer getAppInfo "), 2) << a->Child().Stdout();
  // A peer that is gone: the request to it times out too.
  auto c = Start("C");
  c->Kill();
  (void)a->Run("send " + Ipc("C") + R"( getAppInfo {"ipcTimeout":500})");
  EXPECT_EQ(a->WaitForLine("answer getAppInfo "), R"(answer getAppInfo {"result":"timeout"})");
  // One of its name after it clears what it left.
  c = Start("C");
  EXPECT_FALSE(c->ConnId().empty());
}

TEST_F(TallyliteIpcTest, OneProcessPerNameAndAKilledOneIsReplaced) {
  auto b = Start("B");
  ASSERT_FALSE(b->ConnId().empty());
  auto twin = Start("B");
  EXPECT_EQ(twin->ConnId(), "");
  EXPECT_EQ(twin->Run("quit"), "");
  (void)twin->Child().Wait();

  const std::string id = b->ConnId();
  b->Kill();
  // Its lock file, socket file and marker file stay behind; the kernel let its marker's lock go.
  auto again = Start("B");
  EXPECT_EQ(again->ConnId(), id);
  auto a = Start("A");
  EXPECT_EQ(a->Run("names"), "names " + Name("B") + "\n");
  (void)a->Run("send " + Ipc("B") + " getAppInfo {}");
  EXPECT_NE(a->WaitForLine("answer getAppInfo ").find(R"("result":"ok")"), std::string::npos);
}

TEST_F(TallyliteIpcTest, SubmissionRunsTheTaskOfAnotherApplication) {
  auto a = Start("A");
  auto b = Start("B");
  EXPECT_EQ(b->Run("addTask notifyElectronMsg note finish"), "addTask true\n");
  EXPECT_EQ(b->Run("addTask stealToken note finish"), "addTask false\n");
  EXPECT_EQ(a->Run(R"(submitTo electronFramework@)" + Name("B") + R"( notifyElectronMsg {"say":"hi","ipcTimeout":2000})"),
            "submit true\n");
  EXPECT_EQ(a->WaitForLine("task "),
            R"(task 100 {"groupName":"notifyElectronMsg","taskName":"note","taskResult":{"params":{"ipcTimeout":2000,"say":"hi"},"servedBy":")" +
                Name("B") + R"("}})");
  // The list request carried the submission's time-out.
  EXPECT_EQ(b->WaitForLine("recv 1 "), R"(recv 1 0 getTaskList {"groupName":"notifyElectronMsg","ipcTimeout":2000})");
  EXPECT_EQ(a->Run("submitTo electronFramework@" + Name("B") + " stealToken {}"), "submit false\n");
  // Nothing anywhere: the broadcast set is empty here, and the own tasks are not asked.
  (void)a->Run("addTask notifyElectronMsg local finish");
  EXPECT_EQ(a->Run("submitToAll notifyElectronMsg {}"), "submit true\n");
  EXPECT_EQ(a->WaitForLine("task "), "task 101 {}");
  (void)a->Run("names");
  EXPECT_EQ(a->Count("task "), 2);
  EXPECT_EQ(a->Count("called "), 0);
}

TEST_F(TallyliteIpcTest, SuspendedTaskResumesOrCancels) {
  auto a = Start("A");
  auto b = Start("B");
  const std::string target = "electronFramework@" + Name("B");
  const std::string served = R"("taskResult":{"servedBy":")" + Name("B") + R"("})";
  (void)b->Run("addTask notifyElectronMsg a1 suspend");
  (void)a->Run("submitTo " + target + " notifyElectronMsg {}");
  EXPECT_EQ(a->WaitForLine("task "),
            R"(task 10 {"groupName":"notifyElectronMsg","needToSuspend":true,"taskName":"a1","taskResult":{}})");
  EXPECT_TRUE(b->Run("resume notifyElectronMsg").ends_with("resume true\n"));
  std::string done = a->WaitForLine("task ");
  EXPECT_EQ(done.rfind("task 100 ", 0), 0u) << done;
  EXPECT_NE(done.find(served), std::string::npos) << done;

  // With a second task behind it, a cancel ends the submission before that one is called.
  (void)b->Run("addTask notifyElectronMsg a2 finish");
  (void)a->Run("submitTo " + target + " notifyElectronMsg {}");
  EXPECT_EQ(a->WaitForLine("task ").rfind("task 10 ", 0), 0u);
  EXPECT_TRUE(b->Run("cancel notifyElectronMsg").ends_with("cancel true\n"));
  done = a->WaitForLine("task ");
  EXPECT_EQ(done.rfind("task 12 ", 0), 0u) << done;
  EXPECT_NE(done.find(served), std::string::npos) << done;
  (void)a->Run("names");
  EXPECT_EQ(a->Count("task "), 4);
  EXPECT_EQ(b->Count("called "), 2);  // a1 twice, a2 never
}

TEST_F(TallyliteIpcTest, BusyEngineQueuesElevenSubmissions) {
  auto a = Start("A");
  auto b = Start("B");
  (void)b->Run("addTask notifyElectronMsg t finish");
  b->Child().Signal(SIGSTOP);
  const std::string submit = "submitTo electronFramework@" + Name("B") + " notifyElectronMsg {}";
  for (int i = 0; i < 12; ++i) EXPECT_EQ(a->Run(submit), "submit true\n") << i;
  EXPECT_EQ(a->Run(submit), "submit false\n");
  b->Child().Signal(SIGCONT);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(a->WaitForLine("task ").rfind("task 100 ", 0), 0u) << i;
  (void)a->Run("names");
  EXPECT_EQ(a->Count("task "), 12);
}

TEST_F(TallyliteIpcTest, LibraryOpensTheChannelAndServesItsTasks) {
  TallyHost host(Name("H"), {{"TMPDIR", tmp_}});
  (void)host.Init(Params());
  auto b = Start("B");
  EXPECT_EQ(host.Run("electronAppNames"), "electronAppNames " + Name("B") + "\n");
  EXPECT_EQ(b->Run("names"), "names " + Name("H") + "\n");

  // The data bridge's tasks, registered by the library's init, answer another application.
  (void)b->Run("submitTo electronFramework@" + Name("H") + R"( getAuthorizedUserInfo {"international":false})");
  const std::string info = b->WaitForLine("task ");
  EXPECT_EQ(info.rfind("task 100 ", 0), 0u) << info;
  EXPECT_NE(info.find(R"("taskName":"KDataBridgeService")"), std::string::npos) << info;
  EXPECT_EQ(info.find(R"("bResult":true)"), std::string::npos) << info;

  // The library's scheduler runs another application's task.
  (void)b->Run("addTask notifyElectronMsg note finish");
  const std::string out = host.Run("submitTo electronFramework@" + Name("B") + R"( notifyElectronMsg {"n":1})");
  EXPECT_NE(out.find("submitTo true\n"), std::string::npos) << out;
  const std::string result = host.WaitForLine("taskResult ");
  EXPECT_EQ(result, R"(taskResult 100 {"groupName":"notifyElectronMsg","taskName":"note","taskResult":{"params":{"n":1},"servedBy":")" +
                        Name("B") + R"("}})");
  const std::string refused = host.Run("submitTo electronFramework@" + Name("B") + " stealToken {}");
  EXPECT_NE(refused.find("unknown task, groupName=stealToken\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("submitTo false\n"), std::string::npos) << refused;
  EXPECT_TRUE(host.Quit().exited);
  // Its channel closed with it.
  EXPECT_TRUE(b->Run("names").ends_with("\nnames \n"));
}

}  // namespace
}  // namespace tests::e2e
