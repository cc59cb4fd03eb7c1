#include "velocli/jsapi/ppt_scripts/ppt_scripts.h"

#include "base/strings.h"
#include "velocli/addressing/path.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/textcase/textcase.h"

namespace velocli::jsapi::ppt_scripts {

using error::VeloCliError;

namespace {

// What the reads share: a shape's text (empty without a text frame or on an error) and its entry.
constexpr std::string_view kShapeHelpers = R"JS(function shapeText(sh) {
  try {
    if (sh.HasTextFrame) {
      var t = sh.TextFrame.TextRange.Text;
      return t === undefined || t === null ? "" : String(t);
    }
  } catch (e) {}
  return "";
}
function placed(sh, entry) {
  entry.left = sh.Left;
  entry.top = sh.Top;
  entry.width = sh.Width;
  entry.height = sh.Height;
  return entry;
}
function shapesOf(slide, withPlace) {
  var out = [];
  var n = slide.Shapes.Count;
  for (var k = 1; k <= n; k++) {
    var sh = slide.Shapes.Item(k);
    var entry = { index: k, name: sh.Name, type: sh.Type, text: shapeText(sh) };
    out.push(withPlace ? placed(sh, entry) : entry);
  }
  return out;
}
)JS";

constexpr std::string_view kReadAllSlides = R"JS(var slides = [];
var count = pres.Slides.Count;
for (var i = 1; i <= count; i++) {
  var slide = pres.Slides.Item(i);
  var shapes = shapesOf(slide, false);
  slides.push({ index: i, name: slide.Name, shapeCount: shapes.length, shapes: shapes });
}
return JSON.stringify({ ok: true, slideCount: count, slides: slides });)JS";

constexpr std::string_view kReadSlide = R"JS(var count = pres.Slides.Count;
var idx = __INDEX__;
if (idx < 0) idx = count + idx + 1;
if (idx < 1 || idx > count) throw new Error("slide index out of range: " + idx);
return JSON.stringify({ ok: true, slide: idx, shapes: shapesOf(pres.Slides.Item(idx), true) });)JS";

// The index goes to the suite as given; an invalid one fails there.
constexpr std::string_view kReadSlideShapes = R"JS(var idx = __INDEX__;
var slide = pres.Slides.Item(idx);
var shapes = [];
for (var k = 1; k <= slide.Shapes.Count; k++) {
  var sh = slide.Shapes.Item(k);
  shapes.push(placed(sh, { index: k, name: sh.Name, type: sh.Type, hasText: sh.HasTextFrame ? true : false }));
}
return JSON.stringify({ ok: true, slide: idx, shapes: shapes });)JS";

// A range of slides is resolved from the end, put in order, then checked.
constexpr std::string_view kResolveRange = R"JS(var count = pres.Slides.Count;
var s = __START__;
var e = __END__;
if (s < 0) s = count + s + 1;
if (e < 0) e = count + e + 1;
if (s > e) { var swap = s; s = e; e = swap; }
)JS";

constexpr std::string_view kReadSlideRange =
    R"JS(if (s < 1 || e > count) throw new Error("slide range out of range: " + s + ":" + e + " (count=" + count + ")");
var slides = [];
for (var i = s; i <= e; i++) {
  var slide = pres.Slides.Item(i);
  var shapes = shapesOf(slide, true);
  slides.push({ index: i, name: slide.Name, shapeCount: shapes.length, shapes: shapes });
}
return JSON.stringify({ ok: true, from: s, to: e, slideCount: slides.length, slides: slides });)JS";

// The notes are the notes page's second placeholder, else its longest text that is not the slide
// image (placeholder type 12); every error on the way is passed over.
constexpr std::string_view kReadNotesRange =
    R"JS(if (s < 1 || e > count) throw new Error("slide notes range out of range: " + s + ":" + e + " (count=" + count + ")");
