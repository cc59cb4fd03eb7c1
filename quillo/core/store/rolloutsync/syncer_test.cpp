#include "quillo/core/store/rolloutsync/syncer.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "quillo/core/store/rolloutsync/syncer_testing.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace quillo::core::store::rolloutsync::synctest {

namespace {

constexpr char kSyncFailures[] = "app_server_store_sync_failures_total";

std::string counterLine(const std::string& operation, const std::string& reason) {
  return std::string(kSyncFailures) + " " + operation + " " + reason;
}

std::string codeOf(const base::Error& err) { return rer_over::qvoclients::errors::ParseError(err).Code(); }

}  // namespace

TEST(RolloutSyncerLife, RefusesCallsOutsideItsLife) {
  Harness h;
  base::Error err = h.syncer->Enqueue(h.Ctx(), "s", {1});
  EXPECT_EQ(err.Text(), "syncer is not started");
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  EXPECT_EQ(h.syncer->Start(h.Ctx()).Text(), "syncer is already started");
  EXPECT_OK(h.syncer->Close());
  EXPECT_OK(h.syncer->Close());
  EXPECT_EQ(h.syncer->Start(h.Ctx()).Text(), "syncer is closed");
  EXPECT_EQ(h.syncer->Notify("s").Text(), "syncer is closed");
  EXPECT_EQ(h.syncer->EnqueueDrop(h.Ctx(), "s", {1}).Text(), "syncer is closed");

  auto bare = NewSyncer(&h.source, nullptr);
  EXPECT_EQ(bare->Start(h.Ctx()).Text(), "rollout syncer is not configured");
}

TEST(RolloutSyncerLife, AFailedRecoveryReadClosesTheSyncer) {
  Harness h;
  h.source.Fail("SessionIDs", true);
  base::Error err = h.syncer->Start(h.Ctx());
  EXPECT_EQ(err.Text(), "recover pending sessions: SessionIDs: input/output error");
  EXPECT_EQ(h.recorder.Counters(), std::vector<std::string>{counterLine("recovery", "storage")});
  EXPECT_EQ(h.syncer->Notify("s").Text(), "syncer is closed");
}

TEST(RolloutSyncerUpload, UploadsCommittedGroupsInOrderAndKeepsTheWatermark) {
  Harness h;
  h.Commit("s", 11, {1, 2});
  h.Commit("s", 12, {3});
  h.Commit("s", 13, {4});
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  ASSERT_OK(h.syncer->Enqueue(h.Ctx(), "s", {13}));
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "13"));

  EXPECT_EQ(h.client->calls.Lines(), (std::vector<std::string>{"upload s 11", "upload s 12", "upload s 13"}));
  EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":13})");
  auto meta = base::fs::ReadFile(h.dir.Join("s/meta.json"));
  ASSERT_OK(meta);
  EXPECT_NE(meta->find(R"("sync":{"last_synced_group":13})"), std::string::npos) << *meta;

  auto uploaded = h.client->Uploaded();
  ASSERT_EQ(uploaded.size(), 3u);
  ASSERT_EQ(uploaded[0].size(), 2u);
  EXPECT_EQ(uploaded[0][0].GroupID, "11");
  EXPECT_EQ(uploaded[0][0].MessageID, "1");
  EXPECT_EQ(uploaded[0][0].Data, R"({"n":1})");
  EXPECT_EQ(uploaded[0][1].MessageID, "2");
  EXPECT_TRUE(h.recorder.Counters().empty());
}

// An upload that succeeds writes the sync record once, with its watermark: the head group is
// written only with a failure (see AnUploadFailureIsCountedAndRetriedByItsClass).
TEST(RolloutSyncerUpload, ASuccessfulUploadStoresTheRecordOnce) {
  Harness h;
  h.Commit("s", 11, {1});
  h.Commit("s", 12, {2});
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "12"));
  EXPECT_EQ(h.client->calls.Lines(), (std::vector<std::string>{"upload s 11", "upload s 12"}));
  EXPECT_EQ(h.source.Stored(),
            (std::vector<std::string>{R"(s {"last_synced_group":11})", R"(s {"last_synced_group":12})"}));
}

