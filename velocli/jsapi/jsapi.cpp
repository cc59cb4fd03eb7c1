#include "velocli/jsapi/jsapi.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace velocli::jsapi {

namespace {

// Every wrapper's catch answers with the failure answer: the error's message, or its string form
// when that is empty.

// A writer document already open under the path (compared with "/" as "\" and in lower case) is
// used as it is; otherwise the file is opened.
constexpr std::string_view kDocWrapper = R"JS((function () {
  try {
    Application.DisplayAlerts = false;
    var filePath = "__FILE_PATH__";
    var want = filePath.replace(/\//g, "\\").toLowerCase();
    var doc = null;
    var docs = Application.Documents;
    for (var i = 1; i <= docs.Count; i++) {
      var d = docs.Item(i);
      if (String(d.FullName || "").toLowerCase() === want) { doc = d; break; }
    }
    if (!doc) doc = Application.Documents.Open(filePath, false, false, false);
    if (!doc) throw new Error("failed to open: " + filePath);
    var result = (function (doc) {
__BODY__
    })(doc);
    __SAVE_AND_CLOSE__
    return typeof result === "string" ? result : JSON.stringify(result);
  } catch (e) {
    return JSON.stringify({ ok: false, error: (e && e.message) ? e.message : String(e) });
  }
})())JS";

// PDF files are always opened anew.
constexpr std::string_view kPdfWrapper = R"JS((function () {
  try {
    var filePath = "__FILE_PATH__";
    var pdfDoc = Application.Documents.Open(filePath,false,false,"","",false);
    if (!pdfDoc) throw new Error("failed to open PDF: " + filePath);
    var result = (function (pdfDoc) {
__BODY__
    })(pdfDoc);
    __SAVE_AND_CLOSE__
    return typeof result === "string" ? result : JSON.stringify(result);
  } catch (e) {
    return JSON.stringify({ ok: false, error: (e && e.message) ? e.message : String(e) });
  }
})())JS";

// Presentations without a name are passed over in the search for an open one.
constexpr std::string_view kPptWrapper = R"JS((function () {
  try {
    Application.DisplayAlerts = false;
    var filePath = "__FILE_PATH__";
    var want = filePath.replace(/\//g, "\\").toLowerCase();
    var pres = null;
    var list = Application.Presentations;
    for (var i = 1; i <= list.Count; i++) {
      var p = list.Item(i);
      var name = p.FullName;
      if (name === undefined || name === null || name === "") continue;
      if (String(name).toLowerCase() === want) { pres = p; break; }
    }
    if (!pres) pres = Application.Presentations.Open(filePath, false, false, false);
    if (!pres) throw new Error("failed to open: " + filePath);
    var result = (function (pres) {
__BODY__
    })(pres);
    __SAVE_AND_CLOSE__
    return typeof result === "string" ? result : JSON.stringify(result);
  } catch (e) {
    return JSON.stringify({ ok: false, error: (e && e.message) ? e.message : String(e) });
  }
})())JS";

constexpr std::string_view kSheetWrapper = R"JS((function () {
  try {
    Application.DisplayAlerts = false;
    var filePath = "__FILE_PATH__";
    var want = filePath.replace(/\//g, "\\").toLowerCase();
    var wb = null;
    var books = Application.Workbooks;
    for (var i = 1; i <= books.Count; i++) {
      var b = books.Item(i);
      if (String(b.FullName || "").toLowerCase() === want) { wb = b; break; }
    }
    if (!wb) wb = Application.Workbooks.Open(filePath);
    if (!wb) throw new Error("failed to open: " + filePath);
    var result = (function (wb) {
__BODY__
    })(wb);
    __SAVE_AND_CLOSE__
    return typeof result === "string" ? result : JSON.stringify(result);
  } catch (e) {
    return JSON.stringify({ ok: false, error: (e && e.message) ? e.message : String(e) });
  }
})())JS";

constexpr std::string_view kPlainWrapper = R"JS((function () {
  try {
__BODY__
  } catch (e) {
    return JSON.stringify({ ok: false, error: (e && e.message) ? e.message : String(e) });
  }
})())JS";

