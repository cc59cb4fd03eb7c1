#include "velocli/jsapi/ppt_scripts/ppt_scripts.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testsupport/ok.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/testing/node_harness.h"

namespace velocli::jsapi::ppt_scripts {
namespace {

using testing::Answer;
using testing::JSONAt;
using testing::NodeReport;

const base::Context pptCtx;

// Three slides: the first with a title, a shape named "2", a shape named " 2" and a picture and
// plain notes; the second with notes that have no body placeholder; the third empty.
constexpr std::string_view kDeck = R"({"presentation": {"slides": [
  {"name": "S1", "notes": "first notes", "shapes": [
    {"name": "Title 1", "text": "Hello", "left": 1, "top": 2, "width": 3, "height": 4},
    {"name": "2", "text": "named two"}, {"name": " 2", "text": "blank two"},
    {"name": "Pic", "type": 13, "has_text_frame": false}]},
  {"name": "S2", "notes": {"no_placeholder": true, "shapes": [
    {"text": "slide image text", "placeholder_type": 12}, {"text": "short"}, {"text": "the longest"}]}},
  {"name": "S3"}
]}})";

NodeReport runDeck(const std::vector<std::string>& bodies, std::string_view mock, bool save = false) {
  std::vector<std::string> scripts;
  for (const auto& b : bodies) scripts.push_back(wrap_ppt_headless("/d/deck.pptx", b, save));
  auto report = testing::RunInNode(pptCtx, scripts, mock);
  EXPECT_OK(report);
  return report.value_or(NodeReport{});
}

std::vector<std::string> deckAnswers(const std::vector<std::string>& bodies, std::string_view mock) {
  const NodeReport r = runDeck(bodies, mock);
  std::vector<std::string> out;
  for (size_t i = 0; i < bodies.size(); ++i) out.push_back(Answer(r, i));
  return out;
}

