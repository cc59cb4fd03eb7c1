#include "quillo/core/auth/auth_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "base/fs.h"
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

  void writeFile(const std::string& content) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(path_), 0700));
    ASSERT_OK(base::fs::WriteFile(path_, content, 0600));
  }

  std::string dir_, path_;
  testsupport::ScopedEnv noEnv_{"QUILLO_VELO_SID", nullptr};
};

bool signalled(const base::Chan<std::monostate>& ch) { return ch.TryRecv().has_value(); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(AuthManagerTest, FileStorageWritesTheIndentedRecordPrivately) {
  auto m = AuthManager::New(path_, "file");
  EXPECT_EQ(m->StorageMode(), "file");
  ASSERT_OK(m->SetVeloSid(" abc "));  // kept as given, blanks and all

  auto data = base::fs::ReadFile(path_);
  ASSERT_OK(data);
  const int64_t at = m->Current()->UpdatedAt;
  EXPECT_GT(at, 0);
  EXPECT_EQ(*data, "{\n  \"auth_mode\": \"velo_sid\",\n  \"velo_sid\": {\n    \"value\": \" abc \"\n  },\n"
                   "  \"updated_at\": " +
                       std::to_string(at) + "\n}");
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(base::fs::Dir(path_)), 0700u);

  // A second manager over the same file reads it at start-up.
  auto other = AuthManager::New(path_, "file");
  EXPECT_EQ(other->LoadPriority(), (std::pair<std::string, std::string>{" abc ", "file"}));
  EXPECT_EQ(other->Token(), " abc ");
  EXPECT_EQ(other->Source(), "file");
  EXPECT_EQ(other->AuthMode(), "velo_sid");
}

// One table of what wins, from which file, environment and storage.
TEST_F(AuthManagerTest, WhatWinsAndFromWhere) {
  struct Case {
    const char* name;
    const char* storage;
    std::optional<std::string> file;  // auth.json before start; none: no file
    const char* env;                  // QUILLO_VELO_SID
    bool setRuntime;                  // SetVeloSid("own") after start
    std::string wantSid, wantSource, wantCurrentMode;
    std::string loadErr;  // part of Reload's error; LoadPriority then gives "" and "none"
  };
  const std::vector<Case> cases = {
      {"env beats file", "file", R"({"auth_mode":"velo_sid","velo_sid":{"value":"f"}})", "e", false, "e", "env",
       "velo_sid", ""},
      {"file alone", "file", R"({"auth_mode":"velo_sid","velo_sid":{"value":"f"}})", nullptr, false, "f", "file",
       "velo_sid", ""},
      {"the landed string form reads", "file", R"({"auth_mode":"velo_sid","velo_sid":"old","updated_at":1})",
       nullptr, false, "old", "file", "velo_sid", ""},
      {"runtime beats env", "runtime", std::nullopt, "e", true, "own", "runtime", "velo_sid", ""},
      {"env without a runtime credential", "runtime", std::nullopt, "e", false, "e", "env", "velo_sid", ""},
      {"runtime storage never reads the file", "runtime", R"({"velo_sid":{"value":"f"}})", nullptr, false, "",
       "none", "", ""},
      {"no auth_mode is usable, the mode kept empty", "file", R"({"velo_sid":{"value":"f"}})", nullptr, false,
       "f", "file", "", ""},
      {"another mode gives nothing", "file", R"({"auth_mode":"token","velo_sid":{"value":"f"}})", nullptr, false,
       "", "none", "", ""},
      {"an empty id gives nothing", "file", R"({"auth_mode":"velo_sid","velo_sid":{"value":""}})", nullptr,
       false, "", "none", "", ""},
      {"an empty file gives nothing", "file", "", nullptr, false, "", "none", "", ""},
      {"blanks fail, even with the env set", "file", "  \n ", "e", false, "e", "env", "velo_sid",
       "unmarshal auth.json: "},
      {"a wrong kind fails", "file", R"({"velo_sid":5})", nullptr, false, "", "none", "", "unmarshal auth.json: "},
      {"unknown keys are ignored", "file", R"({"x":[1],"velo_sid":{"value":"f","y":2}})", nullptr, false, "f",
       "file", "", ""},
      {"nothing", "file", std::nullopt, nullptr, false, "", "none", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::Remove(path_);
    if (c.file) writeFile(*c.file);
    testsupport::ScopedEnv env("QUILLO_VELO_SID", c.env);
    auto m = AuthManager::New(path_, c.storage);
    if (c.setRuntime) {
      ASSERT_OK(m->SetVeloSid("own"));
    }
    (void)testsupport::CaptureLog([&] {
      if (c.storage == std::string("file")) {
        auto reloaded = AuthManager::New(path_, c.storage)->Reload();
        if (c.loadErr.empty()) {
          EXPECT_TRUE(reloaded.has_value()) << reloaded.error().Text();
        } else {
          ASSERT_FALSE(reloaded.has_value());
          EXPECT_TRUE(reloaded.error().Text().starts_with(c.loadErr)) << reloaded.error().Text();
        }
      }
      const auto load = c.loadErr.empty() ? std::pair<std::string, std::string>{c.wantSid, c.wantSource}
                                          : std::pair<std::string, std::string>{"", "none"};
      EXPECT_EQ(m->LoadPriority(), load);
    });
    auto snap = m->Snapshot();
    EXPECT_EQ(snap.LoggedIn, !c.wantSid.empty());
    EXPECT_EQ(snap.Source, c.wantSource);
    EXPECT_EQ(snap.Mode, c.wantSid.empty() ? "" : "velo_sid");
    EXPECT_EQ(m->Source(), c.wantSource);
    EXPECT_EQ(m->Token().value_or(""), c.wantSid);
    auto cur = m->Current();
    ASSERT_EQ(cur.has_value(), !c.wantSid.empty());
    if (cur) {
      EXPECT_EQ(cur->AuthMode, c.wantCurrentMode);
      EXPECT_EQ(cur->VeloSid->Value, c.wantSid);
      if (c.wantSource == "env") {
        EXPECT_EQ(cur->UpdatedAt, 0);
      }
    }
  }
}

TEST_F(AuthManagerTest, ClearRemovesTheFileAndTheEnvironmentStillWins) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", "e");
  auto m = AuthManager::New(path_, "file");
  ASSERT_OK(m->SetVeloSid("f"));
  EXPECT_EQ(m->Source(), "env");
  ASSERT_OK(m->Clear());
  EXPECT_FALSE(base::fs::Exists(path_));
  EXPECT_EQ(m->Token(), "e");
  ASSERT_OK(m->Clear());  // no file: not an error
}

