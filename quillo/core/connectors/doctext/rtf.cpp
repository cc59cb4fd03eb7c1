// The RTF reader: the text of an RTF document, read by our own reader (no library reads it).
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "base/utf8.h"
#include "quillo/core/connectors/doctext/doctext.h"

namespace quillo::core::connectors::doctext {

namespace {

// rtfReader turns RTF into its text: destinations that hold no body text (font and colour
// tables, pictures, field instructions, ...) are left out, \uN and \'hh characters decoded.
class rtfReader {
 public:
  explicit rtfReader(std::string_view src) : src_(src) {}

  base::Result<std::string> Read(const base::Context& ctx) {
    if (!src_.starts_with("{\\rtf")) return std::unexpected(base::New("not an RTF document"));
    states_.push_back({});
    while (pos_ < src_.size()) {
      if ((pos_ & 0xffff) == 0) {
        if (auto err = ctx.Err()) return std::unexpected(err);
      }
      char c = src_[pos_++];
      switch (c) {
        case '{':
          flush();
          skipChars_ = 0;
          states_.push_back(states_.back());
          break;
        case '}':
          flush();
          skipChars_ = 0;
          if (states_.size() > 1) states_.pop_back();
          break;
        case '\\':
          control();
          break;
        case '\r':
        case '\n':
          break;
        default:
          if (consumeSkip()) break;
          if (!states_.back().skip) bytes_.push_back(c);
      }
    }
    flush();
    return std::move(out_);
  }

 private:
  struct state {
    bool skip = false;
    int uc = 1;
  };

  bool consumeSkip() {
    if (skipChars_ <= 0) return false;
    --skipChars_;
    return true;
  }

  void emit(std::string_view text) {
    flush();
    if (!states_.back().skip) out_ += text;
  }

  void emitCode(uint32_t cp) {
    std::string s;
    base::utf8::AppendRune(s, static_cast<char32_t>(cp));
    emit(s);
  }

  void control() {
    if (pos_ >= src_.size()) return;
    char c = src_[pos_];
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      ++pos_;
      switch (c) {
        case '\'': {
          int v = 0, got = 0;
          while (got < 2 && pos_ < src_.size() && std::isxdigit(static_cast<unsigned char>(src_[pos_]))) {
            char h = src_[pos_++];
            v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            ++got;
          }
          if (consumeSkip()) return;
          if (!states_.back().skip) bytes_.push_back(static_cast<char>(v));
          return;
        }
        case '*':
          states_.back().skip = true;
          return;
        case '~':
          if (!consumeSkip()) emitCode(0xA0);
          return;
        case '_':
          if (!consumeSkip()) emit("-");
          return;
        case '-':
          return;
        case '\r':
        case '\n':
          emit("\n");
          return;
        default:
          if (consumeSkip()) return;
          if (!states_.back().skip) bytes_.push_back(c);
          return;
      }
    }
    size_t start = pos_;
    while (pos_ < src_.size() && std::isalpha(static_cast<unsigned char>(src_[pos_]))) ++pos_;
    std::string_view word = src_.substr(start, pos_ - start);
    bool hasArg = false;
    long arg = 0;
    bool neg = false;
    if (pos_ < src_.size() && src_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) {
      hasArg = true;
      if (arg < 100000000) arg = arg * 10 + (src_[pos_] - '0');
      ++pos_;
    }
    if (neg) arg = -arg;
    if (pos_ < src_.size() && src_[pos_] == ' ') ++pos_;
    word_(word, hasArg, arg);
  }

  void word_(std::string_view w, bool hasArg, long arg) {
    static const std::string_view kSkipped[] = {
        "fonttbl",   "colortbl",  "stylesheet", "info",       "pict",        "object",   "header",
        "headerl",   "headerr",   "headerf",    "footer",     "footerl",     "footerr",  "footerf",
        "footnote",  "listtable", "listoverridetable",        "rsidtbl",     "generator", "xmlnstbl",
        "themedata", "colorschememapping",      "datastore",  "latentstyles", "fldinst",  "filetbl",
        "revtbl",    "pgdsctbl",  "bkmkstart",  "bkmkend",    "nonshppict",  "annotation"};
    for (auto s : kSkipped) {
      if (w == s) {
        flush();
        states_.back().skip = true;
        return;
      }
    }
    if (w == "uc") {
      if (hasArg && arg >= 0) states_.back().uc = static_cast<int>(arg);
      return;
    }
    if (w == "ansicpg") {
      if (hasArg) {
        flush();
        codepage_ = static_cast<int>(arg);
      }
      return;
    }
    if (w == "u" && hasArg) {
      if (consumeSkip()) return;
      long v = arg < 0 ? arg + 65536 : arg;
      emitCode(static_cast<uint32_t>(v));
      skipChars_ = states_.back().uc;
      return;
    }
    if (consumeSkip()) return;
    if (w == "par" || w == "line" || w == "sect" || w == "page" || w == "row") return emit("\n");
    if (w == "tab" || w == "cell") return emit("\t");
    if (w == "emdash") return emitCode(0x2014);
    if (w == "endash") return emitCode(0x2013);
    if (w == "bullet") return emitCode(0x2022);
    if (w == "lquote") return emitCode(0x2018);
    if (w == "rquote") return emitCode(0x2019);
    if (w == "ldblquote") return emitCode(0x201C);
    if (w == "rdblquote") return emitCode(0x201D);
  }

  // flush decodes the pending 8-bit characters in the document's code page.
  void flush() {
    if (bytes_.empty()) return;
    std::string raw = std::move(bytes_);
    bytes_.clear();
    if (states_.back().skip) return;
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii || (codepage_ == 65001 && base::utf8::Valid(raw))) {
      out_ += raw;
      return;
    }
    const std::string from = "CP" + std::to_string(codepage_);
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "CP1252");
    if (cd == reinterpret_cast<iconv_t>(-1)) return;
    char* in = raw.data();
    size_t inLeft = raw.size();
    while (inLeft > 0) {
      char buf[4096];
      char* outp = buf;
      size_t outLeft = sizeof buf;
      size_t rc = iconv(cd, &in, &inLeft, &outp, &outLeft);
      out_.append(buf, static_cast<size_t>(outp - buf));
      if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
        // A byte the code page does not know, or a cut-off sequence: one replacement character.
        out_ += "\xEF\xBF\xBD";
        ++in;
        --inLeft;
      }
    }
    iconv_close(cd);
  }

  std::string_view src_;
  size_t pos_ = 0;
  std::vector<state> states_;
  std::string out_;
  std::string bytes_;
  int codepage_ = 1252;
  int skipChars_ = 0;
};

}  // namespace

base::Result<std::string> RTFText(const base::Context& ctx, std::string_view data) {
  return rtfReader(data).Read(ctx);
}

}  // namespace quillo::core::connectors::doctext
