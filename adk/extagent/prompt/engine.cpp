#include "adk/extagent/prompt/engine.h"

#include <algorithm>
#include <forward_list>
#include <span>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::prompt {

// ---- Value

bool Value::Truth() const {
  switch (kind()) {
    case Kind::Nil:
      return false;
    case Kind::Bool:
      return *Bool();
    case Kind::Int:
      return *Int() != 0;
    case Kind::String:
      return !String()->empty();
    case Kind::List:
      return !AsList()->empty();
    case Kind::Map:
      return !AsMap()->empty();
  }
  return false;
}

const Value& Value::Field(std::string_view key) const {
  static const Value nil;
  const Map* m = AsMap();
  if (m == nullptr) return nil;
  auto it = m->find(key);
  return it == m->end() ? nil : it->second;
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::Nil:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::String:
      return "string";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
  }
  return "?";
}

// PrintValue writes a value the way the templates print it; nil prints as nil_text.
void PrintValue(const Value& v, std::string& out, std::string_view nil_text) {
  switch (v.kind()) {
    case Value::Kind::Nil:
      out += nil_text;
      return;
    case Value::Kind::Bool:
      out += *v.Bool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += base::FormatInt(*v.Int());
      return;
    case Value::Kind::String:
      out += *v.String();
      return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.AsList()) {
        if (!first) out += ' ';
        first = false;
        PrintValue(e, out, nil_text);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : *v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        PrintValue(e, out, nil_text);
      }
      out += ']';
      return;
    }
  }
}

namespace internal {

// ---- syntax

namespace {

enum class tokKind { Ident, Field, Dot, Var, String, Number, LParen, RParen, Pipe, Declare, Assign, Comma };

struct token {
  tokKind kind;
  // Identifier, field or variable name (without "." or "$"), string value or number: a view into
  // the set's texts.
  std::string_view text;
  bool spaceBefore = false;
  int64_t num = 0;
};

// item is a piece of a file: text, or the tokens of one action (a range of the file's tokens).
struct item {
  bool isAction = false;
  std::string_view text;
  size_t first = 0, last = 0;
  std::span<const token> toks;
  int line = 1;
};

// exprKind: what an operand is.
enum class exprKind { Func, Dot, Var, Literal, Pipe };

struct pipeline;

struct expr {
  exprKind kind = exprKind::Literal;
  std::string_view name;  // function or variable ("" for "$")
  Value literal;
  std::shared_ptr<pipeline> sub;         // a parenthesised pipeline
  std::vector<std::string_view> fields;  // field chain applied to the operand
};

struct command {
  std::vector<expr> args;
};

struct pipeline {
  std::vector<std::string_view> decl;  // variables declared (or assigned) by the pipeline
  bool assign = false;
  std::vector<command> cmds;
  int line = 0;
};

}  // namespace

enum class nodeKind { Text, Action, If, Range, With, Template };

// Node is small for the text nodes, most of a tree: what only actions and controls have is held
// apart.
struct Node {
  struct branches {
    std::vector<std::unique_ptr<Node>> list, elseList;
  };
  nodeKind kind = nodeKind::Text;
  int line = 0;
  std::string_view text;           // Text: the text; Template: the block name
  std::unique_ptr<pipeline> pipe;  // Action, If, Range, With; Template with an argument
  std::unique_ptr<branches> lists;  // If, Range, With
};

Tree::~Tree() = default;

namespace {

bool isTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isIdentStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

// lexer splits a file into text and action items.
class lexer {
 public:
  lexer(std::string_view file, std::string_view src, std::forward_list<std::string>& strings)
      : file_(file), src_(src), strings_(strings) {}

  std::vector<token> toks;

