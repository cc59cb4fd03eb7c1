#include "adk/extagent/toolpack/memory/wiki_memory.h"

#include "adk/extagent/prompt/memory_texts.h"
#include "adk/extagent/prompt/wiki_tree.h"
#include "base/clock.h"
#include "base/fmt.h"
#include "base/json_record.h"
#include "base/time.h"
#include "base/utf8.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::memory {

namespace {

using Map = prompt::Value::Map;

agents::ToolOutput wikiText(std::string s) { return {llm::MakeContent<llm::TextContent>(std::move(s)), {}}; }

// exemptFromPageLimits: the core page and the source, rollout and log pages have no page limits.
bool exemptFromPageLimits(std::string_view path) {
  return path == CoreMemoryPath || path.starts_with("raw/") || path.starts_with("rollout/") ||
         path.starts_with("log/");
}

common::MemoryToolError refusal(std::string_view block, Map data, std::string userMsg) {
  return {prompt::wikiMemoryTmpl(block, std::move(data)), std::move(userMsg)};
}

std::string sizeWarning(std::string_view path, int64_t count) {
  return prompt::wikiMemoryTmpl(
      "wiki_memory_content_size_warning",
      Map{{"path", path}, {"count", count}, {"softLimit", PageCharSoftLimit}, {"limit", PageCharLimit}});
}

// joinAnswer puts an appended block after the answer on a line of its own.
std::string joinAnswer(std::string answer, std::string_view more) {
  if (more.empty()) return answer;
  if (!answer.empty()) answer += "\n\n";
  answer += more;
  return answer;
}

}  // namespace

namespace internal {

int64_t charCount(std::string_view s) { return int64_t(base::utf8::RuneCount(s)); }

std::string formatReadResult(std::string_view path, const common::PageContent& page) {
  std::string out = "<read_only>\npath: ";
  out += path;
  out += "\n";
  if (page.Updated != 0) {
    out += "updated: " + base::FormatRFC3339UTC(base::Time(std::chrono::seconds(page.Updated))) + "\n";
  }
  if (page.Cached) out += "cached: true\nfreshness: cloud unavailable; cached content may be outdated\n";
  out += "</read_only>\n<page_content>\n";
  out += page.Content;
  out += "</page_content>";
  return out;
}

}  // namespace internal

std::shared_ptr<WikiMemoryTool> NewWikiMemoryTool(std::shared_ptr<common::ExecutionContextManager> host,
                                                  common::SharedState* state) {
  auto t = std::make_shared<WikiMemoryTool>();
  if (host) t->StoreID = [h = &host->Manager()] { return h->ID(); };
  t->CtxMgr = common::WikiOf(host);
  t->State = state;
  return t;
}

std::string WikiMemoryTool::coreBodyTooLargeResp(std::string_view path, int64_t count) const {
  if (CoreOnly)
    return base::Sprintf(
        "核心记忆正文过大（%d 字符，上限 %d 字符，不含 "
        "frontmatter），已拒绝本次写入。请精简为每轮适用的简短稳定规则后重试。",
        count, coreLimit());
  return prompt::wikiMemoryTmpl("wiki_memory_core_body_too_large",
                                Map{{"path", path}, {"count", count}, {"limit", coreLimit()}});
}

std::string WikiMemoryTool::frontMatterInvalidResp() const {
  if (CoreOnly)
    return "核心记忆格式不正确。add 必须提供含 YAML frontmatter 的完整页面；patch "
           "后也须保留有效格式：\n---\ntitle: "
           "核心记忆\nsummary: 每轮适用的稳定偏好与规则\n---\n正文\n请保留 title 和 summary，修正后重试。";
  return prompt::wikiMemoryTmpl("wiki_memory_frontmatter_invalid");
}

agents::ToolOutput WikiMemoryTool::Call(agents::Channel& ch, const agents::ToolArguments& raw) {
  const base::Context ctx = ch.Context();
  if (auto err = ctx.Err()) return {nullptr, err};
  auto log = rer_over::pkg::logs::WithContext(ctx);
  if (!Events && State) {
    Events = std::make_shared<memory::Events>();
    Events->ParentID = [s = State] { return s->CurrentParentID; };
    if (StoreID) Events->ID = StoreID;
  }
  if (!CtxMgr || !Events) {
    log->Errorf("WikiMemoryTool not initialized: CtxMgr=%v State=%v", CtxMgr != nullptr, Events != nullptr);
    return wikiText("内部错误: 工具未初始化");
  }
  auto parsed = parseArgs(raw);
  if (!parsed) {
    log->Warnf("WikiMemoryTool parseArgs failed: %v", parsed.error().ModelMsg);
    auto comp = getOrCreateComponent(ch, raw);
    return fail(ch, *comp, parsed.error());
  }
  wikiMemoryArgs a = std::move(*parsed);
  log->Debugf("WikiMemoryTool called: action=%s path=%s", a.Action, a.Path);
  a.Bump = Bump;
  auto comp = getOrCreateComponent(ch, raw);
  if (a.Action == "add") return doAdd(ch, *comp, a);
  if (a.Action == "read") return doRead(ch, *comp, a);
  if (a.Action == "patch") return doPatch(ch, *comp, a);
  if (a.Action == "remove") return doRemove(ch, *comp, a);
  if (a.Action == "search") return doSearch(ch, *comp, a);
  return fail(ch, *comp, refusal("wiki_memory_invalid_action", Map{{"action", a.Action}}, "不支持的操作"));
}