function textOf(sh) {
  try {
    if (sh.HasTextFrame && sh.TextFrame.HasText) {
      var t = sh.TextFrame.TextRange.Text;
      return t === undefined || t === null ? "" : String(t);
    }
  } catch (e) {}
  try {
    var direct = sh.TextFrame.TextRange.Text;
    return direct === undefined || direct === null ? "" : String(direct);
  } catch (e) {}
  return "";
}
function notesOf(slide) {
  var notes = "";
  try {
    var page = slide.NotesPage;
    try { notes = textOf(page.Shapes.Placeholders.Item(2)); } catch (e) { notes = ""; }
    if (!notes) {
      var best = "";
      var shapes = page.Shapes;
      for (var k = 1; k <= shapes.Count; k++) {
        try {
          var sh = shapes.Item(k);
          var t = textOf(sh);
          if (!t) continue;
          var type = null;
          try { type = sh.PlaceholderFormat.Type; } catch (e) {}
          if (type === 12) continue;
          if (t.length > best.length) best = t;
        } catch (e) {}
      }
      notes = best;
    }
  } catch (e) {}
  return notes;
}
if (s === e) return JSON.stringify({ ok: true, slide: s, notes: notesOf(pres.Slides.Item(s)) });
var slides = [];
for (var i = s; i <= e; i++) slides.push({ index: i, notes: notesOf(pres.Slides.Item(i)) });
return JSON.stringify({ ok: true, from: s, to: e, slideCount: slides.length, slides: slides });)JS";

constexpr std::string_view kExportMd = R"JS(var outPath = "__OUTPUT_PATH__";
if (!pres || typeof pres.ConvertToMarkdown !== "function") throw new Error("ConvertToMarkdown unavailable");
if (!pres.ConvertToMarkdown(outPath)) throw new Error("ConvertToMarkdown failed");
return JSON.stringify({ ok: true, format: "markdown", output: outPath });)JS";

constexpr std::string_view kExportPdf = R"JS(var outPath = "__OUTPUT_PATH__";
pres.SaveAs(outPath, 32);
return JSON.stringify({ ok: true, format: "pdf", output: outPath });)JS";

constexpr std::string_view kExportHtml = R"JS(var outPath = "__OUTPUT_PATH__";
pres.SaveAs(outPath, 12);
return JSON.stringify({ ok: true, format: "html", output: outPath });)JS";

constexpr std::string_view kExportSlide = R"JS(var outPath = "__OUTPUT_PATH__";
pres.Slides.Item(__SLIDE__).Export(outPath, "PNG");
return JSON.stringify({ ok: true, format: "png", slide: __SLIDE__, output: outPath });)JS";

constexpr std::string_view kExportSlides = R"JS(var outDir = "__OUTPUT_DIR__";
var sep = /[\/\\]$/.test(outDir) ? "" : (outDir.indexOf("\\") >= 0 ? "\\" : "/");
var count = pres.Slides.Count;
if (count < 1) throw new Error("presentation has no slides to export");
var files = [];
for (var i = 1; i <= count; i++) {
  var file = outDir + sep + "slide" + i + ".png";
  pres.Slides.Item(i).Export(file, "PNG");
  files.push(file);
}
return JSON.stringify({ ok: true, format: "png", slideCount: count, exported: files.length, outputDir: outDir,
                        files: files });)JS";

constexpr std::string_view kEditShapeText = R"JS(var slide = pres.Slides.Item(__SLIDE__);
var shape = __SHAPE_ACCESS__;
if (!shape.HasTextFrame) throw new Error("shape has no text frame");
shape.TextFrame.TextRange.Text = "__TEXT__";
return JSON.stringify({ ok: true, action: "text_set", slide: __SLIDE__ });)JS";

constexpr std::string_view kEditPlaceholderText = R"JS(var slide = pres.Slides.Item(__SLIDE__);
slide.Shapes.Placeholders.Item(__PH_INDEX__).TextFrame.TextRange.Text = "__TEXT__";
return JSON.stringify({ ok: true, action: "placeholder_set", slide: __SLIDE__ });)JS";

// Centimetres become points.
constexpr std::string_view kEditInsertImage = R"JS(var idx = __SLIDE__;
if (idx < 1 || idx > pres.Slides.Count) throw new Error("slide index out of range");
function points(cm) { return Math.round(cm * 72 / 2.54); }
pres.Slides.Item(idx).Shapes.AddPicture("__IMAGE__", 0, -1, points(__LEFT__), points(__TOP__), points(__WIDTH__),
                                        points(__HEIGHT__));
