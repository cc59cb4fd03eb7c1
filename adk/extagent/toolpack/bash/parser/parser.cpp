#include "adk/extagent/toolpack/bash/parser/parser.h"

#include <algorithm>
#include <exception>
#include <initializer_list>

#include "base/fmt.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::bash::parser {

namespace {

namespace logs = rer_over::pkg::logs;
using NodePtr = std::unique_ptr<Node>;

bool isBlankChar(char c) { return c == ' ' || c == '\t'; }
bool isMetaChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}
bool isNameStartChar(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStartChar(c) || (c >= '0' && c <= '9'); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// lineTable maps byte offsets to lines and columns.
class lineTable {
 public:
  explicit lineTable(std::string_view src) {
    starts_.push_back(0);
    for (size_t i = 0; i < src.size(); ++i)
      if (src[i] == '\n') starts_.push_back(int64_t(i) + 1);
  }
  Pos At(int64_t off) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), off);
    const int64_t line = int64_t(it - starts_.begin());
    return {off, line, off - starts_[size_t(line - 1)] + 1};
  }

 private:
  std::vector<int64_t> starts_;
};

NodePtr newNode(Kind k, Pos p, std::string text = {}) {
  auto n = std::make_unique<Node>();
  n->K = k;
  n->P = p;
  n->Text = std::move(text);
  return n;
}

// How a word's parts end: at a shell metacharacter, inside double quotes at the closing quote,
// inside ${...} at the closing brace, in a [[ ]] regex at a blank, or only at the end of the range
// (here-document bodies and arithmetic).
enum class wordMode { Normal, DblQuote, ParamExp, Regex, Raw };

struct pendingHeredoc {
  Node* Redirect = nullptr;
  std::string Delim;
  bool StripTabs = false;
  bool Quoted = false;
};

class parserImpl {
 public:
  // src is parsed from 0 to its end; base is src's offset in the script the lines describe.
  parserImpl(std::string_view src, int64_t base, const lineTable* lines, int depth)
      : src_(src), n_(src.size()), base_(base), lines_(lines), depth_(depth) {}

  base::Error err;
  std::string fault;

  NodePtr ParseFile() {
    auto file = newNode(Kind::File, pos(0));
    parseStmtList(file.get(), {});
    if (!bad() && i_ < n_) unexpected();
    return file;
  }

 private:
  std::string_view src_;
  size_t i_ = 0;
  size_t n_;  // the end of the range being parsed (narrowed for here-documents and arithmetic)
  int64_t base_;
  const lineTable* lines_;
  int depth_;
  std::vector<pendingHeredoc> heredocs_;

  // depthGuard bounds the recursion: past kMaxNesting the parse stops with a fault.
  struct depthGuard {
    parserImpl& p;
    bool Ok;
    explicit depthGuard(parserImpl& parser) : p(parser), Ok(++parser.depth_ <= kMaxNesting) {
      if (!Ok && p.fault.empty()) p.fault = base::Sprintf("nesting deeper than %d levels", kMaxNesting);
    }
    ~depthGuard() { --p.depth_; }
  };

  bool bad() const { return bool(err) || !fault.empty(); }
  Pos pos(size_t i) const { return lines_->At(base_ + int64_t(i)); }
  char at(size_t i) const { return i < n_ ? src_[i] : '\0'; }
  bool startsWith(std::string_view s) const { return i_ + s.size() <= n_ && src_.substr(i_, s.size()) == s; }

  void fail(size_t i, std::string_view msg) {
    if (bad()) return;
    const Pos p = pos(i);
    err = base::New(base::Sprintf("%d:%d: %s", p.Line, p.Col, msg));
  }
  void unexpected() {
    if (i_ >= n_) return fail(i_, "unexpected end of script");
    size_t j = i_ + 1;
    if (!isMetaChar(src_[i_]))
      while (j < n_ && !isMetaChar(src_[j])) ++j;
    else if (j < n_ && isMetaChar(src_[j]) && !isBlankChar(src_[j]) && src_[j] != '\n')
      ++j;
    fail(i_, base::Sprintf("unexpected token %q", std::string(src_.substr(i_, j - i_))));
  }

  // atWord: the reserved word kw stands at the cursor as a word of its own.
  bool atWord(std::string_view kw) const {
    if (!startsWith(kw)) return false;
    const size_t e = i_ + kw.size();
    return e >= n_ || isMetaChar(src_[e]);
  }
  bool atStop(std::initializer_list<std::string_view> stops) const {
    for (auto s : stops) {
      if (s == ")") {
        if (at(i_) == ')') return true;
      } else if (s == ";;") {
        if (startsWith(";;") || startsWith(";&")) return true;
      } else if (atWord(s)) {
        return true;
      }
    }
    return false;
  }
  bool atCloser() const {
    for (auto kw : {"then", "else", "elif", "fi", "do", "done", "esac", "}"})
      if (atWord(kw)) return true;
    return false;
  }

  void skipBlanks() {
    while (i_ < n_) {
      if (isBlankChar(src_[i_])) {
        ++i_;
      } else if (src_[i_] == '\\' && at(i_ + 1) == '\n') {
        i_ += 2;
      } else {
        break;
      }
    }
  }
  void skipComment() {
    if (at(i_) != '#') return;
    while (i_ < n_ && src_[i_] != '\n') ++i_;
  }
  void skipSpace(bool newlines) {
    for (;;) {
      skipBlanks();
      skipComment();
      if (newlines && at(i_) == '\n' && !bad()) {
        consumeNewline();
        continue;
      }
      return;
    }
  }
  void consumeNewline() {
    ++i_;
    if (!heredocs_.empty()) readHeredocs();
  }

