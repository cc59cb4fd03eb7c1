// A shell-script parser of the bash dialect, written for one purpose: to list the simple commands a
// script would run without running anything. Parse builds a syntax tree (statements, simple
// commands with their assignment prefixes and words, redirections with target words, the compound
// commands, and words made of literal, quoted and expansion parts), each node with its byte offset,
// line and column; Walk visits it depth first in source order and can skip a node's children.
// Extract flattens a script into its simple commands, each as bash will run it: its words after
// brace expansion and quote removal, with what is known before the script runs put in ($HOME and
// ~ as "~", an unquoted $IFS as a word break); what only the running script knows (another
// parameter, a substitution, arithmetic) renders as nothing and marks the word dynamic. Comments
// are dropped; nothing is run.
//
// Nesting is bounded (kMaxNesting): a deeper script is refused with an error instead of exhausting
// the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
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
  ForClause,    // also select (Text "select"); kids: the name (a Lit; Dollar set when there is no in
                // list), then the words; C-style loops hold an arithmetic word only
  CaseClause,
  CaseItem,
  FuncDecl,
  TimeClause,
  CoprocClause,
  DeclClause,  // export, local, declare, readonly, typeset, nameref
  LetClause,
  TestClause,  // [[ ... ]]
  ArithmCmd,   // (( ... ))
  Assign,      // Text is the name; kids: the subscript word (Index), then the value word, or the
               // elements of an array value (words, and Assigns with an empty name for [key]=value)
  Redirect,    // Text is the operator; kids: the target word, then a here-document body
  Word,
  Lit,        // Text as written, escapes kept
  SglQuoted,  // Text between the quotes, as written ('...', and $'...' with Dollar set)
  DblQuoted,
  ParamExp,
  CmdSubst,  // $(...) and `...`
  ArithmExp,
  ProcSubst,
  ExtGlob,
};

// Op is the operator of a node, set once where the lexer reads it: of a Redirect (its Text the
// operator as written), of a BinaryCmd (the first of its chain, whose operators are all of one
// class: && and ||, or | and |&), of a ProcSubst (<( or >(); None for every other node.
enum class Op : uint8_t {
  None,
  And,          // &&
  Or,           // ||
  Pipe,         // |
  PipeAll,      // |&
  In,           // <
  InOut,        // <>
  DupIn,        // <&
  HereDoc,      // <<
  HereDocTabs,  // <<-
  HereString,   // <<<
  Out,          // >
  Append,       // >>
  Clobber,      // >|
  DupOut,       // >&
  All,          // &>
  AppendAll,    // &>>
  ProcIn,       // <(
  ProcOut,      // >(
};
// ReadsInput: a redirection operator that opens the descriptor it names (0 by default) for reading.
constexpr bool ReadsInput(Op o) {
  return o == Op::In || o == Op::InOut || o == Op::DupIn || o == Op::HereDoc || o == Op::HereDocTabs ||
         o == Op::HereString;
}
// OpensForWriting: a redirection operator that opens its file (or descriptor) for writing; <>
// both reads and writes.
constexpr bool OpensForWriting(Op o) {
  return o == Op::Out || o == Op::Append || o == Op::Clobber || o == Op::DupOut || o == Op::All ||
         o == Op::AppendAll || o == Op::InOut;
}

struct Node;

