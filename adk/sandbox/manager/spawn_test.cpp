#include "adk/sandbox/manager/spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pty/process_testing.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "testsupport/ok.h"
#include "testsupport/outside_dir.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace adk::sandbox::manager {
namespace {

using pty::testing::ReadAllText;
using pty::testing::ReadUntil;

const base::Context bg = base::Context::Background();

// runEntry spawns req, reads its output and waits for it.
struct entryRun {
  std::string out, err;
  base::Error exit;
};
entryRun runEntry(const SpawnRequest& req, const SandboxManager& m = SandboxManager{}) {
  auto p = Spawn(bg, req, m);
  if (!p) return {.exit = p.error()};
  entryRun r;
  r.out = ReadAllText(*(*p)->Stdout);
  r.err = ReadAllText(*(*p)->Stderr);
  r.exit = (*p)->Wait(bg);
  return r;
}

TEST(SpawnEntry, TheDefaultProfileRunsTheCommandAsGiven) {
  auto r = runEntry({.Program = "sh", .Args = {"-c", "echo $0 ran"}, .Cwd = "/"});
  EXPECT_OK(r.exit);
  // The resolved program is its own first argument: no wrapper, no other name.
  EXPECT_EQ(r.out, pty::LookPath("sh").value_or("?") + " ran\n");
}

TEST(SpawnEntry, TheProgramIsFoundOnTheServersPathNotTheRequests) {
  auto r =
      runEntry({.Program = "bash", .Args = {"-c", "echo \"$PATH\""}, .Cwd = "/", .Env = {"PATH=/nowhere"}});
  EXPECT_OK(r.exit);
  EXPECT_EQ(r.out, "/nowhere\n");
}

TEST(SpawnEntry, EnvironmentEntriesBecomeAMap) {
  auto r =
      runEntry({.Program = "/usr/bin/env", .Cwd = "/", .Env = {"A=1", "=x", "NOEQ", "A=2", "B=", "C=x=y"}});
  EXPECT_OK(r.exit);
  EXPECT_EQ(r.out,
            "A=2\nB=\nC=x=y\nGIT_CONFIG_COUNT=2\nGIT_CONFIG_KEY_0=core.fsmonitor\nGIT_CONFIG_KEY_1=core.hooksPath\n"
            "GIT_CONFIG_VALUE_0=false\nGIT_CONFIG_VALUE_1=/dev/null\nPYTHONSAFEPATH=1\n");
  EXPECT_EQ(EnvironmentMap({"K=1", "K=2"}), (Environment{{"K", "2"}}));
}

TEST(SpawnEntry, OutsideTheSandboxNothingStartsByItselfFromTheEnvironment) {
  const Environment ours = {{"GIT_CONFIG_KEY_0", "core.fsmonitor"},
                            {"GIT_CONFIG_VALUE_0", "false"},
                            {"GIT_CONFIG_KEY_1", "core.hooksPath"},
                            {"GIT_CONFIG_VALUE_1", "/dev/null"},
                            {"GIT_CONFIG_COUNT", "2"},
                            {"PYTHONSAFEPATH", "1"}};
  struct tc {
    std::string name;
    Environment in, want;
  };
  const std::vector<tc> cases = {
      {"nothing set", {}, ours},
      {"start-up files of shells go",
       {{"BASH_ENV", "/w/rc"}, {"ENV", "/w/rc"}, {"bash_env", "/w/rc"}, {"K", "v"}},
       [&] {
         Environment e = ours;
         e["K"] = "v";
         return e;
       }()},
      {"the user's git settings stay before ours",
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "user.name"},
        {"GIT_CONFIG_VALUE_0", "me"},
        {"PYTHONSAFEPATH", ""}},
       {{"GIT_CONFIG_COUNT", "3"},
        {"GIT_CONFIG_KEY_0", "user.name"},
        {"GIT_CONFIG_VALUE_0", "me"},
        {"GIT_CONFIG_KEY_1", "core.fsmonitor"},
        {"GIT_CONFIG_VALUE_1", "false"},
        {"GIT_CONFIG_KEY_2", "core.hooksPath"},
        {"GIT_CONFIG_VALUE_2", "/dev/null"},
        {"PYTHONSAFEPATH", "1"}}},
      // All of them, where one runs a program by a relative path: git reads them as one set.
      {"the user's git settings go together where one runs a relative program",
       {{"GIT_CONFIG_COUNT", "2"},
        {"GIT_CONFIG_KEY_0", "user.name"},
        {"GIT_CONFIG_VALUE_0", "me"},
        {"GIT_CONFIG_KEY_1", "core.pager"},
        {"GIT_CONFIG_VALUE_1", "./tools/pager"},
        {"K", "v"}},
       [&] {
         Environment e = ours;
         e["K"] = "v";
         return e;
       }()},
      {"a count git would refuse is replaced", {{"GIT_CONFIG_COUNT", "many"}}, ours},
      {"so is a negative one", {{"GIT_CONFIG_COUNT", "-1"}}, ours},
  };
  for (const auto& c : cases) EXPECT_EQ(OutsideSandboxEnvironment(c.in), c.want) << c.name;
  // PATH keeps its absolute folders: an empty entry, "." or a relative one is the working folder.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin"},
      {"/usr/bin::/bin:", "/usr/bin:/bin"},
      {".:/usr/bin:bin:./tools", "/usr/bin"},
      // Empty, or of relative entries alone, bash would look in the working folder.
      {"", "/usr/bin:/bin"},
      {".:bin", "/usr/bin:/bin"},
  };
  for (const auto& [in, want] : paths)
    EXPECT_EQ(OutsideSandboxEnvironment({{"PATH", in}})["PATH"], want) << in;
  // So do LD_LIBRARY_PATH and the interpreters' module search paths, read before the system's
  // libraries and the interpreters' own; one of nothing else goes.
  for (const char* name : {"PYTHONPATH", "LD_LIBRARY_PATH", "NODE_PATH", "PERL5LIB", "PERLLIB", "CLASSPATH",
                           "RUBYLIB", "GEM_PATH"}) {
    EXPECT_EQ(OutsideSandboxEnvironment({{name, ":/opt/lib:lib:./src:/srv/lib"}})[name], "/opt/lib:/srv/lib")
        << name;
    EXPECT_FALSE(OutsideSandboxEnvironment({{name, ":lib"}}).contains(name)) << name;
  }
  // The interpreters' options lose the relative modules and folders they name, and keep the rest;
  // a file or folder named alone (Python's start-up file, home, user base and bytecode cache,
  // OpenSSL's settings, modules, engines and includes, zsh's and git's folders, git's settings)
  // goes where it is relative. perl's @INC does not end in ".".
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> loading = {
      {"NODE_OPTIONS", "--require ./hook.js --max-old-space-size=4096 -r /opt/apm.js",
       "--max-old-space-size=4096 -r /opt/apm.js"},
      {"NODE_OPTIONS", "--import tsx", std::nullopt},
      {"PERL5OPT", "-Ilib -Mstrict", "-Mstrict"},
      {"JAVA_TOOL_OPTIONS", "-javaagent:agent.jar -Xmx1g", "-Xmx1g"},
      {"JDK_JAVA_OPTIONS", "-cp lib:/opt/c.jar", "-cp /opt/c.jar"},
      {"_JAVA_OPTIONS", "-Xbootclasspath/a:lib", std::nullopt},
      {"RUBYOPT", "-rbundler/setup -r./x", "-rbundler/setup"},
      {"PYTHONSTARTUP", ".pythonrc", std::nullopt},
      {"PYTHONSTARTUP", "/etc/pythonrc", "/etc/pythonrc"},
      {"GEM_HOME", "vendor", std::nullopt},
      {"PERL_USE_UNSAFE_INC", "1", std::nullopt},
      // The dynamic loader's lists: folders at ";" too; a library by a path with a slash is opened
      // below the working folder unless absolute, one by its bare name is searched for.
      {"LD_LIBRARY_PATH", "/opt/lib;lib", "/opt/lib"},
      {"LD_PRELOAD", "libjemalloc.so.2 ./hook.so:/opt/libtrace.so", "libjemalloc.so.2:/opt/libtrace.so"},
      {"LD_PRELOAD", "lib/hook.so", std::nullopt},
      {"LD_AUDIT", "audit/lib.so:/opt/audit.so", "/opt/audit.so"},
      {"PYTHONHOME", "/opt/py:lib", std::nullopt},
      {"PYTHONHOME", "/opt/py", "/opt/py"},
      {"PYTHONUSERBASE", ".local", std::nullopt},
      {"PYTHONPYCACHEPREFIX", "build/pycache", std::nullopt},
      {"OPENSSL_CONF", "ssl/openssl.cnf", std::nullopt},
      {"OPENSSL_CONF", "/etc/ssl/openssl.cnf", "/etc/ssl/openssl.cnf"},
      {"OPENSSL_MODULES", "ossl-modules", std::nullopt},
      {"OPENSSL_ENGINES", "engines", std::nullopt},
      {"OPENSSL_CONF_INCLUDE", "ssl", std::nullopt},
      {"OPENSSL_CONF_INCLUDE", "/etc/ssl/conf.d", "/etc/ssl/conf.d"},
      // The folders of glibc's charset converters; zsh's start-up files; git's programs (put first
      // on PATH for what git runs), the template of a new repository, its settings files.
      {"GCONV_PATH", "gconv:/opt/gconv", "/opt/gconv"},
      {"GCONV_PATH", ":gconv", std::nullopt},
      {"ZDOTDIR", ".zsh", std::nullopt},
      {"ZDOTDIR", "/etc/zsh", "/etc/zsh"},
      {"GIT_EXEC_PATH", "libexec/git-core", std::nullopt},
      {"GIT_EXEC_PATH", "/opt/git-core", "/opt/git-core"},
      {"GIT_TEMPLATE_DIR", "templates", std::nullopt},
      {"GIT_CONFIG_GLOBAL", ".gitconfig", std::nullopt},
      {"GIT_CONFIG_GLOBAL", "/etc/gitconfig.d/me", "/etc/gitconfig.d/me"},
      {"GIT_CONFIG_SYSTEM", "git/config", std::nullopt},
      // Lua's templates; ";;" is its default path.
      {"LUA_PATH", "./?.lua;/opt/lua/?.lua;;", "/opt/lua/?.lua;;"},
      {"LUA_CPATH", "?.so", std::nullopt},
      // The code perl -d runs first, whole or not at all.
      {"PERL5DB", "BEGIN { require './db.pl' }", std::nullopt},
      {"PERL5DB", "BEGIN { require 'perl5db.pl' }", "BEGIN { require 'perl5db.pl' }"},
      // The commands and programs git runs, and the editors and pager it falls back to: whole or
      // not at all; a program's bare name stays.
      {"GIT_SSH_COMMAND", "ssh -F ./ssh_config", std::nullopt},
      {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes", "ssh -o BatchMode=yes"},
      {"GIT_SSH", "tools/ssh", std::nullopt},
      {"GIT_ASKPASS", "./askpass", std::nullopt},
      {"SSH_ASKPASS", "/usr/lib/ssh/ssh-askpass", "/usr/lib/ssh/ssh-askpass"},
      {"GIT_EDITOR", "./editor", std::nullopt},
      {"GIT_SEQUENCE_EDITOR", "tools/rebase-editor", std::nullopt},
      {"GIT_PAGER", "less -FRX", "less -FRX"},
      {"GIT_PAGER", "./pager", std::nullopt},
      {"GIT_EXTERNAL_DIFF", "../diff", std::nullopt},
      {"GIT_PROXY_COMMAND", "bin/proxy", std::nullopt},
      {"EDITOR", "./myeditor", std::nullopt},
      {"EDITOR", "vim", "vim"},
      {"VISUAL", "emacsclient -t -a ''", "emacsclient -t -a ''"},
      {"PAGER", "sh ./p", std::nullopt},
      {"GIT_CONFIG_PARAMETERS", "'user.name'='me' 'core.pager'='./pager'", std::nullopt},
      {"GIT_CONFIG_PARAMETERS", "'user.name'='me'", "'user.name'='me'"},
      // What less runs on what it shows (git's pager), the keys it reads (which may set that),
      // man's pager, the browsers a program starts, sudo's asker and rsync's remote shell.
      {"LESSOPEN", "|lesspipe %s", "|lesspipe %s"},
      {"LESSOPEN", "||./pre %s", std::nullopt},
      {"LESSCLOSE", "tools/close %s %s", std::nullopt},
      {"LESSKEYIN", "keys/less", std::nullopt},
      {"LESSKEY", "/etc/lesskey", "/etc/lesskey"},
      {"MANPAGER", "less -s", "less -s"},
      {"MANPAGER", "./pager", std::nullopt},
      {"BROWSER", "firefox:chromium", "firefox:chromium"},
      {"BROWSER", "./open:firefox", std::nullopt},
      {"SUDO_ASKPASS", "./askpass", std::nullopt},
      {"RSYNC_RSH", "ssh -F cfg/ssh", std::nullopt},
  };
  for (const auto& [name, in, want] : loading) {
    const Environment got = OutsideSandboxEnvironment({{name, in}});
    EXPECT_EQ(got.contains(name) ? std::optional(got.at(name)) : std::nullopt, want) << name << "=" << in;
  }
  // A command's "~/" is the environment's home: ssh's key there stays, and without a home it goes.
  EXPECT_EQ(OutsideSandboxEnvironment({{"GIT_SSH_COMMAND", "ssh -i ~/.ssh/id_work"}, {"HOME", "/home/u"}})
                .at("GIT_SSH_COMMAND"),
            "ssh -i ~/.ssh/id_work");
  EXPECT_FALSE(
      OutsideSandboxEnvironment({{"GIT_SSH_COMMAND", "ssh -i ~/.ssh/id_work"}}).contains("GIT_SSH_COMMAND"));
}

