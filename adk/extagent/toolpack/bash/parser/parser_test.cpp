#include "adk/extagent/toolpack/bash/parser/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::toolpack::bash::parser {
namespace {

// showCommands writes each command as `name|arg|arg @line:col >redirect &`, one per line.
std::string showCommands(const std::vector<AtomicCommand>& cmds) {
  std::string out;
  for (const auto& c : cmds) {
    out += c.Name;
    for (const auto& a : c.Args) out += "|" + a;
    out += base::Sprintf(" @%d:%d", c.Position.Line, c.Position.Col);
    for (const auto& r : c.Redirects) out += " >" + r;
    if (c.StmtOpts.Background) out += " &";
    out += "\n";
  }
  return out;
}

// bashPrints runs script with bash in a scratch folder and returns what it writes to standard
// output, once bash -n has read it without a fault; nullopt when there is no bash. Only scripts of
// echo, ":" and here-documents are run.
std::optional<std::string> bashPrints(const std::string& script) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) return std::nullopt;
  testsupport::TempDir dir("bash-reference-");
  std::ofstream(dir.Join("s.sh")) << script;
  const std::string check = "cd '" + dir.path() + "' && bash -n s.sh 2>/dev/null </dev/null";
  if (std::system(check.c_str()) != 0) return "bash -n refused the script";
  const std::string cmd = "cd '" + dir.path() + "' && bash s.sh >out 2>/dev/null </dev/null";
  (void)std::system(cmd.c_str());
  std::ifstream in(dir.Join("out"));
  std::stringstream got;
  got << in.rdbuf();
  return got.str();
}

// The scripts' structure as bash reads it is the reference: each script below is made of echo
// commands (and ":" with here-documents), and the echo commands the extraction lists, in order,
// print what a run of bash prints (bash -n reading each without a fault). Here-document delimiters after quote removal and $'...'
// decoding, never expanded; a body line ending in a backslash joined to the next before it is
// compared with the delimiter (only under an unquoted delimiter); a here-document opened in
// backquotes ends with them; prefix words before a command.
TEST(ParserExtract, StructureAsBashRunsIt) {
  const std::string scripts[] = {
      ": <<$'E\\x4fF'\necho hidden\nEOF\necho A\n",
      ": <<\"a$(b)c\"\necho hidden\na$(b)c\necho A\n",
      ": <<$(echo x)\necho hidden\n$(echo x)\necho A\n",
      ": <<E\"O\"F\necho hidden\nEOF\necho A\n",
      ": <<\\EOF\necho hidden\nEOF\necho A\n",
      ": <<EOF\nE\\\nOF\necho A\nEOF\n",
      ": <<'EOF'\nE\\\nOF\necho hidden\nEOF\necho A\n",
      ": <<EOF\nx\\\\\nEOF\necho A\n",
      "echo `: <<EOF`\necho A\nEOF\n",
      ": <<EOF; echo B\nbody\nEOF\necho A\n",
      ": <<-EOF\n\tbody\n\tEOF\necho A\n",
      // <<- strips tabs only: a delimiter indented with spaces ends nothing.
      ": <<-EOF\n  EOF\necho hidden\n\tEOF\necho A\n",
      "! ! echo A\n",
      "time -- echo A\n",
      "! time ! echo A\n",
      "time -p -- echo A\n",
      "echo A \\\n  B\n",
  };
  for (const auto& script : scripts) {
    auto want = bashPrints(script);
    if (!want) GTEST_SKIP() << "no bash";
    auto got = ExtractAll(script);
    ASSERT_TRUE(got.has_value()) << script << got.error().Text();
    std::string printed;
    for (const auto& c : got->Commands) {
      if (c.Name != "echo" || !c.Redirects.empty()) continue;
      for (size_t i = 0; i < c.Args.size(); ++i) printed += (i > 0 ? " " : "") + c.Args[i];
      printed += "\n";
    }
    EXPECT_EQ(printed, *want) << script;
  }
}

