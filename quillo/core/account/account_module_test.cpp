#include "quillo/core/account/account_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/clock.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::account {
namespace {

// moduleLog records what the collaborators were asked, in order.
struct moduleLog {
  std::vector<std::string> calls;
  void add(std::string c) { calls.push_back(std::move(c)); }
  bool has(const std::string& c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }
  int count(const std::string& c) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), c));
  }
};

// failAt names the collaborator call that fails (empty: none).
struct faults {
  std::set<std::string> fail;
  // cancelAt ends the binding's context when that call runs.
  std::string cancelAt;
  base::CancelFunc cancel;
  base::Error hit(moduleLog& log, const std::string& call) {
    log.add(call);
    if (call == cancelAt && cancel) cancel();
    if (fail.count(call)) return base::New(call + " failed");
    return {};
  }
};

class fakeControl : public PersistenceControl {
 public:
  fakeControl(moduleLog& log, faults& f) : log_(log), f_(f) {}
  base::Error CloseGate() override {
    readiness = "binding";
    return f_.hit(log_, "CloseGate");
  }
  base::Error InstallPersistenceBinding(const PersistenceBinding& b) override {
    installed = b.Identity.UserID;
    if (auto err = f_.hit(log_, "Install")) return err;
    readiness = "bound";
    return {};
  }
  base::Error FailPersistenceBinding() override {
    readiness = "transition_failed";
    return f_.hit(log_, "Fail");
  }
  base::Error DetachPersistenceBinding() override {
    if (auto err = f_.hit(log_, "Detach")) return err;
    readiness = "unbound";
    return {};
  }
  base::Error DrainExecutionQueues(const base::Context&) override { return f_.hit(log_, "DrainQueues"); }
  void FailPendingReverseRequests(const base::Error& err) override {
    log_.add("FailPending");
    pendingErr = err;
  }
  base::Error WaitQuiescent(const base::Context&) override { return f_.hit(log_, "WaitQuiescent"); }
  base::Error DrainAccountTransition(const base::Context& ctx,
                                     const std::function<base::Error(const base::Context&)>& task) override {
    if (auto err = f_.hit(log_, "Drain")) return err;
    return task(ctx);
  }
  base::Error RetireForShutdown(const base::Context& ctx) override {
    retireCtxEnded.push_back(ctx.Err() != base::Error());
    return f_.hit(log_, "Retire");
  }
  std::string readiness = "unbound";
  std::string installed;
  base::Error pendingErr;
  std::vector<bool> retireCtxEnded;

 private:
  moduleLog& log_;
  faults& f_;
};

class fakeHandle : public CleanupHandle {
 public:
  fakeHandle(std::string key, std::shared_ptr<int> failures)
      : key_(std::move(key)), failures_(std::move(failures)) {}
  base::Error Close() override {
    ++closes;
    if (*failures_ > 0) {
      --*failures_;
      return base::New("still running");
    }
    return {};
  }
  std::string Describe() const override { return "process " + key_; }
  std::string Key() const override { return key_; }
  int closes = 0;

 private:
  std::string key_;
  std::shared_ptr<int> failures_;
};

// fakeOwner counts closes; its Close fails while closeFailures is positive, and its Cleanup hands
// out the handles given.
class fakeOwner : public StagedAccountStore, public ActiveAccountStore {
 public:
  fakeOwner(std::string key, moduleLog& log, faults& f) : key_(std::move(key)), log_(log), f_(f) {}
  std::vector<CleanupHandlePtr> Cleanup() override { return std::exchange(handles, {}); }
  base::Error Close() override {
    ++closes;
    return f_.hit(log_, "Close " + key_);
  }
  std::string Key() const override { return key_; }
  std::string Describe() const override { return key_; }
  base::Result<std::shared_ptr<ActiveAccountStore>> Commit(const base::Context&) override {
    if (auto err = f_.hit(log_, "Commit store")) return std::unexpected(err);
    return active;
  }
  std::shared_ptr<store::ConversationStore> ConversationStore() const override { return nullptr; }