TEST(RolloutSyncerUpload, DropsATombstonedGroupAndUploadsOnlyTheOthers) {
  Harness h;
  h.Commit("s", 11, {1});
  h.Commit("s", 12, {2});
  h.Commit("s", 13, {3});
  ASSERT_OK(h.store->TombstoneGroup(h.Ctx(), "s", 12));
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "13"));
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "12"));

  EXPECT_EQ(h.client->calls.Lines(),
            (std::vector<std::string>{"drop s 12", "dropfile s 12", "upload s 11", "upload s 13"}));
  EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":13,"synced_drops":[12],"synced_file_drops":[12]})");
}

// Each backend answer: what is counted, which delay follows and what the record keeps.
TEST(RolloutSyncerFailures, AnUploadFailureIsCountedAndRetriedByItsClass) {
  struct Case {
    std::string status;
    std::string reason;
    bool retried;
    base::Duration minDelay, maxDelay;  // of the retry, jitter drawing 0.999
    std::string slot;                   // after the failure
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"ChunkUploadInProgress", "conflict", true, milliseconds(3000), milliseconds(4500),
       R"({"last_synced_group":0,"head_group":11})"},
      {"SessionNotExisted",
       "session_not_existed",
       false,
       {},
       {},
       R"({"last_synced_group":0,"head_group":11})"},
      {"InternalError", "network", true, milliseconds(1000), milliseconds(1500), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Harness h;
    h.jitterR = 0.999;
    ASSERT_OK(h.syncer->Start(h.Ctx()));  // before the commit: no recovery pass runs
    h.Commit("s", 11, {1});
    h.client->ScriptUpload({BackendError(c.status)});
    base::Error err = h.syncer->FlushGroup(h.Ctx(), "s", "11");
    EXPECT_EQ(codeOf(err), c.status) << err.Text();
    EXPECT_EQ(h.recorder.Counters(), std::vector<std::string>{counterLine("upload", c.reason)});
    if (c.retried) {
      auto delays = h.WaitTimers(1);
      ASSERT_EQ(delays.size(), 1u);
      EXPECT_GE(delays[0], c.minDelay);
      EXPECT_LT(delays[0], c.maxDelay);
    } else {
      EXPECT_EQ(h.TimerCount(), 0u) << "waits for the next wake-up";
    }
    if (!c.slot.empty()) {
      EXPECT_EQ(h.SyncSlot("s"), c.slot);
    } else {
      // A counted attempt: the backoff's end is stored with it.
      int64_t at = base::UnixMilli(h.clock.Now()) + 1499;
      EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":0,"head_group":11,"attempts":1,"next_retry_at":)" +
                                     std::to_string(at) + "}");
    }
    if (c.retried) h.Fire(0);
    ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "11"));
    EXPECT_EQ(h.client->calls.Lines(), (std::vector<std::string>{"upload s 11", "upload s 11"}));
    // The watermark moved and the head group and attempts went; next_retry_at is only ever written.
    std::string slot = h.SyncSlot("s");
    EXPECT_TRUE(slot.starts_with(R"({"last_synced_group":11)")) << slot;
    EXPECT_EQ(slot.find("head_group"), std::string::npos) << slot;
    EXPECT_EQ(slot.find("attempts"), std::string::npos) << slot;
  }
}

TEST(RolloutSyncerFailures, AFailedMessageDropCountsAnAttemptAndHoldsBackTheUpload) {
  Harness h;
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  h.Commit("s", 11, {1});
  h.Commit("s", 12, {2});
  ASSERT_OK(h.store->TombstoneGroup(h.Ctx(), "s", 12));
  h.client->ScriptDrop({BackendError("InternalError")});
  base::Error err = h.syncer->FlushGroup(h.Ctx(), "s", "11");
  EXPECT_EQ(codeOf(err), "InternalError") << err.Text();
  EXPECT_EQ(h.WaitTimers(1), std::vector<base::Duration>{std::chrono::seconds(1)});
  int64_t at = base::UnixMilli(h.clock.Now()) + 1000;
  EXPECT_EQ(h.SyncSlot("s"),
            R"({"last_synced_group":0,"attempts":1,"next_retry_at":)" + std::to_string(at) + "}");
  EXPECT_EQ(h.recorder.Counters(), std::vector<std::string>{counterLine("delete", "network")});
  EXPECT_EQ(h.client->calls.Lines(), std::vector<std::string>{"drop s 12"});

  h.Fire(0);
  ASSERT_TRUE(h.client->calls.WaitCount(4));
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "12"));
  EXPECT_EQ(h.client->calls.Lines(),
            (std::vector<std::string>{"drop s 12", "drop s 12", "dropfile s 12", "upload s 11"}));
}

