#include "velocli/jsapi/pdf_scripts/pdf_scripts.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testsupport/ok.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/testing/node_harness.h"

namespace velocli::jsapi::pdf_scripts {
namespace {

using testing::Answer;
using testing::JSONAt;
using testing::NodeReport;

const base::Context pdfCtx;

// Five pages of text; names as given, so that a saved path reads back as it was written.
constexpr std::string_view kFivePages =
    R"({"names": "as_given", "pdf": {"pages": ["one", "two", "three", "four", "five"]}})";

NodeReport runPdf(const std::vector<std::string>& bodies, std::string_view mock, bool save = false) {
  std::vector<std::string> scripts;
  for (const auto& b : bodies) scripts.push_back(wrap_pdf_headless("/d/in.pdf", b, save));
  auto report = testing::RunInNode(pdfCtx, scripts, mock);
  EXPECT_OK(report);
  return report.value_or(NodeReport{});
}

std::vector<std::string> answers(const NodeReport& r, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Answer(r, i));
  return out;
}

// A path that holds a placeholder's name, a quote, a backslash and a line feed.
const std::string kOddPath = "/o/__COUNT__ \"q\" \\b\nline __END_PAGE__.pdf";

TEST(PdfMerge, OpensTheFirstInsertsTheOthersInOrderAndSaves) {
  auto r = testing::RunInNode(
      pdfCtx,
      {wrap_plain(merge_files({"/in/a.pdf", kOddPath, "/in/c.pdf"}, "/o/all.pdf")),
       wrap_plain(merge_files({"/in/only.pdf"}, kOddPath)), wrap_plain(merge_files({}, "/o/x.pdf"))},
      kFivePages);
  ASSERT_OK(r);
  EXPECT_EQ(Answer(*r, 0), R"({"ok":true,"action":"merged","output":"/o/all.pdf","fileCount":3})");
  const auto opens = r->CallsTo("Application.Documents.Open");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].args, R"(["/in/a.pdf",false,false,"","",false])");
  const auto inserts = r->CallsTo("Documents#1.Pages.InsertPagesFromFile");
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(testing::ArgText(inserts[0], 0), kOddPath);
  EXPECT_EQ(inserts[0].args.substr(inserts[0].args.find("\",")), R"(","",1,0,false])");
  EXPECT_EQ(inserts[1].args, R"(["/in/c.pdf","",1,0,false])");
  EXPECT_EQ(r->CallsTo("Documents#1.SaveAs")[0].args, R"(["/o/all.pdf"])");
  EXPECT_EQ(r->CallsTo("Documents#1.Close")[0].args, "[0]");
  EXPECT_EQ(r->Paths(0).back(), "Documents#1.Close") << "saved before it is closed";

  // One file: nothing inserted, still saved and closed; the odd output reaches the suite as given.
  EXPECT_TRUE(r->CallsTo("Documents#2.Pages.InsertPagesFromFile").empty());
  EXPECT_EQ(testing::ArgText(r->CallsTo("Documents#2.SaveAs")[0], 0), kOddPath);
  EXPECT_EQ(testing::TextAt(Answer(*r, 1), {"output"}), kOddPath);
  EXPECT_EQ(JSONAt(Answer(*r, 1), {"fileCount"}), "1");
  EXPECT_EQ(Answer(*r, 2), R"({"ok":false,"error":"no files to merge"})");
  EXPECT_EQ(r->CallsTo("Application.Documents.Open").size(), 2u) << "nothing opened without a file";

  auto gone = testing::RunInNode(pdfCtx, {wrap_plain(merge_files({"/in/a.pdf", "/in/b.pdf"}, "/o/m.pdf"))},
                                 R"({"open_fails": true, "pdf": {}})");
  ASSERT_OK(gone);
  EXPECT_EQ(Answer(*gone, 0), R"({"ok":false,"error":"failed to open PDF: /in/a.pdf"})");
}