  int closes = 0;
  std::vector<CleanupHandlePtr> handles;
  std::shared_ptr<ActiveAccountStore> active;

 private:
  std::string key_;
  moduleLog& log_;
  faults& f_;
};

class fakeBinder : public AccountStoreBinder {
 public:
  fakeBinder(moduleLog& log, faults& f) : log_(log), f_(f) {}
  base::Error Preflight(const base::Context&) override { return f_.hit(log_, "Preflight"); }
  StageResult Stage(const base::Context&, const Identity& id, std::shared_ptr<CredentialSource>) override {
    stagedFor = id.UserID;
    StageResult r;
    r.Err = f_.hit(log_, "Stage");
    if (r.Err) {
      r.Partial = partial;
      return r;
    }
    r.Staged = staged;
    return r;
  }
  std::string stagedFor;
  std::shared_ptr<fakeOwner> staged, partial;

 private:
  moduleLog& log_;
  faults& f_;
};

class fakeResolver : public IdentityResolver {
 public:
  fakeResolver(moduleLog& log, faults& f) : log_(log), f_(f) {}
  base::Result<Identity> Resolve(const base::Context&, const Credential& c) override {
    if (auto err = f_.hit(log_, "Resolve")) return std::unexpected(err);
    return Identity{.UserID = "u-" + c.SID};
  }

 private:
  moduleLog& log_;
  faults& f_;
};

class fakeCredentials : public AccountCredentialStore {
 public:
  fakeCredentials(moduleLog& log, faults& f) : log_(log), f_(f) {}
  base::Error Adopt(const base::Context&, const Credential&) override { return f_.hit(log_, "Adopt"); }
  base::Error Commit(const base::Context&, const Credential& c) override {
    if (auto err = f_.hit(log_, "Commit credential")) return err;
    stored = c.SID;
    return {};
  }
  base::Error Rollback() override {
    if (auto err = f_.hit(log_, "Rollback")) return err;
    stored.clear();
    return {};
  }
  std::shared_ptr<auth::AuthManager> AuthManager() const override { return nullptr; }
  std::shared_ptr<CredentialSource> Source() override { return nullptr; }
  std::string stored;

 private:
  moduleLog& log_;
  faults& f_;
};

class fakeRuntime : public AccountRuntime {
 public:
  fakeRuntime(moduleLog& log, faults& f) : log_(log), f_(f) {}
  std::vector<CleanupHandlePtr> Cleanup() override { return std::exchange(handles, {}); }
  base::Error Close() override { return f_.hit(log_, "Close runtime"); }
  std::string Key() const override { return "runtime"; }
  base::Error ResetAccountRuntime() override { return f_.hit(log_, "Reset"); }
  std::vector<CleanupHandlePtr> handles;

 private:
  moduleLog& log_;
  faults& f_;
};

class fakeGate : public ShutdownGate {
 public:
  fakeGate(moduleLog& log, faults& f) : log_(log), f_(f) {}
  std::pair<std::function<void()>, bool> EnterTransition() override {
    (void)f_.hit(log_, "Enter");  // the gate only refuses when closed; a case may end the context here
    if (!open) return {[] {}, false};
    return {[this] { log_.add("Release"); }, true};
  }
  bool open = true;

 private:
  moduleLog& log_;
  faults& f_;
};

// memoryKnown keeps identities by session id.
class memoryKnown : public KnownIdentities {
 public:
  std::optional<Identity> Recall(const Credential& c) override {
    auto it = kept.find(c.SID);
    if (it == kept.end()) return std::nullopt;
    return it->second;
  }
  base::Error Remember(const Credential& c, const std::optional<Identity>& id) override {
    if (id)
      kept[c.SID] = *id;
    else
      kept.erase(c.SID);
    return {};
  }
  std::map<std::string, Identity> kept;
};

class AccountModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control = std::make_shared<fakeControl>(log, f);
    binder = std::make_shared<fakeBinder>(log, f);
    binder->staged = std::make_shared<fakeOwner>("store:staged", log, f);
    binder->partial = std::make_shared<fakeOwner>("store:partial", log, f);
    active = std::make_shared<fakeOwner>("store:active", log, f);
    binder->staged->active = active;
    creds = std::make_shared<fakeCredentials>(log, f);
    runtime = std::make_shared<fakeRuntime>(log, f);
    gate = std::make_shared<fakeGate>(log, f);
    known = std::make_shared<memoryKnown>();
  }
  std::shared_ptr<AccountModule> make(bool dynamic) {
    return NewAccountModule({.Control = control,
                             .Store = binder,
                             .Resolver = std::make_shared<fakeResolver>(log, f),
                             .Credentials = creds,
                             .Runtime = runtime,
                             .Known = known,
                             .Gate = gate,
                             .Policy = {.AllowDynamic = dynamic},
                             .FlushBeforeLogout = [this] { log.add("Flush"); },
                             .Clock = &clock});
  }

  moduleLog log;
  faults f;
  base::FakeClock clock;
  std::shared_ptr<fakeControl> control;
  std::shared_ptr<fakeBinder> binder;
  std::shared_ptr<fakeOwner> active;
  std::shared_ptr<fakeCredentials> creds;
  std::shared_ptr<fakeRuntime> runtime;
  std::shared_ptr<fakeGate> gate;
  std::shared_ptr<memoryKnown> known = std::make_shared<memoryKnown>();
  const base::Context bg = base::Context::Background();
};

TEST_F(AccountModuleTest, LoginBindsInOrderAndInstallsTheResolvedAccount) {
  auto m = make(true);
  ASSERT_OK(m->Login(bg, {.Mode = "velo_sid", .SID = "s1"}));
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"CloseGate", "Preflight", "Resolve", "Stage", "Commit credential",
                                      "Commit store", "Enter", "Install", "Release"}));
  EXPECT_EQ(binder->stagedFor, "u-s1");
  EXPECT_EQ(control->installed, "u-s1");
  EXPECT_EQ(control->readiness, "bound");
  EXPECT_EQ(creds->stored, "s1");
  EXPECT_TRUE(m->HasActiveStore());
}

TEST_F(AccountModuleTest, BootstrapAdoptsTheCredentialInForce) {
  auto m = make(false);
  ASSERT_OK(m->Bootstrap(bg, {.Mode = "velo_sid", .SID = "s1"}));
  EXPECT_TRUE(log.has("Adopt"));
  EXPECT_FALSE(log.has("Commit credential"));
  EXPECT_EQ(control->readiness, "bound");
}