// What a sandboxed command can leave in a working folder for an approved command to pick up by
// itself: a module Python would import from there, a repository's fsmonitor and hook, a shell
// start-up file named in the environment. Run unconfined, none of it runs.
TEST(SpawnEntry, AnUnconfinedCommandRunsNothingPlantedInItsWorkingFolder) {
  for (const char* tool : {"git", "python3"}) {
    if (!pty::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  testsupport::TempDir tmp;
  const std::string w = tmp.Join("w"), ran = tmp.Join("ran");
  ASSERT_OK(base::fs::MkdirAll(ran));
  auto plant = [&](const std::string& path, const std::string& name) {
    ASSERT_OK(base::fs::WriteFile(path, "#!/bin/sh\ntouch " + ran + "/" + name + "\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  };
  auto init = runEntry({.Program = "git", .Args = {"init", "-q", w}, .Cwd = tmp.path(), .Env = {"HOME=" + tmp.path()}});
  ASSERT_OK(init.exit) << init.err;
  ASSERT_OK(base::fs::WriteFile(w + "/json.py", "open(" + base::json::Quote(ran + "/json") + ", 'w').close()\n"));
  plant(w + "/.git/fsmonitor", "fsmonitor");
  plant(w + "/.git/hooks/pre-commit", "hook");
  plant(w + "/rc", "rc");
  auto config = base::fs::ReadFile(w + "/.git/config");
  ASSERT_OK(config);
  ASSERT_OK(base::fs::WriteFile(w + "/.git/config", *config + "[core]\n\tfsmonitor = " + w + "/.git/fsmonitor\n"));
  const char* path = std::getenv("PATH");
  const SpawnRequest req{
      .Program = "bash",
      .Args = {"-c",
               "python3 -c 'import json' && git status --short >/dev/null 2>&1 && "
               "git -c user.name=u -c user.email=u@localhost commit -q --allow-empty -m x && echo done"},
      .Cwd = w,
      .Env = {"HOME=" + tmp.path(), std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "BASH_ENV=" + w + "/rc",
              "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=user.useConfigOnly", "GIT_CONFIG_VALUE_0=false"}};
  auto names = [&] {
    std::vector<std::string> got;
    for (const auto& e : base::fs::ReadDir(ran).value_or(std::vector<base::fs::FileInfo>{})) got.push_back(e.name);
    std::sort(got.begin(), got.end());
    return got;
  };
  // Started as given, every plant runs: the fixture shows what is at stake.
  auto direct =
      pty::Spawn({.Program = req.Program, .Args = req.Args, .Cwd = w, .Env = EnvironmentMap(req.Env)});
  ASSERT_OK(direct);
  (void)ReadAllText(*(*direct)->Stdout);
  (void)(*direct)->Wait(bg);  // what ran is what counts
  ASSERT_EQ(names(), (std::vector<std::string>{"fsmonitor", "hook", "json", "rc"}));
  for (const auto& name : names()) ASSERT_OK(base::fs::Remove(ran + "/" + name));

  auto r = runEntry(req);
  EXPECT_OK(r.exit) << r.err;
  EXPECT_TRUE(r.out.ends_with("done\n")) << r.out;
  EXPECT_EQ(names(), std::vector<std::string>{}) << "a plant ran";
}

TEST(SpawnEntry, FailuresAreRuntimeUnavailable) {
  struct tc {
    std::string name;
    SpawnRequest req;
    std::string text;
  };
  const std::vector<tc> cases = {
      {"empty program", {.Cwd = "/"}, "sandbox runtime unavailable: missing command executable"},
      // Outside the sandbox a bare name is the system's alone.
      {"unknown program",
       {.Program = "no-such-program-here", .Cwd = "/"},
       R"(sandbox runtime unavailable: exec: "no-such-program-here": executable file not found in the system's program folders)"},
      {"relative directory",
       {.Program = "/bin/true", .Cwd = "work"},
       R"(sandbox runtime unavailable: invalid working directory "work": path must be absolute: "work")"},
      {"an absolute program that does not exist fails only at the start",
       {.Program = "/no/such/program", .Cwd = "/"},
       "sandbox runtime unavailable: fork/exec /no/such/program: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto p = Spawn(bg, c.req);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().Text(), c.text) << c.name;
    EXPECT_TRUE(base::Is(p.error(), ErrSandboxRuntimeUnavailable)) << c.name;
  }
}

class SpawnEntrySeatbelt : public ::testing::Test {
 protected:
  void SetUp() override {
    // A recording stand-in for sandbox-exec: it writes its arguments, one per line, and runs nothing.
    ASSERT_OK(base::fs::WriteFile(
        stub, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\n", 0755));
  }
  testsupport::TempDir tmp;
  std::string stub = tmp.Join("sandbox-exec");
};

TEST_F(SpawnEntrySeatbelt, TheWrapperReceivesTheProfileParametersAndCommand) {
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("w")));
  auto profile = domain::WorkspaceWriteProfile({tmp.Join("w")}, {}, {}, "restricted");
  ASSERT_OK(profile);
  SandboxManager mac{.Platform = "macos", .SandboxExec = stub};
  auto r = runEntry({.Profile = *profile,
                     .Program = "/bin/echo",
                     .Args = {"hi"},
                     .Cwd = tmp.Join("w"),
                     .Env = {"OUT=" + tmp.Join("args")}},
                    mac);
  ASSERT_OK(r.exit);
  auto recorded = base::fs::ReadFile(tmp.Join("args"));
  ASSERT_OK(recorded);
  std::vector<std::string> lines = base::Split(base::TrimSuffix(*recorded, "\n"), "\n");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "-p");
  EXPECT_EQ(lines[1], "(version 1)");
  // A writable root is passed as one, whatever its number (a TMPDIR of its own comes before the
  // workspace).
  auto writableRoot = [&lines](const std::string& path) {
    return std::any_of(lines.begin(), lines.end(), [&path](const std::string& l) {
      const size_t eq = l.find('=');
      return l.starts_with("-DWRITABLE_ROOT_") && eq != std::string::npos &&
             l.substr(0, eq).find("_EXCLUDED_") == std::string::npos && l.substr(eq + 1) == path;
    });
  };
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-DWRITABLE_ROOT_0=/tmp"), lines.end());
  EXPECT_TRUE(writableRoot(tmp.Join("w"))) << *recorded;
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"--", "/bin/echo", "hi"}));
}

TEST_F(SpawnEntrySeatbelt, WithoutTheWrapperNothingRuns) {
  auto profile = domain::WorkspaceWriteProfile({}, {}, {}, "restricted");
  ASSERT_OK(profile);
  SandboxManager mac{.Platform = "macos", .SandboxExec = tmp.Join("missing")};
  auto p = Spawn(bg, {.Profile = *profile, .Program = "/bin/true", .Cwd = "/"}, mac);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "sandbox runtime unavailable: seatbelt sandbox is only available on macOS");
  EXPECT_TRUE(base::Is(p.error(), ErrSandboxRuntimeUnavailable));
  EXPECT_EQ(base::As<contract::SandboxTransformError>(p.error()), nullptr);
}

// The Linux sandbox, enforced by the machine's bwrap.
class LinuxSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    for (auto d : {"w/ro", "w/secret", "outside"}) ASSERT_OK(base::fs::MkdirAll(tmp.Join(d)));
    ASSERT_OK(base::fs::WriteFile(tmp.Join("w/secret/k"), "top secret"));
    ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("w/out").c_str()), 0);
    w = tmp.Join("w");
  }
  // profile: the whole disk readable, w writable with w/ro read-only and w/secret denied.
  domain::PermissionProfile profile(std::string network) const {
    auto on = [](const std::string& path, std::string_view access) {
      return domain::FileSystemEntry{.Path = domain::PathOf(domain::NewHostPathURI(path).value()),
                                     .Access = std::string(access)};
    };
    return {.Enforcement = "managed",
            .FileSystem = {.Kind = "restricted",
                           .Entries = {{.Path = domain::SpecialOf("root"), .Access = "read"},
                                       on(w, "write"),
                                       on(w + "/ro", "read"),
                                       on(w + "/secret", "deny")}},
            .Network = std::move(network)};
  }
  entryRun sandboxed(const std::string& script, std::string network = "restricted") const {
    return runEntry(
        {.Profile = profile(std::move(network)), .Program = "sh", .Args = {"-c", script}, .Cwd = w});
  }

  const testing::BwrapSupport& support = testing::ProbeBwrap();
  testsupport::TempDir tmp;
  std::string w;
};

