#include "adk/extagent/toolpack/bash/runs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string>

#include "adk/extagent/toolpack/bash/checker/checker.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::bash {

namespace {

using parser::AtomicCommand;

// How deep wrappers and scripts handed to shells may nest (env nice bash -c "sh -c ..."); what lies
// deeper is judged as a command that cannot be known.
constexpr int kMaxRunNesting = 16;

// wrapperSpec describes a program that runs its arguments as a command: which of its options take
// a value, how many operands come before the command, and whether it runs the command as a
// program of its own (past the shell's functions, rm among them).
struct wrapperSpec {
  std::string_view Name;
  std::string_view Valued;                       // short options followed by a value
  std::array<std::string_view, 8> LongValued{};  // long options followed by a value (without "=")
  std::string_view NoRun;                        // short options with which no command runs
  int Operands = 0;                              // operands before the command (timeout's duration)
  bool Assignments = false;                      // NAME=VALUE words may come before the command
  bool Direct = true;
  std::string_view Shell;                        // short options whose value is a script for sh -c
  bool Input = false;                            // the command also takes words from its input
  std::string_view Sub;                          // the subcommand that runs the command (uv run, npm exec)
};

// xargs runs its command as a program too, but asking about every xargs that names a deletion is
// the xargs checker's rule: its command is judged as the shell's own.
constexpr std::array kWrappers = {
    wrapperSpec{.Name = "command", .NoRun = "vV"},
    wrapperSpec{.Name = "builtin", .Direct = false},
    wrapperSpec{.Name = "exec", .Valued = "a"},
    wrapperSpec{.Name = "env", .Valued = "uC", .LongValued = {"unset", "chdir"}, .Assignments = true},
    wrapperSpec{.Name = "nice", .Valued = "n", .LongValued = {"adjustment"}},
    wrapperSpec{.Name = "nohup"},
    wrapperSpec{.Name = "timeout", .Valued = "ks", .LongValued = {"kill-after", "signal"}, .Operands = 1},
    wrapperSpec{.Name = "stdbuf", .Valued = "ioe", .LongValued = {"input", "output", "error"}},
    wrapperSpec{.Name = "setsid"},
    wrapperSpec{.Name = "xargs",
                .Valued = "aEdILnPs",
                .LongValued = {"arg-file", "delimiter", "max-args", "max-procs", "max-chars", "process-slot-var"},
                .Direct = false,
                .Input = true},
    wrapperSpec{.Name = "sudo",
                .Valued = "ugCDhprtTU",
                .LongValued = {"user", "group", "close-from", "chdir", "host", "prompt", "role", "other-user"},
                .Assignments = true},
    wrapperSpec{.Name = "ionice", .Valued = "cnpPu", .LongValued = {"class", "classdata"}, .NoRun = "pPu"},
    wrapperSpec{.Name = "time", .Valued = "fo", .LongValued = {"format", "output"}},
    wrapperSpec{.Name = "flock", .Valued = "wEc", .LongValued = {"timeout", "conflict-exit-code", "command"},
                .Operands = 1, .Shell = "c"},
    wrapperSpec{.Name = "setpriv",
                .LongValued = {"reuid", "regid", "ruid", "rgid", "euid", "egid", "groups", "inh-caps"},
                .Assignments = false},
    wrapperSpec{.Name = "busybox"},
    wrapperSpec{.Name = "pkexec", .LongValued = {"user"}},
    wrapperSpec{.Name = "doas", .Valued = "uC"},
    wrapperSpec{.Name = "chroot", .LongValued = {"userspec", "groups"}, .Operands = 1},
    wrapperSpec{.Name = "chrt", .Operands = 1},
    wrapperSpec{.Name = "taskset", .Operands = 1},
    wrapperSpec{.Name = "fakeroot", .Valued = "is", .LongValued = {"lib", "faked"}},
    wrapperSpec{.Name = "unshare", .Valued = "SGRwl", .LongValued = {"setuid", "setgid", "root", "wd", "propagation"}},
    wrapperSpec{.Name = "strace", .Valued = "abeEIoOpPsSuX", .LongValued = {"output", "user", "attach"}},
    wrapperSpec{.Name = "ltrace", .Valued = "aeEfnoOpsuwxAIDL", .LongValued = {"output", "user"}},
    // setarch ARCH [options] command; its other names are an architecture already.
    wrapperSpec{.Name = "setarch", .Operands = 1},
    wrapperSpec{.Name = "linux32"},
    wrapperSpec{.Name = "linux64"},
    wrapperSpec{.Name = "i386"},
    wrapperSpec{.Name = "x86_64"},
    wrapperSpec{.Name = "prlimit", .Valued = "po", .LongValued = {"pid", "output"}},
    wrapperSpec{.Name = "ssh-agent", .Valued = "aEOPt", .NoRun = "kl"},
    wrapperSpec{.Name = "dbus-run-session", .LongValued = {"config-file", "dbus-daemon"}},
    wrapperSpec{.Name = "valgrind"},
    wrapperSpec{.Name = "runuser", .Valued = "ugGsw", .LongValued = {"user", "group", "supp-group", "shell", "whitelist-environment"},
                .Shell = "c"},
    wrapperSpec{.Name = "sg", .Operands = 1, .Shell = "c"},
    wrapperSpec{.Name = "systemd-run", .Valued = "HMupEs",
                .LongValued = {"host", "machine", "unit", "property", "setenv", "slice", "working-directory", "description"}},
    wrapperSpec{.Name = "firejail"},
    wrapperSpec{.Name = "torsocks", .Valued = "uaPp", .LongValued = {"user", "pass", "address", "port"}},
    wrapperSpec{.Name = "proxychains", .Valued = "f"},
    wrapperSpec{.Name = "proxychains4", .Valued = "f"},
    wrapperSpec{.Name = "eatmydata"},
    wrapperSpec{.Name = "unbuffer"},
    wrapperSpec{.Name = "faketime", .Operands = 1},
    wrapperSpec{.Name = "numactl", .Valued = "NmCipP",
                .LongValued = {"cpunodebind", "membind", "physcpubind", "interleave", "preferred", "localalloc"}},
    wrapperSpec{.Name = "xvfb-run", .Valued = "nsefpl", .LongValued = {"server-num", "server-args", "error-file", "auth-file", "xauth-protocol"}},
    wrapperSpec{.Name = "dbus-launch", .LongValued = {"config-file"}},
    wrapperSpec{.Name = "gosu", .Operands = 1},
    wrapperSpec{.Name = "su-exec", .Operands = 1},
    wrapperSpec{.Name = "setuidgid", .Operands = 1},
    wrapperSpec{.Name = "chpst", .Valued = "ugUebnlLmdopfct"},
    wrapperSpec{.Name = "catchsegv"},
    wrapperSpec{.Name = "cgexec", .Valued = "g"},
    wrapperSpec{.Name = "trickle", .Valued = "dutlwn"},
    wrapperSpec{.Name = "nocache"},
    wrapperSpec{.Name = "caffeinate", .Valued = "tw"},
    wrapperSpec{.Name = "entr"},
    wrapperSpec{.Name = "chronic"},
    wrapperSpec{.Name = "ifne"},
    wrapperSpec{.Name = "tsp", .Valued = "LDWNE"},
    wrapperSpec{.Name = "nq"},
    wrapperSpec{.Name = "npx", .Valued = "p", .LongValued = {"package", "prefix", "cache", "userconfig"}, .Shell = "c"},
    wrapperSpec{.Name = "pnpx"},
    wrapperSpec{.Name = "bunx", .Valued = "p", .LongValued = {"package"}},
    // Programs whose subcommand runs a command: a project's environment (uv run, poetry run, conda
    // run, bundle exec, ...), a package manager's exec, a toolchain's run, perf.
    wrapperSpec{.Name = "uv", .Valued = "pw", .LongValued = {"with", "python", "project", "directory", "package", "group",
                                                            "extra", "env-file"}, .Sub = "run"},
    wrapperSpec{.Name = "poetry", .Sub = "run"},
    wrapperSpec{.Name = "pipenv", .Sub = "run"},
    wrapperSpec{.Name = "pdm", .Sub = "run"},
    wrapperSpec{.Name = "hatch", .Sub = "run"},
    wrapperSpec{.Name = "rye", .Sub = "run"},
    wrapperSpec{.Name = "conda", .Valued = "np", .LongValued = {"name", "prefix", "cwd"}, .Sub = "run"},
    wrapperSpec{.Name = "mamba", .Valued = "np", .LongValued = {"name", "prefix", "cwd"}, .Sub = "run"},
    wrapperSpec{.Name = "micromamba", .Valued = "np", .LongValued = {"name", "prefix", "cwd"}, .Sub = "run"},
    wrapperSpec{.Name = "bundle", .Sub = "exec"},
    wrapperSpec{.Name = "npm", .LongValued = {"package", "workspace", "prefix"}, .Shell = "c", .Sub = "exec"},
    wrapperSpec{.Name = "pnpm", .LongValued = {"filter", "dir"}, .Shell = "c", .Sub = "exec"},
    wrapperSpec{.Name = "pnpm", .Sub = "dlx"},
    wrapperSpec{.Name = "yarn", .Sub = "exec"},
    wrapperSpec{.Name = "yarn", .Sub = "dlx"},
    wrapperSpec{.Name = "bun", .Sub = "x"},
    wrapperSpec{.Name = "rustup", .Operands = 1, .Sub = "run"},
    wrapperSpec{.Name = "direnv", .Operands = 1, .Sub = "exec"},
    wrapperSpec{.Name = "opam", .Sub = "exec"},
    wrapperSpec{.Name = "stack", .Sub = "exec"},
    wrapperSpec{.Name = "cabal", .Sub = "exec"},
    wrapperSpec{.Name = "zellij", .LongValued = {"name", "cwd", "direction", "width", "height", "x", "y"}, .Sub = "run"},
    wrapperSpec{.Name = "perf", .Valued = "eoCGpturIFcmMxT", .Sub = "stat"},
    wrapperSpec{.Name = "perf", .Valued = "eoCGpturIFcmMxT", .Sub = "record"},
    wrapperSpec{.Name = "perf", .Valued = "eoCGpturIFcmMxT", .Sub = "trace"},
};

// wrappersNamed: the rows of kWrappers for a program's name (one, or one per subcommand), found
// in a table made once: every command of a script is looked up.
const std::vector<const wrapperSpec*>& wrappersNamed(std::string_view name) {
  static const auto* byName = [] {
    auto* m = new std::map<std::string_view, std::vector<const wrapperSpec*>, std::less<>>();
    for (const auto& w : kWrappers) (*m)[w.Name].push_back(&w);
    return m;
  }();
  static const std::vector<const wrapperSpec*> none;
  const auto it = byName->find(name);
  return it == byName->end() ? none : it->second;
}

// subcommandAt: the index of c's first argument that is no option (the subcommand), or npos.
size_t subcommandAt(const AtomicCommand& c) {
  for (size_t k = 0; k < c.Args.size(); ++k) {
    if (k < c.ArgDynamic.size() && c.ArgDynamic[k]) return std::string::npos;
    if (!c.Args[k].starts_with("-")) return k;
  }
  return std::string::npos;
}

// interpreterOf: the language whose program a command runs, when a rule reads its text: awk (any
// of its names), perl, python (with a version in the name), ...; None for other commands.
using checker::internal::Language;
Language interpreterOf(std::string_view name) { return checker::internal::LanguageOf(name); }

// Long options of setpriv past the eight the table holds: each takes a value.
constexpr std::array kSetprivValued = {"ambient-caps", "bounding-set", "securebits", "pdeathsig",
                                       "selinux-label", "apparmor-profile", "landlock-access", "landlock-rule"};

// isLongValued: opt (a long option without its dashes and "=value") is, or abbreviates as
// getopt_long takes it, one of the wrapper's long options that take a value.
bool isLongValued(const wrapperSpec& w, std::string_view opt) {
  if (opt.empty()) return false;
  for (std::string_view l : w.LongValued)
    if (!l.empty() && l.starts_with(opt)) return true;
  if (w.Name == "setpriv")
    for (std::string_view l : kSetprivValued)
      if (l.starts_with(opt)) return true;
  return false;
}

// The shells that take a script (-c TEXT, or on their input) in the dialect the parser reads.
constexpr std::array<std::string_view, 11> kShells = {"bash", "sh", "dash", "zsh", "ksh", "rbash", "mksh", "ash", "lksh", "posh", "yash"};
bool isShell(std::string_view n) { return std::find(kShells.begin(), kShells.end(), n) != kShells.end(); }
// Shells of another dialect: what they are handed is not read here.
constexpr std::array<std::string_view, 7> kOtherShells = {"csh", "tcsh", "fish", "nu", "xonsh", "elvish", "rc"};
bool isOtherShell(std::string_view n) { return std::find(kOtherShells.begin(), kOtherShells.end(), n) != kOtherShells.end(); }

std::string_view baseName(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool isAssignmentWord(std::string_view a) {
  const size_t eq = a.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    const char c = a[i];
    const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// scriptText is a script one command hands another, as far as it is known.
struct scriptText {
  std::string Text;
  bool Dynamic = false;
};

// The files a process reads its standard input as.
bool isStandardInputFile(std::string_view f) { return f == "/dev/stdin" || f == "/dev/fd/0" || f == "/proc/self/fd/0"; }
// isDescriptorFile: a file that is one of the process's open descriptors (/dev/fd/3, a here-string
// on descriptor 3), whose content the line gives in ways not read here.
bool isDescriptorFile(std::string_view f) {
  return !isStandardInputFile(f) &&
         (f.starts_with("/dev/fd/") || f.starts_with("/proc/") || f == "/dev/stdout" || f == "/dev/stderr");
}

// resolvePath is a file name as the file system resolves it, as far as the line tells: repeated
// slashes and "." folders gone, "dir/.." taken back, leading "./" dropped ($HOME is "~" already).
std::string resolvePath(std::string_view f) {
  // Most names are as they resolve past a leading "./": no "." or ".." element, no repeated or
  // trailing slash.
  while (f.starts_with("./") && f.size() > 2 && f[2] != '/') f.remove_prefix(2);
  bool plain = !f.empty() && !f.ends_with("/");
  for (size_t i = 0; plain && i < f.size(); ++i) {
    if (f[i] == '/' && i + 1 < f.size() && f[i + 1] == '/') plain = false;
    if (f[i] == '.' && (i == 0 || f[i - 1] == '/')) {
      const size_t e = f.find('/', i);
      const std::string_view part = f.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
      if (part == "." || part == "..") plain = false;
    }
  }
  if (plain) return std::string(f);
  const bool absolute = f.starts_with("/");
  std::vector<std::string_view> parts;
  for (size_t from = 0; from <= f.size();) {
    size_t e = f.find('/', from);
    if (e == std::string_view::npos) e = f.size();
    const std::string_view part = f.substr(from, e - from);
    from = e + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != ".." && parts.back() != "~") {
      parts.pop_back();
      continue;
    }
    if (part == ".." && absolute && parts.empty()) continue;  // /.. is /
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The variables that make a program load or run code, with the programs that read them ("*": any
// program, or any that starts another) and what the value is: a command line run through a shell,
// a file of code, folders code is loaded from, options that may load code, or what the shell
// itself runs. A line that assigns one (name=value, a prefix, export, env NAME=value, read, ...)
// where a program that reads it runs is judged by the value: a command line as a command, a file
// of code or unknown options asked, folders asked when the line writes into them. Naming one in
// text (echo LD_PRELOAD) runs nothing.
enum class codeVar : uint8_t { Command, File, Folders, Options, Shell };
struct codeVariable {
  std::string_view Name;
  codeVar Kind;
  std::array<std::string_view, 6> Readers{};  // base names; "*" for any
  std::string_view Loads;                      // Options: the option texts that load code
};
constexpr std::array kCodeVariables = {
    codeVariable{"BASH_ENV", codeVar::File, {"*"}},
    codeVariable{"ENV", codeVar::File, {"*"}},
    codeVariable{"LD_PRELOAD", codeVar::File, {"*"}},
    codeVariable{"LD_AUDIT", codeVar::File, {"*"}},
    codeVariable{"GCONV_PATH", codeVar::File, {"*"}},
    codeVariable{"LD_LIBRARY_PATH", codeVar::Folders, {"*"}},
    codeVariable{"PATH", codeVar::Folders, {"*"}},
    codeVariable{"PS4", codeVar::Shell, {"*"}},
    codeVariable{"PROMPT_COMMAND", codeVar::Command, {"*"}},
    codeVariable{"BASH_ALIASES", codeVar::Shell, {"*"}},
    codeVariable{"BASH_CMDS", codeVar::Shell, {"*"}},
    codeVariable{"SHELLOPTS", codeVar::Shell, {"*"}},
    codeVariable{"BASHOPTS", codeVar::Shell, {"*"}},
    codeVariable{"SHELL", codeVar::Command, {"*"}},
    codeVariable{"PAGER", codeVar::Command, {"*"}},
    codeVariable{"EDITOR", codeVar::Command, {"*"}},
    codeVariable{"VISUAL", codeVar::Command, {"*"}},
    codeVariable{"BROWSER", codeVar::Command, {"*"}},
    codeVariable{"CC", codeVar::Command, {"*"}},
    codeVariable{"CXX", codeVar::Command, {"*"}},
    codeVariable{"CPP", codeVar::Command, {"*"}},
    codeVariable{"LD", codeVar::Command, {"*"}},
    codeVariable{"AR", codeVar::Command, {"*"}},
    codeVariable{"MANPAGER", codeVar::Command, {"man"}},
    codeVariable{"MANOPT", codeVar::Options, {"man"}, "-P|--pager|-H|--html"},
    codeVariable{"LESSOPEN", codeVar::Command, {"less", "more", "man", "git", "*"}},
    codeVariable{"LESSCLOSE", codeVar::Command, {"less", "more", "man", "git", "*"}},
    codeVariable{"LESS", codeVar::Options, {"less", "man", "git", "*"}, "!|+|--lesskey"},
    codeVariable{"GIT_SSH_COMMAND", codeVar::Command, {"git"}},
    codeVariable{"GIT_SSH", codeVar::Command, {"git"}},
    codeVariable{"GIT_PROXY_COMMAND", codeVar::Command, {"git"}},
    codeVariable{"GIT_EXTERNAL_DIFF", codeVar::Command, {"git"}},
    codeVariable{"GIT_PAGER", codeVar::Command, {"git"}},
    codeVariable{"GIT_EDITOR", codeVar::Command, {"git"}},
    codeVariable{"GIT_SEQUENCE_EDITOR", codeVar::Command, {"git"}},
    codeVariable{"GIT_ASKPASS", codeVar::Command, {"git"}},
    codeVariable{"GIT_EXEC_PATH", codeVar::Folders, {"git"}},
    codeVariable{"GIT_CONFIG_PARAMETERS", codeVar::File, {"git"}},
    codeVariable{"GIT_CONFIG_COUNT", codeVar::File, {"git"}},
    codeVariable{"GIT_CONFIG_GLOBAL", codeVar::File, {"git"}},
    codeVariable{"GIT_CONFIG_SYSTEM", codeVar::File, {"git"}},
    codeVariable{"GIT_CONFIG", codeVar::File, {"git"}},
    codeVariable{"GIT_DIR", codeVar::Folders, {"git"}},
    codeVariable{"SSH_ASKPASS", codeVar::Command, {"ssh", "scp", "sftp", "git", "*"}},
    codeVariable{"SUDO_ASKPASS", codeVar::Command, {"sudo"}},
    codeVariable{"RSYNC_RSH", codeVar::Command, {"rsync"}},
    codeVariable{"RSYNC_CONNECT_PROG", codeVar::Command, {"rsync"}},
    codeVariable{"MAKEFLAGS", codeVar::Options, {"make", "gmake", "*"}, "=|-f|--file|--makefile|--eval|-E"},
    codeVariable{"MFLAGS", codeVar::Options, {"make", "gmake", "*"}, "=|-f|--file|--makefile|--eval|-E"},
    codeVariable{"GNUMAKEFLAGS", codeVar::Options, {"make", "gmake", "*"}, "=|-f|--file|--makefile|--eval|-E"},
    codeVariable{"MAKEFILES", codeVar::File, {"make", "gmake", "*"}},
    codeVariable{"TAR_OPTIONS", codeVar::Options, {"tar"}, "-I|--use-compress|--to-command|--checkpoint-action|--info-script|--new-volume-script|--rsh-command|--rmt-command|-F"},
    codeVariable{"ZIPOPT", codeVar::Options, {"zip"}, "-TT|--unzip-command"},
    codeVariable{"PYTHONPATH", codeVar::Folders, {"*"}},
    codeVariable{"PYTHONHOME", codeVar::Folders, {"*"}},
    codeVariable{"PYTHONUSERBASE", codeVar::Folders, {"*"}},
    codeVariable{"PYTHONSTARTUP", codeVar::File, {"*"}},
    codeVariable{"PERL5LIB", codeVar::Folders, {"*"}},
    codeVariable{"PERLLIB", codeVar::Folders, {"*"}},
    codeVariable{"PERL5OPT", codeVar::Options, {"*"}, "-M|-m|-I|-d"},
    codeVariable{"PERL5DB", codeVar::Command, {"*"}},
    codeVariable{"RUBYLIB", codeVar::Folders, {"*"}},
    codeVariable{"RUBYOPT", codeVar::Options, {"*"}, "-r|-I"},
    codeVariable{"GEM_PATH", codeVar::Folders, {"*"}},
    codeVariable{"GEM_HOME", codeVar::Folders, {"*"}},
    codeVariable{"NODE_OPTIONS", codeVar::Options, {"*"}, "-r|--require|--import|--loader|--experimental-loader|--eval|-e"},
    codeVariable{"NODE_PATH", codeVar::Folders, {"*"}},
    codeVariable{"JAVA_TOOL_OPTIONS", codeVar::Options, {"*"}, "-javaagent|-agentpath|-agentlib|OnError|OnOutOfMemoryError"},
    codeVariable{"_JAVA_OPTIONS", codeVar::Options, {"*"}, "-javaagent|-agentpath|-agentlib|OnError|OnOutOfMemoryError"},
    codeVariable{"JDK_JAVA_OPTIONS", codeVar::Options, {"*"}, "-javaagent|-agentpath|-agentlib|OnError|OnOutOfMemoryError"},
    codeVariable{"CLASSPATH", codeVar::Folders, {"*"}},
    codeVariable{"DOTNET_STARTUP_HOOKS", codeVar::File, {"*"}},
    codeVariable{"RUSTC_WRAPPER", codeVar::Command, {"cargo", "*"}},
    codeVariable{"CARGO_BUILD_RUSTC_WRAPPER", codeVar::Command, {"cargo", "*"}},
    codeVariable{"RUSTC", codeVar::Command, {"cargo", "*"}},
    codeVariable{"npm_config_script_shell", codeVar::Command, {"npm", "npx", "pnpm", "yarn", "*"}},
    codeVariable{"npm_config_node_options", codeVar::Options, {"npm", "npx", "pnpm", "yarn", "*"},
                 "-r|--require|--import|--loader|--eval|-e"},
    codeVariable{"ZDOTDIR", codeVar::Folders, {"zsh"}},
};

const codeVariable* codeVariableOf(std::string_view name) {
  static const auto* byName = [] {
    auto* m = new std::map<std::string_view, const codeVariable*, std::less<>>();
    for (const auto& v : kCodeVariables) (*m)[v.Name] = &v;
    return m;
  }();
  const auto it = byName->find(name);
  return it == byName->end() ? nullptr : it->second;
}

// isIdentifierAt: text holds the name word at at as a whole name.
bool isIdentifierAt(std::string_view text, size_t at, size_t n) {
  auto nameChar = [](char ch) { return ch == '_' || std::isalnum(static_cast<unsigned char>(ch)); };
  return (at == 0 || !nameChar(text[at - 1])) && (at + n >= text.size() || !nameChar(text[at + n]));
}

// definesFunction: the script defines a function or alias named name (name() ..., function name).
bool definesFunction(std::string_view script, std::string_view name) {
  for (size_t at = script.find(name); at != std::string::npos; at = script.find(name, at + 1)) {
    if (!isIdentifierAt(script, at, name.size())) continue;
    size_t after = at + name.size();
    while (after < script.size() && (script[after] == ' ' || script[after] == '\t')) ++after;
    if (after < script.size() && script[after] == '(') return true;
    const std::string_view before = script.substr(0, at);
    const size_t end = before.find_last_not_of(" \t");
    if (end != std::string_view::npos && before.substr(0, end + 1).ends_with("function")) return true;
  }
  return false;
}

// Keys of git's -c whose value is no command: the rest may name one (an alias with "!", a pager,
// an editor, a hook folder, a filter), so git -c with them runs what cannot be known here.
bool isQuietGitKey(std::string_view key) {
  std::string k = base::ToLower(key);
  for (std::string_view prefix : {"user.", "color.", "advice.", "init.", "safe.", "i18n.", "log.", "status.", "push.",
                                  "pull.", "fetch.", "http.", "column.", "branch.", "tag.", "commit.gpgsign",
                                  "core.quotepath", "core.autocrlf", "core.filemode", "core.longpaths", "gc.auto",
                                  "protocol.version", "maintenance."})
    if (k.starts_with(prefix)) return true;
  return false;
}

// The programs that run a text they are given (see runLister::textRuns): how each is read, and
// for those read by their options, the short letters and long options whose value is a command
// line, and the others that take a value.
enum class textHow : uint8_t { Option, Watch, Capsh, Gdb, Sqlite, Sed, Vim, Ssh };
struct textRunner {
  std::string_view Name;
  textHow How = textHow::Option;
  std::string_view Text;
  std::array<std::string_view, 3> LongText{};
  std::string_view Valued;
  std::array<std::string_view, 8> LongValued{};
};
constexpr std::array kTextRunners = {
    textRunner{.Name = "script",
               .Text = "c",
               .LongText = {"command"},
               .Valued = "EIOBTmo",
               .LongValued = {"echo", "log-in", "log-out", "log-io", "log-timing", "logging-format", "output-limit",
                              "timing"}},
    textRunner{.Name = "tar",
               .Text = "I",
               .LongText = {"use-compress-program", "rsh-command", "rmt-command"},
               .Valued = "fCTXbgKLNVH",
               .LongValued = {"file", "directory", "files-from", "exclude-from", "blocking-factor", "listed-incremental",
                              "starting-file", "tape-length"}},
    textRunner{.Name = "zip", .LongText = {"unzip-command"}, .Valued = "bnitx", .LongValued = {"temp-path", "suffixes"}},
    textRunner{.Name = "rsync", .Text = "e", .LongText = {"rsh"}, .Valued = "fBT", .LongValued = {"filter", "temp-dir"}},
    textRunner{.Name = "watch", .How = textHow::Watch},
    textRunner{.Name = "capsh", .How = textHow::Capsh},
    textRunner{.Name = "gdb", .How = textHow::Gdb},
    textRunner{.Name = "sqlite3", .How = textHow::Sqlite},
    textRunner{.Name = "sed", .How = textHow::Sed},
    textRunner{.Name = "gsed", .How = textHow::Sed},
    textRunner{.Name = "vim", .How = textHow::Vim},
    textRunner{.Name = "vi", .How = textHow::Vim},
    textRunner{.Name = "nvim", .How = textHow::Vim},
    textRunner{.Name = "ex", .How = textHow::Vim},
    textRunner{.Name = "view", .How = textHow::Vim},
    textRunner{.Name = "vimdiff", .How = textHow::Vim},
    textRunner{.Name = "gvim", .How = textHow::Vim},
    textRunner{.Name = "ssh", .How = textHow::Ssh},
    textRunner{.Name = "scp", .How = textHow::Ssh},
    textRunner{.Name = "sftp", .How = textHow::Ssh},
};

// How runLister::add reads a program for what it runs besides itself. Every program it reads so
// is a row of the one table readingOf makes (kWrappers, kShells, kOtherShells, kTextRunners,
// kReaders, and the interpreters LanguageOf names), and add dispatches on the row alone: a program
// in no row is read only by scriptArgument.
enum class readBy : uint8_t {
  Wrapper,      // kWrappers: it runs its arguments as a command (a subcommand's, for some)
  Shell,        // kShells: it runs the script it is handed
  Unknown,      // what it runs is not read here: a shell of another dialect, parallel, enable
  Text,         // kTextRunners: it hands a text to sh -c by an option or an operand
  Interpreter,  // LanguageOf: the rules read its program text
  Git,
  Tmux,
  Screen,
  Detached,  // dtach, abduco
  Zellij,
  M4,
  Ed,
  At,
  Make,
  Mapfile,  // its -C callback
  Su,
  Eval,
  Compgen,
  Trap,
  Alias,
  Source,
};
// The programs read by a rule of their own. ByName: the builtin is meant only by its own name, not
// by a path (/usr/bin/eval is no builtin).
struct reader {
  std::string_view Name;
  readBy By;
  bool ByName = false;
};
constexpr std::array kReaders = {
    reader{"parallel", readBy::Unknown},
    reader{"enable", readBy::Unknown},
    reader{"git", readBy::Git},
    reader{"tmux", readBy::Tmux},
    reader{"byobu", readBy::Tmux},
    reader{"screen", readBy::Screen},
    reader{"dtach", readBy::Detached},
    reader{"abduco", readBy::Detached},
    reader{"zellij", readBy::Zellij},
    reader{"m4", readBy::M4},
    reader{"ed", readBy::Ed},
    reader{"at", readBy::At},
    reader{"batch", readBy::At},
    reader{"make", readBy::Make},
    reader{"gmake", readBy::Make},
    reader{"mapfile", readBy::Mapfile, true},
    reader{"readarray", readBy::Mapfile, true},
    reader{"su", readBy::Su},
    reader{"eval", readBy::Eval, true},
    reader{"compgen", readBy::Compgen, true},
    reader{"trap", readBy::Trap, true},
    reader{"alias", readBy::Alias, true},
    reader{"source", readBy::Source, true},
    reader{".", readBy::Source, true},
};

// readingOf: how add reads the command named command (as written, a path or not) for what it
// runs, or nothing for a program only scriptArgument reads. A wrapper whose subcommand runs the
// command (uv run) may be another row too (zellij): its rule is what is read when the
// subcommand is another. Every command of a script is looked up: the table is made once.
std::optional<readBy> readingOf(std::string_view command) {
  static const auto* byName = [] {
    auto* m = new std::unordered_map<std::string_view, reader>();
    for (const auto& w : kWrappers) m->emplace(w.Name, reader{w.Name, readBy::Wrapper});
    // A row of its own takes a wrapper's place; no program is in two other tables.
    auto put = [m](std::string_view name, readBy by, bool byName = false) {
      auto [it, added] = m->emplace(name, reader{name, by, byName});
      if (!added && it->second.By == readBy::Wrapper) it->second = reader{name, by, byName};
    };
    for (std::string_view sh : kShells) put(sh, readBy::Shell);
    for (std::string_view sh : kOtherShells) put(sh, readBy::Unknown);
    for (const auto& r : kTextRunners) put(r.Name, readBy::Text);
    for (const auto& r : kReaders) put(r.Name, r.By, r.ByName);
    return m;
  }();
  const std::string_view name = baseName(command);
  if (const auto it = byName->find(name); it != byName->end()) {
    if (it->second.ByName && name != command) return std::nullopt;
    return it->second.By;
  }
  if (interpreterOf(name) != Language::None) return readBy::Interpreter;
  return std::nullopt;
}

// isPlainProgram: a program known to run none of its arguments as a command, whatever they hold
// (a pattern with "|", a message with "$(", a file named sh): the search for a script argument
// passes it by.
bool isPlainProgram(std::string_view name) {
  static const std::unordered_set<std::string_view> plain{
      "grep",    "egrep",   "fgrep",   "rg",      "ag",      "ack",     "echo",     "printf",   "cat",     "head",
      "tail",    "less",    "more",    "wc",      "sort",    "uniq",    "cut",      "tr",       "paste",   "join",
      "column",  "nl",      "fold",    "fmt",     "tee",     "ls",      "stat",     "file",     "du",      "df",
      "diff",    "cmp",     "comm",    "patch",   "jq",      "yq",      "test",     "[",        "expr",    "seq",
      "basename", "dirname", "realpath", "readlink", "mkdir", "rmdir",  "cp",       "mv",       "ln",      "chmod",
      "chown",   "touch",   "date",    "sleep",   "true",    "false",   "pwd",      "cd",       "which",   "whereis",
      "type",    "id",      "whoami",  "uname",   "hostname", "curl",   "wget",     "pip",      "pip3",    "npm",
      "yarn",    "pnpm",    "cargo",   "go",      "rustc",   "gcc",     "g++",      "cc",       "c++",     "clang",
      "clang++", "cmake",   "ninja",   "ctest",   "meson",   "pytest",  "javac",    "mvn",      "gradle",  "unzip",
      "gzip",    "gunzip",  "bzip2",   "xz",      "zstd",    "base64",  "sha256sum", "sha1sum", "md5sum",  "od",
      "xxd",     "hexdump", "strings", "nm",      "objdump", "readelf", "ldd",      "ps",       "kill",    "pkill",
      "pgrep",   "lsof",    "ss",      "ip",      "ping",    "dig",     "openssl",  "gpg",      "apt",     "apt-get",
      "apt-cache", "dpkg",  "brew",    "conda",   "uv",      "poetry",  "ruff",     "black",    "mypy",    "flake8",
      "pylint",  "isort",   "eslint",  "prettier", "tsc",    "jest",    "tree",     "fd",       "bat",     "rm",
      "unlink",  "export",  "read",    "mapfile", "local",   "declare", "set",      "shopt",    "unset",   "exit",
      "return",  "shift",   "wait",    "cd",      "pushd",   "popd",    "umask",    "ulimit",   "getopts", ":",
      "let",     "hash",    "free",    "nproc",   "uptime",  "lscpu",   "lsblk",    "truncate", "mktemp",  "install",
      "shellcheck", "shfmt", "docker", "podman",  "kubectl", "helm",    "terraform", "gh",      "hub",     "locale",
      "java",    "dotnet",  "man",     "info",    "whatis",  "apropos", "tldr",     "help",     "systemctl",
      "journalctl", "virtualenv", "pipx", "tox",  "nox",     "pyenv",   "nvm",      "asdf",     "mise",    "rbenv",
      "volta",   "update-alternatives", "dpkg-query", "rpm", "snap", "flatpak", "pacman", "dnf",   "yum",     "zypper",
      "apk",     "gem",     "composer"};
  return plain.contains(name);
}

// holdsShellText: text of shell syntax: a substitution, a line break, a list or a pipeline.
bool holdsShellText(std::string_view a) {
  if (a.find("$(") != std::string_view::npos || a.find('`') != std::string_view::npos ||
      a.find('\n') != std::string_view::npos)
    return true;
  for (std::string_view op : {"; ", " && ", " || ", " | "})
    if (a.find(op) != std::string_view::npos) return true;
  return false;
}

// runsWhatItIsGiven: a program that runs, deletes or hands on what it is given, so that a program
// handed its name may be running it: the shells, the wrappers and the programs that run text, the
// interpreters, the deleting and refused commands, and the programs that run others by their
// options (find, git, make, ...).
bool runsWhatItIsGiven(std::string_view name) {
  if (name.empty()) return false;
  // Names that are also words of plain text, or programs no worse than running them alone, are
  // left to the other signs (a word after them that names a program, shell text).
  static const std::set<std::string_view> words{"command", "builtin", "exec", "time",  "script", "watch",  "view",
                                                "ex",      "vi",      "sed",  "tar",   "zip",    "perf",   "sg",
                                                "entr",    "chronic", "ifne", "nq",    "tsp",    "trickle", "nice",
                                                "i386",    "x86_64",  "linux32", "linux64", "setarch", "flock", "screen"};
  if (words.contains(name)) return false;
  if (isShell(name) || isOtherShell(name) || interpreterOf(name) != Language::None) return true;
  for (const auto& w : kWrappers)
    if (w.Sub.empty() && name == w.Name) return true;
  for (const auto& r : kTextRunners)
    if (name == r.Name) return true;
  static const std::set<std::string_view> others{"rm",    "rmdir",  "unlink", "shred",  "trash",  "dd",
                                                 "mkfs",  "wipefs", "su",     "nsenter", "eval",  "xargs",
                                                 "parallel", "tmux", "dtach", "abduco", "zellij", "byobu",
                                                 "m4",    "crontab"};
  return others.contains(name) || name.starts_with("mkfs.");
}

namespace python {

// literal reads a Python string literal at i (prefixes r, b, u; f-strings are not literal text);
// the index past it, or npos.
size_t literal(std::string_view t, size_t i, std::string* out, bool* formatted) {
  size_t j = i;
  bool raw = false, fmt = false;
  while (j < t.size() && std::string_view("rRbBuUfF").find(t[j]) != std::string_view::npos && j - i < 2) {
    raw = raw || t[j] == 'r' || t[j] == 'R';
    fmt = fmt || t[j] == 'f' || t[j] == 'F';
    ++j;
  }
  if (j >= t.size() || (t[j] != '\'' && t[j] != '"')) return std::string_view::npos;
  const char q = t[j];
  const bool triple = t.substr(j, 3) == std::string(3, q);
  j += triple ? 3 : 1;
  std::string text;
  for (; j < t.size(); ++j) {
    if (triple ? t.substr(j, 3) == std::string(3, q) : t[j] == q) {
      if (out) *out = text;
      if (formatted) *formatted = fmt;
      return j + (triple ? 3 : 1);
    }
    if (t[j] == '\\' && j + 1 < t.size() && !raw) {
      const char e = t[++j];
      text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      continue;
    }
    if (!triple && t[j] == '\n') return std::string_view::npos;
    text += t[j];
  }
  return std::string_view::npos;
}

// code is the program with its comments and the text of its string literals blanked out (so
// that names in them are not read as code), literals kept in order beside it.
struct code {
  std::string Text;
};
code strip(std::string_view t) {
  code out;
  out.Text.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '#') {
      while (i < t.size() && t[i] != '\n') out.Text += ' ', ++i;
      continue;
    }
    const bool wordBefore = i > 0 && (std::isalnum(static_cast<unsigned char>(t[i - 1])) || t[i - 1] == '_');
    if (!wordBefore) {
      const size_t e = literal(t, i, nullptr, nullptr);
      if (e != std::string_view::npos) {
        // Keep the quotes' places: a literal stays a literal for the argument reader.
        out.Text.append(t.substr(i, e - i));
        i = e;
        continue;
      }
    }
    out.Text += t[i++];
  }
  return out;
}

bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The callables that start a process, by module: how each takes what it runs.
enum class takes : uint8_t { Shell, ArgvOrProgram, ArgvSecond, Strings, SpawnStrings };
const std::map<std::string, takes, std::less<>>& startersOf(std::string_view module) {
  static const std::map<std::string, takes, std::less<>> subprocess{
      {"run", takes::ArgvOrProgram},   {"call", takes::ArgvOrProgram},  {"check_call", takes::ArgvOrProgram},
      {"check_output", takes::ArgvOrProgram}, {"Popen", takes::ArgvOrProgram}, {"getoutput", takes::Shell},
      {"getstatusoutput", takes::Shell}};
  static const std::map<std::string, takes, std::less<>> os{
      {"system", takes::Shell},         {"popen", takes::Shell},         {"execv", takes::ArgvSecond},
      {"execve", takes::ArgvSecond},    {"execvp", takes::ArgvSecond},   {"execvpe", takes::ArgvSecond},
      {"execl", takes::Strings},        {"execle", takes::Strings},      {"execlp", takes::Strings},
      {"execlpe", takes::Strings},      {"spawnv", takes::ArgvSecond},   {"spawnve", takes::ArgvSecond},
      {"spawnvp", takes::ArgvSecond},   {"spawnvpe", takes::ArgvSecond}, {"spawnl", takes::SpawnStrings},
      {"spawnle", takes::SpawnStrings}, {"spawnlp", takes::SpawnStrings}, {"spawnlpe", takes::SpawnStrings},
      {"posix_spawn", takes::ArgvSecond}, {"posix_spawnp", takes::ArgvSecond}};
  static const std::map<std::string, takes, std::less<>> pty{{"spawn", takes::ArgvOrProgram}};
  static const std::map<std::string, takes, std::less<>> commands{{"getoutput", takes::Shell},
                                                                   {"getstatusoutput", takes::Shell}};
  static const std::map<std::string, takes, std::less<>> asyncio{{"create_subprocess_shell", takes::Shell},
                                                                  {"create_subprocess_exec", takes::Strings}};
  static const std::map<std::string, takes, std::less<>> none;
  if (module == "subprocess") return subprocess;
  if (module == "os" || module == "posix") return os;
  if (module == "pty") return pty;
  if (module == "commands") return commands;
  if (module == "asyncio") return asyncio;
  return none;
}
bool startsProcesses(std::string_view module) { return !startersOf(module).empty(); }

// arguments splits the text of a call's arguments (between its parentheses) at its top-level
// commas.
std::vector<std::string_view> arguments(std::string_view t) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\'' || c == '"') {
      const size_t e = literal(t, i, nullptr, nullptr);
      if (e == std::string_view::npos) return {};
      i = e - 1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(base::TrimSpace(t.substr(from, i - from)));
      from = i + 1;
    }
  }
  const std::string_view last = base::TrimSpace(t.substr(from));
  if (!last.empty()) out.push_back(last);
  return out;
}

// stringOf: the argument is one string literal (no f-string); its text.
std::optional<std::string> stringOf(std::string_view a) {
  std::string text;
  bool formatted = false;
  const size_t e = literal(a, 0, &text, &formatted);
  if (e == std::string_view::npos || e != a.size() || formatted) return std::nullopt;
  return text;
}
// listOf: the argument is a list or tuple of string literals; their texts.
std::optional<std::vector<std::string>> listOf(std::string_view a) {
  if (a.size() < 2 || !((a.front() == '[' && a.back() == ']') || (a.front() == '(' && a.back() == ')'))) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view item : arguments(a.substr(1, a.size() - 2))) {
    auto s = stringOf(item);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// Read reads what a Python program starts: the calls of the callables that start a process,
// reached through their modules under any name the program imports them by (import subprocess as
// sp, from os import system as s), each with what it runs where the call states it in literals.
// A program that reaches them otherwise (a star import, a name held in a variable, __import__,
// importlib, getattr, eval, exec, ctypes) is opaque.
PythonReading Read(std::string_view source) {
  PythonReading out;
  const std::string t = strip(source).Text;
  // Module aliases and imported callables.
  std::map<std::string, std::string, std::less<>> modules;   // alias -> module
  std::map<std::string, std::string, std::less<>> callables;  // name -> module.callable
  auto words = [](std::string_view line) {
    std::vector<std::string> w;
    for (auto part : base::Split(std::string(line), ",")) {
      part = base::TrimSpace(part);
      if (!part.empty()) w.emplace_back(part);
    }
    return w;
  };
  for (std::string_view line : base::Split(t, "\n")) {
    for (std::string_view stmt : base::Split(std::string(line), ";")) {
      stmt = base::TrimSpace(stmt);
      if (stmt.starts_with("import ")) {
        for (const auto& item : words(stmt.substr(7))) {
          const auto f = base::Fields(item);
          if (f.empty()) continue;
          const std::string top = f[0].substr(0, f[0].find('.'));
          modules[f.size() == 3 && f[1] == "as" ? f[2] : top] = f.size() == 3 ? f[0] : top;
        }
      } else if (stmt.starts_with("from ")) {
        const auto f = base::Fields(std::string(stmt));
        if (f.size() < 4 || f[2] != "import") continue;
        const std::string module = f[1];
        std::string rest(stmt.substr(stmt.find(" import ") + 8));
        std::erase(rest, '(');
        std::erase(rest, ')');
        for (const auto& item : words(rest)) {
          const auto g = base::Fields(item);
          if (g.empty()) continue;
          if (g[0] == "*") {
            if (startsProcesses(module)) out.Opaque = true;
            continue;
          }
          const std::string name = g.size() == 3 && g[1] == "as" ? g[2] : g[0];
          if (startsProcesses(g[0])) modules[name] = g[0];  // from os import path; from x import subprocess
          if (startersOf(module).contains(g[0])) callables[name] = module + "." + g[0];
        }
      }
    }
  }
  for (std::string_view marker : {"__import__", "importlib", "getattr", "eval(", "exec(", "compile(", "ctypes", "cffi",
                                  "runpy", "sys.modules", "globals(", "locals(", "vars(", "__builtins__", "code.interact",
                                  "pickle", "marshal"})
    if (t.find(marker) != std::string::npos) out.Opaque = true;
  // Every use of a module alias or an imported callable.
  auto callAt = [&](size_t at, size_t nameEnd, std::string_view module, std::string_view fn) {
    const auto& starters = startersOf(module);
    const auto how = starters.find(fn);
    if (how == starters.end()) return;
    size_t open = nameEnd;
    while (open < t.size() && (t[open] == ' ' || t[open] == '\t')) ++open;
    if (open >= t.size() || t[open] != '(') {
      out.Opaque = true;  // the callable handed on or kept in a name
      return;
    }
    int depth = 0;
    size_t close = open;
    for (; close < t.size(); ++close) {
      if (t[close] == '\'' || t[close] == '"') {
        const size_t e = literal(t, close, nullptr, nullptr);
        if (e == std::string_view::npos) break;
        close = e - 1;
        continue;
      }
      if (t[close] == '(') ++depth;
      if (t[close] == ')' && --depth == 0) break;
    }
    (void)at;
    PythonCall call;
    if (close >= t.size()) {
      call.Dynamic = true;
      out.Calls.push_back(call);
      return;
    }
    auto args = arguments(std::string_view(t).substr(open + 1, close - open - 1));
    std::vector<std::string_view> positional;
    bool shell = false;
    for (auto a : args) {
      const size_t eq = a.find('=');
      if (eq != std::string_view::npos && eq > 0 && std::all_of(a.begin(), a.begin() + ptrdiff_t(eq), nameChar) &&
          (eq + 1 >= a.size() || a[eq + 1] != '=')) {
        const std::string_view key = a.substr(0, eq), value = base::TrimSpace(a.substr(eq + 1));
        if (key == "shell") shell = value != "False" && value != "0";
        if (key == "args") positional.insert(positional.begin(), value);
        if (key == "executable") call.Dynamic = true;  // another program than argv names
        continue;
      }
      if (a.starts_with("*")) call.Dynamic = true;
      positional.push_back(a);
    }
    auto takeStrings = [&](size_t from) {
      for (size_t i = from; i < positional.size(); ++i) {
        auto s = stringOf(positional[i]);
        if (!s) return false;
        call.Argv.push_back(std::move(*s));
      }
      return !call.Argv.empty();
    };
    switch (how->second) {
      case takes::Shell:
        shell = true;
        [[fallthrough]];
      case takes::ArgvOrProgram: {
        if (positional.empty()) {
          call.Dynamic = true;
          break;
        }
        if (auto s = stringOf(positional[0])) {
          if (shell) {
            call.Shell = *s;
          } else {
            call.Argv = {*s};  // a program's name alone
          }
        } else if (auto l = listOf(positional[0]); l && !l->empty()) {
          if (shell) {
            call.Shell = (*l)[0];  // the first item is the command line, the rest its $0, $1, ...
          } else {
            call.Argv = *l;
          }
        } else {
          call.Dynamic = true;
        }
        break;
      }
      case takes::ArgvSecond: {
        const size_t argv = fn.starts_with("spawn") ? 2 : 1;
        auto l = positional.size() > argv ? listOf(positional[argv]) : std::nullopt;
        if (l && !l->empty()) {
          call.Argv = *l;
          if (auto path = stringOf(positional[argv - 1])) call.Argv[0] = *path;  // the program run is the path
          else call.Dynamic = true;
        } else {
          call.Dynamic = true;
        }
        break;
      }
      case takes::Strings:
        if (!takeStrings(0)) call.Dynamic = true;
        if (!call.Dynamic && module != "asyncio" && call.Argv.size() > 1) call.Argv.erase(call.Argv.begin() + 1);  // argv[0]
        break;
      case takes::SpawnStrings:
        if (!takeStrings(1)) call.Dynamic = true;
        if (!call.Dynamic && call.Argv.size() > 1) call.Argv.erase(call.Argv.begin() + 1);
        break;
    }
    if (call.Dynamic) {
      call.Argv.clear();
      call.Shell.reset();
    }
    out.Calls.push_back(std::move(call));
  };
  for (size_t i = 0; i < t.size(); ++i) {
    if (!nameChar(t[i]) || (i > 0 && (nameChar(t[i - 1]) || t[i - 1] == '.'))) continue;
    size_t j = i;
    while (j < t.size() && nameChar(t[j])) ++j;
    const std::string_view name = std::string_view(t).substr(i, j - i);
    if (auto m = modules.find(name); m != modules.end() && j < t.size() && t[j] == '.') {
      size_t k = j + 1;
      while (k < t.size() && nameChar(t[k])) ++k;
      callAt(i, k, m->second, std::string_view(t).substr(j + 1, k - j - 1));
    } else if (auto f = callables.find(name); f != callables.end()) {
      const std::string& full = f->second;
      const size_t dot = full.find('.');
      // The import line itself names it without calling it.
      const size_t stop = t.find_last_of("\n;", i);
      const size_t lineStart = stop == std::string::npos ? 0 : stop + 1;
      const std::string_view line = base::TrimSpace(std::string_view(t).substr(lineStart, i - lineStart));
      if (line.starts_with("from ") || line.starts_with("import ")) {
        i = j;
        continue;
      }
      callAt(i, j, std::string_view(full).substr(0, dot), std::string_view(full).substr(dot + 1));
    }
    i = j;
  }
  return out;
}

}  // namespace python

class runLister {
 public:
  // parseBudget bounds the bytes of the scripts handed to shells that are parsed for one script
  // (an alias used a thousand times is parsed as often): past it they are judged unknown.
  // python, when given, reads inline Python programs first (with ctx); where it cannot answer,
  // python::Read does.
  runLister(size_t parseBudget, PythonReader* python, const base::Context* ctx)
      : parseBudget_(parseBudget), python_(python), ctx_(ctx) {}

