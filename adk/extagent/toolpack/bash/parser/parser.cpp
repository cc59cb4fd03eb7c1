#include "adk/extagent/toolpack/bash/parser/parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>

#include "base/fmt.h"
#include "base/utf8.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::bash::parser {

namespace internal {

class TreeStorage {
 public:
  void* Allocate(size_t n) {
    n = (n + 7) & ~size_t(7);  // what a tree holds needs no more than a pointer's alignment
    if (n > left_) grow(n);
    std::byte* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

 private:
  // Blocks grow from 64 KiB to 1 MiB: a short line takes one small block, the longest script a few
  // dozen large ones.
  static constexpr size_t kFirstBlock = size_t(64) << 10, kLastBlock = size_t(1) << 20;
  void grow(size_t n) {
    const size_t size = std::max(n, blocks_.empty() ? kFirstBlock : std::min(kLastBlock, 2 * last_));
    blocks_.emplace_back(new std::byte[size]);  // not zeroed: the nodes are made in it
    last_ = size;
    next_ = blocks_.back().get();
    left_ = size;
  }
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  size_t last_ = 0;
};

TreeHold& TreeHold::operator=(TreeHold&& o) noexcept {
  if (this != &o) {
    delete s_;
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}
TreeHold::~TreeHold() { delete s_; }

}  // namespace internal

namespace {

namespace logs = rer_over::pkg::logs;
using NodePtr = std::unique_ptr<Node>;

// treeStorage: the storage of the parse under way on this thread (null between parses).
thread_local internal::TreeStorage* treeStorage = nullptr;

// treeScope: the nodes made while it stands are made in s (none: on the heap).
class treeScope {
 public:
  explicit treeScope(internal::TreeStorage* s) : before_(std::exchange(treeStorage, s)) {}
  ~treeScope() { treeStorage = before_; }
  treeScope(const treeScope&) = delete;
  treeScope& operator=(const treeScope&) = delete;

 private:
  internal::TreeStorage* before_;
};

bool isBlankChar(char c) { return c == ' ' || c == '\t'; }
bool isMetaChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}
bool isNameStartChar(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStartChar(c) || (c >= '0' && c <= '9'); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// lineTable maps byte offsets of the text the parser reads to lines and columns of the script:
// the text is the script with the line continuations bash removes taken out (joinLines), and
// Removed lists where, in that text, each two-byte backslash-newline was taken out.
class lineTable {
 public:
  explicit lineTable(std::string_view src, std::vector<int64_t> removed = {}) : removed_(std::move(removed)) {
    starts_.push_back(0);
    for (size_t i = 0; i < src.size(); ++i)
      if (src[i] == '\n') starts_.push_back(int64_t(i) + 1);
  }
  // Original is the script's offset of the text's offset off.
  int64_t Original(int64_t off) const {
    const auto before = std::upper_bound(removed_.begin(), removed_.end(), off) - removed_.begin();
    return off + 2 * int64_t(before);
  }
  // Joins: a continuation was taken out inside the text's range [from, to).
  bool Joins(int64_t from, int64_t to) const {
    auto it = std::upper_bound(removed_.begin(), removed_.end(), from);
    return it != removed_.end() && *it < to;
  }
  Pos At(int64_t textOff) const {
    const int64_t off = Original(textOff);
    auto it = std::upper_bound(starts_.begin(), starts_.end(), off);
    const int64_t line = int64_t(it - starts_.begin());
    return {off, line, off - starts_[size_t(line - 1)] + 1};
  }

 private:
  std::vector<int64_t> starts_;
  std::vector<int64_t> removed_;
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
// (here-document bodies and arithmetic without quoting; subscripts with it).
enum class wordMode { Normal, DblQuote, ParamExp, Regex, Raw, Subscript };

// endsInOddBackslashes: the line ends in a backslash that no backslash before it escapes.
bool endsInOddBackslashes(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

std::string decodeDollarQuote(std::string_view s);

// delimiterText is a here-document's delimiter as bash takes it from the word raw: quotes removed,
// backslash escapes undone, $'...' decoded, nothing expanded; quoted tells whether any quoting was
// there (the body is then read as written).
std::string delimiterText(std::string_view raw, bool& quoted) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      quoted = true;
      out += raw[++i];
    } else if (c == '\'') {
      quoted = true;
      const size_t e = raw.find('\'', i + 1);
      out.append(raw.substr(i + 1, (e == std::string_view::npos ? raw.size() : e) - i - 1));
      i = e == std::string_view::npos ? raw.size() : e;
    } else if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '\'') {
      quoted = true;
      size_t e = i + 2;
      while (e < raw.size() && raw[e] != '\'') e += raw[e] == '\\' ? 2 : 1;
      out += decodeDollarQuote(raw.substr(i + 2, std::min(e, raw.size()) - i - 2));
      i = std::min(e, raw.size());
    } else if (c == '"' || (c == '$' && i + 1 < raw.size() && raw[i + 1] == '"')) {
      quoted = true;
      i += c == '$' ? 2 : 1;
      for (; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && std::string_view("$`\"\\\n").find(raw[i + 1]) != std::string_view::npos)
          ++i;
        out += raw[i];
      }
    } else {
      out += c;
    }
  }
  return out;
}

// joined is a script as bash reads it once its line continuations are gone, and where they were.
struct joined {
  std::string Text;
  std::vector<int64_t> Removed;  // offsets in Text at which a backslash-newline was taken out
};