  base::Result<std::vector<item>> Run() {
    std::vector<item> items;
    auto done = [&]() -> base::Result<std::vector<item>> {
      for (auto& it : items) it.toks = std::span<const token>(toks).subspan(it.first, it.last - it.first);
      return std::move(items);
    };
    bool trimNext = false;
    while (pos_ < src_.size()) {
      size_t open = src_.find("{{", pos_);
      std::string_view text =
          src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      if (trimNext) {
        while (!text.empty() && isTrimSpace(text.front())) {
          text.remove_prefix(1);
        }
        trimNext = false;
      }
      if (open == std::string_view::npos) {
        if (!text.empty()) items.push_back(item{false, text, 0, 0, {}, line_});
        break;
      }
      // A left trim marker is "{{-" followed by white space.
      bool trimLeft = open + 3 < src_.size() && src_[open + 2] == '-' && isTrimSpace(src_[open + 3]);
      if (trimLeft) {
        while (!text.empty() && isTrimSpace(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) items.push_back(item{false, text, 0, 0, {}, line_});
      advanceTo(open);
      pos_ = open + (trimLeft ? 3 : 2);
      int actionLine = line_;
      item act{true, {}, toks.size(), 0, {}, actionLine};
      auto end = lexAction(act, trimLeft);
      if (!end) return std::unexpected(end.error());
      trimNext = *end;
      act.last = toks.size();
      if (act.text != "comment") items.push_back(act);
    }
    return done();
  }

 private:
  base::Error errorf(std::string_view msg) const {
    return base::Errorf("template: %s:%d: %s", file_, line_, msg);
  }
  void advanceTo(size_t p) {
    for (size_t i = counted_; i < p && i < src_.size(); i++) {
      if (src_[i] == '\n') line_++;
    }
    counted_ = std::max(counted_, p);
  }

  // atRightDelim: at "}}" or at a right trim marker (white space, "-}}"); sets the trim flag and
  // the length to skip.
  bool atRightDelim(bool& trim, size_t& len) const {
    if (src_.compare(pos_, 2, "}}") == 0) {
      trim = false;
      len = 2;
      return true;
    }
    if (isTrimSpace(src_[pos_])) {
      size_t p = pos_;
      while (p < src_.size() && isTrimSpace(src_[p])) p++;
      if (src_.compare(p, 3, "-}}") == 0) {
        trim = true;
        len = p + 3 - pos_;
        return true;
      }
    }
    return false;
  }

  // lexAction reads one action after its left delimiter (and its trim marker, whose white space
  // is still ahead); it gives whether the action ends with a right trim marker. A comment sets
  // act.text to "comment".
  base::Result<bool> lexAction(item& act, bool trimLeft) {
    // A comment: "/*" right after the delimiter and its trim marker, "*/" right before the end.
    size_t p = pos_ + (trimLeft ? 1 : 0);
    if (src_.compare(p, 2, "/*") == 0) {
      size_t close = src_.find("*/", p + 2);
      if (close == std::string_view::npos) return std::unexpected(errorf("unclosed comment"));
      pos_ = close + 2;
      advanceTo(pos_);
      bool trim = false;
      size_t len = 0;
      if (pos_ >= src_.size() || !atRightDelim(trim, len)) {
        return std::unexpected(errorf("comment ends before closing delimiter"));
      }
      pos_ += len;
      advanceTo(pos_);
      act.text = "comment";
      return trim;
    }
    bool space = true;
    for (;;) {
      if (pos_ >= src_.size()) return std::unexpected(errorf("unclosed action"));
      bool trim = false;
      size_t len = 0;
      if (atRightDelim(trim, len)) {
        pos_ += len;
        advanceTo(pos_);
        return trim;
      }
      char c = src_[pos_];
      if (isTrimSpace(c)) {
        space = true;
        pos_++;
        continue;
      }
      token t{tokKind::Ident, {}, space};
      space = false;
      if (c == '(') {
        t.kind = tokKind::LParen;
        pos_++;
      } else if (c == ')') {
        t.kind = tokKind::RParen;
        pos_++;
      } else if (c == '|') {
        t.kind = tokKind::Pipe;
        pos_++;
      } else if (c == ',') {
        t.kind = tokKind::Comma;
        pos_++;
      } else if (c == ':' && src_.compare(pos_, 2, ":=") == 0) {
        t.kind = tokKind::Declare;
        pos_ += 2;
      } else if (c == '=') {
        t.kind = tokKind::Assign;
        pos_++;
      } else if (c == '"') {
        auto s = lexQuote();
        if (!s) return std::unexpected(s.error());
        t.kind = tokKind::String;
        t.text = *s;
      } else if (c == '`') {
        size_t close = src_.find('`', pos_ + 1);
        if (close == std::string_view::npos) return std::unexpected(errorf("unterminated raw quoted string"));
        t.kind = tokKind::String;
        t.text = src_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        advanceTo(pos_);
      } else if (c == '.' || c == '$') {
        size_t start = ++pos_;
        while (pos_ < src_.size() && isIdentChar(src_[pos_])) pos_++;
        t.text = src_.substr(start, pos_ - start);
        if (c == '$') {
          t.kind = tokKind::Var;
        } else if (t.text.empty()) {
          t.kind = tokKind::Dot;
        } else if (!isIdentStart(t.text[0])) {
          return std::unexpected(errorf(base::Sprintf("bad field name %q", t.text)));
        } else {
          t.kind = tokKind::Field;
        }
      } else if ((c >= '0' && c <= '9') || ((c == '-' || c == '+') && pos_ + 1 < src_.size() &&
                                            src_[pos_ + 1] >= '0' && src_[pos_ + 1] <= '9')) {
        size_t start = pos_++;
        while (pos_ < src_.size() && (isIdentChar(src_[pos_]) || src_[pos_] == '.')) pos_++;
        std::string_view lit = src_.substr(start, pos_ - start);
        auto n = base::ParseInt(lit);
        if (!n) return std::unexpected(errorf(base::Sprintf("bad number syntax: %q", lit)));
        t.kind = tokKind::Number;
        t.num = *n;
        t.text = lit;
      } else if (isIdentStart(c)) {
        size_t start = pos_;
        while (pos_ < src_.size() && isIdentChar(src_[pos_])) pos_++;
        t.kind = tokKind::Ident;
        t.text = src_.substr(start, pos_ - start);
      } else {
        return std::unexpected(errorf(base::Sprintf("unexpected %q in command", std::string(1, c))));
      }
      toks.push_back(t);
    }
  }

  // lexQuote reads a quoted string: a view of the source when it has no escapes, else of the
  // unescaped copy kept with the set.
  base::Result<std::string_view> lexQuote() {
    size_t start = ++pos_;
    size_t close = src_.find_first_of("\"\\\n", start);
    if (close != std::string_view::npos && src_[close] == '"') {
      pos_ = close + 1;
      return src_.substr(start, close - start);
    }
    std::string out;
    while (pos_ < src_.size()) {
      char c = src_[pos_++];
      if (c == '"') return std::string_view(strings_.emplace_front(std::move(out)));
      if (c == '\n') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= src_.size()) break;
      char e = src_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
        case '"':
          out += e;
          break;
        default:
          return std::unexpected(errorf(base::Sprintf("unknown escape \\%s in string", std::string(1, e))));
      }
    }
    return std::unexpected(errorf("unterminated quoted string"));
  }

