#include "adk/sandbox/policy/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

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
           {"/h/.docker/other.json", "read"},
           {"/h/.config/gh/hosts.yml", "deny"},
           {"/h/.gnupg/S.gpg-agent", "deny"},
           {"/h/.mozilla/firefox/x/cookies.sqlite", "deny"},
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
  EXPECT_EQ(p.PrivateTmp, "/data/sessions/s1/tmp");
  EXPECT_EQ(p.Whole().FileSystem.Mounts, (std::vector<domain::Mount>{{.Path = "/tmp", .Source = "/data/sessions/s1/tmp"}}));
  EXPECT_TRUE(p.Shared->FileSystem.Mounts.empty()) << "the shared part names no session's folder";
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

// With the session's own /tmp, the sandbox sees its folder at /tmp and each root below the host's
// /tmp where it lies, parents first: the writable ones writable (the session's folder in a
// read-only data folder too), the read-only ones and the server's program folders read-only, a
// program folder a root shows already as that root shows it. Without one, nothing is mounted.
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
  EXPECT_EQ(built->Whole().FileSystem.Mounts, (std::vector<domain::Mount>{
                                                  {.Path = "/tmp", .Source = "/tmp/d/s1/tmp"},
                                                  {.Path = "/tmp/ws", .Source = "/tmp/ws"},
                                                  {.Path = "/tmp/t", .Source = "/tmp/t"},
                                                  {.Path = "/tmp/d", .Source = "/tmp/d", .ReadOnly = true},
                                                  {.Path = "/tmp/d/s1", .Source = "/tmp/d/s1"},
                                                  {.Path = "/tmp/ws/runtime", .Source = "/tmp/ws/runtime", .ReadOnly = true},
                                                  {.Path = "/tmp/clone/build", .Source = "/tmp/clone/build", .ReadOnly = true},
                                                  {.Path = "/tmp/d/s1/tmp", .Source = "/tmp/d/s1/tmp"},
                                              }));
  // The server's program folders are read-only for every road, but one a writable root holds.
  for (auto p : {"/tmp/clone/build", "/opt/q/bin"})
    EXPECT_NE(std::find(built->ReadOnlyEverywhere.begin(), built->ReadOnlyEverywhere.end(), p),
              built->ReadOnlyEverywhere.end())
        << p;
  EXPECT_EQ(std::find(built->ReadOnlyEverywhere.begin(), built->ReadOnlyEverywhere.end(), "/tmp/ws/bin"),
            built->ReadOnlyEverywhere.end());
  session.PrivateTmp.clear();
  auto hostTmp = Build(session, facts);
  ASSERT_OK(hostTmp);
  EXPECT_TRUE(hostTmp->Whole().FileSystem.Mounts.empty());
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
    EXPECT_TRUE(has(built->Hidden, h)) << h;
  EXPECT_EQ(built->ProtectedPaths, (std::vector<std::string>{"/etc/q/config.json", "/data/secrets"}));
  for (auto r : {"/w/runtime", "/w/.git/config", "/var/tmp/.git/hooks"})
    EXPECT_TRUE(has(built->ReadOnly, r)) << r;
  EXPECT_FALSE(has(built->ReadOnly, "/data")) << "outside every writable root";
  // The server's own read-only parts are so for every road wherever they lie; the others
  // (repositories' metadata, start-up files, the output folder) narrow the writable roots only.
  EXPECT_EQ(built->ReadOnlyEverywhere, (std::vector<std::string>{"/w/runtime", "/data"}));
  for (auto w : {"/w", "/var/tmp", "/data/sessions/s1", "/data/sessions/s1/tmp"})
    EXPECT_TRUE(has(built->Writable, w)) << w;
  EXPECT_FALSE(has(built->Writable, "/tmp")) << "the session's commands write a /tmp of their own";
  // Every hidden path is a deny entry of the profile, every read-only one a read entry.
  const auto whole = built->Whole();
  auto entry = [&whole](const std::string& path, std::string_view access) {
    return std::any_of(whole.FileSystem.Entries.begin(), whole.FileSystem.Entries.end(), [&](const auto& e) {
      return e.Path.Kind == domain::PathKindPath && e.Path.URI.Native() == path && e.Access == access;
    });
  };
  for (const auto& h : built->Hidden) EXPECT_TRUE(entry(h, "deny")) << h;
  for (const auto& r : built->ReadOnly) EXPECT_TRUE(entry(r, "read")) << r;
  for (const auto& r : built->ReadOnlyEverywhere) EXPECT_TRUE(entry(r, "read")) << r;
  EXPECT_EQ(built->Shown, (std::vector<std::string>{"/h/.ssh/known_hosts", "/h/.ssh/config"}));
  for (const auto& r : built->Shown) EXPECT_TRUE(entry(r, "read")) << r;
}