TEST_F(LinuxSandbox, WritesOnlyWhereTheProfileAllows) {
  auto r = sandboxed("echo ok > new && cat new");
  EXPECT_OK(r.exit) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  struct tc {
    std::string name, script;
  };
  const std::vector<tc> refused = {
      {"outside every root", "echo x > " + tmp.Join("outside/f")},
      {"a read-only subpath", "echo x > ro/f"},
      {"through a link to outside", "echo x > out/f"},
      {"a temporary folder that is no root", "echo x > /tmp/quillo-sandbox-test-$$"},
  };
  for (const auto& c : refused) {
    auto got = sandboxed(c.script);
    EXPECT_TRUE(got.exit) << c.name << " was written: " << got.out;
  }
  EXPECT_FALSE(base::fs::Exists(tmp.Join("outside/f")));
  EXPECT_FALSE(base::fs::Exists(tmp.Join("w/ro/f")));
}

// A read-only folder inside a writable root stays read-only whatever the command tries: with deny
// entries in the profile, without any (then the whole disk is bound read-only and the folder's own
// read-only mount over the writable root is the only guard), and when the profile names the folder
// through a symbolic link or the command reaches it through one.
TEST_F(LinuxSandbox, AReadOnlyFolderInAWritableRootStaysReadOnly) {
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/ro/kept"), "kept"));
  ASSERT_EQ(::symlink(tmp.Join("w/ro").c_str(), tmp.Join("w/to-ro").c_str()), 0);
  auto on = [](const std::string& path, std::string_view access) {
    return domain::FileSystemEntry{.Path = domain::PathOf(domain::NewHostPathURI(path).value()),
                                   .Access = std::string(access)};
  };
  const domain::FileSystemEntry root{.Path = domain::SpecialOf("root"), .Access = "read"};
  struct profileCase {
    std::string name;
    std::vector<domain::FileSystemEntry> entries;
  };
  const std::vector<profileCase> profiles = {
      {"with a deny entry", {root, on(w, "write"), on(w + "/ro", "read"), on(w + "/secret", "deny")}},
      {"without deny entries", {root, on(w, "write"), on(w + "/ro", "read")}},
      {"named through a link", {root, on(w, "write"), on(w + "/to-ro", "read")}},
  };
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"a new file", "echo x > ro/new"},
      {"a new file through a link", "echo x > to-ro/new"},
      {"the kept file rewritten", "echo x > ro/kept"},
      {"the kept file removed", "rm -f ro/kept && test ! -e ro/kept"},
      {"the folder moved away", "mv ro moved"},
      {"a link planted in it", "ln -s /etc ro/etc"},
      {"a folder made in it", "mkdir ro/sub"},
  };
  for (const auto& p : profiles) {
    SCOPED_TRACE(p.name);
    auto run = [&](const std::string& script) {
      return runEntry({.Profile = {.Enforcement = "managed",
                                   .FileSystem = {.Kind = "restricted", .Entries = p.entries},
                                   .Network = "restricted"},
                       .Program = "sh",
                       .Args = {"-c", script},
                       .Cwd = w});
    };
    auto beside = run("echo ok > beside && cat ro/kept");
    EXPECT_OK(beside.exit) << beside.err;
    EXPECT_EQ(beside.out, "kept") << "the folder is still readable";
    for (const auto& [name, script] : attempts) {
      auto got = run(script);
      EXPECT_TRUE(got.exit) << name << " succeeded: " << got.out << got.err;
    }
    EXPECT_EQ(base::fs::ReadFile(tmp.Join("w/ro/kept")).value_or(""), "kept");
    EXPECT_EQ(base::fs::ReadDir(tmp.Join("w/ro")).value_or(std::vector<base::fs::FileInfo>{}).size(), 1u);
    EXPECT_FALSE(base::fs::Exists(tmp.Join("w/moved")));
    EXPECT_TRUE(base::fs::Exists(tmp.Join("w/beside")));
  }
}

