#include "quillo/core/toolruntime/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "adk/sandbox/accessmap/same_answers_testing.h"
#include "adk/sandbox/bwrap/bwrap.h"
#include "adk/sandbox/domain/access.h"
#include "adk/sandbox/domain/roots.h"
#include "base/fs.h"
#include "quillo/core/toolruntime/sandbox_config.h"
#include "quillo/core/toolruntime/workspace.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::runs {
namespace {

class SessionProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"work", "ws", "skills", "tool", "tmp", "home", "trash"})
      ASSERT_OK(base::fs::MkdirAll(tmp.Join(d)));
  }
  testsupport::TempDir tmp;
  testsupport::ScopedEnv home{"HOME", tmp.Join("home").c_str()};
  testsupport::ScopedEnv tmpdir{"TMPDIR", tmp.Join("tmp").c_str()};
  testsupport::ScopedEnv dataHome{"XDG_DATA_HOME", nullptr};
};

namespace domain = adk::sandbox::domain;

FileSystemEntry entryOf(std::string_view path, std::string_view access) {
  return {.Path = domain::PathOf(domain::NewHostPathURI(path).value_or(domain::PathURI())),
          .Access = std::string(access)};
}

TEST_F(SessionProfileTest, WritesTheWorkspaceTrashAndConfinedFolderAndOnlyReadsWhatTheHostRuns) {
  const std::string confined = tmp.Join("data/sandbox-runtime/sessions/s1");
  sessionRuntimeConfig cfg{.workdir = tmp.Join("work"),
                           .workspaceFolder = "/not/used",
                           .workspaceRoots = {tmp.Join("ws"), tmp.Join("work")},
                           .readRoots = {tmp.Join("skills"), "", " "},
                           .toolRoots = {tmp.Join("tool"), tmp.Join("tmp/runtime")},
                           .dataDir = tmp.Join("data"),
                           .confinedDir = confined};
  ASSERT_OK(base::fs::WriteFile(tmp.Join("auth.json"), "{}"));
  ASSERT_EQ(::symlink(tmp.Join("auth.json").c_str(), tmp.Join("auth-link.json").c_str()), 0);
  SessionProfile got = SessionExecutionProfile(
      tmp.Join("trash"), cfg,
      ServerSandboxFacts({.ProtectedPaths = {tmp.Join("auth-link.json"), tmp.Join("config.json")},
                          .DesktopFolders = {"/no-desktop"},
                          .Home = tmp.Join("home")},
                         cfg.dataDir));
  ASSERT_OK(got.Err);
  EXPECT_OK(got.SandboxedRunError());
  const PermissionProfile whole = got.Profile.Get();
  const std::vector<std::string> temporary = {tmp.Join("tmp"), "/tmp", "/var/tmp"};
  std::vector<std::string> required = {tmp.Join("work"), tmp.Join("ws")};
  required.insert(required.end(), temporary.begin(), temporary.end());
  required.insert(required.end(), {tmp.Join("trash"), tmp.Join("home/.local/share/Trash")});
  std::vector<FileSystemEntry> entries = {
      {.Path = domain::SpecialOf("root"), .Access = "read"},
      {.Path = domain::SpecialOf("tmpdir"), .Access = "write"},
      {.Path = domain::SpecialOf("slash_tmp"), .Access = "write"},
  };
  for (const auto& r : required) entries.push_back(entryOf(r, "write"));
  const std::vector<std::string> writableRoots = required;
  required.insert(required.end(), {confined, confined + "/tmp"});
  EXPECT_EQ(whole.RequiredWriteRoots, required);
  EXPECT_EQ(whole.DeferredWriteRoots, temporary);
  EXPECT_EQ(whole.Enforcement, "managed");
  EXPECT_EQ(whole.Network, "enabled");
  auto held = [](FileSystemEntry e, bool skipMissing) -> FileSystemEntry {
    e.SkipMissing = skipMissing;
    return e;
  };
  for (auto r : {"skills", "tool", "tmp/runtime", "data"})
    entries.push_back(held(entryOf(tmp.Join(r), "read"), true));
  // A repository's metadata in each writable root, where it is when a command starts.
  for (const auto& r : writableRoots)
    for (const auto& part : adk::sandbox::policy::GitMetadata())
      entries.push_back(held(entryOf(r + "/.git/" + part, "read"), true));
  // The home lies in a writable root (/tmp): its well-known dot-entries are read-only, missing ones
  // held, and so are the credential stores in it.
  namespace policy = adk::sandbox::policy;
  const auto& startup = policy::StartupFiles();
  auto listed = [](const std::vector<std::string>& l, const std::string& f) {
    return std::find(l.begin(), l.end(), f) != l.end();
  };
  for (const auto& f : startup) entries.push_back(entryOf(tmp.Join("home/" + f), "read"));
  for (const auto& s : policy::DefaultCredentialStores())
    if (!listed(startup, s)) entries.push_back(entryOf(tmp.Join("home/" + s), "read"));
  entries.push_back(held(entryOf(tmp.Join("home/.ssh/known_hosts"), "read"), true));
  entries.push_back(held(entryOf(tmp.Join("home/.ssh/config"), "read"), true));
  // The secret files are denied under their own name and their real path, the sessions' folders of
  // the sandbox, their records and shared files (the session's own folder is its writable root), the server's
  // private temporary folder whole, the desktop's folders, the credential stores of the home, the account
  // channel's sockets in each temporary folder.
  for (auto f : {"auth-link.json", "auth.json", "config.json", "data/sandbox-runtime/.sandbox-secrets",
                 "data/sandbox-runtime/sessions", "data/sandbox-runtime/held", "data/sandbox-runtime/shared",
                 "tmp/quillo"})
    entries.push_back(entryOf(tmp.Join(f), "deny"));
  entries.push_back(held(entryOf("/no-desktop", "deny"), true));
  for (const auto& store : adk::sandbox::policy::DefaultCredentialStores())
    entries.push_back(held(entryOf(tmp.Join("home/" + store), "deny"), true));
  for (const auto& t : temporary)
    entries.push_back(
        {.Path = domain::GlobOf(t + "/__#_ACCOUNTSDK WINIPC CHANNEL NAME_#__*"), .Access = "deny"});
  // The session's own confined folder and its /tmp come after what its configuration gives.
  entries.push_back(entryOf(confined, "write"));
  entries.push_back(entryOf(confined + "/tmp", "write"));
  auto keys = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Key());
    return out;
  };
  const auto gotKeys = keys(whole.FileSystem.Entries), wantKeys = keys(entries);
  for (size_t i = 0; i < std::max(gotKeys.size(), wantKeys.size()); ++i)
    EXPECT_EQ(i < gotKeys.size() ? gotKeys[i] : "(none)", i < wantKeys.size() ? wantKeys[i] : "(none)") << i;
  // The folders among them are held by a folder where they are missing.
  std::vector<std::string> heldFolders;
  for (const auto& f : startup)
    if (listed(policy::StartupFolders(), f)) heldFolders.push_back(tmp.Join("home/" + f));
  for (const auto& s : policy::DefaultCredentialStores())
    if (!listed(startup, s) && listed(policy::CredentialStoreFolders(), s))
      heldFolders.push_back(tmp.Join("home/" + s));
  EXPECT_EQ(whole.FileSystem, (FileSystemSandboxPolicy{.Kind = "restricted",
                                                       .GlobScanMaxDepth = 1,
                                                       .Entries = entries,
                                                       .Mounts = whole.FileSystem.Mounts,
                                                       .EmptyFile = tmp.Join("data/sandbox-runtime/empty"),
                                                       .HeldFolders = heldFolders}));
  // The session's /tmp is its confined folder's; the roots below the host's /tmp are seen where
  // they lie, the read-only ones read-only.
  ASSERT_FALSE(whole.FileSystem.Mounts.empty());
  EXPECT_EQ(whole.FileSystem.Mounts.front(), (domain::Mount{.Path = "/tmp", .Source = confined + "/tmp"}));
  for (const auto& [root, readOnly] : std::vector<std::pair<std::string, bool>>{{tmp.Join("work"), false},
                                                                                {tmp.Join("ws"), false},
                                                                                {confined, false},
                                                                                {tmp.Join("data"), true},
                                                                                {tmp.Join("tool"), true}}) {
    EXPECT_NE(std::find(whole.FileSystem.Mounts.begin(), whole.FileSystem.Mounts.end(),
                        domain::Mount{.Path = root, .Source = root, .ReadOnly = readOnly}),
              whole.FileSystem.Mounts.end())
        << root;
  }
  ASSERT_NE(got.Policy, nullptr);
  EXPECT_EQ(got.Policy->Whole().FileSystem, whole.FileSystem) << "the profile is the policy's";

  // Commands still read the rest of the disk, write the workspace, and never read a secret file.
  auto ctx = domain::PolicyContextForCwd(domain::NewHostPathURI(tmp.Join("work")).value());
  auto access = [&](const std::string& path) {
    return whole.FileSystem.ResolveAccess(domain::NewHostPathURI(path).value(), ctx);
  };
  EXPECT_EQ(access("/etc/hosts"), "read");
  EXPECT_EQ(access(tmp.Join("work/x")), "write");
  EXPECT_EQ(access(tmp.Join("auth.json")), "deny");
  EXPECT_EQ(access(tmp.Join("config.json")), "deny");
  // What the host runs is read-only, also where it lies in a writable temporary folder; the
  // session's confined folder in the data folder is writable.
  EXPECT_EQ(access(tmp.Join("tool/bin/node")), "read");
  EXPECT_EQ(access(tmp.Join("tmp/runtime/lib/python3/site-packages/x.pth")), "read");
  EXPECT_EQ(access(tmp.Join("tmp/other")), "write");
  EXPECT_EQ(access(tmp.Join("data/python/runtime/bin/python")), "read");
  EXPECT_EQ(access(confined + "/python/lib/x.py"), "write");
  // Another session's folder, its /tmp included, and the records are no road's.
  EXPECT_EQ(access(tmp.Join("data/sandbox-runtime/sessions/s2/tmp/note.txt")), "deny");
  EXPECT_EQ(access(tmp.Join("data/sandbox-runtime/sessions")), "deny");
  EXPECT_EQ(access(tmp.Join("data/sandbox-runtime/held/s2.json")), "deny");
  EXPECT_EQ(access(tmp.Join("data/sandbox-runtime/shared/s1/shared-0/report.txt")), "deny")
      << "what a session shared is no sandbox's, its own included";
  EXPECT_EQ(access(confined + "/tmp/note.txt"), "write");
}