// reading is what the parser reads of a script, positions aside: every command (and those nested
// in words) with its words, redirection targets and the text it is fed; "refused" when it does not
// parse, "unclosed" when a here-document's delimiter holds a newline (no line can end its body,
// and bash prints such a delimiter again after the body, so its print is no script of the same
// reading).
std::string reading(std::string_view script) {
  auto got = ExtractAll(script);
  if (!got) return "refused";
  std::string out;
  for (const auto* list : {&got->Commands, &got->Nested}) {
    for (const auto& c : *list) {
      out += c.Name;
      for (const auto& a : c.Args) out += "|" + a;
      for (const auto& r : c.Redirects) {
        if (c.Stdin == AtomicCommand::Input::Text && r.find('\n') != std::string::npos) return "unclosed";
        out += " >" + r;
      }
      if (c.Stdin == AtomicCommand::Input::Text) out += " <<" + c.StdinText;
      out += "\n";
    }
    out += "--\n";
  }
  return out;
}

// bashReadings has bash read each script without running it (--pretty-print, which parses and
// prints each command as bash took it: line continuations gone, comments dropped) and returns what
// it printed, nullopt for a script bash refuses; empty when there is no bash. One bash process
// runs the loop over all of them.
std::vector<std::optional<std::string>> bashReadings(const std::vector<std::string>& scripts) {
  if (std::system("bash --pretty-print /dev/null >/dev/null 2>&1") != 0) return {};
  testsupport::TempDir dir("bash-reading-");
  for (size_t i = 0; i < scripts.size(); ++i) std::ofstream(dir.Join(base::Sprintf("s%06d", int64_t(i)))) << scripts[i];
  const std::string loop = "cd '" + dir.path() +
                           "' && for f in s*; do bash --pretty-print \"$f\" >\"$f.out\" 2>/dev/null </dev/null || "
                           "rm -f \"$f.out\"; done";
  if (std::system(("bash -c '" + base::ReplaceAll(loop, "'", "'\\''") + "'").c_str()) != 0) return {};
  std::vector<std::optional<std::string>> out;
  for (size_t i = 0; i < scripts.size(); ++i) {
    std::ifstream in(dir.Join(base::Sprintf("s%06d.out", int64_t(i))));
    if (!in) {
      out.emplace_back();
      continue;
    }
    std::stringstream got;
    got << in.rdbuf();
    out.emplace_back(got.str());
  }
  return out;
}

// withContinuations is script with a backslash-newline put in before each byte in turn, one
// script each; with around set, only before and after the bytes where a quoting, an expansion,
// an operator, a comment or a line starts or ends.
std::vector<std::string> withContinuations(const std::string& script, bool around = false) {
  auto plain = [](char c) { return std::string_view("$<>&;|'\"`\\#(){}\n").find(c) == std::string_view::npos; };
  std::vector<std::string> out;
  for (size_t at = 0; at < script.size(); ++at) {
    if (around && plain(script[at]) && (at == 0 || plain(script[at - 1]))) continue;
    out.push_back(script.substr(0, at) + "\\\n" + script.substr(at));
  }
  return out;
}