TEST(RolloutSyncerFailures, ConsecutiveFailuresBackOffUpToTheCap) {
  Harness h;
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  h.Commit("s", 11, {1});
  h.client->ScriptUpload(std::vector<base::Error>(8, BackendError("InternalError")));
  ASSERT_OK(h.syncer->Notify("s"));
  std::vector<base::Duration> want;
  for (int s : {1, 2, 4, 8, 16, 32, 60, 60}) want.push_back(std::chrono::seconds(s));
  for (size_t i = 0; i < want.size(); ++i) {
    auto delays = h.WaitTimers(i + 1);
    ASSERT_EQ(delays.size(), i + 1);
    EXPECT_EQ(delays[i], want[i]) << "failure " << i + 1;
    if (i == 1) {
      int64_t at = base::UnixMilli(h.clock.Now()) + 2000;
      EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":0,"head_group":11,"attempts":2,"next_retry_at":)" +
                                     std::to_string(at) + "}");
    }
    h.Fire(i);
  }
  ASSERT_TRUE(h.client->calls.WaitCount(9));  // the failed passes are over
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "11"));
  EXPECT_EQ(h.client->calls.Lines().size(), 9u);
  int64_t at = base::UnixMilli(h.clock.Now()) + 60000;
  EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":11,"next_retry_at":)" + std::to_string(at) + "}");
  EXPECT_EQ(h.recorder.Counters(), std::vector<std::string>(8, counterLine("upload", "network")));
}

TEST(RolloutSyncerFailures, AnUploadFailureWhoseAttemptCannotBeStoredIsStillRetried) {
  Harness h;
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  h.Commit("s", 11, {1});
  h.client->ScriptUpload({BackendError("InternalError")});
  h.client->onUpload = [&] { h.source.Fail("StoreSyncState", true); };
  ASSERT_OK(h.syncer->Notify("s"));
  auto delays = h.WaitTimers(1);
  EXPECT_EQ(delays, std::vector<base::Duration>{std::chrono::seconds(1)});
  EXPECT_EQ(h.recorder.Counters(),
            (std::vector<std::string>{counterLine("upload", "network"), counterLine("upload", "storage")}));
  h.client->onUpload = nullptr;
  h.source.Fail("StoreSyncState", false);
  h.Fire(0);
  ASSERT_TRUE(h.client->calls.WaitCount(2));  // the failed pass is over
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "11"));
  EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":11})");
}

TEST(RolloutSyncerFailures, AnUnreadableSlotFailsEveryPassAtPrepare) {
  Harness h;
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  h.Commit("s", 11, {1});
  ASSERT_OK(h.store->StoreSyncState(h.Ctx(), "s", "5"));
  base::Error err = h.syncer->FlushGroup(h.Ctx(), "s", "11");
  EXPECT_EQ(
      err.Text(),
      "parse meta.json sync state: decode syncMeta: want an object, got a number");
  EXPECT_EQ(h.WaitTimers(1), std::vector<base::Duration>{std::chrono::seconds(1)});
  EXPECT_EQ(h.recorder.Counters(), std::vector<std::string>{counterLine("upload", "storage")});
  EXPECT_TRUE(h.client->calls.Lines().empty());
}

TEST(RolloutSyncerFailures, FileDropsThatKeepFailingAreTriedInTurn) {
  Harness h;
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  for (int64_t g : {11, 12, 13}) {
    h.Commit("s", g, {g});
    ASSERT_OK(h.store->TombstoneGroup(h.Ctx(), "s", g));
  }
  h.client->ScriptFileDrop(std::vector<base::Error>(3, BackendError("InternalError")));
  ASSERT_OK(h.syncer->Notify("s"));
  for (size_t i = 0; i < 3; ++i) {
    h.WaitTimers(i + 1);
    h.Fire(i);
  }
  ASSERT_TRUE(h.client->calls.WaitCount(9));  // three drops, six file drops: the failed passes are over
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "13"));
  std::vector<std::string> fileDrops;
  for (const auto& line : h.client->calls.Lines()) {
    if (line.starts_with("dropfile")) fileDrops.push_back(line);
  }
  EXPECT_EQ(fileDrops, (std::vector<std::string>{"dropfile s 11", "dropfile s 12", "dropfile s 13",
                                                 "dropfile s 11", "dropfile s 12", "dropfile s 13"}));
  EXPECT_EQ(h.SyncSlot("s"),
            R"({"last_synced_group":0,"synced_drops":[11,12,13],"synced_file_drops":[11,12,13]})");
}

