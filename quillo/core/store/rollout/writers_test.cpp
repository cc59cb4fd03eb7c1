// Stores of two processes over one root (two servers on one data folder): one writes a session at a
// time, and a journal is repaired only once its writer is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillo/core/store/rollout/local_store.h"
#include "quillo/core/store/rollout/rollout_testing.h"
#include "quillo/internal/errors/errors.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::core::store::rollout::writers_test {
namespace {

using testing::Ctx;
using testing::Item;
using testing::ReadText;

// readByte waits for one byte on fd, within the wait bound.
bool readByte(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kWaitBound).count());
  char c;
  return ::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 1;
}

// batch is 20 items of group g (ids g*100+i), some 3 KB each.
std::vector<RolloutItem> batch(int64_t g, const std::string& session = "s") {
  std::vector<RolloutItem> out;
  const std::string pad(3000, 'p');
  for (int i = 0; i < 20; ++i) out.push_back(Item(g * 100 + i, session, g, "{\"pad\":\"" + pad + "\"}"));
  return out;
}

// A writer of another process that stops inside its batch, its journal published and part of the
// batch in the log. A read of this process waits for it: when the writer goes on, the read finds
// the whole batch; when it dies there, the read cuts the batch away. Never the live batch.
TEST(RolloutWriters, AReadWaitsForAnotherProcesssAppendAndRepairsOnlyOnceItsWriterDied) {
  for (const bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "the writer dies inside its batch" : "the writer goes on");
    testsupport::TempDir dir("rollout-writers-");
    {
      auto first = testing::OpenStore(dir.path());
      ASSERT_FALSE(first->Append(Ctx(), batch(1)));
    }
    const std::string committed = ReadText(dir.Join("s/rollout.jsonl"));
    int stopped[2], proceed[2];
    ASSERT_EQ(::pipe(stopped), 0);
    ASSERT_EQ(::pipe(proceed), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto fs = std::make_shared<testing::FaultFS>();
      auto store = LocalRolloutStore::Open(dir.path(), fs);
      if (!store) _exit(2);
      fs->WriteInChunks(4000);
      fs->FailWhen([&, seen = 0](int, std::string_view op, std::string_view path) mutable {
        if (op != "write" || !path.ends_with("/rollout.jsonl") || ++seen != 3) return false;
        char c = 'w';
        if (::write(stopped[1], &c, 1) != 1 || !readByte(proceed[0])) _exit(3);
        if (dies) ::kill(::getpid(), SIGKILL);
        return false;
      });
      _exit((*store)->Append(Ctx(), batch(2)) ? 4 : 0);
    }
    ::close(stopped[1]);
    ::close(proceed[0]);
    ASSERT_TRUE(readByte(stopped[0]));
    ASSERT_TRUE(base::fs::Exists(dir.Join("s/.rollout.append")));
    ASSERT_GT(ReadText(dir.Join("s/rollout.jsonl")).size(), committed.size());

    // The read starts while the batch is half written; the writer goes on (or dies) once the read
    // is about to take the session's lock.
    auto fs = std::make_shared<testing::FaultFS>();
    auto reader = testing::OpenStore(dir.path(), fs);
    fs->FailWhen([&, sent = false](int, std::string_view op, std::string_view) mutable {
      if (op == "lock" && !std::exchange(sent, true)) {
        char c = 'g';
        EXPECT_EQ(::write(proceed[1], &c, 1), 1);
      }
      return false;
    });
    auto [waitCtx, cancelWait] = base::WithTimeout(Ctx(), testsupport::kWaitBound);
    auto page = reader->Query(waitCtx, RolloutQuery{.SessionID = "s", .Limit = 100});
    cancelWait();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(stopped[0]);
    ::close(proceed[1]);
    ASSERT_TRUE(page) << page.error().Text();
    if (dies) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(testing::GroupsOf(page->Items), (std::vector<int64_t>{1}));
      EXPECT_EQ(ReadText(dir.Join("s/rollout.jsonl")), committed);
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(testing::GroupsOf(page->Items), (std::vector<int64_t>{1, 2}));
      EXPECT_EQ(page->Items.size(), 40u);
    }
    EXPECT_FALSE(base::fs::Exists(dir.Join("s/.rollout.append")));
  }
}

