#include "adk/quillo-harness/agents/quilloperch/myquillo/output.h"

#include <algorithm>
#include <set>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::myquillo {

const base::Error ErrInvalidInput = base::New("myquillo: invalid input");
const base::Error ErrIncompleteMemorySnapshot = base::New("myquillo: incomplete memory snapshot");

std::string ValidationError::Text() const {
  return ErrInvalidInput.Text() + ": " + Code + " (" + Path + ")";
}

base::Error NewValidationError(std::string path, std::string code, std::string message) {
  return base::Error(std::make_shared<ValidationError>(std::move(path), std::move(code), std::move(message)));
}

bool Output::Empty() const {
  return !Initial && !Understanding && Attention.empty() && !Attention.Present && Diary.empty() && !Diary.Present &&
         Pages.empty() && !Pages.Present;
}

namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// withoutIndexes drops the list indexes of a decoder path: "a.b[2].c" -> "a.b.c".
std::string withoutIndexes(std::string_view path) {
  std::string out;
  bool inIndex = false;
  for (char c : path) {
    if (c == '[') inIndex = true;
    if (!inIndex) out += c;
    if (c == ']') inIndex = false;
  }
  return out;
}

bool citable(const Memory& m) { return m.Path == CoreMemoryPath || m.IsRollout(); }

base::Error checkEvidence(const std::vector<Memory>& evidence) {
  for (const auto& m : evidence)
    if (!citable(m)) return ErrInvalidInput;
  return {};
}

base::Error validateAction(const std::optional<Action>& a, const std::string& p) {
  if (!a) return NewValidationError(p, "required", "必须提供普通对话入口 action，包含非空 label 和 prompt");
  if (blank(a->Label)) return NewValidationError(p + ".label", "required", "按钮文案 label 不能为空");
  if (blank(a->Prompt)) return NewValidationError(p + ".prompt", "required", "对话预填内容 prompt 不能为空");
  return {};
}

base::Error validateRefs(const std::vector<std::string>& refs, const std::string& p,
                         const std::vector<Memory>& evidence) {
  if (refs.empty()) return NewValidationError(p, "required", "结论必须引用本次输入中的记忆路径");
  for (size_t j = 0; j < refs.size(); ++j) {
    const bool known =
        std::any_of(evidence.begin(), evidence.end(), [&](const Memory& m) { return m.Path == refs[j]; });
    if (!known)
      return NewValidationError(base::Sprintf("%s[%d]", p, j), "unknown_evidence",
                                "引用不在本次 input 中；请使用已有证据或删除无依据内容，不能引用展示历史补造事实");
  }
  return {};
}

base::Error validateDiary(const std::vector<Diary>& entries, const std::set<std::string>& allowed) {
  if (entries.size() > 1)
    return NewValidationError("diary", "too_many", "每次最多提交一篇日记，请把相关变化合并到同一篇中");
  if (entries.empty()) return {};
  const Diary& d = entries[0];
  const std::string p = "diary[0]";
  if (d.Type != "new" && d.Type != "correction")
    return NewValidationError(p + ".type", "invalid_enum", "只允许 new 或 correction，不要猜测遗忘或合并");
  if (blank(d.Title)) return NewValidationError(p + ".title", "invalid_text", "标题不能为空");
  if (blank(d.Summary)) return NewValidationError(p + ".summary", "invalid_text", "摘要不能为空");
  if (d.MemoryRefs.empty()) return NewValidationError(p + ".memory_refs", "required", "每条日记必须引用本次变化");
  for (size_t j = 0; j < d.MemoryRefs.size(); ++j) {
    if (!allowed.contains(d.MemoryRefs[j]))
      return NewValidationError(base::Sprintf("%s.memory_refs[%d]", p, j), "unknown_change",
                                "只能引用本次日记输入及其基线允许的记忆路径，不能引用展示历史");
  }
  return {};
}

bool validIdentity(const Page& page) {
  static const std::set<std::string, std::less<>> categories = {"about", "work", "methods", "people"};
  if (!categories.contains(page.Category)) return false;
  if (page.ID != page.Category + "-memory") return false;
  return page.ParentID.empty() || page.ParentID == page.Category;
}