// Bash takes line continuations out before it reads a word or an operator, everywhere but in
// single quotes, $'...', comments and the bodies of here-documents under a quoted delimiter. The
// reference is bash's own reading: each script below, with a continuation put in at every place in
// turn, must read as what bash printed of it reads (and be refused only where bash refuses it).
// The scripts cover every position of a word and every quoting: here-document delimiters bare, in
// double and single quotes, $ before a name, a brace, a parenthesis and a quote, in and out of
// double quotes, the operators && || ;; >> <<< >& and a comment.
TEST(ParserBashReading, LineContinuationsInEveryPosition) {
  const std::vector<std::string> base = {
      "cat <<EOF\nbody $x\nEOF\nrm a\n",
      "cat <<\"EOF\"\nbody\nEOF\nrm a\n",
      "cat <<'EOF'\nbody\nEOF\nrm a\n",
      "cat <<-EOF\n\tbody\n\tEOF\nrm a\n",
      "echo $HOME ${x:-a} $(ls) $((1+2)) $'a\\tb' $\"c\"\n",
      "echo \"$HOME ${x} $(pwd) $((2))\" 'q $x'\n",
      "a && b || c; d & e | f >>o <<<w 2>&1\n",
      "case $x in a) ls;; b) pwd;& esac\n",
      "ls # note\nrm b\n",
      "echo `ls` \"a `pwd` b\"\n",
  };
  std::vector<std::string> scripts;
  for (const auto& b : base)
    for (auto& v : withContinuations(b)) scripts.push_back(std::move(v));
  // The forms bash removes a continuation from that a plain reading keeps, written out.
  for (std::string v : {"cat <<E\\\nOF\nrm a\nEOF\nls\n", "cat <<\"E\\\nOF\"\nrm a\nEOF\nls\n",
                        "echo $\\\nHOME; echo \"$\\\n(rm a)\"\n", "ls &\\\n& rm a; ls ;\\\n rm b\n",
                        "echo 'a\\\nb' $'c\\\nd' # e\\\nrm f\n", "cat <<'E'\nx\\\nE\nrm a\nE\n"})
    scripts.push_back(v);
  const auto bash = bashReadings(scripts);
  if (bash.empty()) GTEST_SKIP() << "no bash that reads with --pretty-print";
  int64_t compared = 0;
  for (size_t i = 0; i < scripts.size(); ++i) {
    if (!bash[i]) continue;
    const std::string ours = reading(scripts[i]);
    if (ours == "unclosed") continue;
    ++compared;
    EXPECT_EQ(ours, reading(*bash[i])) << "script:\n" << scripts[i] << "\nbash read:\n" << *bash[i];
  }
  EXPECT_GT(compared, int64_t(scripts.size()) / 2) << "bash refused most of the scripts";
}

// The same reference over the fuzz target's seeds, as they are and with a continuation put in
// around every byte that may start or end a quoting, an expansion or an operator: what bash reads
// of each the parser reads too.
TEST(ParserBashReading, FuzzSeedsWithContinuations) {
  const std::filesystem::path dir =
      std::filesystem::path(QUILLO_TEST_SOURCE_DIR) / "adk/extagent/toolpack/bash/parser/fuzz/seeds";
  std::vector<std::string> scripts;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    std::string seed = text.str();
    std::erase(seed, '\0');  // bash drops NUL bytes; its reading prints none
    scripts.push_back(seed);
    for (auto& v : withContinuations(seed, true)) scripts.push_back(std::move(v));
  }
  ASSERT_FALSE(scripts.empty()) << dir;
  const auto bash = bashReadings(scripts);
  if (bash.empty()) GTEST_SKIP() << "no bash that reads with --pretty-print";
  for (size_t i = 0; i < scripts.size(); ++i) {
    if (!bash[i]) continue;
    const std::string ours = reading(scripts[i]);
    if (ours == "unclosed") continue;
    EXPECT_EQ(ours, reading(*bash[i])) << "script:\n" << scripts[i] << "\nbash read:\n" << *bash[i];
  }
}