// A start-up bind of a credential bound before stages the account kept for it and installs it
// without asking the backend: what waits for the binding waits for no profile. The confirmation
// asks it then: the same account (or no answer) keeps the binding; another account ends it for
// good, keeping the answer for the next start. A bind of a credential never bound asks first
// and keeps the answer; a login always asks first.
TEST_F(AccountModuleTest, AStartUpBindOfAKnownCredentialAsksWhoItIsOnceInstalled) {
  struct Case {
    std::string name;
    std::string kept;  // the user id kept for the credential, empty: none
    bool resolveFails;
    std::vector<std::string> calls;
    std::string err;  // the first line of the error, empty: none
    std::string readiness;
    std::string keptAfter;
  };
  const std::vector<std::string> installedThenAsked = {"CloseGate", "Preflight", "Stage", "Adopt", "Commit store",
                                                       "Enter", "Install", "Release", "Resolve"};
  const Case cases[] = {
      {"confirmed", "u-s1", false, installedThenAsked, "", "bound", "u-s1"},
      {"not answered", "u-s1", true, installedThenAsked, "", "bound", "u-s1"},
      {"another account",
       "u-old",
       false,
       {"CloseGate", "Preflight", "Stage", "Adopt", "Commit store", "Enter", "Install", "Release", "Resolve", "Fail",
        "Close store:active", "Rollback"},
       "the credential belongs to account \"u-s1\", not to the account \"u-old\" kept for it",
       "transition_failed",
       "u-s1"},
      {"never bound",
       "",
       false,
       {"CloseGate", "Preflight", "Resolve", "Stage", "Adopt", "Commit store", "Enter", "Install", "Release"},
       "",
       "bound",
       "u-s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    log = {};
    f = {.fail = c.resolveFails ? std::set<std::string>{"Resolve"} : std::set<std::string>{}};
    known = std::make_shared<memoryKnown>();
    if (!c.kept.empty()) known->kept["s1"] = Identity{.UserID = c.kept};
    auto m = make(false);
    base::Error err = m->Bootstrap(bg, {.Mode = "velo_sid", .SID = "s1"});
    if (!c.kept.empty()) {
      ASSERT_OK(err);
      EXPECT_EQ(log.calls.back(), "Release") << "bound before the backend is asked";
      EXPECT_EQ(control->readiness, "bound");
      err = m->ConfirmBootstrap(bg);
    } else {
      EXPECT_OK(m->ConfirmBootstrap(bg)) << "nothing to confirm";
    }
    EXPECT_EQ(log.calls, c.calls);
    const size_t asked = log.calls.size();
    EXPECT_OK(m->ConfirmBootstrap(bg));
    EXPECT_EQ(log.calls.size(), asked) << "confirmed once";
    EXPECT_EQ(control->readiness, c.readiness);
    EXPECT_EQ(known->kept["s1"].UserID, c.keptAfter);
    if (c.err.empty()) {
      EXPECT_OK(err);
      EXPECT_EQ(binder->stagedFor, c.kept.empty() ? "u-s1" : c.kept);
      EXPECT_TRUE(m->HasActiveStore());
      continue;
    }
    EXPECT_EQ(err.Text().substr(0, err.Text().find('\n')), c.err);
    EXPECT_TRUE(base::Is(err, ErrAccountRestartRequired));
    EXPECT_FALSE(m->HasActiveStore());
    EXPECT_TRUE(base::Is(m->Bootstrap(bg, {.Mode = "velo_sid", .SID = "s1"}), ErrAccountRestartRequired))
        << "only a restart binds anew";
  }

  SetUp();
  log = {};
  f = {};
  known = std::make_shared<memoryKnown>();
  known->kept["s2"] = Identity{.UserID = "u-s2"};
  ASSERT_OK(make(true)->Login(bg, {.Mode = "velo_sid", .SID = "s2"}));
  EXPECT_EQ(log.calls[2], "Resolve") << "a login asks who the account is before it stages";
}

// The kept identities live in one private file, by a digest of the credential: a second reader
// finds them, the credential itself is nowhere in the file, and a file that does not read as
// theirs keeps nothing until the next identity replaces it.
TEST(KnownIdentitiesTest, AFileKeepsTheAccountsByTheirCredentialsDigests) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("accounts/known-identities.json");
  const Credential a{.Mode = "velo_sid", .SID = "secret-sid-a"}, b{.Mode = "", .SID = "secret-sid-b"};
  auto known = NewKnownIdentities(path);
  EXPECT_FALSE(known->Recall(a).has_value());
  ASSERT_OK(known->Remember(a, Identity{.UserID = "u1", .Name = "One"}));
  ASSERT_OK(known->Remember(b, Identity{.UserID = "u2", .Name = "Two"}));
  auto again = NewKnownIdentities(path);
  ASSERT_TRUE(again->Recall(a).has_value());
  EXPECT_EQ(again->Recall(a)->UserID, "u1");
  EXPECT_EQ(again->Recall(a)->Name, "One");
  EXPECT_EQ(again->Recall({.Mode = "velo_sid", .SID = "secret-sid-b"})->UserID, "u2") << "an empty mode is velo_sid";
  EXPECT_FALSE(again->Recall({.Mode = "velo_sid", .SID = "other"}).has_value());
  auto text = base::fs::ReadFile(path);
  ASSERT_OK(text);
  EXPECT_EQ(text->find("secret-sid"), std::string::npos) << *text;
  EXPECT_EQ(base::fs::Stat(path)->mode & 0777, 0600u);

  ASSERT_OK(again->Remember(a, std::nullopt));
  EXPECT_FALSE(known->Recall(a).has_value());
  EXPECT_TRUE(known->Recall(b).has_value());

  ASSERT_OK(base::fs::WriteFile(path, "not json"));
  EXPECT_FALSE(known->Recall(b).has_value());
  ASSERT_OK(known->Remember(a, Identity{.UserID = "u1"}));
  EXPECT_EQ(NewKnownIdentities(path)->Recall(a)->UserID, "u1");
}

