#include "adk/extagent/toolpack/bash/runs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>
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
};

// interpreterOf: the language whose program a command runs, when a rule reads its text: "awk"
// (any of its names), "perl", "python" (with a version in the name); empty for other commands.
std::string_view interpreterOf(std::string_view name) {
  for (std::string_view awk : {"awk", "gawk", "mawk", "nawk", "original-awk"})
    if (name == awk) return "awk";
  for (std::string_view lang : {"perl", "python"}) {
    if (!name.starts_with(lang)) continue;
    if (name.substr(lang.size()).find_first_not_of("0123456789.") == std::string_view::npos) return lang;
  }
  return {};
}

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
constexpr std::array kShells = {"bash", "sh", "dash", "zsh", "ksh", "rbash", "mksh", "ash", "lksh", "posh", "yash"};
bool isShell(std::string_view n) { return std::find(kShells.begin(), kShells.end(), n) != kShells.end(); }
// Shells of another dialect: what they are handed is not read here.
constexpr std::array kOtherShells = {"csh", "tcsh", "fish", "nu", "xonsh", "elvish", "rc"};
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

// plainPath is a file name as a comparison of two spellings of it needs: without leading "./".
std::string_view plainPath(std::string_view f) {
  while (f.starts_with("./")) f.remove_prefix(2);
  return f;
}

// isIdentifierAt: text holds the name word at at as a whole name.
bool isIdentifierAt(std::string_view text, size_t at, size_t n) {
  auto nameChar = [](char ch) { return ch == '_' || std::isalnum(static_cast<unsigned char>(ch)); };
  return (at == 0 || !nameChar(text[at - 1])) && (at + n >= text.size() || !nameChar(text[at + n]));
}

// The variables whose value the shell, or a program it starts, runs as code or as a file of code:
// naming one anywhere on the line makes what the line runs unknown.
constexpr std::array kCodeVariables = {"BASH_ENV", "BASH_CMDS", "PS4", "SHELLOPTS", "BASHOPTS", "GIT_CONFIG_PARAMETERS",
                                       "GIT_CONFIG_COUNT", "GIT_SSH_COMMAND", "GIT_EXTERNAL_DIFF"};

