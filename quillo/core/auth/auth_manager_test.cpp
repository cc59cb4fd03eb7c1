#include "quillo/core/auth/auth_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace quillo::core::auth {
namespace {

class AuthManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::fs::MakeTempDir("auth-test-");
    ASSERT_OK(d);
    dir_ = *d;
    path_ = base::fs::Join({dir_, "nested", "auth.json"});
  }
  void TearDown() override { (void)base::fs::RemoveAll(dir_); }

  std::string dir_, path_;
  testsupport::ScopedEnv noEnv_{"QUILLO_VELO_SID", nullptr};
};

bool signalled(const base::Chan<std::monostate>& ch) { return ch.TryRecv().has_value(); }

TEST_F(AuthManagerTest, FileStorageWritesPrivateFileAndReadsItBack) {
  auto m = AuthManager::New(path_, "file");
  EXPECT_EQ(m->StorageMode(), "file");
  ASSERT_OK(m->SetVeloSid("sid-1"));

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto data = base::fs::ReadFile(path_);
  ASSERT_OK(data);
  auto parsed = base::json::Parse(*data);
  ASSERT_OK(parsed);
  nlohmann::json j = std::move(*parsed);
  EXPECT_EQ(j["auth_mode"], "velo_sid");
  EXPECT_EQ(j["velo_sid"], "sid-1");
  EXPECT_GT(j["updated_at"].get<int64_t>(), 0);

  // A second manager over the same file sees the credential.
  auto other = AuthManager::New(path_, "file");
  EXPECT_EQ(other->LoadPriority(), (std::pair<std::string, std::string>{"sid-1", "file"}));
  EXPECT_EQ(other->Token(), "sid-1");
  auto snap = other->Snapshot();
  EXPECT_TRUE(snap.LoggedIn);
  EXPECT_EQ(snap.Source, "file");
  EXPECT_EQ(snap.Mode, "velo_sid");
}

