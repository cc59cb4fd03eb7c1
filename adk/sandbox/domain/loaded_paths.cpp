#include "adk/sandbox/domain/loaded_paths.h"

#include <algorithm>
#include <cctype>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/url.h"

namespace adk::sandbox::domain {

const LoadingVariable* LoadingVariableNamed(std::string_view name) {
  for (const auto& v : LoadingVariables)
    if (v.Name == name) return &v;
  return nullptr;
}

namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// reading gathers the absolute paths a value names, once each, in the order named.
struct reading {
  std::vector<LoadedPath> paths;
  void hold(std::string_view path, bool folder) {
    LoadedPath p{.Path = base::fs::Clean(std::string(path)), .Folder = folder};
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
  }
  // holdAll holds what another reading found.
  void holdAll(const std::vector<LoadedPath>& found) {
    for (const auto& p : found) hold(p.Path, p.Folder);
  }
};

// searchList reads a ":"-separated list of folders and archives (a search path, a class path) into
// r and gives its absolute entries, as they were written; files: every entry is a file.
std::string searchList(std::string_view list, reading& r, bool files = false) {
  std::string kept;
  for (const auto& entry : base::Split(list, ":")) {
    if (!entry.starts_with('/')) continue;
    kept += (kept.empty() ? "" : ":") + entry;
    if (files) {
      r.hold(entry, false);
    } else if (entry.size() > 2 && entry.ends_with("/*")) {
      // A class path's "folder/*" is every archive in the folder.
      r.hold(std::string_view(entry).substr(0, entry.size() - 2), true);
    } else {
      // An archive on a search path (a jar, a zip Python imports from) is a file: missing, it is
      // held as one, not by a folder of its name.
      r.hold(entry, !endsWithFold(entry, ".jar") && !endsWithFold(entry, ".zip"));
    }
  }
  return kept;
}

// token is one argument of an option variable: its text as the program reads it and where it lies
// in the value, quotes and all.
struct token {
  std::string text;
  size_t begin = 0, end = 0;
};

// holdEveryPathLike holds every absolute path-like part of a value that cannot be read as the
// program reads it (an unclosed quote), which the program then refuses anyway: the value is kept.
Loads holdEveryPathLike(std::string_view value) {
  reading r;
  std::string part;
  auto flush = [&] {
    if (part.starts_with('/')) r.hold(part, false);
    part.clear();
  };
  for (char c : value) {
    if (isSpace(c) || c == '"' || c == '\'' || c == '=' || c == ':' || c == ',') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  return {.Value = std::string(value), .Paths = std::move(r.paths)};
}

// spaceSeparated splits a value at white space, with no quoting (perl's and ruby's switches).
std::vector<token> spaceSeparated(std::string_view value) {
  std::vector<token> out;
  for (size_t i = 0; i < value.size();) {
    if (isSpace(value[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < value.size() && !isSpace(value[j])) ++j;
    out.push_back({.text = std::string(value.substr(i, j - i)), .begin = i, .end = j});
    i = j;
  }
  return out;
}

// nodeArguments splits NODE_OPTIONS as node does: at spaces (only), where a double quote opens and
// closes a part that keeps them and a backslash in it takes the next character as it is; none where
// a quote is left open or a backslash ends it, which node refuses.
std::optional<std::vector<token>> nodeArguments(std::string_view value) {
  std::vector<token> out;
  bool quoted = false, started = false;
  size_t begin = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (!quoted && c == ' ') {
      if (started) out.back().end = i;
      started = false;
      begin = i + 1;
      continue;
    }
    if (c == '\\' && quoted) {
      if (i + 1 == value.size()) return std::nullopt;
      c = value[++i];
    } else if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!started) {
      out.push_back({.begin = begin});
      started = true;
    }
    out.back().text += c;
  }
  if (quoted) return std::nullopt;
  if (started) out.back().end = value.size();
  return out;
}

// javaArguments splits a Java options variable as the JVM and the launcher do: at white space,
// where a single or a double quote opens a part up to the same quote, which is kept without them;
// none where a quote is left open, which both refuse.
std::optional<std::vector<token>> javaArguments(std::string_view value) {
  std::vector<token> out;
  for (size_t i = 0; i < value.size();) {
    if (isSpace(value[i])) {
      ++i;
      continue;
    }
    token t{.begin = i};
    while (i < value.size() && !isSpace(value[i])) {
      const char c = value[i++];
      if (c != '"' && c != '\'') {
        t.text += c;
        continue;
      }
      const size_t close = value.find(c, i);
      if (close == std::string_view::npos) return std::nullopt;
      t.text += value.substr(i, close - i);
      i = close + 1;
    }
    t.end = i;
    out.push_back(std::move(t));
  }
  return out;
}

// javaQuoted writes text as one argument of a Java options variable.
std::string javaQuoted(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return isSpace(c) || c == '"' || c == '\''; }))
    return std::string(text);
  std::string out;
  bool open = false;
  for (char c : text) {
    if (c == '"') {
      if (open) out += '"';
      open = false;
      out += "'\"'";
      continue;
    }
    if (!open) out += '"';
    open = true;
    out += c;
  }
  if (open) out += '"';
  return out;
}

