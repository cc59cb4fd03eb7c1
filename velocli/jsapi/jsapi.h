// What every script velocli sends to the suite shares: the runner names, js_escape for texts that
// enter a string literal, the one-pass filler of template placeholders, the four headless wrappers
// that open a document, run an operation's body on it, save or discard, close and answer with one
// string, the plain wrapper for bodies that open nothing, and the image-text script.
//
// Templates are constant texts of the program; a placeholder is two underscores, a name of
// capitals, digits and underscores, and two underscores (__BODY__). Every template is filled in one
// pass, so that no inserted value is searched again: a path holding "__BODY__" stays a path.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velocli::jsapi {

// The suite's script runners, the command of a run request.
inline constexpr std::string_view RunnerDoc = "veloheadlessjscli";     // writer documents
inline constexpr std::string_view RunnerSheet = "vcalcheadlessjscli";  // workbooks
inline constexpr std::string_view RunnerPpt = "vshowheadlessjscli";    // presentations
inline constexpr std::string_view RunnerPdf = "pdfheadlessjscli";      // PDF files
inline constexpr std::string_view RunnerUI = "ovelojsrunner";          // with the suite's window shown

// js_escape escapes a text for a single- or double-quoted JavaScript literal: backslash, apostrophe,
// double quote, line feed and carriage return; nothing else changes.
std::string js_escape(std::string_view s);

// js_number writes a number as a script literal: the shortest decimal that reads back as the same
// number, without an exponent (2.5, 3, 0.35, 1000000000000000000000); NaN, Infinity, -Infinity.
std::string js_number(double v);

// FillValue is what a placeholder is filled with: a text as it is, or (js_escaped) a text escaped
// by js_escape as it goes in, so that a text of many megabytes is not copied on its way.
struct FillValue {
  FillValue(std::string_view t) : text(t) {}
  FillValue(const std::string& t) : text(t) {}
  FillValue(const char* t) : text(t) {}
  std::string_view text;
  bool escape = false;  // js_escape the text as it is filled in
};
inline FillValue js_escaped(std::string_view text) {
  FillValue v(text);
  v.escape = true;
  return v;
}

// fill_placeholders replaces every __KEY__ of the template by its value in one walk: at each place
// the first pair whose needle matches wins, and inserted values are never scanned. The script is
// made at its size, in one buffer.
std::string fill_placeholders(std::string_view tmpl,
                              const std::vector<std::pair<std::string_view, FillValue>>& values);

// The headless wrappers: the whole script for a document at path (escaped here) running body (as
// given) as a function of the open document, saving before it closes when save is set.
std::string wrap_doc_headless(std::string_view path, std::string_view body, bool save);
std::string wrap_pdf_headless(std::string_view path, std::string_view body, bool save);
std::string wrap_ppt_headless(std::string_view path, std::string_view body, bool save);
std::string wrap_sheet_headless(std::string_view path, std::string_view body, bool save);

// PlainWrapper is the whole-script template of a body that opens nothing; wrap_plain fills its
// __BODY__ with the body unescaped. The body returns the answer string itself.
extern const std::string_view PlainWrapper;
std::string wrap_plain(std::string_view body);

// image_extract_script answers {"ok":true,"text":…} with what OCR reads in the image at path, or
// {"ok":false,"error":…}; it runs on RunnerUI with the image as the request's input.
std::string image_extract_script(std::string_view path);

}  // namespace velocli::jsapi