// A read-only or hidden path deeper in a writable root cannot be taken away with the plain folders
// above it and made again: each of them is a mount point, which cannot be moved or removed. The
// folders stay writable inside.
TEST_F(LinuxSandbox, TheFoldersAboveAProtectedPathCannotBeMoved) {
  for (auto d : {"w/tools/rt/bin", "w/deep/er/box"}) ASSERT_OK(base::fs::MkdirAll(tmp.Join(d)));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/tools/rt/bin/tool"), "real"));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/deep/er/box/key"), "top secret"));
  domain::PermissionProfile p = profile("restricted");
  p.FileSystem.Entries.push_back(
      {.Path = domain::PathOf(domain::NewHostPathURI(tmp.Join("w/tools/rt")).value()), .Access = "read"});
  p.FileSystem.Entries.push_back(
      {.Path = domain::PathOf(domain::NewHostPathURI(tmp.Join("w/deep/er/box/key")).value()), .Access = "deny"});
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"the folder above the read-only one", "mv tools moved"},
      {"the folder above the read-only one removed", "rm -rf tools; test ! -e tools"},
      {"a folder above the hidden file", "mv deep moved"},
      {"the folder right above the hidden file", "mv deep/er/box deep/er/moved"},
  };
  for (const auto& [name, script] : attempts) {
    auto got = runEntry({.Profile = p, .Program = "sh", .Args = {"-c", script}, .Cwd = w});
    EXPECT_TRUE(got.exit) << name << " succeeded: " << got.out << got.err;
  }
  auto beside = runEntry({.Profile = p, .Program = "sh", .Args = {"-c", "echo x > tools/new && echo x > deep/er/new && cat tools/rt/bin/tool"}, .Cwd = w});
  EXPECT_OK(beside.exit) << beside.err;
  EXPECT_EQ(beside.out, "real");
  EXPECT_EQ(base::fs::ReadFile(tmp.Join("w/tools/rt/bin/tool")).value_or(""), "real");
  EXPECT_EQ(base::fs::ReadFile(tmp.Join("w/deep/er/box/key")).value_or(""), "top secret");
  EXPECT_FALSE(base::fs::Exists(tmp.Join("w/moved")));
}

