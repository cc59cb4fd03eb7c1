#include "adk/sandbox/domain/loaded_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace adk::sandbox::domain {
namespace {

// pathsText renders loaded paths compactly: "d /w/lib" for a folder, "f /w/x.js" for a file.
std::vector<std::string> pathsText(const std::vector<LoadedPath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back((p.Folder ? "d " : "f ") + p.Path);
  return out;
}

struct loadCase {
  std::string name;
  LoadKind kind;
  std::string value;
  std::optional<std::string> kept;  // none: the variable goes
  std::vector<std::string> paths;   // as pathsText renders them
  std::string home = "";            // HOME, for a command's or a git setting's "~/"
};

void check(const std::vector<loadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value + (c.home.empty() ? "" : " (HOME=" + c.home + ")"));
    const Loads got = LoadsThrough(c.kind, c.value, c.home);
    EXPECT_EQ(got.Value, c.kept);
    EXPECT_EQ(pathsText(got.Paths), c.paths);
  }
}

using K = LoadKind;

// A search path keeps its absolute entries as written; a relative or empty one names the working
// folder and goes. An archive is a file, a class path's "folder/*" the folder.
TEST(LoadsThrough, ASearchPathKeepsItsAbsoluteFoldersAndArchives) {
  check({
      {"folders",
       K::SearchPath,
       ":/opt/lib:lib:./src:/srv/lib/",
       "/opt/lib:/srv/lib/",
       {"d /opt/lib", "d /srv/lib"}},
      {"relative alone", K::SearchPath, "lib::.", std::nullopt, {}},
      {"archives and a folder of them",
       K::SearchPath,
       "/w/a.jar:/w/B.JAR:/w/py.zip:/w/jars/*:jars/*",
       "/w/a.jar:/w/B.JAR:/w/py.zip:/w/jars/*",
       {"f /w/a.jar", "f /w/B.JAR", "f /w/py.zip", "d /w/jars"}},
      {"a folder", K::Folder, "/w/gems", "/w/gems", {"d /w/gems"}},
      {"a relative folder", K::Folder, "vendor/gems", std::nullopt, {}},
      {"a file", K::File, "/w/startup.py", "/w/startup.py", {"f /w/startup.py"}},
      {"a relative file", K::File, ".pythonrc", std::nullopt, {}},
      {"an empty file", K::File, "", std::nullopt, {}},
      // glibc's charset converters: ":"-separated folders, a relative one tried below the working folder.
      {"converter folders", K::SearchPath, "gconv:/w/gconv:", "/w/gconv", {"d /w/gconv"}},
  });
}

// node loads the modules of --require, --import and the loaders before the program; a relative
// path or a package's name is looked up from the working folder, a data: URL is code that may
// import from there: they go with their option, and the other options stay as written.
TEST(LoadsThrough, NodeOptionsKeepTheModulesNamedByAbsolutePaths) {
  check({
      {"nothing loaded",
       K::NodeOptions,
       "--max-old-space-size=4096  --enable-source-maps",
       "--max-old-space-size=4096  --enable-source-maps",
       {}},
      {"absolute modules in each form",
       K::NodeOptions,
       "-r /w/a.js --require=/w/b --import /w/c.mjs --loader=file:///w/d%20e.mjs --experimental_loader "
       "/w/f.mjs",
       "-r /w/a.js --require=/w/b --import /w/c.mjs --loader=file:///w/d%20e.mjs --experimental_loader "
       "/w/f.mjs",
       {"f /w/a.js", "f /w/b", "f /w/c.mjs", "f /w/d e.mjs", "f /w/f.mjs"}},
      {"relative modules and packages go",
       K::NodeOptions,
       "--inspect -r ./a.js --require=lib/b.js --import tsx --trace-warnings --loader ../l.mjs -r "
       "dotenv/config",
       "--inspect --trace-warnings",
       {}},
      {"node's own and data: URLs",
       K::NodeOptions,
       "--import node:process --import=data:text/javascript,import\"./x.mjs\"",
       "--import node:process",
       {}},
      {"a quoted path with a space",
       K::NodeOptions,
       R"(--require "/w/my mod.js" -r "./x y.js" --no-warnings)",
       R"(--require "/w/my mod.js" --no-warnings)",
       {"f /w/my mod.js"}},
      {"a quoted option",
       K::NodeOptions,
       R"("--require=/w/a \"b\".js")",
       R"("--require=/w/a \"b\".js")",
       {"f /w/a \"b\".js"}},
      {"files read for what node loads",
       K::NodeOptions,
       "--openssl-config=/w/ssl.cnf --experimental-policy policy.json --snapshot-blob /w/snap.blob",
       "--openssl-config=/w/ssl.cnf --snapshot-blob /w/snap.blob",
       {"f /w/ssl.cnf", "f /w/snap.blob"}},
      {"only relative modules", K::NodeOptions, "-r ./a.js", std::nullopt, {}},
      {"a require with no module", K::NodeOptions, "--require", "--require", {}},
      // node refuses a value it cannot read; what looks like a path in it is held all the same.
      {"an open quote",
       K::NodeOptions,
       R"(--require "/w/a.js --import=/w/b.mjs)",
       R"(--require "/w/a.js --import=/w/b.mjs)",
       {"f /w/a.js", "f /w/b.mjs"}},
  });
}

