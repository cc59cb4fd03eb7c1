#include "velocli/jsapi/pdf_scripts/pdf_scripts.h"

#include "base/json.h"
#include "velocli/jsapi/jsapi.h"

namespace velocli::jsapi::pdf_scripts {

namespace {

constexpr std::string_view kMerge = R"JS(var filePath = __FIRST_FILE__;
var pdfDoc = Application.Documents.Open(filePath, false, false, "", "", false);
if (!pdfDoc) throw new Error("failed to open PDF: " + filePath);
__INSERTS__
pdfDoc.SaveAs(__OUTPUT_PATH__);
pdfDoc.Close(0);
return JSON.stringify({ ok: true, action: "merged", output: __OUTPUT_PATH__, fileCount: __COUNT__ });)JS";

constexpr std::string_view kNoFiles = R"JS(throw new Error("no files to merge");)JS";

constexpr std::string_view kSplit = R"JS(pdfDoc.SplitDocument(__PAGES_PER_FILE__, "__OUTPUT_DIR__");
return JSON.stringify({ ok: true, action: "split", pages_per_file: __PAGES_PER_FILE__, output_dir: "__OUTPUT_DIR__" });)JS";

constexpr std::string_view kExportMarkdown = R"JS(var outputPath = "__OUTPUT_PATH__";
var startPage = __START_PAGE__;
var endPage = __END_PAGE__;
if (!pdfDoc || !pdfDoc.Exports || typeof pdfDoc.Exports.ExportToMarkdown !== "function") {
  throw new Error("ExportToMarkdown unavailable");
}
if (!pdfDoc.Exports.ExportToMarkdown(outputPath, startPage, endPage)) throw new Error("ExportToMarkdown failed");
return JSON.stringify({ ok: true, format: "markdown", output: outputPath, startPage: startPage, endPage: endPage });)JS";

constexpr std::string_view kExtract = R"JS(pdfDoc.ExtractPages("__PAGE_RANGE__", "__OUTPUT_PATH__");
return JSON.stringify({ ok: true, action: "extracted", pages: "__PAGE_RANGE__", output: "__OUTPUT_PATH__" });)JS";

constexpr std::string_view kExportText = R"JS(var outputPath = "__OUTPUT_PATH__";
var pageCount = pdfDoc.PageCount || 0;
pdfDoc.Exports.ExportToText(outputPath, pageCount > 0 ? "1-" + pageCount : "", "utf-8");
return JSON.stringify({ ok: true, format: "txt", output: outputPath, pages: pageCount });)JS";

constexpr std::string_view kExportImages = R"JS(pdfDoc.PdfToImage(false, 2, -1, "__OUTPUT_DIR__");
return JSON.stringify({ ok: true, format: "png", output: "__OUTPUT_DIR__" });)JS";

// Page numbers are 1-based; a negative one counts from the end (-1 is the last page).
constexpr std::string_view kPageRangeText = R"JS(var pageCount = pdfDoc.PageCount;
var start = __START__;
var end = __END__;
var from = start > 0 ? start - 1 : pageCount + start;
var to = end > 0 ? end - 1 : pageCount + end;
if (start === 0 || end === 0 || from < 0 || to >= pageCount || to < from) {
  throw new Error("page range out of range: " + start + "-" + end + " (pageCount=" + pageCount + ")");
}
var pages = [];
for (var i = from; i <= to; i++) pages.push(pdfDoc.PageText(i));
return JSON.stringify({ ok: true, pages: pages });)JS";

constexpr std::string_view kWatermark = R"JS(pdfDoc.Watermark.AddTextWatermark({ text: __TEXT__ });
__SAVE_AS__
return JSON.stringify({ ok: true, action: "watermark_added" });)JS";

constexpr std::string_view kFullText = R"JS(var text = pdfDoc.DocumentText;
return text === undefined || text === null ? "" : String(text);)JS";

constexpr std::string_view kMetadata = R"JS(var props = pdfDoc.DocProperty;
function prop(name) {
  var v = props ? props[name] : undefined;
  return v === undefined || v === null ? "" : v;
}
return JSON.stringify({ ok: true, metadata: { pageCount: pdfDoc.PageCount, title: prop("Title"), author: prop("Author"),
  subject: prop("Subject"), creationDate: prop("CreationDate"), modifyDate: prop("ModifyDate") } });)JS";

constexpr std::string_view kPageText = R"JS(var page = __PAGE__;
if (page === 0) throw new Error("page must be 1-based (>= 1, or negative from the end), got: 0");
var pageCount = pdfDoc.PageCount;
var index = page > 0 ? page - 1 : pageCount + page;
if (index < 0 || index > pageCount - 1) throw new Error("page out of range: " + page + " (pageCount=" + pageCount + ")");
var text = pdfDoc.PageText(index);
return text === undefined || text === null ? "" : String(text);)JS";