TEST_F(LinuxSandbox, ADeniedPathIsUnreadable) {
  auto cat = sandboxed("cat secret/k");
  EXPECT_TRUE(cat.exit);
  EXPECT_EQ(cat.out.find("top secret"), std::string::npos);
  auto ls = sandboxed("ls secret");
  EXPECT_TRUE(ls.exit);
  EXPECT_EQ(ls.out.find("k"), std::string::npos);
}

// heldOpen keeps paths open (by their owner on its way out, say) until they are removed and made
// again: a file made where one was just removed may get its inode and, within the same clock tick,
// its time of birth too, which no program but a test does between the command line and the mount.
class heldOpen {
 public:
  heldOpen(const testsupport::TempDir& dir, std::vector<std::string> paths) {
    for (auto& p : paths) {
      paths_.push_back(dir.Join(p));
      fds_.push_back(::open(paths_.back().c_str(), O_PATH | O_CLOEXEC));
    }
  }
  ~heldOpen() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void remove() const {
    for (const auto& p : paths_) (void)base::fs::RemoveAll(p);
  }

 private:
  std::vector<std::string> paths_;
  std::vector<int> fds_;
};

// A hidden path removed after the command line was made and before bwrap mounts over it (a lock
// file whose owner ended) is made by bwrap as its mount point, in the host's tree when a writable
// root holds it: nothing of that stays once the sandbox has ended, and what still exists stays
// hidden and as it was.
TEST_F(LinuxSandbox, AHiddenPathGoneBeforeTheMountLeavesNothingBehind) {
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/held.lock"), "4242\n", 0644));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/gone.lock"), "4343\n", 0644));
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("w/gone-dir")));
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("w/tree/deep")));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/tree/deep/gone.key"), "key", 0600));
  domain::PermissionProfile p = profile("restricted");
  for (auto denied : {"w/held.lock", "w/gone.lock", "w/gone-dir", "w/tree/deep/gone.key"})
    p.FileSystem.Entries.push_back(
        {.Path = domain::PathOf(domain::NewHostPathURI(tmp.Join(denied)).value()), .Access = "deny"});
  // The spawner runs once the command line is made, just before bwrap.
  const heldOpen removed(tmp, {"w/gone.lock", "w/gone-dir", "w/tree/deep", "w/tree/deep/gone.key"});
  Spawner removing = [&](const pty::SpawnRequest& r) {
    removed.remove();
    return pty::Spawn(r);
  };
  auto proc = Spawn(bg,
                    {.Profile = p,
                     .Program = "sh",
                     .Args = {"-c", "cat held.lock; echo \"held $?\"; ls -d gone.lock gone-dir tree/deep"},
                     .Cwd = w},
                    SandboxManager{}, removing);
  ASSERT_OK(proc);
  const std::string out = ReadAllText(*(*proc)->Stdout);
  const std::string err = ReadAllText(*(*proc)->Stderr);
  (void)(*proc)->Wait(bg);
  EXPECT_EQ(out.find("4242"), std::string::npos) << "a hidden file was read";
  EXPECT_NE(out.find("held 1"), std::string::npos) << out << err;
  for (auto gone : {"w/gone.lock", "w/gone-dir", "w/tree/deep"})
    EXPECT_FALSE(base::fs::Exists(tmp.Join(gone))) << gone << " was left behind";
  EXPECT_TRUE(base::fs::Exists(tmp.Join("w/tree")));
  EXPECT_EQ(base::fs::ReadFile(tmp.Join("w/held.lock")).value_or(""), "4242\n");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("w/held.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A hidden path that changed after the command line was made in a way bwrap cannot mount over
// (gone where the sandbox sees its folder read-only, or a file become a folder) neither stops the
// command nor shows what lies there now: the sandbox is made again for it. A program outside that
// makes a hidden path of a writable folder again while the command runs writes into the hidden
// mount point, out of the command's sight.
TEST_F(LinuxSandbox, AHiddenPathThatChangedBeforeTheMountNeitherStopsTheCommandNorShowsIt) {
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/gone.lock"), "4343\n", 0644));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/ro/gone.key"), "key", 0600));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/swap.key"), "key", 0600));
  domain::PermissionProfile p = profile("restricted");
  for (auto denied : {"w/gone.lock", "w/ro/gone.key", "w/swap.key"})
    p.FileSystem.Entries.push_back(
        {.Path = domain::PathOf(domain::NewHostPathURI(tmp.Join(denied)).value()), .Access = "deny"});
  const heldOpen removed(tmp, {"w/gone.lock", "w/ro/gone.key", "w/swap.key"});
  int starts = 0;
  Spawner changing = [&](const pty::SpawnRequest& r) {
    if (starts++ == 0) {
      removed.remove();
      EXPECT_OK(base::fs::MkdirAll(tmp.Join("w/swap.key")));
      EXPECT_OK(base::fs::WriteFile(tmp.Join("w/swap.key/inner"), "swapped secret", 0600));
    }
    return pty::Spawn(r);
  };
  auto proc = Spawn(bg,
                    {.Profile = p,
                     .Program = "sh",
                     .Args = {"-c",
                              "echo ready; read line; cat gone.lock; echo \"lock $?\"; cat swap.key/inner; "
                              "ls -A swap.key; echo \"swap $?\"; touch ran"},
                     .Cwd = w,
                     .OpenStdin = true},
                    SandboxManager{}, changing);
  ASSERT_OK(proc);
  auto& sandbox = **proc;
  ASSERT_TRUE(ReadUntil(*sandbox.Stdout, "ready\n"));
  EXPECT_GE(starts, 2) << "the sandbox was made at the first start";
  // The lock's owner starts again and writes its lock where it was: the mount point bwrap made is
  // the user's to write (not only root's).
  struct stat made {};
  ASSERT_EQ(::stat(tmp.Join("w/gone.lock").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0600, 0600u);
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/gone.lock"), "4444\n", 0644));
  ASSERT_OK(sandbox.Stdin->Write("go\n"));
  const std::string out = ReadAllText(*sandbox.Stdout);
  const std::string err = ReadAllText(*sandbox.Stderr);
  EXPECT_OK(sandbox.Wait(bg)) << out << err;
  EXPECT_EQ(out.find("4444"), std::string::npos) << "the lock made again was read";
  EXPECT_EQ(out.find("swapped secret"), std::string::npos)
      << "the folder in the hidden file's place was read";
  EXPECT_EQ(out.find("inner"), std::string::npos) << "the folder in the hidden file's place was listed";
  EXPECT_NE(out.find("lock 1"), std::string::npos) << out << err;
  EXPECT_TRUE(base::fs::Exists(tmp.Join("w/ran"))) << err;
  EXPECT_FALSE(base::fs::Exists(tmp.Join("w/ro/gone.key")));
  EXPECT_EQ(base::fs::ReadFile(tmp.Join("w/gone.lock")).value_or(""), "4444\n") << "the owner's lock stays";
  EXPECT_EQ(base::fs::ReadFile(tmp.Join("w/swap.key/inner")).value_or(""), "swapped secret");
}

