#include "adk/quillo-harness/agents/quilloperch/myquillo/collector.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::myquillo {

namespace {

namespace llm = rer_over::ollmagent::llm;

// The modules whose submissions the collector treats apart.
const std::string kDiaryModule = "diary";
const std::string kCatalogModule = "catalog";

struct category {
  std::string_view Name, Title;
};
constexpr category kCategories[] = {
    {"about", "关于我"}, {"work", "我的工作"}, {"methods", "做事方式"}, {"people", "人物与关系"}};

bool validIdentityOf(const Page& p) {
  for (const auto& c : kCategories)
    if (p.Category == c.Name)
      return p.ID == p.Category + "-memory" && (p.ParentID.empty() || p.ParentID == p.Category);
  return false;
}

// refusal is a refused call's answer: keys in ascending order.
struct refusal {
  bool Accepted = false;
  std::string Error;
  static constexpr std::string_view kRecordName = "refusal";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("accepted", s.Accepted);
    v("error", s.Error);
  }
};

agents::ToolOutput textOutput(std::string text) { return {llm::MakeContent<llm::TextContent>(std::move(text)), {}}; }

agents::ToolOutput refused(const base::Error& err) {
  auto text = base::record::Marshal(refusal{.Error = err.Text()});
  if (!text) return {nullptr, text.error()};
  return textOutput(std::move(*text));
}

constexpr std::string_view kOutputStructure =
    "understanding:{title,description,memory_refs,action:{label,prompt}}; "
    "attention:[{topic_key,type:change|omission|risk,title,reason,memory_refs,priority,expires_at(Unix秒),action:{"
    "label,prompt}}]; diary:[{type:new|correction,title,summary,memory_refs}]; "
    "pages:[{id:分类-memory,parent_id:分类,category:about|work|methods|people,title,summary,markdown,memory_refs,"
    "confidence:supported|uncertain,scope}]。snapshot 和每条 attention 的 action 必填，label "
    "为非空按钮文案，prompt 为结合当前内容的非空对话预填文本，只供用户进入普通对话，不自动执行。每次 diary "
    "数组最多一篇日记，相关变化合并到同一篇；无变化可用空数组。日记用 title 和 summary 写简短小日记，标题建议 50 "
    "字以内、摘要 1000 字以内，不凑字数、不写详细报告。catalog 允许逐页提交；unchanged 时省略 output。";

}  // namespace

std::string_view ModuleOutputKey(std::string_view module) {
  if (module == "initial") return "initial";
  if (module == "snapshot") return "understanding";
  if (module == "attention") return "attention";
  if (module == "diary") return "diary";
  if (module == "catalog") return "pages";
  return "";
}

std::vector<Page> MergeCatalog(const std::vector<Page>& base, const std::vector<Page>& updated) {
  std::map<std::string, Page> byCategory;
  for (const auto& p : base)
    if (validIdentityOf(p)) byCategory[p.Category] = p;
  for (const auto& p : updated) byCategory[p.Category] = p;
  std::vector<Page> out;
  for (const auto& c : kCategories) {
    auto it = byCategory.find(std::string(c.Name));
    if (it != byCategory.end()) {
      out.push_back(it->second);
      continue;
    }
    out.push_back(Page{.ID = std::string(c.Name) + "-memory",
                       .ParentID = std::string(c.Name),
                       .Category = std::string(c.Name),
                       .Title = std::string(c.Title)});
  }
  return out;
}

AcceptedMap TaskCollector::Accepted() const {
  std::lock_guard g(mu_);
  return accepted_;
}

void TaskCollector::SetAccepted(AcceptedMap m) {
  std::lock_guard g(mu_);
  accepted_ = std::move(m);
}