// rewriting keeps the value's arguments, each as it was written unless dropped or replaced.
// A value of which nothing is left out is kept whole, its spacing too.
struct rewriting {
  std::string_view value;
  std::vector<std::string> pieces;
  size_t kept = 0;
  bool changed = false;
  void keep(const token& t) {
    pieces.emplace_back(value.substr(t.begin, t.end - t.begin));
    ++kept;
  }
  void replace(std::string text) {
    pieces.push_back(std::move(text));
    changed = true;
  }
  Loads done(reading& r, size_t arguments) {
    Loads out{.Paths = std::move(r.paths)};
    if (!changed && kept == arguments) {
      out.Value = std::string(value);
    } else if (!pieces.empty()) {
      out.Value = base::Join(pieces, " ");
    }
    return out;
  }
};

Loads nodeOptions(std::string_view value) {
  auto args = nodeArguments(value);
  if (!args) return holdEveryPathLike(value);
  reading r;
  rewriting w{.value = value};
  // A module node loads first is kept where it is a file named by its absolute path (or file: URL)
  // or one of node's own; what else it names is looked up from the working folder (a relative
  // path, a package's name in its node_modules) or is code that may import from there (a data:
  // URL, as register() is used): it goes.
  auto module = [&r](std::string_view spec) {
    if (spec.starts_with("node:")) return true;
    std::string path(spec);
    if (spec.starts_with("file:")) {
      // Its path, decoded (%20); one that does not parse cannot be told, and goes.
      auto url = base::ParseURL(spec);
      path = url ? url->path : std::string();
    }
    if (!path.starts_with('/')) return false;
    r.hold(path, false);
    return true;
  };
  // A file node reads for what it loads (a policy, OpenSSL's settings, which name the engines and
  // providers it loads, a start-up snapshot) is kept where it is named by its absolute path.
  auto file = [&r](std::string_view path) {
    if (path.empty()) return true;
    if (!path.starts_with('/')) return false;
    r.hold(path, false);
    return true;
  };
  for (size_t i = 0; i < args->size(); ++i) {
    const token& t = (*args)[i];
    std::string name = t.text;
    std::optional<std::string> attached;
    if (t.text.starts_with("--")) {
      if (const size_t eq = t.text.find('='); eq != std::string::npos) {
        name = t.text.substr(0, eq);
        attached = t.text.substr(eq + 1);
      }
      // node reads "_" in an option's name as "-".
      std::replace(name.begin() + 2, name.end(), '_', '-');
    }
    const bool loadsModule = name == "-r" || name == "--require" || name == "--import" ||
                             name == "--loader" || name == "--experimental-loader";
    const bool readsFile =
        name == "--experimental-policy" || name == "--openssl-config" || name == "--snapshot-blob";
    if (!loadsModule && !readsFile) {
      w.keep(t);
      continue;
    }
    auto check = [&](std::string_view v) { return loadsModule ? module(v) : file(v); };
    if (attached) {
      if (check(*attached)) w.keep(t);
      continue;
    }
    if (i + 1 == args->size()) {  // no value: node refuses it
      w.keep(t);
      continue;
    }
    const token& v = (*args)[++i];
    if (check(v.text)) {
      w.keep(t);
      w.keep(v);
    }
  }
  return w.done(r, args->size());
}