// A read-only root that is a writable root itself is writable, as the sandbox's entry of the same
// path decides: no road is stricter than the sandbox there.
TEST(Build, AReadOnlyRootThatIsAWritableRootIsWritable) {
  SessionConfig cfg = defaultSession();
  cfg.WritableRoots = {"/w", "/data"};
  auto built = Build(cfg, defaultFacts());
  ASSERT_OK(built);
  EXPECT_EQ(built->ReadOnlyEverywhere, (std::vector<std::string>{"/w/runtime"}));
  EXPECT_EQ(accessOf(*built, "/data/x"), "write");
  EXPECT_EQ(accessOf(*built, "/w/runtime/x"), "read");
}

TEST(Build, WithTheHomeInAWritableRootItsStartUpFilesAreReadOnlyAndHeldWhereMissing) {
  for (std::string root : {"/h", "/"}) {
    SCOPED_TRACE(root);
    SessionConfig cfg = defaultSession();
    cfg.WritableRoots = {root};
    auto built = Build(cfg, defaultFacts());
    ASSERT_OK(built);
    EXPECT_TRUE(built->About.StartupFilesReadOnly);
    for (auto f : {"/h/.profile", "/h/.bashrc", "/h/.bash_profile", "/h/.zshenv", "/h/.gitconfig",
                   "/h/.config/autostart/x.desktop", "/h/.config/systemd/user/x.service",
                   "/h/.config/git/config", "/h/.local/bin/git", "/h/bin/git",
                   "/h/.local/lib/python3.11/site-packages/x.pth", "/h/.ssh/config", "/h/.ssh/known_hosts"})
      EXPECT_EQ(accessOf(*built, f), "read") << f;
    EXPECT_EQ(accessOf(*built, "/h/.ssh/authorized_keys"), "deny");
    if (root == "/") {
      EXPECT_EQ(accessOf(*built, "/.git/hooks/x"), "read");
    }
    EXPECT_EQ(accessOf(*built, "/h/Documents/a.txt"), "write");
    EXPECT_EQ(accessOf(*built, (root == "/" ? "" : root) + "/.git/config"), "read");
    // A start-up file is held even where it is missing; the repository's metadata only where it is.
    const auto entries = built->Whole().FileSystem.Entries;
    auto skip = [&entries](const std::string& path) {
      for (const auto& e : entries)
        if (e.Path.Kind == domain::PathKindPath && e.Path.URI.Native() == path && e.Access == "read")
          return std::optional<bool>(e.SkipMissing);
      return std::optional<bool>();
    };
    EXPECT_EQ(skip("/h/.bash_profile"), false);
    EXPECT_EQ(skip(root == "/" ? "/.git/config" : "/h/.git/config"), true);
    // The folders among them are held by a folder, the files by a file.
    const auto& folders = built->Shared->FileSystem.HeldFolders;
    for (auto f : {"/h/.ssh", "/h/.local/bin", "/h/bin", "/h/.config/autostart", "/h/.config/systemd"})
      EXPECT_TRUE(std::find(folders.begin(), folders.end(), f) != folders.end()) << f;
    for (auto f : {"/h/.profile", "/h/.bash_profile", "/h/.gitconfig"})
      EXPECT_TRUE(std::find(folders.begin(), folders.end(), f) == folders.end()) << f;
  }
  auto elsewhere = Build(defaultSession(), defaultFacts());
  ASSERT_OK(elsewhere);
  EXPECT_TRUE(elsewhere->Shared->FileSystem.HeldFolders.empty()) << "the home is in no writable root";
}

// bash's login shell reads ~/.bash_profile, else ~/.bash_login, else ~/.profile. The files that
// SettleLoginFiles writes where the first two are missing read what bash would have read, so a
// login reads the same profile before and after; nothing of the user's, nor a link, is replaced
// or followed.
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
  EXPECT_TRUE(built->CredentialStores.empty());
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
  EXPECT_TRUE(built->CredentialStores.empty());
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

TEST(GatherFacts, FillsWhatIsLeftEmptyFromTheHost) {
  domain::FakeHost h;
  h.Dir("/tmp").Dir("/var/tmp").Dir("/home/u");
  h.Env["HOME"] = "/home/u/";
  h.Env["TMPDIR"] = "/tmp";
  ServerFacts got = GatherFacts({.HiddenData = {"/d/accounts"}}, h);
  EXPECT_EQ(got.Home, "/home/u");
  EXPECT_EQ(got.HiddenData, std::vector<std::string>{"/d/accounts"});
  EXPECT_FALSE(got.TemporaryRoots.empty());
  EXPECT_EQ(got.PathSocketsConfinable, landlock::PathSocketsAvailable()) << "asked of the kernel";
  got = GatherFacts({.Home = "/other", .PathSocketsConfinable = false}, h);
  EXPECT_EQ(got.Home, "/other");
  EXPECT_EQ(got.PathSocketsConfinable, false);
  h.Env["HOME"] = "/";
  EXPECT_EQ(GatherFacts({}, h).Home, "");
}

}  // namespace
}  // namespace adk::sandbox::policy