TEST_F(AuthManagerTest, RuntimeStorageNeverTouchesTheDisk) {
  testsupport::ScopedEnv env("QUILLO_VELO_SID", "e");
  auto m = AuthManager::New(path_, "runtime");
  auto reloaded = m->Reload();
  ASSERT_OK(reloaded);
  EXPECT_FALSE(*reloaded);
  ASSERT_OK(m->SetVeloSid("own"));
  EXPECT_FALSE(base::fs::Exists(base::fs::Dir(path_)));
  const uint64_t gen = m->EffectiveSnapshot().Generation;
  auto sub = m->Subscribe();
  ASSERT_OK(m->Clear());
  auto after = m->EffectiveSnapshot();
  EXPECT_EQ(after.Source, "env");
  EXPECT_EQ(after.Generation, gen + 1);
  EXPECT_TRUE(signalled(sub));
}

// The file is read at start-up only: an edit by another process is not seen, while this process's
// own writes are.
TEST_F(AuthManagerTest, AFileEditedAfterStartIsNotSeen) {
  writeFile(R"({"velo_sid":{"value":"first"}})");
  auto m = AuthManager::New(path_, "file");
  EXPECT_EQ(m->LoadPriority().first, "first");
  writeFile(R"({"velo_sid":{"value":"edited"}})");
  EXPECT_EQ(m->Token(), "first");
  EXPECT_EQ(m->Snapshot().Source, "file");
  ASSERT_OK(base::fs::Remove(path_));
  EXPECT_EQ(m->Token(), "first");
}

