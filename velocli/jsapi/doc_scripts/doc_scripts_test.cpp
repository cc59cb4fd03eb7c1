#include "velocli/jsapi/doc_scripts/doc_scripts.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testsupport/ok.h"
#include "velocli/addressing/doc_target.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/testing/node_harness.h"

namespace velocli::jsapi::doc_scripts {
namespace {

using testing::Answer;
using testing::JSONAt;
using testing::NodeReport;
using testing::TextAt;

const base::Context docCtx;

// Everything that could end a literal or be taken for a placeholder.
const std::string kHostile = "q\"uo'te\\back\rCR\nLF\xe2\x80\xa8sep__BODY__x__TEXT__y__FIND__";

// The document the reads run on: a level-2 heading, a paragraph with a double space, a heading
// whose style is an object, a bookmark, a 2x3 table whose middle cell of row 2 holds a nested
// table, and properties (one unreadable).
constexpr std::string_view kReadDoc = R"({"writer": {
  "paragraphs": [{"text": "Intro", "style": "Heading 2"}, "Body  text", {"text": "Summary", "style": {"NameLocal": "标题"}}],
  "bookmarks": {"mark": "marked text"},
  "tables": [{"rows": [["a", "b", "c"], ["d", {"text": "e", "tables": [{"rows": [["x", "y"]]}]}, " f\r"]]}],
  "properties": {"Title": "T", "Pages": 3, "Broken": {"throws": true}}
}})";

// runOn runs body on /d/r.docx over the mock (a script that does not parse throws there).
NodeReport runOn(std::string_view body, std::string_view mock, bool save = false) {
  auto report = testing::RunInNode(docCtx, {wrap_doc_headless("/d/r.docx", body, save)}, mock);
  EXPECT_OK(report);
  return report.value_or(NodeReport{});
}

std::string answerOf(std::string_view body, std::string_view mock, bool save = false) {
  return Answer(runOn(body, mock, save), 0);
}

// answersOf runs each body in turn, unsaved, over one set of mocks (each opens the file afresh).
std::vector<std::string> answersOf(const std::vector<std::string>& bodies, std::string_view mock) {
  std::vector<std::string> scripts;
  for (const auto& b : bodies) scripts.push_back(wrap_doc_headless("/d/r.docx", b, false));
  auto report = testing::RunInNode(docCtx, scripts, mock);
  EXPECT_OK(report);
  std::vector<std::string> out;
  for (size_t i = 0; i < bodies.size(); ++i) out.push_back(report ? Answer(*report, i) : "<no run>");
  return out;
}

std::string jsonQuoted(std::string_view s) { return base::json::Quote(s); }

TEST(WriterReads, OutlineTablesMetadataAndTheFullText) {
  EXPECT_EQ(
      answerOf(ReadOutline, kReadDoc),
      R"({"ok":true,"type":"outline","items":[{"index":1,"level":2,"style":"Heading 2","text":"Intro"},)"
      R"({"index":3,"level":0,"style":"标题","text":"Summary"}]})");
  EXPECT_EQ(
      answerOf(ReadTables, kReadDoc),
      R"({"ok":true,"type":"tables","tables":[{"index":1,"rows":2,"cols":3,"data":[["a","b","c"],["d","e","f"]],)"
      R"("nestedTables":[{"row":2,"col":2,"rows":1,"cols":2,"data":[["x","y"]],"nestedTables":[]}]}]})")
      << "the nested table is listed with its parent only";
  EXPECT_EQ(answerOf(ReadMetadata, kReadDoc),
            R"({"ok":true,"type":"metadata","metadata":{"Title":"T","Pages":"3"}})")
      << "an unreadable property is passed over";
  EXPECT_EQ(answerOf(ReadFullText, kReadDoc), "Intro\rBody  text\rSummary\r") << "plain text, not JSON";
}