namespace internal {
// TreeStorage is the memory of one parse's nodes and of what they hold, taken from a few large
// blocks as the parse goes and given back at once with its root: a long script is a hundred
// thousand nodes, which are neither freed nor destroyed one by one. TreeHold is the root's hold
// on it.
class TreeStorage;
class TreeHold {
 public:
  TreeHold() = default;
  explicit TreeHold(TreeStorage* s) : s_(s) {}
  TreeHold(TreeHold&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  TreeHold& operator=(TreeHold&& o) noexcept;
  ~TreeHold();
  TreeStorage* get() const { return s_; }

 private:
  TreeStorage* s_ = nullptr;
};
// TreeAllocate takes memory from the storage of the parse under way on this thread, or from the
// heap when none is; TreeFree gives it back to the heap when no parse is under way (the storage
// gives back its own at once).
void* TreeAllocate(size_t n);
void TreeFree(void* p) noexcept;
template <class T>
struct TreeAllocator {
  using value_type = T;
  TreeAllocator() = default;
  template <class U>
  TreeAllocator(const TreeAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(TreeAllocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { TreeFree(p); }
  friend bool operator==(const TreeAllocator&, const TreeAllocator&) = default;
};
// DeleteNode is delete of a node: a root given back with its storage, a node of a parse's
// storage left to it, a node made outside a parse destroyed and freed.
void DeleteNode(Node* n) noexcept;
struct RootAccess;
}  // namespace internal

// TreeString is a text of the tree, in its storage.
using TreeString = std::basic_string<char, std::char_traits<char>, internal::TreeAllocator<char>>;

template <class T>
using TreeList = std::vector<T, internal::TreeAllocator<T>>;

// The fields of the kinds of nodes that hold more than a kind, a place, a text and children, each
// made in the tree's storage by the first write.
// StmtParts: a statement's command (null for a statement of only redirections), redirections and
// flags.
struct StmtParts {
  const Node* Cmd = nullptr;
  TreeList<const Node*> Redirs;
  bool Background = false;
  bool Negated = false;
};
// CallParts: a simple command's assignment prefixes and words.
struct CallParts {
  TreeList<const Node*> Assigns;
  TreeList<const Node*> Args;
};
// RedirectParts: a redirection's target word, and the descriptor written before the operator
// ("3" in 3<<<; empty when none).
struct RedirectParts {
  const Node* Target = nullptr;
  TreeString Fd;
};
// AssignParts: the subscript word of name[subscript]=value (null without one).
struct AssignParts {
  const Node* Index = nullptr;
};

// Node is one node of the tree. Kids own the children in source order (the order Walk visits);
// the typed views of the parts point into them. A node is small (most are words and their literal
// parts): the parts of the kinds that have them are read through the accessors, which give the
// defaults for a node without them, and written through Stmt, Call, Redirect and Assign.
struct Node {
  template <class T>
  using List = TreeList<T>;
  Kind K = Kind::File;
  // SglQuoted: the $'...' form, whose backslash escapes the shell decodes.
  bool Dollar = false;
  // Lit: a line continuation stood inside it in the script (its text is longer there).
  bool Joined = false;
  Op O = Op::None;
  Pos P;
  TreeString Text;
  List<std::unique_ptr<Node>> Kids;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  const Node* Cmd() const { return is(Kind::Stmt) ? stmt()->Cmd : nullptr; }
  const List<const Node*>& Redirs() const { return is(Kind::Stmt) ? stmt()->Redirs : kNoList; }
  bool Background() const { return is(Kind::Stmt) && stmt()->Background; }
  bool Negated() const { return is(Kind::Stmt) && stmt()->Negated; }
  const List<const Node*>& Assigns() const { return is(Kind::CallExpr) ? call()->Assigns : kNoList; }
  const List<const Node*>& Args() const { return is(Kind::CallExpr) ? call()->Args : kNoList; }
  const Node* Target() const { return is(Kind::Redirect) ? redirect()->Target : nullptr; }
  const TreeString& Fd() const { return is(Kind::Redirect) ? redirect()->Fd : kNoText; }
  const Node* Index() const { return is(Kind::Assign) ? static_cast<const AssignParts*>(x_)->Index : nullptr; }
  StmtParts& Stmt() { return parts<StmtParts>(Kind::Stmt); }
  CallParts& Call() { return parts<CallParts>(Kind::CallExpr); }
  RedirectParts& Redirect() { return parts<RedirectParts>(Kind::Redirect); }
  AssignParts& Assign() { return parts<AssignParts>(Kind::Assign); }

  static void* operator new(size_t n) { return internal::TreeAllocate(n); }
  static void operator delete(Node* n, std::destroying_delete_t) noexcept { internal::DeleteNode(n); }