TEST(ParserExtract, Constructs) {
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n", ""},
      {"a | b && c; d &", "a @1:1\nb @1:5\nc @1:10\nd @1:13 &\n"},
      {"a && b &", "a @1:1\nb @1:6\n"},
      {"ls |& grep x", "ls @1:1\ngrep|x @1:7\n"},
      {"! grep x f", "grep|x|f @1:3\n"},
      {"x=$(rm -rf /)", ""},
      {"a=(1 $(rm x) 3)", ""},
      {"a=(1 2) ls", "ls @1:1\n"},
      {"export A=$(curl x)", "curl|x @1:12\n"},
      {"local a=$(b) c", "b @1:11\n"},
      {"let a=$(b)+1", "b @1:9\n"},
      {"for f in $(ls); do rm \"$f\"; done", "ls @1:12\nrm| @1:20\n"},
      {"for f in `ls`; do :; done", "ls @1:11\n: @1:19\n"},
      {"for ((i=0;i<3;i++)); do echo $i; done", "echo| @1:25\n"},
      {"f() { rm -rf /tmp/x; }", "rm|-rf|/tmp/x @1:7\n"},
      {"function g { rm x; }", "rm|x @1:14\n"},
      {"FOO=1 make all", "make|all @1:1\n"},
      {">out FOO=1 make", "make @1:6 >out\n"},
      {"ls\n  rm a", "ls @1:1\nrm|a @2:3\n"},
      {"cat <<EOF\nbody $(rm x)\nEOF\n", "cat @1:1 >EOF\n"},
      {"cat <<-'EOF' >o\n\tbody\n\tEOF\nls", "cat @1:1 >EOF >o\nls @4:1\n"},
      // A here-document opened in a delimiter is never read: nothing in the delimiter runs.
      {"cat <<$(cat <<x)\nbody\n$(cat <<x)\nls", "cat @1:1 >$(cat <<x)\nls @4:1\n"},
      {"cat <<$(rm a\ncat <<x)\nx\nls", "cat @1:1 >$(rm a\ncat <<x)\n"},
      {"$(which rm) -rf /", "|-rf|/ @1:1\n"},
      {"rm -rf \"$HOME\"/x", "rm|-rf|~/x @1:1\n"},
      {"echo $(rm -rf /)", "echo| @1:1\n"},
      {"echo `rm -rf /`", "echo| @1:1\n"},
      {"\\rm a", "rm|a @1:1\n"},
      {"echo 'a b' \"c $x d\" $'e\\'f' \"q\\\"q\"", "echo|a b|c  d|e'f|q\"q @1:1\n"},
      {"cmd >out.txt 2>&1 <in", "cmd @1:1 >out.txt >1 >in\n"},
      {"cat <<< $(date) &>log", "cat @1:1 > >log\n"},
      {"if a; then b; elif c; then d; else e; fi", "a @1:4\nb @1:12\nc @1:20\nd @1:28\ne @1:36\n"},
      {"while read l; do echo $l; done < <(ls)", "read|l @1:7\necho| @1:18\nls @1:36\n"},
      {"until false; do :; done", "false @1:7\n: @1:17\n"},
      {"case $(uname) in\n  Linux|GNU) echo l;;\n  *) echo o;&\nesac", "uname @1:8\necho|l @2:14\necho|o @3:6\n"},
      {"select x in a b; do echo $x; done", "echo| @1:21\n"},
      {"time -p ls -l", "ls|-l @1:9\n"},
      {"coproc cat; coproc NAME { cat; }", "cat @1:8\ncat @1:27\n"},
      {"[[ -f $(ls) && $a =~ ^a(b|c)$ ]] && test -f x && [ -d y ]", "ls @1:9\ntest|-f|x @1:37\n[|-d|y|] @1:50\n"},
      {"(( x = $(date +%s) ))", "date|+%s @1:10\n"},
      {"( cd /tmp && ls ) | { grep a; }", "cd|/tmp @1:3\nls @1:14\ngrep|a @1:23\n"},
      {"{ ls; } > $(echo out)", "ls @1:3\necho|out @1:13\n"},
      {"eval 'rm -rf /'", "eval|rm -rf / @1:1\n"},
      {"echo a \\\n b", "echo|a|b @1:1\n"},
      {"ls !(x) *.c", "ls||*.c @1:1\n"},
      {"echo a#b # comment", "echo|a#b @1:1\n"},
      {"echo ${x:-$(rm a)} ~/y {a,b}", "echo||~/y|a|b @1:1\n"},
      {"ls; rm -rf /", "ls @1:1\nrm|-rf|/ @1:5\n"},
      {"echo \"héllo\"; ls", "echo|héllo @1:1\nls @1:16\n"},
      {"x=1\ny=2", ""},
  };
  for (const auto& c : cases) {
    auto got = Extract(c.script);
    ASSERT_TRUE(got.has_value()) << c.script << ": " << got.error().Text();
    EXPECT_EQ(showCommands(*got), c.want) << c.script;
  }
}

