#include "velocli/jsapi/doc_scripts/doc_scripts.h"

#include "velocli/jsapi/jsapi.h"

namespace velocli::jsapi::doc_scripts {

namespace {

constexpr std::string_view kReadFullText = R"JS(return doc.Content.Text;)JS";

// A style whose name holds "Heading" (or its Chinese name) is a heading of the level of the first
// digit in the name.
constexpr std::string_view kReadOutline = R"JS(var items = [];
var paras = doc.Paragraphs;
for (var i = 1; i <= paras.Count; i++) {
  var p = paras.Item(i);
  var st = p.Range.Style;
  var name = (st && typeof st === "object" && st.NameLocal !== undefined && st.NameLocal !== null)
    ? String(st.NameLocal) : String(st);
  if (name.indexOf("Heading") >= 0 || name.indexOf("标题") >= 0) {
    var digit = /[0-9]/.exec(name);
    items.push({ index: i, level: digit ? Number(digit[0]) : 0, style: name,
                 text: String(p.Range.Text).replace(/\r/g, "") });
  }
}
return JSON.stringify({ ok: true, type: "outline", items: items });)JS";

constexpr std::string_view kReadMetadata = R"JS(var meta = {};
var props = doc.BuiltInDocumentProperties;
for (var i = 1; i <= props.Count; i++) {
  try {
    var prop = props.Item(i);
    meta[prop.Name] = String(prop.Value);
  } catch (e) {}
}
return JSON.stringify({ ok: true, type: "metadata", metadata: meta });)JS";

// Tables nested in a cell are read with their parent (NestingLevel above 1 is not listed on top);
// a cell's own text leaves out the paragraphs that start inside one of its nested tables.
constexpr std::string_view kReadTables = R"JS(function clean(t) {
  return String(t === undefined || t === null ? "" : t).replace(/\r/g, "").replace(/\x07/g, "").trim();
}
function nestedOf(rng) {
  var out = [];
  try {
    var ts = rng.Tables;
    for (var k = 1; k <= ts.Count; k++) out.push(ts.Item(k));
  } catch (e) {}
  return out;
}
function cellText(cell, nested) {
  var rng = cell.Range;
  if (nested.length === 0) return clean(rng.Text);
  var parts = [];
  var ps = rng.Paragraphs;
  for (var i = 1; i <= ps.Count; i++) {
    var pr = ps.Item(i).Range;
    var start = pr.Start;
    var inside = false;
    for (var k = 0; k < nested.length; k++) {
      var tr = nested[k].Range;
      if (start >= tr.Start && start < tr.End) { inside = true; break; }
    }
    if (inside) continue;
    var t = clean(pr.Text);
    if (t) parts.push(t);
  }
  return parts.join("\n");
}
function readTable(tbl) {
  var rows = tbl.Rows.Count;
  var cols = tbl.Columns.Count;
  var data = [];
  var nestedTables = [];
  for (var r = 1; r <= rows; r++) {
    var row = [];
    for (var c = 1; c <= cols; c++) {
      var cell = null;
      try { cell = tbl.Cell(r, c); } catch (e) { cell = null; }
      if (!cell) { row.push(""); continue; }
      var nested = nestedOf(cell.Range);
      var text = "";
      try { text = cellText(cell, nested); } catch (e) { text = ""; }
      row.push(text);
      for (var k = 0; k < nested.length; k++) {
        var inner = readTable(nested[k]);
        nestedTables.push({ row: r, col: c, rows: inner.rows, cols: inner.cols, data: inner.data,
                            nestedTables: inner.nestedTables });
      }
    }
    data.push(row);
  }
  return { rows: rows, cols: cols, data: data, nestedTables: nestedTables };
}
var tables = [];
var all = doc.Tables;
for (var i = 1; i <= all.Count; i++) {
  var tbl = all.Item(i);
  var level = 1;
  try { level = tbl.NestingLevel; } catch (e) {}
  if (level > 1) continue;
  var t = readTable(tbl);
  tables.push({ index: tables.length + 1, rows: t.rows, cols: t.cols, data: t.data, nestedTables: t.nestedTables });
}
return JSON.stringify({ ok: true, type: "tables", tables: tables });)JS";