  std::string_view file_;
  std::string_view src_;
  std::forward_list<std::string>& strings_;
  size_t pos_ = 0;
  size_t counted_ = 0;
  int line_ = 1;
};

bool isBuiltin(std::string_view name) {
  static constexpr std::string_view names[] = {"and", "or", "not", "len", "index", "print",
                                               "eq",  "ne", "lt",  "le",  "gt",    "ge"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// parser turns a file's items into trees.
class parser {
 public:
  parser(const FuncMap& funcs, std::string_view file, std::vector<item> items, ParsedFile& out)
      : funcs_(funcs), file_(file), items_(std::move(items)), out_(out) {}

  base::Error Run() {
    auto body = std::make_shared<Tree>();
    while (pos_ < items_.size()) {
      const item& it = items_[pos_];
      if (it.isAction && !it.toks.empty() && it.toks[0].kind == tokKind::Ident &&
          it.toks[0].text == "define") {
        pos_++;
        if (auto err = parseDefine(it)) return err;
        continue;
      }
      std::string stop;
      int stopLine = 0;
      auto err = parseList(body->nodes, stop, stopLine, /*topLevel=*/true);
      if (err) return err;
    }
    add({}, /*body=*/true, std::move(body));
    return {};
  }

 private:
  base::Error errorf(int line, std::string_view msg) const {
    return base::Errorf("template: %s:%d: %s", file_, line, msg);
  }

  static bool emptyTree(const Tree& t) {
    for (const auto& n : t.nodes) {
      if (n->kind != nodeKind::Text || !base::TrimSpace(n->text).empty()) return false;
    }
    return true;
  }

  void add(std::string_view name, bool body, std::shared_ptr<Tree> t) {
    const bool blank = emptyTree(*t);
    out_.blocks.push_back({.name = name, .body = body, .tree = std::move(t), .blank = blank});
  }

  base::Error parseDefine(const item& it) {
    if (it.toks.size() != 2 || it.toks[1].kind != tokKind::String) {
      return errorf(it.line, "define: expected one quoted block name");
    }
    auto t = std::make_shared<Tree>();
    std::string_view name = it.toks[1].text;
    std::vector<std::string_view> outer = std::exchange(vars_, {""});
    std::string stop;
    int stopLine = it.line;
    if (auto err = parseList(t->nodes, stop, stopLine, false)) return err;
    vars_ = std::move(outer);
    if (stop != "end") return errorf(stopLine, base::Sprintf("unexpected {{%s}} in define", stop));
    add(name, /*body=*/false, std::move(t));
    return {};
  }

  // parseList reads nodes until an {{end}} or {{else…}} (its keyword goes to stop, its item stays
  // readable at items_[pos_ - 1]) or, at the top level, until a define or the end of the file.
  base::Error parseList(std::vector<std::unique_ptr<Node>>& out, std::string& stop, int& stopLine,
                        bool topLevel) {
    while (pos_ < items_.size()) {
      const item& it = items_[pos_];
      if (!it.isAction) {
        auto n = std::make_unique<Node>();
        n->kind = nodeKind::Text;
        n->text = it.text;
        n->line = it.line;
        out.push_back(std::move(n));
        pos_++;
        continue;
      }
      if (it.toks.empty()) return errorf(it.line, "missing value for command");
      const token& first = it.toks[0];
      std::string_view kw = first.kind == tokKind::Ident ? std::string_view(first.text) : std::string_view();
      if (kw == "define") {
        if (topLevel) return {};
        return errorf(it.line, "unexpected define inside a block");
      }
      pos_++;
      if (kw == "end" || kw == "else") {
        if (topLevel) return errorf(it.line, base::Sprintf("unexpected {{%s}}", kw));
        if (kw == "end" && it.toks.size() != 1) return errorf(it.line, "unexpected arguments to end");
        stop = std::string(kw);
        stopLine = it.line;
        return {};
      }
      auto n = std::make_unique<Node>();
      n->line = it.line;
      if (kw == "if" || kw == "range" || kw == "with") {
        if (auto err = parseControl(*n, kw, it, 1)) return err;
      } else if (kw == "template") {
        if (it.toks.size() < 2 || it.toks[1].kind != tokKind::String) {
          return errorf(it.line, "template: expected a quoted block name");
        }
        n->kind = nodeKind::Template;
        n->text = it.toks[1].text;
        if (it.toks.size() > 2) {
          auto p = parsePipeline(it, 2, it.toks.size(), false);
          if (!p) return p.error();
          n->pipe = std::make_unique<pipeline>(std::move(*p));
        }
      } else if (kw == "break" || kw == "continue" || kw == "block") {
        return errorf(it.line, base::Sprintf("{{%s}} is not supported", kw));
      } else {
        n->kind = nodeKind::Action;
        auto p = parsePipeline(it, 0, it.toks.size(), false);
        if (!p) return p.error();
        n->pipe = std::make_unique<pipeline>(std::move(*p));
      }
      out.push_back(std::move(n));
    }
    if (topLevel) return {};
    return errorf(items_.empty() ? 1 : items_.back().line, "unexpected EOF");
  }

  // parseControl parses if, range or with whose pipeline starts at toks[from]; "else if" and
  // "else with" nest a control of the same kind that shares the one {{end}}.
  base::Error parseControl(Node& n, std::string_view kw, const item& it, size_t from) {
    n.kind = kw == "if" ? nodeKind::If : kw == "range" ? nodeKind::Range : nodeKind::With;
    n.line = it.line;
    if (from >= it.toks.size()) return errorf(it.line, base::Sprintf("missing value for %s", kw));
    size_t mark = vars_.size();
    auto p = parsePipeline(it, from, it.toks.size(), kw == "range");
    if (!p) return p.error();
    if (p->cmds.empty()) return errorf(it.line, base::Sprintf("missing value for %s", kw));
    n.pipe = std::make_unique<pipeline>(std::move(*p));
    n.lists = std::make_unique<Node::branches>();
    std::string stop;
    int stopLine = it.line;
    if (auto err = parseList(n.lists->list, stop, stopLine, false)) return err;
    if (stop == "else") {
      const item& elseItem = items_[pos_ - 1];
      vars_.resize(mark);
      if (elseItem.toks.size() > 1) {
        const token& next = elseItem.toks[1];
        if (next.kind != tokKind::Ident || (next.text != "if" && next.text != "with") || kw == "range") {
          return errorf(elseItem.line, "unexpected arguments to else");
        }
        auto nested = std::make_unique<Node>();
        if (auto err = parseControl(*nested, next.text, elseItem, 2)) return err;
        n.lists->elseList.push_back(std::move(nested));
        vars_.resize(mark);
        return {};
      }
      if (auto err = parseList(n.lists->elseList, stop, stopLine, false)) return err;
      if (stop != "end") return errorf(stopLine, "expected end; found {{else}}");
    }
    vars_.resize(mark);
    return {};
  }

  base::Result<pipeline> parsePipeline(const item& it, size_t from, size_t to, bool rangeDecl) {
    pipeline p;
    p.line = it.line;
    const auto& t = it.toks;
    // Declarations: "$x :=", "$x =", and for range "$i, $e :=".
    if (from < to && t[from].kind == tokKind::Var) {
      if (from + 1 < to && (t[from + 1].kind == tokKind::Declare || t[from + 1].kind == tokKind::Assign)) {
        p.assign = t[from + 1].kind == tokKind::Assign;
        p.decl.push_back(t[from].text);
        from += 2;
      } else if (rangeDecl && from + 3 < to && t[from + 1].kind == tokKind::Comma &&
                 t[from + 2].kind == tokKind::Var && t[from + 3].kind == tokKind::Declare) {
        p.decl = {t[from].text, t[from + 2].text};
        from += 4;
      }
    }
    if (p.assign) {
      if (!declared(p.decl[0])) {
        return std::unexpected(errorf(it.line, base::Sprintf("undefined variable \"$%s\"", p.decl[0])));
      }
    }
    size_t start = from;
    int depth = 0;
    for (size_t i = from; i <= to; i++) {
      if (i < to && t[i].kind == tokKind::LParen) depth++;
      if (i < to && t[i].kind == tokKind::RParen) depth--;
      if (i == to || (t[i].kind == tokKind::Pipe && depth == 0)) {
        if (i == start) return std::unexpected(errorf(it.line, "missing command"));
        auto c = parseCommand(it, start, i);
        if (!c) return std::unexpected(c.error());
        p.cmds.push_back(std::move(*c));
        start = i + 1;
      }
    }
    if (depth != 0) return std::unexpected(errorf(it.line, "unbalanced parentheses"));
    if (!p.assign) {
      for (const auto& d : p.decl) vars_.push_back(d);
    }
    return p;
  }

  bool declared(std::string_view name) const {
    return std::find(vars_.begin(), vars_.end(), name) != vars_.end();
  }

  base::Result<command> parseCommand(const item& it, size_t from, size_t to) {
    command c;
    const auto& t = it.toks;
    size_t i = from;
    while (i < to) {
      expr e;
      const token& tk = t[i];
      if (c.args.size() > 0 && !tk.spaceBefore && tk.kind != tokKind::LParen) {
        return std::unexpected(errorf(it.line, "missing space between arguments"));
      }
      switch (tk.kind) {
        case tokKind::Ident:
          if (tk.text == "true" || tk.text == "false") {
            e.literal = Value(tk.text == "true");
          } else if (tk.text == "nil") {
            e.literal = Value();
          } else {
            if (!isBuiltin(tk.text)) {
              if (!funcs_.contains(tk.text)) {
                return std::unexpected(errorf(it.line, base::Sprintf("function %q not defined", tk.text)));
              }
              if (std::find(out_.funcs.begin(), out_.funcs.end(), tk.text) == out_.funcs.end())
                out_.funcs.push_back(tk.text);
            }
            e.kind = exprKind::Func;
            e.name = tk.text;
          }
          i++;
          break;
        case tokKind::Dot:
          e.kind = exprKind::Dot;
          i++;
          break;
        case tokKind::Field:
          e.kind = exprKind::Dot;
          e.fields.push_back(tk.text);
          i++;
          break;
        case tokKind::Var:
          if (!declared(tk.text)) {
            return std::unexpected(errorf(it.line, base::Sprintf("undefined variable \"$%s\"", tk.text)));
          }
          e.kind = exprKind::Var;
          e.name = tk.text;
          i++;
          break;
        case tokKind::String:
          e.literal = Value(tk.text);
          i++;
          break;
        case tokKind::Number:
          e.literal = Value(tk.num);
          i++;
          break;
        case tokKind::LParen: {
          size_t depth = 0, j = i;
          for (; j < to; j++) {
            if (t[j].kind == tokKind::LParen) depth++;
            if (t[j].kind == tokKind::RParen && --depth == 0) break;
          }
          if (j >= to) return std::unexpected(errorf(it.line, "unclosed left paren"));
          auto sub = parsePipeline(it, i + 1, j, false);
          if (!sub) return std::unexpected(sub.error());
          if (sub->cmds.empty() || !sub->decl.empty())
            return std::unexpected(errorf(it.line, "bad parenthesised pipeline"));
          e.kind = exprKind::Pipe;
          e.sub = std::make_shared<pipeline>(std::move(*sub));
          i = j + 1;
          break;
        }
        default:
          return std::unexpected(errorf(it.line, "unexpected token in operand"));
      }
      // A field chain sticks to its operand: ".a.b", "$x.a", "(…).a".
      while (i < to && t[i].kind == tokKind::Field && !t[i].spaceBefore) {
        if (e.kind == exprKind::Func || e.kind == exprKind::Literal) {
          return std::unexpected(errorf(it.line, "can't give a field to a literal or function"));
        }
        e.fields.push_back(t[i].text);
        i++;
      }
      c.args.push_back(std::move(e));
    }
    return c;
  }

  const FuncMap& funcs_;
  std::string_view file_;
  std::vector<item> items_;
  ParsedFile& out_;
  size_t pos_ = 0;
  std::vector<std::string_view> vars_{""};  // declared variables; "" is "$"
};

// ---- execution

constexpr int kMaxTemplateDepth = 100;

class executor {
 public:
  executor(const Set& set, std::string& out) : set_(set), out_(out) {}

  // RunTree runs the tree the set holds under name.
  base::Error RunTree(const Tree& t, std::string_view name, const Value& dot, int depth) {
    if (depth > kMaxTemplateDepth)
      return base::Errorf("template: %s: exceeded maximum template depth (%d)", name, kMaxTemplateDepth);
    std::vector<std::pair<std::string_view, Value>> saved;
    saved.swap(vars_);
    vars_.emplace_back("", dot);
    base::Error err = walkList(t.nodes, dot, depth);
    vars_.swap(saved);
    return err;
  }

 private:
  base::Error errorf(int line, std::string_view msg) const {
    return base::Errorf("template: %s:%d: %s", set_.name, line, msg);
  }

  base::Error walkList(const std::vector<std::unique_ptr<Node>>& list, const Value& dot, int depth) {
    for (const auto& n : list) {
      if (auto err = walk(*n, dot, depth)) return err;
    }
    return {};
  }

  base::Error walk(const Node& n, const Value& dot, int depth) {
    switch (n.kind) {
      case nodeKind::Text:
        out_ += n.text;
        return {};
      case nodeKind::Action: {
        auto v = evalPipeline(*n.pipe, dot);
        if (!v) return v.error();
        if (n.pipe->decl.empty()) PrintValue(*v, out_);
        return {};
      }
      case nodeKind::If:
      case nodeKind::With: {
        size_t mark = vars_.size();
        auto v = evalPipeline(*n.pipe, dot);
        if (!v) return v.error();
        base::Error err;
        if (v->Truth()) {
          err = walkList(n.lists->list, n.kind == nodeKind::With ? *v : dot, depth);
        } else {
          err = walkList(n.lists->elseList, dot, depth);
        }
        vars_.resize(mark);
        return err;
      }
      case nodeKind::Range:
        return walkRange(n, dot, depth);
      case nodeKind::Template: {
        const Tree* tree = FindTree(set_, n.text);
        if (tree == nullptr) return errorf(n.line, base::Sprintf("no such template %q", n.text));
        Value arg;
        if (n.pipe) {
          auto v = evalPipeline(*n.pipe, dot);
          if (!v) return v.error();
          arg = std::move(*v);
        }
        return RunTree(*tree, n.text, arg, depth + 1);
      }
    }
    return {};
  }

  base::Error walkRange(const Node& n, const Value& dot, int depth) {
    size_t mark = vars_.size();
    // The pipeline's value without declaring: the loop declares its own variables per element.
    const std::vector<std::string_view>& decl = n.pipe->decl;
    auto v = evalPipeline(*n.pipe, dot, /*declare=*/false);
    if (!v) return v.error();
    auto each = [&](const Value& key, const Value& elem) -> base::Error {
      vars_.resize(mark);
      if (decl.size() == 1) {
        vars_.emplace_back(decl[0], elem);
      } else if (decl.size() == 2) {
        vars_.emplace_back(decl[0], key);
        vars_.emplace_back(decl[1], elem);
      }
      return walkList(n.lists->list, elem, depth);
    };
    base::Error err;
    bool any = false;
    if (const auto* l = v->AsList()) {
      for (size_t i = 0; i < l->size() && !err; i++) {
        any = true;
        err = each(Value(int64_t(i)), (*l)[i]);
      }
    } else if (const auto* m = v->AsMap()) {
      for (auto it = m->begin(); it != m->end() && !err; ++it) {
        any = true;
        err = each(Value(it->first), it->second);
      }
    } else if (!v->IsNil()) {
      err = errorf(n.line, base::Sprintf("range can't iterate over %s", v->KindName()));
    }
    vars_.resize(mark);
    if (err) return err;
    if (!any) return walkList(n.lists->elseList, dot, depth);
    return {};
  }

  base::Result<Value> evalPipeline(const pipeline& p, const Value& dot, bool declare = true) {
    Value v;
    bool piped = false;
    for (const auto& c : p.cmds) {
      auto r = evalCommand(c, dot, piped ? &v : nullptr, p.line);
      if (!r) return r;
      v = std::move(*r);
      piped = true;
    }
    if (declare && !p.decl.empty()) {
      if (p.assign) {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == p.decl[0]) {
            it->second = v;
            break;
          }
        }
      } else {
        vars_.emplace_back(p.decl[0], v);
      }
    }
    return v;
  }

  base::Result<Value> evalCommand(const command& c, const Value& dot, const Value* piped, int line) {
    const expr& head = c.args[0];
    if (head.kind == exprKind::Func) return call(head.name, c, dot, piped, line);
    if (c.args.size() > 1 || piped != nullptr) {
      return std::unexpected(errorf(line, "can't give argument to non-function"));
    }
    return evalExpr(head, dot, line);
  }

  base::Result<Value> evalExpr(const expr& e, const Value& dot, int line) {
    Value v;
    switch (e.kind) {
      case exprKind::Literal:
        return e.literal;
      case exprKind::Dot:
        v = dot;
        break;
      case exprKind::Var: {
        bool found = false;
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == e.name) {
            v = it->second;
            found = true;
            break;
          }
        }
        if (!found) return std::unexpected(errorf(line, base::Sprintf("undefined variable \"$%s\"", e.name)));
        break;
      }
      case exprKind::Pipe: {
        auto r = evalPipeline(*e.sub, dot);
        if (!r) return r;
        v = std::move(*r);
        break;
      }
      case exprKind::Func: {
        command c{{e}};
        return call(e.name, c, dot, nullptr, line);
      }
    }
    for (const auto& f : e.fields) {
      if (v.IsNil()) return Value();  // a field of something missing is missing too
      if (v.AsMap() == nullptr) {
        return std::unexpected(
            errorf(line, base::Sprintf("can't evaluate field %s in type %s", f, v.KindName())));
      }
      Value next = v.Field(f);
      v = std::move(next);
    }
    return v;
  }