  base::Error err;
  std::vector<AtomicCommand> others;

  // Aliases reads the aliases the script defines: where a command's name is one, its text runs
  // (bash expands aliases when told to; one defined later is taken too).
  void Aliases(const std::vector<AtomicCommand>& list) {
    for (const auto& c : list) {
      if (c.Name != "alias") continue;
      for (size_t i = 0; i < c.Args.size(); ++i) {
        const size_t eq = c.Args[i].find('=');
        if (eq != std::string::npos && eq > 0)
          aliases_[c.Args[i].substr(0, eq)] = {c.Args[i].substr(eq + 1), c.ArgDynamic[i]};
      }
    }
  }

  // add lists what c runs besides itself; list is the list c stands in (where its PipedFrom points).
  void add(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    if (err) return;
    if (depth > kMaxRunNesting) {
      others.push_back(unknown(c, base::Sprintf("%q 执行的命令嵌套超出检查的上限，实际执行的命令无法静态确认",
                                                shownName(c))));
      return;
    }
    if (!c.NameDynamic && !aliases_.empty() && c.NameOffset < 0) {
      // A command the line's text does not hold as written (one a wrapper runs, one of a quoted
      // subscript): its alias, if any, is read with its arguments after it. The commands of the
      // line's own text are read with their aliases put in the text (aliasUses).
      auto it = aliases_.find(c.Name);
      // An alias is not expanded again inside its own text.
      if (it != aliases_.end() && std::find(expanding_.begin(), expanding_.end(), c.Name) == expanding_.end()) {
        scriptText text = joined(c, 0);
        text.Text = it->second.Text + (text.Text.empty() ? "" : " " + text.Text);
        text.Dynamic = text.Dynamic || it->second.Dynamic;
        expanding_.push_back(c.Name);
        script(c, text, c.Via, depth, false, true);
        expanding_.pop_back();
        if (err) return;
      }
    }
    if (!c.NameDynamic && c.Name.find('/') == std::string::npos) {
      // hash -p PATH NAME: NAME runs PATH.
      if (auto it = hashed_.find(c.Name); it != hashed_.end()) {
        AtomicCommand in = c;
        in.Name = it->second.Text;
        in.NameDynamic = it->second.Dynamic;
        others.push_back(in);
        return add(in, list, depth + 1);
      }
      // unset -f rm: the shell's rm is gone and rm is the program.
      if ((rmUnset_ || rmMaybeUnset_) && c.Via.empty() && (c.Name == "rm" || c.Name == "rmdir" || c.Name == "unlink")) {
        // unset "$f": the name may be rm's.
        if (rmUnset_) {
          AtomicCommand in = c;
          in.Via = "unset -f";
          others.push_back(in);
        } else {
          others.push_back(unknown(c));
        }
      }
    }
    if (!c.NameDynamic && c.Name.find('/') != std::string::npos) {
      // A program the line writes, then runs: what it wrote, or what cannot be known.
      if (c.NameDirDynamic && writesName(c.Name)) return others.push_back(unknownWritten(c, c.Name));
      if (runWritten(c, c.Name, runHow::Program, Language::None, via(c, true), depth)) return;
    } else if (!c.NameDynamic && !c.Name.empty()) {
      // A program of this name written into a folder, which may be one of PATH's: the run may be
      // one of what was written there (of more such files than a few, what cannot be known).
      std::vector<std::string> folders;
      if (auto it = byName_.find(c.Name); it != byName_.end())
        for (const std::string* path : it->second.Paths)
          if (path->find('/') != std::string::npos && *path != ranByPath_) folders.push_back(*path);
      if (folders.size() > kMaxSameName) return others.push_back(unknownWritten(c, folders.front()));
      for (const auto& path : folders) {
        runWritten(c, path, runHow::Program, Language::None, via(c, true), depth, true);
        if (err) return;
      }
    }
    const std::string_view name = baseName(c.Name);
    // Most commands are none of the programs read below: one look-up passes them by.
    const std::optional<readBy> by = readingOf(c.Name);
    if (!by) return scriptArgument(c, name, list, depth);
    if (wrappers(c, name, list, depth)) return;
    switch (*by) {
      case readBy::Wrapper:
        // Its subcommand is not the one that runs a command (uv sync).
        return scriptArgument(c, name, list, depth);
      case readBy::Shell:
        return shell(c, list, depth);
      case readBy::Unknown:
        // A shell of another dialect, parallel (its commands are made of its input), enable (it
        // may load a builtin from a file): what they run is not read here.
        others.push_back(unknown(c));
        return;
      case readBy::Text:
        if (!textRuns(c, name, list, depth)) scriptArgument(c, name, list, depth);
        return;
      case readBy::Interpreter:
        return interpreter(c, interpreterOf(name), list, depth);
      case readBy::Git:
        return git(c, depth);
      case readBy::Tmux:
        return tmux(c, depth);
      case readBy::Screen:
        return screen(c, list, depth);
      case readBy::Detached:
        return detached(c, list, depth);
      case readBy::Zellij:
        return zellij(c);
      case readBy::M4:
        return m4(c, list, depth);
      case readBy::Ed:
        return ed(c, list, depth);
      case readBy::At:
        return at(c, list, depth);
      case readBy::Make:
        return make(c);
      case readBy::Mapfile:
        return mapfileCallback(c, depth);
      case readBy::Su:
        if (auto text = suScript(c)) script(c, *text, via(c, true), depth);
        return;
      case readBy::Eval:
        return script(c, joined(c, 0), c.Via, depth);
      case readBy::Compgen:
        return compgen(c, depth);
      case readBy::Trap:
        return trap(c, depth);
      case readBy::Alias:
        // An alias's text runs where its name is used (bash expands aliases when told to).
        for (size_t i = 0; i < c.Args.size(); ++i) {
          const size_t eq = c.Args[i].find('=');
          if (eq != std::string::npos && eq > 0)
            script(c, {c.Args[i].substr(eq + 1), c.ArgDynamic[i]}, c.Via, depth, false);
        }
        return;
      case readBy::Source:
        if (c.Args.empty()) return scriptArgument(c, name, list, depth);
        if (c.ArgDynamic[0] || isDescriptorFile(c.Args[0])) {
          // A file made as the script runs (source <(curl ...), . "$f").
          others.push_back(unknown(c));
        } else if (runWritten(c, c.Args[0], runHow::Shell, Language::None, c.Via, depth)) {
          // One the line writes: what it wrote.
        } else if (isStandardInputFile(c.Args[0])) {
          readsInput(c, list, c.Via, depth);
        }
        return;
    }
  }