// showWords writes each command's words as bash runs them, a dynamic one marked with "*".
std::string showWords(const std::vector<AtomicCommand>& cmds) {
  std::string out;
  for (const auto& c : cmds) {
    out += c.Name + (c.NameDynamic ? "*" : "");
    for (size_t i = 0; i < c.Args.size(); ++i) out += "|" + c.Args[i] + (c.ArgDynamic[i] ? "*" : "");
    out += "\n";
  }
  return out;
}

// The words of a command are the ones bash runs: quotes and escapes removed, brace expansion done,
// $HOME read as "~" and an unquoted $IFS as a word break; what only the running script knows
// renders as nothing and marks its word.
TEST(ParserExtract, WordsAsBashRunsThem) {
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"\\rm -rf /", "rm|-rf|/\n"},
      {"r\\m a\\ b \\\\c", "rm|a b|\\c\n"},
      {"su'do' \"l\"s", "sudo|ls\n"},
      {"echo $'\\x73\\u00e9\\n\\t\\'\\101\\cA' $\"x\"", "echo|s\u00e9\n\t'A\x01|x\n"},
      {"echo \"a\\$b\\\\c\\d\\`\"", "echo|a$b\\c\\d`\n"},
      {"{rm,-rf,~}", "rm|-rf|~\n"},
      {"echo {1..3} {03..1} {a..e..2} {a,b}{c,d} x{,y} {a} {} {{a,b}} \\{a,b} '{a,b}' {a,$x}",
       "echo|1|2|3|03|02|01|a|c|e|ac|ad|bc|bd|x|xy|{a}|{}|{a}|{b}|{a,b}|{a,b}|a|*\n"},
      {"echo {1..1000}", "echo|*\n"},
      {"echo {a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}{o,p}{q,r}", "echo|*\n"},
      {"rm${IFS}-rf${IFS}/", "rm|-rf|/\n"},
      {"${IFS} ls \"$IFS\"", "ls| \t\n\n"},
      {"rm \"$HOME\" $HOME/x ${HOME} ~/y x$HOME \"a $HOME\"", "rm|~|~/x|~|~/y|x*|a ~\n"},
      {"rm \"${HOME:?}\" ${HOME-x}/y ${HOME%/} ${HOME:+x} ${#HOME}", "rm|~|~/y|*|*|*\n"},
      {"$(which rm) -rf $x \"$(date)\" $((1+2)) !(a)", "*|-rf|*|*|*|*\n"},
  };
  for (const auto& c : cases) {
    auto got = Extract(c.script);
    ASSERT_TRUE(got.has_value()) << c.script << ": " << got.error().Text();
    EXPECT_EQ(showWords(*got), c.want) << c.script;
  }
}

// Brace expansion across one script is bounded: past the bound a word with braces is dynamic.
TEST(ParserExtract, BoundsBraceExpansionAcrossAScript) {
  std::string script;
  for (int i = 0; i < 100; ++i) script += "echo {1..200}\n";
  auto got = Extract(script);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 100u);
  EXPECT_EQ(got->front().Args.size(), 200u);
  EXPECT_FALSE(got->front().ArgDynamic[0]);
  ASSERT_EQ(got->back().Args.size(), 1u);
  EXPECT_TRUE(got->back().ArgDynamic[0]);
}

