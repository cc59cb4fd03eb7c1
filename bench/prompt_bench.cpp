// Rendering the prompt templates, nothing cached: every render reads its file from the embedded
// set, parses it and runs one block, as the tools do at each call. items_per_second is renders per
// second.
//   - the `bash` tool description (the largest shipped file, a block that prints most of it);
//   - a small block of a 26 KB file (the shipped bash and compaction files laid end to end), where
//     the parse is nearly all the cost;
//   - a whole structured user turn with every section.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/prompt/structured_input.h"
#include "adk/extagent/prompt/template.h"

namespace prompt_bench {

namespace prompt = adk::extagent::prompt;
namespace common = adk::extagent::common;

void BM_PromptExecutionBashToolDesc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(prompt::ExecutionBashToolDesc(600, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PromptExecutionBashToolDesc);

class largeFS final : public prompt::FS {
 public:
  largeFS() {
    auto fs = prompt::DefaultTemplates();
    for (const char* f :
         {"templates/tools/bash.tmpl", "templates/compact/compact.tmpl", "templates/tools/bash.tmpl"}) {
      text_ += fs->ReadFile(f).value_or("");
      text_ += "\n";
    }
  }
  size_t Size() const { return text_.size(); }
  base::Result<std::string> ReadFile(std::string_view) const override { return text_; }

 private:
  std::string text_;
};

void BM_PromptBlockOfLargeFile(benchmark::State& state) {
  auto fs = std::make_shared<largeFS>();
  prompt::TemplateGenerator gen{fs, ""};
  for (auto _ : state) {
    benchmark::DoNotOptimize(gen.NewTemplate("large.tmpl")
                                 .RenderWithDefine("parse_args_failed", prompt::Value::Map{{"error", "e"}}));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["file_bytes"] = double(fs->Size());
}
BENCHMARK(BM_PromptBlockOfLargeFile);

common::UserInput fullTurn() {
  common::UserInput in;
  in.Text = "把第二页的标题改成 <年度总结>，并参考附件的数据";
  in.Refs = {"/Users/me/Documents/数据.xlsx", "/Users/me/Pictures/logo.png"};
  in.ClientIngress = "desktop";
  in.AskQuestion =
      common::AskQuestionAnswer{.Questions = {{.Question = "使用哪种配色？", .Selected = {"蓝色", "灰色"}}}};
  in.ConnectorChanges = common::ConnectorChanges{.Open = {{"c1", "邮件", "mcp", "", "收发邮件"}},
                                                 .Close = {{"c2", "日历", "local", "", "日程"}}};
  in.VeloDocsContext =
      common::VeloDocsContext{{{.FileID = "f1", .DocType = "pptx", .SlideIndex = 1, .SlideID = 257}}};
  in.VeloDocsSelection =
      common::VeloDocsSelection{{{.FileID = "f1", .Index = 9, .SelectedText = "2023 年度总结"}}};
  in.DocContext = common::DocContext{.URL = "https://example.com/a",
                                     .Name = "资料",
                                     .Selections = {{.Selector = "#s", .TagName = "p", .Text = "增长 12%"}}};
  in.CanvasImageEdit = common::CanvasImageEdit{.Operation = "inpaint",
                                               .Image = {"img://1", 1024, 768},
                                               .InstructionBlocks = "把天空换成晚霞",
                                               .MaskStrokes = {{{{1, 2}, {3, 4}, {5, 6}}, 12}},
                                               .AspectRatio = "4:3"};
  in.PptxTemplate = common::PptxTemplate{"official", "t1", "商务蓝", ""};
  in.ZuvaDuruRefs = {{"table", "t1"}};
  return in;
}

void BM_PromptRenderStructuredInput(benchmark::State& state) {
  const common::UserInput in = fullTurn();
  const std::vector<common::CloudDocMeta> docs = {{"f9",
                                                   "季度报告",
                                                   "d1",
                                                   "https://drive/f9",
                                                   "2048",
                                                   "1700000000",
                                                   "1700000100",
                                                   {"u1", "张三"},
                                                   {"u2", "李四"},
                                                   ""}};
  const prompt::StructuredInputOptions opts{
      .IncludeAnsweredQuestionsWithText = true, .IncludeReminder = true, .ZuvaDuruRefs = in.ZuvaDuruRefs};
  for (auto _ : state) benchmark::DoNotOptimize(prompt::RenderStructuredInput(in, docs, opts));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PromptRenderStructuredInput);

}  // namespace prompt_bench