// Two processes append to one session at once, each reading it between its batches (as two servers
// that resumed it do): every batch either reported is in the log whole, and each store's reads show
// the other's batches too.
TEST(RolloutWriters, TwoProcessesAppendingToOneSessionKeepEveryBatch) {
  testsupport::TempDir dir("rollout-writers-");
  constexpr int kBatches = 30;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = LocalRolloutStore::Open(dir.path(), nullptr);
    if (!store) _exit(2);
    for (int b = 0; b < kBatches; ++b) {
      if ((*store)->Append(Ctx(), batch(1000 + b))) _exit(3);
      if (!(*store)->Query(Ctx(), RolloutQuery{.SessionID = "s", .Limit = 1})) _exit(4);
    }
    _exit(0);
  }
  auto store = testing::OpenStore(dir.path());
  for (int b = 0; b < kBatches; ++b) {
    ASSERT_FALSE(store->Append(Ctx(), batch(1 + b)));
    ASSERT_TRUE(store->Query(Ctx(), RolloutQuery{.SessionID = "s", .Limit = 1}));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<int64_t> want;
  for (int b = 0; b < kBatches; ++b) want.push_back(1 + b);
  for (int b = 0; b < kBatches; ++b) want.push_back(1000 + b);
  auto check = [&](LocalRolloutStore& s) {
    auto ids = s.GroupIDs(Ctx(), "s");
    ASSERT_TRUE(ids) << ids.error().Text();
    EXPECT_EQ(*ids, want);
    EXPECT_EQ(*s.Count(Ctx(), "s"), 2 * kBatches * 20);
  };
  check(*store);  // its snapshot, made anew after the other's appends
  check(*testing::OpenStore(dir.path()));
  const std::string raw = ReadText(dir.Join("s/rollout.jsonl"));
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 2 * kBatches * 20);
  EXPECT_FALSE(base::fs::Exists(dir.Join("s/.rollout.append")));
}

// One session's operation that waits inside its file work (a slow disk, or its folder held by
// another process's store) holds no other session's: theirs land meanwhile, and reads of them
// answer; its own session's next operation waits for it and sees what it wrote.
TEST(RolloutWriters, ASlowOperationHoldsOnlyItsOwnSession) {
  using Release = std::function<void()>;
  struct Case {
    std::string name;
    bool existing;  // the session has a batch before the slow operation
    // hold makes the slow step wait, calling onHeld as it does; it gives what lets the step go on.
    std::function<Release(testing::FaultFS&, const std::string& folder, std::function<void()> onHeld)> hold;
    std::function<base::Error(LocalRolloutStore&)> op;
    int64_t count;  // what the session's read finds after it
  };
  auto holdSyncs = [](std::string part) {
    return [part](testing::FaultFS& fs, const std::string&, std::function<void()> onHeld) {
      return fs.HoldSyncs(part, std::move(onHeld));
    };
  };
  auto appendBatch = [](int64_t g) {
    return [g](LocalRolloutStore& s) { return s.Append(Ctx(), batch(g, "slow")); };
  };
  const std::vector<Case> cases = {
      {"an append waits for its log's sync", true, holdSyncs("/slow/rollout.jsonl"), appendBatch(2), 40},
      {"a first append waits for the new session's meta file to sync", false, holdSyncs("/slow/.meta.tmp"),
       appendBatch(1), 20},
      // (A store of the sync slot alone waits for no sync: see RolloutMeta.)
      {"a store of the read slot waits for the meta file to sync", true, holdSyncs("/slow/.meta.tmp"),
       [](LocalRolloutStore& s) { return s.StoreReadState(Ctx(), "slow", R"({"n":1})"); }, 20},
      {"an append waits for the folder another process's store holds locked", true,
       [](testing::FaultFS& fs, const std::string& folder, std::function<void()> onHeld) -> Release {
         const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::flock(fd, LOCK_EX), 0);
         fs.FailWhen([onHeld](int, std::string_view op, std::string_view path) {
           if (op == "lock" && path.ends_with("/slow")) onHeld();
           return false;
         });
         return [fd] { ::close(fd); };
       },
       [](LocalRolloutStore& s) {
         // The wait lasts the operation's deadline (a context without one waits a few seconds).
         auto [ctx, cancel] = base::WithTimeout(Ctx(), testsupport::kWaitBound);
         base::Error err = s.Append(ctx, batch(2, "slow"));
         cancel();
         return err;
       },
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("rollout-sessions-");
    auto fs = std::make_shared<testing::FaultFS>();
    auto store = testing::OpenStore(dir.path(), fs);
    ASSERT_NE(store, nullptr);
    if (c.existing) {
      ASSERT_OK(store->Append(Ctx(), batch(1, "slow")));
    }
    testsupport::Gate held;
    const Release release = c.hold(*fs, dir.Join("slow"), [&] { held.Open(); });
    base::Error slowErr = base::New("not done");
    std::jthread slow([&] { slowErr = c.op(*store); });
    if (!held.Wait()) release();
    ASSERT_TRUE(held.IsOpen());
    testsupport::Gate othersDone;
    std::jthread others([&] {
      for (const std::string s : {"a", "b"}) {
        EXPECT_OK(store->Append(Ctx(), batch(1, s)));
        auto n = store->Count(Ctx(), s);
        EXPECT_EQ(n.value_or(-1), 20);
        EXPECT_OK(store->StoreSyncState(Ctx(), s, R"({"n":2})"));
      }
      othersDone.Open();
    });
    const bool alongside = othersDone.Wait();
    base::Result<int64_t> own = std::unexpected(base::New("not read"));
    std::jthread reader([&] { own = store->Count(Ctx(), "slow"); });
    release();
    slow.join();
    reader.join();
    others.join();
    EXPECT_TRUE(alongside) << "the other sessions waited for the slow one";
    ASSERT_OK(slowErr);
    EXPECT_EQ(own.value_or(-1), c.count);
  }
}

