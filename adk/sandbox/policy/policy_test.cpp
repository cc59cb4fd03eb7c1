#include "adk/sandbox/policy/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>

#include "adk/sandbox/domain/access.h"
#include "adk/sandbox/domain/host_testing.h"
#include "adk/sandbox/landlock/landlock.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::policy {
namespace {

// defaultSession is a session working in /w with the home /h beside it.
SessionConfig defaultSession() {
  return {.WritableRoots = {"/w"},
          .ReadOnlyRoots = {"/w/runtime", "/data"},
          .ConfinedDir = "/data/sessions/s1",
          .OutputDir = "/priv/out-s1",
          .PrivateTmp = "/data/sessions/s1/tmp"};
}

ServerFacts defaultFacts() {
  return {.Protected = protectedfiles::New({.Files = {"/etc/q/config.json"}, .Folders = {"/data/secrets"}}),
          .HiddenData = {"/data/accounts", "/logs"},
          .PrivateFolders = {"/priv"},
          .DesktopFolders = {"/run/user/7"},
          .Home = "/h",
          .TemporaryRoots = {"/tmp", "/var/tmp"}};
}

// accessOf is what a command whose working folder is /w may do at path under p.
std::string accessOf(const Policy& p, const std::string& path) {
  const auto whole = p.Whole();
  auto ctx = domain::PolicyContextForCwdWithEnv(domain::Environment{{"TMPDIR", "/tmp"}},
                                                domain::NewHostPathURI("/w").value());
  return whole.FileSystem.ResolveAccess(domain::NewHostPathURI(path).value(), ctx);
}

TEST(Build, WhatASessionsSandboxMayDoWithEachKindOfPath) {
  auto built = Build(defaultSession(), defaultFacts());
  ASSERT_OK(built);
  const Policy& p = *built;
  struct row {
    std::string path, want;
  };
  for (const row& r : std::vector<row>{
           {"/etc/hosts", "read"},
           {"/w/notes.md", "write"},
           {"/tmp/x", "write"},
           {"/etc/q/config.json", "deny"},               // a protected file
           {"/data/secrets/key", "deny"},                // a protected folder
           {"/data/accounts/a1/rollout.jsonl", "deny"},  // a history
           {"/logs/app.log", "deny"},
           {"/priv/broker.sock", "deny"},     // the server's private folder
           {"/priv/out-s1/out.log", "read"},  // but the session's own output
           {"/priv/out-s2/out.log", "deny"},
           {"/run/user/7/bus", "deny"},     // the desktop session
           {"/h/.ssh/id_ed25519", "deny"},  // the credential stores
           {"/h/.ssh/known_hosts", "read"},
           {"/h/.ssh/config", "read"},
           {"/h/.aws/credentials", "deny"},
           {"/h/.docker/config.json", "deny"},
           {"/h/.docker/cli-plugins/docker-x", "deny"},
           {"/h/.config/gh/hosts.yml", "deny"},
           {"/h/.gnupg/S.gpg-agent", "deny"},
           {"/h/.mozilla/firefox/x/cookies.sqlite", "deny"},
           {"/h/.Xauthority", "deny"},
           {"/h/.config/gcloud/credentials.db", "deny"},
           {"/h/.azure/msal_token_cache.json", "deny"},
           {"/h/.pgpass", "deny"},
           {"/h/.my.cnf", "deny"},
           {"/h/.vault-token", "deny"},
           {"/h/.cargo/credentials.toml", "deny"},
           {"/h/.cargo/config.toml", "read"},
           {"/h/.config/containers/auth.json", "deny"},
           {"/h/.config/rclone/rclone.conf", "deny"},
           {"/h/.s3cfg", "deny"},
           {"/h/.terraform.d/credentials.tfrc.json", "deny"},
           {"/h/.kube/config", "deny"},
           {"/h/.aws/config", "deny"},
           {"/h/.npmrc", "deny"},
           {"/h/.profile", "read"},     // the home is no writable root
           {"/w/.git/config", "read"},  // a repository's metadata in a root
           {"/w/.git/hooks/pre-commit", "read"},
           {"/w/.git/info/attributes", "read"},
           {"/w/.git/objects/ab/cd", "write"},
           {"/w/.gitattributes", "write"},
           {"/w/runtime/bin/python", "read"},  // a runtime inside the workspace
           {"/data/python/x", "read"},
           {"/data/sessions/s1/lib/x.py", "write"},  // the session's own folder
           {"/data/sessions/s1/tmp/x", "write"},
       }) {
    EXPECT_EQ(accessOf(p, r.path), r.want) << r.path;
  }
  EXPECT_EQ(p.PrivateTmp(), "/data/sessions/s1/tmp");
  EXPECT_EQ(
      p.Whole().FileSystem.Mounts,
      (std::vector<domain::Mount>{{.Path = "/tmp", .Source = "/data/sessions/s1/tmp"},
                                  {.Path = "/var/tmp", .Source = "/data/sessions/s1/temporary/var/tmp"}}));
  EXPECT_TRUE(p.Shared->Profile->FileSystem.Mounts.empty()) << "the shared part names no session's folder";
  EXPECT_TRUE(p.About.CredentialStoresHidden);
  EXPECT_TRUE(p.About.PrivateTmp);
  EXPECT_FALSE(p.About.StartupFilesReadOnly);
  EXPECT_FALSE(p.About.PathSocketsConfined) << "the facts do not say the kernel can";
  ServerFacts confinable = defaultFacts();
  confinable.PathSocketsConfinable = true;
  auto confined = Build(defaultSession(), confinable);
  ASSERT_OK(confined);
  EXPECT_TRUE(confined->About.PathSocketsConfined);
}

// Sessions of one configuration share one shared part, whatever their own folders and
// repositories; one setting or fact that differs makes a part of its own. What is a session's own
// (its folders' entries, its view of /tmp, its repositories, a read-only root its own folder
// frees) is never another session's.
TEST(Build, SessionsOfOneConfigurationShareOneSharedPartAndKeepTheirOwn) {
  const ServerFacts facts = defaultFacts();
  auto sessionOf = [](std::string_view id) {
    SessionConfig c = defaultSession();
    c.ReadOnlyRoots.push_back("/data/sessions/s1");  // a root the first session's own folder frees
    c.ConfinedDir = "/data/sessions/" + std::string(id);
    c.PrivateTmp = c.ConfinedDir + "/tmp";
    c.OutputDir = "/priv/out-" + std::string(id);
    return c;
  };
  SessionConfig withRepository = sessionOf("s1");
  withRepository.Repositories = {{.DotGit = "/w/lib/.git", .GitDir = "/w/lib/.git"}};
  auto s1 = Build(withRepository, facts);
  auto s2 = Build(sessionOf("s2"), ServerFacts(facts));  // equal facts, another copy of them
  ASSERT_OK(s1);
  ASSERT_OK(s2);
  ASSERT_NE(s1->Shared, nullptr);
  EXPECT_EQ(s1->Shared.get(), s2->Shared.get()) << "one instance for one configuration";
  EXPECT_EQ(s1->Profile.Shared().get(), s1->Shared->Profile.get()) << "the profile shares the shared part's";
  EXPECT_EQ(s1->Profile.Shared().get(), s2->Profile.Shared().get());

  // Each keeps its own folders, repositories and view of /tmp.
  for (const auto& [p, self, other] : {std::tuple{&*s1, "s1", "s2"}, std::tuple{&*s2, "s2", "s1"}}) {
    SCOPED_TRACE(self);
    const std::string own = std::string("/data/sessions/") + self,
                      others = std::string("/data/sessions/") + other;
    EXPECT_EQ(p->PrivateTmp(), own + "/tmp");
    EXPECT_EQ(p->Mounts().front().Source, own + "/tmp");
    EXPECT_EQ(accessOf(*p, own + "/x"), "write");
    EXPECT_NE(accessOf(*p, others + "/x"), "write");
    EXPECT_EQ(accessOf(*p, std::string("/priv/out-") + self + "/log"), "read");
    EXPECT_EQ(accessOf(*p, std::string("/priv/out-") + other + "/log"), "deny");
    const auto writable = p->Writable();
    EXPECT_NE(std::find(writable.begin(), writable.end(), own), writable.end());
    EXPECT_EQ(std::find(writable.begin(), writable.end(), others), writable.end());
  }
  EXPECT_EQ(s1->OwnGitFolders, (std::vector<std::string>{"/w/lib/.git"}));
  EXPECT_EQ(accessOf(*s1, "/w/lib/.git/config"), "read");
  EXPECT_TRUE(s2->OwnGitFolders.empty());
  EXPECT_EQ(accessOf(*s2, "/w/lib/.git/config"), "write") << "another session found no repository there";
  const auto everywhere = [](const Policy& p, const std::string& path) {
    const auto& l = p.ReadOnlyEverywhere();
    return std::find(l.begin(), l.end(), path) != l.end();
  };
  EXPECT_FALSE(everywhere(*s1, "/data/sessions/s1")) << "its own writable folder";
  EXPECT_TRUE(everywhere(*s2, "/data/sessions/s1"));
  EXPECT_TRUE(everywhere(*s1, "/data") && everywhere(*s2, "/data"));

  // What a session made with the shared part kept is what a build of its own makes.
  const domain::PermissionProfile kept = s2->Whole();
  const std::vector<std::string> readOnly = s2->ReadOnly();
  const size_t held = SharedParts();
  s1 = base::Result<Policy>(Policy{});
  s2 = base::Result<Policy>(Policy{});
  EXPECT_EQ(SharedParts(), held - 1) << "let go by every session, the shared part is no longer kept";
  auto again = Build(sessionOf("s2"), facts);
  ASSERT_OK(again);
  EXPECT_EQ(again->Whole(), kept);
  EXPECT_EQ(again->ReadOnly(), readOnly);

  // One setting or fact that differs is a shared part of its own.
  struct change {
    std::string name;
    std::function<void(SessionConfig&, ServerFacts&)> apply;
  };
  for (const change& c : std::vector<change>{
           {"another writable root", [](SessionConfig&s, ServerFacts&) { s.WritableRoots.push_back("/w2"); }},
           {"no /tmp of its own", [](SessionConfig&s, ServerFacts&) { s.PrivateTmp.clear(); }},
           {"the network restricted", [](SessionConfig&s, ServerFacts&) { s.Network = "restricted"; }},
           {"a store shown", [](SessionConfig&s, ServerFacts&) { s.ShownCredentialStores = {".aws"}; }},
           {"another home", [](SessionConfig&, ServerFacts&f) { f.Home = "/h2"; }},
           {"another protected-files policy",
            [](SessionConfig&, ServerFacts&f) { f.Protected = defaultFacts().Protected; }},
       }) {
    SessionConfig session = sessionOf("s3");
    ServerFacts changed = facts;
    c.apply(session, changed);
    auto other = Build(session, changed);
    ASSERT_OK(other);
    EXPECT_NE(other->Shared.get(), again->Shared.get()) << c.name;
    EXPECT_NE(other->Shared->Profile, nullptr) << c.name;
  }
}

// Within goes by whole components: a folder beside a root whose name the root's name begins is not
// inside it, so the server's program folder /w2/bin stays read-only for every road beside the
// writable root /w.
TEST(Within, GoesByWholeComponents) {
  const struct {
    std::string path, root;
    bool within;
  } cases[] = {
      {"/w", "/w", true},      {"/w/x", "/w", true},   {"/w2", "/w", false}, {"/w2/bin", "/w", false},
      {"/w/../w2", "/w", false}, {"/w/", "/w", true},  {"/x", "/", true},    {"", "/w", false},
      {"/w", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.path, c.root), c.within) << c.path << " in " << c.root;
  ServerFacts facts = defaultFacts();
  facts.ProgramFolders = {"/w2/bin", "/w/bin"};
  auto built = Build(defaultSession(), facts);
  ASSERT_OK(built);
  const auto& ro = built->ReadOnlyEverywhere();
  EXPECT_NE(std::find(ro.begin(), ro.end(), "/w2/bin"), ro.end());
  EXPECT_EQ(std::find(ro.begin(), ro.end(), "/w/bin"), ro.end()) << "a writable root holds it";
}

// With the session's own /tmp, the sandbox sees its folder at /tmp (the server's TMPDIR below it
// lies in that folder: the host's is not bound over it), a folder of its own at /var/tmp, and each
// root below the host's /tmp where it lies, parents first: the writable ones writable (the
// session's folder in a read-only data folder too), the read-only ones and the server's program
// folders read-only, a program folder a root shows already as that root shows it. Without one,
// nothing is mounted.
TEST(Build, TheSandboxsViewOfTmpIsItsFolderThenTheRootsBelowTheHostsTmp) {
  SessionConfig session{.WritableRoots = {"/tmp/ws", "/home/u/w"},
                        .ReadOnlyRoots = {"/tmp/d", "/tmp/ws/runtime", "/opt/r"},
                        .ConfinedDir = "/tmp/d/s1",
                        .PrivateTmp = "/tmp/d/s1/tmp"};
  ServerFacts facts = defaultFacts();
  facts.TemporaryRoots = {"/tmp", "/tmp/t", "/var/tmp"};
  facts.ProgramFolders = {"/tmp/clone/build", "/tmp/ws/bin", "/opt/q/bin"};
  auto built = Build(session, facts);
  ASSERT_OK(built);
  EXPECT_EQ(built->Whole().FileSystem.Mounts,
            (std::vector<domain::Mount>{
                {.Path = "/tmp", .Source = "/tmp/d/s1/tmp"},
                {.Path = "/var/tmp", .Source = "/tmp/d/s1/temporary/var/tmp"},
                {.Path = "/tmp/ws", .Source = "/tmp/ws"},
                {.Path = "/tmp/d", .Source = "/tmp/d", .ReadOnly = true},
                {.Path = "/tmp/d/s1", .Source = "/tmp/d/s1"},
                {.Path = "/tmp/ws/runtime", .Source = "/tmp/ws/runtime", .ReadOnly = true},
                {.Path = "/tmp/clone/build", .Source = "/tmp/clone/build", .ReadOnly = true},
                {.Path = "/tmp/d/s1/tmp", .Source = "/tmp/d/s1/tmp"},
            }));
  // The server's program folders are read-only for every road, but one a writable root holds.
  for (auto p : {"/tmp/clone/build", "/opt/q/bin"})
    EXPECT_NE(std::find(built->ReadOnlyEverywhere().begin(), built->ReadOnlyEverywhere().end(), p),
              built->ReadOnlyEverywhere().end())
        << p;
  EXPECT_EQ(std::find(built->ReadOnlyEverywhere().begin(), built->ReadOnlyEverywhere().end(), "/tmp/ws/bin"),
            built->ReadOnlyEverywhere().end());
  EXPECT_EQ(built->TemporaryFolders(),
            (std::vector<std::string>{"/tmp/d/s1/tmp", "/tmp/d/s1/tmp/t", "/tmp/d/s1/temporary/var/tmp"}));
  session.PrivateTmp.clear();
  auto hostTmp = Build(session, facts);
  ASSERT_OK(hostTmp);
  EXPECT_TRUE(hostTmp->Whole().FileSystem.Mounts.empty());
  EXPECT_TRUE(hostTmp->TemporaryFolders().empty());
}

// The host's temporary roots are shared with its programs (an agent's socket in TMPDIR): with a
// /tmp of its own, the session has a folder of its own at each, none of the host's bound over it,
// and no road of the session writes the host's. A root below another lies in that one's folder
// (a TMPDIR below /tmp); one a writable root of the configuration's holds is seen as that root
// (a TMPDIR in the workspace); a root below one of them (a workspace in /var/tmp) where it lies.
TEST(Build, TheHostsTemporaryRootsAreFoldersOfTheSessionsOwn) {
  SessionConfig session{.WritableRoots = {"/home/u/w", "/var/tmp/proj"},
                        .ConfinedDir = "/data/s1",
                        .PrivateTmp = "/data/s1/tmp"};
  ServerFacts facts = defaultFacts();
  facts.TemporaryRoots = {"/tmp/user/7", "/tmp", "/var/tmp", "/scratch/t", "/home/u/w/tmp"};
  auto built = Build(session, facts);
  ASSERT_OK(built);
  EXPECT_EQ(built->Mounts(), (std::vector<domain::Mount>{
                                 {.Path = "/tmp", .Source = "/data/s1/tmp"},
                                 {.Path = "/var/tmp", .Source = "/data/s1/temporary/var/tmp"},
                                 {.Path = "/scratch/t", .Source = "/data/s1/temporary/scratch/t"},
                                 {.Path = "/var/tmp/proj", .Source = "/var/tmp/proj"},
                             }));
  EXPECT_EQ(built->TemporaryFolders(),
            (std::vector<std::string>{"/data/s1/tmp", "/data/s1/tmp/user/7", "/data/s1/temporary/var/tmp",
                                      "/data/s1/temporary/scratch/t"}));
  const std::vector<std::string> writable = built->Writable();
  auto writes = [&writable](const std::string& p) {
    return std::find(writable.begin(), writable.end(), p) != writable.end();
  };
  for (auto w : {"/home/u/w", "/home/u/w/tmp", "/var/tmp/proj", "/data/s1"}) EXPECT_TRUE(writes(w)) << w;
  for (auto h : {"/tmp", "/tmp/user/7", "/var/tmp", "/scratch/t"}) EXPECT_FALSE(writes(h)) << h;
  // An agent's socket in the host's TMPDIR is, inside, a path in the session's folder.
  EXPECT_EQ(domain::HostPathOf(built->Mounts(), "/tmp/user/7/ssh-x/agent.1"),
            "/data/s1/tmp/user/7/ssh-x/agent.1");
  EXPECT_EQ(domain::HostPathOf(built->Mounts(), "/scratch/t/ssh-x/agent.1"),
            "/data/s1/temporary/scratch/t/ssh-x/agent.1");
  // Without a /tmp of its own, the sandbox writes the host's roots where they lie.
  session.PrivateTmp.clear();
  auto hostTmp = Build(session, facts);
  ASSERT_OK(hostTmp);
  EXPECT_TRUE(hostTmp->Mounts().empty());
  EXPECT_TRUE(hostTmp->TemporaryFolders().empty());
  const std::vector<std::string> hostWritable = hostTmp->Writable();
  for (auto w : {"/tmp", "/tmp/user/7", "/var/tmp", "/scratch/t"})
    EXPECT_NE(std::find(hostWritable.begin(), hostWritable.end(), w), hostWritable.end()) << w;
}

// A TMPDIR that is a link is one folder of the session's by both names, as it is one folder on the
// host: its real form has the folder, and the link, where it lies in a folder of the session's,
// shows that folder; elsewhere it is the host's link, which leads there by itself. Neither is a
// folder of the host's any road of the session writes.
TEST(Build, ATemporaryRootThatIsALinkIsOneFolderByBothNames) {
  struct linkCase {
    std::string name, link, target;
    std::vector<domain::Mount> mounts;
    std::vector<std::string> folders;  // sorted
  };
  const std::vector<linkCase> cases = {
      {"below /tmp to a folder outside it",
       "/tmp/user/7",
       "/scratch/t",
       {{.Path = "/tmp", .Source = "/data/s1/tmp"},
        {.Path = "/var/tmp", .Source = "/data/s1/temporary/var/tmp"},
        {.Path = "/scratch/t", .Source = "/data/s1/temporary/scratch/t"},
        {.Path = "/tmp/user/7", .Source = "/data/s1/temporary/scratch/t"}},
       {"/data/s1/temporary/scratch/t", "/data/s1/temporary/var/tmp", "/data/s1/tmp"}},
      {"below /tmp to a folder below it",
       "/tmp/link",
       "/tmp/real/t",
       {{.Path = "/tmp", .Source = "/data/s1/tmp"},
        {.Path = "/var/tmp", .Source = "/data/s1/temporary/var/tmp"},
        {.Path = "/tmp/link", .Source = "/data/s1/tmp/real/t"}},
       {"/data/s1/temporary/var/tmp", "/data/s1/tmp", "/data/s1/tmp/real/t"}},
      {"outside /tmp to a folder below it",
       "/scratch/link",
       "/tmp/real",
       {{.Path = "/tmp", .Source = "/data/s1/tmp"},
        {.Path = "/var/tmp", .Source = "/data/s1/temporary/var/tmp"}},
       {"/data/s1/temporary/var/tmp", "/data/s1/tmp", "/data/s1/tmp/real"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig session{
        .WritableRoots = {"/home/u/w"}, .ConfinedDir = "/data/s1", .PrivateTmp = "/data/s1/tmp"};
    ServerFacts facts = defaultFacts();
    facts.TemporaryRoots = {c.link, "/tmp", "/var/tmp", c.target};
    facts.TemporaryLinks = {{.Path = c.link, .Target = c.target}};
    auto built = Build(session, facts);
    ASSERT_OK(built);
    EXPECT_EQ(built->Mounts(), c.mounts);
    std::vector<std::string> folders = built->TemporaryFolders();
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, c.folders);
    // What a command writes by the link's name is where the real form leads, seen from outside.
    const std::vector<domain::Mount> mounts = built->Mounts();
    auto hostOf = [&mounts](const std::string& p) {
      const std::string at = domain::HostPathOf(mounts, p);
      // The host's link outside every folder of the session's leads to its real form.
      return at.starts_with("/scratch/link") ? domain::HostPathOf(mounts, "/tmp/real" + at.substr(13)) : at;
    };
    EXPECT_EQ(hostOf(c.link + "/x"), hostOf(c.target + "/x"));
    const std::vector<std::string> writable = built->Writable();
    for (const auto& h : {c.link, c.target})
      EXPECT_EQ(std::find(writable.begin(), writable.end(), h), writable.end()) << h;
  }
}

TEST(Build, SessionsOfOneConfigurationShareTheirViewOfTmpButTheirOwnFolders) {
  auto sessionOf = [](const std::string& id, const std::string& workspace) {
    return SessionConfig{.WritableRoots = {workspace},
                         .ReadOnlyRoots = {"/tmp/d", "/tmp/ro"},
                         .ConfinedDir = "/tmp/d/" + id,
                         .OutputDir = "/tmp/out/" + id,
                         .PrivateTmp = "/tmp/d/" + id + "/tmp"};
  };
  ServerFacts facts = defaultFacts();
  facts.TemporaryRoots = {"/tmp", "/var/tmp"};
  facts.ProgramFolders = {"/tmp/clone/build"};
  auto viewOf = [](const std::string& id, const std::string& workspace) {
    return std::vector<domain::Mount>{
        {.Path = "/tmp", .Source = "/tmp/d/" + id + "/tmp"},
        {.Path = "/var/tmp", .Source = "/tmp/d/" + id + "/temporary/var/tmp"},
        {.Path = workspace, .Source = workspace},
        {.Path = "/tmp/d", .Source = "/tmp/d", .ReadOnly = true},
        {.Path = "/tmp/ro", .Source = "/tmp/ro", .ReadOnly = true},
        {.Path = "/tmp/d/" + id, .Source = "/tmp/d/" + id},
        {.Path = "/tmp/out/" + id, .Source = "/tmp/out/" + id, .ReadOnly = true},
        {.Path = "/tmp/clone/build", .Source = "/tmp/clone/build", .ReadOnly = true},
        {.Path = "/tmp/d/" + id + "/tmp", .Source = "/tmp/d/" + id + "/tmp"},
    };
  };
  auto s1 = Build(sessionOf("s1", "/tmp/ws"), facts);
  auto s2 = Build(sessionOf("s2", "/tmp/ws"), facts);
  auto other = Build(sessionOf("s3", "/tmp/other"), facts);
  ASSERT_OK(s1);
  ASSERT_OK(s2);
  ASSERT_OK(other);
  ASSERT_NE(s1->Profile.SharedMounts(), nullptr);
  EXPECT_EQ(s1->Profile.SharedMounts(), s2->Profile.SharedMounts()) << "one instance for one configuration";
  EXPECT_NE(s1->Profile.SharedMounts(), other->Profile.SharedMounts()) << "another configuration has its own";
  for (const auto& [p, id, workspace] : {std::tuple{&*s1, "s1", "/tmp/ws"}, std::tuple{&*s2, "s2", "/tmp/ws"},
                                          std::tuple{&*other, "s3", "/tmp/other"}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(p->Mounts(), viewOf(id, workspace));
    EXPECT_EQ(p->Whole().FileSystem.Mounts, viewOf(id, workspace));
    EXPECT_EQ(p->PrivateTmp(), "/tmp/d/" + std::string(id) + "/tmp");
  }
}

// The lists the roads that take lists read (the broker) come from the same entries.
TEST(Build, TheListsAreThoseOfTheEntries) {
  auto built = Build(defaultSession(), defaultFacts());
  ASSERT_OK(built);
  auto has = [](const std::vector<std::string>& l, const std::string& p) {
    return std::find(l.begin(), l.end(), p) != l.end();
  };
  for (auto h : {"/etc/q/config.json", "/data/secrets", "/data/accounts", "/priv", "/run/user/7", "/h/.ssh",
                 "/h/.netrc"})
    EXPECT_TRUE(has(built->Hidden(), h)) << h;
  EXPECT_EQ(built->ProtectedPaths(), (std::vector<std::string>{"/etc/q/config.json", "/data/secrets"}));
  for (auto r : {"/w/runtime", "/w/.git/config"}) EXPECT_TRUE(has(built->ReadOnly(), r)) << r;
  EXPECT_FALSE(has(built->ReadOnly(), "/data")) << "outside every writable root";
  // The server's own read-only parts are so for every road wherever they lie; the others
  // (repositories' metadata, start-up files, the output folder) narrow the writable roots only.
  EXPECT_EQ(built->ReadOnlyEverywhere(), (std::vector<std::string>{"/w/runtime", "/data"}));
  for (auto w : {"/w", "/data/sessions/s1", "/data/sessions/s1/tmp"})
    EXPECT_TRUE(has(built->Writable(), w)) << w;
  for (auto t : {"/tmp", "/var/tmp"})
    EXPECT_FALSE(has(built->Writable(), t))
        << t << ": the session's commands write a folder of their own there";
  // Every hidden path is a deny entry of the profile, every read-only one a read entry.
  const auto whole = built->Whole();
  auto entry = [&whole](const std::string& path, std::string_view access) {
    return std::any_of(whole.FileSystem.Entries.begin(), whole.FileSystem.Entries.end(), [&](const auto& e) {
      return e.Path.Kind == domain::PathKindPath && e.Path.URI.Native() == path && e.Access == access;
    });
  };
  for (const auto& h : built->Hidden()) EXPECT_TRUE(entry(h, "deny")) << h;
  for (const auto& r : built->ReadOnly()) EXPECT_TRUE(entry(r, "read")) << r;
  for (const auto& r : built->ReadOnlyEverywhere()) EXPECT_TRUE(entry(r, "read")) << r;
  EXPECT_EQ(built->Shown(), (std::vector<std::string>{"/h/.ssh/known_hosts", "/h/.ssh/config"}));
  for (const auto& r : built->Shown()) EXPECT_TRUE(entry(r, "read")) << r;
}

// A read-only root that is a writable root itself is writable, as the sandbox's entry of the same
// path decides: no road is stricter than the sandbox there.
TEST(Build, AReadOnlyRootThatIsAWritableRootIsWritable) {
  SessionConfig cfg = defaultSession();
  cfg.WritableRoots = {"/w", "/data"};
  auto built = Build(cfg, defaultFacts());
  ASSERT_OK(built);
  EXPECT_EQ(built->ReadOnlyEverywhere(), (std::vector<std::string>{"/w/runtime"}));
  EXPECT_EQ(accessOf(*built, "/data/x"), "write");
  EXPECT_EQ(accessOf(*built, "/w/runtime/x"), "read");
}

// With the home in a writable root, every entry of the home whose name begins with a dot is held
// read-only: those there when the server started and the well-known ones, missing or not (the
// credential stores among them), but those a setting frees; the rest of the home stays writable.
TEST(Build, WithTheHomeInAWritableRootEveryDotEntryIsReadOnlyAndHeldWhereMissing) {
  ServerFacts facts = defaultFacts();
  facts.HomeEntries = {{.Name = ".oh-my-zsh", .Folder = true}, {.Name = ".tool-rc"}, {.Name = ".cache", .Folder = true}};
  for (std::string root : {"/h", "/"}) {
    SCOPED_TRACE(root);
    SessionConfig cfg = defaultSession();
    cfg.WritableRoots = {root};
    cfg.FreedHomeEntries = {".cache"};
    auto built = Build(cfg, facts);
    ASSERT_OK(built);
    EXPECT_TRUE(built->About.StartupFilesReadOnly);
    for (auto f : {"/h/.profile", "/h/.bashrc", "/h/.bash_profile", "/h/.zshenv", "/h/.gitconfig",
                   "/h/.config/autostart/x.desktop", "/h/.config/systemd/user/x.service",
                   "/h/.config/git/config", "/h/.local/bin/git", "/h/bin/git", "/h/.cargo/bin/cargo",
                   "/h/.local/lib/python3.11/site-packages/x.pth", "/h/.ssh/config", "/h/.ssh/known_hosts",
                   "/h/.oh-my-zsh/oh-my-zsh.sh", "/h/.tool-rc", "/h/.rustup/toolchains/x/bin/cargo",
                   "/h/.ipython/profile_default/startup/x.py"})
      EXPECT_EQ(accessOf(*built, f), "read") << f;
    EXPECT_EQ(accessOf(*built, "/h/.ssh/authorized_keys"), "deny");
    EXPECT_EQ(accessOf(*built, "/h/.kube/config"), "deny");
    if (root == "/") {
      EXPECT_EQ(accessOf(*built, "/.git/hooks/x"), "read");
    }
    EXPECT_EQ(accessOf(*built, "/h/Documents/a.txt"), "write");
    EXPECT_EQ(accessOf(*built, "/h/.cache/pip/x"), "write") << "the setting frees it";
    EXPECT_EQ(accessOf(*built, "/h/.unknown-later"), "write") << "neither there at the start nor well known";
    EXPECT_EQ(accessOf(*built, (root == "/" ? "" : root) + "/.git/config"), "read");
    // A dot-entry is held even where it is missing, a credential store too; the repository's
    // metadata only where it is.
    const auto entries = built->Whole().FileSystem.Entries;
    auto skip = [&entries](const std::string& path) {
      for (const auto& e : entries)
        if (e.Path.Kind == domain::PathKindPath && e.Path.URI.Native() == path && e.Access == "read")
          return std::optional<bool>(e.SkipMissing);
      return std::optional<bool>();
    };
    for (auto f : {"/h/.bash_profile", "/h/.kube", "/h/.oh-my-zsh", "/h/.config/gcloud", "/h/.pgpass"})
      EXPECT_EQ(skip(f), false) << f;
    EXPECT_EQ(skip("/h/.cache"), std::nullopt);
    EXPECT_EQ(skip(root == "/" ? "/.git/config" : "/h/.git/config"), true);
    // The folders among them are held by a folder, the files by a file.
    const auto& folders = built->Shared->Profile->FileSystem.HeldFolders;
    for (auto f : {"/h/.ssh", "/h/.local", "/h/bin", "/h/.config", "/h/.kube", "/h/.oh-my-zsh", "/h/.config/gcloud"})
      EXPECT_TRUE(std::find(folders.begin(), folders.end(), f) != folders.end()) << f;
    for (auto f : {"/h/.profile", "/h/.bash_profile", "/h/.gitconfig", "/h/.tool-rc", "/h/.pgpass"})
      EXPECT_TRUE(std::find(folders.begin(), folders.end(), f) == folders.end()) << f;
  }
  auto elsewhere = Build(defaultSession(), facts);
  ASSERT_OK(elsewhere);
  EXPECT_TRUE(elsewhere->Shared->Profile->FileSystem.HeldFolders.empty())
      << "the home is in no writable root";
  EXPECT_EQ(accessOf(*elsewhere, "/h/.oh-my-zsh/x"), "read") << "as the rest of the disk";
}

// A folder of the server's PATH that a writable root holds (an active virtual environment's bin in
// the workspace) is held read-only, also where it is missing; one outside every root is left as it is.
TEST(Build, AFolderOfTheServersPathInAWritableRootIsHeld) {
  ServerFacts facts = defaultFacts();
  facts.PathFolders = {"/w/.venv/bin", "/w/node_modules/.bin", "/usr/bin", "/opt/tools/bin"};
  auto built = Build(defaultSession(), facts);
  ASSERT_OK(built);
  EXPECT_EQ(accessOf(*built, "/w/.venv/bin/bash"), "read");
  EXPECT_EQ(accessOf(*built, "/w/node_modules/.bin/x"), "read");
  EXPECT_EQ(accessOf(*built, "/w/.venv/lib/x.py"), "write");
  const auto& folders = built->Shared->Profile->FileSystem.HeldFolders;
  EXPECT_EQ(folders, (std::vector<std::string>{"/w/.venv/bin", "/w/node_modules/.bin"}));
  const std::vector<std::string> readOnly = built->ReadOnly();
  for (auto f : {"/w/.venv/bin", "/w/node_modules/.bin"})
    EXPECT_NE(std::find(readOnly.begin(), readOnly.end(), f), readOnly.end()) << f;
}

// What the server's loading variables name in a writable root (the module NODE_OPTIONS requires, a
// -javaagent's jar, perl's -I folder, a class path's archive, a library preloaded, Python's home,
// user base and bytecode cache, OpenSSL's settings and modules, the programs git runs and the
// folder of hooks its settings name, GIT_CONFIG_COUNT's too) is held read-only, a file as a file:
// one that is missing is held by an empty file, not by a folder of its name. The variables' paths
// outside every root are left as they are.
TEST(Build, WhatTheLoadingVariablesNameInAWritableRootIsHeldAsFileOrFolder) {
  domain::FakeHost h;
  h.Dir("/tmp").Dir("/w/lib").File("/w/hook.js").Dir("/w/classes").Dir("/opt/node");
  h.Env["HOME"] = "/h";
  h.Env["NODE_OPTIONS"] = "--require /w/hook.js --import ./local.mjs -r /opt/node/apm.js";
  h.Env["PERL5OPT"] = "-I/w/perl -Mstrict";
  h.Env["JAVA_TOOL_OPTIONS"] = "-javaagent:/w/agent.jar=debug -Xmx1g";
  h.Env["CLASSPATH"] = "/w/lib/missing.jar:/w/classes:/w/zips/*";
  h.Env["PYTHONSTARTUP"] = "/w/.pythonrc.py";
  h.Env["LD_LIBRARY_PATH"] = "/w/native;lib";
  h.Env["LD_PRELOAD"] = "libjemalloc.so.2 /w/libhook.so ./x.so";
  h.Env["LD_AUDIT"] = "/w/audit.so";
  h.Env["PYTHONHOME"] = "/w/py:/opt/pyx";
  h.Env["PYTHONUSERBASE"] = "/w/pybase";
  h.Env["PYTHONPYCACHEPREFIX"] = "/w/pycache";
  h.Env["OPENSSL_CONF"] = "/w/ssl.cnf";
  h.Env["OPENSSL_MODULES"] = "/w/ossl";
  h.Env["OPENSSL_ENGINES"] = "/w/engines";
  h.Env["OPENSSL_CONF_INCLUDE"] = "/w/ssl.d";
  h.Env["GCONV_PATH"] = "/w/gconv:gconv";
  h.Env["ZDOTDIR"] = "/w/zsh";
  h.Env["GIT_EXEC_PATH"] = "/w/git-core";
  h.Env["GIT_TEMPLATE_DIR"] = "/w/templates";
  h.Env["GIT_CONFIG_GLOBAL"] = "/w/gitconfig";
  h.Env["GIT_CONFIG_SYSTEM"] = "/w/etc/gitconfig";
  h.Env["LUA_PATH"] = "/w/lua/?.lua;./?.lua;;";
  h.Env["LUA_CPATH"] = "/w/luac/?.so;/w/boot.so";
  h.Env["PERL5DB"] = "BEGIN { require '/w/db.pl' }";
  h.Env["GIT_PAGER"] = "/w/bin/pager -R";
  h.Env["GIT_SSH"] = "/w/bin/ssh";
  h.Env["GIT_CONFIG_PARAMETERS"] = "'core.hooksPath'='/w/hooks' 'diff.external'='/w/bin/diff'";
  h.Env["GIT_CONFIG_COUNT"] = "1";
  h.Env["GIT_CONFIG_KEY_0"] = "core.sshCommand";
  h.Env["GIT_CONFIG_VALUE_0"] = "/w/bin/gitssh -F /w/ssh.cfg";
  const ServerFacts gathered = GatherFacts({}, h);
  EXPECT_EQ(
      gathered.PathFiles,
      (std::vector<std::string>{"/w/lib/missing.jar", "/w/.pythonrc.py", "/w/hook.js", "/opt/node/apm.js",
                                "/w/agent.jar", "/w/libhook.so", "/w/audit.so", "/w/ssl.cnf", "/w/gitconfig",
                                "/w/etc/gitconfig", "/w/boot.so", "/w/db.pl", "/w/bin/ssh", "/w/bin/pager",
                                "/w/bin/diff", "/w/bin/gitssh", "/w/ssh.cfg"}));
  ServerFacts facts = defaultFacts();
  facts.PathFolders = gathered.PathFolders;
  facts.PathFiles = gathered.PathFiles;
  auto built = Build(defaultSession(), facts);
  ASSERT_OK(built);
  for (auto p : {"/w/hook.js",
                 "/w/agent.jar",
                 "/w/lib/missing.jar",
                 "/w/.pythonrc.py",
                 "/w/perl/Probe.pm",
                 "/w/classes/P.class",
                 "/w/zips/a.zip",
                 "/w/native/libz.so.1",
                 "/w/libhook.so",
                 "/w/audit.so",
                 "/w/py/lib/python3.11/os.py",
                 "/w/pybase/lib/python3.11/site-packages/a.pth",
                 "/w/pycache/usr/lib/python3.11/os.cpython-311.pyc",
                 "/w/ssl.cnf",
                 "/w/ossl/legacy.so",
                 "/w/engines/padlock.so",
                 "/w/ssl.d/extra.cnf",
                 "/w/gconv/gconv-modules.d/x.conf",
                 "/w/gconv/PLANT.so",
                 "/w/zsh/.zshenv",
                 "/w/git-core/git-remote-https",
                 "/w/git-core/git",
                 "/w/templates/hooks/pre-commit",
                 "/w/templates/config",
                 "/w/gitconfig",
                 "/w/etc/gitconfig",
                 "/w/lua/socket/init.lua",
                 "/w/luac/lfs.so",
                 "/w/boot.so",
                 "/w/db.pl",
                 "/w/bin/ssh",
                 "/w/bin/pager",
                 "/w/bin/diff",
                 "/w/hooks/pre-commit",
                 "/w/bin/gitssh",
                 "/w/ssh.cfg"})
    EXPECT_EQ(accessOf(*built, p), "read") << p;
  for (auto p : {"/w/local.mjs", "/w/lib/other.jar", "/w/hook.js.js", "/w/x.so", "/w/lib/libz.so.1",
                 "/w/gconv.so", "/w/etc/other", "/w/db.pm", "/w/bin/other"})
    EXPECT_EQ(accessOf(*built, p), "write") << p;
  const auto& fs = built->Shared->Profile->FileSystem;
  EXPECT_EQ(fs.HeldFolders,
            (std::vector<std::string>{"/w/classes", "/w/zips", "/w/native", "/w/perl", "/w/py", "/w/pybase",
                                      "/w/pycache", "/w/ossl", "/w/engines", "/w/ssl.d", "/w/gconv", "/w/zsh",
                                      "/w/git-core", "/w/templates", "/w/lua", "/w/luac", "/w/hooks"}));
  const std::vector<std::string> readOnly = built->ReadOnly();
  for (auto f : {"/w/hook.js", "/w/agent.jar", "/w/lib/missing.jar", "/w/.pythonrc.py", "/w/libhook.so",
                 "/w/audit.so", "/w/ssl.cnf", "/w/gitconfig", "/w/etc/gitconfig", "/w/boot.so", "/w/db.pl"})
    EXPECT_NE(std::find(readOnly.begin(), readOnly.end(), f), readOnly.end()) << f;
  EXPECT_EQ(std::find(readOnly.begin(), readOnly.end(), "/opt/node/apm.js"), readOnly.end());
}

// The home's start-up entries that are links into a writable root (a repository of dotfiles as the
// workspace) lead a login there: what they name is held, with the home in no root, unless the
// setting frees the entry; the rest of the root stays writable.
TEST(Build, WhatALinkAmongTheHomesStartUpEntriesNamesInAWritableRootIsHeld) {
  ServerFacts facts = defaultFacts();
  facts.HomeEntries = {{.Name = ".bash_profile", .Target = "/w/dotfiles/bash_profile"},
                       {.Name = ".config", .Folder = true, .Target = "/w/dotfiles/config"},
                       {.Name = ".vimrc", .Target = "/opt/dotfiles/vimrc"}};
  auto built = Build(defaultSession(), facts);
  ASSERT_OK(built);
  EXPECT_EQ(accessOf(*built, "/w/dotfiles/bash_profile"), "read");
  EXPECT_EQ(accessOf(*built, "/w/dotfiles/config/git/config"), "read");
  EXPECT_EQ(accessOf(*built, "/w/dotfiles/README.md"), "write");
  EXPECT_EQ(accessOf(*built, "/opt/dotfiles/vimrc"), "read") << "as the rest of the disk";
  SessionConfig freed = defaultSession();
  freed.FreedHomeEntries = {".config"};
  auto built2 = Build(freed, facts);
  ASSERT_OK(built2);
  EXPECT_EQ(accessOf(*built2, "/w/dotfiles/config/git/config"), "write");
  EXPECT_EQ(accessOf(*built2, "/w/dotfiles/bash_profile"), "read");
}

// bash's login shell reads ~/.bash_profile, else ~/.bash_login, else ~/.profile. The files that
// SettleLoginFiles writes where the first two are missing read what bash would have read, so a
// login reads the same profile before and after; nothing of the user's, nor a link, is replaced
// or followed.
// The folder of the model's plans is writable inside the read-only part of a writable root that
// holds it (the data folder at the workspace's .quillo, the home's .quillo), and nothing else of
// that part is; a part held for anything other than the configuration's read-only roots and the
// home's entries, a hidden one, or a plan folder named read-only itself stays as it is.
TEST(Build, APlanFolderInAReadOnlyPartOfAWritableRootIsWritableThere) {
  struct layout {
    std::string name;
    std::function<void(SessionConfig&, ServerFacts&)> change;
    std::string plans;
    bool opened;
    std::string want;  // what a command may do in the plan folder
  };
  const std::vector<layout> layouts = {
      {"the data folder at the home's .quillo", [](SessionConfig&, ServerFacts&) {}, "/h/.quillo/plans", true,
       "write"},
      {"the home's .quillo among its entries",
       [](SessionConfig& c, ServerFacts& f) {
         c.ReadOnlyRoots = {"/data"};
         f.HomeEntries = {{.Name = ".quillo", .Folder = true}};
       },
       "/h/.quillo/plans", true, "write"},
      {"a workspace whose .quillo nothing holds",
       [](SessionConfig& c, ServerFacts&) { c.WritableRoots = {"/w"}; }, "/w/.quillo/plans", false, "write"},
      {"outside every writable root", [](SessionConfig& c, ServerFacts&) { c.WritableRoots = {"/w"}; },
       "/h/.quillo/plans", false, "read"},
      {"a hidden data folder", [](SessionConfig&, ServerFacts& f) { f.HiddenData.push_back("/h/.quillo"); },
       "/h/.quillo/plans", false, "deny"},
      {"a folder of the server's PATH",
       [](SessionConfig&, ServerFacts& f) { f.PathFolders = {"/h/.quillo"}; }, "/h/.quillo/plans", false,
       "read"},
      {"where a link of the home's leads",
       [](SessionConfig& c, ServerFacts& f) {
         c.ReadOnlyRoots = {"/data"};
         f.HomeEntries = {{.Name = ".q", .Folder = true, .Target = "/h/.quillo"},
                          {.Name = ".quillo", .Folder = true}};
       },
       "/h/.quillo/plans", false, "read"},
      {"the data folder where the home's .quillo leads",
       [](SessionConfig&, ServerFacts& f) {
         f.HomeEntries = {{.Name = ".quillo", .Folder = true, .Target = "/h/.quillo"}};
       },
       "/h/.quillo/plans", true, "write"},
      {"the plan folder named read-only itself",
       [](SessionConfig& c, ServerFacts&) { c.ReadOnlyRoots.push_back("/h/.quillo/plans"); },
       "/h/.quillo/plans", false, "read"},
  };
  for (const layout& l : layouts) {
    SCOPED_TRACE(l.name);
    SessionConfig cfg = defaultSession();
    cfg.WritableRoots = {"/h"};
    cfg.ReadOnlyRoots = {"/h/.quillo", "/h/.quillo/plans/runtime"};
    ServerFacts facts = defaultFacts();
    facts.HiddenData = {"/h/.quillo/accounts"};
    l.change(cfg, facts);
    cfg.PlanFolders = {l.plans};
    auto built = Build(cfg, facts);
    ASSERT_OK(built);
    EXPECT_EQ(accessOf(*built, l.plans + "/a.md"), l.want);
    EXPECT_EQ(built->PlanFolders(),
              l.opened ? std::vector<std::string>{l.plans} : std::vector<std::string>{});
    const std::vector<std::string> writable = built->Writable();
    EXPECT_EQ(std::find(writable.begin(), writable.end(), l.plans) != writable.end(), l.opened);
    if (!l.opened) continue;
    // The rest of the part is as it was: read-only, its hidden parts hidden, and so is what a
    // deeper read-only part keeps in the plan folder.
    EXPECT_EQ(accessOf(*built, "/h/.quillo/x"), "read");
    EXPECT_EQ(accessOf(*built, "/h/.quillo/plans-2/a.md"), "read");
    EXPECT_EQ(accessOf(*built, "/h/.quillo/accounts/a1/rollout.jsonl"), "deny");
    if (l.name == "the data folder at the home's .quillo") {
      EXPECT_EQ(accessOf(*built, "/h/.quillo/plans/runtime/x"), "read");
    }
    // A session without the plan folder has a shared part of its own.
    SessionConfig without = cfg;
    without.PlanFolders.clear();
    auto other = Build(without, facts);
    ASSERT_OK(other);
    EXPECT_NE(other->Shared, built->Shared);
    EXPECT_EQ(accessOf(*other, l.plans + "/a.md"), "read");
  }
}

TEST(SettleLoginFiles, ALoginReadsWhatItReadBeforeAndNothingIsReplaced) {
  auto login = [](const std::string& home) {
    const std::string cmd = "env -i HOME='" + home + "' PATH=/usr/bin:/bin bash -l -c 'echo \"$FROM\"' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  struct tc {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // the home's files before
    std::string reads;                                        // what a login reads, before and after
    std::vector<std::string> written;                         // the files SettleLoginFiles writes
  };
  const std::vector<tc> cases = {
      {"only a profile", {{".profile", "FROM=profile"}}, "profile\n", {".bash_login", ".bash_profile"}},
      {"a login file", {{".profile", "FROM=profile"}, {".bash_login", "FROM=login"}}, "login\n", {".bash_profile"}},
      {"the user's bash_profile", {{".profile", "FROM=profile"}, {".bash_profile", "FROM=bash_profile"}},
       "bash_profile\n", {}},
      {"nothing", {}, "\n", {".bash_login", ".bash_profile"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    for (const auto& [name, text] : c.files) ASSERT_OK(base::fs::WriteFile(home.Join(name), "export " + text + "\n"));
    EXPECT_EQ(login(home.path()), c.reads);
    ASSERT_OK(SettleLoginFiles(home.path()));
    EXPECT_EQ(login(home.path()), c.reads);
    for (const auto& name : {".bash_login", ".bash_profile"}) {
      const bool theirs = std::any_of(c.files.begin(), c.files.end(), [&](const auto& f) { return f.first == name; });
      const bool written = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
      EXPECT_EQ(base::fs::Exists(home.Join(name)), theirs || written) << name;
      if (theirs) {
        const std::string from = name == std::string(".bash_login") ? "login" : "bash_profile";
        EXPECT_EQ(base::fs::ReadFile(home.Join(name)).value_or(""), "export FROM=" + from + "\n");
      }
    }
  }

  // A name that is a link is left as it is, its target untouched.
  testsupport::TempDir home, elsewhere;
  ASSERT_OK(base::fs::Symlink(elsewhere.Join("planted"), home.Join(".bash_login")));
  ASSERT_OK(SettleLoginFiles(home.path()));
  EXPECT_FALSE(base::fs::Exists(elsewhere.Join("planted")));
  EXPECT_TRUE(base::fs::Exists(home.Join(".bash_profile")));
  EXPECT_TRUE(SettleLoginFiles("relative/home"));
}

// Every repository's metadata in a writable root is held but what git writes to record work: each
// root's own .git where it is when a command starts, and those found in the roots (a nested
// repository, a submodule's and a worktree's git folders, a .git file with the folder it names)
// as the session's own entries; one outside every root is left as it is.
TEST(Build, EveryRepositorysMetadataInARootIsHeldButWhatGitWritesForWork) {
  SessionConfig cfg = defaultSession();
  cfg.Repositories = {{.DotGit = "/w/.git", .GitDir = "/w/.git"},
                      {.DotGit = "/w/.git/modules/sub", .GitDir = "/w/.git/modules/sub"},
                      {.DotGit = "/w/proj/.git", .GitDir = "/w/proj/.git"},
                      {.DotGit = "/w/wt/.git", .GitDir = "/w/.git/worktrees/wt", .File = true},
                      {.DotGit = "/w/far/.git", .GitDir = "/elsewhere/.git", .File = true}};
  auto built = Build(cfg, defaultFacts());
  ASSERT_OK(built);
  for (auto f : {"/w/.git/config", "/w/.git/commondir", "/w/.git/hooks/pre-commit", "/w/.git/info/attributes",
                 "/w/.git/config.worktree", "/w/.git/remotes/origin", "/w/.git/modules/sub/config",
                 "/w/.git/modules/sub/hooks/x", "/w/proj/.git/config", "/w/proj/.git/commondir",
                 "/w/.git/worktrees/wt/config.worktree", "/w/wt/.git", "/w/far/.git"})
    EXPECT_EQ(accessOf(*built, f), "read") << f;
  for (auto f : {"/w/.git/objects/ab/cd", "/w/.git/refs/heads/main", "/w/.git/logs/HEAD", "/w/.git/index",
                 "/w/.git/HEAD", "/w/.git/ORIG_HEAD", "/w/.git/packed-refs", "/w/.git/COMMIT_EDITMSG",
                 "/w/.git/index.lock", "/w/.git/modules/sub/index", "/w/proj/.git/objects/x",
                 "/w/.git/worktrees/wt/HEAD", "/w/proj/f.txt"})
    EXPECT_EQ(accessOf(*built, f), "write") << f;
  EXPECT_EQ(accessOf(*built, "/elsewhere/.git/config"), "read") << "as the rest of the disk";
  EXPECT_EQ(built->GitFolders(),
            (std::vector<std::string>{"/w/.git", "/tmp/.git", "/var/tmp/.git", "/w/.git/modules/sub",
                                      "/w/proj/.git", "/w/.git/worktrees/wt"}));
  // The found ones are the session's own entries: another session of the configuration finds its own.
  auto shared = [&built](const std::string& path) {
    return std::any_of(
        built->Shared->Profile->FileSystem.Entries.begin(), built->Shared->Profile->FileSystem.Entries.end(),
        [&](const auto& e) { return e.Path.Kind == domain::PathKindPath && e.Path.URI.Native() == path; });
  };
  EXPECT_TRUE(shared("/w/.git/config"));
  EXPECT_FALSE(shared("/w/proj/.git/config"));
}

// The walk finds each .git folder with its submodules' and worktrees' git folders, and each .git
// file with the folder it names; it enters no link, no dot-folder, no node_modules, and stops at
// its bound.
TEST(FindRepositories, FindsEveryRepositoryBelowTheRootsWithinItsBound) {
  domain::FakeHost h;
  h.Dir("/w/.git/modules/sub").Dir("/w/.git/worktrees/wt").Dir("/w/a/b/.git").Dir("/w/.venv/x/.git");
  h.Dir("/w/node_modules/m/.git").Dir("/w/c").Dir("/elsewhere/r/.git").Link("/w/link", "/elsewhere");
  h.Dir("/w/wt").Dir("/w/sub");
  testsupport::TempDir dir;  // the .git files are read from the disk
  ASSERT_OK(base::fs::MkdirAll(dir.Join("w/sub")));
  ASSERT_OK(base::fs::WriteFile(dir.Join("w/sub/.git"), "gitdir: ../.git/modules/sub\n"));
  ASSERT_OK(base::fs::MkdirAll(dir.Join("w/plain")));
  ASSERT_OK(base::fs::WriteFile(dir.Join("w/plain/.git"), "not a pointer\n"));
  h.Dir(dir.Join("w")).Dir(dir.Join("w/sub")).File(dir.Join("w/sub/.git")).Dir(dir.Join("w/plain")).File(dir.Join("w/plain/.git"));
  EXPECT_EQ(FindRepositories({"/w"}, 100, h),
            (std::vector<FoundRepository>{{.DotGit = "/w/.git", .GitDir = "/w/.git"},
                                          {.DotGit = "/w/.git/modules/sub", .GitDir = "/w/.git/modules/sub"},
                                          {.DotGit = "/w/.git/worktrees/wt", .GitDir = "/w/.git/worktrees/wt"},
                                          {.DotGit = "/w/a/b/.git", .GitDir = "/w/a/b/.git"}}));
  EXPECT_EQ(FindRepositories({dir.Join("w")}, 100, h),
            (std::vector<FoundRepository>{{.DotGit = dir.Join("w/sub/.git"), .GitDir = dir.Join("w/.git/modules/sub"), .File = true}}));
  EXPECT_EQ(FindRepositories({"/w"}, 1, h).size(), 3u) << "the root's own, and nothing below it";
}

// A setting adds credential stores, below the home or anywhere; each is hidden as the well-known
// ones are, and held where missing in a writable root.
TEST(Build, ASettingHidesMoreCredentialStores) {
  SessionConfig cfg = defaultSession();
  cfg.HiddenCredentialStores = {".config/acme/token", "/w/secrets.env", " "};
  auto built = Build(cfg, defaultFacts());
  ASSERT_OK(built);
  EXPECT_EQ(accessOf(*built, "/h/.config/acme/token"), "deny");
  EXPECT_EQ(accessOf(*built, "/w/secrets.env"), "deny");
  EXPECT_NE(std::find(built->CredentialStores().begin(), built->CredentialStores().end(), "/w/secrets.env"),
            built->CredentialStores().end());
  const std::vector<std::string> readOnly = built->ReadOnly();
  EXPECT_NE(std::find(readOnly.begin(), readOnly.end(), "/w/secrets.env"), readOnly.end())
      << "held where it is missing: nothing can be made in its place";
}

TEST(Build, ASettingShowsSomeCredentialStoresAgain) {
  SessionConfig cfg = defaultSession();
  cfg.ShownCredentialStores = {".aws", ".ssh", "not-a-store"};
  auto built = Build(cfg, defaultFacts());
  ASSERT_OK(built);
  EXPECT_EQ(accessOf(*built, "/h/.aws/credentials"), "read");
  EXPECT_EQ(accessOf(*built, "/h/.ssh/id_ed25519"), "read");
  EXPECT_EQ(accessOf(*built, "/h/.netrc"), "deny");
  cfg.ShownCredentialStores = DefaultCredentialStores();
  built = Build(cfg, defaultFacts());
  ASSERT_OK(built);
  EXPECT_TRUE(built->CredentialStores().empty());
  EXPECT_FALSE(built->About.CredentialStoresHidden);
}

TEST(Build, APathThatIsNoAbsoluteHostPathFailsTheWholePolicy) {
  SessionConfig cfg = defaultSession();
  cfg.WritableRoots = {"relative/dir"};
  auto built = Build(cfg, defaultFacts());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(), "writable root \"dir\": path must be absolute: \"relative/dir\"");
  cfg = defaultSession();
  cfg.ConfinedDir = "own";
  EXPECT_FALSE(Build(cfg, defaultFacts()));
}

TEST(Build, WithoutAHomeNoCredentialStoreIsNamed) {
  ServerFacts facts = defaultFacts();
  facts.Home.clear();
  auto built = Build(defaultSession(), facts);
  ASSERT_OK(built);
  EXPECT_TRUE(built->CredentialStores().empty());
}

TEST(DesktopSessionFolders, AreTheExistingFoldersOnce) {
  struct tc {
    std::optional<std::string> runtime;
    std::vector<std::string> want;
  };
  for (const tc& c : std::vector<tc>{
           {std::nullopt, {"/run/user/7"}},
           {"/run/user/7", {"/run/user/7"}},
           {"/xdg", {"/xdg", "/run/user/7"}},
           {"relative/rt", {"/run/user/7"}},
           {"/", {"/run/user/7"}},
           {"/file", {"/run/user/7"}},
           {"/missing", {"/run/user/7"}},
       }) {
    domain::FakeHost h;
    h.Dir("/run/user/7").Dir("/run/user/8").Dir("/xdg").Dir("/relative/rt").File("/file");
    if (c.runtime) h.Env["XDG_RUNTIME_DIR"] = *c.runtime;
    EXPECT_EQ(DesktopSessionFolders(h, 7), c.want) << c.runtime.value_or("(unset)");
  }
}

// A TMPDIR that is a link, or lies below one, is resolved once: listed by its real form too and
// told as a link to it.
TEST(GatherFacts, ATemporaryRootThatIsALinkIsListedWithItsRealForm) {
  domain::FakeHost h;
  h.Dir("/tmp").Dir("/var/tmp").Dir("/scratch/t").Link("/tmp/user", "/scratch");
  h.Env["TMPDIR"] = "/tmp/user/t";
  ServerFacts got = GatherFacts({}, h);
  EXPECT_EQ(got.TemporaryRoots, (std::vector<std::string>{"/tmp/user/t", "/tmp", "/var/tmp", "/scratch/t"}));
  EXPECT_EQ(got.TemporaryLinks,
            (std::vector<TemporaryLink>{{.Path = "/tmp/user/t", .Target = "/scratch/t"}}));
  // Given roots are taken as they are.
  got = GatherFacts({.TemporaryRoots = {"/tmp/user/t"}}, h);
  EXPECT_TRUE(got.TemporaryLinks.empty());
}

TEST(GatherFacts, FillsWhatIsLeftEmptyFromTheHost) {
  domain::FakeHost h;
  h.Dir("/tmp").Dir("/var/tmp").Dir("/home/u");
  h.Env["HOME"] = "/home/u/";
  h.Env["TMPDIR"] = "/tmp";
  ServerFacts got = GatherFacts({.HiddenData = {"/d/accounts"}}, h);
  EXPECT_EQ(got.Home, "/home/u");
  EXPECT_EQ(got.HiddenData, std::vector<std::string>{"/d/accounts"});
  EXPECT_FALSE(got.TemporaryRoots.empty());
  EXPECT_TRUE(got.TemporaryLinks.empty());
  EXPECT_EQ(got.PathSocketsConfinable, landlock::PathSocketsAvailable()) << "asked of the kernel";
  // The home's entries whose names begin with a dot, a link to a folder as a folder; the PATH's
  // absolute folders, each by its named and its real form.
  h.Dir("/home/u/.config").File("/home/u/.profile").Dir("/home/u/Documents").Dir("/opt/dots");
  h.Link("/home/u/.dots", "/opt/dots").Dir("/opt/real/bin").Link("/opt/bin", "/opt/real/bin");
  h.Env["PATH"] = "/usr/bin:relative:/opt/bin::/home/u/.local/bin/";
  got = GatherFacts({}, h);
  EXPECT_EQ(got.HomeEntries, (std::vector<HomeEntry>{{.Name = ".config", .Folder = true},
                                                     {.Name = ".dots", .Folder = true, .Target = "/opt/dots"},
                                                     {.Name = ".profile", .Folder = false}}));
  EXPECT_EQ(got.PathFolders, (std::vector<std::string>{"/usr/bin", "/opt/bin", "/opt/real/bin", "/home/u/.local/bin"}));
  // A virtual environment's bin brings the environment, whose pyvenv.cfg lies above it (or in it).
  h.Dir("/w/.venv/bin")
      .File("/w/.venv/pyvenv.cfg")
      .Dir("/w/flat")
      .File("/w/flat/pyvenv.cfg")
      .Dir("/w/tools/bin");
  h.Env["PATH"] = "/w/.venv/bin:/w/flat:/w/tools/bin";
  EXPECT_EQ(GatherFacts({}, h).PathFolders,
            (std::vector<std::string>{"/w/.venv/bin", "/w/.venv", "/w/flat", "/w/tools/bin"}));
  // The absolute folders of the module search paths, whatever commands outside import, with them.
  h.Env["PYTHONPATH"] = "/w/lib:src";
  // A class path's folder of archives ("folder/*") is that folder, no folder named "*".
  h.Env["CLASSPATH"] = "/w/classes:lib/*:/w/jars/*";
  EXPECT_EQ(GatherFacts({}, h).PathFolders,
            (std::vector<std::string>{"/w/.venv/bin", "/w/.venv", "/w/flat", "/w/tools/bin", "/w/lib",
                                      "/w/classes", "/w/jars"}));
  h.Env.erase("PYTHONPATH");
  h.Env.erase("CLASSPATH");
  // What a variable of the login shell's names is added the same way, a file by its named and its
  // real form; a variable that names nothing loaded adds nothing.
  h.File("/opt/real/hook.js").Link("/w/hook.js", "/opt/real/hook.js");
  ServerFacts login;
  AddLoadedPaths(login, "NODE_OPTIONS", "--require=/w/hook.js -r ./x.js", h);
  AddLoadedPaths(login, "JDK_JAVA_OPTIONS", "-cp /w/classes:lib @/w/args", h);
  AddLoadedPaths(login, "PATH", "/w/tools/bin:bin", h);
  AddLoadedPaths(login, "HOME", "/w", h);
  AddLoadedPaths(login, "EDITOR", "/w/ed", h);
  EXPECT_EQ(login.PathFiles,
            (std::vector<std::string>{"/w/hook.js", "/opt/real/hook.js", "/w/args", "/w/ed"}));
  EXPECT_EQ(login.PathFolders, (std::vector<std::string>{"/w/classes", "/w/tools/bin"}));
  h.Env["PATH"] = "/usr/bin:relative:/opt/bin::/home/u/.local/bin/";
  got = GatherFacts({.Home = "/other", .PathSocketsConfinable = false}, h);
  EXPECT_EQ(got.Home, "/other");
  EXPECT_EQ(got.PathSocketsConfinable, false);
  h.Env["HOME"] = "/";
  EXPECT_EQ(GatherFacts({}, h).Home, "");
}

}  // namespace
}  // namespace adk::sandbox::policy