// joinLines takes out the backslash-newlines that bash removes before it reads a word or an
// operator: everywhere but inside single quotes and $'...', in a comment, in the body of a
// here-document whose delimiter is quoted, and after a backslash that escapes the backslash. In
// the body of a here-document under an unquoted delimiter they go before a line is compared with
// the delimiter, and inside backquotes and double quotes they go whatever the text between holds
// (bash reads those texts whole first). One pass with a stack of the quotings and substitutions
// the text is in, so a script of any shape is read in linear time.
joined joinLines(std::string_view s) {
  enum class frame : uint8_t { Command, Single, DollarSingle, Double, Back, Param, Arith, Bracket, Comment };
  struct open {
    frame Kind;
    int Parens = 0;  // Command, Arith: "(" not yet closed
    int Cases = 0;   // Command: "case" not yet closed by "esac" (its patterns end in a lone ")")
  };
  struct heredoc {
    std::string Delim;
    bool Quoted = false;
    bool StripTabs = false;
  };
  joined out;
  // Without a backslash before a line break there is nothing to take out.
  if (s.find("\\\n") == std::string_view::npos) {
    out.Text = s;
    return out;
  }
  out.Text.reserve(s.size());
  std::vector<open> stack{{frame::Command}};
  std::vector<heredoc> pending;
  size_t i = 0;
  const size_t n = s.size();
  auto isJoin = [&](size_t p) { return p + 1 < n && s[p] == '\\' && s[p + 1] == '\n'; };
  auto joins = [&] {
    while (isJoin(i)) {
      out.Removed.push_back(int64_t(out.Text.size()));
      i += 2;
    }
  };
  // peek: the k-th byte from the cursor as bash reads on, continuations taken out; 0 at the end.
  auto peek = [&](size_t k) -> char {
    size_t p = i;
    for (;;) {
      while (isJoin(p)) p += 2;
      if (p >= n) return '\0';
      if (k == 0) return s[p];
      --k;
      ++p;
    }
  };
  auto raw = [&] { out.Text += s[i++]; };
  auto take = [&] {
    joins();
    if (i < n) raw();
  };
  auto tokenStart = [&] {
    if (out.Text.empty()) return true;
    return std::string_view(" \t\n;&|()").find(out.Text.back()) != std::string_view::npos;
  };
  auto keywordAt = [&](std::string_view kw) {
    if (s.substr(i, kw.size()) != kw) return false;
    const size_t e = i + kw.size();
    return e >= n || isMetaChar(s[e]);
  };
  // dollar reads an expansion at "$" (quoted: inside double quotes, where $'...' and $"..." are
  // plain text), opening what it starts.
  auto dollar = [&](bool quoted) {
    const char c1 = peek(1);
    if (!quoted && (c1 == '\'' || c1 == '"')) {
      take();
      take();
      stack.push_back({c1 == '\'' ? frame::DollarSingle : frame::Double});
    } else if (c1 == '(' && peek(2) == '(') {
      take();
      take();
      take();
      stack.push_back({frame::Arith});
    } else if (c1 == '(') {
      take();
      take();
      stack.push_back({frame::Command});
    } else if (c1 == '{') {
      take();
      take();
      stack.push_back({frame::Param});
    } else if (c1 == '[') {
      take();
      take();
      stack.push_back({frame::Bracket});
    } else {
      take();
    }
  };
  // quotesAndExpansions: what opens a quoting or an expansion where quotes count (a command, a
  // ${...} or an arithmetic text); true when the cursor's byte was one.
  auto quotesAndExpansions = [&](char c) {
    switch (c) {
      case '\\':
        raw();
        if (i < n) raw();
        return true;
      case '\'':
        raw();
        stack.push_back({frame::Single});
        return true;
      case '"':
        raw();
        stack.push_back({frame::Double});
        return true;
      case '`':
        raw();
        stack.push_back({frame::Back});
        return true;
      case '$':
        dollar(false);
        return true;
      default:
        return false;
    }
  };
  // heredocWord reads the delimiter word after "<<" or "<<-" as the parser will: to an unquoted
  // metacharacter, its quotes and substitutions whole.
  auto heredocWord = [&](bool stripTabs) {
    joins();
    while (i < n && (s[i] == ' ' || s[i] == '\t')) {
      raw();
      joins();
    }
    const size_t start = out.Text.size();
    int depth = 0;  // "$(", "${" and "(" not yet closed in the word
    while (i < n) {
      joins();
      if (i >= n) break;
      const char c = s[i];
      if (depth == 0 && isMetaChar(c)) break;
      if (c == '\\') {
        raw();
        if (i < n) raw();
      } else if (c == '\'') {
        raw();
        while (i < n && s[i] != '\'') raw();
        if (i < n) raw();
      } else if (c == '"' || c == '`') {
        raw();
        while (i < n && s[i] != c) {
          if (isJoin(i)) {
            joins();
            continue;
          }
          if (s[i] == '\\' && i + 1 < n) raw();
          raw();
        }
        if (i < n) raw();
      } else if (c == '$' && peek(1) == '\'') {
        take();
        raw();
        while (i < n && s[i] != '\'') {
          if (s[i] == '\\' && i + 1 < n) raw();
          raw();
        }
        if (i < n) raw();
      } else {
        if (c == '(' || c == '{') ++depth;
        if ((c == ')' || c == '}') && depth > 0) --depth;
        raw();
      }
    }
    bool quoted = false;
    std::string delim = delimiterText(std::string_view(out.Text).substr(start), quoted);
    pending.push_back({std::move(delim), quoted, stripTabs});
  };
  // bodies reads the bodies of the here-documents pending, the cursor at the start of a line.
  auto bodies = [&] {
    for (const auto& h : pending) {
      while (i < n) {
        const size_t lineStart = out.Text.size();
        bool passNext = false;
        while (i < n && (passNext || s[i] != '\n')) {
          if (!passNext && !h.Quoted && isJoin(i)) {
            joins();
            continue;
          }
          passNext = !passNext && !h.Quoted && s[i] == '\\';
          raw();
        }
        std::string_view line = std::string_view(out.Text).substr(lineStart);
        if (h.StripTabs)
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        const bool end = line == h.Delim;
        if (i < n) raw();  // the newline
        if (end) break;
      }
    }
    pending.clear();
  };

  while (i < n) {
    open& f = stack.back();
    const bool protects = f.Kind == frame::Single || f.Kind == frame::DollarSingle || f.Kind == frame::Comment;
    if (!protects && isJoin(i)) {
      joins();
      continue;
    }
    const char c = s[i];
    switch (f.Kind) {
      case frame::Single:
        raw();
        if (c == '\'') stack.pop_back();
        break;
      case frame::DollarSingle:
        if (c == '\\' && i + 1 < n) {
          raw();
          raw();
        } else {
          raw();
          if (c == '\'') stack.pop_back();
        }
        break;
      case frame::Comment:
        if (c == '\n') {
          stack.pop_back();
        } else {
          raw();
        }
        break;
      case frame::Back:
        if (c == '\\' && i + 1 < n) {
          raw();
          raw();
        } else {
          raw();
          if (c == '`') stack.pop_back();
        }
        break;
      case frame::Double:
        if (c == '"') {
          raw();
          stack.pop_back();
        } else if (c == '\\') {
          raw();
          if (i < n) raw();
        } else if (c == '`') {
          raw();
          stack.push_back({frame::Back});
        } else if (c == '$') {
          dollar(true);
        } else {
          raw();
        }
        break;
      case frame::Param:
        if (c == '}') {
          raw();
          stack.pop_back();
        } else if (!quotesAndExpansions(c)) {
          raw();
        }
        break;
      case frame::Bracket:
        if (c == ']') {
          raw();
          stack.pop_back();
        } else if (!quotesAndExpansions(c)) {
          raw();
        }
        break;
      case frame::Arith:
        if (c == '(') {
          ++f.Parens;
          raw();
        } else if (c == ')') {
          if (f.Parens > 0) {
            --f.Parens;
            raw();
          } else {
            raw();
            if (peek(0) == ')') take();
            stack.pop_back();
          }
        } else if (!quotesAndExpansions(c)) {
          raw();
        }
        break;
      case frame::Command: {
        const bool atToken = tokenStart();
        if (c == '#' && atToken) {
          stack.push_back({frame::Comment});
          raw();
        } else if (c == '\n') {
          raw();
          if (!pending.empty()) bodies();
        } else if (c == '(') {
          if (atToken && peek(1) == '(') {
            take();
            take();
            stack.push_back({frame::Arith});
          } else {
            ++f.Parens;
            raw();
          }
        } else if (c == ')') {
          raw();
          if (f.Parens > 0) {
            --f.Parens;
          } else if (f.Cases == 0 && stack.size() > 1) {
            stack.pop_back();
          }
        } else if ((c == '<' || c == '>') && peek(1) == '(') {
          take();
          take();
          stack.push_back({frame::Command});
        } else if (c == '<' && peek(1) == '<' && peek(2) != '<') {
          take();
          take();
          joins();
          const bool strip = i < n && s[i] == '-';
          if (strip) raw();
          heredocWord(strip);
        } else if (c == '<' && peek(1) == '<') {
          take();
          take();
          take();
        } else if (atToken && keywordAt("case")) {
          ++f.Cases;
          raw();
        } else if (atToken && keywordAt("esac")) {
          if (f.Cases > 0) --f.Cases;
          raw();
        } else if (!quotesAndExpansions(c)) {
          raw();
        }
        break;
      }
    }
  }
  return out;
}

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

  // ParseRawWord reads the whole range as the parts of one word, as arithmetic is read: quotes are
  // plain text, expansions and substitutions are parsed.
  NodePtr ParseRawWord() {
    auto w = newNode(Kind::Word, pos(0));
    parseParts(w.get(), wordMode::Raw);
    return w;
  }
  bool Bad() const { return bad(); }

 private:
  std::string_view src_;
  size_t i_ = 0;
  size_t n_;  // the end of the range being parsed (narrowed for here-documents and arithmetic)
  int64_t base_;
  const lineTable* lines_;
  int depth_;
  std::vector<pendingHeredoc> heredocs_;
  // subscriptEnds_: for an opening "[", the end of the range it was scanned in and what
  // subscriptEnd found.
  mutable std::map<size_t, std::pair<size_t, size_t>> subscriptEnds_;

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
    err = base::Error(std::make_shared<SyntaxError>(p, std::string(msg)));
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
      std::string joined;
      while (i_ < n_) {
        size_t e = src_.find('\n', i_);
        if (e == std::string_view::npos || e > n_) e = n_;
        std::string_view line = src_.substr(i_, e - i_);
        // In a body whose delimiter is unquoted a backslash at a line's end joins the next line to
        // it before the line is compared with the delimiter ("E\<newline>OF" ends the body).
        if (!h.Quoted && e < n_ && endsInOddBackslashes(line)) {
          joined.clear();
          size_t k = e;
          joined.append(line.substr(0, line.size() - 1));
          while (k < n_) {
            size_t f = src_.find('\n', k + 1);
            if (f == std::string_view::npos || f > n_) f = n_;
            const std::string_view next = src_.substr(k + 1, f - k - 1);
            k = f;
            if (f < n_ && endsInOddBackslashes(next)) {
              joined.append(next.substr(0, next.size() - 1));
              continue;
            }
            joined.append(next);
            break;
          }
          e = k;
          line = joined;
        }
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
        stp->Stmt().Background = true;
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
  NodePtr binary(std::string op, Op o, NodePtr left, NodePtr right, bool sameChain) {
    if (sameChain && left->Cmd() && left->Cmd()->K == Kind::BinaryCmd && !left->Negated()) {
      Node* bin = left->Kids.front().get();
      bin->Text += " " + op;
      bin->Kids.push_back(std::move(right));
      return left;
    }
    const Pos p = left->P;
    auto bin = newNode(Kind::BinaryCmd, p, std::move(op));
    bin->O = o;
    bin->Kids.push_back(std::move(left));
    bin->Kids.push_back(std::move(right));
    auto st = newNode(Kind::Stmt, p);
    st->Stmt().Cmd = bin.get();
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
      const Op o = at(i_) == '&' ? Op::And : Op::Or;
      i_ += 2;
      skipSpace(true);
      auto right = parsePipeline();
      if (bad()) return nullptr;
      if (!right) {
        fail(i_, base::Sprintf("%s must be followed by a statement", op));
        return nullptr;
      }
      left = binary(std::move(op), o, std::move(left), std::move(right), chained);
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
      if (atWord("-p")) {
        i_ += 2;
        skipBlanks();
      }
      if (atWord("--")) i_ += 2;  // the end of time's options
      auto clause = newNode(Kind::TimeClause, p);
      if (auto inner = parsePipeline()) clause->Kids.push_back(std::move(inner));
      if (bad()) return nullptr;
      auto st = newNode(Kind::Stmt, p);
      st->Stmt().Cmd = clause.get();
      st->Kids.push_back(std::move(clause));
      return st;
    }
    if (at(i_) == '!' && (i_ + 1 >= n_ || isBlankChar(src_[i_ + 1]) || src_[i_ + 1] == '\n')) {
      // "!" negates the pipeline that follows, which may itself start with "!" or time.
      ++i_;
      skipBlanks();
      auto inner = parsePipeline();
      if (bad()) return nullptr;
      if (!inner) {
        fail(i_, "! must be followed by a statement");
        return nullptr;
      }
      inner->Stmt().Negated = !inner->Negated();
      return inner;
    }
    auto left = parseCommand();
    if (bad()) return nullptr;
    if (!left) return nullptr;
    bool chained = false;
    for (;;) {
      skipBlanks();
      if (at(i_) != '|' || at(i_ + 1) == '|') break;
      const Op o = at(i_ + 1) == '&' ? Op::PipeAll : Op::Pipe;
      std::string op = o == Op::PipeAll ? "|&" : "|";
      i_ += op.size();
      skipSpace(true);
      auto right = parseCommand();
      if (bad()) return nullptr;
      if (!right) {
        fail(i_, base::Sprintf("%s must be followed by a statement", op));
        return nullptr;
      }
      left = binary(std::move(op), o, std::move(left), std::move(right), chained);
      chained = true;
    }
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
    st->Stmt().Cmd = cmd.get();
    st->Kids.push_back(std::move(cmd));
    for (auto& r : redirs) {
      st->Stmt().Redirs.push_back(r.get());
      st->Kids.push_back(std::move(r));
    }
    return st;
  }

  // skipQuoted: the index just past the quoted text or substitution that starts at j ('...',
  // "...", `...`, $(...)), or npos when the range ends first.
  size_t skipQuoted(size_t j) const {
    const char c = src_[j];
    if (c == '\'') {
      const size_t e = src_.find('\'', j + 1);
      return e == std::string_view::npos || e >= n_ ? std::string_view::npos : e + 1;
    }
    if (c == '"' || c == '`') {
      for (size_t k = j + 1; k < n_; ++k) {
        if (src_[k] == '\\') {
          ++k;
        } else if (src_[k] == c) {
          return k + 1;
        }
      }
      return std::string_view::npos;
    }
    // "$(": to the parenthesis that closes it.
    int depth = 0;
    for (size_t k = j + 1; k < n_; ++k) {
      const char d = src_[k];
      if (d == '\\') {
        ++k;
      } else if (d == '\'' || d == '"' || d == '`') {
        k = skipQuoted(k);
        if (k == std::string_view::npos) return k;
        --k;
      } else if (d == '(') {
        ++depth;
      } else if (d == ')' && --depth == 0) {
        return k + 1;
      }
    }
    return std::string_view::npos;
  }

  // subscriptEnd finds the "]" that closes the subscript opened at open (quoted text and
  // substitutions inside it are skipped), or npos when the line ends first. One scan answers for
  // every "[" it passes (a line of many "a[" words is read once, not once a word).
  size_t subscriptEnd(size_t open) const {
    if (auto it = subscriptEnds_.find(open); it != subscriptEnds_.end() && it->second.first == n_)
      return it->second.second;
    std::vector<size_t> opened;
    auto finish = [&](size_t result) {
      for (size_t o : opened) subscriptEnds_[o] = {n_, std::string_view::npos};
      return result;
    };
    for (size_t j = open; j < n_; ++j) {
      const char c = src_[j];
      if (c == '\n') return finish(std::string_view::npos);
      if (c == '\\') {
        ++j;
      } else if (c == '\'' || c == '"' || c == '`' || (c == '$' && at(j + 1) == '(')) {
        j = skipQuoted(j);
        if (j == std::string_view::npos) return finish(j);
        --j;
      } else if (c == '[') {
        opened.push_back(j);
      } else if (c == ']' && !opened.empty()) {
        subscriptEnds_[opened.back()] = {n_, j};
        opened.pop_back();
        if (opened.empty()) return j;
      }
    }
    return finish(std::string_view::npos);
  }

  // assignmentAt: the length of "name=" / "name+=" / "name[...]=" / "name[...]+=" at the cursor, or 0.
  size_t assignmentAt() const {
    size_t j = i_;
    if (!isNameStartChar(at(j))) return 0;
    while (isNameChar(at(j))) ++j;
    if (at(j) == '[') {
      j = subscriptEnd(j);
      if (j == std::string_view::npos) return 0;
      ++j;
    }
    if (at(j) == '+') ++j;
    if (at(j) != '=') return 0;
    return j + 1 - i_;
  }

  // parseSubscript reads the subscript of the "[...]" opened at open into as (its Index), as bash
  // evaluates it: quotes and substitutions count, blanks do not end it. The cursor ends after "]".
  bool parseSubscript(Node* as, size_t open) {
    const size_t close = subscriptEnd(open);
    if (close == std::string_view::npos) {
      fail(open, "reached EOF without matching [ with ]");
      return false;
    }
    auto w = newNode(Kind::Word, pos(open + 1));
    const size_t saveN = n_;
    i_ = open + 1;
    n_ = close;
    parseParts(w.get(), wordMode::Subscript);
    n_ = saveN;
    if (bad()) return false;
    i_ = close + 1;
    as->Assign().Index = w.get();
    as->Kids.push_back(std::move(w));
    return true;
  }

  // arrayElementAt: an array value's element "[key]=value" (or "+=") starts at the cursor.
  bool arrayElementAt() const {
    if (at(i_) != '[') return false;
    const size_t close = subscriptEnd(i_);
    if (close == std::string_view::npos) return false;
    return at(close + 1) == '=' || (at(close + 1) == '+' && at(close + 2) == '=');
  }

  NodePtr parseAssign(size_t len) {
    const size_t end = i_ + len;
    size_t nameEnd = i_;
    while (isNameChar(at(nameEnd))) ++nameEnd;
    auto as = newNode(Kind::Assign, pos(i_), std::string(src_.substr(i_, nameEnd - i_)));
    if (at(nameEnd) == '[' && !parseSubscript(as.get(), nameEnd)) return nullptr;
    i_ = end;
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
        if (arrayElementAt()) {
          auto el = newNode(Kind::Assign, pos(i_));
          if (!parseSubscript(el.get(), i_)) return nullptr;
          i_ += at(i_) == '+' ? 2 : 1;
          if (i_ < n_ && !isMetaChar(src_[i_])) {
            auto v = parseWord(wordMode::Normal);
            if (bad()) return nullptr;
            if (v) el->Kids.push_back(std::move(v));
          }
          as->Kids.push_back(std::move(el));
          continue;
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
          return parseFuncBody(std::move(st), std::string(words[0]->Kids[0]->Text), words[0]->P);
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
      st->Stmt().Cmd = clause.get();
      st->Kids.push_back(std::move(clause));
    } else if (!assigns.empty() || !words.empty()) {
      call->P = !assigns.empty() ? assigns.front()->P : words.front()->P;
      for (auto& a : assigns) {
        call->Call().Assigns.push_back(a.get());
        call->Kids.push_back(std::move(a));
      }
      for (auto& w : words) {
        call->Call().Args.push_back(w.get());
        call->Kids.push_back(std::move(w));
      }
      st->Stmt().Cmd = call.get();
      st->Kids.push_back(std::move(call));
    } else if (redirs.empty()) {
      return nullptr;
    }
    for (auto& r : redirs) {
      st->Stmt().Redirs.push_back(r.get());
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
    st->Stmt().Cmd = fn.get();
    st->Kids.push_back(std::move(fn));
    return st;
  }

  bool tryRedirect(std::vector<NodePtr>& out) {
    size_t j = i_;
    bool fd = false;
    const size_t fdStart = i_;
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
    if (at(j) != '<' && at(j) != '>' && at(j) != '&') return false;  // most words: no operator at all
    struct opText {
      std::string_view Text;
      Op O;
    };
    static constexpr opText ops[] = {{"&>>", Op::AppendAll}, {"&>", Op::All},       {"<<<", Op::HereString},
                                     {"<<-", Op::HereDocTabs}, {"<<", Op::HereDoc}, {"<&", Op::DupIn},
                                     {"<>", Op::InOut},       {"<", Op::In},        {">>", Op::Append},
                                     {">&", Op::DupOut},      {">|", Op::Clobber},  {">", Op::Out}};
    std::string_view op;
    Op kind = Op::None;
    for (const opText& o : ops) {
      if (j + o.Text.size() <= n_ && src_.substr(j, o.Text.size()) == o.Text) {
        op = o.Text;
        kind = o.O;
        break;
      }
    }
    if (kind == Op::None) return false;
    if ((kind == Op::All || kind == Op::AppendAll) && fd) return false;
    if ((kind == Op::In || kind == Op::Out) && !fd && at(j + 1) == '(') return false;  // a process substitution
    const size_t start = i_;
    i_ = j + op.size();
    skipBlanks();
    if (i_ >= n_ || (isMetaChar(src_[i_]) && !((src_[i_] == '<' || src_[i_] == '>') && at(i_ + 1) == '('))) {
      fail(start, base::Sprintf("%s must be followed by a word", std::string(op)));
      return false;
    }
    auto r = newNode(Kind::Redirect, pos(start), std::string(op));
    r->O = kind;
    if (fd && at(fdStart) != '{') r->Redirect().Fd = std::string(src_.substr(fdStart, j - fdStart));
    const size_t wordStart = i_;
    const size_t pendingBefore = heredocs_.size();
    auto w = parseWord(wordMode::Normal);
    if (bad()) return false;
    if (!w) {
      fail(start, base::Sprintf("%s must be followed by a word", std::string(op)));
      return false;
    }
    if (kind == Op::HereDoc || kind == Op::HereDocTabs) {
      // Bash never expands a delimiter: it removes its quotes and decodes $'...'; a quoted one
      // leaves the body as written. The word becomes that text, so that nothing in it (a
      // substitution) counts as a command.
      pendingHeredoc h{.Redirect = r.get(), .StripTabs = kind == Op::HereDocTabs};
      h.Delim = delimiterText(src_.substr(wordStart, i_ - wordStart), h.Quoted);
      // The parsed word goes, and with it what its substitutions opened: a here-document opened
      // in the delimiter ("<<$(cat <<x)") is never read, as nothing in the delimiter runs. Those
      // are the ones the word's reading added.
      heredocs_.resize(pendingBefore);
      w = newNode(Kind::Word, w->P);
      if (h.Quoted) {
        w->Kids.push_back(newNode(Kind::SglQuoted, w->P, h.Delim));
      } else if (!h.Delim.empty()) {
        w->Kids.push_back(newNode(Kind::Lit, w->P, h.Delim));
      }
      heredocs_.push_back(std::move(h));
    }
    r->Redirect().Target = w.get();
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
      // The loop's name comes first; Dollar marks a loop over the positional parameters.
      n->Kids.push_back(newNode(Kind::Lit, pos(nameStart), std::string(src_.substr(nameStart, i_ - nameStart))));
      Node* name = n->Kids.back().get();
      name->Dollar = true;
      skipSpace(true);
      if (atWord("in")) {
        name->Dollar = false;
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
      // "name()", or the "(" opens the body, a subshell: "function f (ls)".
      size_t j = i_ + 1;
      while (isBlankChar(at(j))) ++j;
      if (at(j) == ')') i_ = j + 1;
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
      if (!lit.empty()) {
        w->Kids.push_back(newNode(Kind::Lit, pos(litStart), std::move(lit)));
        w->Kids.back()->Joined = lines_->Joins(base_ + int64_t(litStart), base_ + int64_t(i_));
      }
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
      const bool quotes = mode == wordMode::Normal || mode == wordMode::ParamExp || mode == wordMode::Regex ||
                          mode == wordMode::Subscript;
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
    n->Dollar = dollar;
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
    n->O = at(i_) == '>' ? Op::ProcOut : Op::ProcIn;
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
      // Bash reads the text between backquotes first: a here-document opened in it ends with it
      // (an empty body), and one opened before it on the line has its body after the line.
      const size_t saveN = n_;
      auto outer = std::move(heredocs_);
      heredocs_.clear();
      i_ = open + 1;
      n_ = j;
      parseStmtList(n.get(), {});
      if (!bad() && i_ < n_) unexpected();
      if (!bad() && !heredocs_.empty()) readHeredocs();
      n_ = saveN;
      heredocs_ = std::move(outer);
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
    const bool quotes = mode == wordMode::Normal || mode == wordMode::ParamExp || mode == wordMode::Regex ||
                        mode == wordMode::Subscript;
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

namespace {

// kLoggedScriptBytes bounds the script a parse fault logs: the start shows what it was, the length
// how much; a hostile script of megabytes stays out of the log.
constexpr size_t kLoggedScriptBytes = 200;


// endsInLoneBackslash: the script's last byte is a backslash that no backslash before it escapes.
bool endsInLoneBackslash(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

namespace {
// parseJoined is Parse, also handing back the text it read (the script joined as bash joins it).
base::Result<std::unique_ptr<Node>> parseJoined(std::string_view script, std::string* joinedText);
}  // namespace

base::Result<std::unique_ptr<Node>> Parse(std::string_view script) { return parseJoined(script, nullptr); }

void* internal::TreeAllocate(size_t n) {
  return treeStorage ? treeStorage->Allocate(n) : ::operator new(n);
}

void internal::TreeFree(void* p) noexcept {
  if (!treeStorage) ::operator delete(p);
}

// RootAccess gives a root the hold on the storage its tree is made in.
struct internal::RootAccess {
  static void Hold(Node& root, TreeHold storage) {
    root.x_ = new (TreeAllocate(sizeof(TreeHold))) TreeHold(std::move(storage));
  }
};

void internal::DeleteNode(Node* n) noexcept {
  if (n->K == Kind::File && n->x_) {
    // A root: it and what it holds are given back with the storage they are in.
    TreeHold storage = std::move(*static_cast<TreeHold*>(n->x_));
    const treeScope in(storage.get());
    n->~Node();
    return;
  }
  if (treeStorage) return;  // a node of the parse under way, or of the tree given back
  n->~Node();
  ::operator delete(n);
}

const Node::List<const Node*> Node::kNoList;
const TreeString Node::kNoText;

template <class T>
T& Node::parts(Kind k) {
  if (K != k) throw std::logic_error("parser: the parts of another kind of node");
  if (!x_) x_ = new (internal::TreeAllocate(sizeof(T))) T();
  return *static_cast<T*>(x_);
}
template StmtParts& Node::parts<StmtParts>(Kind);
template CallParts& Node::parts<CallParts>(Kind);
template RedirectParts& Node::parts<RedirectParts>(Kind);
template AssignParts& Node::parts<AssignParts>(Kind);

Node::~Node() {
  if (!x_) return;
  auto drop = [this]<class T>(T* p) {
    p->~T();
    internal::TreeFree(p);
    x_ = nullptr;
  };
  switch (K) {
    case Kind::Stmt:
      drop(static_cast<StmtParts*>(x_));
      break;
    case Kind::CallExpr:
      drop(static_cast<CallParts*>(x_));
      break;
    case Kind::Redirect:
      drop(static_cast<RedirectParts*>(x_));
      break;
    case Kind::Assign:
      drop(static_cast<AssignParts*>(x_));
      break;
    case Kind::File:
      drop(static_cast<internal::TreeHold*>(x_));
      break;
    default:
      break;
  }
}

std::string SyntaxError::Text() const { return base::Sprintf("%d:%d: %s", At.Line, At.Col, What); }

namespace {
base::Result<std::unique_ptr<Node>> parseJoined(std::string_view script, std::string* joinedText) {
  std::string fault;
  // The tree's nodes are made in one storage, which the root holds once the parse succeeds; until
  // then it outlives whatever the parse made.
  internal::TreeHold storage(new internal::TreeStorage);
  internal::TreeStorage* const made = storage.get();
  // Bash drops the NUL bytes of a script it reads: "r\0m" runs rm.
  std::string withoutNul;
  if (script.find('\0') != std::string_view::npos) {
    withoutNul.reserve(script.size());
    for (char c : script)
      if (c != '\0') withoutNul += c;
    script = withoutNul;
  }
  try {
    // The parser reads the script as bash does once its line continuations are gone; positions
    // are the script's own.
    joined j = joinLines(script);
    const lineTable lines(script, std::move(j.Removed));
    if (joinedText) *joinedText = j.Text;
    // Bash reading a script file takes a backslash at its very end as a line continuation into
    // nothing.
    std::string_view text = j.Text;
    if (endsInLoneBackslash(text)) text.remove_suffix(1);
    const treeScope inStorage(made);
    parserImpl p(text, 0, &lines, 0);
    auto file = p.ParseFile();
    if (!p.fault.empty()) {
      fault = p.fault;
    } else if (p.err) {
      return std::unexpected(p.err);
    } else {
      internal::RootAccess::Hold(*file, std::move(storage));
      return file;
    }
  } catch (const std::exception& e) {
    fault = e.what();
  }
  logs::Warnf("parser: recovered shell parse panic: %v, script=%q, script_len=%d", fault,
              std::string(base::utf8::CutAtBoundary(script, kLoggedScriptBytes)),
              int64_t(script.size()));
  return std::unexpected(base::New(base::Sprintf("bash command 解析失败: %v", fault)));
}
}  // namespace

std::string JoinLines(std::string_view script) {
  std::string withoutNul;
  if (script.find('\0') != std::string_view::npos) {
    for (char c : script)
      if (c != '\0') withoutNul += c;
    script = withoutNul;
  }
  return joinLines(script).Text;
}

void Walk(const Node* n, const std::function<bool(const Node*)>& visit) {
  if (!visit(n)) return;
  if (n)
    for (const auto& k : n->Kids) Walk(k.get(), visit);
  visit(nullptr);
}

namespace {

// ---- what bash makes of a word

bool isParamName(std::string_view s) {
  if (s.empty() || !isNameStartChar(s[0])) return false;
  return std::all_of(s.begin(), s.end(), isNameChar);
}

// paramName: the parameter whose value an expansion gives when it is set and not empty: $NAME,
// ${NAME}, and ${NAME:-word}, ${NAME-word}, ${NAME:?word}, ${NAME?word}, ${NAME:=word},
// ${NAME=word}; empty for any other form.
std::string_view paramName(const Node* p) {
  if (p->K != Kind::ParamExp) return {};
  if (!p->Text.empty()) return p->Text;
  if (p->Kids.empty() || p->Kids[0]->K != Kind::Lit) return {};
  const std::string_view t = p->Kids[0]->Text;
  size_t n = 0;
  while (n < t.size() && isNameChar(t[n])) ++n;
  const std::string_view name = t.substr(0, n);
  if (!isParamName(name)) return {};
  if (n == t.size()) return p->Kids.size() == 1 ? name : std::string_view();
  std::string_view op = t.substr(n, t[n] == ':' ? 2 : 1);
  for (std::string_view keeps : {":-", "-", ":?", "?", ":=", "="})
    if (op == keeps) return name;
  return {};
}

// unescape removes the backslashes of literal text that escape one of escapable (any byte when
// escapable is empty): unquoted text escapes every byte, double quotes only $ ` " \.
std::string unescape(std::string_view s, std::string_view escapable) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (escapable.empty() || escapable.find(s[i + 1]) != std::string_view::npos)) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}
constexpr std::string_view kDoubleQuoteEscapes = "$`\"\\";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// fieldRenderer turns the parts of a word into fields: quotes removed, what is known before the
// script runs put in, and, when splitting, a new field at each unquoted $IFS.
// ifsSetByScript: the script being extracted sets IFS somewhere, so what $IFS holds is known only
// as it runs. Set for the length of one Extract or ExtractAll call on its own thread.
thread_local bool ifsSetByScript = false;

// lineNames is what the script being extracted sets: the names it assigns, reads or declares in
// any way (All: it may set a name it computes, or any name), those of them it may set to what is
// not known before it runs or to a text that reads as an option (Unsure), and whether it sets
// positional parameters (a function's arguments, set --, a script handed to a shell). An
// expansion of a name it does not set is the environment's. Set for one extraction on its own
// thread.
struct lineNames {
  std::set<std::string, std::less<>> Names;
  std::set<std::string, std::less<>> Unsure;
  bool All = false;
  bool Positional = false;
  // Sets: the line may give name a value not known before it runs, or one that reads as an option.
  bool Sets(std::string_view name) const {
    if (All) return true;
    if (name.empty()) return true;
    if (isDigitChar(name[0]) || name == "@" || name == "*") return Positional;
    return Unsure.contains(name);
  }
};
thread_local const lineNames* lineSets = nullptr;

// boundsPassed counts the words that passed a bound of brace expansion in the extraction running
// on this thread: each is judged as a command that cannot be known.
thread_local size_t boundsPassed = 0;

// expandsToWords: a parameter expansion that gives one word per element even in double quotes:
// "$@", "${a[@]}", "${@:2}", "${a[@]/x/y}", "${!prefix@}".
bool expandsToWords(const Node* p) {
  if (p->Text == "@") return true;
  if (p->Kids.empty() || p->Kids[0]->K != Kind::Lit) return false;
  const std::string_view t = p->Kids[0]->Text;
  return t.starts_with("@") || t.find("[@]") != std::string_view::npos || (t.starts_with("!") && t.ends_with("@"));
}

// expansionName: the name (or positional parameter) an expansion reads: $x, ${x...}, ${x[...]},
// $1, ${10}; empty when it is none of these.
std::string_view expansionName(const Node* p) {
  if (p->K != Kind::ParamExp) return {};
  if (!p->Text.empty()) return p->Text;
  if (p->Kids.empty() || p->Kids[0]->K != Kind::Lit) return {};
  std::string_view t = p->Kids[0]->Text;
  if (t.starts_with("#") || t.starts_with("!")) t.remove_prefix(1);
  size_t n = 0;
  if (!t.empty() && (t[0] == '@' || t[0] == '*')) return t.substr(0, 1);
  if (!t.empty() && isDigitChar(t[0])) {
    while (n < t.size() && isDigitChar(t[n])) ++n;
  } else {
    while (n < t.size() && isNameChar(t[n])) ++n;
  }
  return t.substr(0, n);
}

class fieldRenderer {
 public:
  // stripTabs: the text is a body of <<-, whose lines lose their leading tabs.
  explicit fieldRenderer(bool split, bool stripTabs = false) : split_(split), stripTabs_(stripTabs) {}

  void Char(char c) {
    cur_.Text += c;
    open_ = true;
  }
  void Text(std::string_view t) {
    open_ = true;
    if (!stripTabs_) {
      cur_.Text += t;
      return;
    }
    for (char c : t) {
      if (c == '\t' && (cur_.Text.empty() || cur_.Text.back() == '\n')) continue;
      cur_.Text += c;
    }
  }
  // Unknown: a part known only as the script runs; unquoted, it may split the word. fromLine: the
  // line may set it (else it is a value of the environment the script starts with).
  void Unknown(bool unquoted = false, bool fromLine = true) {
    if (!cur_.Dynamic) cur_.UnknownBegin = cur_.Text.size();
    cur_.Dynamic = true;
    cur_.UnknownEnd = cur_.Text.size();
    cur_.FromLine = cur_.FromLine || fromLine;
    cur_.Splits = cur_.Splits || (unquoted && split_);
    open_ = true;
  }
  // Tilde: an unquoted "~" starts the word: a prefix other than "~" alone (~+ the working folder,
  // ~- the previous one, ~user a home folder) is known only as the script runs.
  void Tilde() {
    if (cur_.Text.empty() && !open_) tilde_ = true;
  }
  void Param(const Node* p, bool quoted) {
    const std::string_view name = paramName(p);
    if (name == "HOME" && atBoundary()) return Text("~");
    // $$ and $! are process ids: digits whatever they are, never an option nor a path; "1" stands
    // for them.
    if (p->Text == "$" || p->Text == "!") return Text("1");
    if (name == "IFS" && !ifsSetByScript) {
      // Bash sets IFS itself as it starts; a script that changes it still splits at what it set.
      if (quoted || !split_) return Text(" \t\n");
      return breakField();
    }
    // "${a[@]}" is as many words as a has elements, quoted or not.
    Unknown(!quoted || expandsToWords(p), !lineSets || lineSets->Sets(expansionName(p)));
  }
  // Part renders a part that is no unquoted literal.
  void Part(const Node* p) {
    switch (p->K) {
      case Kind::Lit:
        if (p->Text.starts_with("~")) Tilde();
        return Text(unescape(p->Text, {}));
      case Kind::SglQuoted:
        if (!p->Dollar) return Text(p->Text);
        {
          // A NUL ends the text bash makes of $'...' ($'/\0tmp' is "/").
          std::string t = DecodeEscapes(p->Text, EscapeStyle::DollarQuote).Text;
          if (const size_t nul = t.find('\0'); nul != std::string::npos) t.resize(nul);
          return Text(t);
        }
      case Kind::DblQuoted:
        open_ = true;
        for (const auto& sub : p->Kids) {
          if (sub->K == Kind::Lit) {
            Text(unescape(sub->Text, kDoubleQuoteEscapes));
          } else if (sub->K == Kind::ParamExp) {
            Param(sub.get(), true);
          } else {
            Unknown();
          }
        }
        return;
      case Kind::ParamExp:
        return Param(p, false);
      case Kind::ProcSubst:
        return Unknown();  // one path
      default:
        return Unknown(true);
    }
  }
  std::vector<Field> Finish() {
    breakField();
    return std::move(out_);
  }

  enum class EscapeStyle { DollarQuote, Echo };
  struct decoded {
    std::string Text;
    bool Stopped = false;  // echo's \c: nothing more is written
  };
  // DecodeEscapes decodes the backslash escapes of $'...' (DollarQuote) or of echo -e and printf
  // (Echo: octal as \0nnn, and \c stops the output).
  static decoded DecodeEscapes(std::string_view s, EscapeStyle style) {
    decoded out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\' || i + 1 >= s.size()) {
        out.Text += s[i];
        continue;
      }
      const char c = s[++i];
      auto number = [&](int base, size_t maxDigits) {
        uint32_t v = 0;
        size_t n = 0;
        while (n < maxDigits && i + 1 < s.size()) {
          const int d = base == 8 ? (s[i + 1] >= '0' && s[i + 1] <= '7' ? s[i + 1] - '0' : -1) : hexDigit(s[i + 1]);
          if (d < 0) break;
          v = v * uint32_t(base) + uint32_t(d);
          ++i;
          ++n;
        }
        return std::pair{v, n};
      };
      switch (c) {
        case 'a': out.Text += '\a'; break;
        case 'b': out.Text += '\b'; break;
        case 'e':
        case 'E': out.Text += '\x1b'; break;
        case 'f': out.Text += '\f'; break;
        case 'n': out.Text += '\n'; break;
        case 'r': out.Text += '\r'; break;
        case 't': out.Text += '\t'; break;
        case 'v': out.Text += '\v'; break;
        case '\\': out.Text += '\\'; break;
        case 'x': {
          auto [v, n] = number(16, 2);
          if (n == 0) out.Text += "\\x";
          else out.Text += char(v);
          break;
        }
        case 'u':
        case 'U': {
          auto [v, n] = number(16, c == 'u' ? 4 : 8);
          if (n == 0) {
            out.Text += '\\';
            out.Text += c;
          } else {
            base::utf8::AppendRune(out.Text, char32_t(v));
          }
          break;
        }
        default:
          if (style == EscapeStyle::DollarQuote && (c == '\'' || c == '"' || c == '?')) {
            out.Text += c;
          } else if (style == EscapeStyle::DollarQuote && c >= '0' && c <= '7') {
            --i;
            out.Text += char(number(8, 3).first);
          } else if (style == EscapeStyle::DollarQuote && c == 'c' && i + 1 < s.size()) {
            out.Text += char(s[++i] & 0x1f);
          } else if (style == EscapeStyle::Echo && c == '0') {
            out.Text += char(number(8, 3).first);
          } else if (style == EscapeStyle::Echo && c == 'c') {
            out.Stopped = true;
            return out;
          } else {
            out.Text += '\\';
            out.Text += c;
          }
      }
    }
    return out;
  }

 private:
  // atBoundary: where $HOME stands for the home folder as "~" does: at the start of the word, or
  // after a blank, a quote or "=" in it (a script text handed to a shell holds several words).
  bool atBoundary() const {
    if (cur_.Dynamic) return false;
    if (cur_.Text.empty()) return true;
    return std::string_view(" \t\n'\"=;|&(").find(cur_.Text.back()) != std::string_view::npos;
  }
  void breakField() {
    if (open_) {
      if (tilde_) {
        const std::string_view t = cur_.Text;
        const size_t prefix = std::min(t.find('/'), t.size());
        if (t.substr(0, prefix) != "~") {
          // ~+, ~-, ~user: the prefix is a folder known only as the script runs.
          if (!cur_.Dynamic) cur_.UnknownEnd = prefix;
          cur_.UnknownBegin = 0;
          cur_.UnknownEnd = std::max(cur_.UnknownEnd, prefix);
          cur_.Dynamic = true;
          cur_.FromLine = true;
        }
      }
      out_.push_back(std::move(cur_));
    }
    cur_ = {};
    open_ = false;
    tilde_ = false;
  }

  bool split_;
  bool stripTabs_;
  Field cur_;
  bool open_ = false;  // the current field exists: it has text, a quoted part or an expansion
  bool tilde_ = false;  // the current field starts with an unquoted "~"
  std::vector<Field> out_;
};

// wordItem is one piece of a word on its way through brace expansion: a byte of unquoted literal
// text (Brace: unescaped, so it may be brace syntax), or a part the expansion keeps whole.
struct wordItem {
  char C = 0;
  bool Brace = false;
  const Node* Part = nullptr;
};
using itemList = std::vector<wordItem>;

// A word whose brace expansion would give more words than this is judged unknown.
constexpr size_t kMaxBraceWords = 256;
constexpr int kMaxBraceNesting = 32;

itemList itemsOf(const Node* word) {
  itemList out;
  for (const auto& part : word->Kids) {
    if (part->K != Kind::Lit) {
      out.push_back({.Part = part.get()});
      continue;
    }
    const std::string_view t = part->Text;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size()) {
        out.push_back({.C = t[++i]});
      } else {
        out.push_back({.C = t[i], .Brace = t[i] != '\\'});
      }
    }
  }
  return out;
}