  // readHeredocs reads the bodies of the here-documents opened on the line just ended.
  void readHeredocs() {
    auto pending = std::move(heredocs_);
    heredocs_.clear();
    for (auto& h : pending) {
      const size_t bodyStart = i_;
      size_t bodyEnd = n_;
      while (i_ < n_) {
        size_t e = src_.find('\n', i_);
        if (e == std::string_view::npos || e > n_) e = n_;
        std::string_view line = src_.substr(i_, e - i_);
        if (h.StripTabs)
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        if (line == h.Delim) {
          bodyEnd = i_;
          i_ = e < n_ ? e + 1 : n_;
          break;
        }
        i_ = e < n_ ? e + 1 : n_;
      }
      auto body = newNode(Kind::Word, pos(bodyStart));
      if (h.Quoted) {
        if (bodyEnd > bodyStart)
          body->Kids.push_back(newNode(Kind::Lit, pos(bodyStart), std::string(src_.substr(bodyStart, bodyEnd - bodyStart))));
      } else {
        const size_t saveI = i_, saveN = n_;
        i_ = bodyStart;
        n_ = bodyEnd;
        parseParts(body.get(), wordMode::Raw);
        i_ = saveI;
        n_ = saveN;
      }
      h.Redirect->Kids.push_back(std::move(body));
    }
  }

  // ---- statement lists

  void parseStmtList(Node* parent, std::initializer_list<std::string_view> stops) {
    depthGuard g(*this);
    if (!g.Ok) return;
    for (;;) {
      skipSpace(true);
      if (bad() || i_ >= n_ || atStop(stops)) return;
      auto st = parseAndOr();
      if (bad()) return;
      if (!st) return unexpected();
      Node* stp = st.get();
      parent->Kids.push_back(std::move(st));
      skipSpace(false);
      if (i_ >= n_) return;
      const char c = src_[i_];
      if (c == '&') {
        stp->Background = true;
        ++i_;
      } else if (c == ';') {
        if (at(i_ + 1) == ';' || at(i_ + 1) == '&') {
          if (atStop(stops)) return;
          return unexpected();
        }
        ++i_;
      } else if (c == '\n') {
        consumeNewline();
      } else if (atStop(stops)) {
        return;
      } else {
        return unexpected();
      }
    }
  }

  // binary joins right to the chain left: a chain of one operator class is one BinaryCmd whose kids
  // are its statements and whose Text lists its operators, so that a long "a && b && ..." stays flat.
  NodePtr binary(std::string op, NodePtr left, NodePtr right, bool sameChain) {
    if (sameChain && left->Cmd && left->Cmd->K == Kind::BinaryCmd && !left->Negated) {
      Node* bin = left->Kids.front().get();
      bin->Text += " " + op;
      bin->Kids.push_back(std::move(right));
      return left;
    }
    const Pos p = left->P;
    auto bin = newNode(Kind::BinaryCmd, p, std::move(op));
    bin->Kids.push_back(std::move(left));
    bin->Kids.push_back(std::move(right));
    auto st = newNode(Kind::Stmt, p);
    st->Cmd = bin.get();
    st->Kids.push_back(std::move(bin));
    return st;
  }

  NodePtr parseAndOr() {
    auto left = parsePipeline();
    bool chained = false;
    while (left && !bad()) {
      skipBlanks();
      if (!startsWith("&&") && !startsWith("||")) break;
      std::string op(src_.substr(i_, 2));
      i_ += 2;
      skipSpace(true);
      auto right = parsePipeline();
      if (bad()) return nullptr;
      if (!right) {
        fail(i_, base::Sprintf("%s must be followed by a statement", op));
        return nullptr;
      }
      left = binary(std::move(op), std::move(left), std::move(right), chained);
      chained = true;
    }
    return left;
  }

  NodePtr parsePipeline() {
    depthGuard g(*this);
    if (!g.Ok) return nullptr;
    skipBlanks();
    if (atWord("time")) {
      const Pos p = pos(i_);
      i_ += 4;
      skipBlanks();
      if (atWord("-p")) i_ += 2;
      auto clause = newNode(Kind::TimeClause, p);
      if (auto inner = parsePipeline()) clause->Kids.push_back(std::move(inner));
      if (bad()) return nullptr;
      auto st = newNode(Kind::Stmt, p);
      st->Cmd = clause.get();
      st->Kids.push_back(std::move(clause));
      return st;
    }
    bool negated = false;
    if (at(i_) == '!' && (i_ + 1 >= n_ || isBlankChar(src_[i_ + 1]) || src_[i_ + 1] == '\n')) {
      negated = true;
      ++i_;
      skipBlanks();
    }
    auto left = parseCommand();
    if (bad()) return nullptr;
    if (!left) {
      if (negated) fail(i_, "! must be followed by a statement");
      return nullptr;
    }
    bool chained = false;
    for (;;) {
      skipBlanks();
      if (at(i_) != '|' || at(i_ + 1) == '|') break;
      std::string op = at(i_ + 1) == '&' ? "|&" : "|";
      i_ += op.size();
      skipSpace(true);
      auto right = parseCommand();
      if (bad()) return nullptr;
      if (!right) {
        fail(i_, base::Sprintf("%s must be followed by a statement", op));
        return nullptr;
      }
      left = binary(std::move(op), std::move(left), std::move(right), chained);
      chained = true;
    }
    left->Negated = negated;
    return left;
  }

  // ---- commands

