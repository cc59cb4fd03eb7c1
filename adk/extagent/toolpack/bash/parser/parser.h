// A shell-script parser of the bash dialect, written for one purpose: to list the simple commands a
// script would run without running anything. Parse builds a syntax tree (statements, simple
// commands with their assignment prefixes and words, redirections with target words, the compound
// commands, and words made of literal, quoted and expansion parts), each node with its byte offset,
// line and column; Walk visits it depth first in source order and can skip a node's children.
// Extract flattens a script into its simple commands. Comments are dropped; nothing is expanded.
//
// Nesting is bounded (kMaxNesting): a deeper script is refused with an error instead of exhausting
// the stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace adk::extagent::toolpack::bash::parser {

// Pos is a place in the script: byte offset from 0, line and column (in bytes) from 1.
struct Pos {
  int64_t Offset = 0;
  int64_t Line = 0;
  int64_t Col = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
};

enum class Kind : uint8_t {
  File,
  Stmt,
  CallExpr,     // a simple command: assignment prefixes, then words
  BinaryCmd,    // a chain of statements joined by && || or | |& (Text lists the operators)
  Subshell,     // ( ... )
  Block,        // { ...; }
  IfClause,
  WhileClause,  // also until (Text "until")
  ForClause,    // also select (Text "select"); C-style loops hold an arithmetic word
  CaseClause,
  CaseItem,
  FuncDecl,
  TimeClause,
  CoprocClause,
  DeclClause,  // export, local, declare, readonly, typeset, nameref
  LetClause,
  TestClause,  // [[ ... ]]
  ArithmCmd,   // (( ... ))
  Assign,      // Text is the name; kids: the value word, or the words of an array value
  Redirect,    // Text is the operator; kids: the target word, then a here-document body
  Word,
  Lit,        // Text as written, escapes kept
  SglQuoted,  // Text between the quotes, as written ('...' and $'...')
  DblQuoted,
  ParamExp,
  CmdSubst,  // $(...) and `...`
  ArithmExp,
  ProcSubst,
  ExtGlob,
};

// Node is one node of the tree. Kids own the children in source order (the order Walk visits);
// the typed views below point into them.
struct Node {
  Kind K = Kind::File;
  Pos P;
  std::string Text;
  std::vector<std::unique_ptr<Node>> Kids;

  // Stmt: its command (null for a statement of only redirections), redirections, flags.
  const Node* Cmd = nullptr;
  std::vector<const Node*> Redirs;
  bool Background = false;
  bool Negated = false;
  // CallExpr: assignment prefixes and words.
  std::vector<const Node*> Assigns;
  std::vector<const Node*> Args;
  // Redirect: the target word.
  const Node* Target = nullptr;
};

inline constexpr int kMaxNesting = 200;

// Parse returns the tree of a script, or the syntax error ("line:col: what"). A fault inside the
// parser is returned as "bash command 解析失败: <fault>" and logged as a warning.
base::Result<std::unique_ptr<Node>> Parse(std::string_view script);

// Walk calls visit on n and, when it answers true, walks n's children in order; then it calls
// visit once with null.
void Walk(const Node* n, const std::function<bool(const Node*)>& visit);

// WordString renders a word: literal and single-quoted parts as written, the literal parts of a
// double-quoted part, nothing for expansions. Null renders "".
std::string WordString(const Node* word);

struct StmtOptions {
  bool Background = false;
  friend bool operator==(const StmtOptions&, const StmtOptions&) = default;
};

// AtomicCommand is one simple command of a script: its rendered command word, arguments and
// redirection targets, where it starts (its first assignment, else its command word) and whether
// its statement runs in the background.
struct AtomicCommand {
  std::string Name;
  std::vector<std::string> Args;
  Pos Position;
  std::vector<std::string> Redirects;
  StmtOptions StmtOpts;
  // Whether the command word, and each argument, held an expansion (a parameter, a substitution,
  // arithmetic, an extended glob): its rendered text is then not what the shell would run.
  bool NameExpanded = false;
  std::vector<bool> ArgExpanded;
};

// Extract lists the simple commands of a script in walk order. Commands nested in the words of a
// simple command (substitutions in its arguments, assignment values, redirection targets) are
// not listed: the command they stand in is. A parse error is returned unchanged.
base::Result<std::vector<AtomicCommand>> Extract(std::string_view script);

// Extraction is Extract's list together with the commands it leaves out: those nested in the words,
// assignment values and redirection targets of simple commands, in walk order.
struct Extraction {
  std::vector<AtomicCommand> Commands;
  std::vector<AtomicCommand> Nested;
};
base::Result<Extraction> ExtractAll(std::string_view script);

}  // namespace adk::extagent::toolpack::bash::parser