// A failure at each step of a binding: the error, whether the module became terminal, the
// admission's state and what was retired and rolled back.
TEST_F(AccountModuleTest, BindingFailureAtEachStepUndoesWhatWasDone) {
  struct Case {
    std::string name;
    std::set<std::string> fail;
    std::string cancelAt;  // the context ends during this call
    bool terminal;
    std::string readiness;
    int stagedCloses, activeCloses;
    bool rolledBack;
    std::string firstLine;
  };
  const Case cases[] = {
      {"close gate", {"CloseGate"}, "", false, "unbound", 0, 0, false, "CloseGate failed"},
      {"preflight", {"Preflight"}, "", false, "unbound", 0, 0, false, "Preflight failed"},
      {"context before resolve", {}, "Preflight", true, "transition_failed", 0, 0, false, "context canceled"},
      {"resolve", {"Resolve"}, "", false, "unbound", 0, 0, false, "Resolve failed"},
      {"stage", {"Stage"}, "", false, "unbound", 0, 0, false, "Stage failed"},
      {"context after stage", {}, "Stage", true, "transition_failed", 1, 0, false, "context canceled"},
      {"credential", {"Commit credential"}, "", false, "unbound", 1, 0, false, "Commit credential failed"},
      {"context after credential",
       {},
       "Commit credential",
       true,
       "transition_failed",
       1,
       0,
       true,
       "context canceled"},
      {"store commit", {"Commit store"}, "", false, "unbound", 1, 0, true, "Commit store failed"},
      {"context after commit", {}, "Commit store", true, "transition_failed", 0, 1, true, "context canceled"},
      {"context in the gate", {}, "Enter", true, "transition_failed", 0, 1, true, "context canceled"},
      {"install", {"Install"}, "", false, "unbound", 0, 1, true, "Install failed"},
      {"install, retire fails",
       {"Install", "Close store:active"},
       "",
       true,
       "transition_failed",
       0,
       1,
       true,
       "Install failed"},
      {"detach fails", {"Resolve", "Detach"}, "", true, "transition_failed", 0, 0, false, "Resolve failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    log = {};
    auto [ctx, cancel] = base::WithCancel(bg);
    f = {.fail = c.fail, .cancelAt = c.cancelAt, .cancel = cancel};
    auto m = make(true);
    base::Error err = m->Login(ctx, {.Mode = "velo_sid", .SID = "s1"});
    cancel();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().substr(0, err.Text().find('\n')), c.firstLine);
    EXPECT_EQ(base::Is(err, ErrAccountRestartRequired), c.terminal) << err.Text();
    EXPECT_EQ(control->readiness, c.readiness);
    EXPECT_EQ(binder->staged->closes, c.stagedCloses);
    EXPECT_EQ(active->closes, c.activeCloses);
    EXPECT_EQ(log.has("Rollback"), c.rolledBack);
    EXPECT_FALSE(m->HasActiveStore());
    if (log.has("Enter")) {
      EXPECT_TRUE(log.has("Release"));
    }
    // A terminal module refuses; an unbound one binds again.
    f = {};
    base::Error again = m->Login(bg, {.Mode = "velo_sid", .SID = "s2"});
    if (c.terminal) {
      EXPECT_EQ(again.Text(), "account module is terminal\naccount restart required");
    } else {
      EXPECT_OK(again);
    }
  }
}

TEST_F(AccountModuleTest, ShutdownBeforeInstallIsTerminal) {
  gate->open = false;
  auto m = make(true);
  base::Error err = m->Login(bg, {.SID = "s1"});
  EXPECT_TRUE(base::Is(err, ErrAccountShutdownStarted));
  EXPECT_TRUE(base::Is(err, ErrAccountRestartRequired));
  EXPECT_EQ(active->closes, 1);
  EXPECT_TRUE(log.has("Rollback"));
  EXPECT_FALSE(log.has("Install"));
}