return JSON.stringify({ ok: true, action: "image_inserted", slide: idx });)JS";

constexpr std::string_view kCreateTitleSlide = R"JS(var slide = pres.Slides.Add(1, 1);
try { slide.Shapes.Placeholders.Item(1).TextFrame.TextRange.Text = "__TITLE__"; } catch (e) {}
try { slide.Shapes.Placeholders.Item(2).TextFrame.TextRange.Text = "__SUBTITLE__"; } catch (e) {}
return JSON.stringify({ ok: true, action: "slide_created" });)JS";

// JSON when the outline starts with "[" or "{", else lines where "# Title" starts a slide. A slide
// with a body takes the title-and-text layout (2), else the title layout (1).
constexpr std::string_view kCreateFromOutline = R"JS(var outline = "__OUTLINE__";
var trimmed = outline.trim();
var created = 0;
function clearSlides() {
  while (pres.Slides.Count > 0) pres.Slides.Item(1).Delete();
}
function addSlide(title, body, bullets) {
  var hasBody = body !== null && body !== undefined;
  var slide = pres.Slides.Add(pres.Slides.Count + 1, hasBody ? 2 : 1);
  try { slide.Shapes.Placeholders.Item(1).TextFrame.TextRange.Text = title; } catch (e) {}
  if (!hasBody) return;
  try { slide.Shapes.Placeholders.Item(2).TextFrame.TextRange.Text = body; } catch (e) {}
  if (!bullets) return;
  var range = null;
  var n = 0;
  try {
    range = slide.Shapes.Placeholders.Item(2).TextFrame.TextRange;
    n = range.Paragraphs().Count;
  } catch (e) {}
  for (var i = 1; i <= n; i++) {
    try {
      var p = range.Paragraphs(i, 1);
      if (String(p.Text).replace(/\r/g, "").trim() === "") continue;
      try { p.ParagraphFormat.Bullet.Type = 1; } catch (e) {}
      try { p.ParagraphFormat.Bullet.Character = 8226; } catch (e) {}
    } catch (e) {}
  }
}
if (trimmed.charAt(0) === "[" || trimmed.charAt(0) === "{") {
  var list = JSON.parse(trimmed);
  if (!list || typeof list.length !== "number") throw new Error("outline JSON must be an array");
  clearSlides();
  for (var i = 0; i < list.length; i++) {
    var item = list[i];
    if (typeof item === "string") {
      addSlide(item, null, false);
      continue;
    }
    var title = item && item.title !== undefined && item.title !== null ? String(item.title) : "";
    var body = null;
    var bullets = false;
    if (item && typeof item.content === "string" && item.content !== "") {
      body = item.content;
    } else if (item && typeof item.subtitle === "string" && item.subtitle !== "") {
      body = item.subtitle;
    } else if (item && Array.isArray(item.bullets) && item.bullets.length > 0) {
      var parts = [];
      for (var b = 0; b < item.bullets.length; b++) {
        if (item.bullets[b] !== null && item.bullets[b] !== undefined) parts.push(String(item.bullets[b]));
      }
      body = parts.join("\r");
      bullets = true;
    }
    addSlide(title, body, bullets);
  }
  created = list.length;
} else {
  clearSlides();
  var current = null;
  var flush = function () {
    if (current && current.title) {
      addSlide(current.title, current.body, false);
      created++;
    }
    current = null;
  };
  var lines = outline.split("\n");
  for (var i = 0; i < lines.length; i++) {
    var line = lines[i].replace(/\r/g, "").trim();
    if (!line) continue;
    var heading = /^#{1,6}\s+(.+)$/.exec(line);
    if (heading) {
      flush();
      current = { title: heading[1].trim(), body: null };
    } else if (!current || !current.title) {
      current = { title: line, body: null };
    } else {
      current.body = current.body === null ? line : current.body + "\n" + line;
    }
  }
  flush();
}
return JSON.stringify({ ok: true, action: "created_from_outline", slideCount: pres.Slides.Count, created: created });)JS";