base::Result<SubmitResult> TaskCollector::Submit(const Submission& given) {
  std::lock_guard g(mu_);
  if (std::find(Modules.begin(), Modules.end(), given.Module) == Modules.end())
    return std::unexpected(base::New("不在本次任务模块范围内"));
  // 2, 3
  const std::vector<Memory>& evidence = given.Module == "diary" && DiaryEvidence ? *DiaryEvidence : Evidence;
  if (auto err = ValidateLocalSubmission(evidence, Now, given)) return std::unexpected(err);
  if (given.Module == "diary" && !given.Output.Diary.empty() && !CurrentP2Revision.empty()) {
    auto it = LastCheckedP2.find(kDiaryModule);
    if (it != LastCheckedP2.end() && it->second == CurrentP2Revision)
      return std::unexpected(base::New("P2 revision 与日记检查基线相同，不能追加新日记；请声明 unchanged"));
  }
  AcceptedMap next = accepted_;
  ModuleArtifact previous;
  if (auto it = Previous.find(given.Module); it != Previous.end()) previous = it->second;
  Submission s = given;
  if (s.Module == "catalog" && s.Action == "replace") {
    std::vector<Page> base = previous.Output.Pages;
    if (auto it = next.find(kCatalogModule); it != next.end() && it->second.Action == "replace")
      base = it->second.Output.Pages;
    std::vector<Page> merged = MergeCatalog(base, s.Output.Pages);
    s.Output.Pages.assign(merged.begin(), merged.end());
    s.PageID.clear();
  }
  if (s.Action == "replace") {
    const bool noop = s.Module == "diary" ? s.Output.Diary.empty() : SameOutput(previous.Output, s.Output);
    if (noop) {
      s.Action = "unchanged";
      s.Output = Output{};
    }
  }
  // 8, 9, 10
  next[s.Module] = s;
  if (Persist) {
    if (auto err = Persist(next)) return std::unexpected(err);
  }
  accepted_ = next;
  SubmitResult out{.Module = s.Module};
  for (const auto& [module, _] : next) out.ProcessedModules.push_back(module);
  return out;
}

llm::Function LocalSubmissionTool::Signature() const {
  llm::Function f;
  f.Name = "submit_my_quillo";
  f.Description = "提交一个模块或分类页，或声明该模块已检查无变化。非法结果会返回错误供你修正。可以多次修改，不要求所有模块都有改动；完成后用普通文本自然结束。";
  std::vector<std::string> modules = Collector ? Collector->Modules : std::vector<std::string>{};
  std::string output = "replace 时只填写对应模块，结构：";
  if (std::find(modules.begin(), modules.end(), "initial") != modules.end()) output += "initial:{markdown,memory_refs}; ";
  output += kOutputStructure;
  auto props = std::make_shared<llm::PropertyMap>();
  props->Set("module", llm::ObjectProperty{.Type = "string", .Enum = std::move(modules)});
  props->Set("action", llm::ObjectProperty{.Type = "string", .Enum = {"replace", "unchanged"}});
  props->Set("page_id", llm::ObjectProperty{.Type = "string", .Description = "仅 catalog 逐页提交时填写固定页面 ID"});
  props->Set("output", llm::ObjectProperty{.Type = "object", .Description = std::move(output)});
  f.Parameters.Properties = props;
  f.Parameters.Required = std::vector<std::string>{"module", "action"};
  return f;
}

agents::ToolOutput LocalSubmissionTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  if (auto err = ch.Context().Err()) return {nullptr, err};
  auto encoded = args.MarshalJSON();
  if (!encoded) return {nullptr, encoded.error()};
  if (encoded->size() > MaxSubmissionBytes) return refused(ErrIncompleteMemorySnapshot);
  auto sub = DecodeSubmission(*encoded);
  if (!sub) return refused(sub.error());
  // 3: the output object must name the module's key, even with an empty value.
  if (sub->Action == "replace") {
    const std::string_view key = ModuleOutputKey(sub->Module);
    bool named = false;
    if (auto raw = args.JSON("output")) {
      if (auto members = base::json::Members(*raw))
        named = std::any_of(members->begin(), members->end(), [&](const auto& m) { return m.key == key; });
    }
    if (!named) return refused(base::New(base::Sprintf("replace 必须提供 output.%s", key)));
  }
  // 4, 5
  if (!Collector) return refused(base::New("myquillo requires a submission collector"));
  auto result = Collector->Submit(*sub);
  if (!result) return refused(result.error());
  auto text = base::record::Marshal(*result);
  if (!text) return {nullptr, text.error()};
  return textOutput(std::move(*text));
}

}  // namespace adk::quillo_harness::agents::quilloperch::myquillo