agents::ToolOutput WikiMemoryTool::doAdd(agents::Channel& ch, v3::Component& comp, const wikiMemoryArgs& a) {
  const base::Context ctx = ch.Context();
  if (a.Path.empty()) return fail(ch, comp, refusal("wiki_memory_add_missing_path", {}, "新增记忆失败"));
  if (a.NewContent.empty())
    return fail(ch, comp, refusal("wiki_memory_add_missing_content", {}, "新增记忆失败"));
  if (a.Path.starts_with("core/") && a.Path != CoreMemoryPath) return appendToCoreMemory(ch, comp, a);
  const int64_t count = internal::charCount(a.NewContent);
  if (a.Path == CoreMemoryPath) {
    const int64_t body = internal::charCount(prompt::StripWikiFrontmatter(a.NewContent));
    if (body > coreLimit()) return fail(ch, comp, {coreBodyTooLargeResp(a.Path, body), "核心记忆正文过大"});
  } else if (!exemptFromPageLimits(a.Path) && count > PageCharLimit) {
    return fail(ch, comp,
                {prompt::WikiMemoryContentTooLargeResp(a.Path, count, PageCharSoftLimit, PageCharLimit),
                 "页面内容过大"});
  }
  if (auto err = CtxMgr->AddPage(ctx, a.Path, a.NewContent)) {
    if (base::Is(err, common::ErrWikiPageConflict))
      return fail(ch, comp, refusal("wiki_memory_add_conflict", Map{{"path", a.Path}}, "页面已存在"));
    if (base::Is(err, common::ErrWikiFrontMatterInvalid))
      return fail(ch, comp, {frontMatterInvalidResp(), "页面格式错误"});
    rer_over::pkg::logs::WithContext(ctx)->Errorf("WikiMemoryTool add failed: path=%s err=%v", a.Path, err);
    return fail(ch, comp, {prompt::WikiMemoryAddFailedResp(err.Text()), "新增记忆失败"});
  }
  end(ch, comp, a.NewContent, "", std::nullopt);
  std::string answer = prompt::wikiMemoryTmpl("wiki_memory_add_success", Map{{"path", a.Path}});
  if (!exemptFromPageLimits(a.Path) && count > PageCharSoftLimit)
    answer = joinAnswer(answer, sizeWarning(a.Path, count));
  return wikiText(std::move(answer));
}

agents::ToolOutput WikiMemoryTool::appendToCoreMemory(agents::Channel& ch, v3::Component& comp,
                                                      const wikiMemoryArgs& a) {
  const base::Context ctx = ch.Context();
  auto log = rer_over::pkg::logs::WithContext(ctx);
  const std::string core(CoreMemoryPath);
  log->Warnf("WikiMemoryTool: redirecting core path %q → append to %s", a.Path, core);
  auto tooLarge = [&](int64_t count) {
    return refusal("wiki_memory_core_body_too_large_redirect",
                   Map{{"path", a.Path}, {"count", count}, {"limit", coreLimit()}}, "核心记忆正文过大");
  };
  auto current = CtxMgr->ReadPage(ctx, core, {a.Bump});
  if (!current && base::Is(current.error(), common::ErrWikiPageNotFound)) {
    const int64_t body = internal::charCount(prompt::StripWikiFrontmatter(a.NewContent));
    if (body > coreLimit()) return fail(ch, comp, tooLarge(body));
    if (auto err = CtxMgr->AddPage(ctx, core, a.NewContent)) {
      log->Errorf("WikiMemoryTool appendToCoreMemory add failed: %v", err);
      return fail(ch, comp, {prompt::WikiMemoryAddFailedResp(err.Text()), "新增记忆失败"});
    }
  } else if (!current) {
    log->Errorf("WikiMemoryTool appendToCoreMemory read failed: %v", current.error());
    return fail(ch, comp, {prompt::WikiMemoryAddFailedResp(current.error().Text()), "新增记忆失败"});
  } else {
    const std::string combined = current->Content + "\n" + a.NewContent;
    const int64_t body = internal::charCount(prompt::StripWikiFrontmatter(combined));
    if (body > coreLimit()) return fail(ch, comp, tooLarge(body));
    if (auto err = CtxMgr->PatchPage(ctx, core, current->Content, combined, {a.Bump})) {
      log->Errorf("WikiMemoryTool appendToCoreMemory patch failed: %v", err);
      return fail(ch, comp, {prompt::WikiMemoryPatchFailedResp(err.Text()), "修改记忆失败"});
    }
  }
  end(ch, comp, a.NewContent, "", std::nullopt);
  return wikiText(prompt::wikiMemoryTmpl("wiki_memory_core_redirect", Map{{"path", a.Path}}));
}