Loads perlOptions(std::string_view value) {
  reading r;
  rewriting w{.value = value};
  // perl reads each switch of PERL5OPT apart, its "-" optional; -I's folder is put before the
  // system's on @INC, where -M, -m and -d find their modules, and so are the folders of lib's
  // import list (-Mlib=a,b).
  const std::vector<token> args = spaceSeparated(value);
  for (const token& t : args) {
    std::string_view s = t.text;
    if (s.starts_with('-')) s.remove_prefix(1);
    if (s.size() > 1 && s[0] == 'I') {
      if (!s.substr(1).starts_with('/')) continue;
      r.hold(s.substr(1), true);
    } else if (s.starts_with("Mlib=") || s.starts_with("mlib=")) {
      std::string kept;
      for (const auto& dir : base::Split(s.substr(5), ","))
        if (dir.starts_with('/')) {
          kept += (kept.empty() ? "" : ",") + dir;
          r.hold(dir, true);
        }
      if (kept.empty()) continue;
      if (kept != s.substr(5)) {
        w.replace("-" + std::string(s.substr(0, 5)) + kept);
        continue;
      }
    }
    w.keep(t);
  }
  return w.done(r, args.size());
}

Loads javaOptions(std::string_view value) {
  auto args = javaArguments(value);
  if (!args) return holdEveryPathLike(value);
  reading r;
  rewriting w{.value = value};
  // put gives an argument: as it was where unchanged, else its new text quoted.
  auto put = [&w](const token& t, const std::string& text) {
    if (text == t.text) {
      w.keep(t);
    } else {
      w.replace(javaQuoted(text));
    }
  };
  struct listOption {
    std::string_view prefix;
    bool files = false;
  };
  // Options whose value lists what the JVM loads classes, modules, libraries or archived classes from.
  static constexpr listOption lists[] = {
      {"-Xbootclasspath/a:"},
      {"-Xbootclasspath/p:"},
      {"-Xbootclasspath:"},
      {"-Djava.class.path="},
      {"-Djava.library.path="},
      {"--class-path="},
      {"--module-path="},
      {"--upgrade-module-path="},
      {"-XX:SharedArchiveFile=", true},
      // The folders of archives an older JVM loads from.
      {"-Djava.ext.dirs="},
      {"-Djava.endorsed.dirs="},
  };
  // Options whose value (the next argument) lists the same, the launcher's.
  static constexpr std::string_view separate[] = {"-cp", "-classpath",    "--class-path",
                                                  "-p",  "--module-path", "--upgrade-module-path"};
  // Options whose value is one file loaded: an agent (up to its "=options"), a file of options.
  static constexpr std::string_view agents[] = {"-javaagent:", "-agentpath:"};
  static constexpr std::string_view optionFiles[] = {"-XX:Flags=", "-XX:VMOptionsFile="};
  // patched reads --patch-module's "module=list": what is left of it, none where nothing is.
  auto patched = [&r](std::string_view v) -> std::optional<std::string> {
    const size_t eq = v.find('=');
    if (eq == std::string_view::npos) return std::string(v);
    const std::string kept = searchList(v.substr(eq + 1), r);
    if (kept.empty()) return std::nullopt;
    return std::string(v.substr(0, eq + 1)) + kept;
  };
  for (size_t i = 0; i < args->size(); ++i) {
    const token& t = (*args)[i];
    const std::string_view text = t.text;
    // An argument file, read by the launcher for more arguments ("@@" is a literal "@").
    if (text.starts_with('@') && !text.starts_with("@@")) {
      if (text.size() > 1 && text[1] == '/') {
        r.hold(text.substr(1), false);
        w.keep(t);
      }
      continue;
    }
    bool done = false;
    for (auto a : agents) {
      if (!text.starts_with(a)) continue;
      const std::string_view path = text.substr(a.size(), text.find('=', a.size()) - a.size());
      if (path.starts_with('/')) {
        r.hold(path, false);
        w.keep(t);
      }
      done = true;
    }
    for (auto f : optionFiles) {
      if (done || !text.starts_with(f)) continue;
      if (text.substr(f.size()).starts_with('/')) {
        r.hold(text.substr(f.size()), false);
        w.keep(t);
      }
      done = true;
    }
    for (const auto& l : lists) {
      if (done || !text.starts_with(l.prefix)) continue;
      done = true;
      const std::string kept = searchList(text.substr(l.prefix.size()), r, l.files);
      if (!kept.empty()) put(t, std::string(l.prefix) + kept);
    }
    if (!done && text.starts_with("--patch-module=")) {
      done = true;
      if (auto kept = patched(text.substr(15))) put(t, "--patch-module=" + *kept);
    }
    const bool listNext = std::find(std::begin(separate), std::end(separate), text) != std::end(separate);
    if (!done && (listNext || text == "--patch-module") && i + 1 < args->size()) {
      done = true;
      const token& v = (*args)[++i];
      std::optional<std::string> kept = listNext ? std::optional(searchList(v.text, r)) : patched(v.text);
      if (kept && !kept->empty()) {
        w.keep(t);
        put(v, *kept);
      }
    }
    if (!done) w.keep(t);
  }
  return w.done(r, args->size());
}