TEST(SlideReads, IndicesFromTheEndRangesInOrderAndNotes) {
  const std::pair<std::string, std::string> cases[] = {
      {read_slide(-1), R"({"ok":true,"slide":3,"shapes":[]})"},
      {read_slide(0), R"({"ok":false,"error":"slide index out of range: 0"})"},
      {read_slide(4), R"({"ok":false,"error":"slide index out of range: 4"})"},
      {read_slide(1),
       R"({"ok":true,"slide":1,"shapes":[{"index":1,"name":"Title 1","type":17,"text":"Hello","left":1,"top":2,"width":3,"height":4},)"
       R"({"index":2,"name":"2","type":17,"text":"named two","left":0,"top":0,"width":100,"height":50},)"
       R"({"index":3,"name":" 2","type":17,"text":"blank two","left":0,"top":0,"width":100,"height":50},)"
       R"({"index":4,"name":"Pic","type":13,"text":"","left":0,"top":0,"width":100,"height":50}]})"},
      {read_slide_shapes(1),
       R"({"ok":true,"slide":1,"shapes":[{"index":1,"name":"Title 1","type":17,"hasText":true,"left":1,"top":2,"width":3,"height":4},)"
       R"({"index":2,"name":"2","type":17,"hasText":true,"left":0,"top":0,"width":100,"height":50},)"
       R"({"index":3,"name":" 2","type":17,"hasText":true,"left":0,"top":0,"width":100,"height":50},)"
       R"({"index":4,"name":"Pic","type":13,"hasText":false,"left":0,"top":0,"width":100,"height":50}]})"},
      {read_slide_notes_range(1, 1), R"({"ok":true,"slide":1,"notes":"first notes"})"},
      {read_slide_notes_range(2, -1),
       R"({"ok":true,"from":2,"to":3,"slideCount":2,"slides":[{"index":2,"notes":"the longest"},{"index":3,"notes":""}]})"},
      {read_slide_notes_range(0, 2),
       R"x({"ok":false,"error":"slide notes range out of range: 0:2 (count=3)"})x"},
      {read_slide_range(5, 1), R"x({"ok":false,"error":"slide range out of range: 1:5 (count=3)"})x"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(c.first);
  const auto got = deckAnswers(bodies, kDeck);
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << i;

  const auto ranges =
      deckAnswers({read_slide_range(3, 1), read_slide_range(-2, -1), read_all_slides()}, kDeck);
  EXPECT_EQ(JSONAt(ranges[0], {"from"}), "1");
  EXPECT_EQ(JSONAt(ranges[0], {"to"}), "3");
  EXPECT_EQ(JSONAt(ranges[0], {"slideCount"}), "3");
  EXPECT_EQ(JSONAt(ranges[1], {"slides", "0", "name"}), R"("S2")");
  EXPECT_EQ(JSONAt(ranges[1], {"slides", "1", "name"}), R"("S3")");
  EXPECT_EQ(JSONAt(ranges[2], {"slideCount"}), "3");
  EXPECT_EQ(JSONAt(ranges[2], {"slides", "0", "shapes", "3"}),
            R"({"index":4,"name":"Pic","text":"","type":13})");
  EXPECT_EQ(JSONAt(ranges[2], {"slides", "0", "shapeCount"}), "4");
}

TEST(SlideEdits, ShapesByIndexOrNameAndPicturesInPoints) {
  auto r = runDeck({edit_shape_text(1, "2", "by index"), edit_shape_text(1, "+2", "plus"),
                    edit_shape_text(1, " 2", "by name"), edit_shape_text(1, "Title 1", "title"),
                    edit_shape_text(1, "Pic", "no frame")},
                   kDeck, true);
  // Each script opens the file afresh: Presentations#1 to #5.
  EXPECT_EQ(testing::SetsOf(r, "Presentations#1.Slides#1.Shapes#2.TextRange.Text"),
            std::vector<std::string>{"by index"});
  EXPECT_EQ(Answer(r, 0), R"({"ok":true,"action":"text_set","slide":1})");
  EXPECT_EQ(r.CallsTo("Presentations#2.Slides#1.Shapes.Item")[0].args, "[2]");
  EXPECT_EQ(r.CallsTo("Presentations#3.Slides#1.Shapes.Item")[0].args, R"([" 2"])");
  EXPECT_EQ(r.CallsTo("Presentations#4.Slides#1.Shapes.Item")[0].args, R"(["Title 1"])");
  EXPECT_EQ(Answer(r, 4), R"({"ok":false,"error":"shape has no text frame"})");

  auto placeholder = edit_placeholder_text(2, "Subtitle", "sub");
  ASSERT_TRUE(placeholder);
  auto byIndex = edit_placeholder_text(1, " 3 ", "third");
  ASSERT_TRUE(byIndex);
  auto p = runDeck({*placeholder, *byIndex}, kDeck, true);
  EXPECT_EQ(Answer(p, 0), R"({"ok":false,"error":"no placeholder 2"})") << "slide 2 has no shapes";
  EXPECT_EQ(Answer(p, 1), R"({"ok":true,"action":"placeholder_set","slide":1})");
  for (std::string_view bad : {"header", "0", "-1", ""}) {
    auto refused = edit_placeholder_text(1, bad, "x");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Text(),
              "command error: --placeholder must be 'title', 'subtitle'/'body', or a positive placeholder "
              "index (got '" +
                  std::string(bad) + "')");
  }
  for (std::string_view word : {"TITLE", "Body", "title"})
    EXPECT_TRUE(edit_placeholder_text(1, word, "x")) << word;

  auto pic = runDeck(
      {edit_insert_image(2, "/i/p.png", 2.5, 0, 10.16, 1), edit_insert_image(4, "/i/p.png", 1, 1, 1, 1)},
      kDeck, true);
  EXPECT_EQ(Answer(pic, 0), R"({"ok":true,"action":"image_inserted","slide":2})");
  const auto adds = pic.CallsTo("Presentations#1.Slides#2.Shapes.AddPicture");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].args, R"(["/i/p.png",0,-1,71,0,288,28])") << "Math.round(cm * 72 / 2.54)";
  EXPECT_EQ(Answer(pic, 1), R"({"ok":false,"error":"slide index out of range"})");
}