TEST(RolloutSyncerUpload, ANormalSessionPacesItsUploadsUntilALiveWakeUp) {
  Harness h;
  h.Commit("s", 1, {1});
  h.Commit("s", 2, {2});
  ASSERT_OK(h.syncer->Start(h.Ctx()));  // recovery wakes s at normal priority
  EXPECT_EQ(h.WaitTimers(1), std::vector<base::Duration>{std::chrono::milliseconds(500)});
  EXPECT_EQ(h.client->calls.Lines(), std::vector<std::string>{"upload s 1"});
  // A live wake-up cuts the pause: group 2 goes without the timer.
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "2"));
  EXPECT_EQ(h.client->calls.Lines(), (std::vector<std::string>{"upload s 1", "upload s 2"}));
  h.Fire(0);  // the late callback of the cut pause does nothing
  EXPECT_EQ(h.TimerCount(), 1u);
  EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":2})");
}

TEST(RolloutSyncerFlush, RefusesBadArgumentsAndUnconfirmableGroups) {
  Harness h;
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  h.Commit("s", 5, {1});
  for (std::string bad : {"abc", "0", "-3", "", "12x"}) {
    EXPECT_EQ(h.syncer->FlushGroup(h.Ctx(), "s", bad).Text(),
              "rollout syncer: invalid group id \"" + bad + "\"");
  }
  EXPECT_EQ(h.syncer->FlushGroup(h.Ctx(), "", "5").Text(), "flush session id is required");
  EXPECT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "5"));
  EXPECT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "3")) << "below the watermark";
  // Above the watermark, neither uploaded nor pending, nothing further coming.
  EXPECT_EQ(h.syncer->FlushGroup(h.Ctx(), "s", "9").Text(),
            "rollout syncer: group 9 has no confirmed committed data");

  auto [done, cancel] = base::WithCancel(h.Ctx());
  cancel();
  EXPECT_EQ(h.syncer->FlushGroup(done, "s", "5"), base::Canceled);
}

// A caller that does not wait gets one answer for each group: from the pass that confirms it, or
// from the end of its own context, whichever comes first; the call itself returns at once.
TEST(RolloutSyncerFlush, AFlushThatDoesNotWaitIsAnsweredOnceByThePassOrByTheEndOfItsContext) {
  Harness h;
  h.Commit("s", 1, {1});
  h.Commit("t", 1, {1});
  testsupport::Gate release;
  h.client->onUpload = [&] { (void)release.Wait(); };
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  std::mutex mu;
  std::vector<std::string> answers;
  testsupport::Gate sAnswered, tAnswered;
  auto answer = [&](std::string name, testsupport::Gate& seen) {
    return [&, name](base::Error err) {
      {
        std::lock_guard g(mu);
        answers.push_back(name + ": " + (err ? err.Text() : "confirmed"));
      }
      seen.Open();
    };
  };
  auto [callerCtx, cancelCaller] = base::WithCancel(h.Ctx());
  h.syncer->FlushGroupThen(h.Ctx(), "s", "1", answer("s", sAnswered));
  h.syncer->FlushGroupThen(callerCtx, "t", "1", answer("t", tAnswered));
  // Both calls have returned while the uploads are held.
  ASSERT_TRUE(h.client->calls.WaitCount(1));
  EXPECT_FALSE(sAnswered.IsOpen() || tAnswered.IsOpen());
  cancelCaller();
  ASSERT_TRUE(tAnswered.Wait());
  release.Open();
  ASSERT_TRUE(sAnswered.Wait());
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "t", "1"));  // t's upload went on and is confirmed
  EXPECT_OK(h.syncer->Close());
  std::lock_guard g(mu);
  EXPECT_EQ(answers, (std::vector<std::string>{"t: context canceled", "s: confirmed"}));
}