TEST_F(AuthManagerTest, SetAndItsFailures) {
  auto m = AuthManager::New(path_, "file");
  EXPECT_EQ(m->Set(std::nullopt).Text(), "Set: nil AuthDotJson");
  EXPECT_EQ(m->SetVeloSid("").Text(), "SetVeloSid: empty sid");

  // Another mode is written, but gives no credential.
  ASSERT_OK(m->Set(AuthDotJson{.AuthMode = "token", .VeloSid = VeloSidCredential{"x"}}));
  EXPECT_TRUE(base::fs::Exists(path_));
  EXPECT_FALSE(m->Token().has_value());

  // The same id twice: the second rewrites updated_at, moves no generation and signals no one.
  ASSERT_OK(m->SetVeloSid("a"));
  const uint64_t gen = m->EffectiveSnapshot().Generation;
  auto sub = m->Subscribe();
  ASSERT_OK(m->SetVeloSid("a"));
  EXPECT_EQ(m->EffectiveSnapshot().Generation, gen);
  EXPECT_FALSE(signalled(sub));

  // A folder cannot be made where a file stands; nothing changes.
  std::string blocker = base::fs::Join({dir_, "blocker"});
  ASSERT_OK(base::fs::WriteFile(blocker, "x"));
  auto bad = AuthManager::New(base::fs::Join({blocker, "auth.json"}), "file");
  EXPECT_TRUE(bad->SetVeloSid("x").Text().starts_with("mkdir for auth file: "));
  EXPECT_EQ(bad->Source(), "none");
  // A folder at the path cannot be written over.
  auto folder = AuthManager::New(dir_, "file");
  EXPECT_TRUE(folder->SetVeloSid("x").Text().starts_with("write auth file: "));
  EXPECT_FALSE(folder->Token().has_value());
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
      {"no session id", write(R"({"auth_mode":"velo_sid"})"), "no usable credential"},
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
}

TEST_F(AuthManagerTest, SignalsCoalesceAndFollowOnlyChangesOfTheWinner) {
  auto m = AuthManager::New(path_, "runtime");
  auto a = m->Subscribe();
  auto b = m->Subscribe();
  ASSERT_OK(m->SetVeloSid("one"));
  ASSERT_OK(m->SetVeloSid("two"));  // the slot already holds a signal: one pending, not two
  EXPECT_TRUE(signalled(a));
  EXPECT_FALSE(signalled(a));
  EXPECT_TRUE(signalled(b));
  ASSERT_OK(m->Clear());
  EXPECT_TRUE(signalled(a));
  ASSERT_OK(m->Clear());  // already logged out
  EXPECT_FALSE(signalled(a));
  {
    // A file credential under an environment one changes nothing in force.
    testsupport::ScopedEnv env("QUILLO_VELO_SID", "e");
    auto f = AuthManager::New(path_, "file");
    auto sub = f->Subscribe();
    f->Snapshot();
    ASSERT_OK(f->SetVeloSid("file-sid"));
    EXPECT_FALSE(signalled(sub));
  }

  m->Close();
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(b.Closed());
  EXPECT_TRUE(m->Subscribe().Closed());
  m->Close();  // later calls do nothing
  ASSERT_OK(m->SetVeloSid("after"));  // credentials keep working
  EXPECT_EQ(m->Token(), "after");
}