TEST(SlideExports, FormatsOneSlideAndEverySlide) {
  const auto r =
      runDeck({export_to_pdf("/o/d.pdf"), export_to_html("/o/d.html"), export_slide_to_image(2, "/o/s.png"),
               export_slides_to_images("/o/dir/"), export_slides_to_images("C:\\o"), export_to_md("/o/d.md")},
              R"({"presentation": {"slides": [{}, {}], "markdown": true}})");
  EXPECT_EQ(r.CallsTo("Presentations#1.SaveAs")[0].args, R"(["/o/d.pdf",32])");
  EXPECT_EQ(r.CallsTo("Presentations#2.SaveAs")[0].args, R"(["/o/d.html",12])");
  EXPECT_EQ(Answer(r, 2), R"({"ok":true,"format":"png","slide":2,"output":"/o/s.png"})");
  EXPECT_EQ(r.CallsTo("Presentations#3.Slides#2.Export")[0].args, R"(["/o/s.png","PNG"])");
  EXPECT_EQ(
      Answer(r, 3),
      R"({"ok":true,"format":"png","slideCount":2,"exported":2,"outputDir":"/o/dir/","files":["/o/dir/slide1.png","/o/dir/slide2.png"]})");
  EXPECT_EQ(JSONAt(Answer(r, 4), {"files"}), R"(["C:\\o\\slide1.png","C:\\o\\slide2.png"])");
  EXPECT_EQ(Answer(r, 5), R"({"ok":true,"format":"markdown","output":"/o/d.md"})");
  EXPECT_EQ(deckAnswers({export_slides_to_images("/o"), export_to_md("/o/d.md")}, "{}"),
            (std::vector<std::string>{R"({"ok":false,"error":"presentation has no slides to export"})",
                                      R"({"ok":false,"error":"ConvertToMarkdown unavailable"})"}));
}

// createdSlides runs a creation body on a new presentation and answers its answer and the slides'
// placeholder texts.
std::string createdSlides(std::string_view body) {
  const std::string both =
      "var res = (function () {\n" + std::string(body) +
      "\n})();\nvar out = [];\nfor (var i = 1; i <= pres.Slides.Count; i++) {\n"
      "  var sh = pres.Slides.Item(i).Shapes;\n"
      "  out.push([sh.Item(1).TextFrame.TextRange.Text, sh.Item(2).TextFrame.TextRange.Text]);\n"
      "}\nreturn JSON.stringify({ res: JSON.parse(res), slides: out });";
  auto r = testing::RunInNode(pptCtx, {creation_script(both, "/o/new.pptx")}, "{}");
  EXPECT_OK(r);
  return r ? Answer(*r, 0) : "<no run>";
}