bool needsJsEscape(char c) { return c == '\\' || c == '\'' || c == '"' || c == '\n' || c == '\r'; }

// jsEscapedSize is the size of js_escape(s).
size_t jsEscapedSize(std::string_view s) {
  size_t escapes = 0;
  for (char c : s) escapes += needsJsEscape(c);
  return s.size() + escapes;
}

void appendJsEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!needsJsEscape(c)) continue;
    out.append(s, start, i - start);
    out.push_back('\\');
    out.push_back(c == '\n' ? 'n' : c == '\r' ? 'r' : c);
    start = i + 1;
  }
  out.append(s, start, s.size() - start);
}

size_t filledSize(const FillValue& v) { return v.escape ? jsEscapedSize(v.text) : v.text.size(); }

std::string wrap(std::string_view tmpl, std::string_view path, std::string_view body,
                 std::string_view closing) {
  return fill_placeholders(tmpl,
                           {{"FILE_PATH", js_escaped(path)}, {"BODY", body}, {"SAVE_AND_CLOSE", closing}});
}

}  // namespace

const std::string_view PlainWrapper = kPlainWrapper;

std::string js_escape(std::string_view s) {
  // Made at its size: a script may carry a text of many megabytes.
  std::string out;
  out.reserve(jsEscapedSize(s));
  appendJsEscaped(out, s);
  return out;
}

std::string js_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest digits that read back, then laid out without an exponent.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)dd
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string fill_placeholders(std::string_view tmpl,
                              const std::vector<std::pair<std::string_view, FillValue>>& values) {
  std::vector<std::string> needles;
  needles.reserve(values.size());
  for (const auto& [key, value] : values) needles.push_back("__" + std::string(key) + "__");
  // The script is made at its size: a value may be a text of many megabytes, and the template
  // names it a known number of times.
  size_t size = tmpl.size();
  for (size_t k = 0; k < needles.size(); ++k) {
    for (size_t at = tmpl.find(needles[k]); at != std::string_view::npos;
         at = tmpl.find(needles[k], at + 1)) {
      size += filledSize(values[k].second);
    }
  }
  std::string out;
  out.reserve(size);
  size_t i = 0;
  while (i < tmpl.size()) {
    // Every needle starts with "__": the text up to the next one is copied as it is.
    const size_t next = tmpl.find("__", i);
    if (next == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, next - i));
    i = next;
    bool replaced = false;
    for (size_t k = 0; k < needles.size(); ++k) {
      if (tmpl.substr(i).starts_with(needles[k])) {
        const FillValue& v = values[k].second;
        if (v.escape) {
          appendJsEscaped(out, v.text);
        } else {
          out.append(v.text);
        }
        i += needles[k].size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      const size_t n = std::max<size_t>(1, base::utf8::DecodeRune(tmpl.substr(i)).size);
      out.append(tmpl.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string wrap_doc_headless(std::string_view path, std::string_view body, bool save) {
  return wrap(kDocWrapper, path, body, save ? "doc.Save(); doc.Close(0);" : "doc.Close(0);");
}

std::string wrap_pdf_headless(std::string_view path, std::string_view body, bool save) {
  return wrap(kPdfWrapper, path, body, save ? "pdfDoc.Save(); pdfDoc.Close(0);" : "pdfDoc.Close(0);");
}

std::string wrap_ppt_headless(std::string_view path, std::string_view body, bool save) {
  return wrap(kPptWrapper, path, body,
              save ? "pres.Save(); pres.Close();" : "pres.Saved = true; pres.Close();");
}

std::string wrap_sheet_headless(std::string_view path, std::string_view body, bool save) {
  return wrap(kSheetWrapper, path, body, save ? "wb.Save(); wb.Close(false);" : "wb.Close(false);");
}

std::string wrap_plain(std::string_view body) { return fill_placeholders(kPlainWrapper, {{"BODY", body}}); }

std::string image_extract_script(std::string_view path) {
  return "(function(){ try { return JSON.stringify({ok:true, text: OCR('" + js_escape(path) +
         "')}); } catch(e) { return JSON.stringify({ok:false, error: e.message}); } })()";
}

}  // namespace velocli::jsapi