 private:
  friend void internal::DeleteNode(Node* n) noexcept;
  friend struct internal::RootAccess;
  static const List<const Node*> kNoList;
  static const TreeString kNoText;
  bool is(Kind k) const { return K == k && x_; }
  const StmtParts* stmt() const { return static_cast<const StmtParts*>(x_); }
  const CallParts* call() const { return static_cast<const CallParts*>(x_); }
  const RedirectParts* redirect() const { return static_cast<const RedirectParts*>(x_); }
  template <class T>
  T& parts(Kind k);
  // x_: the parts of the node's kind (a root's: the hold on its storage), or null.
  void* x_ = nullptr;
};

inline constexpr int kMaxNesting = 200;

// SyntaxError is the error of a script bash would not parse: At is where the parse failed (what
// bash runs of such a script is what stands on the lines before At's).
class SyntaxError : public base::ErrorValue {
 public:
  SyntaxError(Pos at, std::string what) : At(at), What(std::move(what)) {}
  std::string Text() const override;
  Pos At;
  std::string What;
};

// Parse returns the tree of a script, or the syntax error ("line:col: what", a SyntaxError). A fault inside the
// parser is returned as "bash command 解析失败: <fault>" and logged as a warning with the script's
// first 200 bytes and its length. Line continuations are taken out where bash takes them out
// (everywhere but in single quotes, $'...', comments and the bodies of here-documents under a
// quoted delimiter), before a word or an operator is read: "$\<newline>HOME" is $HOME, "&\<newline>&"
// is &&. Positions stay those of the script. A backslash that ends the script joins nothing, as
// when bash reads a script file: it is dropped.
base::Result<std::unique_ptr<Node>> Parse(std::string_view script);

// JoinLines is the script as the parser reads it: NUL bytes dropped and the line continuations
// bash takes out gone (see Parse); a search of the script's text for a name searches this.
std::string JoinLines(std::string_view script);

// Walk calls visit on n and, when it answers true, walks n's children in order; then it calls
// visit once with null.
void Walk(const Node* n, const std::function<bool(const Node*)>& visit);

// WordString renders a word as one text, as a redirection target or a here-string is: quotes
// removed and escapes decoded (backslashes, $'...'), $HOME (${HOME}, ${HOME:-x}, ${HOME:?}, ...)
// at the start of the word or after a blank or a quote as "~", $IFS as its default value; every
// other expansion gives nothing. No brace expansion, no word splitting. Null renders "".
std::string WordString(const Node* word);

// Field is one word of a command as bash runs it. Dynamic: a part of it is known only when the
// script runs (it then holds only the parts known before); a word that starts with a tilde prefix
// other than "~" itself (~+, ~-, ~user) is dynamic too. Splits: an unquoted expansion in it may
// make it several words, or none.
// When Dynamic, what is known stands around the unknown part: Text[0, UnknownBegin) before it and
// Text[UnknownEnd, end) after it. FromLine: the unknown part may be a value the line itself gives
// in a way not known before it runs (a variable it reads or sets from a substitution, a positional
// parameter, a substitution) or gives a text that reads as an option ("-delete"); otherwise it is
// a value of the environment the script starts with, or one the line sets to a known word.
struct Field {
  std::string Text;
  bool Dynamic = false;
  bool Splits = false;
  size_t UnknownBegin = 0;
  size_t UnknownEnd = 0;
  bool FromLine = false;
  friend bool operator==(const Field&, const Field&) = default;
};
// Fields is what bash makes of a word of a simple command: brace expansion ({a,b}, {1..3}), then
// the rendering of WordString for each word it gave, an unquoted $IFS breaking it into more. A
// word that renders to nothing stays one empty field, unless it held only unquoted $IFS, which
// leaves no word at all. A brace expansion past 256 words (or, in Extract, past 16384 in the
// whole script) gives one empty dynamic field that may split.
std::vector<Field> Fields(const Node* word);

// DecodeEchoEscapes decodes the backslash escapes of echo -e and of printf's format and %b (\n,
// \t, \0nnn, \xHH, \uHHHH, ...); stopped (when given) tells whether a \c ended the output there.
std::string DecodeEchoEscapes(std::string_view s, bool* stopped = nullptr);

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
  // RedirectOps: the operator of each of Redirects, with the descriptor written before it ("2" in
  // 2>; empty when none); empty when the command was not made by the parser.
  struct RedirectOp {
    Op O = Op::Out;
    std::string Fd;
  };
  std::vector<RedirectOp> RedirectOps;
  StmtOptions StmtOpts;
  // Whether the command word, and each argument, is dynamic (Field.Dynamic): its text is then not
  // all the shell will run.
  // A name with an unquoted glob character is dynamic: bash may replace it with a file's name.
  // ArgSplits: the argument may be several words or none (Field.Splits); it may be shorter than
  // Args when the command was not made by the parser.
  bool NameDynamic = false;
  std::vector<bool> ArgDynamic;
  std::vector<bool> ArgSplits;
  // NameDirDynamic: only the folder of the command's path is known as the script runs
  // ("$VIRTUAL_ENV/bin/python"): the program's name, Name's last path element, is known.
  bool NameDirDynamic = false;
  // ArgUnknown: for a dynamic argument, where its unknown part stands and whether the line may set
  // it (Field.UnknownBegin, UnknownEnd, FromLine); it may be shorter than Args, and an argument past
  // it is unknown as a whole, set by the line.
  struct Unknown {
    size_t Begin = 0;
    size_t End = 0;
    bool FromLine = true;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::vector<Unknown> ArgUnknown;
  // NameOffset and NameLength: where the command word stands in the script text it was extracted
  // from, when it is a plain unquoted word that bash may take for an alias; -1 otherwise.
  int64_t NameOffset = -1;
  int64_t NameLength = 0;
  // What the script feeds the command's standard input: the text of its last here-string or
  // here-document (StdinDynamic when a part of it is known only at run time), a file (StdinDynamic
  // when it is made as the script runs: < <(cmd)), or, in a pipeline, the output of the command
  // before it: the simple command at PipedFrom in the same list, or (-1) a compound command.
  enum class Input : uint8_t { None, Text, File, Pipe };
  Input Stdin = Input::None;
  std::string StdinText;
  bool StdinDynamic = false;
  int64_t PipedFrom = -1;
  // Via is the command that runs this one as a program of its own, past the shell's functions
  // (command, env, nice, a shell other than bash, ...): the policy sets it for the commands it finds
  // inside others; empty for a command of the script's own shell.
  std::string Via;
  // For a command that stands for what cannot be known before the script runs (no Name, and
  // NameDynamic): the command whose run it stands for, as a card names it, and why its run cannot
  // be known; none where the command's own name is computed. Held apart, as few commands have one
  // and a long line lists tens of thousands.
  struct UnknownRun {
    std::string Of;
    std::string Why;
  };
  std::shared_ptr<const UnknownRun> Unknowable;
};

// Before either extraction the script's NUL bytes are dropped, as bash drops them reading a script.
// A script that sets IFS anywhere (IFS=..., read IFS, declare IFS, ...) makes every $IFS in it
// dynamic, and so does one that may set a name it computes (a nameref, read "$n", eval, source).
// Where the script evaluates text that cannot be known before it runs (${x@P}; arithmetic in a
// subscript, $(( )), (( )), let, declare -i or a [[ -eq ]] test, and ${!n}, on a name whose value
// the line sets in a way not known before it runs: read, a substitution, a positional parameter),
// or where a bound is passed (brace expansion, subscripts in subscripts), ExtractAll lists a
// nested command with an empty dynamic name at that place.
//
// Extract lists the simple commands of a script in walk order. Commands nested in the words of a
// simple command (substitutions in its arguments, assignment values and subscripts, redirection
// targets) are not listed: the command they stand in is. A parse error is returned unchanged.
base::Result<std::vector<AtomicCommand>> Extract(std::string_view script);

// Extraction is Extract's list together with the commands it leaves out: those nested in the words,
// assignment values and subscripts and redirection targets of simple commands, and those of
// command substitutions in quoted subscripts that bash evaluates as it assigns or tests a name
// (declare 'a[$(cmd)]=1', let, printf -v, read, [[ -v ]], a value later read as a number), in
// walk order.
// Declarations are the declaration clauses (export, local, declare, readonly, typeset, nameref),
// each as a command: the keyword as Name, its words rendered as Args (an assignment as
// "name=value").
// Assignments are the names the script gives a value in any way (name=value, a command's prefix,
// declare, read, printf -v, for, ${x:=...}), each with the values known before it runs and whether
// one of its values is not.
struct Assigned {
  std::string Name;
  std::vector<std::string> Known;
  bool Unknown = false;
  bool LineUnknown = false;  // a value not known is one the line makes, not only the environment's
};
struct Extraction {
  std::vector<AtomicCommand> Commands;
  std::vector<AtomicCommand> Nested;
  std::vector<AtomicCommand> Declarations;
  std::vector<Assigned> Assignments;
};
// Handed: the script is one a command hands a shell (bash -c, eval, trap, an alias's text), whose
// positional parameters are not the empty ones of the tool's own script.
struct ExtractOptions {
  bool Handed = false;
};
base::Result<Extraction> ExtractAll(std::string_view script, ExtractOptions opts = {});

}  // namespace adk::extagent::toolpack::bash::parser