  NodePtr parseCommand() {
    depthGuard g(*this);
    if (!g.Ok) return nullptr;
    skipBlanks();
    if (i_ >= n_) return nullptr;
    auto st = newNode(Kind::Stmt, pos(i_));
    NodePtr cmd;
    const char c = src_[i_];
    if (c == '(') {
      cmd = at(i_ + 1) == '(' ? parseArithmCmd() : parseSubshell();
    } else if (atWord("{")) {
      cmd = parseBlock();
    } else if (atWord("if")) {
      cmd = parseIf();
    } else if (atWord("while") || atWord("until")) {
      cmd = parseWhile();
    } else if (atWord("for") || atWord("select")) {
      cmd = parseFor();
    } else if (atWord("case")) {
      cmd = parseCase();
    } else if (atWord("function")) {
      cmd = parseFunction();
    } else if (atWord("[[")) {
      cmd = parseTest();
    } else if (atWord("coproc")) {
      cmd = parseCoproc();
    } else if (atCloser()) {
      return nullptr;
    } else {
      return parseSimple(std::move(st));
    }
    if (bad()) return nullptr;
    std::vector<NodePtr> redirs;
    for (;;) {
      skipBlanks();
      if (!tryRedirect(redirs)) break;
    }
    if (bad()) return nullptr;
    st->Cmd = cmd.get();
    st->Kids.push_back(std::move(cmd));
    for (auto& r : redirs) {
      st->Redirs.push_back(r.get());
      st->Kids.push_back(std::move(r));
    }
    return st;
  }

  // assignmentAt: the length of "name=" / "name+=" / "name[...]=" at the cursor, or 0.
  size_t assignmentAt() const {
    size_t j = i_;
    if (!isNameStartChar(at(j))) return 0;
    while (isNameChar(at(j))) ++j;
    if (at(j) == '[') {
      int depth = 0;
      for (; j < n_; ++j) {
        if (src_[j] == '[') ++depth;
        if (src_[j] == ']' && --depth == 0) break;
        if (src_[j] == '\n') return 0;
      }
      if (j >= n_) return 0;
      ++j;
    }
    if (at(j) == '+') ++j;
    if (at(j) != '=') return 0;
    return j + 1 - i_;
  }

  NodePtr parseAssign(size_t len) {
    const size_t nameEnd = i_ + len - (at(i_ + len - 2) == '+' ? 2 : 1);
    auto as = newNode(Kind::Assign, pos(i_), std::string(src_.substr(i_, nameEnd - i_)));
    i_ += len;
    if (at(i_) == '(') {
      const size_t open = i_;
      ++i_;
      for (;;) {
        skipSpace(true);
        if (bad()) return nullptr;
        if (i_ >= n_) {
          fail(open, "reached EOF without matching ( with )");
          return nullptr;
        }
        if (src_[i_] == ')') {
          ++i_;
          break;
        }
        auto w = parseWord(wordMode::Normal);
        if (bad()) return nullptr;
        if (!w) {
          unexpected();
          return nullptr;
        }
        as->Kids.push_back(std::move(w));
      }
      return as;
    }
    if (i_ < n_ && !isMetaChar(src_[i_])) {
      auto w = parseWord(wordMode::Normal);
      if (bad()) return nullptr;
      if (w) as->Kids.push_back(std::move(w));
    }
    return as;
  }

  static bool isPlainWord(const Node* w, std::string_view text) {
    return w && w->Kids.size() == 1 && w->Kids[0]->K == Kind::Lit && w->Kids[0]->Text == text;
  }

  NodePtr parseSimple(NodePtr st) {
    auto call = newNode(Kind::CallExpr, st->P);
    std::vector<NodePtr> assigns, words, redirs;
    NodePtr clause;  // a declaration clause or let, which takes the words after its keyword
    for (;;) {
      skipBlanks();
      if (bad()) return nullptr;
      if (i_ >= n_) break;
      const char c = src_[i_];
      if (c == '\n' || c == ';' || c == '|' || c == ')' || (c == '&' && at(i_ + 1) != '>')) break;
      if (c == '#') {
        skipComment();
        break;
      }
      if (tryRedirect(redirs)) continue;
      if (bad()) return nullptr;
      if (c == '(') {
        // A redirection before the name is no function declaration (and its here-document
        // would be read into a node this path drops).
        if (!clause && assigns.empty() && redirs.empty() && words.size() == 1 && words[0]->Kids.size() == 1 &&
            words[0]->Kids[0]->K == Kind::Lit) {
          return parseFuncBody(std::move(st), words[0]->Kids[0]->Text, words[0]->P);
        }
        fail(i_, "a command can only contain words and redirects; encountered (");
        return nullptr;
      }
      if (const size_t len = assignmentAt(); len > 0 && (words.empty() || (clause && clause->K == Kind::DeclClause))) {
        auto as = parseAssign(len);
        if (!as) return nullptr;
        if (clause) {
          clause->Kids.push_back(std::move(as));
        } else {
          assigns.push_back(std::move(as));
        }
        continue;
      }
      auto w = parseWord(wordMode::Normal);
      if (bad()) return nullptr;
      if (!w) {
        unexpected();
        return nullptr;
      }
      if (clause) {
        clause->Kids.push_back(std::move(w));
        continue;
      }
      if (words.empty() && assigns.empty()) {
        for (auto kw : {"export", "local", "declare", "readonly", "typeset", "nameref"}) {
          if (isPlainWord(w.get(), kw)) clause = newNode(Kind::DeclClause, w->P, kw);
        }
        if (isPlainWord(w.get(), "let")) clause = newNode(Kind::LetClause, w->P, "let");
        if (clause) continue;
      }
      words.push_back(std::move(w));
    }
    if (clause) {
      st->Cmd = clause.get();
      st->Kids.push_back(std::move(clause));
    } else if (!assigns.empty() || !words.empty()) {
      call->P = !assigns.empty() ? assigns.front()->P : words.front()->P;
      for (auto& a : assigns) {
        call->Assigns.push_back(a.get());
        call->Kids.push_back(std::move(a));
      }
      for (auto& w : words) {
        call->Args.push_back(w.get());
        call->Kids.push_back(std::move(w));
      }
      st->Cmd = call.get();
      st->Kids.push_back(std::move(call));
    } else if (redirs.empty()) {
      return nullptr;
    }
    for (auto& r : redirs) {
      st->Redirs.push_back(r.get());
      st->Kids.push_back(std::move(r));
    }
    return st;
  }