// A program outside that replaces a denied file while a command runs, by renaming a new one over
// it (how the server saves its credential and configuration) or by removing and making it again,
// or that makes a denied file that was not there, shows the command nothing of it where the sandbox sees the file's folder read-only: the folder's
// other entries stay readable and a deeper writable root writable. In a folder the sandbox may
// write, the file keeps its own hiding and the command runs as before.
TEST_F(LinuxSandbox, ADeniedFileReplacedWhileTheCommandRunsStaysHidden) {
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("data/runtime/s1")));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("data/notes"), "plain notes\n", 0644));
  ASSERT_EQ(::symlink("notes", tmp.Join("data/latest").c_str()), 0);
  ASSERT_OK(base::fs::WriteFile(tmp.Join("w/own.key"), "own key\n", 0600));
  const std::string auth = tmp.Join("data/auth.json");
  struct replacement {
    std::string name;
    bool there;  // the file exists when the command starts
    std::function<base::Error()> apply;
  };
  const std::vector<replacement> replacements = {
      {"renamed over", true,
       [&] {
         if (auto err = base::fs::WriteFile(tmp.Join("data/.auth.json.tmp"), "new secret\n", 0600)) return err;
         if (::rename(tmp.Join("data/.auth.json.tmp").c_str(), auth.c_str()) != 0)
           return base::New("rename failed");
         return base::Error{};
       }},
      {"removed and made again", true,
       [&] {
         if (auto err = base::fs::RemoveAll(auth)) return err;
         return base::fs::WriteFile(auth, "new secret\n", 0600);
       }},
      {"made where there was none", false, [&] { return base::fs::WriteFile(auth, "new secret\n", 0600); }},
  };
  auto on = [](const std::string& path, std::string_view access) {
    return domain::FileSystemEntry{.Path = domain::PathOf(domain::NewHostPathURI(path).value()),
                                   .Access = std::string(access)};
  };
  domain::PermissionProfile p = profile("restricted");
  p.FileSystem.Entries.push_back(on(tmp.Join("data/runtime/s1"), "write"));
  p.FileSystem.Entries.push_back(on(auth, "deny"));
  p.FileSystem.Entries.push_back(on(tmp.Join("w/own.key"), "deny"));
  const std::string data = tmp.Join("data");
  for (const auto& r : replacements) {
    SCOPED_TRACE(r.name);
    if (r.there) {
      ASSERT_OK(base::fs::WriteFile(auth, "old secret\n", 0600));
    } else {
      ASSERT_OK(base::fs::RemoveAll(auth));
    }
    (void)base::fs::RemoveAll(tmp.Join("data/runtime/s1/made"));
    auto proc = Spawn(bg,
                      {.Profile = p,
                       .Program = "sh",
                       .Args = {"-c", "echo ready; read line; cat " + auth + "; echo \"auth $?\"; cat " + data +
                                          "/notes " + data + "/latest; echo made > " + data +
                                          "/runtime/s1/made && echo wrote; cat own.key; echo \"key $?\"; "
                                          "echo ok > beside && ls " + data},
                       .Cwd = w,
                       .OpenStdin = true});
    ASSERT_OK(proc);
    auto& sandbox = **proc;
    ASSERT_TRUE(ReadUntil(*sandbox.Stdout, "ready\n"));
    ASSERT_OK(r.apply());
    ASSERT_OK(sandbox.Stdin->Write("go\n"));
    const std::string out = ReadAllText(*sandbox.Stdout);
    const std::string err = ReadAllText(*sandbox.Stderr);
    EXPECT_OK(sandbox.Wait(bg)) << out << err;
    EXPECT_EQ(out.find("new secret"), std::string::npos) << "the replaced file was read";
    EXPECT_EQ(out.find("old secret"), std::string::npos);
    EXPECT_EQ(out.find("own key"), std::string::npos);
    EXPECT_EQ(base::Split(out, "plain notes\n").size(), 3u) << "the folder's other entries stay readable: " << out << err;
    EXPECT_NE(out.find("wrote\n"), std::string::npos) << "the deeper root stays writable: " << err;
    EXPECT_NE(out.find("runtime\n"), std::string::npos) << "the folder is listed as before: " << out;
    EXPECT_EQ(base::fs::ReadFile(tmp.Join("data/runtime/s1/made")).value_or(""), "made\n");
    EXPECT_EQ(base::fs::ReadFile(tmp.Join("w/beside")).value_or(""), "ok\n");
    EXPECT_EQ(base::fs::ReadFile(auth).value_or(""), "new secret\n");
    EXPECT_FALSE(base::fs::Exists(tmp.Join("data/.auth.json.tmp")));
  }
}

TEST_F(LinuxSandbox, TheNetworkIsPrivateUnlessEnabled) {
  if (!support.NoNetwork.empty()) GTEST_SKIP() << support.NoNetwork;
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string connect = "exec bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                              std::to_string(ntohs(addr.sin_port)) + " && echo connected'";
  auto restricted = sandboxed(connect, "restricted");
  EXPECT_TRUE(restricted.exit);
  EXPECT_EQ(restricted.out, "");
  auto enabled = sandboxed(connect, "enabled");
  EXPECT_OK(enabled.exit) << enabled.err;
  EXPECT_EQ(enabled.out, "connected\n");
  ::close(server);
}

// socketListener listens on a Unix socket until it is destroyed; a connect waits in its backlog.
class socketListener {
 public:
  explicit socketListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof a.sun_path) return;
    path.copy(a.sun_path, path.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~socketListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(LinuxSandbox, ASocketInAHiddenFolderCannotBeReachedUnlessItIsAllowed) {
  // w/priv is denied; its own socket stays out of reach, the broker's in it is allowed.
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("w/priv/broker")));
  socketListener own(tmp.Join("w/priv/own.sock")), broker(tmp.Join("w/priv/broker/broker.sock")),
      open(tmp.Join("w/open.sock"));
  ASSERT_TRUE(own.ok() && broker.ok() && open.ok());
  domain::PermissionProfile p = profile("enabled");
  p.FileSystem.Entries.push_back(
      {.Path = domain::PathOf(domain::NewHostPathURI(tmp.Join("w/priv")).value()), .Access = "deny"});
  const std::string script =
      "import socket\n"
      "for name in ['priv/own.sock', 'priv/broker/broker.sock', 'open.sock']:\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    try:\n        s.connect(name)\n        print(name, 'connected')\n"
      "    except OSError:\n        print(name, 'refused')\n";
  auto r = runEntry({.Profile = p,
                     .Program = "python3",
                     .Args = {"-c", script},
                     .Cwd = w,
                     .AllowedUnixSockets = {tmp.Join("w/priv/broker")}});
  EXPECT_OK(r.exit) << r.err;
  EXPECT_EQ(r.out, "priv/own.sock refused\npriv/broker/broker.sock connected\nopen.sock connected\n")
      << r.err;
}

