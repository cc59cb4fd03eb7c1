// Whole-program tests of what the server tells and keeps when its data folder fails it: a disk
// that fills in the middle of a turn, a folder made read-only while it runs, a session's side
// files damaged before a start, a session folder another (stopped) server holds, and the temporary
// files killed writers left behind (quillo_scripted_agent over a fake backend on 127.0.0.1); and
// bursts of sandboxed commands at a desktop user's limits of open files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/runner_host_test_support.h"
#include "tests/e2e/scripted_agent_test_support.h"
#include "testsupport/file_gate.h"
#include "testsupport/poll.h"
#include "testsupport/process_gauge.h"

namespace tests::e2e {
namespace {

class StorageFaultsE2ETest : public ScriptedAgentTest {
 protected:
  // The server is named the system's Python, so that it makes no runtime of its own in the data
  // folder: on a small disk that build would fill the disk by itself and give the space back when
  // it fails, and which turns are stored would no longer follow from what the test fills.
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json",
                                  R"({"runtime_api":{"base_url":")" + cloud_.URL() +
                                      R"("},"sandbox":{"python_executable_path":"/usr/bin/python3"},)"
                                      R"("llm":{"custom_models":[{"provider":"p","model_name":"m",)"
                                      R"("endpoint":"https://llm.invalid/v1"}]}})",
                                  0600));
  }
  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) (void)::umount2(it->c_str(), MNT_DETACH);
    ScriptedAgentTest::TearDown();
  }
  // mountSmallDataFolder puts the data folder on a tmpfs of its own (as root only).
  bool mountSmallDataFolder(const std::string& size) {
    const std::string dir = home_ + "/state";
    if (::geteuid() != 0 || base::fs::MkdirAll(dir, 0755)) return false;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0) return false;
    mounted_.push_back(dir);
    return true;
  }
  // makeReadOnly makes the data folder refuse writes while the server runs, and answers the
  // system's words for the refusal: as root a read-only mount over it (whose writes root cannot
  // pass), else the session's folder and its files without write permission (a folder's own
  // permission guards only its names: the files it holds stay writable without theirs).
  std::string makeReadOnly(const std::string& sessionFolder) {
    if (::geteuid() != 0) {
      setModes(sessionFolder, 0555, 0444);
      return "permission denied";
    }
    const std::string dir = home_ + "/state";
    EXPECT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted_.push_back(dir);
    EXPECT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    return "read-only file system";
  }
  // makeWritable undoes makeReadOnly.
  void makeWritable(const std::string& sessionFolder) {
    if (::geteuid() != 0) {
      setModes(sessionFolder, 0755, 0644);
      return;
    }
    ASSERT_FALSE(mounted_.empty());
    EXPECT_EQ(::umount2(mounted_.back().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    mounted_.pop_back();
  }
  // setModes gives a folder and each file in it the modes.
  static void setModes(const std::string& folder, mode_t folderMode, mode_t fileMode) {
    auto entries = base::fs::ReadDir(folder);
    ASSERT_OK(entries);
    for (const auto& e : *entries) {
      const std::string path = base::fs::Join({folder, e.name});
      if (!e.IsDir()) {
        EXPECT_EQ(::chmod(path.c_str(), fileMode), 0) << path << ": " << std::strerror(errno);
      }
    }
    EXPECT_EQ(::chmod(folder.c_str(), folderMode), 0) << std::strerror(errno);
  }
  // sessionFolder is the folder of the session's log under the data folder ("" before its first write).
  std::string sessionFolder(const std::string& sid) const {
    std::string found;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      auto entries = base::fs::ReadDir(dir);
      if (!entries) return;
      for (const auto& e : *entries) {
        const std::string path = base::fs::Join({dir, e.name});
        if (e.IsDir()) {
          if (e.name == sid && base::fs::Exists(path + "/rollout.jsonl")) found = path;
          walk(path);
        }
      }
    };
    walk(home_ + "/state");
    return found;
  }
  // history is the event names of each group of the session, as session/read gives them.
  std::map<std::string, std::vector<std::string>> history(ChildProcess& child, int id,
                                                          const std::string& sid) {
    json page = Call(child, id, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
    EXPECT_TRUE(page.contains("result")) << page;
    std::map<std::string, std::vector<std::string>> out;
    if (page.contains("result"))
      for (const auto& ev : page["result"]["list"])
        out[ev["data"].value("group_id", "")].push_back(ev.value("event", ""));
    return out;
  }
  void resume(ChildProcess& child, int id, const std::string& sid) {
    json s = Call(child, id, "session/start", R"({"session_id":")" + sid + R"("})");
    EXPECT_TRUE(s.contains("result")) << s;
  }
  // storageErrors are the error notifications of the run that say its history was not written.
  static std::vector<json> storageErrors(ChildProcess& child, const std::string& runID) {
    std::vector<json> out;
    for (const json& m : Messages(child))
      if (Event("error", runID)(m) && m["params"]["details"].value("result", "") == "StorageWriteFailed")
        out.push_back(m["params"]);
    return out;
  }
  static void Stop(ChildProcess& child) {
    child.CloseStdin();
    ChildResult r = child.Wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }

  std::vector<std::string> mounted_;  // mounted over, in order
};

// A data folder on a small disk that fills while a turn runs and while another starts: every run
// whose end could not be stored ends with an error in the store's own words, and every run the
// client saw end without one reads back whole after a restart. Space given back, turns are kept
// again.
TEST_F(StorageFaultsE2ETest, AFullDiskTellsEveryRunNotStoredAndKeepsEveryAcknowledgedOne) {
  if (!mountSmallDataFolder("4m")) GTEST_SKIP() << "needs root to mount a small data folder";
  const std::string filler = home_ + "/state/filler";
  std::string sid, mid;
  std::vector<std::string> runs;
  std::set<std::string> told;
  {
    auto child = Start();
    sid = StartSession(*child);
    auto turn = [&](int id, const std::string& text) {
      json reply = Call(*child, id, "run/start", RunParams(sid, text));
      if (!reply.contains("result")) {
        told.insert("refused " + std::to_string(id));  // the client was answered with the error
        return std::string();
      }
      const std::string run = reply["result"]["run_id"];
      runs.push_back(run);
      EXPECT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", run))) << child->Stdout();
      return run;
    };
    turn(3, "before");
    // A turn under way when the disk fills: its end is not stored.
    json waiting = Call(*child, 4, "run/start", RunParams(sid, "wait"));
    ASSERT_TRUE(waiting.contains("result")) << waiting;
    mid = waiting["result"]["run_id"];
    runs.push_back(mid);
    FillDisk(filler);
    json stopped = Call(*child, 5, "run/interrupt", R"({"session_id":")" + sid + R"("})");
    EXPECT_TRUE(stopped.contains("result")) << stopped;
    ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", mid))) << child->Stdout();
    // One started while it is full, larger than what the log's last page has left. What the
    // server gave back meanwhile (a side file replaced, a refused write's temporary removed) is
    // taken again first.
    FillDisk(filler + "2");
    (void)turn(6, "while full " + std::string(6000, 'x'));
    ASSERT_OK(base::fs::Remove(filler));
    ASSERT_OK(base::fs::Remove(filler + "2"));
    turn(7, "after");
    for (const std::string& run : runs) {
      const auto errors = storageErrors(*child, run);
      if (errors.empty()) continue;
      told.insert(run);
      // After the run's end, in the fault's own words.
      auto ms = Messages(*child);
      EXPECT_LT(Find(ms, Event("run.end", run)), Find(ms, [&](const json& m) {
                  return Event("error", run)(m) &&
                         m["params"]["details"].value("result", "") == "StorageWriteFailed";
                }));
      bool worded = false;
      for (const json& e : errors)
        worded = worded || e["details"]["detail"].value("message", "") ==
                               "the history could not be written: no space left on device";
      EXPECT_TRUE(worded) << errors.front();
    }
    // The run under way is told, or, where its end fitted in what the log's last block had left
    // (an append makes no new file: the journal is written over in place), kept whole; so is the
    // one started on the full disk (refused, or ended with the fault), or kept where the server
    // gave some space back meanwhile (a temporary removed): the check after the restart holds
    // every run that was not told to that. The full disk is told at least once.
    EXPECT_FALSE(told.empty()) << "nothing the full disk cut was told; runs: " << ::testing::PrintToString(runs);
    Stop(*child);
  }
  auto child = Start();
  const auto kept = history(*child, 2, sid);
  int acknowledged = 0;
  for (const std::string& run : runs) {
    if (told.contains(run)) continue;
    ++acknowledged;
    ASSERT_TRUE(kept.contains(run)) << run << " was acknowledged and is gone";
    // Whole: its end is there, the interrupted one's followed by its stop.
    const std::vector<std::string>& events = kept.at(run);
    const auto end = std::find(events.begin(), events.end(), "run.end");
    ASSERT_NE(end, events.end()) << ::testing::PrintToString(events);
    EXPECT_TRUE(end + 1 == events.end() || (run == mid && end + 2 == events.end() && end[1] == "force.stop"))
        << ::testing::PrintToString(events);
  }
  EXPECT_GE(acknowledged, 2) << "told: " << ::testing::PrintToString(told)
                             << "; runs: " << ::testing::PrintToString(runs);  // before and after
  Stop(*child);
}

// The data folder made read-only while the server runs: the turn there is told, after its run.end,
// that its history could not be written, in the system's own words; writable again, the next turn
// is kept, and after a restart every acknowledged turn reads back whole.
TEST_F(StorageFaultsE2ETest, ADataFolderMadeReadOnlyWhileRunningIsToldAndLosesNothingAcknowledged) {
  std::string sid, told;
  std::vector<std::string> acknowledged;
  {
    auto child = Start();
    sid = StartSession(*child);
    auto turn = [&](int id, const std::string& text) {
      json reply = Call(*child, id, "run/start", RunParams(sid, text));
      EXPECT_TRUE(reply.contains("result")) << reply;
      if (!reply.contains("result")) return std::string();
      const std::string run = reply["result"]["run_id"];
      EXPECT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", run))) << child->Stdout();
      return run;
    };
    acknowledged.push_back(turn(3, "before"));
    const std::string folder = sessionFolder(sid);
    ASSERT_FALSE(folder.empty());
    const std::string reason = makeReadOnly(folder);
    ASSERT_FALSE(HasFailure());
    told = turn(4, "while read-only");
    const auto errors = storageErrors(*child, told);
    ASSERT_FALSE(errors.empty()) << child->Stdout();
    EXPECT_EQ(errors.front()["details"]["detail"].value("message", ""),
              "the history could not be written: " + reason)
        << errors.front();
    auto ms = Messages(*child);
    EXPECT_LT(Find(ms, Event("run.end", told)), Find(ms, Event("error", told)));
    makeWritable(folder);
    acknowledged.push_back(turn(5, "after"));
    EXPECT_TRUE(storageErrors(*child, acknowledged.back()).empty()) << child->Stdout();
    Stop(*child);
  }
  auto child = Start();
  const auto kept = history(*child, 2, sid);
  for (const std::string& run : acknowledged) {
    ASSERT_TRUE(kept.contains(run)) << run << " was acknowledged and is gone";
    EXPECT_EQ(kept.at(run).back(), "run.end") << ::testing::PrintToString(kept.at(run));
  }
  EXPECT_FALSE(kept.contains(told)) << "a run told it was not stored reads back";
  Stop(*child);
}

// A session folder that loses its write permission while its files keep theirs still takes the
// session's turns (an ordinary turn writes through the files the folder holds and makes none): each
// is acknowledged with nothing told, and every one reads back after a restart made while the folder
// is still so, as it does once the folder is writable again.
TEST_F(StorageFaultsE2ETest, AFolderWithoutWritePermissionKeepsTheTurnsItsFilesTake) {
  std::string sid, folder;
  std::vector<std::string> acknowledged;
  auto turn = [&](ChildProcess& child, int id, const std::string& text) {
    json reply = Call(child, id, "run/start", RunParams(sid, text));
    EXPECT_TRUE(reply.contains("result")) << reply;
    if (!reply.contains("result")) return;
    const std::string run = reply["result"]["run_id"];
    EXPECT_TRUE(WaitFor(child, "stream.end", Event("stream.end", run))) << child.Stdout();
    EXPECT_TRUE(storageErrors(child, run).empty()) << child.Stdout();
    acknowledged.push_back(run);
  };
  {
    auto child = Start();
    sid = StartSession(*child);
    turn(*child, 3, "before");
    folder = sessionFolder(sid);
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0) << std::strerror(errno);
    turn(*child, 4, "in a folder without write permission");
    Stop(*child);
  }
  auto readsBackAll = [&](ChildProcess& child, int id) {
    const auto kept = history(child, id, sid);
    for (const std::string& run : acknowledged) {
      ASSERT_TRUE(kept.contains(run)) << run << " was acknowledged and is gone";
      EXPECT_EQ(kept.at(run).back(), "run.end") << ::testing::PrintToString(kept.at(run));
    }
  };
  {
    auto child = Start();
    readsBackAll(*child, 2);
    resume(*child, 3, sid);
    turn(*child, 4, "after a restart, still without");
    Stop(*child);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << std::strerror(errno);
  auto child = Start();
  readsBackAll(*child, 2);
  Stop(*child);
}

// A session whose meta file was cut in half and whose append journal holds garbage opens after the
// restart with its history: both files are set aside beside it (each said once with its path), and
// its next turn is kept.
TEST_F(StorageFaultsE2ETest, ADamagedMetaFileAndJournalAreSetAsideAndTheSessionOpens) {
  std::string sid, first;
  {
    auto child = Start();
    sid = StartSession(*child);
    json reply = Call(*child, 3, "run/start", RunParams(sid, "hello"));
    ASSERT_TRUE(reply.contains("result")) << reply;
    first = reply["result"]["run_id"];
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", first))) << child->Stdout();
    Stop(*child);
  }
  const std::string folder = sessionFolder(sid);
  ASSERT_FALSE(folder.empty());
  auto meta = base::fs::ReadFile(folder + "/meta.json");
  ASSERT_OK(meta);
  ASSERT_OK(base::fs::WriteFile(folder + "/meta.json", meta->substr(0, meta->size() / 2), 0644));
  ASSERT_OK(base::fs::WriteFile(folder + "/.rollout.append", "abc", 0644));

  std::string next;
  {
    auto child = Start();
    const auto kept = history(*child, 2, sid);
    ASSERT_TRUE(kept.contains(first)) << "the damaged session lost its history";
    EXPECT_EQ(kept.at(first), (std::vector<std::string>{"component.start", "component.end", "run.end"}));
    resume(*child, 3, sid);
    json reply = Call(*child, 4, "run/start", RunParams(sid, "again"));
    ASSERT_TRUE(reply.contains("result")) << reply;
    next = reply["result"]["run_id"];
    ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", next))) << child->Stdout();
    EXPECT_TRUE(storageErrors(*child, next).empty());
    Stop(*child);
  }
  EXPECT_TRUE(base::fs::Exists(folder + "/meta.json.damaged"));
  EXPECT_EQ(base::fs::ReadFile(folder + "/.rollout.append.damaged").value_or(""), "abc");
  EXPECT_FALSE(base::fs::Exists(folder + "/.rollout.append"));
  for (const std::string name : {"/meta.json", "/.rollout.append"}) {
    int said = 0;
    for (const std::string& line : Lines(AppServerLog(home_)))
      if (line.find("damaged file set aside") != std::string::npos &&
          line.find("path=" + folder + name + " ") != std::string::npos)
        ++said;
    EXPECT_EQ(said, 1) << name << "\n" << AppServerLog(home_);
  }
  auto child = Start();
  const auto kept = history(*child, 2, sid);
  EXPECT_TRUE(kept.contains(first));
  EXPECT_TRUE(kept.contains(next)) << "the turn after the repair was not kept";
  Stop(*child);
}

// A session whose log was emptied (a copy cut short, a file emptied by hand) while its meta says it
// held runs is said damaged at the next start, naming the session, and its log is set aside beside
// it as it was found, not read silently as a session that never had a turn; its next turn is kept,
// and the start after that finds nothing more to say.
TEST_F(StorageFaultsE2ETest, AnEmptiedLogIsSetAsideAndItsSessionSaidDamaged) {
  std::string sid, folder;
  {
    auto child = Start();
    sid = StartSession(*child);
    json reply = Call(*child, 3, "run/start", RunParams(sid, "hello"));
    ASSERT_TRUE(reply.contains("result")) << reply;
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
    folder = sessionFolder(sid);
    ASSERT_FALSE(folder.empty());
    // The syncer took the turn's group up (to upload it, or uploaded): the meta says so.
    EXPECT_TRUE(WaitOnFolder(folder, [&] {
      const json sync = base::json::Parse(base::fs::ReadFile(folder + "/meta.json").value_or("")).value_or(json())["sync"];
      return sync.is_object() && (sync.value("head_group", int64_t{0}) > 0 || sync.value("last_synced_group", int64_t{0}) > 0);
    })) << base::fs::ReadFile(folder + "/meta.json").value_or("<none>");
    Stop(*child);
  }
  const std::string meta = base::fs::ReadFile(folder + "/meta.json").value_or("");
  ASSERT_OK(base::fs::WriteFile(folder + "/rollout.jsonl", "", 0644));
  auto said = [&] {
    int n = 0;
    for (const std::string& line : Lines(AppServerLog(home_)))
      n += line.find("rollout: session damaged") != std::string::npos &&
                   (line + " ").find(" session_id=" + sid + " ") != std::string::npos &&
                   line.find(" damaged=" + folder + "/rollout.jsonl.damaged ") != std::string::npos
               ? 1
               : 0;
    return n;
  };
  std::string next;
  {
    auto child = Start();
    EXPECT_TRUE(history(*child, 2, sid).empty());
    EXPECT_EQ(said(), 1) << AppServerLog(home_);
    EXPECT_EQ(base::fs::ReadFile(folder + "/rollout.jsonl.damaged").value_or("<none>"), "");
    EXPECT_EQ(base::fs::ReadFile(folder + "/meta.json").value_or(""), meta) << "the meta is kept";
    resume(*child, 3, sid);
    json reply = Call(*child, 4, "run/start", RunParams(sid, "again"));
    ASSERT_TRUE(reply.contains("result")) << reply;
    next = reply["result"]["run_id"];
    ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", next))) << child->Stdout();
    EXPECT_TRUE(storageErrors(*child, next).empty());
    Stop(*child);
  }
  auto child = Start();
  EXPECT_TRUE(history(*child, 2, sid).contains(next)) << "the turn after the set-aside was not kept";
  EXPECT_EQ(said(), 1) << AppServerLog(home_);
  Stop(*child);
}

// Another server stopped (SIGSTOP) while it holds a session's folder: this server's read of the
// session and its turn there are answered within their wait, saying the session is in use and by
// whom, and the server still ends at the end of its input. (The holder is a process that holds the
// folder's lock as a server does during one of its operations, stopped while it holds it.)
TEST_F(StorageFaultsE2ETest, ASessionAStoppedServerHoldsIsAnsweredInUseAndEOFStillEnds) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "hello"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
  const std::string folder = sessionFolder(sid);
  ASSERT_FALSE(folder.empty());
  // One process holds the lock from the start to its end (no fork), as a server's does.
  ChildProcess holder("/usr/bin/flock",
                      {"--no-fork", folder, "/bin/sh", "-c", "echo held; exec /bin/sleep 600"}, {});
  ASSERT_TRUE(holder.WaitForStdout("held"));
  holder.Signal(SIGSTOP);

  const auto began = std::chrono::steady_clock::now();
  json read = Call(*child, 4, "session/read", R"({"session_id":")" + sid + R"(","page_size":10})");
  ASSERT_TRUE(read.contains("error")) << read;
  const json details = read["error"]["data"];
  EXPECT_EQ(details.value("result", ""), "SessionIsRunning") << read;
  const std::string words = details["detail"].value("message", "");
  EXPECT_TRUE(words.starts_with("session is in use by another server (pid " + std::to_string(holder.Pid())))
      << words;
  // Within its wait (a few seconds), not the holder's whole stop.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));

  json turn = Call(*child, 5, "run/start", RunParams(sid, "while held"));
  if (turn.contains("result")) {
    const std::string run = turn["result"]["run_id"];
    ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", run))) << child->Stdout();
    bool toldInUse = false;
    for (const json& m : Messages(*child))
      if (Event("error", run)(m) && m["params"]["details"]["detail"]
                                        .value("message", "")
                                        .starts_with("session is in use by another server"))
        toldInUse = true;
    EXPECT_TRUE(toldInUse) << child->Stdout();
  }
  // The end of the input ends the server while the holder still stands stopped.
  child->CloseStdin();
  ChildResult r = child->Wait(std::chrono::seconds(45));
  EXPECT_FALSE(r.timedOut) << "the server's end waited for the stopped holder";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  holder.Signal(SIGKILL);
  holder.Signal(SIGCONT);
  (void)holder.Wait();
}

