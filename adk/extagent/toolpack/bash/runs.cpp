#include "adk/extagent/toolpack/bash/runs.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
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
                .Direct = false},
    wrapperSpec{.Name = "sudo",
                .Valued = "ugCDhprtTU",
                .LongValued = {"user", "group", "close-from", "chdir", "host", "prompt", "role", "other-user"},
                .Assignments = true},
    wrapperSpec{.Name = "ionice", .Valued = "cnpPu", .LongValued = {"class", "classdata"}, .NoRun = "pPu"},
    wrapperSpec{.Name = "time", .Valued = "fo", .LongValued = {"format", "output"}},
};

// The shells that take a script (-c TEXT, or on their input).
bool isShell(std::string_view n) { return n == "bash" || n == "sh" || n == "dash" || n == "zsh" || n == "ksh"; }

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
    const std::string_view name = baseName(c.Name);
    for (const auto& w : kWrappers) {
      if (name == w.Name) return wrapped(c, w, list, depth);
    }
    if (isShell(name)) return shell(c, list, depth);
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
      if (c.ArgDynamic[0]) {
        // A file made as the script runs (source <(curl ...), . "$f").
        others.push_back(unknown(c));
      } else if (isStandardInputFile(c.Args[0])) {
        readsInput(c, list, c.Via, depth);
      }
    }
  }

 private:
  size_t parseBudget_;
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
        ++k;
        break;
      }
      if (a.starts_with("--")) {
        const std::string_view opt = std::string_view(a).substr(2);
        if (w.Name == "env" && opt == "split-string") return envSplit(c, k + 1, 0, depth);
        if (w.Name == "env" && opt.starts_with("split-string=")) return envSplit(c, k, a.find('=') + 1, depth);
        if (opt.find('=') == std::string_view::npos &&
            std::find(w.LongValued.begin(), w.LongValued.end(), opt) != w.LongValued.end())
          ++k;
        continue;
      }
      if (a.size() > 1 && a[0] == '-') {
        if (w.Name == "nice" && a.find_first_not_of("0123456789", 1) == std::string::npos) continue;  // nice -5
        for (size_t i = 1; i < a.size(); ++i) {
          if (w.NoRun.find(a[i]) != std::string_view::npos) return;
          if (w.Name == "env" && a[i] == 'S') return i + 1 < a.size() ? envSplit(c, k, i + 1, depth) : envSplit(c, k + 1, 0, depth);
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
    others.push_back(in);
    add(in, list, depth + 1);
  }

  // envSplit: env -S TEXT splits TEXT into the command and its first arguments; it is read here as
  // a command line. TEXT is argument k from byte from on (past the option when attached to it).
  void envSplit(const AtomicCommand& c, size_t k, size_t from, int depth) {
    if (k >= c.Args.size()) return;
    script(c, {c.Args[k].substr(from), c.ArgDynamic[k]}, via(c, true), depth);
  }

  void shell(const AtomicCommand& c, const std::vector<AtomicCommand>& list, int depth) {
    bool command = false, input = false;
    size_t k = 0;
    for (; k < c.Args.size(); ++k) {
      const std::string& a = c.Args[k];
      if (a == "--" || a == "-") {
        ++k;
        break;
      }
      if (a.starts_with("--")) {
        if (a == "--rcfile" || a == "--init-file") ++k;
        continue;
      }
      if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
        for (size_t i = 1; i < a.size(); ++i) {
          if (a[i] == 'c') command = true;
          if (a[i] == 's') input = true;
          if (a[i] == 'o' || a[i] == 'O') ++k;  // -o pipefail
        }
        continue;
      }
      break;
    }
    // bash takes the functions the script exported (the shell's rm); other shells do not.
    const std::string viaText = baseName(c.Name) == "bash" ? c.Via : via(c, true);
    if (command) {
      if (k < c.Args.size()) script(c, {c.Args[k], c.ArgDynamic[k]}, viaText, depth);
      return;
    }
    if (k < c.Args.size() && !input && !(!c.ArgDynamic[k] && isStandardInputFile(c.Args[k]))) {
      // A script file: one made as the script runs cannot be known; a file that is there is the
      // shell's to read, as any program's.
      if (c.ArgDynamic[k]) others.push_back(unknown(c));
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
  static std::optional<scriptText> standardInput(const AtomicCommand& c, const std::vector<AtomicCommand>& list,
                                                 int depth) {
    if (c.Stdin == AtomicCommand::Input::Text) return scriptText{c.StdinText, c.StdinDynamic};
    if (c.Stdin != AtomicCommand::Input::Pipe || c.PipedFrom < 0 || size_t(c.PipedFrom) >= list.size() ||
        depth > kMaxRunNesting)
      return std::nullopt;
    return output(list[size_t(c.PipedFrom)], list, depth + 1);
  }

  // output is what p writes when it is known: echo, printf, or cat of its known input.
  static std::optional<scriptText> output(const AtomicCommand& p, const std::vector<AtomicCommand>& list, int depth) {
    if (p.NameDynamic) return std::nullopt;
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
  for (const auto& c : extracted->Commands) l.add(c, extracted->Commands, 0);
  for (const auto& c : extracted->Nested) {
    l.others.push_back(c);
    l.add(c, extracted->Nested, 0);
  }
  if (l.err) return std::unexpected(l.err);
  return ScriptRuns{std::move(extracted->Commands), std::move(l.others)};
}

}  // namespace adk::extagent::toolpack::bash