constexpr std::string_view kReadParagraph = R"JS(var count = doc.Paragraphs.Count;
var idx = __INDEX__;
if (idx < 0) idx = count + idx + 1;
if (idx < 1 || idx > count) throw new Error("paragraph index out of range: " + idx + " (total: " + count + ")");
return doc.Paragraphs.Item(idx).Range.Text;)JS";

// A start that is still below 1 goes to the suite, whose error is the answer.
constexpr std::string_view kReadParagraphRange = R"JS(var count = doc.Paragraphs.Count;
var s = __START__;
var e = __END__;
if (s < 0) s = count + s + 1;
if (e < 0) e = count + e + 1;
var out = [];
for (var i = s; i <= e && i <= count; i++) out.push(doc.Paragraphs.Item(i).Range.Text);
return JSON.stringify({ ok: true, paragraphs: out });)JS";

constexpr std::string_view kReadFind = R"JS(var query = "__FIND__";
var rng = doc.Content;
var f = rng.Find;
f.ClearFormatting();
f.Text = query;
f.Forward = true;
f.Wrap = 0;
f.MatchWildcards = false;
var results = [];
while (results.length < 10000 && f.Execute()) {
  results.push({ text: rng.Text, target: { range: [rng.Start, rng.End] } });
}
return JSON.stringify({ ok: true, query: query, count: results.length, results: results });)JS";

constexpr std::string_view kCheck = R"JS(var issues = [];
var paras = doc.Paragraphs;
for (var i = 1; i <= paras.Count; i++) {
  var text = String(paras.Item(i).Range.Text).replace(/\r/g, "");
  if (!text) continue;
  if (/\s{2,}/.test(text)) issues.push({ paragraph: i, type: "double_space", text: text.substring(0, 50) });
}
return JSON.stringify({ ok: true, issues: issues, total: issues.length });)JS";

// The comparison writes its differences into a new document (target 2); the documents that were not
// open before are the ones it made.
constexpr std::string_view kCompare = R"JS(var otherPath = "__OTHER_PATH__";
function keyOf(d) {
  var name = "";
  var full = "";
  try { name = d.Name === undefined || d.Name === null ? "" : String(d.Name); } catch (e) {}
  try { full = d.FullName === undefined || d.FullName === null ? "" : String(d.FullName); } catch (e) {}
  return name + "|" + full;
}
var before = {};
var docs = Application.Documents;
for (var i = 1; i <= docs.Count; i++) before[keyOf(docs.Item(i))] = true;
try {
  doc.Compare(otherPath, "velocli", 2, true, true);
} catch (e) {
  return JSON.stringify({ ok: false, action: "compared", error: (e && e.message) ? e.message : String(e) });
}
var created = [];
for (var i = 1; i <= Application.Documents.Count; i++) {
  var d = Application.Documents.Item(i);
  if (!before[keyOf(d)]) created.push(d);
}
function revisionCount(d) {
  try { return d.Revisions.Count; } catch (e) { return 0; }
}
var result = null;
for (var k = 0; k < created.length; k++) {
  if (revisionCount(created[k]) > 0) { result = created[k]; break; }
}
if (!result && created.length > 0) result = created[0];
if (!result && revisionCount(doc) > 0) result = doc;
var typeNames = { 1: "insert", 2: "delete", 3: "property", 4: "paragraphNumber", 5: "displayField",
  6: "reconcile", 7: "conflict", 8: "style", 9: "replace", 10: "paragraphProperty", 11: "tableProperty",
  12: "sectionProperty", 13: "styleDefinition", 14: "movedFrom", 15: "movedTo", 16: "cellInsertion",
  17: "cellDeletion", 18: "cellMerge" };
var count = result ? revisionCount(result) : 0;
var revisions = [];
for (var r = 1; result && r <= count && r <= 500; r++) {
  try {
    var rev = result.Revisions.Item(r);
    var type = rev.Type;
    revisions.push({ index: r, type: type === undefined ? null : type,
                     typeName: typeNames[type] || "unknown", author: String(rev.Author),
                     text: String(rev.Range.Text).replace(/[\r\x07]/g, "").trim().substring(0, 200) });
  } catch (e) {}
}
for (var k = 0; k < created.length; k++) {
  if (created[k] !== doc) {
    try { created[k].Close(false); } catch (e) {}
  }
}
return JSON.stringify({ ok: true, action: "compared", count: count, revisions: revisions, identical: count === 0 });)JS";