base::Error ValidatePage(const Page& page, const std::vector<Memory>& evidence) {
  if (auto err = checkEvidence(evidence)) return err;
  if (!validIdentity(page))
    return NewValidationError("page", "invalid_page_identity",
                              "仅允许四个固定分类页面，id 必须为分类名加 -memory，parent_id 只能为空或对应分类");
  if (blank(page.Title) || page.Title.size() > 1000)
    return NewValidationError("title", "invalid_text", "标题必填且最多 1000 字节");
  if (page.Markdown.size() > 64000) return NewValidationError("markdown", "too_long", "每页正文最多 64000 字节");
  auto encoded = base::record::Marshal(page);
  if (!encoded || encoded->size() > 65280)
    return NewValidationError("page", "too_long", "单页正文与元信息合计过长，请精简，需为其他分类保留预算");
  if (!page.Markdown.empty()) return validateRefs(page.MemoryRefs, "memory_refs", evidence);
  if (!page.Summary.empty() || !page.MemoryRefs.empty())
    return NewValidationError("markdown", "invalid_empty_page", "空页面的 summary 和 memory_refs 必须同时为空");
  return {};
}

base::Error ValidateProgress(const Output& o, const std::vector<Memory>& evidence) {
  if (o.Initial || o.Understanding || !o.Attention.empty() || !o.Diary.empty())
    return NewValidationError("$", "wrong_module", "分类进度只能包含页面");
  if (o.Pages.empty() || o.Pages.size() > 4)
    return NewValidationError("pages", "invalid_progress", "分类进度必须包含 1 到 4 个合法页面");
  std::set<std::string> seen;
  for (const auto& page : o.Pages) {
    if (auto err = ValidatePage(page, evidence)) return err;
    if (!seen.insert(page.Category).second)
      return NewValidationError("pages.category", "duplicate_category", "进度存在重复分类");
  }
  return {};
}

// Validate holds the rules of the modules initial, snapshot and attention.
base::Error Validate(const Output& o, std::string_view module, const std::vector<Memory>& evidence, int64_t now) {
  if (auto err = checkEvidence(evidence)) return err;
  const bool others = (module != "initial" && o.Initial) || (module != "snapshot" && o.Understanding) ||
                      (module != "attention" && !o.Attention.empty()) || (module != "diary" && !o.Diary.empty()) ||
                      (module != "catalog" && !o.Pages.empty());
  if (others) return NewValidationError("$", "wrong_module", "只能提交当前模块的结果");
  if (module == "initial") {
    if (!o.Initial || blank(o.Initial->Markdown))
      return NewValidationError("initial.markdown", "required", "理解初稿正文不能为空");
    if (o.Initial->Markdown.size() > 64000)
      return NewValidationError("initial.markdown", "too_long", "正文最多 64000 字节");
    return validateRefs(o.Initial->MemoryRefs, "initial.memory_refs", evidence);
  }
  if (module == "snapshot") {
    if (!o.Understanding) return NewValidationError("understanding", "required", "必须提交理解快照");
    const myquillo::Understanding& u = *o.Understanding;
    if (!evidence.empty()) {
      if (blank(u.Title)) return NewValidationError("understanding.title", "required", "有记忆时当前重点不能为空");
      if (auto err = validateRefs(u.MemoryRefs, "understanding.memory_refs", evidence)) return err;
    }
    if (u.Title.size() > 1000 || u.Description.size() > 4000)
      return NewValidationError("understanding", "too_long", "title 最多 1000 字节，description 最多 4000 字节");
    return validateAction(u.Action, "understanding.action");
  }
  if (module == "attention") {
    std::set<std::string> topics;
    for (size_t i = 0; i < o.Attention.size(); ++i) {
      const myquillo::Attention& a = o.Attention[i];
      const std::string p = base::Sprintf("attention[%d]", i);
      if (blank(a.TopicKey) || !topics.insert(a.TopicKey).second)
        return NewValidationError(p + ".topic_key", "invalid_topic", "主题标识不能为空或重复");
      if (blank(a.Title) || a.Title.size() > 2000 || a.Reason.size() > 8000)
        return NewValidationError(p, "invalid_text", "title 必填且最多 2000 字节，reason 最多 8000 字节");
      if (a.Type != "change" && a.Type != "omission" && a.Type != "risk")
        return NewValidationError(p + ".type", "invalid_enum", "只允许 change、omission 或 risk");
      if (auto err = validateRefs(a.MemoryRefs, p + ".memory_refs", evidence)) return err;
      if (a.ExpiresAt <= now || a.ExpiresAt > now + 2592000)
        return NewValidationError(p + ".expires_at", "invalid_expiry", "使用 Unix 秒，必须晚于 now 且在未来 30 天以内");
      if (auto err = validateAction(a.Action, p + ".action")) return err;
    }
    return {};
  }
  return ErrInvalidInput;
}

}  // namespace