Loads rubyOptions(std::string_view value) {
  reading r;
  rewriting w{.value = value};
  const std::vector<token> args = spaceSeparated(value);
  // ruby reads RUBYOPT's switches as its own, clustered (-wIlib), each value of -I and -r attached
  // or the next argument. -I's folders (":"-separated) come first on $LOAD_PATH; -r's library is
  // looked up there unless it names a file: by its absolute path, or relative to the working
  // folder ("./", "../", "~" for the home).
  for (size_t i = 0; i < args.size(); ++i) {
    const token& t = args[i];
    std::string_view s = t.text;
    if (s.starts_with("--")) {
      w.keep(t);
      continue;
    }
    if (s.starts_with('-')) s.remove_prefix(1);
    // The switches before -I or -r: those of no value, and -W with its level (a digit).
    size_t j = 0;
    while (j < s.size() && std::string_view("dvwUW").find(s[j]) != std::string_view::npos)
      j += s[j] == 'W' && j + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[j + 1])) ? 2 : 1;
    if (j == s.size() || (s[j] != 'I' && s[j] != 'r')) {
      w.keep(t);
      continue;
    }
    const bool folders = s[j] == 'I';
    const std::string prefix = "-" + std::string(s.substr(0, j + 1));
    const bool attached = j + 1 < s.size();
    const token* v = attached ? &t : (i + 1 < args.size() ? &args[i + 1] : nullptr);
    if (!v) {  // no value: ruby refuses it
      w.keep(t);
      continue;
    }
    if (!attached) ++i;
    const std::string_view given = attached ? s.substr(j + 1) : std::string_view(v->text);
    std::string kept;
    if (folders) {
      kept = searchList(given, r);
    } else if (given.starts_with('/')) {
      kept = given;
      r.hold(given, false);
      // ruby tries the name with its extensions where it has none of them.
      if (!given.ends_with(".rb") && !given.ends_with(".so")) {
        r.hold(std::string(given) + ".rb", false);
        r.hold(std::string(given) + ".so", false);
      }
    } else if (!given.starts_with("./") && !given.starts_with("../") && given != "." && given != ".." &&
               !given.starts_with('~')) {
      kept = given;
    }
    if (kept == given) {
      w.keep(t);
      if (!attached) w.keep(*v);
    } else if (!kept.empty()) {
      w.replace(attached ? prefix + kept : prefix);
      if (!attached) w.replace(kept);
    } else if (j > 0) {
      w.replace("-" + std::string(s.substr(0, j)));
    }
  }
  return w.done(r, args.size());
}

// dynamicToken: path names one of the tokens the dynamic loader expands before it opens a path
// ($ORIGIN, the folder of the program it loads for; $LIB and $PLATFORM, folders of the machine's),
// so that what it opens cannot be told, nor held, by the path as written.
bool dynamicToken(std::string_view path) {
  for (std::string_view t : {"$ORIGIN", "${ORIGIN}", "$LIB", "${LIB}", "$PLATFORM", "${PLATFORM}"})
    if (path.find(t) != std::string_view::npos) return true;
  return false;
}

// loaderList reads a list of the dynamic loader's, split at each of separators as it splits it
// (with no escape; an empty entry is skipped). Of folders (LD_LIBRARY_PATH) a relative or empty
// entry names the working folder; of libraries (LD_PRELOAD, LD_AUDIT) a name with no slash is
// looked up on the library search path and kept, and one with a slash is opened as a path, below
// the working folder unless it is absolute. What is relative goes, and so does a path with a
// token the loader expands; the entries kept stay with the separators before them.
Loads loaderList(std::string_view value, std::string_view separators, bool folders) {
  reading r;
  std::string kept;
  bool dropped = false;
  for (size_t begin = 0; begin <= value.size();) {
    const size_t end = std::min(value.find_first_of(separators, begin), value.size());
    const std::string_view entry = value.substr(begin, end - begin);
    const bool bare = !folders && entry.find('/') == std::string_view::npos;
    const bool absolute = entry.starts_with('/') && !dynamicToken(entry);
    if (!bare && !absolute) {
      dropped = true;
    } else if (!entry.empty()) {
      if (!kept.empty()) kept += value[begin - 1];
      kept += entry;
      if (absolute) r.hold(entry, folders);
    }
    begin = end + 1;
  }
  Loads out{.Paths = std::move(r.paths)};
  if (!dropped) {
    out.Value = std::string(value);
  } else if (!kept.empty()) {
    out.Value = std::move(kept);
  }
  return out;
}