TEST_F(SessionProfileTest, ThePrivateTemporaryFolderIsHiddenButForTheSessionsOutputFolder) {
  sessionRuntimeConfig cfg{.workdir = tmp.Join("work")};
  const std::string out = tmp.Join("tmp/quillo/bash-output-s1");
  const adk::sandbox::policy::ServerFacts facts =
      ServerSandboxFacts({.DesktopFolders = {"/no-desktop"}}, cfg.dataDir);
  SessionProfile got = SessionExecutionProfile("", cfg, facts, out);
  ASSERT_OK(got.Err);
  const PermissionProfile whole = got.Profile.Get();
  auto ctx = domain::PolicyContextForCwd(domain::NewHostPathURI(tmp.Join("work")).value());
  auto access = [&](const std::string& path) {
    return whole.FileSystem.ResolveAccess(domain::NewHostPathURI(path).value(), ctx);
  };
  EXPECT_EQ(access(tmp.Join("tmp/x")), "write") << "the temporary folder stays writable";
  EXPECT_EQ(access(tmp.Join("tmp/quillo/broker.sock")), "deny");
  EXPECT_EQ(access(tmp.Join("tmp/quillo/bash-output-s2/bash-output-x.log")), "deny");
  EXPECT_EQ(access(out + "/bash-output-x.log"), "read");
  // Without an output folder the whole private folder is hidden.
  SessionProfile none = SessionExecutionProfile("", cfg, facts);
  ASSERT_OK(none.Err);
  EXPECT_EQ(none.Profile.Get().FileSystem.ResolveAccess(domain::NewHostPathURI(out + "/x.log").value(), ctx),
            "deny");
}

