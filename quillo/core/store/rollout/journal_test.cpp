// The append journal, crash recovery, and what a killed writer leaves behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "quillo/core/store/rollout/local_store.h"
#include "quillo/core/store/rollout/rollout_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

namespace quillo::core::store::rollout::journal_test {
namespace {

using testing::Ctx;
using testing::IDs;
using testing::Item;
using testing::ReadText;

std::vector<int64_t> allIDs(LocalRolloutStore& store, const std::string& session) {
  auto page =
      store.Query(Ctx(), RolloutQuery{.SessionID = session, .Limit = 1 << 20, .IncludeDeleted = true});
  EXPECT_TRUE(page) << (page ? "" : page.error().Text());
  return page ? IDs(page->Items) : std::vector<int64_t>{};
}

std::string failedStep(const std::vector<std::string>& log) {
  for (const std::string& entry : log) {
    if (entry.ends_with("(failed)")) return entry;
  }
  return "";
}

// Each step of an append fails in turn, on a session with a log and on a new one: when the append
// reports the failure, the next read (of this store and of a new one) finds the old length; when it
// does not (a failed close of a file already synchronised), the whole batch.
void failEveryStep(bool existing) {
  const std::vector<RolloutItem> first = {Item(1, "s", 1), Item(2, "s", 1)};
  const std::vector<RolloutItem> second = {Item(3, "s", 2, R"({"text":"<second>"})"), Item(4, "s", 2)};
  int reported = 0;
  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 500) << "the append never ran out of steps";
    testsupport::TempDir dir("rollout-fault-");
    const std::string log = dir.Join("s/rollout.jsonl");
    auto fs = std::make_shared<testing::FaultFS>();
    auto store = testing::OpenStore(dir.path(), fs);
    if (existing) {
      ASSERT_FALSE(store->Append(Ctx(), first));
    }
    const std::string before = ReadText(log);
    const std::vector<int64_t> old = existing ? std::vector<int64_t>{1, 2} : std::vector<int64_t>{};
    fs->TakeLog();
    fs->FailStep(n);
    base::Error err = store->Append(Ctx(), second);
    if (!fs->Fired()) {
      ASSERT_FALSE(err) << err.Text();
      break;
    }
    const std::string step = failedStep(fs->TakeLog());
    SCOPED_TRACE("step " + std::to_string(n) + ": " + step + (err ? " -> " + err.Text() : " -> success"));
    std::vector<int64_t> want = old;
    if (err) {
      ++reported;
      // The old length on the disk, once any journal left behind has been repaired.
      auto fresh = testing::OpenStore(dir.path());
      EXPECT_EQ(allIDs(*fresh, "s"), want);
      const std::string after = ReadText(log);
      EXPECT_TRUE(after == before || (before == "<missing>" && after.empty())) << after;
    } else {
      want.insert(want.end(), {3, 4});
    }
    EXPECT_EQ(allIDs(*store, "s"), want);
    EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), want);
    EXPECT_FALSE(base::fs::Exists(dir.Join("s/.rollout.append")));
    // The spent fault leaves a store that appends as before.
    ASSERT_FALSE(store->Append(Ctx(), second));
    want = old;
    want.insert(want.end(), {3, 4});
    EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), want);
  }
  EXPECT_GE(reported, 15) << "of " << n - 1 << " steps";
}

TEST(RolloutJournal, EveryFailedAppendStepLeavesTheOldLength) { failEveryStep(true); }
TEST(RolloutJournal, EveryFailedFirstAppendStepLeavesNoLines) { failEveryStep(false); }

struct journalCase {
  const char* name;
  std::string journal;
  std::string log;  // "<none>": no log
  std::string wantLog;
  bool setAside;  // the journal could not be applied: it is kept as .rollout.append.damaged
};