bool isBrace(const wordItem& it, char c) { return !it.Part && it.Brace && it.C == c; }

// sequenceWords gives the words of a sequence expression {x..y} or {x..y..step} (x and y both
// integers or both single letters) held in items; nullopt when items hold none. A sequence past
// kMaxBraceWords sets tooMany.
std::optional<std::vector<std::string>> sequenceWords(const itemList& items, bool& tooMany) {
  std::string text;
  for (const auto& it : items) {
    if (it.Part || !it.Brace) return std::nullopt;
    text += it.C;
  }
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t dots = text.find("..", from);
    parts.push_back(text.substr(from, dots == std::string::npos ? std::string::npos : dots - from));
    if (dots == std::string::npos) break;
    from = dots + 2;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  auto integer = [](const std::string& s) -> std::optional<int64_t> {
    size_t i = s.starts_with("-") || s.starts_with("+") ? 1 : 0;
    if (i >= s.size() || s.size() - i > 18) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (!isDigitChar(s[k])) return std::nullopt;
    return std::stoll(s);
  };
  int64_t step = 1;
  if (parts.size() == 3) {
    auto st = integer(parts[2]);
    if (!st) return std::nullopt;
    step = *st < 0 ? -*st : *st;
    if (step == 0) step = 1;
  }
  std::vector<std::string> out;
  auto a = integer(parts[0]), b = integer(parts[1]);
  if (a && b) {
    const int64_t span = *a <= *b ? *b - *a : *a - *b;
    if (span / step + 1 > int64_t(kMaxBraceWords)) {
      tooMany = true;
      return out;
    }
    auto padded = [](const std::string& s) {
      const size_t i = s.starts_with("-") ? 1 : 0;
      return s.size() > i + 1 && s[i] == '0';
    };
    const size_t width = padded(parts[0]) || padded(parts[1]) ? std::max(parts[0].size(), parts[1].size()) : 0;
    const int64_t dir = *a <= *b ? step : -step;
    for (int64_t v = *a, k = 0; k <= span / step; v += dir, ++k) {
      std::string digits = std::to_string(v < 0 ? -v : v);
      const size_t want = width > 0 ? width - (v < 0 ? 1 : 0) : 0;
      if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
      out.push_back((v < 0 ? "-" : "") + digits);
    }
    return out;
  }
  auto letter = [](const std::string& s) { return s.size() == 1 && std::isalpha(static_cast<unsigned char>(s[0])); };
  if (!letter(parts[0]) || !letter(parts[1])) return std::nullopt;
  const int x = parts[0][0], y = parts[1][0];
  const int dir = x <= y ? int(step) : -int(step);
  for (int v = x; dir > 0 ? v <= y : v >= y; v += dir) out.push_back(std::string(1, char(v)));
  return out;
}