TEST_F(SessionProfileTest, AProfileThatCannotBeBuiltRefusesSandboxedWorkInsteadOfDroppingTheSandbox) {
  const std::string odd = tmp.Join(std::string("odd\0name", 8));
  sessionRuntimeConfig cfg{.workdir = odd, .toolRoots = {tmp.Join("tool")}};
  SessionProfile got = SessionExecutionProfile("", cfg);
  ASSERT_TRUE(got.Err);
  const std::string why = "writable root \"odd\\x00name\": path must not contain NUL";
  EXPECT_EQ(got.Err.Text(), "build session sandbox profile: " + why);
  ASSERT_TRUE(got.SandboxedRunError());
  EXPECT_EQ(got.SandboxedRunError().Text(),
            "sandboxed execution is unavailable for this session: build session sandbox profile: " + why);
  EXPECT_TRUE(base::Is(got.SandboxedRunError(), got.Err));
  // The fallback enforces a restricted file system with nothing granted: never full access.
  const PermissionProfile whole = got.Profile.Get();
  EXPECT_EQ(whole.Enforcement, "managed");
  EXPECT_EQ(whole.FileSystem, (FileSystemSandboxPolicy{.Kind = "restricted"}));
  EXPECT_EQ(whole.RequiredWriteRoots, (std::vector<std::string>{odd, tmp.Join("tmp"), "/tmp", "/var/tmp"}));
  EXPECT_EQ(whole.DeferredWriteRoots, (std::vector<std::string>{tmp.Join("tmp"), "/tmp", "/var/tmp"}));
}