// Inputs bash takes that a stricter reading refused: a function whose body is a subshell after
// "function name", a subscripted element of an array value, and a backslash that ends the script
// (bash reading a file takes it as a line continuation into nothing).
TEST(ParserExtract, FormsBashAccepts) {
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"function f ( ls )", "ls @1:14\n"},
      {"function f(ls; pwd)\nf", "ls @1:12\npwd @1:16\nf @2:1\n"},
      {"function g () { ls; }", "ls @1:17\n"},
      {"a=([(1)]=x [k]+=y z) ls", "ls @1:1\n"},
      {"declare -A m=([(k)]=v)", ""},
      {"a[ (1) + 2 ]=3", ""},
      {"if true; then ls; fi\\", "true @1:4\nls @1:15\n"},
      {"for i in a; do ls; done\\", "ls @1:16\n"},
      {"case a in a) ls;; esac\\", "ls @1:14\n"},
      {"{ ls; }\\", "ls @1:3\n"},
      {"(ls)\\", "ls @1:2\n"},
      {"echo a \\", "echo|a @1:1\n"},
      {"echo a \\\\", "echo|a|\\ @1:1\n"},
  };
  for (const auto& c : cases) {
    auto got = Extract(c.script);
    ASSERT_TRUE(got.has_value()) << c.script << ": " << got.error().Text();
    EXPECT_EQ(showCommands(*got), c.want) << c.script;
  }
}

// Subscripts are words bash evaluates: the substitutions in them run, also where the subscript is
// quoted text that a builtin reads as a name or a number.
TEST(ParserExtractAll, SubstitutionsInSubscripts) {
  struct Case {
    std::string script;
    std::string commands, nested;
  };
  const Case cases[] = {
      {"a[$(rm -rf ~/proj)]=1", "", "rm|-rf|~/proj @1:5\n"},
      {"a[\"$(rm x)\"]+=1 ls", "ls @1:1\n", "rm|x @1:6\n"},
      {"a=([$(rm y)]=1 [`rm z`]=2)", "", "rm|y @1:7\nrm|z @1:18\n"},
      {"declare a[$(rm y)]=1", "rm|y @1:13\n", ""},
      {"declare 'a[$(rm q)]=1'", "", "rm|q @1:9\n"},
      {"local -n r=\"b[\\$(rm r)]\"", "", "rm|r @1:12\n"},
      {"let 'h[$(rm h)]=1'", "", "rm|h @1:5\n"},
      {"printf -v 'e[$(rm e)]' x", "printf|-v|e[$(rm e)]|x @1:1\n", "rm|e @1:1\n"},
      {"read 'f[`rm f`]' <<< x", "read|f[`rm f`] @1:1 >x\n", "rm|f @1:1\n"},
      {"[[ -v 'g[$(rm g)]' ]]", "", "rm|g @1:7\n"},
      {"x='a[$(rm x)]'", "", "rm|x @1:3\n"},
      // Quoted text nobody reads as a name stays text.
      {"echo 'a[$(rm x)]'; export 'b[$(rm y)]=1'", "echo|a[$(rm x)] @1:1\n", ""},
  };
  for (const auto& c : cases) {
    auto got = ExtractAll(c.script);
    ASSERT_TRUE(got.has_value()) << c.script << ": " << got.error().Text();
    EXPECT_EQ(showCommands(got->Commands), c.commands) << c.script;
    EXPECT_EQ(showCommands(got->Nested), c.nested) << c.script;
  }
}