  base::Result<Value> call(std::string_view name, const command& c, const Value& dot, const Value* piped,
                           int line) {
    auto fail = [&](const base::Error& err) {
      return std::unexpected(errorf(line, base::Sprintf("error calling %s: %v", name, err)));
    };
    // and/or stop at the first argument that decides.
    if ((name == "and" || name == "or") && !set_.funcs->contains(name)) {
      size_t n = c.args.size() - 1 + (piped ? 1 : 0);
      if (n == 0) return fail(base::New("wrong number of args"));
      Value v;
      for (size_t i = 0; i < n; i++) {
        if (i + 1 < c.args.size()) {
          auto r = evalExpr(c.args[i + 1], dot, line);
          if (!r) return r;
          v = std::move(*r);
        } else {
          v = *piped;
        }
        if (name == "and" ? !v.Truth() : v.Truth()) return v;
      }
      return v;
    }
    std::vector<Value> args;
    args.reserve(c.args.size());
    for (size_t i = 1; i < c.args.size(); i++) {
      auto r = evalExpr(c.args[i], dot, line);
      if (!r) return r;
      args.push_back(std::move(*r));
    }
    if (piped) args.push_back(*piped);
    if (auto it = set_.funcs->find(name); it != set_.funcs->end()) {
      auto r = it->second(args);
      if (!r) return fail(r.error());
      return r;
    }
    auto r = builtin(name, args);
    if (!r) return fail(r.error());
    return r;
  }