  // parseFuncBody reads "()" and the body of a function named name, the cursor on the "(".
  NodePtr parseFuncBody(NodePtr st, std::string name, Pos namePos) {
    ++i_;
    skipBlanks();
    if (at(i_) != ')') {
      fail(i_, "a command can only contain words and redirects; encountered (");
      return nullptr;
    }
    ++i_;
    skipSpace(true);
    auto body = parseCommand();
    if (bad()) return nullptr;
    if (!body) {
      fail(i_, base::Sprintf("\"%s()\" must be followed by a statement", name));
      return nullptr;
    }
    auto fn = newNode(Kind::FuncDecl, namePos, std::move(name));
    fn->Kids.push_back(std::move(body));
    st->Cmd = fn.get();
    st->Kids.push_back(std::move(fn));
    return st;
  }

  bool tryRedirect(std::vector<NodePtr>& out) {
    size_t j = i_;
    bool fd = false;
    if (isDigitChar(at(j))) {
      while (isDigitChar(at(j))) ++j;
      if (at(j) != '<' && at(j) != '>') return false;
      fd = true;
    } else if (at(j) == '{' && isNameStartChar(at(j + 1))) {
      ++j;
      while (isNameChar(at(j))) ++j;
      if (at(j) != '}' || (at(j + 1) != '<' && at(j + 1) != '>')) return false;
      ++j;
      fd = true;
    }
    static constexpr std::string_view ops[] = {"&>>", "&>", "<<<", "<<-", "<<", "<&", "<>", "<",
                                               ">>",  ">&", ">|",  ">"};
    std::string_view op;
    for (auto o : ops) {
      if (j + o.size() <= n_ && src_.substr(j, o.size()) == o) {
        op = o;
        break;
      }
    }
    if (op.empty()) return false;
    if (op[0] == '&' && fd) return false;
    if ((op == "<" || op == ">") && !fd && at(j + 1) == '(') return false;  // a process substitution
    const size_t start = i_;
    i_ = j + op.size();
    skipBlanks();
    if (i_ >= n_ || (isMetaChar(src_[i_]) && !((src_[i_] == '<' || src_[i_] == '>') && at(i_ + 1) == '('))) {
      fail(start, base::Sprintf("%s must be followed by a word", std::string(op)));
      return false;
    }
    auto r = newNode(Kind::Redirect, pos(start), std::string(op));
    auto w = parseWord(wordMode::Normal);
    if (bad()) return false;
    if (!w) {
      fail(start, base::Sprintf("%s must be followed by a word", std::string(op)));
      return false;
    }
    if (op == "<<" || op == "<<-") {
      pendingHeredoc h{.Redirect = r.get(), .StripTabs = op == "<<-"};
      for (const auto& part : w->Kids) {
        if (part->K == Kind::Lit) {
          for (size_t k = 0; k < part->Text.size(); ++k) {
            if (part->Text[k] == '\\' && k + 1 < part->Text.size()) {
              h.Quoted = true;
              ++k;
            }
            h.Delim += part->Text[k];
          }
        } else if (part->K == Kind::SglQuoted) {
          h.Quoted = true;
          h.Delim += part->Text;
        } else if (part->K == Kind::DblQuoted) {
          h.Quoted = true;
          for (const auto& sub : part->Kids)
            if (sub->K == Kind::Lit) h.Delim += sub->Text;
        }
      }
      heredocs_.push_back(std::move(h));
    }
    r->Target = w.get();
    r->Kids.push_back(std::move(w));
    out.push_back(std::move(r));
    return true;
  }

  NodePtr parseSubshell() {
    const size_t open = i_;
    auto n = newNode(Kind::Subshell, pos(i_));
    ++i_;
    parseStmtList(n.get(), {")"});
    if (bad()) return nullptr;
    if (at(i_) != ')') {
      fail(open, "reached EOF without matching ( with )");
      return nullptr;
    }
    ++i_;
    return n;
  }

  NodePtr parseBlock() {
    const size_t open = i_;
    auto n = newNode(Kind::Block, pos(i_));
    ++i_;
    parseStmtList(n.get(), {"}"});
    if (bad()) return nullptr;
    if (!atWord("}")) {
      fail(open, "reached EOF without matching { with }");
      return nullptr;
    }
    ++i_;
    return n;
  }

  bool expectWord(std::string_view kw, size_t start, std::string_view msg) {
    if (bad()) return false;
    if (!atWord(kw)) {
      fail(start, msg);
      return false;
    }
    i_ += kw.size();
    return true;
  }