  // wrappers reads c as the wrapper of kWrappers it is: true when it is one, or its subcommand is
  // the one that runs a command.
  bool wrappers(const AtomicCommand& c, std::string_view name, const std::vector<AtomicCommand>& list,
                int depth) {
    for (const wrapperSpec* wp : wrappersNamed(name)) {
      const wrapperSpec& w = *wp;
      if (w.Sub.empty()) {
        wrapped(c, w, list, depth);
        return true;
      }
      const size_t sub = subcommandAt(c);
      if (sub == std::string::npos || c.Args[sub] != w.Sub) continue;
      // The subcommand's options and command as those of a wrapper of its own.
      AtomicCommand rest = innerCommand(c, sub, c.Via);
      rest.Name = c.Name;
      rest.NameOffset = c.NameOffset;
      wrapped(rest, w, list, depth);
      return true;
    }
    return false;
  }

  // Read is the reading of a whole line before its commands are listed: its aliases, what it
  // writes and changes, what of it cannot be known. owner: the command that hands the line a
  // shell (null for the tool's own line).
  void Read(std::string_view text, const parser::Extraction& ex, const AtomicCommand* owner, int depth = 0) {
    Aliases(ex.Commands);
    Aliases(ex.Nested);
    ScanDeclarations(ex.Declarations);
    Scan(text, ex.Commands);
    Scan(text, ex.Nested);
    Unknowns(ex, owner, depth);
  }