// What both watermark layouts share: the colour and transparency, their style on a text box, and
// the refresh of the view after a change (every error passed over).
constexpr std::string_view kWatermarkHelpers = R"JS(var fontColor = __FONT_COLOR__;
var fontTransparency = __FONT_TRANSPARENCY__;
function colorValue(c) {
  if (c === null || c === undefined) return 0xC0C0C0;
  var s = String(c);
  if (s.charAt(0) === "#") s = s.substring(1);
  if (s.length === 3) s = s.charAt(0) + s.charAt(0) + s.charAt(1) + s.charAt(1) + s.charAt(2) + s.charAt(2);
  var r = parseInt(s.substring(0, 2), 16);
  var g = parseInt(s.substring(2, 4), 16);
  var b = parseInt(s.substring(4, 6), 16);
  return r + g * 256 + b * 65536;
}
function transparencyValue(t) {
  if (t === null || t === undefined || typeof t !== "number" || isNaN(t)) return 0.5;
  return t > 1 ? t / 100 : t;
}
var color = colorValue(fontColor);
var transparency = transparencyValue(fontTransparency);
function applyStyle(box) {
  box.TextFrame.TextRange.Font.Color.RGB = color;
  var fill = box.TextFrame2.TextRange.Font.Fill;
  fill.Visible = -1;
  fill.Solid();
  fill.ForeColor.RGB = color;
  fill.Transparency = transparency;
}
function refreshView() {
  try { DoEvents(); } catch (e) {}
  try {
    var win = Application.ActiveWindow;
    if (win) {
      var view = win.ViewType;
      win.ViewType = ppViewSlideMaster;
      win.ViewType = view;
    }
  } catch (e) {}
  try { DoEvents(); } catch (e) {}
}
var master = pres.SlideMaster;
var masterShapes = master.Shapes;
var slideWidth = pres.PageSetup.SlideWidth;
var slideHeight = pres.PageSetup.SlideHeight;
)JS";

// A tiled watermark shape is named ZADADE_WATERMARK_<n>. The text is measured in a box of its own
// first; the grid then fits the rotated text's bounding box, at least one of it each way.
constexpr std::string_view kWatermarkTiled = R"JS(var action = __ACTION__;
var text = "__TEXT__";
function isWatermark(sh) {
  try { return /^ZADADE_WATERMARK_[0-9]+$/.test(String(sh.Name)); } catch (e) { return false; }
}
if (action === "remove") {
  var removed = 0;
  for (var i = masterShapes.Count; i >= 1; i--) {
    var sh = masterShapes.Item(i);
    if (isWatermark(sh)) {
      sh.Delete();
      removed++;
    }
  }
  refreshView();
  if (removed > 0) return JSON.stringify({ ok: true, message: "success", data: { removed: removed } });
  return JSON.stringify({ ok: false, message: "母版中未找到水印", data: { removed: 0 } });
}
for (var i = 1; i <= masterShapes.Count; i++) {
  if (isWatermark(masterShapes.Item(i))) {
    return JSON.stringify({ ok: false, message: "母版中已存在水印，请先移除后再添加", data: null });
  }
}
var fontSize = 28;
var rotation = -35;
var a = 35 * Math.PI / 180;
function setUp(box) {
  var tf = box.TextFrame;
  tf.WordWrap = 0;
  tf.AutoSize = 1;
  tf.MarginLeft = 0;
  tf.MarginRight = 0;
  tf.MarginTop = 0;
  tf.MarginBottom = 0;
  tf.TextRange.Text = text;
  tf.TextRange.Font.Size = fontSize;
}
var probe = masterShapes.AddTextbox(1, 0, 0, 500, 100);
setUp(probe);
var textWidth = probe.Width;
var textHeight = probe.Height;
probe.Delete();
var bboxWidth = Math.ceil(textWidth * Math.cos(a) + textHeight * Math.sin(a));
var bboxHeight = Math.ceil(textWidth * Math.sin(a) + textHeight * Math.cos(a));
var cols = bboxWidth > 0 ? Math.max(1, Math.floor(slideWidth / bboxWidth)) : 1;
var rows = bboxHeight > 0 ? Math.max(1, Math.floor(slideHeight / bboxHeight)) : 1;
var gapX = (slideWidth - cols * bboxWidth) / (cols + 1);
var gapY = (slideHeight - rows * bboxHeight) / (rows + 1);
var made = 0;
for (var r = 0; r < rows; r++) {
  for (var c = 0; c < cols; c++) {
    var cellLeft = gapX + c * (bboxWidth + gapX);
    var cellTop = gapY + r * (bboxHeight + gapY);
    var box = masterShapes.AddTextbox(1, 0, 0, 500, 100);
    box.Name = "ZADADE_WATERMARK_" + made;
    setUp(box);
    box.TextFrame.TextRange.Font.Bold = 0;
    applyStyle(box);
    box.TextFrame.TextRange.ParagraphFormat.Alignment = 2;
    try { box.Fill.Visible = 0; } catch (e) {}
    box.Line.Visible = 0;
    box.ZOrder(1);
    box.Rotation = rotation;
    box.Left = cellLeft + (bboxWidth - box.Width) / 2;
    box.Top = cellTop + (bboxHeight - box.Height) / 2;
    made++;
  }
}
refreshView();
return JSON.stringify({ ok: true, layout: "tiled", rows: rows, cols: cols, count: made,
                        textWidth: Math.round(textWidth), textHeight: Math.round(textHeight),
                        bboxWidth: bboxWidth, bboxHeight: bboxHeight,
                        slide: { width: slideWidth, height: slideHeight } });)JS";