// mentionsCodeVariable: text names one of kCodeVariables, or an exported function's variable
// (BASH_FUNC_name%%), quotes and backslashes aside.
bool mentionsCodeVariable(std::string_view text) {
  std::string t;
  for (char ch : text)
    if (ch != '\\' && ch != '\'' && ch != '"') t += ch;
  if (t.find("BASH_FUNC_") != std::string::npos) return true;
  for (std::string_view v : kCodeVariables)
    for (size_t at = t.find(v); at != std::string::npos; at = t.find(v, at + 1))
      if (isIdentifierAt(t, at, v.size())) return true;
  return false;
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

class runLister {
 public:
  // parseBudget bounds the bytes of the scripts handed to shells that are parsed for one script
  // (an alias used a thousand times is parsed as often): past it they are judged unknown.
  explicit runLister(size_t parseBudget) : parseBudget_(parseBudget) {}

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
      others.push_back(unknown(c));
      return;
    }
    if (!c.NameDynamic && !aliases_.empty()) {
      auto it = aliases_.find(c.Name);
      // An alias is not expanded again inside its own text.
      if (it != aliases_.end() && std::find(expanding_.begin(), expanding_.end(), c.Name) == expanding_.end()) {
        scriptText text = joined(c, 0);
        text.Text = it->second.Text + (text.Text.empty() ? "" : " " + text.Text);
        text.Dynamic = text.Dynamic || it->second.Dynamic;
        expanding_.push_back(c.Name);
        script(c, text, c.Via, depth, false);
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
    if (!c.NameDynamic && c.Name.find('/') != std::string::npos && writes(c.Name)) {
      others.push_back(unknown(c));  // a program the line writes, then runs
      return;
    }
    const std::string_view name = baseName(c.Name);
    for (const auto& w : kWrappers) {
      if (name == w.Name) return wrapped(c, w, list, depth);
    }
    if (isShell(name)) return shell(c, list, depth);
    if (isOtherShell(name) || name == "parallel" || name == "enable") {
      // A shell of another dialect, parallel (its commands are made of its input), enable (it may
      // load a builtin from a file): what they run is not read here.
      others.push_back(unknown(c));
      return;
    }
    if (name == "git") return git(c, depth);
    if (const auto lang = interpreterOf(name); !lang.empty()) return interpreter(c, lang, list, depth);
    if (name == "make" || name == "gmake") return make(c);
    if ((c.Name == "mapfile" || c.Name == "readarray")) return mapfileCallback(c, depth);
    if (name == "su") {
      if (auto text = suScript(c)) script(c, *text, via(c, true), depth);
      return;
    }
    if (c.Name == "eval") return script(c, joined(c, 0), c.Via, depth);
    if (c.Name == "trap") return trap(c, depth);
    if (c.Name == "alias") {
      // An alias's text runs where its name is used (bash expands aliases when told to).
      for (size_t i = 0; i < c.Args.size(); ++i) {
        const size_t eq = c.Args[i].find('=');
        if (eq != std::string::npos && eq > 0)
          script(c, {c.Args[i].substr(eq + 1), c.ArgDynamic[i]}, c.Via, depth, false);
      }
      return;
    }
    if ((c.Name == "source" || c.Name == ".") && !c.Args.empty()) {
      if (c.ArgDynamic[0] || isDescriptorFile(c.Args[0]) || writes(c.Args[0])) {
        // A file made as the script runs (source <(curl ...), . "$f", one the line writes).
        others.push_back(unknown(c));
      } else if (isStandardInputFile(c.Args[0])) {
        readsInput(c, list, c.Via, depth);
      }
    }
  }

  // Scan reads what the script changes for the whole of it: the files it writes, the names hash -p
  // points elsewhere, an unset rm function, echo, printf or cat made functions or aliases, and the
  // variables that carry code.
  void Scan(std::string_view scriptText, const std::vector<AtomicCommand>& list) {
    for (std::string_view n : {"echo", "printf", "cat"})
      if (definesFunction(scriptText, n) || aliases_.contains(n)) shadowedOutput_ = true;
    for (const auto& c : list) {
      for (const auto& r : c.Redirects) written_.insert(std::string(plainPath(r)));
      const std::string_view name = baseName(c.Name);
      if (name == "tee") {
        for (const auto& a : c.Args)
          if (!a.starts_with("-")) written_.insert(std::string(plainPath(a)));
      }
      if ((name == "cp" || name == "mv" || name == "install" || name == "ln") && !c.Args.empty())
        written_.insert(std::string(plainPath(c.Args.back())));
      for (size_t i = 0; i < c.Args.size(); ++i) {
        const std::string& a = c.Args[i];
        if ((name == "curl" && (a == "-o" || a == "--output")) || (name == "wget" && a == "-O")) {
          if (i + 1 < c.Args.size()) written_.insert(std::string(plainPath(c.Args[i + 1])));
        }
        if (name == "dd" && a.starts_with("of=")) written_.insert(std::string(plainPath(a.substr(3))));
      }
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

  // Unknowns are the commands of the whole script that cannot be known before it runs: a variable
  // that carries code named on it, a hash -p of a name known only as it runs. at is where the
  // first of them is said to be.
  void Unknowns(std::string_view scriptText, const std::vector<AtomicCommand>& list) {
    AtomicCommand at;
    at.Position = list.empty() ? parser::Pos{.Offset = 0, .Line = 1, .Col = 1} : list.front().Position;
    if (hashUnknown_) others.push_back(unknown(at));
    if (!mentionsCodeVariable(scriptText)) return;
    for (const auto& c : list) {
      bool names = mentionsCodeVariable(c.Name);
      for (const auto& a : c.Args) names = names || mentionsCodeVariable(a);
      if (names) {
        others.push_back(unknown(c));
        return;
      }
    }
    others.push_back(unknown(at));
  }

 private:
  size_t parseBudget_;
  std::set<std::string, std::less<>> written_;
  std::map<std::string, scriptText, std::less<>> hashed_;
  bool hashUnknown_ = false;
  bool rmUnset_ = false;
  bool rmMaybeUnset_ = false;
  bool shadowedOutput_ = false;

  // writes: the line writes the file f (a redirection, tee, cp, mv, curl -o, ...).
  bool writes(std::string_view f) const { return written_.contains(plainPath(f)); }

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
        break;  // the subcommand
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

  // interpreter: awk, perl and python run a program: given as an argument, the rules read it where
  // it stands; read from a file the line writes it cannot be known; read from their input it is
  // judged as if it were an argument (python3 <<EOF), or cannot be known (a pipe from a program).
  void interpreter(const AtomicCommand& c, std::string_view lang, const std::vector<AtomicCommand>& list, int depth) {
    const auto program = checker::internal::ProgramOf(lang, c.Args);
    bool fromInput = program.FromInput;
    if (program.File) {
      // A program file: one made as the script runs, one the line writes, or a descriptor cannot
      // be known; a file that is there is the program's to read.
      const size_t k = *program.File;
      const std::string& a = c.Args[k];
      // awk's -fFILE holds the name past the option letter.
      const bool attached = lang == "awk" && a.size() > 2 && a[0] == '-' && a.find('f') != std::string::npos;
      const std::string_view f = attached ? std::string_view(a).substr(a.find('f') + 1) : std::string_view(a);
      if (c.ArgDynamic[k] || writes(f) || isDescriptorFile(f)) {
        others.push_back(unknown(c));
        return;
      }
      fromInput = f == "-" || isStandardInputFile(f);
    }
    if (!fromInput) return;
    if (auto text = standardInput(c, list, depth)) {
      AtomicCommand in = c;
      in.Args.push_back(text->Text);
      in.ArgDynamic.push_back(text->Dynamic);
      in.ArgSplits.push_back(false);
      others.push_back(std::move(in));
      if (text->Dynamic) others.push_back(unknown(c));
    } else if (c.Stdin == AtomicCommand::Input::Pipe || c.StdinDynamic ||
               (c.Stdin == AtomicCommand::Input::File && std::any_of(c.Redirects.begin(), c.Redirects.end(),
                                                                      [&](const std::string& r) { return writes(r); }))) {
      others.push_back(unknown(c));
    }
  }

  // make runs the recipes of its makefile with sh: one read from its input, written on the line,
  // or given as text (--eval) cannot be known here.
  void make(const AtomicCommand& c) {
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

  // unknown stands for a command that cannot be known before the script runs.
  static AtomicCommand unknown(const AtomicCommand& at) {
    AtomicCommand c;
    c.NameDynamic = true;
    c.Position = at.Position;
    c.StmtOpts = at.StmtOpts;
    return c;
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
    if (w.Input) {
      // The words it reads from its input come after the arguments, as many as there are.
      in.Args.emplace_back();
      in.ArgDynamic.push_back(true);
      in.ArgSplits.push_back(true);
    }
    others.push_back(in);
    add(in, list, depth + 1);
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
    bool command = false, input = false;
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
        continue;
      }
      if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
        for (size_t i = 1; i < a.size(); ++i) {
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
    // bash takes the functions the script exported (the shell's rm); other shells do not.
    const std::string viaText = ownFunctions ? c.Via : via(c, true);
    if (command) {
      if (k < c.Args.size()) script(c, {c.Args[k], c.ArgDynamic[k]}, viaText, depth);
      return;
    }
    if (k < c.Args.size() && !input && !(!c.ArgDynamic[k] && isStandardInputFile(c.Args[k]))) {
      // A script file: one made as the script runs, one the line writes, or one of its
      // descriptors cannot be known; a file that is there is the shell's to read, as any
      // program's.
      if (c.ArgDynamic[k] || isDescriptorFile(c.Args[k]) || writes(c.Args[k])) others.push_back(unknown(c));
      return;
    }
    if (c.Stdin == AtomicCommand::Input::File && std::any_of(c.Redirects.begin(), c.Redirects.end(),
                                                              [&](const std::string& r) { return writes(r); })) {
      others.push_back(unknown(c));
      return;
    }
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
  void script(const AtomicCommand& c, const scriptText& text, const std::string& viaText, int depth,
              bool strict = true) {
    if (depth >= kMaxRunNesting || text.Text.size() > parseBudget_) {
      others.push_back(unknown(c));
      return;
    }
    parseBudget_ -= text.Text.size();
    auto extracted = parser::ExtractAll(text.Text);
    if (!extracted) {
      // Text known only in part may well parse once whole: only what is known whole is refused.
      if (text.Dynamic) {
        others.push_back(unknown(c));
      } else if (strict) {
        err = base::Errorf("script of %s at %s: %w", c.Name, checker::PositionString(c), extracted.error());
      }
      return;
    }
    if (text.Dynamic) others.push_back(unknown(c));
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

base::Result<ScriptRuns> ListRuns(std::string_view script) {
  auto extracted = parser::ExtractAll(script);
  if (!extracted) return std::unexpected(extracted.error());
  runLister l(8 * script.size() + 65536);
  l.Aliases(extracted->Commands);
  l.Aliases(extracted->Nested);
  l.Scan(script, extracted->Commands);
  l.Scan(script, extracted->Nested);
  l.Unknowns(script, extracted->Commands);
  for (const auto& c : extracted->Commands) l.add(c, extracted->Commands, 0);
  for (const auto& c : extracted->Nested) {
    l.others.push_back(c);
    l.add(c, extracted->Nested, 0);
  }
  if (l.err) return std::unexpected(l.err);
  return ScriptRuns{std::move(extracted->Commands), std::move(l.others)};
}

}  // namespace adk::extagent::toolpack::bash