  // aliasUses reads the line text as bash does once its aliases are defined: where a command word
  // is an alias's name, the alias's text stands in the line in its place (so that it may change
  // how the rest of the line parses), and the line so made is read as a whole. An alias is not put
  // in again inside its own text.
  void aliasUses(const AtomicCommand& owner, std::string_view text, const parser::Extraction& ex,
                 const std::string& viaText, int depth) {
    if (aliases_.empty()) return;
    std::vector<const AtomicCommand*> uses;
    for (const auto* list : {&ex.Commands, &ex.Nested})
      for (const auto& c : *list)
        if (!c.NameDynamic && c.NameOffset >= 0 && size_t(c.NameOffset + c.NameLength) <= text.size() &&
            aliases_.contains(c.Name) &&
            std::find(expanding_.begin(), expanding_.end(), c.Name) == expanding_.end())
          uses.push_back(&c);
    if (uses.empty()) return;
    std::sort(uses.begin(), uses.end(), [](const auto* a, const auto* b) { return a->NameOffset > b->NameOffset; });
    std::string expanded(text);
    bool dynamic = false;
    const size_t depthBefore = expanding_.size();
    int64_t last = -1;
    for (const auto* u : uses) {
      if (u->NameOffset == last) continue;
      last = u->NameOffset;
      const auto& alias = aliases_.find(u->Name)->second;
      expanded.replace(size_t(u->NameOffset), size_t(u->NameLength), alias.Text);
      dynamic = dynamic || alias.Dynamic;
      if (std::find(expanding_.begin() + ptrdiff_t(depthBefore), expanding_.end(), u->Name) == expanding_.end())
        expanding_.push_back(u->Name);
    }
    AtomicCommand at = owner;
    at.Position = uses.back()->Position;
    if (owner.Name.empty() && owner.Args.empty()) at.Name = uses.back()->Name;
    script(at, {std::move(expanded), dynamic}, viaText, depth + 1, false, true);
    expanding_.resize(depthBefore);
  }

  // Scan reads what the script changes for the whole of it: the files it writes, the names hash -p
  // points elsewhere, an unset rm function, echo, printf or cat made functions or aliases, and the
  // variables that carry code.
  void Scan(std::string_view scriptText, const std::vector<AtomicCommand>& list) {
    for (std::string_view n : {"echo", "printf", "cat"})
      if (definesFunction(scriptText, n) || aliases_.contains(n)) shadowedOutput_ = true;
    for (const auto& c : list) {
      if (baseName(c.Name) == "git") {
        for (size_t k = 0; k < c.Args.size(); ++k)
          if (c.Args[k] == "config" && !c.ArgDynamic[k]) gitConfig(c, k + 1, 0, true);
      }
      writers(c, list);
      if (c.Name == "hash") {
        for (size_t i = 0; i + 2 < c.Args.size(); ++i) {
          if (c.Args[i] != "-p") continue;
          for (size_t j = i + 2; j < c.Args.size(); ++j) {
            if (c.ArgDynamic[j]) hashUnknown_ = true;
            hashed_[c.Args[j]] = {c.Args[i + 1], c.ArgDynamic[i + 1]};
          }
          break;
        }
      }
      if (c.Name == "unset") {
        bool variables = false;
        for (size_t i = 0; i < c.Args.size(); ++i) {
          const std::string& a = c.Args[i];
          if (a.starts_with("-")) {
            variables = a.find('v') != std::string::npos;
            continue;
          }
          if (variables) continue;
          if (c.ArgDynamic[i]) rmMaybeUnset_ = true;
          if (a == "rm" || a == "rmdir" || a == "unlink") rmUnset_ = true;
        }
      }
    }
  }

  // ScanDeclarations reads what the declaration clauses change of the shell's rm: taking the export
  // attribute off a function (export -n -f, declare +x -f) is a redefinition, as unset -f is:
  // the shells the script starts run the program rm.
  void ScanDeclarations(const std::vector<AtomicCommand>& decls) {
    for (const auto& d : decls) {
      bool functions = false, unexport = false;
      for (size_t i = 0; i < d.Args.size(); ++i) {
        const std::string& a = d.Args[i];
        if (d.ArgDynamic[i]) continue;
        if (a.size() > 1 && a[0] == '-') {
          functions = functions || a.find('f') != std::string::npos;
          unexport = unexport || (d.Name == "export" && a.find('n') != std::string::npos);
        } else if (a.size() > 1 && a[0] == '+') {
          unexport = unexport || a.find('x') != std::string::npos;
        }
      }
      if (!functions || !unexport) continue;
      for (size_t i = 0; i < d.Args.size(); ++i) {
        const std::string& a = d.Args[i];
        if (d.ArgDynamic[i]) {
          rmMaybeUnset_ = true;
          continue;
        }
        if (a == "rm" || a == "rmdir" || a == "unlink") {
          rmUnset_ = true;
          rmUnexported_ = true;
        }
      }
    }
  }

  // Unknowns are the commands of the whole script that cannot be known before it runs: a hash -p
  // of a name known only as it runs, a function exported through the environment, and what the
  // variables that make programs load or run code hold (codeVariables). at is where they are said
  // to be (the script's first command when null).
  void Unknowns(const parser::Extraction& ex, const AtomicCommand* owner, int depth) {
    AtomicCommand at;
    at.Position = ex.Commands.empty() ? parser::Pos{.Offset = 0, .Line = 1, .Col = 1} : ex.Commands.front().Position;
    if (owner) at = *owner;
    if (hashUnknown_) others.push_back(unknown(at));
    std::vector<std::pair<std::string, scriptText>> assigned;
    for (const auto& a : ex.Assignments) {
      if (!codeVariableOf(a.Name) && !a.Name.starts_with("BASH_FUNC_")) continue;
      // A value made of the environment's own variables ($CC, ${LD-ld}) is the environment's.
      if (a.LineUnknown) assigned.push_back({a.Name, {"", true}});
      for (const auto& v : a.Known) assigned.push_back({a.Name, {v, false}});
    }
    // env NAME=VALUE (and sudo's) before the command it runs.
    for (const auto* list : {&ex.Commands, &ex.Nested}) {
      for (const auto& c : *list) {
        const std::string_view n = baseName(c.Name);
        if (n != "env" && n != "sudo" && n != "export" && n != "declare" && n != "typeset" && n != "local" &&
            n != "readonly")
          continue;
        for (size_t i = 0; i < c.Args.size(); ++i)
          if (isAssignmentWord(c.Args[i]) || c.Args[i].starts_with("BASH_FUNC_"))
            assigned.push_back({c.Args[i].substr(0, c.Args[i].find('=')),
                                {c.Args[i].substr(std::min(c.Args[i].size(), c.Args[i].find('=') + 1)), c.ArgDynamic[i]}});
      }
    }
    for (const auto& d : ex.Declarations)
      for (size_t i = 0; i < d.Args.size(); ++i)
        if (d.Args[i].starts_with("BASH_FUNC_")) assigned.push_back({d.Args[i].substr(0, d.Args[i].find('=')), {"", true}});
    codeVariables(assigned, ex, owner ? *owner : at, depth);
  }

 private:
  size_t parseBudget_;
  PythonReader* python_;
  const base::Context* ctx_;
  struct pathHash {
    using is_transparent = void;
    size_t operator()(std::string_view p) const { return std::hash<std::string_view>{}(p); }
  };
  // writtenFile is what the line writes to a file: its text when one write of known text made it.
  // Program: the file is a link to, or a copy of, the file at this path (one that is there, or
  // one the line writes), and runs as that file does.
  struct writtenFile {
    std::string Text;
    bool Known = false;
    int Writes = 0;
    std::string Program;
  };
  std::unordered_map<std::string, writtenFile, pathHash, std::equal_to<>> written_;  // by the path as it resolves
  // folders_: every folder a path of written_ lies in, at any depth.
  std::unordered_set<std::string, pathHash, std::equal_to<>> folders_;
  // byName_: the paths of written_ by their last element, so that no look-up walks all of them,
  // with how many of them are links to or copies of each file (Programs).
  struct sameName {
    std::vector<const std::string*> Paths;
    std::map<std::string, size_t, std::less<>> Programs;
  };
  std::unordered_map<std::string, sameName, pathHash, std::equal_to<>> byName_;
  bool writesHere_ = false;  // a path of written_ has no folder
  // kMaxSameName: files of one name written in more folders than this make a run by the name
  // one that cannot be known.
  static constexpr size_t kMaxSameName = 8;
  std::map<std::string, scriptText, std::less<>> hashed_;
  bool hashUnknown_ = false;
  bool rmUnset_ = false;
  bool rmMaybeUnset_ = false;
  bool rmUnexported_ = false;  // child shells no longer get the shell's rm
  bool shadowedOutput_ = false;
  bool mayRun_ = false;  // what is being read may run or not (a program found by its name)