// perl's -I puts a folder before the system's on @INC, where -M, -m and -d find their modules: a
// relative one goes, the module switches stay.
TEST(LoadsThrough, PerlOptionsKeepTheAbsoluteIncludeFolders) {
  check({
      {"include folders",
       K::PerlOptions,
       "-I/w/lib -Ilib -Mstrict Ilib2 I/w/lib2\t-MProbe -w",
       "-I/w/lib -Mstrict I/w/lib2 -MProbe -w",
       {"d /w/lib", "d /w/lib2"}},
      {"modules alone", K::PerlOptions, " -Mstrict  -w ", " -Mstrict  -w ", {}},
      {"lib's folders",
       K::PerlOptions,
       "-Mlib=/w/a,lib -mlib=b Mlib=/w/c",
       "-Mlib=/w/a Mlib=/w/c",
       {"d /w/a", "d /w/c"}},
      {"a relative folder alone", K::PerlOptions, "-I.", std::nullopt, {}},
      {"-I with no folder", K::PerlOptions, "-I lib", "-I lib", {}},
  });
}

// The JVM's and the launcher's options: an agent, the class, module and library paths, the files
// of more options and of archived classes. A relative path goes (a list keeps its absolute
// entries), the other options stay.
TEST(LoadsThrough, JavaOptionsKeepWhatIsLoadedByAbsolutePaths) {
  check({
      {"agents",
       K::JavaOptions,
       "-javaagent:/w/a.jar=x=1 -javaagent:lib/b.jar -agentpath:/w/libp.so -Xmx1g",
       "-javaagent:/w/a.jar=x=1 -agentpath:/w/libp.so -Xmx1g",
       {"f /w/a.jar", "f /w/libp.so"}},
      {"class paths",
       K::JavaOptions,
       "-Xbootclasspath/a:lib:/w/boot -cp classes:/w/c.jar -Dx=1 --class-path=lib -Djava.ext.dirs=ext:/w/ext",
       "-Xbootclasspath/a:/w/boot -cp /w/c.jar -Dx=1 -Djava.ext.dirs=/w/ext",
       {"d /w/boot", "f /w/c.jar", "d /w/ext"}},
      {"a list of relative entries alone goes with its option",
       K::JavaOptions,
       "-classpath lib:. -Xss2m -Djava.library.path=native",
       "-Xss2m",
       {}},
      {"module paths and patches",
       K::JavaOptions,
       "--module-path /w/mods:mods -p mods --patch-module java.base=/w/patch:p --upgrade-module-path=/w/up",
       "--module-path /w/mods --patch-module java.base=/w/patch --upgrade-module-path=/w/up",
       {"d /w/mods", "d /w/patch", "d /w/up"}},
      {"files of options and archives",
       K::JavaOptions,
       "@/w/args @args @@literal -XX:Flags=.hotspotrc -XX:VMOptionsFile=/w/vm "
       "-XX:SharedArchiveFile=/w/a.jsa:b.jsa",
       "@/w/args @@literal -XX:VMOptionsFile=/w/vm -XX:SharedArchiveFile=/w/a.jsa",
       {"f /w/args", "f /w/vm", "f /w/a.jsa"}},
      {"quoted paths, rewritten quoted",
       K::JavaOptions,
       R"(-javaagent:"/w/my agent.jar" -cp '/w/my classes:lib' "-Dname=a b")",
       R"(-javaagent:"/w/my agent.jar" -cp "/w/my classes" "-Dname=a b")",
       {"f /w/my agent.jar", "d /w/my classes"}},
      {"an open quote",
       K::JavaOptions,
       "-javaagent:'/w/a.jar -cp /w/c",
       "-javaagent:'/w/a.jar -cp /w/c",
       {"f /w/a.jar", "f /w/c"}},
  });
}