TEST_F(AccountModuleTest, DeadlineBetweenStagingAndCommitIsTerminal) {
  auto [ctx, cancel] = base::WithTimeout(bg, std::chrono::seconds(15), clock);
  f.cancelAt = "Commit credential";
  f.cancel = [&] { clock.Advance(std::chrono::seconds(16)); };
  auto m = make(true);
  base::Error err = m->Login(ctx, {.SID = "s1"});
  cancel();
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Text();
  EXPECT_TRUE(base::Is(err, ErrAccountRestartRequired));
  EXPECT_EQ(binder->staged->closes, 1);
  EXPECT_FALSE(log.has("Commit store"));
  EXPECT_EQ(control->readiness, "transition_failed");
}

TEST_F(AccountModuleTest, PartialStageOwnerStaysPendingUntilClose) {
  auto failures = std::make_shared<int>(0);
  binder->partial->handles = {std::make_shared<fakeHandle>("staged-syncer:u-s1", failures)};
  f.fail = {"Stage"};
  auto m = make(true);
  base::Error err = m->Login(bg, {.SID = "s1"});
  EXPECT_EQ(err.Text(), "Stage failed");
  EXPECT_EQ(binder->partial->closes, 0);
  auto [owners, handles] = internal::PendingKeys(*m);
  EXPECT_EQ(owners, std::vector<std::string>{"store:partial"});
  EXPECT_EQ(handles, std::vector<std::string>{"staged-syncer:u-s1"});

  f = {};
  ASSERT_OK(m->Close(bg));
  EXPECT_EQ(binder->partial->closes, 1);
  auto [owners2, handles2] = internal::PendingKeys(*m);
  EXPECT_TRUE(owners2.empty());
  EXPECT_TRUE(handles2.empty());
}

TEST_F(AccountModuleTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    bool dynamic, bindFirst;
    std::function<base::Error(AccountModule&)> op;
    std::string text;
  };
  const Case cases[] = {
      {"login in a static process", false, false, [&](AccountModule& m) { return m.Login(bg, {.SID = "s"}); },
       "dynamic login is not allowed in this process"},
      {"second login", true, true, [&](AccountModule& m) { return m.Login(bg, {.SID = "s"}); },
       "dynamic login is not allowed in this process"},
      {"logout in a static process", false, true, [&](AccountModule& m) { return m.Logout(bg); },
       "dynamic logout is not allowed in this process"},
      {"bootstrap in a dynamic process", true, false,
       [&](AccountModule& m) { return m.Bootstrap(bg, {.SID = "s"}); },
       "bootstrap is only allowed for a blank static startup"},
      {"second bootstrap", false, true, [&](AccountModule& m) { return m.Bootstrap(bg, {.SID = "s"}); },
       "bootstrap is only allowed for a blank static startup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto m = make(c.dynamic);
    if (c.bindFirst) {
      ASSERT_OK(c.dynamic ? m->Login(bg, {.SID = "first"}) : m->Bootstrap(bg, {.SID = "first"}));
    }
    log = {};
    base::Error err = c.op(*m);
    EXPECT_EQ(err.Text(), c.text + "\naccount restart required");
    EXPECT_TRUE(base::Is(err, ErrAccountRestartRequired));
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(m->HasActiveStore(), c.bindFirst);
  }
}

TEST_F(AccountModuleTest, LogoutDrainsResetsRetiresAndRollsBackInOrder) {
  auto m = make(true);
  ASSERT_OK(m->Login(bg, {.SID = "s1"}));
  log = {};
  ASSERT_OK(m->Logout(bg));
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"DrainQueues", "CloseGate", "FailPending", "WaitQuiescent", "Drain",
                                      "Reset", "Close store:active", "Detach", "Flush", "Rollback"}));
  EXPECT_EQ(control->pendingErr.Text(), "server request canceled by account transition");
  EXPECT_EQ(control->readiness, "unbound");
  EXPECT_FALSE(m->HasActiveStore());
  EXPECT_EQ(creds->stored, "");
  // Unbound again: a new login binds.
  ASSERT_OK(m->Login(bg, {.SID = "s2"}));
  EXPECT_EQ(control->installed, "u-s2");
}