TEST(SlideCreate, TitleSlidesAndOutlines) {
  EXPECT_EQ(createdSlides(create_title_slide("T", "S")),
            R"({"res":{"ok":true,"action":"slide_created"},"slides":[["T","S"]]})");
  EXPECT_EQ(createdSlides(create_from_outline(" {\"title\": \"x\"} ")),
            R"({"ok":false,"error":"outline JSON must be an array"})");
  EXPECT_EQ(
      createdSlides(create_from_outline("First line\nsecond\r\n\nthird")),
      R"({"res":{"ok":true,"action":"created_from_outline","slideCount":1,"created":1},"slides":[["First line","second\nthird"]]})");
  EXPECT_EQ(createdSlides(create_from_outline("# One\nbody 1\n## Two\n####### not a title\nlonely")),
            R"({"res":{"ok":true,"action":"created_from_outline","slideCount":2,"created":2},)"
            R"("slides":[["One","body 1"],["Two","####### not a title\nlonely"]]})");
  EXPECT_EQ(
      createdSlides(create_from_outline(
          R"([ "Plain", {"title": 7, "content": "c", "bullets": ["b"]}, {"subtitle": "s"}, {"title": "B", "bullets": ["x", null, "y"]} ])")),
      R"({"res":{"ok":true,"action":"created_from_outline","slideCount":4,"created":4},)"
      R"("slides":[["Plain",""],["7","c"],["","s"],["B","x\ry"]]})");

  // Bullets go on the paragraphs of a bullet list alone; the layout follows the body.
  const std::string bullets = creation_script(
      create_from_outline(R"([{"title": "B", "bullets": ["x", "", "y"]}, "T"])"), "/o/b.pptx");
  ASSERT_OK(testing::NodeCheck(pptCtx, bullets));
  auto r = testing::RunInNode(pptCtx, {bullets}, "{}");
  ASSERT_OK(r);
  EXPECT_EQ(r->CallsTo("Presentations#1.Slides.Add")[0].args, "[1,2]");
  EXPECT_EQ(r->CallsTo("Presentations#1.Slides.Add")[1].args, "[2,1]");
  std::vector<std::string> marked;
  for (const auto& c : r->calls) {
    if (c.op == "set" && c.path.find(".Bullet.") != std::string::npos)
      marked.push_back(c.path + "=" + c.value);
  }
  EXPECT_EQ(marked, (std::vector<std::string>{
                        "Presentations#1.Slides#1.Shapes#2.Paragraphs#1.Bullet.Type=1",
                        "Presentations#1.Slides#1.Shapes#2.Paragraphs#1.Bullet.Character=8226",
                        "Presentations#1.Slides#1.Shapes#2.Paragraphs#3.Bullet.Type=1",
                        "Presentations#1.Slides#1.Shapes#2.Paragraphs#3.Bullet.Character=8226"}));
  EXPECT_EQ(r->CallsTo("Presentations#1.SaveAs")[0].args, R"(["/o/b.pptx"])");
  EXPECT_EQ(testing::SetsOf(*r, "Presentations#1.Saved"), std::vector<std::string>{"true"});
}

TEST(SlideWatermarks, TiledGridAddOnceRemoveAndCentered) {
  // A slide narrower than one rotated text: 60 x 540 points; the 7-character text measures 98 x 34
  // at size 28. The four runs share one body, so each sees what the one before left.
  constexpr std::string_view kNarrow =
      R"({"presentation": {"width": 60, "height": 540, "master": {"name": ""}}})";
  const std::string all =
      "var out = [];\n"
      "out.push((function () {\n" +
      watermark_tiled("WMTEXT1", "#F00", 50) + "\n})());\n" + "out.push((function () {\n" +
      watermark_tiled("again", std::nullopt, std::nullopt) + "\n})());\n" + "out.push((function () {\n" +
      watermark_tiled_remove() + "\n})());\n" + "out.push((function () {\n" + watermark_tiled_remove() +
      "\n})());\n" + "return JSON.stringify(out);";
  const NodeReport one = runDeck({all}, kNarrow, true);
  EXPECT_EQ(testing::JSText(JSONAt(Answer(one, 0), {"0"})),
            R"({"ok":true,"layout":"tiled","rows":6,"cols":1,"count":6,"textWidth":98,"textHeight":34,)"
            R"("bboxWidth":100,"bboxHeight":85,"slide":{"width":60,"height":540}})");
  EXPECT_EQ(testing::JSText(JSONAt(Answer(one, 0), {"1"})),
            R"({"ok":false,"message":"母版中已存在水印，请先移除后再添加","data":null})");
  EXPECT_EQ(testing::JSText(JSONAt(Answer(one, 0), {"2"})),
            R"({"ok":true,"message":"success","data":{"removed":6}})");
  EXPECT_EQ(testing::JSText(JSONAt(Answer(one, 0), {"3"})),
            R"({"ok":false,"message":"母版中未找到水印","data":{"removed":0}})");

  // The measuring box is made and deleted first; each watermark box is named from 0 and styled.
  const auto boxes = one.CallsTo("Presentations#1.SlideMaster.Shapes.AddTextbox");
  ASSERT_EQ(boxes.size(), 7u);
  EXPECT_EQ(boxes[0].args, "[1,0,0,500,100]");
  EXPECT_EQ(testing::SetsOf(one, "Presentations#1.SlideMaster.Shapes#2.Name"),
            std::vector<std::string>{"ZADADE_WATERMARK_0"});
  EXPECT_EQ(testing::SetsOf(one, "Presentations#1.SlideMaster.Shapes#2.Font.Color.RGB"),
            std::vector<std::string>{"255"});
  EXPECT_EQ(testing::SetsOf(one, "Presentations#1.SlideMaster.Shapes#2.Fill2.ForeColor.RGB"),
            std::vector<std::string>{"255"});
  EXPECT_EQ(testing::SetsOf(one, "Presentations#1.SlideMaster.Shapes#2.Fill2.Transparency"),
            std::vector<std::string>{"0.5"});
  EXPECT_EQ(testing::SetsOf(one, "Presentations#1.SlideMaster.Shapes#2.Rotation"),
            std::vector<std::string>{"-35"});
  EXPECT_EQ(testing::SetsOf(one, "Presentations#1.SlideMaster.Shapes#2.TextRange.Text"),
            std::vector<std::string>{"WMTEXT1"});

  struct styleCase {
    std::optional<std::string> color;
    std::optional<double> transparency;
    std::string rgb, transparent;
  };
  const styleCase styles[] = {
      {"00FF00", 1.5, "65280", "0.015"},
      {std::nullopt, 1, "12632256", "1"},
      {"#0000ff", std::nullopt, "16711680", "0.5"},
  };
  for (const auto& s : styles) {
    const NodeReport c = runDeck(
        {watermark_centered("C", s.color, s.transparency)},
        R"({"presentation": {"master": {"name": "M", "shapes": [{"name": "Watermark_Text"}]}}})", true);
    EXPECT_EQ(
        Answer(c, 0),
        R"({"ok":true,"layout":"centered","shapeName":"Watermark_Text","text":"C","fontSize":36,"rotation":-45,)"
        R"("position":{"left":280,"top":240},"masterName":"M"})");
    EXPECT_EQ(c.CallsTo("Presentations#1.SlideMaster.Shapes#1.Delete").size(), 1u) << "the earlier one goes";
    EXPECT_EQ(testing::SetsOf(c, "Presentations#1.SlideMaster.Shapes#2.Font.Color.RGB"),
              std::vector<std::string>{s.rgb});
    EXPECT_EQ(testing::SetsOf(c, "Presentations#1.SlideMaster.Shapes#2.Fill2.Transparency"),
              std::vector<std::string>{s.transparent});
  }
  EXPECT_NE(Answer(runDeck({watermark_centered("C", std::nullopt, std::nullopt)}, "{}", true), 0)
                .find(R"("masterName":"default")"),
            std::string::npos)
      << "a master without a name";
}

TEST(SlideScripts, WatermarkAndOutlineTextsReachTheSuiteUnchanged) {
  const std::string hostile = "q\"uo'te\\back\rCR\nLF\xe2\x80\xa8__TEXT__x__OUTLINE__";
  const NodeReport w = runDeck({watermark_centered(hostile, hostile, std::nullopt)}, "{}", true);
  EXPECT_EQ(testing::SetsOf(w, "Presentations#1.SlideMaster.Shapes#1.TextRange.Text"),
            std::vector<std::string>{hostile});
  const NodeReport t = runDeck({watermark_tiled(hostile, std::nullopt, std::nullopt)}, "{}", true);
  EXPECT_EQ(testing::SetsOf(t, "Presentations#1.SlideMaster.Shapes#1.TextRange.Text"),
            std::vector<std::string>{hostile});
  auto s = runDeck({edit_shape_text(1, hostile, hostile), create_title_slide(hostile, hostile)},
                   R"({"presentation": {"slides": [{"shapes": [{"name": "x"}]}]}})", true);
  EXPECT_EQ(testing::ArgText(s.CallsTo("Presentations#1.Slides#1.Shapes.Item")[0], 0), hostile);
  // The failed edit left the presentation open: the title slide goes into the same one.
  EXPECT_EQ(testing::SetsOf(s, "Presentations#1.Slides#2.Shapes#1.TextRange.Text"),
            std::vector<std::string>{hostile});
  EXPECT_EQ(testing::SetsOf(s, "Presentations#1.Slides#2.Shapes#2.TextRange.Text"),
            std::vector<std::string>{hostile});

  const std::string outline =
      "[{\"title\": " + base::json::Quote(hostile) + ", \"content\": " + base::json::Quote(hostile) + "}]";
  auto o = testing::RunInNode(pptCtx, {creation_script(create_from_outline(outline), hostile)}, "{}");
  ASSERT_OK(o);
  EXPECT_EQ(testing::SetsOf(*o, "Presentations#1.Slides#1.Shapes#1.TextRange.Text"),
            std::vector<std::string>{hostile});
  EXPECT_EQ(testing::SetsOf(*o, "Presentations#1.Slides#1.Shapes#2.TextRange.Text"),
            std::vector<std::string>{hostile});
  EXPECT_EQ(testing::ArgText(o->CallsTo("Presentations#1.SaveAs")[0], 0), hostile);
  auto lines = testing::RunInNode(
      pptCtx, {creation_script(create_from_outline("# " + hostile + "\nbody"), "/o/x")}, "{}");
  ASSERT_OK(lines);
  EXPECT_EQ(testing::SetsOf(*lines, "Presentations#1.Slides#1.Shapes#1.TextRange.Text"),
            std::vector<std::string>{"q\"uo'te\\backCR"})
      << "a line ends at its line feed and loses its carriage returns";
  auto picture =
      runDeck({edit_insert_image(1, hostile, 1, 1, 1, 1)}, R"({"presentation": {"slides": [{}]}})", true);
  EXPECT_EQ(testing::ArgText(picture.CallsTo("Presentations#1.Slides#1.Shapes.AddPicture")[0], 0), hostile);
}

}  // namespace
}  // namespace velocli::jsapi::ppt_scripts