TEST(PdfWrites, SplitExtractExportsAndWatermarks) {
  const auto r =
      runPdf({split_pages(3, "/o/parts"), extract_pages(" 1-3,5 ", kOddPath), export_to_text("/o/t.txt"),
              export_to_images("/o/img"), export_to_md(kOddPath, 0, 0), export_to_md("/o/m.md", 2, 4)},
             kFivePages);
  const auto got = answers(r, 6);
  EXPECT_EQ(got[0], R"({"ok":true,"action":"split","pages_per_file":3,"output_dir":"/o/parts"})");
  EXPECT_EQ(r.CallsTo("Documents#1.SplitDocument")[0].args, R"([3,"/o/parts"])");
  const auto extract = r.CallsTo("Documents#2.ExtractPages");
  ASSERT_EQ(extract.size(), 1u);
  EXPECT_EQ(testing::ArgText(extract[0], 0), " 1-3,5 ");
  EXPECT_EQ(testing::ArgText(extract[0], 1), kOddPath);
  EXPECT_EQ(testing::TextAt(got[1], {"output"}), kOddPath);
  EXPECT_EQ(testing::TextAt(got[1], {"pages"}), " 1-3,5 ");
  EXPECT_EQ(got[2], R"({"ok":true,"format":"txt","output":"/o/t.txt","pages":5})");
  EXPECT_EQ(r.CallsTo("Documents#3.Exports.ExportToText")[0].args, R"(["/o/t.txt","1-5","utf-8"])");
  EXPECT_EQ(got[3], R"({"ok":true,"format":"png","output":"/o/img"})");
  EXPECT_EQ(r.CallsTo("Documents#4.PdfToImage")[0].args, R"([false,2,-1,"/o/img"])");
  // A path holding "__END_PAGE__" keeps it: the template is filled in one pass.
  const auto md = r.CallsTo("Documents#5.Exports.ExportToMarkdown");
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(testing::ArgText(md[0], 0), kOddPath);
  EXPECT_EQ(md[0].args.substr(md[0].args.rfind("\",")), R"(",0,0])");
  EXPECT_EQ(got[5], R"({"ok":true,"format":"markdown","output":"/o/m.md","startPage":2,"endPage":4})");
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(r.CallsTo("Documents#" + std::to_string(i) + ".Close")[0].args, "[0]") << i;
    EXPECT_TRUE(r.CallsTo("Documents#" + std::to_string(i) + ".Save").empty()) << i;
  }

  // No page count: an empty range and 0 pages; markdown the suite lacks or refuses.
  const auto bare =
      runPdf({export_to_text("/o/t.txt"), export_to_md("/o/m.md", 0, 0), export_to_md("/o/m.md", 0, 0)},
             R"({"pdf": {"page_count": null, "markdown": "missing"}})");
  EXPECT_EQ(Answer(bare, 0), R"({"ok":true,"format":"txt","output":"/o/t.txt","pages":0})");
  EXPECT_EQ(bare.CallsTo("Documents#1.Exports.ExportToText")[0].args, R"(["/o/t.txt","","utf-8"])");
  EXPECT_EQ(Answer(bare, 1), R"({"ok":false,"error":"ExportToMarkdown unavailable"})");
  const auto refused = runPdf({export_to_md("/o/m.md", 1, 1)}, R"({"pdf": {"markdown": "fails"}})");
  EXPECT_EQ(Answer(refused, 0), R"({"ok":false,"error":"ExportToMarkdown failed"})");

  // Without an output the wrapper saves in place; with one the script saves a copy and the input is
  // closed unsaved.
  const auto inPlace = runPdf({add_watermark_text_to_output("内部 \"x\"", std::nullopt)}, kFivePages, true);
  EXPECT_EQ(Answer(inPlace, 0), R"({"ok":true,"action":"watermark_added"})");
  EXPECT_EQ(inPlace.CallsTo("Documents#1.Watermark.AddTextWatermark")[0].args, R"([{"text":"内部 \"x\""}])");
  EXPECT_EQ(inPlace.Paths(0),
            (std::vector<std::string>{"Application.Documents.Open", "Documents#1.Watermark.AddTextWatermark",
                                      "Documents#1.Save", "Documents#1.Close"}));
  const auto copy = runPdf({add_watermark_text_to_output("w", kOddPath)}, kFivePages, false);
  EXPECT_EQ(testing::ArgText(copy.CallsTo("Documents#1.SaveAs")[0], 0), kOddPath);
  EXPECT_TRUE(copy.CallsTo("Documents#1.Save").empty());
  EXPECT_EQ(copy.CallsTo("Documents#1.Close")[0].args, "[0]");
}

TEST(PdfReads, PagesCountFromOneOrFromTheEnd) {
  const auto r = runPdf({read_page_range_text(-2, -1), read_page_range_text(0, 2), read_page_range_text(3, 2),
                         read_page_range_text(4, 6), read_page_range_text(2, 3), read_page_text(-1),
                         read_page_text(0), read_page_text(6), read_page_text(-6), read_page_text(2)},
                        kFivePages);
  EXPECT_EQ(answers(r, 10),
            (std::vector<std::string>{
                R"({"ok":true,"pages":["four","five"]})",
                R"x({"ok":false,"error":"page range out of range: 0-2 (pageCount=5)"})x",
                R"x({"ok":false,"error":"page range out of range: 3-2 (pageCount=5)"})x",
                R"x({"ok":false,"error":"page range out of range: 4-6 (pageCount=5)"})x",
                R"({"ok":true,"pages":["two","three"]})",
                "five",
                R"({"ok":false,"error":"page must be 1-based (>= 1, or negative from the end), got: 0"})",
                R"x({"ok":false,"error":"page out of range: 6 (pageCount=5)"})x",
                R"x({"ok":false,"error":"page out of range: -6 (pageCount=5)"})x",
                "two",
            }));
  EXPECT_EQ(r.CallsTo("Documents#1.PageText")[0].args, "[3]");
  EXPECT_EQ(r.CallsTo("Documents#1.PageText")[1].args, "[4]");
  EXPECT_EQ(r.CallsTo("Documents#10.PageText")[0].args, "[1]");
}