TEST_F(SessionProfileTest, SessionsOfOneConfigurationShareOneProfileAndEachKeepsItsOwnFolders) {
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("ws2")));
  auto configOf = [&](std::string_view session) {
    return sessionRuntimeConfig{.workdir = tmp.Join("work"),
                                .workspaceRoots = {tmp.Join("ws")},
                                .toolRoots = {tmp.Join("tool")},
                                .dataDir = tmp.Join("data"),
                                .confinedDir = tmp.Join("data/sessions/" + std::string(session))};
  };
  auto outOf = [&](std::string_view session) {
    return tmp.Join("tmp/quillo/bash-output-" + std::string(session));
  };
  const adk::sandbox::policy::ServerFacts secrets =
      ServerSandboxFacts({.ProtectedPaths = {tmp.Join("config.json")}}, tmp.Join("data"));
  SessionProfile a = SessionExecutionProfile(tmp.Join("trash"), configOf("a"), secrets, outOf("a"));
  SessionProfile b = SessionExecutionProfile(tmp.Join("trash"), configOf("b"), secrets, outOf("b"));
  ASSERT_OK(a.Err);
  ASSERT_OK(b.Err);
  ASSERT_NE(a.Profile.Shared(), nullptr);
  EXPECT_EQ(a.Profile.Shared().get(), b.Profile.Shared().get()) << "one instance for one configuration";
  ASSERT_NE(a.Policy, nullptr);
  EXPECT_EQ(a.Policy->Shared.get(), b.Policy->Shared.get()) << "and one of the policy's shared part";
  EXPECT_EQ(a.Profile.Shared().get(), a.Policy->Shared->Profile.get()) << "the profile is the policy's";

  auto ctx = domain::PolicyContextForCwd(domain::NewHostPathURI(tmp.Join("work")).value());
  auto accessOf = [&](const PermissionProfile& p, const std::string& path) {
    return p.FileSystem.ResolveAccess(domain::NewHostPathURI(path).value(), ctx);
  };
  const PermissionProfile wholeB = b.Profile.Get();
  // Each session writes its own confined folder and reads its own output, never the other's.
  for (auto [self, other, whole] : {std::tuple{"a", "b", a.Profile.Get()}, std::tuple{"b", "a", wholeB}}) {
    SCOPED_TRACE(self);
    EXPECT_EQ(accessOf(whole, tmp.Join("data/sessions/" + std::string(self) + "/x")), "write");
    EXPECT_EQ(accessOf(whole, tmp.Join("data/sessions/" + std::string(other) + "/x")), "read");
    EXPECT_EQ(accessOf(whole, outOf(self) + "/x.log"), "read");
    EXPECT_EQ(accessOf(whole, outOf(other) + "/x.log"), "deny");
  }

  // A session whose workspace changes gets a profile of its own; the other's stays as it was.
  sessionRuntimeConfig wider = configOf("a");
  wider.workspaceRoots.push_back(tmp.Join("ws2"));
  SessionProfile c = SessionExecutionProfile(tmp.Join("trash"), wider, secrets, outOf("a"));
  ASSERT_OK(c.Err);
  EXPECT_NE(c.Profile.Shared().get(), b.Profile.Shared().get());
  EXPECT_NE(c.Policy->Shared.get(), b.Policy->Shared.get());
  auto writes = [](const PermissionProfile& p, const std::string& root) {
    return std::ranges::find(p.RequiredWriteRoots, root) != p.RequiredWriteRoots.end();
  };
  EXPECT_TRUE(writes(c.Profile.Get(), tmp.Join("ws2")));
  EXPECT_EQ(b.Profile.Get(), wholeB);
  EXPECT_FALSE(writes(b.Profile.Get(), tmp.Join("ws2")));
}