// ruby's switches, clustered or not: -I's folders and -r's library named by a path (absolute, or
// relative to the working folder or the home) are what it loads from a path; -r's library by its
// name is looked up on $LOAD_PATH, made of the folders held.
TEST(LoadsThrough, RubyOptionsKeepTheAbsoluteFoldersAndLibraries) {
  check({
      {"folders",
       K::RubyOptions,
       "-I/w/lib:lib -Ilib -w -I /w/lib2",
       "-I/w/lib -w -I /w/lib2",
       {"d /w/lib", "d /w/lib2"}},
      {"clustered", K::RubyOptions, "-wIlib -wrjson -Wr./x", "-w -wrjson -W", {}},
      {"libraries",
       K::RubyOptions,
       "-r/w/boot -r /w/x.rb -r./y -r ../z -r~/h -rbundler/setup",
       "-r/w/boot -r /w/x.rb -rbundler/setup",
       {"f /w/boot", "f /w/boot.rb", "f /w/boot.so", "f /w/x.rb"}},
      {"long options stay",
       K::RubyOptions,
       "--disable-gems --enable=frozen-string-literal",
       "--disable-gems --enable=frozen-string-literal",
       {}},
  });
}

// The dynamic loader splits its lists at each separator, with no escape: its folders at ":" and
// ";" (a relative or empty one names the working folder), the libraries it preloads at " " and
// ":", those it audits with at ":". A library's bare name is searched for on the library search
// path and stays; one with a slash is a path, below the working folder unless absolute, and goes
// then, as a path with a token the loader expands does. What is kept keeps its separators.
TEST(LoadsThrough, TheDynamicLoadersListsKeepTheirAbsolutePathsAndBareNames) {
  check({
      {"folders at either separator",
       K::LibraryPath,
       "/opt/lib;lib:/srv/lib;;.",
       "/opt/lib:/srv/lib",
       {"d /opt/lib", "d /srv/lib"}},
      {"absolute folders alone",
       K::LibraryPath,
       "/opt/lib;/srv/lib",
       "/opt/lib;/srv/lib",
       {"d /opt/lib", "d /srv/lib"}},
      {"a folder of a token", K::LibraryPath, "/opt/$LIB:/usr/lib", "/usr/lib", {"d /usr/lib"}},
      {"preloads",
       K::Preloads,
       "libjemalloc.so.2 ./hook.so /w/libtrace.so:lib/x.so:libeatmydata.so",
       "libjemalloc.so.2 /w/libtrace.so:libeatmydata.so",
       {"f /w/libtrace.so"}},
      {"nothing dropped, spacing kept",
       K::Preloads,
       "  /w/a.so::libb.so ",
       "  /w/a.so::libb.so ",
       {"f /w/a.so"}},
      {"a relative preload alone", K::Preloads, "./hook.so", std::nullopt, {}},
      {"paths of tokens", K::Preloads, "$ORIGIN/x.so /w/$LIB/y.so /w/${PLATFORM}/z.so", std::nullopt, {}},
      {"audits at colons only",
       K::Audits,
       "/w/audit.so:sub/audit.so:/w/a b.so",
       "/w/audit.so:/w/a b.so",
       {"f /w/audit.so", "f /w/a b.so"}},
      {"a bare audit", K::Audits, "libaudit.so", "libaudit.so", {}},
  });
}