// braceExpand appends to out the words bash's brace expansion makes of items (items itself when it
// holds none); false when they would pass kMaxBraceWords.
bool braceExpand(const itemList& in, std::vector<itemList>& out, int depth) {
  if (depth > kMaxBraceNesting) return false;
  for (size_t i = 0; i < in.size(); ++i) {
    if (!isBrace(in[i], '{')) continue;
    int level = 0;
    size_t j = i;
    std::vector<size_t> commas;
    for (; j < in.size(); ++j) {
      if (isBrace(in[j], '{')) {
        ++level;
      } else if (isBrace(in[j], '}')) {
        if (--level == 0) break;
      } else if (level == 1 && isBrace(in[j], ',')) {
        commas.push_back(j);
      }
    }
    if (j >= in.size()) continue;  // an unmatched "{" is a plain character
    std::vector<itemList> alternatives;
    if (!commas.empty()) {
      size_t from = i + 1;
      commas.push_back(j);
      for (size_t c : commas) {
        alternatives.emplace_back(in.begin() + ptrdiff_t(from), in.begin() + ptrdiff_t(c));
        from = c + 1;
      }
    } else {
      bool tooMany = false;
      auto seq = sequenceWords(itemList(in.begin() + ptrdiff_t(i) + 1, in.begin() + ptrdiff_t(j)), tooMany);
      if (tooMany) return false;
      if (!seq) continue;  // "{a}" and "{}" stay as they are
      for (const auto& w : *seq) {
        itemList l;
        for (char c : w) l.push_back({.C = c});
        alternatives.push_back(std::move(l));
      }
    }
    const itemList pre(in.begin(), in.begin() + ptrdiff_t(i));
    std::vector<itemList> posts;
    if (!braceExpand(itemList(in.begin() + ptrdiff_t(j) + 1, in.end()), posts, depth + 1)) return false;
    for (const auto& alt : alternatives) {
      std::vector<itemList> alts;
      if (!braceExpand(alt, alts, depth + 1)) return false;
      for (const auto& a : alts) {
        for (const auto& p : posts) {
          if (out.size() >= kMaxBraceWords) return false;
          itemList w = pre;
          w.insert(w.end(), a.begin(), a.end());
          w.insert(w.end(), p.begin(), p.end());
          out.push_back(std::move(w));
        }
      }
    }
    return true;
  }
  out.push_back(in);
  return true;
}