// The temporary files of every file the server writes whole (a session's meta file, the known
// identities, the configuration, the credential file) that a killed writer left behind go at the
// next start once they are older than any live write; a younger one stays.
TEST_F(StorageFaultsE2ETest, NoStaleTemporarySurvivesAStart) {
  std::string sid;
  {
    auto child = Start();
    sid = StartSession(*child);
    json reply = Call(*child, 3, "run/start", RunParams(sid, "hello"));
    ASSERT_TRUE(reply.contains("result")) << reply;
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", reply["result"]["run_id"]))) << child->Stdout();
    Stop(*child);
  }
  const std::string folder = sessionFolder(sid);
  ASSERT_FALSE(folder.empty());
  ASSERT_OK(base::fs::MkdirAll(home_ + "/state/accounts", 0700));
  ASSERT_OK(base::fs::MkdirAll(home_ + "/auth", 0700));
  const std::vector<std::string> stale = {
      folder + "/.meta.tmp",
      home_ + "/state/accounts/.known-identities.json.tmp-abcdef123456",
      home_ + "/.quillo/.config-1234567.json",
      home_ + "/auth/.auth.json.tmp-0123456789ab",
  };
  const std::string young = home_ + "/state/accounts/.known-identities.json.tmp-young1234567";
  const struct timeval past[2] = {{.tv_sec = ::time(nullptr) - 600, .tv_usec = 0},
                                  {.tv_sec = ::time(nullptr) - 600, .tv_usec = 0}};
  for (const std::string& f : stale) {
    ASSERT_OK(base::fs::WriteFile(f, "{\"left\":", 0600));
    ASSERT_EQ(::utimes(f.c_str(), past), 0) << f;
  }
  ASSERT_OK(base::fs::WriteFile(young, "{", 0600));
  auto child = Start();
  // The session's folder is swept when its store opens; the session is read to be sure it has.
  (void)history(*child, 2, sid);
  Stop(*child);
  for (const std::string& f : stale) EXPECT_FALSE(base::fs::Exists(f)) << f << " survived the start";
  EXPECT_TRUE(base::fs::Exists(young));
}