// PYTHONHOME is Python's one folder, or its prefix and exec_prefix apart at the first ":"; where
// either is relative Python looks below the working folder for its standard library, and the
// variable goes. Its absolute folders are held all the same.
TEST(LoadsThrough, PythonsHomeIsKeptWhereBothItsFoldersAreAbsolute) {
  check({
      {"one folder", K::PythonHome, "/w/py", "/w/py", {"d /w/py"}},
      {"prefix and exec_prefix", K::PythonHome, "/w/py:/w/pyx", "/w/py:/w/pyx", {"d /w/py", "d /w/pyx"}},
      {"the exec_prefix is the rest", K::PythonHome, "/usr:/a:/b", "/usr:/a:/b", {"d /usr", "d /a:/b"}},
      {"a relative exec_prefix", K::PythonHome, "/w/py:lib", std::nullopt, {"d /w/py"}},
      {"an empty exec_prefix", K::PythonHome, "/w/py:", std::nullopt, {"d /w/py"}},
      {"a relative prefix", K::PythonHome, "venv:/w/pyx", std::nullopt, {"d /w/pyx"}},
      {"empty", K::PythonHome, "", std::nullopt, {}},
  });
}

// Lua's templates: each "?" is the module's name, so a template loads from below the folder
// before its first "?", and one of no "?" is the file itself. A relative template goes; ";;",
// Lua's default path, stays where it was.
TEST(LoadsThrough, LuaPathsKeepTheirAbsoluteTemplatesAndTheDefault) {
  check({
      {"templates",
       K::LuaPath,
       "./?.lua;/w/lua/?.lua;/w/lua/?/init.lua;lib/?.lua;/w/mods/lua_?.lua",
       "/w/lua/?.lua;/w/lua/?/init.lua;/w/mods/lua_?.lua",
       {"d /w/lua", "d /w/mods"}},
      {"the default stays", K::LuaPath, "./?.so;;/w/c/?.so", ";;/w/c/?.so", {"d /w/c"}},
      {"a default at the end", K::LuaPath, "/w/?.lua;?.lua;;", "/w/?.lua;;", {"d /w"}},
      {"nothing dropped, spacing kept", K::LuaPath, ";/w/a/?.lua;;", ";/w/a/?.lua;;", {"d /w/a"}},
      {"a template of no name is a file",
       K::LuaPath,
       "/w/boot.lua;/?.lua",
       "/w/boot.lua;/?.lua",
       {"f /w/boot.lua", "d /"}},
      {"relative templates alone", K::LuaPath, "?.lua;./?/init.lua", std::nullopt, {}},
      {"the default alone", K::LuaPath, "?.lua;;", ";;", {}},
  });
}

// PERL5DB is the code perl -d runs first; what its words name from the working folder, the home,
// a folder put on @INC or a path made at run time makes it go whole. A module's name is looked up
// on @INC; an absolute path is held.
TEST(LoadsThrough, PerlsDebuggerCodeGoesWholeWhereItNamesARelativePath) {
  check({
      {"the default",
       K::PerlCode,
       R"(BEGIN { require "perl5db.pl" })",
       R"(BEGIN { require "perl5db.pl" })",
       {}},
      {"a module's name",
       K::PerlCode,
       "BEGIN { require 'Devel/ptkdb.pm' }",
       "BEGIN { require 'Devel/ptkdb.pm' }",
       {}},
      {"an absolute file",
       K::PerlCode,
       R"(BEGIN{require "/w/db.pl"})",
       R"(BEGIN{require "/w/db.pl"})",
       {"f /w/db.pl"}},
      {"from the working folder", K::PerlCode, R"(BEGIN { require "./db.pl" })", std::nullopt, {}},
      {"from above it", K::PerlCode, "BEGIN { do '../db.pl' }", std::nullopt, {}},
      {"a relative file of a folder",
       K::PerlCode,
       R"(BEGIN { open(F, "tools/db"); eval join "", <F> })",
       std::nullopt,
       {}},
      {"a folder put on @INC",
       K::PerlCode,
       R"(BEGIN { push @INC, "tools"; require "db.pl" })",
       std::nullopt,
       {}},
      {"the lib pragma", K::PerlCode, "use lib 'tools'; require 'db.pl'", std::nullopt, {}},
      {"a path made at run time",
       K::PerlCode,
       R"(BEGIN { require "$ENV{HOME}/db.pl" })",
       std::nullopt,
       {"f /db.pl"}},
      {"joined paths",
       K::PerlCode,
       R"(BEGIN { require "/w" . "/db.pl" })",
       std::nullopt,
       {"f /w", "f /db.pl"}},
      {"the home", K::PerlCode, "BEGIN { require '~/db.pl' }", std::nullopt, {}},
  });
}