// pythonHome reads PYTHONHOME as Python does: one folder, its prefix and exec_prefix, or the two
// apart at the first ":". Where either is relative Python looks below the working folder for its
// standard library: the variable goes, and Python finds its own.
Loads pythonHome(std::string_view value) {
  reading r;
  const size_t colon = value.find(':');
  const std::string_view prefix = value.substr(0, colon);
  const std::string_view exec = colon == std::string_view::npos ? prefix : value.substr(colon + 1);
  bool relative = false;
  for (std::string_view folder : {prefix, exec}) {
    if (folder.starts_with('/')) {
      r.hold(folder, true);
    } else {
      relative = true;
    }
  }
  Loads out{.Paths = std::move(r.paths)};
  if (!relative) out.Value = std::string(value);
  return out;
}

// luaPath reads a Lua search path (LUA_PATH, LUA_CPATH): templates split at ";", each "?" the
// name of the module looked for (its dots made slashes), where ";;" stands for Lua's default path.
// A template is held by the folder before its first "?" (one of no "?" is a file, loaded for any
// name); a relative one is tried below the working folder and goes. ";;" stays where it was.
Loads luaPath(std::string_view value) {
  reading r;
  bool dropped = false;
  std::vector<std::string> segments;
  for (const auto& segment : base::Split(value, ";;")) {
    std::string kept;
    for (const auto& t : base::Split(segment, ";")) {
      if (t.empty()) continue;
      if (!t.starts_with('/')) {
        dropped = true;
        continue;
      }
      kept += (kept.empty() ? "" : ";") + t;
      const size_t mark = t.find('?');
      if (mark == std::string::npos) {
        r.hold(t, false);
      } else {
        const size_t slash = t.rfind('/', mark);
        r.hold(slash == 0 ? "/" : std::string_view(t).substr(0, slash), true);
      }
    }
    segments.push_back(std::move(kept));
  }
  Loads out{.Paths = std::move(r.paths)};
  if (!dropped) {
    out.Value = std::string(value);
  } else if (std::string kept = base::Join(segments, ";;"); !kept.empty()) {
    out.Value = std::move(kept);
  }
  return out;
}

