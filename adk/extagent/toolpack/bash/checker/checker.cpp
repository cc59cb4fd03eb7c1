#include "adk/extagent/toolpack/bash/checker/checker.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::bash::checker {

namespace {

// lookupName is the name a blacklist matches: the last path element when the name holds "/".
std::string_view lookupName(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// ruleName is the name whose argument rules apply: the language of an interpreter by any of its
// names (LanguageOf), else the name itself.
std::string_view ruleName(std::string_view name) {
  const internal::Language lang = internal::LanguageOf(name);
  return lang == internal::Language::None ? name : internal::LanguageName(lang);
}

// hasWord: text holds word as a whole word (no letter, digit or "_" on either side).
bool hasWord(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
    const size_t end = at + word.size();
    const bool after = end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_');
    if (!before && !after) return true;
  }
  return false;
}

// nodeRunsCommand: the program reaches child processes, native code or code made from text, or
// requires a module by a name not written out.
bool nodeRunsCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    for (std::string_view call : {"child_process", "process.binding", "dlopen", "spawn", "exec", "eval(", "Function(",
                                  "import(", "fromCharCode", "vm.", "worker_threads", "mainModule", "globalThis[",
                                  "constructor"})
      if (a.find(call) != std::string::npos) return true;
    for (size_t at = a.find("require"); at != std::string::npos; at = a.find("require", at + 1)) {
      const size_t open = a.find_first_not_of(" \t", at + 7);
      if (open == std::string::npos || a[open] != '(') continue;
      const size_t q = a.find_first_not_of(" \t", open + 1);
      if (q == std::string::npos || (a[q] != '"' && a[q] != '\'')) return true;
      const size_t close = a.find(a[q], q + 1);
      const size_t after = close == std::string::npos ? close : a.find_first_not_of(" \t", close + 1);
      if (after == std::string::npos || a[after] != ')') return true;  // a name built from parts
    }
  }
  return false;
}

// rubyRunsCommand: system, exec, spawn, backticks, %x, popen, fork, Open3, PTY, open("|..."), or
// code run from text (eval and its kin, send).
bool rubyRunsCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find('`') != std::string::npos || a.find("%x") != std::string::npos || a.find("\"|") != std::string::npos ||
        a.find("'|") != std::string::npos)
      return true;
    for (std::string_view word : {"system", "exec", "spawn", "popen", "fork", "syscall", "eval", "instance_eval",
                                  "class_eval", "module_eval", "send", "__send__", "public_send", "Open3", "PTY",
                                  "Kernel", "method", "const_get"})
      if (hasWord(a, word)) return true;
  }
  return false;
}

// phpRunsCommand: the functions that run commands or code, backticks, and calls of a function
// named by a variable or a string.
bool phpRunsCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find('`') != std::string::npos) return true;
    for (std::string_view word : {"system", "exec", "passthru", "shell_exec", "popen", "proc_open", "pcntl_exec", "eval",
                                  "assert", "create_function", "call_user_func", "call_user_func_array", "array_map",
                                  "array_filter", "array_walk", "usort", "include", "require", "include_once",
                                  "require_once", "mail", "dl", "putenv", "preg_replace_callback"})
      if (hasWord(a, word)) return true;
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i + 1] != '(') continue;
      // "$f(", "'name'(", ")(".
      if (a[i] == '"' || a[i] == '\'' || a[i] == ')') return true;
      if (std::isalnum(static_cast<unsigned char>(a[i])) || a[i] == '_') {
        size_t j = i;
        while (j > 0 && (std::isalnum(static_cast<unsigned char>(a[j - 1])) || a[j - 1] == '_')) --j;
        if (j > 0 && a[j - 1] == '$') return true;
      }
    }
  }
  return false;
}

// tclRunsCommand: exec, open of a pipe, and the commands that run code made from text.
bool tclRunsCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find("{*}") != std::string::npos || a.find("[$") != std::string::npos) return true;
    for (std::string_view word : {"exec", "open", "eval", "uplevel", "subst", "interp", "load", "source", "namespace",
                                  "after", "rename", "spawn", "system"})
      if (hasWord(a, word)) return true;
  }
  return false;
}