// Each method that writes the configuration file for the client (a setting, the custom models)
// answers a disk that refuses the write (full, failing), at the first call and every later one
// while the disk does, with the storage error and the disk's own words (never the network's hint
// nor bad parameters), and logs it; once the disk takes writes again the same calls succeed. The
// fault comes from a library preloaded into the server, which fails every write and sync of a file
// in the configuration's folder while the test's control file names it.
TEST_F(StorageFaultsE2ETest, EveryMethodThatWritesTheConfigurationTellsADiskFaultAsStorage) {
  const char* build = std::getenv("QUILLO_BUILD_DIR");
  const std::string shim = std::string(build ? build : ".") + "/tests/lib/libquillo_write_fault_shim.so";
  ASSERT_TRUE(base::fs::Exists(shim)) << shim;
  const std::string runtime = SanitizerRuntime();
  env_["LD_PRELOAD"] = runtime.empty() ? shim : runtime + ":" + shim;
  const std::string control = home_ + "/write-fault";
  env_["QUILLO_TEST_WRITE_FAULT"] = control;
  auto child = Start();
  int id = 10;
  auto call = [&](const std::string& method, const std::string& params) { return Call(*child, ++id, method, params); };
  ASSERT_TRUE(call("model/create",
                   R"({"model":{"provider":"acme","model_name":"kept","endpoint":"https://llm.example/v1"}})")
                  .contains("result"));
  const struct {
    std::string method, operation, params;
  } methods[] = {
      {"config/write", "config.write", R"({"keyPath":"sandbox.timeout_seconds","value":45,"mergeStrategy":"replace"})"},
      {"model/create", "model.create",
       R"({"model":{"provider":"acme","model_name":"new","endpoint":"https://llm.example/v1"}})"},
      {"model/update", "model.update",
       R"({"model":{"provider":"acme","model_name":"kept"},"update":{"endpoint":"https://llm.example/v2"}})"},
      {"model/delete", "model.delete", R"({"model":{"provider":"acme","model_name":"kept"}})"},
  };
  const struct {
    int code;
    std::string words;
  } faults[] = {{ENOSPC, "no space left on device"}, {EIO, "input/output error"}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.words);
    ASSERT_OK(base::fs::WriteFile(control, std::to_string(fault.code) + " " + home_ + "/.quillo", 0600));
    for (const auto& m : methods) {
      SCOPED_TRACE(m.method);
      for (int attempt = 0; attempt < 2; ++attempt) {
        const json answer = call(m.method, m.params);
        ASSERT_TRUE(answer.contains("error")) << answer;
        EXPECT_EQ(answer["error"].value("code", 0), -32603) << answer;
        const json& data = answer["error"]["data"];
        EXPECT_EQ(data.value("result", ""), "StorageWriteFailed") << answer;
        EXPECT_EQ(data["detail"].value("message", ""), fault.words) << answer;
        EXPECT_EQ(answer["error"].value("message", ""), data.value("hint", "")) << answer;
        EXPECT_EQ(data.value("hint", "").find("网络"), std::string::npos) << answer;
      }
    }
  }
  const std::vector<std::string> log = Lines(AppServerLog(home_));
  for (const auto& m : methods) {
    int told = 0;
    for (const std::string& line : log)
      told += line.find("request operation failed") != std::string::npos &&
                      line.find("operation=" + m.operation + " ") != std::string::npos &&
                      line.find("no space left on device") != std::string::npos
                  ? 1
                  : 0;
    EXPECT_EQ(told, 2) << m.method << "\n" << AppServerLog(home_);
  }
  ASSERT_OK(base::fs::Remove(control));
  for (const auto& m : methods) {
    const json answer = call(m.method, m.params);
    EXPECT_TRUE(answer.contains("result")) << m.method << ": " << answer;
  }
  const std::string config = base::fs::ReadFile(home_ + "/.quillo/config.json").value_or("");
  EXPECT_NE(config.find("\"timeout_seconds\": 45"), std::string::npos) << config;
  EXPECT_NE(config.find("\"new\""), std::string::npos) << config;
  EXPECT_EQ(config.find("\"kept\""), std::string::npos) << config;
  Stop(*child);
}

// The fixture of the burst: the runner agent's host operations, whose commands run in the
// session's sandbox and are waited for in the foreground for as long as a loaded machine needs.
// One session keeps warmed Python workers (the latest one, before the burst as after it), so that
// what the server holds at rest is the same before and after.
class OpenFileLimitE2ETest : public RunnerHostTest {
 protected:
  int foregroundSeconds() override { return 600; }
  std::string sandboxExtra() override { return R"(,"python_warm_sessions":1)"; }
  // startUnder starts the server under a limit of open files (prlimit's "soft:hard"), initialized
  // with the bash commands approved; null (with the failure added) when it did not come up.
  std::unique_ptr<ChildProcess> startUnder(const std::string& nofile) {
    std::vector<std::string> args{"--nofile=" + nofile, "--", BinaryPath(program_)};
    for (const std::string& a : this->args()) args.push_back(a);
    auto child = std::make_unique<ChildProcess>("/usr/bin/prlimit", args, env_);
    if (!child->Started()) {
      ADD_FAILURE() << "prlimit did not start";
      return nullptr;
    }
    child->WriteStdin(std::string(kInitializeWithBashApproval) + "\n");
    if (!child->WaitForStdout("\"id\":1,")) {
      ADD_FAILURE() << "no answer to initialize: " << child->Stdout();
      return nullptr;
    }
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }
  // startSessions starts n sessions in the workspace at once (requests 2 to n + 1): their ids, in
  // order; fewer (with the failure added) when one did not start.
  std::vector<std::string> startSessions(ChildProcess& child, int n) {
    std::string starts;
    for (int i = 0; i < n; ++i)
      starts += Request(2 + i, "session/start", R"({"workspace_dir":")" + ws_ + R"("})") + "\n";
    child.WriteStdin(starts);
    std::vector<std::string> sids;
    for (int i = 0; i < n; ++i) {
      if (!WaitFor(child, "\"id\":" + std::to_string(2 + i) + ",", Reply(2 + i))) {
        ADD_FAILURE() << "no answer to session/start " << i;
        break;
      }
      const std::vector<json>& ms = Decoded(child);
      const json& started = ms[Find(ms, Reply(2 + i))];
      if (!started.contains("result")) {
        ADD_FAILURE() << started;
        break;
      }
      sids.push_back(started["result"]["session_id"]);
    }
    return sids;
  }
  // hostParams is a turn that has the runner agent do one host operation in the session.
  static std::string hostParams(const std::string& sid, const std::string& operation, const json& args) {
    const std::string text = "host " + operation + " " + base::json::Marshal(args);
    return R"({"session_id":")" + sid + R"(","agent_input":)" + base::json::Marshal(json{{"text", text}}) +
           R"(,"model":{"provider":"p","model_name":"m"}})";
  }
  // count is how often text stands in what the server wrote so far (counted in the text: decoding
  // it all at each step would cost more than the turns).
  static size_t count(ChildProcess& child, std::string_view text) {
    size_t n = 0;
    for (size_t at = child.Stdout().find(text); at != std::string::npos; at = child.Stdout().find(text, at + 1))
      ++n;
    return n;
  }
  // runIDs waits for the answers to the turns of request ids, in order: their run ids; fewer (with
  // the failure added) when one was not taken.
  std::vector<std::string> runIDs(ChildProcess& child, const std::vector<int>& ids) {
    std::vector<std::string> runs;
    for (const int rid : ids) {
      if (!WaitFor(child, "\"id\":" + std::to_string(rid) + ",", Reply(rid))) {
        ADD_FAILURE() << "no answer to run/start " << rid;
        break;
      }
      const std::vector<json>& ms = Decoded(child);
      const json& reply = ms[Find(ms, Reply(rid))];
      if (!reply.contains("result")) {
        ADD_FAILURE() << reply;
        break;
      }
      runs.push_back(reply["result"]["run_id"]);
    }
    return runs;
  }
  // runParams is a turn that runs one command in the session's sandbox.
  static std::string runParams(const std::string& sid, const std::string& command) {
    return hostParams(sid, "bash_exec_sandbox", json{{"command", command}});
  }
  // waitStreamEnds waits until want streams ended in all, and gives up once a minute passed with
  // none ending (turns that ran out of descriptors may never end).
  static bool waitStreamEnds(ChildProcess& child, size_t want) {
    size_t ended = count(child, "\"stream.end\"");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         ended < want && std::chrono::steady_clock::now() < until;) {
      (void)child.WaitForMoreStdout(std::chrono::milliseconds(500));
      const size_t now = count(child, "\"stream.end\"");
      if (now > ended) until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      ended = now;
    }
    return ended >= want;
  }
  // hostAnswers is each run's host answer; failed gets the runs that ended in an error.
  std::map<std::string, std::string> hostAnswers(ChildProcess& child, std::set<std::string>& failed) {
    std::map<std::string, std::string> answers;
    for (const json& m : Decoded(child)) {
      if (!m.contains("params") || !m["params"].is_object()) continue;
      const std::string run = m["params"].value("run_id", "");
      if (m.value("method", "") == "error") failed.insert(run);
      const std::string content = m["params"].value("full_content", "");
      if (m.value("method", "") == "component.end" && content.starts_with("host: "))
        answers[run] = content.substr(6);
    }
    return answers;
  }
  // children counts the processes the server started (from any of its threads) that still run.
  static size_t children(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    size_t n = 0;
    for (const auto& t : base::fs::ReadDir(tasks).value_or(std::vector<base::fs::FileInfo>{}))
      n += base::Fields(base::fs::ReadFile(tasks + "/" + t.name + "/children").value_or("")).size();
    return n;
  }
};

// At a desktop user's soft limit of 1,024 open files, 200 turns at once, each running one command
// in its sandbox, pass: the server raises its soft limit to the hard one at start and says what it
// carries; the commands wait for one another, so that all 200 sandboxes stand at once; and once the
// burst is over its descriptors come back to within a few of what it held before.
//
// The commands wait on a lock the test holds until every one of them has marked its start, not by
// looking again and again: 200 waiting loops that start processes ten times a second would take
// the machine from the very sandboxes still starting, and from everything else that runs beside.
TEST_F(OpenFileLimitE2ETest, TwoHundredOneCommandTurnsAtOnceAtTheUsualSoftLimitAndTheDescriptorsComeBack) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  constexpr int kTurns = 200;
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 8192) GTEST_SKIP() << "the hard limit of open files is below 8192";
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 65536);

  auto child = startUnder("1024:" + std::to_string(hard));
  ASSERT_TRUE(child);
  const std::vector<std::string> sids = startSessions(*child, kTurns);
  ASSERT_EQ(sids.size(), size_t{kTurns});
  // One turn first, so that what a turn sets up once (the sandbox's probes, the backend's client)
  // is there.
  json warm = Call(*child, 1000, "run/start", runParams(sids[0], "echo warm"));
  ASSERT_TRUE(warm.contains("result")) << warm;
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", warm["result"]["run_id"])));
  // Its session's Python workers (full-access and sandboxed) warmed.
  ASSERT_TRUE(::testsupport::WaitUntil([&] { return children(child->Pid()) >= 2; }))
      << children(child->Pid());
  const int before = ::testsupport::Descriptors(child->Pid());

  // Each command marks its start in the workspace and ends once all have started: it waits for a
  // shared lock of the gate file, which the test holds until it counts every start.
  const std::string gate = ws_ + "/gate";
  ::testsupport::FileGate held;
  ASSERT_EQ(held.Hold(gate), "");
  std::string lines;
  for (int i = 0; i < kTurns; ++i) {
    const std::string command =
        "touch started." + std::to_string(i) + " && flock -s gate true && echo turn " + std::to_string(i);
    lines += Request(2000 + i, "run/start", runParams(sids[i], command)) + "\n";
  }
  child->WriteStdin(lines);
  auto allStarted = [&] {
    int n = 0;
    for (const auto& e : base::fs::ReadDir(ws_).value_or(std::vector<base::fs::FileInfo>{}))
      n += e.name.starts_with("started.") ? 1 : 0;
    return n >= kTurns;
  };
  bool released = false;
  // Every turn's stream ends.
  int peak = before;
  auto ends = [&] { return count(*child, "\"stream.end\""); };
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  while (ends() < kTurns + 1 && std::chrono::steady_clock::now() < until) {
    (void)child->WaitForMoreStdout(std::chrono::milliseconds(200));
    peak = std::max(peak, ::testsupport::Descriptors(child->Pid()));
    if (!released && allStarted()) {
      released = true;
      held.Release();
    }
  }
  held.Release();
  EXPECT_TRUE(released) << "not every command started";
  const auto ms = Messages(*child);
  for (int i = 0; i < kTurns; ++i) {
    const int k = Find(ms, Reply(2000 + i));
    ASSERT_GE(k, 0) << "no answer to turn " << i;
    ASSERT_TRUE(ms[k].contains("result")) << ms[k];
    const std::string run = ms[k]["result"]["run_id"];
    EXPECT_GE(Find(ms, Event("stream.end", run)), 0) << run;
    EXPECT_LT(Find(ms, Event("error", run)), 0) << ms[Find(ms, Event("error", run))];
    std::string answer;
    for (const json& m : ms)
      if (Event("component.end", run)(m) && m["params"].value("full_content", "").starts_with("host: "))
        answer = m["params"].value("full_content", "").substr(6);
    const json out = base::json::Parse(answer).value_or(json::object());
    EXPECT_EQ(out.value("err", "?"), "") << i << ": " << answer;
    EXPECT_TRUE(out.value("output", "").ends_with("turn " + std::to_string(i))) << i << ": " << answer;
  }
  // Every command's sandbox stood at once, each holding its pipes and its process's descriptor.
  EXPECT_GT(peak, before + 3 * kTurns) << "before " << before;
  // Within half a minute of the burst the descriptors are back.
  EXPECT_TRUE(::testsupport::WaitUntil([&] { return ::testsupport::Descriptors(child->Pid()) <= before + 5; },
                                       std::chrono::seconds(30)))
      << "before " << before << ", peak " << peak << ", now " << ::testsupport::Descriptors(child->Pid());
  bool raised = false;
  for (const std::string& line : Lines(AppServerLog(home_)))
    raised = raised || (line.find("open file limit") != std::string::npos &&
                        line.find("soft_before=1024") != std::string::npos &&
                        line.find("soft=" + std::to_string(hard)) != std::string::npos);
  EXPECT_TRUE(raised) << AppServerLog(home_);
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Where the hard limit of open files is 1,024 (a common desktop default: the server cannot raise
// its soft limit), a burst of 200 turns and then one of 400, each running one command in its
// sandbox, all complete: the limit carries 120 turns at once (fewer as the server holds more), and
// a run past what it carries waits its turn, holding no descriptor; none is refused. The first
// commands wait on a lock the test holds until every turn of the burst is answered and some of
// them run, so that each burst stands registered past the bound at once.
TEST_F(OpenFileLimitE2ETest, BurstsPastWhatAHardLimitOf1024CarriesWaitTheirTurnAndAllComplete) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  constexpr int kSessions = 400;
  constexpr int kRunning = 20;  // commands the test sees under way before it lets them end
  auto child = startUnder("1024:1024");
  ASSERT_TRUE(child);
  const std::vector<std::string> sids = startSessions(*child, kSessions);
  ASSERT_EQ(sids.size(), size_t{kSessions});
  json warm = Call(*child, 1000, "run/start", runParams(sids[0], "echo warm"));
  ASSERT_TRUE(warm.contains("result")) << warm;
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", warm["result"]["run_id"])));

  int id = 2000;
  for (const int burst : {200, 400}) {
    SCOPED_TRACE(burst);
    const std::string tag = std::to_string(burst);
    ::testsupport::FileGate held;
    ASSERT_EQ(held.Hold(ws_ + "/gate." + tag), "");
    std::string lines;
    std::vector<int> ids;
    for (int i = 0; i < burst; ++i) {
      const std::string command = "touch started." + tag + "." + std::to_string(i) + " && flock -s gate." + tag +
                                  " true && echo turn " + std::to_string(i);
      ids.push_back(id++);
      lines += Request(ids.back(), "run/start", runParams(sids[i], command)) + "\n";
    }
    const size_t endsBefore = count(*child, "\"stream.end\"");
    child->WriteStdin(lines);
    // Every turn is taken and answered with its run id while the first ones hold their slots.
    const std::vector<std::string> runs = runIDs(*child, ids);
    ASSERT_EQ(runs.size(), ids.size());
    auto running = [&] {
      int n = 0;
      for (const auto& e : base::fs::ReadDir(ws_).value_or(std::vector<base::fs::FileInfo>{}))
        n += e.name.starts_with("started." + tag + ".") ? 1 : 0;
      return n;
    };
    EXPECT_TRUE(::testsupport::WaitUntil([&] { return running() >= kRunning; }, std::chrono::seconds(120)))
        << running() << " commands under way";
    held.Release();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(6);
    while (count(*child, "\"stream.end\"") < endsBefore + runs.size() && std::chrono::steady_clock::now() < until)
      (void)child->WaitForMoreStdout(std::chrono::milliseconds(500));
    ASSERT_EQ(count(*child, "\"stream.end\""), endsBefore + runs.size()) << "not every turn of the burst ended";
    std::map<std::string, std::string> answers;
    std::set<std::string> failed;
    for (const json& m : Decoded(*child)) {
      if (!m.contains("params") || !m["params"].is_object()) continue;
      const std::string run = m["params"].value("run_id", "");
      if (m.value("method", "") == "error") failed.insert(run);
      const std::string content = m["params"].value("full_content", "");
      if (m.value("method", "") == "component.end" && content.starts_with("host: ")) answers[run] = content.substr(6);
    }
    for (int i = 0; i < burst; ++i) {
      EXPECT_FALSE(failed.contains(runs[i])) << "turn " << i << " ended in an error";
      const json out = base::json::Parse(answers[runs[i]]).value_or(json::object());
      EXPECT_EQ(out.value("err", "?"), "") << i << ": " << answers[runs[i]];
      EXPECT_TRUE(out.value("output", "").ends_with("turn " + std::to_string(i))) << i << ": " << answers[runs[i]];
    }
  }
  for (const std::string& line : Lines(AppServerLog(home_)))
    EXPECT_EQ(line.find("agent run refused a slot"), std::string::npos) << line;
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Where the hard limit of open files is 1,024, a burst of 250 command turns comes while the 150
// sessions of an earlier burst of file turns sit idle, each keeping its confined file helper (its
// socket, its process's descriptor and pipes) for minutes: the count that admits a turn reckons
// with what those helpers hold beside what the running turns may still open, so the turns the
// descriptors left cannot carry wait their turn, and every turn completes: none runs out of open
// files. The first commands wait on a lock the test holds until some of them run, so that the burst
// stands registered past what the open files carry at once.
TEST_F(OpenFileLimitE2ETest, ABurstWhileEarlierSessionsKeepTheirFileHelpersStaysWithinTheOpenFiles) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  constexpr int kKept = 150;   // sessions whose helpers stay up after their file turn
  constexpr int kBurst = 250;  // command turns of the second burst, each in a session of its own
  constexpr int kRunning = 10;
  auto child = startUnder("1024:1024");
  ASSERT_TRUE(child);
  const std::vector<std::string> sids = startSessions(*child, kKept + kBurst);
  ASSERT_EQ(sids.size(), size_t{kKept + kBurst});
  auto waitEnds = [&](size_t want) { return waitStreamEnds(*child, want); };
  auto answersOf = [&](std::set<std::string>& failed) { return hostAnswers(*child, failed); };

  // The first burst: a file turn in each kept session, whose helper stays up.
  ASSERT_OK(base::fs::WriteFile(ws_ + "/note", "kept\n"));
  const size_t helpersBefore = children(child->Pid());
  // In bursts of 25, each ended before the next: few enough turns at once beside the helpers kept
  // so far that no turn is short of room, and none has idle helpers ended for it.
  constexpr int kFileBurst = 25;
  std::string lines;
  std::vector<std::string> fileRuns;
  for (int first = 0; first < kKept; first += kFileBurst) {
    lines.clear();
    std::vector<int> fileIDs;
    for (int i = first; i < std::min(kKept, first + kFileBurst); ++i) {
      fileIDs.push_back(2000 + i);
      lines +=
          Request(fileIDs.back(), "run/start", hostParams(sids[i], "fs_stat", {{"path", ws_ + "/note"}})) +
          "\n";
    }
    const size_t endsBefore = count(*child, "\"stream.end\"");
    child->WriteStdin(lines);
    const std::vector<std::string> burst = runIDs(*child, fileIDs);
    ASSERT_EQ(burst.size(), fileIDs.size());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitEnds(endsBefore + burst.size())) << "not every file turn ended";
    fileRuns.insert(fileRuns.end(), burst.begin(), burst.end());
  }
  {
    std::set<std::string> failed;
    auto answers = answersOf(failed);
    for (int i = 0; i < kKept; ++i) {
      EXPECT_FALSE(failed.contains(fileRuns[i])) << "file turn " << i << " ended in an error";
      const json out = base::json::Parse(answers[fileRuns[i]]).value_or(json::object());
      ASSERT_EQ(out.value("err", "?"), "") << i << ": " << answers[fileRuns[i]];
      ASSERT_TRUE(out.value("exists", false)) << i << ": " << answers[fileRuns[i]];
    }
  }
  // Their helpers stand, idle, each holding its descriptors.
  EXPECT_GE(children(child->Pid()), helpersBefore + kKept);
  const int idle = ::testsupport::Descriptors(child->Pid());
  EXPECT_GT(idle, 3 * kKept);

  // The second burst: a command turn in each of the other sessions.
  ::testsupport::FileGate held;
  ASSERT_EQ(held.Hold(ws_ + "/gate"), "");
  lines.clear();
  std::vector<int> ids;
  for (int i = 0; i < kBurst; ++i) {
    const std::string command =
        "touch started." + std::to_string(i) + " && flock -s gate true && echo turn " + std::to_string(i);
    ids.push_back(3000 + i);
    lines += Request(ids.back(), "run/start",
                     runParams(sids[kKept + i], command)) +
             "\n";
  }
  size_t endsBefore = count(*child, "\"stream.end\"");
  child->WriteStdin(lines);
  const std::vector<std::string> runs = runIDs(*child, ids);
  ASSERT_EQ(runs.size(), ids.size());
  if (HasFatalFailure()) return;
  auto running = [&] {
    int n = 0;
    for (const auto& e : base::fs::ReadDir(ws_).value_or(std::vector<base::fs::FileInfo>{}))
      n += e.name.starts_with("started.") ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(::testsupport::WaitUntil([&] { return running() >= kRunning; }, std::chrono::seconds(120)))
      << running() << " commands under way";
  held.Release();
  auto firstError = [&] {
    for (const json& m : Decoded(*child))
      if (m.value("method", "") == "error") return base::json::Marshal(m);
    return std::string("none");
  };
  ASSERT_TRUE(waitEnds(endsBefore + runs.size()))
      << "not every turn of the burst ended; the first error: " << firstError();
  std::set<std::string> failed;
  auto answers = answersOf(failed);
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_FALSE(failed.contains(runs[i])) << "turn " << i << " ended in an error";
    const json out = base::json::Parse(answers[runs[i]]).value_or(json::object());
    EXPECT_EQ(out.value("err", "?"), "") << i << ": " << answers[runs[i]];
    EXPECT_TRUE(out.value("output", "").ends_with("turn " + std::to_string(i)))
        << i << ": " << answers[runs[i]];
  }
  EXPECT_EQ(child->Stdout().find("too many open files"), std::string::npos);
  for (const std::string& line : Lines(AppServerLog(home_))) {
    EXPECT_EQ(line.find("too many open files"), std::string::npos) << line;
    EXPECT_EQ(line.find("agent run refused a slot"), std::string::npos) << line;
  }
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Where the hard limit of open files is 1,024, 300 sessions each run a file turn, one after
// another in a burst, and each keeps its confined file helper for minutes after: more than the
// limit carries (some 4 descriptors each). A turn that does not fit first has the sessions idle
// longest end their helpers, so every file turn completes, and so does a command turn after them
// in a new session; none is refused or runs out of open files. A session whose helper was ended
// starts it again by its next file operation.
TEST_F(OpenFileLimitE2ETest, IdleSessionsEndTheirFileHelpersWhenATurnWouldNotFitUnderAHardLimitOf1024) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  constexpr int kKept = 300;
  auto child = startUnder("1024:1024");
  ASSERT_TRUE(child);
  const std::vector<std::string> sids = startSessions(*child, kKept + 1);
  ASSERT_EQ(sids.size(), size_t{kKept + 1});
  ASSERT_OK(base::fs::WriteFile(ws_ + "/note", "kept\n"));
  std::string lines;
  std::vector<int> ids;
  for (int i = 0; i < kKept; ++i) {
    ids.push_back(2000 + i);
    lines +=
        Request(ids.back(), "run/start", hostParams(sids[i], "fs_stat", {{"path", ws_ + "/note"}})) + "\n";
  }
  size_t endsBefore = count(*child, "\"stream.end\"");
  child->WriteStdin(lines);
  const std::vector<std::string> runs = runIDs(*child, ids);
  ASSERT_EQ(runs.size(), ids.size());
  ASSERT_TRUE(waitStreamEnds(*child, endsBefore + runs.size())) << "not every file turn ended";
  std::set<std::string> failed;
  auto answers = hostAnswers(*child, failed);
  for (int i = 0; i < kKept; ++i) {
    EXPECT_FALSE(failed.contains(runs[i])) << "file turn " << i << " ended in an error";
    const json out = base::json::Parse(answers[runs[i]]).value_or(json::object());
    EXPECT_EQ(out.value("err", "?"), "") << i << ": " << answers[runs[i]];
    EXPECT_TRUE(out.value("exists", false)) << i << ": " << answers[runs[i]];
  }
  // What stands now is within the limit, though every session kept its helper.
  EXPECT_LT(::testsupport::Descriptors(child->Pid()), 1024);

  // A command turn in a new session, and a file turn again in the first session, whose helper was
  // among the first ended.
  const json command = Call(*child, 3000, "run/start", runParams(sids[kKept], "echo fits"));
  ASSERT_TRUE(command.contains("result")) << command;
  const std::string commandRun = command["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", commandRun)));
  const json again =
      Call(*child, 3001, "run/start", hostParams(sids[0], "fs_stat", {{"path", ws_ + "/note"}}));
  ASSERT_TRUE(again.contains("result")) << again;
  const std::string againRun = again["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", againRun)));
  failed.clear();
  answers = hostAnswers(*child, failed);
  EXPECT_FALSE(failed.contains(commandRun));
  EXPECT_FALSE(failed.contains(againRun));
  const json out = base::json::Parse(answers[commandRun]).value_or(json::object());
  EXPECT_EQ(out.value("err", "?"), "") << answers[commandRun];
  EXPECT_TRUE(out.value("output", "").ends_with("fits")) << answers[commandRun];
  const json stat = base::json::Parse(answers[againRun]).value_or(json::object());
  EXPECT_TRUE(stat.value("exists", false)) << answers[againRun];

  EXPECT_EQ(child->Stdout().find("too many open files"), std::string::npos);
  bool freed = false;
  for (const std::string& line : Lines(AppServerLog(home_))) {
    EXPECT_EQ(line.find("too many open files"), std::string::npos) << line;
    EXPECT_EQ(line.find("agent run refused a slot"), std::string::npos) << line;
    freed = freed || line.find("to make room for a turn") != std::string::npos;
  }
  EXPECT_TRUE(freed) << "no helper was ended to make room";
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// One run at a time, so that a turn can be made to wait for a slot behind a running one.
class OneRunAtATimeE2ETest : public OpenFileLimitE2ETest {
 protected:
  std::string configExtra() override { return R"("agent":{"max_concurrent_runs":1},)"; }
};