// holdFolder is another process holding a session's folder locked (a stopped server): it stays
// until the object goes.
class holdFolder {
 public:
  explicit holdFolder(const std::string& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(2);
      char c = 'h';
      if (::write(ready[1], &c, 1) != 1) _exit(3);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    held_ = pid_ > 0 && readByte(ready[0]);
    ::close(ready[0]);
  }
  ~holdFolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// An operation on a session whose folder another server holds waits only as long as its context
// allows (its end, or its deadline), then answers that the session is in use, naming the holder;
// once one has waited its whole deadline, the next ones answer at once.
TEST(RolloutSessionLock, AHeldFolderIsWaitedForUntilTheOperationsDeadlineOrEnd) {
  testsupport::TempDir dir("rollout-lock-");
  auto store = testing::OpenStore(dir.path());
  ASSERT_OK(store->Append(Ctx(), batch(1)));
  holdFolder other(dir.Join("s"));
  ASSERT_TRUE(other.held());
  const std::string holder = "session is in use by another server (pid " + std::to_string(other.pid()) + " (";
  // A context that ends (the server shutting down, its input at its end) ends the wait at once.
  {
    auto [ctx, cancel] = base::WithCancel(Ctx());
    base::Error err = base::New("not done");
    std::jthread waiting([&, ctx = ctx] { err = store->Append(ctx, batch(2)); });
    cancel();
    waiting.join();
    EXPECT_TRUE(base::Is(err, internal::errors::ErrSessionInUse)) << err.Text();
    EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with(holder)) << err.Text();
  }
  struct Case {
    std::string name;
    std::function<base::Error(const base::Context&)> op;
    bool waits;
  } cases[] = {
      {"read",
       [&](const base::Context& ctx) { return store->Query(ctx, {.SessionID = "s", .Limit = 5}).error(); },
       true},
      {"append", [&](const base::Context& ctx) { return store->Append(ctx, batch(2)); }, false},
      {"meta", [&](const base::Context& ctx) { return store->StoreReadState(ctx, "s", "{}"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithTimeout(Ctx(), base::Duration(std::chrono::milliseconds(200)));
    base::Error err = c.op(ctx);
    const bool ended = static_cast<bool>(ctx.Err());
    cancel();
    ASSERT_TRUE(base::Is(err, internal::errors::ErrSessionInUse)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with(holder)) << err.Text();
    EXPECT_EQ(base::Is(err, base::DeadlineExceeded), c.waits) << err.Text();
    if (!c.waits) {
      EXPECT_FALSE(ended) << "waited again";
    }
  }
}

// The session's folder replaced while an operation waited for its lock (removed and made again):
// the lock it then holds is the new folder's, which another server's store must wait for.
TEST(RolloutSessionLock, AFolderReplacedDuringTheWaitIsLockedAnew) {
  testsupport::TempDir dir("rollout-lock-");
  auto fs = std::make_shared<testing::FaultFS>();
  auto store = testing::OpenStore(dir.path(), fs);
  ASSERT_OK(store->Append(Ctx(), batch(1)));
  const std::string folder = dir.Join("s");
  const int oldFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(oldFd, 0);
  ASSERT_EQ(::flock(oldFd, LOCK_EX), 0);
  testsupport::Gate waiting, synced;
  fs->FailWhen([&](int, std::string_view op, std::string_view path) {
    if (op == "lock" && path == folder) waiting.Open();
    return false;
  });
  auto release = fs->HoldSyncs("/s/rollout.jsonl", [&] { synced.Open(); });
  auto [ctx, cancel] = base::WithTimeout(Ctx(), testsupport::kWaitBound);
  base::Error err = base::New("not done");
  std::jthread append([&] { err = store->Append(ctx, batch(2)); });
  ASSERT_TRUE(waiting.Wait());
  // The folder is replaced while the append waits on the old one.
  ASSERT_OK(base::fs::Rename(folder, dir.Join("s.old")));
  ASSERT_OK(base::fs::MkdirAll(folder, 0755));
  ::close(oldFd);
  ASSERT_TRUE(synced.Wait());
  // Mid-append: the new folder is held by the store.
  const int newFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(newFd, 0);
  EXPECT_NE(::flock(newFd, LOCK_EX | LOCK_NB), 0) << "the append holds the replaced folder's lock";
  ::close(newFd);
  release();
  append.join();
  cancel();
  EXPECT_OK(err);
}

// On a file system that keeps no file locks the data folder is served by one server alone: the
// first store writes the owner lock file naming itself and says so; another store, while the
// owner lives, refuses every operation naming it; the owner's file goes with it, and a file a
// dead owner left is taken over.
TEST(RolloutSessionLock, WithoutFileLocksOneServerOwnsTheDataFolder) {
  testsupport::TempDir dir("rollout-lock-");
  const std::string owner = dir.Join(std::string(kOwnerLockFile));
  auto noLocks = [] {
    auto fs = std::make_shared<testing::FaultFS>();
    fs->RefuseLocks();
    return fs;
  };
  std::unique_ptr<LocalRolloutStore> first;
  const std::string said =
      testsupport::CaptureLog([&] { first = testing::OpenStore(dir.path(), noLocks()); });
  EXPECT_NE(said.find("keeps no file locks"), std::string::npos) << said;
  EXPECT_NE(said.find(dir.path()), std::string::npos) << said;
  ASSERT_TRUE(base::fs::Exists(owner));
  EXPECT_TRUE(ReadText(owner).starts_with("pid " + std::to_string(::getpid()) + " on host "))
      << ReadText(owner);
  ASSERT_OK(first->Append(Ctx(), batch(1)));
  {
    auto second = testing::OpenStore(dir.path(), noLocks());
    base::Error err = second->Append(Ctx(), batch(2));
    ASSERT_TRUE(base::Is(err, internal::errors::ErrSessionInUse)) << err.Text();
    EXPECT_NE(err.Text().find("pid " + std::to_string(::getpid())), std::string::npos) << err.Text();
    EXPECT_FALSE(second->Count(Ctx(), "s"));
  }
  // The refused store left the owner's file alone.
  ASSERT_TRUE(base::fs::Exists(owner));
  EXPECT_EQ(first->Count(Ctx(), "s").value_or(-1), 20);
  first.reset();
  EXPECT_FALSE(base::fs::Exists(owner)) << "the owner lock's file stayed behind at release";
  // A file whose owner is dead is taken over.
  testing::WriteText(
      owner, "pid 999999999 on host " + [] {
        char host[256] = {};
        (void)::gethostname(host, sizeof host - 1);
        return std::string(host);
      }() + "\n");
  auto next = testing::OpenStore(dir.path(), noLocks());
  EXPECT_EQ(next->Count(Ctx(), "s").value_or(-1), 20);
  EXPECT_TRUE(ReadText(owner).starts_with("pid " + std::to_string(::getpid()) + " ")) << ReadText(owner);
}

}  // namespace
}  // namespace quillo::core::store::rollout::writers_test