std::function<bool(const std::vector<std::string>&)> anyArgIs(std::vector<std::string> texts) {
  return [texts = std::move(texts)](const std::vector<std::string>& args) {
    for (const auto& a : args)
      for (const auto& t : texts)
        if (a == t) return true;
    return false;
  };
}

std::function<bool(const std::vector<std::string>&)> anyArgContains(std::string text) {
  return [text = std::move(text)](const std::vector<std::string>& args) {
    for (const auto& a : args)
      if (a.find(text) != std::string::npos) return true;
    return false;
  };
}

// anyLongOption: some argument is one of the long options names, as getopt_long takes it: the
// name whole or cut short ("--to-com"), with or without "=value".
std::function<bool(const std::vector<std::string>&)> anyLongOption(std::vector<std::string> names) {
  return [names = std::move(names)](const std::vector<std::string>& args) {
    for (const auto& a : args) {
      if (!a.starts_with("--") || a.size() < 3) continue;
      const std::string_view opt = std::string_view(a).substr(2, a.find('=') == std::string::npos ? std::string::npos
                                                                                                   : a.find('=') - 2);
      for (const auto& n : names)
        if (!opt.empty() && std::string_view(n).starts_with(opt)) return true;
    }
    return false;
  };
}

// tarRunsCommand: --to-command (by any spelling getopt_long takes), a script run at a volume
// change, or a checkpoint action that runs a command.
bool tarRunsCommand(const std::vector<std::string>& args) {
  if (anyArgContains("--to-command")(args) || anyLongOption({"to-command", "info-script", "new-volume-script"})(args))
    return true;
  for (const auto& a : args)
    if (a.starts_with("--checkpoint-a") && a.find("exec") != std::string::npos) return true;
  return false;
}

// awkRunsCommand: the program calls system() (blanks before the parenthesis too) or pipes from or
// into a command (cmd | getline, print | "cmd", gawk's |&).
bool awkRunsCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    for (size_t at = a.find("system"); at != std::string::npos; at = a.find("system", at + 1)) {
      const size_t next = a.find_first_not_of(" \t\n", at + 6);
      if (next != std::string::npos && a[next] == '(') return true;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != '|') continue;
      if (i + 1 < a.size() && a[i + 1] == '|') {
        ++i;
        continue;
      }
      // A lone "|" is a pipe from or into a command (print | "cmd", print | cmd held in a
      // variable, "cmd" | getline, |&): awk has no other use for it.
      return true;
    }
  }
  return false;
}

// perlRunsCommand: system (with or without parentheses), exec, backticks, qx or readpipe, an open
// of a pipe ("| cmd", "-|", "|-"), or the IPC modules that start commands.
bool perlRunsCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find('`') != std::string::npos || a.find("IPC::") != std::string::npos) return true;
    if (hasWord(a, "open") && a.find('|') != std::string::npos) return true;
    for (std::string_view word : {"system", "exec", "qx", "readpipe"}) {
      for (size_t at = a.find(word); at != std::string::npos; at = a.find(word, at + 1)) {
        const bool before = at > 0 && (std::isalnum(static_cast<unsigned char>(a[at - 1])) || a[at - 1] == '_');
        const size_t end = at + word.size();
        const bool after = end < a.size() && (std::isalnum(static_cast<unsigned char>(a[end])) || a[end] == '_');
        if (!before && !after) return true;
      }
    }
  }
  return false;
}

std::function<bool(const std::vector<std::string>&)> hasShortFlag(char letter) {
  return [letter](const std::vector<std::string>& args) {
    for (const auto& a : args)
      if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find(letter, 1) != std::string::npos) return true;
    return false;
  };
}

// isMinusOne: the argument is the process id -1 as kill reads it, blanks around it and leading
// zeros allowed ("-1", "-01", " -1").
bool isMinusOne(std::string_view a) {
  a = base::TrimSpace(a);
  if (!a.starts_with("-")) return false;
  a.remove_prefix(1);
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  return a == "1";
}