TEST(PdfReads, TextMetadataFieldsAndOutline) {
  constexpr std::string_view mock = R"({"pdf": {
    "pages": ["a", "b"], "text": "all the text",
    "properties": {"Title": "T", "Author": "A", "CreationDate": "D1"},
    "fields": [{"name": "n", "type": "text", "value": "v", "read_only": true}, {"name": "m", "type": "check"}],
    "outline": [{"title": "One", "page_index": 0, "children": [{"title": "Sub", "page_index": 4}, null]},
                {"title": "Odd", "page_index": "x"}, {"title": "None"}]}})";
  const auto r = runPdf({read_full_text(), read_metadata(), read_form_fields(), read_bookmarks()}, mock);
  const auto got = answers(r, 4);
  EXPECT_EQ(got[0], "all the text");
  EXPECT_EQ(
      got[1],
      R"({"ok":true,"metadata":{"pageCount":2,"title":"T","author":"A","subject":"","creationDate":"D1","modifyDate":""}})");
  EXPECT_EQ(
      got[2],
      R"({"ok":true,"count":2,"fields":[{"index":1,"name":"n","type":"text","value":"v","readOnly":true},)"
      R"({"index":2,"name":"m","type":"check","value":"","readOnly":false}]})");
  EXPECT_EQ(got[3], R"({"ok":true,"bookmarks":[{"title":"One","pageIndex":0,"page":1,"children":[)"
                    R"({"title":"Sub","pageIndex":4,"page":5,"children":[]}]},)"
                    R"({"title":"Odd","pageIndex":"x","page":null,"children":[]},)"
                    R"({"title":"None","page":null,"children":[]}]})");
  EXPECT_EQ(r.CallsTo("Documents#3.FormFields.Item").size(), 2u);

  const auto empty = runPdf({read_full_text(), read_metadata()}, R"({"pdf": {"properties": null}})");
  EXPECT_EQ(Answer(empty, 0), "");
  EXPECT_EQ(
      Answer(empty, 1),
      R"({"ok":true,"metadata":{"pageCount":0,"title":"","author":"","subject":"","creationDate":"","modifyDate":""}})");
}

TEST(PdfSearch, HitsDoNotOverlapCountCodeUnitsAndStopAtTheLimit) {
  const auto r = runPdf({search("aa"), search(""), search("\"q\""), search("x")},
                        R"({"pdf": {"pages": ["aaaa", "", "😀x say \"q\""]}})");
  EXPECT_EQ(
      answers(r, 4),
      (std::vector<std::string>{
          R"({"ok":true,"query":"aa","count":2,"truncated":false,"results":[)"
          R"({"page":1,"start":0,"end":2,"text":"aa"},{"page":1,"start":2,"end":4,"text":"aa"}]})",
          R"({"ok":false,"error":"empty search query"})",
          R"({"ok":true,"query":"\"q\"","count":1,"truncated":false,"results":[{"page":3,"start":8,"end":11,"text":"\"q\""}]})",
          R"({"ok":true,"query":"x","count":1,"truncated":false,"results":[{"page":3,"start":2,"end":3,"text":"x"}]})",
      }));

  // One more hit than the limit on the first page: the second page is still read, nothing taken.
  const std::string many(SearchHitLimit + 1, 'a');
  const auto capped = runPdf({search("a")}, R"({"pdf": {"pages": [")" + many + R"(", "a"]}})");
  const std::string answer = Answer(capped, 0);
  // Read as text: parsing the 100000 hits again would cost the test most of its time.
  EXPECT_TRUE(answer.starts_with(R"({"ok":true,"query":"a","count":100000,"truncated":true,"results":[)"))
      << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with(R"(},{"page":1,"start":99999,"end":100000,"text":"a"}]})"))
      << answer.substr(answer.size() - 200);
  EXPECT_EQ(capped.CallsTo("Documents#1.PageText").size(), 2u);
}

}  // namespace
}  // namespace velocli::jsapi::pdf_scripts