base::Result<Submission> DecodeSubmission(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  size_t end = 0;
  auto first = base::json::FirstValue(trimmed, &end);
  if (!first) {
    // A value cut off at the end of the text is incomplete input rather than a syntax error.
    if (first.error().Text() == "unexpected end of JSON input")
      return std::unexpected(NewValidationError("$", "invalid_json", "存在未声明字段或不完整的 JSON，请按工具定义重新提交"));
    return std::unexpected(NewValidationError("$", "invalid_json", "JSON 语法错误，请重新提交完整参数"));
  }
  if (!base::TrimSpace(trimmed.substr(end)).empty())
    return std::unexpected(NewValidationError("$", "extra_json", "只允许提交一个 JSON 对象"));
  Submission s;
  if (base::Error err = base::record::Unmarshal(*first, s, {.DisallowUnknownFields = true})) {
    if (const auto* m = base::As<base::record::TypeMismatch>(err); m && !m->Path().empty())
      return std::unexpected(
          NewValidationError(withoutIndexes(m->Path()), "invalid_type", "字段类型错误，请使用工具定义中的类型"));
    return std::unexpected(NewValidationError("$", "invalid_json", "存在未声明字段或不完整的 JSON，请按工具定义重新提交"));
  }
  return s;
}

base::Error ValidateLocalSubmission(const std::vector<Memory>& evidence, int64_t now, const Submission& s) {
  auto encoded = base::record::Marshal(s.Output);
  if (!encoded || encoded->size() > MaxSubmissionBytes) return ErrIncompleteMemorySnapshot;
  static const std::set<std::string, std::less<>> modules = {"diary", "catalog", "initial", "snapshot", "attention"};
  if (!modules.contains(s.Module)) return ErrInvalidInput;
  if (s.Action != "replace" && s.Action != "unchanged") return ErrInvalidInput;
  if (s.Action == "unchanged") return s.Output.Empty() && s.PageID.empty() ? base::Error() : ErrInvalidInput;
  const Output& o = s.Output;
  if (s.Module == "diary") {
    if (o.Initial || o.Understanding || !o.Attention.empty() || !o.Pages.empty()) return ErrInvalidInput;
    std::set<std::string> allowed;
    for (const auto& m : evidence) {
      if (!citable(m)) return ErrInvalidInput;
      allowed.insert(m.Path);
    }
    return validateDiary(o.Diary, allowed);
  }
  if (s.Module == "attention" && o.Attention.size() > 3)
    return NewValidationError("attention", "too_many", "最多提交 3 条留意事项");
  if (s.Module == "catalog") {
    if (!s.PageID.empty() && (o.Pages.size() != 1 || o.Pages[0].ID != s.PageID)) return ErrInvalidInput;
    return ValidateProgress(o, evidence);
  }
  if (!s.PageID.empty()) return ErrInvalidInput;
  return Validate(o, s.Module, evidence, now);
}

Output NormalizeOutput(const Output& o) {
  Output out;
  auto encoded = base::record::Marshal(o);
  if (!encoded || base::record::Unmarshal(*encoded, out)) out = o;
  out.Attention.Present = out.Diary.Present = out.Pages.Present = false;
  for (auto& a : out.Attention) a.ID.clear();
  for (auto& d : out.Diary) {
    d.ID.clear();
    d.CoverageStart = d.CoverageEnd = 0;
  }
  for (auto& p : out.Pages) p.UpdatedAt = 0;
  std::stable_sort(out.Pages.begin(), out.Pages.end(), [](const Page& a, const Page& b) { return a.ID < b.ID; });
  return out;
}

bool SameOutput(const Output& a, const Output& b) { return NormalizeOutput(a) == NormalizeOutput(b); }

}  // namespace adk::quillo_harness::agents::quilloperch::myquillo