// A second centred watermark replaces the first.
constexpr std::string_view kWatermarkCentered = R"JS(var text = "__TEXT__";
for (var i = masterShapes.Count; i >= 1; i--) {
  var old = masterShapes.Item(i);
  if (old.Name === "Watermark_Text") old.Delete();
}
var box = masterShapes.AddTextbox(1, (slideWidth - 400) / 2, (slideHeight - 60) / 2, 400, 60);
box.Name = "Watermark_Text";
box.Rotation = -45;
box.TextFrame.WordWrap = 0;
box.TextFrame.TextRange.Text = text;
box.TextFrame.TextRange.Font.Size = 36;
box.TextFrame.TextRange.Font.Bold = 0;
applyStyle(box);
box.TextFrame.TextRange.ParagraphFormat.Alignment = 2;
try { box.Fill.Visible = 0; } catch (e) {}
box.Line.Visible = 0;
refreshView();
return JSON.stringify({ ok: true, layout: "centered", shapeName: box.Name, text: box.TextFrame.TextRange.Text,
                        fontSize: box.TextFrame.TextRange.Font.Size, rotation: box.Rotation,
                        position: { left: box.Left, top: box.Top }, masterName: master.Name ? master.Name : "default" });)JS";

constexpr std::string_view kCreation = R"JS((function () {
  try {
    Application.DisplayAlerts = false;
    var pres = Application.Presentations.Add();
    var result = (function (pres) {
__BODY__
    })(pres);
    pres.SaveAs("__OUTPUT_PATH__");
    pres.Saved = true;
    pres.Close();
    return typeof result === "string" ? result : JSON.stringify(result);
  } catch (e) {
    return JSON.stringify({ ok: false, error: (e && e.message) ? e.message : String(e) });
  }
})())JS";

std::string number(int64_t v) { return std::to_string(v); }

std::string withShapeHelpers(std::string_view body) { return std::string(kShapeHelpers) + std::string(body); }

std::string range(std::string_view tmpl, int32_t start, int32_t end) {
  return fill_placeholders(std::string(kShapeHelpers) + std::string(kResolveRange) + std::string(tmpl),
                           {{"START", number(start)}, {"END", number(end)}});
}

std::string watermark(std::string_view tmpl, std::string_view action, std::string_view text,
                      const std::optional<std::string>& color, std::optional<double> transparency) {
  const std::string colorLiteral = color ? "\"" + js_escape(*color) + "\"" : std::string("null");
  const std::string transparencyLiteral = transparency ? js_number(*transparency) : std::string("null");
  return fill_placeholders(std::string(kWatermarkHelpers) + std::string(tmpl),
                           {{"FONT_COLOR", colorLiteral},
                            {"FONT_TRANSPARENCY", transparencyLiteral},
                            {"ACTION", action},
                            {"TEXT", js_escaped(text)}});
}

}  // namespace