agents::ToolOutput WikiMemoryTool::doRead(agents::Channel& ch, v3::Component& comp, const wikiMemoryArgs& a) {
  const base::Context ctx = ch.Context();
  if (a.Path.empty()) return fail(ch, comp, refusal("wiki_memory_read_missing_path", {}, "读取记忆失败"));
  auto page = CtxMgr->ReadPage(ctx, a.Path, {a.Bump});
  if (!page) {
    if (base::Is(page.error(), common::ErrWikiPageNotFound))
      return fail(ch, comp, refusal("wiki_memory_read_not_found", Map{{"path", a.Path}}, "读取记忆失败"));
    rer_over::pkg::logs::WithContext(ctx)->Errorf("WikiMemoryTool read failed: path=%s err=%v", a.Path,
                                                  page.error());
    return fail(ch, comp, {prompt::WikiMemoryReadFailedResp(page.error().Text()), "读取记忆失败"});
  }
  end(ch, comp, page->Content, "", std::nullopt);
  std::string answer = internal::formatReadResult(a.Path, *page);
  if (!CoreOnly && prompt::WikiHasSources(page->Content))
    answer = joinAnswer(std::move(answer), prompt::wikiMemoryTmpl("wiki_memory_read_has_sources"));
  return wikiText(std::move(answer));
}

agents::ToolOutput WikiMemoryTool::doPatch(agents::Channel& ch, v3::Component& comp,
                                           const wikiMemoryArgs& a) {
  const base::Context ctx = ch.Context();
  auto log = rer_over::pkg::logs::WithContext(ctx);
  if (a.Path.empty()) return fail(ch, comp, refusal("wiki_memory_patch_missing_path", {}, "修改记忆失败"));
  if (a.OldText.empty())
    return fail(ch, comp, refusal("wiki_memory_patch_missing_old_content", {}, "修改记忆失败"));
  auto current = CtxMgr->ReadPage(ctx, a.Path, {a.Bump});
  if (!current) {
    if (base::Is(current.error(), common::ErrWikiPageNotFound))
      return fail(ch, comp, refusal("wiki_memory_patch_not_found", Map{{"path", a.Path}}, "修改记忆失败"));
    log->Errorf("WikiMemoryTool patch read failed: path=%s err=%v", a.Path, current.error());
    return fail(ch, comp, {prompt::WikiMemoryPatchFailedResp(current.error().Text()), "修改记忆失败"});
  }
  // The prediction serves the size checks only: the store decides whether the old text matches once.
  std::string predicted = current->Content;
  if (size_t at = predicted.find(a.OldText); at != std::string::npos)
    predicted.replace(at, a.OldText.size(), a.NewContent);
  const int64_t oldCount = internal::charCount(current->Content);
  const int64_t newCount = internal::charCount(predicted);
  const bool limited = !exemptFromPageLimits(a.Path);
  if (a.Path == CoreMemoryPath) {
    const int64_t body = internal::charCount(prompt::StripWikiFrontmatter(predicted));
    if (body > coreLimit()) return fail(ch, comp, {coreBodyTooLargeResp(a.Path, body), "核心记忆正文过大"});
  } else if (limited && newCount > PageCharLimit && newCount >= oldCount) {
    return fail(ch, comp,
                {prompt::WikiMemoryContentTooLargeResp(a.Path, newCount, PageCharSoftLimit, PageCharLimit),
                 "页面内容过大"});
  }
  if (auto err = CtxMgr->PatchPage(ctx, a.Path, a.OldText, a.NewContent, {a.Bump})) {
    if (base::Is(err, common::ErrWikiPageNotFound))
      return fail(ch, comp, refusal("wiki_memory_patch_not_found", Map{{"path", a.Path}}, "修改记忆失败"));
    if (base::Is(err, common::ErrWikiPatchNotFound)) {
      log->Warnf("WikiMemoryTool patch old_text not found: path=%s", a.Path);
      return fail(ch, comp, refusal("wiki_memory_patch_old_content_not_found", {}, "修改记忆失败"));
    }
    if (base::Is(err, common::ErrWikiPatchAmbiguous)) {
      log->Warnf("WikiMemoryTool patch ambiguous: path=%s", a.Path);
      return fail(ch, comp, refusal("wiki_memory_patch_ambiguous", {}, "修改记忆失败"));
    }
    if (base::Is(err, common::ErrWikiFrontMatterInvalid))
      return fail(ch, comp, {frontMatterInvalidResp(), "页面格式错误"});
    log->Errorf("WikiMemoryTool patch failed: path=%s err=%v", a.Path, err);
    return fail(ch, comp, {prompt::WikiMemoryPatchFailedResp(err.Text()), "修改记忆失败"});
  }
  end(ch, comp, a.NewContent, a.OldText, std::nullopt);
  std::string answer = prompt::wikiMemoryTmpl("wiki_memory_patch_success", Map{{"path", a.Path}});
  if (limited && a.Path != CoreMemoryPath) {
    if (newCount > PageCharLimit)
      answer = joinAnswer(std::move(answer),
                          prompt::wikiMemoryTmpl("wiki_memory_content_still_over_limit",
                                                 Map{{"count", newCount}, {"limit", PageCharLimit}}));
    else if (newCount > PageCharSoftLimit)
      answer = joinAnswer(std::move(answer), sizeWarning(a.Path, newCount));
  }
  return wikiText(std::move(answer));
}

