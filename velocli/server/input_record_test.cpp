#include "velocli/server/input_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testsupport/scoped_env.h"
#include "velocli/server/internal.h"
#include "velocli/server/records.h"
#include "velocli/server/tools.h"

namespace velocli::server {
namespace {

// reasonOf is the decoding failure of args for the tool's record, or "" when they decode.
// Only arguments that fail go through here: a body that ran would start the suite.
std::string reasonOf(std::string_view tool, std::string_view args) {
  const Tool* t = get_tool(tool);
  if (!t) return "<no tool>";
  testsupport::ScopedEnvSet env;
  env.Set("VELOCLI_PATH", "/bin/false");
  auto server = VeloCliServer::New();
  if (!server) return "<no server>";
  CallArguments call{.text = args};
  auto got = t->handler(base::Context(), *server, call);
  return got ? "<decoded>" : got.error();
}

TEST(InputRecordTest, DecodingFailuresNameTheFirstBadKeyThenTheFirstMissingField) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"velo_file_info", "", "missing field `input`"},
      {"velo_file_info", "{}", "missing field `input`"},
      {"velo_doc_fill", R"~({"input":"a"})~", "missing field `data`"},
      {"velo_doc_fill", R"~({"input":"a","data":"{}"})~", "missing field `output`"},
      {"velo_search", R"~({"max":-1})~", "invalid value: integer `-1`, expected u32"},
      {"velo_search", R"~({"query":"q","max":4294967296})~",
       "invalid value: integer `4294967296`, expected u32"},
      {"velo_search", R"~({"query":"q","max":20.0})~", "invalid type: floating point `20.0`, expected u32"},
      {"velo_ppt_edit", R"~({"input":5,"slide":"x"})~", "invalid type: integer `5`, expected a string"},
      {"velo_ppt_edit", R"~({"input":"a","slide":2.0})~", "invalid type: floating point `2.0`, expected i32"},
      {"velo_ppt_edit", R"~({"input":"a","slide":"2"})~", R"~(invalid type: string "2", expected i32)~"},
      {"velo_ppt_edit", R"~({"input":"a","pos":[1,"2"]})~", R"~(invalid type: string "2", expected f64)~"},
      {"velo_ppt_edit", R"~({"input":"a","pos":5})~", "invalid type: integer `5`, expected a sequence"},
      {"velo_ppt_edit", R"~({"input":"a","slide":2147483648})~",
       "invalid value: integer `2147483648`, expected i32"},
      {"velo_doc_script", R"~({"input":"a","ui":"true"})~",
       R"~(invalid type: string "true", expected a boolean)~"},
      {"velo_doc_script", R"~({"input":null})~", "invalid type: null, expected a string"},
      {"velo_doc_fill", R"~({"data":{"name":"x"}})~", "invalid type: map, expected a string"},
      {"velo_sheet_clean", R"~({"input":"a","operations":["trim"]})~",
       "invalid type: sequence, expected a string"},
      {"velo_pdf_annotate", R"~({"input":"a","page":1.0})~",
       "invalid type: floating point `1.0`, expected i32"},
      {"velo_pdf_extract", R"~({"input":"a","pages":5,"output":"b"})~",
       "invalid type: integer `5`, expected a string"},
      {"velo_pdf_extract", R"~({"input":"a","pages":"1"})~", "missing field `output`"},
      {"velo_doc_read", R"~({"input":"a\"\\\n\u0001","what":1})~",
       "invalid type: integer `1`, expected a string"},
      {"velo_doc_read", R"~({"what":"x\"\\\n\t\u0001y","input":true})~",
       "invalid type: boolean `true`, expected a string"},
      {"velo_file_info", R"~({"input":"x\"\\\n\t\u0001y"})~", ""},
      {"velo_file_info", "[1]", "invalid type: sequence, expected struct FileInfoInput"},
  };
  for (const auto& [tool, args, want] : cases) {
    if (want.empty()) {
      auto r = DecodeArgs<FileInfoInput>(args);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->input, "x\"\\\n\t\x01y");
      continue;
    }
    EXPECT_EQ(reasonOf(tool, args), want) << tool << " " << args;
  }
  // The text of a string in a reason escapes its quotes, backslashes and control characters.
  EXPECT_EQ(DecodeArgs<ScriptInput>(R"~({"input":"a","ui":"q\"\\\n\u0001"})~").error(),
            R"~(invalid type: string "q\"\\\n\u{1}", expected a boolean)~");
}