// A flush waiting when the syncer closes is answered by the close.
TEST(RolloutSyncerFlush, AFlushThatDoesNotWaitIsAnsweredWhenTheSyncerCloses) {
  Harness h;
  h.Commit("s", 1, {1});
  testsupport::Gate release;
  h.client->onUpload = [&] { (void)release.Wait(); };
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  base::Error got = base::New("unanswered");
  testsupport::Gate answered;
  h.syncer->FlushGroupThen(h.Ctx(), "s", "1", [&](base::Error err) {
    got = err;
    answered.Open();
  });
  ASSERT_TRUE(h.client->calls.WaitCount(1));
  std::jthread closer([&] { EXPECT_OK(h.syncer->Close()); });
  ASSERT_TRUE(answered.Wait());
  EXPECT_EQ(got, base::Canceled);
  release.Open();
}

// Folders whose names are no session ids (a copy made by hand, a renamed one) are not listed, and
// each is logged once; ids outside the rule are refused before any pass. Before, each of them ran a
// pass the store refused, counted a failure and was tried again every second or so for ever.
TEST(RolloutSyncerSessionIDs, IDsTheStoreRefusesAreNeverSynced) {
  Harness h{OverTheStore{}};
  h.Commit("s", 11, {1});
  const std::string committed = rollout::testing::ReadText(h.dir.Join("s/rollout.jsonl"));
  for (const char* copy : {"a copy", "a.b"}) {  // listed before "s"
    rollout::testing::WriteText(h.dir.Join(std::string(copy) + "/rollout.jsonl"), committed);
  }
  std::string log = testsupport::CaptureLog([&] {
    auto ids = h.store->SessionIDs(h.Ctx());
    ASSERT_OK(ids);
    EXPECT_EQ(*ids, std::vector<std::string>{"s"});
    ASSERT_OK(h.syncer->Start(h.Ctx()));
    // Sessions found at start run one at a time in their order: the copies' turns came first.
    ASSERT_TRUE(h.client->calls.WaitCount(1));
  });
  EXPECT_EQ(h.client->calls.Lines(), std::vector<std::string>{"upload s 11"});
  EXPECT_EQ(h.TimerCount(), 0u) << "a pass was armed to try again";
  for (const char* copy : {"a copy", "a.b"}) {
    const std::string line = "\"folder\":\"" + h.dir.Join(copy) + "\"";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << copy << "\n" << log;
  }

  const std::vector<std::string> refused = {"a copy", "../x", "a/b", "..", std::string("x\0y", 3)};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(base::Is(h.syncer->Notify(bad), rollout::ErrInvalidArgument));
    EXPECT_TRUE(base::Is(h.syncer->Enqueue(h.Ctx(), bad, {1}), rollout::ErrInvalidArgument));
    EXPECT_TRUE(base::Is(h.syncer->EnqueueDrop(h.Ctx(), bad, {1}), rollout::ErrInvalidArgument));
    // Refused at once; the bound only keeps a flush that would wait for a retry from hanging.
    auto [bounded, cancel] = base::WithTimeout(h.Ctx(), std::chrono::seconds(1));
    EXPECT_TRUE(base::Is(h.syncer->FlushGroup(bounded, bad, "1"), rollout::ErrInvalidArgument));
    cancel();
  }
  EXPECT_EQ(h.TimerCount(), 0u);
  EXPECT_TRUE(h.recorder.Counters().empty()) << h.recorder.Counters().front();
  EXPECT_EQ(h.client->calls.Lines(), std::vector<std::string>{"upload s 11"});
}

TEST(RolloutSyncerBackfill, RestoredGroupsNeedNoUpload) {
  Harness h;
  for (int64_t g : {5, 6, 7}) h.Commit("s", g, {g});
  ASSERT_OK(h.store->StoreSyncState(h.Ctx(), "s", R"({"last_synced_group":4})"));
  ASSERT_OK(h.syncer->MarkBackfilled(h.Ctx(), "s", 7, {5, 7}));
  EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":4,"backfilled":[5,7]})");

  ASSERT_OK(h.syncer->Start(h.Ctx()));
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "7"));
  EXPECT_EQ(h.client->calls.Lines(), std::vector<std::string>{"upload s 6"});
  EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":6,"backfilled":[7]})");
}