  NodePtr parseIf() {
    const size_t start = i_;
    auto n = newNode(Kind::IfClause, pos(i_));
    i_ += 2;
    parseStmtList(n.get(), {"then"});
    if (!expectWord("then", start, "\"if <cond>\" must be followed by \"then\"")) return nullptr;
    parseStmtList(n.get(), {"elif", "else", "fi"});
    while (!bad() && atWord("elif")) {
      const size_t e = i_;
      i_ += 4;
      parseStmtList(n.get(), {"then"});
      if (!expectWord("then", e, "\"elif <cond>\" must be followed by \"then\"")) return nullptr;
      parseStmtList(n.get(), {"elif", "else", "fi"});
    }
    if (!bad() && atWord("else")) {
      i_ += 4;
      parseStmtList(n.get(), {"fi"});
    }
    if (!expectWord("fi", start, "if statement must end with a \"fi\"")) return nullptr;
    return n;
  }

  NodePtr parseWhile() {
    const size_t start = i_;
    const bool until = atWord("until");
    auto n = newNode(Kind::WhileClause, pos(i_), until ? "until" : "while");
    i_ += 5;
    parseStmtList(n.get(), {"do"});
    if (!expectWord("do", start, base::Sprintf("\"%s <cond>\" must be followed by \"do\"", n->Text))) return nullptr;
    parseStmtList(n.get(), {"done"});
    if (!expectWord("done", start, base::Sprintf("%s statement must end with \"done\"", n->Text))) return nullptr;
    return n;
  }

  // arithmEnd finds the "))" that closes an arithmetic opened just before from, or npos.
  size_t arithmEnd(size_t from) const {
    int depth = 0;
    for (size_t j = from; j < n_; ++j) {
      if (src_[j] == '(') {
        ++depth;
      } else if (src_[j] == ')') {
        if (depth == 0) return at(j + 1) == ')' ? j : std::string_view::npos;
        --depth;
      }
    }
    return std::string_view::npos;
  }

  // arithmWord parses [from, end) as the parts of one arithmetic word.
  NodePtr arithmWord(size_t from, size_t end) {
    auto w = newNode(Kind::Word, pos(from));
    const size_t saveN = n_;
    i_ = from;
    n_ = end;
    parseParts(w.get(), wordMode::Raw);
    n_ = saveN;
    return w;
  }

  NodePtr parseFor() {
    const size_t start = i_;
    const bool select = atWord("select");
    auto n = newNode(Kind::ForClause, pos(i_), select ? "select" : "for");
    i_ += n->Text.size();
    skipBlanks();
    if (!select && startsWith("((")) {
      const size_t end = arithmEnd(i_ + 2);
      if (end == std::string_view::npos) {
        fail(i_, "reached EOF without matching (( with ))");
        return nullptr;
      }
      n->Kids.push_back(arithmWord(i_ + 2, end));
      if (bad()) return nullptr;
      i_ = end + 2;
      skipBlanks();
      if (at(i_) == ';') ++i_;
    } else {
      const size_t nameStart = i_;
      while (isNameChar(at(i_))) ++i_;
      if (i_ == nameStart || (i_ < n_ && !isMetaChar(src_[i_]))) {
        fail(start, base::Sprintf("\"%s\" must be followed by a literal", n->Text));
        return nullptr;
      }
      skipSpace(true);
      if (atWord("in")) {
        i_ += 2;
        for (;;) {
          skipBlanks();
          skipComment();
          if (bad() || i_ >= n_ || src_[i_] == ';' || src_[i_] == '\n') break;
          auto w = parseWord(wordMode::Normal);
          if (bad()) return nullptr;
          if (!w) {
            unexpected();
            return nullptr;
          }
          n->Kids.push_back(std::move(w));
        }
        if (at(i_) == ';') ++i_;
      } else if (at(i_) == ';') {
        ++i_;
      }
    }
    skipSpace(true);
    if (!expectWord("do", start, base::Sprintf("\"%s foo [in words]\" must be followed by \"do\"", n->Text)))
      return nullptr;
    parseStmtList(n.get(), {"done"});
    if (!expectWord("done", start, base::Sprintf("%s statement must end with \"done\"", n->Text))) return nullptr;
    return n;
  }

  NodePtr parseCase() {
    const size_t start = i_;
    auto n = newNode(Kind::CaseClause, pos(i_));
    i_ += 4;
    skipBlanks();
    auto subject = i_ < n_ && !isMetaChar(src_[i_]) ? parseWord(wordMode::Normal) : nullptr;
    if (bad()) return nullptr;
    if (!subject) {
      fail(start, "\"case\" must be followed by a word");
      return nullptr;
    }
    n->Kids.push_back(std::move(subject));
    skipSpace(true);
    if (!expectWord("in", start, "\"case x\" must be followed by \"in\"")) return nullptr;
    for (;;) {
      skipSpace(true);
      if (bad()) return nullptr;
      if (atWord("esac")) break;
      if (i_ >= n_) {
        fail(start, "case statement must end with \"esac\"");
        return nullptr;
      }
      auto item = newNode(Kind::CaseItem, pos(i_));
      if (at(i_) == '(') ++i_;
      for (;;) {
        skipBlanks();
        auto pat = i_ < n_ && !isMetaChar(src_[i_]) ? parseWord(wordMode::Normal) : nullptr;
        if (bad()) return nullptr;
        if (!pat) {
          fail(i_, "case patterns must consist of words");
          return nullptr;
        }
        item->Kids.push_back(std::move(pat));
        skipBlanks();
        if (at(i_) != '|') break;
        ++i_;
      }
      if (at(i_) != ')') {
        fail(i_, "case patterns must be followed by )");
        return nullptr;
      }
      ++i_;
      parseStmtList(item.get(), {";;", "esac"});
      if (bad()) return nullptr;
      if (startsWith(";;&")) {
        i_ += 3;
      } else if (startsWith(";;") || startsWith(";&")) {
        i_ += 2;
      }
      n->Kids.push_back(std::move(item));
    }
    i_ += 4;
    return n;
  }