  // written: what the line wrote to f, when it is the file written to by its path as it resolves;
  // maybe is set when a file of f's name was written elsewhere (another spelling the line cannot
  // resolve: "~/s" and "/home/u/s", a folder after cd, one known only as the script runs). A link
  // to f, or a copy of it, is not f itself (a link to itself does not run, cp refuses to copy a
  // file onto itself).
  const writtenFile* written(std::string_view f, bool& maybe) const {
    maybe = false;
    if (f.empty()) return nullptr;
    const std::string resolved = resolvePath(f);
    if (auto it = written_.find(resolved); it != written_.end()) return &it->second;
    const auto same = byName_.find(baseName(resolved));
    if (same == byName_.end()) return nullptr;
    const auto links =
        same->second.Programs.find(resolved.find('/') == std::string::npos ? "./" + resolved : resolved);
    maybe = same->second.Paths.size() > (links == same->second.Programs.end() ? 0 : links->second);
    return nullptr;
  }
  // writes: the line writes the file f, or may (see written).
  bool writes(std::string_view f) const {
    bool maybe = false;
    return written(f, maybe) || maybe;
  }
  // writesName: the line writes a file of the same name as f's last path element, in any folder.
  bool writesName(std::string_view f) const {
    return byName_.contains(baseName(f));
  }
  // writesInto: the line writes a file inside one of the folders of a PATH-like value.
  bool writesInto(std::string_view folders) const {
    for (std::string_view dir : base::Split(std::string(folders), ":")) {
      if (dir.empty()) continue;
      const std::string d = resolvePath(dir);
      if (d == "." ? writesHere_ : folders_.contains(d)) return true;
    }
    return false;
  }
  void record(std::string_view path, std::optional<scriptText> text = std::nullopt, std::string program = "") {
    if (path.empty()) return;
    const auto [at, made] = written_.try_emplace(resolvePath(path));
    auto named = byName_.find(baseName(at->first));
    if (named == byName_.end()) named = byName_.emplace(std::string(baseName(at->first)), sameName{}).first;
    sameName& same = named->second;
    writtenFile& w = at->second;
    if (made) {
      same.Paths.push_back(&at->first);
      writesHere_ = writesHere_ || at->first.find('/') == std::string::npos;
      const std::string& p = at->first;
      // From the deepest folder up: one already there has its own above it.
      for (size_t slash = p.rfind('/'); slash != std::string::npos;
           slash = slash == 0 ? std::string::npos : p.rfind('/', slash - 1))
        if (!folders_.insert(p.substr(0, std::max<size_t>(slash, 1))).second) break;
    } else if (!w.Program.empty()) {
      --same.Programs[w.Program];
    }
    ++w.Writes;
    w.Known = w.Writes == 1 && text && !text->Dynamic;
    w.Text = w.Known ? text->Text : "";
    w.Program = w.Writes == 1 ? std::move(program) : "";
    if (!w.Program.empty()) ++same.Programs[w.Program];
  }
  // programPath is the path of the file at f, resolved, as a program's name (with a folder).
  static std::string programPath(std::string_view f) {
    std::string p = resolvePath(f);
    return p.find('/') == std::string::npos ? "./" + p : p;
  }
  // writesStartupFile: the line writes a file an interactive or login shell reads as it starts.
  bool writesStartupFile() const {
    for (std::string_view rc : {".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshrc", ".zprofile", ".zshenv",
                                ".zlogin", ".kshrc", ".mkshrc", ".shrc", "bash.bashrc", "profile"})
      if (byName_.contains(rc)) return true;
    return false;
  }
  // writers records the files c writes, by its redirections and, for the programs that write a
  // named file, by their options: tee, cp, mv, install, ln (the target, or the folder's entry of
  // each source), curl -o/-O, wget -O (or the name of what it fetches), dd of=, sort -o, sponge,
  // rsync's target, sed -i and perl -i's files, openssl's -out, gpg's -o. What it writes is known
  // when it is the known output of echo, printf or cat (or the known input tee copies).
  void writers(const AtomicCommand& c, const std::vector<AtomicCommand>& list) {
    for (size_t i = 0; i < c.Redirects.size(); ++i) {
      const AtomicCommand::RedirectOp op = i < c.RedirectOps.size() ? c.RedirectOps[i] : AtomicCommand::RedirectOp{};
      if (!parser::OpensForWriting(op.O)) continue;  // input, a here-document or here-string
      const std::string& target = c.Redirects[i];
      if (op.O == parser::Op::DupOut && (target == "-" || std::all_of(target.begin(), target.end(), ::isdigit))) continue;
      // What the command prints: > and 1>, >| and &>.
      const bool toOutput = (op.O == parser::Op::Out && (op.Fd.empty() || op.Fd == "1")) ||
                            (op.Fd.empty() && (op.O == parser::Op::Clobber || op.O == parser::Op::All));
      record(target, toOutput ? output(c, list, 0) : std::nullopt);
    }
    const std::string_view name = baseName(c.Name);
    auto operands = [&] {
      std::vector<size_t> out;
      for (size_t i = 0; i < c.Args.size(); ++i)
        if (!c.Args[i].starts_with("-") || c.Args[i] == "-") out.push_back(i);
      return out;
    };
    auto valueOf = [&](size_t i, std::string_view shortOpt, std::string_view longOpt) -> std::optional<std::string> {
      const std::string& a = c.Args[i];
      if (!shortOpt.empty() && a == shortOpt) return i + 1 < c.Args.size() ? std::optional(c.Args[i + 1]) : std::nullopt;
      if (!shortOpt.empty() && a.starts_with(shortOpt) && a.size() > shortOpt.size() && !a.starts_with("--"))
        return a.substr(shortOpt.size());
      if (!longOpt.empty() && a == longOpt) return i + 1 < c.Args.size() ? std::optional(c.Args[i + 1]) : std::nullopt;
      if (!longOpt.empty() && a.starts_with(std::string(longOpt) + "=")) return a.substr(longOpt.size() + 1);
      return std::nullopt;
    };
    auto urlName = [](std::string_view url) {
      url = url.substr(0, url.find_first_of("?#"));
      return std::string(baseName(url));
    };
    if (name == "tee") {
      const auto in = standardInput(c, list, 0);
      for (size_t i : operands()) record(c.Args[i], in);
    } else if (name == "cp" || name == "mv" || name == "install" || name == "ln") {
      std::optional<std::string> folder;
      bool symbolic = false;
      for (size_t i = 0; i < c.Args.size(); ++i) {
        if (auto v = valueOf(i, "-t", "--target-directory")) folder = v;
        const std::string& a = c.Args[i];
        if (a == "--symbolic" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('s') != std::string::npos))
          symbolic = true;
      }
      // copy records the file made at target from operand k: a link runs its target (a symbolic
      // one's found from the link's folder), a copy or a move holds what the source holds.
      auto copy = [&](size_t k, const std::string& target) {
        const std::string& source = c.Args[k];
        if (c.ArgDynamic[k]) return record(target);
        if (name == "ln") {
          const bool fromLink = symbolic && !source.starts_with("/") && !source.starts_with("~");
          const size_t slash = target.rfind('/');
          const std::string folderOfLink = slash == std::string::npos ? "." : target.substr(0, slash + 1);
          return record(target, std::nullopt, programPath(fromLink ? folderOfLink + "/" + source : source));
        }
        bool maybe = false;
        const writtenFile* from = written(source, maybe);
        if (from)
          return record(target, from->Known ? std::optional(scriptText{from->Text, false}) : std::nullopt, from->Program);
        if (maybe) return record(target);
        record(target, std::nullopt, programPath(source));  // a copy of a file that is there
      };
      auto ops = operands();
      if (!folder && ops.size() >= 2) {
        // The last operand is the file made, or the folder the others go into.
        const size_t last = ops.back();
        ops.pop_back();
        if (ops.size() == 1) {
          copy(ops[0], c.Args[last]);
        } else {
          record(c.Args[last]);
        }
        folder = c.Args[last];
      }
      if (folder)
        for (size_t i : ops) copy(i, *folder + "/" + std::string(baseName(c.Args[i])));
    } else if (name == "curl" || name == "wget") {
      std::string dir;
      bool named = false, remoteName = false;
      for (size_t i = 0; i < c.Args.size(); ++i) {
        const auto out = name == "curl" ? valueOf(i, "-o", "--output") : valueOf(i, "-O", "--output-document");
        if (out && *out != "-") record(dir.empty() ? *out : dir + "/" + *out);
        named = named || out;
        if (auto d = name == "curl" ? valueOf(i, "", "--output-dir") : valueOf(i, "-P", "--directory-prefix")) dir = *d;
        const std::string& a = c.Args[i];
        if (name == "curl" && (a == "--remote-name" || a == "--remote-name-all")) remoteName = true;
        if (name == "curl" && a.size() > 1 && a[0] == '-' && a[1] != '-') {
          // A cluster of letters: O names the file after the URL, o takes the name (the rest, or
          // the next word).
          remoteName = remoteName || a.find('O') != std::string::npos;
          if (const size_t o = a.find('o'); o != std::string::npos && o > 1) {
            const std::string file = o + 1 < a.size() ? a.substr(o + 1) : (i + 1 < c.Args.size() ? c.Args[i + 1] : "");
            if (file != "-") record(dir.empty() ? file : dir + "/" + file);
            named = true;
          }
        }
        if (name == "wget" && a.size() > 2 && a[0] == '-' && a[1] != '-') {
          // A cluster of letters (-qO FILE): the first that takes a value takes the rest, or the
          // next word; -O and -P leading the cluster are read above.
          static constexpr std::string_view kValued = "oaOiBeTtwQPlDAIXR";
          for (size_t j = 1; j < a.size(); ++j) {
            if (kValued.find(a[j]) == std::string_view::npos) continue;
            if (j == 1) break;
            const std::string value = j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < c.Args.size() ? c.Args[i + 1] : "");
            if (a[j] == 'O') {
              if (value != "-") record(dir.empty() ? value : dir + "/" + value);
              named = true;
            } else if (a[j] == 'P') {
              dir = value;
            }
            break;
          }
        }
      }
      if (remoteName || (name == "wget" && !named))
        for (size_t i : operands())
          if (c.Args[i].find("://") != std::string::npos) record((dir.empty() ? "" : dir + "/") + urlName(c.Args[i]));
    } else if (name == "dd") {
      for (const auto& a : c.Args)
        if (a.starts_with("of=")) record(a.substr(3));
    } else if (name == "sort") {
      for (size_t i = 0; i < c.Args.size(); ++i)
        if (auto v = valueOf(i, "-o", "--output")) record(*v);
    } else if (name == "sponge" || name == "rsync") {
      const auto ops = operands();
      if (!ops.empty()) record(c.Args[ops.back()]);
    } else if (name == "openssl" || name == "gpg") {
      for (size_t i = 0; i < c.Args.size(); ++i)
        if (auto v = name == "openssl" ? valueOf(i, "-out", "") : valueOf(i, "-o", "--output")) record(*v);
    } else if (name == "sed" || name == "gsed" || name == "perl") {
      bool inPlace = false, script = false;
      for (size_t i = 0; i < c.Args.size(); ++i) {
        const std::string& a = c.Args[i];
        if (a.starts_with("--in-place") || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('i') != std::string::npos))
          inPlace = true;
        if (a == "-e" || a == "-f" || a == "--expression" || a == "--file") {
          script = true;
          ++i;
          continue;
        }
        if (a.starts_with("-")) {
          if (name == "perl" && (a.find('e') != std::string::npos || a.find('E') != std::string::npos)) script = true;
          continue;
        }
        if (!script) {
          script = true;  // the script, then the files
          continue;
        }
        if (inPlace) record(a);
      }
    }
  }

  // codeVariables judges what the line assigns to the variables that make programs load or run
  // code (kCodeVariables), where a program that reads one runs on the line.
  void codeVariables(const std::vector<std::pair<std::string, scriptText>>& assigned, const parser::Extraction& ex,
                     const AtomicCommand& at, int depth) {
    if (assigned.empty()) return;
    std::set<std::string, std::less<>> running;
    const std::array<const std::vector<AtomicCommand>*, 3> lists{&ex.Commands, &ex.Nested, &others};
    for (const auto* list : lists)
      for (const auto& c : *list) {
        running.insert(std::string(c.NameDynamic ? "*" : baseName(c.Name)));
        for (const auto& a : c.Args) running.insert(std::string(baseName(a)));  // what wrappers run
      }
    const AtomicCommand owner = at;
    for (const auto& [name, value] : assigned) {
      if (name.starts_with("BASH_FUNC_")) {
        others.push_back(unknown(owner));  // a function handed to the shells the line starts
        continue;
      }
      const codeVariable* v = codeVariableOf(name);
      if (!v) continue;
      bool read = false;
      for (std::string_view r : v->Readers) read = read || r == "*" || (!r.empty() && running.contains(r));
      if (!read) continue;
      switch (v->Kind) {
        case codeVar::Command: {
          if (!value.Dynamic && value.Text.empty()) break;
          std::string_view text = value.Text;
          if (name.starts_with("LESS")) text = text.substr(std::min(text.find_first_not_of("|"), text.size()));
          runText(owner, std::string(text), value.Dynamic, depth);
          break;
        }
        case codeVar::Shell:
          // PS4 and the like are expanded (their substitutions run); the tables name commands.
          if (name == "PS4" && !value.Dynamic) {
            script(owner, {": \"" + value.Text + "\"", false}, owner.Via, depth, false, true);
          } else {
            others.push_back(unknown(owner));
          }
          break;
        case codeVar::File:
          if (value.Dynamic || (!value.Text.empty() && value.Text != "/dev/null")) others.push_back(unknown(owner));
          break;
        case codeVar::Folders:
          // Code loaded from folders that are there is as a program that is there; code the line
          // writes into them is not.
          if (value.Dynamic ? !written_.empty() : writesInto(value.Text)) others.push_back(unknown(owner));
          break;
        case codeVar::Options: {
          bool loads = value.Dynamic;
          for (std::string_view o : base::Split(std::string(v->Loads), "|")) loads = loads || value.Text.find(o) != std::string::npos;
          if (loads) others.push_back(unknown(owner));
          break;
        }
      }
    }
  }

  // inputFile: the file c reads its standard input from ("< f"), when it is one.
  static std::optional<std::string> inputFile(const AtomicCommand& c) {
    if (c.Stdin != AtomicCommand::Input::File) return std::nullopt;
    for (size_t i = c.Redirects.size(); i-- > 0;) {
      const AtomicCommand::RedirectOp op =
          i < c.RedirectOps.size() ? c.RedirectOps[i] : AtomicCommand::RedirectOp{.O = parser::Op::In};
      if ((op.O == parser::Op::In && (op.Fd.empty() || op.Fd == "0")) || (op.O == parser::Op::InOut && op.Fd.empty()))
        return c.Redirects[i];
    }
    return std::nullopt;
  }

  // runWritten judges a run of the file f that the line wrote (as a program, by a shell, or as the
  // program of an interpreter of lang): as a run of what was written when that is known, else as
  // what cannot be known. False when the line did not write f.
  // byName: c runs a program of f's name, which may be found elsewhere (by PATH): what was
  // written is judged as what may run (a text that does not parse runs what comes before its fault).
  enum class runHow : uint8_t { Program, Shell, Interpreter };
  bool runWritten(const AtomicCommand& c, std::string_view f, runHow how, Language lang,
                  const std::string& viaText, int depth, bool byName = false) {
    bool maybe = false;
    const writtenFile* w = written(f, maybe);
    if (!w && !maybe) return false;
    std::string interpreterName = c.Name;
    const bool mayRunBefore = mayRun_;
    mayRun_ = mayRun_ || byName;
    struct restore {
      bool& flag;
      bool was;
      ~restore() { flag = was; }
    } restoreMayRun{mayRun_, mayRunBefore};
    if (w && !w->Program.empty()) {
      runCopy(c, w->Program, how, lang, viaText, depth, byName);
      return true;
    }
    if (!w || !w->Known) {
      others.push_back(unknownWritten(c, f));
      return true;
    }
    std::string_view text = w->Text;
    if (how == runHow::Program) {
      // A file with no #! line runs as a shell script; one with #! runs its interpreter.
      if (text.starts_with("#!")) {
        std::string_view line = text.substr(2, text.find('\n') - 2);
        std::vector<std::string> words = base::Fields(std::string(line));
        if (!words.empty() && baseName(words[0]) == "env" && words.size() > 1) words.erase(words.begin());
        const std::string_view program = words.empty() ? "" : baseName(words[0]);
        if (isShell(program)) {
          how = runHow::Shell;
        } else if (const Language of = interpreterOf(program); of != Language::None) {
          how = runHow::Interpreter;
          lang = of;
          interpreterName = std::string(program);
        } else {
          others.push_back(unknown(c));
          return true;
        }
      } else {
        how = runHow::Shell;
      }
    }
    if (how == runHow::Shell) {
      script(c, {std::string(text), false}, viaText, depth);
      return true;
    }
    // The interpreter with the program as its text (after the option that takes it, but awk's).
    std::string_view textOption;
    switch (lang) {
      case Language::Python:
        textOption = "-c";
        break;
      case Language::Perl:
      case Language::Ruby:
      case Language::Node:
        textOption = "-e";
        break;
      case Language::Php:
        textOption = "-r";
        break;
      case Language::Awk:
        break;
      case Language::None:
      case Language::Tcl:
        others.push_back(unknown(c));
        return true;
    }
    AtomicCommand in = c;
    in.Name = interpreterName;
    in.NameOffset = -1;
    in.Args.clear();
    if (!textOption.empty()) in.Args.emplace_back(textOption);
    in.Args.emplace_back(text);
    in.ArgDynamic.assign(in.Args.size(), false);
    in.ArgSplits.assign(in.Args.size(), false);
    in.ArgUnknown.clear();
    in.Stdin = AtomicCommand::Input::None;
    in.Redirects.clear();
    in.RedirectOps.clear();
    others.push_back(in);
    add(in, {}, depth + 1);
    return true;
  }

  // runCopy judges a run of a link to, or a copy of, the program at path: as a program, a run of
  // it with c's arguments (and, past the shell's functions, of a program of the name c runs it
  // by, which a program that reads its own name takes itself for); read by a shell or an
  // interpreter, what the line wrote there, or the file that is there.
  void runCopy(const AtomicCommand& c, const std::string& path, runHow how, Language lang,
               const std::string& viaText, int depth, bool byName) {
    if (how != runHow::Program) {
      runWritten(c, path, how, lang, viaText, depth + 1);
      return;
    }
    AtomicCommand in = c;
    in.Name = path;
    in.NameOffset = -1;
    in.NameDirDynamic = false;
    in.Via = viaText;
    others.push_back(in);
    add(in, {}, depth + 1);
    if (byName || err || baseName(path) == baseName(c.Name)) return;
    AtomicCommand named = std::move(in);
    named.Name = std::string(baseName(c.Name));
    others.push_back(named);
    // The program of that name is the file c ran by its path, not one found by PATH.
    const std::string ranBefore = std::exchange(ranByPath_, resolvePath(c.Name));
    add(named, {}, depth + 1);
    ranByPath_ = ranBefore;
  }
  std::string ranByPath_;

  std::map<std::string, std::string, std::less<>> gitAliases_;

  // git runs what -c gives an alias with "!" (as sh -c, with git's further arguments after it);
  // other keys that may name a command make what it runs unknown.
  void git(const AtomicCommand& c, int depth) {
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (a.starts_with("--config-env") || a.starts_with("--exec-path=")) {
        others.push_back(unknown(c));
        return;
      }
      std::string_view pair;
      size_t at = k;
      if (a == "-C" || a == "--git-dir" || a == "--work-tree" || a == "--namespace") {
        ++k;  // a folder or a name
        continue;
      }
      if (a == "-c" && k + 1 < c.Args.size()) {
        pair = c.Args[++k];
        at = k;
      } else if (a.starts_with("-c") && a.size() > 2) {
        pair = std::string_view(a).substr(2);
      } else if (!a.starts_with("-")) {
        // The subcommand: config may plant what later git commands run; an alias planted with
        // "!" on the line runs its text.
        if (c.ArgDynamic[k]) {
          others.push_back(unknown(c));
        } else if (a == "config") {
          gitConfig(c, k + 1, depth, false);
        } else if (auto it = gitAliases_.find(a); it != gitAliases_.end()) {
          runText(c, it->second, false, depth);
        } else {
          gitSubcommand(c, k, depth);
        }
        return;
      } else {
        continue;
      }
      const size_t eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      if (c.ArgDynamic[at]) {
        others.push_back(unknown(c));
        return;
      }
      if (base::ToLower(key).starts_with("alias.")) {
        if (value.starts_with("!")) script(c, {std::string(value.substr(1)), true}, via(c, true), depth);
      } else if (!isQuietGitKey(key)) {
        others.push_back(unknown(c));
        return;
      }
    }
  }

  // gitSubcommand reads the options of git's subcommand at k that name a command it runs: a
  // command line (through sh: rebase --exec, submodule foreach, filter-branch's filters, difftool
  // --extcmd, grep --open-files-in-pager, the remote side's --upload-pack, --receive-pack and
  // --exec, send-email's --to-cmd and --cc-cmd, daemon's --access-hook), or a program and its
  // arguments (bisect run).
  void gitSubcommand(const AtomicCommand& c, size_t k, int depth) {
    const std::string& sub = c.Args[k];
    auto textAt = [&](size_t i) { runText(c, c.Args[i], c.ArgDynamic[i], depth); };
    if (sub == "bisect") {
      if (k + 2 < c.Args.size() && c.Args[k + 1] == "run") {
        AtomicCommand in = innerCommand(c, k + 2, via(c, true));
        others.push_back(in);
        add(in, {}, depth + 1);
      }
      return;
    }
    if (sub == "submodule") {
      for (size_t i = k + 1; i < c.Args.size(); ++i) {
        if (c.Args[i] != "foreach") continue;
        size_t j = i + 1;
        while (j < c.Args.size() && c.Args[j].starts_with("-") && !c.ArgDynamic[j]) ++j;
        if (j < c.Args.size()) {
          const scriptText text = joined(c, j);
          runText(c, text.Text, text.Dynamic, depth);
        }
        return;
      }
      return;
    }
    // Long options (by their whole name, "=value" or the next word) and short ones (value attached
    // or next) whose value is a command line, for each subcommand.
    struct commandOption {
      std::string_view Sub;
      std::string_view Long;
      char Short = 0;
    };
    static constexpr commandOption kOptions[] = {
        {"rebase", "exec", 'x'},          {"difftool", "extcmd", 'x'},     {"grep", "open-files-in-pager", 'O'},
        {"fetch", "upload-pack", 0},      {"pull", "upload-pack", 0},      {"clone", "upload-pack", 'u'},
        {"ls-remote", "upload-pack", 0},  {"push", "receive-pack", 0},     {"push", "exec", 0},
        {"archive", "exec", 0},           {"send-email", "to-cmd", 0},     {"send-email", "cc-cmd", 0},
        {"send-email", "smtp-server", 0}, {"daemon", "access-hook", 0},    {"filter-branch", "env-filter", 0},
        {"filter-branch", "tree-filter", 0}, {"filter-branch", "index-filter", 0},
        {"filter-branch", "parent-filter", 0}, {"filter-branch", "msg-filter", 0},
        {"filter-branch", "commit-filter", 0}, {"filter-branch", "tag-name-filter", 0},
        {"instaweb", "httpd", 'd'},       {"instaweb", "browser", 'b'},    {"web--browse", "browser", 'b'},
    };
    for (size_t i = k + 1; i < c.Args.size(); ++i) {
      const std::string& a = c.Args[i];
      if (a == "--") break;
      if (c.ArgDynamic[i] && a.starts_with("-")) return others.push_back(unknown(c));
      for (const auto& o : kOptions) {
        if (o.Sub != sub) continue;
        const std::string opt = "--" + std::string(o.Long);
        if (a == opt && i + 1 < c.Args.size()) {
          textAt(++i);
          break;
        }
        if (a.starts_with(opt + "=")) {
          runText(c, a.substr(opt.size() + 1), c.ArgDynamic[i], depth);
          break;
        }
        if (o.Short == 'O' && a == "-O") break;  // grep's pager only ever attached
        if (o.Short && a.size() >= 2 && a[0] == '-' && a[1] == o.Short) {
          if (a.size() > 2) {
            runText(c, a.substr(2), c.ArgDynamic[i], depth);
          } else if (i + 1 < c.Args.size()) {
            textAt(++i);
          }
          break;
        }
      }
    }
  }

  // gitConfig reads git config's arguments from k on: setting an alias with "!" runs nothing yet
  // but the command later git commands run by its name (judged here, where it is planted); setting
  // another key that may name a command makes what later runs unknown; reading is harmless.
  void gitConfig(const AtomicCommand& c, size_t k, int depth, bool record) {
    std::vector<size_t> positional;
    bool reads = false;
    for (; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (!c.ArgDynamic[k] && positional.empty() && (a == "get" || a == "list" || a == "unset" || a == "rename-section" ||
                                                    a == "remove-section")) {
        reads = true;
        continue;
      }
      if (!c.ArgDynamic[k] && positional.empty() && a == "set") continue;
      if (!c.ArgDynamic[k] && a.starts_with("-")) {
        if (a == "-e" || a == "--edit") {
          if (!record) others.push_back(unknown(c));  // the editor
          return;
        }
        if (a == "-f" || a == "--file" || a == "--blob" || a == "--type" || a == "--default" || a == "--comment") ++k;
        if (a.starts_with("--get") || a == "-l" || a == "--list" || a.starts_with("--unset") ||
            a.starts_with("--rename") || a.starts_with("--remove"))
          reads = true;
        continue;
      }
      positional.push_back(k);
    }
    if (reads || positional.size() < 2) return;
    const size_t key = positional[0], value = positional[1];
    if (c.ArgDynamic[key] || c.ArgDynamic[value]) {
      if (!record) others.push_back(unknown(c));
      return;
    }
    const std::string lower = base::ToLower(c.Args[key]);
    if (lower.starts_with("alias.")) {
      const std::string& text = c.Args[value];
      if (record) {
        if (text.starts_with("!")) gitAliases_[c.Args[key].substr(6)] = text.substr(1);
      } else if (text.starts_with("!")) {
        script(c, {text.substr(1), false}, via(c, true), depth, false, true);
      }
    } else if (!record && !isQuietGitKey(c.Args[key])) {
      others.push_back(unknown(c));
    }
  }

  // The programs that hand a text to sh -c (or run a program) by an option or an operand:
  // script -c, tar -I, zip -TT, watch, capsh --, gdb -ex, sqlite3's .shell, sed's e, vim -c !,
  // ssh -o ProxyCommand, rsync -e, compgen. textRuns lists what they run and answers whether name
  // is one of them.
  bool textRuns(const AtomicCommand& c, std::string_view name, const std::vector<AtomicCommand>& list, int depth) {
    for (const auto& r : kTextRunners) {
      if (name != r.Name) continue;
      switch (r.How) {
        case textHow::Option:
          optionTexts(c, r, depth);
          break;
        case textHow::Watch:
          watch(c, depth);
          break;
        case textHow::Capsh:
          capsh(c, list, depth);
          break;
        case textHow::Gdb:
          gdb(c, list, depth);
          break;
        case textHow::Sqlite:
          sqlite(c, list, depth);
          break;
        case textHow::Sed:
          sed(c, depth);
          break;
        case textHow::Vim:
          vim(c, depth);
          break;
        case textHow::Ssh:
          ssh(c, depth);
          break;
      }
      return true;
    }
    return false;
  }

  // runText lists TEXT, a command line the program hands sh -c; one known only in part, or that
  // does not parse, cannot be known.
  void runText(const AtomicCommand& c, std::string text, bool dynamic, int depth) {
    script(c, {std::move(text), dynamic}, via(c, true), depth, false, true);
  }

  // optionTexts: the options of r whose value is a command line (short letters in r.Text, long
  // options in r.LongText by any abbreviation), the others' values skipped; tar's first word of
  // old-style letters takes its values from the words after it.
  void optionTexts(const AtomicCommand& c, const textRunner& r, int depth) {
    auto isLong = [](const auto& names, std::string_view opt) {
      for (std::string_view n : names)
        if (!n.empty() && !opt.empty() && n.starts_with(opt)) return true;
      return false;
    };
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (c.ArgDynamic[k] && (a.empty() || a.starts_with("-"))) {
        others.push_back(unknown(c));  // an option known only as the script runs
        return;
      }
      if (a == "--") break;
      if (r.Name == "zip" && a == "-TT") {
        if (k + 1 < c.Args.size()) runText(c, c.Args[k + 1], c.ArgDynamic[k + 1], depth);
        ++k;
        continue;
      }
      if (a.starts_with("--")) {
        const size_t eq = a.find('=');
        const std::string_view opt = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (isLong(r.LongText, opt)) {
          if (eq != std::string::npos) {
            runText(c, a.substr(eq + 1), c.ArgDynamic[k], depth);
          } else if (k + 1 < c.Args.size()) {
            runText(c, c.Args[k + 1], c.ArgDynamic[k + 1], depth);
            ++k;
          }
        } else if (eq == std::string::npos && isLong(r.LongValued, opt)) {
          ++k;
        }
        continue;
      }
      const bool oldStyle = r.Name == "tar" && k == 0 && !a.starts_with("-");
      if (!oldStyle && (a.size() < 2 || a[0] != '-')) continue;
      size_t next = k + 1;
      for (size_t i = oldStyle ? 0 : 1; i < a.size(); ++i) {
        const bool text = r.Text.find(a[i]) != std::string_view::npos;
        const bool valued = r.Valued.find(a[i]) != std::string_view::npos;
        if (!text && !valued) continue;
        if (!oldStyle && i + 1 < a.size()) {
          if (text) runText(c, a.substr(i + 1), c.ArgDynamic[k], depth);
          break;
        }
        if (next < c.Args.size() && text) runText(c, c.Args[next], c.ArgDynamic[next], depth);
        ++next;
        if (!oldStyle) break;
      }
      k = next - 1;
    }
  }

  // watch runs its command through sh -c, its words joined (with -x, as a program).
  void watch(const AtomicCommand& c, int depth) {
    bool exec = false;
    size_t k = 0;
    for (; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (a == "--") {
        ++k;
        break;
      }
      if (a.starts_with("--")) {
        const std::string_view opt = std::string_view(a).substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
        if (!opt.empty() && std::string_view("exec").starts_with(opt)) exec = true;
        if (a.find('=') == std::string::npos && !opt.empty() &&
            (std::string_view("interval").starts_with(opt) || std::string_view("equexit").starts_with(opt)))
          ++k;
        continue;
      }
      if (a.size() < 2 || a[0] != '-') break;
      for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == 'x') exec = true;
        if (a[i] == 'n' || a[i] == 'q') {
          if (i + 1 == a.size()) ++k;
          break;
        }
      }
    }
    if (k >= c.Args.size()) return;
    if (exec) {
      AtomicCommand in = innerCommand(c, k, via(c, true));
      others.push_back(in);
      return add(in, {}, depth + 1);
    }
    const scriptText text = joined(c, k);
    runText(c, text.Text, text.Dynamic, depth);
  }

  // capsh -- ARGS runs bash (or --shell=PROGRAM) with ARGS, as a program of its own.
  void capsh(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    std::string shellName = "/bin/bash";
    bool shellDynamic = false;
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (a.starts_with("--shell=")) {
        shellName = a.substr(8);
        shellDynamic = c.ArgDynamic[k];
      }
      if (a != "--") continue;
      AtomicCommand in = c;
      in.Name = shellName;
      in.NameDynamic = shellDynamic;
      in.Args.assign(c.Args.begin() + ptrdiff_t(k) + 1, c.Args.end());
      in.ArgDynamic.assign(c.ArgDynamic.begin() + ptrdiff_t(k) + 1, c.ArgDynamic.end());
      in.ArgSplits.assign(in.Args.size(), false);
      for (size_t i = k + 1; i < c.Args.size(); ++i) in.ArgSplits[i - k - 1] = checker::internal::ArgSplits(c, i);
      in.ArgUnknown.clear();
      in.NameOffset = -1;
      in.Via = via(c, true);
      others.push_back(in);
      return add(in, list, depth + 1);
    }
  }

  // gdb runs shell commands (shell TEXT, !TEXT), Python or Guile code, the scripts of -x, and the
  // program of --args when told to run it.
  void gdb(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      std::string text;
      bool dynamic = false, isText = false;
      for (std::string_view opt : {"-ex", "--ex", "-eval-command", "--eval-command", "-iex", "--iex",
                                   "-init-eval-command", "--init-eval-command"}) {
        if (a == opt && k + 1 < c.Args.size()) {
          text = c.Args[k + 1];
          dynamic = c.ArgDynamic[k + 1];
          isText = true;
          ++k;
          break;
        }
        if (a.starts_with(std::string(opt) + "=")) {
          text = a.substr(opt.size() + 1);
          dynamic = c.ArgDynamic[k];
          isText = true;
          break;
        }
      }
      if (a == "-x" || a == "--command" || a == "-ix" || a == "--init-command") {
        if (k + 1 < c.Args.size() && (c.ArgDynamic[k + 1] || writes(c.Args[k + 1]))) others.push_back(unknown(c));
        ++k;
        continue;
      }
      if (a == "--args" && k + 1 < c.Args.size()) {
        AtomicCommand in = innerCommand(c, k + 1, via(c, true));
        others.push_back(in);
        return add(in, list, depth + 1);
      }
      if (!isText) continue;
      std::string_view t = base::TrimSpace(text);
      if (dynamic) {
        others.push_back(unknown(c));
      } else if (t.starts_with("!") || t.starts_with("shell ") || t == "shell") {
        runText(c, std::string(t.substr(t.starts_with("!") ? 1 : 5)), false, depth);
      } else {
        const std::string_view word = t.substr(0, t.find_first_of(" \t"));
        for (std::string_view code : {"python", "py", "pi", "python-interactive", "guile", "gu", "guile-repl", "gr",
                                      "source", "pipe", "|", "make", "define", "eval"})
          if (word == code || word.starts_with("|")) {
            others.push_back(unknown(c));
            break;
          }
      }
    }
  }

  // sqliteText lists what a text of sqlite3 runs: its dot-commands .shell and .system, and the
  // commands .once, .output, .import and .read open as pipes ("|cmd").
  void sqliteText(const AtomicCommand& c, std::string_view text, bool dynamic, int depth) {
    if (dynamic) {
      others.push_back(unknown(c));
      return;
    }
    for (size_t from = 0; from <= text.size();) {
      size_t e = text.find('\n', from);
      if (e == std::string_view::npos) e = text.size();
      const std::string_view line = base::TrimSpace(text.substr(from, e - from));
      from = e + 1;
      if (!line.starts_with(".")) continue;
      const std::string_view word = line.substr(0, line.find_first_of(" \t"));
      const std::string_view rest = base::TrimSpace(line.substr(word.size()));
      if (word == ".shell" || word == ".system" || word == ".sh") {
        runText(c, std::string(rest), false, depth);
      } else if ((word == ".once" || word == ".output" || word == ".import" || word == ".read" || word == ".open" ||
                  word == ".excel") &&
                 rest.find('|') != std::string_view::npos) {
        runText(c, std::string(rest.substr(rest.find('|') + 1)), false, depth);
      }
    }
  }

  void sqlite(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    static const std::set<std::string_view> valued{"-separator", "-newline", "-nullvalue", "-vfs", "-mmap", "-maxsize",
                                                   "-heap", "-lookaside", "-pagecache", "-escape", "--separator"};
    bool db = false, sql = false;
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (!c.ArgDynamic[k] && a.starts_with("-") && !db) {
        if ((a == "-cmd" || a == "--cmd") && k + 1 < c.Args.size()) {
          sqliteText(c, c.Args[k + 1], c.ArgDynamic[k + 1], depth);
          ++k;
        } else if ((a == "-init" || a == "--init") && k + 1 < c.Args.size()) {
          if (c.ArgDynamic[k + 1] || writes(c.Args[k + 1])) others.push_back(unknown(c));
          ++k;
        } else if (valued.contains(a)) {
          ++k;
        }
        continue;
      }
      if (!db) {
        db = true;
        continue;
      }
      sql = true;
      sqliteText(c, c.Args[k], c.ArgDynamic[k], depth);
    }
    if (sql) return;
    if (auto text = standardInput(c, list, depth)) {
      sqliteText(c, text->Text, text->Dynamic, depth);
    } else if (c.Stdin == AtomicCommand::Input::Pipe || c.StdinDynamic) {
      others.push_back(unknown(c));
    }
  }

  // sedScript lists what a sed script runs: the e command with its command line, and e (or s///e)
  // running what the pattern space holds, which cannot be known.
  void sedScript(const AtomicCommand& c, std::string_view t, int depth) {
    size_t i = 0;
    auto skipRegex = [&](char delim) {
      for (; i < t.size() && t[i] != delim; ++i)
        if (t[i] == '\\') ++i;
      i = std::min(i + 1, t.size());
    };
    while (i < t.size()) {
      // The address: line numbers, $, /regex/, \cregexc, ranges, steps, negation.
      for (;;) {
        while (i < t.size() && std::string_view(" \t\n;").find(t[i]) != std::string_view::npos) ++i;
        if (i >= t.size()) return;
        const char ch = t[i];
        if (std::isdigit(static_cast<unsigned char>(ch)) || ch == '$' || ch == ',' || ch == '~' || ch == '!' || ch == '+') {
          ++i;
          continue;
        }
        if (ch == '/') {
          ++i;
          skipRegex('/');
          if (i < t.size() && (t[i] == 'I' || t[i] == 'M')) ++i;
          continue;
        }
        if (ch == '\\' && i + 1 < t.size()) {
          const char d = t[i + 1];
          i += 2;
          skipRegex(d);
          continue;
        }
        break;
      }
      const char cmd = t[i++];
      auto restOfLine = [&] {
        const size_t e = t.find('\n', i);
        std::string_view r = t.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
        i = e == std::string_view::npos ? t.size() : e + 1;
        return r;
      };
      switch (cmd) {
        case 'e': {
          const std::string_view line = base::TrimSpace(restOfLine());
          if (line.empty()) {
            others.push_back(unknown(c));  // runs the pattern space
          } else {
            runText(c, std::string(line), false, depth);
          }
          break;
        }
        case 's':
        case 'y': {
          if (i >= t.size()) return;
          const char d = t[i++];
          skipRegex(d);
          skipRegex(d);
          if (cmd == 'y') break;
          while (i < t.size() && std::string_view("gpiImMe0123456789").find(t[i]) != std::string_view::npos) {
            if (t[i] == 'e') others.push_back(unknown(c));  // runs the pattern space once replaced
            ++i;
          }
          if (i < t.size() && t[i] == 'w') restOfLine();
          break;
        }
        case 'a':
        case 'i':
        case 'c':
        case 'r':
        case 'R':
        case 'w':
        case 'W':
        case ':':
        case 'b':
        case 't':
        case 'T':
        case 'l':
        case 'L':
        case 'q':
        case 'Q':
        case 'v':
        case 'F':
        case 'z':
          if (cmd == 'a' || cmd == 'i' || cmd == 'c' || cmd == 'r' || cmd == 'R' || cmd == 'w' || cmd == 'W' || cmd == ':') {
            restOfLine();
          } else {
            while (i < t.size() && t[i] != ';' && t[i] != '\n' && t[i] != '}') ++i;
          }
          break;
        default:
          break;  // { } = d D g G h H n N p P x and the rest
      }
    }
  }

  void sed(const AtomicCommand& c, int depth) {
    bool script = false;
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (!c.ArgDynamic[k] && a.starts_with("--")) {
        const size_t eq = a.find('=');
        const std::string_view opt = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (!opt.empty() && std::string_view("sandbox").starts_with(opt)) return;  // e, r and w refused
        const bool expression = !opt.empty() && std::string_view("expression").starts_with(opt);
        const bool file = !opt.empty() && std::string_view("file").starts_with(opt);
        if (expression || file) {
          script = true;
          const bool attached = eq != std::string::npos;
          const size_t at = attached ? k : k + 1;
          if (at >= c.Args.size()) return;
          const std::string value = attached ? a.substr(eq + 1) : c.Args[at];
          if (c.ArgDynamic[at] || (file && (writes(value) || value == "-" || isDescriptorFile(value)))) {
            others.push_back(unknown(c));
          } else if (expression) {
            sedScript(c, value, depth);
          }
          if (!attached) ++k;
        } else if (eq == std::string::npos && !opt.empty() && std::string_view("line-length").starts_with(opt)) {
          ++k;
        }
        continue;
      }
      if (!c.ArgDynamic[k] && a.size() > 1 && a[0] == '-') {
        for (size_t i = 1; i < a.size(); ++i) {
          if (a[i] == 'i') break;  // -i[SUFFIX]: the rest is the suffix
          if (a[i] != 'e' && a[i] != 'f' && a[i] != 'l') continue;
          if (a[i] == 'l') {
            if (i + 1 == a.size()) ++k;
            break;
          }
          script = true;
          const bool attached = i + 1 < a.size();
          const size_t at = attached ? k : k + 1;
          if (at >= c.Args.size()) break;
          const std::string value = attached ? a.substr(i + 1) : c.Args[at];
          if (c.ArgDynamic[at] || (a[i] == 'f' && (writes(value) || value == "-" || isDescriptorFile(value)))) {
            others.push_back(unknown(c));
          } else if (a[i] == 'e') {
            sedScript(c, value, depth);
          }
          if (!attached) ++k;
          break;
        }
        continue;
      }
      if (script) continue;  // a file to edit
      script = true;
      if (c.ArgDynamic[k]) {
        others.push_back(unknown(c));
      } else {
        sedScript(c, a, depth);
      }
    }
  }

  // vim and its kin run the Ex commands of -c, --cmd and +: "!cmd" runs cmd through sh -c; one
  // that may run code or a shell otherwise cannot be known; a few plain ones run nothing.
  void vim(const AtomicCommand& c, int depth) {
    auto exCommand = [&](const std::string& text, bool dynamic) {
      std::string_view t = base::TrimSpace(text);
      while (t.starts_with(":")) t = base::TrimSpace(t.substr(1));
      if (dynamic) return others.push_back(unknown(c));
      if (t.starts_with("!")) return runText(c, std::string(t.substr(1)), false, depth);
      for (std::string_view part : base::Split(std::string(t), "|")) {
        part = base::TrimSpace(part);
        if (part.empty() || part.find_first_not_of("0123456789$") == std::string_view::npos) continue;
        bool plain = false;
        for (std::string_view ok : {"q", "q!", "qa", "qa!", "wq", "wq!", "x", "w", "wa", "wqa", "xa", "set", "se",
                                    "syntax", "sy", "noh", "nohlsearch", "e", "edit"})
          if (part == ok || part.starts_with(std::string(ok) + " ")) plain = part.find('!') == std::string_view::npos;
        if (part.starts_with("%s/") || part.starts_with("s/")) plain = true;
        if (!plain) return others.push_back(unknown(c));
      }
    };
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (a == "--") break;
      if ((a == "-c" || a == "--cmd") && k + 1 < c.Args.size()) {
        exCommand(c.Args[k + 1], c.ArgDynamic[k + 1]);
        ++k;
      } else if (a.starts_with("+") && a.size() > 1) {
        exCommand(a.substr(1), c.ArgDynamic[k]);
      } else if ((a == "-S" || a == "-s" || a == "-u" || a == "-U") && k + 1 < c.Args.size()) {
        if (c.ArgDynamic[k + 1] || writes(c.Args[k + 1])) others.push_back(unknown(c));
        ++k;
      }
    }
  }

  // ssh, scp and sftp run ProxyCommand, LocalCommand and KnownHostsCommand through a shell;
  // a configuration file the line writes cannot be known.
  void ssh(const AtomicCommand& c, int depth) {
    static constexpr std::string_view kValued = "BbcDEeFIiJLlmOoPpQRSWw";
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (a == "--" || a.size() < 2 || a[0] != '-') {
        if (c.Name == "ssh" || baseName(c.Name) == "ssh") break;  // the host, then its remote command
        continue;
      }
      for (size_t i = 1; i < a.size(); ++i) {
        if (kValued.find(a[i]) == std::string_view::npos) continue;
        const bool attached = i + 1 < a.size();
        const size_t at = attached ? k : k + 1;
        if (!attached) ++k;
        if (at >= c.Args.size()) break;
        const std::string value = attached ? a.substr(i + 1) : c.Args[at];
        if (a[i] == 'F' && (c.ArgDynamic[at] || writes(value))) others.push_back(unknown(c));
        if (a[i] != 'o') break;
        const size_t sep = value.find_first_of("= \t");
        const std::string key = base::ToLower(value.substr(0, sep));
        if (key != "proxycommand" && key != "localcommand" && key != "knownhostscommand" && key != "match") break;
        std::string_view text = sep == std::string::npos ? std::string_view() : std::string_view(value).substr(sep + 1);
        text = base::TrimSpace(text);
        while (text.starts_with("=")) text = base::TrimSpace(text.substr(1));
        if (key == "match" || c.ArgDynamic[at]) {
          others.push_back(unknown(c));
        } else {
          runText(c, std::string(text), false, depth);
        }
        break;
      }
    }
  }

  // compgen -W TEXT expands TEXT (its substitutions run); -C TEXT runs TEXT.
  void compgen(const AtomicCommand& c, int depth) {
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (a == "--") break;
      if (a.size() < 2 || a[0] != '-') continue;
      for (size_t i = 1; i < a.size(); ++i) {
        if (std::string_view("ACFGWPSXo").find(a[i]) == std::string_view::npos) continue;
        const bool attached = i + 1 < a.size();
        const size_t at = attached ? k : k + 1;
        if (!attached) ++k;
        if (at >= c.Args.size()) break;
        const std::string value = attached ? a.substr(i + 1) : c.Args[at];
        if (a[i] == 'W') script(c, {": " + value, c.ArgDynamic[at]}, c.Via, depth, false, true);
        if (a[i] == 'C') script(c, {value, c.ArgDynamic[at]}, c.Via, depth, false, true);
        break;
      }
    }
  }

  // scriptArgument: a program the tables do not know to be inert asks when it is handed what it
  // may run: an argument that names a program that runs or deletes what it is given (a shell, a
  // wrapper, an interpreter, rm, sudo, ...: "mytool rm -rf ~", "--exec=bash"), -c or -e (or
  // --command, --exec, --eval) before a command line, a text of shell syntax (a substitution, a
  // list, a pipeline), or an input the line states that holds such a text or a line that escapes
  // to a shell ("!cmd").
  void scriptArgument(const AtomicCommand& c, std::string_view name, const std::vector<AtomicCommand>& list, int depth) {
    if (c.NameDynamic || isPlainProgram(name)) return;
    auto scriptLike = [](std::string_view t) {
      return t.find_first_of(" \t\n;|&<>$`") != std::string_view::npos;
    };
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      const std::string_view first = std::string_view(a).substr(0, a.find_first_of(" \t"));
      const size_t eq = a.find('=');
      const bool namesProgram = runsWhatItIsGiven(baseName(first)) ||
                                (eq != std::string::npos && a.starts_with("-") &&
                                 runsWhatItIsGiven(baseName(std::string_view(a).substr(eq + 1))));
      bool option = false;
      for (std::string_view opt : {"-c", "-e", "--command", "--exec", "--eval", "-exec", "--cmd"}) {
        if (a == opt && k + 1 < c.Args.size() && (c.ArgDynamic[k + 1] || scriptLike(c.Args[k + 1]))) option = true;
        if (a.starts_with(std::string(opt) + "=") && opt.starts_with("--") && scriptLike(a.substr(opt.size() + 1)))
          option = true;
      }
      if (namesProgram || holdsShellText(a) || option) {
        others.push_back(unknown(c));
        return;
      }
    }
    if (auto in = standardInput(c, list, depth)) {
      for (std::string_view line : base::Split(in->Text, "\n")) {
        line = base::TrimSpace(line);
        const std::string_view first = line.substr(0, line.find_first_of(" \t"));
        if (line.starts_with("!") || line.starts_with("\\!") || runsWhatItIsGiven(baseName(first)) ||
            holdsShellText(line)) {
          others.push_back(unknown(c));
          return;
        }
      }
    }
  }

  // interpreter: awk, perl and python run a program: given as an argument, the rules read it where
  // it stands; read from a file the line writes it cannot be known; read from their input it is
  // judged as if it were an argument (python3 <<EOF), or cannot be known (a pipe from a program).
  void interpreter(const AtomicCommand& c, Language lang, const std::vector<AtomicCommand>& list, int depth) {
    const auto program = checker::internal::ProgramOf(lang, c.Args);
    if (lang == Language::Python) {
      // python -m NAME runs NAME.py (or the package NAME's __main__.py) from its path.
      for (size_t k = 0; k + 1 < c.Args.size(); ++k) {
        if (c.Args[k] != "-m") continue;
        const std::string module = c.Args[k + 1].substr(0, c.Args[k + 1].find('.'));
        if (writesName(module + ".py") || writesName("__main__.py") || writesName("__init__.py"))
          return others.push_back(unknown(c));
        break;
      }
    }
    if (lang == Language::Python) {
      // The program's text, where the line gives it: what it starts is judged.
      for (size_t k = 0; k < c.Args.size(); ++k)
        if (program.Text[k]) pythonProgram(c, {c.Args[k], c.ArgDynamic[k]}, depth);
    }
    bool fromInput = program.FromInput;
    if (program.File) {
      // A program file: one made as the script runs, one the line writes, or a descriptor cannot
      // be known; a file that is there is the program's to read.
      const size_t k = *program.File;
      const std::string& a = c.Args[k];
      // awk's -fFILE holds the name past the option letter.
      const bool attached =
          lang == Language::Awk && a.size() > 2 && a[0] == '-' && a.find('f') != std::string::npos;
      const std::string_view f = attached ? std::string_view(a).substr(a.find('f') + 1) : std::string_view(a);
      if (c.ArgDynamic[k] || isDescriptorFile(f)) {
        others.push_back(unknown(c));
        return;
      }
      if (runWritten(c, f, runHow::Interpreter, lang, c.Via, depth)) return;
      fromInput = f == "-" || isStandardInputFile(f);
    }
    if (!fromInput) return;
    if (auto text = standardInput(c, list, depth); text && lang == Language::Python) {
      pythonProgram(c, *text, depth);
    } else if (text) {
      AtomicCommand in = c;
      in.Args.push_back(text->Text);
      in.ArgDynamic.push_back(text->Dynamic);
      in.ArgSplits.push_back(false);
      others.push_back(std::move(in));
      if (text->Dynamic) others.push_back(unknown(c));
    } else if (c.Stdin == AtomicCommand::Input::Pipe || c.StdinDynamic) {
      others.push_back(unknown(c));
    } else if (const auto in = inputFile(c)) {
      runWritten(c, *in, runHow::Interpreter, lang, c.Via, depth);
    }
  }

  // pythonProgram judges what a Python program's text starts (python::Read): a list of literals as
  // the program it names run with them (past the shell's functions), a command line as one sh
  // runs; a call whose command is not stated, or a program that may start one in a way not read,
  // cannot be known. A program that starts nothing is a plain read.
  void pythonProgram(const AtomicCommand& c, const scriptText& text, int depth) {
    if (text.Dynamic) return others.push_back(unknown(c));
    std::optional<PythonReading> read;
    if (python_ && ctx_) read = python_->Read(*ctx_, text.Text);
    const PythonReading r = read ? std::move(*read) : python::Read(text.Text);
    if (r.Opaque) others.push_back(unknown(c));
    for (const auto& call : r.Calls) {
      if (call.Dynamic) {
        others.push_back(unknown(c));
      } else if (call.Shell) {
        runText(c, *call.Shell, false, depth);
      } else if (!call.Argv.empty()) {
        AtomicCommand in;
        in.Name = call.Argv[0];
        in.Args.assign(call.Argv.begin() + 1, call.Argv.end());
        in.ArgDynamic.assign(in.Args.size(), false);
        in.ArgSplits.assign(in.Args.size(), false);
        in.Position = c.Position;
        in.StmtOpts = c.StmtOpts;
        in.Via = via(c, true);
        others.push_back(in);
        add(in, {}, depth + 1);
      }
    }
  }

  // tmux runs a shell command given to new-session, new-window, split-window, respawn-pane or
  // -window, run-shell, if-shell, pipe-pane and display-popup (the words after the command's
  // options, through sh -c), and its own -c TEXT; what send-keys types into a pane's shell, and
  // a command set through a configuration file the line writes, cannot be known.
  void tmux(const AtomicCommand& c, int depth) {
    size_t k = 0;
    for (; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (c.ArgDynamic[k]) return others.push_back(unknown(c));
      if (a.size() < 2 || a[0] != '-') break;
      const char opt = a.back();
      if (a == "-c" && k + 1 < c.Args.size()) return runText(c, c.Args[k + 1], c.ArgDynamic[k + 1], depth);
      if (std::string_view("LSfT").find(opt) != std::string_view::npos && a.size() == 2) {
        if (opt == 'f' && k + 1 < c.Args.size() && (c.ArgDynamic[k + 1] || writes(c.Args[k + 1])))
          others.push_back(unknown(c));
        ++k;
      }
    }
    // Commands are separated by ";" words; each is read in turn.
    while (k < c.Args.size()) {
      size_t end = k;
      while (end < c.Args.size() && c.Args[end] != ";" && c.Args[end] != "\\;") ++end;
      tmuxCommand(c, k, end, depth);
      k = end + 1;
    }
  }
  void tmuxCommand(const AtomicCommand& c, size_t k, size_t end, int depth) {
    if (k >= end) return;
    if (c.ArgDynamic[k]) return others.push_back(unknown(c));
    const std::string& cmd = c.Args[k];
    // The commands that run a shell command, with the option letters of each that take a value.
    static const std::map<std::string_view, std::string_view> runs{
        {"new-session", "cefFnstxy"}, {"new", "cefFnstxy"},    {"new-window", "ceFnt"},   {"neww", "ceFnt"},
        {"split-window", "ceFltp"},   {"splitw", "ceFltp"},    {"respawn-pane", "cet"},   {"respawnp", "cet"},
        {"respawn-window", "cet"},    {"respawnw", "cet"},     {"run-shell", "cdt"},      {"run", "cdt"},
        {"if-shell", "t"},            {"if", "t"},             {"pipe-pane", "t"},        {"pipep", "t"},
        {"display-popup", "bcdehsStTwxy"}, {"popup", "bcdehsStTwxy"}};
    static const std::set<std::string_view> types{"send-keys", "send", "send-prefix", "source-file", "source",
                                                  "command-prompt", "confirm-before", "confirm"};
    if (types.contains(cmd)) return others.push_back(unknown(c));
    const auto found = runs.find(cmd);
    if (found == runs.end()) return;
    const std::string_view valued = found->second;
    size_t i = k + 1;
    for (; i < end; ++i) {
      const std::string& a = c.Args[i];
      if (c.ArgDynamic[i] && a.starts_with("-")) return others.push_back(unknown(c));
      if (a == "--") {
        ++i;
        break;
      }
      if (a.size() < 2 || a[0] != '-') break;
      // A letter of the command's that takes a value: the rest of the word, else the next word.
      for (size_t j = 1; j < a.size(); ++j) {
        if (valued.find(a[j]) == std::string_view::npos) continue;
        if (j + 1 == a.size()) ++i;
        break;
      }
    }
    if (i >= end) return;  // the default shell
    scriptText text;
    for (size_t j = i; j < end && (cmd != "if-shell" && cmd != "if" ? true : j == i); ++j) {
      if (j > i) text.Text += ' ';
      text.Text += c.Args[j];
      text.Dynamic = text.Dynamic || c.ArgDynamic[j];
    }
    runText(c, text.Text, text.Dynamic, depth);
  }

  // screen runs its command as a program of its own; -X sends a command to a session (stuff
  // types into its shell) and -c reads a configuration file, neither known here.
  void screen(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (c.ArgDynamic[k] && a.starts_with("-")) return others.push_back(unknown(c));
      if (a == "-X" || a == "-c" || a == "-s") {
        if (a != "-c" || (k + 1 < c.Args.size() && (c.ArgDynamic[k + 1] || writes(c.Args[k + 1]))))
          others.push_back(unknown(c));
        ++k;
        continue;
      }
      if (a == "-r" || a == "-R" || a == "-x" || a == "-ls" || a == "-list" || a == "-wipe") return;
      if (a == "-Logfile") {
        ++k;
        continue;
      }
      if (a.starts_with("-")) {
        // A cluster ending in a letter that takes a value ("-dmS name") has it in the next word.
        if (a.size() > 1 && std::string_view("SehpTt").find(a.back()) != std::string_view::npos) ++k;
        continue;
      }
      AtomicCommand in = innerCommand(c, k, via(c, true));
      others.push_back(in);
      return add(in, list, depth + 1);
    }
  }

  // dtach and abduco run their command, after the mode and the session's name, as a program.
  void detached(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    size_t k = 0;
    bool mode = false;
    for (; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (c.ArgDynamic[k] && a.starts_with("-")) return others.push_back(unknown(c));
      if (a == "-a") return;  // attach only
      if (!mode && (a == "-n" || a == "-c" || a == "-A" || a == "-N")) {
        mode = true;
        ++k;  // the socket or session name
        continue;
      }
      if (a == "-e" || a == "-r") {
        ++k;
        continue;
      }
      if (a.starts_with("-")) continue;
      break;
    }
    if (!mode || k >= c.Args.size()) return;
    AtomicCommand in = innerCommand(c, k, via(c, true));
    others.push_back(in);
    add(in, list, depth + 1);
  }

  // zellij's action write and write-chars type into a pane's shell (its run is a wrapper).
  void zellij(const AtomicCommand& c) {
    for (size_t k = 0; k + 1 < c.Args.size(); ++k) {
      if (c.Args[k] != "action" && c.Args[k] != "ac") continue;
      const std::string& act = c.Args[k + 1];
      if (c.ArgDynamic[k + 1] || act == "write" || act == "write-chars" || act == "new-pane" || act == "new-tab")
        others.push_back(unknown(c));
      return;
    }
    for (size_t k = 0; k < c.Args.size(); ++k)
      if ((c.Args[k] == "-l" || c.Args[k] == "--layout") && k + 1 < c.Args.size() &&
          (c.ArgDynamic[k + 1] || writes(c.Args[k + 1])))
        others.push_back(unknown(c));
  }

  // m4 runs the text of syscmd(...) and esyscmd(...) with sh -c: in its input (an argument's
  // definition or the text it reads); a file the line writes, input from a program, or a call in
  // another form (quoted names, indir, builtin) cannot be known.
  void m4(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    bool files = false;
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (c.ArgDynamic[k]) return others.push_back(unknown(c));
      if (a.starts_with("-")) {
        m4Text(c, a, depth);
        continue;
      }
      files = files || a != "-";
      if (writes(a) || isDescriptorFile(a)) return others.push_back(unknown(c));
    }
    if (files) return;
    if (auto text = standardInput(c, list, depth)) {
      if (text->Dynamic) return others.push_back(unknown(c));
      m4Text(c, text->Text, depth);
    } else if (c.Stdin == AtomicCommand::Input::Pipe || c.StdinDynamic) {
      others.push_back(unknown(c));
    }
  }
  void m4Text(const AtomicCommand& c, std::string_view t, int depth) {
    for (size_t at = t.find("syscmd"); at != std::string_view::npos; at = t.find("syscmd", at + 1)) {
      size_t open = at + 6;
      if (open >= t.size() || t[open] != '(') return others.push_back(unknown(c));
      int level = 0;
      size_t close = open;
      for (; close < t.size(); ++close) {
        if (t[close] == '(') ++level;
        if (t[close] == ')' && --level == 0) break;
      }
      if (close >= t.size()) return others.push_back(unknown(c));
      std::string cmd(t.substr(open + 1, close - open - 1));
      std::erase(cmd, '`');
      std::erase(cmd, '\'');
      runText(c, cmd, false, depth);
    }
    if (t.find("indir") != std::string_view::npos || t.find("builtin") != std::string_view::npos ||
        t.find("changeword") != std::string_view::npos)
      others.push_back(unknown(c));
  }

  // ed reads its commands from its input: "!cmd" (also after r, w, e: "r !cmd") runs cmd through
  // sh -c; input from a program, or one known only in part, cannot be known. red runs none.
  void ed(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    for (size_t k = 0; k < c.Args.size(); ++k)
      if (c.ArgDynamic[k] && c.Args[k].starts_with("-")) return others.push_back(unknown(c));
    auto text = standardInput(c, list, depth);
    if (!text) {
      if (c.Stdin == AtomicCommand::Input::Pipe || c.StdinDynamic) others.push_back(unknown(c));
      return;
    }
    if (text->Dynamic) return others.push_back(unknown(c));
    for (std::string_view line : base::Split(text->Text, "\n")) {
      line = base::TrimSpace(line);
      size_t i = 0;
      while (i < line.size() && std::string_view("0123456789,;.$+-'/ ").find(line[i]) != std::string_view::npos) ++i;
      std::string_view rest = line.substr(i);
      if (!rest.empty() && std::string_view("rweEW").find(rest[0]) != std::string_view::npos)
        rest = base::TrimSpace(rest.substr(1));
      if (rest.starts_with("!")) runText(c, std::string(rest.substr(1)), false, depth);
    }
  }

  // at and batch run the commands of their input (or of -f FILE) later, through sh.
  void at(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (a == "-l" || a == "-r" || a == "-d" || a == "-c") return;  // lists, removes or shows jobs
      if (a == "-f" && k + 1 < c.Args.size()) {
        if (c.ArgDynamic[k + 1] || writes(c.Args[k + 1]) || isDescriptorFile(c.Args[k + 1])) others.push_back(unknown(c));
        return;
      }
    }
    readsInput(c, list, via(c, true), depth);
  }

  // make runs the recipes of its makefile with sh: one read from its input, written on the line,
  // or given as text (--eval) cannot be known here.
  void make(const AtomicCommand& c) {
    bool file = false;
    for (const auto& a : c.Args) file = file || a.starts_with("-f") || a.starts_with("--file") || a.starts_with("--makefile");
    if (!file && (writes("GNUmakefile") || writes("makefile") || writes("Makefile"))) return others.push_back(unknown(c));
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      std::string file;
      bool isFile = false;
      if (a == "-f" || a == "--file" || a == "--makefile") {
        if (k + 1 < c.Args.size()) file = c.Args[k + 1];
        isFile = true;
      } else if (a.starts_with("-f") && a.size() > 2) {
        file = a.substr(2);
        isFile = true;
      } else if (a.starts_with("--")) {
        const size_t eq = a.find('=');
        const std::string_view opt = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (!opt.empty() && (std::string_view("file").starts_with(opt) || std::string_view("makefile").starts_with(opt))) {
          file = eq == std::string::npos ? (k + 1 < c.Args.size() ? c.Args[k + 1] : "") : a.substr(eq + 1);
          isFile = true;
        } else if (!opt.empty() && std::string_view("eval").starts_with(opt)) {
          others.push_back(unknown(c));
          return;
        }
      } else if (a == "-E" || (a.starts_with("-E") && a.size() > 2)) {
        others.push_back(unknown(c));
        return;
      }
      if (isFile && (file == "-" || isStandardInputFile(file) || isDescriptorFile(file) || writes(file) ||
                     (k + 1 < c.Args.size() && c.ArgDynamic[k + 1]) || c.ArgDynamic[k])) {
        others.push_back(unknown(c));
        return;
      }
    }
  }

  // mapfileCallback: mapfile -C TEXT evaluates TEXT, with the index and the line read after it,
  // every -c lines.
  void mapfileCallback(const AtomicCommand& c, int depth) {
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (a.size() < 2 || a[0] != '-') continue;
      const size_t at = a.find('C');
      if (at == std::string::npos) continue;
      if (at + 1 < a.size()) return script(c, {a.substr(at + 1), true}, c.Via, depth, false);
      if (k + 1 < c.Args.size()) return script(c, {c.Args[k + 1], true}, c.Via, depth, false);
    }
  }
  std::map<std::string, scriptText, std::less<>> aliases_;
  std::vector<std::string> expanding_;  // the aliases whose text is being listed

  // unknown stands for a command that cannot be known before the script runs: what at runs, for
  // the reason why (by default, that what at runs is not read here). A command whose own name is
  // computed keeps the checker's reason for such a name.
  static AtomicCommand unknown(const AtomicCommand& at, std::string why = {}) {
    AtomicCommand c;
    c.NameDynamic = true;
    c.Position = at.Position;
    c.StmtOpts = at.StmtOpts;
    std::string shown = shownName(at);
    if (why.empty() && !at.NameDynamic && !shown.empty()) why = base::Sprintf("%q 实际执行的命令无法静态确认", shown);
    if (why.empty() && at.Unknowable) {
      c.Unknowable = at.Unknowable;
    } else if (!why.empty() || !shown.empty()) {
      c.Unknowable = std::make_shared<const AtomicCommand::UnknownRun>(AtomicCommand::UnknownRun{std::move(shown), std::move(why)});
    }
    return c;
  }
  // shownName: the command as a card names it.
  static std::string shownName(const AtomicCommand& c) {
    return c.Name.empty() && c.Unknowable ? c.Unknowable->Of : c.Name;
  }
  // unknownWritten stands for a run by at of the file at path, which the line writes in a way not
  // read here (or may write, where the path is computed).
  static AtomicCommand unknownWritten(const AtomicCommand& at, std::string_view path) {
    return unknown(at, base::Sprintf("%q 可能执行本命令之前写入 %q 的内容，写入的内容无法静态确认", shownName(at), path));
  }

  static std::string via(const AtomicCommand& c, bool direct) {
    if (!direct) return c.Via;
    return c.Via.empty() ? c.Name : c.Via + " " + c.Name;
  }

  static scriptText joined(const AtomicCommand& c, size_t from) {
    scriptText out;
    for (size_t i = from; i < c.Args.size(); ++i) {
      if (i > from) out.Text += ' ';
      out.Text += c.Args[i];
      out.Dynamic = out.Dynamic || c.ArgDynamic[i];
    }
    return out;
  }

  // innerCommand is the command c runs from its argument k on.
  static AtomicCommand innerCommand(const AtomicCommand& c, size_t k, std::string viaText) {
    AtomicCommand in;
    in.Name = c.Args[k];
    in.NameDynamic = c.ArgDynamic[k];
    in.Args.assign(c.Args.begin() + ptrdiff_t(k) + 1, c.Args.end());
    in.ArgDynamic.assign(c.ArgDynamic.begin() + ptrdiff_t(k) + 1, c.ArgDynamic.end());
    for (size_t i = k + 1; i < c.Args.size(); ++i) in.ArgSplits.push_back(i < c.ArgSplits.size() && c.ArgSplits[i]);
    in.Position = c.Position;
    in.Redirects = c.Redirects;
    in.StmtOpts = c.StmtOpts;
    in.Stdin = c.Stdin;
    in.StdinText = c.StdinText;
    in.StdinDynamic = c.StdinDynamic;
    in.PipedFrom = c.PipedFrom;
    in.Via = std::move(viaText);
    for (size_t i = k + 1; i < c.Args.size(); ++i)
      in.ArgUnknown.push_back(i < c.ArgUnknown.size() ? c.ArgUnknown[i] : AtomicCommand::Unknown{0, c.Args[i].size(), true});
    if (in.NameDynamic && k < c.ArgUnknown.size() && !c.ArgSplits[k]) {
      // "$d/python" as a wrapper's command: the program's name is known.
      const auto& u = c.ArgUnknown[k];
      const size_t slash = in.Name.rfind('/');
      if (slash != std::string::npos && slash >= u.End && slash + 1 < in.Name.size()) {
        in.NameDynamic = false;
        in.NameDirDynamic = true;
      }
    }
    return in;
  }

  void wrapped(const AtomicCommand& c, const wrapperSpec& w, const std::vector<AtomicCommand>& list, int depth) {
    size_t k = 0;
    int operands = w.Operands;
    for (; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (a == "--") {
        // The options end; the operands before the command are still to come.
        k += size_t(operands) + 1;
        break;
      }
      if (a.starts_with("--")) {
        // A long option by any abbreviation getopt_long takes ("--split", "--uns").
        const size_t eq = a.find('=');
        const std::string_view opt = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const bool split = w.Name == "env" && !opt.empty() && std::string_view("split-string").starts_with(opt);
        const bool shellText = w.Name == "flock" && !opt.empty() && std::string_view("command").starts_with(opt);
        if (split || shellText) {
          if (eq != std::string::npos) return shellText ? shellScript(c, k, eq + 1, depth) : envSplit(c, k, eq + 1, depth);
          return shellText ? shellScript(c, k + 1, 0, depth) : envSplit(c, k + 1, 0, depth);
        }
        if (eq == std::string::npos && isLongValued(w, opt)) ++k;
        continue;
      }
      if (a.size() > 1 && a[0] == '-') {
        if (w.Name == "nice" && a.find_first_not_of("0123456789", 1) == std::string::npos) continue;  // nice -5
        for (size_t i = 1; i < a.size(); ++i) {
          if (w.NoRun.find(a[i]) != std::string_view::npos) return;
          if (w.Name == "env" && a[i] == 'S') return i + 1 < a.size() ? envSplit(c, k, i + 1, depth) : envSplit(c, k + 1, 0, depth);
          if (w.Shell.find(a[i]) != std::string_view::npos)
            return i + 1 < a.size() ? shellScript(c, k, i + 1, depth) : shellScript(c, k + 1, 0, depth);
          if (w.Valued.find(a[i]) != std::string_view::npos) {
            if (i + 1 == a.size()) ++k;  // the value is the next argument
            break;
          }
        }
        continue;
      }
      if (w.Assignments && isAssignmentWord(a)) continue;
      if (operands > 0) {
        --operands;
        continue;
      }
      break;
    }
    if (k >= c.Args.size()) return;
    AtomicCommand in = innerCommand(c, k, via(c, w.Direct));
    if (w.Name == "xargs") {
      // -I R (and -i, --replace): R in the command is replaced by each line of the input.
      const std::string replace = xargsReplace(c, k);
      if (!replace.empty()) {
        if (in.Name.find(replace) != std::string::npos) in.NameDynamic = true;
        in.ArgUnknown.resize(in.Args.size(), {0, 0, true});
        for (size_t i = 0; i < in.Args.size(); ++i) {
          const size_t at = in.Args[i].find(replace);
          if (at == std::string::npos) continue;
          in.Args[i].erase(at, replace.size());
          in.ArgDynamic[i] = true;
          in.ArgUnknown[i] = {at, at, true};
        }
      }
    }
    if (w.Input) {
      // The words it reads from its input come after the arguments, as many as there are.
      in.Args.emplace_back();
      in.ArgDynamic.push_back(true);
      in.ArgSplits.push_back(true);
    }
    others.push_back(in);
    add(in, list, depth + 1);
  }

  // xargsReplace is the text xargs replaces by each input line (-I R, -iR, -i, --replace[=R]) in the
  // options before its command at k; empty when none.
  static std::string xargsReplace(const AtomicCommand& c, size_t k) {
    std::string out;
    for (size_t i = 0; i < k && i < c.Args.size(); ++i) {
      const std::string& a = c.Args[i];
      if (a.starts_with("--")) {
        const size_t eq = a.find('=');
        const std::string_view opt = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (!opt.empty() && std::string_view("replace").starts_with(opt)) out = eq == std::string::npos ? "{}" : a.substr(eq + 1);
        continue;
      }
      if (a.size() < 2 || a[0] != '-') continue;
      for (size_t j = 1; j < a.size(); ++j) {
        if (a[j] == 'I') {
          out = j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < c.Args.size() ? c.Args[i + 1] : "");
          break;
        }
        if (a[j] == 'i') {
          out = j + 1 < a.size() ? a.substr(j + 1) : "{}";
          break;
        }
        if (std::string_view("aEdLnPs").find(a[j]) != std::string_view::npos) break;
      }
    }
    return out;
  }

  // shellScript: TEXT (argument k from byte from on) is a script the wrapper hands sh -c.
  void shellScript(const AtomicCommand& c, size_t k, size_t from, int depth) {
    if (k >= c.Args.size()) return;
    script(c, {c.Args[k].substr(from), c.ArgDynamic[k]}, via(c, true), depth);
  }

  // envSplit: env -S TEXT splits TEXT into the command and its first arguments; it is read here as
  // a command line. TEXT is argument k from byte from on (past the option when attached to it).
  void envSplit(const AtomicCommand& c, size_t k, size_t from, int depth) {
    if (k >= c.Args.size()) return;
    script(c, {c.Args[k].substr(from), c.ArgDynamic[k]}, via(c, true), depth);
  }

  void shell(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    bool command = false, input = false, startup = false;
    // Privileged (-p) and restricted shells do not take the functions of their environment.
    bool ownFunctions = baseName(c.Name) == "bash";
    size_t k = 0;
    for (; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (c.ArgDynamic[k]) {
        // An option known only as the script runs may be any of them (-p, --rcfile FILE).
        if (a.empty() || a.starts_with("-")) others.push_back(unknown(c));
        break;
      }
      if (a == "--" || a == "-") {
        ++k;
        break;
      }
      if (a.starts_with("--")) {
        if (a == "--rcfile" || a == "--init-file") {
          ++k;
          others.push_back(unknown(c));  // a file of code it reads first
        }
        if (a == "--restricted") ownFunctions = false;
        if (a == "--login" || a == "--interactive") startup = true;
        continue;
      }
      if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
        for (size_t i = 1; i < a.size(); ++i) {
          if (a[0] == '-' && (a[i] == 'i' || a[i] == 'l')) startup = true;
          if (a[i] == 'c') command = true;
          if (a[i] == 's') input = true;
          if (a[i] == 'p' || a[i] == 'r') ownFunctions = false;
          if (a[i] == 'o' || a[i] == 'O') {  // -o pipefail
            ++k;
            if (k < c.Args.size() && c.Args[k] == "privileged") ownFunctions = false;
          }
        }
        continue;
      }
      break;
    }
    // An interactive or login shell reads its startup files first: one the line writes cannot be
    // known.
    if (startup && writesStartupFile()) others.push_back(unknown(c));
    // bash takes the functions the script exported (the shell's rm), unless the line took the
    // export away; other shells do not.
    if (rmUnexported_) ownFunctions = false;
    const std::string viaText = ownFunctions ? c.Via : via(c, true);
    if (command) {
      // The script reads what the shell reads.
      if (k < c.Args.size()) script(c, {c.Args[k], c.ArgDynamic[k]}, viaText, depth, true, false, &list);
      return;
    }
    if (k < c.Args.size() && !input && !(!c.ArgDynamic[k] && isStandardInputFile(c.Args[k]))) {
      // A script file: one made as the script runs, one the line writes, or one of its
      // descriptors cannot be known; a file that is there is the shell's to read, as any
      // program's.
      if (c.ArgDynamic[k] || isDescriptorFile(c.Args[k])) {
        others.push_back(unknown(c));
      } else {
        runWritten(c, c.Args[k], runHow::Shell, Language::None, viaText, depth);
      }
      return;
    }
    if (const auto in = inputFile(c); in && runWritten(c, *in, runHow::Shell, Language::None, viaText, depth))
      return;
    readsInput(c, list, viaText, depth);
  }

  // readsInput: c runs what its standard input holds.
  void readsInput(const AtomicCommand& c, const std::vector<AtomicCommand>& list, const std::string& viaText,
                  int depth) {
    if (auto text = standardInput(c, list, depth)) {
      script(c, *text, viaText, depth);
    } else if (c.Stdin == AtomicCommand::Input::Pipe || c.StdinDynamic) {
      // A pipe from a program, or a file made as the script runs (sh < <(curl ...)).
      others.push_back(unknown(c));
    }
  }

  // standardInput is what the script feeds c's input, when it is known text (a here-string, a
  // here-document, or the output of echo, printf or cat before it in a pipeline).
  std::optional<scriptText> standardInput(const AtomicCommand& c, const std::vector<AtomicCommand>& list,
                                          int depth) const {
    if (c.Stdin == AtomicCommand::Input::Text) return scriptText{c.StdinText, c.StdinDynamic};
    if (c.Stdin != AtomicCommand::Input::Pipe || c.PipedFrom < 0 || size_t(c.PipedFrom) >= list.size() ||
        depth > kMaxRunNesting)
      return std::nullopt;
    return output(list[size_t(c.PipedFrom)], list, depth + 1);
  }

  // output is what p writes when it is known: echo, printf, or cat of its known input.
  std::optional<scriptText> output(const AtomicCommand& p, const std::vector<AtomicCommand>& list, int depth) const {
    if (p.NameDynamic || shadowedOutput_) return std::nullopt;
    if (p.Name == "echo") return echoOutput(p);
    if (p.Name == "printf") return printfOutput(p);
    if (p.Name == "cat" && (p.Args.empty() || (p.Args.size() == 1 && p.Args[0] == "-")))
      return standardInput(p, list, depth);
    return std::nullopt;
  }

  static scriptText echoOutput(const AtomicCommand& p) {
    bool newline = true, escapes = false;
    size_t k = 0;
    for (; k < p.Args.size(); ++k) {
      const std::string& a = p.Args[k];
      if (a.size() < 2 || a[0] != '-' || a.find_first_not_of("neE", 1) != std::string::npos) break;
      for (char f : a.substr(1)) {
        if (f == 'n') newline = false;
        if (f == 'e') escapes = true;
        if (f == 'E') escapes = false;
      }
    }
    scriptText out = joined(p, k);
    if (escapes) {
      bool stopped = false;
      out.Text = parser::DecodeEchoEscapes(out.Text, &stopped);
      if (stopped) newline = false;
    }
    if (newline) out.Text += '\n';
    return out;
  }

  // printfOutput writes the format once for each round of its arguments; a conversion other than
  // %s %b %c %d %i %q %% writes its argument as given.
  static std::optional<scriptText> printfOutput(const AtomicCommand& p) {
    size_t k = 0;
    if (k < p.Args.size() && p.Args[k] == "--") ++k;
    if (k >= p.Args.size() || p.Args[k] == "-v") return std::nullopt;  // no format, or printed into a variable
    const std::string& format = p.Args[k];
    scriptText out{.Dynamic = p.ArgDynamic[k]};
    size_t arg = k + 1;
    for (;;) {
      const size_t roundStart = arg;
      std::string literal;
      auto flush = [&] {
        bool stopped = false;
        out.Text += parser::DecodeEchoEscapes(literal, &stopped);
        literal.clear();
      };
      for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
          literal += format[i];
          continue;
        }
        if (format[i + 1] == '%') {
          literal += '%';
          ++i;
          continue;
        }
        flush();
        size_t j = i + 1;
        while (j < format.size() && std::string_view("-+ #0123456789.*").find(format[j]) != std::string_view::npos) ++j;
        if (j >= format.size()) break;
        const char conv = format[j];
        std::string value;
        if (arg < p.Args.size()) {
          value = p.Args[arg];
          out.Dynamic = out.Dynamic || p.ArgDynamic[arg];
          ++arg;
        }
        if (conv == 'b') value = parser::DecodeEchoEscapes(value);
        if (conv == 'c') value = value.substr(0, 1);
        out.Text += value;
        i = j;
      }
      flush();
      if (arg >= p.Args.size() || arg == roundStart) break;
    }
    return out;
  }

  // suScript is the text of su -c TEXT (or --command).
  static std::optional<scriptText> suScript(const AtomicCommand& c) {
    for (size_t k = 0; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      for (std::string_view opt : {"--command", "--session-command"}) {
        if (a == opt && k + 1 < c.Args.size()) return scriptText{c.Args[k + 1], c.ArgDynamic[k + 1]};
        if (a.starts_with(std::string(opt) + "=")) return scriptText{a.substr(opt.size() + 1), c.ArgDynamic[k]};
      }
      if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
      for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == 'c') {
          if (i + 1 < a.size()) return scriptText{a.substr(i + 1), c.ArgDynamic[k]};
          if (k + 1 < c.Args.size()) return scriptText{c.Args[k + 1], c.ArgDynamic[k + 1]};
          return std::nullopt;
        }
        if (std::string_view("sgGw").find(a[i]) != std::string_view::npos) {
          if (i + 1 == a.size()) ++k;
          break;
        }
      }
    }
    return std::nullopt;
  }

  // handInput gives the commands of a script c runs (sh -c TEXT) what c reads: the script's
  // commands that read no other input read c's (source /dev/stdin, cat | sh). A pipe or a file
  // made as the script runs stays input that cannot be known.
  void handInput(const AtomicCommand& c, const std::vector<AtomicCommand>& list, parser::Extraction& ex, int depth) {
    if (c.Stdin == AtomicCommand::Input::None) return;
    const auto text = standardInput(c, list, depth);
    for (auto* l : {&ex.Commands, &ex.Nested}) {
      for (auto& in : *l) {
        if (in.Stdin != AtomicCommand::Input::None) continue;
        if (text) {
          in.Stdin = AtomicCommand::Input::Text;
          in.StdinText = text->Text;
          in.StdinDynamic = text->Dynamic;
        } else {
          in.Stdin = c.Stdin;
          in.StdinDynamic = c.StdinDynamic || c.Stdin == AtomicCommand::Input::Pipe;
          in.PipedFrom = -1;
        }
      }
    }
  }

  void trap(const AtomicCommand& c, int depth) {
    size_t k = 0;
    if (k < c.Args.size() && c.Args[k] == "--") ++k;
    // trap ACTION SIGNAL...: with a single argument it is a signal to reset.
    if (c.Args.size() < k + 2 || (c.Args[k].starts_with("-") && !c.ArgDynamic[k])) return;
    script(c, {c.Args[k], c.ArgDynamic[k]}, c.Via, depth);
  }

  // script lists the commands of text, a script c hands a shell (viaText: who runs them; the shell
  // of the script itself for eval, trap and alias). Bash runs what comes before a syntax error
  // of a script, so one known whole that does not parse fails the listing (strict), but for an
  // alias's text, which may well be a part of a command only.
  //
  // The script gets the whole reading of a line (Read): its aliases, what it writes and changes,
  // the variables that carry code. unknownOnFailure: text that does not parse (a program's
  // command line that is no shell script) cannot be known.
  void script(const AtomicCommand& c, const scriptText& text, const std::string& viaText, int depth,
              bool strict = true, bool unknownOnFailure = false, const std::vector<AtomicCommand>* inputOf = nullptr) {
    if (depth >= kMaxRunNesting || text.Text.size() > parseBudget_) {
      others.push_back(unknown(c, base::Sprintf("%q 执行的脚本超出检查的长度或嵌套上限，实际执行的命令无法静态确认",
                                                shownName(c))));
      return;
    }
    parseBudget_ -= text.Text.size();
    // As bash reads it: without NUL bytes (so that the places of its words are those of the text).
    std::string withoutNul;
    std::string_view body = text.Text;
    if (body.find('\0') != std::string_view::npos) {
      for (char ch : body)
        if (ch != '\0') withoutNul += ch;
      body = withoutNul;
    }
    auto extracted = parser::ExtractAll(body, {.Handed = true});
    if (!extracted && mayRun_ && !text.Dynamic) {
      // A text that may run and does not parse: the shell runs the lines before its fault's.
      if (const auto* fault = base::As<parser::SyntaxError>(extracted.error())) {
        const size_t at = std::min(body.size(), size_t(std::max<int64_t>(fault->At.Offset, 0)));
        const size_t newline = body.substr(0, at).rfind('\n');
        body = body.substr(0, newline == std::string_view::npos ? 0 : newline + 1);
        if (base::TrimSpace(body).empty()) return;
        extracted = parser::ExtractAll(body, {.Handed = true});
        if (!extracted) return others.push_back(unknown(c));
      }
    }
    if (!extracted) {
      // Text known only in part may well parse once whole: only what is known whole is refused.
      if (text.Dynamic || unknownOnFailure) {
        others.push_back(unknown(c));
      } else if (strict) {
        err = base::Errorf("script of %s at %s: %w", c.Name, checker::PositionString(c), extracted.error());
      }
      return;
    }
    if (text.Dynamic) others.push_back(unknown(c));
    if (inputOf) handInput(c, *inputOf, *extracted, depth);
    Read(body, *extracted, &c, depth);
    aliasUses(c, body, *extracted, viaText, depth);
    if (err) return;
    for (auto* list : {&extracted->Commands, &extracted->Nested}) {
      for (auto& in : *list) {
        in.Position = c.Position;
        in.StmtOpts.Background = in.StmtOpts.Background || c.StmtOpts.Background;
        if (!viaText.empty()) in.Via = in.Via.empty() ? viaText : viaText + " " + in.Via;
      }
      for (const auto& in : *list) {
        others.push_back(in);
        add(in, *list, depth + 1);
        if (err) return;
      }
    }
  }
};

}  // namespace