TEST_F(AuthManagerTest, TheGenerationCountsObservedChanges) {
  auto m = AuthManager::New(path_, "runtime");
  EXPECT_EQ(m->EffectiveSnapshot().Generation, 0u);  // logged out, as before
  ASSERT_OK(m->SetVeloSid("a"));
  ASSERT_OK(m->SetVeloSid("b"));  // no snapshot in between: both changes count
  auto snap = m->EffectiveSnapshot();
  EXPECT_EQ(snap.Generation, 2u);
  EXPECT_EQ(snap.Source, "runtime");
  EXPECT_TRUE(snap.LoggedIn);
  EXPECT_EQ(snap.AuthMode, "velo_sid");
  ASSERT_OK(m->Clear());
  {
    testsupport::ScopedEnv env{"QUILLO_VELO_SID", "x"};
    EXPECT_EQ(m->Generation(), 3u);  // the read-locked queries never observe
    EXPECT_EQ(m->Token(), "x");
    EXPECT_EQ(m->Generation(), 3u);
    auto s = m->EffectiveSnapshot();  // noticed when observed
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
  EXPECT_EQ(got.Outcome, RefreshOutcome::Ineligible);
  EXPECT_FALSE(got.Err);

  auto m = AuthManager::New(path_, "runtime");
  got = m->RefreshRuntime(ctx, 0, fetchOf("n", &calls));  // logged out: source "none"
  EXPECT_EQ(got.Outcome, RefreshOutcome::Ineligible);
  EXPECT_EQ(calls, 0);

  ASSERT_OK(m->SetVeloSid("old"));
  const uint64_t gen = m->EffectiveSnapshot().Generation;
  got = m->RefreshRuntime(ctx, gen - 1, fetchOf("n", &calls));  // stale
  EXPECT_EQ(got.Outcome, RefreshOutcome::Ineligible);
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(calls, 0);

  got = m->RefreshRuntime(ctx, gen, nullptr);
  EXPECT_EQ(got.Outcome, RefreshOutcome::Ineligible);
  EXPECT_EQ(got.Err.Text(), "runtime refresh callback is required");
  got = m->RefreshRuntime(ctx, gen, fetchOf(std::unexpected(base::New("refused")), &calls));
  EXPECT_EQ(got.Outcome, RefreshOutcome::None);
  EXPECT_EQ(got.Err.Text(), "refused");
  EXPECT_EQ(m->Token(), "old");
  got = m->RefreshRuntime(ctx, gen, fetchOf("", &calls));
  EXPECT_EQ(got.Outcome, RefreshOutcome::Unchanged);
  got = m->RefreshRuntime(ctx, gen, fetchOf("old", &calls));
  EXPECT_EQ(got.Outcome, RefreshOutcome::Unchanged);
  EXPECT_EQ(m->EffectiveSnapshot().Generation, gen);

  auto sub = m->Subscribe();
  got = m->RefreshRuntime(ctx, gen, fetchOf("new", &calls));
  EXPECT_EQ(got.Outcome, RefreshOutcome::Replaced);
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(m->Token(), "new");
  EXPECT_EQ(m->EffectiveSnapshot().Generation, gen + 1);
  EXPECT_TRUE(signalled(sub));
  // Settled flights are gone: the old generation is now stale.
  EXPECT_EQ(m->RefreshRuntime(ctx, gen, fetchOf("x", &calls)).Outcome, RefreshOutcome::Ineligible);
  EXPECT_EQ(RefreshOutcomeName(RefreshOutcome::Superseded), "superseded");
  EXPECT_EQ(RefreshOutcomeName(RefreshOutcome::None), "");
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
    RefreshResult got;
    std::thread refresh([&] { got = m->RefreshRuntime(base::Context::Background(), gen, fetch); });
    ASSERT_TRUE(entered.Wait());
    ASSERT_OK(c.apply(*m));
    const uint64_t changed = m->EffectiveSnapshot().Generation;
    release.Open();
    refresh.join();
    EXPECT_FALSE(got.Err);
    EXPECT_EQ(got.Outcome, RefreshOutcome::Superseded);
    EXPECT_EQ(m->Token(), c.token);
    EXPECT_EQ(m->EffectiveSnapshot().Generation, changed);
  }
}

TEST_F(AuthManagerTest, ConcurrentRefreshesOfOneGenerationShareOneCallback) {
  auto m = AuthManager::New(path_, "runtime");
  ASSERT_OK(m->SetVeloSid("old"));
  const uint64_t gen = m->EffectiveSnapshot().Generation;
  testsupport::Gate entered, release;
  std::atomic<int> fetches{0};
  auto fetch = [&](const base::Context&) -> base::Result<std::string> {
    ++fetches;
    entered.Open();
    EXPECT_TRUE(release.Wait());
    return std::string("new");
  };
  RefreshResult first, second;
  std::thread leader([&] { first = m->RefreshRuntime(base::Context::Background(), gen, fetch); });
  ASSERT_TRUE(entered.Wait());
  // A waiter whose context ends stops waiting: ineligible, with its context's error; the flight
  // goes on for the others.
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto gaveUp = m->RefreshRuntime(cctx, gen, fetch);
  EXPECT_EQ(gaveUp.Outcome, RefreshOutcome::Ineligible);
  EXPECT_TRUE(base::Is(gaveUp.Err, base::Canceled)) << gaveUp.Err.Text();
  // A caller that arrives while the flight runs shares its callback (it cannot start another:
  // fetches stays 1); one that arrives after it settled finds its generation stale.
  std::thread joiner([&] { second = m->RefreshRuntime(base::Context::Background(), gen, fetch); });
  release.Open();
  leader.join();
  joiner.join();
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(first.Outcome, RefreshOutcome::Replaced);
  // Joined the flight (the same outcome) or came after it, when the generation had moved on.
  EXPECT_TRUE(second.Outcome == RefreshOutcome::Replaced || second.Outcome == RefreshOutcome::Ineligible);
  EXPECT_FALSE(second.Err);
}

}  // namespace
}  // namespace quillo::core::auth