TEST(RolloutJournal, RepairTable) {
  const std::string hundred(100, 'x');
  // Digits: the line left after a cut is JSON (a number), which the tail check keeps.
  const std::string fourHundred(400, '7');
  // A journal that cannot be applied says nothing of where its batch began: the log is cut back
  // to its last whole line (the x's are no line at all) and the journal set aside.
  const std::vector<journalCase> cases = {
      {"0 empties the log", "0", hundred, "", false},
      {"digits and a line feed", "12\n", hundred, "", true},
      {"digits and a blank", "12 ", hundred, "", true},
      {"minus sign", "-1", hundred, "", true},
      {"garbage", "abc", hundred, "", true},
      {"empty", "", hundred, "", true},
      {"longer than the log", "500", fourHundred, fourHundred, true},
      {"cuts the tail", "40", fourHundred, fourHundred.substr(0, 40), false},
      {"no log", "7", "<none>", "<missing>", false},
  };
  for (const journalCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("rollout-journal-");
    testing::WriteText(dir.Join("s/.rollout.append"), c.journal);
    if (c.log != "<none>") testing::WriteText(dir.Join("s/rollout.jsonl"), c.log);
    auto store = testing::OpenStore(dir.path());
    const std::string log = testsupport::CaptureLog([&] {
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto ids = store->GroupIDs(Ctx(), "s");
        EXPECT_TRUE(ids) << ids.error().Text();
      }
    });
    EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), c.wantLog);
    EXPECT_FALSE(base::fs::Exists(dir.Join("s/.rollout.append")));
    EXPECT_EQ(ReadText(dir.Join("s/.rollout.append.damaged")), c.setAside ? c.journal : "<missing>");
    // Said once, with its path.
    const size_t said = log.find("damaged file set aside");
    EXPECT_EQ(said != std::string::npos, c.setAside) << log;
    if (c.setAside) {
      EXPECT_NE(log.find(dir.Join("s/.rollout.append")), std::string::npos) << log;
      EXPECT_EQ(log.find("damaged file set aside", said + 1), std::string::npos) << log;
    }
    // The session takes appends again.
    ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}));
    EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), (std::vector<int64_t>{1}));
  }
}

// A journal that cannot be applied, over a log whose batch was torn: the whole lines before the
// tear are kept, the torn one cut, and the session reads and appends on.
TEST(RolloutJournal, AnUnusableJournalOverATornBatchKeepsTheWholeLines) {
  testsupport::TempDir dir("rollout-journal-");
  std::string whole;
  ASSERT_FALSE(EncodeJSONL(Item(1, "s", 1), whole));
  ASSERT_FALSE(EncodeJSONL(Item(2, "s", 2), whole));
  testing::WriteText(dir.Join("s/rollout.jsonl"), whole + R"({"id":3,"sess)");
  testing::WriteText(dir.Join("s/.rollout.append"), "9999");
  auto store = testing::OpenStore(dir.path());
  EXPECT_EQ(allIDs(*store, "s"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), whole);
  EXPECT_EQ(ReadText(dir.Join("s/.rollout.append.damaged")), "9999");
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(3, "s", 3)}));
  EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), (std::vector<int64_t>{1, 2, 3}));
}

TEST(RolloutJournal, InterruptedBatchIsCutAtTheNextRead) {
  testsupport::TempDir dir("rollout-journal-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}));
  const std::string committed = ReadText(dir.Join("s/rollout.jsonl"));
  // What a process that stopped after writing the batch leaves: the journal and the batch.
  std::string batch;
  ASSERT_FALSE(EncodeJSONL(Item(2, "s", 2), batch));
  testing::WriteText(dir.Join("s/rollout.jsonl"), committed + batch + "{\"id\":3,");
  testing::WriteText(dir.Join("s/.rollout.append"), std::to_string(committed.size()));
  auto next = testing::OpenStore(dir.path());
  EXPECT_EQ(allIDs(*next, "s"), (std::vector<int64_t>{1}));
  EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), committed);
  EXPECT_FALSE(base::fs::Exists(dir.Join("s/.rollout.append")));
}

// A writer killed before its journal took its name leaves the journal being written: the next
// opening of the store removes it and nothing else (the log, a published journal, other files).
TEST(RolloutJournal, AJournalLeftBeforeItsNameIsRemovedWhenTheStoreOpens) {
  testsupport::TempDir dir("rollout-journal-");
  std::string line;
  ASSERT_FALSE(EncodeJSONL(Item(1, "s", 1), line));
  for (const char* s : {"s", "t"}) {
    testing::WriteText(dir.Join(std::string(s) + "/rollout.jsonl"), line);
    testing::WriteText(dir.Join(std::string(s) + "/.rollout.append.tmp"), "0");
  }
  testing::WriteText(dir.Join("t/.rollout.append"), std::to_string(line.size()));
  testing::WriteText(dir.Join("not a session/.rollout.append.tmp"), "0");
  auto store = testing::OpenStore(dir.path());
  for (const char* s : {"s", "t"}) {
    EXPECT_FALSE(base::fs::Exists(dir.Join(std::string(s) + "/.rollout.append.tmp"))) << s;
    EXPECT_EQ(ReadText(dir.Join(std::string(s) + "/rollout.jsonl")), line) << s;
  }
  EXPECT_TRUE(base::fs::Exists(dir.Join("t/.rollout.append")));
  EXPECT_TRUE(base::fs::Exists(dir.Join("not a session/.rollout.append.tmp")));
  EXPECT_EQ(allIDs(*store, "t"), (std::vector<int64_t>{1}));
}