constexpr std::string_view kEditAppend = R"JS(var rng = doc.Content;
rng.Collapse(0);
rng.InsertAfter("__TEXT__");
return JSON.stringify({ ok: true, action: "appended" });)JS";

constexpr std::string_view kEditInsertAtChar = R"JS(var n = __CHAR__;
if (n < 0 || n > doc.Content.End) throw new Error("character index out of range");
doc.Range(n, n).InsertAfter("__TEXT__");
return JSON.stringify({ ok: true, action: "inserted", char: n });)JS";

// Count + 1 is after the last paragraph; the text becomes a paragraph of its own.
constexpr std::string_view kEditInsertAtParagraph = R"JS(var idx = __PARA_INDEX__;
var count = doc.Paragraphs.Count;
if (idx < 1 || idx > count + 1) throw new Error("paragraph index out of range");
var rng;
if (idx <= count) {
  rng = doc.Paragraphs.Item(idx).Range;
  rng.Collapse(1);
} else {
  rng = doc.Content;
  rng.Collapse(0);
}
rng.InsertBefore("__TEXT__" + "\r");
return JSON.stringify({ ok: true, action: "inserted", at_paragraph: idx });)JS";

constexpr std::string_view kEditInsertImage = R"JS(var kind = "__KIND__";
var idx = __INDEX__;
var rng;
if (kind === "paragraph") {
  var count = doc.Paragraphs.Count;
  if (idx < 1 || idx > count + 1) throw new Error("paragraph index out of range");
  if (idx <= count) {
    rng = doc.Paragraphs.Item(idx).Range;
    rng.Collapse(1);
  } else {
    rng = doc.Content;
    rng.Collapse(0);
  }
} else {
  if (idx < 0 || idx > doc.Content.End) throw new Error("character index out of range");
  rng = doc.Range(idx, idx);
}
rng.InlineShapes.AddPicture("__IMAGE__", false, true);
if (kind === "paragraph") return JSON.stringify({ ok: true, action: "image_inserted", paragraph: idx });
return JSON.stringify({ ok: true, action: "image_inserted", char: idx });)JS";

// The count comes from a pass of its own, so a replacement that holds the find text counts once.
constexpr std::string_view kEditFindReplace = R"JS(var findText = "__FIND__";
var replaceText = "__REPLACE__";
var useRegex = __USE_REGEX__;
var count = 0;
var rng = doc.Content;
var f = rng.Find;
f.ClearFormatting();
f.Text = findText;
f.Forward = true;
f.Wrap = 0;
f.MatchWildcards = useRegex;
while (f.Execute()) count++;
var all = doc.Content;
all.Find.ClearFormatting();
all.Find.Replacement.ClearFormatting();
all.Find.Execute(findText, false, false, useRegex, false, false, true, 1, false, replaceText, 2);
return JSON.stringify({ ok: true, replaced: count });)JS";

constexpr std::string_view kExportTxt = R"JS(var output = "__OUTPUT_PATH__";
doc.SaveAs2(output, 2);
return JSON.stringify({ ok: true, format: "txt", output: output });)JS";

constexpr std::string_view kExportHtml = R"JS(var output = "__OUTPUT_PATH__";
doc.SaveAs2(output, 8);
return JSON.stringify({ ok: true, format: "html", output: output });)JS";

// The advanced extension's exportDocumentAsMarkdown when it is loaded, else the document's own
// converter.
constexpr std::string_view kExportMd = R"JS(var savePath = "__OUTPUT_PATH__";
if (typeof exportDocumentAsMarkdown === "function") {
  var res = exportDocumentAsMarkdown({ savePath: savePath, doc: doc });
  if (!res || !res.ok) throw new Error((res && res.message) || "exportDocumentAsMarkdown failed");
  return JSON.stringify(res);
}
var ex = typeof doc.GetDocumentEx === "function" ? doc.GetDocumentEx() : null;
if (!ex || typeof ex.ConvertToMarkdown !== "function") {
  throw new Error("ConvertToMarkdown unavailable (advanced JSAPI not loaded)");
}
if (!ex.ConvertToMarkdown(savePath)) throw new Error("ConvertToMarkdown failed");
return JSON.stringify({ ok: true, message: "success", data: { savePath: savePath } });)JS";