// A command the shell runs (git's ssh, pager, editor and diff, the editor and pager many programs
// run) is split as sh splits it: a word with a slash names a path, or each part of it between "="
// does. Where a relative path, one made as the command runs or one sh cannot split is among them
// the command goes whole; a program's bare name stays (found on PATH); an absolute path is held.
TEST(LoadsThrough, ACommandGoesWholeWhereAWordNamesARelativePath) {
  check({
      {"bare names", K::Command, "less -R  --quit-if-one-screen", "less -R  --quit-if-one-screen", {}},
      {"empty", K::Command, "", "", {}},
      {"bare arguments", K::Command, "ssh -p 2222 -o BatchMode=yes", "ssh -p 2222 -o BatchMode=yes", {}},
      {"absolute program and files",
       K::Command,
       "/w/bin/ssh -F /w/ssh/../cfg -o UserKnownHostsFile=/w/known",
       "/w/bin/ssh -F /w/ssh/../cfg -o UserKnownHostsFile=/w/known",
       {"f /w/bin/ssh", "f /w/cfg", "f /w/known"}},
      {"a relative program", K::Command, "./tools/pager", std::nullopt, {}},
      {"a relative program of a folder", K::Command, "tools/pager -R", std::nullopt, {}},
      {"a relative argument", K::Command, "ssh -F ../cfg", std::nullopt, {}},
      {"a relative option's value", K::Command, "code --user-data-dir=.config/code --wait", std::nullopt, {}},
      {"a variable set for it", K::Command, "LESSKEYIN=keys/less less", std::nullopt, {}},
      {"the home", K::Command, "vim -u ~/.vimrc", std::nullopt, {}},
      {"after an operator", K::Command, "less;./x", std::nullopt, {}},
      {"quoted, spaces and all",
       K::Command,
       R"("/w/my tools/ed" -c 'set ft=x')",
       R"("/w/my tools/ed" -c 'set ft=x')",
       {"f /w/my tools/ed"}},
      {"quoted relative", K::Command, R"(sh -c './x "$1"')", std::nullopt, {}},
      {"escaped", K::Command, R"(/w/my\ ed)", R"(/w/my\ ed)", {"f /w/my ed"}},
      {"a quote left open", K::Command, "vim -c 'set ft=x", std::nullopt, {}},
      {"a double quote left open", K::Command, "/w/ed \"x", std::nullopt, {}},
      {"a path made as it runs", K::Command, "$HOME/bin/ed", std::nullopt, {}},
      {"a folder made as it runs", K::Command, R"(sh -c "$(pwd)/x")", std::nullopt, {}},
      {"a variable's value", K::Command, "$EDITOR", std::nullopt, {}},
      {"a variable quoted alone stays as written", K::Command, "echo '$x'", "echo '$x'", {}},
      {"a pattern of paths", K::Command, "sh /w/*.sh", std::nullopt, {}},
  });
}

// A command's or a git setting's "~/" names the home, as the shell, ssh, git and editors read it:
// with the home known, a path below it is held as an absolute one is (ssh's key and its control
// socket, an editor's settings, git's hooks and included settings); without it, or for another
// user's home, it goes as a relative one.
TEST(LoadsThrough, APathBelowTheHomeIsHeldWhereTheHomeIsKnown) {
  check({
      {"ssh's key",
       K::Command,
       "ssh -i ~/.ssh/id_work -o IdentitiesOnly=yes",
       "ssh -i ~/.ssh/id_work -o IdentitiesOnly=yes",
       {"f /h/.ssh/id_work"},
       "/h"},
      {"an option's value",
       K::Command,
       "ssh -o ControlPath=~/.ssh/cm-%r@%h:%p",
       "ssh -o ControlPath=~/.ssh/cm-%r@%h:%p",
       {"f /h/.ssh/cm-%r@%h:%p"},
       "/h"},
      {"quoted", K::Command, "vim -u '~/my vimrc'", "vim -u '~/my vimrc'", {"f /h/my vimrc"}, "/h"},
      {"the home unknown", K::Command, "vim -u ~/.vimrc", std::nullopt, {}},
      {"another user's home", K::Command, "vim -u ~other/.vimrc", std::nullopt, {}, "/h"},
      {"the home alone stays a bare word", K::Command, "ls ~", "ls ~", {}, "/h"},
      {"git's hooks",
       K::GitSettings,
       "'core.hooksPath'='~/hooks'",
       "'core.hooksPath'='~/hooks'",
       {"d /h/hooks"},
       "/h"},
      {"an include",
       K::GitSettings,
       "'includeIf.gitdir:/w/.path'='~/extra.cfg'",
       "'includeIf.gitdir:/w/.path'='~/extra.cfg'",
       {"f /h/extra.cfg"},
       "/h"},
      {"a helper's file",
       K::GitSettings,
       "'credential.helper'='store --file=~/.creds'",
       "'credential.helper'='store --file=~/.creds'",
       {"f /h/.creds"},
       "/h"},
      {"a relative home", K::Command, "vim -u ~/.vimrc", std::nullopt, {}, "h"},
  });
}

