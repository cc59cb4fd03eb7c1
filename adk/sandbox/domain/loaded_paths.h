// What a program run outside the sandbox (an approved command, a stdio connector, the server's
// workers) loads because a variable of its environment names it: the folders of a module search
// path, the libraries the dynamic loader loads before a program's own, the module an
// interpreter's options make it load first, the file an interactive interpreter reads as it
// starts, the folders Python finds its library, its user's site and its cached bytecode in, the
// settings OpenSSL reads and the folders of the modules and engines it loads and of the files its
// settings include, the folders of glibc's charset converters, the folder of zsh's start-up files,
// git's programs, templates and settings, Lua's module search paths, the code perl's debugger
// runs first and the programs git (and others) run by a command of the user's: ssh, a pager, an
// editor, an external diff, the asker of passwords, and those git's settings name. A relative path
// there is looked up below the working folder, which a confined command may write; an absolute
// one may lie in a writable root. Both the environment those programs get
// (manager::OutsideSandboxEnvironment drops the relative ones) and the server's facts
// (policy::GatherFacts holds the absolute ones read-only) are made from the one reading below.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace adk::sandbox::domain {

// LoadKind is how a variable names what is loaded.
enum class LoadKind {
  SearchPath,   // ":"-separated folders (an archive: a file; a class path's "folder/*": the folder)
  Folder,       // one folder
  File,         // one file
  NodeOptions,  // node's options: --require, --import, --loader, ...
  PerlOptions,  // perl's switches: -I
  JavaOptions,  // the JVM's and the java launcher's options: -javaagent:, -cp, -Xbootclasspath/a:, @file, ...
  RubyOptions,  // ruby's switches: -I, -r
  LibraryPath,  // the dynamic loader's folders, ":"- or ";"-separated
  Preloads,     // the dynamic loader's libraries, " "- or ":"-separated (a bare name is searched for)
  Audits,       // the same, ":"-separated
  PythonHome,   // Python's one folder, or prefix:exec_prefix
  LuaPath,      // ";"-separated templates, "?" a module's name, ";;" Lua's default path
  PerlCode,     // the code perl -d runs first
  Command,      // a command the shell runs: a program and its arguments, quoted as sh quotes them
  Program,      // one program run by its path, as it is (no shell)
  GitSettings,  // git's settings of the command line ("git -c"), quoted as git quotes them
};

struct LoadingVariable {
  std::string_view Name;
  LoadKind Kind;
};