// A journal whose folder will not let it go (a server's kept journal in a folder that lost its
// write permission, a read-only disk) leaves the session readable: one that holds the log's length
// is left as it is, the log not opened for writing; one over a torn batch has the batch cut, then
// stays holding the cut length. Either way the session reads and appends on, and the next store
// finds the same.
TEST(RolloutJournal, AJournalThatCannotBeRemovedLeavesTheSessionReadable) {
  std::string whole;
  ASSERT_FALSE(EncodeJSONL(Item(1, "s", 1), whole));
  ASSERT_FALSE(EncodeJSONL(Item(2, "s", 1), whole));
  std::string torn;
  ASSERT_FALSE(EncodeJSONL(Item(3, "s", 2), torn));
  struct removalCase {
    const char* name;
    std::string log;
    bool logWritten;  // the repair had something to cut
  };
  for (const removalCase& c : {removalCase{"the log's own length", whole, false},
                               removalCase{"a torn batch after it", whole + torn, true}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("rollout-journal-");
    testing::WriteText(dir.Join("s/rollout.jsonl"), c.log);
    testing::WriteText(dir.Join("s/.rollout.append"), std::to_string(whole.size()));
    auto fs = std::make_shared<testing::FaultFS>();
    auto store = testing::OpenStore(dir.path(), fs);
    fs->FailWithErrno(EACCES);
    fs->FailWhen([](int, std::string_view op, std::string_view path) {
      return op == "remove" && path.ends_with("/.rollout.append");
    });
    (void)fs->TakeLog();
    EXPECT_EQ(allIDs(*store, "s"), (std::vector<int64_t>{1, 2}));
    ASSERT_TRUE(fs->Fired());
    bool truncated = false;
    for (const std::string& step : fs->TakeLog()) truncated = truncated || step.starts_with("truncate ");
    EXPECT_EQ(truncated, c.logWritten);
    EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), whole);
    EXPECT_EQ(ReadText(dir.Join("s/.rollout.append")), std::to_string(whole.size()));
    EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), (std::vector<int64_t>{1, 2}));
    ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(4, "s", 3)}));
    EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), (std::vector<int64_t>{1, 2, 4}));
  }
}

TEST(RolloutJournal, UnterminatedLegacyLogGetsALineFeedBeforeTheNextBatch) {
  testsupport::TempDir dir("rollout-journal-");
  std::string legacy;  // a whole record, no line feed
  ASSERT_FALSE(EncodeJSONL(Item(7, "s", 1), legacy));
  legacy.pop_back();
  testing::WriteText(dir.Join("s/rollout.jsonl"), legacy);
  auto store = testing::OpenStore(dir.path());
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}));
  std::string line;
  ASSERT_FALSE(EncodeJSONL(Item(1, "s", 1), line));
  EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), legacy + "\n" + line);
  EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), (std::vector<int64_t>{7, 1}));
}