Field wordField(const Node* word) {
  if (!word) return {};
  fieldRenderer r(false);
  for (const auto& part : word->Kids) r.Part(part.get());
  auto fields = r.Finish();
  return fields.empty() ? Field{} : std::move(fields.front());
}

// heredocQuoted: the delimiter word of a here-document is quoted, so its body is taken as written.
bool heredocQuoted(const Node* delim) {
  for (const auto& part : delim->Kids) {
    if (part->K != Kind::Lit || part->Text.find('\\') != std::string::npos) return true;
  }
  return false;
}

// heredocText: a here-document's body as the command reads it: as written under a quoted
// delimiter, else with its expansions (as in double quotes, but a backslash before " stays).
Field heredocText(const Node* delim, const Node* body, bool stripTabs) {
  if (!body) return {};
  fieldRenderer r(false, stripTabs);
  const bool quoted = heredocQuoted(delim);
  for (const auto& part : body->Kids) {
    if (part->K == Kind::Lit) {
      r.Text(quoted ? std::string_view(part->Text) : std::string_view(unescape(part->Text, "$`\\")));
    } else if (part->K == Kind::ParamExp) {
      r.Param(part.get(), true);
    } else {
      r.Unknown();
    }
  }
  auto fields = r.Finish();
  return fields.empty() ? Field{} : std::move(fields.front());
}

}  // namespace

std::string WordString(const Node* word) { return wordField(word).Text; }

namespace {
std::string decodeDollarQuote(std::string_view s) {
  std::string t = fieldRenderer::DecodeEscapes(s, fieldRenderer::EscapeStyle::DollarQuote).Text;
  if (const size_t nul = t.find('\0'); nul != std::string::npos) t.resize(nul);
  return t;
}
}  // namespace