TEST(InputRecordTest, AbsentKeysTakeTheirDefaultsAndNullLeavesOptionalFieldsEmpty) {
  auto search = DecodeArgs<SearchInput>(R"~({"query":"q","verbose":true})~");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->max, 20u);
  EXPECT_EQ(DecodeArgs<SearchInput>(R"~({"query":"q","max":0})~")->max, 0u);

  auto read = DecodeArgs<DocReadInput>(R"~({"input":"a","target":null,"what":""})~");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->what, "") << "a default stands only for an absent key";
  EXPECT_FALSE(read->target);
  EXPECT_EQ(DecodeArgs<DocReadInput>(R"~({"input":"a"})~")->what, "full");
  // Any JSON value is decoded once; a repeated key holds its last value, and the sorted text
  // (what the browser tool sends) has its keys in order.
  auto any = DecodeArgs<DocReadInput>(R"~({"input":"a","target":{"b":1,"a":[1.5],"b":{"d":"<","c":2}}})~");
  ASSERT_TRUE(any && any->target);
  EXPECT_EQ(internal::SortedText(*any->target), R"~({"a":[1.5],"b":{"c":2,"d":"<"}})~");
  EXPECT_EQ(internal::ParseTarget(*any->target).begin().key(), "b") << "the document keeps the order sent";

  auto clean = DecodeArgs<SheetCleanInput>(R"~({"input":"a"})~");
  EXPECT_EQ(clean->operations, R"~(["trim"])~");
  EXPECT_EQ(DecodeArgs<SheetChartInput>(R"~({"input":"a","range":"A1"})~")->chart_type, "xlColumnClustered");
  auto pdf = DecodeArgs<PdfExportInput>(R"~({"input":"a","start_page":null})~");
  EXPECT_EQ(pdf->format, "png");
  EXPECT_FALSE(pdf->start_page);
  auto pos = DecodeArgs<PptEditInput>(R"~({"input":"a","pos":[1,2.5]})~");
  EXPECT_EQ(pos->pos, (std::vector<double>{1, 2.5}));
  EXPECT_EQ(DecodeArgs<PptWatermarkInput>(R"~({"input":"a","transparency":1})~")->transparency, 1.0);
  auto note = DecodeArgs<PdfAnnotateInput>(R"~({"input":"a","x":72,"y":100.5,"page":-2})~");
  EXPECT_EQ(note->x, 72.0);
  EXPECT_EQ(note->page, -2);
  // A repeated key holds its last value.
  EXPECT_EQ(DecodeArgs<FileInfoInput>(R"~({"input":5,"input":"b"})~")->input, "b");
}

TEST(InputRecordTest, SchemasListPropertiesInKeyOrderAndRequiredFieldsInFieldOrder) {
  EXPECT_EQ(
      SchemaOf<SearchInput>(),
      R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"max":{"default":20,)~"
      R"~("description":"Maximum number of results to return (default: 20)","format":"uint32","minimum":0,)~"
      R"~("type":"integer"},"query":{"description":"Search query text (file name or content keyword)",)~"
      R"~("type":"string"}},"required":["query"],"title":"SearchInput","type":"object"})~");
  EXPECT_EQ(
      SchemaOf<PdfExportInput>(),
      R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"end_page":{"description":)~"
      R"~("Markdown export only: end page (1-based, inclusive). Omit or 0 with start_page 0 for all pages.",)~"
      R"~("format":"int32","type":["integer","null"]},"format":{"default":"png","description":"Export )~"
      R"~(format: \"png\" (page images into a directory), \"txt\" (plain text), or \"md\"/\"markdown\" (via )~"
      R"~(Exports.ExportToMarkdown)","type":"string"},"input":{"description":"Path to the PDF file","type":)~"
      R"~("string"},"output":{"description":"Output directory for PNG pages, or file path for txt/md )~"
      R"~((auto-generated if omitted)","type":["string","null"]},"start_page":{"description":"Markdown export )~"
      R"~(only: start page (1-based, inclusive). Omit or 0 with end_page 0 for all pages.","format":"int32",)~"
      R"~("type":["integer","null"]}},"required":["input"],"title":"PdfExportInput","type":"object"})~");
  EXPECT_EQ(
      SchemaOf<DocFillInput>().find("\"required\":[\"input\",\"data\",\"output\"]") != std::string::npos,
      true);
  const std::string ppt = SchemaOf<PptEditInput>();
  EXPECT_NE(
      ppt.find(R"~("pos":{"default":null,"description":"Image rectangle in centimeters: [left, top, width, )~"
               R"~(height]","items":{"format":"double","type":"number"},"type":["array","null"]})~"),
      std::string::npos)
      << ppt;
  EXPECT_NE(SchemaOf<BrowserInput>().find(
                R"~("args":{"default":null,"description":"Additional command arguments as JSON"})~"),
            std::string::npos);
  EXPECT_NE(SchemaOf<SheetCleanInput>().find(R"~("default":"[\"trim\"]")~"), std::string::npos);
}

}  // namespace
}  // namespace velocli::server