  static base::Result<int> compare(const Value& a, const Value& b) {
    if (a.Int() && b.Int()) return *a.Int() < *b.Int() ? -1 : *a.Int() > *b.Int() ? 1 : 0;
    if (a.String() && b.String())
      return a.String()->compare(*b.String()) < 0 ? -1 : a.String()->compare(*b.String()) > 0 ? 1 : 0;
    return std::unexpected(
        base::Errorf("incompatible types for comparison: %s and %s", a.KindName(), b.KindName()));
  }

  static base::Result<bool> equal(const Value& a, const Value& b) {
    if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
    if (a.Bool() && b.Bool()) return *a.Bool() == *b.Bool();
    auto c = compare(a, b);
    if (!c) return std::unexpected(c.error());
    return *c == 0;
  }

  static base::Result<Value> builtin(std::string_view name, std::span<const Value> args) {
    auto arity = [&](size_t n) -> base::Error {
      if (args.size() != n) return base::Errorf("wrong number of args: want %d got %d", n, args.size());
      return {};
    };
    if (name == "not") {
      if (auto e = arity(1)) return std::unexpected(e);
      return Value(!args[0].Truth());
    }
    if (name == "len") {
      if (auto e = arity(1)) return std::unexpected(e);
      if (auto l = args[0].AsList()) return Value(int64_t(l->size()));
      if (auto m = args[0].AsMap()) return Value(int64_t(m->size()));
      if (auto s = args[0].String()) return Value(int64_t(s->size()));
      return std::unexpected(base::Errorf("len of type %s", args[0].KindName()));
    }
    if (name == "index") {
      if (args.empty()) return std::unexpected(base::New("index of nothing"));
      Value v = args[0];
      for (size_t i = 1; i < args.size(); i++) {
        if (auto l = v.AsList()) {
          const int64_t* k = args[i].Int();
          if (!k || *k < 0 || size_t(*k) >= l->size())
            return std::unexpected(base::New("index out of range"));
          Value next = (*l)[size_t(*k)];
          v = std::move(next);
        } else if (v.AsMap()) {
          const std::string* k = args[i].String();
          if (!k) return std::unexpected(base::New("map index is not a string"));
          Value next = v.Field(*k);
          v = std::move(next);
        } else {
          return std::unexpected(base::Errorf("can't index item of type %s", v.KindName()));
        }
      }
      return v;
    }
    if (name == "print") {
      // As fmt.Sprint: a space between two operands when neither is a string.
      std::string out;
      for (size_t i = 0; i < args.size(); i++) {
        if (i > 0 && !args[i].String() && !args[i - 1].String()) out += ' ';
        PrintValue(args[i], out);
      }
      return Value(std::move(out));
    }
    if (name == "eq") {
      if (args.size() < 2) return std::unexpected(base::New("missing argument for comparison"));
      for (size_t i = 1; i < args.size(); i++) {
        auto r = equal(args[0], args[i]);
        if (!r) return std::unexpected(r.error());
        if (*r) return Value(true);
      }
      return Value(false);
    }
    if (name == "ne") {
      if (auto e = arity(2)) return std::unexpected(e);
      auto r = equal(args[0], args[1]);
      if (!r) return std::unexpected(r.error());
      return Value(!*r);
    }
    if (auto e = arity(2)) return std::unexpected(e);
    auto c = compare(args[0], args[1]);
    if (!c) return std::unexpected(c.error());
    if (name == "lt") return Value(*c < 0);
    if (name == "le") return Value(*c <= 0);
    if (name == "gt") return Value(*c > 0);
    return Value(*c >= 0);  // ge
  }