// A program run by its path, as it is (GIT_SSH, the asker of passwords, git's proxy), is one
// path: a bare name stays, an absolute one is held, spaces and all, another goes.
TEST(LoadsThrough, AProgramByARelativePathGoes) {
  check({
      {"a bare name", K::Program, "ssh", "ssh", {}},
      {"empty", K::Program, "", "", {}},
      {"absolute", K::Program, "/w/my tools/askpass", "/w/my tools/askpass", {"f /w/my tools/askpass"}},
      {"relative", K::Program, "./askpass", std::nullopt, {}},
      {"of a folder", K::Program, "bin/ssh -v", std::nullopt, {}},
  });
}

// GIT_CONFIG_PARAMETERS holds the settings of "git -c" quoted as git quotes them; it goes whole
// where a setting that names a program or a path names it by a relative one, or where it cannot
// be read. Other settings stay, whatever they hold.
TEST(LoadsThrough, GitsCommandLineSettingsGoWholeWhereOneRunsAProgramByARelativePath) {
  check({
      {"data",
       K::GitSettings,
       "'user.name'='A. U. Thor' 'diff.mnemonicPrefix'= 'log.date'=''",
       "'user.name'='A. U. Thor' 'diff.mnemonicPrefix'= 'log.date'=''",
       {}},
      {"empty", K::GitSettings, "", "", {}},
      {"data with a slash",
       K::GitSettings,
       "'init.defaultBranch'='dev/main'",
       "'init.defaultBranch'='dev/main'",
       {}},
      {"a bare program", K::GitSettings, "'core.pager'='less -R'", "'core.pager'='less -R'", {}},
      {"a relative pager", K::GitSettings, "'user.name'='me' 'core.pager'='./tools/pager'", std::nullopt, {}},
      {"the name in any case", K::GitSettings, "'Core.SSHCommand'='ssh -F ./cfg'", std::nullopt, {}},
      {"a subsection", K::GitSettings, "'diff.pdf.textconv'='tools/pdf2txt'", std::nullopt, {}},
      {"a subsection with dots", K::GitSettings, "'filter.a.b.smudge'='./smudge %f'", std::nullopt, {}},
      {"a credential helper's shell", K::GitSettings, "'credential.helper'='!./cred'", std::nullopt, {}},
      {"a helper's file", K::GitSettings, "'credential.helper'='store --file=.creds/x'", std::nullopt, {}},
      {"a program by its path", K::GitSettings, "'gpg.ssh.program'='bin/sign'", std::nullopt, {}},
      {"hooks by a bare name", K::GitSettings, "'core.hooksPath'='hooks'", std::nullopt, {}},
      {"an include", K::GitSettings, "'includeIf.gitdir:/w/.path'='~/extra.cfg'", std::nullopt, {}},
      {"an alias's shell", K::GitSettings, "'alias.t'='!tools/t'", std::nullopt, {}},
      {"an alias's settings", K::GitSettings, "'alias.l'='-c core.pager=./p log'", std::nullopt, {}},
      {"an alias's arguments",
       K::GitSettings,
       "'alias.co'='checkout origin/main'",
       "'alias.co'='checkout origin/main'",
       {}},
      {"a pager by command", K::GitSettings, "'pager.log'='./p'", std::nullopt, {}},
      {"as older git wrote them", K::GitSettings, "'core.editor=./ed' 'x.y'", std::nullopt, {}},
      {"quotes escaped",
       K::GitSettings,
       R"('include.path'='/w/it'\''s'\!'.cfg')",
       R"('include.path'='/w/it'\''s'\!'.cfg')",
       {"f /w/it's!.cfg"}},
      {"absolute programs and folders",
       K::GitSettings,
       "'core.hooksPath'='/w/hooks/' 'include.path'='/w/more.cfg'\t'diff.external'='/w/diff -u'",
       "'core.hooksPath'='/w/hooks/' 'include.path'='/w/more.cfg'\t'diff.external'='/w/diff -u'",
       {"d /w/hooks", "f /w/more.cfg", "f /w/diff"}},
      {"unquoted", K::GitSettings, "core.pager=less", std::nullopt, {}},
      {"a quote left open", K::GitSettings, "'core.pager'='less", std::nullopt, {}},
      {"a stray character", K::GitSettings, "'user.name'='me'x", std::nullopt, {}},
  });
}

