#include "adk/sandbox/domain/loaded_paths.h"

#include <gtest/gtest.h>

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
};

void check(const std::vector<loadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    const Loads got = LoadsThrough(c.kind, c.value);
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

}  // namespace
}  // namespace adk::sandbox::domain