  const Set& set_;
  std::string& out_;
  std::vector<std::pair<std::string_view, Value>> vars_;  // "" is "$"
};

}  // namespace

namespace {

base::Result<std::shared_ptr<const ParsedFile>> parseFile(const FuncMap& funcs, std::string_view fileName,
                                                          FileText text) {
  auto file = std::make_shared<ParsedFile>();
  std::string_view src = text.StaticBytes;
  if (!text.Static) src = file->text = std::move(text.Text);
  lexer lx(fileName, src, file->strings);
  auto items = lx.Run();
  if (!items) return std::unexpected(items.error());
  parser p(funcs, fileName, std::move(*items), *file);
  if (auto err = p.Run()) return std::unexpected(err);
  return file;
}

// join adds a file's blocks to the set, as they were defined.
void join(Set& set, std::shared_ptr<const ParsedFile> file) {
  for (const auto& b : file->blocks) {
    std::string_view name = b.body ? std::string_view(set.name) : b.name;
    auto it = std::lower_bound(set.trees.begin(), set.trees.end(), name,
                               [](const auto& t, std::string_view n) { return t.first < n; });
    if (it == set.trees.end() || it->first != name) {
      set.trees.insert(it, {name, b.tree});
    } else if (!b.blank) {
      it->second = b.tree;
    }
  }
  set.files.push_back(std::move(file));
}

bool takes(const FuncMap& funcs, const ParsedFile& file) {
  return std::all_of(file.funcs.begin(), file.funcs.end(), [&](std::string_view f) { return funcs.contains(f); });
}

// The parses of embedded files, by their bytes, while a set holds them.
struct sharedParses {
  std::mutex mu;
  std::map<std::pair<const char*, size_t>, std::weak_ptr<const ParsedFile>> files;
};

sharedParses& shared() {
  static sharedParses* s = new sharedParses;  // never destroyed: sets may outlive static destruction
  return *s;
}

}  // namespace

