// The text of the documents the file tools read: plain text as it is; PDF and Word XML documents
// through the native library (opened on the first one); RTF by a small reader of our own; Word 97
// documents by catdoc, run as a child.
#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "adk/sandbox/pty/spawner.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/shared_library.h"
#include "base/utf8.h"
#include "quillo/core/connectors/maclocal/catalog.h"
#include "quillo/core/connectors/maclocal/files.h"
#include "quillo/core/connectors/maclocal/native_library.h"

#ifndef QUILLO_MACLOCAL_NATIVE_LIBRARY
#define QUILLO_MACLOCAL_NATIVE_LIBRARY "libquillo_maclocal_native.so"
#endif

namespace quillo::core::connectors::maclocal {

namespace {

// documentError is the answer for a document its reader refused.
base::Error documentError(int code) {
  return base::Errorf("系统操作失败（QuilloDocument:%d），请检查资源权限及状态", code);
}

// openNativeLibrary opens the native library of this build; never closed: its static state lives
// until the process ends.
base::Result<const internal::NativeLibrary*> openNativeLibrary() {
  return base::OpenTable<internal::NativeLibrary>("native library", QUILLO_MACLOCAL_NATIVE_LIBRARY,
                                                  internal::kNativeLibraryEntry, internal::kNativeLibraryABI);
}

// ---- RTF

// rtfReader turns RTF into its text: destinations that hold no body text (font and colour
// tables, pictures, field instructions, ...) are left out, \uN and \'hh characters decoded.
class rtfReader {
 public:
  explicit rtfReader(std::string_view src) : src_(src) {}

  base::Result<std::string> Read(const base::Context& ctx) {
    if (!src_.starts_with("{\\rtf")) return std::unexpected(documentError(1));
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

// ---- Word 97

// catdocText runs catdoc on the document, handed to it as an in-memory file.
base::Result<std::string> catdocText(const base::Context& ctx, const std::string& bytes) {
  int mem = memfd_create("quillo-document", MFD_CLOEXEC);
  if (mem < 0) return std::unexpected(base::Errno(errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } owned{mem};
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(mem, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Errno(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::lseek(mem, 0, SEEK_SET) != 0) return std::unexpected(base::Errno(errno));
  auto child = adk::sandbox::pty::Spawn({.Program = "catdoc",
                                         .Args = {"-d", "utf-8", "-w", "/dev/fd/3"},
                                         .Cwd = "/",
                                         .StderrTo = adk::sandbox::pty::SpawnRequest::ErrorStream::Null,
                                         .ExtraFiles = {mem}});
  if (!child) return std::unexpected(child.error());
  auto& p = **child;
  // A call that ends stops the reader: the child is killed and its output ends.
  auto stop = base::AfterFunc(ctx, [&p] { (void)p.Kill(); });
  auto text = base::ReadAll(*p.Stdout, MaxFileBytes);
  stop.Cancel();
  if (!text || text->size() > MaxFileBytes) (void)p.Kill();
  (void)p.CloseStreams();
  base::Error waited = p.Wait(ctx);
  if (auto err = ctx.Err()) {
    (void)p.Kill();                    // the call has ended: so does the child
    (void)p.Wait(base::Detached());    // reaped, so that none is left behind
    return std::unexpected(err);
  }
  if (!text) return std::unexpected(text.error());
  if (text->size() > MaxFileBytes) return std::unexpected(base::New("文件过大，请选择较小文件"));
  if (waited) return std::unexpected(documentError(2));
  if (!base::utf8::Valid(*text)) return std::unexpected(documentError(1));
  return std::move(*text);
}

}  // namespace

base::Result<const internal::NativeLibrary*> NativeLibraryTable() {
  static std::once_flag once;
  static base::Result<const internal::NativeLibrary*> lib = std::unexpected(base::New("unset"));
  std::call_once(once, [] { lib = openNativeLibrary(); });
  return lib;
}

base::Result<std::string> RTFText(const base::Context& ctx, std::string_view data) {
  return rtfReader(data).Read(ctx);
}

base::Result<std::string> DecodeFileText(const base::Context& ctx, const std::string& path, const std::string& bytes) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  const std::string ext = internal::LowerExt(path);
  if (ext == ".pdf") {
    auto lib = NativeLibraryTable();
    if (!lib) return std::unexpected(lib.error());
    std::string text;
    if (!(*lib)->PDFText(bytes, &text).empty()) return std::unexpected(base::New("无法读取 PDF 正文"));
    return text;
  }
  if (ext == ".docx" || ext == ".rtf" || ext == ".doc") {
    if (bytes.empty()) return std::string();
    if (ext == ".rtf") return RTFText(ctx, bytes);
    if (ext == ".doc") return catdocText(ctx, bytes);
    auto lib = NativeLibraryTable();
    if (!lib) return std::unexpected(lib.error());
    std::string text;
    if (!(*lib)->WordXMLText(bytes, &text).empty()) return std::unexpected(documentError(1));
    return text;
  }
  if (!IsText(bytes)) return std::unexpected(base::New("不支持该文件格式或编码"));
  return bytes;
}

}  // namespace quillo::core::connectors::maclocal