// What a runtime asks of its record's folder is read from the policy's lists, not from a planned
// access map: both must answer alike for every kind of part the folder can lie in.
TEST_F(SessionProfileTest, WhetherConfinedCommandsMayWriteAFolderIsWhatTheAccessMapSays) {
  const std::string data = tmp.Join("data");
  auto record = [](const std::string& dataDir) { return base::fs::Dir(HeldRepositoriesRecord(dataDir, "s1")); };
  struct config {
    const char* name;
    sessionRuntimeConfig cfg;
  };
  const std::vector<config> configs = {
      {"the data folder outside the roots",
       {.workdir = tmp.Join("work"), .toolRoots = {tmp.Join("tool")}, .dataDir = data,
        .confinedDir = ConfinedSessionDir(data, "s1")}},
      {"the data folder and the home inside a writable root",
       {.workdir = tmp.path(), .readRoots = {tmp.Join("skills")}, .toolRoots = {tmp.Join("tool")}, .dataDir = data,
        .confinedDir = ConfinedSessionDir(data, "s1")}},
      {"the home a writable root",
       {.workdir = tmp.Join("home"), .workspaceRoots = {tmp.Join("work")}, .dataDir = tmp.Join("home/data"),
        .confinedDir = ConfinedSessionDir(tmp.Join("home/data"), "s1")}},
  };
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("home/.git/hooks")));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("home/.git/HEAD"), "ref: refs/heads/main\n"));
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("home/.ssh")));
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("elsewhere")));
  for (const auto& [name, cfg] : configs) {
    SCOPED_TRACE(name);
    SessionProfile profile = SessionExecutionProfile(tmp.Join("trash"), cfg, ServerSandboxFacts({}, cfg.dataDir));
    ASSERT_OK(profile.Err);
    const std::vector<std::string> folders = {
        record(cfg.dataDir), cfg.dataDir,           tmp.Join("work"),      tmp.Join("tool"),
        tmp.Join("skills"),  tmp.Join("home"),      tmp.Join("home/.git/hooks"), tmp.Join("home/.ssh"),
        tmp.Join("elsewhere"), tmp.path(),          cfg.confinedDir};
    // Both are asked of folders that are there when they are made, as a runtime makes its record's.
    for (const auto& folder : folders) ASSERT_OK(base::fs::MkdirAll(folder));
    auto map = SessionAccessMap(profile, cfg.workdir);
    ASSERT_OK(map);
    for (const std::string& folder : folders) {
      SCOPED_TRACE(folder);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(ConfinedMayWrite(profile, fd), (*map)->Of(fd) == adk::sandbox::accessmap::Access::Write);
      ::close(fd);
    }
    for (const auto& [folder, writes] : {std::pair{record(cfg.dataDir), false}, std::pair{cfg.confinedDir, true},
                                         std::pair{tmp.Join("work"), true}}) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_EQ(ConfinedMayWrite(profile, fd), writes) << folder;
      ::close(fd);
    }
  }
  // A profile that could not be built runs nothing confined.
  EXPECT_FALSE(ConfinedMayWrite(SessionProfile{.Err = base::New("no profile")}, AT_FDCWD));
}