// Page 0 is every page. The file names join the folder with what it already uses.
constexpr std::string_view kExportImages = R"JS(var outDir = "__OUTPUT_DIR__";
var wantPage = __PAGE__;
var pages = doc.Windows.Item(1).Panes.Item(1).Pages;
var total = pages.Count;
if (total < 1) throw new Error("document has no pages to export");
var first = wantPage > 0 ? wantPage : 1;
var last = wantPage > 0 ? wantPage : total;
if (first > total) throw new Error("page " + first + " out of range (document has " + total + " pages)");
var sep = /[\/\\]$/.test(outDir) ? "" : (outDir.indexOf("\\") >= 0 ? "\\" : "/");
var files = [];
for (var i = first; i <= last; i++) {
  var file = outDir + sep + "page" + i + ".png";
  pages.Item(i).SaveAsPNG(file);
  files.push(file);
}
return JSON.stringify({ ok: true, format: "png", pages: total, exported: files.length, outputDir: outDir,
                        files: files });)JS";

constexpr std::string_view kCreateFromText = R"JS(doc.Content.Text = "__TEXT__";
return JSON.stringify({ ok: true, action: "created" });)JS";

// Each key counts its markers in a pass of its own, then replaces them all. The count stops should
// the search wrap around to an occurrence it has counted.
constexpr std::string_view kFillTemplate = R"JS(var data = JSON.parse("__DATA_JSON__");
var filled = 0;
var keys = Object.keys(data);
for (var k = 0; k < keys.length; k++) {
  var marker = "{{" + keys[k] + "}}";
  var value = String(data[keys[k]]);
  var rng = doc.Content;
  var f = rng.Find;
  f.ClearFormatting();
  f.Text = marker;
  f.Replacement.Text = value;
  f.Forward = true;
  f.Wrap = 1;
  var last = -1;
  while (f.Execute()) {
    if (rng.Start <= last) break;
    last = rng.Start;
    filled++;
  }
  var all = doc.Content;
  all.Find.ClearFormatting();
  all.Find.Replacement.ClearFormatting();
  all.Find.Execute(marker, false, false, false, false, false, true, 1, false, value, 2);
}
return JSON.stringify({ ok: true, filled: filled });)JS";

constexpr std::string_view kNewDocument = R"JS((function () {
  try {
    Application.DisplayAlerts = false;
    var doc = Application.Documents.Add();
    var result = (function (doc) {
__BODY__
    })(doc);
    doc.SaveAs2("__OUTPUT_PATH__");
    doc.Close(0);
    return typeof result === "string" ? result : JSON.stringify(result);
  } catch (e) {
    return JSON.stringify({ ok: false, error: (e && e.message) ? e.message : String(e) });
  }
})())JS";

constexpr std::string_view kTemplateFill = R"JS((function () {
  try {
    Application.DisplayAlerts = false;
    var templatePath = "__TEMPLATE_PATH__";
    var outputPath = "__OUTPUT_PATH__";
    var doc = Application.Documents.Open(templatePath, false, false, false);
    if (!doc) throw new Error("failed to open template");
    var result = (function (doc) {
__BODY__
    })(doc);
    doc.SaveAs2(outputPath);
    doc.Close(0);
    return typeof result === "string" ? result : JSON.stringify(result);
  } catch (e) {
    return JSON.stringify({ ok: false, error: (e && e.message) ? e.message : String(e) });
  }
})())JS";

constexpr std::string_view kCreateFromTextFile = R"JS((function () {
  try {
    Application.DisplayAlerts = false;
    var srcPath = "__SOURCE_PATH__";
    var want = srcPath.replace(/\//g, "\\").toLowerCase();
    var src = null;
    var docs = Application.Documents;
    for (var i = 1; i <= docs.Count; i++) {
      var d = docs.Item(i);
      if (String(d.FullName || "").toLowerCase() === want) { src = d; break; }
    }
    if (!src) src = Application.Documents.Open(srcPath, false, false, false);
    if (!src) throw new Error("failed to open: " + srcPath);
    var text = src.Content.Text;
    src.Close(0);
    var doc = Application.Documents.Add();
    doc.Content.Text = text;
    doc.SaveAs2("__OUTPUT_PATH__");
    doc.Close(0);
    return JSON.stringify({ ok: true, action: "created" });
  } catch (e) {
    return JSON.stringify({ ok: false, error: (e && e.message) ? e.message : String(e) });
  }
})())JS";