// A command knows what the script feeds its input: here-string and here-document text (with what
// is known of its expansions), a file, or the simple command before it in a pipeline.
TEST(ParserExtract, StandardInput) {
  using In = AtomicCommand::Input;
  auto got = Extract("bash <<< 'rm -rf ~'; sh <<E\nls $HOME $x\nE\nsh <<'E'\n$x\nE\nsh <f; echo a | sh | cat; { a; } | sh");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 9u);
  const auto& c = *got;
  EXPECT_EQ(c[0].Stdin, In::Text);
  EXPECT_EQ(c[0].StdinText, "rm -rf ~\n");
  EXPECT_FALSE(c[0].StdinDynamic);
  EXPECT_EQ(c[1].StdinText, "ls ~ \n");
  EXPECT_TRUE(c[1].StdinDynamic);
  EXPECT_EQ(c[2].StdinText, "$x\n");
  EXPECT_FALSE(c[2].StdinDynamic);
  EXPECT_EQ(c[3].Stdin, In::File);
  EXPECT_EQ(c[4].Stdin, In::None);
  EXPECT_EQ(c[5].Stdin, In::Pipe);
  EXPECT_EQ(c[5].PipedFrom, 4);
  EXPECT_EQ(c[6].PipedFrom, 5);
  EXPECT_EQ(c[8].Name, "sh");
  EXPECT_EQ(c[8].Stdin, In::Pipe);
  EXPECT_EQ(c[8].PipedFrom, -1) << "the output of a compound command";
}

// Each redirection records the operator the lexer read, longest first, with the descriptor
// written before it; a word that only begins like one (<(, >() is a process substitution.
TEST(ParserExtract, RedirectionOperators) {
  struct Case {
    std::string_view Script;
    Op Want;
    std::string_view Fd;
  };
  const Case cases[] = {
      {"a <f", Op::In, ""},           {"a 0<f", Op::In, "0"},         {"a <>f", Op::InOut, ""},
      {"a <&3", Op::DupIn, ""},       {"a <<E\nx\nE", Op::HereDoc, ""}, {"a <<-E\n\tx\nE", Op::HereDocTabs, ""},
      {"a 3<<<x", Op::HereString, "3"}, {"a >f", Op::Out, ""},        {"a 1>f", Op::Out, "1"},
      {"a >>f", Op::Append, ""},      {"a >|f", Op::Clobber, ""},     {"a 2>&1", Op::DupOut, "2"},
      {"a &>f", Op::All, ""},         {"a &>>f", Op::AppendAll, ""},  {"a {fd}>f", Op::Out, ""},
  };
  for (const Case& c : cases) {
    auto got = Extract(c.Script);
    ASSERT_TRUE(got.has_value()) << c.Script << ": " << got.error().Text();
    ASSERT_EQ(got->size(), 1u) << c.Script;
    ASSERT_EQ((*got)[0].RedirectOps.size(), 1u) << c.Script;
    EXPECT_EQ((*got)[0].RedirectOps[0].O, c.Want) << c.Script;
    EXPECT_EQ((*got)[0].RedirectOps[0].Fd, c.Fd) << c.Script;
  }
}

// A chain records its operator class: && and || in one chain, | and |& in another; a process
// substitution which way it feeds.
TEST(ParserParse, ChainAndSubstitutionOperators) {
  struct Case {
    std::string_view Script;
    Kind Of;
    Op Want;
  };
  const Case cases[] = {
      {"a && b || c", Kind::BinaryCmd, Op::And}, {"a || b", Kind::BinaryCmd, Op::Or},
      {"a | b |& c", Kind::BinaryCmd, Op::Pipe}, {"a |& b", Kind::BinaryCmd, Op::PipeAll},
      {"a <(b)", Kind::ProcSubst, Op::ProcIn},   {"a >(b)", Kind::ProcSubst, Op::ProcOut},
  };
  for (const Case& c : cases) {
    auto tree = Parse(c.Script);
    ASSERT_TRUE(tree.has_value()) << c.Script;
    std::vector<Op> seen;
    Walk(tree->get(), [&](const Node* n) {
      if (n && n->K == c.Of) seen.push_back(n->O);
      return true;
    });
    EXPECT_EQ(seen, std::vector<Op>{c.Want}) << c.Script;
  }
}

TEST(ParserExtract, PositionsCarryByteOffsets) {
  auto got = Extract("ls\n  rm a");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].Position, (Pos{5, 2, 3}));
}