// namesSignal: the argument chooses the signal: "-s" or "-n" (before the signal), or an option made
// of a number or a signal name ("-9", "-KILL", "-term", "-SIGTERM", "-RTMIN+1").
bool namesSignal(std::string_view a) {
  if (a.size() < 2 || a[0] != '-' || a[1] == '-') return false;
  if (a.find_first_not_of('0', 1) == std::string_view::npos) return false;  // -0 sends nothing
  return std::all_of(a.begin() + 1, a.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+'; });
}

// isKillAllProcesses: a kill that names a signal and then the process id -1 (every process).
bool isKillAllProcesses(const std::vector<std::string>& args) {
  bool signalNamed = false;
  for (const auto& a : args) {
    if (a == "--") {
      signalNamed = true;
      continue;
    }
    if (signalNamed && isMinusOne(a)) return true;
    if (namesSignal(a)) signalNamed = true;
  }
  return false;
}

const std::map<std::string, std::vector<argRule>, std::less<>>& defaultArgRules() {
  static const std::map<std::string, std::vector<argRule>, std::less<>> rules{
      {"kill",
       {{isKillAllProcesses,
         "kill 向所有进程发送信号（PID -1），存在安全风险。请先精确确认目标进程的 PID，再改为 kill <PID> 单独终止"}}},
      {"killall",
       {{hasShortFlag('u'),
         "killall -u 会终止指定用户所有进程，存在安全风险。请先精确确认目标进程的 PID，再改为 kill <PID>"}}},
      {"pkill",
       {{hasShortFlag('u'),
         "pkill -u 会终止指定用户所有进程，存在安全风险。请先精确确认目标进程的 PID，再改为 kill <PID>"}}},
      {"find",
       {{anyArgIs({"-exec", "-execdir", "-ok", "-okdir"}),
         "find -exec/-execdir 可执行任意命令，存在安全风险。请分两步、各自单独执行：先运行 find … -print "
         "确认匹配目标，确认无误后，再另起一次调用处理这些目标"},
        {anyArgIs({"-delete"}),
         "find -delete 嵌在谓词中，误删风险高（无法安全重写为回收站）。请先用 find … -print 列出目标核对，再通过 rm "
         "命令显式删除"}}},
      {"tar",
       {{tarRunsCommand,
         "tar --to-command 可执行任意命令，存在安全风险。请先正常解压到临时目录，再对目标文件单独执行需要的命令"}}},
      {"awk", {{awkRunsCommand, "awk system() 可执行 Shell 命令，存在安全风险。请把要执行的命令作为独立命令分别执行"}}},
      {"perl",
       {{perlRunsCommand, "perl system() 可执行 Shell 命令，存在安全风险。请把要执行的命令作为独立命令分别执行"}}},
      {"node",
       {{nodeRunsCommand, "node 调用 child_process 等可执行 Shell 命令，存在安全风险。请把要执行的命令作为独立命令分别执行"}}},
      {"ruby", {{rubyRunsCommand, "ruby system/exec/反引号可执行 Shell 命令，存在安全风险。请把要执行的命令作为独立命令分别执行"}}},
      {"php", {{phpRunsCommand, "php system/exec/shell_exec 可执行 Shell 命令，存在安全风险。请把要执行的命令作为独立命令分别执行"}}},
      {"tcl", {{tclRunsCommand, "tcl exec/open 可执行 Shell 命令，存在安全风险。请把要执行的命令作为独立命令分别执行"}}},
  };
  return rules;
}

// ruleCandidates are the words a dynamic argument is tried as for the rules of a command.
std::vector<std::string> ruleCandidates(std::string_view name) {
  if (name == "kill") return {"--", "-9", "-1"};
  if (name == "killall" || name == "pkill") return {"-u"};
  if (name == "find") return {"-exec", "-delete"};
  if (name == "tar") return {"--to-command=sh"};
  if (name == "perl" || name == "ruby" || name == "php") return {"system"};
  if (name == "node") return {"child_process"};
  if (name == "tcl") return {"exec"};
  return {"system("};
}

// The predicates of find that take a value: a dynamic value is a name, a size, a date, never an
// action.
bool findValued(std::string_view a) {
  static const std::set<std::string_view> valued{
      "-name",  "-iname", "-path",   "-ipath",  "-wholename", "-iwholename", "-regex",   "-iregex", "-type",
      "-xtype", "-user",  "-group",  "-perm",   "-size",      "-mtime",      "-mmin",    "-atime",  "-amin",
      "-ctime", "-cmin",  "-newer",  "-anewer", "-cnewer",    "-maxdepth",   "-mindepth", "-uid",   "-gid",
      "-links", "-inum",  "-samefile", "-lname", "-ilname",   "-fstype",     "-printf",  "-fprint", "-fprintf",
      "-fls",   "-used",  "-context", "-regextype", "-newermt", "-files0-from"};
  return valued.contains(a);
}

// ruleSkips: which arguments of the command are values its rules do not read: find's predicate
// values, tar's archive and folder names, and everything but the program text of awk, perl and
// python (their files and data).
std::function<bool(size_t)> ruleSkips(std::string_view name, const AtomicCommand& c) {
  const auto& args = c.Args;
  if (name == "find") {
    // The starting points: the words before the first predicate; a quoted variable there ("$dir")
    // whose value is the environment's is taken for a folder; one the line sets may be an action.
    size_t firstPredicate = 0;
    while (firstPredicate < args.size() &&
           !(internal::ArgDynamic(c, firstPredicate) &&
             (internal::ArgSplits(c, firstPredicate) || internal::ArgFromLine(c, firstPredicate)))) {
      const std::string& a = args[firstPredicate];
      if (!internal::ArgDynamic(c, firstPredicate) && (a.starts_with("-") || a == "(" || a == "!")) break;
      ++firstPredicate;
    }
    return [&args, firstPredicate](size_t i) { return i < firstPredicate || (i > 0 && findValued(args[i - 1])); };
  }
  if (name == "tar") {
    // The operand of -f, -C, -T, -X (also in a first word of old-style letters, "xzf") is a file.
    std::vector<bool> value(args.size(), false);
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (internal::ArgDynamic(c, i) || a.starts_with("--")) continue;
      if (!a.starts_with("-") && i != 0) continue;
      size_t next = i + 1;
      for (char f : a)
        if (std::string_view("fCTXbgKLNVH").find(f) != std::string_view::npos && next < args.size()) value[next++] = true;
    }
    return [value](size_t i) { return value[i]; };
  }
  for (const internal::Language lang : internal::kLanguages)
    if (name == internal::LanguageName(lang))
      return [program = internal::ProgramOf(lang, args).Text](size_t i) { return !program[i]; };
  return {};
}