TEST(WriterReads, ParagraphsCountFromTheEndAndStopAtTheLast) {
  const std::pair<std::string, std::string> cases[] = {
      {read_paragraph(-1), "Summary\r"},
      {read_paragraph(1), "Intro\r"},
      {read_paragraph(9), R"x({"ok":false,"error":"paragraph index out of range: 9 (total: 3)"})x"},
      {read_paragraph(-4), R"x({"ok":false,"error":"paragraph index out of range: 0 (total: 3)"})x"},
      {read_paragraph_range(2, 9), R"({"ok":true,"paragraphs":["Body  text\r","Summary\r"]})"},
      {read_paragraph_range(-2, -1), R"({"ok":true,"paragraphs":["Body  text\r","Summary\r"]})"},
      {read_paragraph_range(3, 1), R"({"ok":true,"paragraphs":[]})"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(c.first);
  const auto got = answersOf(bodies, kReadDoc);
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << bodies[i];
}

TEST(WriterReads, ElementReadsGoThroughTheTargetsAccessor) {
  using addressing::DocTarget;
  const std::pair<DocTarget, std::string> cases[] = {
      {{DocTarget::Bookmark{"mark"}}, "marked text"},
      {{DocTarget::Table{.index = 1, .row = 1, .col = 3}}, "c\r\x07"},
      {{DocTarget::Table{.index = -1, .row = 1, .col = 2}}, "y\r\x07"},
      {{DocTarget::CharRange{6, 10}}, "Body"},
      {{DocTarget::Heading{2, 1}}, R"({"level":2,"index":1})"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(read_element(addressing::to_jsapi_accessor(c.first)));
  const auto got = answersOf(bodies, kReadDoc);
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << bodies[i];
}

TEST(WriterReads, FindStopsAtTenThousandAndItsTargetsReadBackTheirText) {
  const std::string many = R"({"writer": {"paragraphs": [")" + std::string(10005, 'a') + R"("]}})";
  const std::string capped = answerOf(read_find("a"), many);
  EXPECT_EQ(JSONAt(capped, {"count"}), "10000");
  EXPECT_EQ(JSONAt(capped, {"results", "9999", "target"}), R"({"range":[9999,10000]})");
  EXPECT_EQ(JSONAt(capped, {"results", "10000"}), "<none>");

  constexpr std::string_view kHits = R"({"writer": {"paragraphs": ["one two", "two three two"]}})";
  const std::string hits = answerOf(read_find("two"), kHits);
  EXPECT_EQ(JSONAt(hits, {"count"}), "3");
  EXPECT_EQ(TextAt(hits, {"query"}), "two");
  std::vector<std::string> readBacks, texts;
  for (std::string_view i : {"0", "1", "2"}) {
    auto target = base::json::ParseOrdered(JSONAt(hits, {"results", i, "target"}));
    ASSERT_OK(target);
    auto t = addressing::DocTarget::from_json(*target);
    ASSERT_TRUE(t) << t.error().Text();
    readBacks.push_back(read_element(addressing::to_jsapi_accessor(*t)));
    texts.push_back(TextAt(hits, {"results", i, "text"}));
  }
  EXPECT_EQ(answersOf(readBacks, kHits), texts);
  EXPECT_EQ(JSONAt(hits, {"results", "2", "target"}), R"({"range":[18,21]})");
}

TEST(WriterEdits, InsertionPointsAndTheirBounds) {
  constexpr std::string_view kThree = R"({"writer": {"paragraphs": ["one", "two", "three"]}})";
  const std::pair<std::string, std::string> cases[] = {
      {edit_insert_at_paragraph(1, "new"), R"({"ok":true,"action":"inserted","at_paragraph":1})"},
      {edit_insert_at_paragraph(4, "last"), R"({"ok":true,"action":"inserted","at_paragraph":4})"},
      {edit_insert_at_paragraph(0, "x"), R"({"ok":false,"error":"paragraph index out of range"})"},
      {edit_insert_at_paragraph(5, "x"), R"({"ok":false,"error":"paragraph index out of range"})"},
      {edit_insert_at_char(14, "!"), R"({"ok":true,"action":"inserted","char":14})"},
      {edit_insert_at_char(15, "!"), R"({"ok":false,"error":"character index out of range"})"},
      {edit_insert_at_char(-1, "!"), R"({"ok":false,"error":"character index out of range"})"},
      {edit_append("end"), R"({"ok":true,"action":"appended"})"},
  };
  for (const auto& [body, answer] : cases) {
    SCOPED_TRACE(body);
    // A failed edit leaves the document open and unsaved: the read after it finds it as it was.
    const std::string edit = wrap_doc_headless("/d/r.docx", body, true);
    auto report =
        testing::RunInNode(docCtx, {edit, wrap_doc_headless("/d/r.docx", ReadFullText, false)}, kThree);
    ASSERT_OK(report);
    EXPECT_EQ(Answer(*report, 0), answer);
    const bool failed = answer.find("\"ok\":false") != std::string::npos;
    EXPECT_EQ(report->CallsTo("Documents#1.Save").size(), failed ? 0u : 1u);
    if (failed) {
      EXPECT_EQ(Answer(*report, 1), "one\rtwo\rthree\r");
    }
  }
}

TEST(WriterEdits, TheTextAfterEachInsertion) {
  // The edit body and a read of the same open document, in one body.
  constexpr std::string_view kThree = R"({"writer": {"paragraphs": ["one", "two", "three"]}})";
  const std::pair<std::string, std::string> cases[] = {
      {edit_insert_at_paragraph(2, "mid"), "one\rmid\rtwo\rthree\r"},
      {edit_insert_at_paragraph(4, "last"), "one\rtwo\rthree\rlast\r"},
      {edit_insert_at_char(3, "+"), "one+\rtwo\rthree\r"},
      {edit_insert_at_char(14, "!"), "one\rtwo\rthree\r!\r"},
      {edit_append("end"), "one\rtwo\rthree\rend\r"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases)
    bodies.push_back("(function () {\n" + c.first + "\n})();\nreturn doc.Content.Text;");
  const auto got = answersOf(bodies, kThree);
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << bodies[i];
}

TEST(WriterEdits, FindReplaceCountsTheMatchesOfItsOwnPass) {
  constexpr std::string_view kDoc = R"({"writer": {"paragraphs": ["cat and cat", "a cat"]}})";
  auto report = runOn(edit_find_replace("cat", "cats", false), kDoc, true);
  EXPECT_EQ(Answer(report, 0), R"({"ok":true,"replaced":3})") << "the replacement holds the find text";
  auto replaces = report.CallsTo("Documents#1.Content.Find.Execute");
  ASSERT_FALSE(replaces.empty());
  EXPECT_EQ(replaces.back().args, R"(["cat",false,false,false,false,false,true,1,false,"cats",2])");
  EXPECT_EQ(testing::SetsOf(report, "Documents#1.Content.Find.MatchWildcards"),
            std::vector<std::string>{"false"});
  auto wild = runOn(edit_find_replace("c?t", "x", true), kDoc, true);
  EXPECT_EQ(testing::SetsOf(wild, "Documents#1.Content.Find.MatchWildcards"),
            std::vector<std::string>{"true"});
  EXPECT_EQ(wild.CallsTo("Documents#1.Content.Find.Execute").back().args,
            R"(["c?t",false,false,true,false,false,true,1,false,"x",2])");
}

TEST(WriterEdits, FillCountsOverEveryKeyAndFillsNumbersAsText) {
  constexpr std::string_view kDoc =
      R"({"writer": {"paragraphs": ["Dear {{name}},", "{{name}} owes {{n}}."]}})";
  auto report = runOn(fill_template(R"({"name":"Ann","n":5,"missing":true})"), kDoc, true);
  EXPECT_EQ(Answer(report, 0), R"({"ok":true,"filled":3})") << "a key without a marker adds nothing";
  std::vector<std::string> replaced;
  for (const auto& c : report.CallsTo("Documents#1.Content.Find.Execute")) {
    if (c.args != "[]") replaced.push_back(c.args);
  }
  EXPECT_EQ(replaced, (std::vector<std::string>{
                          R"(["{{name}}",false,false,false,false,false,true,1,false,"Ann",2])",
                          R"(["{{n}}",false,false,false,false,false,true,1,false,"5",2])",
                          R"(["{{missing}}",false,false,false,false,false,true,1,false,"true",2])",
                      }));
}

TEST(WriterEdits, ACheckFindsDoubleSpacesAndAPictureGoesInUnlinked) {
  EXPECT_EQ(answerOf(CheckBody, kReadDoc),
            R"({"ok":true,"issues":[{"paragraph":2,"type":"double_space","text":"Body  text"}],"total":1})");
  constexpr std::string_view kThree = R"({"writer": {"paragraphs": ["one", "two", "three"]}})";
  auto atParagraph = runOn(edit_insert_image("paragraph", 2, "/i/p.png"), kThree, true);
  EXPECT_EQ(Answer(atParagraph, 0), R"({"ok":true,"action":"image_inserted","paragraph":2})");
  auto pictures = atParagraph.CallsTo("Documents#1.Paragraphs#2.Range.InlineShapes.AddPicture");
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].args, R"(["/i/p.png",false,true])");
  auto atChar = runOn(edit_insert_image("char", 4, "/i/p.png"), kThree, true);
  EXPECT_EQ(Answer(atChar, 0), R"({"ok":true,"action":"image_inserted","char":4})");
  EXPECT_EQ(atChar.CallsTo("Documents#1.Range.InlineShapes.AddPicture").size(), 1u);
  EXPECT_EQ(answerOf(edit_insert_image("char", 99, "/i/p.png"), kThree),
            R"({"ok":false,"error":"character index out of range"})");
  EXPECT_EQ(answerOf(edit_insert_image("paragraph", 0, "/i/p.png"), kThree),
            R"({"ok":false,"error":"paragraph index out of range"})");
}

TEST(WriterExports, FormatsAndPageImages) {
  auto txt = runOn(export_to_txt("/o/a.txt"), "{}");
  EXPECT_EQ(Answer(txt, 0), R"({"ok":true,"format":"txt","output":"/o/a.txt"})");
  EXPECT_EQ(txt.CallsTo("Documents#1.SaveAs2")[0].args, R"(["/o/a.txt",2])");
  auto html = runOn(export_to_html("/o/a.html"), "{}");
  EXPECT_EQ(html.CallsTo("Documents#1.SaveAs2")[0].args, R"(["/o/a.html",8])");
  EXPECT_EQ(Answer(html, 0), R"({"ok":true,"format":"html","output":"/o/a.html"})");

  struct pngCase {
    std::string dir;
    std::optional<int32_t> page;
    std::string answer;
  };
  const pngCase cases[] = {
      {"/o/pages", std::nullopt,
       R"({"ok":true,"format":"png","pages":3,"exported":3,"outputDir":"/o/pages","files":["/o/pages/page1.png","/o/pages/page2.png","/o/pages/page3.png"]})"},
      {"/o/pages/", 2,
       R"({"ok":true,"format":"png","pages":3,"exported":1,"outputDir":"/o/pages/","files":["/o/pages/page2.png"]})"},
      {"C:\\o\\pages", 1,
       R"({"ok":true,"format":"png","pages":3,"exported":1,"outputDir":"C:\\o\\pages","files":["C:\\o\\pages\\page1.png"]})"},
      {"C:\\o\\", 3,
       R"({"ok":true,"format":"png","pages":3,"exported":1,"outputDir":"C:\\o\\","files":["C:\\o\\page3.png"]})"},
      {"/o", 5, R"x({"ok":false,"error":"page 5 out of range (document has 3 pages)"})x"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(export_to_images(c.dir, c.page));
  const auto got = answersOf(bodies, R"({"writer": {"pages": 3}})");
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], cases[i].answer) << cases[i].dir;
  auto saved = runOn(export_to_images("/o", std::nullopt), R"({"writer": {"pages": 2}})");
  EXPECT_EQ(saved.CallsTo("Documents#1.Pages#1.SaveAsPNG")[0].args, R"(["/o/page1.png"])");
  EXPECT_EQ(answerOf(export_to_images("/o", std::nullopt), R"({"writer": {"pages": 0}})"),
            R"({"ok":false,"error":"document has no pages to export"})");
}

TEST(WriterExports, MarkdownByTheExtensionOrTheDocumentsConverter) {
  auto viaExport = runOn(export_to_md("/o/a.md"), R"({"writer": {"markdown": "export"}})");
  EXPECT_EQ(Answer(viaExport, 0), R"({"ok":true,"savePath":"/o/a.md"})");
  EXPECT_EQ(viaExport.CallsTo("exportDocumentAsMarkdown").size(), 1u);
  EXPECT_EQ(answerOf(export_to_md("/o/a.md"), R"({"writer": {"markdown": "docex"}})"),
            R"({"ok":true,"message":"success","data":{"savePath":"/o/a.md"}})");
  EXPECT_EQ(answerOf(export_to_md("/o/a.md"), "{}"),
            R"x({"ok":false,"error":"ConvertToMarkdown unavailable (advanced JSAPI not loaded)"})x");
}

TEST(WriterCompare, RevisionsOfTheDocumentTheComparisonMade) {
  auto many = runOn(compare_body("/d/other.docx"), R"({"writer": {"compare": {"revisions": 600}}})");
  const std::string answer = Answer(many, 0);
  EXPECT_EQ(JSONAt(answer, {"count"}), "600");
  EXPECT_EQ(JSONAt(answer, {"identical"}), "false");
  EXPECT_EQ(JSONAt(answer, {"revisions", "499", "index"}), "500");
  EXPECT_EQ(JSONAt(answer, {"revisions", "500"}), "<none>");
  EXPECT_EQ(JSONAt(answer, {"revisions", "0"}),
            R"({"author":"velocli","index":1,"text":"change 1","type":1,"typeName":"insert"})");
  EXPECT_EQ(many.CallsTo("Documents#1.Compare")[0].args, R"(["/d/other.docx","velocli",2,true,true])");
  EXPECT_EQ(many.CallsTo("Documents#2.Close").size(), 1u) << "the document the comparison made is closed";
  EXPECT_EQ(many.CallsTo("Documents#2.Close")[0].args, "[false]");

  EXPECT_EQ(answerOf(compare_body("/d/same.docx"), R"({"writer": {}})"),
            R"({"ok":true,"action":"compared","count":0,"revisions":[],"identical":true})");
  const std::string inPlace = answerOf(
      compare_body("/d/b.docx"),
      R"({"writer": {"compare": {"creates": false, "revisions": [{"type": 99, "author": "x", "text": " moved\u0007 "}]}}})");
  EXPECT_EQ(
      inPlace,
      R"({"ok":true,"action":"compared","count":1,"revisions":[{"index":1,"type":99,"typeName":"unknown","author":"x","text":"moved"}],"identical":false})");
}

TEST(WriterCreate, NewDocumentsAndTemplatesAreSavedAsTheOutput) {
  const std::string created = new_document_script(create_from_text("hello"), "/o/new.docx");
  ASSERT_OK(testing::NodeCheck(docCtx, created));
  auto report = testing::RunInNode(docCtx, {created}, "{}");
  ASSERT_OK(report);
  EXPECT_EQ(Answer(*report, 0), R"({"ok":true,"action":"created"})");
  EXPECT_EQ(report->Paths(),
            (std::vector<std::string>{"Application.DisplayAlerts=false", "Application.Documents.Add",
                                      R"(Documents#1.Content.Text="hello")", "Documents#1.SaveAs2",
                                      "Documents#1.Close"}));
  EXPECT_EQ(report->CallsTo("Documents#1.SaveAs2")[0].args, R"(["/o/new.docx"])");

  const std::string filled =
      template_fill_script("/t/tpl.docx", "/o/out.docx", fill_template(R"({"k":"v"})"));
  ASSERT_OK(testing::NodeCheck(docCtx, filled));
  auto fill = testing::RunInNode(docCtx, {filled}, R"({"writer": {"paragraphs": ["{{k}}"]}})");
  ASSERT_OK(fill);
  EXPECT_EQ(Answer(*fill, 0), R"({"ok":true,"filled":1})");
  EXPECT_EQ(fill->CallsTo("Application.Documents.Open")[0].args, R"(["/t/tpl.docx",false,false,false])");
  EXPECT_EQ(fill->CallsTo("Documents#1.SaveAs2")[0].args, R"(["/o/out.docx"])");
  EXPECT_EQ(fill->CallsTo("Documents#1.Save").size(), 0u) << "the template itself is not saved";
  auto gone = testing::RunInNode(docCtx, {filled}, R"({"open_fails": true})");
  ASSERT_OK(gone);
  EXPECT_EQ(Answer(*gone, 0), R"({"ok":false,"error":"failed to open template"})");

  const std::string copy = create_from_text_file("/t/notes.txt", "/o/notes.docx");
  ASSERT_OK(testing::NodeCheck(docCtx, copy));
  auto copied = testing::RunInNode(
      docCtx, {copy}, R"({"documents": [{"FullName": "\\T\\Notes.TXT", "paragraphs": ["line"]}]})");
  ASSERT_OK(copied);
  EXPECT_EQ(Answer(*copied, 0), R"({"ok":true,"action":"created"})");
  EXPECT_EQ(copied->CallsTo("Application.Documents.Open").size(), 0u) << "the open text file is used";
  EXPECT_EQ(testing::SetsOf(*copied, "Documents#2.Content.Text"), std::vector<std::string>{"line\r"});
}

TEST(WriterScripts, HostileTextsAndPathsReachTheSuiteUnchanged) {
  constexpr std::string_view kDoc = R"({"writer": {"paragraphs": ["plain"], "pages": 1}})";
  auto find = runOn(read_find(kHostile), kDoc);
  EXPECT_EQ(testing::SetsOf(find, "Documents#1.Content.Find.Text"), std::vector<std::string>{kHostile});
  EXPECT_EQ(TextAt(Answer(find, 0), {"query"}), kHostile);

  auto replace = runOn(edit_find_replace(kHostile, kHostile + "2", false), kDoc, true);
  const auto last = replace.CallsTo("Documents#1.Content.Find.Execute").back();
  EXPECT_EQ(testing::ArgText(last, 0), kHostile);
  EXPECT_EQ(testing::ArgText(last, 9), kHostile + "2");

  const std::string accessor = addressing::to_jsapi_accessor({addressing::DocTarget::Bookmark{kHostile}});
  auto bookmark = runOn(read_element(accessor), kDoc);
  ASSERT_EQ(bookmark.CallsTo("Documents#1.Bookmarks").size(), 1u);
  EXPECT_EQ(testing::ArgText(bookmark.CallsTo("Documents#1.Bookmarks")[0], 0), kHostile);

  const std::string searchAccessor = addressing::to_jsapi_accessor({addressing::DocTarget::Find{kHostile}});
  auto search = runOn(read_element(searchAccessor), kDoc);
  EXPECT_EQ(testing::ArgText(search.CallsTo("Documents#1.Content.Find.Execute")[0], 0), kHostile);

  auto fill = runOn(fill_template("{" + jsonQuoted(kHostile) + ":" + jsonQuoted(kHostile) + "}"), kDoc, true);
  EXPECT_EQ(testing::SetsOf(fill, "Documents#1.Content.Find.Text"),
            std::vector<std::string>{"{{" + kHostile + "}}"});
  EXPECT_EQ(testing::ArgText(fill.CallsTo("Documents#1.Content.Find.Execute").back(), 9), kHostile);

  for (const std::string& body :
       {edit_append(kHostile), edit_insert_at_char(0, kHostile), edit_insert_at_paragraph(1, kHostile)}) {
    auto edit = runOn(body, kDoc, true);
    std::string inserted;
    for (const auto& c : edit.calls) {
      if (c.path.ends_with(".InsertAfter") || c.path.ends_with(".InsertBefore"))
        inserted = testing::ArgText(c, 0);
    }
    EXPECT_TRUE(inserted == kHostile || inserted == kHostile + "\r") << body;
  }

  const std::pair<std::string, std::string> paths[] = {
      {export_to_txt(kHostile), "Documents#1.SaveAs2"},
      {export_to_md(kHostile), "Documents#1.DocumentEx.ConvertToMarkdown"},
      {edit_insert_image("char", 0, kHostile), "Documents#1.Range.InlineShapes.AddPicture"},
      {compare_body(kHostile), "Documents#1.Compare"},
      {export_to_images(kHostile, 1), "Documents#1.Pages#1.SaveAsPNG"},
  };
  for (const auto& [body, call] : paths) {
    auto report = runOn(body, R"({"writer": {"paragraphs": ["plain"], "markdown": "docex"}})");
    auto calls = report.CallsTo(call);
    ASSERT_EQ(calls.size(), 1u) << call << ": " << Answer(report, 0);
    const std::string got = testing::ArgText(calls[0], 0);
    EXPECT_TRUE(got.starts_with(kHostile)) << call << ": " << got;
  }
  auto opened = testing::RunInNode(docCtx,
                                   {wrap_doc_headless(kHostile, ReadFullText, false),
                                    new_document_script(create_from_text(kHostile), kHostile),
                                    template_fill_script(kHostile, kHostile, fill_template("{}")),
                                    create_from_text_file(kHostile, kHostile)},
                                   kDoc);
  ASSERT_OK(opened);
  for (const auto& c : opened->calls) {
    if (c.path.ends_with(".Open") || c.path.ends_with(".SaveAs2")) {
      EXPECT_EQ(testing::ArgText(c, 0), kHostile) << c.path;
    }
  }
  EXPECT_EQ(testing::SetsOf(*opened, "Documents#2.Content.Text"), std::vector<std::string>{kHostile});
}

}  // namespace
}  // namespace velocli::jsapi::doc_scripts