// LoadingVariables are the variables of a program's environment that name what it loads before
// (or beside) what it was asked to run: Python's, Node's, Perl's (two), Java's, Ruby's and its
// gems' module search paths, the dynamic loader's for the libraries every program links and the
// libraries it loads first (preloaded, or auditing in a namespace of their own), the
// interpreters' options, Python's interactive start-up file, its home (its standard library), its
// user base (whose site-packages' .pth files run at every start) and the folder of the bytecode it
// caches and loads instead of a module's source, OpenSSL's settings (which name the providers and
// engines it loads), the folders it loads them from and the one a relative include of its settings
// is read from, glibc's folders of charset converters (which every program converting a charset
// loads), zsh's folder of start-up files, git's folder of the programs it runs (put first on their
// PATH too), its template of every new repository (hooks and settings included) and its settings
// files (which may name programs to run), Lua's module search paths, the code perl -d runs
// before a script, the commands git runs for ssh, a pager, an editor (of a commit's message, of a
// rebase's list) and a diff, and the programs it runs for ssh, a proxy and a password; the editors
// and the pager git falls back to, as many programs do; the settings "git -c" hands to the git
// commands a program runs (which may name programs to run, and the folder of the hooks); and the
// commands less (git's pager) runs on what it shows and the files of keys it reads (which may set
// those commands), man's pager, the browsers a program starts, sudo's asker of passwords and
// rsync's remote shell.
// PATH is apart: what a bare name runs is looked up there. GIT_CONFIG_COUNT's settings are
// apart too, in more variables than one (GitConfigPairsThrough).
inline constexpr std::array<LoadingVariable, 55> LoadingVariables = {{
    {"PYTHONPATH", LoadKind::SearchPath},
    {"NODE_PATH", LoadKind::SearchPath},
    {"PERL5LIB", LoadKind::SearchPath},
    {"PERLLIB", LoadKind::SearchPath},
    {"CLASSPATH", LoadKind::SearchPath},
    {"LD_LIBRARY_PATH", LoadKind::LibraryPath},
    {"RUBYLIB", LoadKind::SearchPath},
    {"GEM_PATH", LoadKind::SearchPath},
    {"GEM_HOME", LoadKind::Folder},
    {"PYTHONSTARTUP", LoadKind::File},
    {"NODE_OPTIONS", LoadKind::NodeOptions},
    {"PERL5OPT", LoadKind::PerlOptions},
    {"JAVA_TOOL_OPTIONS", LoadKind::JavaOptions},
    {"JDK_JAVA_OPTIONS", LoadKind::JavaOptions},
    {"_JAVA_OPTIONS", LoadKind::JavaOptions},
    {"RUBYOPT", LoadKind::RubyOptions},
    {"LD_PRELOAD", LoadKind::Preloads},
    {"LD_AUDIT", LoadKind::Audits},
    {"PYTHONHOME", LoadKind::PythonHome},
    {"PYTHONUSERBASE", LoadKind::Folder},
    {"PYTHONPYCACHEPREFIX", LoadKind::Folder},
    {"OPENSSL_CONF", LoadKind::File},
    {"OPENSSL_MODULES", LoadKind::Folder},
    {"OPENSSL_ENGINES", LoadKind::Folder},
    {"OPENSSL_CONF_INCLUDE", LoadKind::Folder},
    {"GCONV_PATH", LoadKind::SearchPath},
    {"ZDOTDIR", LoadKind::Folder},
    {"GIT_EXEC_PATH", LoadKind::Folder},
    {"GIT_TEMPLATE_DIR", LoadKind::Folder},
    {"GIT_CONFIG_GLOBAL", LoadKind::File},
    {"GIT_CONFIG_SYSTEM", LoadKind::File},
    {"LUA_PATH", LoadKind::LuaPath},
    {"LUA_CPATH", LoadKind::LuaPath},
    {"PERL5DB", LoadKind::PerlCode},
    {"GIT_SSH_COMMAND", LoadKind::Command},
    {"GIT_SSH", LoadKind::Program},
    {"GIT_ASKPASS", LoadKind::Program},
    {"SSH_ASKPASS", LoadKind::Program},
    {"GIT_EDITOR", LoadKind::Command},
    {"GIT_SEQUENCE_EDITOR", LoadKind::Command},
    {"GIT_PAGER", LoadKind::Command},
    {"GIT_EXTERNAL_DIFF", LoadKind::Command},
    {"GIT_PROXY_COMMAND", LoadKind::Program},
    {"EDITOR", LoadKind::Command},
    {"VISUAL", LoadKind::Command},
    {"PAGER", LoadKind::Command},
    {"GIT_CONFIG_PARAMETERS", LoadKind::GitSettings},
    {"LESSOPEN", LoadKind::Command},
    {"LESSCLOSE", LoadKind::Command},
    {"LESSKEYIN", LoadKind::File},
    {"LESSKEY", LoadKind::File},
    {"MANPAGER", LoadKind::Command},
    {"BROWSER", LoadKind::Command},
    {"SUDO_ASKPASS", LoadKind::Program},
    {"RSYNC_RSH", LoadKind::Command},
}};

// LoadingVariableNamed is the entry of LoadingVariables of that name; none for another name.
const LoadingVariable* LoadingVariableNamed(std::string_view name);

// LoadedPath is a file or folder a variable names for a program to load: an absolute path, as
// named (clean).
struct LoadedPath {
  std::string Path;
  bool Folder = false;
  friend bool operator==(const LoadedPath&, const LoadedPath&) = default;
};

// Loads is what a variable's value makes a program load.
struct Loads {
  // Value is the value with every relative path it names for loading left out, the rest of it as
  // it was (its other options, byte for byte); none: nothing is left, and the variable goes.
  std::optional<std::string> Value;
  // Paths are the absolute files and folders it names, in the order named.
  std::vector<LoadedPath> Paths;
  friend bool operator==(const Loads&, const Loads&) = default;
};

// LoadsThrough reads the value of a variable of kind: what is kept of it and what it loads. home,
// where known, is the folder a command's or a git setting's "~/" names (the environment's HOME):
// a path below it is held as an absolute one is; without it such a path goes as a relative one.
Loads LoadsThrough(LoadKind kind, std::string_view value, std::string_view home = {});

// GitConfigPairs are the settings git reads from GIT_CONFIG_COUNT and its GIT_CONFIG_KEY_<n> and
// GIT_CONFIG_VALUE_<n>, read as LoadsThrough reads GIT_CONFIG_PARAMETERS'.
struct GitConfigPairs {
  // Count is GIT_CONFIG_COUNT's number; none where it is unset or not a number of pairs (git
  // refuses to run then).
  std::optional<int64_t> Count;
  // Present is the number of pairs set from 0 on, key and value, up to Count (git refuses to run
  // where one is missing).
  int64_t Present = 0;
  // Relative: one of them names a program or a path by a relative one, and the set goes whole:
  // GIT_CONFIG_COUNT and the pairs below Present.
  bool Relative = false;
  // Paths are the absolute files and folders they name, in the order named.
  std::vector<LoadedPath> Paths;
};

// GitConfigPairsThrough reads the settings of GIT_CONFIG_COUNT of an environment, whose
// variables getenv gives (none: unset), its HOME for "~/".
GitConfigPairs GitConfigPairsThrough(
    const std::function<std::optional<std::string>(std::string_view name)>& getenv);

}  // namespace adk::sandbox::domain