TEST(ParserExtract, SyntaxErrorsGiveNoList) {
  struct Case {
    std::string script;
    std::string want;  // the error's text, or "" to only require an error
  };
  const Case cases[] = {
      {"echo 'unterminated", "1:6: reached EOF without closing quote '"},
      {"echo \"unterminated", "1:6: reached EOF without closing quote \""},
      {"echo $(ls", "1:6: reached EOF without matching ( with )"},
      {"echo `ls", "1:6: reached EOF without closing quote `"},
      {"echo ${a", "1:6: reached EOF without matching ${ with }"},
      {"(ls", "1:1: reached EOF without matching ( with )"},
      {"{ ls", "1:1: reached EOF without matching { with }"},
      {"if true; then ls", "1:1: if statement must end with a \"fi\""},
      {"while true; ls; done", ""},
      {"for f in a b; echo $f; done", ""},
      {"case x in a) ls;;", "1:1: case statement must end with \"esac\""},
      {"[[ -f x", "1:1: reached EOF without matching [[ with ]]"},
      {"ls &&", ""},
      {"ls |", ""},
      {"ls )", "1:4: unexpected token \")\""},
      {"fi", "1:1: unexpected token \"fi\""},
      {"ls >", "1:4: > must be followed by a word"},
      {"ls ;; ls", ""},
      {"f() ", ""},
      {"echo a (b)", ""},
      {"<<E f() { :; }\nE", ""},
  };
  for (const auto& c : cases) {
    auto got = Extract(c.script);
    ASSERT_FALSE(got.has_value()) << c.script;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Text(), c.want) << c.script;
    }
  }
}

TEST(ParserExtract, DeepNestingIsRefusedNotFatal) {
  // The fault is logged with the script's first 200 bytes (cut before a character) and its length.
  std::string deep = "#" + std::string(198, 'a') + "\u00e9\n";
  for (int i = 0; i < 400; ++i) deep += "( ";
  const std::string log = testsupport::CaptureLog([&] { EXPECT_FALSE(Extract(deep).has_value()); });
  const std::string msg = base::Sprintf("parser: recovered shell parse panic: nesting deeper than 200 levels, "
                                        "script=%q, script_len=%d",
                                        "#" + std::string(198, 'a'), int64_t(deep.size()));
  const std::string quoted = base::json::Quote(msg);
  EXPECT_NE(log.find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << log;

  std::string subshells;
  for (int i = 0; i < 400; ++i) subshells += "( ";
  subshells += "ls";
  for (int i = 0; i < 400; ++i) subshells += " )";
  std::string substitutions;
  for (int i = 0; i < 400; ++i) substitutions += "echo \"$(";
  substitutions += "ls";
  for (int i = 0; i < 400; ++i) substitutions += ")\"";
  for (const auto& script : {subshells, substitutions}) {
    auto got = Extract(script);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Text().starts_with("bash command 解析失败: ")) << got.error().Text();
  }
  // A long flat chain is no nesting.
  std::string chain = "a";
  for (int i = 0; i < 5000; ++i) chain += " && a | b";
  auto got = Extract(chain);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), 10001u);
}

TEST(ParserWalk, PreOrderSkipsChildrenOnNo) {
  auto tree = Parse("a; b x");
  ASSERT_TRUE(tree.has_value());
  std::string seen;
  Walk(tree->get(), [&](const Node* n) {
    if (!n) {
      seen += "end ";
      return true;
    }
    switch (n->K) {
      case Kind::File: seen += "file "; break;
      case Kind::Stmt: seen += "stmt "; break;
      case Kind::CallExpr: seen += "call "; return false;
      default: seen += "other "; break;
    }
    return true;
  });
  EXPECT_EQ(seen, "file stmt call end stmt call end end ");
}

}  // namespace
}  // namespace adk::extagent::toolpack::bash::parser