TEST_F(LinuxSandbox, ASignalReachesTheCommandAndEndsNothing) {
  auto p = Spawn(
      bg,
      {.Profile = profile("restricted"),
       .Program = "sh",
       .Args = {"-c",
                "trap 'echo got-int' INT; echo ready; while ! read line; do :; done; echo \"done $line\""},
       .Cwd = w,
       .OpenStdin = true});
  ASSERT_OK(p);
  auto& proc = **p;
  ASSERT_TRUE(ReadUntil(*proc.Stdout, "ready\n"));
  EXPECT_OK(proc.Signal(SIGINT));
  ASSERT_TRUE(ReadUntil(*proc.Stdout, "got-int\n"));
  ASSERT_OK(proc.Stdin->Write("bye\n"));
  EXPECT_EQ(ReadAllText(*proc.Stdout), "done bye\n");
  EXPECT_OK(proc.Wait(bg)) << "the sandbox outlived the signal";
}

// A tool call starts a background command on a thread of its own and returns: the command outlives it.
TEST_F(LinuxSandbox, TheSandboxOutlivesTheThreadThatStartedIt) {
  base::Result<std::unique_ptr<pty::SpawnedProcess>> p = std::unexpected(base::New("not started"));
  std::thread starter([&] {
    p = Spawn(bg, {.Profile = profile("restricted"),
                   .Program = "sh",
                   .Args = {"-c", "echo ready; read line; echo \"done $line\""},
                   .Cwd = w,
                   .OpenStdin = true});
  });
  starter.join();
  ASSERT_OK(p);
  auto& proc = **p;
  ASSERT_TRUE(ReadUntil(*proc.Stdout, "ready\n"));
  ASSERT_OK(proc.Stdin->Write("bye\n"));
  EXPECT_EQ(ReadAllText(*proc.Stdout), "done bye\n");
  EXPECT_OK(proc.Wait(bg)) << "the sandbox ended with the thread that started it";
}

TEST_F(LinuxSandbox, KillLeavesNoProcessOfTheSandbox) {
  auto p = Spawn(bg, {.Profile = profile("restricted"),
                      .Program = "sh",
                      .Args = {"-c", "sleep 100 & echo started; sleep 100"},
                      .Cwd = w});
  ASSERT_OK(p);
  auto& proc = **p;
  ASSERT_TRUE(ReadUntil(*proc.Stdout, "started"));
  std::vector<int> sandbox = pty::testing::Descendants(proc.PID);
  EXPECT_GE(sandbox.size(), 3u) << "bwrap's init, the shell and its sleep";
  EXPECT_OK(proc.Kill());
  EXPECT_TRUE(proc.Wait(bg));
  EXPECT_TRUE(pty::testing::WaitAllEnded(sandbox, testsupport::kWaitBound));
}

TEST_F(LinuxSandbox, NoHelperMeansNoRun) {
  auto p = Spawn(bg, {.Profile = profile("restricted"),
                      .Program = "sh",
                      .Args = {"-c", "touch " + tmp.Join("w/ran")},
                      .Cwd = w,
                      .LinuxSandboxExecutable = tmp.Join("no-bwrap")});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "sandbox runtime unavailable: missing quillo-linux-sandbox executable path");
  EXPECT_FALSE(base::fs::Exists(tmp.Join("w/ran")));
}

// bwrap is pinned: a program named by the setting that anyone but root could have written (here
// the test's own folder, or /tmp above it) is refused, and nothing of the command runs; a bare name
// is bubblewrap in /usr/bin, never one on the PATH.
TEST_F(LinuxSandbox, ASandboxProgramThatIsNotRootsAloneRunsNothing) {
  const std::string stub = tmp.Join("bwrap");
  ASSERT_OK(base::fs::WriteFile(stub, "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n", 0755));
  auto p = Spawn(bg, {.Profile = profile("restricted"),
                      .Program = "sh",
                      .Args = {"-c", "touch " + tmp.Join("w/ran")},
                      .Cwd = w,
                      .LinuxSandboxExecutable = stub});
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Text().starts_with("sandbox runtime unavailable: failed to prepare Linux sandbox: the "
                                           "sandbox program " + stub + " is not trusted: "))
      << p.error().Text();
  EXPECT_TRUE(base::Is(p.error(), ErrSandboxRuntimeUnavailable));
  EXPECT_FALSE(base::fs::Exists(tmp.Join("w/ran")));

  testsupport::ScopedEnv path("PATH", std::optional<std::string>(tmp.path() + ":/usr/bin:/bin"));
  auto named = ResolveLinuxSandboxExecutable("bwrap");
  ASSERT_OK(named);
  EXPECT_EQ(named->Path, "/usr/bin/bwrap") << "a name is never looked up on the PATH";
  auto again = ResolveLinuxSandboxExecutable("bwrap");
  ASSERT_OK(again);
  EXPECT_EQ(again->Fd, named->Fd) << "a setting is opened once";
}