// parseSleepArg reads the first argument as a number of seconds; -1 when absent or unreadable.
double parseSleepArg(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  auto d = base::ParseFloat(args[0]);
  return d ? *d : -1;
}

}  // namespace

namespace internal {

bool ArgDynamic(const AtomicCommand& c, size_t i) { return i < c.ArgDynamic.size() && c.ArgDynamic[i]; }
bool ArgSplits(const AtomicCommand& c, size_t i) { return i < c.ArgSplits.size() && c.ArgSplits[i]; }
bool ArgFromLine(const AtomicCommand& c, size_t i) { return i >= c.ArgUnknown.size() || c.ArgUnknown[i].FromLine; }

std::string_view LanguageName(Language lang) {
  switch (lang) {
    case Language::None:
      return {};
    case Language::Awk:
      return "awk";
    case Language::Perl:
      return "perl";
    case Language::Python:
      return "python";
    case Language::Node:
      return "node";
    case Language::Ruby:
      return "ruby";
    case Language::Php:
      return "php";
    case Language::Tcl:
      return "tcl";
  }
  return {};
}

Language LanguageOf(std::string_view name) {
  // Every command of a script is looked up here: one branch on the first letter, then only the
  // names that begin with it.
  const auto versioned = [&](std::string_view stem) {
    return name.starts_with(stem) && name.substr(stem.size()).find_first_not_of("0123456789.") == std::string_view::npos;
  };
  if (name.empty()) return Language::None;
  switch (name[0]) {
    case 'a':
      return name == "awk" ? Language::Awk : Language::None;
    case 'b':
      return name == "busybox-awk" ? Language::Awk : Language::None;
    case 'g':
      return name == "gawk" ? Language::Awk : Language::None;
    case 'm':
      return name == "mawk" ? Language::Awk : Language::None;
    case 'o':
      return name == "original-awk" ? Language::Awk : Language::None;
    case 'n':
      if (name == "nawk") return Language::Awk;
      if (name == "nodejs" || versioned("node")) return Language::Node;
      return Language::None;
    case 'e':
      return versioned("expect") ? Language::Tcl : Language::None;
    case 't':
      return versioned("tclsh") ? Language::Tcl : Language::None;
    case 'w':
      return versioned("wish") ? Language::Tcl : Language::None;
    case 'p':
      if (versioned("perl")) return Language::Perl;
      if (versioned("python")) return Language::Python;
      if (versioned("php")) return Language::Php;
      return Language::None;
    case 'r':
      return versioned("ruby") ? Language::Ruby : Language::None;
    default:
      return Language::None;
  }
}

Program ProgramOf(Language lang, const std::vector<std::string>& args) {
  Program out{.Text = std::vector<bool>(args.size(), false)};
  const bool awk = lang == Language::Awk, python = lang == Language::Python;
  struct letters {
    std::string_view Text, File, Valued, Attached;
    std::array<std::string_view, 3> LongText{}, LongValued{};
  };
  // Option letters: the program's text; a file of the program; a value in the next argument when
  // none is attached; a value that is only ever attached. Long options: of the text, or valued.
  const letters l = [lang]() -> letters {
    switch (lang) {
      case Language::None:
        return {};
      case Language::Awk:
        return {.File = "f", .Valued = "vF"};
      case Language::Python:
        return {.Text = "c", .Valued = "WXm"};
      case Language::Perl:
        return {.Text = "eE", .Valued = "I", .Attached = "lix0MmdDC"};
      case Language::Node:
        return {.Text = "ep",
                .Valued = "r",
                .LongText = {"eval", "print"},
                .LongValued = {"require", "import", "loader"}};
      case Language::Ruby:
        return {.Text = "e", .Valued = "rICE", .Attached = "0FWTxK"};
      case Language::Php:
        return {.Text = "rBRE", .File = "fF", .Valued = "cdz"};
      case Language::Tcl:
        return {.Text = "c"};
    }
    return {};
  }();
  const std::string_view text = l.Text, file = l.File, valued = l.Valued, attached = l.Attached;
  bool haveText = false;
  auto operand = [&](size_t i) {
    if (awk) {
      if (!out.File) {
        out.Text[i] = true;
        haveText = true;
      }
    } else if (!haveText) {
      out.File = i;
    }
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) operand(i + 1);
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      operand(i);
      break;
    }
    if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      const std::string_view opt = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      auto in = [&](const std::array<std::string_view, 3>& names) {
        return std::find(names.begin(), names.end(), opt) != names.end() && !opt.empty();
      };
      if (in(l.LongText)) {
        if (eq != std::string::npos) {
          out.Text[i] = true;
        } else if (i + 1 < args.size()) {
          out.Text[++i] = true;
        }
        haveText = true;
      } else if (in(l.LongValued) && eq == std::string::npos) {
        ++i;
      }
      continue;
    }
    bool stop = false;
    for (size_t j = 1; j < a.size(); ++j) {
      const char ch = a[j];
      const bool rest = j + 1 < a.size();
      if (text.find(ch) != std::string_view::npos) {
        if (rest) {
          out.Text[i] = true;
        } else if (i + 1 < args.size()) {
          out.Text[++i] = true;
        }
        haveText = true;
        stop = python;  // what follows python's -c is the program's own argument list
        break;
      }
      if (file.find(ch) != std::string_view::npos) {
        out.File = rest ? i : i + 1;
        if (!rest) ++i;
        break;
      }
      if (valued.find(ch) != std::string_view::npos) {
        if (!rest) ++i;
        stop = python && ch == 'm';  // python -m runs a module
        break;
      }
      if (attached.find(ch) != std::string_view::npos) break;
    }
    if (stop) return out;
  }
  if (out.File && *out.File >= args.size()) out.File.reset();
  if (!haveText && !out.File && !awk) out.FromInput = true;
  return out;
}