// A last line that is no JSON (torn by a crash the journal does not cover, garbled on the disk) is
// cut back when the session is first opened, and said; a last line that is JSON stays.
TEST(RolloutTornTail, TheLastLineIsCutBackOnlyWhenItIsNoJSON) {
  std::string one, two, three;
  ASSERT_FALSE(EncodeJSONL(Item(1, "s", 1), one));
  ASSERT_FALSE(EncodeJSONL(Item(2, "s", 2), two));
  ASSERT_FALSE(EncodeJSONL(Item(3, "s", 3), three));
  const std::string whole = one + two;
  const std::string longTorn = R"({"id":3,"session_id":"s","group_id":3,"type":"message","content":{"t":")" +
                               std::string(200000, 'x');  // beyond one read of the tail
  struct Case {
    std::string name;
    std::string log;
    std::string wantLog;  // after the opening read
    std::vector<int64_t> ids;
    int64_t cutAt;  // -1: nothing cut
  };
  const std::vector<Case> cases = {
      {"whole", whole, whole, {1, 2}, -1},
      {"a line cut short", whole + two.substr(0, 20), whole, {1, 2}, int64_t(whole.size())},
      {"the last record cut short", one + two.substr(0, two.size() / 2), one, {1}, int64_t(one.size())},
      {"a garbled line with its line feed",
       whole + "{\"id\":\x01\x02\n",
       whole,
       {1, 2},
       int64_t(whole.size())},
      {"a long torn line", whole + longTorn, whole, {1, 2}, int64_t(whole.size())},
      {"nothing but a torn line", two.substr(0, 30), "", {}, 0},
      {"an unterminated whole record",
       whole + three.substr(0, three.size() - 1),
       whole + three.substr(0, three.size() - 1),
       {1, 2, 3},
       -1},
      {"blank lines", whole + "\n  \n", whole + "\n  \n", {1, 2}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("rollout-tail-");
    const std::string path = dir.Join("s/rollout.jsonl");
    testing::WriteText(path, c.log);
    auto store = testing::OpenStore(dir.path());
    std::vector<int64_t> ids;
    const std::string log = testsupport::CaptureLog([&] { ids = allIDs(*store, "s"); });
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(ReadText(path), c.wantLog);
    EXPECT_FALSE(base::fs::Exists(dir.Join("s/.rollout.append")));
    if (c.cutAt < 0) {
      EXPECT_EQ(log.find("torn tail"), std::string::npos) << log;
    } else {
      const std::string want = R"("bytes":)" + std::to_string(c.log.size() - size_t(c.cutAt)) +
                               R"(,"file":"@quillo/core/store/rollout/local_store.cpp)";
      const std::string rest = R"("level":"warning","msg":"rollout: torn tail cut back","offset":)" +
                               std::to_string(c.cutAt) + R"(,"path":")" + path + "\"";
      EXPECT_NE(log.find(rest), std::string::npos) << log;
      EXPECT_NE(log.find(want), std::string::npos) << log;
    }
    // Once: a second read neither cuts nor says anything.
    EXPECT_EQ(testsupport::CaptureLog([&] { (void)allIDs(*store, "s"); }).find("torn tail"),
              std::string::npos);
    // The next batch starts on a line of its own: every line of the log is a record.
    ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(9, "s", 9)}));
    std::vector<int64_t> after = c.ids;
    after.push_back(9);
    EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), after);
  }
}

// Each step of the cut fails in turn: the log is read all the same, and what a later store finds
// is the torn log or the cut one, never a third thing; a journal left by a cut that may not have
// lasted is finished by the next repair.
TEST(RolloutTornTail, EveryFailedStepOfTheCutLeavesAReadableLog) {
  std::string one;
  ASSERT_FALSE(EncodeJSONL(Item(1, "s", 1), one));
  const std::string torn = one + R"({"id":2,"ses)";
  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 100) << "the cut never ran out of steps";
    testsupport::TempDir dir("rollout-tail-fault-");
    const std::string path = dir.Join("s/rollout.jsonl");
    testing::WriteText(path, torn);
    auto fs = std::make_shared<testing::FaultFS>();
    auto store = testing::OpenStore(dir.path(), fs);
    fs->TakeLog();
    fs->FailStep(n);
    auto got = store->GroupIDs(Ctx(), "s");
    if (!fs->Fired()) {
      ASSERT_TRUE(got) << got.error().Text();
      break;
    }
    SCOPED_TRACE("step " + std::to_string(n) + ": " + failedStep(fs->TakeLog()));
    if (got) { EXPECT_EQ(*got, std::vector<int64_t>{1}); }
    const std::string left = ReadText(path);
    EXPECT_TRUE(left == torn || left == one) << left;
    auto fresh = testing::OpenStore(dir.path());
    EXPECT_EQ(allIDs(*fresh, "s"), std::vector<int64_t>{1});
    ASSERT_FALSE(fresh->Append(Ctx(), std::vector<RolloutItem>{Item(3, "s", 3)}));
    EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), (std::vector<int64_t>{1, 3}));
    EXPECT_FALSE(base::fs::Exists(dir.Join("s/.rollout.append")));
  }
  EXPECT_GE(n, 8) << "the cut has its steps";
}