// GIT_CONFIG_COUNT's pairs are read as GIT_CONFIG_PARAMETERS' settings are, up to the count or
// the first pair missing.
TEST(GitConfigPairsThrough, OnePairOfARelativeProgramTakesTheSet) {
  struct tc {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<int64_t> count;
    int64_t present;
    bool relative;
    std::vector<std::string> paths;
  };
  const std::vector<tc> cases = {
      {"none", {}, std::nullopt, 0, false, {}},
      {"data and an absolute program",
       {{"GIT_CONFIG_COUNT", "2"},
        {"GIT_CONFIG_KEY_0", "user.name"},
        {"GIT_CONFIG_VALUE_0", "me"},
        {"GIT_CONFIG_KEY_1", "core.pager"},
        {"GIT_CONFIG_VALUE_1", "/w/pager"}},
       2,
       2,
       false,
       {"f /w/pager"}},
      {"a relative program after data",
       {{"GIT_CONFIG_COUNT", " 2 "},
        {"GIT_CONFIG_KEY_0", "core.hooksPath"},
        {"GIT_CONFIG_VALUE_0", "/w/hooks"},
        {"GIT_CONFIG_KEY_1", "diff.external"},
        {"GIT_CONFIG_VALUE_1", "./diff"}},
       2,
       2,
       true,
       {}},
      {"a pair past the count is not git's",
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "user.name"},
        {"GIT_CONFIG_VALUE_0", "me"},
        {"GIT_CONFIG_KEY_1", "diff.external"},
        {"GIT_CONFIG_VALUE_1", "./diff"}},
       1,
       1,
       false,
       {}},
      {"a missing value ends them",
       {{"GIT_CONFIG_COUNT", "3"},
        {"GIT_CONFIG_KEY_0", "core.editor"},
        {"GIT_CONFIG_VALUE_0", "vi"},
        {"GIT_CONFIG_KEY_1", "core.pager"},
        {"GIT_CONFIG_KEY_2", "core.pager"},
        {"GIT_CONFIG_VALUE_2", "./p"}},
       3,
       1,
       false,
       {}},
      {"a count git refuses",
       {{"GIT_CONFIG_COUNT", "many"}, {"GIT_CONFIG_KEY_0", "core.pager"}, {"GIT_CONFIG_VALUE_0", "./p"}},
       std::nullopt,
       0,
       false,
       {}},
      {"a count far past the pairs",
       {{"GIT_CONFIG_COUNT", "2000000000"},
        {"GIT_CONFIG_KEY_0", "core.pager"},
        {"GIT_CONFIG_VALUE_0", "./p"}},
       2000000000,
       1,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GitConfigPairs got =
        GitConfigPairsThrough([&c](std::string_view name) -> std::optional<std::string> {
          auto it = c.env.find(std::string(name));
          return it == c.env.end() ? std::nullopt : std::optional(it->second);
        });
    EXPECT_EQ(got.Count, c.count);
    EXPECT_EQ(got.Present, c.present);
    EXPECT_EQ(got.Relative, c.relative);
    EXPECT_EQ(pathsText(got.Paths), c.paths);
  }
}

}  // namespace
}  // namespace adk::sandbox::domain