// A command's sandbox is planned from its session's profile as the session holds it (the shared
// entries read in place, the writable roots computed once by the start) and must be the sandbox
// that the whole profile as one plain list plans: the same bubblewrap arguments, the same hidden
// paths and the same parts for the access map.
TEST_F(SessionProfileTest, ACommandPlannedFromTheSharedAndOwnPartsIsThatOfTheWholeProfile) {
  namespace bwrap = adk::sandbox::bwrap;
  const std::string data = tmp.Join("data");
  for (auto d : {"ws/.git/hooks", "ws/sub/.git", "skills/out", "script", "tmp/quillo/bash-output-s1"})
    ASSERT_OK(base::fs::MkdirAll(tmp.Join(d)));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("ws/.git/config"), ""));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("auth.json"), "{}"));
  struct caseOf {
    const char* name;
    sessionRuntimeConfig cfg;
    std::string outputDir;
  };
  const caseOf cases[] = {
      {"a private /tmp",
       {.workdir = tmp.Join("work"), .dataDir = data, .confinedDir = ConfinedSessionDir(data, "s1")}},
      {"repositories in the roots",
       {.workdir = tmp.Join("work"),
        .workspaceRoots = {tmp.Join("ws")},
        .dataDir = data,
        .confinedDir = ConfinedSessionDir(data, "s1")}},
      {"hidden paths", {.workdir = tmp.Join("work"), .toolRoots = {tmp.Join("tool")}, .dataDir = data}},
      {"an output folder",
       {.workdir = tmp.Join("work"), .dataDir = data},
       tmp.Join("tmp/quillo/bash-output-s1")},
      {"a writable root inside a read-only one",
       {.workdir = tmp.Join("work"),
        .workspaceRoots = {tmp.Join("skills/out")},
        .readRoots = {tmp.Join("skills")},
        .dataDir = data,
        .confinedDir = ConfinedSessionDir(data, "s1")}},
  };
  const auto cwd = domain::NewHostPathURI(tmp.Join("work")).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionProfile profile =
        SessionExecutionProfile(tmp.Join("trash"), c.cfg,
                                // A temporary root of the test's own: the host's /tmp changes while other
                                // programs run, and the two plans compared are made one after the other.
                                ServerSandboxFacts({.ProtectedPaths = {tmp.Join("auth.json")},
                                                    .Home = tmp.Join("home"),
                                                    .TemporaryRoots = {tmp.Join("tmp")}},
                                                   c.cfg.dataDir),
                                c.outputDir);
    ASSERT_OK(profile.Err);
    // The command's own folder (its script's) added as the shell adds it.
    PermissionProfile held = profile.Profile.Get(1);
    held.FileSystem.Entries.push_back(entryOf(tmp.Join("script"), "read"));
    if (!held.FileSystem.Mounts.empty())
      held.FileSystem.Mounts.push_back(
          {.Path = tmp.Join("script"), .Source = tmp.Join("script"), .ReadOnly = true});
    ASSERT_NE(held.FileSystem.Entries.SharedPart(), nullptr) << "the shared entries are read in place";
    FileSystemSandboxPolicy plain = held.FileSystem;
    plain.Entries = held.FileSystem.Entries.Vector();
    ASSERT_EQ(plain.Entries.SharedPart(), nullptr);

    auto roots = domain::WritableRootsForPolicyPreservingMutablePaths(held.FileSystem, cwd);
    ASSERT_OK(roots);
    bwrap::LinuxCommandInput fromParts{
        .Command = {"/bin/true"},
        .Cwd = cwd,
        .SandboxPolicyCwd = cwd,
        .FileSystem = held.FileSystem,
        .Network = held.Network,
        .WritableRoots = std::make_shared<const std::vector<domain::WritableRoot>>(std::move(*roots))};
    bwrap::LinuxCommandInput fromWhole = fromParts;
    fromWhole.FileSystem = plain;
    fromWhole.WritableRoots.reset();
    auto got = bwrap::LinuxSandboxCommand(fromParts);
    auto want = bwrap::LinuxSandboxCommand(fromWhole);
    ASSERT_OK(got);
    ASSERT_OK(want);
    EXPECT_EQ(got->Args, want->Args);
    EXPECT_EQ(got->Hidden, want->Hidden);

    auto planned = bwrap::PlanOf(held.FileSystem, cwd);
    auto plannedWhole = bwrap::PlanOf(plain, cwd);
    ASSERT_OK(planned);
    ASSERT_OK(plannedWhole);
    const bwrap::CommandPlan& a = (*planned)->Files();
    const bwrap::CommandPlan& b = (*plannedWhole)->Files();
    EXPECT_EQ(a.Hidden, b.Hidden);
    EXPECT_EQ(a.ReadOnly, b.ReadOnly);
    EXPECT_EQ(a.Held, b.Held);
    EXPECT_EQ(a.WritableRoots, b.WritableRoots);
    EXPECT_FALSE(a.Hidden.empty());
  }
}