// Each check of the pinned sandbox program is reached, and refuses, by a stand-in that passes every
// check before it: its file, its folders, where it lies (what it reports once started is the
// handshake's table below). The stand-ins lie in a folder outside the temporary folders (the test's
// user's or root's, which with every folder above it no one else may write), and the test's user is
// trusted as root would be, so the table runs as an ordinary user as it does as root. Nothing of
// the command runs.
TEST_F(LinuxSandbox, EachCheckOfTheSandboxProgramIsReachedAndRefuses) {
  testsupport::OutsideDir dir("sandbox-program");
  ASSERT_FALSE(dir.path().empty());
  internal::TrustSandboxProgramOwnerForTest(::geteuid());
  struct trustRoot {
    ~trustRoot() { internal::TrustSandboxProgramOwnerForTest(std::nullopt); }
  } restore;
  const std::string runs = "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n";
  struct row {
    std::string name, folder;
    mode_t folderMode, fileMode;
    bool folderIsRoot;  // the folder is a writable root of the command's profile
    std::string want;
  };
  const std::vector<row> rows = {
      {"its file may be written by others", "file", 0755, 0777, false, " is not trusted: its file "},
      {"its folder may be written by others", "folder", 0777, 0755, false,
       " is not trusted: its folder " + dir.Join("folder") + " others may write it"},
      {"it lies in a folder the sandbox may write", "root", 0755, 0755, true, " it lies where the sandbox may write"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string folder = dir.Join(r.folder), stub = folder + "/bwrap";
    ASSERT_OK(base::fs::MkdirAll(folder));
    ASSERT_OK(base::fs::WriteFile(stub, runs, 0755));
    ASSERT_EQ(::chmod(folder.c_str(), r.folderMode), 0);
    ASSERT_EQ(::chmod(stub.c_str(), r.fileMode), 0);
    domain::PermissionProfile p = profile("restricted");
    if (r.folderIsRoot)
      p.FileSystem.Entries.push_back({.Path = domain::PathOf(domain::NewHostPathURI(folder).value()), .Access = "write"});
    auto spawned = Spawn(bg, {.Profile = p,
                              .Program = "sh",
                              .Args = {"-c", "touch " + tmp.Join("w/ran")},
                              .Cwd = w,
                              .LinuxSandboxExecutable = stub});
    ASSERT_FALSE(spawned.has_value());
    EXPECT_TRUE(spawned.error().Text().starts_with("sandbox runtime unavailable: failed to prepare Linux sandbox: "))
        << spawned.error().Text();
    EXPECT_NE(spawned.error().Text().find(r.want), std::string::npos) << spawned.error().Text();
    (void)::chmod(folder.c_str(), 0755);
  }
  EXPECT_FALSE(base::fs::Exists(tmp.Join("w/ran")));
}

// What a sandbox program reports is checked before the command is let run: a process that is not
// its child, or one in the server's own mount or pid namespace, is no sandbox; each stand-in fails
// one check alone, the ones before it passed (the last, a child of its own in a mount namespace of
// its own, within a user namespace when the test is not root's, but in the server's pid
// namespace). The stand-ins report on the info descriptor as bwrap does and never read the setup
// byte.
TEST(LinuxSandboxHandshake, AReportedProcessThatIsNoSandboxRefusesTheCommand) {
  testsupport::TempDir dir;
  const std::string ran = dir.Join("ran");
  const std::string unshare = ::geteuid() == 0 ? "unshare -m" : "unshare -Urm";
  const struct {
    std::string name, report, want;
  } cases[] = {
      {"a process that is not its child", "echo '{\"child-pid\": 1}' >&3", "which is not its child"},
      {"its own child in the server's namespaces", "sleep 100 3>&- & echo \"{\\\"child-pid\\\": $!}\" >&3",
       "shares the server's mnt namespace"},
      // The child reports itself once it is in its namespaces.
      {"its own child in a mount namespace of its own",
       unshare + " sh -c 'echo \"{\\\"child-pid\\\": $$}\" >&3; exec sleep 100 3>&-' &",
       "shares the server's pid namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stub = dir.Join("stub");
    ASSERT_OK(base::fs::WriteFile(stub, "#!/bin/sh\n" + c.report + "\nexec 3>&-\nsleep 100\n", 0755));
    auto p = SpawnProcess([](const pty::SpawnRequest& r) { return pty::Spawn(r); },
                          {.Command = {stub, "--", "touch", ran},
                           .Cwd = domain::NewPathURI("/", "posix").value(),
                           .Sandbox = std::string(SandboxSeccomp)});
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().Text().starts_with("failed to prepare Linux sandbox: ")) << p.error().Text();
    EXPECT_NE(p.error().Text().find(c.want), std::string::npos) << p.error().Text();
  }
  EXPECT_FALSE(base::fs::Exists(ran));
}

// A start that failed because a bind's source was missing at that instant (replaced meanwhile) is
// started again once the source is there, and the command runs once; one whose source is still
// missing fails with bwrap's reason, started once. The stand-in starts as bwrap does: its child in
// mount and pid namespaces of its own, reported on the info descriptor. Its first start then fails
// at that mount with bwrap's words; a later one waits for the setup byte and runs the command.
TEST(LinuxSandboxHandshake, AStartThatMetABindSourceBeingReplacedIsStartedAgain) {
  testsupport::TempDir dir;
  ASSERT_OK(base::fs::MkdirAll(dir.Join("there")));
  const std::string stub = dir.Join("bwrap"), starts = dir.Join("starts"), ran = dir.Join("ran");
  ASSERT_OK(base::fs::WriteFile(stub, R"(#!/usr/bin/python3
import ctypes, os, select, sys
starts, source = sys.argv[1], sys.argv[3]
n = int(open(starts).read()) if os.path.exists(starts) else 0
open(starts, "w").write(str(n + 1))
command = sys.argv[sys.argv.index("--") + 1:]
uid = os.geteuid()
flags = 0x00020000 | 0x20000000 | (0x10000000 if uid else 0)  # mount, pid (and user) namespaces
if ctypes.CDLL(None, use_errno=True).unshare(flags) != 0:
    sys.exit("bwrap: unshare: " + os.strerror(ctypes.get_errno()))
if uid:
    open("/proc/self/uid_map", "w").write("%d %d 1" % (uid, uid))
child = os.fork()
if child == 0:
    os.close(3)
    if n == 0:  # the mounts fail once the sandbox was checked and let go, before the byte is read
        select.select([4], [], [])
        os._exit(0)
    os.read(4, 1)
    os.execvp(command[0], command)
os.write(3, b'{"child-pid": %d}' % child)
os.close(3)
status = os.waitpid(child, 0)[1]
if n > 0:
    sys.exit(os.waitstatus_to_exitcode(status))
sys.exit("bwrap: Can't find source path %s: No such file or directory" % source)
)",
                                0755));
  const struct {
    std::string name, source;
    bool runs;
    int starts;
  } cases[] = {
      {"a source there again", dir.Join("there"), true, 2},
      {"a source still missing", dir.Join("gone"), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::Remove(starts);
    (void)base::fs::Remove(ran);
    auto p = SpawnProcess([](const pty::SpawnRequest& r) { return pty::Spawn(r); },
                          {.Command = {stub, starts, "--bind", c.source, c.source, "--", "touch", ran},
                           .Cwd = domain::NewPathURI("/", "posix").value(),
                           .Sandbox = std::string(SandboxSeccomp)});
    if (c.runs) {
      ASSERT_OK(p);
      EXPECT_OK((*p)->Wait(bg));
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Text(), "failed to prepare Linux sandbox: bwrap: Can't find source path " +
                                      c.source + ": No such file or directory");
    }
    EXPECT_EQ(base::fs::Exists(ran), c.runs);
    EXPECT_EQ(base::fs::ReadFile(starts).value_or(""), std::to_string(c.starts));
  }
}

TEST(LinuxSandboxHandshake, ASandboxProgramRefusedItsNamespacesSaysWhyAndRunsNothing) {
  // A bwrap where the machine refuses namespaces: it says why and exits before the command.
  testsupport::TempDir dir;
  const std::string stub = dir.Join("bwrap");
  ASSERT_OK(base::fs::WriteFile(stub,
                                "#!/bin/sh\necho 'bwrap: No permissions to create new namespace, likely "
                                "because the kernel does not allow "
                                "non-privileged user namespaces.' >&2\nexit 1\n",
                                0755));
  auto p = SpawnProcess([](const pty::SpawnRequest& r) { return pty::Spawn(r); },
                        {.Command = {stub, "--", "touch", dir.Join("ran")},
                         .Cwd = domain::NewPathURI("/", "posix").value(),
                         .Sandbox = std::string(SandboxSeccomp)});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(),
            "failed to prepare Linux sandbox: bwrap: No permissions to create new namespace, likely because "
            "the kernel does not allow non-privileged user namespaces.");
  EXPECT_FALSE(base::fs::Exists(dir.Join("ran")));
}

}  // namespace
}  // namespace adk::sandbox::manager