namespace {

// The words brace expansion may add across one script: a script of many {1..200} words would
// otherwise make millions; past the bound a word with braces is judged unknown.
constexpr size_t kMaxBraceWordsPerScript = 16384;

std::vector<Field> fieldsWithin(const Node* word, size_t& budget) {
  if (!word) return {Field{}};
  const bool braces = std::any_of(word->Kids.begin(), word->Kids.end(), [](const auto& part) {
    return part->K == Kind::Lit && part->Text.find('{') != std::string::npos;
  });
  if (!braces) {
    // Most words: nothing to expand, the parts render as they are.
    fieldRenderer r(true);
    for (const auto& part : word->Kids) r.Part(part.get());
    return r.Finish();
  }
  std::vector<itemList> words;
  if (!braceExpand(itemsOf(word), words, 0) || words.size() > budget) {
    // Past a bound the word may be any number of words: what they are cannot be known.
    ++boundsPassed;
    return {Field{.Dynamic = true, .Splits = true, .FromLine = true}};
  }
  budget -= words.size();
  std::vector<Field> out;
  for (const auto& items : words) {
    fieldRenderer r(true);
    for (const auto& it : items) {
      if (it.Part) {
        r.Part(it.Part);
      } else {
        if (it.C == '~' && it.Brace) r.Tilde();
        r.Char(it.C);
      }
    }
    for (auto& f : r.Finish()) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::vector<Field> Fields(const Node* word) {
  size_t budget = kMaxBraceWords;
  return fieldsWithin(word, budget);
}

std::string DecodeEchoEscapes(std::string_view s, bool* stopped) {
  auto d = fieldRenderer::DecodeEscapes(s, fieldRenderer::EscapeStyle::Echo);
  if (stopped) *stopped = d.Stopped;
  return std::move(d.Text);
}

namespace {

// hasUnquotedGlob: the word holds an unquoted *, ? or [ (or an extended glob), which bash may
// replace with the names of files.
bool hasUnquotedGlob(const Node* word) {
  for (const auto& part : word->Kids) {
    if (part->K == Kind::ExtGlob) return true;
    if (part->K != Kind::Lit) continue;
    const std::string_view t = part->Text;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '*' || t[i] == '?' || (t[i] == '[' && t.find(']', i + 1) != std::string::npos)) {
        return true;  // "[" alone (the test command) is no pattern
      }
    }
  }
  return false;
}

AtomicCommand buildCommand(const Node* stmt, size_t& braceBudget) {
  const Node* call = stmt->Cmd();
  AtomicCommand c;
  c.Args.reserve(call->Args().size());
  c.ArgDynamic.reserve(call->Args().size());
  c.ArgSplits.reserve(call->Args().size());
  c.ArgUnknown.reserve(call->Args().size());
  bool named = false;
  for (const Node* w : call->Args()) {
    const bool glob = !named && hasUnquotedGlob(w);
    for (auto& f : fieldsWithin(w, braceBudget)) {
      if (!named) {
        // "$VIRTUAL_ENV/bin/python": only the folder is unknown; the program is python.
        const size_t slash = f.Text.rfind('/');
        const bool dirOnly = f.Dynamic && !f.Splits && !glob && slash != std::string::npos &&
                             slash >= f.UnknownEnd && slash + 1 < f.Text.size();
        c.Name = std::move(f.Text);
        c.NameDynamic = (f.Dynamic && !dirOnly) || glob;
        c.NameDirDynamic = dirOnly;
        named = true;
        if (w->Kids.size() == 1 && w->Kids[0]->K == Kind::Lit && !w->Kids[0]->Joined &&
            w->Kids[0]->Text.find_first_of("\\{") == std::string::npos && !c.NameDynamic) {
          c.NameOffset = w->P.Offset;
          c.NameLength = int64_t(w->Kids[0]->Text.size());
        }
      } else {
        c.Args.push_back(std::move(f.Text));
        c.ArgDynamic.push_back(f.Dynamic);
        c.ArgSplits.push_back(f.Splits);
        c.ArgUnknown.push_back({f.Dynamic ? f.UnknownBegin : 0, f.Dynamic ? f.UnknownEnd : 0, f.FromLine});
      }
    }
  }
  c.Position = call->P;
  for (const Node* r : stmt->Redirs()) {
    if (!r->Target()) continue;
    c.Redirects.push_back(WordString(r->Target()));
    c.RedirectOps.push_back({.O = r->O, .Fd = std::string(r->Fd())});
    const Op op = r->O;
    // Only a redirection of descriptor 0 is the command's standard input.
    if (!r->Fd().empty() && r->Fd() != "0" && ReadsInput(op)) continue;
    if (op == Op::HereString) {
      Field f = wordField(r->Target());
      c.Stdin = AtomicCommand::Input::Text;
      c.StdinText = std::move(f.Text) + "\n";
      c.StdinDynamic = f.Dynamic;
    } else if (op == Op::HereDoc || op == Op::HereDocTabs) {
      Field f = heredocText(r->Target(), r->Kids.size() > 1 ? r->Kids[1].get() : nullptr, op == Op::HereDocTabs);
      c.Stdin = AtomicCommand::Input::Text;
      c.StdinText = std::move(f.Text);
      c.StdinDynamic = f.Dynamic;
    } else if (op == Op::In || op == Op::InOut || op == Op::DupIn) {
      // StdinDynamic: a file made as the script runs (< <(curl ...), < "$f"), another descriptor
      // (<&3, < /dev/fd/3), whose content the line gives in ways not read here.
      const Field f = wordField(r->Target());
      c.Stdin = AtomicCommand::Input::File;
      c.StdinText.clear();
      c.StdinDynamic = f.Dynamic || (op == Op::DupIn && f.Text != "0" && f.Text != "-") || f.Text.starts_with("/dev/fd/") ||
                       f.Text.starts_with("/proc/");
    }
  }
  c.StmtOpts.Background = stmt->Background();
  return c;
}

bool isCommandStmt(const Node* n) {
  return n->K == Kind::Stmt && n->Cmd() && n->Cmd()->K == Kind::CallExpr && !n->Cmd()->Args().empty();
}

bool isPipeline(const Node* n) {
  return n->K == Kind::BinaryCmd && (n->O == Op::Pipe || n->O == Op::PipeAll);
}

// subscriptsRun: commands whose arguments bash reads as names that may carry a subscript, which it
// evaluates (printf -v NAME, read NAME..., unset NAME..., test -v NAME); the format of printf -v
// is the value NAME is given.
bool subscriptsRun(const AtomicCommand& c, size_t arg) {
  if (c.Name == "read" || c.Name == "unset") return true;
  if (arg == 0) return false;
  if (c.Name == "printf" && arg >= 2 && c.Args[arg - 2] == "-v") return true;
  return (c.Name == "printf" || c.Name == "test" || c.Name == "[") && c.Args[arg - 1] == "-v";
}

// Names whose value is a number whatever the line does.
bool isNumericName(std::string_view n) {
  for (std::string_view s : {"#", "?", "$", "!", "-", "RANDOM", "SECONDS", "LINENO", "BASHPID", "PPID", "UID", "EUID",
                             "OPTIND", "SRANDOM", "EPOCHSECONDS"})
    if (n == s) return true;
  return false;
}

// identifiersIn adds the names an arithmetic text reads (a name, or the name before a subscript).
void identifiersIn(std::string_view t, std::set<std::string, std::less<>>& out) {
  for (size_t i = 0; i < t.size();) {
    if (isDigitChar(t[i])) {
      while (i < t.size() && isNameChar(t[i])) ++i;  // a number, 0x1f, 10#7
      continue;
    }
    if (!isNameStartChar(t[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < t.size() && isNameChar(t[j])) ++j;
    out.insert(std::string(t.substr(i, j - i)));
    i = j;
  }
}

// nameValues is what the line sets each name to: the texts known before it runs, and whether some
// way it sets it is not known (read, a substitution, a nameref through which it is assigned).
struct nameValues {
  std::vector<std::string> Known;
  bool Unknown = false;
  // LineUnknown: a value not known is one the line makes (a substitution, read, a positional
  // parameter), not only one of the environment's variables.
  bool LineUnknown = false;
};

// nameAnalysis reads, before the commands are built, every way a script sets names (see
// lineNames), and the names whose values bash evaluates as numbers as they are assigned
// (declare -i).
class nameAnalysis {
 public:
  lineNames Sets;
  std::map<std::string, nameValues, std::less<>> Values;
  std::vector<std::pair<std::string, Pos>> Integers;
  // Dynamic: the assignments of a value known only as the script runs, by name.
  std::vector<std::pair<std::string, const Node*>> Dynamic;

  // LineUnknowns marks the names one of whose values the line makes (not only the environment's
  // variables); to call once what the line sets is in lineSets.
  void LineUnknowns() {
    for (const auto& [name, w] : Dynamic)
      if (wordField(w).FromLine) Values[name].LineUnknown = true;
  }

  void Run(const Node* root, bool handed) {
    Sets.Positional = handed;
    noteAll(root);
  }

  void noteAll(const Node* n) {
    if (!n) return;
    note(n);
    for (const auto& k : n->Kids) noteAll(k.get());
  }

  void SetUnknown(std::string_view name, bool fromLine = true) {
    Sets.Names.insert(std::string(name));
    Sets.Unsure.insert(std::string(name));
    auto& v = Values[std::string(name)];
    v.Unknown = true;
    v.LineUnknown = v.LineUnknown || fromLine;
  }
  void SetKnown(std::string_view name, std::string text) {
    Sets.Names.insert(std::string(name));
    if (text.starts_with("-") || text.starts_with("(") || text.starts_with("!")) Sets.Unsure.insert(std::string(name));
    Values[std::string(name)].Known.push_back(std::move(text));
  }

 private:
  // valueOf: a value word as bash assigns it: a number when it is only arithmetic.
  void assignWord(std::string_view name, const Node* w) {
    if (!w) return SetKnown(name, "");
    if (!w->Kids.empty() &&
        std::all_of(w->Kids.begin(), w->Kids.end(), [](const auto& k) { return k->K == Kind::ArithmExp; }))
      return SetKnown(name, "0");
    const Field f = wordField(w);
    if (f.Dynamic) {
      // Whether the line makes the value is known once what the line sets is (LineUnknowns).
      Dynamic.emplace_back(std::string(name), w);
      return SetUnknown(name, false);
    }
    SetKnown(name, f.Text);
  }

  void note(const Node* n) {
    switch (n->K) {
      case Kind::Assign: {
        if (n->Text.empty()) return;  // an element of an array value: its parent is noted
        bool any = false;
        for (const auto& k : n->Kids) {
          if (k.get() == n->Index()) continue;
          if (k->K == Kind::Word) {
            assignWord(n->Text, k.get());
            any = true;
          } else if (k->K == Kind::Assign) {
            for (const auto& v : k->Kids)
              if (v.get() != k->Index() && v->K == Kind::Word) assignWord(n->Text, v.get());
            any = true;
          }
        }
        if (!any) SetKnown(n->Text, "");
        return;
      }
      case Kind::DeclClause:
        return declaration(n);
      case Kind::ForClause:
        return forLoop(n);
      case Kind::FuncDecl:
        Sets.Positional = true;  // its arguments
        return;
      case Kind::ParamExp: {
        // ${x:=word} and ${x=word} assign x.
        if (n->Kids.empty() || n->Kids[0]->K != Kind::Lit) return;
        const std::string_view t = n->Kids[0]->Text;
        size_t k = 0;
        while (k < t.size() && isNameChar(t[k])) ++k;
        if (k > 0 && k < t.size() && (t[k] == '=' || (t[k] == ':' && k + 1 < t.size() && t[k + 1] == '=')))
          SetUnknown(t.substr(0, k));
        return;
      }
      case Kind::CallExpr:
        return command(n);
      default:
        return;
    }
  }

  void declaration(const Node* n) {
    bool nameref = n->Text == "nameref", integer = false, functions = false;
    for (const auto& k : n->Kids) {
      if (k->K != Kind::Word) continue;
      const Field f = wordField(k.get());
      if (f.Dynamic) {
        Sets.All = true;  // a name (or an option) known only as the script runs
        continue;
      }
      if (f.Text.size() > 1 && f.Text[0] == '-') {
        nameref = nameref || f.Text.find('n') != std::string::npos;
        integer = integer || f.Text.find('i') != std::string::npos;
        functions = functions || f.Text.find('f') != std::string::npos;
      }
    }
    if (functions) return;
    for (const auto& k : n->Kids) {
      std::string name;
      const Node* value = nullptr;
      if (k->K == Kind::Assign) {
        name = k->Text;
        for (const auto& v : k->Kids)
          if (v.get() != k->Index() && v->K == Kind::Word) value = v.get();
      } else if (k->K == Kind::Word) {
        const Field f = wordField(k.get());
        if (f.Dynamic || f.Text.empty() || f.Text[0] == '-' || f.Text[0] == '+') continue;
        name = f.Text.substr(0, f.Text.find('='));
        if (!isParamName(name)) continue;
        // A quoted 'name=value' is assigned as written.
        if (const size_t eq = f.Text.find('='); eq != std::string::npos) SetKnown(name, f.Text.substr(eq + 1));
      }
      if (name.empty()) continue;
      Sets.Names.insert(name);
      if (integer) Integers.emplace_back(name, k->P);
      if (nameref) {
        // Assigning the reference assigns the name it holds: that name is set in a way not read
        // here; a name known only as the script runs may be any name.
        const Field target = value ? wordField(value) : Field{};
        if (!value) continue;
        if (target.Dynamic || !isParamName(target.Text.substr(0, target.Text.find('[')))) {
          Sets.All = true;
        } else {
          SetUnknown(target.Text.substr(0, target.Text.find('[')));
        }
      }
    }
  }

  void forLoop(const Node* n) {
    if (n->Kids.empty() || n->Kids[0]->K != Kind::Lit) return;  // for (( ... ))
    const std::string name(n->Kids[0]->Text);
    if (n->Text == "select") return SetUnknown(name);  // what the user answers
    bool words = false;
    for (const auto& k : n->Kids) {
      if (k->K != Kind::Word) continue;
      words = true;
      for (const auto& f : Fields(k.get())) {
        if (f.Dynamic) {
          SetUnknown(name);
        } else {
          SetKnown(name, f.Text);
        }
      }
    }
    if (!words && n->Kids[0]->Dollar) SetUnknown(name);  // for x; do: the positional parameters
  }

  void command(const Node* n) {
    if (n->Args().empty()) return;
    const Field first = wordField(n->Args()[0]);
    const std::string& name = first.Text;
    static const std::set<std::string_view> kSetters{"eval",    "source", ".",       "trap", "read",
                                                      "mapfile", "readarray", "printf", "getopts", "set"};
    if (first.Dynamic || !kSetters.contains(name)) return;
    std::vector<Field> args;
    for (size_t i = 1; i < n->Args().size(); ++i) args.push_back(wordField(n->Args()[i]));
    auto nameArg = [&](const Field& f) {
      if (f.Dynamic) {
        Sets.All = true;
        return;
      }
      const std::string base = f.Text.substr(0, f.Text.find('['));
      if (isParamName(base)) SetUnknown(base);
    };
    if (first.Dynamic) return;
    if (name == "eval" || name == "source" || name == "." || name == "trap") {
      Sets.All = true;  // text run here may set any name
    } else if (name == "read" || name == "mapfile" || name == "readarray") {
      const bool read = name == "read";
      const std::string_view valued = read ? "dinNptu" : "dnOsuCc";
      bool named = false;
      for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i].Text;
        if (!args[i].Dynamic && a.size() > 1 && a[0] == '-') {
          const size_t v = a.find_first_of(valued, 1);
          if (read && a.find('a', 1) != std::string::npos && (v == std::string::npos || a.find('a', 1) < v)) {
            if (a.find('a', 1) + 1 == a.size() && i + 1 < args.size()) nameArg(args[++i]);
            named = true;
            continue;
          }
          if (v != std::string::npos && v + 1 == a.size()) ++i;
          continue;
        }
        if (!read && named) continue;
        nameArg(args[i]);
        named = true;
      }
      if (!named) SetUnknown(read ? "REPLY" : "MAPFILE");
    } else if (name == "printf") {
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i].Text != "-v") continue;
        const Field& target = args[i + 1];
        if (target.Dynamic) {
          Sets.All = true;
          break;
        }
        const std::string base = target.Text.substr(0, target.Text.find('['));
        if (!isParamName(base)) break;
        // A format with no conversion and no escape is the value as written.
        const bool plain = i + 2 < args.size() && !args[i + 2].Dynamic &&
                           args[i + 2].Text.find_first_of("%\\") == std::string::npos;
        if (plain) {
          SetKnown(base, args[i + 2].Text);
        } else {
          SetUnknown(base);
        }
        break;
      }
    } else if (name == "getopts") {
      if (args.size() >= 2) nameArg(args[1]);
      SetUnknown("OPTARG");
    } else if (name == "set") {
      // set -- WORDS or set WORDS sets the positional parameters; set -o NAME does not.
      for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i].Text;
        if (a == "--" || a == "-") {
          Sets.Positional = true;
          break;
        }
        if (!args[i].Dynamic && a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
          if (a.find('o') != std::string::npos) ++i;
          continue;
        }
        Sets.Positional = true;
        break;
      }
    }
  }
};