std::string read_all_slides() { return withShapeHelpers(kReadAllSlides); }

std::string read_slide(int32_t index) {
  return fill_placeholders(withShapeHelpers(kReadSlide), {{"INDEX", number(index)}});
}

std::string read_slide_shapes(int32_t index) {
  return fill_placeholders(withShapeHelpers(kReadSlideShapes), {{"INDEX", number(index)}});
}

std::string read_slide_range(int32_t start, int32_t end) { return range(kReadSlideRange, start, end); }

std::string read_slide_notes_range(int32_t start, int32_t end) { return range(kReadNotesRange, start, end); }

std::string export_to_md(std::string_view output) {
  return fill_placeholders(kExportMd, {{"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_to_pdf(std::string_view output) {
  return fill_placeholders(kExportPdf, {{"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_to_html(std::string_view output) {
  return fill_placeholders(kExportHtml, {{"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_slide_to_image(int32_t slide, std::string_view output) {
  return fill_placeholders(kExportSlide, {{"SLIDE", number(slide)}, {"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_slides_to_images(std::string_view dir) {
  return fill_placeholders(kExportSlides, {{"OUTPUT_DIR", js_escaped(dir)}});
}

std::string edit_shape_text(int32_t slide, std::string_view shape, std::string_view text) {
  // The reference as given: " 2" is a name.
  const auto index = base::ParseInt(shape, 32);
  const std::string access =
      index ? "slide.Shapes.Item(" + number(*index) + ")" : "slide.Shapes.Item(\"" + js_escape(shape) + "\")";
  return fill_placeholders(kEditShapeText,
                           {{"SLIDE", number(slide)}, {"SHAPE_ACCESS", access}, {"TEXT", js_escaped(text)}});
}

error::Result<std::string> edit_placeholder_text(int32_t slide, std::string_view placeholder,
                                                 std::string_view text) {
  const std::string word = textcase::lower(placeholder);
  int32_t index = 0;
  if (word == "title") {
    index = 1;
  } else if (word == "subtitle" || word == "body") {
    index = 2;
  } else if (auto n = addressing::parse_index(placeholder); n && *n >= 1) {
    index = *n;
  } else {
    return std::unexpected(VeloCliError::Command(
        "--placeholder must be 'title', 'subtitle'/'body', or a positive placeholder index (got '" +
        std::string(placeholder) + "')"));
  }
  return fill_placeholders(
      kEditPlaceholderText,
      {{"SLIDE", number(slide)}, {"PH_INDEX", number(index)}, {"TEXT", js_escaped(text)}});
}

std::string edit_insert_image(int32_t slide, std::string_view image, double left, double top, double width,
                              double height) {
  return fill_placeholders(kEditInsertImage, {{"SLIDE", number(slide)},
                                              {"IMAGE", js_escaped(image)},
                                              {"LEFT", js_number(left)},
                                              {"TOP", js_number(top)},
                                              {"WIDTH", js_number(width)},
                                              {"HEIGHT", js_number(height)}});
}

std::string create_title_slide(std::string_view title, std::string_view subtitle) {
  return fill_placeholders(kCreateTitleSlide,
                           {{"TITLE", js_escaped(title)}, {"SUBTITLE", js_escaped(subtitle)}});
}

std::string create_from_outline(std::string_view outline) {
  return fill_placeholders(kCreateFromOutline, {{"OUTLINE", js_escaped(outline)}});
}

std::string watermark_tiled(std::string_view text, const std::optional<std::string>& color,
                            std::optional<double> transparency) {
  return watermark(kWatermarkTiled, "\"add\"", text, color, transparency);
}

std::string watermark_centered(std::string_view text, const std::optional<std::string>& color,
                               std::optional<double> transparency) {
  return watermark(kWatermarkCentered, "\"add\"", text, color, transparency);
}

std::string watermark_tiled_remove() {
  return watermark(kWatermarkTiled, "\"remove\"", "", std::nullopt, std::nullopt);
}

std::string creation_script(std::string_view body, std::string_view output) {
  return fill_placeholders(kCreation, {{"BODY", body}, {"OUTPUT_PATH", js_escaped(output)}});
}

}  // namespace velocli::jsapi::ppt_scripts