bool CouldHold(const ArgsPredicate& pred, const AtomicCommand& c, const std::vector<std::string>& candidates,
               const std::function<bool(size_t)>& skip) {
  std::vector<size_t> dynamic;
  for (size_t i = 0; i < c.Args.size(); ++i)
    if (ArgDynamic(c, i) && !(skip && skip(i))) dynamic.push_back(i);
  if (dynamic.empty()) return false;
  if (dynamic.size() > 4) return true;
  // choice[k]: 0 keeps what is known of the argument, 1.. puts candidate choice-1 in (a splitting
  // argument: 1 puts all of them).
  std::vector<size_t> choice(dynamic.size(), 0);
  for (;;) {
    std::vector<std::string> args;
    size_t k = 0;
    for (size_t i = 0; i < c.Args.size(); ++i) {
      if (k < dynamic.size() && dynamic[k] == i) {
        if (choice[k] == 0) {
          args.push_back(c.Args[i]);
        } else if (ArgSplits(c, i)) {
          args.insert(args.end(), candidates.begin(), candidates.end());
        } else if (i < c.ArgUnknown.size() && c.ArgUnknown[i].Begin <= c.ArgUnknown[i].End &&
                   c.ArgUnknown[i].End <= c.Args[i].size()) {
          // The candidate stands where the unknown part does, between what is known around it
          // ("$TMPDIR/build-cache" is never "/").
          const auto& u = c.ArgUnknown[i];
          args.push_back(c.Args[i].substr(0, u.Begin) + candidates[choice[k] - 1] + c.Args[i].substr(u.End));
        } else {
          args.push_back(candidates[choice[k] - 1]);
        }
        ++k;
        continue;
      }
      args.push_back(c.Args[i]);
    }
    if (pred(args)) return true;
    size_t j = 0;
    for (; j < dynamic.size(); ++j) {
      const size_t options = ArgSplits(c, dynamic[j]) ? 2 : candidates.size() + 1;
      if (++choice[j] < options) break;
      choice[j] = 0;
    }
    if (j == dynamic.size()) return false;
  }
}

}  // namespace internal