  NodePtr parseFunction() {
    const size_t start = i_;
    i_ += 8;
    skipBlanks();
    const size_t nameStart = i_;
    while (i_ < n_ && !isMetaChar(src_[i_])) ++i_;
    if (i_ == nameStart) {
      fail(start, "\"function\" must be followed by a name");
      return nullptr;
    }
    std::string name(src_.substr(nameStart, i_ - nameStart));
    skipBlanks();
    if (at(i_) == '(') {
      ++i_;
      skipBlanks();
      if (at(i_) != ')') {
        fail(i_, "\"function foo(\" must be followed by \")\"");
        return nullptr;
      }
      ++i_;
    }
    skipSpace(true);
    auto body = parseCommand();
    if (bad()) return nullptr;
    if (!body) {
      fail(start, base::Sprintf("\"%s()\" must be followed by a statement", name));
      return nullptr;
    }
    auto fn = newNode(Kind::FuncDecl, pos(nameStart), std::move(name));
    fn->Kids.push_back(std::move(body));
    return fn;
  }

  NodePtr parseTest() {
    const size_t start = i_;
    auto n = newNode(Kind::TestClause, pos(i_));
    i_ += 2;
    for (;;) {
      skipSpace(true);
      if (bad()) return nullptr;
      if (i_ >= n_) {
        fail(start, "reached EOF without matching [[ with ]]");
        return nullptr;
      }
      if (atWord("]]")) {
        i_ += 2;
        return n;
      }
      if (startsWith("&&") || startsWith("||")) {
        i_ += 2;
        continue;
      }
      if (startsWith("=~")) {
        i_ += 2;
        skipBlanks();
        if (auto re = parseWord(wordMode::Regex)) n->Kids.push_back(std::move(re));
        if (bad()) return nullptr;
        continue;
      }
      const char c = src_[i_];
      if (c == '!' || c == '(' || c == ')' || c == '<' || c == '>') {
        ++i_;
        continue;
      }
      auto w = parseWord(wordMode::Normal);
      if (bad()) return nullptr;
      if (!w) {
        unexpected();
        return nullptr;
      }
      n->Kids.push_back(std::move(w));
    }
  }

  NodePtr parseArithmCmd() {
    const size_t end = arithmEnd(i_ + 2);
    if (end == std::string_view::npos) return parseSubshell();  // "((a) )" is a nested subshell
    auto n = newNode(Kind::ArithmCmd, pos(i_));
    n->Kids.push_back(arithmWord(i_ + 2, end));
    if (bad()) return nullptr;
    i_ = end + 2;
    return n;
  }

  NodePtr parseCoproc() {
    auto n = newNode(Kind::CoprocClause, pos(i_));
    i_ += 6;
    skipBlanks();
    // "coproc NAME { ...; }": a name before a compound command names the coprocess.
    size_t j = i_;
    while (isNameChar(at(j))) ++j;
    if (j > i_ && j < n_ && isBlankChar(src_[j])) {
      size_t k = j;
      while (isBlankChar(at(k))) ++k;
      if (at(k) == '{' || at(k) == '(') {
        n->Text = std::string(src_.substr(i_, j - i_));
        i_ = k;
      }
    }
    auto body = parseCommand();
    if (bad()) return nullptr;
    if (!body) {
      fail(i_, "coproc must be followed by a statement");
      return nullptr;
    }
    n->Kids.push_back(std::move(body));
    return n;
  }

  // ---- words

  NodePtr parseWord(wordMode mode) {
    auto w = newNode(Kind::Word, pos(i_));
    parseParts(w.get(), mode);
    if (bad() || w->Kids.empty()) return nullptr;
    return w;
  }

  // parseParts appends the parts of a word to w until the word ends for mode.
  void parseParts(Node* w, wordMode mode) {
    depthGuard g(*this);
    if (!g.Ok) return;
    std::string lit;
    size_t litStart = i_;
    auto flush = [&] {
      if (!lit.empty()) w->Kids.push_back(newNode(Kind::Lit, pos(litStart), std::move(lit)));
      lit.clear();
    };
    auto add = [&](NodePtr part) {
      flush();
      if (part) w->Kids.push_back(std::move(part));
    };
    int regexDepth = 0;
    while (i_ < n_ && !bad()) {
      const char c = src_[i_];
      if (lit.empty()) litStart = i_;
      if (mode == wordMode::Normal && isMetaChar(c)) {
        if ((c == '<' || c == '>') && at(i_ + 1) == '(') {
          add(parseProcSubst());
          continue;
        }
        break;
      }
      if (mode == wordMode::Regex) {
        if (c == ' ' || c == '\t' || c == '\n') break;
        if (c == '(') ++regexDepth;
        if (c == ')' && regexDepth-- == 0) break;
      }
      if (mode == wordMode::DblQuote && c == '"') break;
      if (mode == wordMode::ParamExp && c == '}') break;
      const bool quotes = mode == wordMode::Normal || mode == wordMode::ParamExp || mode == wordMode::Regex;
      if (c == '\\') {
        if (at(i_ + 1) == '\n') {
          i_ += 2;
        } else if (i_ + 1 < n_) {
          lit.append(src_.substr(i_, 2));
          i_ += 2;
        } else {
          lit += c;
          ++i_;
        }
      } else if (c == '\'' && quotes) {
        add(parseSingleQuoted(i_ + 1, i_));
      } else if (c == '"' && quotes) {
        add(parseDoubleQuoted(i_));
      } else if (c == '`') {
        add(parseBackquote());
      } else if (c == '$') {
        if (auto part = parseDollar(mode)) {
          add(std::move(part));
        } else if (!bad()) {
          lit += c;
          ++i_;
        }
      } else if (mode == wordMode::Normal && at(i_ + 1) == '(' &&
                 (c == '?' || c == '*' || c == '+' || c == '@' || c == '!')) {
        add(parseExtGlob());
      } else {
        lit += c;
        ++i_;
      }
    }
    flush();
  }

