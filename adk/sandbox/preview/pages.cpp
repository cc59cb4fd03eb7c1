// The pages a Markdown or text file is shown as: self-contained HTML the browser opens locally.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fcntl.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "adk/sandbox/preview/preview.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rer-over/pkg/libcmark/libcmark.h"

namespace adk::sandbox::preview {

namespace {

constexpr std::string_view markdownPage = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
{{base}}
<title>preview</title>
<style>
:root { color-scheme: light; }
* { box-sizing: border-box; }
body {
  margin: 0;
  padding: 32px 40px 48px;
  background: #ffffff;
  color: #1f2328;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Hiragino Sans GB",
    "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Zen Hei", "Helvetica Neue", Arial, sans-serif;
  font-size: 15px;
  line-height: 1.75;
}
h1, h2, h3, h4, h5, h6 { font-weight: 600; line-height: 1.4; margin: 24px 0 12px; }
h1 { font-size: 28px; padding-bottom: 8px; border-bottom: 1px solid #d8dee4; }
h2 { font-size: 22px; padding-bottom: 6px; border-bottom: 1px solid #d8dee4; }
h3 { font-size: 18px; }
h4 { font-size: 16px; }
h5, h6 { font-size: 14px; color: #57606a; }
p, ul, ol, blockquote, pre, table { margin: 0 0 16px; }
a { color: #0969da; text-decoration: none; }
blockquote { margin-left: 0; padding: 0 16px; color: #57606a; border-left: 4px solid #d0d7de; background: #f6f8fa; }
code {
  font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace;
  font-size: 0.9em;
  padding: 0.15em 0.35em;
  background: rgba(175, 184, 193, 0.2);
  border-radius: 4px;
}
pre { padding: 14px 16px; background: #f6f8fa; border-radius: 6px; overflow-x: auto; }
pre code { padding: 0; background: transparent; border-radius: 0; }
table { display: block; max-width: 100%; overflow-x: auto; border-collapse: collapse; }
th, td { padding: 6px 13px; border: 1px solid #d0d7de; }
th { background: #f6f8fa; font-weight: 600; }
tr:nth-child(2n) td { background: #f6f8fa; }
img { max-width: 100%; }
hr { height: 0; border: 0; border-top: 1px solid #d8dee4; margin: 24px 0; }
input[type="checkbox"] { margin-right: 6px; }
</style>
</head>
<body>
{{body}}
</body>
</html>
)";

constexpr std::string_view textPage = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>preview</title>
<style>
:root { color-scheme: light; }
html, body { margin: 0; padding: 0; background: #ffffff; }
body {
  color: #1f2328;
  font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", "Noto Sans Mono CJK SC",
    "WenQuanYi Zen Hei Mono", "PingFang SC", "Microsoft YaHei", monospace;
  font-size: 13px;
  line-height: 1.6;
}
.plain-text { margin: 0; padding: 18px 20px 24px; white-space: pre-wrap; word-break: break-all; tab-size: 4; }
.placeholder { color: #8c959f; }
</style>
</head>
<body><pre class="plain-text">{{body}}</pre></body>
</html>
)";

constexpr std::string_view cutNote = "……（内容过长，仅预览前 200 KB）";

// escapeURLPath percent-encodes what a URL path may not hold as it is.
std::string escapeURLPath(std::string_view p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string fileURLOfAbs(const std::string& abs) {
  return "file://" + escapeURLPath(abs.starts_with('/') ? abs : "/" + abs);
}

// validOrReplaced keeps valid UTF-8 and replaces each run of invalid bytes with one U+FFFD.
std::string validOrReplaced(std::string_view s) {
  std::string out;
  bool inBad = false;
  while (!s.empty()) {
    const auto d = base::utf8::DecodeRune(s);
    if (d.rune == base::utf8::RuneError && d.size == 1) {
      if (!inBad) out += "\xEF\xBF\xBD";
      inBad = true;
    } else {
      out.append(s.substr(0, d.size));
      inBad = false;
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// decodeAs decodes bytes of a charset to UTF-8; nullopt when the decoder reports an error.
std::optional<std::string> decodeAs(const char* charset, std::string_view data) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset, &status), &ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  // An invalid or unfinished sequence stops the conversion with an error instead of a substitute.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::u16string units(data.size() + 2, u'\0');
  UChar* target = reinterpret_cast<UChar*>(units.data());
  const char* source = data.data();
  ucnv_toUnicode(conv.get(), &target, target + units.size(), &source, data.data() + data.size(), nullptr, true,
                 &status);
  if (U_FAILURE(status)) return std::nullopt;
  units.resize(size_t(target - reinterpret_cast<UChar*>(units.data())));
  std::string text;
  text.reserve(units.size() * 3);
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = base::utf8::RuneError;  // a lone surrogate
    }
    base::utf8::AppendRune(text, c);
  }
  return text;
}

// decodeWithFallback decodes bytes of a charset; a cut may have split the last character, so up
// to three trailing bytes are given up, one at a time. Nothing decodes cleanly: the bytes as UTF-8.
std::string decodeWithFallback(const char* charset, std::string_view data) {
  std::string_view used = data;
  for (size_t k = 0; k < 4; ++k) {
    if (k > 0) {
      if (used.size() <= k) break;
      used.remove_suffix(1);
    }
    if (auto text = decodeAs(charset, used)) {
      if (validOrReplaced(*text).find("\xEF\xBF\xBD") == std::string::npos) return std::move(*text);
    }
  }
  return validOrReplaced(used);
}

// incompleteTail: the length of an unfinished UTF-8 sequence at the end of s (0 when none).
size_t incompleteTail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// replaceOnePass fills the page's placeholders in one pass: text put in is never searched again.
std::string replaceOnePass(std::string_view page, std::string_view base, std::string_view body) {
  std::string out;
  out.reserve(page.size() + base.size() + body.size());
  while (!page.empty()) {
    if (page.starts_with("{{base}}")) {
      out += base;
      page.remove_prefix(8);
    } else if (page.starts_with("{{body}}")) {
      out += body;
      page.remove_prefix(8);
    } else {
      out += page.front();
      page.remove_prefix(1);
    }
  }
  return out;
}

base::Error writePage(const std::string& target, std::string_view page) {
  if (auto err = base::fs::WriteFile(target, page, 0600)) return base::Errorf("写入临时 HTML 失败: %w", err);
  return {};
}

}  // namespace

base::Result<std::string> FileURL(const std::string& path) {
  auto abs = base::fs::Abs(path);
  if (!abs) return std::unexpected(abs.error());
  return fileURLOfAbs(*abs);
}

base::Result<std::string> RenderMarkdownToHTML(std::string_view markdown, const std::string& sourcePath) {
  if (auto err = rer_over::pkg::libcmark::Open()) return std::unexpected(base::Errorf("markdown 渲染失败: %w", err));
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_UNSAFE),
                                                                     &cmark_parser_free);
  if (!parser) return std::unexpected(base::Errorf("markdown 渲染失败: %w", base::New("no parser")));
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (!ext || !cmark_parser_attach_syntax_extension(parser.get(), ext)) {
      return std::unexpected(
          base::Errorf("markdown 渲染失败: %w", base::Errorf("extension %s is not available", name)));
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()), &cmark_node_free);
  if (!doc) return std::unexpected(base::Errorf("markdown 渲染失败: %w", base::New("no document")));
  char* html = cmark_render_html(doc.get(), CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) return std::unexpected(base::Errorf("markdown 渲染失败: %w", base::New("no output")));
  const std::string body(html);
  cmark_get_default_mem_allocator()->free(html);

  std::string baseElement;
  if (auto dir = base::fs::Abs(base::fs::Dir(sourcePath))) {
    baseElement = base::Sprintf("<base href=\"%s/\">", base::HTMLEscape(fileURLOfAbs(*dir)));
  }
  return replaceOnePass(markdownPage, baseElement, body);
}

namespace internal {

bool looksBinary(std::string_view data) {
  if (data.empty()) return false;
  if (data.find('\0') != std::string_view::npos) return true;
  size_t control = 0;
  for (unsigned char c : data) {
    if ((c >= 0x01 && c <= 0x08) || (c >= 0x0E && c <= 0x1F)) ++control;
  }
  return control * 10 > data.size();
}

base::Result<DecodedText> decodeTextPreview(std::string_view data) {
  DecodedText out;
  if (int64_t(data.size()) > MaxTextBytes) {
    data = data.substr(0, size_t(MaxTextBytes));
    out.Cut = true;
  }
  if (data.size() >= 3 && data.starts_with("\xEF\xBB\xBF")) {
    out.Text = validOrReplaced(data.substr(3));
    return out;
  }
  if (data.size() >= 2 && data.starts_with("\xFF\xFE")) {
    out.Text = decodeWithFallback("UTF-16LE", data.substr(2));
    return out;
  }
  if (data.size() >= 2 && data.starts_with("\xFE\xFF")) {
    out.Text = decodeWithFallback("UTF-16BE", data.substr(2));
    return out;
  }
  if (looksBinary(data)) return std::unexpected(base::New("文件疑似二进制内容，无法按文本预览"));
  if (base::utf8::Valid(data)) {
    out.Text = std::string(data);
    return out;
  }
  // A cut can end inside a character of an otherwise valid UTF-8 text: that text stays UTF-8.
  if (out.Cut) {
    const std::string_view whole = data.substr(0, data.size() - incompleteTail(data));
    if (whole.size() < data.size() && base::utf8::Valid(whole)) {
      out.Text = std::string(whole);
      return out;
    }
  }
  out.Text = decodeWithFallback("GB18030", data);
  return out;
}

}  // namespace internal

base::Result<std::string> RenderTextToHTML(std::string_view data) {
  auto decoded = internal::decodeTextPreview(data);
  if (!decoded) return std::unexpected(decoded.error());
  std::string text = std::move(decoded->Text);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (decoded->Cut) text += "\n\n" + std::string(cutNote);
  const std::string body = base::TrimSpace(text).empty() ? "<span class=\"placeholder\">（空文件）</span>"
                                                         : base::HTMLEscape(text);
  std::string page(textPage);
  const size_t at = page.find("{{body}}");
  page.replace(at, 8, body);
  return page;
}

base::Error WriteMarkdownAsHTML(const std::string& source, const std::string& target) {
  auto data = base::fs::ReadFile(source);
  if (!data) return base::Errorf("读取 Markdown 文件失败: %w", data.error());
  auto page = RenderMarkdownToHTML(*data, source);
  if (!page) return page.error();
  return writePage(target, *page);
}

base::Error WriteTextAsHTML(const std::string& source, const std::string& target) {
  const int fd = base::fs::RetryEINTR([&] { return ::open(source.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return base::Errorf("读取文本文件失败: %w", base::PathErr("open", source, errno));
  // One byte more than is shown tells whether the file was cut.
  std::string data(size_t(MaxTextBytes) + 1, '\0');
  size_t got = 0;
  base::Error readErr;
  while (got < data.size()) {
    const ssize_t n = base::fs::RetryEINTR([&] { return ::read(fd, data.data() + got, data.size() - got); });
    if (n < 0) {
      readErr = base::PathErr("read", source, errno);
      break;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (readErr) return base::Errorf("读取文本文件失败: %w", readErr);
  data.resize(got);
  auto page = RenderTextToHTML(data);
  if (!page) return page.error();
  return writePage(target, *page);
}

}  // namespace adk::sandbox::preview