// An unusable credential file reads as logged out, with one warning that names the file and why,
// never what it holds.
TEST_F(AuthManagerTest, AnUnusableFileIsReportedOnceWithoutItsContent) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;  // part of the logged reason
  };
  auto write = [](std::string data) {
    return [data](const std::string& p) {
      ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(p), 0700));
      ASSERT_OK(base::fs::WriteFile(p, data, 0600));
    };
  };
  const std::vector<Case> cases = {
      {"garbage", write("SECRET-garbage"), "not valid JSON (at byte 1 of 14)"},
      {"truncated", write(R"({"auth_mode":"velo_sid","velo_sid":"SECRET-sid)"), "not valid JSON"},
      {"empty", write(""), "empty file"},
      {"not an object", write(R"(["SECRET"])"), "not a JSON object"},
      {"no session id", write(R"({"auth_mode":"velo_sid"})"), "no session id"},
      {"a folder", [](const std::string& p) { ASSERT_OK(base::fs::MkdirAll(p, 0700)); }, "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base::fs::Join({dir_, c.name, "auth.json"});
    c.make(path);
    auto m = AuthManager::New(path, "file");
    std::string log = testsupport::CaptureLog([&] {
      EXPECT_EQ(m->LoadPriority(), (std::pair<std::string, std::string>{"", "none"}));
      EXPECT_FALSE(m->Snapshot().LoggedIn);
      EXPECT_EQ(m->Token(), std::nullopt);
    });
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("auth file unusable; reading as logged out"), std::string::npos) << log;
    EXPECT_NE(log.find("\"path\":\"" + path + "\""), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  }

  // Mended, the file reads quietly; broken again, it is reported again.
  const std::string path = base::fs::Join({dir_, "garbage", "auth.json"});
  auto m = AuthManager::New(path, "file");
  std::string log = testsupport::CaptureLog([&] {
    EXPECT_EQ(m->Token(), std::nullopt);
    ASSERT_OK(m->SetVeloSid("sid-1"));
    EXPECT_EQ(m->Token(), "sid-1");
    ASSERT_OK(base::fs::WriteFile(path, "SECRET-again", 0600));
    EXPECT_EQ(m->Token(), std::nullopt);
    EXPECT_EQ(m->Token(), std::nullopt);
  });
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

TEST_F(AuthManagerTest, PriorityIsRuntimeThenEnvironmentThenFile) {
  struct Case {
    const char* name;
    const char* storage;
    bool setRuntime;  // SetVeloSid("own") on the manager
    bool writeFile;   // a credential file "from-file" exists
    const char* env;  // QUILLO_VELO_SID
    const char* wantSid;
    const char* wantSource;
  };
  const Case cases[] = {
      {"runtime beats env", "runtime", true, false, "from-env", "own", "runtime"},
      {"env without runtime credential", "runtime", false, false, "from-env", "from-env", "env"},
      {"env beats file", "file", false, true, "from-env", "from-env", "env"},
      {"file alone", "file", false, true, nullptr, "from-file", "file"},
      {"runtime storage ignores the file", "runtime", false, true, nullptr, "", "none"},
      {"nothing", "file", false, false, nullptr, "", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::Remove(path_);
    if (c.writeFile) {
      ASSERT_OK(AuthManager::New(path_, "file")->SetVeloSid("from-file"));
    }
    testsupport::ScopedEnv env("QUILLO_VELO_SID", c.env);
    auto m = AuthManager::New(path_, c.storage);
    if (c.setRuntime) {
      ASSERT_OK(m->SetVeloSid("own"));
    }
    EXPECT_EQ(m->LoadPriority(), (std::pair<std::string, std::string>{c.wantSid, c.wantSource}));
    auto snap = m->Snapshot();
    EXPECT_EQ(snap.LoggedIn, std::string(c.wantSid) != "");
    EXPECT_EQ(snap.Source, c.wantSource);
    EXPECT_EQ(m->Current().has_value(), snap.LoggedIn);
  }
}

TEST_F(AuthManagerTest, RuntimeStorageNeverTouchesTheFile) {
  auto m = AuthManager::New(path_, "runtime");
  EXPECT_EQ(m->StorageMode(), "runtime");
  ASSERT_OK(m->SetVeloSid("sid"));
  EXPECT_FALSE(base::fs::Exists(path_));
  EXPECT_EQ(m->Current()->VeloSid, "sid");
  ASSERT_OK(m->Clear());
  EXPECT_FALSE(m->Token().has_value());
}

TEST_F(AuthManagerTest, ErrorsAndClearOfMissingFile) {
  auto m = AuthManager::New(path_, "file");
  EXPECT_EQ(m->SetVeloSid("").Text(), "SetVeloSid: empty sid");
  EXPECT_FALSE(m->Clear());  // no file yet: not an error
  ASSERT_OK(m->SetVeloSid("x"));
  ASSERT_OK(m->Clear());
  EXPECT_FALSE(base::fs::Exists(path_));
  EXPECT_FALSE(m->Snapshot().LoggedIn);

  // The directory cannot be made where a file stands.
  std::string blocker = base::fs::Join({dir_, "blocker"});
  ASSERT_OK(base::fs::WriteFile(blocker, "x"));
  auto bad = AuthManager::New(base::fs::Join({blocker, "auth.json"}), "file");
  EXPECT_TRUE(bad->SetVeloSid("x").Text().starts_with("mkdir for auth file: "));
}

TEST_F(AuthManagerTest, SubscribersAreSignalledOnlyWhenTheCredentialInForceChanges) {
  auto m = AuthManager::New(path_, "runtime");
  auto a = m->Subscribe();
  auto b = m->Subscribe();
  ASSERT_OK(m->SetVeloSid("one"));
  ASSERT_FALSE(m->SetVeloSid("two"));  // the slot already holds a signal: kept, not queued twice
  EXPECT_TRUE(signalled(a));
  EXPECT_FALSE(signalled(a));
  EXPECT_TRUE(signalled(b));
  ASSERT_FALSE(m->SetVeloSid("two"));  // same credential: no change
  EXPECT_FALSE(signalled(a));
  ASSERT_OK(m->Clear());
  EXPECT_TRUE(signalled(a));
  ASSERT_FALSE(m->Clear());  // already logged out
  EXPECT_FALSE(signalled(a));

  m->Close();
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(b.Closed());
  EXPECT_TRUE(m->Subscribe().Closed());
  m->Close();  // later calls do nothing
}

TEST_F(AuthManagerTest, EnvironmentCredentialHidesFileChangesFromSubscribers) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", "from-env");
  auto m = AuthManager::New(path_, "file");
  auto sub = m->Subscribe();
  ASSERT_OK(m->SetVeloSid("file-sid"));
  EXPECT_FALSE(signalled(sub));  // the environment credential stays in force
  EXPECT_EQ(m->Token(), "from-env");
}

TEST_F(AuthManagerTest, SnapshotCountsAGenerationPerObservedChange) {
  auto m = AuthManager::New(path_, "runtime");
  m->Snapshot();
  EXPECT_EQ(m->Generation(), 0u);  // logged out, as before
  ASSERT_OK(m->SetVeloSid("a"));
  m->Snapshot();
  m->Snapshot();
  EXPECT_EQ(m->Generation(), 1u);
  ASSERT_OK(m->SetVeloSid("b"));
  m->Snapshot();
  EXPECT_EQ(m->Generation(), 2u);
  ASSERT_OK(m->Clear());
  m->Snapshot();
  EXPECT_EQ(m->Generation(), 3u);
}

TEST_F(AuthManagerTest, EffectiveGenerationRisesWithEveryChangeWithoutBeingAsked) {
  auto m = AuthManager::New(path_, "runtime");
  EXPECT_EQ(m->EffectiveSnapshot().Generation, 0u);
  ASSERT_OK(m->SetVeloSid("a"));
  ASSERT_OK(m->SetVeloSid("b"));  // no snapshot in between: both changes count
  auto snap = m->EffectiveSnapshot();
  EXPECT_EQ(snap.Generation, 2u);
  EXPECT_EQ(snap.Source, "runtime");
  EXPECT_TRUE(snap.LoggedIn);
  EXPECT_EQ(snap.AuthMode, "velo_sid");
  ASSERT_OK(m->SetVeloSid("b"));  // the same value changes nothing
  EXPECT_EQ(m->EffectiveSnapshot().Generation, 2u);
  {
    testsupport::ScopedEnv env{"QUILLO_VELO_SID", "x"};  // the runtime credential still wins
    EXPECT_EQ(m->EffectiveSnapshot().Generation, 2u);
  }
  ASSERT_OK(m->Clear());
  {
    testsupport::ScopedEnv env{"QUILLO_VELO_SID", "x"};  // noticed when asked
    auto s = m->EffectiveSnapshot();
    EXPECT_EQ(s.Generation, 4u);
    EXPECT_EQ(s.Source, "env");
  }
  auto s = m->EffectiveSnapshot();
  EXPECT_EQ(s.Generation, 5u);
  EXPECT_EQ(s.Source, "none");
  EXPECT_FALSE(s.LoggedIn);
}

TEST_F(AuthManagerTest, RefreshRuntimeOutcomes) {
  auto fetchOf = [](base::Result<std::string> v, int* calls) {
    return [v, calls](const base::Context&) {
      ++*calls;
      return v;
    };
  };
  auto ctx = base::Context::Background();
  int calls = 0;

  auto fileMgr = AuthManager::New(path_, "file");
  ASSERT_OK(fileMgr->SetVeloSid("f"));
  auto got = fileMgr->RefreshRuntime(ctx, fileMgr->EffectiveSnapshot().Generation, fetchOf("n", &calls));
  ASSERT_OK(got);
  EXPECT_EQ(*got, RefreshOutcome::Ineligible);

  auto m = AuthManager::New(path_, "runtime");
  got = m->RefreshRuntime(ctx, 0, fetchOf("n", &calls));  // logged out: source "none"
  ASSERT_OK(got);
  EXPECT_EQ(*got, RefreshOutcome::Ineligible);
  EXPECT_EQ(calls, 0);

  ASSERT_OK(m->SetVeloSid("old"));
  const uint64_t gen = m->EffectiveSnapshot().Generation;
  got = m->RefreshRuntime(ctx, gen + 7, fetchOf("n", &calls));  // not current
  ASSERT_OK(got);
  EXPECT_EQ(*got, RefreshOutcome::Ineligible);

  EXPECT_EQ(m->RefreshRuntime(ctx, gen, nullptr).error().Text(), "runtime refresh callback is required");
  got = m->RefreshRuntime(ctx, gen, fetchOf(std::unexpected(base::New("refused")), &calls));
  EXPECT_EQ(got.error().Text(), "refused");
  got = m->RefreshRuntime(ctx, gen, fetchOf("", &calls));
  ASSERT_OK(got);
  EXPECT_EQ(*got, RefreshOutcome::Unchanged);
  got = m->RefreshRuntime(ctx, gen, fetchOf("old", &calls));
  ASSERT_OK(got);
  EXPECT_EQ(*got, RefreshOutcome::Unchanged);
  EXPECT_EQ(m->EffectiveSnapshot().Generation, gen);

  auto sub = m->Subscribe();
  got = m->RefreshRuntime(ctx, gen, fetchOf("new", &calls));
  ASSERT_OK(got);
  EXPECT_EQ(*got, RefreshOutcome::Replaced);
  EXPECT_EQ(m->Token(), "new");
  EXPECT_EQ(m->EffectiveSnapshot().Generation, gen + 1);
  EXPECT_TRUE(signalled(sub));
}

// A logout or a new login made while a refresh is fetching stands: the fetched id is dropped.
TEST_F(AuthManagerTest, AChangeDuringARefreshStands) {
  struct change {
    const char* name;
    std::function<base::Error(AuthManager&)> apply;
    std::optional<std::string> token;  // afterwards
  };
  const std::vector<change> changes = {
      {"logout", [](AuthManager& m) { return m.Clear(); }, std::nullopt},
      {"login", [](AuthManager& m) { return m.SetVeloSid("other"); }, "other"},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    auto m = AuthManager::New(path_, "runtime");
    ASSERT_OK(m->SetVeloSid("old"));
    const uint64_t gen = m->EffectiveSnapshot().Generation;
    testsupport::Gate entered, release;
    auto fetch = [&](const base::Context&) -> base::Result<std::string> {
      entered.Open();
      EXPECT_TRUE(release.Wait());
      return std::string("refreshed");
    };
    base::Result<RefreshOutcome> got = RefreshOutcome::Ineligible;
    std::thread refresh([&] { got = m->RefreshRuntime(base::Context::Background(), gen, fetch); });
    ASSERT_TRUE(entered.Wait());
    ASSERT_OK(c.apply(*m));
    const uint64_t changed = m->EffectiveSnapshot().Generation;
    release.Open();
    refresh.join();
    ASSERT_OK(got);
    EXPECT_EQ(*got, RefreshOutcome::Superseded);
    EXPECT_EQ(m->Token(), c.token);
    EXPECT_EQ(m->EffectiveSnapshot().Generation, changed);
  }
}

TEST_F(AuthManagerTest, ConcurrentRefreshesOfOneGenerationShareOneFetch) {
  auto m = AuthManager::New(path_, "runtime");
  ASSERT_OK(m->SetVeloSid("old"));
  const uint64_t gen = m->EffectiveSnapshot().Generation;
  testsupport::Gate entered, release;
  std::atomic<int> fetches{0};
  auto fetch = [&](const base::Context&) -> base::Result<std::string> {
    ++fetches;
    entered.Open();
    release.Wait();
    return std::string("new");
  };
  base::Result<RefreshOutcome> first = RefreshOutcome::Ineligible;
  std::thread leader([&] { first = m->RefreshRuntime(base::Context::Background(), gen, fetch); });
  ASSERT_TRUE(entered.Wait());
  std::vector<base::Result<RefreshOutcome>> joined(3, RefreshOutcome::Ineligible);
  std::vector<std::thread> joiners;
  for (auto& r : joined)
    joiners.emplace_back([&] { r = m->RefreshRuntime(base::Context::Background(), gen, fetch); });
  // A joiner whose context ends stops waiting with the context's error.
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread cancelled([&] {
    auto r = m->RefreshRuntime(cctx, gen, fetch);
    EXPECT_TRUE(!r && base::Is(r.error(), base::Canceled));
  });
  cancel();
  cancelled.join();
  release.Open();
  leader.join();
  for (auto& t : joiners) t.join();
  EXPECT_EQ(fetches.load(), 1);
  ASSERT_OK(first);
  EXPECT_EQ(*first, RefreshOutcome::Replaced);
  for (auto& r : joined) {
    ASSERT_OK(r);
    // Either joined the flight or came after it, when the generation had moved on.
    EXPECT_TRUE(*r == RefreshOutcome::Replaced || *r == RefreshOutcome::Ineligible);
  }
}

}  // namespace
}  // namespace quillo::core::auth