TEST_F(AccountModuleTest, LogoutUnboundOnlyFlushesAndRollsBack) {
  auto m = make(true);
  ASSERT_OK(m->Logout(bg));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"Flush", "Rollback"}));

  log = {};
  f.fail = {"Rollback"};
  base::Error err = m->Logout(bg);
  EXPECT_EQ(err.Text(), "Rollback failed");
  EXPECT_FALSE(base::Is(err, ErrAccountRestartRequired));
  EXPECT_EQ(control->readiness, "unbound");
}

TEST_F(AccountModuleTest, LogoutFailures) {
  struct Case {
    std::string name;
    std::set<std::string> fail;
    bool terminal;
    bool stillBound;  // a later logout runs the sequence again
  };
  const Case cases[] = {
      {"queues", {"DrainQueues"}, false, true},
      {"close gate", {"CloseGate"}, false, true},
      {"quiescence", {"WaitQuiescent"}, true, false},
      {"drain", {"Drain"}, true, false},
      {"reset", {"Reset"}, true, false},
      {"detach", {"Detach"}, true, false},
      {"rollback", {"Rollback"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto m = make(true);
    ASSERT_OK(m->Login(bg, {.SID = "s1"}));
    f.fail = c.fail;
    base::Error err = m->Logout(bg);
    ASSERT_TRUE(err);
    EXPECT_EQ(base::Is(err, ErrAccountRestartRequired), c.terminal) << err.Text();
    f = {};
    log = {};
    base::Error again = m->Logout(bg);
    if (c.stillBound) {
      EXPECT_OK(again);
      EXPECT_TRUE(log.has("Drain"));
    } else {
      EXPECT_EQ(again.Text(), "account module is terminal\naccount restart required");
    }
  }
}

TEST_F(AccountModuleTest, CloseRetiresStoresAndRuntimeAndKeepsFailingHandles) {
  auto failures = std::make_shared<int>(100);
  runtime->handles = {std::make_shared<fakeHandle>("proc:7", failures)};
  auto m = make(true);
  ASSERT_OK(m->Login(bg, {.SID = "s1"}));
  log = {};
  ASSERT_OK(m->Close(bg));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"Retire", "Close store:active", "Close runtime"}));
  // The runtime's handles are tried by the next Close only; one that keeps failing stays.
  base::Error err = m->Close(bg);
  EXPECT_EQ(err.Text(), "process proc:7: still running");
  EXPECT_EQ(internal::PendingKeys(*m).second, std::vector<std::string>{"proc:7"});
  EXPECT_EQ(m->Close(bg).Text(), "process proc:7: still running");
  // Closed: nothing binds any more.
  EXPECT_EQ(m->Login(bg, {.SID = "s"}).Text(), "account module is terminal\naccount restart required");
  *failures = 0;
  ASSERT_OK(m->Close(bg));
  EXPECT_TRUE(internal::PendingKeys(*m).second.empty());
  EXPECT_EQ(active->closes, 1);
}

TEST_F(AccountModuleTest, CloseWithAnEndedContextRetriesRetirementOnceUnderAFreshDeadline) {
  auto m = make(true);
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  ASSERT_OK(m->Close(ctx));
  EXPECT_EQ(control->retireCtxEnded, (std::vector<bool>{true, false}));

  control->retireCtxEnded.clear();
  f.fail = {"Retire"};
  const int runtimeCloses = log.count("Close runtime");
  base::Error err = m->Close(bg);
  EXPECT_EQ(err.Text(), "Retire failed\naccount restart required\naccount retirement did not quiesce");
  EXPECT_EQ(control->retireCtxEnded, std::vector<bool>{false});
  // Nothing is reclaimed while the admission has not quiesced.
  EXPECT_EQ(log.count("Close runtime"), runtimeCloses);
}

}  // namespace
}  // namespace quillo::core::account