namespace {

base::Result<ScriptRuns> listRuns(std::string_view script, PythonReader* python, const base::Context* ctx) {
  // The parser drops NUL bytes as bash does; the text aliases are put in must be the same.
  std::string withoutNul;
  if (script.find('\0') != std::string_view::npos) {
    for (char ch : script)
      if (ch != '\0') withoutNul += ch;
    script = withoutNul;
  }
  auto extracted = parser::ExtractAll(script);
  if (!extracted) return std::unexpected(extracted.error());
  runLister l(8 * script.size() + 65536, python, ctx);
  l.Read(script, *extracted, nullptr);
  // What the commands run besides is most often a command or two each, and the nested ones are
  // all listed: one allocation instead of a list copied as it grows (pages not written cost
  // nothing).
  l.others.reserve(l.others.size() + 2 * extracted->Commands.size() + extracted->Nested.size());
  l.aliasUses(AtomicCommand{}, script, *extracted, "", 0);
  for (const auto& c : extracted->Commands) l.add(c, extracted->Commands, 0);
  for (const auto& c : extracted->Nested) {
    l.others.push_back(c);
    l.add(c, extracted->Nested, 0);
  }
  if (l.err) return std::unexpected(l.err);
  return ScriptRuns{std::move(extracted->Commands), std::move(l.others)};
}

}  // namespace

base::Result<ScriptRuns> ListRuns(std::string_view script) { return listRuns(script, nullptr, nullptr); }

base::Result<ScriptRuns> ListRuns(const base::Context& ctx, std::string_view script, PythonReader* python) {
  return listRuns(script, python, &ctx);
}

}  // namespace adk::extagent::toolpack::bash