// perlCode reads PERL5DB, the code perl -d runs before the script (unset, it requires perl5db.pl
// from @INC). Code cannot be read as perl reads it, but its words tell what it names: a file
// named from the working folder ("./db.pl") or the home ("~"), a folder put on @INC (@INC, the
// lib pragma), a path made at run time ($ENV{HOME}, "."'s joining) or a relative path of a
// folder make the whole code go, and perl -d runs its own debugger then. A module's name
// ("Devel/ptkdb.pm") is looked up on @INC and stays; an absolute path is held as a file.
Loads perlCode(std::string_view value) {
  reading r;
  bool relative = false;
  std::string part;
  auto flush = [&] {
    const bool module = part.ends_with(".pm") || part.ends_with(".pl");
    if (part.starts_with('/')) {
      r.hold(part, false);
    } else if (part.starts_with('.') || part.starts_with('~') || part == "lib" ||
               part.find_first_of("$@") != std::string::npos ||
               (part.find('/') != std::string::npos && !module)) {
      relative = true;
    }
    part.clear();
  };
  for (char c : value) {
    if (isSpace(c) || std::string_view("\"'`(){}[]<>;,=").find(c) != std::string_view::npos) {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  Loads out{.Paths = std::move(r.paths)};
  if (!relative && !value.empty()) out.Value = std::string(value);
  return out;
}

// shellWord is a word of a command as the shell splits it, its quotes taken away.
struct shellWord {
  std::string text;
  // expands: a part of it is made as the shell runs it (a variable, a command's output), which
  // the value does not tell.
  bool expands = false;
  // globs: a part of it outside quotes is a pattern of file names.
  bool globs = false;
};

// shellWords splits a command as sh does: at white space and the operators ; & | < > ( )
// outside quotes, a single quote keeping all up to the next one, a double quote up to the next
// one not escaped (a backslash in it escaping $ ` " \ and a new line only), a backslash outside
// them the next character (a new line after it none; one at the end stays); none where a quote
// is left open, which sh refuses.
std::optional<std::vector<shellWord>> shellWords(std::string_view value) {
  std::vector<shellWord> out;
  bool started = false;
  auto word = [&]() -> shellWord& {
    if (!started) out.emplace_back();
    started = true;
    return out.back();
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (isSpace(c) || std::string_view(";&|<>()").find(c) != std::string_view::npos) {
      started = false;
    } else if (c == '\'') {
      const size_t close = value.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word().text += value.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      shellWord& w = word();
      for (++i;; ++i) {
        if (i == value.size()) return std::nullopt;
        const char q = value[i];
        if (q == '"') break;
        if (q == '\\' && i + 1 < value.size() &&
            std::string_view("$`\"\\\n").find(value[i + 1]) != std::string_view::npos) {
          if (value[++i] != '\n') w.text += value[i];
          continue;
        }
        if (q == '$' || q == '`') w.expands = true;
        w.text += q;
      }
    } else if (c == '\\' && i + 1 < value.size()) {
      shellWord& w = word();
      if (value[++i] != '\n') w.text += value[i];
    } else {
      shellWord& w = word();
      if (c == '$' || c == '`') w.expands = true;
      if (c == '*' || c == '?' || c == '[') w.globs = true;
      w.text += c;
    }
  }
  return out;
}

// homePath is path with a leading "~/" read as below home (as the shell reads a word's, and ssh,
// git and editors their own); empty where it has none, or no home is known.
std::string homePath(std::string_view path, std::string_view home) {
  if (!path.starts_with("~/") || !home.starts_with('/')) return {};
  return std::string(home) + std::string(path.substr(1));
}

// command reads a command the shell runs (a pager, an editor, ssh with its options). Each part of
// a word with a slash, the word itself or what lies between its "=" (an option's value, as in
// --config=/x; a variable set for the program), names a path: an absolute one, or one below the
// home ("~/x", home given), is held as a file; another (./x, tools/x, ../x) is looked up below the
// working folder, and the command goes whole. So does one that names a path made as it runs
// ($HOME/x, $(pwd)) or a pattern of paths, and one the shell cannot split. A bare word stays: the
// program of that name is looked up on PATH, which is held already; an argument is what the
// program makes of it.
Loads command(std::string_view value, std::string_view home) {
  auto words = shellWords(value);
  if (!words) return {};
  reading r;
  for (const shellWord& w : *words) {
    if (w.expands) return {};
    for (const auto& part : base::Split(w.text, "=")) {
      if (part.find('/') == std::string::npos) continue;
      if (w.globs) return {};
      if (const std::string below = homePath(part, home); !below.empty()) {
        r.hold(below, false);
      } else if (part.starts_with('/')) {
        r.hold(part, false);
      } else {
        return {};
      }
    }
  }
  return {.Value = std::string(value), .Paths = std::move(r.paths)};
}

// program reads a program run by its path as it is, spaces and all (GIT_SSH, the asker of
// passwords): one of a bare name is looked up on PATH and stays, an absolute one is held, and one
// of another path lies below the working folder and goes. Empty, it names none.
Loads program(std::string_view value) {
  reading r;
  if (value.starts_with('/')) {
    r.hold(value, false);
  } else if (value.find('/') != std::string_view::npos) {
    return {};
  }
  return {.Value = std::string(value), .Paths = std::move(r.paths)};
}

// settingKind is how a setting of git's names a program or a path.
enum class settingKind {
  Command,  // a command git runs by the shell (a "!" before it, as a credential helper has, too)
  Program,  // a program git runs by its path
  Folder,   // a folder (of hooks)
  File,     // a file of settings included
  Alias,    // an alias: a command of the shell's after a "!", git's own arguments else
};

// settingName matches a setting's name: its section and its variable (case aside; "*": any) and
// whether it has a subsection (of any name).
struct settingName {
  std::string_view section;
  bool subsection;
  std::string_view name;
  settingKind kind;
};

// gitSettingNames are the settings that name a program git runs or a path it reads settings or
// hooks from. A set of settings (GIT_CONFIG_PARAMETERS; GIT_CONFIG_COUNT with its pairs) goes
// whole where one of them names its program or path by a relative one: a command where a word
// does (as a variable of commands is read), a program where its path has a slash but is not
// absolute, a folder or file where it is anything but absolute; what they name by an absolute
// path is held. Another setting's value is data (a name, a number, a file git writes or shows)
// and stays, whatever it holds.
constexpr settingName gitSettingNames[] = {
    {"core", false, "sshCommand", settingKind::Command},
    {"core", false, "pager", settingKind::Command},
    {"core", false, "editor", settingKind::Command},
    {"core", false, "fsmonitor", settingKind::Command},
    {"core", false, "gitProxy", settingKind::Command},
    {"core", false, "askPass", settingKind::Program},
    {"core", false, "hooksPath", settingKind::Folder},
    {"include", false, "path", settingKind::File},
    {"includeIf", true, "path", settingKind::File},
    {"sequence", false, "editor", settingKind::Command},
    {"pager", false, "*", settingKind::Command},
    {"interactive", false, "diffFilter", settingKind::Command},
    {"diff", false, "external", settingKind::Command},
    {"diff", true, "command", settingKind::Command},
    {"diff", true, "textconv", settingKind::Command},
    {"difftool", true, "cmd", settingKind::Command},
    {"difftool", true, "path", settingKind::Program},
    {"merge", true, "driver", settingKind::Command},
    {"mergetool", true, "cmd", settingKind::Command},
    {"mergetool", true, "path", settingKind::Program},
    {"filter", true, "clean", settingKind::Command},
    {"filter", true, "smudge", settingKind::Command},
    {"filter", true, "process", settingKind::Command},
    {"gpg", false, "program", settingKind::Program},
    {"gpg", true, "program", settingKind::Program},
    {"gpg", true, "defaultKeyCommand", settingKind::Command},
    {"credential", false, "helper", settingKind::Command},
    {"credential", true, "helper", settingKind::Command},
    {"remote", true, "uploadpack", settingKind::Command},
    {"remote", true, "receivepack", settingKind::Command},
    {"uploadpack", false, "packObjectsHook", settingKind::Command},
    {"alias", false, "*", settingKind::Alias},
};

Loads gitSetting(std::string_view key, std::string_view value, std::string_view home);

// alias reads an alias: after a "!" a command of the shell's; else the arguments git runs itself
// with, where "-c" gives a setting ("name=value", or "name" alone for true).
Loads alias(std::string_view value, std::string_view home) {
  if (value.starts_with('!')) return command(value.substr(1), home);
  auto words = shellWords(value);
  if (!words) return {};
  reading r;
  for (size_t i = 0; i + 1 < words->size(); ++i) {
    if ((*words)[i].text != "-c") continue;
    const std::string& setting = (*words)[++i].text;
    const size_t eq = setting.find('=');
    Loads s = gitSetting(std::string_view(setting).substr(0, eq),
                         eq == std::string::npos ? "" : std::string_view(setting).substr(eq + 1), home);
    if (!s.Value) return {};
    r.holdAll(s.Paths);
  }
  return {.Value = std::string(value), .Paths = std::move(r.paths)};
}

// gitSetting reads one setting git takes from its environment, key=value: none where it names a
// program or a path by a relative one (the settings that carry it go whole), the absolute files
// and folders it names else. A key is its section, its subsection (of any characters, dots too)
// and its variable, split at the first and the last dot.
Loads gitSetting(std::string_view key, std::string_view value, std::string_view home) {
  const size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos) return {.Value = std::string(value)};
  const std::string_view section = key.substr(0, first), name = key.substr(last + 1);
  const settingName* found = nullptr;
  for (const auto& s : gitSettingNames)
    if (base::EqualFold(s.section, section) && s.subsection == (first != last) &&
        (s.name == "*" || base::EqualFold(s.name, name))) {
      found = &s;
      break;
    }
  if (!found) return {.Value = std::string(value)};
  reading r;
  switch (found->kind) {
    case settingKind::Command:
      return command(value.starts_with('!') ? value.substr(1) : value, home);
    case settingKind::Program:
      return program(value);
    case settingKind::Alias:
      return alias(value, home);
    case settingKind::Folder:
    case settingKind::File: {
      // A path below the home ("~/", home given) or absolute is held; one of any other form is read
      // from where git runs or git's own folder (%(prefix)/), which a confined command may write.
      if (value.empty()) return {.Value = std::string()};
      std::string path = homePath(value, home);
      if (path.empty() && value.starts_with('/')) path = value;
      if (path.empty()) return {};
      r.hold(path, found->kind == settingKind::Folder);
      return {.Value = std::string(value), .Paths = std::move(r.paths)};
    }
  }
  return {};
}

// gitQuoted reads, from value at i up to white space, "=" or the end, a string as git quotes it
// in GIT_CONFIG_PARAMETERS: its parts in single quotes, a quote or "!" between them escaped by a
// backslash ('it'\''s'); none where another character stands outside the quotes or a quote is
// left open (git refuses those, and every value git writes is read so).
std::optional<std::string> gitQuoted(std::string_view value, size_t& i) {
  std::string out;
  while (i < value.size() && !isSpace(value[i]) && value[i] != '=') {
    if (value[i] == '\\' && i + 1 < value.size()) {
      out += value[i + 1];
      i += 2;
      continue;
    }
    if (value[i] != '\'') return std::nullopt;
    const size_t close = value.find('\'', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out += value.substr(i + 1, close - i - 1);
    i = close + 1;
  }
  return out;
}

// gitParameters reads GIT_CONFIG_PARAMETERS, the settings of "git -c" that git hands to the git
// commands it runs: separated by white space, each 'name'='value', 'name'= (no value: true) or,
// as older git wrote them, 'name=value' and 'name'; none where it cannot be read so.
Loads gitParameters(std::string_view value, std::string_view home) {
  reading r;
  for (size_t i = 0; i < value.size();) {
    if (isSpace(value[i])) {
      ++i;
      continue;
    }
    auto key = gitQuoted(value, i);
    if (!key) return {};
    std::string setting;
    if (i < value.size() && value[i] == '=') {
      auto v = gitQuoted(value, ++i);
      if (!v) return {};
      setting = std::move(*v);
    } else if (const size_t eq = key->find('='); eq != std::string::npos) {
      setting = key->substr(eq + 1);
      key->resize(eq);
    }
    if (i < value.size() && !isSpace(value[i])) return {};
    Loads s = gitSetting(*key, setting, home);
    if (!s.Value) return {};
    r.holdAll(s.Paths);
  }
  return {.Value = std::string(value), .Paths = std::move(r.paths)};
}

}  // namespace

Loads LoadsThrough(LoadKind kind, std::string_view value, std::string_view home) {
  reading r;
  switch (kind) {
    case LoadKind::SearchPath: {
      std::string kept = searchList(value, r);
      Loads out{.Paths = std::move(r.paths)};
      if (!kept.empty()) out.Value = std::move(kept);
      return out;
    }
    case LoadKind::Folder:
    case LoadKind::File:
      if (!value.starts_with('/')) return {};
      r.hold(value, kind == LoadKind::Folder);
      return {.Value = std::string(value), .Paths = std::move(r.paths)};
    case LoadKind::NodeOptions:
      return nodeOptions(value);
    case LoadKind::PerlOptions:
      return perlOptions(value);
    case LoadKind::JavaOptions:
      return javaOptions(value);
    case LoadKind::RubyOptions:
      return rubyOptions(value);
    case LoadKind::LibraryPath:
      return loaderList(value, ":;", true);
    case LoadKind::Preloads:
      return loaderList(value, " :", false);
    case LoadKind::Audits:
      return loaderList(value, ":", false);
    case LoadKind::PythonHome:
      return pythonHome(value);
    case LoadKind::LuaPath:
      return luaPath(value);
    case LoadKind::PerlCode:
      return perlCode(value);
    case LoadKind::Command:
      return command(value, home);
    case LoadKind::Program:
      return program(value);
    case LoadKind::GitSettings:
      return gitParameters(value, home);
  }
  return {};
}

GitConfigPairs GitConfigPairsThrough(
    const std::function<std::optional<std::string>(std::string_view name)>& getenv) {
  GitConfigPairs out;
  auto count = getenv("GIT_CONFIG_COUNT");
  if (!count) return out;
  auto n = base::ParseInt(base::TrimSpace(*count));
  if (!n || *n < 0) return out;
  out.Count = *n;
  const std::optional<std::string> home = getenv("HOME");
  reading r;
  // git reads the pairs in order and stops at a missing one; so does this, which the
  // environment's size bounds however large the count.
  for (; out.Present < *n; ++out.Present) {
    auto key = getenv(base::Sprintf("GIT_CONFIG_KEY_%d", out.Present));
    auto value = getenv(base::Sprintf("GIT_CONFIG_VALUE_%d", out.Present));
    if (!key || !value) break;
    Loads s = gitSetting(*key, *value, home ? std::string_view(*home) : std::string_view());
    if (!s.Value) out.Relative = true;
    r.holdAll(s.Paths);
  }
  if (!out.Relative) out.Paths = std::move(r.paths);
  return out;
}

}  // namespace adk::sandbox::domain