// A session's access map keeps what its configuration gives in one instance for every session of
// that configuration and only its own folders' parts beside it: it must answer every question as
// the map of the whole profile in one list does, whatever the configuration holds. An own entry
// widens a shared one (the session's folder among the hidden sessions' folders, its output in the
// hidden private folder) or narrows one (a repository's metadata in a shared writable root).
TEST_F(SessionProfileTest, ASessionsAccessMapAnswersAsTheMapOfItsWholeProfile) {
  namespace accessmap = adk::sandbox::accessmap;
  const std::string data = tmp.Join("data");
  for (auto d : {"ws/.git/hooks", "ws/sub/.git", "skills/out", "tmp/quillo/bash-output-s1",
                 "tmp/quillo/bash-output-s2", "home/.ssh"})
    ASSERT_OK(base::fs::MkdirAll(tmp.Join(d)));
  for (auto f :
       {"ws/.git/config", "ws/sub/.git/HEAD", "ws/a.txt", "skills/out/b.txt", "auth.json",
        "tmp/quillo/bash-output-s1/x.log", "tmp/quillo/bash-output-s2/x.log", "home/.ssh/id_ed25519"})
    ASSERT_OK(base::fs::WriteFile(tmp.Join(f), "x"));
  auto confinedOf = [&](const char* session) {
    const std::string dir = ConfinedSessionDir(data, session);
    EXPECT_OK(base::fs::MkdirAll(dir + "/tmp"));
    EXPECT_OK(base::fs::WriteFile(dir + "/tmp/note.txt", "x"));
    return dir;
  };
  auto outOf = [&](const char* session) {
    return tmp.Join(std::string("tmp/quillo/bash-output-") + session);
  };
  const adk::sandbox::policy::ServerFacts facts =
      ServerSandboxFacts({.ProtectedPaths = {tmp.Join("auth.json")},
                          .Home = tmp.Join("home"),
                          .TemporaryRoots = {tmp.Join("tmp")}},
                         data);
  struct caseOf {
    const char* name;
    sessionRuntimeConfig cfg;
    std::string outputDir;
  };
  const caseOf cases[] = {
      {"a private /tmp", {.workdir = tmp.Join("work"), .dataDir = data, .confinedDir = confinedOf("s1")}},
      {"repositories in the roots",
       {.workdir = tmp.Join("work"),
        .workspaceRoots = {tmp.Join("ws")},
        .dataDir = data,
        .confinedDir = confinedOf("s1")}},
      {"hidden paths", {.workdir = tmp.Join("work"), .toolRoots = {tmp.Join("tool")}, .dataDir = data}},
      {"an output folder", {.workdir = tmp.Join("work"), .dataDir = data}, outOf("s1")},
      {"a writable root inside a read-only one",
       {.workdir = tmp.Join("work"),
        .workspaceRoots = {tmp.Join("skills/out")},
        .readRoots = {tmp.Join("skills")},
        .dataDir = data,
        .confinedDir = confinedOf("s1")},
       outOf("s1")},
      {"the home a writable root",
       {.workdir = tmp.Join("home"),
        .workspaceRoots = {tmp.Join("ws")},
        .dataDir = data,
        .confinedDir = confinedOf("s1")},
       outOf("s1")},
  };
  const std::vector<std::string> probes = {tmp.Join("ws/.git/config"),
                                           tmp.Join("ws/.git/hooks/pre-commit"),
                                           tmp.Join("ws/sub/.git/HEAD"),
                                           tmp.Join("ws/a.txt"),
                                           tmp.Join("skills/out/b.txt"),
                                           tmp.Join("skills/c.txt"),
                                           tmp.Join("auth.json"),
                                           outOf("s1") + "/x.log",
                                           outOf("s2") + "/x.log",
                                           tmp.Join("home/.ssh/id_ed25519"),
                                           tmp.Join("home/.bashrc"),
                                           ConfinedSessionDir(data, "s1") + "/tmp/note.txt",
                                           ConfinedSessionDir(data, "s2") + "/x"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionProfile profile = SessionExecutionProfile(tmp.Join("trash"), c.cfg, facts, c.outputDir);
    ASSERT_OK(profile.Err);
    auto map = SessionAccessMap(profile, c.cfg.workdir);
    ASSERT_OK(map);
    auto whole = accessmap::testing::WholeMapOf({.FileSystem = profile.Profile.Get().FileSystem,
                                                 .Cwd = c.cfg.workdir,
                                                 .Protected = profile.Policy->Protected(),
                                                 .ReadOnly = profile.Policy->ReadOnlyEverywhere()});
    ASSERT_NE(whole, nullptr);
    EXPECT_NE((*map)->Shared(), nullptr);
    accessmap::testing::ExpectSameAnswers(**map, *whole, accessmap::testing::ProbesOf(*whole, probes));
  }

  // Two sessions of one configuration hold one instance of its part; a session whose configuration
  // differs holds another.
  auto sessionOf = [&](const char* session, std::vector<std::string> roots) {
    sessionRuntimeConfig cfg{.workdir = tmp.Join("work"),
                             .workspaceRoots = std::move(roots),
                             .toolRoots = {tmp.Join("tool")},
                             .dataDir = data,
                             .confinedDir = confinedOf(session)};
    SessionProfile profile = SessionExecutionProfile(tmp.Join("trash"), cfg, facts, outOf(session));
    EXPECT_OK(profile.Err);
    auto map = SessionAccessMap(profile, cfg.workdir);
    EXPECT_OK(map);
    return map ? *map : nullptr;
  };
  auto a = sessionOf("s1", {tmp.Join("ws")});
  auto b = sessionOf("s2", {tmp.Join("ws")});
  auto c = sessionOf("s2", {tmp.Join("ws"), tmp.Join("skills")});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(a->Shared(), nullptr);
  EXPECT_EQ(a->Shared(), b->Shared()) << "one instance for one configuration";
  EXPECT_NE(c->Shared(), b->Shared());
  for (const auto& p : a->Own())
    EXPECT_TRUE(p.Path.starts_with(ConfinedSessionDir(data, "s1")) || p.Path.starts_with(outOf("s1")) ||
                p.Path.starts_with(tmp.Join("ws")))
        << p.Path << " is the configuration's";
}