agents::ToolOutput WikiMemoryTool::doRemove(agents::Channel& ch, v3::Component& comp,
                                            const wikiMemoryArgs& a) {
  const base::Context ctx = ch.Context();
  if (a.Path.empty()) return fail(ch, comp, refusal("wiki_memory_remove_missing_path", {}, "删除记忆失败"));
  auto removed = CtxMgr->RemovePage(ctx, a.Path);
  if (!removed) {
    if (base::Is(removed.error(), common::ErrWikiPageNotFound))
      return fail(ch, comp, refusal("wiki_memory_remove_not_found", Map{{"path", a.Path}}, "删除记忆失败"));
    rer_over::pkg::logs::WithContext(ctx)->Errorf("WikiMemoryTool remove failed: path=%s err=%v", a.Path,
                                                  removed.error());
    return fail(ch, comp, {prompt::WikiMemoryRemoveFailedResp(removed.error().Text()), "删除记忆失败"});
  }
  end(ch, comp, removed->Content, "", std::nullopt);
  return wikiText(prompt::wikiMemoryTmpl("wiki_memory_remove_success", Map{{"path", a.Path}}));
}

agents::ToolOutput WikiMemoryTool::doSearch(agents::Channel& ch, v3::Component& comp,
                                            const wikiMemoryArgs& a) {
  const base::Context ctx = ch.Context();
  if (a.Query.empty()) return fail(ch, comp, refusal("wiki_memory_search_missing_query", {}, "搜索记忆失败"));
  base::Result<common::CachedPageSearch> got;
  if (auto* cached = CtxMgr->CachedSearch()) {
    got = cached->SearchPagesWithCache(ctx, a.Query, SearchResultLimit);
  } else if (auto pages = CtxMgr->SearchPages(ctx, a.Query, SearchResultLimit)) {
    got = common::CachedPageSearch{.Pages = std::move(*pages)};
  } else {
    got = std::unexpected(pages.error());
  }
  if (!got) {
    rer_over::pkg::logs::WithContext(ctx)->Errorf("WikiMemoryTool search failed: query=%s err=%v", a.Query,
                                                  got.error());
    return fail(ch, comp, {prompt::WikiMemorySearchFailedResp(got.error().Text()), "搜索记忆失败"});
  }
  const std::string marker =
      got->Cached ? "<read_only>\ncached: true\nfreshness: cloud unavailable; cached search results may be "
                    "outdated\n</read_only>\n"
                  : "";
  std::vector<common::WikiSearchHit> hits;
  hits.reserve(got->Pages.size());
  for (const auto& p : got->Pages) hits.push_back({p.Path, p.Title, p.Summary});
  if (got->Pages.empty()) {
    end(ch, comp, "", "", std::move(hits));
    return wikiText(marker + prompt::wikiMemoryTmpl("wiki_memory_search_empty"));
  }
  auto list = base::record::Marshal(got->Pages);
  if (!list) return fail(ch, comp, {prompt::WikiMemorySearchFailedResp(list.error().Text()), "搜索记忆失败"});
  end(ch, comp, "", "", std::move(hits));
  return wikiText(marker + joinAnswer(*list, prompt::wikiMemoryTmpl("wiki_memory_search_hint")));
}

}  // namespace adk::extagent::toolpack::memory