// commandExtractor gathers the simple commands of one tree; with nested set it also walks into
// the words of the commands it took, into assignment values and subscripts, and into the
// substitutions of quoted subscripts bash evaluates, and lists what it finds there apart.
class commandExtractor {
 public:
  std::vector<AtomicCommand> commands;
  std::vector<AtomicCommand> nested;
  std::vector<AtomicCommand> declarations;
  bool withNested = false;
  const nameAnalysis* names = nullptr;

  void extract(const Node* root) {
    walk(root);
    if (withNested) unknownEvaluation();
  }

 private:
  // An evaluated text (arithmetic, a subscript, ${!n}) and the names it reads.
  struct evaluation {
    Pos At;
    std::set<std::string, std::less<>> Names;
  };
  std::vector<evaluation> evaluated_;
  int inside_ = 0;    // how many taken commands or assignment values the walk is in
  int textDepth_ = 0;  // how many quoted texts the walk is in (see commandsInText)
  size_t braceBudget_ = kMaxBraceWordsPerScript;
  // What exec with only redirections made the standard input of the commands after it.
  std::optional<AtomicCommand> execInput_;

  // quotedText: a word of plain and single-quoted text only, in which nothing runs or is evaluated
  // (most words: the walk passes them by).
  static bool quotedText(const Node* n) {
    if (n->K != Kind::Word) return false;
    return std::all_of(n->Kids.begin(), n->Kids.end(),
                       [](const auto& k) { return k->K == Kind::Lit || (k->K == Kind::SglQuoted && !k->Dollar); });
  }

  // walk is Walk with visit, called directly (a script's every node passes here).
  void walk(const Node* n) {
    if (!visit(n) || !n) return;
    for (const auto& k : n->Kids) walk(k.get());
  }
  std::vector<AtomicCommand>& list() { return inside_ > 0 ? nested : commands; }

  // walkFed walks n and gives every command found in it that reads no other input the input in
  // (a pipe when in is null).
  void walkFed(const Node* n, const AtomicCommand* in, int64_t pipedFrom = -1) {
    std::vector<AtomicCommand>& l = list();
    const size_t before = l.size();
    for (const auto& k : n->Kids) walk(k.get());
    for (size_t i = before; i < l.size(); ++i) {
      if (l[i].Stdin != AtomicCommand::Input::None) continue;
      if (in) {
        l[i].Stdin = in->Stdin;
        l[i].StdinText = in->StdinText;
        l[i].StdinDynamic = in->StdinDynamic;
      } else {
        l[i].Stdin = AtomicCommand::Input::Pipe;
        l[i].PipedFrom = pipedFrom;
      }
    }
  }

  // stdinOf is the standard input the redirections of a statement give, as a command records it.
  static std::optional<AtomicCommand> stdinOf(const Node* stmt) {
    bool any = false;
    for (const Node* r : stmt->Redirs())
      if (ReadsInput(r->O) && (r->Fd().empty() || r->Fd() == "0")) any = true;
    if (!any) return std::nullopt;
    auto call = newNode(Kind::CallExpr, stmt->P);
    auto word = newNode(Kind::Word, stmt->P);
    word->Kids.push_back(newNode(Kind::Lit, stmt->P, ":"));
    call->Call().Args.push_back(word.get());
    Node st;
    st.K = Kind::Stmt;
    st.Stmt().Cmd = call.get();
    st.Stmt().Redirs = stmt->Redirs();
    size_t budget = 0;
    return buildCommand(&st, budget);
  }

  bool visit(const Node* n) {
    if (!n) return true;
    if (withNested) noteEvaluated(n);
    if (isPipeline(n)) {
      walkPipeline(n);
      return false;
    }
    if (isCommandStmt(n)) {
      const size_t passed = boundsPassed;
      list().push_back(buildCommand(n, braceBudget_));
      AtomicCommand& built = list().back();
      if (execInput_ && built.Stdin == AtomicCommand::Input::None) {
        built.Stdin = execInput_->Stdin;
        built.StdinText = execInput_->StdinText;
        built.StdinDynamic = execInput_->StdinDynamic;
      }
      if (built.Name == "exec" && built.Args.empty() && !built.NameDynamic && stdinOf(n)) execInput_ = stdinOf(n);
      if (!withNested) return false;
      const AtomicCommand& c = list().back();
      const Pos at = c.Position;
      if (boundsPassed != passed) nested.push_back(unknownAt(at));
      std::vector<std::string> evaluated;
      for (size_t i = 0; i < c.Args.size(); ++i)
        if (subscriptsRun(c, i)) evaluated.push_back(c.Args[i]);
      ++inside_;
      for (const auto& k : n->Kids) walk(k.get());
      for (const auto& text : evaluated) commandsInText(text, at);
      --inside_;
      return false;
    }
    if (n->K == Kind::CallExpr) {
      if (!withNested) return false;
      ++inside_;
      for (const auto& k : n->Kids)
        if (!quotedText(k.get())) walk(k.get());
      --inside_;
      return false;
    }
    if (n->K == Kind::Stmt && n->Cmd() && n->Cmd()->K != Kind::CallExpr) {
      // A compound command's input is that of every command in it.
      if (auto in = stdinOf(n)) {
        walkFed(n, &*in);
        return false;
      }
    }
    if (n->K == Kind::CoprocClause || (n->K == Kind::ProcSubst && n->O == Op::ProcOut)) {
      // A coprocess and an output process substitution read a pipe the script writes.
      walkFed(n, nullptr);
      return false;
    }
    if (n->K == Kind::DeclClause && withNested) declarations.push_back(declarationOf(n));
    if (withNested) {
      // Quoted text that bash reads as a name or a number: the substitutions in its subscripts run.
      if (n->K == Kind::DeclClause && n->Text != "export") {
        quotedSubscripts(n);
      } else if (n->K == Kind::LetClause || n->K == Kind::TestClause) {
        quotedSubscripts(n);
      } else if (n->K == Kind::Assign) {
        for (const auto& k : n->Kids)
          if (k.get() != n->Index() && k->K == Kind::Word) commandsInText(WordString(k.get()), k->P);
      } else if (n->K == Kind::ForClause) {
        for (const auto& k : n->Kids)
          if (k->K == Kind::Word) commandsInText(WordString(k.get()), k->P);
      }
    }
    return true;
  }

  // declarationOf is a declaration clause as a command: its keyword, then its words.
  AtomicCommand declarationOf(const Node* n) {
    AtomicCommand d;
    d.Name = n->Text;
    d.Position = n->P;
    for (const auto& k : n->Kids) {
      Field f;
      if (k->K == Kind::Word) {
        f = wordField(k.get());
      } else if (k->K == Kind::Assign) {
        f.Text = k->Text + "=";
        for (const auto& v : k->Kids) {
          if (v.get() == k->Index() || v->K != Kind::Word) continue;
          const Field value = wordField(v.get());
          f.Text += value.Text;
          f.Dynamic = f.Dynamic || value.Dynamic;
        }
      } else {
        continue;
      }
      d.Args.push_back(f.Text);
      d.ArgDynamic.push_back(f.Dynamic);
      d.ArgSplits.push_back(false);
    }
    return d;
  }