std::string PositionString(const AtomicCommand& cmd) {
  return base::Sprintf("%d:%d", cmd.Position.Line, cmd.Position.Col);
}

Impacted CheckAll(const Checker& c, const std::vector<AtomicCommand>& cmds, const Options& opts) {
  Impacted out;
  const std::string name = c.Name();
  for (const auto& cmd : cmds) {
    CheckResult r = c.CheckCommand(cmd, opts);
    if (r.Verdict != VerdictDeny && r.Verdict != VerdictAsk) continue;
    ImpactedCmd ic{.Command = cmd.Name.empty() && cmd.Unknowable ? cmd.Unknowable->Of : cmd.Name,
                   .Position = PositionString(cmd),
                   .Verdict = r.Verdict,
                   .Reason = std::move(r.Reason),
                   .Checker = name};
    (r.Verdict == VerdictDeny ? out.Denied : out.Asked).push_back(std::move(ic));
  }
  return out;
}

CheckResult Chain::CheckCommand(const AtomicCommand& cmd, const Options& opts) const {
  for (const auto& c : checkers_) {
    CheckResult r = c->CheckCommand(cmd, opts);
    if (r.Verdict != VerdictAllow) return r;
  }
  return {VerdictAllow, "所有检查器均通过"};
}

std::shared_ptr<const Chain> NewChain(std::vector<CheckerPtr> checkers) {
  return std::make_shared<const Chain>(std::move(checkers));
}

CheckResult BlacklistChecker::CheckCommand(const AtomicCommand& cmd, const Options&) const {
  const std::string_view name = lookupName(cmd.Name);
  if (commands_.contains(name)) {
    return {VerdictDeny, base::Sprintf("命令 %q 在黑名单中，禁止执行（位置 %s）", cmd.Name, PositionString(cmd))};
  }
  const std::string_view rules = ruleName(name);
  if (auto it = argRules_.find(rules); it != argRules_.end()) {
    for (const auto& rule : it->second) {
      if (rule.AllArgs(cmd.Args))
        return {VerdictDeny, base::Sprintf("%s：%s（位置 %s）", cmd.Name, rule.Reason, PositionString(cmd))};
    }
    const auto candidates = ruleCandidates(rules);
    const auto skip = ruleSkips(rules, cmd);
    for (const auto& rule : it->second) {
      if (internal::CouldHold(rule.AllArgs, cmd, candidates, skip))
        return {VerdictAsk, base::Sprintf("%s：参数在运行时才能确定，无法排除以下风险，需要用户确认：%s（位置 %s）", cmd.Name,
                                          rule.Reason, PositionString(cmd))};
    }
  }
  return {VerdictAllow, "命令不在黑名单中"};
}