TEST_F(SessionProfileTest, NormalizeRootsCleansDeduplicatesAndAddsRealPaths) {
  ASSERT_EQ(::symlink(tmp.Join("work").c_str(), tmp.Join("link").c_str()), 0);
  auto relative = base::fs::Abs("ws");
  ASSERT_OK(relative);
  auto got =
      NormalizeRoots({" " + tmp.Join("work") + "/ ", "", "  ", "ws", tmp.Join("link"), tmp.Join("work")});
  EXPECT_EQ(got, (std::vector<std::string>{tmp.Join("work"), *relative, tmp.Join("link")}));
}

TEST_F(SessionProfileTest, TheTrashLivesInTheTaskOutputFolderElseInTheWorkdir) {
  EXPECT_EQ(PrepareTrashDir(tmp.Join("out") + " ", tmp.Join("work")), tmp.Join("out/.trash"));
  EXPECT_TRUE(base::fs::Stat(tmp.Join("out/.trash")));
  EXPECT_EQ(PrepareTrashDir("", tmp.Join("work")), tmp.Join("work/.trash"));
  EXPECT_TRUE(base::fs::Stat(tmp.Join("work/.trash")));
  EXPECT_EQ(PrepareTrashDir(" ", ""), "");
}

}  // namespace
}  // namespace quillo::core::runs