std::string dec(int64_t v) { return std::to_string(v); }

}  // namespace

const std::string_view ReadFullText = kReadFullText;
const std::string_view ReadOutline = kReadOutline;
const std::string_view ReadMetadata = kReadMetadata;
const std::string_view ReadTables = kReadTables;
const std::string_view CheckBody = kCheck;

std::string read_paragraph(int32_t index) {
  return fill_placeholders(kReadParagraph, {{"INDEX", dec(index)}});
}

std::string read_paragraph_range(int32_t start, int32_t end) {
  return fill_placeholders(kReadParagraphRange, {{"START", dec(start)}, {"END", dec(end)}});
}

std::string read_find(std::string_view text) {
  return fill_placeholders(kReadFind, {{"FIND", js_escaped(text)}});
}

std::string read_element(std::string_view accessor) { return "return " + std::string(accessor) + ";"; }

std::string compare_body(std::string_view other_path) {
  return fill_placeholders(kCompare, {{"OTHER_PATH", js_escaped(other_path)}});
}

std::string edit_append(std::string_view text) {
  return fill_placeholders(kEditAppend, {{"TEXT", js_escaped(text)}});
}

std::string edit_insert_at_char(int32_t pos, std::string_view text) {
  return fill_placeholders(kEditInsertAtChar, {{"CHAR", dec(pos)}, {"TEXT", js_escaped(text)}});
}

std::string edit_insert_at_paragraph(int32_t index, std::string_view text) {
  return fill_placeholders(kEditInsertAtParagraph, {{"PARA_INDEX", dec(index)}, {"TEXT", js_escaped(text)}});
}

std::string edit_insert_image(std::string_view kind, int32_t index, std::string_view image) {
  return fill_placeholders(kEditInsertImage,
                           {{"KIND", kind}, {"INDEX", dec(index)}, {"IMAGE", js_escaped(image)}});
}

std::string edit_find_replace(std::string_view find, std::string_view replace, bool use_regex) {
  return fill_placeholders(kEditFindReplace, {{"FIND", js_escaped(find)},
                                              {"REPLACE", js_escaped(replace)},
                                              {"USE_REGEX", use_regex ? "true" : "false"}});
}

std::string export_to_txt(std::string_view output) {
  return fill_placeholders(kExportTxt, {{"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_to_html(std::string_view output) {
  return fill_placeholders(kExportHtml, {{"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_to_md(std::string_view output) {
  return fill_placeholders(kExportMd, {{"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_to_images(std::string_view dir, std::optional<int32_t> page) {
  return fill_placeholders(kExportImages, {{"OUTPUT_DIR", js_escaped(dir)}, {"PAGE", dec(page.value_or(0))}});
}

std::string create_from_text(std::string_view text) {
  return fill_placeholders(kCreateFromText, {{"TEXT", js_escaped(text)}});
}

std::string fill_template(std::string_view json) {
  return fill_placeholders(kFillTemplate, {{"DATA_JSON", js_escaped(json)}});
}

std::string new_document_script(std::string_view body, std::string_view output) {
  return fill_placeholders(kNewDocument, {{"BODY", body}, {"OUTPUT_PATH", js_escaped(output)}});
}

std::string template_fill_script(std::string_view template_path, std::string_view output,
                                 std::string_view body) {
  return fill_placeholders(
      kTemplateFill,
      {{"BODY", body}, {"TEMPLATE_PATH", js_escaped(template_path)}, {"OUTPUT_PATH", js_escaped(output)}});
}

std::string create_from_text_file(std::string_view source, std::string_view output) {
  return fill_placeholders(kCreateFromTextFile,
                           {{"SOURCE_PATH", js_escaped(source)}, {"OUTPUT_PATH", js_escaped(output)}});
}

}  // namespace velocli::jsapi::doc_scripts