TEST(RolloutSyncerBackfill, TheWatermarkJumpsWhenNothingLocalIsMissing) {
  Harness h;
  for (int64_t g : {5, 6}) h.Commit("s", g, {g});
  ASSERT_OK(h.store->StoreSyncState(h.Ctx(), "s", R"({"last_synced_group":4})"));
  ASSERT_OK(h.syncer->MarkBackfilled(h.Ctx(), "s", 6, {5, 6}));
  EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":6})");
}

TEST(RolloutSyncerBackfill, AConfirmationThatCannotBeStoredIsRetriedByThePass) {
  Harness h;
  for (int64_t g : {5, 6}) h.Commit("s", g, {g});
  ASSERT_OK(h.store->StoreSyncState(h.Ctx(), "s", R"({"last_synced_group":4})"));
  h.source.Fail("StoreSyncState", true);
  base::Error err = h.syncer->MarkBackfilled(h.Ctx(), "s", 6, {5, 6});
  EXPECT_EQ(err.Text(), "StoreSyncState: input/output error");
  h.source.Fail("StoreSyncState", false);
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "s", "6"));
  EXPECT_TRUE(h.client->calls.Lines().empty());
  EXPECT_EQ(h.SyncSlot("s"), R"({"last_synced_group":6})");
}

// Workers start with the sessions that wait, up to Concurrency, and end once idle; work after
// that starts them again. The syncer's end is told once, when it stops, not when workers idle out.
TEST(RolloutSyncerLife, WorkersStartWithWorkAndEndWhenIdle) {
  Events ended;
  Harness h(
      Options{.Concurrency = 2,
              .WorkerIdle = std::chrono::milliseconds(50),
              .LoopEnded = [&](std::string_view loop, const base::Error&) { ended.Add(std::string(loop)); }});
  ASSERT_OK(h.syncer->Start(h.Ctx()));
  EXPECT_EQ(h.syncer->Workers(), 0);
  for (const char* s : {"a", "b", "c"}) h.Commit(s, 1, {1});
  testsupport::Gate uploads;
  h.client->onUpload = [&] { EXPECT_TRUE(uploads.Wait()); };
  for (const char* s : {"a", "b", "c"}) ASSERT_OK(h.syncer->Notify(s));
  ASSERT_TRUE(h.client->calls.WaitCount(2));
  EXPECT_EQ(h.syncer->Workers(), 2) << "two sessions upload at once, the third waits";
  uploads.Open();
  for (const char* s : {"a", "b", "c"}) ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), s, "1"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return h.syncer->Workers() == 0; })) << "idle workers end";
  EXPECT_TRUE(ended.Lines().empty());

  h.Commit("d", 1, {1});
  ASSERT_OK(h.syncer->Notify("d"));
  ASSERT_OK(h.syncer->FlushGroup(h.Ctx(), "d", "1"));
  EXPECT_EQ(h.client->Uploaded().size(), 4u);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return h.syncer->Workers() == 0; }));
  EXPECT_OK(h.syncer->Close());
  EXPECT_EQ(ended.Lines(), std::vector<std::string>{"sync workers"}) << "told once, with no worker live";
}

TEST(RolloutSyncerLife, CloseWhilePassesRunEndsThemAndItsFlushWaiters) {
  Harness h;
  ASSERT_OK(h.syncer->Start(h.Ctx()));  // before the commits: only the calls below wake sessions
  for (const char* s : {"a", "b", "c"}) h.Commit(s, 1, {1});
  h.client->BlockUploads(true);
  base::Error flushed;
  std::jthread flusher([&] { flushed = h.syncer->FlushGroup(h.Ctx(), "a", "1"); });
  ASSERT_OK(h.syncer->Notify("b"));
  ASSERT_OK(h.syncer->Notify("c"));
  ASSERT_TRUE(h.client->calls.WaitCount(3));
  std::vector<std::string> seen = h.client->calls.Lines();
  ASSERT_NE(std::find(seen.begin(), seen.end(), "upload a 1"), seen.end());
  EXPECT_OK(h.syncer->Close());
  flusher.join();
  EXPECT_EQ(flushed, base::Canceled);
  EXPECT_OK(h.syncer->Close());
}

}  // namespace quillo::core::store::rolloutsync::synctest