// A turn that cannot have the open files it needs (the server's soft limit lowered, from outside,
// below what a turn needs beside what the server rests on) ends: it is told as too many open files, with the
// error event and the run's end, whether it came while nothing ran or waited for a slot behind a running
// command turn, which completes. Once the limit is back, the same session's next turn completes.
//
// (Some are left free: the sanitizers of the test build need a pipe to check a pointer, and a
// server left none at all ends on their false report.)
TEST_F(OneRunAtATimeE2ETest, ATurnWithoutTheOpenFilesItNeedsEndsToldAndItsSessionRunsAgain) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "waiting behind a running turn" : "nothing running");
    auto child = startUnder("1024:1024");
    ASSERT_TRUE(child);
    const std::vector<std::string> sids = startSessions(*child, 2);
    ASSERT_EQ(sids.size(), 2u);
    int id = 100;
    auto start = [&](const std::string& sid, const std::string& command) {
      const json reply = Call(*child, id++, "run/start", runParams(sid, command));
      EXPECT_TRUE(reply.contains("result")) << reply;
      return reply.contains("result") ? reply["result"]["run_id"].get<std::string>() : std::string();
    };
    // The sessions' first turns set up what a turn sets up once (the sandbox's probes, the helpers).
    for (const std::string& sid : sids) {
      const std::string warm = start(sid, "echo warm");
      ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", warm)));
    }
    auto setSoft = [&](int soft) {
      const std::string cmd = "/usr/bin/prlimit --pid " + std::to_string(child->Pid()) +
                              " --nofile=" + std::to_string(soft) + ":1024";
      return std::system(cmd.c_str());
    };
    ::testsupport::FileGate held;
    ASSERT_EQ(held.Hold(ws_ + "/gate"), "");
    std::string running;
    if (queued) {
      running = start(sids[0], "touch started && flock -s gate true && echo ran");
      ASSERT_TRUE(::testsupport::WaitUntil([&] { return base::fs::Lstat(ws_ + "/started").has_value(); }));
    }
    // Below what the server rests on and a turn needs (kDescriptorsAtRest + kDescriptorsPerTurn),
    // with room above what it holds now.
    // What the warm turns opened is closed a little after they ended (their commands' pipes and
    // process handles): the count settles first.
    constexpr int kSoft = 71;
    ASSERT_TRUE(::testsupport::WaitUntil([&] {
      return ::testsupport::Descriptors(child->Pid()) + 16 < kSoft;
    })) << ::testsupport::Descriptors(child->Pid())
        << " descriptors open";
    ASSERT_EQ(setSoft(kSoft), 0);
    const std::string refused = start(sids[1], "echo never");
    held.Release();
    ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", refused), std::chrono::seconds(30)))
        << "the turn did not end; the server said: " << child->Stderr();
    if (queued) {
      ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", running)));
    }
    ASSERT_EQ(setSoft(1024), 0);
    const std::string again = start(sids[1], "echo again");
    ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", again)));

    const std::vector<json>& ms = Decoded(*child);
    const int err = Find(ms, Event("error", refused));
    ASSERT_GE(err, 0) << "no error event";
    EXPECT_EQ(ms[err]["params"]["details"]["result"], "TooManyOpenFiles") << ms[err];
    EXPECT_NE(base::json::Marshal(ms[err]).find("too many open files"), std::string::npos) << ms[err];
    EXPECT_GE(Find(ms, Event("run.end", refused)), 0) << "no run.end";
    std::set<std::string> failed;
    auto answers = hostAnswers(*child, failed);
    EXPECT_EQ(answers.count(refused), 0u) << "the refused turn ran its command";
    for (const std::string& run :
         queued ? std::vector<std::string>{running, again} : std::vector<std::string>{again}) {
      EXPECT_FALSE(failed.contains(run)) << run;
      const json out = base::json::Parse(answers[run]).value_or(json::object());
      EXPECT_EQ(out.value("err", "?"), "") << answers[run];
    }
    child->CloseStdin();
    ChildResult r = child->Wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

}  // namespace
}  // namespace tests::e2e