// The checkers hold no state of a run: each kind is made once for the process and shared.
std::shared_ptr<const BlacklistChecker> NewSandboxAwareBlacklistChecker() {
  static const std::shared_ptr<const BlacklistChecker> kept = std::make_shared<const BlacklistChecker>(
      "blacklist",
      std::set<std::string, std::less<>>{"sudo", "su", "nsenter", "eval", "bcdedit", "bcdedit.exe", "pkexec", "doas"},
      defaultArgRules());
  return kept;
}

std::shared_ptr<const BlacklistChecker> NewLegacyBlacklistChecker() {
  static const std::shared_ptr<const BlacklistChecker> kept = std::make_shared<const BlacklistChecker>(
      "legacy_blacklist",
      std::set<std::string, std::less<>>{
          "mkfs",     "dd",         "shutdown",  "shred",       "reboot",         "passwd",   "useradd",
          "userdel",  "mount",      "umount",    "iptables",    "sudo",           "su",       "nsenter",
          "eval",     "mke2fs",     "mkfs.ext4", "mkfs.ntfs",   "mkdosfs",        "mkntfs",   "wipefs",
          "fdisk",    "parted",     "gdisk",     "sfdisk",      "blkdiscard",     "mkswap",   "swapon",
          "swapoff",  "unshare",    "sysctl",    "modprobe",    "insmod",         "rmmod",    "sysrq",
          "diskpart", "diskpart.exe", "bcdedit", "bcdedit.exe", "powershell",     "powershell.exe", "pwsh",
          "pwsh.exe", "cmd",        "cmd.exe",     "pkexec",      "doas"},
      defaultArgRules());
  return kept;
}

CheckResult SleepChecker::CheckCommand(const AtomicCommand& cmd, const Options& opts) const {
  if (lookupName(cmd.Name) != "sleep") return {};
  const double d = parseSleepArg(cmd.Args);
  const std::string pos = PositionString(cmd);
  if (opts.TotalCommands < 2) {
    if (d > 300) {
      return {VerdictDeny,
              base::Sprintf("sleep %.0f 秒超过上限（最大 %.0f 秒 / 5 分钟），请缩短等待时间（位置 %s）", d, 300.0, pos)};
    }
    if (opts.RunInBackground)
      return {VerdictDeny, base::Sprintf("sleep 不支持 run_in_background，请直接调用 sleep 等待（位置 %s）", pos)};
    return {};
  }
  if (!(d >= 0 && d <= 5)) {
    return {VerdictDeny,
            base::Sprintf("组合命令中 sleep 不能超过 %.0f 秒（位置 %s）。请将长 sleep 单独调用，后续命令用新的工具调用执行",
                          5.0, pos)};
  }
  return {};
}

CheckResult XargsChecker::CheckCommand(const AtomicCommand& cmd, const Options&) const {
  if (cmd.Name != "xargs") return {};
  for (const auto& a : cmd.Args) {
    // "rm" also covers "rmdir"; a plain substring search, so "grep term" matches too.
    if (a.find("rm") != std::string::npos || a.find("unlink") != std::string::npos)
      return {VerdictAsk,
              "xargs 参数包含删除命令，实际删除目标无法静态确认，需要用户确认（位置 " + PositionString(cmd) + "）"};
  }
  return {};
}

// Every run's shell policy starts from one of the two chains, made once for the process.
std::shared_ptr<const Chain> NewDefaultChain(bool sandboxAware) {
  static const std::shared_ptr<const Chain> confined =
      NewChain({std::make_shared<const XargsChecker>(), NewSandboxAwareRmChecker(),
                NewSandboxAwareBlacklistChecker()});
  static const std::shared_ptr<const Chain> legacy =
      NewChain({std::make_shared<const XargsChecker>(), NewLegacyRmChecker(),
                std::make_shared<const SleepChecker>(), NewLegacyBlacklistChecker()});
  return sandboxAware ? confined : legacy;
}

}  // namespace adk::extagent::toolpack::bash::checker