// What the disk is asked for: the first batch of a log publishes the journal (a new file) and
// synchronises the session folder and the root; every later batch of the store synchronises the log
// and the journal, written over in place, and makes no file and synchronises no folder.
TEST(RolloutJournal, ALaterBatchSynchronisesTheLogAndTheJournalAndMakesNoFile) {
  testsupport::TempDir dir("rollout-journal-");
  auto fs = std::make_shared<testing::FaultFS>();
  auto store = testing::OpenStore(dir.path(), fs);
  fs->TakeLog();
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(1, "s", 1)}));
  auto count = [](const std::vector<std::string>& log, const std::string& entry) {
    return std::count(log.begin(), log.end(), entry);
  };
  auto starting = [](const std::vector<std::string>& log, std::string_view op) {
    return std::count_if(log.begin(), log.end(), [op](const std::string& e) { return e.starts_with(op); });
  };
  auto joined = [](const std::vector<std::string>& log) {
    std::string out;
    for (const std::string& e : log) out += e + "\n";
    return out;
  };
  auto log = fs->TakeLog();
  EXPECT_EQ(count(log, "sync " + dir.path()), 1);
  EXPECT_EQ(count(log, "sync " + dir.Join("s/.rollout.append.tmp")), 1);
  for (int64_t id = 2; id <= 4; ++id) {
    SCOPED_TRACE("batch " + std::to_string(id));
    ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(id, "s", id)}));
    log = fs->TakeLog();
    // The log is opened to append with O_CREAT (logged "create"), as it always was; nothing else is.
    EXPECT_EQ(starting(log, "create "), count(log, "create " + dir.Join("s/rollout.jsonl"))) << joined(log);
    EXPECT_EQ(starting(log, "writefile "), 0) << joined(log);
    EXPECT_EQ(starting(log, "rename "), 0) << joined(log);
    EXPECT_EQ(starting(log, "sync "), 2) << joined(log);
    EXPECT_EQ(count(log, "sync " + dir.Join("s/rollout.jsonl")), 1);
    EXPECT_EQ(count(log, "sync " + dir.Join("s/.rollout.append")), 1);
    // The journal holds the log's length: a repair has nothing to cut.
    EXPECT_EQ(std::stoll(ReadText(dir.Join("s/.rollout.append"))),
              static_cast<long long>(ReadText(dir.Join("s/rollout.jsonl")).size()));
  }
  // Another store reads the session whole and takes the journal away; this one's next batch
  // publishes one again.
  EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(base::fs::Exists(dir.Join("s/.rollout.append")));
  fs->TakeLog();
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(5, "s", 5)}));
  EXPECT_EQ(count(fs->TakeLog(), "create " + dir.Join("s/.rollout.append.tmp")), 1);
  EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // The server's end takes the journal away too; a batch after it publishes one again.
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(6, "s", 6)}));
  ASSERT_TRUE(base::fs::Exists(dir.Join("s/.rollout.append")));
  store->ReleaseJournals();
  EXPECT_FALSE(base::fs::Exists(dir.Join("s/.rollout.append")));
  ASSERT_FALSE(store->Append(Ctx(), std::vector<RolloutItem>{Item(7, "s", 7)}));
  EXPECT_EQ(allIDs(*testing::OpenStore(dir.path()), "s"), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// Where the writer dies inside the batch after the last one it reports.
enum class killPoint {
  AtAStep,         // just before one step of its file work
  InsideTheBatch,  // between two chunks of the batch's bytes, after some have reached the log
};

// writerChild appends batches of 20 lines to session "s" under root for ever, reporting the number
// of each committed batch on fd. Once it has reported batch killAfter it kills itself inside the
// next batch, where `where` and stepSeed pick. It never returns.
[[noreturn]] void writerChild(const std::string& root, int fd, int32_t killAfter, uint32_t stepSeed,
                              killPoint where) {
  auto fs = std::make_shared<testing::FaultFS>();
  auto store = LocalRolloutStore::Open(root, fs);
  if (!store) _exit(2);
  const std::string pad(3000, 'p');
  auto die = [] {
    ::kill(::getpid(), SIGKILL);
    _exit(5);
  };
  for (int32_t b = 1;; ++b) {
    std::vector<RolloutItem> batch;
    for (int i = 0; i < 20; ++i) {
      batch.push_back(
          Item(int64_t{b} * 100 + i, "s", b, "{\"pad\":\"" + pad + "\",\"i\":" + std::to_string(i) + "}"));
    }
    if ((*store)->Append(Ctx(), batch)) _exit(3);
    const size_t steps = fs->TakeLog().size();  // the file work of this batch (and of the opening)
    if (::write(fd, &b, sizeof b) != sizeof b) _exit(4);
    if (b != killAfter) continue;
    if (where == killPoint::AtAStep) {
      const int at = 1 + static_cast<int>(stepSeed % std::max<size_t>(steps, 1));
      fs->FailWhen([at, die](int step, std::string_view, std::string_view) {
        if (step == at) die();
        return false;
      });
    } else {
      // A batch of 20 lines of some 3 KB comes as 15 or more chunks of 4000 bytes; the writer dies
      // before one of the chunks 2 to 9, so that the first ones are in the log.
      fs->WriteInChunks(4000);
      const int at = 2 + static_cast<int>(stepSeed % 8);
      fs->FailWhen([at, die, seen = 0](int, std::string_view op, std::string_view path) mutable {
        if (op == "write" && path.ends_with("/rollout.jsonl") && ++seen == at) die();
        return false;
      });
    }
  }
}

void killWriters(killPoint where) {
  std::mt19937 rng(20250613);  // seeded: the same kill points on every run
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitBound;
  for (int round = 0; round < 5; ++round) {
    testsupport::TempDir dir("rollout-kill-");
    const int32_t killAfter = 1 + static_cast<int32_t>(rng() % 12);
    const uint32_t stepSeed = static_cast<uint32_t>(rng());
    SCOPED_TRACE("round " + std::to_string(round) + ": kill after batch " + std::to_string(killAfter));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writerChild(dir.path(), fds[1], killAfter, stepSeed, where);
    }
    ::close(fds[1]);
    int32_t reported = 0;
    while (reported < killAfter) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      int32_t b = 0;
      if (::read(fds[0], &b, sizeof b) != sizeof b) break;
      reported = b;
    }
    // The writer kills itself inside a later batch; its end of the pipe closes with it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd hangup{.fd = fds[0], .events = 0, .revents = 0};
    (void)::poll(&hangup, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    ::kill(pid, SIGKILL);  // in case it did not
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << status;
    ASSERT_EQ(reported, killAfter) << "the writer did not report in time";
    for (int32_t b = 0; ::read(fds[0], &b, sizeof b) == sizeof b;) reported = b;  // reports before the kill
    ::close(fds[0]);

    const std::string log = dir.Join("s/rollout.jsonl");
    const std::string journal = dir.Join("s/.rollout.append");
    const std::string leftBehind = ReadText(log);
    size_t committed = leftBehind.size();
    if (where == killPoint::InsideTheBatch) {
      // The kill landed inside the batch: its journal is there and the log ends in part of it.
      ASSERT_TRUE(base::fs::Exists(journal));
      committed = static_cast<size_t>(std::stoll(ReadText(journal)));
      ASSERT_GT(leftBehind.size(), committed);
      const std::string torn = leftBehind.substr(committed);
      EXPECT_LT(std::count(torn.begin(), torn.end(), '\n'), 20) << "the whole batch reached the log";
    }

    auto store = testing::OpenStore(dir.path());
    auto page = store->Query(Ctx(), RolloutQuery{.SessionID = "s", .Limit = 1 << 20});
    ASSERT_TRUE(page) << page.error().Text();
    const auto groups = testing::GroupsOf(page->Items);
    const int32_t whole = static_cast<int32_t>(groups.size());
    // Every reported batch is there; at most the one in flight besides (never when it was torn);
    // each of them whole.
    EXPECT_GE(whole, reported);
    EXPECT_LE(whole, where == killPoint::InsideTheBatch ? reported : reported + 1);
    EXPECT_EQ(page->Items.size(), static_cast<size_t>(whole) * 20);
    for (int32_t g = 0; g < whole; ++g) EXPECT_EQ(groups[g], g + 1);
    const std::string raw = ReadText(log);
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), whole * 20);
    EXPECT_TRUE(raw.empty() || raw.back() == '\n');
    if (where == killPoint::InsideTheBatch) {
      EXPECT_EQ(raw, leftBehind.substr(0, committed));
    }
    EXPECT_FALSE(base::fs::Exists(journal));
  }
}

TEST(RolloutJournal, KilledWriterLeavesWholeBatchesOnly) { killWriters(killPoint::AtAStep); }
TEST(RolloutJournal, WriterKilledInsideABatchIsCutBackToTheLastWholeBatch) {
  killWriters(killPoint::InsideTheBatch);
}

}  // namespace
}  // namespace quillo::core::store::rollout::journal_test