  NodePtr parseSingleQuoted(size_t from, size_t quote) {
    size_t j = from;
    const bool dollar = src_[quote] == '$';
    while (j < n_ && src_[j] != '\'') {
      if (dollar && src_[j] == '\\') ++j;
      ++j;
    }
    if (j >= n_) {
      fail(quote, "reached EOF without closing quote '");
      return nullptr;
    }
    auto n = newNode(Kind::SglQuoted, pos(quote), std::string(src_.substr(from, j - from)));
    i_ = j + 1;
    return n;
  }

  NodePtr parseDoubleQuoted(size_t quote) {
    auto n = newNode(Kind::DblQuoted, pos(quote));
    i_ = quote + 1;
    parseParts(n.get(), wordMode::DblQuote);
    if (bad()) return nullptr;
    if (at(i_) != '"') {
      fail(quote, "reached EOF without closing quote \"");
      return nullptr;
    }
    ++i_;
    return n;
  }

  NodePtr parseProcSubst() {
    const size_t open = i_;
    auto n = newNode(Kind::ProcSubst, pos(i_), std::string(src_.substr(i_, 2)));
    i_ += 2;
    parseStmtList(n.get(), {")"});
    if (bad()) return nullptr;
    if (at(i_) != ')') {
      fail(open, "reached EOF without matching ( with )");
      return nullptr;
    }
    ++i_;
    return n;
  }

  NodePtr parseExtGlob() {
    const size_t open = i_;
    int depth = 0;
    size_t j = i_ + 1;
    for (; j < n_; ++j) {
      if (src_[j] == '\\') {
        ++j;
      } else if (src_[j] == '(') {
        ++depth;
      } else if (src_[j] == ')' && --depth == 0) {
        break;
      }
    }
    if (j >= n_) {
      fail(open, "reached EOF without matching ( with )");
      return nullptr;
    }
    auto n = newNode(Kind::ExtGlob, pos(open), std::string(src_.substr(open, j + 1 - open)));
    i_ = j + 1;
    return n;
  }

  NodePtr parseBackquote() {
    const size_t open = i_;
    std::string inner;
    bool escaped = false;
    size_t j = i_ + 1;
    for (; j < n_ && src_[j] != '`'; ++j) {
      if (src_[j] == '\\' && j + 1 < n_ && (src_[j + 1] == '`' || src_[j + 1] == '\\' || src_[j + 1] == '$')) {
        escaped = true;
        ++j;
      }
      inner += src_[j];
    }
    if (j >= n_) {
      fail(open, "reached EOF without closing quote `");
      return nullptr;
    }
    auto n = newNode(Kind::CmdSubst, pos(open), "`");
    if (!escaped) {
      const size_t saveN = n_;
      i_ = open + 1;
      n_ = j;
      parseStmtList(n.get(), {});
      if (!bad() && i_ < n_) unexpected();
      n_ = saveN;
    } else {
      // The escapes change the text, so the inner script is parsed on its own; its positions are
      // counted from the opening quote.
      parserImpl sub(inner, base_ + int64_t(open) + 1, lines_, depth_);
      sub.parseStmtList(n.get(), {});
      if (!sub.bad() && sub.i_ < sub.n_) sub.unexpected();
      if (!sub.fault.empty() && fault.empty()) fault = sub.fault;
      if (sub.err && !err) err = sub.err;
    }
    if (bad()) return nullptr;
    i_ = j + 1;
    return n;
  }

  // parseDollar reads an expansion at a "$"; null (and no error) when the "$" is a literal.
  NodePtr parseDollar(wordMode mode) {
    const size_t start = i_;
    const char c = at(i_ + 1);
    const bool quotes = mode == wordMode::Normal || mode == wordMode::ParamExp || mode == wordMode::Regex;
    if (c == '\'' && quotes) return parseSingleQuoted(i_ + 2, i_);
    if (c == '"' && quotes) {
      ++i_;
      return parseDoubleQuoted(i_);
    }
    if (c == '(') {
      if (at(i_ + 2) == '(') {
        const size_t end = arithmEnd(i_ + 3);
        if (end != std::string_view::npos) {
          auto n = newNode(Kind::ArithmExp, pos(start));
          n->Kids.push_back(arithmWord(i_ + 3, end));
          if (bad()) return nullptr;
          i_ = end + 2;
          return n;
        }
      }
      auto n = newNode(Kind::CmdSubst, pos(start), "$(");
      i_ += 2;
      parseStmtList(n.get(), {")"});
      if (bad()) return nullptr;
      if (at(i_) != ')') {
        fail(start, "reached EOF without matching ( with )");
        return nullptr;
      }
      ++i_;
      return n;
    }
    if (c == '{') {
      auto n = newNode(Kind::ParamExp, pos(start));
      i_ += 2;
      parseParts(n.get(), wordMode::ParamExp);
      if (bad()) return nullptr;
      if (at(i_) != '}') {
        fail(start, "reached EOF without matching ${ with }");
        return nullptr;
      }
      ++i_;
      return n;
    }
    if (c == '[') {
      const size_t end = src_.find(']', i_ + 2);
      if (end == std::string_view::npos || end >= n_) {
        fail(start, "reached EOF without matching $[ with ]");
        return nullptr;
      }
      auto n = newNode(Kind::ArithmExp, pos(start));
      n->Kids.push_back(arithmWord(i_ + 2, end));
      if (bad()) return nullptr;
      i_ = end + 1;
      return n;
    }
    if (isNameStartChar(c)) {
      size_t j = i_ + 1;
      while (isNameChar(at(j))) ++j;
      auto n = newNode(Kind::ParamExp, pos(start), std::string(src_.substr(i_ + 1, j - i_ - 1)));
      i_ = j;
      return n;
    }
    if (isDigitChar(c) || c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!') {
      auto n = newNode(Kind::ParamExp, pos(start), std::string(1, c));
      i_ += 2;
      return n;
    }
    return nullptr;
  }
};

}  // namespace