  // walkPipeline walks the statements of a pipeline and tells each command that reads the one
  // before it where its input comes from.
  void walkPipeline(const Node* n) {
    int64_t producer = -1;
    for (size_t k = 0; k < n->Kids.size(); ++k) {
      const Node* st = n->Kids[k].get();
      const size_t before = list().size();
      const bool simple = isCommandStmt(st);
      if (k > 0 && !simple) {
        // A compound command: every command in it reads the pipe.
        auto* holder = st;
        std::vector<AtomicCommand>& l = list();
        walk(holder);
        for (size_t i = before; i < l.size(); ++i) {
          if (l[i].Stdin != AtomicCommand::Input::None) continue;
          l[i].Stdin = AtomicCommand::Input::Pipe;
          l[i].PipedFrom = producer;
        }
        producer = -1;
        continue;
      }
      walk(st);
      const bool took = simple && list().size() > before;
      if (k > 0 && took && list()[before].Stdin == AtomicCommand::Input::None) {
        list()[before].Stdin = AtomicCommand::Input::Pipe;
        list()[before].PipedFrom = producer;
      }
      producer = took ? int64_t(before) : -1;
    }
  }

  static AtomicCommand unknownAt(Pos at) {
    AtomicCommand c;
    c.NameDynamic = true;
    c.Position = at;
    return c;
  }

  // namesIn adds the names the parts of n read (in its literal text and as expansions).
  static void namesIn(const Node* n, std::set<std::string, std::less<>>& out) {
    Walk(n, [&](const Node* m) {
      if (!m) return true;
      // A substitution's own commands are judged where they stand.
      if (m->K == Kind::CmdSubst || m->K == Kind::ProcSubst) return false;
      if (m->K == Kind::ParamExp) {
        const std::string_view name = expansionName(m);
        if (!name.empty()) out.insert(std::string(name));
      }
      if (m->K == Kind::Lit && m != n) identifiersIn(m->Text, out);
      return true;
    });
  }

  // noteEvaluated: ${x@P} runs the substitutions of x's value as a prompt; the texts bash
  // evaluates as numbers or names (arithmetic, subscripts, ${!n}, a [[ -eq ]] test) are noted for
  // unknownEvaluation.
  void noteEvaluated(const Node* n) {
    if (n->K == Kind::ParamExp && !n->Kids.empty() && n->Kids[0]->K == Kind::Lit &&
        std::string_view(n->Kids[0]->Text).ends_with("@P")) {
      nested.push_back(unknownAt(n->P));
      return;
    }
    evaluation e{.At = n->P};
    switch (n->K) {
      case Kind::ArithmExp:
      case Kind::ArithmCmd:
      case Kind::LetClause:
        namesIn(n, e.Names);
        break;
      case Kind::ForClause:
        if (!n->Kids.empty() && n->Kids[0]->K == Kind::Word) namesIn(n->Kids[0].get(), e.Names);  // for (( ))
        break;
      case Kind::TestClause: {
        bool arith = false;
        Walk(n, [&](const Node* m) {
          if (m && m->K == Kind::Lit)
            for (std::string_view op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"})
              if (m->Text == op) arith = true;
          return true;
        });
        if (arith) namesIn(n, e.Names);
        break;
      }
      case Kind::Assign:
        if (n->Index()) namesIn(n->Index(), e.Names);
        break;
      case Kind::ParamExp: {
        if (n->Kids.empty() || n->Kids[0]->K != Kind::Lit) break;
        const std::string_view t = n->Kids[0]->Text;
        if (t.starts_with("!")) {
          // ${!n}: n's value is taken as a name, subscript and all.
          size_t k = 1;
          while (k < t.size() && isNameChar(t[k])) ++k;
          const bool keys = k < t.size() && (t[k] == '[' || t[k] == '@' || t[k] == '*');
          if (k > 1 && !keys) e.Names.insert(std::string(t.substr(1, k - 1)));
        }
        if (const size_t open = t.find('['); open != std::string_view::npos) {
          // An indexed array's subscript: its literal text and the expansions after the array name.
          identifiersIn(t.substr(open + 1), e.Names);
          for (size_t i = 1; i < n->Kids.size(); ++i) namesIn(n->Kids[i].get(), e.Names);
        }
        break;
      }
      default:
        break;
    }
    if (!e.Names.empty()) evaluated_.push_back(std::move(e));
  }

  // unsafe: evaluating name may run what cannot be known: the line sets it, or a name its value
  // reads, in a way not known before it runs. Each name is judged once for the whole line (a line
  // of names whose values read each other would otherwise be read again for every path to a name);
  // a name reached again while it is being judged, or past kMaxValueDepth names, is unsafe.
  static constexpr int kMaxValueDepth = 8;
  enum class judged : uint8_t { Busy, Safe, Unsafe };
  mutable std::map<std::string, judged, std::less<>> judged_;
  bool unsafe(std::string_view name, int depth) const {
    if (isNumericName(name)) return false;
    const lineNames& sets = names->Sets;
    if (isDigitChar(name[0]) || name == "@" || name == "*") return sets.Positional;
    if (sets.All) return true;
    auto it = names->Values.find(name);
    if (it == names->Values.end()) return false;  // the environment's
    if (it->second.Unknown) return true;
    // Values that read no name (numbers, most words) are safe without a note.
    const bool readsNames = std::any_of(it->second.Known.begin(), it->second.Known.end(), [](const std::string& t) {
      return std::any_of(t.begin(), t.end(), isNameStartChar);
    });
    if (!readsNames) return false;
    if (auto seen = judged_.find(name); seen != judged_.end()) return seen->second != judged::Safe;
    if (depth > kMaxValueDepth) return true;
    judged_[std::string(name)] = judged::Busy;
    bool bad = false;
    for (const auto& text : it->second.Known) {
      std::set<std::string, std::less<>> inner;
      identifiersIn(text, inner);
      for (const auto& n : inner)
        if (n != name && unsafe(n, depth + 1)) {
          bad = true;
          break;
        }
      if (bad) break;
    }
    judged_[std::string(name)] = bad ? judged::Unsafe : judged::Safe;
    return bad;
  }

  void unknownEvaluation() {
    for (const auto& [name, at] : names->Integers) {
      // Every value given to an integer name is evaluated.
      if (unsafe(name, 0)) nested.push_back(unknownAt(at));
    }
    for (const auto& e : evaluated_) {
      for (const auto& n : e.Names) {
        if (unsafe(n, 0)) {
          nested.push_back(unknownAt(e.At));
          break;
        }
      }
    }
  }

  void quotedSubscripts(const Node* clause) {
    for (const auto& k : clause->Kids)
      if (k->K == Kind::Word) commandsInText(WordString(k.get()), k->P);
  }

  // commandsInText lists, as nested commands at at, those of the substitutions inside the
  // brackets of text (what bash runs where it evaluates text as a subscripted name). Past the
  // bound of texts in texts the commands cannot be known.
  void commandsInText(std::string_view text, Pos at) {
    if (text.find('[') == std::string_view::npos ||
        (text.find("$(") == std::string_view::npos && text.find('`') == std::string_view::npos))
      return;
    if (textDepth_ >= 8) {
      nested.push_back(unknownAt(at));
      return;
    }
    for (size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
      int depth = 0;
      size_t close = open;
      for (; close < text.size(); ++close) {
        if (text[close] == '[') ++depth;
        if (text[close] == ']' && --depth == 0) break;
      }
      if (close >= text.size()) return;
      const std::string_view inner = text.substr(open + 1, close - open - 1);
      if (inner.find("$(") != std::string_view::npos || inner.find('`') != std::string_view::npos) {
        try {
          const lineTable lines(inner);
          parserImpl p(inner, 0, &lines, 0);
          auto w = p.ParseRawWord();
          if (!p.Bad()) {
            const size_t before = nested.size();
            ++inside_;
            ++textDepth_;
            walk(w.get());
            --textDepth_;
            --inside_;
            for (size_t i = before; i < nested.size(); ++i) {
              nested[i].Position = at;
              nested[i].NameOffset = -1;
            }
          }
        } catch (const std::exception&) {
          // Text bash would fail to evaluate runs nothing of it either.
        }
      }
      open = close;
    }
  }
};

}  // namespace

namespace {

// setsIfs: the script may set IFS (IFS=, read IFS, declare IFS, for IFS in ...): some IFS in it,
// quotes and backslashes aside, that is not read as $IFS or ${IFS}.
bool setsIfs(std::string_view script) {
  std::string t;
  for (char c : script)
    if (c != '\\' && c != '\'' && c != '"') t += c;
  for (size_t at = t.find("IFS"); at != std::string::npos; at = t.find("IFS", at + 1)) {
    if (at + 3 < t.size() && isNameChar(t[at + 3])) continue;
    if (at > 0 && isNameChar(t[at - 1])) continue;
    if (at > 0 && t[at - 1] == '$') continue;
    if (at > 1 && t[at - 1] == '{' && t[at - 2] == '$') continue;
    return true;
  }
  return false;
}

// extractionScope reads what the script sets and puts it where the word renderer of this thread
// reads it, for one extraction; it puts back what was there.
class extractionScope {
 public:
  // joinedScript: the script as the parser read it (JoinLines).
  extractionScope(std::string_view joinedScript, const Node* root, bool handed)
      : ifsBefore_(ifsSetByScript), setsBefore_(lineSets), boundsBefore_(boundsPassed) {
    // The names are read with what the script does to IFS known (their values' words).
    ifsSetByScript = setsIfs(joinedScript);
    Names.Run(root, handed);
    ifsSetByScript = ifsSetByScript || Names.Sets.All || Names.Sets.Names.contains("IFS");
    lineSets = &Names.Sets;
    Names.LineUnknowns();
  }
  ~extractionScope() {
    ifsSetByScript = ifsBefore_;
    lineSets = setsBefore_;
    boundsPassed = boundsBefore_;
  }
  extractionScope(const extractionScope&) = delete;
  extractionScope& operator=(const extractionScope&) = delete;

  nameAnalysis Names;

 private:
  bool ifsBefore_;
  const lineNames* setsBefore_;
  size_t boundsBefore_;
};

}  // namespace

base::Result<std::vector<AtomicCommand>> Extract(std::string_view script) {
  std::string joinedText;
  auto tree = parseJoined(script, &joinedText);
  if (!tree) return std::unexpected(tree.error());
  const extractionScope scope(joinedText, tree->get(), false);
  commandExtractor ex;
  ex.names = &scope.Names;
  ex.extract(tree->get());
  return std::move(ex.commands);
}

base::Result<Extraction> ExtractAll(std::string_view script, ExtractOptions opts) {
  std::string joinedText;
  auto tree = parseJoined(script, &joinedText);
  if (!tree) return std::unexpected(tree.error());
  const extractionScope scope(joinedText, tree->get(), opts.Handed);
  commandExtractor ex;
  ex.names = &scope.Names;
  ex.withNested = true;
  ex.extract(tree->get());
  Extraction out{std::move(ex.commands), std::move(ex.nested), std::move(ex.declarations), {}};
  for (auto& [name, v] : scope.Names.Values) out.Assignments.push_back({name, v.Known, v.Unknown, v.LineUnknown});
  return out;
}

}  // namespace adk::extagent::toolpack::bash::parser