base::Error Parse(Set& set, std::string_view fileName, FileText text) {
  if (!text.Static) {
    auto file = parseFile(*set.funcs, fileName, std::move(text));
    if (!file) return file.error();
    join(set, std::move(*file));
    return {};
  }
  const std::pair key{text.StaticBytes.data(), text.StaticBytes.size()};
  auto& sh = shared();
  std::shared_ptr<const ParsedFile> file;
  {
    std::lock_guard g(sh.mu);
    if (auto it = sh.files.find(key); it != sh.files.end()) file = it->second.lock();
  }
  if (file && takes(*set.funcs, *file)) {
    join(set, std::move(file));
    return {};
  }
  auto parsed = parseFile(*set.funcs, fileName, text);
  if (!parsed) return parsed.error();
  {
    std::lock_guard g(sh.mu);
    std::erase_if(sh.files, [](const auto& e) { return e.second.expired(); });
    sh.files[key] = *parsed;
  }
  join(set, std::move(*parsed));
  return {};
}

const Tree* FindTree(const Set& set, std::string_view name) {
  auto it = std::lower_bound(set.trees.begin(), set.trees.end(), name,
                             [](const auto& t, std::string_view n) { return t.first < n; });
  return it == set.trees.end() || it->first != name ? nullptr : it->second.get();
}

base::Error Execute(const Set& set, std::string_view name, const Value& data, std::string& out) {
  const Tree* tree = FindTree(set, name);
  if (tree == nullptr)
    return base::Errorf("template: no template %q associated with template %q", name, set.name);
  executor ex(set, out);
  return ex.RunTree(*tree, name, data, 0);
}

}  // namespace internal
}  // namespace adk::extagent::prompt