base::Result<std::unique_ptr<Node>> Parse(std::string_view script) {
  std::string fault;
  try {
    const lineTable lines(script);
    parserImpl p(script, 0, &lines, 0);
    auto file = p.ParseFile();
    if (!p.fault.empty()) {
      fault = p.fault;
    } else if (p.err) {
      return std::unexpected(p.err);
    } else {
      return file;
    }
  } catch (const std::exception& e) {
    fault = e.what();
  }
  logs::Warnf("parser: recovered shell parse panic: %v, script=%q", fault, std::string(script));
  return std::unexpected(base::New(base::Sprintf("bash command 解析失败: %v", fault)));
}

void Walk(const Node* n, const std::function<bool(const Node*)>& visit) {
  if (!visit(n)) return;
  if (n)
    for (const auto& k : n->Kids) Walk(k.get(), visit);
  visit(nullptr);
}

std::string WordString(const Node* word) {
  std::string out;
  if (!word) return out;
  for (const auto& part : word->Kids) {
    switch (part->K) {
      case Kind::Lit:
      case Kind::SglQuoted:
        out += part->Text;
        break;
      case Kind::DblQuoted:
        for (const auto& sub : part->Kids)
          if (sub->K == Kind::Lit) out += sub->Text;
        break;
      default:
        break;
    }
  }
  return out;
}

namespace {

bool hasExpansion(const Node* word) {
  for (const auto& part : word->Kids) {
    if (part->K == Kind::Lit || part->K == Kind::SglQuoted) continue;
    if (part->K == Kind::DblQuoted) {
      for (const auto& sub : part->Kids)
        if (sub->K != Kind::Lit) return true;
      continue;
    }
    return true;
  }
  return false;
}

AtomicCommand buildCommand(const Node* stmt) {
  const Node* call = stmt->Cmd;
  AtomicCommand c;
  c.Name = WordString(call->Args[0]);
  c.NameExpanded = hasExpansion(call->Args[0]);
  for (size_t i = 1; i < call->Args.size(); ++i) {
    c.Args.push_back(WordString(call->Args[i]));
    c.ArgExpanded.push_back(hasExpansion(call->Args[i]));
  }
  c.Position = call->P;
  for (const Node* r : stmt->Redirs)
    if (r->Target) c.Redirects.push_back(WordString(r->Target));
  c.StmtOpts.Background = stmt->Background;
  return c;
}

bool isCommandStmt(const Node* n) {
  return n->K == Kind::Stmt && n->Cmd && n->Cmd->K == Kind::CallExpr && !n->Cmd->Args.empty();
}

// commandExtractor gathers the simple commands of one tree; with nested set it also walks into
// the words of the commands it took and into assignment values, and lists what it finds there
// apart.
class commandExtractor {
 public:
  std::vector<AtomicCommand> commands;
  std::vector<AtomicCommand> nested;
  bool withNested = false;

  void extract(const Node* root) {
    Walk(root, [this](const Node* n) { return visit(n); });
  }

 private:
  int inside_ = 0;  // how many taken commands or assignment values the walk is in

  bool visit(const Node* n) {
    if (!n) return true;
    if (isCommandStmt(n)) {
      (inside_ > 0 ? nested : commands).push_back(buildCommand(n));
      if (!withNested) return false;
      ++inside_;
      for (const auto& k : n->Kids) Walk(k.get(), [this](const Node* m) { return visit(m); });
      --inside_;
      return false;
    }
    if (n->K == Kind::CallExpr) {
      if (!withNested) return false;
      ++inside_;
      for (const auto& k : n->Kids) Walk(k.get(), [this](const Node* m) { return visit(m); });
      --inside_;
      return false;
    }
    return true;
  }
};

}  // namespace

base::Result<std::vector<AtomicCommand>> Extract(std::string_view script) {
  auto tree = Parse(script);
  if (!tree) return std::unexpected(tree.error());
  commandExtractor ex;
  ex.extract(tree->get());
  return std::move(ex.commands);
}

base::Result<Extraction> ExtractAll(std::string_view script) {
  auto tree = Parse(script);
  if (!tree) return std::unexpected(tree.error());
  commandExtractor ex;
  ex.withNested = true;
  ex.extract(tree->get());
  return Extraction{std::move(ex.commands), std::move(ex.nested)};
}

}  // namespace adk::extagent::toolpack::bash::parser