constexpr std::string_view kFormFields = R"JS(var formFields = pdfDoc.FormFields;
var fields = [];
var count = formFields.Count;
for (var i = 1; i <= count; i++) {
  var f = formFields.Item(i);
  fields.push({ index: i, name: f.Name, type: f.FieldType,
    value: f.Value === undefined || f.Value === null ? "" : f.Value,
    readOnly: f.ReadOnly === undefined || f.ReadOnly === null ? false : f.ReadOnly });
}
return JSON.stringify({ ok: true, count: fields.length, fields: fields });)JS";

// A child that is missing is passed over; PageIndex is 0-based as the suite gives it.
constexpr std::string_view kBookmarks = R"JS(function outline(node) {
  var out = [];
  if (!node) return out;
  var count = node.Count || 0;
  for (var i = 1; i <= count; i++) {
    var child = node.Children(i);
    if (!child) continue;
    var index = child.PageIndex;
    out.push({ title: child.Title, pageIndex: index, page: typeof index === "number" ? index + 1 : null,
      children: outline(child) });
  }
  return out;
}
return JSON.stringify({ ok: true, bookmarks: outline(pdfDoc.OutlineManager.RootOutline) });)JS";

// Hits do not overlap; once the limit is reached no more are taken, though every page is still
// read.
constexpr std::string_view kSearch = R"JS(var keyword = "__QUERY__";
if (keyword === "") return JSON.stringify({ ok: false, error: "empty search query" });
var limit = __LIMIT__;
var results = [];
var pageCount = pdfDoc.PageCount;
for (var p = 0; p < pageCount; p++) {
  var text = pdfDoc.PageText(p);
  text = text === undefined || text === null ? "" : String(text);
  var from = 0;
  while (results.length < limit) {
    var at = text.indexOf(keyword, from);
    if (at < 0) break;
    results.push({ page: p + 1, start: at, end: at + keyword.length, text: keyword });
    from = at + keyword.length;
  }
}
return JSON.stringify({ ok: true, query: keyword, count: results.length, truncated: results.length >= limit,
  results: results });)JS";

std::string dec(int64_t v) { return std::to_string(v); }

}  // namespace

std::string merge_files(const std::vector<std::string>& files, std::string_view output) {
  if (files.empty()) return std::string(kNoFiles);
  std::string inserts;
  for (size_t i = 1; i < files.size(); ++i) {
    inserts += "pdfDoc.Pages.InsertPagesFromFile(" + base::json::Quote(files[i]) + ", \"\", 1, 0, false);";
  }
  const std::string first = base::json::Quote(files[0]);
  const std::string out = base::json::Quote(output);
  const std::string count = std::to_string(files.size());
  return fill_placeholders(
      kMerge, {{"FIRST_FILE", first}, {"OUTPUT_PATH", out}, {"COUNT", count}, {"INSERTS", inserts}});
}

std::string split_pages(int32_t pages_per_file, std::string_view output_dir) {
  return fill_placeholders(kSplit,
                           {{"PAGES_PER_FILE", dec(pages_per_file)}, {"OUTPUT_DIR", js_escaped(output_dir)}});
}

std::string export_to_md(std::string_view output, int32_t start_page, int32_t end_page) {
  return fill_placeholders(
      kExportMarkdown,
      {{"OUTPUT_PATH", js_escaped(output)}, {"START_PAGE", dec(start_page)}, {"END_PAGE", dec(end_page)}});
}

std::string extract_pages(std::string_view page_range, std::string_view output) {
  return fill_placeholders(kExtract,
                           {{"PAGE_RANGE", js_escaped(page_range)}, {"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_to_text(std::string_view output) {
  return fill_placeholders(kExportText, {{"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_to_images(std::string_view output_dir) {
  return fill_placeholders(kExportImages, {{"OUTPUT_DIR", js_escaped(output_dir)}});
}

std::string read_page_range_text(int32_t start, int32_t end) {
  return fill_placeholders(kPageRangeText, {{"START", dec(start)}, {"END", dec(end)}});
}

std::string add_watermark_text_to_output(std::string_view text, const std::optional<std::string>& output) {
  const std::string save = output ? "pdfDoc.SaveAs(" + base::json::Quote(*output) + ");" : std::string();
  return fill_placeholders(kWatermark, {{"SAVE_AS", save}, {"TEXT", base::json::Quote(text)}});
}

std::string read_full_text() { return std::string(kFullText); }
std::string read_metadata() { return std::string(kMetadata); }
std::string read_page_text(int32_t page) { return fill_placeholders(kPageText, {{"PAGE", dec(page)}}); }
std::string read_form_fields() { return std::string(kFormFields); }
std::string read_bookmarks() { return std::string(kBookmarks); }

std::string search(std::string_view query) {
  return fill_placeholders(kSearch, {{"QUERY", js_escaped(query)}, {"LIMIT", dec(SearchHitLimit)}});
}

}  // namespace velocli::jsapi::pdf_scripts
